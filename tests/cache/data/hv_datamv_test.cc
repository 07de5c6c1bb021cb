/*
 * Moves data files between the transient, local and cached areas and checks that the data, its
 * markers, its attribute object and its recovery record arrive together. Each test puts a file
 * under one pair of ids, calls a move, and looks for it under the new pair by inode or content.
 * The host callbacks keep the recovery record in an extended attribute, so it stays with the inode
 * whichever name is used. Interrupted moves are simulated with armed crash points and then run
 * again.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hv_attrfs.h"
#include "hv_bmap.h"
#include "hv_bmap_region.h"
#include "hv_ctx.h"
#include "hv_datafs.h"
#include "hv_datamv.h"
#include "hv_datastat.h"
#include "hv_host.h"
#include "hv_logcapture.h"
#include "hv_testutil.h"
#include "ov_fault.h"

namespace fs = std::filesystem;

namespace {

using hvtest::id_from_text;

const cfs_id_t OG = id_from_text("a0000000-0000-4000-8000-00000000000a");  // local group
const cfs_id_t OE = id_from_text("a0000000-0000-4000-8000-00000000000b");
const cfs_id_t NG = id_from_text("b0000000-0000-4000-8000-00000000000a");  // cloud-assigned
const cfs_id_t NE = id_from_text("b0000000-0000-4000-8000-00000000000b");
const cfs_id_t X2 = id_from_text("c0000000-0000-4000-8000-00000000000c");

// A host that keeps the record in the file's own attribute (as the recovery
// program does), so it follows the inode through renames and links.
struct Stored {
    // Fixed-size members without pointers let the whole struct be written to the attribute as raw
    // bytes. Paths longer than 199 characters are cut.
    cfs_id_t gid, eid;
    char path[200];
};
// Returns 0 or an errno value; a file without the attribute gives ENODATA, which
// ExistenceAndRecords relies on. The path is a heap copy that belongs to the record and is
// released with it by hv_rcvry_free_xattr.
int get_cb(const char *path, hv_rcvry_xattr_t *x)
{
    Stored s;
    if (getxattr(path, HV_RCVRY_XATTR_NAME, &s, sizeof(s)) != (ssize_t)sizeof(s))
        return errno ? errno : EINVAL;
    x->rcvry_gid = s.gid;
    x->rcvry_eid = s.eid;
    x->rcvry_path = strdup(s.path);
    return 0;
}
int set_cb(const char *path, hv_rcvry_xattr_t *x)
{
    // Zeroed first, so the unused tail of the path is written as zeros and not as stack contents.
    Stored s{};
    s.gid = x->rcvry_gid;
    s.eid = x->rcvry_eid;
    snprintf(s.path, sizeof(s.path), "%s", x->rcvry_path ? x->rcvry_path : "");
    // Flags of 0 create the attribute or replace an existing one, so a record can be rewritten in
    // place.
    return setxattr(path, HV_RCVRY_XATTR_NAME, &s, sizeof(s), 0) == 0 ? 0 : errno;
}

class Moves : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(hv_ctx_alloc());
        ASSERT_EQ(hv_init_path_str_ctx(dir.path().c_str()), 0);
        ASSERT_EQ(hv_init_mkdir_fd_ctx(), 0);
        ASSERT_EQ(hv_bmap_init(), 0);
        // The move code reaches recovery records through this global table, so both callbacks must
        // be in place before a test calls a move.
        hv_host.HvGetRcvryXattr = get_cb;
        hv_host.HvSetRcvryXattr = set_cb;
    }
    void TearDown() override
    {
        // Armed faults and host callbacks are global and would leak into the next test. The
        // context goes last, after the bitmap code has shut down.
        ov_fault_reset();
        hv_host_reset();
        hv_bmap_deinit(false);
        hv_ctx_free();
    }
    std::string name(const cfs_id_t &g, const cfs_id_t &e)
    {
        char p[HV_DATAPATH_BUFSZ];
        // The returned buffer is local; converting it to a string copies the text before the
        // buffer goes away.
        return hv_datapath(p, &g, &e);
    }
    // Area and descriptor must name the same area, because the folders are made through the
    // descriptor and the file through the full path. Returns that full path.
    std::string put(const char *area, int fd, const cfs_id_t &g, const cfs_id_t &e,
                    const std::string &data)
    {
        std::string n = name(g, e);
        EXPECT_EQ(hv_datapath_create_folders(fd, n.c_str(), -1), 0);
        std::string full = dir.path() + "/" + area + "/" + n;
        hvtest::write_file(full, data);
        return full;
    }
    // A missing file gives 0, so comparing with a recorded inode then fails instead of stopping
    // the test.
    ino_t ino(const std::string &p)
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // The tests use extended attributes and hard links below this root, so its file system has to
    // support both.
    hvtest::TempDir dir{hvtest::tmpfs_base()};
    hvtest::LogCapture log;
};

TEST_F(Moves, PushedUploadMovesToItsCloudName)
{
    std::string src = put("mdfs/transient", hv_gctx->hvt_trans_fd, OG, OE, "data");
    ino_t before = ino(src);
    int afd;
    // Gives the old group an attribute object, so that the check on the new group below proves it
    // was carried over.
    ASSERT_EQ(hv_openattrs_object(&OG, O_RDWR | O_CREAT, &afd), 0);
    close(afd);

    ASSERT_EQ(hv_datafs_mv_file(&OG, &OE, &NG, &NE, true, false, hv_gctx->hvt_dcfs_fd), 0);
    std::string dst = dir.path() + "/dcfs/" + name(NG, NE);
    // The same inode means the file was renamed, not copied.
    EXPECT_EQ(ino(dst), before);
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(hv_eidmaps_stat(&NG, &OE, &NE), 0);  // marker under the new group
    EXPECT_EQ(hv_attrfs_stat(&NG), 0);
    // This call answers 1 for done and 0 for not done, unlike the neighbouring calls, where 0
    // means success.
    EXPECT_EQ(hv_is_datafs_mv_done(&OG, &OE, &NG, &NE, true, hv_gctx->hvt_dcfs_fd), 1);

    // A second run finds no source: the Part's message, ENOENT, and the
    // completed-move test tells the caller it was done.
    hvtest::LogCapture cap;
    EXPECT_EQ(hv_datafs_mv_file(&OG, &OE, &NG, &NE, true, false, hv_gctx->hvt_dcfs_fd), ENOENT);
    EXPECT_TRUE(cap.has("Renaming transient path " + name(OG, OE) + " to DCFS/BLKFS path"));
    EXPECT_EQ(ino(dst), before);
}

TEST_F(Moves, WithoutMoveTheTransientFileIsDropped)
{
    std::string src = put("mdfs/transient", hv_gctx->hvt_trans_fd, OG, OE, "data");
    // The first flag is false: the transient file is removed and nothing is placed in the target
    // area.
    ASSERT_EQ(hv_datafs_mv_file(&OG, &OE, &NG, &NE, false, false, hv_gctx->hvt_dcfs_fd), 0);
    EXPECT_FALSE(fs::exists(src));
    EXPECT_FALSE(fs::exists(dir.path() + "/dcfs/" + name(NG, NE)));
    EXPECT_EQ(hv_is_datafs_mv_done(&OG, &OE, &NG, &NE, false, hv_gctx->hvt_dcfs_fd), 1);
    // Whether a move counts as done depends on the flag. With no source and no target file, it is
    // done for false but not for true.
    EXPECT_EQ(hv_is_datafs_mv_done(&OG, &OE, &NG, &NE, true, hv_gctx->hvt_dcfs_fd), 0);
}

TEST_F(Moves, DeltaUploadRenamesWithinTheGroup)
{
    std::string src = put("mdfs/smbtransient", hv_gctx->hvt_smbtrans_fd, OG, OE, "delta");
    // The last flag makes the source the smbtransient area. The group stays the same, so only the
    // entry id in the name changes.
    ASSERT_EQ(hv_datafs_mv_file(&OG, &OE, &OG, &NE, true, true, hv_gctx->hvt_dcfs_fd), 0);
    EXPECT_EQ(hvtest::read_file(dir.path() + "/dcfs/" + name(OG, NE)), "delta");
    EXPECT_EQ(hv_eidmaps_stat(&OG, &OE, &NE), 0);
}

TEST_F(Moves, SecondTransientNameIsRemoved)
{
    std::string src = put("mdfs/transient", hv_gctx->hvt_trans_fd, OG, OE, "linked");
    // The record names the other transient name of the same data.
    hv_rcvry_xattr_t x{};
    // The file is named by OG, but its record says X2. That difference is how the move learns of
    // the second name.
    x.rcvry_gid = X2;
    x.rcvry_eid = OE;
    // The cast is harmless only because set_cb just reads the path; this stack record must not go
    // to hv_rcvry_free_xattr.
    x.rcvry_path = (char *)"/a";
    ASSERT_EQ(set_cb(src.c_str(), &x), 0);
    std::string second = dir.path() + "/mdfs/transient/" + name(X2, OE);
    // X2 starts with c0 and OG with a0, so the second name needs folders of its own before the
    // link can be made.
    ASSERT_EQ(hv_datapath_create_folders(hv_gctx->hvt_trans_fd, name(X2, OE).c_str(), -1), 0);
    ASSERT_EQ(link(src.c_str(), second.c_str()), 0);

    ASSERT_EQ(hv_datafs_mv_file(&OG, &OE, &NG, &NE, true, false, hv_gctx->hvt_dcfs_fd), 0);
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(log.has("Unlinked transient link " + name(X2, OE)));
    EXPECT_EQ(hvtest::read_file(dir.path() + "/dcfs/" + name(NG, NE)), "linked");
}

TEST_F(Moves, CrashBetweenStepsNeverLosesTheData)
{
    for (int stop = 1; stop <= 4; stop++) {
        SCOPED_TRACE("stopped before step " + std::to_string(stop));
        // The completed run at the end of each round took the source away, so every round needs a
        // new one.
        std::string src = put("mdfs/transient", hv_gctx->hvt_trans_fd, OG, OE, "precious");
        // Step numbers start at 1 and the array at 0: stopping before step 1 arms element 0,
        // before step 4 element 3.
        ov_crash_arm(hv_datafs_mv_crash_points[stop - 1], EINTR);
        EXPECT_EQ(hv_datafs_mv_file(&OG, &OE, &NG, &NE, true, false, hv_gctx->hvt_dcfs_fd), EINTR);
        // The crash point has to be disarmed, or the repeated move below could stop there again.
        ov_fault_reset();
        // The data is still in the transient area, and the move is not done.
        EXPECT_EQ(hvtest::read_file(src), "precious");
        EXPECT_EQ(hv_is_datafs_mv_done(&OG, &OE, &NG, &NE, true, hv_gctx->hvt_dcfs_fd), 0);
        // Running the move again completes it.
        ASSERT_EQ(hv_datafs_mv_file(&OG, &OE, &NG, &NE, true, false, hv_gctx->hvt_dcfs_fd), 0);
        EXPECT_EQ(hvtest::read_file(dir.path() + "/dcfs/" + name(NG, NE)), "precious");
        EXPECT_EQ(hv_is_datafs_mv_done(&OG, &OE, &NG, &NE, true, hv_gctx->hvt_dcfs_fd), 1);
        // Clears the target so that the next round's "not done" check is not answered by this
        // round's file.
        fs::remove(dir.path() + "/dcfs/" + name(NG, NE));
    }
}

TEST_F(Moves, CachingTypePerArea)
{
    // No bitmap exists for this file yet, and that alone makes it count as full.
    std::string full = put("dcfs", hv_gctx->hvt_dcfs_fd, NG, NE, std::string(100, 'x'));
    ov_u32 ctyp = 99;
    ASSERT_EQ(hv_dcfs_get_ctyp(&NG, &NE, &ctyp), 0);
    EXPECT_EQ(ctyp, (ov_u32)HV_CTYP_FULL);

    void *h = nullptr;
    // The bitmap describes 10 << 20 = 10485760 bytes while the file holds 100. With true passed
    // the type becomes partial; the lost+found file below passes false and gets BFULL.
    ASSERT_EQ(hv_bmap_file_init(full.c_str(), &NG, &NE, &NG, &NE, 10 << 20, 0, true, &h), 0);
    // The handle from init is given back as soon as it is no longer needed; the type is then
    // looked up by ids alone.
    hv_bmap_put_bcentry(h);
    ASSERT_EQ(hv_dcfs_get_ctyp(&NG, &NE, &ctyp), 0);
    EXPECT_EQ(ctyp, (ov_u32)HV_CTYP_PARTIAL);

    std::string lf = put("lost+found/dcfs", hv_gctx->hvt_lf_dcfs_fd, OG, OE, "y");
    ASSERT_EQ(hv_bmap_file_init(lf.c_str(), &OG, &OE, &OG, &OE, 10 << 20, 0, false, &h), 0);
    hv_bmap_put_bcentry(h);
    ASSERT_EQ(hv_lf_dcfs_get_ctyp(&OG, &OE, &ctyp), 0);
    EXPECT_EQ(ctyp, (ov_u32)HV_CTYP_BFULL);

    hvtest::LogCapture cap;
    ctyp = 99;
    EXPECT_EQ(hv_lns_get_ctyp(&OG, &OE, &ctyp), ENOENT);
    // On failure the output is set to 0, so the 99 stored before does not survive.
    EXPECT_EQ(ctyp, 0u);
    EXPECT_TRUE(cap.has("fstat() failed while trying to get caching type information on"));
}

TEST_F(Moves, ExistenceAndRecords)
{
    std::string t = put("mdfs/transient", hv_gctx->hvt_trans_fd, OG, OE, "t");
    ov_u64 inum = 7;
    EXPECT_EQ(hv_dcfs_stat_v2(&OG, &OE, &inum), ENOENT);
    // A miss leaves the inode output alone, unlike the caching type, which is reset.
    EXPECT_EQ(inum, 7u);
    EXPECT_EQ(hv_transient_stat_v2(&OG, &OE, &inum, false), 0);
    EXPECT_EQ(inum, (ov_u64)ino(t));
    // With the record check, a file without a readable record is an error.
    EXPECT_EQ(hv_transient_stat(&OG, &OE, true), ENODATA);
    hv_rcvry_xattr_t x{};
    x.rcvry_gid = OG;
    x.rcvry_eid = OE;
    x.rcvry_path = (char *)"/docs/a.txt";
    ASSERT_EQ(hv_transient_update_xattr(&OG, &OE, &x), 0);
    EXPECT_EQ(hv_transient_stat(&OG, &OE, true), 0);
    hv_rcvry_xattr_t *got = nullptr;
    // The callee allocates the record and the caller must release it with hv_rcvry_free_xattr.
    ASSERT_EQ(hv_transient_get_xattr(&OG, &OE, &got), 0);
    EXPECT_STREQ(got->rcvry_path, "/docs/a.txt");
    hv_rcvry_free_xattr(got);
    for (auto f : {hv_lns_stat, hv_sns_stat})
        EXPECT_EQ(f(&OG, &OE), ENOENT);
}

TEST_F(Moves, AttributeObjects)
{
    int fd = 5;
    hvtest::LogCapture cap;
    EXPECT_EQ(hv_openattrs_object(&OG, O_RDONLY, &fd), ENOENT);
    // A failed open overwrites the descriptor with -1, so a caller cannot go on to use or close a
    // stale number.
    EXPECT_EQ(fd, -1);
    // An absent object is an ordinary answer here, so no error line may appear.
    EXPECT_FALSE(cap.has("ERR:"));
    ASSERT_EQ(hv_openattrs_object(&OG, O_RDWR | O_CREAT, &fd), 0);
    struct stat st;
    fstat(fd, &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // This attribute tags OG's object so that it can be recognised under the new name.
    ASSERT_EQ(fsetxattr(fd, "user.color", "red", 3, 0), 0);
    close(fd);

    // X2 has no attribute object; the move returns 0 and leaves only the stat message.
    EXPECT_EQ(hv_attrfs_mv_file(&X2, &NG), 0);  // nothing to move
    EXPECT_TRUE(cap.has("hv_attrfs_stat: fstat failed on path:"));
    ASSERT_EQ(hv_openattrs_object(&NG, O_RDWR | O_CREAT, &fd), 0);
    close(fd);
    ASSERT_EQ(hv_attrfs_mv_file(&OG, &NG), 0);  // replaces NG's object
    ASSERT_EQ(hv_openattrs_object(&NG, O_RDONLY, &fd), 0);
    char v[8] = {};
    // NG's own object carried no such attribute, so finding it proves that the old object was
    // replaced. The zeroed buffer terminates the three bytes read.
    EXPECT_EQ(fgetxattr(fd, "user.color", v, sizeof(v)), 3);
    EXPECT_STREQ(v, "red");
    close(fd);
    EXPECT_EQ(hv_attrfs_stat(&OG), ENOENT);
}

TEST_F(Moves, LocalNamespaceMoves)
{
    // Out of the local namespace with its markers carried along.
    put("lns", hv_gctx->hvt_lns_fd, OG, OE, "lns data");
    // A marker that ends in the entry about to move: X2 to OE under OG. The move has to turn it
    // into X2 to NE under NG.
    ASSERT_EQ(hv_eidmap_create_entry(&OG, &X2, &OE, __FILE__, __LINE__), 0);
    ASSERT_EQ(hv_lns_mv_file_to_dcfs(&OG, &OE, &NG, &NE), 0);
    EXPECT_EQ(hvtest::read_file(dir.path() + "/dcfs/" + name(NG, NE)), "lns data");
    EXPECT_EQ(hv_eidmaps_stat(&NG, &X2, &NE), 0);
    // Besides the carried marker, the move adds one for its own step from OE to NE.
    EXPECT_EQ(hv_eidmaps_stat(&NG, &OE, &NE), 0);

    // Renamed to a new entry id, with its bitmap and record following.
    std::string full = put("lns", hv_gctx->hvt_lns_fd, OG, OE, "again");
    void *h = nullptr;
    ASSERT_EQ(hv_bmap_file_init(full.c_str(), &OG, &OE, &OG, &OE, 1 << 20, 0, true, &h), 0);
    hv_bmap_put_bcentry(h);
    hv_rcvry_xattr_t x{};
    x.rcvry_gid = OG;
    x.rcvry_eid = OE;
    x.rcvry_path = (char *)"/p";
    ASSERT_EQ(set_cb(full.c_str(), &x), 0);
    // Only the entry id changes in the file name, so the file is found under OG with NE. The new
    // group NG is stored in the bitmap instead, as the check on cg shows.
    ASSERT_EQ(hv_lns_rename_file(&OG, &OE, &NG, &NE, 3), 0);
    std::string nfull = dir.path() + "/lns/" + name(OG, NE);
    ASSERT_TRUE(fs::exists(nfull));
    hv_rcvry_xattr_t *got = nullptr;
    // The record is allocated on the heap because hv_rcvry_free_xattr releases the struct as well
    // as its path.
    ASSERT_EQ(get_cb(nfull.c_str(), (got = (hv_rcvry_xattr_t *)calloc(1, sizeof(*got)))), 0);
    EXPECT_EQ(hv_cfs_id_compare(&got->rcvry_eid, &NE), 0);
    hv_rcvry_free_xattr(got);
    void *nh = nullptr;
    // Reloading by the new path shows that the bitmap is found from the renamed file.
    ASSERT_EQ(hv_bmap_file_reload(nfull.c_str(), &nh), 0);
    cfs_id_t cg = hv_bmap_get_cgid_from_hdl(nh);
    EXPECT_EQ(hv_cfs_id_compare(&cg, &NG), 0);
    hv_bmap_put_bcentry(nh);
    EXPECT_EQ(hv_lns_rename_file(&OG, &NE, &NG, &NE, 3), 0);  // same entry: nothing

    // Into lost+found, recording where it went.
    std::string l = put("lns", hv_gctx->hvt_lns_fd, X2, OE, "lost");
    // The record is reused: entry OE and path "/p" stay as set above, and only the group changes.
    // The move must then replace that path.
    x.rcvry_gid = X2;
    ASSERT_EQ(set_cb(l.c_str(), &x), 0);
    ASSERT_EQ(hv_lns_mv_file_to_lf_dcfs(&X2, &OE, "/lost+found/x"), 0);
    std::string lf = dir.path() + "/lost+found/dcfs/" + name(X2, OE);
    got = (hv_rcvry_xattr_t *)calloc(1, sizeof(*got));
    ASSERT_EQ(get_cb(lf.c_str(), got), 0);
    EXPECT_STREQ(got->rcvry_path, "/lost+found/x");
    hv_rcvry_free_xattr(got);
}

}  // namespace
