// A stop between the commit of a folder operation and its local effect: a
// child makes the operation and is killed at the user-log seam once its
// record is durable, right before the rename that is its local effect; a
// new process starts the journals, whose replay runs up to the attach's
// entry, stopped there, with the reflect before it. The effect is then in place,
// and a second start changes nothing more.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_crashdriver.h"
#include "hv_logrt.h"
#include "hv_mdattr.h"
#include "hv_nsapi.h"
#include "hv_nscreate.h"
#include "hv_nsop_env.h"
#include "ov_fault.h"

namespace {

namespace fs = std::filesystem;

bool hvrtest_exists(const std::string &p)
{
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The operation's rename is the one the child does not get to make.
struct KillAt {
    std::string from;  // the source name of the rename
};

int kill_before_rename(const ov_fault_call_t *call, void *arg)
{
    const KillAt *k = static_cast<const KillAt *>(arg);
    if (call->kind == OV_FAULT_RENAME && !call->after && call->path != nullptr &&
        k->from == call->path)
        _exit(OV_CRASH_EXIT_STATUS);
    return 0;
}

class ReflectCrash : public hvnstest::NsEnv {
protected:
    void TearDown() override
    {
        ov_fault_reset();
        NsEnv::TearDown();
    }
    // Starts the journals, as a new engine does: in a child, which has none
    // of the parent's threads.
    int start_logs()
    {
        hv_jcfg_t c[HV_JOURNAL_NJOURNALS];
        hv_log_default_cfgs(c);
        c[HV_JOURNAL_ULOG].jcfg_len = ulog_sectors_ * hvjtest::S;
        c[HV_JOURNAL_CLOG].jcfg_len = 4 * ulog_sectors_ * hvjtest::S;
        hv_idmap_t *idmap = nullptr;
        return hv_log_system_init(&idmap, c, 1);
    }
    // What the store holds where the reflect works: every path under the
    // metadata area (but the journals), the staging area and the purgatory,
    // with the delete mark of each folder.
    static std::string snapshot()
    {
        std::string out;
        for (const char *area : {hv_gctx->hvt_mdfs, hv_gctx->hvt_stage, hv_gctx->hvt_purgatory}) {
            std::vector<std::string> names;
            for (const auto &e : fs::recursive_directory_iterator(area)) {
                std::string p = e.path().string();
                if (p.find("/stage") != std::string::npos && std::string(area) == hv_gctx->hvt_mdfs)
                    continue;
                hv_delxattr_t dx{};
                ssize_t n = getxattr(p.c_str(), HV_XATTR_DELTXID, &dx, sizeof(dx));
                names.push_back(p.substr(strlen(area)) +
                                (n == 24 ? " del " + std::to_string(dx.del_txid) : ""));
            }
            std::sort(names.begin(), names.end());
            for (const std::string &n : names)
                out += std::string(area) + ":" + n + "\n";
        }
        return out;
    }
    // Runs `op` in a child killed before the rename of `from`, then two
    // starts in children of their own, each checked by `check` (0: as it
    // should be).
    void crash_and_replay(const std::string &from, const std::function<int()> &op,
                          const std::function<int()> &check)
    {
        // The children start their own journals.
        hv_log_system_deinit();
        static KillAt k;
        k.from = from;
        hvtest::CrashRun run = hvtest::run_to_crash(HV_CP_ULOG_PHASE1, [&] {
            if (start_logs() != 0)
                return 81;
            ov_fault_set_callback(kill_before_rename, &k);
            return op();
        });
        ASSERT_TRUE(run.crashed) << run.exit_status << " " << run.signal;
        std::string after_first;
        for (int start = 1; start <= 2; start++) {
            SCOPED_TRACE(start);
            hvtest::CrashRun r = hvtest::run_to_crash("replay.none", [&] {
                // Stopped at the attach's entry: the reflect is what is
                // looked at here.
                ov_crash_arm("replay.attach.clog", ECANCELED);
                int rc = start_logs();
                if (rc != ECANCELED)
                    return 80;
                // The second start's child has the memory of the first
                // start's parent, not its own start-up walk: only the store
                // tells what it did.
                return start == 1 ? check() : 0;
            });
            EXPECT_EQ(r.exit_status, 0) << r.signal;
            if (start == 1)
                after_first = snapshot();
            else
                EXPECT_EQ(snapshot(), after_first);
        }
    }
    cfs_id_t drv_{};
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
    EXPECT_TRUE(hvrtest_exists(md("/private/new")));
    EXPECT_FALSE(hvrtest_exists(std::string(hv_gctx->hvt_stage) + "/mk1"));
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
    EXPECT_FALSE(hvrtest_exists(md("/shared/d")));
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
    EXPECT_TRUE(hvrtest_exists(md("/shared/renamed")));
    EXPECT_FALSE(hvrtest_exists(md("/shared/d")));
}

}  // namespace
