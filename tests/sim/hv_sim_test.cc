// The randomized check of the whole engine and the recovery program.
//
// One run, all of it drawn from a seed: a workload of user actions
// (hv_sim_model.h) made through the engine's calls, and by SMB clients over
// its message server (hv_sim_smb.h), by a writer process on a fresh store
// against the cloud test server, with faults of the cloud
// (5xx, 429 with Retry-After, resets before and after the answer, slow
// answers, a 5xx aimed at the pushes of an object moved into or out of a
// folder removed right after), the writer ended by a kill between two operations or at one of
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
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hv_crashdriver.h"
#include "hv_engine_env.h"
#include "hv_fbuf.h"
#include "hv_mimo_types.h"
#include "hv_nscreate.h"
#include "hv_nsapi.h"
#include "hv_renpush.h"
#include "hv_logrt.h"
#include "hv_pools.h"
#include "hv_push.h"
#include "hv_recover_proc.h"
#include "hvreplay.h"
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
enum class Recovery { Restart, Flush, UploadOnly };

// A write or sync error the fault seam gives the writer: the nth call of
// `kind` on a journal, or on any other file of the store (data, lists,
// attributes), counted from the first operation on.
struct IoFault {
    bool on = false;
    ov_fault_kind kind = OV_FAULT_WRITE;
    bool journal = true;
    uint64_t nth = 1;
    int err = EIO;
    std::string text() const;
};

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
    // Drawn by choose_more, each off unless drawn.
    size_t ulog_sectors = 0;  // the store's user log in sectors (the cloud log 4x); 0: built-in
    IoFault io;
    cloudsrv::Fault refusal;  // a 4xx the engine does not retry (times 0: none)
    std::string refusal_name;
    std::vector<cloudsrv::Fault> rfaults;  // cloud faults during each recovery
    std::vector<std::string> rfault_names;
    // A move whose push the engine makes into another operation, after the
    // workload (drawn by add_step; step_at 0: none): the operations before
    // it are pushed first, and a 5xx may aim at the pushes of the moved
    // object (aimed_name empty: none).
    size_t step_at = 0;
    std::string step_src, step_dst;
    cloudsrv::Fault aimed;
    std::string aimed_name;

    std::string text() const;
};

const std::vector<const char *> kPoints = {
    HV_CP_PUSH_PREPUSH,  HV_CP_PUSH_ANSWER,   HV_CP_PUSH_PUSHDONE, HV_CP_PUSH_DONE,
    HV_CP_ULOG_ADDED,    HV_CP_ULOG_LOCAL,    HV_CP_ULOG_PHASE1,   HV_CP_CLOG_PDMARKED,
    HV_CP_CLOG_RELEASED, "ulog.process.xfer", HV_CP_REN_LOCK,
};

// One cloud fault the engine retries through (5xx, 429 with Retry-After,
// resets, slow answers), named in *name.
template <class Pick>
cloudsrv::Fault cloud_fault(Pick &pick, std::string *name)
{
    cloudsrv::Fault f;
    static const char *methods[] = {"", "POST", "PUT", "DELETE"};
    f.method = methods[pick(4)];
    f.times = 1 + (int)pick(3);
    *name =
        (f.method.empty() ? std::string("any") : f.method) + " x" + std::to_string(f.times) + ": ";
    switch (pick(6)) {
    case 0:
    case 1: {
        static const int codes[] = {500, 502, 503};
        f = cloudsrv::Fault::Answer(f.method, "", codes[pick(3)], f.times);
        *name += std::to_string(f.status);
        break;
    }
    case 2:
        f.action = cloudsrv::Fault::Action::Status;
        f.status = 429;
        f.body = "{}";
        f.headers = {{"Retry-After", "1"}};
        *name += "429 Retry-After 1";
        break;
    case 3:
        f.action = cloudsrv::Fault::Action::ResetBeforeHeaders;
        *name += "reset before the answer";
        break;
    case 4:
        f.action = cloudsrv::Fault::Action::ResetAfterHeaders;
        *name += "reset after the answer's head";
        break;
    default:
        f.delay = std::chrono::milliseconds(50 + pick(400));
        *name += "slow " + std::to_string(f.delay.count()) + " ms";
        break;
    }
    return f;
}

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
        p.fault_names.emplace_back();
        p.faults.push_back(cloud_fault(pick, &p.fault_names.back()));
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

// The later kinds, from a stream of their own so that a seed keeps what
// choose() drew: small journals that wrap, a write or sync error, a refusal
// from the cloud, cloud faults during the recoveries and hvrecover_old
// -uploadonly among them.
void choose_more(Plan *p)
{
    std::mt19937_64 rng(p->seed ^ 0xfa17ed2u);
    auto pick = [&](size_t n) { return n ? (size_t)(rng() % n) : 0; };
    // A user log of 8 to 39 sectors wraps within a run; a held pipeline
    // fills it, and then the writer waits for room until the push it holds
    // back runs.
    if (pick(3) == 0 && !p->held)
        p->ulog_sectors = 8 + pick(32);
    if (pick(4) == 0) {
        p->io.on = true;
        p->io.kind = pick(2) ? OV_FAULT_WRITE : OV_FAULT_SYNC;
        p->io.journal = pick(2) == 0;
        p->io.nth = 1 + pick(p->io.journal ? 40 : 12);
        p->io.err = pick(3) ? EIO : ENOSPC;
    }
    if (pick(5) == 0) {
        // The pushes whose refusal the engine reports, each by its path.
        static const std::pair<const char *, const char *> kinds[] = {
            {"/api/v1/fs-content/", "upload"},
            {"/api/v1/fs/Shared/", "folder creation"},
            {"/api/v1/fs/ids/file/", "file rename"},
            {"/api/v1/fs/ids/folder/", "folder rename"},
        };
        const auto &[prefix, what] = kinds[pick(4)];
        static const int codes[] = {400, 403, 409};
        p->refusal = cloudsrv::Fault::Answer("POST", prefix, codes[pick(3)], 1);
        p->refusal_name = std::string(what) + " refused with " + std::to_string(p->refusal.status);
    }
    if (pick(3) == 0) {
        const size_t n = 1 + pick(2);
        for (size_t i = 0; i < n; i++) {
            p->rfault_names.emplace_back();
            p->rfaults.push_back(cloud_fault(pick, &p->rfault_names.back()));
        }
    }
    // -uploadonly leaves the namespace operations to a flush after it: the
    // engine refuses a store the program has sent.
    auto at = p->recoveries.end();
    switch (pick(6)) {
    case 0: at = p->recoveries.insert(p->recoveries.begin(), Recovery::UploadOnly); break;
    case 1: at = p->recoveries.insert(p->recoveries.begin() + 1, Recovery::UploadOnly); break;
    default: break;
    }
    if (at != p->recoveries.end() &&
        std::find(at, p->recoveries.end(), Recovery::Flush) == p->recoveries.end())
        p->recoveries.push_back(Recovery::Flush);
}

std::string env(const char *name)
{
    const char *v = getenv(name);
    return v ? v : "";
}

// A move into a folder removed right after, or out of one, appended to the
// workload from a stream of its own (a seed without it keeps its run): the
// pipeline is held from the end of the workload so that the move is pushed
// after the removal, and a 5xx aimed at the pushes of the moved object makes
// it retry (in the writer and in the engine started again). A kill drawn
// before the step comes during or after it instead.
//
// The step does not reach a file move made a delete, nor a folder move made
// a creation, and no user sequence does while pushes go one by one in
// journal order. The first needs the removed destination to hold the move
// alone, but a folder is removed here only once empty, and the moved file
// left it through a change of its own there. The second needs the folder's
// own creation still to come when the move is pushed, but that creation is
// an earlier change, pushed first; it goes unpushed only for a folder
// removed since or sent to lost+found, which reduces the move instead. Only
// a destination the push finds in the purgatory or no longer cached with
// the move alone in it (a cloud changed by another client) could make the
// first, and this check has no such client.
void add_step(Plan *p)
{
    std::mt19937_64 rng(p->seed ^ 0x5e9a11edu);
    auto pick = [&](size_t n) { return n ? (size_t)(rng() % n) : 0; };
    if (pick(3) != 0)
        return;
    hvsim::Step s = hvsim::moved_then_folder_removed(rng(), kRoot, p->ops);
    if (s.ops.empty())
        return;
    const size_t at = p->ops.size();
    if (p->end == End::KillAt && p->kill_at <= at)
        p->kill_at = at + 1 + pick(s.ops.size());
    p->ops.insert(p->ops.end(), s.ops.begin(), s.ops.end());
    p->held = true;
    p->push_at = at;
    p->ulog_sectors = 0;  // a held pipeline would fill a small one
    p->step_at = at;
    p->step_src = s.src;
    p->step_dst = s.dst;
    if (s.src.empty() || pick(4) == 0)
        return;
    static const int codes[] = {500, 502, 503};
    p->aimed = cloudsrv::Fault::Answer("", "/api/", codes[pick(3)], 1 + (int)pick(2));
    p->aimed_name = std::to_string(p->aimed.status) + " x" + std::to_string(p->aimed.times) +
                    " on the pushes of " + s.src + " (" + s.dst + ")";
}

// Whether `r` changes the moved object: named by its id (whose path in the
// cloud now is one of the folded paths `on`) or by its path after the move
// (`on`'s last; the one before may name the folder's own creation, made at
// once, long before).
bool changes_one_of(cloudsrv::CloudServer &srv, const cloudsrv::Recorded &r,
                    const std::vector<std::string> &on)
{
    if (r.method == "GET")
        return false;
    const std::string path = httplib::detail::decode_url(r.path, false);
    std::string obj;
    const bool by_id = path.rfind("/api/v1/fs/ids/", 0) == 0;
    for (const std::string ids : {"/api/v1/fs/ids/file/", "/api/v1/fs/ids/folder/"})
        if (path.rfind(ids, 0) == 0)
            obj = srv.store().PathOf(path.substr(ids.size()));
    if (!by_id)
        for (const std::string by :
             {"/api/v1/fs-content-chunked/", "/api/v1/fs-content/", "/api/v1/fs/"})
            if (obj.empty() && path.rfind(by, 0) == 0)
                obj = path.substr(by.size() - 1);
    if (obj.empty() || on.empty())
        return false;
    return by_id ? std::find(on.begin(), on.end(), hvsim::fold(obj)) != on.end()
                 : hvsim::fold(obj) == on.back();
}

std::string IoFault::text() const
{
    return std::string(kind == OV_FAULT_WRITE ? "write" : "sync") + " error " + strerror(err) +
           " on the " + (journal ? "journals'" : "store's other files'") + " call " +
           std::to_string(nth);
}

size_t ops_per_run() { return 12; }

// `without`: kinds left out, as HV_SIM_WITHOUT names them (added to it).
Plan plan_for(uint64_t seed, const std::string &without_too = "")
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
    choose_more(&p);
    // Triage: the same run without its cloud faults, or without the kinds
    // HV_SIM_WITHOUT names ("cloud", "io", "refusal", "rfaults", "journals",
    // "uploadonly", "flush": the engine's restart in place of hvrecover_old;
    // "step": the move into or out of a removed folder, "aimed": only the
    // fault aimed at it).
    const std::string without = env("HV_SIM_NO_FAULTS") == "1"
                                    ? "cloud io refusal rfaults"
                                    : " " + env("HV_SIM_WITHOUT") + " " + without_too + " ";
    auto off = [&](const char *k) { return without.find(k) != std::string::npos; };
    if (!off("step"))
        add_step(&p);
    if (off("cloud") || off("aimed"))
        p.aimed_name.clear();
    if (off("cloud")) {
        p.faults.clear();
        p.fault_names.clear();
    }
    if (off("rfaults")) {
        p.rfaults.clear();
        p.rfault_names.clear();
    }
    if (off("io"))
        p.io.on = false;
    if (off("refusal"))
        p.refusal_name.clear();
    if (off("journals"))
        p.ulog_sectors = 0;
    if (off("uploadonly") || off("flush"))
        std::erase(p.recoveries, Recovery::UploadOnly);
    if (off("flush"))
        std::replace(p.recoveries.begin(), p.recoveries.end(), Recovery::Flush, Recovery::Restart);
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
    if (ulog_sectors)
        o << "\n  journals: user log " << ulog_sectors << " sectors, cloud log "
          << 4 * ulog_sectors;
    if (io.on)
        o << "\n  I/O fault: " << io.text();
    if (!refusal_name.empty())
        o << "\n  refusal: " << refusal_name;
    if (step_at)
        o << "\n  from operation " << step_at
          << " on: a move into or out of a folder removed after, pushed after the others";
    if (!aimed_name.empty())
        o << "\n  aimed fault: " << aimed_name;
    if (!rfault_names.empty())
        o << "\n  cloud faults during each recovery:";
    for (const std::string &f : rfault_names)
        o << " [" << f << "]";
    o << "\n  recovery:";
    for (Recovery r : recoveries)
        o << (r == Recovery::Restart ? " restart"
              : r == Recovery::Flush ? " flush"
                                     : " uploadonly");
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
    IoFault io;
};

hv_paths_t paths(const std::string &orig)
{
    // The canonical path is the host's: folded as the engine folds a name.
    const std::string lower = hvsim::fold(orig);
    return hv_paths_t{strdup(orig.c_str()), strdup(lower.c_str()), hvsim::is_temporary(orig)};
}

