// The randomized check of the whole engine and the recovery program.
//
// One run, all of it drawn from a seed: a workload of user actions
// (hv_sim_model.h) made through the engine's calls by a writer process on a
// fresh store against the cloud test server, with faults of the cloud
// (5xx, 429 with Retry-After, resets before and after the answer, slow
// answers), the writer ended by a kill between two operations or at one of
// the fault seam's crash points, or stopped cleanly; then recoveries on the
// store left behind: the engine started again until its journals are idle,
// hvrecover_old -flush, or a sequence of both. After the last one:
//   - the cloud holds exactly the model of what the writer was told: every
//     acknowledged operation applied, nothing it was not told of (an
//     operation a kill cut short may be either way);
//   - the store checker passes (its journal and list rules after a flush,
//     every rule after the engine ran last);
//   - no process aborts or hangs (each has a time-out, and the report names
//     the stage that did not end).
//
// A failing run prints its seed, what the seed chose and the operation
// list; HV_SIM_SEED=<n> replays it (and shrinks the list unless
// HV_SIM_SHRINK=0). HV_SIM_RUNS=<n> or HV_SIM_MINUTES=<m> runs new seeds
// (from HV_SIM_BASE, or the clock) for as long as asked, printing progress.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hv_crashdriver.h"
#include "hv_engine_env.h"
#include "hv_nscreate.h"
#include "hv_nsapi.h"
#include "hv_renpush.h"
#include "hv_logrt.h"
#include "hv_pools.h"
#include "hv_push.h"
#include "hv_recover_proc.h"
#include "hv_sim_model.h"
#include "hv_sim_smb.h"
#include "hv_storecheck.h"
#include "hv_testhost_file.h"
#include "hv_testhost_ns.h"
#include "hv_testhost_push.h"
#include "hv_testhost_rename.h"
#include "ov_fault.h"
#include "ov_tpool.h"
#include "ov_utf8.h"

namespace {

// The workload's folder: the engine takes no file directly in "/Shared".
const char kRoot[] = "/Shared/W";
// Bounds against a hang (not speed goals): a child process that has not
// ended by then is stopped and its stage named as hung.
constexpr unsigned kChildLimitSec = 150;
constexpr int kFlushLimitMs = 150000;

// ---- what a seed chooses ----------------------------------------------------

enum class End {
    Idle,    // the writer waits until its journals are idle and stops cleanly
    KillAt,  // a SIGKILL before operation `kill_at`
    Point,   // a crash point (its nth passage); a SIGKILL at idle when never reached
};
enum class Recovery { Restart, Flush };

struct Plan {
    uint64_t seed = 0;
    std::vector<hvsim::Op> ops;
    bool held = false;   // the journal pipeline held while the operations are made
    size_t push_at = 0;  // held: the operations before this one pushed first (0: none)
    End end = End::Idle;
    size_t kill_at = 0;
    std::string point;
    uint64_t nth = 1;
    std::vector<cloudsrv::Fault> faults;
    std::vector<std::string> fault_names;
    std::vector<Recovery> recoveries;

