// A stop between the commit of a file operation and its local effect: an
// upload whose staged data has not reached the transient area (with its
// recovery record stamped, and before it is), a delete through the message
// server whose SMB-transient copy is still there, and a rename there whose
// open clone still carries the old name. The replay of a new process puts
// the effect in place; a second start changes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include <gtest/gtest.h>

#include "hv_datafs_common.h"
#include "hv_bmap.h"
#include "hv_gbuf.h"
#include "hv_id.h"
#include "hv_nscreate.h"
#include "hv_nslog.h"
#include "hv_nsapi.h"
#include "hv_reflect_crash_env.h"
#include "hv_testhost_file.h"

namespace {

using hvcfflimage::cloud_id;
using hvrtest::on_disk;

std::string text(const cfs_id_t &i)
{
    char b[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&i, b);
}

std::string slurp(const std::string &p)
{
    FILE *f = fopen(p.c_str(), "rb");
    if (f == nullptr)
        return "<none>";
    std::string s;
    char buf[256];
    ov_size n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// The data file of (gid, eid) in the area at `dir`, its folders made.
std::string data_file(const char *dir, const cfs_id_t &gid, const cfs_id_t &eid)
{
    char dp[HV_DATAPATH_BUFSZ];
    hv_datapath(dp, &gid, &eid);
    std::string p = std::string(dir) + "/" + dp;
    for (ov_size i = strlen(dir) + 1; i < p.size(); i++)
        if (p[i] == '/')
            ::mkdir(p.substr(0, i).c_str(), 0700);
    return p;
}

class ReflectFileCrash : public hvrtest::ReflectCrashEnv {
protected:
    // An upload through the API stopped before the move of its staged data
    // into the transient area, or with `before_stamp` before that even the
    // stamp of its recovery record (the host's write of it never returns).
    // The replay moves the staged upload under its ids with its recovery
    // record, so that the next start finds the effect in place.
    void upload_stopped(bool before_stamp)
    {
        const cfs_id_t sgid = cloud_id(500);
        const std::string sname = "upload." + text(sgid) + ".1";
        const std::string body = "upload body";
        const ov_u64 ino = stage(sname, &body);
        cfs_id_t leid;
        hv_cfs_create_local_id(&leid, ino);
        const std::string fpath = "/Shared/d/f";
        const std::string moved = data_file(hv_gctx->hvt_transient, sgid, leid);
        crash_and_replay(
            HV_CP_ULOG_PHASE1,
            [&] {
                if (before_stamp)
                    host_->HvSetRcvryXattr = [](const char *, hv_rcvry_xattr_t *) -> int {
                        _exit(OV_CRASH_EXIT_STATUS);
                    };
                hvrtest::g_kill_rename_from = sname;
                ov_fault_set_callback(hvrtest::kill_before_rename, nullptr);
            },
            [&] {
                hv_paths_t p = paths(fpath);
                std::string sn = sname;
                hv_sha512_t sha{};
                cfs_id_t gid{}, eid{}, pveid{}, lk{};
                bool conflict = false;
                return hv_api_upload_file(&ctx_, &p, nullptr, sn.data(), &sha, body.size(), ino,
                                          &gid, &eid, &pveid, &conflict, nullptr, &lk, &drv_,
                                          "explorer");
            },
            [&] { return slurp(moved) == body ? 0 : 1; });
        EXPECT_FALSE(on_disk(std::string(hv_gctx->hvt_stage) + "/" + sname));
        EXPECT_EQ(slurp(moved), body);
        hv_rcvry_xattr_t x{};
        ASSERT_EQ(hvtest::read_rcvry(moved, &x), 0);
        EXPECT_STREQ(x.rcvry_path, fpath.c_str());
        EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_gid, &sgid), 0);
        EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_eid, &leid), 0);
        EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_pfid, &d_->fb_fid), 0);
        free(x.rcvry_path);
    }
};

TEST_F(ReflectFileCrash, AStagedUploadBecomesTheTransientDataFileOfItsIds)
{
    upload_stopped(false);
}

TEST_F(ReflectFileCrash, AnUploadStoppedBeforeItsRecoveryRecordGetsOneFromTheLogRecord)
{
    upload_stopped(true);
}

