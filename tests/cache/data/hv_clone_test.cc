#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "hv_bmap.h"
#include "hv_bmap_region.h"
#include "hv_bmap_int.h"
#include "hv_clone.h"
#include "hv_clonesrc.h"
#include "hv_ctx.h"
#include "hv_datafs.h"
#include "hv_datastat.h"
#include "hv_extents.h"
#include "hv_host.h"
#include "hv_logcapture.h"
#include "hv_mimo.h"
#include "hv_rfloc.h"
#include "hv_testhost_data.h"
#include "hv_testutil.h"
#include "hv_tunables.h"
#include "ov_fault.h"
#include "ov_logging_common.h"

namespace fs = std::filesystem;

namespace {

using hvtest::id_from_text;

// G and E name the source file in these tests, and E2 is the entry id a clone usually receives. PV
// is the id that demotion moves a clone to. CG and CE go into the bitmaps as the cloud version, so
// they differ from G and E to reveal a mix-up of the two pairs.
const cfs_id_t G = id_from_text("a0000000-0000-4000-8000-00000000000a");
const cfs_id_t E = id_from_text("a0000000-0000-4000-8000-00000000000b");
const cfs_id_t E2 = id_from_text("a0000000-0000-4000-8000-00000000000c");
const cfs_id_t PV = id_from_text("a0000000-0000-4000-8000-00000000000d");
const cfs_id_t CG = id_from_text("c0000000-0000-4000-8000-00000000000a");
const cfs_id_t CE = id_from_text("c0000000-0000-4000-8000-00000000000b");
constexpr ov_u64 MiB = 1 << 20;
constexpr ov_u64 REG = 4 * MiB;  // the default region size

// Copies the array into offset and length pairs so gtest can compare and print them. A null array
// gives an empty vector, so callers need no check of their own.
std::vector<std::pair<ov_off, ov_size>> ranges(const hv_bmrarray_t *a)
{
    std::vector<std::pair<ov_off, ov_size>> v;
    for (ov_u32 i = 0; a && i < a->bmra_cnt; i++)
        v.emplace_back(a->bmra_arr[i].bmr_off, a->bmra_arr[i].bmr_len);
    return v;
}

// Lists the extents of a file within off and len through a descriptor of its own. The pairs are
// copied out before the array is freed. Failures use EXPECT because a function that returns a
// value cannot use ASSERT.
std::vector<std::pair<ov_off, ov_size>> extents(const std::string &path, ov_off off, ov_size len,
                                                bool coalesce = false)
{
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    hv_bmrarray_t *a = nullptr;
    EXPECT_EQ(hv_mac_get_extent_info(fd, path.c_str(), off, len, &a, coalesce), 0);
    close(fd);
    auto v = ranges(a);
    hv_bmrarray_deinit(a);
    return v;
}

// Writes into an existing file: without O_CREAT a missing path fails, and without O_TRUNC the rest
// of the file, holes included, stays as it was. A failed ASSERT leaves this helper but not the
// test that called it.
void pwrite_fill(const std::string &path, ov_off off, ov_size len, char c)
{
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string buf(len, c);
    ASSERT_EQ(pwrite(fd, buf.data(), len, off), (ssize_t)len);
    close(fd);
}

// The identifiers in the bitmap headers on disk (the file must not be cached).
std::pair<cfs_id_t, cfs_id_t> ids_on_disk(const std::string &path)
{
    // Both ids start as zeros, so after a failed reload the caller compares zeros with real ids
    // and fails too, instead of reading garbage.
    void *h = nullptr;
    cfs_id_t g{}, e{};
    EXPECT_EQ(hv_bmap_file_reload_v2(path.c_str(), &h, &g, &e), 0) << path;
    hv_bmap_put_bcentry(h);
    return {g, e};
}

// The compare function returns 0 for equal ids, so this turns it into a plain yes or no.
bool same(const cfs_id_t &a, const cfs_id_t &b) { return hv_cfs_id_compare(&a, &b) == 0; }

// ---- extent listing -----------------------------------------------------------

class Extents : public ::testing::Test {
protected:
    // Has to stay above path, because members are initialised in order of declaration and path is
    // built from dir.
    hvtest::TempDir dir{hvtest::tmpfs_base()};
    std::string path = dir.path() + "/f";
    void SetUp() override
    {
        hvtest::write_file(path, "");
        // Growing the file with truncate writes no data, so each test starts with a single 4 MiB
        // hole.
        ASSERT_EQ(truncate(path.c_str(), 4 * MiB), 0);
    }
};

// A file that is all hole is a success with no ranges, not an error. The logged range is in bytes:
// 4 MiB is 4194304.
TEST_F(Extents, HoleGivesAnEmptyArray)
{
    hvtest::LogCapture log;
    EXPECT_TRUE(extents(path, 0, 4 * MiB).empty());
    EXPECT_TRUE(log.has("Getting extent information for " + path + " in range 0:4194304"));
}

TEST_F(Extents, WrittenRangeIsClippedToTheRequest)
{
    // The data covers 64 KiB to 320 KiB. A request for 50 KiB at 100 KiB lies inside it, so the
    // answer is the request itself, while a request for the whole file gives the written run.
    pwrite_fill(path, 64 * 1024, 256 * 1024, 'x');
    using V = std::vector<std::pair<ov_off, ov_size>>;
    EXPECT_EQ(extents(path, 100 * 1024, 50 * 1024), (V{{100 * 1024, 50 * 1024}}));
    EXPECT_EQ(extents(path, 0, 4 * MiB), (V{{64 * 1024, 256 * 1024}}));
}

// The first run ends at 64 KiB and the second starts at 1 MiB. Coalescing joins ranges that touch
// but must not bridge a hole, so both settings give the same two ranges.
TEST_F(Extents, SeparateRunsStaySeparateEvenWhenCoalesced)
{
    pwrite_fill(path, 0, 64 * 1024, 'a');
    pwrite_fill(path, 1 * MiB, 64 * 1024, 'b');
    using V = std::vector<std::pair<ov_off, ov_size>>;
    V want{{0, 64 * 1024}, {1 * MiB, 64 * 1024}};
    EXPECT_EQ(extents(path, 0, 4 * MiB, false), want);
    EXPECT_EQ(extents(path, 0, 4 * MiB, true), want);
}

TEST_F(Extents, AdjacentRunsBecomeOneWhenCoalesced)
{
    // A file system reports maximal runs, so adjacency is shown on the range
    // array the listing fills, with the addition it uses.
    hv_bmrarray_t *a = hv_bmrarray_init();
    ASSERT_NE(a, nullptr);
    // The first range ends at 4096, exactly where the second begins, so with the last argument
    // true they merge into one range of 8192 bytes at offset 0.
    hv_bmrarray_add_range(a, 0, 4096, true);
    hv_bmrarray_add_range(a, 4096, 4096, true);
    EXPECT_EQ(ranges(a), (std::vector<std::pair<ov_off, ov_size>>{{0, 8192}}));
    hv_bmrarray_deinit(a);
}

// ---- fixture with a store -------------------------------------------------------

struct Rec {
    cfs_id_t eid, pveid;
};
// Stands in for the host's reader of the recovery record, which set_cb stores as the raw bytes of
// a Rec. Any size other than that of a Rec counts as failure. The result is an errno value, with 0
// for success, not the -1 of getxattr.
int get_cb(const char *path, hv_rcvry_xattr_t *x)
{
    Rec r;
    if (getxattr(path, HV_RCVRY_XATTR_NAME, &r, sizeof(r)) != (ssize_t)sizeof(r))
        return errno ? errno : EINVAL;
    x->rcvry_eid = r.eid;
    x->rcvry_pveid = r.pveid;
    return 0;
}
// Flag 0 lets setxattr create the attribute or replace an existing one, which a test needs when a
// clone that already has a record gets a new one.
int set_cb(const char *path, hv_rcvry_xattr_t *x)
{
    Rec r{x->rcvry_eid, x->rcvry_pveid};
    return setxattr(path, HV_RCVRY_XATTR_NAME, &r, sizeof(r), 0) == 0 ? 0 : errno;
}

// Fixture with a working engine context over a temporary directory, plus one file buffer gb for
// the clone, one folder buffer fb and one change m with its path in cfp. Tests adjust the flags,
// states and transaction ids on these before calling the clone functions.
class Clones : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The context comes first: the paths, the folder descriptors and the generation are all
        // stored in it, and the later steps work on top of them.
        ASSERT_TRUE(hv_ctx_alloc());
        ASSERT_EQ(hv_init_path_str_ctx(dir.path().c_str()), 0);
        ASSERT_EQ(hv_init_mkdir_fd_ctx(), 0);
        hv_gctx->hvt_hvgen = 1700000000001ULL;
        ASSERT_EQ(hv_bmap_init(), 0);
        ASSERT_EQ(hv_rfloc_init(), 0);
        hv_host.HvGetRcvryXattr = get_cb;
        hv_host.HvSetRcvryXattr = set_cb;
        // The reference file is written before the CloudData object that is given its path.
        hvtest::write_file(dir.path() + "/reference", "the cloud's bytes");
        cloud = std::make_unique<hvtest::CloudData>(dir.path() + "/reference");
        // The buffers are zeroed raw memory used through a cast, so no constructor runs for them.
        // The atomic flags are therefore constructed in place before their first use.
        gbmem.assign(sizeof(hv_gbuf_t) + 64, 0);
        gb = reinterpret_cast<hv_gbuf_t *>(gbmem.data());
        new (&gb->gb_flags) std::atomic<ov_u32>(0);
        gb->gb_gid = G;
        gb->gb_eid = E;
        // Marks the buffer as having no open descriptor, since the zero left by the memory fill
        // would be a valid one.
        gb->gb_dfd = -1;
        fbmem.assign(sizeof(hv_fbuf_t), 0);
        fb = reinterpret_cast<hv_fbuf_t *>(fbmem.data());
        // An empty change list is a ring whose head node points at itself in both directions. Code
        // that walks the list stops when it is back at the head, so null links would not do.
        hv_mimo_t *h = hv_mimohd_node(&fb->fb_mimo);
        fb->fb_mimo.m_fnext = fb->fb_mimo.m_fprev = h;
        hv_mimo_make_full(&m, &cfp);
        cfp.mp_id = G;
        cfp.mp_rev = E;
        strcpy(cfp.mp_name, "report.doc");
    }
    // Undoes SetUp roughly in reverse. The bitmap handle goes back while the bitmap cache still
    // exists, and the context is freed last because the other parts were set up on top of it.
    void TearDown() override
    {
        // Tests that put the handle back themselves set this to null, otherwise the reference
        // would be dropped twice.
        if (gb->gb_bmhdl)
            hv_bmap_put_bcentry(gb->gb_bmhdl);
        ov_fault_reset();
        cloud.reset();
        hv_host_reset();
        hv_rfloc_deinit();
        hv_bmap_deinit(false);
        hv_ctx_free();
    }
    // Gives the path of a data file relative to its area. The text is built in a local buffer and
    // returned as a string, so the caller owns it; in() puts the area in front.
    static std::string dp(const cfs_id_t &g, const cfs_id_t &e)
    {
        char p[HV_DATAPATH_BUFSZ];
        return hv_datapath(p, &g, &e);
    }
    std::string in(const char *area, const std::string &d) { return std::string(area) + "/" + d; }
    // A data file of `size` bytes in an area, its folders made.
    std::string put(const char *area, int fd, const std::string &d, ov_u64 size)
    {
        // The folders are made relative to fd and the file is opened by its full path, so fd and
        // area must denote the same directory.
        EXPECT_EQ(hv_datapath_create_folders(fd, d.c_str(), -1), 0);
        std::string full = in(area, d);
        hvtest::write_file(full, "");
        EXPECT_EQ(truncate(full.c_str(), (off_t)size), 0);
        return full;
    }
    // Bitmaps over the file: the given regions resident (and written with
    // data), the given regions dirty.
    void bitmaps(const std::string &full, const cfs_id_t &g, const cfs_id_t &e, ov_u64 size,
                 bool partial, std::vector<int> resident, std::vector<int> dirty)
    {
        // The data is written along with the resident bits so that the bitmaps and the file agree.
        // Handle and file are separate here: marking a region changes no file data.
        void *h = nullptr;
        ASSERT_EQ(hv_bmap_file_init(full.c_str(), &g, &e, &CG, &CE, size, 0, partial, &h), 0);
        for (int r : resident) {
            // The last region may be cut short by the end of the file. With size 10 MiB, region 2
            // starts at 8 MiB and gets 2 MiB of data, though the bit set below still covers the
            // region in full. The fill letter follows the region number, so region 1 holds 'b'.
            ov_u64 len = std::min<ov_u64>(REG, size - r * REG);
            pwrite_fill(full, r * REG, len, (char)('a' + r));
            ASSERT_EQ(hv_bmap_set_rregion(h, r * REG, REG), 0);
        }
        // Only bits are set for dirty regions, no data is written. A region may be dirty here
        // without being resident, which one of the copy tests relies on.
        for (int r : dirty)
            ASSERT_EQ(hv_bmap_set_dregion(h, r * REG, REG), 0);
        // Puts the handle back so that a later reload or move does not find a reference still held
        // by this helper.
        ASSERT_EQ(hv_bmap_put_bcentry(h), 0);
    }
    // Returns 0 when the file cannot be examined. Tests compare inode numbers before and after a
    // call: an equal number shows that the file was renamed and not copied.
    ino_t ino(const std::string &p)
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    hvtest::TempDir dir{hvtest::tmpfs_base()};
    std::vector<unsigned char> gbmem, fbmem;
    hv_gbuf_t *gb = nullptr;
    hv_fbuf_t *fb = nullptr;
    hv_mimo_t m{};
    cfs_path_t cfp{};
    std::unique_ptr<hvtest::CloudData> cloud;
};

