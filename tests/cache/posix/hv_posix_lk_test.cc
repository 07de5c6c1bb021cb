// The POSIX layer's lock entry points, each sent to the manager the
// tunables choose, and the attribute-store descriptors of files and folders.
#include <sys/stat.h>
#include <unistd.h>

#include "hv_attrfs.h"
#include "hv_cfflimage.h"
#include "hv_posix_lk.h"
#include "hv_xlm_fixture.h"

using namespace hvxlmtest;

namespace {

// Resumes the search one character past each match, so overlapping matches count too: "aa" in
// "aaa" gives 2.
int occurrences(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

// Saves and restores the oplock tunable and gives the handle pid 4242, which the tests look for in
// the lock state to see that the caller's identity got there. The counting helpers read that state
// inside the callbacks of with() and withx().
class PosixLkTest : public XlmTest {
protected:
    void SetUp() override
    {
        XlmTest::SetUp();
        saved_oplock = hv_smb_oplock;
        vh.vfs_pid = 4242;
        snprintf(vh.vfs_user, sizeof(vh.vfs_user), "%s", "alice");
    }
    void TearDown() override
    {
        hv_smb_oplock = saved_oplock;
        XlmTest::TearDown();
    }
    ov_u32 gfl_locks(const cfs_id_t &g)
    {
        return with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_lkhd.lk_count; });
    }
    ov_u32 xlm_opens(const cfs_id_t &g)
    {
        return withx(g, [](hv_gbuf_t *, hv_xlm_t *x) { return x->xlm_olhd.olh_count; });
    }
    // An empty list answers -1, so the head's lk_next is read as a lock only when the count says
    // there is one.
    ov_s32 first_gfl_pid(const cfs_id_t &g)
    {
        return with(g, [](hv_gbuf_t *, hv_gfl_t *l) {
            return l->gfl_lkhd.lk_count ? l->gfl_lkhd.lk_next->lk_pid : -1;
        });
    }

    vfs_handle_t vh{};
    bool saved_oplock = false;
};

TEST_F(PosixLkTest, LeasesNeedOplocksAndAlwaysGoToTheCloudFileLock)
{
    const cfs_id_t g = mkxfile("l.txt", 1);
    // With oplocks off each of the four types is refused with EINVAL, and the lock list must stay
    // empty.
    hv_smb_oplock = false;
    for (int type : {0, 1, 2, 3})
        EXPECT_EQ(hv_posix_lease(&vh, &g, 5, type, 0), EINVAL) << type;
    EXPECT_EQ(gfl_locks(g), 0u);

    hv_smb_oplock = true;
    // Both settings of the tunable must give the same result. Type 1 raises the lease count to 1
    // and type 2 brings it back to 0, so the second pass starts from the state the first one
    // found.
    for (bool xlm : {false, true}) {
        SCOPED_TRACE(xlm);
        hv_xlm_enabled = xlm;
        ASSERT_EQ(hv_posix_lease(&vh, &g, 5, 1, 0), 0);
        EXPECT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_leasecnt; }), 1u);
        EXPECT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_pid; }), 4242);
        ASSERT_EQ(hv_posix_lease(&vh, &g, 5, 2, 0), 0);
        EXPECT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_leasecnt; }), 0u);
    }
    // No POST reached the server in either pass, not even with hv_xlm_enabled set.
    EXPECT_EQ(xlm_requests("POST", ""), 0);
}

