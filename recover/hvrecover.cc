#include "hvrecover.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <csignal>
#include <ctime>
#include <getopt.h>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "callbacks.h"
#include "cfsapi/cfsapi.h"
#include "cfsapi/chunk_upload_mgr.h"
#include "cutil/cutil.h"
#include "hv_ctx.h"
#include "hvflush.h"
#include "hvreplay.h"
#include "hvlog/hvlog.h"
#include "hvredact/hvredact.h"
#include "hvsys/hvsys.h"
#include "hvutil/hvutil.h"
#include "hvwalk.h"
#include "ov_durable.h"

namespace hvrecover {

namespace {

enum class Kind { Bool, String, Int };

struct OptDef {
    const char *name;
    Kind kind;
    const char *help;  // before formatting with the default
};

// Registration order; the listing sorts by name.
const OptDef kOptions[] = {
    {"flush", Kind::Bool, "Default: %t. Perform a cache flush for unpushed operations."},
    {"fallback", Kind::Bool,
     "Default: %t. Perform a fall-back from HVDA to classic DA. Also requires -user -domain "
     "-fbdrive -token options."},
    {"fbsbreset", Kind::Bool, nullptr},
    {"fblocal", Kind::Bool, nullptr},
    {"file", Kind::String,
     "Default: \"\". Input file generated from hovrel recovery mode or hvfmtlog. Operations will "
     "run serially and ignore thethread count unless the -uploadonly option is used."},
    {"path", Kind::String,
     "Default: %s. Cache folder to perform recovery on. We use this as the root folder for "
     "determining relative paths like mdfs and transient."},
    {"user", Kind::String, "Default: None. Specify admin user as user:passwd. e.g. admin:Passw0rd"},
    {"domain", Kind::String, "Default: None. Specify orvane domain e.g. acme.orvane.example"},
    {"cspath", Kind::String, "Default: %s, Specify Cloud start path e.g. /Shared/Projects"},
    {"fbdrive", Kind::String, "Default: None. Specify fallback drive e.g. Z:"},
    {"token", Kind::String, "Default: None. Specify encoded auth token "},
    {"container", Kind::String,
     "Default: %s. Name of the redis container to which you want to connect"},
    {"threads", Kind::Int,
     "Default: %d. Max concurrent uploads when we are performing only upload operations."},
    {"uploadonly", Kind::Bool,
     "Default: %t. Force performing only UPLOAD_FILE operations if -file is used. If used "
     "without -file, perform a recovery by walking the transient folder."},
    {"smbtransupload", Kind::Bool, "Default: %t. Upload the files in smbtransient area."},
    {"nopostpush", Kind::Bool,
     "Default: %t. Disable postpush actionsafter an UPLOAD_FILE or CREATE_FOLDER operation."},
    {"nodiffsync", Kind::Bool, "Default: %t. Disable diff sync actions to DUPLOAD a file"},
};
constexpr int kNumOptions = sizeof(kOptions) / sizeof(kOptions[0]);
static_assert(kNumOptions == 17);

const Options kDefaults;

// The default of an option as its help text and the listing print it.
std::string defaultText(const std::string &name)
{
    const Options &d = kDefaults;
    if (name == "path")
        return d.path;
    if (name == "cspath")
        return d.cspath;
    if (name == "container")
        return d.container;
    if (name == "threads")
        return std::to_string(d.threads);
    return "";
}

std::string formatHelp(const OptDef &o)
{
    if (!o.help)  // the options that share the help text of -fallback
        return formatHelp(kOptions[1]);
    std::string t = o.help;
    for (const char *ph : {"%t", "%d", "%s"}) {
        size_t at = t.find(ph);
        if (at == std::string::npos)
            continue;
        t.replace(at, 2, ph[1] == 't' ? std::string("false") : defaultText(o.name));
    }
    return t;
}

// Go-style truth values, as the option syntax accepts them.
std::optional<bool> parseBool(std::string_view v)
{
    for (const char *t : {"1", "t", "T", "TRUE", "true", "True"})
        if (v == t)
            return true;
    for (const char *f : {"0", "f", "F", "FALSE", "false", "False"})
        if (v == f)
            return false;
    return std::nullopt;
}

std::optional<int> parseInt(const char *v)
{
    if (!*v)
        return std::nullopt;
    errno = 0;
    char *end = nullptr;
    long long n = strtoll(v, &end, 0);
    if (errno != 0 || *end != '\0' || n < INT32_MIN || n > INT32_MAX)
        return std::nullopt;
    return (int)n;
}

void errLine(const std::string &text) { fprintf(stderr, "%s\n", text.c_str()); }

bool *boolField(Options &o, const std::string &n)
{
    if (n == "flush")
        return &o.flush;
    if (n == "fallback")
        return &o.fallback;
    if (n == "fbsbreset")
        return &o.fbsbreset;
    if (n == "fblocal")
        return &o.fblocal;
    if (n == "uploadonly")
        return &o.uploadonly;
    if (n == "smbtransupload")
        return &o.smbtransupload;
    if (n == "nopostpush")
        return &o.nopostpush;
    if (n == "nodiffsync")
        return &o.nodiffsync;
    return nullptr;
}

std::string *stringField(Options &o, const std::string &n)
{
    if (n == "file")
        return &o.file;
    if (n == "path")
        return &o.path;
    if (n == "user")
        return &o.user;
    if (n == "domain")
        return &o.domain;
    if (n == "cspath")
        return &o.cspath;
    if (n == "fbdrive")
        return &o.fbdrive;
    if (n == "token")
        return &o.token;
    if (n == "container")
        return &o.container;
    return nullptr;
}

// The name an argument spells: "--user=x" gives "user".
std::string spelledName(const char *arg)
{
    std::string_view a(arg);
    while (!a.empty() && a[0] == '-')
        a.remove_prefix(1);
    return std::string(a.substr(0, a.find('=')));
}

// The user name of -user: the text before its first colon.
std::string userName(const std::string &user) { return user.substr(0, user.find(':')); }

std::string joinPath(const std::string &a, const std::string &b)
{
    return hvrecinfo::CleanPath(a + "/" + b);
}

}  // namespace

std::string HelpText(const std::string &name)
{
    for (const OptDef &o : kOptions)
        if (name == o.name)
            return formatHelp(o);
    return "";
}

void PrintUsage(const char *argv0)
{
    hvlog::Info("Usage: %s <OPTIONS>\n", std::string(hvlog::BaseName(argv0 ? argv0 : "")));
    std::vector<const OptDef *> sorted;
    for (const OptDef &o : kOptions)
        sorted.push_back(&o);
    std::sort(sorted.begin(), sorted.end(),
              [](const OptDef *a, const OptDef *b) { return strcmp(a->name, b->name) < 0; });
    std::string out;
    for (const OptDef *o : sorted) {
        out += "  -";
        out += o->name;
        if (o->kind == Kind::String)
            out += " string";
        else if (o->kind == Kind::Int)
            out += " int";
        out += "\n    \t" + formatHelp(*o);
        const std::string def = defaultText(o->name);
        if (!def.empty() && o->kind == Kind::String)
            out += " (default \"" + def + "\")";
        else if (!def.empty() && def != "0")
            out += " (default " + def + ")";
        out += "\n";
    }
    fputs(out.c_str(), stderr);
    fflush(stderr);
}

ParseResult ParseOptions(int argc, char **argv)
{
    ParseResult res;
    Options &o = res.opts;
    std::vector<option> longopts;
    for (const OptDef &d : kOptions)
        longopts.push_back(
            {d.name, d.kind == Kind::Bool ? optional_argument : required_argument, nullptr, 0});
    const int kHelp = (int)longopts.size();
    longopts.push_back({"help", no_argument, nullptr, 0});
    longopts.push_back({"h", no_argument, nullptr, 0});
    longopts.push_back({nullptr, 0, nullptr, 0});

    const char *argv0 = argc > 0 ? argv[0] : "hvrecover_old";
    auto fail = [&](const std::string &line) {
        if (!line.empty())
            errLine(line);
        PrintUsage(argv0);
        res.exitStatus = 255;
        return res;
    };

    optind = 0;  // a full reinitialisation, so that the parser can be run again
    opterr = 1;  // the parser's own error lines go to standard error
    for (;;) {
        const char *arg =
            optind == 0 ? (argc > 1 ? argv[1] : nullptr) : (optind < argc ? argv[optind] : nullptr);
        int idx = -1;
        // "+": stop at the first non-option; ":"-less: missing values are '?'.
        int c = getopt_long_only(argc, argv, "+", longopts.data(), &idx);
        if (c == -1)
            break;
        if (c != 0 || idx < 0)
            return fail("");
        if (idx >= kHelp)
            return fail("");
        const std::string name = longopts[idx].name;
        if (!arg || spelledName(arg) != name)  // getopt accepts unique prefixes; we do not
            return fail(hvfmt::Sprintf("flag provided but not defined: -%s",
                                       arg ? spelledName(arg) : std::string()));
        const OptDef &d = kOptions[idx];
        if (d.kind == Kind::Bool) {
            std::optional<bool> v = optarg ? parseBool(optarg) : std::optional<bool>(true);
            if (!v)
                return fail(hvfmt::Sprintf("invalid boolean value %q for -%s: parse error",
                                           std::string(optarg), name));
            *boolField(o, name) = *v;
        } else if (d.kind == Kind::Int) {
            std::optional<int> v = parseInt(optarg);
            if (!v)
                return fail(hvfmt::Sprintf("invalid value %q for flag -%s: parse error",
                                           std::string(optarg), name));
            // A pool without a worker would never run a job.
            if (*v < 1)
                return fail(hvfmt::Sprintf("invalid value %q for flag -%s: must be at least 1",
                                           std::string(optarg), name));
            o.threads = *v;
        } else {
            *stringField(o, name) = optarg;
            if (name == "domain" && !o.domain.empty()) {
                if (std::string why = DomainProblem(o.domain); !why.empty())
                    return fail("invalid value for flag -domain: it " + why);
            }
        }
    }
    return res;
}

void HideSecretArgs(int argc, char **argv)
{
    auto hide = [](char *from) { memset(from, 'x', strlen(from)); };
    // The same reading as the parser's: a value option takes the text after
    // "=" or the next argument; the first non-option or "--" ends it.
    for (int i = 1; i < argc && argv[i]; i++) {
        const char *arg = argv[i];
        if (arg[0] != '-' || arg[1] == '\0' || strcmp(arg, "--") == 0)
            return;
        const std::string name = spelledName(arg);
        const OptDef *def = nullptr;
        for (const OptDef &d : kOptions)
            if (name == d.name)
                def = &d;
        if (!def)
            return;  // the parser refuses the line before anything else runs
        char *value = const_cast<char *>(strchr(arg, '='));
        if (value)
            value++;
        else if (def->kind != Kind::Bool && i + 1 < argc)
            value = argv[++i];
        if (!value)
            continue;
        if (name == "user") {
            if (char *colon = strchr(value, ':'))
                hide(colon + 1);
        } else if (name == "token") {
            hide(value);
        } else if (name == "domain") {
            // A user name and password typed into the domain by mistake.
            if (char *at = strrchr(value, '@'))
                memset(value, 'x', static_cast<size_t>(at - value));
        }
    }
}

RunMode ChooseRunMode(const Options &o)
{
    if (o.fallback)
        return RunMode::Fallback;
    if (o.flush)
        return RunMode::Flush;
    if (!o.file.empty())
        return RunMode::InputFile;
    if (o.uploadonly)
        return RunMode::UploadOnly;
    if (o.smbtransupload)
        return RunMode::SmbTransUpload;
    return RunMode::None;
}

Settings ReadSettings()
{
    Settings s;
    if (const char *ca = getenv("CURL_CA_BUNDLE"))
        s.caBundle = ca;
    if (const char *v = getenv("HV_DOCKER_SOCKET"); v && *v)
        s.appliance.dockerSocket = v;
    if (const char *v = getenv("HV_REDIS_PORT"); v && *v) {
        char *end = nullptr;
        const long port = strtol(v, &end, 10);
        if (*end == '\0' && port > 0 && port <= 65535)
            s.appliance.redisPort = static_cast<int>(port);
        else
            hvlog::Warn("HV_REDIS_PORT %s is no port number; using %d", std::string(v),
                        s.appliance.redisPort);
    }
    if (const char *v = getenv("HV_REDIS_FALLBACK_HOST"); v && *v)
        s.appliance.redisHost = v;
    if (const char *v = getenv("HV_TOKEN_KEY_FILE"); v && *v)
        s.appliance.tokenKeyFile = v;
    return s;
}

InputRecords ReadInputRecords(const std::string &content)
{
    InputRecords out;
    size_t pos = 0;
    int lineNo = 0;
    while (pos < content.size()) {
        size_t nl = content.find('\n', pos);
        size_t end = nl == std::string::npos ? content.size() : nl;
        std::string_view line(content.data() + pos, end - pos);
        pos = nl == std::string::npos ? content.size() : nl + 1;
        lineNo++;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() > kMaxLineBytes) {
            hvlog::ErrorMsg(hverr::error::New("line too long"),
                            "Skipped line %d of the input file: %d bytes, at most %d allowed",
                            lineNo, (int64_t)line.size(), (int64_t)kMaxLineBytes);
            out.overlong++;
            continue;
        }
        auto [rec, err] = hvrecinfo::DecodeRecoveryInfo(line);
        if (err == hvrecinfo::ErrJsonTooDeep)
            hvlog::ErrorMsg(err, "Skipped line %d of the input file", lineNo);
        if (err) {
            // The line and the parser's quote of it may hold a lock token.
            hvlog::Info("Failed to parse line: %s. Error: %s.", hvredact::JsonText(line),
                        hvredact::JsonText(err.Error()));
            out.unparsed++;
            continue;
        }
        if (IsUndo(rec) && out.firstUndoLine == 0)
            out.firstUndoLine = lineNo;
        out.records.push_back(std::move(rec));
    }
    return out;
}

