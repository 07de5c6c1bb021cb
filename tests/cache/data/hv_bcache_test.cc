// The block cache of partly cached files: making BLKFS files, fetching the
// regions of an open partial clone on demand, streaming, recording writes and
// truncations, and caching a version before an operation works on it. The
// cloud is the test host serving one reference file.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hv_bcache.h"
#include "hv_bmap.h"
#include "hv_bmap_region.h"
#include "hv_cachefile.h"
#include "hv_ctx.h"
#include "hv_datafs.h"
#include "hv_datastat.h"
#include "hv_host.h"
#include "hv_logcapture.h"
#include "hv_mcache_env.h"
#include "hv_testhost.h"
#include "hv_testhost_data.h"
#include "hv_testutil.h"
#include "hv_tunables.h"
#include "ov_fault.h"
#include "ov_logging_common.h"

namespace fs = std::filesystem;

namespace {

using hvtest::id_from_text;
using Ranges = std::vector<std::pair<ov_u64, ov_u64>>;

// G and E name the file and its version on this host; CG and CE are the cloud ids that open_clone
// records in the clone's maps. The pairs differ on purpose: the tests compare log texts holding
// these ids, so a swapped pair would show as a mismatch.
const cfs_id_t G = id_from_text("b0000000-0000-4000-8000-00000000000a");
const cfs_id_t E = id_from_text("b0000000-0000-4000-8000-00000000000b");
const cfs_id_t CG = id_from_text("c0000000-0000-4000-8000-00000000000a");
const cfs_id_t CE = id_from_text("c0000000-0000-4000-8000-00000000000b");
constexpr ov_u64 MiB = 1ULL << 20;
// The region size given to hv_bmap_file_init. It is 1 << 22, which is why CopyOfTheMaps expects a
// shift of 22, and a byte offset divided by it gives the region index: 9 MiB lies in region 2.
constexpr ov_u64 REG = 4 * MiB;
constexpr ov_u64 FSZ = 42 * MiB;  // 11 regions, the last one half full

std::string idtext(const cfs_id_t &id)
{
    char t[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&id, t);
}

// Returns what could be read, so the string is shorter than len when the range crosses the end of
// the file and empty when the read fails or starts past the end. open_clone relies on this for
// region 10, where 2 MiB come back instead of 4.
std::string pread_str(const std::string &path, ov_u64 off, ov_u64 len)
{
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    std::string s(len, '\0');
    ssize_t n = pread(fd, s.data(), len, (off_t)off);
    close(fd);
    s.resize(n < 0 ? 0 : (size_t)n);
    return s;
}

// The regions (by index) whose bit is set in the map of hdl.
std::vector<int> regions(void *hdl, bool dirty)
{
    hv_bmrarray_t *a = nullptr;
    int rc = dirty ? hv_bmap_get_all_dregions(hdl, &a) : hv_bmap_get_all_rregions(hdl, &a);
    EXPECT_EQ(rc, 0);
    std::vector<int> v;
    // An entry can span several neighbouring regions, so it is walked in steps of one region:
    // offset 0 with length 8 MiB gives 0 and 1. This needs entries that start on a region
    // boundary. A null array yields an empty list.
    for (ov_u32 i = 0; a && i < a->bmra_cnt; i++)
        for (ov_u64 o = a->bmra_arr[i].bmr_off; o < a->bmra_arr[i].bmr_off + a->bmra_arr[i].bmr_len;
             o += REG)
            v.push_back((int)(o / REG));
    hv_bmrarray_deinit(a);
    return v;
}

class Env : public ::testing::Test {
protected:
    // The environment must be up before the bitmaps are initialised and before env.store() is
    // asked for a path. The cloud comes last because it serves the reference file, which has to be
    // written by then.
    void SetUp() override
    {
        ASSERT_EQ(env.start(hvtest::tmpfs_base()), 0);
        ASSERT_EQ(hv_bmap_init(), 0);
        ref = env.store() + "/../reference";
        // The fixed seed gives the same bytes in each run. Random content matters: a hole or a
        // zero-filled range in a clone cannot pass for bytes that came from the cloud.
        std::mt19937_64 rng(36);
        std::string data(ref_size(), '\0');
        // Fills eight bytes per step and would leave a shorter tail as zeros. Both sizes used
        // here, 42 MiB and 4096, are multiples of eight, so there is no tail.
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            ov_u64 v = rng();
            memcpy(&data[i], &v, 8);
        }
        hvtest::write_file(ref, data);
        cloud = std::make_unique<hvtest::CloudData>(ref);
    }
    // Pending faults are cleared first, so that one armed by a test cannot hit the file operations
    // of the shutdown itself.
    void TearDown() override
    {
        ov_fault_reset();
        cloud.reset();
        env.stop();
    }
    // The cloud version's size; a test whose process dies keeps its folder,
    // so it asks for less.
    virtual ov_u64 ref_size() const { return FSZ; }
    std::string area(const char *base, const cfs_id_t &g, const cfs_id_t &e)
    {
        char d[HV_DATAPATH_BUFSZ];
        return std::string(base) + "/" + hv_datapath(d, &g, &e);
    }

    hvmtest::McacheEnv env;
    hvtest::TestHost host;
    std::string ref;
    std::unique_ptr<hvtest::CloudData> cloud;
};

// ---- making BLKFS files ---------------------------------------------------------------

using BlkfsFile = Env;

TEST_F(BlkfsFile, SparseFileWithFreshPartialBitmaps)
{
    hvtest::LogCapture log;
    const ov_u64 size = 1ULL << 30;
    ASSERT_EQ(hv_cache_blkfs_file(&G, &E, size, "/d/big.iso"), 0);
    const std::string p = area(hv_gctx->hvt_blkfs, G, E);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ((ov_u64)st.st_size, size);
    // st_blocks counts units of 512 bytes whatever the file system's block size is. A file of 1
    // GiB that occupies less than 1 MiB shows that just its length was set and no data was
    // written.
    EXPECT_LT(st.st_blocks * 512, 1 * MiB);  // sparse
    char names[16384];
    ssize_t n = listxattr(p.c_str(), names, sizeof(names));
    ASSERT_GT(n, 0);
    int bmattrs = 0;
    // listxattr returns the names one after another, each ended by a NUL, so the step is the
    // name's length plus one. The compared 20 characters are exactly the length of the prefix.
    for (ssize_t i = 0; i < n; i += (ssize_t)strlen(names + i) + 1)
        bmattrs += strncmp(names + i, "user.orvane.hv.bmap.", 20) == 0;
    EXPECT_EQ(bmattrs, 34);
    hv_bmrxattr_t h{};
    ASSERT_EQ(getxattr(p.c_str(), HV_BMAP_RMAPHDR_NAME, &h, sizeof(h)), (ssize_t)sizeof(h));
    EXPECT_EQ(h.bmrx_magic, HV_BMAP_MAGIC_RMAP_PARTIAL);
    EXPECT_EQ(h.bmrx_regsz, 4 * MiB);
    EXPECT_EQ(h.bmrx_msz, size);
    EXPECT_EQ(hv_cfs_id_compare(&h.bmrx_cgid, &G), 0);
    EXPECT_EQ(hv_cfs_id_compare(&h.bmrx_ceid, &E), 0);
    EXPECT_TRUE(log.has("New file cached in BLKFS /d/big.iso, size 1073741824")) << log.text();
    EXPECT_TRUE(fs::is_empty(hv_gctx->hvt_stage));

    // Again: nothing made, not even a stage file.
    ASSERT_EQ(hv_cache_blkfs_file(&G, &E, size, "/d/big.iso"), 0);
    EXPECT_TRUE(fs::is_empty(hv_gctx->hvt_stage));
    EXPECT_EQ(log.count("New file cached in BLKFS"), 1u);
}