// ---- source disposition -----------------------------------------------------------

TEST_F(Clones, SourceDisposition)
{
    // One row of the table: the change and its location going in, how the host answers a caching
    // request, and what the disposition must report.
    struct Case {
        const char *what;
        ov_u32 state, flags, ctyp;
        ov_u64 utxid, cdone;
        hv_rfloc_t loc;  // INVALID: none in the table
        int cache_rc;
        ov_u32 cache_ctyp;
        int want_rc;
        const char *area;  // csrc_descr; null when nothing is filled
        const char *strat;
        ov_u32 want_ctyp;
        bool downloaded;
        const char *logarea;
    };
    // With utxid 10 and cdone 5 the change is still pending; with 5 and 5 it is completed. The
    // moved-in rows show the effect: pending at DCFS gives a move from dcfs, while the completed
    // row with the same flags and location gives a copy from lns. Where a download happens, a
    // pending change of type 1 or 2 keeps its own type in state 3, even if the host answers with
    // another one.
    const Case cases[] = {
        {"moved-in DCFS, state 1", 1, 0x400, 2, 10, 5, HV_RFLOC_DCFS, 0, 0, 0, "dcfs", "move", 2,
         false, "DCFS"},
        {"moved-in DCFS, state 3", 3, 0x400, 3, 10, 5, HV_RFLOC_DCFS, 0, 0, 0, "dcfs", "move", 3,
         false, "DCFS"},
        {"moved-in DCFS, state 5", 5, 0x400, 1, 10, 5, HV_RFLOC_DCFS, 0, 0, 0, "dcfs", "move", 2,
         false, "DCFS"},
        {"moved-in BLKFS", 5, 0x400, 2, 10, 5, HV_RFLOC_BLKFS, 0, 0, 0, "blkfs", "move", 1, false,
         "BLKFS"},
        {"moved-in, completed", 5, 0x400, 2, 5, 5, HV_RFLOC_DCFS, 0, 0, 0, "lns", "copy", 2, false,
         "LNS"},
        {"state 1", 1, 0, 0, 10, 5, HV_RFLOC_INVALID, 0, 3, 0, "transient", "copy", 2, false,
         "transient"},
        {"state 2 partial", 2, 0, 1, 10, 5, HV_RFLOC_INVALID, 0, 3, 0, "transient", "copy", 1,
         false, "transient"},
        {"state 4 full", 4, 0x10, 3, 10, 5, HV_RFLOC_INVALID, 0, 3, 0, "transient", "copy", 3,
         false, "transient"},
        {"LNS flags", 1, 0x80000 | 0x400000 | 0x400, 0, 10, 5, HV_RFLOC_INVALID, 0, 0, 0, "lns",
         "copy", 2, false, "LNS"},
        {"state 5", 5, 0, 0, 10, 5, HV_RFLOC_INVALID, 0, 0, 0, "lns", "copy", 2, false, "LNS"},
        {"from the list, partial", 5, 0x10, 2, 10, 5, HV_RFLOC_INVALID, 0, 1, 0, "blkfs", "move", 1,
         true, "BLKFS"},
        {"from the list, full", 3, 0x10, 2, 10, 5, HV_RFLOC_INVALID, 0, 3, 0, "dcfs", "move", 3,
         true, "DCFS"},
        {"state 3 live DCFS", 3, 0, 2, 5, 5, HV_RFLOC_DCFS, 0, 0, 0, "dcfs", "move", 2, false,
         "DCFS"},
        {"state 3 live partial", 3, 0, 1, 5, 5, HV_RFLOC_BLKFS, 0, 0, 0, "blkfs", "move", 1, false,
         "BLKFS"},
        {"state 3 lost", 3, 0, 2, 5, 5, HV_RFLOC_OBJECT_LOST, 0, 1, 0, "blkfs", "move", 1, true,
         "BLKFS"},
        {"state 3 ctyp 0", 3, 0, 0, 5, 5, HV_RFLOC_DCFS, 0, 3, 0, "dcfs", "move", 3, true, "DCFS"},
        {"state 3 pending, own type", 3, 0, 1, 10, 5, HV_RFLOC_INVALID, 0, 3, 0, "blkfs", "move", 1,
         true, "BLKFS"},
        {"state 3 pending, full", 3, 0, 2, 10, 5, HV_RFLOC_INVALID, 0, 1, 0, "dcfs", "move", 2,
         true, "DCFS"},
        {"caching fails", 3, 0, 0, 5, 5, HV_RFLOC_INVALID, ENOENT, 0, ENOENT, nullptr, nullptr, 0,
         false, nullptr},
    };
    // The debug level is global, so the old value is kept and put back after the loop.
    const ov_s32 saved = ov_debug;
    ov_debug = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh table for each row, so that a location added by an earlier row cannot decide a
        // later one.
        hv_rfloc_deinit();
        ASSERT_EQ(hv_rfloc_init(), 0);
        if (c.loc != HV_RFLOC_INVALID) {
            ASSERT_EQ(hv_rfloc_add(&G, &E, c.loc, 1, __FILE_NAME__, __LINE__), 0);
        }
        // The host answers as the case says; a PARTIAL answer is a BLKFS file
        // made with block caching on.
        fs::remove(in(hv_gctx->hvt_dcfs, dp(G, E)));
        // Clearing both areas also matters for the check further down, which takes a file in blkfs
        // as proof that caching took place in this row.
        fs::remove(in(hv_gctx->hvt_blkfs, dp(G, E)));
        cloud->reset_counts();
        cloud->all_result = c.cache_rc == ENOENT ? 5 : c.cache_rc;
        cloud->all_by_region = c.cache_ctyp == 2;
        hv_bcache_enabled = hv_eos_diffsync_enabled = c.cache_ctyp == 1;
        // The limit lies below the 8 MiB given as the file size, so size does not rule out block
        // caching and the two switches alone decide.
        hv_bcache_min_filesize = 1 * MiB;
        cfp.mp_size = 8 * MiB;
        cfp.mp_checksum.ck_version = 4;
        m.m_state = c.state;
        m.m_flags = c.flags;
        m.m_ctyp = c.ctyp;
        m.m_utxid = c.utxid;
        fb->fb_cdonetxid = c.cdone;
        hv_clonesrc_t csrc{};
        // A marker value: when caching fails the call must leave the source description alone, and
        // 77 must still be there. Likewise dl starts as true so that a false result has to be
        // written by the call.
        csrc.csrc_ctyp = 77;
        bool dl = true;
        hvtest::LogCapture log;
        EXPECT_EQ(hv_clone_srcdisp(fb, "/a/report.doc", &m, &dl, &csrc, 3), c.want_rc);
        EXPECT_EQ(dl, c.downloaded);
        // A full download shows up as a call to the cloud, a block-cached file as a file in blkfs,
        // so either one counts as an attempt to cache.
        const bool cached = cloud->all_calls() > 0 || fs::exists(in(hv_gctx->hvt_blkfs, dp(G, E)));
        // The failing row reports no download but must still have tried, hence the second
        // condition.
        EXPECT_EQ(cached, c.downloaded || c.cache_rc != 0);
        // A row without an area is the failure case: nothing is filled in, and the remaining
        // checks would read a null description.
        if (!c.area) {
            EXPECT_EQ(csrc.csrc_ctyp, 77u);
            EXPECT_EQ(csrc.csrc_descr, nullptr);
            EXPECT_TRUE(log.has("Failed to cache the file /a/report.doc"));
            continue;
        }
        ASSERT_NE(csrc.csrc_descr, nullptr);
        EXPECT_STREQ(csrc.csrc_descr, c.area);
        EXPECT_STREQ(csrc.csrc_stratg.strat_nm, c.strat);
        EXPECT_EQ(csrc.csrc_ctyp, c.want_ctyp);
        EXPECT_TRUE(log.has(std::string("Clone source for report.doc: ") + c.logarea + ", "))
            << log.text();
        EXPECT_TRUE(log.has("ctx: 3"));
        // Base and descriptor come from the same area of the engine context.
        if (strcmp(c.area, "dcfs") == 0) {
            EXPECT_EQ(csrc.csrc_basefd, hv_gctx->hvt_dcfs_fd);
            EXPECT_EQ(csrc.csrc_base, hv_gctx->hvt_dcfs);
        } else if (strcmp(c.area, "blkfs") == 0) {
            EXPECT_EQ(csrc.csrc_basefd, hv_gctx->hvt_blkfs_fd);
            EXPECT_EQ(csrc.csrc_base, hv_gctx->hvt_blkfs);
        } else if (strcmp(c.area, "lns") == 0) {
            EXPECT_EQ(csrc.csrc_basefd, hv_gctx->hvt_lns_fd);
        } else {
            EXPECT_EQ(csrc.csrc_basefd, hv_gctx->hvt_trans_fd);
        }
    }
    ov_debug = saved;
    // These switches are global too, so they are set back for the tests that follow.
    hv_bcache_enabled = hv_eos_diffsync_enabled = false;
    hv_bcache_min_filesize = 1ULL << 30;
}