StorePaths ComputeStorePaths(const std::string &cachePath)
{
    StorePaths p;
    p.lnsPath = joinPath(cachePath, "lns");
    p.lfPath = joinPath(cachePath, "lost+found");
    p.wfLfPath = joinPath(p.lfPath, "dcfs");
    p.blkLfPath = joinPath(p.lfPath, "blkfs");
    p.mdfsPath = joinPath(cachePath, "mdfs");
    p.transientPath = joinPath(p.mdfsPath, "transient");
    p.smbtransientPath = joinPath(p.mdfsPath, "smbtransient");
    return p;
}

Pools CreatePools(int threads)
{
    // A send holds its streaming job's worker for its whole transfer, so a
    // streaming pool must have a worker for every task that can send at
    // once, or one send waits on another's transfer (and, past the start
    // time-out, fails). The upload pool streams for the recovery workers
    // (or the main thread, which never replays while they do) and for the
    // chunk workers: two pools' worth. The diff-read pool streams only for
    // the diff-sync workers.
    Pools p;
    p.recoveryPool = tpool::OVCreateThreadPool("RECOVERY_THREAD_POOL", 1, threads);
    const int streams = threads > INT_MAX / 2 ? INT_MAX : 2 * threads;
    p.uploadPool = tpool::OVCreateThreadPool("UPLOAD_THREAD_POOL", 1, streams);
    p.chunkQTpool = tpool::OVCreateThreadPool("CHUNK_INITIATOR_THREAD_POOL", 1, threads);
    p.dSyncTpool = tpool::OVCreateThreadPool("DIFF_SYNC_THREAD_POOL", 1, threads);
    p.dReadTpool = tpool::OVCreateThreadPool("DIFF_READ_THREAD_POOL", 1, threads);
    return p;
}

