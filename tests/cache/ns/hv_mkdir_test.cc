// Folders made by a client: the staged directory's list, the CREATE_DIR
// record, the move into the metadata store, the pending record that shows
// the folder in its parent, the refresh of a stale parent, the refusals of
// a name in use, and the undo of a failed move.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "hv_logcapture.h"
#include "hv_mimo.h"
#include "hv_nscreate.h"
#include "hv_nsop.h"
#include "hv_nsop_env.h"
#include "hvclock/hvclock.h"

namespace {

using hvnstest::g_refreshes;
using hvnstest::put;

class Mkdir : public hvnstest::NsEnv {
protected:
    void set_age(int seconds) { NsEnv::set_age(private_, seconds); }
    int mkdir(const std::string &orig, const std::string &tmp, ov_u64 ino, cfs_id_t *fid = nullptr,
              bool istmp = false)
    {
        std::string canon = orig;
        for (char &ch : canon)
            ch = (char)tolower((unsigned char)ch);
        hv_paths_t p{strdup(orig.c_str()), strdup(canon.c_str()), istmp};
        cfs_id_t drv{};
        int rc = hv_api_create_folder(&ctx_, &p, tmp.c_str(), ino, fid, &drv, "explorer");
        EXPECT_EQ(p.hvp_orig, nullptr) << "the paths went to the operation";
        EXPECT_EQ(p.hvp_canon, nullptr);
        return rc;
    }
};

TEST_F(Mkdir, MakesTheFolderWithItsListRecordAndPendingEntry)
{
    const ov_u64 ino = stage("mk1");
    cfs_id_t fid{};
    hvtest::LogCapture cap;
    ASSERT_EQ(mkdir("/Private/n", "mk1", ino, &fid), 0);

    const ov_u8 mark[8] = {0x44, 0x49, 0x4c, 0x45, 0x52, 0x56, 0x4f, 0x48};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(fid.id[i], (ov_u8)(ino >> (8 * i))) << i;
    EXPECT_EQ(memcmp(fid.id + 8, mark, 8), 0);

    std::vector<ov_u8> b = hvjtest::read_bytes(md("/private/n/cffl"));
    ASSERT_GE(b.size(), 1024u);
    EXPECT_EQ(hvcfflimage::get_u32(b, 12), 1u) << "cf_flags: local";
    EXPECT_EQ(memcmp(b.data() + 24, fid.id, 16), 0) << "cf_fid";
    EXPECT_EQ(b[128], HV_PERM_EDITOR) << "cf_perms from the parent";
    struct stat st {};
    EXPECT_NE(::stat((std::string(hv_gctx->hvt_stage) + "/mk1").c_str(), &st), 0);

    std::string out = ulog_dump();
    EXPECT_NE(out.find("type CREATE_FOLDER"), std::string::npos) << out;
    EXPECT_NE(out.find("/Private/n"), std::string::npos) << out;

    // The folder is cached, and its parent shows it before the cloud knows it.
    EXPECT_TRUE(cached("/private/n"));
    cfs_path_t cfp{};
    hv_mimo_t rec{};
    hv_mimo_make(&rec, &cfp);
    char path[] = "/private/n";
    ASSERT_EQ(hv_stat(nullptr, path, &rec, nullptr, false), 0);
    EXPECT_TRUE(cfp.mp_flags & HV_CFP_DIR);
    EXPECT_EQ(memcmp(&cfp.mp_id, &fid, 16), 0);
    EXPECT_EQ(rec.m_state, (ov_u32)HV_MSTATE_TRANSIENT);
    cfs_path_t shown{};
    ASSERT_EQ(listed(&ctx_, "/Private", "n", &shown), 0);
    EXPECT_TRUE(shown.mp_flags & HV_CFP_DIR);
    EXPECT_EQ(memcmp(&shown.mp_id, &fid, 16), 0);
    EXPECT_EQ(g_refreshes, 0);
    EXPECT_EQ(private_->fb_nlink, 1u);
    EXPECT_NE(hv_api_lctx.ctx_hovrel.hv_utxid, 0u);
    EXPECT_EQ(ctx_.ctx_hovrel.hv_utxid, hv_api_lctx.ctx_hovrel.hv_utxid);
}

TEST_F(Mkdir, AParentOlderThanThePrefetchPeriodIsRefreshedFirst)
{
    struct Case {
        int age;
        int refreshes;
    } cases[] = {{31, 1}, {30, 0}};
    int n = 0;
    for (const Case &c : cases) {
        set_age(c.age);
        g_refreshes = 0;
        const std::string name = "age" + std::to_string(n++);
        hvtest::LogCapture cap;
        EXPECT_EQ(mkdir("/Private/" + name, name, stage(name)), 0) << c.age;
        EXPECT_EQ(g_refreshes, c.refreshes) << c.age;
        EXPECT_EQ(cap.has("Create folder /private/" + name + ", stale:"), c.refreshes == 1)
            << cap.text();
    }
}

TEST_F(Mkdir, ANameInUseIsRefusedAndNothingIsJournalled)
{
    struct Case {
        const char *path;
        int want;
    } cases[] = {{"/Private/D", EISDIR}, {"/Private/f.TXT", ENOTDIR}};
    int n = 0;
    for (const Case &c : cases) {
        const std::string tmp = "used" + std::to_string(n++);
        hvtest::LogCapture cap;
        EXPECT_EQ(mkdir(c.path, tmp, stage(tmp)), c.want) << c.path;
        EXPECT_TRUE(cap.has("Precommit failed")) << cap.text();
    }
    std::string out = ulog_dump();
    EXPECT_EQ(out.find("type CREATE_FOLDER"), std::string::npos) << out;
    EXPECT_EQ(private_->fb_nlink, 0u);
}

TEST_F(Mkdir, AFailedMoveIsUndoneAndLeavesNoBuffer)
{
    // A file where the folder's directory should go.
    put(md("/private/x"), {1, 2, 3});
    hvtest::LogCapture cap;
    EXPECT_EQ(mkdir("/Private/x", "mkx", stage("mkx")), ENOTDIR);
    EXPECT_TRUE(cap.has("MDFS rename failure")) << cap.text();
    EXPECT_FALSE(cached("/private/x"));
    std::string out = ulog_dump();
    EXPECT_NE(out.find("type CREATE_FOLDER"), std::string::npos) << out;
    EXPECT_NE(out.find("reason RENAME_FAIL"), std::string::npos) << out;
    EXPECT_EQ(private_->fb_nlink, 0u);
    EXPECT_EQ(private_->fb_mvin.m_count, 0u);
    // The parent is free again: another create below it goes through.
    EXPECT_EQ(mkdir("/Private/y", "mky", stage("mky")), 0);
}

TEST_F(Mkdir, ATemporaryNameIsALocalFolderNeverRefreshed)
{
    ASSERT_EQ(mkdir("/Private/~tmp", "mkt", stage("mkt"), nullptr, true), 0);
    std::vector<ov_u8> b = hvjtest::read_bytes(md("/private/~tmp/cffl"));
    ASSERT_GE(b.size(), 1024u);
    EXPECT_EQ(b[128], HV_PERM_FULL);
    hv_fbuf_t *fb = hv_getfb_bypath("/private/~tmp", __FILE_NAME__, __LINE__);
    ASSERT_NE(fb, nullptr);
    EXPECT_TRUE(fb->fb_flags.load() & HV_FB_NEVER_REFRESH);
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    cfs_path_t cfp{};
    hv_mimo_t rec{};
    hv_mimo_make(&rec, &cfp);
    char path[] = "/private/~tmp";
    ASSERT_EQ(hv_stat(nullptr, path, &rec, nullptr, true), 0);
    EXPECT_EQ(rec.m_state, (ov_u32)HV_MSTATE_LNS);
}

// The staged directory's name comes from the caller and is used inside the
// stage directory: a name that would reach beyond it is refused before
// anything is written or journalled.
TEST_F(Mkdir, AStagedDirectoryNamedOutsideTheStageIsRefused)
{
    // A directory beside the stage directory, which "../beside" would name.
    const std::string beside = std::string(hv_gctx->hvt_stage) + "/../beside";
    ASSERT_EQ(::mkdir(beside.c_str(), 0700), 0);
    stage("in");
    ASSERT_EQ(::mkdir((std::string(hv_gctx->hvt_stage) + "/in/sub").c_str(), 0700), 0);
    const std::string names[] = {"../beside", "in/sub", "..", ".", ""};
    for (const std::string &tmp : names) {
        SCOPED_TRACE(tmp);
        hvtest::LogCapture cap;
        EXPECT_EQ(mkdir("/Private/z", tmp, 5), EINVAL);
        EXPECT_TRUE(cap.has("Refusing the staged directory")) << cap.text();
    }
    struct stat st {};
    EXPECT_NE(::stat((beside + "/cffl").c_str(), &st), 0);
    EXPECT_NE(::stat((std::string(hv_gctx->hvt_stage) + "/in/sub/cffl").c_str(), &st), 0);
    EXPECT_FALSE(cached("/private/z"));
    const std::string out = ulog_dump();
    EXPECT_EQ(out.find("type CREATE_FOLDER"), std::string::npos) << out;
}

TEST_F(Mkdir, RefusedPathsAndTheParentProbe)
{
    struct Case {
        const char *path;
        int want;
    } cases[] = {
        {"/x", EEXIST}, {"/Shared", EACCES}, {"/Private/./n", EINVAL}, {"/Private//n", EINVAL}};
    for (const Case &c : cases)
        EXPECT_EQ(mkdir(c.path, "none", 1), c.want) << c.path;
    char below_file[] = "/private/f.txt/new";
    char below_dir[] = "/private/d/new";
    int type = 0;
    EXPECT_EQ(hv_parent_type(below_file, &type, false), 0);
    EXPECT_EQ(type, HV_PTYPE_FILE);
    EXPECT_STREQ(below_file, "/private/f.txt/new");
    EXPECT_EQ(hv_parent_type(below_dir, &type, false), 0);
    EXPECT_EQ(type, HV_PTYPE_FOLDER);
    EXPECT_STREQ(below_dir, "/private/d/new");
}

// The parent's own parent lists it as a folder, but the cloud answers 404
// when it is listed: the create ends with ENOENT after a few passes a second
// apart, where it once asked the cloud again at once, for ever.
TEST_F(Mkdir, AParentTheCloudDoesNotListEndsTheCreate)
{
    parents_not_listed();
    hvclock::ManualClock clock;
    hvclock::ScopedSource use(&clock);
    hvtest::LogCapture cap;
    EXPECT_EQ(mkdir("/Private/D/new", "mkd", stage("mkd")), ENOENT);
    EXPECT_EQ(hvnstest::g_path_lists.load(), HV_NSOP_PARENT_PASSES);
    const std::vector<hvclock::Duration> sleeps = clock.Sleeps();
    ASSERT_EQ(sleeps.size(), (size_t)HV_NSOP_PARENT_PASSES - 1);
    for (hvclock::Duration d : sleeps)
        EXPECT_EQ(d, std::chrono::seconds(1));
    EXPECT_TRUE(cap.has("Failed to cache parent of /Private/D/new")) << cap.text();
    EXPECT_FALSE(cached("/private/d"));
    EXPECT_FALSE(cached("/private/d/new"));
    const std::string out = ulog_dump();
    EXPECT_EQ(out.find("type CREATE_FOLDER"), std::string::npos) << out;
}

}  // namespace
