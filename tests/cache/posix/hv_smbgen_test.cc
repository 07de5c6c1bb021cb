// The start-up work on what SMB clients left behind: the rebuild of the
// SMB-transient area (one row per kind of clone), and the update
// transactions of the clones it rebuilt, each run on a pool of its own in
// the full start's order.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "hv_gfl.h"
#include "hv_host.h"
#include "hv_posix_env.h"
#include "hv_smbgen.h"
#include "ov_fault.h"
#include "ov_tpool.h"
#include "hv_bmap.h"

namespace {

using hvpxtest::dpath;
using hvpxtest::exists;

int g_update_rc = 0;
// The cloud lock releases asked for: the gids' and tokens' texts.
std::vector<std::string> g_unlocks;

int unlock_file(hv_api_ctx *, hv_smb_gflop *op)
{
    g_unlocks.push_back(std::string(op->gflop_in.gfli_gid) + "/" + op->gflop_in.gfli_token);
    return 0;
}

// HvPosixProcessUpdateFile_C: the clone's inode and size, or the scripted
// refusal.
int update_file(hv_api_ctx *, const char *smbtpath, ov_u64 *ino, ov_u64 *size)
{
    if (g_update_rc != 0)
        return g_update_rc;
    struct stat st {};
    const std::string p = std::string(hv_gctx->hvt_smbtransient) + "/" + smbtpath;
    if (::stat(p.c_str(), &st) != 0)
        return errno;
    *ino = st.st_ino;
    *size = (ov_u64)st.st_size;
    return 0;
}

// Runs one start-up job on a pool of its own, as the full start does.
template <int (*Job)(void *, void *, void *)>
int run_on_pool(const char *name, ov_tpool_init_func_t init = nullptr)
{
    static int rc;
    rc = -1;
    ov_tpool_t *tp = ov_tpool_create(name, init, nullptr, 0, 0, 1, 1);
    EXPECT_NE(tp, nullptr);
    if (!tp)
        return -1;
    EXPECT_EQ(ov_queue_work(
                  tp, nullptr, [](void *a, void *s, void *p) { rc = Job(a, s, p); }, nullptr),
              0);
    ov_destroy_tpool(tp, OV_TP_DRAIN);
    return rc;
}

class SmbGen : public hvpxtest::PosixEnv {
protected:
    void SetUp() override
    {
        PosixEnv::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        host_->HvPosixProcessUpdateFile_C = update_file;
        host_->HvSmbGfUnLockFile = unlock_file;
        g_unlocks.clear();
        g_update_rc = 0;
        hvcfflimage::List l;
        l.name = "lost+found";
        hvnstest::put(std::string(hv_gctx->hvt_lf_mdfs) + "/cffl", l.image());
        hv_rcvry_list_init(&hv_gctx->hvt_xattrhd);
        ASSERT_EQ(hv_bmap_init(), 0);
    }
    void TearDown() override
    {
        ov_fault_reset();
        hv_rcvry_list_free(&hv_gctx->hvt_xattrhd);
        PosixEnv::TearDown();
        hv_bmap_deinit(false);
    }
    // A clone of (g, e) with `size` bytes, its mode and, unless null, its
    // recovery record.
    static std::string clone(const cfs_id_t &g, const cfs_id_t &e, size_t size, mode_t mode,
                             const hv_rcvry_xattr_t *rec)
    {
        const std::string p = put_data(hv_gctx->hvt_smbtransient, hv_gctx->hvt_smbtrans_fd, g, e,
                                       std::string(size, 'w'));
        if (rec) {
            EXPECT_EQ(hvtest::write_whole_rcvry(p, *rec), 0);
        }
        EXPECT_EQ(::chmod(p.c_str(), mode), 0);
        return p;
    }
    static hv_rcvry_xattr_t record(const cfs_id_t &pfid, const cfs_id_t &g, const cfs_id_t &e,
                                   const cfs_id_t &pve, char *path, ov_u32 gstate = 3)
    {
        hv_rcvry_xattr_t x{};
        x.rcvry_pfid = pfid;
        x.rcvry_gid = g;
        x.rcvry_eid = e;
        x.rcvry_pveid = pve;
        x.rcvry_gstate = gstate;
        x.rcvry_uid = 78;
        strcpy(x.rcvry_usernm, "bob");
        x.rcvry_path = path;
        hv_cfs_id_fill(&x.rcvry_lktoken, 0x1234567812345678ULL, 0x9abcdef09abcdef0ULL);
        return x;
    }
    static std::string in(const char *area, const cfs_id_t &g, const cfs_id_t &e)
    {
        return std::string(area) + "/" + dpath(g, e);
    }
};

TEST_F(SmbGen, RebuildDecidesEveryFullClone)
{
    hv_ctx_t *c = hv_gctx;
    const cfs_id_t pfid = hvcfflimage::cloud_id(61), gone = hvcfflimage::cloud_id(999);
    char path[] = "/Shared/d/W.txt";
    char path2[] = "/Gone/L.txt";
    struct Row {
        const char *what;
        mode_t mode;
        size_t size;
        int rec;  // 0 none, 1 readable, 2 writable, 3 stamped not renamed
        ov_u32 gstate;
        bool twin, gone;
        const char *area;  // where it ends: null deleted, "" listed (still in place)
        bool home_pveid;
    };
    const Row rows[] = {
        {"read-only clone", 0444, 10, 1, 3, false, false, nullptr, false},
        {"readable with a transient twin", 0644, 10, 1, 3, true, false, nullptr, false},
        {"readable, back to DCFS", 0644, 10, 1, 3, false, false, c->hvt_dcfs, false},
        {"readable LNS file, back to LNS", 0644, 10, 1, 5, false, false, c->hvt_lns, false},
        {"zero-size", 0644, 0, 2, 3, false, false, nullptr, false},
        {"no record", 0644, 10, 0, 3, false, false, nullptr, false},
        {"stamped, never renamed", 0644, 10, 3, 3, false, false, c->hvt_dcfs, false},
        {"writable", 0644, 10, 2, 3, false, false, "", false},
        {"writable, parent deleted", 0644, 10, 2, 3, false, true, c->hvt_lf_dcfs, false},
    };
    struct Made {
        cfs_id_t g, e, pve;
        std::string p;
    };
    std::vector<Made> made;
    ov_u64 n = 500;
    for (const Row &r : rows) {
        Made m{hvcfflimage::cloud_id(n), hvcfflimage::cloud_id(n + 1), hvcfflimage::cloud_id(n + 2),
               ""};
        n += 3;
        hv_rcvry_xattr_t x{};
        const cfs_id_t &pf = r.gone ? gone : pfid;
        char *pp = r.gone ? path2 : path;
        if (r.rec == 1)
            x = record(pf, m.g, m.e, m.e, pp, r.gstate);
        else if (r.rec == 2)
            x = record(pf, m.g, m.e, m.pve, pp, r.gstate);
        else if (r.rec == 3)  // the record names the new id, the clone the old one
            x = record(pf, m.g, m.pve, m.e, pp, r.gstate);
        if (r.twin)
            put_data(c->hvt_transient, c->hvt_trans_fd, m.g, m.e, "t");
        m.p = clone(m.g, m.e, r.size, r.mode, r.rec ? &x : nullptr);
        made.push_back(m);
    }
    hvtest::LogCapture cap;
    ASSERT_EQ(run_on_pool<hv_smb_gengb>("GENGB"), 0);
    EXPECT_EQ(c->hvt_xattrhd.rcvry_cnt, 1u);
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &r = rows[i];
        const Made &m = made[i];
        SCOPED_TRACE(r.what);
        if (r.area && r.area[0] == '\0') {
            EXPECT_TRUE(exists(m.p));
            continue;
        }
        EXPECT_FALSE(exists(m.p));
        if (r.area) {
            EXPECT_TRUE(exists(in(r.area, m.g, r.home_pveid ? m.pve : m.e)));
        }
    }
    EXPECT_TRUE(cap.has("Cleaning up READONLY clone")) << cap.text();
    EXPECT_TRUE(cap.has("Cleaning up 0-sized FULL clone")) << cap.text();
    EXPECT_TRUE(cap.has("as an immutable clone with same name exists.")) << cap.text();
    EXPECT_TRUE(cap.has("Failed to get parent fbuf at /Gone:")) << cap.text();