void DestroyPools(Pools &p)
{
    for (auto *tp : {&p.recoveryPool, &p.uploadPool, &p.chunkQTpool, &p.dSyncTpool, &p.dReadTpool})
        if (*tp)
            (*tp)->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
}

namespace {

// The run's staging folder holds copies of the user's data and resume
// records that no later run reads: it goes on every way out, a FATAL, an
// interrupt or a termination included.
std::mutex stagingMu;
std::string stagingDir;  // guarded by stagingMu; empty once removed

void removeStagingFolder()
{
    std::string dir;
    {
        std::lock_guard<std::mutex> lk(stagingMu);
        dir.swap(stagingDir);
    }
    std::error_code ec;
    if (!dir.empty())
        std::filesystem::remove_all(dir, ec);  // a failure is ignored
}

}  // namespace

std::string CreateStagingFolder()
{
    const std::string dir = joinPath("/tmp", hvutil::NewUUID());
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
    // Chunk files are the user's data: the folder is the owner's alone from
    // the moment it exists, whatever the umask.
    if (!ec && (mkdir(dir.c_str(), 0700) != 0 || chmod(dir.c_str(), 0700) != 0))
        ec = std::error_code(errno, std::generic_category());
    if (ec)
        hvlog::Fatal("Unable to create folder: %s, err: %s", dir, ec.message());
    {
        std::lock_guard<std::mutex> lk(stagingMu);
        stagingDir = dir;
    }
    hvlog::SetExitHook(removeStagingFolder);
    return dir;
}

