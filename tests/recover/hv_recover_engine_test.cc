// A store written by the whole engine and killed before its pushes were all
// done, flushed by hvrecover_old against the cloud test server. A writer
// process starts the engine with hv_init, makes folders, files, renames and
// deletes through the engine's calls while the journal pipeline is held,
// then lets the pipeline go on and ends at one seam: before anything was
// copied to the cloud log, in the middle of that copy, with everything
// copied but nothing pushed, after some pushes were acknowledged by their
// PUSHDONE records, after the cloud took uploads whose PUSHDONE never came,
// after the cloud made a folder whose PUSHDONE never came, or with later
// steps made after earlier ones were pushed. The program then
// runs on the store, and the cloud must hold every operation applied once.
#include <fcntl.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_crashdriver.h"
#include "hv_testhost_pin.h"
#include "hv_datafs_common.h"
#include "hv_engine_env.h"
#include "hv_storecheck.h"
#include "hv_id.h"
#include "hv_jlr.h"
#include "hv_nscreate.h"
#include "hv_pools.h"
#include "hv_push.h"
#include "hv_recover_proc.h"
#include "hv_testhost_file.h"
#include "hv_testhost_ns.h"
#include "hv_testhost_push.h"
#include "hv_testhost_rename.h"
#include "hv_uclog.h"
#include "hvrecinfo.h"
#include "ov_fault.h"
#include "ov_sys.h"
#include "ov_tpool.h"

