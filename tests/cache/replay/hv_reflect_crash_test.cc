// A stop between the commit of a folder operation and its local effect: a
// child makes the operation and is killed at the user-log seam once its
// record is durable, right before the rename that is its local effect; a
// new process starts the journals, whose replay runs up to the attach's
// entry, stopped there, with the reflect before it. The effect is then in place,
// and a second start changes nothing more.
#include <sys/xattr.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "hv_nsapi.h"
#include "hv_nscreate.h"
#include "hv_reflect_crash_env.h"

namespace {

using hvrtest::on_disk;

class ReflectCrash : public hvrtest::ReflectCrashEnv {
protected:
    // Runs `op` in a child killed before the rename of `from`, once its
    // record is durable, then the two starts of the shared environment.
    void crash_and_replay(const std::string &from, const std::function<int()> &op,
                          const std::function<int()> &check)
    {
        ReflectCrashEnv::crash_and_replay(
            HV_CP_ULOG_PHASE1,
            [&] {
                hvrtest::g_kill_rename_from = from;
                ov_fault_set_callback(hvrtest::kill_before_rename, nullptr);
            },
            op, check);
    }
};

TEST_F(ReflectCrash, ANewFolderStillStagedTakesItsPlace)
{
    const ov_u64 ino = stage("mk1");
    crash_and_replay(
        "mk1",
        [&] {
            hv_paths_t p = paths("/Private/New");
            return hv_api_create_folder(&ctx_, &p, "mk1", ino, nullptr, &drv_, "explorer");
        },
        [&] {
            cfs_id_t fid;
            hv_cfs_create_local_id(&fid, ino);
            hv_fbuf_t *fb = hv_findfb_byfid(&fid);
            if (fb == nullptr)
                return 1;
            if (fb->fb_parent != private_ || fb->fb_cdtxid == 0 || strcmp(fb->fb_path, "New") != 0)
                return 2;
            return 0;
        });
    EXPECT_TRUE(on_disk(md("/private/new")));
    EXPECT_FALSE(on_disk(std::string(hv_gctx->hvt_stage) + "/mk1"));
}

TEST_F(ReflectCrash, ADeletedFolderGoesIntoThePurgatory)
{
    char fidt[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(&d_->fb_fid, fidt);
    crash_and_replay(
        "shared/d",
        [&] {
            hv_paths_t p = paths("/Shared/d");
            return hv_delete_folder(&ctx_, &p, &drv_, "explorer");
        },
        [&] {
            if (d_->fb_parent != hv_gctx->hvt_purge_fb || strcmp(d_->fb_path, fidt) != 0)
                return 1;
            if (d_->fb_delxattr.del_txid == 0 || shared_->fb_sddtxid != d_->fb_delxattr.del_txid)
                return 2;
            return 0;
        });
    const std::string pg = std::string(hv_gctx->hvt_purgatory) + "/" + fidt;
    hv_delxattr_t dx{};
    ASSERT_EQ(getxattr(pg.c_str(), HV_XATTR_DELTXID, &dx, sizeof(dx)), 24);
    EXPECT_EQ(dx.xa_ver, 1u);
    EXPECT_NE(dx.del_txid, 0u);
    EXPECT_EQ(dx.del_userid, 77u);
    EXPECT_FALSE(on_disk(md("/shared/d")));
}

TEST_F(ReflectCrash, ARenamedFolderTakesItsNewName)
{
    crash_and_replay(
        "shared/d",
        [&] {
            hv_paths_t s = paths("/Shared/d"), d = paths("/Shared/Renamed");
            return hv_rename_folder(&ctx_, &s, &d, &drv_, "explorer");
        },
        [&] { return strcmp(d_->fb_path, "Renamed") == 0 && d_->fb_parent == shared_ ? 0 : 1; });
    EXPECT_TRUE(on_disk(md("/shared/renamed")));
    EXPECT_FALSE(on_disk(md("/shared/d")));
}

}  // namespace