TEST_F(PosixLkTest, ByteRangesAndShareModesGoToTheManagerTheTunableNames)
{
    const cfs_id_t g = mkxfile("r.txt", 1);
    srv->locks().AddKnown(text_of(g));
    // With the tunable off, the byte range and the share mode each add an entry to the gfl list,
    // hence 2, and the xlm side stays empty. With it on, the gfl list stays at 0 while one open
    // and one app appear.
    struct Row {
        bool xlm;
        ov_u32 want_gfl, want_xlm_opens;
        size_t want_xlm_apps;
    } rows[] = {{false, 2, 0, 0}, {true, 0, 1, 1}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.xlm);
        hv_xlm_enabled = r.xlm;
        // The log accumulates over both rows, so each row compares against counts taken before its
        // own calls.
        const int brl_lines = occurrences(log.text(), " usec to get brl");
        const int flock_lines = occurrences(log.text(), " usec to get flock");
        ASSERT_EQ(hv_posix_lock(&vh, &g, 5, HV_XLM_APP_EXCL, 0, 10, 0), 0);
        ASSERT_EQ(hv_posix_flock(&vh, &g, 5, HV_SMB_SHARE_READ, HV_SMB_ACC_READ, 0), 0);
        EXPECT_EQ(gfl_locks(g), r.want_gfl);
        EXPECT_EQ(xlm_opens(g), r.want_xlm_opens);
        EXPECT_EQ(srv->xlm().Apps(text_of(g)).size(), r.want_xlm_apps);
        // Only this row has an entry in the gfl list; in the other one the helper would answer -1.
        if (!r.xlm) {
            EXPECT_EQ(first_gfl_pid(g), 4242);
        }
        EXPECT_EQ(occurrences(log.text(), " usec to get brl"), brl_lines + 1);
        EXPECT_EQ(occurrences(log.text(), " usec to get flock"), flock_lines + 1);

        // Access 0 and share 0 release, without a timing line.
        ASSERT_EQ(hv_posix_flock(&vh, &g, 5, 0, 0, 0), 0);
        EXPECT_EQ(occurrences(log.text(), " usec to get flock"), flock_lines + 1);
        // Undoes the byte-range lock with the same range arguments. Together with the flock
        // release above, it leaves both managers empty for the next row.
        ASSERT_EQ(hv_posix_lock(&vh, &g, 5, HV_XLM_APP_UNLOCK, 0, 10, 0), 0);
        EXPECT_EQ(gfl_locks(g), 0u);
        EXPECT_EQ(xlm_opens(g), 0u);
        EXPECT_TRUE(srv->xlm().Apps(text_of(g)).empty());
    }
}

// Masks off the file type bits, so a regular file's 0100600 compares as 0600.
mode_t mode_of(int fd)
{
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    return st.st_mode & 07777;
}