    std::string text() const;
};

const std::vector<const char *> kPoints = {
    HV_CP_PUSH_PREPUSH,  HV_CP_PUSH_ANSWER,   HV_CP_PUSH_PUSHDONE, HV_CP_PUSH_DONE,
    HV_CP_ULOG_ADDED,    HV_CP_ULOG_LOCAL,    HV_CP_ULOG_PHASE1,   HV_CP_CLOG_PDMARKED,
    HV_CP_CLOG_RELEASED, "ulog.process.xfer", HV_CP_REN_LOCK,
};

// Everything but the operations, drawn from the seed (apart from the
// workload's own stream, so that a shrunk list keeps the same faults).
Plan choose(uint64_t seed, std::vector<hvsim::Op> ops)
{
    std::mt19937_64 rng(seed ^ 0x5eedfa17u);
    auto pick = [&](size_t n) { return n ? (size_t)(rng() % n) : 0; };
    Plan p;
    p.seed = seed;
    p.ops = std::move(ops);
    p.held = pick(2) == 0;
    if (p.held && pick(3) == 0 && p.ops.size() > 1)
        p.push_at = 1 + pick(p.ops.size() - 1);
    switch (pick(5)) {
    case 0: p.end = End::Idle; break;
    case 1:
    case 2:
        p.end = End::KillAt;
        p.kill_at = pick(p.ops.size() + 1);
        break;
    default:
        p.end = End::Point;
        p.point = kPoints[pick(kPoints.size())];
        p.nth = 1 + pick(6);
        break;
    }
    const size_t nfaults = pick(4);
    for (size_t i = 0; i < nfaults; i++) {
        cloudsrv::Fault f;
        static const char *methods[] = {"", "POST", "PUT", "DELETE"};
        f.method = methods[pick(4)];
        f.times = 1 + (int)pick(3);
        std::string name = (f.method.empty() ? std::string("any") : f.method) + " x" +
                           std::to_string(f.times) + ": ";
        switch (pick(6)) {
        case 0:
        case 1: {
            static const int codes[] = {500, 502, 503};
            f = cloudsrv::Fault::Answer(f.method, "", codes[pick(3)], f.times);
            name += std::to_string(f.status);
            break;
        }
        case 2:
            f.action = cloudsrv::Fault::Action::Status;
            f.status = 429;
            f.body = "{}";
            f.headers = {{"Retry-After", "1"}};
            name += "429 Retry-After 1";
            break;
        case 3:
            f.action = cloudsrv::Fault::Action::ResetBeforeHeaders;
            name += "reset before the answer";
            break;
        case 4:
            f.action = cloudsrv::Fault::Action::ResetAfterHeaders;
            name += "reset after the answer's head";
            break;
        default:
            f.delay = std::chrono::milliseconds(50 + pick(400));
            name += "slow " + std::to_string(f.delay.count()) + " ms";
            break;
        }
        p.faults.push_back(f);
        p.fault_names.push_back(name);
    }
    static const std::vector<std::vector<Recovery>> kinds = {
        {Recovery::Restart},
        {Recovery::Flush},
        {Recovery::Flush, Recovery::Restart},
        {Recovery::Restart, Recovery::Flush},
        {Recovery::Restart, Recovery::Restart},
        {Recovery::Flush, Recovery::Flush},
    };
    p.recoveries = kinds[pick(kinds.size())];
    return p;
}

std::string env(const char *name)
{
    const char *v = getenv(name);
    return v ? v : "";
}

size_t ops_per_run() { return 12; }

Plan plan_for(uint64_t seed)
{
    std::mt19937_64 rng(seed);
    const size_t n = 4 + rng() % ops_per_run();
    Plan p = choose(seed, hvsim::generate(seed, kRoot, n));
    // Part of it made by SMB clients; the kill and the early push stay
    // where the seed put them among the workload's own operations.
    std::vector<size_t> at;
    p.ops = hvsim::through_clients(seed, kRoot, p.ops, &at);
    p.kill_at = at[p.kill_at];
    p.push_at = p.push_at ? at[p.push_at] : 0;
    // Triage: the same run without its cloud faults.
    if (env("HV_SIM_NO_FAULTS") == "1") {
        p.faults.clear();
        p.fault_names.clear();
    }
    return p;
}

std::string Plan::text() const
{
    std::ostringstream o;
    o << "seed " << seed << " (replay: HV_SIM_SEED=" << seed << ")\n";
    o << "  pipeline " << (held ? "held while the operations are made" : "running");
    if (push_at)
        o << ", the first " << push_at << " pushed before the others";
    o << "\n  end: ";
    switch (end) {
    case End::Idle: o << "idle, then a clean stop"; break;
    case End::KillAt: o << "SIGKILL before operation " << kill_at; break;
    case End::Point: o << "crash point " << point << " (passage " << nth << ")"; break;
    }
    o << "\n  cloud faults:";
    if (fault_names.empty())
        o << " none";
    for (const std::string &f : fault_names)
        o << " [" << f << "]";
    o << "\n  recovery:";
    for (Recovery r : recoveries)
        o << (r == Recovery::Restart ? " restart" : " flush");
    o << "\n  operations:\n";
    for (size_t i = 0; i < ops.size(); i++)
        o << "    " << i << " " << ops[i].text() << "\n";
    return o.str();
}

// ---- the child processes ------------------------------------------------------
//
// The writer and the restarted engine each run in a process of their own:
// this test program started again with only SimChild selected, its role and
// work named in the environment (a fresh program holds no lock or thread of
// the parent's, which runs the cloud test server).

struct ChildArgs {
    std::string role, store, dir, url, ca, ops, acks;
    bool held = false;
    size_t push_at = 0;
    End end = End::Idle;
    size_t kill_at = 0;
    std::string point;
    uint64_t nth = 1;
};

hv_paths_t paths(const std::string &orig)
{
    // The canonical path is the host's: folded as the engine folds a name.
    const std::string lower = hvsim::fold(orig);
    return hv_paths_t{strdup(orig.c_str()), strdup(lower.c_str()), hvsim::is_temporary(orig)};
}

// The host callbacks and client pieces an engine of the check runs with.
struct Host {
    explicit Host(const ChildArgs &a)
        : pin(a.url, [](const std::string &, const std::string &) -> int64_t { return -1; }),
          up(a.url)
    {
        host.use_cloud_listing(a.url);
        host.use_cloud_fid_lookup(a.url);
        host->HvPostAlert_C = [](const char *, int, const char *, int, const char *, const char *) {
        };
        hvtest::use_ns_answers(host);
        host->HvIsAllowedTmpFile_C = [](const char *p) { return hvsim::is_temporary(p); };
        host->HvIsCacheCandidate_C = [](hv_cparam *) { return true; };
        hvtest::use_rcvry_xattrs(host);
        hvtest::use_smb_canon_paths(host);
        hvtest::use_cloud_push(a.url);
        hvtest::use_cloud_rename(a.url);
        hvsim::use_client_host(host, a.url);
    }
    hvtest::TestHost host;
    hvtest::PinHost pin;
    hvtest::CloudUpload up;
};

hv_api_ctx_t api_ctx()
{
    hv_api_ctx_t ctx{};
    ctx.ctx_type = HV_CTX_API;
    ctx.ctx_client.cl_userid = 77;
    strcpy(ctx.ctx_client.cl_username, "alice");
    return ctx;
}

// Makes operation `n` through the engine's calls, or a client's through the
// message server (`told` and `checked` as hvsim::make_client_op takes them);
// 0 or the call's error.
int make_op(const hvsim::Op &op, int n, const hvsim::Model &told, bool checked)
{
    hv_api_ctx_t ctx = api_ctx();
    cfs_id_t drv{};
    switch (op.kind) {
    case hvsim::Op::Kind::Mkdir: {
        const std::string tmp = "sim.mk." + std::to_string(getpid()) + "." + std::to_string(n);
        const ov_u64 ino = hvtest::stage(tmp, nullptr);
        if (ino == 0)
            return EIO;
        hv_paths_t p = paths(op.path);
        cfs_id_t fid{};
        return hv_api_create_folder(&ctx, &p, tmp.c_str(), ino, &fid, &drv, "explorer");
    }
    case hvsim::Op::Kind::Put: {
        cfs_id_t sgid{};
        const uint64_t tag = ((uint64_t)getpid() << 32) | (uint32_t)n;
        memcpy(sgid.id, &tag, sizeof tag);
        sgid.id[15] = 0x5a;
        char text[HV_UUID_STRLEN + 1];
        const std::string sname = std::string("upload.") + hv_cfs_id_tostr(&sgid, text) + ".1";
        const ov_u64 ino = hvtest::stage(sname, &op.arg);
        if (ino == 0)
            return EIO;
        hv_paths_t p = paths(op.path);
        hv_sha512_t sha{};
        memcpy(sha.sha, &tag, sizeof tag);
        cfs_id_t gid{}, eid{}, pveid{}, lk{};
        bool conflict = false;
        int rc = hv_api_upload_file(&ctx, &p, nullptr, const_cast<char *>(sname.c_str()), &sha,
                                    op.arg.size(), ino, &gid, &eid, &pveid, &conflict, nullptr, &lk,
                                    &drv, "explorer");
        hv_free_canon(&p);
        return rc;
    }
    case hvsim::Op::Kind::Move: {
        hv_paths_t src = paths(op.path), dst = paths(op.arg);
        bool isfile = true, found = true;
        return hv_api_rename(&ctx, &src, &dst, &isfile, &found, nullptr, &drv, "explorer");
    }
    case hvsim::Op::Kind::Remove: {
        hv_paths_t p = paths(op.path);
        return hv_api_delete(&ctx, &p, nullptr, &drv, "explorer");
    }
    default: return hvsim::make_client_op(op, told, checked);
    }
    return EINVAL;
}

ov_tpool_t *ulog_pool() { return hv_pipeline_pool(&hv_ulog_tpool); }
ov_tpool_t *clog_pool() { return hv_pipeline_pool(&hv_clog_tpool); }

// Until the journals are idle, asking meanwhile for a refresh of every
// folder the operations named, as a client listing them would: a push's
// transaction leaves the cloud log only with the refresh that lists what it
// made. False when that does not come within the bound.
bool drain(const std::vector<hvsim::Op> &ops)
{
    std::set<std::string> folders = {"/", "/Shared", kRoot};
    for (const hvsim::Op &op : ops)
        for (const std::string &p : {op.path, op.kind == hvsim::Op::Kind::Move ? op.arg : ""}) {
            if (p.empty())
                continue;
            folders.insert(p.substr(0, p.rfind('/')));
            if (op.kind == hvsim::Op::Kind::Mkdir || op.kind == hvsim::Op::Kind::Move)
                folders.insert(p);
        }
    if (hvtest::journals_idle(100))
        return true;
    return hvtest::journals_idle_waking(600, 100, [&] {
        for (const std::string &f : folders) {
            if (f.empty())
                continue;
            hv_api_ctx_t ctx = api_ctx();
            hv_paths_t p = paths(f);
            hv_api_refresh_folder(&ctx, &p);
            free(p.hvp_orig);
            free(p.hvp_canon);
        }
    });
}

void note(int fd, const std::string &line)
{
    // Written at once, so that a kill right after leaves it in the file.
    if (::write(fd, line.data(), line.size()) != (ssize_t)line.size())
        _exit(79);
}

// The writer; exit statuses below 86 say what went wrong.
int writer(const ChildArgs &a, const std::vector<hvsim::Op> &ops)
{
    Host h(a);
    hv_initarg_t *ia = hvtest::engine_args(a.store, a.url, a.dir);
    ia->in_vfs = 1;  // SMB clients make part of the workload
    int code = -1;
    ov_u8 pseed = 0;
    hv_ctx_t *c = hv_init(ia, &code, &pseed);
    hv_free_initarg(ia);
    if (c == nullptr)
        return 70;
    if (!hvsim::start_server())
        return 74;
    hvsim::Model told(kRoot);  // what the writer was told so far
    bool checked = true;       // and whether that is exact
    const int acks = ::open(a.acks.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (acks < 0)
        return 71;
    if (a.held) {
        ov_tpool_pause(ulog_pool());
        ov_tpool_pause(clog_pool());
    } else if (a.end == End::Point) {
        ov_crash_arm(a.point.c_str(), 0, a.nth);
    }
    for (size_t i = 0; i < ops.size(); i++) {
        if (a.end == End::KillAt && i == a.kill_at)
            kill(getpid(), SIGKILL);
        if (a.held && i == a.push_at && i != 0) {
            ov_tpool_resume(ulog_pool());
            ov_tpool_resume(clog_pool());
            if (!drain(std::vector<hvsim::Op>(ops.begin(), ops.begin() + (long)i)))
                return 72;
            ov_tpool_pause(ulog_pool());
            ov_tpool_pause(clog_pool());
        }
        note(acks, "S " + std::to_string(i) + "\n");
        const int rc = make_op(ops[i], (int)i, told, checked);
        if (rc == 0)
            told.apply(ops[i]);
        checked = checked && rc == 0;
        note(acks, "D " + std::to_string(i) + " " + std::to_string(rc) + "\n");
    }
    if (a.end == End::KillAt)
        kill(getpid(), SIGKILL);
    if (a.held && a.end == End::Point)
        ov_crash_arm(a.point.c_str(), 0, a.nth);
    if (a.held) {
        ov_tpool_resume(ulog_pool());
        ov_tpool_resume(clog_pool());
    }
    if (!drain(ops))
        return 73;
    note(acks, "I 0\n");
    if (a.end == End::Point)
        kill(getpid(), SIGKILL);
    hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
    hv_api_deinit();
    return 0;
}

// The engine started again on the store until its journals are idle.
int restart(const ChildArgs &a, const std::vector<hvsim::Op> &ops)
{
    Host h(a);
    hv_initarg_t *ia = hvtest::engine_args(a.store, a.url, a.dir);
    int code = -1;
    ov_u8 pseed = 0;
    hv_ctx_t *c = hv_init(ia, &code, &pseed);
    hv_free_initarg(ia);
    if (c == nullptr) {
        fprintf(stderr, "the restart failed with step code %d\n", code);
        return 70;
    }
    if (!drain(ops))
        return 73;
    hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
    hv_api_deinit();
    return 0;
}

// ---- one run ----------------------------------------------------------------

struct Stats {
    std::string timeline;  // the last run's stages and how long each took
    uint64_t runs = 0, ops = 0, faults = 0, kills = 0, points_hit = 0, restarts = 0, flushes = 0;
    std::string text() const
    {
        return std::to_string(runs) + " runs, " + std::to_string(ops) + " operations, " +
               std::to_string(faults) + " cloud faults, " + std::to_string(kills) + " kills (" +
               std::to_string(points_hit) + " at crash points), " + std::to_string(restarts) +
               " restarts, " + std::to_string(flushes) + " flushes";
    }
};

// A child's acknowledgements: finished operations with their result, and
// the one a kill cut short, if any.
struct Acks {
    std::map<size_t, int> done;
    std::optional<size_t> in_doubt;
    bool idle = false;  // the writer's journals went idle before its end
};

Acks read_acks(const std::string &path)
{
    Acks a;
    std::istringstream in(hvtest::read_file(path));
    std::string t;
    size_t i;
    std::set<size_t> started;
    while (in >> t >> i) {
        if (t == "S") {
            started.insert(i);
        } else if (t == "I") {
            a.idle = true;
        } else {
            int rc = 0;
            in >> rc;
            a.done[i] = rc;
        }
    }
    for (size_t s : started)
        if (!a.done.count(s))
            a.in_doubt = s;
    return a;
}

std::string tail(const std::string &s, size_t n = 3000)
{
    return s.size() <= n ? s : "...\n" + s.substr(s.size() - n);
}

// What a child's log says beyond routine: its warnings and errors (the
// first 40), then its end.
std::string log_digest(const std::string &path)
{
    std::istringstream in(hvtest::read_file(path));
    std::string line, out;
    int n = 0;
    while (std::getline(in, line) && n < 40)
        if (line.find("\"level\":\"INFO\"") == std::string::npos &&
            line.find("\"level\":\"DEBUG\"") == std::string::npos &&
            line.find("\"level\": \"INFO\"") == std::string::npos) {
            out += line.substr(0, 600) + "\n";
            n++;
        }
    return out + "--- its end:\n" + tail(hvtest::read_file(path));
}

// Runs `p` once; the problems found, empty when none.
std::string run_once(const Plan &p, Stats *stats)
{
    hvtest::TempDir dir(hvtest::tmpfs_base());
    const std::string store = dir.path() + "/store";
    std::string err;
    auto srv = cloudsrv::CloudServer::Start({}, &err);
    if (!srv)
        return "the cloud test server did not start: " + err;
    if (srv->store().MakeFolder("/Shared").status != 201 ||
        srv->store().MakeFolder(kRoot).status != 201)
        return "no root folder";
    const std::string opsfile = dir.path() + "/ops", acks = dir.path() + "/acks";
    hvtest::write_file(opsfile, hvsim::encode(p.ops));
    stats->runs++;
    stats->ops += p.ops.size();
    stats->faults += p.faults.size();
    for (const cloudsrv::Fault &f : p.faults)
        srv->AddFault(f);

    std::vector<std::string> base = {"HV_SIM_STORE=" + store, "HV_SIM_DIR=" + dir.path(),
                                     "HV_SIM_URL=" + srv->BaseURL(), "HV_SIM_CA=" + srv->CAFile(),
                                     "HV_SIM_OPS=" + opsfile};
    std::vector<std::string> wenv = base;
    wenv.insert(wenv.end(), {"HV_SIM_ROLE=writer", "HV_SIM_ACKS=" + acks,
                             "HV_SIM_HELD=" + std::to_string(p.held ? 1 : 0),
                             "HV_SIM_PUSH_AT=" + std::to_string(p.push_at),
                             "HV_SIM_END=" + std::to_string((int)p.end),
                             "HV_SIM_KILL_AT=" + std::to_string(p.kill_at),
                             "HV_SIM_POINT=" + p.point, "HV_SIM_NTH=" + std::to_string(p.nth)});
    const std::string wlog = dir.path() + "/writer.log";
    auto t0 = std::chrono::steady_clock::now();
    stats->timeline.clear();
    auto lap = [&](const std::string &stage) {
        const auto now = std::chrono::steady_clock::now();
        stats->timeline +=
            stage + " " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - t0).count()) +
            " ms; ";
        t0 = now;
    };
    hvtest::CrashRun w = hvtest::run_test_child("SimChild.*", wenv, wlog);
    lap("writer");
    srv->ClearFaults();
    std::string problems;
    auto fail = [&](const std::string &what, const std::string &log) {
        problems += what + "\n" + (log.empty() ? "" : log_digest(log) + "\n");
    };
    if (w.signal == SIGALRM)
        fail("the writer hung (stopped after " + std::to_string(kChildLimitSec) + " s)", wlog);
    else if (w.crashed)
        stats->kills++, stats->points_hit++;
    else if (w.signal == SIGKILL)
        stats->kills++;
    else if (w.signal != 0 || w.exit_status != 0)
        fail("the writer ended with status " + std::to_string(w.exit_status) + ", signal " +
                 std::to_string(w.signal),
             wlog);
    if (p.end == End::Idle && (w.signal != 0 || w.exit_status != 0) && problems.empty())
        fail("the writer did not end cleanly", wlog);

