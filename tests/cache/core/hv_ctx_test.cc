/*
 * Checks how a store's folder layout is created under a root and how the global hv_gctx that
 * describes it is filled and freed. Most tests go through layout(), which allocates the context,
 * builds the path strings and then makes the folders, and they compare the result with the real
 * file system in a temporary folder. Much of the care goes to the link mdfs/lost+found, which has
 * to lead to lost+found/mdfs whatever was there before.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hv_ctx.h"
#include "hv_testutil.h"

namespace fs = std::filesystem;

namespace {

class Store : public ::testing::Test {
protected:
    void TearDown() override { hv_ctx_free(); }
    // Returns the first non-zero error code and skips the later steps. A context allocated before
    // a failure stays in hv_gctx until TearDown frees it; tests that lay out twice free it in
    // between.
    int layout(const std::string &root)
    {
        if (!hv_ctx_alloc())
            return ENOMEM;
        int rc = hv_init_path_str_ctx(root.c_str());
        return rc ? rc : hv_init_mkdir_fd_ctx();
    }
    hvtest::TempDir dir;
};

const char *const kAreas[] = {"mdfs",
                              "mdfs/transient",
                              "mdfs/smbtransient",
                              "lost+found",
                              "lost+found/mdfs",
                              "lost+found/dcfs",
                              "lost+found/blkfs",
                              "dcfs",
                              "blkfs",
                              "attrfs",
                              "lns",
                              "sns",
                              "mdfs/purgatory",
                              "mdfs/orphanage",
                              "mdfs/stage",
                              "mdfs/evict_stage",
                              "mdfs/eidmaps"};

TEST_F(Store, LaysOutEveryAreaAndAnAbsoluteLostFoundLink)
{
    ASSERT_EQ(layout(dir.path()), 0);
    for (const char *a : kAreas)
        EXPECT_TRUE(fs::is_directory(dir / a)) << a;
    EXPECT_FALSE(fs::exists(dir / ".super"));  // not made here
    std::string link = dir / "mdfs/lost+found";
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link).string()[0], '/');
    EXPECT_TRUE(fs::equivalent(link, dir / "lost+found/mdfs"));
    EXPECT_GT(hv_gctx->hvt_eidmap_fd, 0);
    EXPECT_GT(hv_gctx->hvt_lf_blkfs_fd, 0);
    EXPECT_EQ(std::string(hv_gctx->hvt_smbtransient), dir / "mdfs/smbtransient");
    EXPECT_EQ(std::string(hv_gctx->hvt_supertmp), dir / ".super.tmp");
    EXPECT_EQ(std::string(hv_gctx->hvt_lf_mdfs), dir / "lost+found/mdfs");
}

TEST_F(Store, SecondLayoutChangesNothing)
{
    ASSERT_EQ(layout(dir.path()), 0);
    hv_ctx_free();
    struct stat before;
    // lstat reads the inode of the link itself. stat would follow it to the folder, whose inode
    // stays the same even if the link were made anew.
    ASSERT_EQ(lstat((dir / "mdfs/lost+found").c_str(), &before), 0);
    ASSERT_EQ(layout(dir.path()), 0);
    struct stat after;
    ASSERT_EQ(lstat((dir / "mdfs/lost+found").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);  // the right link is left alone
}

// A link target is resolved from the folder holding the link, not from the working directory. A
// target of "store/lost+found/mdfs" would lead to store/mdfs/store/lost+found/mdfs, so the link
// must be absolute although the stored paths stay relative.
TEST_F(Store, RelativeStorePathStillGetsAWorkingLink)
{
    std::string cwd = fs::current_path();
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    fs::create_directory("store");
    int rc = layout("store");
    std::string mdfs = hv_gctx ? hv_gctx->hvt_mdfs : "";
    // The old directory is restored before rc is asserted, since a failed ASSERT leaves the
    // function at once and later tests would run in the wrong directory.
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(mdfs, "store/mdfs");
    EXPECT_TRUE(fs::equivalent(dir / "store/mdfs/lost+found", dir / "store/lost+found/mdfs"));
}

TEST_F(Store, WrongLinkIsReplacedAndAFolderIsKept)
{
    fs::create_directories(dir / "mdfs");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "mdfs/lost+found");
    ASSERT_EQ(layout(dir.path()), 0);
    EXPECT_TRUE(fs::equivalent(dir / "mdfs/lost+found", dir / "lost+found/mdfs"));
    // Replacing the link must remove the link and not the folder it pointed to.
    EXPECT_TRUE(fs::is_directory(dir / "elsewhere"));
    hv_ctx_free();

    // A dangling link is replaced too.
    fs::remove(dir / "mdfs/lost+found");
    fs::create_directory_symlink(dir / "gone", dir / "mdfs/lost+found");
    ASSERT_EQ(layout(dir.path()), 0);
    EXPECT_TRUE(fs::equivalent(dir / "mdfs/lost+found", dir / "lost+found/mdfs"));
    hv_ctx_free();

    // A real folder in the link's place is never removed.
    fs::remove(dir / "mdfs/lost+found");
    fs::create_directory(dir / "mdfs/lost+found");
    hvtest::write_file(dir / "mdfs/lost+found/keep", "k");
    EXPECT_EQ(layout(dir.path()), EEXIST);
    EXPECT_EQ(hvtest::read_file(dir / "mdfs/lost+found/keep"), "k");
}

TEST_F(Store, TooLongAndMissingStorePaths)
{
    // "<root>/lost+found/mdfs" must fit in 127 bytes.
    std::string longroot = dir.path() + "/" + std::string(127 - 16 - dir.path().size(), 'x');
    ASSERT_TRUE(hv_ctx_alloc());
    EXPECT_EQ(hv_init_path_str_ctx(longroot.c_str()), ENAMETOOLONG);
    hv_ctx_free();

    // The root must exist beforehand: the layout creates the areas below it but not the root or
    // its parents.
    EXPECT_EQ(layout(dir / "missing/root"), ENOENT);
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(Store, CloudStringsAreCopied)
{
    ASSERT_TRUE(hv_ctx_alloc());
    std::string url = "https://cloud.example", wgid = "wg", tok = "secret";
    ASSERT_EQ(hv_init_cfs_ctx(url.c_str(), wgid.c_str(), tok.c_str()), 0);
    // Changing the caller's string afterwards shows that the context holds its own copy.
    url[0] = 'X';
    EXPECT_STREQ(hv_gctx->hvt_cfsurl, "https://cloud.example");
    EXPECT_STREQ(hv_gctx->hvt_wgid, "wg");
    EXPECT_STREQ(hv_gctx->hvt_otoken, "secret");
}

TEST_F(Store, FreeClearsTheGlobalAndToleratesAnEmptyContext)
{
    ASSERT_TRUE(hv_ctx_alloc());
    EXPECT_NE(hv_gctx, nullptr);
    hv_ctx_free();
    EXPECT_EQ(hv_gctx, nullptr);
    // Several tests free the context themselves and TearDown frees it again, so a second call has
    // to be harmless.
    hv_ctx_free();  // nothing left to free
}

}  // namespace