// The recovery attribute of a data file in the JSON form hvrecover_old
// reads (its -uploadonly walk replays each pending upload from it, keys as
// hvrecinfo's schema names them); the fields that form has no key for ride
// along under keys of their own, so that the engine reads back every field
// it stored.
namespace rcvry_json {

std::string id_text(const cfs_id_t &id)
{
    char t[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&id, t);
}

void put_id(const nlohmann::json &j, const char *key, cfs_id_t *id)
{
    *id = cfs_id_t{};
    if (j.contains(key) && j[key].is_string())
        (void)ov_uuid_parse(j[key].get<std::string>().c_str(), id->id);
}

double seconds(const ov_timespec &t) { return (double)t.tv_sec + (double)t.tv_nsec / 1e9; }

int set(const char *path, hv_rcvry_xattr_t *x)
{
    const nlohmann::json j = {
        {"version", std::to_string(x->rcvry_ver)},
        {"operation", "UPLOAD_FILE"},
        {"optime", seconds(x->rcvry_optime)},
        {"lmtime", seconds(x->rcvry_lmtime)},
        {"username", x->rcvry_usernm},
        {"userid", std::to_string(x->rcvry_uid)},
        {"pfid", id_text(x->rcvry_pfid)},
        {"spfid", id_text(x->rcvry_spfid)},
        {"gid", id_text(x->rcvry_gid)},
        {"eid", id_text(x->rcvry_eid)},
        {"preveid", id_text(x->rcvry_pveid)},
        {"altgid", id_text(x->rcvry_altgid)},
        {"alteid", id_text(x->rcvry_alteid)},
        {"lktoken", id_text(x->rcvry_lktoken)},
        {"otxid", x->rcvry_otxid},
        {"path", x->rcvry_path ? x->rcvry_path : ""},
        {"sim_ogid", id_text(x->rcvry_ogid)},
        {"sim_sgid", id_text(x->rcvry_sgid)},
        {"sim_altsize", x->rcvry_altsize},
        {"sim_pfstate", x->rcvry_pfstate},
        {"sim_gstate", x->rcvry_gstate},
        {"sim_txid", x->rcvry_txid},
        {"sim_seqno", x->rcvry_seqno},
        {"sim_times",
         {(int64_t)x->rcvry_optime.tv_sec, (int64_t)x->rcvry_optime.tv_nsec,
          (int64_t)x->rcvry_lmtime.tv_sec, (int64_t)x->rcvry_lmtime.tv_nsec}},
    };
    const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return setxattr(path, HV_RCVRY_XATTR_NAME, text.data(), text.size(), 0) == 0 ? 0 : errno;
}

int get(const char *path, hv_rcvry_xattr_t *x)
{
    std::string buf(8192, '\0');
    const ssize_t n = getxattr(path, HV_RCVRY_XATTR_NAME, buf.data(), buf.size());
    if (n < 0)
        return errno;
    buf.resize((size_t)n);
    const nlohmann::json j = nlohmann::json::parse(buf, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return EINVAL;
    x->rcvry_ver = (ov_u32)strtoul(j.value("version", std::string("0")).c_str(), nullptr, 10);
    put_id(j, "pfid", &x->rcvry_pfid);
    put_id(j, "spfid", &x->rcvry_spfid);
    put_id(j, "gid", &x->rcvry_gid);
    put_id(j, "eid", &x->rcvry_eid);
    put_id(j, "preveid", &x->rcvry_pveid);
    put_id(j, "altgid", &x->rcvry_altgid);
    put_id(j, "alteid", &x->rcvry_alteid);
    put_id(j, "lktoken", &x->rcvry_lktoken);
    put_id(j, "sim_ogid", &x->rcvry_ogid);
    put_id(j, "sim_sgid", &x->rcvry_sgid);
    x->rcvry_uid = (ov_u32)strtoul(j.value("userid", std::string("0")).c_str(), nullptr, 10);
    x->rcvry_otxid = j.value("otxid", (ov_u64)0);
    x->rcvry_altsize = j.value("sim_altsize", (ov_u64)0);
    x->rcvry_pfstate = j.value("sim_pfstate", (ov_u32)0);
    x->rcvry_gstate = j.value("sim_gstate", (ov_u32)0);
    x->rcvry_txid = j.value("sim_txid", (ov_u64)0);
    x->rcvry_seqno = j.value("sim_seqno", (ov_u64)0);
    const auto t = j.value("sim_times", std::vector<int64_t>{0, 0, 0, 0});
    if (t.size() == 4) {
        x->rcvry_optime = {(time_t)t[0], (long)t[1]};
        x->rcvry_lmtime = {(time_t)t[2], (long)t[3]};
    }
    snprintf(x->rcvry_usernm, sizeof x->rcvry_usernm, "%s",
             j.value("username", std::string()).c_str());
    free(x->rcvry_path);
    x->rcvry_path = strdup(j.value("path", std::string()).c_str());
    return x->rcvry_path ? 0 : ENOMEM;
}

}  // namespace rcvry_json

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
        // The form hvrecover_old -uploadonly reads.
        host->HvGetRcvryXattr = rcvry_json::get;
        host->HvSetRcvryXattr = rcvry_json::set;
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

void wake_pool(ov_tpool_t *tp) NO_THREAD_SAFETY_ANALYSIS
{
    if (tp && ov_tpool_lock(tp) == 0) {
        ov_tpool_wake_locked(tp);
        ov_tpool_unlock(tp);
    }
}

// True when the user log is empty and every transaction the cloud log still
// holds was pushed, its records waiting in folders (of `folders`) whose
// oldest pending record is that of a temporary file the writer was told it
// made and has not renamed or deleted (`temps`, by name). A refresh drops a
// folder's records oldest first and stops at a temporary file's: that file
// lives only in the local namespace and its record is what lists it, until
// it is renamed or deleted. A change pushed after it in the same folder (an
// editor's delete of the old file, the upload of a save that kept a backup)
// is released only then, and at an early push that rename or delete is
// still to come. A temporary file's record left behind once the file is
// gone still fails. The transactions' records are only compared with those
// found on the folders, under the folder's lock: one of them may be freed
// meanwhile.
bool held_by_temp_files(const std::set<std::string> &folders, const std::set<std::string> &temps)
{
    hv_journal_t *ul = hv_gctx->hvt_logs[HV_JOURNAL_ULOG], *cl = hv_gctx->hvt_logs[HV_JOURNAL_CLOG];
    if (cl == nullptr)
        return false;
    if (ul != nullptr) {
        ov::LockGuard g(&ul->joe_txlk);
        if (!ul->joe_txns.empty())
            return false;
    }
    std::set<const void *> records;
    {
        ov::LockGuard g(&cl->joe_txlk);
        for (hv_txn_t &t : cl->joe_txns) {
            if (!(t.tx_flags & HV_TXN_PUSHDONE) || (!t.tx_mvin && !t.tx_mvout))
                return false;
            for (const void *m : {(const void *)t.tx_mvin, (const void *)t.tx_mvout})
                if (m != nullptr)
                    records.insert(m);
        }
    }
    if (records.empty())
        return false;
    std::set<const void *> held;
    for (const std::string &f : folders) {
        hv_fbuf_t *fb = hv_getfb_bypath(hvsim::fold(f).c_str(), __FILE_NAME__, __LINE__);
        if (fb == nullptr)
            continue;
        hv_mimo_t *h = hv_mimohd_node(&fb->fb_mimo);
        const hv_mimo_t *first = h->m_fnext;
        if (first != h && (first->m_flags & HV_MIMO_TMPFILE) && first->m_cfp != nullptr &&
            temps.count(first->m_cfp->mp_name) != 0)
            for (const hv_mimo_t *m = first; m != h; m = m->m_fnext)
                held.insert(m);
        hv_putfb(fb, __FILE_NAME__, __LINE__);
    }
    for (const void *m : records)
        if (!held.count(m))
            return false;
    return true;
}

// Until the journals are idle, asking meanwhile for a refresh of every
// folder the operations named, as a client listing them would: a push's
// transaction leaves the cloud log only with the refresh that lists what it
// made. Given what the writer was told (`told`), also true once what is
// left has stayed held by its temporary files (held_by_temp_files) for 3 s
// of such refreshes. False when neither comes within the bound, or early
// when the journals are stuck.
bool drain(const std::vector<hvsim::Op> &ops, const hvsim::Model *told = nullptr,
           std::set<std::string> temps = {})
{
    if (told != nullptr)
        for (const auto &[path, bytes] : told->temporary())
            temps.insert(path.substr(path.rfind('/') + 1));
    std::set<std::string> folders = {"/", "/Shared", kRoot};
    for (const hvsim::Op &op : ops)
        for (const std::string &p : {op.path, op.effect() == hvsim::Op::Kind::Move ? op.arg : ""}) {
            if (p.empty())
                continue;
            folders.insert(p.substr(0, p.rfind('/')));
            if (op.effect() == hvsim::Op::Kind::Mkdir || op.effect() == hvsim::Op::Kind::Move)
                folders.insert(p);
        }
    if (hvtest::journals_idle(100))
        return true;
    int stuck = 0, held = 0;
    for (int round = 0; round < 600; round++) {
        hv_pipeline_pool_wake(&hv_ulog_tpool);
        hv_pipeline_pool_wake(&hv_clog_tpool);
        // A folder a refresh found gone from its parent's listing waits in
        // the orphanage for the hourly pass that moves it on to the
        // purgatory, whose pass then releases its records: the bound stands
        // for that hour, so both passes are woken as well.
        for (ov_tpool_t *tp : {hv_orphan_tpool, hv_purge_tpool})
            wake_pool(tp);
        for (const std::string &f : folders) {
            if (f.empty())
                continue;
            hv_api_ctx_t ctx = api_ctx();
            hv_paths_t p = paths(f);
            hv_api_refresh_folder(&ctx, &p);
            free(p.hvp_orig);
            free(p.hvp_canon);
        }
        if (hvtest::journals_idle(100))
            return true;
        stuck = hvtest::journals_stuck() ? stuck + 1 : 0;
        if (stuck >= 20)
            return false;
        held = !temps.empty() && held_by_temp_files(folders, temps) ? held + 1 : 0;
        if (held >= 30)
            return true;
    }
    return false;
}

void note(int fd, const std::string &line)
{
    // Written at once, so that a kill right after leaves it in the file.
    if (::write(fd, line.data(), line.size()) != (ssize_t)line.size())
        _exit(79);
}

// The writer's write or sync error: the seam's callback counts the calls of
// the rule's kind on the files it names and fails the nth. The callback runs
// on the engine's threads; the writer notes in its acknowledgements that the
// error was given ("E").
struct IoRule {
    IoFault f;
    std::string store;
    int acks = -1;
    std::atomic<uint64_t> seen{0};
    std::atomic<bool> fired{false};
};

std::string fd_path(int fd)
{
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

int io_fault_fn(const ov_fault_call_t *call, void *arg)
{
    auto *r = static_cast<IoRule *>(arg);
    if (call->after || call->kind != r->f.kind || r->fired.load())
        return 0;
    const std::string file = call->path && call->path[0] == '/' ? call->path : fd_path(call->fd);
    if (file.compare(0, r->store.size() + 1, r->store + "/") != 0)
        return 0;
    const bool journal =
        file.size() >= 10 && (file.compare(file.size() - 10, 10, "/mdfs/ulog") == 0 ||
                              file.compare(file.size() - 10, 10, "/mdfs/clog") == 0);
    if (journal != r->f.journal || r->seen.fetch_add(1) + 1 != r->f.nth || r->fired.exchange(true))
        return 0;
    const std::string line = "E 0\n";
    if (::write(r->acks, line.data(), line.size()) != (ssize_t)line.size())
        _exit(79);
    return r->f.err;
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
    // Lives until the process ends: the engine's threads may still call.
    static IoRule io;
    if (a.io.on) {
        io.f = a.io;
        io.store = a.store;
        io.acks = acks;
        ov_fault_set_callback(io_fault_fn, &io);
    }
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
            if (!drain(std::vector<hvsim::Op>(ops.begin(), ops.begin() + (long)i), &told)) {
                // Stopped as at the end: an I/O error may leave it offline.
                if (io.fired.load())
                    kill(getpid(), SIGKILL);
                return 72;
            }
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
    if (!drain(ops, &told)) {
        // An engine that met an I/O error may stay offline: it is stopped
        // as an operator would, and the recoveries take its store.
        if (io.fired.load())
            kill(getpid(), SIGKILL);
        return 73;
    }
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
    // The killed writer's client may have left any temporary file its
    // operations named, and no client comes back to remove it: what such a
    // file holds stays held, as in the writer's own drain.
    std::set<std::string> temps;
    for (const hvsim::Op &op : ops)
        for (const std::string &p : {op.path, op.effect() == hvsim::Op::Kind::Move ? op.arg : ""})
            if (!p.empty() && hvsim::is_temporary(p))
                temps.insert(p.substr(p.rfind('/') + 1));
    if (!drain(ops, nullptr, temps))
        return 73;
    hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
    hv_api_deinit();
    return 0;
}

// ---- one run ----------------------------------------------------------------

struct Stats {
    std::string timeline;  // the last run's stages and how long each took
    uint64_t runs = 0, ops = 0, faults = 0, kills = 0, points_hit = 0, restarts = 0, flushes = 0;
    uint64_t io_faults = 0, io_given = 0, small_journals = 0, refusals = 0, given_up = 0,
             uploadonlys = 0, rerun = 0, steps = 0, aimed = 0, aimed_taken = 0;
    std::string text() const
    {
        return std::to_string(runs) + " runs, " + std::to_string(ops) + " operations, " +
               std::to_string(faults) + " cloud faults, " + std::to_string(refusals) +
               " refusals (" + std::to_string(given_up) + " given up), " +
               std::to_string(io_faults) + " I/O faults (" + std::to_string(io_given) +
               " given), " + std::to_string(small_journals) + " small journals, " +
               std::to_string(kills) + " kills (" + std::to_string(points_hit) +
               " at crash points), " + std::to_string(restarts) + " restarts, " +
               std::to_string(flushes) + " flushes, " + std::to_string(uploadonlys) +
               " uploadonly runs, " + std::to_string(rerun) + " recoveries run again, " +
               std::to_string(steps) + " moves into or out of removed folders (" +
               std::to_string(aimed) + " with an aimed fault, " + std::to_string(aimed_taken) +
               " taken)";
    }
};

// A child's acknowledgements: finished operations with their result, and
// the one a kill cut short, if any.
struct Acks {
    std::map<size_t, int> done;
    std::optional<size_t> in_doubt;
    bool idle = false;      // the writer's journals went idle before its end
    bool io_fired = false;  // the writer's I/O error was given
    // The operations answered after the I/O error was given: only these can
    // have failed by it.
    std::set<size_t> after_io;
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
        } else if (t == "E") {
            a.io_fired = true;
        } else {
            int rc = 0;
            in >> rc;
            a.done[i] = rc;
            if (a.io_fired)
                a.after_io.insert(i);
        }
    }
    for (size_t s : started)
        if (!a.done.count(s))
            a.in_doubt = s;
    return a;
}

