/*
 * Runs the data-path helpers against a real temporary directory tree and checks return codes,
 * files on disk and log lines together. The fixture allocates the global context, derives its
 * paths from the temporary root, then prepares the area folders and descriptors, so a test can use
 * hv_gctx at once. Folder tests build a relative name from two ids and create its levels below one
 * area's descriptor. Marker tests create, look up, parse and duplicate the empty files below
 * mdfs/eidmaps.
 */
#include <cerrno>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "hv_ctx.h"
#include "hv_datafs.h"
#include "hv_logcapture.h"
#include "hv_testutil.h"

namespace fs = std::filesystem;

namespace {

using hvtest::id_from_text;

const cfs_id_t G = id_from_text("abcdef01-0000-4000-8000-000000000001");
// Starts with the same six hex digits as G, so its markers share the folder ab/cd/ef with those of
// G while the group differs.
const cfs_id_t G_SAMELEAF = id_from_text("abcdef99-0000-4000-8000-000000000002");
const cfs_id_t G2 = id_from_text("12345600-0000-4000-8000-000000000003");
const cfs_id_t E1 = id_from_text("11111111-1111-4111-8111-111111111111");
const cfs_id_t E2 = id_from_text("22222222-2222-4222-8222-222222222222");
const cfs_id_t E3 = id_from_text("33333333-3333-4333-8333-333333333333");
const cfs_id_t E4 = id_from_text("44444444-4444-4444-8444-444444444444");

class DataAreas : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the later steps fill in the context allocated here, and the
        // descriptors are opened below the paths set in between.
        ASSERT_TRUE(hv_ctx_alloc());
        ASSERT_EQ(hv_init_path_str_ctx(dir.path().c_str()), 0);
        ASSERT_EQ(hv_init_mkdir_fd_ctx(), 0);
    }
    void TearDown() override { hv_ctx_free(); }
    std::string eidmaps(const std::string &rel) { return dir.path() + "/mdfs/eidmaps/" + rel; }
    hvtest::TempDir dir;
    hvtest::LogCapture log;
};

TEST_F(DataAreas, NamesInEachArea)
{
    char p[HV_DATAPATH_BUFSZ];
    // The name is relative and holds no area, so the one buffer serves all six descriptors below.
    hv_datapath(p, &G, &E1);
    const struct {
        int fd;
        const char *area;
    } areas[] = {{hv_gctx->hvt_dcfs_fd, "dcfs"},
                 {hv_gctx->hvt_blkfs_fd, "blkfs"},
                 {hv_gctx->hvt_trans_fd, "mdfs/transient"},
                 {hv_gctx->hvt_lns_fd, "lns"},
                 {hv_gctx->hvt_sns_fd, "sns"},
                 {hv_gctx->hvt_lf_dcfs_fd, "lost+found/dcfs"}};
    for (const auto &a : areas) {
        ASSERT_EQ(hv_datapath_create_folders(a.fd, p, -1), 0) << a.area;
        EXPECT_TRUE(fs::is_directory(dir.path() + "/" + a.area + "/ab/cd/ef")) << a.area;
        // Again: every level exists already.
        EXPECT_EQ(hv_datapath_create_folders(a.fd, p, -1), 0);
    }
    // The first three bytes of the group id give the folder levels; the leaf is the whole group
    // id, a dot and the entry id. Checking after the loop also shows that creating folders leaves
    // the caller's buffer intact.
    EXPECT_STREQ(p, "ab/cd/ef/abcdef01-0000-4000-8000-000000000001."
                    "11111111-1111-4111-8111-111111111111");
    cfs_id_t g, e;
    hv_datafsname2gid(p, &g);
    hv_datafsname2eid(p, &e);
    EXPECT_EQ(hv_cfs_id_compare(&g, &G), 0);
    EXPECT_EQ(hv_cfs_id_compare(&e, &E1), 0);
}

TEST_F(DataAreas, FailingLevelLogsOneErrorAndReturnsIt)
{
    // The name ab is already taken, which passes as an existing level, so the failure only shows
    // one level down, at ab/cd.
    hvtest::write_file(dir.path() + "/dcfs/ab", "a file where a folder should be");
    char p[HV_DATAPATH_BUFSZ];
    hv_datapath(p, &G, &E1);
    EXPECT_EQ(hv_datapath_create_folders(hv_gctx->hvt_dcfs_fd, p, -1), ENOTDIR);
    EXPECT_EQ(log.count("mkdirat() failed at ab/cd"), 1u) << log.text();
    // Counting every error line shows that no deeper level is tried and logged after the first
    // failure.
    EXPECT_EQ(log.count("ERR:"), 1u);
}

