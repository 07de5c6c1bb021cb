// The crash matrix of the push handlers through the engine's full start: one
// row is an operation made through the engine's calls, the result the cloud
// test server gives it, the place where the first run is killed and the
// place inside the start-up's completion where the second run is killed.
// Every run is a child process that starts the engine with hv_init on the
// same store; the parent holds the cloud test server and looks at what each
// run left: the store checker's rules, the cloud against the model, the
// requests the pushes made, and the state of the last two starts.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_crashdriver.h"
#include "hv_engine_env.h"
#include "hv_datafs.h"
#include "hv_nsapi.h"
#include "hv_pools.h"
#include "hv_push.h"
#include "hv_nscreate.h"
#include "hv_storecheck.h"
#include "hv_testhost_file.h"
#include "hv_testhost_push.h"
#include "hv_testhost_rename.h"
#include "ov_fault.h"

namespace hvpdtest {

// The operations of the matrix, each with the record type it journals.
enum class Op {
    Upload,      // a new file uploaded through the API (1)
    Mkdir,       // a folder made by a client (2)
    DeleteFile,  // a cloud file deleted (3)
    DeleteDir,   // a cloud folder deleted (4)
    RenameFile,  // a cloud file renamed in its folder (5)
    RenameDir,   // a cloud folder renamed in its folder (6)
    VainUpload,  // a cloud file written again with its own bytes (11)
};

// What the cloud answers the push.
enum class Answer {
    Success,  // 4096
    Clash,    // 4098: the cloud makes the folder under another name
    Refusal,  // a 403 on every push request (0x5000)
};

// The name under which the cloud makes a folder when it answers 4098.
constexpr const char *kClashSuffix = ".kept";

struct Row {
    Op op;
    Answer answer;
    const char *seam;            // where the first run is killed
    ov_u64 nth = 1;              // its passage
    const char *inpd = nullptr;  // where the second run is killed, when it completes
};

inline const char *op_name(Op op)
{
    switch (op) {
    case Op::Upload: return "upload";
    case Op::Mkdir: return "mkdir";
    case Op::DeleteFile: return "delete-file";
    case Op::DeleteDir: return "delete-folder";
    case Op::RenameFile: return "rename-file";
    case Op::RenameDir: return "rename-folder";
    case Op::VainUpload: return "vain-upload";
    }
    return "?";
}
inline const char *answer_name(Answer a)
{
    switch (a) {
    case Answer::Success: return "success";
    case Answer::Clash: return "clash";
    case Answer::Refusal: return "refusal";
    }
    return "?";
}

inline std::string lower(std::string s)
{
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

inline hv_paths_t paths(const std::string &orig)
{
    return hv_paths_t{strdup(orig.c_str()), strdup(lower(orig).c_str()), false};
}

// Run exit statuses of a child that did not crash.
constexpr int kRunOk = 0;
constexpr int kRunNoStart = 60;
constexpr int kRunOpFailed = 61;
constexpr int kRunNotIdle = 62;

class PdCrashEnv : public hvtest::EngineEnv {
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_THREAD__)
        // Every engine run is a child forked from this process, which holds
        // the cloud test server's threads; the thread sanitizer does not let
        // a child of a threaded process start threads.
        GTEST_SKIP() << "engine runs in children of a threaded process";
#endif
        EngineEnv::SetUp();
        hvtest::use_cloud_push(srv_->BaseURL());
        hvtest::use_cloud_rename(srv_->BaseURL());
        hvtest::use_rcvry_xattrs(host_);
        host_->HvIsCacheCandidate_C = [](hv_cparam *) { return true; };
        // No name of these tests is a temporary file of an application.
        host_->HvIsAllowedTmpFile_C = [](const char *) { return false; };
        host_->HvIsAllowedTmpFileBasenm_C = [](const char *) { return false; };
        // The root holds the two namespaces only; the operations work in one.
        ASSERT_EQ(srv_->store().MakeFolder("/Shared").status, 201);
    }

    // ---- one run of the engine, in a child ----

    // Waits until the server has served every connection of the last child
    // (a killed child leaves some to close) and every other thread of this
    // process sleeps: a child is forked only from a parent whose threads
    // hold no lock, which a thread at work might (its allocator's, say, while
    // it starts or serves a request). A bound against a hang.
    void quiesce()
    {
        int calm = 0;
        for (int i = 0; i < 30000 && calm < 3; i++) {
            calm = srv_->HeldRelays() == 0 && hvtest::other_threads_asleep() ? calm + 1 : 0;
            usleep(1000);
        }
        ASSERT_EQ(calm, 3) << "the parent's threads never settled";
    }
    hvtest::CrashRun run_child(const char *point, const std::function<int()> &body, ov_u64 nth = 1)
    {
        quiesce();
        return hvtest::run_to_crash(point, body, nth);
    }

    // A file where a child writes what the parent should see of its run.
    std::string note_file() const { return dir_->path() + "/note.txt"; }
    void note(const std::string &s) const
    {
        std::ofstream(note_file(), std::ios::app) << s << "\n";
    }
    std::string take_notes() const
    {
        std::string s = hvtest::read_file(note_file());
        ::unlink(note_file().c_str());
        return s;
    }

