// The journal flushes and the fallback window.
//
// The cloud-log flush replays, in journal order, every user operation of the
// cloud log that no PUSHDONE record covers; the user-log flush then gathers
// the user log's operations behind its released point and behind the cloud
// log's last flushed id, lets UNDO records cancel what they name, and replays
// the rest in ascending user-log id. Both only read the journals, so a flush
// can be run again.
//
// Progress is one user-log id, `outxid`: an operation at or below it is not
// applied again. In the fallback mode it is also stored in the superblock,
// together with the youngest id of the window, so that an interrupted
// fallback resumes and a finished one is recognised:
//
//   stored youngest   stored progress   the fallback mode
//   below 2           any               new window: youngest id from the
//                                       journals, replays above the progress
//   2 or more         = youngest        finished: no journal replay
//   2 or more         != youngest       resumed: replays every unpushed
//                                       operation; already applied ones are
//                                       told by their ENOENT/EEXIST/ENOTEMPTY
//
// Invariant: the stored progress never passes an operation that failed. Once
// one fails, the rest of the run still replays but stores no further
// progress, so the next run retries it (`fallbackProgressHeld`).
//
// Everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <string>

#include "hverr/hverr.h"
#include "hvsys/hvsys.h"

namespace hvrecover {

// Where the flushes find the journals and what the fallback mode applies
// them to; set by start-up.
struct FlushSettings {
    std::string mdfsPath;        // the store's metadata area, holding "ulog" and "clog"
    std::string transientPath;   // source of the fallback mode's uploads
    hvsys::HVDADriveInfo dInfo;  // the fallback drive
};
extern FlushSettings flushSettings;

// The progress id and the youngest id of this run's window; 0 at start.
extern uint64_t outxid;
extern uint64_t yutxid;
// Set once a fallback operation failed: the stored progress no longer moves.
extern bool fallbackProgressHeld;

// The reader's JSON rendering of one record fits this buffer.
inline constexpr size_t kJsonBufSize = 16384;

// Reads where the rename records of both journals move each folder, for the
// replays of folder creations that follow (a run again finds a folder that
// an earlier run made and moved).
void findLaterFolderRenames();

// Reads what the operations of both journals do to each object, for the
// replays that meet an object an earlier run moved on, deleted or gave newer
// data (a flush run again), and for the upload runs' walks, which meet the
// data of files deleted later and of files in folders the cloud does not
// have yet.
void findJournalOperations();

// Takes the ids the cloud gave to what the engine pushed, as the cloud log's
// push-done records tell them, for an upload run: a file the engine pushed
// is known in the cloud by those ids, though its post-push step may not
// have run.
void takePushedIds();

// Results: the user-log id of the last record handled (0 when none) and the
// error that ends the run (the last failed push, or why the journal could not
// be read to its end). After a whole cloud-log flush, the id is the youngest
// of every operation the cloud log holds, pushed or not: the user-log flush's
// lower bound.
hverr::Result<uint64_t> flushClog(bool fallback);
hverr::Result<uint64_t> flushUlog(uint64_t lowerBound, bool fallback);

// The youngest user-log id of an unpushed user operation in either journal,
// left in `yutxid` too; `outxid` as it stands.
struct FallBackTxns {
    uint64_t outxid = 0;
    uint64_t yutxid = 0;
};
hverr::Result<FallBackTxns> getFallBackTxns();

// Sets up the fallback window (reset first when asked). `walk`: a new window
// was made, so the attribute walks run; `finished`: the stored window is done
// and the journals are not replayed. An error carries the whole FATAL text.
// A new window is stored only by storeFallbackWindow, once its walks are
// done: a run that ends before then leaves no window, and the next run makes
// it again, walks included.
struct FallbackWindow {
    bool walk = false;
    bool finished = false;
};
hverr::Result<FallbackWindow> setupFallbackWindow(bool reset);
hverr::error storeFallbackWindow();

}  // namespace hvrecover