TEST_F(DataAreas, MarkersAreEmptyModeZeroAndIdempotent)
{
    ASSERT_EQ(hv_eidmap_create_entry(&G, &E1, &E2, __FILE__, __LINE__), 0);
    // A marker's leaf is group, dot, previous entry id, colon, current entry id.
    std::string rel = "ab/cd/ef/abcdef01-0000-4000-8000-000000000001."
                      "11111111-1111-4111-8111-111111111111:22222222-2222-4222-8222-222222222222";
    struct stat st;
    ASSERT_EQ(lstat(eidmaps(rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0u);
    ino_t ino = st.st_ino;
    ASSERT_EQ(hv_eidmap_create_entry(&G, &E1, &E2, __FILE__, __LINE__), 0);
    ASSERT_EQ(lstat(eidmaps(rel).c_str(), &st), 0);
    // An unchanged inode shows that the second call kept the existing marker instead of replacing
    // it.
    EXPECT_EQ(st.st_ino, ino);
    EXPECT_EQ(hv_eidmaps_stat(&G, &E1, &E2), 0);

    cfs_id_t g, pv, cur;
    // Skips the nine characters of "ab/cd/ef/", as the parser takes only the leaf.
    std::string leaf = rel.substr(9);
    ASSERT_EQ(hv_eidmaps_extract(leaf.c_str(), &g, &pv, &cur), 0);
    EXPECT_EQ(hv_cfs_id_compare(&g, &G), 0);
    EXPECT_EQ(hv_cfs_id_compare(&pv, &E1), 0);
    EXPECT_EQ(hv_cfs_id_compare(&cur, &E2), 0);
    EXPECT_EQ(hv_eidmaps_extract("not-a-marker", &g, &pv, &cur), EINVAL);
    // The separators and the group are good here; the text around the colon is not a pair of ids.
    EXPECT_EQ(hv_eidmaps_extract("abcdef01-0000-4000-8000-000000000001.x:y", &g, &pv, &cur),
              EINVAL);

    hvtest::LogCapture cap;
    EXPECT_EQ(hv_eidmaps_stat(&G, &E2, &E3), ENOENT);
    EXPECT_EQ(cap.count("ERR:002"), 1u);
    EXPECT_TRUE(cap.has("EIDMAP file " + dir.path() + "/mdfs/eidmaps/ab/cd/ef/"));
}

TEST_F(DataAreas, DuplicateCopiesOnlyMatchingMarkers)
{
    // No leaf folder yet: nothing to copy, 0.
    EXPECT_EQ(hv_eidmap_dup_entry(&G, &E2, &G2, &E4, __FILE__, __LINE__), 0);

    ASSERT_EQ(hv_eidmap_create_entry(&G, &E1, &E2, __FILE__, __LINE__), 0);  // matches
    ASSERT_EQ(hv_eidmap_create_entry(&G, &E3, &E2, __FILE__, __LINE__), 0);  // matches
    ASSERT_EQ(hv_eidmap_create_entry(&G, &E1, &E3, __FILE__, __LINE__), 0);  // other current
    ASSERT_EQ(hv_eidmap_create_entry(&G_SAMELEAF, &E1, &E2, __FILE__, __LINE__), 0);  // other group
    // ENOENT is the expected return even though both matching markers are copied, so the code
    // alone does not tell whether copies were made; the checks below do.
    EXPECT_EQ(hv_eidmap_dup_entry(&G, &E2, &G2, &E4, __FILE__, __LINE__), ENOENT);

    EXPECT_EQ(hv_eidmaps_stat(&G2, &E1, &E4), 0);
    EXPECT_EQ(hv_eidmaps_stat(&G2, &E3, &E4), 0);
    size_t n = 0;
    for (auto &e : fs::directory_iterator(eidmaps("12/34/56")))
        n += e.is_regular_file();
    // A copy keeps the previous id and takes the new group and current id: E1:E2 under G becomes
    // E1:E4 under G2. Two files mean the other two markers were skipped.
    EXPECT_EQ(n, 2u);
}

TEST_F(DataAreas, StageNameUsesTheRunsGeneration)
{
    hv_gctx->hvt_hvgen = 1700000000123ULL;
    char buf[128];
    EXPECT_STREQ(hv_stage_smbopendup_name(buf, sizeof(buf), &G),
                 "smbopendup.abcdef01-0000-4000-8000-000000000001.1700000000123");
    EXPECT_EQ(hv_stage_stat("absent"), ENOENT);
    hvtest::write_file(dir.path() + "/mdfs/stage/there", "");
    EXPECT_EQ(hv_stage_stat("there"), 0);
}

TEST_F(DataAreas, LeafCheckReportsUnexpectedSiblings)
{
    char p[HV_DATAPATH_BUFSZ];
    hv_datapath(p, &G, &E1);
    ASSERT_EQ(hv_datapath_create_folders(hv_gctx->hvt_dcfs_fd, p, -1), 0);
    hvtest::write_file(dir.path() + "/dcfs/" + p, "");
    // Same group, other entry: both files lie in ab/cd/ef, which makes E1's file the sibling of
    // the name passed below.
    hv_datapath(p, &G, &E2);
    hvtest::write_file(dir.path() + "/dcfs/" + p, "");
    hvtest::LogCapture cap;
    // The sibling is only reported in the log; the call still returns 0.
    EXPECT_EQ(hv_datapath_create_folders(hv_gctx->hvt_dcfs_fd, p, 1), 0);
    EXPECT_EQ(cap.count("Another file with same gid"), 1u);
}

}  // namespace
