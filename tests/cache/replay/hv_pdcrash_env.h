// The crash matrix of the push handlers through the engine's full start: one
// row is an operation made through the engine's calls, the result the cloud
// test server gives it, the place where the first run is killed and the
// place inside the start-up's completion where the second run is killed.
// Every run is a child process that starts the engine with hv_init on the
// same store; the parent holds the cloud test server and looks at what each
// run left: the store checker's rules, the cloud against the model, the
// requests the pushes made, and the state of the last two starts.
#pragma once

#include <ftw.h>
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

#include "hv_cloneimage.h"
#include "hv_crashdriver.h"
#include "hv_engine_env.h"
#include "hv_datafs.h"
#include "hv_nsapi.h"
#include "hv_pools.h"
#include "hv_push.h"
#include "hv_nscreate.h"
#include "hv_smbgen.h"
#include "hv_storecheck.h"
#include "hv_testhost_delta.h"
#include "hv_testhost_file.h"
#include "hv_testhost_locks.h"
#include "hv_testhost_posix.h"
#include "hv_testhost_push.h"
#include "hv_testhost_rename.h"
#include "ov_fault.h"

namespace hvpdtest {

// The operations of the matrix, each with the record type it journals.
enum class Op {
    Upload,           // a new file uploaded through the API (1)
    Mkdir,            // a folder made by a client (2)
    DeleteFile,       // a cloud file deleted (3)
    DeleteDir,        // a cloud folder deleted (4)
    RenameFile,       // a cloud file renamed in its folder (5)
    RenameDir,        // a cloud folder renamed in its folder (6)
    VainUpload,       // a cloud file written again with its own bytes (11)
    Delta,            // a partly cached cloud file written in place by an SMB client (10)
    VainDelta,        // the same, closed with nothing written and its clone kept (12)
    TmpUpload,        // a new file under an application's temporary name (1, kept local)
    LostUpload,       // a new file in a new folder the cloud refuses (1, its parent in lost+found)
    EmptyOverDelete,  // a cloud file deleted, then made again empty (3 folded into 1)
};

// What the cloud answers the push.
enum class Answer {
    Success,  // 4096
    Clash,    // 4098: the cloud makes the folder under another name
    Refusal,  // a 403 on every push request (0x5000)
};

// The suffix of the name under which the cloud keeps a new folder or file
// when it answers 4098.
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
    case Op::Delta: return "delta-upload";
    case Op::VainDelta: return "vain-delta-upload";
    case Op::TmpUpload: return "temporary-upload";
    case Op::LostUpload: return "upload-into-refused-folder";
    case Op::EmptyOverDelete: return "empty-over-delete";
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
        // Recovery records whole: an SMB clone's record carries the version
        // the client started from.
        hvtest::use_posix_host(host_);
        hvtest::use_smb_canon_paths(host_);
        // A rebuilt SMB clone holds its file's cloud lock, which the engine
        // renews while it runs.
        hvtest::UseCloudLocks(host_, srv_->BaseURL());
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
        hvtest::CloudDelta delta(srv_->BaseURL());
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
            for (const std::string &folder : {std::string("/"), std::string("/Shared"), base_}) {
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
    // `tmp`: the name is one of an application's temporary files, which
    // the engine keeps in the local namespace.
    int upload(const std::string &path, const std::string &bytes, int txtype,
               const std::string &gid = "", const std::string &pveid = "", bool tmp = false)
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
        p.hvp_istmp = tmp;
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
    // What an SMB client's write close journals for a partly cached file:
    // its clone, with region bitmaps that mark `dirty` changed, is rebuilt
    // into a writer's buffer as the start-up rebuild does for a clone a
    // client was writing, then journalled as a delta upload of type
    // `txtype` (a close that wrote nothing and could not demote its clone
    // journals a vain one) by the call both the close and the start-up take.
    // `gid` and `pveid` are the cloud's file and the version it started from.
    int delta_upload(const std::string &path, const std::string &bytes,
                     const std::vector<std::pair<ov_u64, ov_u64>> &dirty, int txtype,
                     const std::string &gid, const std::string &pveid)
    {
        const std::string folder = path.substr(0, path.rfind('/'));
        if (int rc = hv_create_cffl_bypath(lower(folder).c_str()))
            return rc;
        hv_fbuf_t *fb = hv_getfb_bypath(lower(folder).c_str(), __FILE_NAME__, __LINE__);
        if (fb == nullptr)
            return ENOENT;
        const cfs_id_t pfid = fb->fb_fid;
        hv_putfb(fb, __FILE_NAME__, __LINE__);

        hvcloneimage::Clone cl;
        if (ov_uuid_parse(gid.c_str(), cl.gid.id) != 0 ||
            ov_uuid_parse(pveid.c_str(), cl.ceid.id) != 0)
            return EINVAL;
        ov_uuid_generate(cl.eid.id);
        cl.cgid = cl.gid;
        cl.bytes = bytes;
        cl.kind = hvcloneimage::Kind::Partial;
        cl.dirty = dirty;
        cl.with_record = true;
        std::string rpath = path;
        hv_rcvry_xattr_t &x = cl.record;
        x.rcvry_pfid = pfid;
        x.rcvry_gid = cl.gid;
        x.rcvry_eid = cl.eid;
        x.rcvry_pveid = cl.ceid;
        x.rcvry_gstate = HV_GB_DCFS;
        x.rcvry_uid = 77;
        strcpy(x.rcvry_usernm, "alice");
        x.rcvry_path = rpath.data();
        const std::string full = hvcloneimage::put(hv_gctx->hvt_smbtransient, cl);
        struct stat st {};
        if (full.empty() || ::stat(full.c_str(), &st) != 0)
            return errno;
        if (int rc = hv_smb_do_gengb(full.c_str(), &st, FTW_F, nullptr))
            return rc;
        hv_rcvry_xattrhd_t *hd = &hv_gctx->hvt_xattrhd;
        hv_rcvry_xattr_t *listed = nullptr;
        for (hv_rcvry_xattr_t &r : hd->rcvry_list)
            if (hv_cfs_id_compare(&r.rcvry_eid, &cl.eid) == 0)
                listed = &r;
        if (listed == nullptr)
            return ENOENT;  // the rebuild did not take it as a writer's clone  // the rebuild did
                            // not take it as a writer's clone
        hv_api_ctx_t ctx = api_ctx();
        ctx.ctx_type = HV_CTX_VFS;
        ctx.ctx_vfs.vfsct_uid = 77;
        ctx.ctx_vfs.vfsct_user = ctx.ctx_client.cl_username;
        snprintf(ctx.ctx_vfs.vfsct_reqid, sizeof(ctx.ctx_vfs.vfsct_reqid), "SMB#pdcrash");
        hv_paths_t p = paths(path);
        bool conflict = false;
        int rc = hv_smb_create_file(&ctx, &p, nullptr, bytes.size(), listed, &conflict, txtype);
        free(p.hvp_orig);
        free(p.hvp_canon);
        hv_rcvry_remove_xattr(hd, listed);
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