    // An operation may fail while the cloud fails (a folder is made in the
    // cloud at once), and so may those after it that named what it would
    // have made; the model holds only what succeeded.
    const Acks a = read_acks(acks);
    bool excused = !p.faults.empty();
    for (const auto &[i, rc] : a.done)
        if (rc != 0 && !std::exchange(excused, true))
            problems += "operation " + std::to_string(i) + " (" + p.ops[i].text() +
                        ") failed: " + std::to_string(rc) + "\n";
    if (!problems.empty())
        return problems + log_digest(wlog);
    // The cloud against the model of what the writer was told.
    std::vector<hvsim::Op> told, with_doubt;
    for (size_t i = 0; i < p.ops.size(); i++) {
        if (a.done.count(i) && a.done.at(i) == 0)
            told.push_back(p.ops[i]);
        if ((a.done.count(i) && a.done.at(i) == 0) || a.in_doubt == i)
            with_doubt.push_back(p.ops[i]);
    }
    // hvrecover_old replays a rename to a temporary name as the rename it
    // was, where the engine deletes the file in the cloud: after a flush, a
    // temporary file the cloud holds with the model's bytes is no fault.
    bool flushed = false;
    auto model_of = [&](const std::vector<hvsim::Op> &ops) {
        hvsim::Model m(kRoot);
        for (const hvsim::Op &op : ops)
            m.apply(op);
        hvtest::CloudModel c = m.cloud();
        if (flushed)
            for (const auto &[path, bytes] : m.temporary())
                if (srv->store().Find(path))
                    c[path] = bytes;
        return c;
    };
    auto check_cloud = [&](const std::string &when) {
        hvtest::StoreReport cloud;
        hvtest::check_cloud(srv->store(), model_of(told), &cloud);
        if (!cloud.ok() && a.in_doubt) {
            hvtest::StoreReport other;
            hvtest::check_cloud(srv->store(), model_of(with_doubt), &other);
            if (other.ok())
                cloud = other;
        }
        if (!cloud.ok())
            problems += when + ":\n" + cloud.text() + "the cloud holds:\n" +
                        hvtest::cloud_ids(srv->store());
    };
    // A writer whose journals went idle pushed everything itself.
    if (a.idle)
        check_cloud("once the writer's journals were idle, before any recovery");
    if (!problems.empty())
        return problems;
    hvtest::StoreReport after_kill = hvtest::check_store(store);
    for (const std::string &pr : after_kill.of("journal"))
        problems += "after the writer: " + pr + "\n";