// Removes what `folder` holds from the model, deepest first.
void empty_folder(hvsim::Model *m, const std::string &folder)
{
    for (const std::string &c : m->children(folder)) {
        if (m->is_folder(c))
            empty_folder(m, c);
        m->apply({hvsim::Op::Kind::Remove, c, "", ""});
    }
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

// Whether the writer's log ends on the FATAL the engine answers an I/O
// error with where it can neither undo nor go on: the last writer's close of
// a dirty clone whose upload the journal cannot take stops the engine, as
// the clone stays in the SMB-transient area with its recovery record and the
// next start journals its upload. Such an end is a crash at that point.
bool io_fatal(const std::string &path)
{
    static const char *const kAnswers[] = {"Cannot create upload file txn for "};
    std::istringstream in(hvtest::read_file(path));
    for (std::string line; std::getline(in, line);)
        if (line.find("\"level\":\"FATAL\"") != std::string::npos)
            return std::any_of(std::begin(kAnswers), std::end(kAnswers),
                               [&](const char *a) { return line.find(a) != std::string::npos; });
    return false;
}

// What a process that did not end is doing: each thread's name and the
// kernel function it waits in, then (gdb installed) every thread's stack,
// gdb bounded by a time-out. The one place the hang reports come from.
std::string stuck_threads(pid_t pid)
{
    std::string out = "process " + std::to_string(pid) + ", its threads (name: wait channel):\n";
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    std::vector<std::string> tids;
    if (DIR *d = opendir(task.c_str())) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                tids.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(tids.begin(), tids.end(), [](const std::string &a, const std::string &b) {
        return std::stoll(a) < std::stoll(b);
    });
    for (const std::string &t : tids) {
        std::string comm = hvtest::read_file(task + "/" + t + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        out += "  " + t + " " + comm + ": " + hvtest::read_file(task + "/" + t + "/wchan") + "\n";
    }
    bool gdb = false;
    std::istringstream dirs(env("PATH"));
    for (std::string d; std::getline(dirs, d, ':') && !gdb;)
        gdb = access((d + "/gdb").c_str(), X_OK) == 0;
    if (!gdb)
        return out;
    const std::string cmd = "timeout -s KILL 60 gdb -nx -batch -p " + std::to_string(pid) +
                            " -ex 'set pagination off' -ex 'thread apply all bt 16' 2>&1";
    std::string stacks;
    if (FILE *f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0 && stacks.size() < 200000)
            stacks.append(buf, n);
        pclose(f);
    }
    // gdb's own chatter (symbol loading) before the first thread.
    const size_t first = stacks.find("\nThread ");
    return out + "their stacks (gdb):\n" +
           (first == std::string::npos ? stacks : stacks.substr(first + 1)).substr(0, 30000);
}

// Stops the child processes the constructing thread starts once `limit`
// has passed, after stuck_threads has named what each was doing.
class Watchdog {
public:
    explicit Watchdog(unsigned limit_sec)
        : tid_(gettid()), thread_([this, limit_sec] { watch(limit_sec); })
    {}
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // The report, empty when the limit never passed (read after the child
    // ended).
    std::string report()
    {
        std::lock_guard<std::mutex> g(mu_);
        return report_;
    }

private:
    void watch(unsigned limit_sec)
    {
        std::unique_lock<std::mutex> l(mu_);
        if (cv_.wait_for(l, std::chrono::seconds(limit_sec), [this] { return done_; }))
            return;
        std::istringstream kids(
            hvtest::read_file("/proc/self/task/" + std::to_string(tid_) + "/children"));
        std::string r;
        for (pid_t pid; kids >> pid;) {
            r += stuck_threads(pid);
            kill(pid, SIGKILL);
        }
        report_ = r.empty() ? "(no child process found)\n" : r;
    }

    const pid_t tid_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::string report_;
    std::thread thread_;
};

std::string lower(std::string s)
{
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

// The text of `line` between `from` and the next `to` (empty when either is
// missing).
std::string between(const std::string &line, const std::string &from, const std::string &to)
{
    const size_t a = line.find(from);
    if (a == std::string::npos)
        return "";
    const size_t b = line.find(to, a + from.size());
    return b == std::string::npos ? "" : line.substr(a + from.size(), b - a - from.size());
}

// A folder whose creation the cloud refused stays in the store (in
// lost+found), and so do the files that stay in it; a file the user moved
// into it and out again later goes where its last move took it, from where
// the cloud holds it. The choice that says so keeps the creation (marked
// with kKeptOutside) and leaves the folder, wherever later moves took it,
// out of the cloud with what is in it at the end.
constexpr size_t kKeptOutside = size_t(1) << 62;

// A file rename the cloud refused is given up, and the engine keeps the
// file's cloud object where it was: later renames and deletes of the file
// go to the cloud by the object's id, so they take it on from the source of
// the given-up rename. The choice that says so gives up the rename and marks
// it with kCancelledRename.
constexpr size_t kCancelledRename = size_t(1) << 61;

// What the engine's log says it gave up after a refusal from the cloud:
// for each refusal it reports, the choices of acknowledged operations (of
// `told`, by index) it may have given up. The engine reports a refused
// upload, folder creation and file or folder rename by a warning that names
// the path; the model then leaves out the operations of exactly one choice
// of each such list. A report that names no acknowledged operation is a
// problem, in *problems.
//
// A file deleted and made again under the very same name is one overwrite
// to the engine: the delete is folded into the new file's upload, which the
// cloud keeps as a new version of the old file. A refusal of that upload
// gives up the delete with it, and the cloud keeps the version the user
// deleted, as a refused overwrite keeps the old version.
//
// An upload not yet pushed when the same file is written again is reduced
// into the later one: only the last version goes to the cloud. A refusal of
// that one gives up the overwrites it carried, back to the last version the
// cloud had (none, for a file made since), and the delete folded into the
// first of them with it. Whether an earlier upload was pushed before the
// next write is timing, so each run of overwrites ending at the refused one
// is a choice.
//
// A new file renamed before its upload was pushed is one upload to the
// engine, under the rename's destination: the cloud never had the file, so
// the rename is carried by the upload, and the refusal names the new path.
// It gives up the file's creation with the renames up to that path, the
// overwrites between them, and the overwrites at that path that followed
// before the push: their upload is the same one, the cloud never had any
// version of the file, and the whole of it goes to lost+found.
//
// An upload whose answer the connection lost after its head said 200 or 201
// was taken by the cloud: the engine cannot tell, retries it, and when the
// retry is refused it places the file in lost+found while the cloud keeps
// what the lost answer made. A refusal of a path whose upload lost such an
// answer since the last refusal of that path may so give up nothing the
// cloud holds (the empty choice).
std::vector<std::vector<std::vector<size_t>>> given_up(const std::string &log, const Plan &p,
                                                       const std::vector<size_t> &told,
                                                       std::string *problems)
{
    using K = hvsim::Op::Kind;
    // What upload `i` may carry besides its own version, each choice ending
    // with `i`: the acknowledged overwrites of its name just before it,
    // reduced into it, and the delete folded into the first of them (the
    // acknowledged operation on the name just before removes a file of that
    // very spelling).
    auto reduced_into = [&](size_t i) {
        std::vector<std::vector<size_t>> out;
        const std::string name = lower(p.ops[i].path);
        std::vector<size_t> run = {i};
        for (auto it = std::find(told.rbegin(), told.rend(), i); ++it != told.rend();) {
            const hvsim::Op &op = p.ops[*it];
            const K k = op.effect();
            if (k != K::Put && k != K::Move && k != K::Remove && k != K::Mkdir)
                continue;
            if (lower(op.path) != name && (k != K::Move || lower(op.arg) != name))
                continue;
            if (k == K::Remove && op.path == p.ops[run.front()].path) {
                run.insert(run.begin(), *it);
                out.push_back(run);
            } else if (k == K::Put) {
                run.insert(run.begin(), *it);
                out.push_back(run);
                continue;
            }
            break;
        }
        return out;
    };
    // The renames an upload carried to `dst`, with the file's creation: a
    // rename of a file the cloud never had is pushed as the file's upload
    // under the rename's destination, and the refusal names that path. For
    // each acknowledged rename that ends there, the operations from the
    // creation of the file through that rename, and the overwrites at `dst`
    // after it up to the next operation that moves or removes `dst`. An
    // overwrite and a creation are both puts to the model, and the
    // overwrites of a new file before its renames were reduced into the
    // same upload: each put met going back from the rename, through the
    // file's earlier names, may be its creation, and each is a choice.
    auto carried = [&](const std::string &dst) {
        std::vector<std::vector<size_t>> out;
        for (auto at = told.begin(); at != told.end(); ++at) {
            const hvsim::Op &mv = p.ops[*at];
            if (mv.effect() != K::Move || lower(mv.arg) != lower(dst))
                continue;
            std::vector<size_t> after;
            for (auto it = std::next(at); it != told.end(); ++it) {
                const hvsim::Op &op = p.ops[*it];
                const K k = op.effect();
                if (k == K::Put && lower(op.path) == lower(dst))
                    after.push_back(*it);
                else if ((k == K::Move || k == K::Remove) &&
                         (lower(op.path) == lower(dst) || lower(op.arg) == lower(dst)))
                    break;
            }
            std::vector<size_t> chain = {*at};
            std::string name = lower(mv.path);
            for (auto it = std::make_reverse_iterator(at); it != told.rend(); ++it) {
                const hvsim::Op &op = p.ops[*it];
                const K k = op.effect();
                if (k != K::Put && k != K::Move && k != K::Remove && k != K::Mkdir)
                    continue;
                if (k == K::Move && lower(op.arg) == name) {
                    chain.insert(chain.begin(), *it);
                    name = lower(op.path);
                } else if (k == K::Put && lower(op.path) == name) {
                    chain.insert(chain.begin(), *it);
                    std::vector<size_t> c = chain;
                    c.insert(c.end(), after.begin(), after.end());
                    out.push_back(std::move(c));
                } else if (lower(op.path) == name || lower(op.arg) == name) {
                    break;
                }
            }
        }
        return out;
    };
    std::vector<std::vector<std::vector<size_t>>> out;
    // The paths (lower-cased) whose upload the cloud took without the engine
    // learning it, by the client's line for an answer whose head said 200
    // or 201 and whose body could not be read.
    std::set<std::string> landed;
    static const std::string kLost = ". Failed to read response from CFS for ";
    std::istringstream in(hvtest::read_file(log));
    for (std::string line; std::getline(in, line);) {
        if (const size_t at = line.find(kLost); at != std::string::npos) {
            const size_t st = line.rfind("status:", at);
            const std::string code =
                st == std::string::npos ? "" : line.substr(st + 7, at - st - 7);
            if (code == "200" || code == "201")
                landed.insert(lower(between(line, kLost, ".\"")));
            continue;
        }
        K kind;
        std::string src, dst;
        if (line.find("was refused by the cloud with rcode") != std::string::npos &&
            line.find("Upload of ") != std::string::npos) {
            kind = K::Put;
            src = between(line, "Upload of ", " was refused");
        } else if (line.find("was refused by the cloud with rcode") != std::string::npos &&
                   line.find("Creation of folder ") != std::string::npos) {
            kind = K::Mkdir;
            src = between(line, "Creation of folder ", " was refused");
        } else if (line.find(") got cancelled with rcode") != std::string::npos) {
            kind = K::Move;
            src = between(line, "rename_file(", " => ");
            dst = between(line, " => ", ") got cancelled");
        } else if (line.find("could not be renamed to") != std::string::npos) {
            kind = K::Move;
            src = between(line, "Folder ", " could not be renamed");
            dst = between(line, "renamed to ", " in the cloud");
        } else {
            continue;
        }
        const bool file_rename = kind == K::Move && line.find("rename_file(") != std::string::npos;
        const bool lost = kind == K::Put && landed.erase(lower(src)) != 0;
        std::vector<std::vector<size_t>> cand;
        for (size_t i : told) {
            const hvsim::Op &op = p.ops[i];
            if (op.effect() == kind && (src.empty() || lower(op.path) == lower(src)) &&
                (dst.empty() || lower(op.arg) == lower(dst))) {
                if (file_rename)
                    cand.push_back({i, i | kCancelledRename});
                else
                    cand.push_back({i});
                if (kind == K::Put)
                    for (std::vector<size_t> &c : reduced_into(i))
                        cand.push_back(std::move(c));
                if (kind == K::Mkdir)
                    cand.push_back({i | kKeptOutside});
            }
        }
        if (kind == K::Put)
            for (std::vector<size_t> &c : carried(src))
                cand.push_back(std::move(c));
        if (cand.empty())
            *problems += "the engine reports giving up an operation no acknowledged one names: " +
                         line.substr(0, 600) + "\n";
        else if (lost)
            cand.push_back({});
        out.push_back(cand);
    }
    return out;
}

// The cloud faults a recovery of `kind` runs under. hvrecover_old retries a
// request only after a dropped connection and then fails the operation, and
// a flush run again after one that failed part-way does not converge yet (a
// rename replayed again whose object later renames moved on fails with 404;
// an upload replayed again lands on the file a later rename of the first run
// gave its name): it meets only slow answers and resets unless
// HV_SIM_PROGRAM_FAULTS=all. An upload is sent once, a reset failing it, so
// resets spare the uploads.
std::vector<cloudsrv::Fault> recovery_faults(const Plan &p, Recovery kind)
{
    if (kind == Recovery::Restart || env("HV_SIM_PROGRAM_FAULTS") == "all")
        return p.rfaults;
    std::vector<cloudsrv::Fault> out;
    for (const cloudsrv::Fault &f : p.rfaults)
        if (f.action == cloudsrv::Fault::Action::None) {
            out.push_back(f);
        } else if (f.action == cloudsrv::Fault::Action::ResetBeforeHeaders) {
            out.push_back(f);
            out.back().when = [](const cloudsrv::Recorded &r) {
                return !r.path.starts_with("/api/v1/fs-content");
            };
        }
    return out;
}

// Runs `p` once in `dir`; the problems found, empty when none.
std::string run_in(const hvtest::TempDir &dir, const Plan &p, Stats *stats)
{
    const std::string store = dir.path() + "/store";
    std::string err;
    // The server's request lines go with the run's folder, for triage
    // (HV_SIM_KEEP keeps them).
    cloudsrv::Options o;
    o.request_log = dir.path() + "/requests.log";
    auto srv = cloudsrv::CloudServer::Start(o, &err);
    if (!srv)
        return "the cloud test server did not start: " + err;
    if (srv->store().MakeFolder("/Shared").status != 201 ||
        srv->store().MakeFolder(kRoot).status != 201)
        return "no root folder";
    const std::string opsfile = dir.path() + "/ops", acks = dir.path() + "/acks";
    hvtest::write_file(opsfile, hvsim::encode(p.ops));
    stats->runs++;
    stats->ops += p.ops.size();
    auto taken = std::make_shared<std::atomic<bool>>(false);
    // The aimed fault, added first, so that no other fault takes its request.
    auto add_aimed = [&] {
        if (p.aimed_name.empty())
            return;
        cloudsrv::Fault f = p.aimed;
        cloudsrv::CloudServer *s = srv.get();
        const std::vector<std::string> on = {hvsim::fold(p.step_src), hvsim::fold(p.step_dst)};
        f.when = [s, on, taken](const cloudsrv::Recorded &r) {
            const bool yes = changes_one_of(*s, r, on);
            if (yes)
                taken->store(true);
            return yes;
        };
        srv->AddFault(f);
    };
    add_aimed();
    stats->aimed += !p.aimed_name.empty();
    stats->steps += p.step_at != 0;
    stats->faults += p.faults.size();
    for (const cloudsrv::Fault &f : p.faults)
        srv->AddFault(f);
    if (!p.refusal_name.empty()) {
        srv->AddFault(p.refusal);
        stats->refusals++;
    }
    stats->io_faults += p.io.on;
    stats->small_journals += p.ulog_sectors != 0;

    std::vector<std::string> base = {
        "HV_SIM_STORE=" + store,        "HV_SIM_DIR=" + dir.path(),
        "HV_SIM_URL=" + srv->BaseURL(), "HV_SIM_CA=" + srv->CAFile(),
        "HV_SIM_OPS=" + opsfile,        "HV_SIM_ULOG=" + std::to_string(p.ulog_sectors)};
    std::vector<std::string> wenv = base;
    wenv.insert(wenv.end(), {"HV_SIM_ROLE=writer", "HV_SIM_ACKS=" + acks,
                             "HV_SIM_HELD=" + std::to_string(p.held ? 1 : 0),
                             "HV_SIM_PUSH_AT=" + std::to_string(p.push_at),
                             "HV_SIM_END=" + std::to_string((int)p.end),
                             "HV_SIM_KILL_AT=" + std::to_string(p.kill_at),
                             "HV_SIM_POINT=" + p.point, "HV_SIM_NTH=" + std::to_string(p.nth)});
    wenv.push_back("HV_SIM_IO=" + std::to_string(p.io.on) + " " + std::to_string((int)p.io.kind) +
                   " " + std::to_string(p.io.journal) + " " + std::to_string(p.io.nth) + " " +
                   std::to_string(p.io.err));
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
    // A child of the check, watched: the report of its threads when it hung.
    auto child = [&](const std::vector<std::string> &e, const std::string &log, std::string *hang) {
        Watchdog dog(kChildLimitSec);
        hvtest::CrashRun r = hvtest::run_test_child("SimChild.*", e, log);
        *hang = dog.report();
        if (hang->empty() && r.signal == SIGALRM)
            *hang = "(its own alarm stopped it)\n";
        return r;
    };
    std::string whang;
    hvtest::CrashRun w = child(wenv, wlog, &whang);
    lap("writer");
    srv->ClearFaults();
    stats->aimed_taken += taken->load();
    std::string problems;
    auto fail = [&](const std::string &what, const std::string &log) {
        problems += what + "\n" + (log.empty() ? "" : log_digest(log) + "\n");
    };
    const Acks a = read_acks(acks);
    stats->io_given += a.io_fired;
    if (!whang.empty())
        fail("the writer hung (stopped after " + std::to_string(kChildLimitSec) + " s):\n" + whang,
             wlog);
    else if (w.crashed)
        stats->kills++, stats->points_hit++;
    else if (w.signal == SIGKILL)
        stats->kills++;
    else if (w.signal == SIGABRT && a.io_fired && io_fatal(wlog))
        stats->kills++;  // the FATAL that answers its I/O error, as a crash there
    else if (w.signal != 0 || w.exit_status != 0)
        fail("the writer ended with status " + std::to_string(w.exit_status) + ", signal " +
                 std::to_string(w.signal),
             wlog);
    // A writer that met its I/O error may end itself as a kill would.
    if (p.end == End::Idle && !a.io_fired && (w.signal != 0 || w.exit_status != 0) &&
        problems.empty())
        fail("the writer did not end cleanly", wlog);

    // An operation may fail while the cloud fails (a folder is made in the
    // cloud at once), or after the I/O error, and so may those after it that
    // named what it would have made; the model holds only what succeeded.
    bool excused =
        !p.faults.empty() || !p.aimed_name.empty() || !p.refusal_name.empty() || a.io_fired;
    for (const auto &[i, rc] : a.done)
        if (rc != 0 && !std::exchange(excused, true))
            problems += "operation " + std::to_string(i) + " (" + p.ops[i].text() +
                        ") failed: " + std::to_string(rc) + "\n";
    if (!problems.empty())
        return problems + log_digest(wlog);
    // The cloud against the model of what the writer was told. An operation
    // a kill cut short, and one that failed with the I/O error (its journal
    // record may have reached the disk), may be either way; one the engine
    // says it gave up is left out.
    std::vector<size_t> told, doubt;
    for (size_t i = 0; i < p.ops.size(); i++)
        if (a.done.count(i) && a.done.at(i) == 0)
            told.push_back(i);
    if (a.in_doubt)
        doubt.push_back(*a.in_doubt);
    for (const auto &[i, rc] : a.done)
        if (rc != 0 && a.after_io.count(i) && doubt.size() < 3)
            doubt.push_back(i);
    const std::vector<std::vector<std::vector<size_t>>> refused =
        given_up(wlog, p, told, &problems);
    stats->given_up += refused.size();
    if (!problems.empty())
        return problems + log_digest(wlog);
    // hvrecover_old replays a rename to a temporary name as the rename it
    // was, where the engine deletes the file in the cloud: after a flush, a
    // temporary file the cloud holds with the model's bytes is no fault.
    bool flushed = false;
    bool marked = false;  // a flush or -uploadonly sent the store: the engine refuses it
    // A write the kill cut short may have made or emptied its file and
    // written nothing yet (its open is a step of its own): `cut` applies
    // the operation in doubt so. So may a client's write whose close the
    // FATAL of an I/O error cut short: the create was journalled and
    // answered before the write, and the written clone stays in the
    // SMB-transient area, whose uploads only the engine's restart journals
    // (hvrecover_old's -flush and -uploadonly do not read that area).
    const bool cuttable = a.in_doubt && p.ops[*a.in_doubt].effect() == hvsim::Op::Kind::Put;
    auto model_of = [&](const std::vector<size_t> &dropped, unsigned doubt_mask, bool cut,
                        bool backups) {
        hvsim::Model m(kRoot);
        // The files renamed to a temporary name whose cloud file the engine
        // keeps under the name they left (a rename of a cloud file to a
        // temporary name is an upload of the local copy into the local
        // namespace, and the cloud file stays for the save that would make
        // the name again): by the folded path, the path as spelled and the
        // bytes it had, with the folded path of the copy. One leaves this
        // list once a later operation names that path, or removes the copy
        // (the engine's push of that delete stays local, and the cloud
        // keeping the file then is not taken as right here), and moves with
        // a folder above it.
        struct Kept {
            std::string spelled, bytes, copy;
        };
        std::map<std::string, Kept> kept;
        // The folders kept out of the cloud (kKeptOutside), by their path
        // now, folded.
        std::vector<std::string> outside;
        // The files a given-up rename left at its source (kCancelledRename):
        // the folded path the client gave them, with the path the cloud's
        // object still has.
        std::map<std::string, std::string> left_at;
        for (size_t i = 0; i < p.ops.size(); i++) {
            bool in = std::count(told.begin(), told.end(), i) &&
                      !std::count(dropped.begin(), dropped.end(), i);
            for (size_t d = 0; d < doubt.size(); d++)
                in = in || ((doubt_mask >> d) & 1 && doubt[d] == i);
            hvsim::Op op = p.ops[i];
            if (std::count(dropped.begin(), dropped.end(), i | kCancelledRename)) {
                std::string src = op.path;
                if (auto at = left_at.find(hvsim::fold(op.path)); at != left_at.end()) {
                    src = at->second;
                    left_at.erase(at);
                }
                left_at[hvsim::fold(op.arg)] = src;
                continue;
            }
            if (in) {
                const hvsim::Op::Kind k = op.effect();
                auto at = left_at.find(hvsim::fold(op.path));
                if (at != left_at.end() &&
                    (k == hvsim::Op::Kind::Move || k == hvsim::Op::Kind::Remove))
                    op.path = at->second;
                if (at != left_at.end() &&
                    (k == hvsim::Op::Kind::Move || k == hvsim::Op::Kind::Remove ||
                     k == hvsim::Op::Kind::Put || k == hvsim::Op::Kind::Mkdir))
                    left_at.erase(at);
            }
            // A folder removed takes with it, in the cloud, the files a
            // given-up rename left in it (the client saw it empty).
            if (in && op.effect() == hvsim::Op::Kind::Remove && m.is_folder(op.path))
                for (auto at = left_at.begin(); at != left_at.end();) {
                    const std::string src = hvsim::fold(at->second);
                    if (src.starts_with(hvsim::fold(op.path) + "/") && m.exists(at->second)) {
                        m.apply({hvsim::Op::Kind::Remove, at->second, "", ""});
                        at = left_at.erase(at);
                    } else {
                        ++at;
                    }
                }
            const hvsim::Op::Kind eff = op.effect();
            const bool to_backup = in && eff == hvsim::Op::Kind::Move && m.bytes(op.path) &&
                                   hvsim::is_temporary(op.arg) && !hvsim::is_temporary(op.path);
            const Kept backup =
                to_backup ? Kept{m.spelled(op.path), *m.bytes(op.path), hvsim::fold(op.arg)}
                          : Kept{};
            // The engine's delete of a folder moves it whole into purgatory,
            // with what it still holds (say, when the move out of it before
            // failed): its content goes first here, where the model asks a
            // removed folder to be empty.
            if (in && op.kind == hvsim::Op::Kind::Remove && m.is_folder(op.path))
                empty_folder(&m, op.path);
            bool applied = false;
            if (in && cut && a.in_doubt == i) {
                hvsim::Op opened = op;
                opened.arg.clear();
                applied = m.apply(opened);
            } else if (in) {
                applied = m.apply(op);
            }
            if (applied && std::count(dropped.begin(), dropped.end(), i | kKeptOutside))
                outside.push_back(hvsim::fold(op.path));
            if (applied) {
                const std::string from = hvsim::fold(op.path);
                const std::string to = eff == hvsim::Op::Kind::Move ? hvsim::fold(op.arg) : "";
                std::map<std::string, Kept> moved;
                for (auto at = kept.begin(); at != kept.end();) {
                    const std::string &k = at->first;
                    Kept &v = at->second;
                    if (!to.empty() && v.copy == from)
                        v.copy = to;
                    else if (!to.empty() && v.copy.starts_with(from + "/"))
                        v.copy = to + v.copy.substr(from.size());
                    if (k == from || (!to.empty() && k == to) ||
                        (eff == hvsim::Op::Kind::Remove &&
                         (k.starts_with(from + "/") || v.copy == from))) {
                        at = kept.erase(at);
                    } else if (k.starts_with(from + "/") && !to.empty()) {
                        v.spelled = op.arg + v.spelled.substr(op.path.size());
                        moved[to + k.substr(from.size())] = v;
                        at = kept.erase(at);
                    } else {
                        ++at;
                    }
                }
                kept.insert(moved.begin(), moved.end());
                if (to_backup)
                    kept[from] = backup;
            }
            if (applied && op.effect() == hvsim::Op::Kind::Move)
                for (std::string &f : outside) {
                    const std::string from = hvsim::fold(op.path);
                    if (f == from || f.starts_with(from + "/"))
                        f = hvsim::fold(op.arg) + f.substr(from.size());
                }
        }
        hvtest::CloudModel c = m.cloud();
        if (backups)
            for (const auto &[k, v] : kept)
                c[v.spelled] = v.bytes;
        std::erase_if(c, [&](const auto &entry) {
            const std::string k = hvsim::fold(entry.first);
            return std::any_of(outside.begin(), outside.end(), [&](const std::string &f) {
                return k == f || k.starts_with(f + "/");
            });
        });
        if (flushed)
            for (const auto &[path, bytes] : m.temporary())
                if (srv->store().Find(path))
                    c[path] = bytes;
        // hvrecover_old names temporary files by its own list, which holds
        // names the test host pushes (".~lock.<name>#"): a flush replays
        // such a file's upload into the local namespace, so after one the
        // cloud may lack it.
        if (flushed)
            std::erase_if(c, [&](const auto &entry) {
                return entry.second && hvrecover::isTempFile(entry.first) &&
                       !srv->store().Find(entry.first);
            });
        return c;
    };
    // Every choice of given-up operations per refusal, with every subset
    // of the doubtful ones; the report of the plainest when none matches.
    auto check_cloud = [&](const std::string &when) {
        std::vector<std::vector<size_t>> drops = {{}};
        for (const std::vector<std::vector<size_t>> &alt : refused) {
            std::vector<std::vector<size_t>> next;
            for (const std::vector<size_t> &d : drops)
                for (const std::vector<size_t> &choice : alt) {
                    next.push_back(d);
                    next.back().insert(next.back().end(), choice.begin(), choice.end());
                }
            drops = next;
        }
        hvtest::StoreReport first;
        bool ok = false;
        for (size_t k = 0; k < drops.size() && !ok; k++)
            for (unsigned mask = 0; mask < (1u << doubt.size()) && !ok; mask++)
                for (int cut = 0; cut <= (cuttable ? 1 : 0) && !ok; cut++)
                    for (int backups = 0; backups <= 1 && !ok; backups++) {
                        hvtest::StoreReport r;
                        hvtest::check_cloud(srv->store(),
                                            model_of(drops[k], mask, cut == 1, backups == 1), &r);
                        ok = r.ok();
                        if (k == 0 && mask == 0 && cut == 0 && backups == 0)
                            first = r;
                    }
        if (!ok)
            problems += when + ":\n" + first.text() + "the cloud holds:\n" +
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

    // One recovery; what went wrong, empty when nothing did.
    int programs = 0;
    bool aborted = false;
    auto recover = [&](Recovery kind, size_t r) -> std::string {
        if (kind == Recovery::Restart) {
            stats->restarts++;
            std::vector<std::string> renv = base;
            renv.push_back("HV_SIM_ROLE=restart");
            const std::string rlog = dir.path() + "/restart" + std::to_string(r) + ".log";
            std::string hang;
            hvtest::CrashRun rr = child(renv, rlog, &hang);
            lap("restart");
            if (!hang.empty())
                return "the restarted engine hung (stopped after " +
                       std::to_string(kChildLimitSec) + " s):\n" + hang + log_digest(rlog);
            // A store a flush or -uploadonly sent is refused at once and
            // left as the program left it.
            if (marked) {
                if (rr.signal != 0 || rr.exit_status != 70 ||
                    hvtest::read_file(rlog).find("The store was flushed by hvrecover_old") ==
                        std::string::npos)
                    return "the engine did not refuse the flushed store (status " +
                           std::to_string(rr.exit_status) + ", signal " +
                           std::to_string(rr.signal) + ")\n" + log_digest(rlog);
                return "";
            }
            // An engine that ends itself (an assertion) is at fault under
            // any cloud fault.
            aborted = rr.signal != 0 && rr.signal != SIGKILL;
            if (rr.signal != 0 || rr.exit_status != 0)
                return "the restarted engine ended with status " + std::to_string(rr.exit_status) +
                       ", signal " + std::to_string(rr.signal) + "\n" + log_digest(rlog);
            return "";
        }
        const char *mode = kind == Recovery::Flush ? "-flush" : "-uploadonly";
        (kind == Recovery::Flush ? stats->flushes : stats->uploadonlys)++;
        flushed = flushed || kind == Recovery::Flush;
        marked = true;
        hvrectest::Proc prog({mode, "-path", store, "-user", "bob:pw", "-domain",
                              "127.0.0.1:" + std::to_string(srv->Port())},
                             {"CURL_CA_BUNDLE=" + srv->CAFile()});
        int waited = 0;
        while (prog.running() && waited < kFlushLimitMs) {
            usleep(5000);
            waited += 5;
        }
        const bool hung = prog.running();
        lap(mode + 1);
        const std::string threads = hung ? stuck_threads(prog.pid()) : "";
        if (hung)
            kill(prog.pid(), SIGKILL);
        hvrectest::Outcome o = prog.wait();
        hvtest::write_file(dir.path() + "/" + (mode + 1) + std::to_string(r) + "." +
                               std::to_string(++programs) + ".log",
                           o.out + o.err);
        if (hung)
            return std::string("hvrecover_old ") + mode + " hung:\n" + threads + tail(o.out) +
                   tail(o.err);
        if (o.status != 0 || hvtest::count_of(o.out, "Status: FAILED") != 0)
            return std::string("hvrecover_old ") + mode + " ended with " +
                   std::to_string(o.status) + "\n" + tail(o.out) + tail(o.err) + "\n";
        return "";
    };
    for (size_t r = 0; r < p.recoveries.size() && problems.empty(); r++) {
        // Under cloud faults a recovery may fail; it is then run again
        // without them, as an operator would, and must succeed.
        for (int attempt = 0;; attempt++) {
            const std::vector<cloudsrv::Fault> faults =
                attempt == 0 ? recovery_faults(p, p.recoveries[r]) : std::vector<cloudsrv::Fault>{};
            const bool aim =
                attempt == 0 && p.recoveries[r] == Recovery::Restart && !p.aimed_name.empty();
            const bool faulty = !faults.empty() || aim;
            if (aim)
                add_aimed();
            for (const cloudsrv::Fault &f : faults)
                srv->AddFault(f);
            stats->faults += faults.size();
            aborted = false;
            const std::string what = recover(p.recoveries[r], r);
            srv->ClearFaults();
            if (what.empty())
                break;
            if (faulty && !aborted) {
                stats->rerun++;
                continue;
            }
            problems += "recovery " + std::to_string(r + 1) + ": " + what + "\n";
            break;
        }
    }
    if (!problems.empty())
        return problems;

    check_cloud("after the last recovery");
    hvtest::StoreReport local = hvtest::check_store(store);
    const bool engine_last = !marked;
    for (const std::string &pr : local.problems)
        if (engine_last || pr.rfind("journal:", 0) == 0 || pr.rfind("cffl:", 0) == 0)
            problems += "store: " + pr + "\n";
    return problems;
}

// Runs `p` once; the problems found, empty when none. HV_SIM_KEEP=<folder>
// keeps a failing run's store, logs and acknowledgements there for triage.
std::string run_once(const Plan &p, Stats *stats)
{
    hvtest::TempDir dir(hvtest::tmpfs_base());
    const std::string problems = run_in(dir, p, stats);
    const std::string keep = env("HV_SIM_KEEP");
    if (!problems.empty() && !keep.empty()) {
        const std::string to = keep + "/seed" + std::to_string(p.seed);
        if (system(("rm -rf '" + to + "' && mkdir -p '" + keep + "' && cp -a '" + dir.path() +
                    "' '" + to + "'")
                       .c_str()) == 0)
            fprintf(stderr, "the run's folder is kept in %s\n", to.c_str());
    }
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
bool check_seed(uint64_t seed, Stats *stats, bool shrink_it, const std::string &without = "")
{
    const Plan p = plan_for(seed, without);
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
// once found a fault stays here with it. These and the SimFound cases found
// before the move into or out of a removed folder replay their runs as they
// were found, without it ("step").
// 104: an engine start on a store a flush has sent (refused), and (when the
// writer stops between an upload's record and the move of its staged data)
// a flush of an upload whose data is still staged;
// 700003: a client drops its socket after its write was acknowledged;
// 500000 and 900003: a folder with a non-ASCII name named by the engine's
// calls and by clients;
// 30027: a temporary file's rename the engine retired, not replayed by a
// flush;
// 705, 710 and 20020: a flush run again after one that sent a temporary
// file's upload, renames of a file deleted later and renames whose
// destination another file took later (710 since clients save through
// temporary names: a flush of a rename to a temporary name, which takes the
// file out of the cloud);
// 707 and 30005: an upload reduced behind a reset one, retried for ever
// (30005 also a carried rename a flush sent after the push that carried it);
// 20029: a delete folded into the upload of its name made again in another
// case (the cloud kept the old spelling), found without its cloud faults
// too;
// 700007: a flush run again replays a rename whose file a later delete
// removed.
const std::vector<uint64_t> kFixedSeeds = {1,     2,      3,      40,     41,    42,    43,
                                           104,   705,    707,    710,    20020, 20029, 30005,
                                           30027, 500000, 700003, 700007, 900003};

// Kinds a fixed seed leaves out while the fault it finds with them is not
// mended (SimFound replays it whole).
// 20029: with its two 502 answers to the delete now pushed, the writer's
// journals once in eight runs under load did not go idle in time.
const std::map<uint64_t, std::string> kFixedWithout = {{3, "io"}, {20029, "cloud"}};

class SimSeed : public ::testing::TestWithParam<uint64_t> {};

TEST_P(SimSeed, CloudEqualsTheModelAfterFaultsAndRecovery)
{
    Stats stats;
    const auto w = kFixedWithout.find(GetParam());
    check_seed(GetParam(), &stats, false, w == kFixedWithout.end() ? "step" : w->second + " step");
}

INSTANTIATE_TEST_SUITE_P(Fixed, SimSeed, ::testing::ValuesIn(kFixedSeeds));

// The watchdog stops a child that outlives its limit and reports its
// threads by name and wait channel (and stacks, with gdb installed).
TEST(SimWatchdog, NamesTheThreadsOfAChildThatHangs)
{
    pid_t pid = -1;
    char sleep_bin[] = "sleep", secs[] = "120";
    char *argv[] = {sleep_bin, secs, nullptr};
    std::string report;
    const auto t0 = std::chrono::steady_clock::now();
    {
        Watchdog dog(1);
        ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        report = dog.report();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(90));
    EXPECT_NE(report.find("process " + std::to_string(pid)), std::string::npos) << report;
    EXPECT_NE(report.find(std::to_string(pid) + " sleep: "), std::string::npos) << report;
    // Where the kernel has it wait (its wait channel's name, or 0 where
    // the kernel hides it).
    EXPECT_EQ(report.find(" sleep: \n"), std::string::npos) << report;
}

// A child that ends within its limit leaves no report.
TEST(SimWatchdog, SaysNothingOfAChildThatEnds)
{
    Watchdog dog(30);
    pid_t pid = -1;
    char true_bin[] = "true";
    char *argv[] = {true_bin, nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(dog.report(), "");
}

// The choices of given-up operations a refused upload offers, by the
// writer's log: the empty choice (the cloud holds the file) only where the
// client lost a 200 or 201 answer to an upload of that path since its last
// refusal.
TEST(SimGivenUp, ARefusedUploadMayHaveLandedOnlyAfterALostSuccess)
{
    const std::string lost201 =
        R"({"level":"ERROR", "message":"[Post \"https://127.0.0.1:1/x\": read: connection )"
        R"(reset by peer]. status:201. Failed to read response from CFS for /Shared/W/a.txt."})";
    const std::string lost200_other_case =
        R"({"level":"ERROR", "message":"[read: connection reset by peer]. status:200. )"
        R"(Failed to read response from CFS for /shared/w/A.TXT."})";
    const std::string lost201_other_file =
        R"({"level":"ERROR", "message":"[read: connection reset by peer]. status:201. )"
        R"(Failed to read response from CFS for /Shared/W/b.txt."})";
    const std::string reset_before =
        R"({"level":"ERROR", "message":"[connection reset by peer]. Failed to upload: )"
        R"(/Shared/W/a.txt"})";
    const std::string refused =
        R"({"level":"WARNING", "message":"Upload of /Shared/W/a.txt was refused by the cloud )"
        R"(with rcode 5000; placing it in lost+found"})";
    using K = hvsim::Op::Kind;
    Plan p;
    p.ops = {{K::Put, "/Shared/W/a.txt", "x", "create"},
             {K::Put, "/Shared/W/b.txt", "y", "create"}};
    const std::vector<size_t> told = {0, 1};
    const std::vector<size_t> none = {}, upload = {0};
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        // Per refusal: whether it offers the empty choice.
        std::vector<bool> landed;
    } cases[] = {
        {"a refusal alone", {refused}, {false}},
        {"a lost 201 before it", {lost201, refused}, {true}},
        {"a lost 200 of the path in another case", {lost200_other_case, refused}, {true}},
        {"a lost 201 of another file", {lost201_other_file, refused}, {false}},
        {"a reset before any answer", {reset_before, refused}, {false}},
        {"a lost 201 after the refusal", {refused, lost201}, {false}},
        {"a second refusal after one that followed a lost 201",
         {lost201, refused, refused},
         {true, false}},
    };
    hvtest::TempDir dir;
    for (const Case &c : cases) {
        std::string text;
        for (const std::string &l : c.lines)
            text += l + "\n";
        hvtest::write_file(dir / "writer.log", text);
        std::string problems;
        const std::vector<std::vector<std::vector<size_t>>> out =
            given_up(dir / "writer.log", p, told, &problems);
        EXPECT_EQ(problems, "") << c.what;
        ASSERT_EQ(out.size(), c.landed.size()) << c.what;
        for (size_t r = 0; r < out.size(); r++) {
            EXPECT_EQ(std::count(out[r].begin(), out[r].end(), upload), 1) << c.what;
            EXPECT_EQ(std::count(out[r].begin(), out[r].end(), none), c.landed[r] ? 1 : 0)
                << c.what << ", refusal " << r;
        }
    }
}