void RemoveStagingFolder() { removeStagingFolder(); }

void StartSignalWatch()
{
    // Blocked here, before any other thread exists, so that every thread
    // inherits the mask and only the watcher ever takes these signals.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        RestoreTerminal();
        hvlog::RunExitHook();
        fflush(stdout);
        // Ends as the signal would have ended it, so that a shell sees it.
        signal(sig, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
        _exit(128 + sig);
    }).detach();
}

hverr::error startChunkService(const std::string &stageDir)
{
    // The start-up's error is not looked at: without its sweep pool the
    // service still records and resumes chunks, only expired records stay.
    (void)cfsapi::PreInitializeChunkUploadService();
    cfsapi::PostInitializeChunkUploadService(stageDir);
    return {};
}

std::shared_ptr<hvrecinfo::HVRecoverSvc> recoverSvc;

namespace {

// What a run carries from its start-up through its run mode to its end.
struct Run {
    Options o;
    hvsys::HVDADriveInfo dInfo;
    std::optional<AuthInfo> authInfo;
    StorePaths paths;
    Pools pools;
    hverr::error lastErr;     // the last serial replay's error
    bool failedLine = false;  // an input file that failed the run on its own
    LatestGid latest;

    // A walk that stops is no reason to end the run: the records found
    // until then are still replayed, and the stop shows in the exit status.
    void walk(const std::string &area)
    {
        latest.clear();
        if (hverr::error err = walkArea(area, latest))
            hvlog::Warn("Walk of %s stopped: %s", area, err.Error());
    }
    void queue(const hvrecinfo::HVRecoveryInfo &rec)
    {
        if (pools.recoveryPool->OVQueueWork(std::make_shared<RecoveryThr>(rec)))
            runFailures.failedJobs++;
    }
    // One record on the main thread, with its result line; its error counts
    // for the exit status. The result line shows the record as its replay
    // left it.
    void replayOne(hvrecinfo::HVRecoveryInfo &rec)
    {
        RecoverResult r = RecoverInPlace(rec);
        logResult(rec, r);
        if (hverr::error err = ReplayError(r))
            lastErr = err;
    }
    // The walk's records on the main thread, as fallback operations.
    void replayWalkSerially(const std::string &area, bool driveStart)
    {
        for (auto &[gid, rec] : latest) {
            rec.FallBack = true;
            rec.DriveLetter = dInfo.DriveLetter;
            if (driveStart)
                rec.CloudStartPath = dInfo.CloudStartPath;
            rec.SrcPath = area;
            replayOne(rec);
        }
    }
    void queueWalk(const std::string &area)
    {
        for (auto &[gid, rec] : latest) {
            rec.SrcPath = area;
            queue(rec);
        }
    }
};

// Start-up step 2 in fallback mode: the options checked, the store found
// for the user, and the credentials chosen (a token, else the password of
// -user).
void validateFallbackAndChooseCredentials(Run &run, const char *argv0)
{
    Options &o = run.o;
    if (o.user.empty() || o.domain.empty()) {
        hvlog::Info("%s\n%s\n%s\n%s\n%s\n", HelpText("fallback"), HelpText("user"),
                    HelpText("domain"), HelpText("fbdrive"), HelpText("token"));
        hvsys::HvExit(255);
    }
    const size_t colon = o.user.find(':');
    const bool havePassword = colon != std::string::npos;
    const std::string uname = cutil::JavaToLower(userName(o.user));
    o.domain = cutil::JavaToLower(o.domain);
    auto [cpath, cerr] = hvsys::GetHVDACachePath(o.domain, uname, o.path);
    if (cerr || cpath.empty())
        hvlog::Fatal("Cannot find HVDA cache path for %s/%s", o.domain, uname);
    o.path = cpath;
    o.nodiffsync = true;
    o.nopostpush = true;
    std::string token;
    if (!o.token.empty() && !o.fbdrive.empty()) {
        token = hvsys::DecryptAccessToken(o.token).first;
        run.dInfo = {o.fbdrive, "/"};
    } else {
        hvlog::Warn("Drive Letter and encoded auth token not provided. Fetching it from the "
                    "registry.");
        auto [drv, tok] = hvsys::GetHVDADrvInfo(o.domain, uname, o.fbdrive, o.cspath);
        run.dInfo = drv;
        token = tok;
    }
    if (!token.empty()) {
        run.authInfo =
            AuthInfo{"https://" + o.domain, "HOVREL_FALLBACK_ID#" + hvutil::NewUUID(), token, ""};
    } else if (havePassword) {
        auto [a, aerr] = buildAuthInfo(o.domain, o.user, argv0);
        if (!aerr)
            run.authInfo = a;
    }
    if (!run.authInfo)
        hvlog::Fatal("Could not authenticate the user %s/%s", o.domain, uname);
}

// Start-up step 2 in the other modes: a run mode, and -user with -domain
// or neither.
void validateOtherModes(const Options &o, const char *argv0)
{
    if (!o.flush && !o.uploadonly && !o.smbtransupload && o.file.empty()) {
        PrintUsage(argv0);
        hvsys::HvExit(255);
    }
    if (o.user.empty() != o.domain.empty()) {
        hvlog::ErrorMsg(hverr::error::New("user and domain both must be specified"),
                        "user:%s, domain:%s", userName(o.user), o.domain);
        PrintUsage(argv0);
        hvsys::HvExit(255);
    }
}

// Start-up step 5, outside fallback mode: -user, else the appliance or the
// terminal.
void chooseCredentials(Run &run, const Settings &settings, const char *argv0)
{
    const Options &o = run.o;
    auto [a, aerr] = o.user.empty() ? getAuth(o.container, settings.appliance)
                                    : buildAuthInfo(o.domain, o.user, argv0);
    // Without credentials every request would fail, or go to a host nobody
    // named.
    if (aerr)
        hvlog::Fatal("No credentials: %s", aerr.Error());
    run.authInfo = a;
}

// Start-up step 6: the engine in its command-line mode, with the program's
// callbacks installed.
void startEngine(const Options &o)
{
    hv_ctx *ctx =
        hv_cli_init(std::string(o.path).c_str(), std::string(o.domain).c_str(), "", "", "");
    if (!ctx) {
        // The cause on a line of its own: the engine's own record of it is
        // a JSON line among many.
        const int e = errno;
        hvlog::Error(e, "Could not start the store at %s: %s", o.path, std::string(strerror(e)));
        hvlog::Fatal("Could not initialize CLI context");
    }
    InstallHostCallbacks();
}

// A run that sends the store's operations or data to the cloud marks the
// store first: the journals keep every operation it applies and the data of
// pushed uploads moves under ids only this run knows, so the engine must not
// start there again (hv_check_flush_mark). Written before the first request,
// so that even a run that fails at once leaves it; a repeated run rewrites
// it. A store that cannot be marked is not flushed.
void markFlushed(const Options &o)
{
    const std::string mode = o.flush ? "-flush" : "-uploadonly";
    char when[32] = "?";
    const time_t now = time(nullptr);
    struct tm tm {};
    if (gmtime_r(&now, &tm) != nullptr)
        strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%SZ", &tm);
    const std::string text = "flushed by hvrecover_old " + mode + " (pid " +
                             std::to_string(getpid()) + ") at " + when +
                             ": reset the store before the engine uses it\n";
    const int dfd = open(o.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ov_durable_res_t r{dfd < 0 ? errno : 0, OV_DURABLE_NONE};
    if (dfd >= 0) {
        r = ov_durable_replace(dfd, HV_FLUSH_MARK, text.data(), text.size(), 0600, 0);
        close(dfd);
    }
    if (r.err != 0)
        hvlog::Fatal("Could not mark the store %s as flushed (%s/%s): %s; nothing was sent", o.path,
                     o.path, HV_FLUSH_MARK, std::string(strerror(r.err)));
    hvlog::Info("Marked the store as flushed: %s/%s", o.path, HV_FLUSH_MARK);
}

// Start-up steps 7 to 11: the pools, the recovery service and the settings
// the replays read, the staging folder with the chunk-upload service, and
// empty trackers.
void startServices(Run &run)
{
    const Options &o = run.o;
    const StorePaths &paths = run.paths;
    run.pools = CreatePools(o.threads);
    const AuthInfo auth = run.authInfo.value_or(AuthInfo{});
    recoverSvc = hvrecinfo::NewHvRecoverAuthInfo(
        auth.AuthToken, auth.BasicAuth, "RECOVERY_THREAD_POOL", run.pools.uploadPool,
        run.pools.chunkQTpool, run.pools.dSyncTpool, run.pools.dReadTpool, paths.transientPath,
        auth.CfsUrl, auth.DeviceId);
    hvrecinfo::SmbtransientPath = paths.smbtransientPath;
    hvrecinfo::TransientPath = paths.transientPath;
    hvrecinfo::LnsPath = paths.lnsPath;
    replaySettings.fbLocal = o.fblocal;
    replaySettings.noPostPush = o.nopostpush;
    replaySettings.noDiffSync = o.nodiffsync;
    replaySettings.transientPath = paths.transientPath;
    flushSettings = {paths.mdfsPath, paths.transientPath, run.dInfo};
    if (hverr::error err = startChunkService(CreateStagingFolder()))
        hvlog::Warn("%s", err.Error());
    trackers.Clear();
    runFailures.Clear();
}

// Run mode 1: the stored window decides; a new window's three attribute
// walks, the two flushes unless the window is finished, and in every case
// the SMB-transient area.
void runFallback(Run &run)
{
    const StorePaths &paths = run.paths;
    auto [st, serr] = hvsys::HvStat(run.dInfo.DriveLetter);
    (void)st;
    if (serr && !run.o.fblocal)
        hvlog::Fatal("Unable to stat fallback drive %s. err %s ", run.dInfo.DriveLetter,
                     serr.Error());
    auto [win, werr] = setupFallbackWindow(run.o.fbsbreset);
    if (werr)
        hvlog::Fatal("%s", werr.Error());
    if (win.walk) {
        for (const std::string *area : {&paths.lnsPath, &paths.wfLfPath, &paths.blkLfPath}) {
            run.walk(*area);
            run.replayWalkSerially(*area, area == &paths.lnsPath);
        }
        if (hverr::error err = storeFallbackWindow())
            hvlog::Fatal("%s", err.Error());
    }
    if (!win.finished) {
        auto [oid, cerr] = flushClog(true);
        if (cerr)
            hvlog::Fatal("Could not flush clog with error %s. Last success flush on oid %d",
                         cerr.Error(), oid);
        hvlog::Info("Last %s oid recovered: %d", "clog", oid);
        auto [id, uerr] = flushUlog(oid, true);
        if (uerr)
            hvlog::Fatal("Could not flush ulog with error %s. Last success flush on id %d",
                         uerr.Error(), id);
        hvlog::Info("Last %s id recovered: %d", "ulog", id);
    }
    hvlog::Info("Uploading the files in smbtransient only %s", paths.smbtransientPath);
    replaySettings.smbTransRcvry = true;
    run.walk(paths.smbtransientPath);
    run.replayWalkSerially(paths.smbtransientPath, true);
}

// Run mode 2: the cloud-log flush, then the user-log flush above its last id.
void runFlush()
{
    findLaterFolderRenames();
    findJournalOperations();
    auto [oid, cerr] = flushClog(false);
    if (cerr)
        hvlog::Fatal("Could not fully flush clog with error %s. Last success flush on oid %d",
                     cerr.Error(), oid);
    hvlog::Info("Last %s oid recovered: %d", "clog", oid);
    auto [id, uerr] = flushUlog(oid, false);
    if (uerr)
        hvlog::Fatal("Could not fully flush ulog with error %s. Last success flush on id %d",
                     uerr.Error(), id);
    hvlog::Info("Last %s id recovered: %d", "ulog", id);
}

// Input-file mode, step 1: the whole file read first. A file that cannot be
// opened ends the process with 255 ("Could not open file"). 0, or the errno
// of a read that failed part way.
int readInputFile(const std::string &file, std::string &content)
{
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        hvlog::Info("Could not open file %s", file);
        hvlog::Error(e, "%s: %s", file, std::string(strerror(e)));
        hvsys::HvExit(255);
    }
    int readErr = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            readErr = errno;
        if (n <= 0)
            break;
        content.append(buf, (size_t)n);
    }
    close(fd);
    return readErr;
}