    hvrectest::StagingGuard staging;
    for (size_t r = 0; r < p.recoveries.size() && problems.empty(); r++) {
        const std::string stage = "recovery " + std::to_string(r + 1);
        if (p.recoveries[r] == Recovery::Restart) {
            stats->restarts++;
            std::vector<std::string> renv = base;
            renv.push_back("HV_SIM_ROLE=restart");
            const std::string rlog = dir.path() + "/restart" + std::to_string(r) + ".log";
            hvtest::CrashRun rr = hvtest::run_test_child("SimChild.*", renv, rlog);
            lap("restart");
            // A flushed store is refused at once and left as the flush left it.
            if (flushed) {
                if (rr.signal != 0 || rr.exit_status != 70 ||
                    hvtest::read_file(rlog).find("The store was flushed by hvrecover_old") ==
                        std::string::npos)
                    fail(stage + ": the engine did not refuse the flushed store (status " +
                             std::to_string(rr.exit_status) + ", signal " +
                             std::to_string(rr.signal) + ")",
                         rlog);
            } else if (rr.signal == SIGALRM)
                fail(stage + ": the restarted engine hung (stopped after " +
                         std::to_string(kChildLimitSec) + " s)",
                     rlog);
            else if (rr.signal != 0 || rr.exit_status != 0)
                fail(stage + ": the restarted engine ended with status " +
                         std::to_string(rr.exit_status) + ", signal " + std::to_string(rr.signal),
                     rlog);
        } else {
            stats->flushes++;
            flushed = true;
            hvrectest::Proc flush({"-flush", "-path", store, "-user", "bob:pw", "-domain",
                                   "127.0.0.1:" + std::to_string(srv->Port())},
                                  {"CURL_CA_BUNDLE=" + srv->CAFile()});
            int waited = 0;
            while (flush.running() && waited < kFlushLimitMs) {
                usleep(5000);
                waited += 5;
            }
            const bool hung = flush.running();
            lap("flush");
            if (hung)
                kill(flush.pid(), SIGKILL);
            hvrectest::Outcome o = flush.wait();
            if (hung)
                problems += stage + ": hvrecover_old -flush hung\n" + tail(o.out) + tail(o.err);
            else if (o.status != 0 || hvtest::count_of(o.out, "Status: FAILED") != 0)
                problems += stage + ": hvrecover_old -flush ended with " +
                            std::to_string(o.status) + "\n" + tail(o.out) + tail(o.err) + "\n";
        }
    }
    if (!problems.empty())
        return problems;