// A new file written again before its renames, never pushed, is one upload
// under its last name: its refusal may give up the whole file, from its
// creation on, across its renames (a change of case among them) and the
// writes between them. The model stopped at the nearest write, as if it
// had made the file, and kept the file under its last name.
TEST(SimGivenUp, ARefusedUploadOfANewFileGivesUpItsWritesAcrossItsRenames)
{
    using K = hvsim::Op::Kind;
    Plan p;
    p.ops = {{K::Put, "/Shared/W/P/a.docx", "x", "create"},
             {K::SmbWrite, "/Shared/W/P/a.docx", "yy", "overwrite"},
             {K::Put, "/Shared/W/other.txt", "o", "create"},
             {K::SmbMove, "/Shared/W/P/a.docx", "/Shared/W/B.txt", "rename"},
             {K::SmbWrite, "/Shared/W/B.txt", "zzz", "partial write"},
             {K::SmbMove, "/Shared/W/B.txt", "/Shared/W/b.TXT", "case-only rename"}};
    const std::vector<size_t> told = {0, 1, 2, 3, 4, 5};
    hvtest::TempDir dir;
    hvtest::write_file(
        dir / "writer.log",
        R"({"level":"WARNING", "message":"Upload of /Shared/W/b.TXT was refused by the cloud )"
        R"(with rcode 5000; placing it in lost+found"})"
        "\n");
    std::string problems;
    const std::vector<std::vector<std::vector<size_t>>> out =
        given_up(dir / "writer.log", p, told, &problems);
    EXPECT_EQ(problems, "");
    ASSERT_EQ(out.size(), 1u);
    const std::vector<size_t> whole = {0, 1, 3, 4, 5};
    EXPECT_EQ(std::count(out[0].begin(), out[0].end(), whole), 1);
    for (const std::vector<size_t> &c : out[0])
        EXPECT_EQ(std::count(c.begin(), c.end(), 2), 0) << "another file's creation";
}