// A file deleted through the message server while an SMB writer had it
// open: stopped once the record is durable, before its SMB-transient copy is
// removed. The replay removes the copy and marks the buffer.
TEST_F(ReflectFileCrash, AnSmbDeletedFilesCloneIsGone)
{
    const cfs_id_t gid = cloud_id(70), eid = cloud_id(71);
    hv_gbuf_t *gb;
    {
        ov::LockGuard g(&d_->fb_lock);
        gb = hv_gbnew("E.doc", &gid, &eid, d_, 0);
    }
    ASSERT_NE(gb, nullptr);
    gb->gb_state = HV_GB_DCFS;
    gb->gb_holdcnt = 1;
    gb->gb_smbwriters = 1;
    hv_gbcommit(gb, "/shared/d/e.doc");
    const std::string clone = data_file(hv_gctx->hvt_smbtransient, gid, eid);
    FILE *f = fopen(clone.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("clone", f);
    fclose(f);

    crash_and_replay(
        HV_CP_DF_SMB_KEPT, [] {},
        [&] {
            hv_api_ctx_t vc{};
            vc.ctx_type = HV_CTX_VFS;
            vc.ctx_vfs.vfsct_uid = 501;
            vc.ctx_client.cl_userid = 501;
            hv_paths_t p = paths("/Shared/d/E.doc");
            cfs_id_t lk{};
            int rc = hv_delete(&vc, &p, &lk, 0, &drv_, "smbd");
            return rc == 0 ? 70 : 71;
        },
        [&] {
            if (on_disk(clone))
                return 1;
            return (gb->gb_flags.load() & HV_GB_DELETED) ? 0 : 2;
        });
    EXPECT_FALSE(on_disk(clone));
    // The parent's buffer never saw the delete: its open goes.
    if (hv_gbuf_t *held = hv_getgb_bygid(&gid, nullptr, 0, 0, __FILE_NAME__, __LINE__)) {
        held->gb_holdcnt = 0;
        held->gb_smbwriters = 0;
        hv_putgb(held, __FILE_NAME__, __LINE__);
    }
}

// A file open for writing through the message server, renamed there:
// stopped once the record is durable, before phase 0 moves its SMB clone's
// recovery record to the new name. The replay renames the record and the
// buffer.
TEST_F(ReflectFileCrash, AnSmbRenamedFilesCloneFollowsItsNewName)
{
    const cfs_id_t gid = cloud_id(70), eid = cloud_id(71);
    // The data is cached whole, so that the rename has nothing to fetch;
    // whether it has region maps is asked of the bitmap cache.
    ASSERT_EQ(hv_bmap_init(), 0);
    FILE *f = fopen(data_file(hv_gctx->hvt_dcfs, gid, eid).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("cached", f);
    fclose(f);
    hv_gbuf_t *gb;
    {
        ov::LockGuard g(&d_->fb_lock);
        gb = hv_gbnew("E.doc", &gid, &eid, d_, 0);
    }
    ASSERT_NE(gb, nullptr);
    gb->gb_state = HV_GB_DCFS;
    gb->gb_holdcnt = 1;
    gb->gb_smbwriters = 1;
    hv_gbcommit(gb, "/shared/d/e.doc");
    const std::string clone = data_file(hv_gctx->hvt_smbtransient, gid, eid);
    f = fopen(clone.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("clone", f);
    fclose(f);
    hv_rcvry_xattr_t cx{};
    cx.rcvry_pfid = d_->fb_fid;
    cx.rcvry_gid = gid;
    cx.rcvry_eid = eid;
    cx.rcvry_path = const_cast<char *>("/Shared/d/E.doc");
    ASSERT_EQ(hvtest::write_rcvry(clone, cx), 0);
    // The open's record in the engine's list.
    hv_rcvry_xattr_t *x = static_cast<hv_rcvry_xattr_t *>(calloc(1, sizeof(*x)));
    x->rcvry_gid = gid;
    x->rcvry_eid = eid;
    x->rcvry_path = strdup("/Shared/d/E.doc");
    hv_rcvry_add_xattr(&hv_gctx->hvt_xattrhd, x);
    // Neither name is a temporary one: a plain rename.
    host_->HvIsAllowedTmpFile_C = [](const char *) { return false; };

    crash_and_replay(
        HV_CP_ULOG_LOCAL, [] {},
        [&] {
            hv_api_ctx_t vc{};
            vc.ctx_type = HV_CTX_VFS;
            vc.ctx_vfs.vfsct_uid = 501;
            vc.ctx_client.cl_userid = 501;
            hv_paths_t s = paths("/Shared/d/E.doc"), d = paths("/Shared/d/G.doc");
            bool isfile = false, sfound = false;
            int rc = hv_rename(&vc, &s, &d, &isfile, &sfound, nullptr, &drv_, "smbd");
            return rc == 0 ? 70 : 71;
        },
        [&] {
            // Named as the live rename names it.
            if (strcasecmp(gb->gb_path, "G.doc") != 0)
                return 1;
            if (hv_rcvry_find_xattr_bypath(&hv_gctx->hvt_xattrhd, "/Shared/d/G.doc") == nullptr)
                return 2;
            return 0;
        });
    hv_rcvry_xattr_t after{};
    ASSERT_EQ(hvtest::read_rcvry(clone, &after), 0);
    EXPECT_STREQ(after.rcvry_path, "/Shared/d/G.doc");
    EXPECT_EQ(hv_cfs_id_compare(&after.rcvry_gid, &gid), 0);
    free(after.rcvry_path);
    if (hv_gbuf_t *held = hv_getgb_bygid(&gid, nullptr, 0, 0, __FILE_NAME__, __LINE__)) {
        held->gb_holdcnt = 0;
        held->gb_smbwriters = 0;
        hv_putgb(held, __FILE_NAME__, __LINE__);
    }
    EXPECT_EQ(hv_bmap_deinit(false), 0);
}

}  // namespace