    check_cloud("after the last recovery");
    hvtest::StoreReport local = hvtest::check_store(store);
    const bool engine_last = !flushed;
    for (const std::string &pr : local.problems)
        if (engine_last || pr.rfind("journal:", 0) == 0 || pr.rfind("cffl:", 0) == 0)
            problems += "store: " + pr + "\n";
    return problems;
}

// Drops operations while the run still fails: halves, then quarters, down
// to single operations, at most `budget` runs.
Plan shrink(const Plan &failing, Stats *stats, int budget = 40)
{
    Plan best = failing;
    for (size_t chunk = best.ops.size() / 2; chunk >= 1 && budget > 0; chunk /= 2) {
        for (size_t at = 0; at < best.ops.size() && budget > 0;) {
            std::vector<hvsim::Op> fewer = best.ops;
            fewer.erase(fewer.begin() + (long)at,
                        fewer.begin() + (long)std::min(at + chunk, fewer.size()));
            fewer = hvsim::valid_prefix_chain(kRoot, fewer);
            Plan cand = best;
            cand.ops = fewer;
            cand.kill_at = std::min(cand.kill_at, fewer.size());
            cand.push_at = std::min(cand.push_at, fewer.size());
            budget--;
            if (fewer.size() < best.ops.size() && !run_once(cand, stats).empty())
                best = cand;
            else
                at += chunk;
        }
    }
    return best;
}