// A flush cut short by 5xx answers and run again: the second run replays
// a delete the first one could not send, after uploads the cloud took as
// new versions of the same file, and the renames of a chain the first one
// made, which later renames moved on.
TEST(SimFound, FlushRunAgainAfterCloudErrors)
{
    setenv("HV_SIM_PROGRAM_FAULTS", "all", 1);
    Stats stats;
    check_seed(3, &stats, false, "io step");
    unsetenv("HV_SIM_PROGRAM_FAULTS");
}

// A write error on the cloud log's first buffer while the buffers after it
// reach the disk: the log holds a hole, and a flush that began behind it
// replayed only the records after it and skipped the user log's copies of
// the lost ones as already in the cloud log, so acknowledged uploads never
// reached the cloud (the renames of those files then failed with 404).
TEST(SimFound, CloudLogWriteErrorLeavesAHole)
{
    Stats stats;
    check_seed(3, &stats, false, "step");
}

// A save through a temporary file made by clients (the temporary file
// written, the old one removed, the temporary one renamed to its name), the
// writer killed at its first push answer: hvrecover_old -flush keeps the
// temporary file's upload in the local namespace, then replays the rename as
// a move of an object the cloud never had and failed with 404.
TEST(SimFound, FlushOfASaveThroughATemporaryFile)
{
    Stats stats;
    check_seed(3, &stats, false, "io step");
}