TEST_F(Clones, DivergedChangeChoosesLNSWithoutDownload)
{
    // Two changes of the folder carry the entry id under different groups.
    hv_mimo_t other{};
    // The second change has the same mp_rev as m but a different mp_id, which is what makes the
    // two diverge.
    cfs_path_t ocfp{};
    hv_mimo_make_full(&other, &ocfp);
    ocfp.mp_id = CG;
    ocfp.mp_rev = E;
    hv_mimo_t *h = hv_mimohd_node(&fb->fb_mimo);
    // Links the ring head, m, other and back to head by hand. Both directions must be complete, as
    // the list may be walked either way.
    m.m_fprev = h, m.m_fnext = &other;
    other.m_fprev = &m, other.m_fnext = h;
    h->m_fnext = &m, h->m_fprev = &other;
    // State, type and transaction ids equal those of the row "state 3 pending, full" above, which
    // downloads into dcfs. The second change in the list is what turns the answer into lns without
    // a call to the cloud.
    m.m_state = 3;
    m.m_ctyp = 2;
    m.m_utxid = 10;
    fb->fb_cdonetxid = 5;
    hv_clonesrc_t csrc{};
    bool dl = true;
    EXPECT_EQ(hv_clone_srcdisp(fb, "/a/report.doc", &m, &dl, &csrc, 0), 0);
    EXPECT_STREQ(csrc.csrc_descr, "lns");
    EXPECT_FALSE(dl);
    EXPECT_EQ(cloud->all_calls(), 0);
    EXPECT_FALSE(fs::exists(in(hv_gctx->hvt_dcfs, dp(G, E))));
}