namespace {

namespace fs = std::filesystem;

// ---- the operations -------------------------------------------------------

enum class Kind { Mkdir, Upload, Rename, Delete };

struct Step {
    Kind kind;
    std::string path;    // the object (the source of a rename)
    std::string arg;     // an upload's bytes, a rename's destination
    std::string record;  // the journal's record of it: operation and destination path
};

// Folders, nested folders, files in both, a rename that moves a file into
// the nested folder, a folder rename, and deletes of a file that was never
// pushed and of a folder made in the same run.
const std::vector<Step> kSteps = {
    {Kind::Mkdir, "/Shared/Proj", "", "CREATE_FOLDER /Shared/Proj"},
    {Kind::Mkdir, "/Shared/Proj/Sub", "", "CREATE_FOLDER /Shared/Proj/Sub"},
    {Kind::Upload, "/Shared/Proj/a.txt", "alpha bytes", "UPLOAD_FILE /Shared/Proj/a.txt"},
    {Kind::Upload, "/Shared/Proj/Sub/b.txt", "bravo", "UPLOAD_FILE /Shared/Proj/Sub/b.txt"},
    {Kind::Upload, "/Shared/Proj/c.txt", "charlie, soon deleted", "UPLOAD_FILE /Shared/Proj/c.txt"},
    {Kind::Rename, "/Shared/Proj/a.txt", "/Shared/Proj/Sub/a2.txt",
     "RENAME_FILE /Shared/Proj/Sub/a2.txt"},
    {Kind::Delete, "/Shared/Proj/c.txt", "", "DELETE_FILE /Shared/Proj/c.txt"},
    {Kind::Mkdir, "/Shared/Old", "", "CREATE_FOLDER /Shared/Old"},
    {Kind::Rename, "/Shared/Old", "/Shared/Archive", "RENAME_FOLDER /Shared/Archive"},
    {Kind::Upload, "/Shared/Archive/d.txt", "delta", "UPLOAD_FILE /Shared/Archive/d.txt"},
    {Kind::Mkdir, "/Shared/Gone", "", "CREATE_FOLDER /Shared/Gone"},
    {Kind::Delete, "/Shared/Gone", "", "DELETE_FOLDER /Shared/Gone"},
};

// What the cloud holds once every step is applied: a file's bytes, nothing
// for a folder.
const hvtest::CloudModel kModel = {
    {"/Shared", std::nullopt},           {"/Shared/Archive", std::nullopt},
    {"/Shared/Archive/d.txt", "delta"},  {"/Shared/Proj", std::nullopt},
    {"/Shared/Proj/Sub", std::nullopt},  {"/Shared/Proj/Sub/a2.txt", "alpha bytes"},
    {"/Shared/Proj/Sub/b.txt", "bravo"},
};

// Steps the engine retires without a push, each after the objects it
// names were pushed: a delete folded into a new file saved under the same
// name (the cloud keeps it as a new version of the same object), a delete in
// a folder deleted after it, an upload a newer one of the same file
// supersedes, and a move between two folders both deleted after it, with
// the delete of the moved file. Replayed, the first would delete the new
// version, the others would meet objects the cloud no longer has.
const std::vector<Step> kReducing = {
    {Kind::Mkdir, "/Shared/R", "", "CREATE_FOLDER /Shared/R"},
    {Kind::Upload, "/Shared/R/keep.txt", "version one", "UPLOAD_FILE /Shared/R/keep.txt"},
    {Kind::Mkdir, "/Shared/R/Doomed", "", "CREATE_FOLDER /Shared/R/Doomed"},
    {Kind::Upload, "/Shared/R/Doomed/in.txt", "inside", "UPLOAD_FILE /Shared/R/Doomed/in.txt"},
    {Kind::Mkdir, "/Shared/R/Src", "", "CREATE_FOLDER /Shared/R/Src"},
    {Kind::Mkdir, "/Shared/R/Dst", "", "CREATE_FOLDER /Shared/R/Dst"},
    {Kind::Upload, "/Shared/R/Src/m.txt", "moved", "UPLOAD_FILE /Shared/R/Src/m.txt"},
    // Pushed before the steps below are made.
    {Kind::Delete, "/Shared/R/keep.txt", "", "DELETE_FILE /Shared/R/keep.txt"},
    {Kind::Upload, "/Shared/R/keep.txt", "version two", "UPLOAD_FILE /Shared/R/keep.txt"},
    {Kind::Delete, "/Shared/R/Doomed/in.txt", "", "DELETE_FILE /Shared/R/Doomed/in.txt"},
    {Kind::Delete, "/Shared/R/Doomed", "", "DELETE_FOLDER /Shared/R/Doomed"},
    {Kind::Upload, "/Shared/R/n.txt", "first", "UPLOAD_FILE /Shared/R/n.txt"},
    {Kind::Upload, "/Shared/R/n.txt", "second", "UPLOAD_FILE /Shared/R/n.txt"},
    {Kind::Rename, "/Shared/R/Src/m.txt", "/Shared/R/Dst/m.txt", "RENAME_FILE /Shared/R/Dst/m.txt"},
    {Kind::Delete, "/Shared/R/Dst/m.txt", "", "DELETE_FILE /Shared/R/Dst/m.txt"},
    {Kind::Delete, "/Shared/R/Src", "", "DELETE_FOLDER /Shared/R/Src"},
    {Kind::Delete, "/Shared/R/Dst", "", "DELETE_FOLDER /Shared/R/Dst"},
};
constexpr size_t kReducingPushedFirst = 7;
const hvtest::CloudModel kReducedModel = {
    {"/Shared", std::nullopt},
    {"/Shared/R", std::nullopt},
    {"/Shared/R/keep.txt", "version two"},
    {"/Shared/R/n.txt", "second"},
};

// A file made, renamed to another case of its non-ASCII name and deleted,
// none of it pushed: the cloud ends as it began. A run again finds the
// object gone at its rename, which the later delete makes void.
const std::vector<Step> kCaseRenamed = {
    {Kind::Mkdir, "/Shared/W", "", "CREATE_FOLDER /Shared/W"},
    {Kind::Upload, "/Shared/W/na\u00efve.bin", "soon gone", "UPLOAD_FILE /Shared/W/na\u00efve.bin"},
    {Kind::Rename, "/Shared/W/na\u00efve.bin", "/Shared/W/NA\u00efVE.BIN",
     "RENAME_FILE /Shared/W/NA\u00efVE.BIN"},
    {Kind::Delete, "/Shared/W/NA\u00efVE.BIN", "", "DELETE_FILE /Shared/W/NA\u00efVE.BIN"},
};
const hvtest::CloudModel kEmptyModel = {{"/Shared", std::nullopt}, {"/Shared/W", std::nullopt}};

// A pushed file deleted and made again under another case of its name: the
// cloud keeps a new version under the spelling its object has, so the
// delete is pushed and the new file carries the name the user gave it.
const std::vector<Step> kCaseRecreated = {
    {Kind::Mkdir, "/Shared/V", "", "CREATE_FOLDER /Shared/V"},
    {Kind::Upload, "/Shared/V/Budget 20262.txt", "first", "UPLOAD_FILE /Shared/V/Budget 20262.txt"},
    // Pushed before the steps below are made.
    {Kind::Delete, "/Shared/V/Budget 20262.txt", "", "DELETE_FILE /Shared/V/Budget 20262.txt"},
    {Kind::Upload, "/Shared/V/buDgEt 20262.txt", "second",
     "UPLOAD_FILE /Shared/V/buDgEt 20262.txt"},
};
constexpr size_t kCaseRecreatedPushedFirst = 2;
const hvtest::CloudModel kCaseRecreatedModel = {
    {"/Shared", std::nullopt},
    {"/Shared/V", std::nullopt},
    {"/Shared/V/buDgEt 20262.txt", "second"},
};

struct Scenario {
    const std::vector<Step> &steps;
    const hvtest::CloudModel &model;
};
const Scenario kBase = {kSteps, kModel};
const Scenario kReductions = {kReducing, kReducedModel};
const Scenario kCaseRename = {kCaseRenamed, kEmptyModel};
const Scenario kCaseRecreate = {kCaseRecreated, kCaseRecreatedModel};

std::string lower(std::string s)
{
    for (char &ch : s)
        ch = (char)tolower((unsigned char)ch);
    return s;
}

hv_paths_t paths(const std::string &orig)
{
    return hv_paths_t{strdup(orig.c_str()), strdup(lower(orig).c_str()), false};
}

// Makes one step through the engine's calls; 0 or the call's error.
int make_step(hv_api_ctx_t *ctx, const Step &s, int n)
{
    cfs_id_t drv{};
    switch (s.kind) {
    case Kind::Mkdir: {
        const std::string tmp = "mk" + std::to_string(n);
        const ov_u64 ino = hvtest::stage(tmp, nullptr);
        if (ino == 0)
            return EIO;
        hv_paths_t p = paths(s.path);
        cfs_id_t fid{};
        return hv_api_create_folder(ctx, &p, tmp.c_str(), ino, &fid, &drv, "explorer");
    }
    case Kind::Upload: {
        cfs_id_t sgid{};
        for (int i = 0; i < 16; i++)
            sgid.id[i] = (ov_u8)(0x40 + i + n);
        char text[HV_UUID_STRLEN + 1];
        const std::string sname = std::string("upload.") + hv_cfs_id_tostr(&sgid, text) + ".1";
        const ov_u64 ino = hvtest::stage(sname, &s.arg);
        if (ino == 0)
            return EIO;
        hv_paths_t p = paths(s.path);
        hv_sha512_t sha{};
        sha.sha[0] = (ov_u8)n;
        cfs_id_t gid{}, eid{}, pveid{}, lk{};
        bool conflict = false;
        int rc = hv_api_upload_file(ctx, &p, nullptr, const_cast<char *>(sname.c_str()), &sha,
                                    s.arg.size(), ino, &gid, &eid, &pveid, &conflict, nullptr, &lk,
                                    &drv, "explorer");
        hv_free_canon(&p);
        return rc;
    }
    case Kind::Rename: {
        hv_paths_t src = paths(s.path), dst = paths(s.arg);
        bool isfile = true, found = true;
        return hv_api_rename(ctx, &src, &dst, &isfile, &found, nullptr, &drv, "explorer");
    }
    case Kind::Delete: {
        hv_paths_t p = paths(s.path);
        return hv_api_delete(ctx, &p, nullptr, &drv, "explorer");
    }
    }
    return EINVAL;
}

// ---- what the journals on disk say ---------------------------------------

struct OpRecord {
    ov_u64 otxid = 0;
    std::string op, path;
};
struct JournalText {
    std::vector<OpRecord> ops;  // the user operations, in journal order
    // Cloud log: user-log ids a PUSHDONE record covers, of a push or of a
    // retirement without one.
    std::set<ov_u64> pushed, retired;
    bool settled(ov_u64 otxid) const { return pushed.count(otxid) || retired.count(otxid); }
};

// Reads every record a journal holds, released or not.
JournalText read_journal(const std::string &path, hv_jtype_t kind)
{
    JournalText out;
    hv_jlogread_t *jlr = hvj_open(path.c_str(), kind);
    if (jlr == nullptr)
        return out;
    hv_jlogiter_t *it = hvj_iter_open(jlr, HVJ_ITER_REC_LOGICAL, 0);
    std::vector<char> json(1 << 16);
    for (hv_jrechdr_t *h = it ? hvj_iter_next(it) : nullptr; h; h = hvj_iter_next(it)) {
        if (h->rhdr_seq != 0)
            continue;
        ov_u32 type;
        memcpy(&type, jlr->jlr_buf + HV_JRECHDR_SIZE, sizeof(type));
        if (type == HV_LOG_PUSHDONE) {
            hv_log_phdr_t p;
            memcpy(&p, jlr->jlr_buf + HV_JRECHDR_SIZE, sizeof(p));
            (hv_log_pushdone_retired(&p) ? out.retired : out.pushed).insert(p.ph_otxid);
            continue;
        }
        if (type == HV_LOG_DONE || hvj_get_jrec_json(jlr, json.data(), json.size()) != 0)
            continue;
        auto [rec, err] = hvrecinfo::DecodeRecoveryInfo(json.data());
        if (err)
            continue;
        out.ops.push_back({h->rhdr_otxid, rec.Operation, rec.DstPath});
    }
    if (it)
        hvj_iter_close(it);
    hvj_close(jlr);
    return out;
}

// ---- the seams --------------------------------------------------------------

enum class End {
    Point,     // the armed crash point ends the child
    Unpushed,  // a SIGKILL with nothing pushed
    Settled,   // a SIGKILL once the cloud log has settled every step
};

struct Seam {
    const char *name;
    const Scenario &sc;
    // How many steps the engine pushes and releases before the others are
    // made.
    size_t pushed_first;
    // How many steps the pipeline copies to the cloud log (nothing pushed)
    // before the others are made.
    size_t copied_first;
    End end;
    const char *point;  // for End::Point, armed once every step is made
    ov_u64 nth;
    // What the end leaves on disk: operations in the cloud log, and how many
    // of them a PUSHDONE of a push covers.
    size_t in_clog;
    size_t pushed;
    // Changing requests the child sent: the pushes it made.
    size_t sent;
    // Operations without a PUSHDONE of their own that a later push carried.
    std::set<std::string> carried = {};
    // Uploads the cloud takes all before it answers any: a batch the engine
    // sends at once is then whole in the cloud when the end comes, however
    // the threads are scheduled.
    int gather_uploads = 0;
};

// One row per seam.
const std::vector<Seam> &seams()
{
    const size_t all = kSteps.size();
    static const std::vector<Seam> seams = {
        {"before anything reached the cloud log", kBase, 0, 0, End::Point, "ulog.process.reserve",
         1, 0, 0, 0},
        {"in the middle of the second copy to the cloud log", kBase, 0, 6, End::Point,
         "ulog.process.xfer", 3, 6, 0, 0},
        {"everything copied, nothing pushed", kBase, 0, all, End::Unpushed, nullptr, 0, all, 0, 0},
        {"after the first PUSHDONE", kBase, 0, all, End::Point, HV_CP_PUSH_PUSHDONE, 1, all, 1, 1},
        {"after four PUSHDONEs, one older upload still waiting", kBase, 0, all, End::Point,
         HV_CP_PUSH_PUSHDONE, 4, all, 4, 4},
        // The two uploads ready after the folders go to the cloud as one
        // parallel batch; the end comes at the first answer: both were taken
        // and neither has its PUSHDONE, so both are sent again (new
        // versions with the same bytes).
        {"after the cloud took two uploads, before their PUSHDONEs",
         kBase,
         0,
         all,
         End::Point,
         HV_CP_PUSH_ANSWER,
         3,
         all,
         2,
         4,
         {},
         2},
        // The cloud made the first folder and the kill came before its
        // PUSHDONE: the replay's creation finds the folder already there.
        {"after the cloud made a folder, before its PUSHDONE", kBase, 0, all, End::Point,
         HV_CP_PUSH_ANSWER, 1, all, 0, 1},
        // The later steps name files and folders the cloud knows by other
        // ids already. The upload of a.txt waited for its rename, which
        // pushed it as an upload into the new place: only the rename has a
        // PUSHDONE.
        {"six steps pushed, the others made after and copied",
         kBase,
         6,
         all,
         End::Unpushed,
         nullptr,
         0,
         all,
         5,
         5,
         {"UPLOAD_FILE /Shared/Proj/a.txt"}},
        // Every step settled, most by a retirement without a push: only the
        // creations before them and the five steps the cloud took are pushed.
        {"reduced steps settled, then a kill", kReductions, kReducingPushedFirst, kReducing.size(),
         End::Settled, nullptr, 0, kReducing.size(), kReducingPushedFirst + 5,
         kReducingPushedFirst + 5},
        {"a case rename of a new file then its delete, nothing pushed", kCaseRename, 0, 0,
         End::Unpushed, nullptr, 0, 0, 0, 0},
        {"a pushed file deleted and made again in another case, settled", kCaseRecreate,
         kCaseRecreatedPushedFirst, kCaseRecreated.size(), End::Settled, nullptr, 0,
         kCaseRecreated.size(), kCaseRecreated.size(), kCaseRecreated.size()},
    };
    return seams;
}

// ---- the writer process -------------------------------------------------
//
// The writer runs in a process of its own: this test program started again
// with only the writer's test selected, its work named in the environment.
// A fork of the test process, which runs the cloud test server's threads,
// gave under AddressSanitizer a child whose new threads at times failed the
// sanitizer's own bookkeeping at their first write to thread-local storage;
// a program started anew has none of that.

ov_tpool_t *ulog_pool() { return hv_pipeline_pool(&hv_ulog_tpool); }
ov_tpool_t *clog_pool() { return hv_pipeline_pool(&hv_clog_tpool); }
// True once the user log holds no unreleased transaction (a bound
// against a hang).
bool wait_ulog_idle()
{
    for (int waited = 0; waited < 60000; waited += 2) {
        hv_journal_t *j = hv_gctx->hvt_logs[HV_JOURNAL_ULOG];
        {
            ov::LockGuard g(&j->joe_txlk);
            if (j->joe_txns.empty())
                return true;
        }
        usleep(2000);
    }
    return false;
}

// True once the user log holds nothing and the cloud log has pushed the
// operation of user-log id `id` (a bound against a hang). The cloud log
// releases a pushed transaction only once its folder is refreshed, which
// nothing here waits for. The cloud log's worker is woken as it goes: a
// few queued transactions wait for its period otherwise.
bool wait_pushed(ov_u64 id)
{
    for (int waited = 0; waited < 60000; waited += 2) {
        if (wait_ulog_idle() && hv_journal_get_oycid(hv_gctx->hvt_logs[HV_JOURNAL_CLOG]) >= id)
            return true;
        if (waited % 50 == 0)
            hv_pipeline_pool_wake(&hv_clog_tpool);
        usleep(2000);
    }
    return false;
}

// True once the cloud log on disk holds a PUSHDONE, of a push or of a
// retirement, for each of `ids` (a bound against a hang).
bool wait_settled(const std::set<ov_u64> &ids, const std::string &clog)
{
    for (int waited = 0; waited < 60000; waited += 10) {
        const JournalText j = read_journal(clog, HV_JOURNAL_TYPE_CLOG);
        if (std::all_of(ids.begin(), ids.end(), [&](ov_u64 id) { return j.settled(id); }))
            return true;
        hv_pipeline_pool_wake(&hv_clog_tpool);
        usleep(10000);
    }
    return false;
}

// Where the writer works, from the test that starts it.
struct WriterArgs {
    std::string store, dir, url, ca;
};

// The writer: the engine started on the store with the one test host
// pointed at the cloud test server, every step made while the pipeline is
// held, then the seam. Exit statuses below 86 say what went wrong before
// the seam was reached.
int write_store(const Seam &s, const WriterArgs &w)
{
    hvtest::TestHost host;
    host.use_cloud_listing(w.url);
    host.use_cloud_fid_lookup(w.url);
    host->HvPostAlert_C = [](const char *, int, const char *, int, const char *, const char *) {};
    hvtest::use_ns_answers(host);
    host->HvIsCacheCandidate_C = [](hv_cparam *) { return true; };
    hvtest::use_rcvry_xattrs(host);
    // An upload looks for its file's cloud lock by the file's path.
    hvtest::use_smb_canon_paths(host);
    hvtest::use_cloud_push(w.url);
    hvtest::use_cloud_rename(w.url);
    cfsapi::SetCABundle(w.ca);
    cfsapi::HvActionSource = "HOVREL_RECOVERY";
    hvtest::PinHost pin(w.url,
                        [](const std::string &, const std::string &) -> int64_t { return -1; });
    hvtest::CloudUpload up(w.url);
    hv_initarg_t *ia = hvtest::engine_args(w.store, w.url, w.dir);
    int code = -1;
    ov_u8 pseed = 0;
    hv_ctx_t *c = hv_init(ia, &code, &pseed);
    hv_free_initarg(ia);
    if (c == nullptr)
        return 70;
    // Held: the steps stay in the user log until the seam is set.
    ov_tpool_pause(ulog_pool());
    ov_tpool_pause(clog_pool());
    const std::vector<Step> &steps = s.sc.steps;
    std::set<ov_u64> made;  // the user-log ids of the steps
    hv_api_ctx_t ctx{};
    ctx.ctx_type = HV_CTX_API;
    ctx.ctx_client.cl_userid = 77;
    strcpy(ctx.ctx_client.cl_username, "alice");
    for (size_t i = 0; i < steps.size(); i++) {
        if (i == s.pushed_first && i != 0) {
            ov_tpool_resume(ulog_pool());
            ov_tpool_resume(clog_pool());
            if (!wait_pushed(ctx.ctx_hovrel.hv_utxid))
                return 74;
            ov_tpool_pause(ulog_pool());
            ov_tpool_pause(clog_pool());
        }
        if (i == s.copied_first && i != 0) {
            ov_tpool_resume(ulog_pool());
            if (!wait_ulog_idle())
                return 71;
            ov_tpool_pause(ulog_pool());
        }
        if (int rc = make_step(&ctx, steps[i], (int)i + 1); rc != 0) {
            fprintf(stderr, "step %zu (%s) failed: %d\n", i, steps[i].path.c_str(), rc);
            return 10 + (int)i;
        }
        made.insert(ctx.ctx_hovrel.hv_utxid);
    }
    if (s.copied_first == steps.size()) {
        ov_tpool_resume(ulog_pool());
        if (!wait_ulog_idle())
            return 71;
    }
    if (s.end == End::Settled) {
        ov_tpool_resume(clog_pool());
        if (!wait_settled(made, w.store + "/mdfs/clog"))
            return 75;
    }
    if (s.end == End::Unpushed || s.end == End::Settled)
        kill(getpid(), SIGKILL);
    ov_crash_arm(s.point, 0, s.nth);
    // Pushes start only once everything is in the cloud log, so that a
    // seam of the copy has no push racing it.
    if (s.copied_first == steps.size())
        ov_tpool_resume(clog_pool());
    ov_tpool_resume(ulog_pool());
    // The point is on the way of what the pipeline does next.
    if (!hvtest::journals_idle())
        return 72;
    return 73;
}

class RecoverEngineStore : public hvtest::EngineEnv {
protected:
    void SetUp() override
    {
        EngineEnv::SetUp();
        ASSERT_EQ(srv_->store().MakeFolder("/Shared").status, 201);
        hvtest::use_ns_answers(host_);
        host_->HvIsCacheCandidate_C = [](hv_cparam *) { return true; };
        hvtest::use_rcvry_xattrs(host_);
        hvtest::use_cloud_push(srv_->BaseURL());
        hvtest::use_cloud_rename(srv_->BaseURL());
    }
    // Runs the writer of seam `i` on this test's store and server.
    hvtest::CrashRun run_writer(size_t i)
    {
        return hvtest::run_test_child(
            "RecoverEngineWriter.*",
            {"HV_ENGINE_WRITER=" + std::to_string(i), "HV_ENGINE_WRITER_STORE=" + store_,
             "HV_ENGINE_WRITER_DIR=" + dir_->path(), "HV_ENGINE_WRITER_URL=" + srv_->BaseURL(),
             "HV_ENGINE_WRITER_CA=" + srv_->CAFile()});
    }

