// The driver of hvrecover_old: options, start-up, the choice of run mode,
// the reading of an input file and the shut-down.
//
// Everything here runs on the main thread. A replay on the main thread (a
// serial replay) records its error for the exit status; a job on the
// recovery pool, a walk that stopped and a data file the walk passed over
// count in runFailures (hvwalk.h), which fails the run as well.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hvauth.h"
#include "hverr/hverr.h"
#include "hvrecinfo.h"
#include "hvrecsvc.h"
#include "tpool/tpool.h"

struct hv_ctx;

namespace hvrecover {

// The command line, as parsed.
struct Options {
    bool flush = false;
    bool fallback = false;
    bool fbsbreset = false;
    bool fblocal = false;
    std::string file;
    std::string path = "/orvane/cache";
    std::string user;  // name:password; never logged whole
    std::string domain;
    std::string cspath = "/";
    std::string fbdrive;
    std::string token;
    std::string container = "tavik_redis_1";
    int threads = 1;
    bool uploadonly = false;
    bool smbtransupload = false;
    bool nopostpush = false;
    bool nodiffsync = false;
};

// Settings read once at start-up from the environment (listed in the README).
struct Settings {
    // CURL_CA_BUNDLE: a CA file used instead of the system's store for the
    // cloud's certificates; certificate checks stay on either way.
    std::string caBundle;
    // HV_DOCKER_SOCKET, HV_REDIS_PORT, HV_REDIS_FALLBACK_HOST,
    // HV_TOKEN_KEY_FILE: where the appliance's configuration is read from.
    ApplianceSettings appliance;
};
Settings ReadSettings();

// The one recovery service of the run: made at start-up before any replay,
// only read afterwards.
extern std::shared_ptr<hvrecinfo::HVRecoverSvc> recoverSvc;

// What the parser found: the options, or the status to end with (after the
// usage has been written).
struct ParseResult {
    Options opts;
    std::optional<int> exitStatus;
};

// Parses argv (options take one or two dashes; a value follows an equals
// sign or comes in the next argument; parsing stops at the first non-option
// or after "--"). A help request, an unknown or abbreviated option or a
// malformed value writes the usage and gives status 255, as does a -domain
// that holds a user name or password, a scheme or a path.
ParseResult ParseOptions(int argc, char **argv);

// Overwrites with "x" the secrets in the program's arguments, so that the
// process listing (/proc/<pid>/cmdline) does not show them: the password
// part of -user, the whole of -token, and whatever stands before an "@" in
// -domain. Reads the arguments as ParseOptions does; run it first, on the
// process's own argv, and parse a copy.
void HideSecretArgs(int argc, char **argv);

// Takes SIGINT and SIGTERM on a thread of its own: the staging folder is
// removed, then the process ends by the signal. Call before any other
// thread is started.
void StartSignalWatch();

// The usage line on standard output and the option listing on standard
// error (sorted by name, with defaults that are not the kind's zero value).
void PrintUsage(const char *argv0);

// The help texts, formatted with the defaults, by option name.
std::string HelpText(const std::string &name);

// The run modes, in the order in which they are tried.
enum class RunMode { Fallback, Flush, InputFile, UploadOnly, SmbTransUpload, None };
RunMode ChooseRunMode(const Options &o);

// The lines of an input file, decoded in file order. Lines that do not
// decode are logged and skipped, one nested too deep to be parsed
// (hvrecinfo::kMaxJsonDepth) also as an ERROR naming its number; a line
// longer than kMaxLineBytes is logged as an ERROR naming its number, skipped,
// and counted in `overlong`.
inline constexpr size_t kMaxLineBytes = 65535;
struct InputRecords {
    std::vector<hvrecinfo::HVRecoveryInfo> records;
    int overlong = 0;
    int unparsed = 0;       // lines that did not decode (overlong ones not counted)
    int firstUndoLine = 0;  // the number of the first line that holds an UNDO record, or 0
};
InputRecords ReadInputRecords(const std::string &content);

// The paths of a store's areas.
struct StorePaths {
    std::string lnsPath, lfPath, wfLfPath, blkLfPath, mdfsPath, transientPath, smbtransientPath;
};
StorePaths ComputeStorePaths(const std::string &cachePath);

// The five pools, in creation order; each has at most `threads` workers,
// except the upload pool, which has twice as many: one for every recovery
// worker and every chunk worker, whose sends all stream through it.
struct Pools {
    std::shared_ptr<tpool::ORVANEThreadPool> recoveryPool, uploadPool, chunkQTpool, dSyncTpool,
        dReadTpool;
};
Pools CreatePools(int threads);
void DestroyPools(Pools &p);

// Creates /tmp/<uuid> (mode 0700); the FATAL "Unable to create folder" on
// failure. The folder is removed by RemoveStagingFolder, and by every way
// out of the process: FATAL, HvExit, HvPanic, SIGINT and SIGTERM.
std::string CreateStagingFolder();
void RemoveStagingFolder();

// Starts the client's chunk-upload service on the staging folder: its
// resume-file manager keeps its files there.
hverr::error startChunkService(const std::string &stageDir);

// The whole program: never returns.
[[noreturn]] void Main(int argc, char **argv);

}  // namespace hvrecover