// Runs the seed's plan; a failure is a test failure naming the seed, the
// plan and (when asked) the shrunk list.
bool check_seed(uint64_t seed, Stats *stats, bool shrink_it)
{
    const Plan p = plan_for(seed);
    const std::string problems = run_once(p, stats);
    if (problems.empty())
        return true;
    std::string report = "the run of " + p.text() + "found:\n" + problems;
    if (shrink_it) {
        const Plan s = shrink(p, stats);
        report += "\nshrunk to " + std::to_string(s.ops.size()) + " operations:\n" + s.text();
    }
    ADD_FAILURE() << report;
    return false;
}

// Seeds every run of the suite checks, each a case of its own. A seed that
// once found a fault stays here with it.
// 104: an engine start on a store a flush has sent (refused);
// 700003: a client drops its socket after its write was acknowledged;
// 500000 and 900003: a folder with a non-ASCII name named by the engine's
// calls and by clients;
// 30027: a temporary file's rename the engine retired, not replayed by a
// flush.
const std::vector<uint64_t> kFixedSeeds = {1,  2,   3,     40,     41,     42,
                                           43, 104, 30027, 500000, 700003, 900003};

class SimSeed : public ::testing::TestWithParam<uint64_t> {};

TEST_P(SimSeed, CloudEqualsTheModelAfterFaultsAndRecovery)
{
    Stats stats;
    check_seed(GetParam(), &stats, false);
}