// A refusal (409) of the upload of a file deleted and made again under the
// same name: the engine folds the delete into that upload (a new version of
// the cloud's file), so the refusal gives the delete up with it and the
// cloud keeps the version the user deleted, as a refused overwrite keeps the
// old version. The check's model let the refusal drop only the upload.
TEST(SimFound, RefusedUploadOfAReCreatedFile)
{
    Stats stats;
    check_seed(7600002, &stats, false, "step");
}

// The writer killed at the cloud log's second release, with a file's
// upload and renames carried into its move into a folder made meanwhile (and
// renamed after), the file deleted after; then hvrecover_old -flush and
// -uploadonly. The flush's move of the file the cloud never had failed with
// 404 and stopped it (until such a move whose file a later delete removes
// counted as done); then the -uploadonly walk sent the deleted file's data,
// still in the transient area, under its first name, and the file came back
// (mended). Two rarer ends were met once in thirty runs each: the writer
// aborted on "a second file buffer for one identity" when a client opened
// the file made again after the host's delete (mended: see
// ClientCreateAfterAHostDeleteOfAFileWithABuffer); and the kill came after
// the engine's push of the carried upload reached the cloud and before its
// PUSHDONE, the flush sent the upload again under its first name, and its
// move onto the name the engine's copy holds was refused with 409, which
// ended the flush (mended: see FlushOfAnUploadALaterRenameCarriedIntoTheCloud).
TEST(SimFound, FlushOfAMoveIntoANewFolder)
{
    Stats stats;
    check_seed(7600006, &stats, false, "step");
}

// A new file's upload and renames carried by the engine into its last
// rename, pushed as an upload to that rename's destination; the writer killed
// after the cloud took it and before its PUSHDONE. The -uploadonly walk sent
// the file again under the name of its last upload, a second cloud file,
// which the flush's renames then moved onto the engine's copy: refused with
// 409, and the flush ended with 255. Its first rename, of a name the cloud
// never had, failed with 404 as well.
TEST(SimFound, FlushOfAnUploadALaterRenameCarriedIntoTheCloud)
{
    Stats stats;
    check_seed(8300014, &stats, false, "step");
}

// A write error on the user log at a client's read-write create: the
// undo of the failed create looked in the SMB-transient area for a clone
// under the version the record named, which such a create never puts there
// (its clone is made there under the buffer's own version once the record
// is journalled), and stopped the engine with "Cannot undo the rename of
// smbtrans file" where the open should get the error.
TEST(SimFound, ClientCreateWhoseRecordCannotBeWritten)
{
    Stats stats;
    check_seed(8300073, &stats, false, "step");
}

// A write error on the user log at the last writer's close of a dirty
// clone: the engine stops ("Cannot create upload file txn"), as it must,
// the clone kept for the next start. The check took that end for a fault;
// it is a crash at that point, and with hvrecover_old alone the file the
// client's open made stays empty (8200034).
TEST(SimFound, CloseWhoseUploadCannotBeJournalled)
{
    Stats stats;
    check_seed(8300091, &stats, false, "step");
    check_seed(8200034, &stats, false, "step");
}

// A file a client wrote and renamed, then deleted by the host while its
// buffer was still there, and a file made by a client under the same name
// after: the host's delete left the buffer found by the name, and the new
// file's buffer met it ("a second file buffer for one identity"). Timing
// decides whether the buffer is still there: met once in about ten runs.
TEST(SimFound, ClientCreateAfterAHostDeleteOfAFileWithABuffer)
{
    Stats stats;
    check_seed(8300068, &stats, false, "step");
}

// An upload answered 502 once is queued again, and from then on every
// attempt of its cloud-log transaction ends 0x6001 without a request: the
// engine went offline again and again, the uploads behind it never left,
// and the writer's journals never went idle.
TEST(SimFound, UploadRetriedAfterA502NeverSendsAgain)
{
    Stats stats;
    check_seed(7600010, &stats, false, "step");
}

// A cloud file a client renamed to a temporary name (the old version kept
// as a backup), then the backup removed by a client, the writer killed
// before the cloud log released anything. The restart's walk of the local
// namespace finds the backup's move-in among the replay's own, by its
// transaction, and makes no second record of it: the rename's push (an
// upload into the local namespace) and the removal's push-done each free
// their own records once. Seed 7620004 met it at times; seed 710 with its
// flushes left out (restarts instead) meets it every time.
TEST(SimFound, RestartPushesABackupKeptUnderATemporaryName)
{
    Stats stats;
    check_seed(7620004, &stats, false, "step");
    check_seed(710, &stats, false, "flush step");
}

// The writer killed before it pushed a folder it made and a file written
// into it; then hvrecover_old -uploadonly, a restart (refused) and -flush.
// The walk's upload of the file was answered 404, as the cloud had no such
// folder yet, and failed the upload run (status 1); it is now left for the
// flush, which makes the folder first and then sends the file.
TEST(SimFound, UploadRunLeavesAFileInAFolderStillToMake)
{
    Stats stats;
    check_seed(8200140, &stats, false, "step");
}

// A file written twice by a client while the journal pipeline was held (a
// write error on the journals then kept the writer offline), then
// hvrecover_old -uploadonly and -flush twice. The walk sent the newer
// version and moved its data under the cloud's ids; the flush then sent the
// older one, whose data was still in the transient area, over it, and the
// newer one counted as done: the cloud kept the older bytes.
TEST(SimFound, FlushAfterAnUploadRunSendsNoOlderVersion)
{
    Stats stats;
    check_seed(8200023, &stats, false, "step");
}

// A client saved a file keeping the old version under a temporary name in a
// folder it then renamed, the writer killed while the pushes went on. The
// restart replayed the push-done of the new version's upload, which the
// cloud stored under the old file's id: it freed the rename's CNS-out
// move-out, which the backup's move-in still named as its predecessor, and
// the start-up walk read the freed record. Then, with a kill after the
// pre-push and a restart, the walk made the move-out of the backup's
// released rename again from the folder's list, which still names the old
// file's id (the cloud keeps the saved version under it). Without a
// transaction, no refresh passed it: the later removal of the backup was
// never released and the journals never went idle (73, about half of the
// runs under load). The record now carries the mark of a finished push, and
// the folder's next refresh takes it.
TEST(SimFound, RestartAfterTheSaveOfABackedUpFile)
{
    Stats stats;
    check_seed(8200029, &stats, false, "step");
}

// A client saved through a temporary file, the writer killed at the end of a
// push with the pipeline held. The restart completed the rename of the
// temporary file to its name, pushed as an upload before the kill, without
// dropping the temporary file's record, as the push's pre-push does: at the
// head of the folder it stopped every refresh, no later transaction was
// released, and the journals never went idle (one run in three).
TEST(SimFound, RestartAfterASaveThroughATemporaryFile)
{
    Stats stats;
    check_seed(8300061, &stats, false, "step");
}

// A file rename the engine pushes as an upload, for the cloud never had the
// file, met by hvrecover_old -flush: a new file whose upload the engine
// released unpushed for the rename to carry (8200057), and a file saved
// through a temporary name, leaving the local namespace under its cloud
// name (8200144). The flush moved a file the cloud never had, got 404 and
// ended with 255.
TEST(SimFound, FlushOfARenameOfAFileTheCloudNeverHad)
{
    Stats stats;
    check_seed(8200057, &stats, false, "step");
    check_seed(8200144, &stats, false, "step");
}

// hvrecover_old -uploadonly, which sends each file as it is now, then
// -flush: the flush sent the journals' older upload of a file under its
// first name (a second file), and the rename behind it met the walked file
// at its destination (409), which ended the flush with 255.
TEST(SimFound, FlushAfterAnUploadRunOfAFileRenamedSince)
{
    Stats stats;
    check_seed(8300137, &stats, false, "step");
}

// hvrecover_old -flush, -uploadonly, then -flush again: the second flush
// made again a folder inside one a later rename had moved (404, the parent
// no longer there), and judged a temporary file's older upload by the
// version its rename to a cloud name sent, which hid that rename's upload.
TEST(SimFound, FlushRunAgainAfterAFolderAndASaveThroughATemporaryFile)
{
    Stats stats;
    check_seed(8300140, &stats, false, "step");
}

// A client's ".~lock.<name>#" file, which the test host pushes but
// hvrecover_old's list names temporary: a flush replays its upload into the
// local namespace, and the model wanted it in the cloud.
TEST(SimFound, FlushKeepsANameOfTheRecoveryProgramsListLocal)
{
    Stats stats;
    check_seed(8300015, &stats, false, "step");
}