TEST_F(Clones, MovedInChangeAtSNSIsFatal)
{
    ASSERT_EQ(hv_rfloc_add(&G, &E, HV_RFLOC_SNS, 1, __FILE_NAME__, __LINE__), 0);
    m.m_state = 3;
    m.m_flags = 0x400;
    m.m_utxid = 10;
    fb->fb_cdonetxid = 5;
    hv_clonesrc_t csrc{};
    // The statement runs in a child process, so sending the log to stderr, where gtest looks for
    // the message, does not affect the parent. The 5 in the message is the numeric value of
    // HV_RFLOC_SNS.
    EXPECT_DEATH(
        {
            ov_logfp = stderr;
            hv_clone_srcdisp(fb, "/a/report.doc", &m, nullptr, &csrc, 0);
        },
        "Invalid data location 5 for pending moved-in file /a/report.doc");
}

// ---- copy -------------------------------------------------------------------------

class Copies : public Clones {
protected:
    // A partial source of 10 MiB in blkfs whose region 1 is resident and
    // dirty; region 0 holds data the bitmaps do not claim.
    std::string make_source(std::vector<int> resident = {1}, ov_u64 size = 10 * MiB)
    {
        // The order matters: bitmaps() fills the resident regions and records them, and the 'z'
        // bytes are added afterwards without a bit. A copy that goes by the file's extents instead
        // of the bitmaps would carry them along.
        std::string src = put(hv_gctx->hvt_blkfs, hv_gctx->hvt_blkfs_fd, dp(G, E), size);
        bitmaps(src, G, E, size, true, resident, {1});
        pwrite_fill(src, 0, 4096, 'z');
        return src;
    }
    // Runs one copy and closes both descriptors, which belong to this helper. O_EXCL makes it fail
    // if the destination exists, so each copy in a test needs a name of its own.
    int copy(const std::string &src, const std::string &dst, int ctx, ov_u32 ctype = 1)
    {
        int sfd = open(src.c_str(), O_RDONLY);
        int dfd = open(dst.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        EXPECT_GE(sfd, 0);
        EXPECT_GE(dfd, 0);
        hv_cloneop_t cop{dfd, dst.c_str(), &dbmid, sfd, src.c_str(), ctype};
        int rc = hv_clone_file(gb, &cop, ctx);
        close(sfd);
        close(dfd);
        return rc;
    }
    // The ids for the destination. The cloud pair is left empty, and the copy is expected to keep
    // the pair from the source in that case.
    hv_bmid_t dbmid{G, E2, {}, {}};
};

TEST_F(Copies, PartialCopyByContext)
{
    // The expected messages and results hold for these settings, so the test stops early if the
    // defaults differ.
    ASSERT_EQ(ov_create_dst_before_clone, 1);
    ASSERT_EQ(ov_native_xattr_copy, 0);
    std::string src = make_source();
    for (int ctx = 0; ctx <= 3; ctx++) {
        SCOPED_TRACE("ctx " + std::to_string(ctx));
        std::string dst = in(hv_gctx->hvt_stage, "stage." + std::to_string(ctx));
        hvtest::LogCapture log;
        ASSERT_EQ(copy(src, dst, ctx), 0);
        EXPECT_TRUE(
            log.has("Copying partialfile " + src + " to " + dst + " as FIOCLONE is not supported"));
        struct stat st;
        ASSERT_EQ(stat(dst.c_str(), &st), 0);
        // The size is that of the source even though data exists only from 4 MiB to 8 MiB; the
        // rest of the destination is a hole.
        EXPECT_EQ((ov_u64)st.st_size, 10 * MiB);
        EXPECT_EQ(extents(dst, 0, 10 * MiB),
                  (std::vector<std::pair<ov_off, ov_size>>{{(ov_off)REG, REG}}));
        std::string data = hvtest::read_file(dst);
        EXPECT_EQ(data.substr(REG, REG), std::string(REG, 'b'));
        // Region 0 of the source starts with 'z' bytes that no bit claims, so zeros here prove
        // that the bitmaps decided what was copied.
        EXPECT_EQ(data.substr(0, 4096), std::string(4096, '\0'));

        // Context 0 is the one that leaves the new handle in gb. It has to go back before the ids
        // are read from disk below, and the null keeps teardown from putting it again.
        if (ctx == 0) {
            ASSERT_NE(gb->gb_bmhdl, nullptr);
            hv_bmap_put_bcentry(gb->gb_bmhdl);
            gb->gb_bmhdl = nullptr;
        } else {
            EXPECT_EQ(gb->gb_bmhdl, nullptr);
        }
        auto [g, e] = ids_on_disk(dst);
        EXPECT_TRUE(same(g, G));
        EXPECT_TRUE(same(e, E2));
        void *h = nullptr;
        ASSERT_EQ(hv_bmap_file_reload(dst.c_str(), &h), 0);
        cfs_id_t cg{}, ce{};
        hv_get_bmid_from_bmaphdl(h, &cg, &ce);  // the cloud version stays the source's
        EXPECT_TRUE(same(cg, CG));
        EXPECT_TRUE(same(ce, CE));
        hv_bmrarray_t *r = nullptr, *d = nullptr;
        ASSERT_EQ(hv_bmap_get_all_rregions(h, &r), 0);
        ASSERT_EQ(hv_bmap_get_all_dregions(h, &d), 0);
        EXPECT_EQ(ranges(r), (std::vector<std::pair<ov_off, ov_size>>{{(ov_off)REG, REG}}));
        // The source has region 1 dirty, yet the dirty bit reaches the destination in context 2
        // alone. The resident bits are carried over in all four.
        EXPECT_EQ(d->bmra_cnt > 0, ctx == 2);
        hv_bmrarray_deinit(r);
        hv_bmrarray_deinit(d);
        hv_bmap_put_bcentry(h);
    }
}

// Region 1 is still dirty in this source but no region is resident. The destination gets the full
// size and stays one hole, so dirty bits alone cause no copying.
TEST_F(Copies, WithoutResidentRangesNothingIsCopied)
{
    std::string src = make_source({});
    std::string dst = in(hv_gctx->hvt_stage, "stage.empty");
    ASSERT_EQ(copy(src, dst, 1), 0);
    struct stat st;
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    EXPECT_EQ((ov_u64)st.st_size, 10 * MiB);
    EXPECT_TRUE(extents(dst, 0, 10 * MiB).empty());
}

TEST_F(Copies, LastRegionPastTheEndOfFileIsNotAShortCopy)
{
    // 5 MiB: region 1 reaches past the end; the copy stops at the end.
    std::string src = make_source({1}, 5 * MiB);
    std::string dst = in(hv_gctx->hvt_stage, "stage.tail");
    ASSERT_EQ(copy(src, dst, 1), 0);
    // The source ends 1 MiB into region 1. Since the text from 4 MiB to the end must equal exactly
    // 1 MiB of 'b', this also proves that the destination ends at 5 MiB.
    EXPECT_EQ(hvtest::read_file(dst).substr(REG), std::string(MiB, 'b'));
}

TEST_F(Copies, SourceShorterThanItsResidentRangesFails)
{
    std::string src = make_source({1});
    // The bitmaps were made for 10 MiB and claim 4 MiB to 8 MiB, but the file now ends at 5 MiB.
    // Unlike the test before, where the bitmaps were made for 5 MiB, the missing 3 MiB are an
    // error and not the normal end of the file.
    ASSERT_EQ(truncate(src.c_str(), 5 * MiB), 0);  // data the bitmaps claim is gone
    std::string dst = in(hv_gctx->hvt_stage, "stage.short");
    hvtest::LogCapture log;
    EXPECT_EQ(copy(src, dst, 1), EIO);
    EXPECT_TRUE(log.has("Could not copy " + src + " to " + dst + " with manual copy"));
    // The failed copy left no handle cached under the destination's id.
    void *h = nullptr;
    // The lookup goes by entry id and inode, so ENOENT means that no entry for the new file stayed
    // in the cache.
    EXPECT_EQ(hv_bmap_get_bcentry(dst.c_str(), &E2, ino(dst), false, &h), ENOENT);
}

TEST_F(Copies, NativeAttributeCopyWithoutNativeCloneFindsNoBitmaps)
{
    // With attribute copying assumed, no bitmaps are transferred; the manual
    // copy then finds none on the destination and stops.
    std::string src = make_source();
    std::string dst = in(hv_gctx->hvt_stage, "stage.native");
    // The setting is global and is switched on just for the copy. It is reset before the checks,
    // so a failed check cannot leave it on.
    ov_native_xattr_copy = 1;
    hvtest::LogCapture log;
    int rc = copy(src, dst, 1);
    ov_native_xattr_copy = 0;
    EXPECT_EQ(rc, ENOATTR);
    EXPECT_TRUE(log.has("Failed to load bitmap handle of " + dst));
}

TEST_F(Copies, FullAndBfullCopiesAreWhole)
{
    // Created empty first to get its folders, then filled with ten bytes. Type 3 has no bitmaps,
    // so the copy leaves no handle in gb.
    std::string src = put(hv_gctx->hvt_dcfs, hv_gctx->hvt_dcfs_fd, dp(G, E), 0);
    hvtest::write_file(src, "whole file");
    std::string dst = in(hv_gctx->hvt_stage, "stage.full");
    hvtest::LogCapture log;
    ASSERT_EQ(copy(src, dst, 0, 3), 0);
    EXPECT_EQ(hvtest::read_file(dst), "whole file");
    EXPECT_TRUE(log.has("Copying full file " + src + " to " + dst +
                        " manually as native copy is is not supported"));
    EXPECT_EQ(gb->gb_bmhdl, nullptr);

    // The length is the smaller of 4 MiB and 10, so this overwrites the ten bytes of "whole file"
    // with 'a' and gives the same file bitmaps for the type 2 copy.
    bitmaps(src, G, E, 10, false, {0}, {});
    std::string dst2 = in(hv_gctx->hvt_stage, "stage.bfull");
    ASSERT_EQ(copy(src, dst2, 0, 2), 0);
    EXPECT_EQ(hvtest::read_file(dst2), std::string(10, 'a'));
    // This handle stays in gb and is put back by teardown.
    ASSERT_NE(gb->gb_bmhdl, nullptr);
}

// ---- move -------------------------------------------------------------------------

TEST_F(Clones, MoveByCachingType)
{
    struct Case {
        ov_u32 ctype;
        bool same_eid;
        ov_u32 flags;
        bool dirty_kept;
    };
    // The source has region 0 dirty for types 1 and 2, but the partial clone alone keeps that bit.
    // Bit 0x20 is expected exactly where a bitmap handle ends up in gb, so type 3 lacks it. The
    // second row moves a file whose clone has the same entry id, where the relative path stays the
    // same and just the area changes.
    const Case cases[] = {
        {1, false, 0x20 | 0x80 | 0x800, true},
        {1, true, 0x20 | 0x80 | 0x800, true},
        {2, false, 0x20 | 0x40 | 0x800, false},
        {3, false, 0x40 | 0x800, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("ctype " + std::to_string(c.ctype) + (c.same_eid ? " same eid" : ""));
        // All rows share one gb, so flags from the row before must not mix with the expected ones.
        gb->gb_flags = 0;
        const bool partial = c.ctype == 1;
        const char *area = partial ? hv_gctx->hvt_blkfs : hv_gctx->hvt_dcfs;
        int afd = partial ? hv_gctx->hvt_blkfs_fd : hv_gctx->hvt_dcfs_fd;
        std::string sp = dp(G, E), cp = dp(G, c.same_eid ? E : E2);
        std::string src = put(area, afd, sp, 10 * MiB);
        // The cached file is read-only, and the clone is expected to come out with mode 0644, so
        // the move has to change the mode as well as the name.
        chmod(src.c_str(), 0444);
        if (c.ctype != 3)
            bitmaps(src, G, E, 10 * MiB, partial, {0}, {0});
        ino_t before = ino(src);
        // The move is told the inode number of the source along with its path.
        hv_moveop_t mop{cp.c_str(), afd, sp.c_str(), (ov_u64)before, c.ctype};
        int fd = -1;
        ASSERT_EQ(hv_clone_file_v2(gb, &mop, &fd), 0);
        std::string clone = in(hv_gctx->hvt_smbtransient, cp);
        // The same inode under the new name, together with the missing source, shows a rename
        // without any copying of data.
        EXPECT_EQ(ino(clone), before);
        EXPECT_FALSE(fs::exists(src));
        EXPECT_EQ(gb->gb_flags.load(), c.flags);
        struct stat st;
        ASSERT_EQ(stat(clone.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
        // The descriptor handed back by a successful move is the caller's to close.
        close(fd);
        if (c.ctype == 3) {
            EXPECT_EQ(gb->gb_bmhdl, nullptr);
            // Removing the clone lets the next row start without a file under a name it may use.
            fs::remove(clone);
            continue;
        }
        ASSERT_NE(gb->gb_bmhdl, nullptr);
        hv_bmrarray_t *d = nullptr;
        ASSERT_EQ(hv_bmap_get_all_dregions(gb->gb_bmhdl, &d), 0);
        EXPECT_EQ(d->bmra_cnt > 0, c.dirty_kept);
        hv_bmrarray_deinit(d);
        // The handle writes to the clone: its maps reach the moved file.
        ASSERT_EQ(hv_bmap_set_dregion(gb->gb_bmhdl, 4 * MiB, 1), 0);
        ASSERT_EQ(hv_bmap_put_bcentry(gb->gb_bmhdl), 0);
        gb->gb_bmhdl = nullptr;
        auto [g, e] = ids_on_disk(clone);
        EXPECT_TRUE(same(g, G));
        EXPECT_TRUE(same(e, c.same_eid ? E : E2));
        void *h = nullptr;
        ASSERT_EQ(hv_bmap_file_reload(clone.c_str(), &h), 0);
        int res = 0;
        // The reloaded handle is asked about the same byte, which shows that the bit was stored
        // with the renamed file and not under the old path.
        ASSERT_EQ(hv_bmap_validate_dregion(h, 4 * MiB, 1, false, true, &res), 0);
        EXPECT_EQ(res, 1);
        hv_bmap_put_bcentry(h);
        fs::remove(clone);
    }
}

TEST_F(Clones, MoveOfAMissingSourceFails)
{
    std::string sp = dp(G, E), cp = dp(G, E2);
    hv_moveop_t mop{cp.c_str(), hv_gctx->hvt_dcfs_fd, sp.c_str(), 1, 3};
    // A marker value: on failure the move must leave the descriptor and the flags of gb untouched.
    // Type 3 is used, so no bitmaps are involved.
    int fd = -7;
    hvtest::LogCapture log;
    EXPECT_EQ(hv_clone_file_v2(gb, &mop, &fd), ENOENT);
    EXPECT_EQ(fd, -7);
    EXPECT_EQ(gb->gb_flags.load(), 0u);
    EXPECT_TRUE(log.has("Failed to move immutable FULL file"));
}

// A move that fails once the bitmap handle was taken and renamed for the
// clone gives the handle back to the cache, named by the source again.
TEST_F(Clones, FailedMoveHandsTheBitmapHandleBack)
{
    std::string sp = dp(G, E), cp = dp(G, E2);
    std::string src = put(hv_gctx->hvt_blkfs, hv_gctx->hvt_blkfs_fd, sp, 10 * MiB);
    chmod(src.c_str(), 0444);
    bitmaps(src, G, E, 10 * MiB, true, {0}, {0});
    ino_t before = ino(src);
    hv_moveop_t mop{cp.c_str(), hv_gctx->hvt_blkfs_fd, sp.c_str(), (ov_u64)before, 1};
    int fd = -7;
    // The fault makes the rename fail with EIO, after the handle has already been changed to the
    // clone's path and id. That is the state the move has to undo.
    ov_fault_fail(OV_FAULT_RENAME, 1, EIO);
    EXPECT_EQ(hv_clone_file_v2(gb, &mop, &fd), EIO);
    ov_fault_reset();
    EXPECT_EQ(fd, -7);
    EXPECT_EQ(gb->gb_bmhdl, nullptr);
    EXPECT_EQ(gb->gb_flags.load(), 0u);
    EXPECT_TRUE(fs::exists(src));
    // The cached handle the move took: no longer held, and where its maps lie.
    void *h = nullptr;
    // Looks the handle up by the source's id and inode; it would not be found under E if the
    // clone's id E2 had stayed on it.
    ASSERT_EQ(hv_bmap_get_bcentry(src.c_str(), &E, before, true, &h), 0);
    auto *hdl = static_cast<hv_bmhdl_t *>(h);
    EXPECT_STREQ(hdl->hdl_fpath, src.c_str());
    EXPECT_TRUE(same(hdl->hdl_id.bid_eid, E));
    // The lookup above holds the one reference. A reference kept by the failed move would make it
    // 2.
    EXPECT_EQ(hdl->hdl_refcnt, 1);
    hv_bmap_put_bcentry(h);
}

// ---- demote, update id, save, convert ------------------------------------------------

TEST_F(Clones, DemoteFullRewritesTheRecoveryRecord)
{
    gb->gb_flags = 0x40 | 0x800;
    std::string old = put(hv_gctx->hvt_smbtransient, hv_gctx->hvt_smbtrans_fd, dp(G, E), 0);
    hvtest::write_file(old, "clone");
    // The record starts with two different ids, E and E2. After the demotion both must be PV, so
    // neither can pass by keeping its old value.
    hv_rcvry_xattr_t x{};
    x.rcvry_eid = E;
    x.rcvry_pveid = E2;
    ASSERT_EQ(set_cb(old.c_str(), &x), 0);
    hvtest::LogCapture log;
    ASSERT_EQ(hv_clone_demote(gb, &PV), 0);
    std::string nw = in(hv_gctx->hvt_smbtransient, dp(G, PV));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(hvtest::read_file(nw), "clone");
    hv_rcvry_xattr_t y{};
    ASSERT_EQ(get_cb(nw.c_str(), &y), 0);
    EXPECT_EQ(hv_cfs_id_compare(&y.rcvry_eid, &PV), 0);
    EXPECT_EQ(hv_cfs_id_compare(&y.rcvry_pveid, &PV), 0);
    EXPECT_TRUE(
        log.has("Successfully demoted smbtransient clone " + dp(G, E) + " -> " + dp(G, PV)));
}

TEST_F(Clones, DemotePartialRepointsTheHandle)
{
    std::string old = put(hv_gctx->hvt_smbtransient, hv_gctx->hvt_smbtrans_fd, dp(G, E), MiB);
    bitmaps(old, G, E, MiB, true, {0}, {});
    // Loads the bitmaps into gb, as demotion must change the ids in the open handle as well as the
    // file name.
    ASSERT_EQ(hv_bmap_file_reload(old.c_str(), &gb->gb_bmhdl), 0);
    gb->gb_flags = 0x20 | 0x80;
    ASSERT_EQ(hv_clone_demote(gb, &PV), 0);
    // Putting the handle back comes before the read from disk, so that the check sees what was
    // stored in the renamed file.
    hv_bmap_put_bcentry(gb->gb_bmhdl);
    gb->gb_bmhdl = nullptr;
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(same(ids_on_disk(in(hv_gctx->hvt_smbtransient, dp(G, PV))).second, PV));
}

TEST_F(Clones, UpdateIdWithNullIdsRenamesOntoItself)
{
    std::string clone = put(hv_gctx->hvt_smbtransient, hv_gctx->hvt_smbtrans_fd, dp(G, E), MiB);
    bitmaps(clone, G, E, MiB, false, {0}, {});
    ASSERT_EQ(hv_bmap_file_reload(clone.c_str(), &gb->gb_bmhdl), 0);
    gb->gb_flags = 0x20 | 0x40;
    ino_t before = ino(clone);
    // Ids that are all zero mean no change: the clone keeps the ids of gb, and the rename goes
    // from the path to itself.
    hv_bmid_t none{};
    hvtest::LogCapture log;
    ASSERT_EQ(hv_clone_update_id(gb, &none), 0);
    EXPECT_EQ(ino(clone), before);
    EXPECT_TRUE(log.has("BMAP hdl update called with same path"));  // the path, nothing else
    hv_bmap_put_bcentry(gb->gb_bmhdl);
    gb->gb_bmhdl = nullptr;
    auto [g, e] = ids_on_disk(clone);
    EXPECT_TRUE(same(g, G));
    EXPECT_TRUE(same(e, E));

    // New ids: the clone takes the new name and the bitmaps the new ids.
    ASSERT_EQ(hv_bmap_file_reload(clone.c_str(), &gb->gb_bmhdl), 0);
    // CE serves here as a new group id. Both parts of the path change, so the file moves to
    // another place within the same area.
    hv_bmid_t ids{CE, E2, {}, {}};
    ASSERT_EQ(hv_clone_update_id(gb, &ids), 0);
    std::string moved = in(hv_gctx->hvt_smbtransient, dp(CE, E2));
    EXPECT_EQ(ino(moved), before);
    hv_bmap_put_bcentry(gb->gb_bmhdl);
    gb->gb_bmhdl = nullptr;
    auto [g2, e2] = ids_on_disk(moved);
    EXPECT_TRUE(same(g2, CE));
    EXPECT_TRUE(same(e2, E2));
}

TEST_F(Clones, CopyContextAboveThreeIsFatal)
{
    hv_bmid_t ids{G, E2, {}, {}};
    // Contexts 0 to 3 are the ones used by the copy test, and 4 is the first one outside that
    // range. The log goes to stderr in the child process for the message to be matched.
    EXPECT_DEATH(
        {
            ov_logfp = stderr;
            hv_clone_bmap_hdl_update(nullptr, gb, &ids, false, 4);
        },
        "Invalid clone context 4");
}

TEST_F(Clones, AddMovesAStageFileIntoTheSmbTransientArea)
{
    std::string stage = in(hv_gctx->hvt_stage, "smbopen.x");
    hvtest::write_file(stage, "staged");
    std::string d = dp(G, E);
    // The first argument is relative to the stage area and the second to the smbtransient area, so
    // full paths would be wrong here.
    ASSERT_EQ(hv_clone_add("smbopen.x", d.c_str(), false), 0);
    EXPECT_EQ(hvtest::read_file(in(hv_gctx->hvt_smbtransient, d)), "staged");
    EXPECT_FALSE(fs::exists(stage));

    hvtest::LogCapture log;
    // The first call moved the stage file away, so a repeat has no source. The clone added before
    // must survive this failure, which the rename below confirms by its contents.
    EXPECT_EQ(hv_clone_add("smbopen.x", d.c_str(), false), ENOENT);
    EXPECT_TRUE(log.has("Clone add " + d + " failed. Stage path: smbopen.x"));
    // Kept as strings because the rename is given writable character pointers.
    std::string o = d, n = dp(G, E2);
    EXPECT_EQ(hv_clone_rename(o.data(), n.data(), true), 0);
    EXPECT_EQ(hvtest::read_file(in(hv_gctx->hvt_smbtransient, n)), "staged");
}

TEST_F(Clones, SaveWaitsForTheCloud)
{
    gb->gb_flags = 0x40;
    gb->gb_state = HV_GB_DCFS;
    std::string clone = put(hv_gctx->hvt_smbtransient, hv_gctx->hvt_smbtrans_fd, dp(G, E), 3);
    // The change has transaction 10 while the cloud has completed 9, so the save is declined. That
    // is a success with saved set to false, and the clone stays where it is.
    m.m_utxid = 10;
    fb->fb_cdonetxid = 9;
    bool saved = true;
    ASSERT_EQ(hv_clone_save(fb, gb, &m, O_RDONLY, &saved), 0);
    EXPECT_FALSE(saved);
    EXPECT_TRUE(fs::exists(clone));

    // Once the completed id reaches 10 the same call goes through, so equal ids are enough.
    fb->fb_cdonetxid = 10;
    // The target folders have to be there for the rename into dcfs.
    ASSERT_EQ(hv_datapath_create_folders(hv_gctx->hvt_dcfs_fd, dp(G, E).c_str(), -1), 0);
    hvtest::LogCapture log;
    ASSERT_EQ(hv_clone_save(fb, gb, &m, O_RDONLY, &saved), 0);
    EXPECT_TRUE(saved);
    EXPECT_TRUE(fs::exists(in(hv_gctx->hvt_dcfs, dp(G, E))));
    EXPECT_TRUE(log.has("Saving the FULL READABLE clone " + dp(G, E) + " in DCFS"));
}

TEST_F(Clones, DeclinedSaveOfAMovedCloneMarksTheObjectLost)
{
    gb->gb_flags = 0x40 | 0x800;
    gb->gb_state = HV_GB_DCFS;
    put(hv_gctx->hvt_smbtransient, hv_gctx->hvt_smbtrans_fd, dp(G, E), 3);
    // The table starts out with the object in DCFS, although the moved clone has taken its file.
    // When the save is declined the entry must change to lost, so that nobody looks for the file
    // there.
    ASSERT_EQ(hv_rfloc_add(&G, &E, HV_RFLOC_DCFS, 1, __FILE_NAME__, __LINE__), 0);
    m.m_utxid = 10;
    fb->fb_cdonetxid = 9;
    bool saved = true;
    EXPECT_EQ(hv_clone_save(fb, gb, &m, O_RDONLY, &saved), 0);
    EXPECT_FALSE(saved);
    EXPECT_EQ(hv_rfloc_getloc(&G, &E), HV_RFLOC_OBJECT_LOST);
}

TEST_F(Clones, FailedSaveOfAMovedCloneKeepsItsError)
{
    gb->gb_flags = 0x40 | 0x800;
    gb->gb_state = HV_GB_DCFS;
    put(hv_gctx->hvt_smbtransient, hv_gctx->hvt_smbtrans_fd, dp(G, E), 3);
    // With the folders present and the transaction completed, the injected fault is what makes the
    // save fail.
    ASSERT_EQ(hv_datapath_create_folders(hv_gctx->hvt_dcfs_fd, dp(G, E).c_str(), -1), 0);
    ASSERT_EQ(hv_rfloc_add(&G, &E, HV_RFLOC_DCFS, 1, __FILE_NAME__, __LINE__), 0);
    m.m_utxid = 10;
    fb->fb_cdonetxid = 10;
    ov_fault_fail(OV_FAULT_RENAME, 1, EIO);
    hvtest::LogCapture log;
    bool saved = true;
    // Marking the object lost is part of the cleanup, and its success must not replace the EIO of
    // the rename.
    EXPECT_EQ(hv_clone_save(fb, gb, &m, O_RDONLY, &saved), EIO);
    EXPECT_FALSE(saved);
    EXPECT_TRUE(log.has("Failed to do rename while saving full clone " + dp(G, E)));
    EXPECT_EQ(hv_rfloc_getloc(&G, &E), HV_RFLOC_OBJECT_LOST);
}

TEST_F(Clones, SaveOfAWriterUsesTheChangesEntryId)
{
    gb->gb_flags = 0x20 | 0x80;
    gb->gb_state = HV_GB_LNS;
    // The change now names E2 while gb still holds E, and the clone file exists under E2 alone. A
    // save that used the id in gb would find nothing to rename.
    cfp.mp_rev = E2;
    put(hv_gctx->hvt_smbtransient, hv_gctx->hvt_smbtrans_fd, dp(G, E2), 3);
    ASSERT_EQ(hv_datapath_create_folders(hv_gctx->hvt_lns_fd, dp(G, E2).c_str(), -1), 0);
    bool saved = false;
    ASSERT_EQ(hv_clone_save(fb, gb, &m, O_RDWR, &saved), 0);
    EXPECT_TRUE(saved);
    EXPECT_TRUE(fs::exists(in(hv_gctx->hvt_lns, dp(G, E2))));
}

TEST_F(Clones, SaveInAnotherStateIsFatal)
{
    gb->gb_flags = 0x40;
    gb->gb_state = HV_GB_TRANSIENT;
    bool saved = false;
    // State 1 in the message is the numeric value of HV_GB_TRANSIENT. The other save tests use
    // HV_GB_DCFS and HV_GB_LNS, which have an area to save into.
    EXPECT_DEATH(
        {
            ov_logfp = stderr;
            hv_clone_save(fb, gb, &m, 0, &saved);
        },
        "Cannot save the clone of a file in state 1");
}

TEST_F(Clones, ConvertOnlyToFull)
{
    std::string clone = put(hv_gctx->hvt_smbtransient, hv_gctx->hvt_smbtrans_fd, dp(G, E), MiB);
    bitmaps(clone, G, E, MiB, true, {0}, {});
    ASSERT_EQ(hv_bmap_file_reload(clone.c_str(), &gb->gb_bmhdl), 0);
    gb->gb_flags = 0x20 | 0x80 | 0x800;
    // Remembered to show that a refused conversion leaves both the flags and the handle as they
    // were.
    void *h = gb->gb_bmhdl;
    EXPECT_EQ(hv_clone_convert_type(gb, 1), EINVAL);
    EXPECT_EQ(hv_clone_convert_type(gb, 2), EINVAL);
    EXPECT_EQ(gb->gb_flags.load(), 0x20u | 0x80 | 0x800);
    EXPECT_EQ(gb->gb_bmhdl, h);

    ASSERT_EQ(hv_clone_convert_type(gb, 3), 0);
    // Traced on the flags: 0x20 and 0x80 are dropped along with the bitmaps, 0x40 and 0x400 are
    // set, and 0x800 is kept from before.
    EXPECT_EQ(gb->gb_flags.load(), 0x40u | 0x400 | 0x800);
    EXPECT_EQ(gb->gb_bmhdl, nullptr);
    char names[4096];
    ssize_t n = listxattr(clone.c_str(), names, sizeof(names));
    ASSERT_GE(n, 0);
    // listxattr returns the names one after another, each ended by a null byte, so each step is
    // the length of the name plus one. No name with "bmap" may remain, since a full file has no
    // bitmaps.
    for (ssize_t i = 0; i < n; i += (ssize_t)strlen(names + i) + 1)
        EXPECT_EQ(std::string(names + i).find("bmap"), std::string::npos) << names + i;
    EXPECT_EQ(hv_gb_clone_kind(gb->gb_flags), 3);
}

}  // namespace