TEST_F(BlkfsFile, StageNameCarriesThisStartsGeneration)
{
    // The stage name is built from the file id and this generation, without the version id. Two
    // attempts for one file in the same generation therefore use the same stage path, which the
    // second half of the test depends on.
    hv_gctx->hvt_hvgen = 1700000000777ULL;
    char name[HV_BLKFS_STAGENAMESZ];
    ASSERT_EQ(hv_get_blkfs_stagename(&G, name, sizeof(name)), 0);
    const std::string want = "smbopen." + idtext(G) + ".1700000000777";
    EXPECT_EQ(std::string(name), want);

    // A failed rename leaves the stage file under that name, and a new attempt
    // meets it.
    ov_fault_fail(OV_FAULT_RENAME, 1, EIO);
    // The first rename fails with EIO after the stage file was made. The capture starts here so
    // that it holds the messages of both attempts: the failed rename and then the failed creation.
    hvtest::LogCapture log;
    EXPECT_EQ(hv_cache_blkfs_file(&G, &E, 8 * MiB, "/d/f"), EIO);
    EXPECT_TRUE(fs::exists(std::string(hv_gctx->hvt_stage) + "/" + want));
    EXPECT_TRUE(log.has("Renaming " + std::string(hv_gctx->hvt_stage) + "/" + want));
    ov_fault_reset();
    // The fault is gone, yet the attempt fails with EEXIST, because the leftover stage file is not
    // overwritten or reused.
    EXPECT_EQ(hv_cache_blkfs_file(&G, &E, 8 * MiB, "/d/f"), EEXIST);
    EXPECT_TRUE(log.has("Could not create"));

    // Generation 0 counts as unreadable: no name is built and EINVAL comes back, instead of a name
    // ending in .0.
    hv_gctx->hvt_hvgen = 0;
    EXPECT_EQ(hv_get_blkfs_stagename(&G, name, sizeof(name)), EINVAL);
    EXPECT_TRUE(log.has("Failed to read generation from super-block while constructing stage name "
                        "for blkfs of " +
                        idtext(G)));
}

// ---- an open partial clone ------------------------------------------------------------------

class Clone : public Env {
protected:
    void SetUp() override
    {
        Env::SetUp();
        dir = env.add(env.rootfb(), "D", 100);
        ASSERT_NE(dir, nullptr);
        // The calls taking &fso find the file buffer through this handle, while the calls taking
        // &G are given the id directly. Both have to lead to the buffer that open_clone commits.
        fso.fso_handle = G;
    }
    void TearDown() override
    {
        if (gb) {
            // The last use ends: the buffer closes the clone, gives up its
            // bitmap handle and goes.
            hv_gbpfb_lock_t lk{};
            ASSERT_NE(hv_getgbpfb_bygid(&lk, &G, 0, 0, 0, __FILE_NAME__, __LINE__), nullptr);
            // open_clone counted one writer. Dropping the count to zero under the lock makes the
            // following put the end of the last use. gb is dangling afterwards, so a test that
            // goes on must set it to null itself.
            lk.gbp_gb->gb_smbwriters = 0;
            hv_putgbpfb(&lk);
        }
        Env::TearDown();
    }
    // The open clone of (G, E) in smbtransient: `size` bytes, the given
    // regions resident with the reference file's bytes, the cloud ids CG, CE.
    void open_clone(std::vector<int> resident, ov_u64 size = FSZ)
    {
        // Builds by hand the state of a clone in use: the folders, a sparse file of the full size,
        // its bitmaps, the resident regions, and then a file buffer that takes over the descriptor
        // and the bitmap handle. Neither is closed here, since TearDown ends their use through the
        // buffer. The asserts return from this helper alone, so a test carries on after a failed
        // one.
        char d[HV_DATAPATH_BUFSZ];
        hv_datapath(d, &G, &E);
        ASSERT_EQ(hv_datapath_create_folders(hv_gctx->hvt_smbtrans_fd, d, -1), 0);
        cpath = area(hv_gctx->hvt_smbtransient, G, E);
        int fd = open(cpath.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, (off_t)size), 0);
        void *h = nullptr;
        ASSERT_EQ(hv_bmap_file_init(cpath.c_str(), &G, &E, &CG, &CE, size, REG, true, &h), 0);
        for (int r : resident) {
            // For region 10 the reference holds 2 MiB, so b is shorter than a region and b.size()
            // bytes are written, while the bit set below still stands for the whole region.
            std::string b = pread_str(ref, r * REG, REG);
            ASSERT_EQ(pwrite(fd, b.data(), b.size(), (off_t)(r * REG)), (ssize_t)b.size());
            ASSERT_EQ(hv_bmap_set_rregion(h, r * REG, REG), 0);
        }
        // The folder's buffer is held from before the file buffer is created until after it is
        // committed, and given back at the end.
        hv_fbuf_t *pfb = hv_getfb_byfid(&dir->fb_fid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
        ASSERT_EQ(pfb, dir);
        gb = hv_gbnew("big.bin", &G, &E, dir, 0);
        ASSERT_NE(gb, nullptr);
        gb->gb_state = HV_GB_DCFS;
        gb->gb_smbwriters = 1;
        gb->gb_dfd = fd;
        gb->gb_bmhdl = h;
        // These flags mark the clone as partly cached with a live bitmap handle. Truncation to 0
        // clears both, after which the calls stop consulting the maps.
        gb->gb_flags |= HV_GB_BMHDL | HV_GB_CLONE_PARTIAL;
        hv_gbcommit(gb, "/d/big.bin");
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
    }
    ov_u64 covered()
    {
        // The file size recorded in the bitmaps, which is separate from the length of the clone on
        // disk that clone_size() reports. After a truncation from 42 to 30 MiB the first is 30 MiB
        // and the second still 42 MiB.
        ov_u64 v = 0;
        EXPECT_EQ(hv_bmap_get_file_sz(gb->gb_bmhdl, &v), 0);
        return v;
    }
    ov_u64 clone_size()
    {
        struct stat st;
        EXPECT_EQ(stat(cpath.c_str(), &st), 0);
        return (ov_u64)st.st_size;
    }
    // Every resident byte below the covered size equals the reference file,
    // except the ranges the test wrote itself.
    void expect_resident_bytes_match(const Ranges &written = {})
    {
        // Limited to FSZ because the reference ends there; a clone grown to 50 MiB has nothing to
        // be compared with beyond 42 MiB.
        const ov_u64 fsz = std::min<ov_u64>(covered(), FSZ);
        for (int r : regions(gb->gb_bmhdl, false)) {
            for (ov_u64 o = r * REG; o < std::min<ov_u64>((r + 1) * REG, fsz); o += 64 * 1024) {
                ov_u64 l = std::min<ov_u64>(64 * 1024, fsz - o);
                bool mine = false;
                // The usual overlap test of two half-open ranges. A block that merely touches a
                // written range is still compared: with 1000 bytes written at 5 MiB, the 64 KiB
                // block starting at 5 MiB is skipped whole and the one ending at 5 MiB is not.
                for (auto [wo, wl] : written)
                    mine |= o < wo + wl && wo < o + l;
                if (!mine) {
                    ASSERT_EQ(pread_str(cpath, o, l), pread_str(ref, o, l)) << "at " << o;
                }
            }
        }
    }