INSTANTIATE_TEST_SUITE_P(Fixed, SimSeed, ::testing::ValuesIn(kFixedSeeds));

// HV_SIM_SEED replays one seed; HV_SIM_RUNS / HV_SIM_MINUTES run new ones.
TEST(SimLong, Runs)
{
    const std::string one = env("HV_SIM_SEED"), runs = env("HV_SIM_RUNS"),
                      minutes = env("HV_SIM_MINUTES");
    if (one.empty() && runs.empty() && minutes.empty())
        GTEST_SKIP() << "set HV_SIM_SEED, HV_SIM_RUNS or HV_SIM_MINUTES";
    Stats stats;
    const bool shrink_it = env("HV_SIM_SHRINK") != "0";
    if (!one.empty()) {
        printf("%s", plan_for(std::stoull(one)).text().c_str());
        check_seed(std::stoull(one), &stats, shrink_it);
        printf("%s\n%s\n", stats.text().c_str(), stats.timeline.c_str());
        return;
    }
    const uint64_t limit = runs.empty() ? UINT64_MAX : std::stoull(runs);
    const auto start = std::chrono::steady_clock::now();
    const auto until =
        minutes.empty() ? std::chrono::steady_clock::time_point::max()
                        : start + std::chrono::milliseconds((int64_t)(std::stod(minutes) * 60000));
    const std::string base_env = env("HV_SIM_BASE");
    uint64_t seed = base_env.empty() ? (uint64_t)time(nullptr) * 1000 : std::stoull(base_env);
    std::vector<uint64_t> failed;
    auto last = start;
    for (uint64_t n = 0; n < limit && std::chrono::steady_clock::now() < until; n++, seed++) {
        if (!check_seed(seed, &stats, shrink_it))
            failed.push_back(seed);
        const auto now = std::chrono::steady_clock::now();
        if (now - last > std::chrono::seconds(10) || n + 1 == limit) {
            last = now;
            const double min = std::chrono::duration<double>(now - start).count() / 60.0;
            printf("[sim %.1f min] seed %llu: %s; %zu failing\n", min, (unsigned long long)seed,
                   stats.text().c_str(), failed.size());
            fflush(stdout);
        }
    }
    printf("[sim] done: %s\n", stats.text().c_str());
    for (uint64_t f : failed)
        printf("[sim] failing seed %llu\n", (unsigned long long)f);
}