    // The store of seam `s`, written by the engine up to its end.
    void write_seam(const Seam &s)
    {
        if (s.gather_uploads > 0) {
            cloudsrv::Fault gather;
            gather.method = "POST";
            gather.path_prefix = "/api/v1/fs-content/ids/folder/";
            gather.times = s.gather_uploads;
            gather.gather = s.gather_uploads;
            srv_->AddFault(gather);
        }
        hvtest::CrashRun run = run_writer(&s - seams().data());
        srv_->ClearFaults();
        if (s.end != End::Point) {
            ASSERT_EQ(run.signal, SIGKILL) << run.exit_status << "\n" << log_.text();
        } else {
            ASSERT_TRUE(run.crashed) << run.exit_status << " " << run.signal << "\n" << log_.text();
        }
    }
    std::vector<std::string> flush_args() const
    {
        return {"-flush",
                "-path",
                store_,
                "-user",
                "bob:pw",
                "-domain",
                "127.0.0.1:" + std::to_string(srv_->Port())};
    }
    std::vector<std::string> flush_env() const { return {"CURL_CA_BUNDLE=" + srv_->CAFile()}; }
    hvrectest::Outcome flush() const { return hvrectest::run(flush_args(), flush_env()); }
    // The changing requests the cloud took from the `from`th on.
    size_t changes_since(size_t from) const
    {
        const auto all = srv_->Requests();
        size_t n = 0;
        for (size_t i = from; i < all.size(); i++)
            n += all[i].method != "GET" ? 1 : 0;
        return n;
    }
    // A flush run again changes nothing in the cloud and ends with 0.
    void check_run_again(const char *after)
    {
        SCOPED_TRACE(after);
        const std::string before = hvtest::cloud_ids(srv_->store());
        hvrectest::Outcome again = flush();
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_EQ(hvtest::cloud_ids(srv_->store()), before) << again.out;
        EXPECT_EQ(hvtest::count_of(again.out, "Status: FAILED"), 0u) << again.out;
    }
};

// One case per seam: each stays well inside a case's time limit on a slow
// machine.
class RecoverEngineSeam : public RecoverEngineStore, public ::testing::WithParamInterface<size_t> {
protected:
    const Seam &seam() const { return seams().at(GetParam()); }
};

std::string seam_name(const ::testing::TestParamInfo<size_t> &i)
{
    std::string n;
    bool up = true;
    for (char c : std::string(seams().at(i.param).name)) {
        if (!isalnum((unsigned char)c)) {
            up = true;
            continue;
        }
        n += up ? (char)toupper((unsigned char)c) : c;
        up = false;
    }
    return n;
}

TEST_P(RecoverEngineSeam, FlushAppliesEveryOperationOnceAfterAKill)
{
    {
        const Seam &s = seam();
        SCOPED_TRACE(s.name);
        const std::string mdfs = store_ + "/mdfs";

        ASSERT_NO_FATAL_FAILURE(write_seam(s));
        const std::vector<cloudsrv::Recorded> by_child = srv_->Requests();
        const size_t child_requests = by_child.size();

        // What the kill left on disk.
        const JournalText clog = read_journal(mdfs + "/clog", HV_JOURNAL_TYPE_CLOG);
        const JournalText ulog = read_journal(mdfs + "/ulog", HV_JOURNAL_TYPE_ULOG);
        EXPECT_EQ(ulog.ops.size(), s.sc.steps.size());
        // Steps by their record: one step may repeat another's record (the
        // same file uploaded twice), so they are counted.
        std::multiset<std::string> settled;
        std::string story = "cloud log:\n";
        for (const OpRecord &r : clog.ops) {
            story += "  " + std::to_string(r.otxid) + " " + r.op + " " + r.path +
                     (clog.pushed.count(r.otxid)    ? " PUSHDONE\n"
                      : clog.retired.count(r.otxid) ? " RETIRED\n"
                                                    : "\n");
            if (clog.settled(r.otxid))
                settled.insert(r.op + " " + r.path);
        }
        EXPECT_EQ(clog.ops.size(), s.in_clog) << story;
        EXPECT_EQ(clog.pushed.size(), s.pushed) << story;
        story += "the child sent:\n";
        size_t child_changes = 0;
        for (const cloudsrv::Recorded &r : by_child)
            if (r.method != "GET") {
                story += "  " + r.method + " " + r.path + "\n";
                child_changes++;
            }
        EXPECT_EQ(child_changes, s.sent) << story;
        hvtest::StoreReport local = hvtest::check_store(store_);
        EXPECT_TRUE(local.of("journal").empty()) << local.text();
        const std::string ulog_before = hvtest::file_digest(mdfs + "/ulog");
        const std::string clog_before = hvtest::file_digest(mdfs + "/clog");

        // The one run whose staging folder is looked at holds the lock alone.
        hvrectest::Outcome o;
        std::vector<std::string> left_behind;
        {
            hvrectest::StagingGuard staging;
            ASSERT_TRUE(staging.locked());
            o = flush();
            left_behind = staging.added();
        }
        EXPECT_EQ(o.status, 0) << story << o.out << o.err;

        // Every operation applied: the cloud holds the model.
        hvtest::StoreReport cloud;
        hvtest::check_cloud(srv_->store(), s.sc.model, &cloud);
        EXPECT_TRUE(cloud.ok()) << cloud.text() << story << o.out;

        // Once: each operation was either acknowledged by a PUSHDONE on disk
        // or replayed by the program, never both, never twice; one result
        // line and one changing request each.
        std::multiset<std::string> replayed;
        static const std::regex line(
            "Status: SUCCESS, Operation: ([A-Z_]+), .*, DstPath: ([^,]*), Error:");
        for (std::sregex_iterator m(o.out.begin(), o.out.end(), line), e; m != e; ++m)
            replayed.insert((*m)[1].str() + " " + (*m)[2].str());
        EXPECT_EQ(hvtest::count_of(o.out, "Status: "), replayed.size()) << o.out;
        std::multiset<std::string> want;
        for (const Step &st : s.sc.steps) {
            if (auto it = settled.find(st.record); it != settled.end())
                settled.erase(it);
            else if (!s.carried.count(st.record))
                want.insert(st.record);
        }
        EXPECT_EQ(replayed, want) << story << o.out;
        size_t replay_changes = 0;
        const auto requests = srv_->Requests();
        std::string sent;
        for (size_t i = child_requests; i < requests.size(); i++) {
            sent += requests[i].method + " " + requests[i].path + "\n";
            replay_changes += requests[i].method != "GET" ? 1 : 0;
        }
        EXPECT_EQ(replay_changes, replayed.size()) << sent << o.out;

        // An uploaded file's data moved to the ids the cloud gave it.
        for (const std::string &r : replayed) {
            if (r.rfind("UPLOAD_FILE ", 0) != 0)
                continue;
            auto node = srv_->store().Find(r.substr(12));
            if (!node)
                continue;  // renamed or deleted later
            cfs_id_t gid{}, eid{};
            ASSERT_EQ(ov_uuid_parse(node->id.c_str(), gid.id), 0);
            ASSERT_EQ(ov_uuid_parse(node->entry_id.c_str(), eid.id), 0);
            char rel[HV_DATAPATH_BUFSZ];
            EXPECT_EQ(hvtest::read_file(store_ + "/dcfs/" + hv_datapath(rel, &gid, &eid)),
                      node->data)
                << r;
        }

        // The flushes only read the journals; the run ends with both flushes'
        // last ids and leaves no staging folder behind.
        EXPECT_EQ(hvtest::file_digest(mdfs + "/ulog"), ulog_before);
        EXPECT_EQ(hvtest::file_digest(mdfs + "/clog"), clog_before);
        EXPECT_TRUE(left_behind.empty());
        // The cloud log's flush ends at the youngest operation it holds,
        // pushed or not; the user log's lists and replays what never reached
        // the cloud log.
        ov_u64 clog_last = 0, ulog_last = 0;
        std::set<ov_u64> in_clog;
        for (const OpRecord &r : clog.ops) {
            in_clog.insert(r.otxid);
            clog_last = std::max(clog_last, r.otxid);
        }
        std::string listing;
        for (const OpRecord &r : ulog.ops)
            if (!in_clog.count(r.otxid)) {
                listing += (listing.empty() ? "" : " ") + std::to_string(r.otxid);
                ulog_last = r.otxid;
            }
        EXPECT_NE(o.out.find("Last clog oid recovered: " + std::to_string(clog_last) + "\n"),
                  std::string::npos)
            << clog_last << "\n"
            << o.out;
        EXPECT_NE(o.out.find("Last ulog id recovered: " + std::to_string(ulog_last) + "\n"),
                  std::string::npos)
            << ulog_last << "\n"
            << o.out;
        if (!listing.empty()) {
            EXPECT_NE(o.out.find("Performing recovery on ulog txids [" + listing + "]"),
                      std::string::npos)
                << o.out;
        }

        check_run_again("a second run");
    }
}

// A flush stopped at a random point (a SIGKILL once the cloud has taken
// its k-th changing request, k drawn from HV_KILL_SEED plus the seam's
// number, the seed fixed by default) and
// run again ends with 0 and the cloud the model says; a third run changes
// nothing.
TEST_P(RecoverEngineSeam, AFlushKilledAnywhereEndsWithTheModelWhenRunAgain)
{
    const char *env = getenv("HV_KILL_SEED");
    const uint64_t seed = (env ? std::stoull(env) : 20261217) + GetParam();
    std::mt19937_64 rng(seed);
    {
        const Seam &s = seam();
        SCOPED_TRACE(std::string(s.name) + ", seed " + std::to_string(seed));
        ASSERT_NO_FATAL_FAILURE(write_seam(s));
        // At most as many changes as the operations left to replay.
        const JournalText clog = read_journal(store_ + "/mdfs/clog", HV_JOURNAL_TYPE_CLOG);
        const JournalText ulog = read_journal(store_ + "/mdfs/ulog", HV_JOURNAL_TYPE_ULOG);
        std::set<ov_u64> in_clog;
        size_t left = 0;
        for (const OpRecord &r : clog.ops) {
            in_clog.insert(r.otxid);
            left += clog.settled(r.otxid) ? 0 : 1;
        }
        for (const OpRecord &r : ulog.ops)
            left += in_clog.count(r.otxid) ? 0 : 1;
        if (left != 0) {
            const size_t k = 1 + rng() % left;
            SCOPED_TRACE("killed after change " + std::to_string(k) + " of at most " +
                         std::to_string(left));
            const size_t from = srv_->Requests().size();
            hvrectest::Proc first(flush_args(), flush_env());
            while (first.running() && changes_since(from) < k)
                usleep(500);
            kill(first.pid(), SIGKILL);
            first.wait();

            hvrectest::Outcome o = flush();
            EXPECT_EQ(o.status, 0) << o.out << o.err;
            EXPECT_EQ(hvtest::count_of(o.out, "Status: FAILED"), 0u) << o.out;
            hvtest::StoreReport cloud;
            hvtest::check_cloud(srv_->store(), s.sc.model, &cloud);
            EXPECT_TRUE(cloud.ok()) << cloud.text() << o.out;
        } else {
            EXPECT_EQ(flush().status, 0);
        }
        check_run_again("a run after the completed one");
    }
}

INSTANTIATE_TEST_SUITE_P(Seams, RecoverEngineSeam, ::testing::Range<size_t>(0, seams().size()),
                         seam_name);

// The writer's process (see run_writer); in a run of the tests it has
// nothing to do.
TEST(RecoverEngineWriter, WritesTheStoreUpToItsSeam)
{
    const char *seam = getenv("HV_ENGINE_WRITER");
    if (seam == nullptr)
        GTEST_SKIP() << "the writer runs only in a process RecoverEngineStore starts";
    const WriterArgs w = {getenv("HV_ENGINE_WRITER_STORE"), getenv("HV_ENGINE_WRITER_DIR"),
                          getenv("HV_ENGINE_WRITER_URL"), getenv("HV_ENGINE_WRITER_CA")};
    ov_fault_reset();
    _exit(write_store(seams().at(std::stoul(seam)), w));
}

}  // namespace