    // Starts the engine (the child's own upload pools), runs `act` when
    // given, waits until both journals hold nothing, stops. A crash point
    // armed by the caller may end it anywhere on the way.
    int engine_run(const std::function<int()> &act)
    {
        hvtest::CloudUpload up(srv_->BaseURL());
        int code = -1;
        hv_ctx_t *c = start(args(), &code);
        if (c == nullptr) {
            note("start failed with step code " + std::to_string(code) + "\n" + log_.text());
            return kRunNoStart;
        }
        if (act) {
            int rc = act();
            if (rc != 0) {
                note("the operation failed: " + std::to_string(rc) + "\n" + log_.text());
                stop();
                return kRunOpFailed;
            }
        }
        if (!wait_idle_refreshing()) {
            note("the journals never went idle\n" + log_.text());
            stop();
            return kRunNotIdle;
        }
        stop();
        note(log_.text());
        return kRunOk;
    }

    // As journals_idle, asking meanwhile for a refresh of the folders
    // the operations changed, as a client listing them would: a push's
    // records leave their folder, and its transaction the cloud log, only
    // with the refresh that lists what the push made.
    bool wait_idle_refreshing()
    {
        if (hvtest::journals_idle(100))
            return true;
        return hvtest::journals_idle_waking(600, 100, [this] {
            for (const char *folder :
                 {"/", "/Shared", "/Shared/d", "/Shared/d/sub", "/Shared/d/sub2"}) {
                hv_api_ctx_t ctx = api_ctx();
                hv_paths_t p = paths(folder);
                hv_api_refresh_folder(&ctx, &p);
                free(p.hvp_orig);
                free(p.hvp_canon);
            }
        });
    }

    // ---- the operations ----

    // The folder of the row's operation, one per row, under /Shared.
    std::string base_ = "/Shared/r0";

    hv_api_ctx_t api_ctx() const
    {
        hv_api_ctx_t ctx{};
        ctx.ctx_type = HV_CTX_API;
        ctx.ctx_client.cl_userid = 77;
        strcpy(ctx.ctx_client.cl_username, "alice");
        return ctx;
    }
    // A staged file or folder in the stage area, and its inode.
    static ov_u64 stage(const std::string &name, const std::string *bytes)
    {
        const std::string p = std::string(hv_gctx->hvt_stage) + "/" + name;
        if (bytes == nullptr)
            ::mkdir(p.c_str(), 0700);
        else
            std::ofstream(p, std::ios::binary) << *bytes;
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0)
            return 0;
        return st.st_ino;
    }
    // A new version of the file at `path`: under a new group id, or as an
    // update of the cloud's group `gid` from its version `pveid`.
    int upload(const std::string &path, const std::string &bytes, int txtype,
               const std::string &gid = "", const std::string &pveid = "")
    {
        std::string g = gid;
        if (g.empty()) {
            char made[64];
            snprintf(made, sizeof(made), "5e1f0000-0000-4000-8000-%012d", (int)getpid());
            g = made;
        }
        std::string sname = "upload." + g + ".1";
        const ov_u64 ino = stage(sname, &bytes);
        hv_api_ctx_t ctx = api_ctx();
        hv_xfer_ctx(&ctx, HV_CTX_API);
        hv_paths_t p = paths(path);
        hv_sha512_t sha{};
        cfs_id_t gout{}, eout{}, pv{}, lk{}, drv{};
        if (!pveid.empty() && ov_uuid_parse(pveid.c_str(), pv.id) != 0)
            return EINVAL;
        bool conflict = false;
        int rc = hv_create_file(&ctx, &p, nullptr, sname.data(), &sha, 0, bytes.size(), ino, &gout,
                                &eout, &pv, &conflict, nullptr, &lk, HV_REST_UPLOAD, txtype, &drv,
                                "explorer");
        free(p.hvp_orig);
        free(p.hvp_canon);
        return rc;
    }
    int mkdir(const std::string &path)
    {
        const std::string tmp = "mk." + std::to_string(getpid());
        const ov_u64 ino = stage(tmp, nullptr);
        hv_api_ctx_t ctx = api_ctx();
        hv_paths_t p = paths(path);
        cfs_id_t fid{}, drv{};
        int rc = hv_api_create_folder(&ctx, &p, tmp.c_str(), ino, &fid, &drv, "explorer");
        free(p.hvp_orig);
        free(p.hvp_canon);
        return rc;
    }
    int remove(const std::string &path)
    {
        hv_api_ctx_t ctx = api_ctx();
        hv_paths_t p = paths(path);
        cfs_id_t lk{}, drv{};
        return hv_api_delete(&ctx, &p, &lk, &drv, "explorer");
    }
    int rename(const std::string &from, const std::string &to)
    {
        hv_api_ctx_t ctx = api_ctx();
        hv_paths_t s = paths(from), d = paths(to);
        bool isfile = true, sfound = true;
        cfs_id_t lk{}, drv{};
        return hv_api_rename(&ctx, &s, &d, &isfile, &sfound, &lk, &drv, "explorer");
    }
};

}  // namespace hvpdtest