// Input-file mode, step 2: the file's records, or false (the run failed,
// nothing is replayed) when none may be replayed.
bool decodeInputRecords(const std::string &file, const std::string &content, Run &run,
                        InputRecords &in)
{
    in = ReadInputRecords(content);
    run.failedLine = in.overlong > 0;
    if (in.records.empty() && (in.unparsed > 0 || in.overlong > 0)) {
        hvlog::ErrorMsg(hverr::error::New("no recovery record"),
                        "No line of %s holds a recovery record: nothing was replayed", file);
        run.failedLine = true;
        return false;
    }
    if (in.firstUndoLine != 0) {
        // An UNDO line cancels an operation that it does not name: the lines
        // around it would apply what the user undid.
        hvlog::ErrorMsg(hverr::error::New("UNDO record in the input file"),
                        "Line %d of %s is an UNDO record, which does not say which operation "
                        "it cancels: nothing was replayed. Flush the store instead "
                        "(-flush -path <store>)",
                        in.firstUndoLine, file);
        run.failedLine = true;
        return false;
    }
    return true;
}

// Run mode 3: the input file's records in file order, each replayed on the
// main thread, or with -uploadonly its uploads queued as jobs.
void runInputFile(Run &run)
{
    const std::string &file = run.o.file;
    std::string content;
    // A folder, or a file that fails part way: what was read may be any
    // part of it, so nothing is replayed.
    if (int readErr = readInputFile(file, content)) {
        hvlog::Error(readErr, "Could not read file %s: %s; nothing was replayed", file,
                     std::string(strerror(readErr)));
        run.failedLine = true;
        return;
    }
    InputRecords in;
    if (!decodeInputRecords(file, content, run, in))
        return;
    for (hvrecinfo::HVRecoveryInfo &rec : in.records) {
        if (!run.o.uploadonly)
            run.replayOne(rec);
        else if (rec.Operation == "UPLOAD_FILE")
            run.queue(rec);
    }
}