    hv_fbuf_t *dir = nullptr;
    hv_gbuf_t *gb = nullptr;
    hvvfso_t fso{};
    std::string cpath;
};

TEST_F(Clone, OnDemandCaching)
{
    struct Case {
        const char *what;
        std::vector<int> resident;
        ov_u64 off, len;
        bool trunc;
        int rdahead, fail_nth;
        int want_rc;
        ov_u64 want_off, want_len;
        Ranges want_requests;
        std::vector<int> want_resident;
    };
    const std::vector<int> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // The first case traced: 1 byte plus 8 regions of read-ahead is a length of 32 MiB + 1, which
    // reaches into region 8. Of regions 0 to 8, 2 and 5 are resident, leaving the runs 0-1, 3-4
    // and 6-8 as three requests. Requests are whole regions, even for region 10 with its 2 MiB of
    // file, while the reported length is not cut at the end of the file. When the second of two
    // downloads fails, the regions of the first are not recorded as resident either.
    const Case cases[] = {
        {"1 byte at 0, default read-ahead",
         {2, 5},
         0,
         1,
         false,
         8,
         0,
         0,
         0,
         8 * REG + 1,
         {{0, 2 * REG}, {3 * REG, 2 * REG}, {6 * REG, 3 * REG}},
         {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"1 byte at 5 MiB, no read-ahead",
         {},
         5 * MiB,
         1,
         false,
         0,
         0,
         0,
         5 * MiB,
         1,
         {{REG, REG}},
         {1}},
        {"start past the end", {}, 48 * MiB, 1, false, 8, 0, E2BIG, 0, 0, {}, {}},
        {"start past the end, trunc",
         {},
         48 * MiB,
         1,
         true,
         8,
         0,
         0,
         40 * MiB,
         REG,
         {{10 * REG, REG}},
         {10}},
        {"all resident",
         all,
         3 * MiB,
         10 * MiB,
         false,
         8,
         0,
         0,
         3 * MiB,
         10 * MiB + 8 * REG,
         {},
         all},
        {"second download fails",
         {2},
         0,
         1,
         false,
         8,
         2,
         EIO,
         0,
         8 * REG + 1,
         {{0, 2 * REG}, {3 * REG, 6 * REG}},
         {2}},
    };
    // The read-ahead count is a global of the engine. It is put back right after the call under
    // test, so that it cannot leak into other tests.
    const ov_s32 saved = hv_bcache_rd_ahead_reg_cnt;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        open_clone(c.resident);
        cloud->reset_counts();
        cloud->region_fail_nth = c.fail_nth;
        hv_bcache_rd_ahead_reg_cnt = c.rdahead;
        // The odd start values prove that the call filled the results in, also when a download
        // failed with EIO. clear starts as true so that the check below sees it being set to
        // false.
        ov_u64 off = 77, len = 77, fsz = 77;
        bool clear = true;
        EXPECT_EQ(hv_fcache_regions(&fso, c.off, c.len, c.trunc, &off, &len, &fsz, &clear, false),
                  c.want_rc);
        hv_bcache_rd_ahead_reg_cnt = saved;
        EXPECT_FALSE(clear);
        if (c.want_rc != E2BIG) {
            EXPECT_EQ(off, c.want_off);
            EXPECT_EQ(len, c.want_len);
            EXPECT_EQ(fsz, FSZ);
        }
        EXPECT_EQ(cloud->region_requests(), c.want_requests);
        EXPECT_EQ(regions(gb->gb_bmhdl, false), c.want_resident);
        expect_resident_bytes_match();
        // Gives each case a fresh environment, clone and cloud. TearDown needs gb to find the open
        // buffer, so gb is cleared after it; the SetUp leaves a running environment for the
        // TearDown that the framework calls at the end, which then finds gb null and skips the
        // buffer.
        TearDown();
        gb = nullptr;
        SetUp();
    }
}

TEST_F(Clone, CachingWithoutFileBufferOrBitmaps)
{
    hvtest::LogCapture log;
    EXPECT_EQ(hv_fcache_regions(&fso, 0, 1, false, nullptr, nullptr, nullptr, nullptr, false),
              ENOENT);
    EXPECT_TRUE(
        log.has("Failed to find gbuf for gid " + idtext(G) + " seq 0 while caching regions"));
    open_clone({});
    // Truncation to 0 turns the partial clone into a full copy: nothing of the old version is
    // needed any more, so the map attributes are removed from the file as well.
    ASSERT_EQ(hv_fdirty_regions_truncate(nullptr, &G, 0, 0), 0);
    EXPECT_TRUE(gb->gb_flags & HV_GB_CLONE_FULLCOPY);
    EXPECT_EQ(getxattr(cpath.c_str(), HV_BMAP_RMAPHDR_NAME, nullptr, 0), -1);
    ov_u64 off = 7, len = 7, fsz = 7;
    bool clear = false;
    // Without bitmaps there is nothing to fetch, and that is a success: the results are zeroed and
    // clear tells the caller to drop its own copy of the maps.
    EXPECT_EQ(hv_fcache_regions(&fso, 0, 1, false, &off, &len, &fsz, &clear, false), 0);
    EXPECT_TRUE(clear);
    EXPECT_EQ(off + len + fsz, 0u);
    clear = false;
    EXPECT_EQ(hv_fdirty_regions_write(nullptr, &G, 0, 10, 0, &clear), 0);
    EXPECT_TRUE(clear);
    // The client may still set the size of a file it emptied, and read it.
    EXPECT_EQ(hv_fdirty_regions_truncate(nullptr, &G, 100, 0), 0);
    char b[10];
    ov_u64 n = 0;
    // EEXIST is the answer for bytes that are in the clone already, so the caller should read them
    // locally. The full copy gives it for the same reason as a resident region does.
    EXPECT_EQ(hv_fstream_region(&fso, 0, 10, b, &n), EEXIST);
    EXPECT_EQ(cloud->stream_calls(), 0);
    EXPECT_EQ(cloud->region_calls(), 0);
}

