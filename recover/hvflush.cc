#include "hvflush.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <span>
#include <vector>

#include "hv_jlr.h"
#include "hv_push.h"
#include "hv_super_api.h"
#include "hv_uclog.h"
#include "hvfmt/hvfmt.h"
#include "hvlog/hvlog.h"
#include "hvredact/hvredact.h"
#include "hvrecinfo.h"
#include "hvutil/hvutil.h"
#include "hvreplay.h"

namespace hvrecover {

using hvrecinfo::HVRecoveryInfo;

FlushSettings flushSettings;
uint64_t outxid = 0;
uint64_t yutxid = 0;
bool fallbackProgressHeld = false;

namespace {

struct ReaderCloser {
    void operator()(hv_jlogread_t *j) const { hvj_close(j); }
};
struct IterCloser {
    void operator()(hv_jlogiter_t *i) const { hvj_iter_close(i); }
};

// One journal open for reading. Members are released in the reverse order of
// their declaration: iterator, reader, buffer, path.
struct Journal {
    std::string path;
    std::unique_ptr<char[]> json;
    std::unique_ptr<hv_jlogread_t, ReaderCloser> jlr;
    std::unique_ptr<hv_jlogiter_t, IterCloser> it;

    // Offsets the messages name, as the dump program does: the file offset
    // of the sector the reader stands on (the first sector of the record
    // being rendered), and of the sector whose read failed (the reader moves
    // past a sector only once it has read it). The iterator's offset is of
    // no use there: it has already moved past the record, and beyond the
    // file's end once the walk wraps.
    long long recordOff() const { return jlr ? (long long)jlr->jlr_rec_poff : 0; }
    long long readOff() const { return jlr ? (long long)jlr->jlr_poff : 0; }
};

std::string journalPath(const char *name) { return flushSettings.mdfsPath + "/" + name; }

// The errors each caller gives when a journal cannot be opened for reading.
struct OpenTexts {
    std::string noMemory, cannotOpen, noIterator;
};
struct Opened {
    bool opened = false;
    hverr::error err;
};
// Opens the journal with the reader and a logical iterator. `opened` false
// with no error: the journal holds no record.
Opened openJournal(Journal &j, std::string path, hv_jtype_t kind, const OpenTexts &t)
{
    j.path = std::move(path);
    j.json.reset(new (std::nothrow) char[kJsonBufSize]);
    if (!j.json)
        return {false, hverr::error::New(t.noMemory)};
    j.jlr.reset(hvj_open(j.path.c_str(), kind));
    if (!j.jlr)
        return {false, hverr::error::New(t.cannotOpen)};
    j.it.reset(hvj_iter_open(j.jlr.get(), HVJ_ITER_REC_LOGICAL, 0));
    if (!j.it) {
        if (hvj_errno)
            return {false, hverr::error::New(t.noIterator)};
        return {};
    }
    return {true, {}};
}

// The record the reader stands on, decoded. A continuation sector of a
// record (its first sector already gave the whole record) is passed over.
struct Current {
    bool skip = false;
    HVRecoveryInfo rec;
    uint64_t txid = 0, otxid = 0;
    uint64_t undoOtxid = 0;  // the undone id, when the record is an UNDO
    // A file rename's new group id, as the record stores it (the JSON form
    // does not show it), when it is not the one the rename names: the
    // operations behind name the file by it.
    std::string newGid;
    hverr::error err;
};
Current readCurrent(Journal &j, const hv_jrechdr_t *hdr)
{
    Current c;
    c.txid = hdr->rhdr_txid;
    c.otxid = hdr->rhdr_otxid;
    // The UNDO record's JSON names only its operation: the id it undoes is
    // taken from the stored record while the reader still stands on it.
    const ov_u8 *payload = j.jlr->jlr_buf + HV_JRECHDR_SIZE;
    std::memcpy(&c.undoOtxid, payload + offsetof(hv_log_undo_hdr_t, ud_otxid), sizeof(c.undoOtxid));
    // DONE and PUSHDONE records are never replayed. What they say was read
    // before the walk, with the check the journal searches make: a damaged
    // one was named there once and costs the walk nothing.
    ov_u32 type = 0;
    std::memcpy(&type, payload, sizeof(type));
    if (type == HV_LOG_DONE || type == HV_LOG_PUSHDONE) {
        c.skip = true;
        return c;
    }
    if (ov_u32 ver = 0; type == HV_LOG_RENAME_FILE) {
        std::memcpy(&ver, payload + offsetof(hv_log_cmnhdr_t, cmn_recver), sizeof ver);
        cfs_id_t gid{}, ngid{};
        static const cfs_id_t null{};
        std::memcpy(&gid, payload + offsetof(hv_log_rfhdr_t, rf_gid), sizeof gid);
        std::memcpy(&ngid, payload + offsetof(hv_log_rfhdr_t, rf_ngid), sizeof ngid);
        if (ver == HV_LOG_RF_VERSION && std::memcmp(&ngid, &null, sizeof ngid) != 0 &&
            std::memcmp(&ngid, &gid, sizeof ngid) != 0)
            c.newGid = hvutil::Uuid2str(std::span<const uint8_t, 16>(ngid.id, 16));
    }

    const int rc = hvj_get_jrec_json(j.jlr.get(), j.json.get(), kJsonBufSize);
    if (rc == HVJ_ENOTSTART) {
        c.skip = true;
        return c;
    }
    if (rc != 0) {
        c.err = hverr::Errorf("Fetching JSON recinfo from %s at offset %d failed with error %d",
                              j.path, j.recordOff(), rc);
        return c;
    }
    auto [rec, derr] = hvrecinfo::DecodeRecoveryInfo(j.json.get());
    if (derr) {
        c.err = hverr::Errorf(
            "Unmarshalling JSON output for record at offset %d of %s failed with error %s, "
            "contents: %s",
            j.recordOff(), j.path, hvredact::JsonText(derr.Error()),
            hvredact::JsonText(j.json.get()));
        return c;
    }
    c.rec = std::move(rec);
    return c;
}

hverr::error readError(const Journal &j)
{
    return hverr::Errorf(
        "Failed to fully recover %s. Error reading entry at offset %d with error %d", j.path,
        j.readOff(), hvj_errno);
}

void setFallbackFields(HVRecoveryInfo &rec)
{
    rec.FallBack = true;
    rec.DriveLetter = flushSettings.dInfo.DriveLetter;
    rec.CloudStartPath = flushSettings.dInfo.CloudStartPath;
}

// A fallback operation that finds its work done: the file already gone, or
// already there.
bool alreadyApplied(const hverr::error &err)
{
    return hverr::Is(err, hverr::ErrNotExist) || hverr::Is(err, hverr::ErrExist);
}

// Replays one journal operation and writes its outcome; gives the error that
// counts against the flush. A refusal by the service that carries no error
// of its own counts too.
hverr::error replayOne(HVRecoveryInfo &rec, uint64_t id, bool fallback)
{
    // The result line shows the record as its replay left it, as in every
    // other mode.
    RecoverResult res = RecoverInPlace(rec);
    if (fallback && alreadyApplied(res.HvError)) {
        hvlog::Info("Skipping txid %d as it is already performed on the fallback drive.", id);
        return {};
    }
    logResult(rec, res);
    return ReplayError(res);
}

// Moves the progress past one handled operation; in the fallback mode also
// the stored progress, unless an operation of this run failed.
void advance(uint64_t id, bool failed, bool store)
{
    outxid = id;
    if (!store)
        return;
    if (failed && !fallbackProgressHeld) {
        fallbackProgressHeld = true;
        hvlog::Warn("Fallback progress is kept before txid %d, which failed: the next run tries it "
                    "again",
                    id);
    }
    if (fallbackProgressHeld)
        return;
    if (int rc = hv_sb_set_fallback_txid(id, 0))
        hvlog::Warn("Unable to set sb header %d", rc);
}

std::string idList(const std::map<uint64_t, HVRecoveryInfo> &m)
{
    std::string s = "[";
    for (const auto &[id, rec] : m) {
        if (s.size() > 1)
            s += ' ';
        s += std::to_string(id);
    }
    return s + "]";
}

// What the PUSHDONE records of the cloud log say: the user-log ids of the
// operations the engine settled itself, and the identifiers the cloud gave
// the pushed ones. The engine pushes out of journal order (an upload waits
// for the rename that follows it, and is then pushed by that rename), so the
// youngest PUSHDONE is no watermark: an operation counts as settled by a
// PUSHDONE of its own (a push, or a retirement without one: reduced into a
// later operation, made void), and an upload or a file rename also by a
// later pushed upload of the same file, which carried newer data or the
// file to where later renames took it. The records still name the
// store's own ids (the engine resolves them at push time), so the new ids go
// into the trackers: without them a replayed operation on a pushed file or
// in a pushed folder names an id the cloud never knew. Every PUSHDONE record
// the journal holds is read, whatever the released point.
//
// Stores written before retirements had records hold reduced operations
// with nothing to say so. Of those, a delete is the one that destroys data
// when replayed: the engine folds the delete of a file into a later upload
// under the same name, which the cloud keeps as a new version of the same
// object. A file delete whose object a later pushed upload or rename names
// is therefore void.
struct PushDones {
    // The youngest user-log id of an operation the cloud log holds, pushed
    // or not, released or not: the user-log flush begins behind it.
    uint64_t youngestOp = 0;
    std::set<uint64_t> pushed;
    std::map<std::string, uint64_t> uploaded;  // a file's group id: its last pushed upload
    // A file's group id, under either of its ids: its last pushed upload or
    // rename.
    std::map<std::string, uint64_t> touched;
    static uint64_t after(const std::map<std::string, uint64_t> &m, const std::string &gid)
    {
        auto it = gid.empty() ? m.end() : m.find(gid);
        return it == m.end() ? 0 : it->second;
    }
    // The operations settled by a retirement, for which nothing was pushed.
    std::set<uint64_t> retired;
    // The file renames of the cloud log by the file's group id in lower
    // case: each one's user-log id, and whether it takes the file out of
    // the cloud (to a temporary name).
    std::map<std::string, std::map<uint64_t, bool>> fileRenames;
    // The engine pushes the upload of a file the cloud never had, which a
    // later rename of the file follows, as that rename: the upload is
    // carried, with no PUSHDONE of its own, for a replay of the rename
    // still waiting needs it first. When the engine then retires the
    // rename (a newer upload of the file replaced the data it would send,
    // or its folder went), the upload goes with it, and its data with the
    // rename's: sent, it would find no data, or leave the file under a name
    // the user moved it from. The user-log id of that rename, or 0.
    uint64_t retiredCarrier(const HVRecoveryInfo &rec, uint64_t otxid) const
    {
        if (rec.Operation != "UPLOAD_FILE" || rec.Gid.empty() || isTempFile(rec.DstPath))
            return 0;
        auto it = fileRenames.find(lowerText(rec.Gid));
        if (it == fileRenames.end())
            return 0;
        auto next = it->second.upper_bound(otxid);
        if (next == it->second.end() || next->second || !retired.count(next->first))
            return 0;
        return next->first;
    }
    bool covers(const HVRecoveryInfo &rec, uint64_t otxid) const
    {
        if (pushed.count(otxid))
            return true;
        if (IsUpload(rec)) {
            if (after(uploaded, rec.Gid) > otxid)
                return true;
            if (const uint64_t carrier = retiredCarrier(rec, otxid); carrier != 0) {
                hvlog::Info("Skipping txid %d: the later rename %d of its file %s, which carried "
                            "it, was retired without a push",
                            otxid, carrier, rec.DstPath);
                return true;
            }
            return false;
        }
        // A rename of a file that never reached the cloud is made an upload,
        // and one renamed again is carried into the later one without a
        // PUSHDONE of its own: a later pushed upload of the file put it
        // where the renames end.
        if (rec.Operation == "RENAME_FILE" && after(uploaded, rec.Gid) > otxid) {
            hvlog::Info("Skipping txid %d: a later pushed upload placed its file %s", otxid,
                        rec.DstPath);
            return true;
        }
        if (rec.Operation == "DELETE_FILE" && after(touched, rec.Gid) > otxid) {
            hvlog::Info("Skipping txid %d: a later pushed operation keeps its file %s", otxid,
                        rec.DstPath);
            return true;
        }
        return false;
    }
};
PushDones readPushDones(const std::string &path)
{
    PushDones pushed;
    std::unique_ptr<hv_jlogread_t, ReaderCloser> jlr(hvj_open(path.c_str(), HV_JOURNAL_TYPE_CLOG));
    if (!jlr)
        return pushed;
    std::unique_ptr<hv_jlogiter_t, IterCloser> it(
        hvj_iter_open(jlr.get(), HVJ_ITER_REC_LOGICAL, 0));
    if (!it)
        return pushed;
    auto text = [](const cfs_id_t &id) {
        static const cfs_id_t null{};
        return std::memcmp(id.id, null.id, sizeof id.id) == 0
                   ? std::string()
                   : hvutil::Uuid2str(std::span<const uint8_t, 16>(id.id, 16));
    };
    for (const hv_jrechdr_t *h = hvj_iter_next(it.get()); h; h = hvj_iter_next(it.get())) {
        if (h->rhdr_seq != 0)
            continue;
        hv_log_phdr_t p;
        std::memcpy(&p, jlr->jlr_buf + HV_JRECHDR_SIZE, sizeof p);
        const ov_u32 type = p.ph_cmn.cmn_typ;  // first in every record's payload
        if (hv_log_type_is_user(type) && type != HV_LOG_UNDO)
            pushed.youngestOp = std::max<uint64_t>(pushed.youngestOp, h->rhdr_otxid);
        if (type != HV_LOG_PUSHDONE)
            continue;
        // A damaged one could hide an unpushed operation or hand the
        // trackers wrong ids: it is passed over, so that the operation it
        // would cover is sent again rather than never.
        if (hvj_check_marker(jlr.get(), HV_LOG_PUSHDONE) != 0)
            continue;
        pushed.pushed.insert(p.ph_otxid);
        if (hv_log_pushdone_retired(&p)) {
            pushed.retired.insert(p.ph_otxid);
            continue;  // nothing was pushed: no ids
        }
        // A push kept in the local namespace (a rename from a cloud name to
        // a temporary one, as a save keeping a backup makes) sent nothing:
        // its new group id is the local copy's, while the cloud keeps the
        // file under the id it had, which the operations behind name (an
        // upload to its name takes it on as a new version). Taken as the
        // cloud's, that id would send them to an object the cloud never had.
        if (p.ph_req[0].req_res.res_rcode == HV_PUSH_LNS)
            continue;
        // Slots: 0 and 1 the parents, 2 and 3 their new ids; 4 the object,
        // 6 its new id.
        for (int k : {0, 1})
            trackers.Set(IdTrackers::Fid, text(p.ph_id[k]), text(p.ph_id[k + 2]));
        const bool folder = p.ph_ptyp == HV_LOG_CREATE_DIR || p.ph_ptyp == HV_LOG_RENAME_DIR ||
                            p.ph_ptyp == HV_LOG_DELETE_DIR;
        trackers.Set(folder ? IdTrackers::Fid : IdTrackers::Gid, text(p.ph_id[4]),
                     text(p.ph_id[6]));
        auto later = [&](std::map<std::string, uint64_t> &m, int slot) {
            const std::string gid = text(p.ph_id[slot]);
            if (gid.empty())
                return;
            uint64_t &last = m[gid];
            last = std::max(last, p.ph_otxid);
        };
        if (p.ph_ptyp == HV_LOG_UPLOAD_FILE || p.ph_ptyp == HV_LOG_DUPLOAD_FILE) {
            later(pushed.uploaded, 4);
            later(pushed.touched, 4);
            later(pushed.touched, 6);
        } else if (p.ph_ptyp == HV_LOG_RENAME_FILE) {
            later(pushed.touched, 4);
        }
    }
    // A record this walk could not read is reported by the flush's own walk.
    hvj_errno = 0;
    return pushed;
}

// Calls `use` with each readable record of the journal, in journal order,
// whose type `want` takes; the others are passed over undecoded. Unreadable
// records are the flush's own walk to report.
template <class Want, class Use>
void scanJournal(const std::string &path, hv_jtype_t kind, Want want, Use use)
{
    Journal j;
    auto [opened, oerr] = openJournal(j, path, kind, {"", "", ""});
    if (oerr || !opened)
        return;
    for (const hv_jrechdr_t *h = hvj_iter_next(j.it.get()); h; h = hvj_iter_next(j.it.get())) {
        ov_u32 type = 0;
        std::memcpy(&type, j.jlr->jlr_buf + HV_JRECHDR_SIZE, sizeof type);
        if (h->rhdr_seq != 0 || !want(type))
            continue;
        const Current c = readCurrent(j, h);
        if (!c.err && !c.skip)
            use(c);
    }
    hvj_errno = 0;
}

// Where the rename records of a journal move each folder, by the folder's
// id in the records: the last rename of a folder wins.
void readFolderRenames(const std::string &path, hv_jtype_t kind,
                       std::map<std::string, std::string> &out)
{
    scanJournal(
        path, kind, [](ov_u32 type) { return type == HV_LOG_RENAME_DIR; },
        [&](const Current &c) {
            if (!c.rec.Fid.empty())
                out[c.rec.Fid] = c.rec.DstPath;
        });
}

void readFileRenames(const std::string &path, PushDones &pushed)
{
    scanJournal(
        path, HV_JOURNAL_TYPE_CLOG, [](ov_u32 type) { return type == HV_LOG_RENAME_FILE; },
        [&](const Current &c) {
            if (c.rec.Gid.empty())
                return;
            pushed.fileRenames[lowerText(c.rec.Gid)][c.otxid] = leavesTheCloud(c.rec);
        });
}

}  // namespace

void findLaterFolderRenames()
{
    std::map<std::string, std::string> renames;
    readFolderRenames(journalPath("clog"), HV_JOURNAL_TYPE_CLOG, renames);
    readFolderRenames(journalPath("ulog"), HV_JOURNAL_TYPE_ULOG, renames);
    SetLaterFolderRenames(std::move(renames));
}

void takePushedIds() { readPushDones(journalPath("clog")); }

void findJournalOperations()
{
    // By user-log id: the cloud log's copy of an operation and the user
    // log's are one.
    std::map<uint64_t, HVRecoveryInfo> ops;
    std::map<uint64_t, std::string> newGids;  // by user-log id: a file rename's new group id
    std::set<uint64_t> undone;
    auto want = [](ov_u32 type) {
        return type == HV_LOG_UPLOAD_FILE || type == HV_LOG_DUPLOAD_FILE ||
               type == HV_LOG_DELETE_FILE || type == HV_LOG_DELETE_DIR ||
               type == HV_LOG_RENAME_FILE || type == HV_LOG_RENAME_DIR ||
               type == HV_LOG_CREATE_DIR || type == HV_LOG_UNDO;
    };
    auto use = [&](const Current &c) {
        if (IsUndo(c.rec))
            undone.insert(c.undoOtxid);
        else if (IsUserOp(c.rec)) {
            ops[c.otxid] = c.rec;
            if (!c.newGid.empty())
                newGids[c.otxid] = c.newGid;
        }
    };
    scanJournal(journalPath("clog"), HV_JOURNAL_TYPE_CLOG, want, use);
    scanJournal(journalPath("ulog"), HV_JOURNAL_TYPE_ULOG, want, use);

    // A file rename may give the file a new group id in the store (a client
    // that renames an open file), by which the operations behind name it.
    // The cloud knows one file: each new id stands for the id the file had
    // before, so that a replay sends them to the file the cloud holds, and
    // what they do counts for the file under its first id too. Not so for a
    // rename that takes the file out of the cloud (to a temporary name): its
    // new id is the local copy's, which the cloud never has, while the
    // cloud's file keeps its name for the file saved over it.
    std::map<std::string, std::string> firstGid;  // by a new id in lower case
    auto first = [&](const std::string &gid) {
        auto it = firstGid.find(lowerText(gid));
        return it == firstGid.end() ? gid : it->second;
    };
    JournalOperations out;
    for (const auto &[id, rec] : ops) {
        if (undone.count(id))
            continue;
        const std::string &op = rec.Operation;
        const bool folder = op == "RENAME_FOLDER" || op == "DELETE_FOLDER";
        const std::string &object = folder ? rec.Fid : rec.Gid;
        if (auto n = newGids.find(id);
            n != newGids.end() && op == "RENAME_FILE" && !rec.Gid.empty() && !leavesTheCloud(rec)) {
            firstGid[lowerText(n->second)] = first(rec.Gid);
            trackers.Set(IdTrackers::Gid, n->second, rec.Gid);
        }
        // The operation under the record's id and, for a file known by an
        // earlier id, under that one too.
        std::vector<std::string> objects{object};
        if (!folder && !object.empty() && lowerText(first(object)) != lowerText(object))
            objects.push_back(first(object));
        if (op == "RENAME_FILE" && !rec.Gid.empty())
            out.fileRenames.push_back({id, first(rec.Gid), rec.SrcPath, rec.DstPath});
        if (IsUpload(rec)) {
            if (!rec.Eid.empty()) {
                out.uploads[id] = rec.Eid;
                out.versions[lowerText(rec.Eid)] = {id, rec.Gid};
            }
        } else if (op == "CREATE_FOLDER") {
            if (!rec.Fid.empty())
                out.madeFolders[lowerText(rec.Fid)] = id;
        } else if (object.empty()) {
            continue;
        } else if (leavesTheCloud(rec)) {
            for (const std::string &o : objects)
                out.lastDelete[o] = id;  // the replay deletes it in the cloud
        } else if (op == "RENAME_FILE" || op == "RENAME_FOLDER") {
            for (const std::string &o : objects)
                out.lastRename[o] = {id, rec.DstPath};  // ascending ids: the last one stays
        } else {
            for (const std::string &o : objects)
                out.lastDelete[o] = id;
        }
    }
    SetJournalOperations(std::move(out));
}

hverr::Result<uint64_t> flushClog(bool fallback)
{
    Journal j;
    const std::string path = journalPath("clog");
    auto [opened, oerr] = openJournal(
        j, path, HV_JOURNAL_TYPE_CLOG,
        {"Not sufficient memory for json buffer", hvfmt::Sprintf("Cannot open journal %s", path),
         hvfmt::Sprintf("cannot create new iterator for journal %s", path)});
    if (oerr)
        return {0, oerr};
    if (!opened) {
        hvlog::Info("Nothing to be flushed from clog %s", j.path);
        return {0, {}};
    }
    PushDones pushed = readPushDones(path);
    readFileRenames(path, pushed);
    // From behind the released point (the released transaction itself is
    // done; without a DONE record from the oldest record).
    const hv_jrechdr_t *hdr = hvj_get_youngest_released(j.it.get(), nullptr);
    if (!hdr && hvj_errno)
        return {0, hverr::Errorf("ERROR: %d. cannot not get oldest unpushed transaction from %s.",
                                 hvj_errno, j.path)};
    hdr = hvj_iter_next(j.it.get());

    uint64_t last = 0;
    hverr::error lastErr;
    for (; hdr; hdr = hvj_iter_next(j.it.get())) {
        Current c = readCurrent(j, hdr);
        if (c.err)
            return {last, c.err};
        if (c.skip || !IsUserOp(c.rec) || pushed.covers(c.rec, c.otxid))
            continue;
        c.rec.InfoSrc = "clog";
        const uint64_t t = c.otxid;
        if (fallback) {
            last = t;
            if (outxid >= t)
                continue;  // applied by an earlier run
            setFallbackFields(c.rec);
        }
        hverr::error err = replayOne(c.rec, t, fallback);
        if (err)
            lastErr = err;
        last = t;
        advance(t, (bool)err, fallback);
    }
    if (hvj_errno)
        return {last, readError(j)};
    // Every operation the cloud log holds was either replayed here or pushed
    // by the engine: the user log's copies of them must not go again.
    return {std::max(last, pushed.youngestOp), lastErr};
}

hverr::Result<uint64_t> flushUlog(uint64_t lowerBound, bool fallback)
{
    Journal j;
    const std::string path = journalPath("ulog");
    auto [opened, oerr] =
        openJournal(j, path, HV_JOURNAL_TYPE_ULOG,
                    {"Cannot allocate memory", hvfmt::Sprintf("Error opening %s", path),
                     "cannot create new journal iterator"});
    if (oerr)
        return {0, oerr};
    if (!opened) {
        hvlog::Info("Nothing to be flushed from ulog %s", j.path);
        return {0, {}};
    }
    // The released transaction itself already went to the cloud log, so the
    // scan begins behind it (its own continuation sectors are passed over as
    // such). Without any DONE record nothing was released yet: the scan
    // begins at the oldest record, where the search left the iterator.
    const hv_jrechdr_t *hdr = hvj_get_youngest_released(j.it.get(), nullptr);
    if (!hdr && hvj_errno)
        return {0,
                hverr::Errorf("ERROR: %d. Could not seek to youngest released transaction in %s.",
                              hvj_errno, j.path)};
    hdr = hvj_iter_next(j.it.get());
    if (!hdr && !hvj_errno)
        return {0, {}};

    // Scan first: an UNDO written later cancels an operation gathered before.
    std::map<uint64_t, HVRecoveryInfo> pending;
    for (; hdr; hdr = hvj_iter_next(j.it.get())) {
        if (lowerBound >= hdr->rhdr_txid)
            continue;
        Current c = readCurrent(j, hdr);
        if (c.err)
            return {0, c.err};
        if (c.skip)
            continue;
        if (IsUndo(c.rec)) {
            pending.erase(c.undoOtxid);
            continue;
        }
        if (!IsUserOp(c.rec))
            continue;
        c.rec.InfoSrc = "ulog";
        c.rec.Unreleased = true;
        if (fallback) {
            setFallbackFields(c.rec);
            // Only an upload reads its data from the transient area; a
            // rename's source path is the name it had on the drive.
            if (IsUpload(c.rec))
                c.rec.SrcPath = flushSettings.transientPath;
        }
        pending[c.txid] = std::move(c.rec);
    }
    const hverr::error scanErr = hvj_errno ? readError(j) : hverr::error{};

    hvlog::Info("Performing recovery on ulog txids %+v", idList(pending));
    uint64_t last = 0;
    hverr::error lastErr;
    for (auto &[id, rec] : pending) {
        if (id <= outxid)
            continue;
        hverr::error err = replayOne(rec, id, fallback);
        if (err)
            lastErr = err;
        last = id;
        advance(id, (bool)err, rec.FallBack);
    }
    if (scanErr)
        return {last, scanErr};
    return {last, lastErr};
}

hverr::Result<FallBackTxns> getFallBackTxns()
{
    const struct {
        const char *name;
        hv_jtype_t kind;
    } journals[] = {{"ulog", HV_JOURNAL_TYPE_ULOG}, {"clog", HV_JOURNAL_TYPE_CLOG}};
    for (const auto &jn : journals) {
        Journal j;
        const std::string path = journalPath(jn.name);
        auto [opened, oerr] = openJournal(
            j, path, jn.kind,
            {"No memory for json buffer", hvfmt::Sprintf("Cannot open journal %s", path),
             hvfmt::Sprintf("cannot create iterator for journal %s", path)});
        if (oerr)
            return {{}, oerr};
        if (!opened) {
            hvlog::Info("Nothing to be flushed from %s", j.path);
            continue;
        }
        const hv_jrechdr_t *hdr = hvj_get_oldest_unpushed(j.it.get());
        if (!hdr && hvj_errno)
            return {{},
                    hverr::Errorf("ERROR: %d. cannot not get oldest unpushed transaction from %s.",
                                  hvj_errno, j.path)};
        for (; hdr; hdr = hvj_iter_next(j.it.get())) {
            Current c = readCurrent(j, hdr);
            if (c.err)
                return {{}, c.err};
            if (!c.skip && IsUserOp(c.rec))
                yutxid = std::max(yutxid, c.otxid);
        }
        if (hvj_errno)
            return {{}, readError(j)};
    }
    return {{outxid, yutxid}, {}};
}

hverr::Result<FallbackWindow> setupFallbackWindow(bool reset)
{
    if (reset) {
        if (int rc = hv_sb_set_fallback_txid(1, 1))
            hvlog::Warn("Unable to reset sb header %d", rc);
    }
    ov_u64 storedProgress = 0, storedYoungest = 0;
    if (int rc = hv_sb_get_fallback_txid(&storedProgress, &storedYoungest))
        return {{}, hverr::Errorf("Unable to get fallback txid from sb header. err: %d", rc)};

    if (storedYoungest >= 2 && storedYoungest == storedProgress) {
        hvlog::Info("No transactions to do a fallback. Last fallback txid: %d", storedYoungest);
        return {{.walk = false, .finished = true}, {}};
    }
    if (storedYoungest >= 2)
        return {{.walk = false, .finished = false}, {}};  // resumed: every operation is tried

    auto [txns, err] = getFallBackTxns();
    if (err)
        return {{},
                hverr::Errorf("Unable to get the fallback txids from the journals. err: %s",
                              err.Error())};
    outxid = std::max<uint64_t>(txns.outxid, storedProgress);
    yutxid = txns.yutxid;
    return {{.walk = true, .finished = false}, {}};
}

hverr::error storeFallbackWindow()
{
    if (int rc = hv_sb_set_fallback_txid(outxid, yutxid))
        return hverr::Errorf("Unable to set fallback txid in sb header. err: %d", rc);
    return {};
}

}  // namespace hvrecover