// The child processes' entry (see run_once); in a run of the tests it has
// nothing to do.
TEST(SimChild, Role)
{
    const std::string role = env("HV_SIM_ROLE");
    if (role.empty())
        GTEST_SKIP() << "a child role runs only in a process the check starts";
    alarm(kChildLimitSec);
    ChildArgs a;
    a.role = role;
    a.store = env("HV_SIM_STORE");
    a.dir = env("HV_SIM_DIR");
    a.url = env("HV_SIM_URL");
    a.ca = env("HV_SIM_CA");
    a.acks = env("HV_SIM_ACKS");
    std::vector<hvsim::Op> ops;
    if (!hvsim::decode(hvtest::read_file(env("HV_SIM_OPS")), &ops))
        _exit(78);
    ov_fault_reset();
    cfsapi::SetCABundle(a.ca);
    if (role == "writer") {
        a.held = env("HV_SIM_HELD") == "1";
        a.push_at = std::stoul(env("HV_SIM_PUSH_AT"));
        a.end = (End)std::stoi(env("HV_SIM_END"));
        a.kill_at = std::stoul(env("HV_SIM_KILL_AT"));
        a.point = env("HV_SIM_POINT");
        a.nth = std::stoull(env("HV_SIM_NTH"));
        _exit(writer(a, ops));
    }
    _exit(restart(a, ops));
}

}  // namespace