// Run mode 4: the transient area's pending uploads as jobs. The journals
// tell which of the walked files the user deleted later.
void runUploadOnly(Run &run)
{
    takePushedIds();
    findJournalOperations();
    run.walk(run.paths.transientPath);
    run.queueWalk(run.paths.transientPath);
}

// Run mode 5: the same over the SMB-transient area.
void runSmbTransUpload(Run &run)
{
    hvlog::Info("Uploading the files in smbtransient only %s", run.paths.smbtransientPath);
    replaySettings.smbTransRcvry = true;
    takePushedIds();
    findJournalOperations();
    run.walk(run.paths.smbtransientPath);
    run.queueWalk(run.paths.smbtransientPath);
}

// Shut-down: the pools drained, the engine stopped, the staging folder
// removed; the exit status of the completed run.
int shutDown(Run &run)
{
    DestroyPools(run.pools);
    hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
    hv_api_deinit();
    RemoveStagingFolder();
    return run.lastErr || run.failedLine || runFailures.any() ? 1 : 0;
}

// Runs the program after the options are parsed, in the start-up's order;
// gives the exit status of a completed run. Fatal errors end the process
// where they happen.
int run(const Options &opts, const Settings &settings, const char *argv0)
{
    Run r;
    r.o = opts;
    if (r.o.fallback)
        validateFallbackAndChooseCredentials(r, argv0);
    else
        validateOtherModes(r.o, argv0);
    cfsapi::HvActionSource = "HOVREL_RECOVERY";
    r.paths = ComputeStorePaths(r.o.path);
    if (!r.o.fallback)
        chooseCredentials(r, settings, argv0);
    startEngine(r.o);
    if (!r.o.fallback && (r.o.flush || r.o.uploadonly))
        markFlushed(r.o);
    startServices(r);

    switch (ChooseRunMode(r.o)) {
    case RunMode::Fallback: runFallback(r); break;
    case RunMode::Flush: runFlush(); break;
    case RunMode::InputFile: runInputFile(r); break;
    case RunMode::UploadOnly: runUploadOnly(r); break;
    case RunMode::SmbTransUpload: runSmbTransUpload(r); break;
    case RunMode::None: break;
    }
    return shutDown(r);
}

}  // namespace

void Main(int argc, char **argv)
{
    // The secrets leave the process listing before anything else is done;
    // the parser reads the program's own copy.
    std::vector<std::string> args(argv, argv + argc);
    HideSecretArgs(argc, argv);
    std::vector<char *> parsed;
    for (std::string &a : args)
        parsed.push_back(a.data());
    parsed.push_back(nullptr);
    StartSignalWatch();

    const Settings settings = ReadSettings();
    if (!settings.caBundle.empty())
        cfsapi::SetCABundle(settings.caBundle);
    ParseResult pr = ParseOptions(argc, parsed.data());
    if (pr.exitStatus)
        hvsys::HvExit(*pr.exitStatus);
    hvsys::HvExit(run(pr.opts, settings, argc > 0 ? argv[0] : "hvrecover_old"));
}

}  // namespace hvrecover