TEST_F(Clone, Streaming)
{
    open_clone({0});
    std::string buf(1000, '\0');
    ov_u64 n = 0;
    EXPECT_EQ(hv_fstream_region(&fso, 10, 1000, buf.data(), &n), EEXIST);
    hvtest::LogCapture log;
    EXPECT_EQ(hv_fstream_region(&fso, FSZ, 1, buf.data(), &n), E2BIG);
    EXPECT_TRUE(log.has("file size 44040192, off-len: (44040192-1) not satisfiable"));
    // The check compares the end of the range with the covered size. FSZ + 1 with length 0 ends
    // one byte too far and is refused, whereas FSZ with length 0 ends exactly at the size and
    // passes.
    EXPECT_EQ(hv_fstream_region(&fso, FSZ + 1, 0, buf.data(), &n), E2BIG);
    EXPECT_EQ(cloud->stream_calls(), 0);
    // At the covered size, length 0 passes the size check.
    EXPECT_EQ(hv_fstream_region(&fso, FSZ, 0, buf.data(), &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(hv_fstream_region(&fso, 5 * MiB + 3, 1000, buf.data(), &n), 0);
    EXPECT_EQ(n, 1000u);
    EXPECT_EQ(buf, pread_str(ref, 5 * MiB + 3, 1000));
    // The request of length 0 went to the host too, so two calls are counted. The refused ones and
    // the one for resident bytes did not reach it.
    EXPECT_EQ(cloud->stream_calls(), 2);
    // Streamed bytes go to the caller's buffer alone. Region 1 does not become resident, so a
    // later read of it has to fetch again.
    EXPECT_EQ(regions(gb->gb_bmhdl, false), std::vector<int>{0});
    // An error number from the host comes back to the caller unchanged. The message names the
    // cloud ids, not the local ones.
    cloud->stream_result = 5;
    EXPECT_EQ(hv_fstream_region(&fso, 5 * MiB, 10, buf.data(), &n), 5);
    EXPECT_TRUE(log.has("Failed to download off-len:5242880-10 of file[" + idtext(CG) + "." +
                        idtext(CE) + "]"));
}

// ---- recording writes and truncations -----------------------------------------------------

TEST_F(Clone, WriteInsideResidentRegionsOnlyMarksDirty)
{
    open_clone({0, 1});
    bool clear = true;
    // The range ends at 4 MiB + 99, just inside region 1, so both regions become dirty. Both are
    // resident, so there are no missing edges and the cloud is not asked.
    ASSERT_EQ(hv_fdirty_regions_write(nullptr, &G, 100, 4 * MiB, 0, &clear), 0);
    EXPECT_FALSE(clear);
    EXPECT_EQ(covered(), FSZ);
    EXPECT_EQ(clone_size(), FSZ);
    EXPECT_EQ(regions(gb->gb_bmhdl, false), (std::vector<int>{0, 1}));
    EXPECT_EQ(regions(gb->gb_bmhdl, true), (std::vector<int>{0, 1}));
    EXPECT_EQ(cloud->region_calls() + cloud->stream_calls(), 0);
}

TEST_F(Clone, WritePastTheEndZeroFillsTheGap)
{
    open_clone({});
    hvtest::LogCapture log;
    // The gap runs from the old end at 42 MiB to the write at 50 MiB, hence 8388608 bytes at
    // 44040192 in the message. The call records a write but does not make it: the test wrote no
    // data, so the clone ends at 50 MiB although 51 MiB are covered.
    ASSERT_EQ(hv_fdirty_regions_write(nullptr, &G, 50 * MiB, MiB, 0, nullptr), 0);
    EXPECT_TRUE(log.has("Successfully did zero-filled write in range 44040192:8388608 in "
                        "extending write context."))
        << log.text();
    EXPECT_EQ(covered(), 51 * MiB);
    EXPECT_EQ(clone_size(), 50 * MiB);
    EXPECT_EQ(pread_str(cpath, 42 * MiB, 8 * MiB), std::string(8 * MiB, '\0'));
    // Only the written region becomes resident: the gap's regions are left
    // to be fetched (the cloud has nothing past its own end).
    EXPECT_EQ(cloud->region_calls() + cloud->stream_calls(), 0);
    EXPECT_EQ(regions(gb->gb_bmhdl, false), (std::vector<int>{12}));
    EXPECT_EQ(regions(gb->gb_bmhdl, true), (std::vector<int>{12}));
    expect_resident_bytes_match();
}

TEST_F(Clone, WriteIntoMissingRegionsFetchesWhatItDoesNotCover)
{
    struct Case {
        const char *what;
        ov_u64 off, len;
        Ranges want_requests;
        std::vector<int> want_resident;
    };
    // A region can be marked resident once its bytes are complete, so what the write leaves
    // uncovered is fetched. For 1000 bytes at 5 MiB in region 1 (4 to 8 MiB), that is 1 MiB before
    // them and 3 MiB - 1000 after them. Regions covered in full need nothing. In the last case the
    // write ends at 43 MiB, past the old end, so there is just the part before it.
    const Case cases[] = {
        {"inside one region",
         5 * MiB,
         1000,
         {{4 * MiB, MiB}, {5 * MiB + 1000, 3 * MiB - 1000}},
         {1}},
        {"whole regions, then part of one",
         4 * MiB,
         8 * MiB + 10,
         {{12 * MiB + 10, 4 * MiB - 10}},
         {1, 2, 3}},
        {"part of the last region, across the end", 41 * MiB, 2 * MiB, {{40 * MiB, MiB}}, {10}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        open_clone({});
        // The client's bytes are in the clone already.
        std::string mine(c.len, 'w');
        ASSERT_EQ(pwrite(gb->gb_dfd, mine.data(), mine.size(), (off_t)c.off), (ssize_t)c.len);
        ASSERT_EQ(hv_fdirty_regions_write(nullptr, &G, c.off, c.len, 0, nullptr), 0);
        EXPECT_EQ(cloud->stream_requests(), c.want_requests);
        // Edges come through the streaming call, which hands the bytes to the engine to place
        // around the client's data. A region download would cover the whole region, including what
        // the client wrote.
        EXPECT_EQ(cloud->region_calls(), 0);
        EXPECT_EQ(regions(gb->gb_bmhdl, false), c.want_resident);
        // The covered size never shrinks.
        EXPECT_EQ(covered(), std::max(FSZ, c.off + c.len));
        EXPECT_EQ(pread_str(cpath, c.off, c.len), mine);
        expect_resident_bytes_match({{c.off, c.len}});
        TearDown();
        gb = nullptr;
        SetUp();
    }
}

TEST_F(Clone, FailedFetchLeavesTheBitmapsAlone)
{
    open_clone({});
    // Makes the fetch of the first edge fail. Nothing may be marked then: a resident bit over a
    // region that lacks its cloud bytes would make readers take a hole for file content.
    cloud->stream_result = 5;
    hvtest::LogCapture log;
    EXPECT_EQ(hv_fdirty_regions_write(nullptr, &G, 5 * MiB, 1000, 0, nullptr), 5);
    EXPECT_TRUE(log.has("Failed to download off-len:4194304-1048576 of file[" + idtext(G) + ":" +
                        idtext(CE) + "]"));
    EXPECT_TRUE(regions(gb->gb_bmhdl, false).empty());
    EXPECT_TRUE(regions(gb->gb_bmhdl, true).empty());
    EXPECT_EQ(covered(), FSZ);

    // The fetched bytes reach the clone, or fail to, before any bit is set.
    cloud->stream_result = 0;
    // Covers the two steps between the fetch and the bitmaps: writing the edges into the clone and
    // syncing them. In both cases the write has to be reported as failed with the maps untouched.
    for (ov_fault_kind k : {OV_FAULT_WRITE, OV_FAULT_SYNC}) {
        SCOPED_TRACE(k == OV_FAULT_WRITE ? "write" : "sync");
        ov_fault_fail(k, 1, EIO);
        EXPECT_EQ(hv_fdirty_regions_write(nullptr, &G, 5 * MiB, 1000, 0, nullptr), EIO);
        ov_fault_reset();
        EXPECT_TRUE(log.has("Failed to write region edges into clone " + cpath));
        EXPECT_TRUE(regions(gb->gb_bmhdl, false).empty());
        EXPECT_TRUE(regions(gb->gb_bmhdl, true).empty());
    }
}

TEST_F(Clone, Truncation)
{
    open_clone({0, 1});
    // Down: only the covered size.
    ASSERT_EQ(hv_fdirty_regions_truncate(nullptr, &G, 30 * MiB, 0), 0);
    EXPECT_EQ(covered(), 30 * MiB);
    EXPECT_EQ(clone_size(), FSZ);
    EXPECT_EQ(regions(gb->gb_bmhdl, false), (std::vector<int>{0, 1}));
    EXPECT_TRUE(regions(gb->gb_bmhdl, true).empty());
    // Up to what the clone already holds: only the covered size.
    ASSERT_EQ(hv_fdirty_regions_truncate(nullptr, &G, FSZ, 0), 0);
    EXPECT_EQ(covered(), FSZ);
    EXPECT_TRUE(regions(gb->gb_bmhdl, true).empty());
    EXPECT_EQ(cloud->region_calls() + cloud->stream_calls(), 0);
    // Up past it: zero-filled, resident and dirty; the old last region's
    // cloud bytes came in first.
    ASSERT_EQ(hv_fdirty_regions_truncate(nullptr, &G, 50 * MiB, 0), 0);
    // Going from 42 to 50 MiB touches regions 10, 11 and 12. Region 10 holds cloud bytes up to 42
    // MiB, so those 2 MiB are fetched before it counts as resident. Unlike a write past the end,
    // which leaves the regions of the gap to be fetched, growing the file makes them resident and
    // dirty.
    EXPECT_EQ(covered(), 50 * MiB);
    EXPECT_EQ(clone_size(), 50 * MiB);
    EXPECT_EQ(pread_str(cpath, FSZ, 8 * MiB), std::string(8 * MiB, '\0'));
    EXPECT_EQ(cloud->stream_requests(), (Ranges{{40 * MiB, 2 * MiB}}));
    EXPECT_EQ(cloud->region_calls(), 0);
    EXPECT_EQ(regions(gb->gb_bmhdl, false), (std::vector<int>{0, 1, 10, 11, 12}));
    EXPECT_EQ(regions(gb->gb_bmhdl, true), (std::vector<int>{10, 11, 12}));
    expect_resident_bytes_match();
    // To 0: a FULL clone from now on.
    ASSERT_EQ(hv_fdirty_regions_truncate(nullptr, &G, 0, 0), 0);
    // The mask takes in both the flags that must be gone, the bitmap handle and the partial mark,
    // and the two that must be there, so one comparison checks the whole change.
    EXPECT_EQ(gb->gb_flags &
                  (HV_GB_BMHDL | HV_GB_CLONE_PARTIAL | HV_GB_CLONE_FULLCOPY | HV_GB_CLONE_KIND),
              HV_GB_CLONE_FULLCOPY | HV_GB_CLONE_KIND);
    bool clear = false;
    EXPECT_EQ(hv_fcache_regions(&fso, 0, 1, false, nullptr, nullptr, nullptr, &clear, false), 0);
    EXPECT_TRUE(clear);
}

TEST_F(Clone, MissingFileBuffer)
{
    hv_bcache_t bc{};
    // No clone was opened, so the lookup by id finds nothing. The error depends on the call: EIO
    // for recording writes and truncations, EBADF for copying the maps, ENOENT for streaming.
    EXPECT_EQ(hv_fdirty_regions_write(nullptr, &G, 0, 1, 0, nullptr), EIO);
    EXPECT_EQ(hv_fdirty_regions_truncate(nullptr, &G, 1, 0), EIO);
    EXPECT_EQ(hv_fcopy_maps(&fso, &bc), EBADF);
    ov_u64 n;
    char b[1];
    EXPECT_EQ(hv_fstream_region(&fso, 0, 1, b, &n), ENOENT);
}

TEST_F(Clone, CopyOfTheMaps)
{
    open_clone({3});
    hv_bcache_t bc{};
    ASSERT_EQ(hv_fcopy_maps(&fso, &bc), 0);
    ASSERT_NE(bc.hvb_maps, nullptr);
    EXPECT_TRUE(bc.hvb_partial);
    // The shift is the region size as a power of two: 1 << 22 is 4 MiB. Bits are counted from the
    // lowest one of the first byte, so region 3 alone gives 0x08.
    EXPECT_EQ(bc.hvb_rshift, 22);
    EXPECT_EQ(bc.hvb_maps[0], 0x08);
    // The copied maps belong to the caller, who releases them with free().
    free(bc.hvb_maps);
}

TEST_F(Clone, AsynchronousCachingLetsTheHostOpenTheClone)
{
    open_clone({});
    hv_bcache_rd_ahead_reg_cnt = 0;
    // The last argument asks for asynchronous caching. Offset 9 MiB lies in region 2, and with
    // read-ahead off that region is the single request. The checks follow at once, so its bit has
    // to be set by the time the call returns.
    EXPECT_EQ(hv_fcache_regions(&fso, 9 * MiB, 1, false, nullptr, nullptr, nullptr, nullptr, true),
              0);
    hv_bcache_rd_ahead_reg_cnt = 8;
    EXPECT_EQ(cloud->region_requests(), (Ranges{{2 * REG, REG}}));
    EXPECT_EQ(regions(gb->gb_bmhdl, false), std::vector<int>{2});
    expect_resident_bytes_match();
}

TEST_F(Clone, ExtentCheckNamesResidentRangesWithoutData)
{
    open_clone({0});
    hvtest::LogCapture log;
    hv_debug_validate_extents(gb, cpath.c_str());
    EXPECT_EQ(log.count("ERR:"), 0u) << log.text();
    // Region 2 claimed resident over a hole.
    ASSERT_EQ(hv_bmap_set_rregion(gb->gb_bmhdl, 2 * REG, REG), 0);
    hv_debug_validate_extents(gb, cpath.c_str());
    EXPECT_TRUE(log.has("ERR:006"));
    EXPECT_TRUE(log.has("Range 8388608 - 12582911 is not covered by any extent on " + cpath +
                        "(44040192)"));
    EXPECT_TRUE(log.has("0. 0 - 4194303"));
}

// ---- cloud fetches of writes and truncations run unlocked ----------------------------------

// Holds every cloud fetch at the door until opened, and tells the test when
// a write or truncation waits for another one's fetch; so that a test acts
// while a fetch is in flight. Its waits give up after a while, so that a
// fetch made under the file's locks fails the test instead of hanging it.
class FetchGate {
public:
    FetchGate()
    {
        // Set before the host's functions are replaced, because the replacements reach the gate
        // through it. The host table takes plain functions without a context argument, so one gate
        // can exist at a time. The real functions are saved first, for forwarding and for the
        // destructor.
        self_ = this;
        stream_ = hv_host.HvStreamRegion_C;
        region_ = hv_host.HvDownloadRegion_C;
        hv_host.HvStreamRegion_C = held_stream;
        hv_host.HvDownloadRegion_C = held_region;
        ov_fault_set_point_hook(point, this);
    }
    ~FetchGate()
    {
        // Opened first, so that no fetch stays blocked while the hooks are taken away. In the
        // tests the gate is declared before the Async objects and so destroyed after them, when
        // the threads that run through its hooks have been joined.
        open();
        ov_fault_set_point_hook(nullptr, nullptr);
        hv_host.HvStreamRegion_C = stream_;
        hv_host.HvDownloadRegion_C = region_;
        self_ = nullptr;
    }
    FetchGate(const FetchGate &) = delete;
    FetchGate &operator=(const FetchGate &) = delete;

    // True once n fetches have reached the door, or n requests wait for
    // another's fetch.
    bool held(int n)
    {
        return until([&] { return held_ >= n; });
    }
    bool waiting(int n)
    {
        return until([&] { return waiting_ >= n; });
    }
    void open()
    {
        std::lock_guard<std::mutex> g(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    template <class Pred>
    bool until(Pred p)
    {
        std::unique_lock<std::mutex> g(mu_);
        // Returns whether the condition came true within 30 seconds. The predicate is evaluated
        // with the mutex held, so it may read the counters directly.
        return cv_.wait_for(g, std::chrono::seconds(30), p);
    }
    void arrive()
    {
        std::unique_lock<std::mutex> g(mu_);
        held_++;
        cv_.notify_all();
        // The door stays open once opened: fetches made later, such as those of a write that
        // starts over, pass straight through. held_ counts arrivals and does not go down again.
        cv_.wait(g, [&] { return open_; });
    }
    static ov_s64 held_stream(const char *cg, const char *ce, ov_u64 off, ov_u64 len, ov_u8 *buf,
                              ov_u64 *n)
    {
        self_->arrive();
        return self_->stream_(cg, ce, off, len, buf, n);
    }
    static ov_s64 held_region(const char *g, const char *e, ov_u64 seq, ov_u64 fd, const char *p,
                              ov_u64 off, unsigned long len, ov_u64 sz, void *h, bool async)
    {
        self_->arrive();
        return self_->region_(g, e, seq, fd, p, off, len, sz, h, async);
    }
    static int point(const char *name, void *arg)
    {
        auto *me = static_cast<FetchGate *>(arg);
        // The engine passes this named point when a request is about to wait for another one's
        // edge fetch. Other points are ignored.
        if (strcmp(name, "bcache.edge.wait") == 0) {
            std::lock_guard<std::mutex> g(me->mu_);
            me->waiting_++;
            me->cv_.notify_all();
        }
        return 0;
    }

    static inline FetchGate *self_ = nullptr;
    decltype(hv_host.HvStreamRegion_C) stream_;
    decltype(hv_host.HvDownloadRegion_C) region_;
    std::mutex mu_;
    std::condition_variable cv_;
    int held_ = 0, waiting_ = 0;
    bool open_ = false;
};

// Runs f on its own thread; done() tells whether it returned within a while.
class Async {
public:
    explicit Async(std::function<int()> f)
        : t_([this, f = std::move(f)] {
              // f runs without the mutex, so that done() can time out while f is still blocked.
              // The result and the flag are then set together under it.
              int r = f();
              std::lock_guard<std::mutex> g(mu_);
              rc_ = r;
              done_ = true;
              cv_.notify_all();
          })
    {}
    ~Async()
    {
        // Destroying a thread that is still joinable would end the process, so the destructor
        // joins it unless rc() has done so already.
        if (t_.joinable())
            t_.join();
    }
    bool done()
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::seconds(30), [&] { return done_; });
    }
    // Blocks until f has returned, without a time limit, so the tests open the gate before calling
    // it. The join orders the write of rc_ before the read, so no lock is needed.
    int rc()
    {
        if (t_.joinable())
            t_.join();
        return rc_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int rc_ = -1;
    bool done_ = false;
    // Declared last because members are constructed in this order: the thread starts at once and
    // uses the mutex, the condition variable and the flags above.
    std::thread t_;
};

std::string pattern(char c, ov_u64 len) { return std::string(len, c); }

TEST_F(Clone, EdgeFetchLeavesTheFolderAndTheFileFree)
{
    open_clone({});
    const std::string mine = pattern('a', 1000);
    ASSERT_EQ(pwrite(gb->gb_dfd, mine.data(), mine.size(), (off_t)(5 * MiB)), 1000);
    FetchGate gate;
    Async w([&] { return hv_fdirty_regions_write(nullptr, &G, 5 * MiB, 1000, 0, nullptr); });
    // From here on the write is inside its fetch and stays there. What succeeds before the gate
    // opens therefore proves that the fetch holds neither the folder's nor the file's lock.
    ASSERT_TRUE(gate.held(1));
    // The folder, and the file itself, answer other requests meanwhile.
    Async other([&] {
        hv_fbuf_t *fb = hv_getfb_byfid(&dir->fb_fid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
        if (fb != dir)
            return ENOENT;
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        hv_bcache_t bc{};
        int rc = hv_fcopy_maps(&fso, &bc);
        free(bc.hvb_maps);
        return rc;
    });
    EXPECT_TRUE(other.done());
    gate.open();
    EXPECT_EQ(other.rc(), 0);
    ASSERT_EQ(w.rc(), 0);
    EXPECT_EQ(regions(gb->gb_bmhdl, false), std::vector<int>{1});
    EXPECT_EQ(regions(gb->gb_bmhdl, true), std::vector<int>{1});
    EXPECT_EQ(pread_str(cpath, 5 * MiB, 1000), mine);
    expect_resident_bytes_match({{5 * MiB, 1000}});
}

TEST_F(Clone, BytesWrittenDuringAnEdgeFetchWin)
{
    struct Case {
        const char *what;
        bool first_truncates;              // else the first request writes `first`
        std::pair<ov_u64, ov_u64> first;   // a write's range, or (new size, 0)
        std::pair<ov_u64, ov_u64> second;  // the write made while the first fetches
        Ranges want_fetches;
        ov_u64 want_covered;
        std::vector<int> want_resident;
    };
    // In the first case the write at 6 MiB falls into the edge from 5 MiB + 1000 to 8 MiB that the
    // first write is fetching, so the cloud's bytes must not overwrite it when they are placed. In
    // the others the truncation to 50 MiB fetches the 2 MiB at 40 MiB and zero-fills from 42 MiB;
    // the second write lands in one part or the other and must survive. The fetches listed are
    // those of the first request alone.
    const Case cases[] = {
        {"a second write into the first one's edge",
         false,
         {5 * MiB, 1000},
         {6 * MiB, 1000},
         {{4 * MiB, MiB}, {5 * MiB + 1000, 3 * MiB - 1000}},
         FSZ,
         {1}},
        {"a write into the old last region while a truncation fetches it",
         true,
         {50 * MiB, 0},
         {41 * MiB, 1000},
         {{40 * MiB, 2 * MiB}},
         50 * MiB,
         {10, 11, 12}},
        {"a write into the zero-filled part of a truncation up",
         true,
         {50 * MiB, 0},
         {45 * MiB, 1000},
         {{40 * MiB, 2 * MiB}},
         50 * MiB,
         {10, 11, 12}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        open_clone({});
        Ranges mine;
        if (!c.first_truncates) {
            ASSERT_EQ(pwrite(gb->gb_dfd, pattern('a', c.first.second).data(), c.first.second,
                             (off_t)c.first.first),
                      (ssize_t)c.first.second);
            mine.push_back(c.first);
        }
        {
            // The inner block ends the threads and removes the gate before the checks, so these
            // see the final state and read through the real host functions.
            FetchGate gate;
            Async first([&] {
                return c.first_truncates ? hv_fdirty_regions_truncate(nullptr, &G, c.first.first, 0)
                                         : hv_fdirty_regions_write(nullptr, &G, c.first.first,
                                                                   c.first.second, 0, nullptr);
            });
            ASSERT_TRUE(gate.held(1));
            const std::string b = pattern('b', c.second.second);
            // The second write's bytes enter the clone while the first request's fetch is held,
            // before the write is recorded. This is the moment at which late cloud bytes or zeros
            // could destroy them.
            ASSERT_EQ(pwrite(gb->gb_dfd, b.data(), b.size(), (off_t)c.second.first),
                      (ssize_t)b.size());
            mine.push_back(c.second);
            Async second([&] {
                return hv_fdirty_regions_write(nullptr, &G, c.second.first, c.second.second, 0,
                                               nullptr);
            });
            // The second write waits for the first one's fetch, and then has
            // nothing to fetch itself.
            EXPECT_TRUE(gate.waiting(1));
            gate.open();
            EXPECT_EQ(first.rc(), 0);
            EXPECT_EQ(second.rc(), 0);
        }
        EXPECT_EQ(cloud->stream_requests(), c.want_fetches);
        EXPECT_EQ(cloud->region_calls(), 0);
        EXPECT_EQ(covered(), c.want_covered);
        EXPECT_EQ(regions(gb->gb_bmhdl, false), c.want_resident);
        EXPECT_EQ(pread_str(cpath, c.second.first, c.second.second), pattern('b', c.second.second));
        if (!c.first_truncates) {
            EXPECT_EQ(pread_str(cpath, c.first.first, c.first.second),
                      pattern('a', c.first.second));
        } else {
            // Zeros past the old end, but for the second write's bytes.
            std::string grown = pread_str(cpath, FSZ, c.first.first - FSZ);
            // The second write's own bytes were compared above, so they are blanked here and the
            // rest must be zeros. For the write at 45 MiB that means 1000 bytes at 3 MiB into the
            // string, which starts at 42 MiB.
            if (c.second.first >= FSZ)
                grown.replace(c.second.first - FSZ, c.second.second, c.second.second, '\0');
            EXPECT_EQ(grown, std::string(c.first.first - FSZ, '\0'));
        }
        expect_resident_bytes_match(mine);
        TearDown();
        gb = nullptr;
        SetUp();
    }
}

TEST_F(Clone, EdgeFetchStartsOverWhenTheFileChangedMeanwhile)
{
    // A truncation down during a write's fetch: the fetched bytes past the new
    // covered size are dropped, and the write fetches again for the new one.
    open_clone({});
    const ov_u64 off = 41 * MiB, len = MiB / 2;
    ASSERT_EQ(pwrite(gb->gb_dfd, pattern('a', len).data(), len, (off_t)off), (ssize_t)len);
    {
        FetchGate gate;
        Async w([&] { return hv_fdirty_regions_write(nullptr, &G, off, len, 0, nullptr); });
        ASSERT_TRUE(gate.held(1));
        Async t([&] { return hv_fdirty_regions_truncate(nullptr, &G, 40 * MiB + MiB / 2, 0); });
        // The truncation finishes while the gate is still closed: cutting the file down does not
        // wait for the fetch in flight.
        EXPECT_TRUE(t.done());
        gate.open();
        EXPECT_EQ(t.rc(), 0);
        EXPECT_EQ(w.rc(), 0);
    }
    // The first round fetches 40 to 41 MiB and 41.5 to 42 MiB around the write. With the file cut
    // to 40.5 MiB, the second round needs just 40 to 40.5 MiB, as the rest of the region now lies
    // past the end of the cloud's bytes.
    EXPECT_EQ(cloud->stream_requests(),
              (Ranges{{40 * MiB, MiB}, {off + len, MiB / 2}, {40 * MiB, MiB / 2}}));
    EXPECT_EQ(covered(), off + len);
    EXPECT_EQ(regions(gb->gb_bmhdl, false), std::vector<int>{10});
    EXPECT_EQ(pread_str(cpath, 40 * MiB, MiB / 2), pread_str(ref, 40 * MiB, MiB / 2));
    // Between the new end at 40.5 MiB and the write at 41 MiB the file must read as zeros. The
    // first round had fetched cloud bytes for this range, and placing them would bring back data
    // that the client cut off.
    EXPECT_EQ(pread_str(cpath, 40 * MiB + MiB / 2, MiB / 2), std::string(MiB / 2, '\0'));
    EXPECT_EQ(pread_str(cpath, off, len), pattern('a', len));
    EXPECT_EQ(pread_str(cpath, off + len, MiB / 2), std::string(MiB / 2, '\0'));
    TearDown();
    gb = nullptr;
    SetUp();

    // A truncation to zero during a write's fetch: nothing is placed, and the
    // write tells the client to drop its bitmaps.
    open_clone({});
    {
        FetchGate gate;
        bool clear = false;
        Async w([&] { return hv_fdirty_regions_write(nullptr, &G, 5 * MiB, 1000, 0, &clear); });
        ASSERT_TRUE(gate.held(1));
        Async t([&] { return hv_fdirty_regions_truncate(nullptr, &G, 0, 0); });
        EXPECT_TRUE(t.done());
        gate.open();
        EXPECT_EQ(t.rc(), 0);
        EXPECT_EQ(w.rc(), 0);
        EXPECT_TRUE(clear);
    }
    EXPECT_TRUE(gb->gb_flags & HV_GB_CLONE_FULLCOPY);
    // The full MiB of zeros shows two things: the held edge was not written after the file was
    // emptied, and the clone on disk kept its length, since a shorter file would give a shorter
    // string.
    EXPECT_EQ(pread_str(cpath, 4 * MiB, MiB), std::string(MiB, '\0'));
    TearDown();
    gb = nullptr;
    SetUp();

    // The file's cloud version moves on during a write's fetch (an upload of
    // it went through): the old version's bytes are dropped and fetched again
    // from the new one.
    open_clone({});
    const cfs_id_t CE2 = id_from_text("c0000000-0000-4000-8000-00000000000c");
    const std::string mine = pattern('a', 1000);
    ASSERT_EQ(pwrite(gb->gb_dfd, mine.data(), mine.size(), (off_t)(5 * MiB)), 1000);
    {
        FetchGate gate;
        Async w([&] { return hv_fdirty_regions_write(nullptr, &G, 5 * MiB, 1000, 0, nullptr); });
        ASSERT_TRUE(gate.held(1));
        Async up([&] {
            hv_gbpfb_lock_t lk{};
            if (!hv_getgbpfb_bygid(&lk, &G, 0, 0, 0, __FILE_NAME__, __LINE__))
                return ENOENT;
            hv_bmid_t ids{G, E, CG, CE2};
            // Changes just the cloud version id in the maps, under the file buffer's lock, as the
            // write is held in its fetch. The write has to compare the id again when the fetch
            // returns in order to notice.
            int rc = hv_bmap_update_hdl(lk.gbp_gb->gb_bmhdl, HV_BMAP_UPDT_CEID, &ids);
            hv_putgbpfb(&lk);
            return rc;
        });
        EXPECT_TRUE(up.done());
        gate.open();
        EXPECT_EQ(up.rc(), 0);
        EXPECT_EQ(w.rc(), 0);
    }
    const Ranges once = {{4 * MiB, MiB}, {5 * MiB + 1000, 3 * MiB - 1000}};
    Ranges twice = once;
    // Both edges are fetched for the old version and again for the new one. The cloud serves the
    // same reference for either, so the repeated requests are what reveals the restart.
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(cloud->stream_requests(), twice);
    EXPECT_EQ(regions(gb->gb_bmhdl, false), std::vector<int>{1});
    EXPECT_EQ(pread_str(cpath, 5 * MiB, 1000), mine);
    expect_resident_bytes_match({{5 * MiB, 1000}});
}

class CloneDeathTest : public Clone {
protected:
    ov_u64 ref_size() const override { return 4096; }
};

TEST_F(CloneDeathTest, ZeroFillMeetingAFullDiskStopsTheEngine)
{
    // In this style the framework runs the test program again for the child, so that the code that
    // should die starts in a fresh process instead of a fork of one that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The reference has 4096 bytes here, so open_clone finds none for region 10 and just sets its
    // bit. The clone is still 42 MiB long, but sparse.
    open_clone({10});
    struct Arg {
        int fd;
    } arg{gb->gb_dfd};
    // Fails writes to the clone's descriptor alone, before they take place. Writes to other files,
    // the log among them, go on working, so the message can still come out.
    ov_fault_set_callback(
        [](const ov_fault_call_t *call, void *a) {
            return !call->after && call->kind == OV_FAULT_WRITE && call->fd == ((Arg *)a)->fd
                       ? ENOSPC
                       : 0;
        },
        &arg);
    const std::string want = "zfod write for 44040192:8388608 during extending write "
                             "52428800:1048576 failed on clone ";
    // The statement runs in the child process, and the framework matches the expected text against
    // what the child prints to stderr. That is why the log is pointed there first.
    EXPECT_DEATH(
        {
            ov_logfp = stderr;
            hv_fdirty_regions_write(nullptr, &G, 50 * MiB, MiB, 0, nullptr);
        },
        want);
    ov_fault_reset();
}

// ---- caching a version -----------------------------------------------------------------------

using CacheFile = Env;

TEST_F(CacheFile, WhereAVersionGoes)
{
    struct Case {
        const char *what;
        ov_u64 size;
        ov_u32 ckv;
        bool switches;
        int host_rc;
        bool by_region;
        int want_rc;
        ov_u32 want_ctyp;
        int want_calls;
        bool in_blkfs, in_dcfs;
    };
    const ov_u64 GiB = 1ULL << 30;
    // The first case goes to BLKFS without a host call; taking away one byte, checksum version 4
    // or the switches sends the version to DCFS through the host instead. The type is 1 for BLKFS,
    // 3 for a download in one piece and 2 for one made region by region. ENOSPC from the host is
    // passed on, while EIO turns into ENOENT; on both failures the type becomes 0 and no file is
    // left.
    const Case cases[] = {
        {"1 GiB, checksum 4, switches on", GiB, 4, true, 0, false, 0, 1, 0, true, false},
        {"one byte less", GiB - 1, 4, true, 0, false, 0, 3, 1, false, true},
        {"checksum version 3", GiB, 3, true, 0, false, 0, 3, 1, false, true},
        {"default switches", GiB, 4, false, 0, false, 0, 3, 1, false, true},
        {"small, region by region", 3 * MiB, 4, false, 0, true, 0, 2, 1, false, true},
        {"no room", 3 * MiB, 4, false, ENOSPC, false, ENOSPC, 0, 1, false, false},
        {"host fails", 3 * MiB, 4, false, EIO, false, ENOENT, 0, 1, false, false},
    };
    const bool saved_b = hv_bcache_enabled, saved_d = hv_eos_diffsync_enabled;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const cfs_id_t g = G;
        cfs_id_t e = E;
        // Gives each case a version id of its own, 0x40, 0x41 and so on in the last byte.
        // Otherwise a file cached by an earlier case would be found and the host not asked.
        e.id[15] = (ov_u8)(0x40 + n++);
        hv_bcache_enabled = hv_eos_diffsync_enabled = c.switches;
        cloud->reset_counts();
        cloud->all_result = c.host_rc;
        cloud->all_by_region = c.by_region;
        hvtest::LogCapture log;
        ov_u32 ctyp = 77;
        EXPECT_EQ(hv_cache_file(&g, &e, c.size, c.ckv, "/d/v.bin", &ctyp), c.want_rc);
        EXPECT_EQ(ctyp, c.want_ctyp);
        EXPECT_EQ(cloud->all_calls(), c.want_calls);
        EXPECT_EQ(fs::exists(area(hv_gctx->hvt_blkfs, g, e)), c.in_blkfs);
        EXPECT_EQ(fs::exists(area(hv_gctx->hvt_dcfs, g, e)), c.in_dcfs);
        // A host failure is logged as one error that names the file and its version. Running out
        // of room is reported through the return code without an error in the log.
        if (c.host_rc == EIO) {
            EXPECT_EQ(log.count("ERR:"), 1u);
            EXPECT_TRUE(log.has("ERR:005"));
            EXPECT_TRUE(log.has("File /d/v.bin not found on CFS " + idtext(g) + ":" + idtext(e)));
        } else {
            EXPECT_EQ(log.count("ERR:"), 0u) << log.text();
        }
        if (c.in_dcfs) {
            // Cached now: asked again, the same type without the host.
            ASSERT_EQ(hv_cache_file(&g, &e, c.size, c.ckv, "/d/v.bin", &ctyp), 0);
            EXPECT_EQ(ctyp, c.want_ctyp);
            EXPECT_EQ(cloud->all_calls(), c.want_calls);
            EXPECT_EQ(pread_str(area(hv_gctx->hvt_dcfs, g, e), 0, 1000), pread_str(ref, 0, 1000));
        }
    }
    hv_bcache_enabled = saved_b;
    hv_eos_diffsync_enabled = saved_d;
    // A null type pointer is accepted.
    cloud->all_result = 0;
    // E itself ends in another byte than the ids made in the loop, so this version is not cached
    // yet and goes the whole way through the host.
    EXPECT_EQ(hv_cache_file(&G, &E, 3 * MiB, 4, "/d/v.bin", nullptr), 0);
}

}  // namespace