TEST_F(PosixLkTest, AttributeDescriptorsByHandle)
{
    const cfs_id_t g = mkxfile("x.txt", 1);
    const cfs_id_t unknown = gid_of(99);
    // Three kinds of handle take the same path: a file made by the fixture, a folder marked by
    // fso_isdir, and an id for which this test makes no file.
    hvvfso_t file{}, folder{}, stranger{};
    file.fso_handle = g;
    folder.fso_handle = dir->fb_fid;
    folder.fso_isdir = 1;
    stranger.fso_handle = unknown;
    for (const hvvfso_t *fso : {&file, &folder, &stranger}) {
        SCOPED_TRACE(text_of(fso->fso_handle));
        // Starts at 7 so that the -1 below can only have been written by the call.
        int fd = 7;
        EXPECT_EQ(hv_get_xattrfd_byfso(&vh, fso, &fd, false), ENODATA);
        EXPECT_EQ(fd, -1);
        // The order matters: the lookup above must fail before the object exists, this call
        // creates it, and the last lookup, again without the create flag, must then find it.
        ASSERT_EQ(hv_get_xattrfd_byfso(&vh, fso, &fd, true), 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(mode_of(fd), 0600u);
        close(fd);
        EXPECT_EQ(hv_attrfs_stat(&fso->fso_handle), 0);
        ASSERT_EQ(hv_get_xattrfd_byfso(&vh, fso, &fd, false), 0);
        close(fd);
    }
}

// A handle that still names the file's old group id: the object follows the
// buffer to its current one.
TEST_F(PosixLkTest, AFileHandleUsesItsBuffersCurrentGid)
{
    const cfs_id_t g = mkxfile("y.txt", 1);
    const cfs_id_t old = gid_of(50);
    const cfs_id_t eid = eid_of(1);
    {
        // Maps the old id to the current one in the bucket the old id hashes to. The write lock
        // ends with this block, before the descriptor call runs.
        hv_gmap_bkt_t *b = hv_gmap_hash(&old);
        ov::WriteGuard w(&b->gm_rwlock);
        int slot = 0;
        ASSERT_EQ(hv_addgid2gmbkt(&old, &g, &eid, hv_gctx->hvt_seqno.load() + 1, 1, 0, &slot), 0);
    }
    hvvfso_t file{};
    file.fso_handle = old;
    int fd = -1;
    ASSERT_EQ(hv_get_xattrfd_byfso(&vh, &file, &fd, true), 0);
    close(fd);
    // The object must exist under the current id alone; one stored under the old id would be
    // missed by handles that carry the new one.
    EXPECT_EQ(hv_attrfs_stat(&g), 0);
    EXPECT_EQ(hv_attrfs_stat(&old), ENOENT);
}

// A file is found through its folder's list: its id names the object.
TEST_F(PosixLkTest, AttributeDescriptorOfAFileByPath)
{
    const std::string md = std::string(hv_gctx->hvt_mdfs) + "/d";
    ASSERT_EQ(::mkdir(md.c_str(), 0700), 0);
    hvcfflimage::List l;
    // Record 7 of this hand-written list is X.txt, so the object created through the path must
    // carry cloud_id(7).
    l.name = "D";
    l.records = {hvcfflimage::file("X.txt", 7)};
    const auto img = l.image();
    FILE *f = fopen((md + "/cffl").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(img.data(), 1, img.size(), f), img.size());
    fclose(f);
    const cfs_id_t want = hvcfflimage::cloud_id(7);

    int fd = 7;
    EXPECT_EQ(hv_get_xattrfd_bypath(&vh, "/D/X.txt", &fd, false), ENODATA);
    EXPECT_EQ(fd, -1);
    ASSERT_EQ(hv_get_xattrfd_bypath(&vh, "/D/X.txt", &fd, true), 0) << log.text();
    EXPECT_EQ(mode_of(fd), 0600u);
    close(fd);
    EXPECT_EQ(hv_attrfs_stat(&want), 0);
    // A name the list does not hold: the stat's answer.
    EXPECT_EQ(hv_get_xattrfd_bypath(&vh, "/D/none.txt", &fd, true), ENOENT);
    // The variable still held the number of the descriptor closed above, so the failing call must
    // have reset it.
    EXPECT_EQ(fd, -1);
}

TEST_F(PosixLkTest, AttributeDescriptorOfAFolderByPath)
{
    int fd = 7;
    EXPECT_EQ(hv_get_xattrfd_bypath(&vh, "/D", &fd, false), ENODATA);
    EXPECT_EQ(fd, -1);
    ASSERT_EQ(hv_get_xattrfd_bypath(&vh, "/D", &fd, true), 0);
    EXPECT_EQ(mode_of(fd), 0600u);
    close(fd);
    // For a folder the object is named by the folder's own id.
    EXPECT_EQ(hv_attrfs_stat(&dir->fb_fid), 0);
    EXPECT_EQ(hv_get_xattrfd_bypath(&vh, "relative", &fd, true), EINVAL);
    // A parent the cache does not hold is cached from the cloud first; one
    // the cloud does not have either ends the request with the caching's
    // error.
    host.use_cloud_listing(srv->BaseURL());
    EXPECT_EQ(hv_get_xattrfd_bypath(&vh, "/Nope/x.txt", &fd, true), ENOENT);
    EXPECT_EQ(fd, -1);
    // The request spelled the folder "/Nope"; the log shows the lower-case canonical form.
    EXPECT_TRUE(log.has("hv_posix_open: Parent of /nope/x.txt not cached"));
    EXPECT_TRUE(log.has("no parent for path /nope/x.txt"));
    EXPECT_TRUE(log.has("cannot convert path [relative] to canonical"));
}

}  // namespace