    // The writable clone's buffer: one writer, its cloud lock prefetched
    // with the record's token, the record listed.
    const Made &w = made[7];
    hv_rcvry_xattr_t *x = c->hvt_xattrhd.rcvry_list.front();
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(hv_cfs_id_compare(&x->rcvry_ogid, &w.g), 0);
    hv_fbuf_t *pfb = hv_getfb_byfid(&pfid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
    ASSERT_NE(pfb, nullptr);
    hv_gbuf_t *gb = hv_getgb_bygid(&w.g, pfb, x->rcvry_seqno, 0, __FILE_NAME__, __LINE__);
    ASSERT_NE(gb, nullptr);
    EXPECT_EQ(gb->gb_smbwriters, 1u);
    EXPECT_EQ(hv_cfs_id_compare(&gb->gb_eid, &w.e), 0);
    EXPECT_EQ(hv_cfs_id_compare(&gb->gb_pveid, &w.pve), 0);
    EXPECT_STREQ(gb->gb_path, "W.txt");
    EXPECT_EQ(gb->gb_gfl->gfl_state, HV_GFL_PREFETCHED);
    EXPECT_EQ(std::string(gb->gb_gfl->gfl_token), hvpxtest::text(x->rcvry_lktoken));
    EXPECT_TRUE(gb->gb_flags.load() & HV_GB_CLONE_KIND);
    const cfs_id_t x_token = x->rcvry_lktoken;
    hv_putgb(gb, __FILE_NAME__, __LINE__);
    hv_putfb(pfb, __FILE_NAME__, __LINE__);

    // The update transaction: the clone moves to transient, the list empties.
    ASSERT_EQ(run_on_pool<hv_smb_gentx>("SMBGENTX", hv_smb_init_gentx_job), 0);
    EXPECT_EQ(c->hvt_xattrhd.rcvry_cnt, 0u);
    EXPECT_FALSE(exists(w.p));
    EXPECT_TRUE(exists(in(c->hvt_transient, w.g, w.e))) << cap.text();
    ASSERT_EQ(g_unlocks.size(), 1u);
    EXPECT_EQ(g_unlocks[0], hvpxtest::text(w.g) + "/" + hvpxtest::text(x_token));
    EXPECT_TRUE(cap.has("Generating txn for SMB clone at")) << cap.text();
    // With its writer gone nothing keeps the buffer.
    hv_gbinfo_t snap;
    EXPECT_FALSE(hv_getgbinfo_bygid(&w.g, &snap, 0, 0));
    const std::string dump = ulog_dump();
    EXPECT_NE(dump.find("W.txt"), std::string::npos) << dump;
}

TEST_F(SmbGen, FailedStageMoveStopsTheWalk)
{
    // Two readable clones on their way home: the first one's move home and
    // then its stage move fail, which stops the walk before the second; the
    // start goes on (the job succeeds).
    const cfs_id_t pfid = hvcfflimage::cloud_id(50);
    char path[] = "/Private/R.txt";
    std::vector<std::string> ps;
    for (ov_u64 n : {700, 710}) {
        const cfs_id_t g = hvcfflimage::cloud_id(n), e = hvcfflimage::cloud_id(n + 1);
        hv_rcvry_xattr_t x = record(pfid, g, e, e, path);
        ps.push_back(clone(g, e, 3, 0644, &x));
    }
    hvtest::LogCapture cap;
    ov_fault_fail(OV_FAULT_RENAME, 1, EACCES, 2);
    EXPECT_EQ(run_on_pool<hv_smb_gengb>("GENGB"), 0);
    ov_fault_reset();
    for (const std::string &p : ps)
        EXPECT_TRUE(exists(p)) << p;
    EXPECT_TRUE(cap.has("Failed to move FULL clone")) << cap.text();
    EXPECT_TRUE(cap.has("Failed to move clone")) << cap.text();
    EXPECT_EQ(hvtest::count_of(cap.text(), "to staging area"), 1u);
}

TEST_F(SmbGen, DeletedFileIsUnlinkedWithoutTransaction)
{
    hv_ctx_t *c = hv_gctx;
    const cfs_id_t pfid = hvcfflimage::cloud_id(50);
    const cfs_id_t g = hvcfflimage::cloud_id(800), e = hvcfflimage::cloud_id(801),
                   pve = hvcfflimage::cloud_id(802);
    char path[] = "/Private/Del.txt";
    hv_rcvry_xattr_t x = record(pfid, g, e, pve, path);
    const std::string p = clone(g, e, 5, 0644, &x);
    ASSERT_EQ(run_on_pool<hv_smb_gengb>("GENGB"), 0);
    ASSERT_EQ(c->hvt_xattrhd.rcvry_cnt, 1u);
    hv_rcvry_xattr_t *r = c->hvt_xattrhd.rcvry_list.front();
    hv_fbuf_t *pfb = hv_getfb_byfid(&pfid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
    ASSERT_NE(pfb, nullptr);
    hv_gbuf_t *gb = hv_getgb_bygid(&g, pfb, r->rcvry_seqno, 0, __FILE_NAME__, __LINE__);
    ASSERT_NE(gb, nullptr);
    gb->gb_flags.fetch_or(HV_GB_DELETED);
    hv_putgb(gb, __FILE_NAME__, __LINE__);
    hv_putfb(pfb, __FILE_NAME__, __LINE__);
    hvtest::LogCapture cap;
    ASSERT_EQ(run_on_pool<hv_smb_gentx>("SMBGENTX", hv_smb_init_gentx_job), 0);
    EXPECT_EQ(c->hvt_xattrhd.rcvry_cnt, 0u);
    EXPECT_FALSE(exists(p));
    EXPECT_TRUE(cap.has("got deleted after it was opened, Not generating")) << cap.text();
    EXPECT_EQ(ulog_dump().find("Del.txt"), std::string::npos);
}

TEST_F(SmbGen, FailedPreProcessingGoesToLostAndFound)
{
    hv_ctx_t *c = hv_gctx;
    const cfs_id_t pfid = hvcfflimage::cloud_id(50);
    const cfs_id_t g = hvcfflimage::cloud_id(900), e = hvcfflimage::cloud_id(901),
                   pve = hvcfflimage::cloud_id(902);
    char path[] = "/Private/Pre.txt";
    hv_rcvry_xattr_t x = record(pfid, g, e, pve, path);
    const std::string p = clone(g, e, 5, 0644, &x);
    ASSERT_EQ(run_on_pool<hv_smb_gengb>("GENGB"), 0);
    ASSERT_EQ(c->hvt_xattrhd.rcvry_cnt, 1u);
    g_update_rc = EIO;
    hvtest::LogCapture cap;
    ASSERT_EQ(run_on_pool<hv_smb_gentx>("SMBGENTX", hv_smb_init_gentx_job), 0);
    EXPECT_EQ(c->hvt_xattrhd.rcvry_cnt, 0u);
    EXPECT_FALSE(exists(p));
    EXPECT_TRUE(exists(in(c->hvt_lf_dcfs, g, e)));
    EXPECT_TRUE(cap.has("pre-processing failed")) << cap.text();
}

}  // namespace