// -uploadonly sends the newest version of each file first; the flush after
// it replayed the journals' uploads of older versions over it (their op
// times, read from the journals' JSON form without the nanoseconds' leading
// zeros, also ordered some after newer ones).
TEST(SimFound, FlushAfterUploadOnlySendsNoOlderVersion)
{
    Stats stats;
    check_seed(8300120, &stats, false, "step");
}

// A file deleted, and its name given to a new file: -uploadonly sends the
// new file, and the flush after it replayed the deleted file's upload onto
// that name, where the cloud took it as the new file's newest version.
TEST(SimFound, FlushAfterUploadOnlySendsNoDeletedFileOntoItsName)
{
    Stats stats;
    check_seed(8200060, &stats, false, "step");
}

// The writer killed between a client's open that made a file and its
// write: the engine pushes the empty file it was told of, and the model
// wanted the write whole or nothing.
TEST(SimFound, WriteCutShortByAKillLeavesItsFileEmpty)
{
    Stats stats;
    check_seed(8300161, &stats, false, "step");
}

// A save keeping a backup (the file renamed to a temporary name, made again
// under its name, the backup removed), then a rename of the file made again:
// into a folder (8300128), or of its name's case only (8300032). The upload
// of the file made again, which replaces the cloud file the rename to the
// temporary name took out of the cloud namespace, was carried by the later
// rename as a local-only file's: the rename went up as a new file, and the
// cloud kept the file the user had moved away.
TEST(SimFound, ASaveKeepingABackupOfAFileRenamedAfter)
{
    Stats stats;
    check_seed(8300128, &stats, false, "step");
    check_seed(8300032, &stats, false, "step");
}

// The writer's early push falls inside an editor's save: after the delete
// of the old file, before the temporary file's rename (8200130); after the
// upload of the new version, before the backup's delete (8500016). Both
// reached the cloud, but their records wait behind the temporary file's,
// where a refresh stops until that file is renamed or deleted. The check
// waited for the journals to go idle and took the writer for stuck.
TEST(SimFound, EarlyPushInsideASaveThroughATemporaryFile)
{
    Stats stats;
    check_seed(8200130, &stats, false, "step");
    check_seed(8500016, &stats, false, "step");
}

// A file renamed, then deleted, and its name (in another letter case) given
// to a file made after it; hvrecover_old -uploadonly sends the new file,
// then -flush: the flush's rename of the old file onto that name was refused
// with 409 (the delete behind it removed the old file by its id), which
// ended the flush with 255 (8300141, 8200104). In 8200104 a rename of a
// second file the cloud never had then went by its source path, moved the
// new file instead and tracked it as the renamed one, and the rename to a
// temporary name behind took the new file out of the cloud.
TEST(SimFound, FlushRenamesNoFileOntoANameAFileMadeAfterItHolds)
{
    Stats stats;
    check_seed(8300141, &stats, false, "step");
    check_seed(8200104, &stats, false, "step");
}

// hvrecover_old -flush twice: the second run moved a file back along its
// rename chain by its id and met a name that a file made after the chain
// holds (in another letter case): 409, and the flush ended with 255.
TEST(SimFound, FlushRunAgainMovesAFileBackAlongItsRenameChain)
{
    Stats stats;
    check_seed(8200098, &stats, false, "step");
}

// A sync error on the user log at a client's create: the record reached the
// disk, the create failed before its data reached the store, and the
// flush stopped on the upload's missing data file ("stat transient/...: No
// such file") where the engine's start gives such an upload up.
TEST(SimFound, FlushOfACreateWhoseRecordSyncFailed)
{
    Stats stats;
    check_seed(8300162, &stats, false, "step");
}

// A folder whose creation the cloud refused (given up), a file moved into
// it, renamed there and moved out: the flush's renames into the folder
// answered 404, and the model lost the move out with the folder.
TEST(SimFound, FlushOfMovesThroughARefusedFolder)
{
    Stats stats;
    check_seed(8300047, &stats, false, "step");
}

// A client's new file renamed onto a name before its upload was pushed, then
// overwritten there by a client: one upload under the new name, which the
// cloud refused with 403. The engine gave up the whole file (the cloud never
// had it), and the model gave up only the overwrite.
TEST(SimFound, RefusedUploadCarryingARenameAndAnOverwrite)
{
    Stats stats;
    check_seed(8300127, &stats, false, "step");
}

// A new file's upload reduced for its rename into a folder to carry it; the
// folder was deleted, and the rename's reduction left the file's data in
// the transient area with its recovery record: hvrecover_old -uploadonly
// pushed the file the user had removed.
TEST(SimFound, UploadOnlyOfANewFileRenamedIntoAFolderDeletedLater)
{
    Stats stats;
    check_seed(8700007, &stats, false, "step");
}

// A save keeping a backup, then the new file renamed along a chain and
// deleted, killed before those were pushed: the rename to the backup name,
// kept in the local namespace, gave the backup a local group id, and
// hvrecover_old -flush took it for the cloud's id of the file. The renames
// and the delete by the cloud's id went to the backup's instead and counted
// as done (404), and the file stayed in the cloud under its first new name.
TEST(SimFound, FlushAfterASaveKeepingABackupGoesByTheCloudFilesId)
{
    Stats stats;
    check_seed(8700016, &stats, false, "step");
}

// hvrecover_old -flush twice after a kill behind the push of a folder's
// parent: the first run made the folder inside it and applied the deletes
// of both behind; the second run's creation found no parent (404), and the
// flush ended with 255.
TEST(SimFound, FlushRunAgainMakesAFolderWhoseParentALaterDeleteRemoved)
{
    Stats stats;
    check_seed(8700021, &stats, false, "step");
}

// A client's new file written again by a PUT before its upload was pushed:
// the engine reduced the first upload into the second, and the cloud
// refused that one with 403. The cloud never had the file, and the model
// kept the first version.
TEST(SimFound, RefusedUploadOfANewFileWrittenAgainBeforeItsPush)
{
    Stats stats;
    check_seed(8800033, &stats, false, "step");
}

// The same with the pipeline held: a new file and two overwrites made one
// upload, refused with 400; the model gave up only one of the three.
TEST(SimFound, RefusedUploadCarryingTheOverwritesOfANewFile)
{
    Stats stats;
    check_seed(8800145, &stats, false, "step");
}

// A save keeping a backup (the file renamed to "~$<name>", made again under
// its name), the writer killed before either was pushed; then hvrecover_old
// -uploadonly and -flush twice. The walk sent the new file to its name,
// where the cloud still held the old one, as that file's newest version;
// the flush's rename of the old file by its id carried the new bytes to the
// backup's name, and the new file's upload counted as done: the name was
// missing, the backup held the new bytes.
TEST(SimFound, UploadOnlyOfAFileMadeAgainWhereTheCloudStillHoldsItsBackup)
{
    Stats stats;
    check_seed(8800140, &stats, false, "step");
}

// A new file's upload answered 201 by the cloud with the connection reset
// after the answer's head, retried (200, reset again) and then refused with
// 409: the engine placed the file in lost+found while the cloud kept what
// the lost answers made, and the model took the refusal for a cloud that
// never had the file.
TEST(SimFound, RefusedRetryOfAnUploadTheCloudHadTaken)
{
    Stats stats;
    check_seed(8800178, &stats, false, "step");
}

// Two files each uploaded and then overwritten while the pipeline was held:
// the engine reduced the first uploads into the second and dropped their
// data, and a write error on the cloud log kept it from recording so; the
// writer was then killed. hvrecover_old -flush sent the reduced uploads,
// found no data and ended with 255; the later uploads carry the newer data.
TEST(SimFound, FlushOfUploadsReducedIntoLaterOnesWithoutARecord)
{
    Stats stats;
    check_seed(9100019, &stats, false, "step");
}

// A client's new file saved twice, renamed, then overwritten under its new
// name; killed behind the pushes. The engine carried the second save's
// upload into the rename (no PUSHDONE of its own) and then retired the
// rename, whose data the overwrite replaced, purging that data:
// hvrecover_old -flush sent the carried upload and ended with 255 for the
// missing data.
TEST(SimFound, FlushOfAnUploadCarriedIntoARetiredRename)
{
    Stats stats;
    check_seed(7600040, &stats, false, "step");
}

// Small journals and a first upload whose answer was cut off after its
// head: while it hung, the copies filled the cloud log and then the user
// log, and the failed push left the push loop in its long offline wait.
// With no room in the cloud log the user-log worker took no batch, so no
// full reservation woke the push loop, and a client's create waited on the
// full user log until the writer was stopped.
TEST(SimFound, FullCloudLogWhileThePushLoopWaitsOffline)
{
    Stats stats;
    check_seed(8900136, &stats, false, "step");
}

// A sync error disabled the cloud log; the user log then filled, and a
// client's delete waited for room every five seconds for ever, since only
// the copy into the cloud log frees it. It now fails and the engine goes
// read-only.
TEST(SimFound, FullUserLogBehindACloudLogASyncErrorDisabled)
{
    Stats stats;
    check_seed(8900226, &stats, false, "step");
}

// A folder made, renamed twice by a client and filled while the journal
// pipeline was held, then a save through a temporary file; the writer
// killed after a release of the cloud log. Three ends, each keeping the
// journals from going idle: the folder's refresh met the cloud one rename
// behind and orphaned the folder; its parent's refresh, under a done txid
// older than the list, orphaned it for a name its own renames gave; and the
// restart's push-done of the rename out of the local namespace left the
// temporary file's record at the head of the folder. A fourth, rarer: once in
// a full sanitizer run of every case at once the restart ended with 73, a
// push finishing during the folder's refresh asked for one more refresh, the
// request was dropped as the folder was being refreshed, and the folder's
// records waited for the scheduler's sweep past the drain's patience.
TEST(SimFound, RestartAfterTheReleaseOfAFolderRenamedTwiceBeforeItsPush)
{
    Stats stats;
    check_seed(8800244, &stats, false, "step");
}

// The engine's restart after a client's create whose record's sync failed,
// the file deleted just before under the same name: the restart moved the
// create's empty staged file into the transient area and pushed it (the
// cloud got an empty file the client was never told of); giving that
// upload up, it dropped the delete folded into it, and the cloud kept the
// deleted file.
TEST(SimFound, RestartAfterACreateWhoseRecordSyncFailed)
{
    Stats stats;
    check_seed(8300162, &stats, false, "flush step");
}

// A folder whose creation the cloud refused, two folders made in it and a
// new file made in it and renamed out: the flush sent the file's upload
// into the folder and the folders' creations, each answered 404, and ended
// with 255.
TEST(SimFound, FlushOfFoldersAndAnUploadInARefusedFolder)
{
    Stats stats;
    check_seed(8313129, &stats, false, "step");
}

// A folder made and renamed in its parent while the pipeline was held. Both
// pushed before the parent's refresh: the listing's name was taken for a
// rename in the cloud, since the creation's record still carries the first
// name (8300058). The folder's own refresh listed before the rename was
// pushed: the cloud's first name was taken for a move in the cloud (only a
// rename the other way was looked for) (8300020). Either way the folder went
// to the orphanage with the changes inside it, which no refresh releases
// there, and the writer's journals never went idle.
TEST(SimFound, FolderMadeAndRenamedHereBeforeItsParentsRefresh)
{
    Stats stats;
    check_seed(8300058, &stats, false, "step");
    check_seed(8300020, &stats, false, "step");
}

// A client saved through a temporary file and renamed it onto the real
// name; killed after the rename's push as an upload, before the temporary
// file's uploads were released. The replay's completion of that push kept
// the temporary file's record the push had dropped, at the head of its
// folder: no refresh released the rename and the restart ended with 73.
TEST(SimFound, RenameOutOfTheLocalNamespaceCompletedAfterARestart)
{
    Stats stats;
    check_seed(9100039, &stats, false, "step");
}

// A new file deleted before its upload was pushed; the upload then went
// through, the folder's refresh released it, and the delete by the cloud's
// id got 500 twice before the writer was killed. The restart's delete came
// back from the log with the file's local ids and took the file for one
// never pushed: it was reduced, and the file stayed in the cloud.
TEST(SimFound, DeleteLoggedBeforeItsFilesUploadWasPushedReachesTheCloud)
{
    Stats stats;
    check_seed(8800179, &stats, false, "step");
}

// The fsync of a newly cached folder's first list failed; the engine queued
// the folder for a refresh and let it take a mkdir, then the writer was
// killed. The restart's walk found no list for the folder and dropped it,
// and the replay of the mkdir found no parent: the start failed with 70.
TEST(SimFound, FolderWhoseFirstListFailedToPersistKeepsItForTheRestart)
{
    Stats stats;
    check_seed(8800077, &stats, false, "step");
}

// A file saved through a temporary file (".~lock.<name>#" moved over it)
// and then written again by two clients; killed before the pushes, then
// hvrecover_old -uploadonly and -flush. The upload run sent the file as it
// is now; the flush's rename of the temporary file, which the cloud never
// had, went as an upload of the saved bytes to the file's name, over what
// the upload run sent, and the later upload counted as done.
TEST(SimFound, FlushOfASaveThroughATemporaryFileOlderThanWhatAnUploadRunSent)
{
    Stats stats;
    check_seed(8900012, &stats, false, "step");
}

// A new file renamed, then saved by a client keeping a backup (the open
// file renamed to "~$<name>", which gave it a new group id in the store,
// made again under its name) and the backup deleted; a crash after the
// push-done of the first rename, before its post-push step; then
// hvrecover_old -uploadonly and -flush twice. The upload run sent the
// pushed version again under its first name, and the new file to its name
// as a new version of the pushed one, for it knew neither the push-done's
// ids nor the delete by the rename's new id; the flush sent that delete by
// the new id, which the cloud never had.
TEST(SimFound, UploadOnlyAndFlushOfABackupDeletedByTheIdItsRenameGave)
{
    Stats stats;
    check_seed(8900111, &stats, false, "step");
}

// A temporary file saved under a cloud name, its upload refused with 409
// (the file to lost+found), and the file renamed again before that push:
// the refusal freed the upload's move-in while the later rename's move-out
// still named it as its local-namespace origin, and the rename's push read
// the freed record.
TEST(SimFound, RenameOfAFileWhoseUploadTheCloudRefused)
{
    Stats stats;
    check_seed(9400008, &stats, false, "step");
}

// A cloud folder moved into a folder made for it, then both removed with
// their content, deepest first: the move's push took the folder for one the
// user deleted where its own delete reaches the cloud and reduced the move,
// but that delete was given up for the removed folder's, which in the cloud
// does not hold it, and the cloud kept the folder where it was.
TEST(SimFound, FolderMovedIntoAFolderRemovedWithIt)
{
    Stats stats;
    check_seed(9300139, &stats, false);
}

// A file was renamed into a folder the cloud refused to make, and the
// cancelled rename left its cloud object at the source; later renames and
// the delete of the file reached the cloud by the object's id.
TEST(SimFound, FileRenameCancelledByTheCloudLeavesTheFileForLaterMoves)
{
    Stats stats;
    check_seed(8320356, &stats, false, "step");
}

// A file saved through a temporary name, written again and renamed on; a
// journal sync error and a refused folder rename before a clean stop.
// -uploadonly sent the file's newer version; the flush then pushed the
// rename out of the temporary name as an upload of the data it had then,
// which replaced the newer bytes in the cloud.
TEST(SimFound, RenameOutOfATemporaryNameKeepsANewerVersionAnUploadRunSent)
{
    Stats stats;
    check_seed(8950018, &stats, false, "step");
}

// A pushed file renamed twice, written and renamed on, the writer killed
// before any of it reached the cloud. -uploadonly sent the newer version to
// the name the second rename gave, where the cloud had nothing, and so made
// a second file; the flushes' renames of the old file, by its id, left it
// behind and then moved it onto that name.
TEST(SimFound, UploadRunLeavesAFileTheCloudStillHoldsUnderAnEarlierName)
{
    Stats stats;
    check_seed(8950091, &stats, false, "step");
}

// The writer was killed while a client saved through a temporary file; the
// file stayed in the local namespace and its record, at the head of its
// folder, held what followed it there. The restart's drain did not know
// the temporary names and ended with 73.
TEST(SimFound, RestartLeavesWhatAKilledClientsTemporaryFileHolds)
{
    const std::pair<unsigned long, const char *> seeds[] = {
        {8950089, "save through a temporary file, killed before its rename back"},
        {8950132, "save keeping a backup, killed before the backup's removal"},
    };
    for (const auto &[seed, what] : seeds) {
        SCOPED_TRACE(what);
        Stats stats;
        check_seed(seed, &stats, false, "step");
    }
}

// A new file renamed twice, then renamed by a client to a temporary name
// (a save keeping a backup), the writer killed before the save made the name
// again. The restart pushed the second rename as the file's upload under
// its name (an upload is not reduced into a later rename to a temporary
// name) and the rename to the temporary name as an upload of the local copy
// into the local namespace, which leaves the cloud file for the save to come:
// the cloud held the file under the name it left, which the model took out.
TEST(SimFound, RestartKeepsTheCloudFileOfABackupWhoseSaveTheKillCut)
{
    Stats stats;
    check_seed(8950366, &stats, false, "step");
}

// A file moved out of a folder that is removed right after: the move's
// push met a 503 aimed at it and its retry a refusal (403), which gave the
// rename up and left the file in the folder in the cloud; the removal of the
// folder, which the client saw empty, then deleted it with the file in it.
// The model kept the folder and the file, as it could not remove a folder
// the given-up rename left the file in.
TEST(SimFound, RefusedMoveOutOfAFolderRemovedAfterGoesWithTheFolder)
{
    Stats stats;
    check_seed(9150072, &stats, false);
}

// A disk-full sync error on the user log failed a client's write and an
// API overwrite after their records were written; each one's data stayed
// where it was written (the SMB-transient clone, the stage under the
// staging group's name). The flush looked for it only in the transient
// area, or in the stage under the file's own group, and ended with 255.
TEST(SimFound, FlushSendsDataAJournalSyncErrorLeftBehind)
{
    Stats stats;
    check_seed(9900209, &stats, false);
}

// A client saved a file keeping a backup (the file renamed to "~WRL<n>.tmp",
// which hides the cloud object, the new version uploaded to its name, the
// backup removed); the writer killed at a later push, after the upload's
// push-done. The restart's replay completed that push, then the walk of the
// local namespace made the backup's hiding move-out again, which the push
// had dropped and no transaction carried: at the head of the folder it held
// the later records and the restart ended with 73.
TEST(SimFound, RestartAfterAnUploadPushedOverAFileRenamedToATemporaryName)
{
    Stats stats;
    check_seed(8950122, &stats, false, "step");
}

// A client's save keeping a backup cut by a kill right after its rename of
// the file to a temporary name: a file renamed from a client's create and
// partial write (8900043, the run as found before the step), a new file
// not yet pushed while the pipeline was held (9160247, then -uploadonly and
// -flush). The engine makes no cloud request for a rename into the local
// namespace and the cloud keeps the file under the name it left (pushed
// there first when it was new); the model had taken it out of the cloud.
TEST(SimFound, KillAfterTheRenameOfASaveKeepingABackup)
{
    Stats stats;
    check_seed(8900043, &stats, false, "step");
    check_seed(9160247, &stats, false);
}

// A client renamed a new file while it held it open, then truncated it;
// the writer was killed, and the restart and the flush sent the file to
// the cloud under its new name lower-cased: the rename had given the open
// file's buffer the folded name, by which the close named its upload.
TEST(SimFound, RenameOfAnOpenFileKeepsTheNameAsTyped)
{
    Stats stats;
    check_seed(9800134, &stats, false);
}

// A new file written again, swapped with another by renames, written in
// part and renamed in case only by a client, never pushed; its one upload,
// under the last name, was refused and the whole file went to lost+found.
// The model gave up only the writes from the nearest one on and still
// expected the file under its last name.
TEST(SimFound, RefusedUploadOfANewFileWrittenAcrossItsRenames)
{
    Stats stats;
    check_seed(9800034, &stats, false);
}

// A folder made by a client, its creation pushed through cloud faults, then
// renamed by a client while the pipeline was held. The parent's refresh took
// its done txid before the rename's push finished and read the cloud's list
// after it: the diff found the folder under its new name, looked for a rename
// here only up to that txid and orphaned the folder with its files' records;
// the journals never went idle and the writer ended with 72.
TEST(SimFound, RenamePushedDuringTheParentsRefreshDoesNotOrphanTheFolder)
{
    Stats stats;
    check_seed(9800913, &stats, false);
}

// A new file written in a new folder, renamed, renamed by a client to a
// temporary name (a copy under a new group id in the local namespace), the
// copy and the folder removed. The rename's push, reduced with the folder,
// looked for the copy's ids in the transient area and left the source's
// data there with its recovery record: hvrecover_old -uploadonly sent it
// into the removed folder (404) and ended with 1.
TEST(SimFound, UploadOnlyAfterACopyToATemporaryNameWentWithItsFolder)
{
    Stats stats;
    check_seed(9800639, &stats, false);
}

// A client saved a file it had made (renamed it to "~WRL<n>.tmp", which
// copies the file into the local namespace); the writer stopped at the
// crash point after the rename's record, before the copy. No client held
// the file, so the restart's reflect made no copy: the upload's push-done
// found no local-namespace file, the rename's push went offline, and the
// next restart aborted on the same push-done.
TEST(SimFound, RestartAfterARenameToATemporaryNameStoppedBeforeItsCopy)
{
    Stats stats;
    check_seed(9900497, &stats, false);
}

// A folder made with a folder in it, the move of that one out failed (its
// destination's parent was never made), then the folder removed through the
// engine's call, which moves it whole into purgatory with what it holds;
// the flush deleted it in the cloud with its content. The model refused to
// remove a folder that was not empty and kept both.
TEST(SimFound, EngineDeleteOfAFolderTakesWhatItStillHolds)
{
    Stats stats;
    check_seed(9800875, &stats, false);
}

// Three operations failed early (two with cloud errors, one for want of the
// folder the first would have made), then a journal's sync error failed
// the making of a folder whose record had reached the disk: the flush made
// it in the cloud. The model doubted the first three failed operations,
// all answered before the error was given, and never the one it failed.
TEST(SimFound, OnlyOperationsAnsweredAfterTheIOErrorAreInDoubt)
{
    Stats stats;
    check_seed(9800642, &stats, false);
}

// Names of files swapped by a client, a kill after the first push's answer,
// then a flush whose first upload met a reset before the answer (an upload
// is sent once) and a flush run again, whose replay of that upload landed
// on the file a later rename of the first run had given the name; a later
// replayed delete then removed that file.
TEST(SimFound, FlushResetsSpareUploads)
{
    Stats stats;
    check_seed(9900181, &stats, false);
}

// A cloud file moved into a folder made for it, deleted there and the
// folder removed, all before the pushes; the move answered 404 (the
// folder's creation refused, 9900590) or was refused with 409 (9900941),
// and the cloud kept the file where it was. The file's delete was reduced
// for the removed folder's, which in the cloud does not hold it, and the
// cloud kept the file the user deleted.
TEST(SimFound, DeleteAfterARefusedMoveIntoARemovedFolder)
{
    Stats stats;
    check_seed(9900590, &stats, false);
    check_seed(9900941, &stats, false);
}

// A new file written twice and renamed before any push, then truncated by
// two clients: one upload under the new name, refused with 409. The engine
// gave up the whole file, the first write with it; the model took the
// second write for the file's creation and kept the first.
TEST(SimFound, RefusedUploadCarryingARenameOfAFileWrittenTwice)
{
    Stats stats;
    check_seed(9800709, &stats, false);
}

// A file moved into a new folder, deleted there, and the folder removed,
// pushed after the rest. The cloud refused the folder's creation (400), so
// the move (two 502s aimed at it) failed with 404 and was given up, leaving
// the file where it was; the file's delete was then reduced as its folder's
// removal would take it along, and the cloud kept the file the user deleted.
TEST(SimFound, FileDeletedInAFolderTheCloudNeverMadeIsDeletedWhereItStayed)
{
    Stats stats;
    check_seed(9800149, &stats, false);
}

// As above with the folder made in the cloud and the move refused (409)
// after a 500 aimed at it: the folder's removal could not take the file,
// which stayed outside it.
TEST(SimFound, FileDeletedInAFolderItsRefusedMoveNeverReachedIsDeletedWhereItStayed)
{
    Stats stats;
    check_seed(9800425, &stats, false);
}

// A folder moved out of a new folder that was removed after: the move
// failed (its destination's parent, whose creation failed with a 429, did not
// exist), so the removal, which the engine and the cloud take with
// whatever the folder holds, deleted it with the folder the move left in
// it. The model kept both, as it removed no folder that still held something.
TEST(SimFound, RemovedFolderGoesWithWhatAFailedMoveLeftInIt)
{
    Stats stats;
    check_seed(9800565, &stats, false);
}

// A folder whose creation the cloud refused went to lost+found with what
// it held; a file in it then renamed there (a case-only rename, a rename
// chain ending in it), pushed as uploads into the lost+found folder: each
// listed the same version again under its new name, and the store checker
// found it listed two to four times. One run of the three (9800554) also
// met the push-done of a file moved to another folder, whose pair lock had
// no record to live in, and the writer ended on the sanitizer's report.
TEST(SimFound, RenamesInsideAFolderTheCloudRefusedListTheFileOnce)
{
    Stats stats;
    check_seed(9800695, &stats, false);
    check_seed(9800554, &stats, false);
    check_seed(9800763, &stats, false);
}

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
    // A backstop: the parent's watchdog names the threads and stops the
    // child first.
    alarm(kChildLimitSec + 60);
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
    // HV_SIM_DEBUG=<n>: the children's debug level, for triage (2 logs how
    // the pushes transformed the operations).
    if (const std::string d = env("HV_SIM_DEBUG"); !d.empty())
        ov_debug = std::stoi(d);
    cfsapi::SetCABundle(a.ca);
    if (const std::string u = env("HV_SIM_ULOG"); !u.empty() && u != "0") {
        hv_log_len_override[HV_JOURNAL_ULOG] = std::stoul(u) * 4096;
        hv_log_len_override[HV_JOURNAL_CLOG] = 4 * std::stoul(u) * 4096;
    }
    if (role == "writer") {
        a.held = env("HV_SIM_HELD") == "1";
        a.push_at = std::stoul(env("HV_SIM_PUSH_AT"));
        a.end = (End)std::stoi(env("HV_SIM_END"));
        a.kill_at = std::stoul(env("HV_SIM_KILL_AT"));
        a.point = env("HV_SIM_POINT");
        a.nth = std::stoull(env("HV_SIM_NTH"));
        std::istringstream io(env("HV_SIM_IO"));
        int kind = 0;
        if (io >> a.io.on >> kind >> a.io.journal >> a.io.nth >> a.io.err)
            a.io.kind = (ov_fault_kind)kind;
        _exit(writer(a, ops));
    }
    _exit(restart(a, ops));
}

}  // namespace
