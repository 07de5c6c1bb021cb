// The start-up work on what SMB clients left behind: the rebuild of the
// SMB-transient area (one row per kind of clone), and the update
// transactions of the clones it rebuilt, each run on a pool of its own in
// the full start's order.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cloudsrv/client_session.h"
#include "hv_cffl_api.h"
#include "hv_cloneimage.h"
#include "hv_gfl.h"
#include "hv_host.h"
#include "hv_idmap.h"
#include "hv_jwrite.h"
#include "hv_logrt.h"
#include "hv_mimo.h"
#include "hv_posix_env.h"
#include "hv_testhost_locks.h"
#include "hv_testhost_posix.h"
#include "hv_smbgen.h"
#include "ov_fault.h"
#include "ov_tpool.h"
#include "hv_bmap.h"
#include "hv_bmap_region.h"

namespace {

using hvpxtest::dpath;
using hvpxtest::exists;

int g_update_rc = 0;

// The user-log record that `hvfmtlog -j` prints for the operation on `path`:
// from its sector's header line to its path line; "" when there is none.
std::string record_for(const std::string &dump, const std::string &path)
{
    const size_t at = dump.find("fullpath " + path + "\n");
    if (at == std::string::npos)
        return "";
    const size_t from = dump.rfind("Magic ", at);
    return dump.substr(from == std::string::npos ? 0 : from, at - from);
}
// The cloud lock releases asked for: the gids' and tokens' texts.
std::vector<std::string> g_unlocks;

int unlock_file(hv_api_ctx *, hv_smb_gflop *op)
{
    g_unlocks.push_back(std::string(op->gflop_in.gfli_gid) + "/" + op->gflop_in.gfli_token);
    return 0;
}

// HvPosixProcessUpdateFile_C: the clone's inode and size, or the scripted
// refusal.
int update_file(hv_api_ctx *ctx, const char *smbtpath, ov_u64 *ino, ov_u64 *size)
{
    return g_update_rc != 0 ? g_update_rc : hvtest::posix_update_file(ctx, smbtpath, ino, size);
}

using hvpxtest::run_on_pool;

class SmbGen : public hvpxtest::PosixEnv {
protected:
    void SetUp() override
    {
        store_base_ = hvtest::tmpfs_base();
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
        hvcloneimage::Clone cl;
        cl.gid = g;
        cl.eid = e;
        cl.bytes.assign(size, 'w');
        cl.mode = mode;
        if (rec) {
            cl.with_record = true;
            cl.record = *rec;
        }
        const std::string p = hvcloneimage::put(hv_gctx->hvt_smbtransient, cl);
        EXPECT_FALSE(p.empty()) << strerror(errno);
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
    // The lost+found root list names the entry of gid g.
    static bool lf_listed(const cfs_id_t &g)
    {
        cfs_cffl_t *cf = nullptr;
        if (hv_get_cffl_from_disk(hv_gctx->hvt_lf_mdfs_fd, "/", &cf, "cffl") != 0)
            return false;
        const bool found = hv_cffl_find_byid(cf, &g) != nullptr;
        hv_free_cffl(&cf);
        return found;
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
    EXPECT_TRUE(lf_listed(made[8].g));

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
    const std::string r = record_for(dump, "/Shared/d/W.txt");
    EXPECT_NE(r.find("type UPLOAD_FILE recver 5 user 78:bob origin SMB"), std::string::npos)
        << dump;
    EXPECT_NE(r.find("ctyp FULL"), std::string::npos) << dump;
}

TEST_F(SmbGen, ClonesWithBitmapsAreRebuiltAndUploaded)
{
    hv_ctx_t *c = hv_gctx;
    const cfs_id_t did = d_->fb_fid;
    char pnew[] = "/Shared/d/P.txt", pold[] = "/Shared/d/E.doc", pq[] = "/Shared/d/Q.txt",
         pgone[] = "/Gone/G.txt";
    enum Kind { PARTIAL, BFULL };
    struct Row {
        const char *what;
        Kind kind;
        int rec;  // 0 none, 2 writable
        bool dirty;
        char *path;
        ov_u64 gid;        // the clone's gid (70 is E.doc's own)
        bool realign;      // the name carries another eid than the bitmap handle
        const char *area;  // where it ends: null deleted, "" listed, else under its eid
        bool home_pveid;
    };
    const Row rows[] = {
        {"partial, no record", PARTIAL, 0, true, nullptr, 600, false, c->hvt_blkfs, false},
        {"partial, no record, realigned", PARTIAL, 0, false, nullptr, 610, true, c->hvt_blkfs,
         false},
        {"partial writable, clean", PARTIAL, 2, false, pq, 620, false, c->hvt_blkfs, true},
        {"partial writable, dirty", PARTIAL, 2, true, pnew, 630, false, "", false},
        {"bitmap-full, no record", BFULL, 0, true, nullptr, 640, false, nullptr, false},
        {"bitmap-full writable, dirty", BFULL, 2, true, pold, 70, false, "", false},
        {"partial writable, dirty, parent deleted", PARTIAL, 2, true, pgone, 660, false,
         c->hvt_lf_blkfs, false},
    };
    struct Made {
        cfs_id_t g, e, pve;
        std::string p;
    };
    std::vector<Made> made;
    ov_u64 n = 650;
    for (const Row &r : rows) {
        Made m{hvcfflimage::cloud_id(r.gid), hvcfflimage::cloud_id(n), hvcfflimage::cloud_id(n + 1),
               ""};
        if (r.gid == 70)
            m.pve = hvcfflimage::cloud_id(71);
        n += 3;
        hv_rcvry_xattr_t x{};
        if (r.rec == 2)
            x = record(r.path == pgone ? hvcfflimage::cloud_id(999) : did, m.g, m.e, m.pve, r.path);
        hvcloneimage::Clone cl;
        cl.gid = m.g;
        // A realigned clone's name lags behind the eid its bitmaps carry.
        cl.eid = r.realign ? hvcfflimage::cloud_id(n + 2) : m.e;
        cl.bmeid = m.e;
        cl.cgid = m.g;
        cl.ceid = m.pve;
        cl.bytes.assign(8192, 'b');
        cl.kind = r.kind == PARTIAL ? hvcloneimage::Kind::Partial : hvcloneimage::Kind::BitmapFull;
        if (r.dirty)
            cl.dirty = {{0, 4096}};
        cl.with_record = r.rec != 0;
        cl.record = x;
        m.p = hvcloneimage::put(c->hvt_smbtransient, cl);
        ASSERT_FALSE(m.p.empty()) << r.what << ": " << strerror(errno);
        made.push_back(m);
    }
    hvtest::LogCapture cap;
    ASSERT_EQ(run_on_pool<hv_smb_gengb>("GENGB"), 0);
    EXPECT_EQ(c->hvt_xattrhd.rcvry_cnt, 2u) << cap.text();
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &r = rows[i];
        const Made &m = made[i];
        SCOPED_TRACE(r.what);
        if (r.area && r.area[0] == '\0') {
            EXPECT_TRUE(exists(smbt(m.g, m.e))) << cap.text();
            continue;
        }
        EXPECT_FALSE(exists(m.p));
        if (r.area) {
            EXPECT_TRUE(exists(in(r.area, m.g, r.home_pveid ? m.pve : m.e))) << cap.text();
        }
    }
    EXPECT_TRUE(lf_listed(made[6].g));
    // The rebuilt buffers keep their clone kinds.
    for (size_t i : {3u, 5u}) {
        hv_gbinfo_t snap;
        ASSERT_TRUE(hv_getgbinfo_bygid(&made[i].g, &snap, 0, 0)) << rows[i].what;
        hv_gbuf_t *gb = hv_findgb_bygid(&made[i].g, 0);
        ASSERT_NE(gb, nullptr);
        EXPECT_EQ(hv_gb_clone_kind(gb->gb_flags.load()), rows[i].kind == PARTIAL ? 1 : 2);
        EXPECT_EQ(gb->gb_smbwriters, 1u);
    }

    ASSERT_EQ(run_on_pool<hv_smb_gentx>("SMBGENTX", hv_smb_init_gentx_job), 0);
    EXPECT_EQ(c->hvt_xattrhd.rcvry_cnt, 0u);
    EXPECT_EQ(g_unlocks.size(), 2u);
    for (size_t i : {3u, 5u}) {
        SCOPED_TRACE(rows[i].what);
        EXPECT_FALSE(exists(smbt(made[i].g, made[i].e)));
        EXPECT_TRUE(exists(in(c->hvt_transient, made[i].g, made[i].e))) << cap.text();
    }
    // Both uploads come from SMB under the record's user and lock token; the
    // dirty partial clone is a delta upload, the bitmap-full one a whole
    // file, and E.doc keeps the id its folder list gives it.
    const std::string dump = ulog_dump();
    const std::string p = record_for(dump, "/Shared/d/P.txt"),
                      e = record_for(dump, "/Shared/d/E.doc");
    EXPECT_NE(p.find("type DUPLOAD_FILE recver 5 user 78:bob origin SMB"), std::string::npos)
        << dump;
    EXPECT_NE(p.find("gid " + hvpxtest::text(made[3].g)), std::string::npos) << dump;
    EXPECT_NE(e.find("type UPLOAD_FILE recver 5 user 78:bob origin SMB"), std::string::npos)
        << dump;
    EXPECT_NE(e.find("gid " + hvpxtest::text(hvcfflimage::cloud_id(70)) + "\n"), std::string::npos)
        << dump;
    EXPECT_NE(e.find("ctyp BFULL"), std::string::npos) << dump;
    EXPECT_NE(e.find("preveid " + hvpxtest::text(hvcfflimage::cloud_id(71))), std::string::npos)
        << dump;
    for (const std::string &r : {p, e})
        EXPECT_NE(r.find("lktoken f0debc9a-f0de-bc9a-7856-341278563412"), std::string::npos) << r;
    EXPECT_EQ(hvtest::count_of(dump, "fullpath "), 2u) << dump;
}

TEST_F(SmbGen, SecondWriterKeepsTheCloneOpen)
{
    // A writer counted besides the rebuilt one: the update gives back only
    // the rebuilt writer and journals nothing; the clone stays for the
    // other's close.
    hv_ctx_t *c = hv_gctx;
    const cfs_id_t pfid = hvcfflimage::cloud_id(61);
    const cfs_id_t g = hvcfflimage::cloud_id(850), e = hvcfflimage::cloud_id(851),
                   pve = hvcfflimage::cloud_id(852);
    char path[] = "/Shared/d/Two.txt";
    hv_rcvry_xattr_t x = record(pfid, g, e, pve, path);
    const std::string p = clone(g, e, 5, 0644, &x);
    ASSERT_EQ(run_on_pool<hv_smb_gengb>("GENGB"), 0);
    ASSERT_EQ(c->hvt_xattrhd.rcvry_cnt, 1u);
    const ov_u64 seq = c->hvt_xattrhd.rcvry_list.front()->rcvry_seqno;
    auto writers = [&](int delta) {
        hv_gbpfb_lock_t lk{};
        EXPECT_TRUE(hv_getgbpfb_bygid(&lk, &g, seq, 0, 0, __FILE_NAME__, __LINE__));
        if (!lk.gbp_gb)
            return 0u;
        lk.gbp_gb->gb_smbwriters += delta;
        if (delta > 0)
            hv_inc_gmap_refcnt(&g, seq, __FILE_NAME__, __LINE__);
        else if (delta < 0)
            hv_dec_gmap_refcnt(&g, seq, __FILE_NAME__, __LINE__);
        const ov_u32 n = lk.gbp_gb->gb_smbwriters;
        hv_putgbpfb(&lk);
        return n;
    };
    EXPECT_EQ(writers(1), 2u);
    hvtest::LogCapture cap;
    ASSERT_EQ(run_on_pool<hv_smb_gentx>("SMBGENTX", hv_smb_init_gentx_job), 0);
    EXPECT_EQ(c->hvt_xattrhd.rcvry_cnt, 0u);
    EXPECT_EQ(writers(0), 1u);
    EXPECT_TRUE(exists(p)) << cap.text();
    EXPECT_TRUE(cap.has("Not last write close for /Shared/d/Two.txt")) << cap.text();
    EXPECT_EQ(ulog_dump().find("fullpath /Shared/d/Two.txt"), std::string::npos);
    writers(-1);
}

// Every scenario is started twice; a crash between the rebuild and the
// update transactions loses the rebuilt buffers and the record list, which
// the next start makes again from the clones.
class SmbGenRestart : public SmbGen, public ::testing::WithParamInterface<bool> {
protected:
    // What a crash takes: the buffers the rebuild made and their list.
    static void lose_memory()
    {
        hv_rcvry_xattrhd_t *hd = &hv_gctx->hvt_xattrhd;
        for (hv_rcvry_xattr_t *x = hd->rcvry_list.front(); x; x = hd->rcvry_list.next(x)) {
            hv_gbpfb_lock_t lk{};
            ASSERT_TRUE(hv_getgbpfb_bygid(&lk, &x->rcvry_ogid, x->rcvry_seqno, 0, 0, __FILE_NAME__,
                                          __LINE__));
            hv_gfl_unlock(lk.gbp_gb, false);
            lk.gbp_gb->gb_smbwriters--;
            hv_dec_gmap_refcnt(&x->rcvry_ogid, x->rcvry_seqno, __FILE_NAME__, __LINE__);
            hv_putgbpfb(&lk);
        }
        hv_rcvry_list_free(hd);
    }
    // The data areas' files, relative to the store.
    static std::vector<std::string> areas()
    {
        hv_ctx_t *c = hv_gctx;
        std::vector<std::string> all;
        for (const char *a : {c->hvt_smbtransient, c->hvt_transient, c->hvt_dcfs, c->hvt_blkfs,
                              c->hvt_lns, c->hvt_lf_dcfs, c->hvt_lf_blkfs, c->hvt_stage})
            for (const std::string &f : hvpxtest::tree(a))
                if (f.back() != '/')
                    all.push_back(std::string(a) + f);
        return all;
    }
};

TEST_P(SmbGenRestart, StartingTwiceEndsTheSame)
{
    const bool crash = GetParam();
    hv_ctx_t *c = hv_gctx;
    const cfs_id_t did = d_->fb_fid, gone = hvcfflimage::cloud_id(999);
    char pw[] = "/Shared/d/W.txt", pr[] = "/Shared/d/R.txt", pl[] = "/Gone/L.txt";
    struct Row {
        const char *what;
        cfs_id_t g, e, pve;
        bool writable, gone;
        const char *area;  // where it ends, under (g, e)
    };
    const Row rows[] = {
        {"writable", hvcfflimage::cloud_id(1100), hvcfflimage::cloud_id(1101),
         hvcfflimage::cloud_id(1102), true, false, c->hvt_transient},
        {"readable", hvcfflimage::cloud_id(1110), hvcfflimage::cloud_id(1111),
         hvcfflimage::cloud_id(1111), false, false, c->hvt_dcfs},
        {"writable, parent deleted", hvcfflimage::cloud_id(1120), hvcfflimage::cloud_id(1121),
         hvcfflimage::cloud_id(1122), true, true, c->hvt_lf_dcfs},
    };
    for (const Row &r : rows) {
        hv_rcvry_xattr_t x = record(r.gone ? gone : did, r.g, r.e, r.pve,
                                    r.gone       ? pl
                                    : r.writable ? pw
                                                 : pr);
        clone(r.g, r.e, 6, 0644, &x);
    }
    hvtest::LogCapture cap;
    ASSERT_EQ(run_on_pool<hv_smb_gengb>("GENGB"), 0);
    EXPECT_EQ(c->hvt_xattrhd.rcvry_cnt, 1u);
    if (crash) {
        lose_memory();
        ASSERT_EQ(run_on_pool<hv_smb_gengb>("GENGB"), 0);
        EXPECT_EQ(c->hvt_xattrhd.rcvry_cnt, 1u);
    }
    ASSERT_EQ(run_on_pool<hv_smb_gentx>("SMBGENTX", hv_smb_init_gentx_job), 0);
    const std::vector<std::string> first = areas();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_TRUE(exists(in(r.area, r.g, r.e))) << cap.text();
        EXPECT_FALSE(exists(smbt(r.g, r.e)));
    }
    // The next start finds nothing left to do.
    ASSERT_EQ(run_on_pool<hv_smb_gengb>("GENGB"), 0);
    EXPECT_EQ(c->hvt_xattrhd.rcvry_cnt, 0u);
    ASSERT_EQ(run_on_pool<hv_smb_gentx>("SMBGENTX", hv_smb_init_gentx_job), 0);
    EXPECT_EQ(areas(), first);
    // One upload however often the clone was rebuilt.
    EXPECT_EQ(hvtest::count_of(ulog_dump(), "fullpath /Shared/d/W.txt"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Starts, SmbGenRestart, ::testing::Values(false, true),
                         [](const auto &info) {
                             return info.param ? "CrashAfterRebuild" : "Clean";
                         });

TEST_F(SmbGen, UpdateReleasesTheCloudLockInTheService)
{
    // The rebuilt writer's cloud lock, held in the service under the
    // record's token, is given back there by the update transaction.
    auto srv = cloudsrv::StartForClient();
    ASSERT_TRUE(srv);
    hvtest::UseCloudLocks(host_, srv->BaseURL());
    hvtest::use_smb_canon_paths(host_);
    host_->HvPosixProcessUpdateFile_C = update_file;
    const cfs_id_t did = d_->fb_fid;
    const cfs_id_t g = hvcfflimage::cloud_id(1200), e = hvcfflimage::cloud_id(1201),
                   pve = hvcfflimage::cloud_id(1202);
    char path[] = "/Shared/d/Locked.txt";
    hv_rcvry_xattr_t x = record(did, g, e, pve, path);
    const std::string gt = hvpxtest::text(g), token = hvpxtest::text(x.rcvry_lktoken);
    srv->locks().AddKnown(gt);
    cloudsrv::FileLock held;
    ASSERT_EQ(srv->locks().TakeOrRenew(gt, token, 300, 0, &held), 200);
    clone(g, e, 7, 0644, &x);
    ASSERT_EQ(run_on_pool<hv_smb_gengb>("GENGB"), 0);
    EXPECT_TRUE(srv->locks().Get(gt).has_value());
    ASSERT_EQ(run_on_pool<hv_smb_gentx>("SMBGENTX", hv_smb_init_gentx_job), 0);
    EXPECT_FALSE(srv->locks().Get(gt).has_value());
    EXPECT_EQ(srv->locks().Releases(), 1);
    EXPECT_TRUE(exists(in(hv_gctx->hvt_transient, g, e)));
    srv.reset();
    cfsapi::SetCABundle("");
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

// A partial clone that cannot be journalled lacks the regions never fetched:
// lost+found files it with the block files, whose bitmaps say which regions
// hold data, not with whole files, where the holes would read as zeros.
TEST_F(SmbGen, PartialCloneThatCannotBeJournalledGoesToTheBlockFiles)
{
    hv_ctx_t *c = hv_gctx;
    const cfs_id_t g = hvcfflimage::cloud_id(700), e = hvcfflimage::cloud_id(701),
                   pve = hvcfflimage::cloud_id(702);
    char path[] = "/Shared/d/P.txt";
    hvcloneimage::Clone cl;
    cl.gid = g;
    cl.eid = e;
    cl.bmeid = e;
    cl.cgid = g;
    cl.ceid = pve;
    cl.bytes.assign(8192, 'b');
    cl.kind = hvcloneimage::Kind::Partial;
    cl.dirty = {{0, 4096}};
    cl.with_record = true;
    cl.record = record(d_->fb_fid, g, e, pve, path);
    const std::string p = hvcloneimage::put(c->hvt_smbtransient, cl);
    ASSERT_FALSE(p.empty()) << strerror(errno);
    ASSERT_EQ(run_on_pool<hv_smb_gengb>("GENGB"), 0);
    ASSERT_EQ(c->hvt_xattrhd.rcvry_cnt, 1u);
    g_update_rc = EIO;
    hvtest::LogCapture cap;
    ASSERT_EQ(run_on_pool<hv_smb_gentx>("SMBGENTX", hv_smb_init_gentx_job), 0);
    EXPECT_EQ(c->hvt_xattrhd.rcvry_cnt, 0u);
    EXPECT_FALSE(exists(p));
    EXPECT_TRUE(exists(in(c->hvt_lf_blkfs, g, e))) << cap.text();
    EXPECT_FALSE(exists(in(c->hvt_lf_dcfs, g, e)));
    EXPECT_TRUE(lf_listed(g));
}

}  // namespace

namespace {

using hvpxtest::exists;

// LNS objects of /Private and /Shared/d with the move records the replay
// left, the cloud log's released and pushed ids, and the replay's id map.
class GenLns : public hvpxtest::PosixEnv {
protected:
    static constexpr ov_u64 kOyrid = 10, kOycid = 9;
    void SetUp() override
    {
        store_base_ = hvtest::tmpfs_base();
        PosixEnv::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(hv_bmap_init(), 0);
        hv_ctx_t *c = hv_gctx;
        c->hvt_lnscnt = c->hvt_lnskcnt = c->hvt_lnsrcnt = 0;
        c->hvt_idmap = hv_idmap_init(8);
        ASSERT_NE(c->hvt_idmap, nullptr);
        hv_journal_t *cl = c->hvt_logs[HV_JOURNAL_CLOG];
        ov::LockGuard g(&cl->joe_txlk);
        cl->joe_oyrid = kOyrid;
        cl->joe_oycid = kOycid;
    }
    void TearDown() override
    {
        for (hv_fbuf_t *fb : {private_, shared_, d_}) {
            hv_mimo_t *h = hv_mimohd_node(&fb->fb_mimo);
            while (h->m_fnext != h) {
                hv_mimo_t *m = h->m_fnext;
                if (hv_mimo_is_mvin(m))
                    hv_mimo_remove_mvin(fb, m);
                else
                    hv_mimo_remove_mvout(fb, m);
                hv_mimo_put(m);
            }
        }
        hv_idmap_deinit(hv_gctx->hvt_idmap);
        hv_gctx->hvt_idmap = nullptr;
        PosixEnv::TearDown();
        hv_bmap_deinit(false);
    }
    // An LNS data file of (g, e) with `size` bytes and its record.
    static std::string object(const cfs_id_t &g, const cfs_id_t &e, size_t size,
                              const hv_rcvry_xattr_t &rec)
    {
        hvcloneimage::Clone cl;
        cl.gid = g;
        cl.eid = e;
        cl.bytes.assign(size, 'l');
        cl.with_record = true;
        cl.record = rec;
        const std::string p = hvcloneimage::put(hv_gctx->hvt_lns, cl);
        EXPECT_FALSE(p.empty()) << strerror(errno);
        return p;
    }
    // A change record of `fb`'s, not yet listed.
    static hv_mimo_t *record(hv_fbuf_t *fb, const char *name, const cfs_id_t &id,
                             const cfs_id_t &rev, ov_u64 txid, ov_u32 state, ov_u32 flags)
    {
        hv_mimo_t *m = hv_mimo_get(strlen(name) + 1);
        EXPECT_NE(m, nullptr);
        strcpy(m->m_cfp->mp_name, name);
        m->m_cfp->mp_id = id;
        m->m_cfp->mp_rev = rev;
        m->m_pfid = fb->fb_fid;
        m->m_utxid = txid;
        m->m_state = state;
        m->m_flags |= flags;
        return m;
    }
    // A move-in the replay built, of version `rev` (one shared version
    // unless given).
    static hv_mimo_t *replayed(hv_fbuf_t *fb, const char *name, const cfs_id_t &id, ov_u64 txid,
                               ov_u32 kind, const cfs_id_t &rev = hvcfflimage::cloud_id(5000))
    {
        hv_mimo_t *m = record(fb, name, id, rev, txid, HV_MSTATE_LNS, kind | HV_MIMO_EXISTING);
        hv_mimo_insert_mvin(fb, m);
        return m;
    }
    static int run() { return hvpxtest::run_on_pool<hv_smb_genlns>("GENLNS"); }
};

TEST_F(GenLns, OneTableOfObjects)
{
    hv_ctx_t *c = hv_gctx;
    const cfs_id_t pfid = private_->fb_fid, did = d_->fb_fid;
    const cfs_id_t renumbered = hvcfflimage::cloud_id(900), lost = hvcfflimage::cloud_id(901);
    ASSERT_NE(hv_idmap_put(c->hvt_idmap, &renumbered, &did), nullptr);
    // What the replay left: a covered object's move-in, a create and a
    // rename-in still to be pushed.
    replayed(private_, "Cov.txt", hvcfflimage::cloud_id(3100), 20, HV_MIMO_CREATE);
    hv_mimo_t *later =
        replayed(private_, "Later.txt", hvcfflimage::cloud_id(3200), kOycid, HV_MIMO_CREATE);
    replayed(private_, "Stale.txt", hvcfflimage::cloud_id(3300), kOycid, HV_MIMO_RENAME_IN);

    char pnew[] = "/Private/New.txt", pmap[] = "/x/Map.txt", plost[] = "/y/Lost.txt",
         pcov[] = "/Private/Cov.txt", pgone[] = "/Private/Gone.txt", pren[] = "/Private/Ren.doc",
         plater[] = "/Private/Later.txt", pstale[] = "/Private/Stale.txt";
    struct Obj {
        const char *what;
        cfs_id_t pfid;
        ov_u64 txid;
        char *path;
        bool renamed;
        bool kept;      // the data file stays
        hv_fbuf_t *in;  // the folder with a generated move-in, or null
        ov_u32 flags;   // the generated move-in's flags
    };
    const ov_u32 base = HV_MIMO_EXISTING | HV_MIMO_TMPFILE | HV_MIMO_ALLOCATED;
    const Obj objs[] = {
        {"created", pfid, 5, pnew, false, true, private_, base | HV_MIMO_CREATE},
        {"folder renumbered", renumbered, 6, pmap, false, true, d_, base | HV_MIMO_CREATE},
        {"folder not found", lost, 6, plost, false, false, nullptr, 0},
        {"covered by the replay", pfid, 20, pcov, false, true, nullptr, 0},
        {"covered, its move-in gone", pfid, 21, pgone, false, false, nullptr, 0},
        {"came by rename", pfid, 7, pren, true, true, private_, base | HV_MIMO_RENAME_IN},
        {"a later move-in has the name", pfid, 8, plater, false, true, private_,
         base | HV_MIMO_CREATE | HV_MIMO_SUPERSEDED},
        {"an upcoming rename replaces it", pfid, 4, pstale, false, false, nullptr, 0},
    };
    std::vector<std::string> files;
    std::vector<cfs_id_t> gids;
    ov_u64 n = 3000;
    for (const Obj &o : objs) {
        const cfs_id_t g = hvcfflimage::cloud_id(n), e = hvcfflimage::cloud_id(n + 1);
        n += 2;
        hv_rcvry_xattr_t x = hvpxtest::sample_record(o.pfid, g, e, o.txid, o.path);
        if (o.renamed) {
            x.rcvry_spfid = did;
            x.rcvry_sgid = hvcfflimage::cloud_id(70);  // E.doc in /Shared/d
        }
        files.push_back(object(g, e, 12, x));
        gids.push_back(g);
    }
    hvtest::LogCapture cap;
    ASSERT_EQ(run(), 0);

    for (size_t i = 0; i < std::size(objs); i++) {
        const Obj &o = objs[i];
        SCOPED_TRACE(o.what);
        EXPECT_EQ(exists(files[i]), o.kept);
        hv_mimo_t *m = nullptr;
        for (hv_fbuf_t *fb : {private_, d_})
            if (hv_mimo_t *f = hv_mimo_find_mvin_bytxid(fb, o.txid);
                f && hv_cfs_id_compare(&f->m_cfp->mp_id, &gids[i]) == 0) {
                m = f;
                EXPECT_EQ(fb, o.in);
            }
        if (!o.in) {
            EXPECT_EQ(m, nullptr);
            continue;
        }
        EXPECT_NE(m, nullptr) << cap.text();
        if (!m)
            continue;
        EXPECT_EQ(m->m_flags, o.flags);
        EXPECT_EQ(hv_cfs_id_compare(&m->m_pfid, &o.in->fb_fid), 0);
        EXPECT_STREQ(m->m_cfp->mp_name, strrchr(o.path, '/') + 1);
        EXPECT_EQ(m->m_cfp->mp_size, 12u);
        EXPECT_EQ(m->m_cfp->mp_flags & 0x22u, 0x22u);
        EXPECT_EQ(m->m_cfp->mp_uid, 78u);
        EXPECT_STREQ(m->m_cfp->mp_username, "bob");
        EXPECT_EQ(m->m_lmtime.tv_sec, 1600000001);
        EXPECT_EQ(m->m_state, (ov_u32)HV_MSTATE_LNS);
        EXPECT_EQ(m->m_ctyp, (ov_u32)HV_CTYP_FULL);
        EXPECT_EQ(m->m_utxid, o.txid);
        EXPECT_EQ(m->m_altsize, 77u);
        const cfs_id_t pve = hvcfflimage::cloud_id(4000);
        EXPECT_EQ(hv_cfs_id_compare(&m->m_pveid, &pve), 0);
    }
    // The renamed object's move-out, from /Shared/d's list entry.
    hv_mimo_t *out = hv_mimo_find_mvout_bytxid(d_, 6);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out->m_cfp->mp_name, "E.doc");
    const cfs_id_t e70 = hvcfflimage::cloud_id(70), e71 = hvcfflimage::cloud_id(71);
    EXPECT_EQ(hv_cfs_id_compare(&out->m_cfp->mp_id, &e70), 0);
    EXPECT_EQ(hv_cfs_id_compare(&out->m_cfp->mp_rev, &e71), 0);
    EXPECT_EQ(out->m_state, (ov_u32)HV_MSTATE_DCFS);
    EXPECT_EQ(out->m_flags & 0x100110u, 0x100110u);
    EXPECT_EQ(hv_cfs_id_compare(&out->m_pfid, &did), 0);
    EXPECT_EQ(later->m_flags & HV_MIMO_SUPERSEDED, 0u);

    EXPECT_EQ(c->hvt_lnscnt, 4);
    EXPECT_EQ(c->hvt_lnskcnt, 1);
    EXPECT_EQ(c->hvt_lnsrcnt, 1);
    EXPECT_TRUE(cap.has("Purging stale LNS object: " + files[2] + " as parent " +
                        hvpxtest::text(lost) + " not found"))
        << cap.text();
    EXPECT_TRUE(cap.has("Purging LNS object: " + files[4] + " as parent " + hvpxtest::text(pfid) +
                        " got deleted."))
        << cap.text();
    EXPECT_TRUE(cap.has("because upcoming rename utxid:9")) << cap.text();
}

// A backup kept under a temporary name, its rename from /Shared/d released
// before the writer stopped, while /Shared/d's list still names the source
// id (a stale list, or a later version the cloud kept under the id). The
// walk makes the rename's move-out again to hide that entry; the refresh of
// /Shared/d past the rename takes it, which a record without a transaction
// stopped for good (no later release of the folder then ever happened).
TEST_F(GenLns, MoveOutOfAReleasedRenameGoesWithTheNextRefresh)
{
    constexpr ov_u64 kRename = kOyrid - 2;
    const cfs_id_t g = hvcfflimage::cloud_id(7100), e = hvcfflimage::cloud_id(7101);
    char path[] = "/Private/~$E.doc";
    hv_rcvry_xattr_t x = hvpxtest::sample_record(private_->fb_fid, g, e, kRename, path);
    x.rcvry_spfid = d_->fb_fid;
    x.rcvry_sgid = hvcfflimage::cloud_id(70);  // E.doc in /Shared/d
    x.rcvry_otxid = kRename;
    const std::string data = object(g, e, 4, x);
    hvtest::LogCapture cap;
    ASSERT_EQ(run(), 0);
    EXPECT_TRUE(exists(data));
    hv_mimo_t *out = hv_mimo_find_mvout_bytxid(d_, kRename);
    ASSERT_NE(out, nullptr) << cap.text();
    EXPECT_EQ(out->m_cltxnp, nullptr);
    EXPECT_EQ(d_->fb_mimo.m_count, 1u);
    // A refresh that stops short of the rename keeps it; one past it takes it.
    EXPECT_EQ(hv_purge_mimo_refresh(d_, kRename - 1), 0u);
    EXPECT_EQ(hv_mimo_find_mvout_bytxid(d_, kRename), out);
    EXPECT_EQ(hv_purge_mimo_refresh(d_, kOyrid), 1u);
    EXPECT_EQ(hv_mimo_find_mvout_bytxid(d_, kRename), nullptr);
    EXPECT_EQ(d_->fb_mimo.m_count, 0u);
    // The backup itself stays, a temporary file of /Private.
    EXPECT_NE(hv_mimo_find_mvin_bytxid(private_, kRename), nullptr);
}

// An object whose move-in the replay already built and which continues an
// earlier record of the same file: an earlier create whose data lies in the
// local namespace is a leftover the continuing move-in replaces, and goes
// with its data; anything else stays linked.
TEST_F(GenLns, CoveredMoveInDropsTheEarlierCreateItContinues)
{
    hv_ctx_t *c = hv_gctx;
    struct Row {
        const char *what;
        ov_u32 earlier_kind;  // the earlier record's kind
        bool earlier_data;    // its data lies in the LNS area
        bool dropped;         // the earlier record (and its data) goes
    };
    const Row rows[] = {
        {"earlier create with LNS data", HV_MIMO_CREATE, true, true},
        {"earlier create without LNS data", HV_MIMO_CREATE, false, false},
        {"earlier rename-in with LNS data", HV_MIMO_RENAME_IN, true, false},
    };
    struct Made {
        hv_mimo_t *earlier, *later;
        std::string object, earlier_data;
        ov_u64 earlier_txid;
    };
    std::vector<Made> made;
    ov_u64 n = 6000, txid = 20;
    int covered_objects = 0;
    char paths[3][48];
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &r = rows[i];
        snprintf(paths[i], sizeof(paths[i]), "/Private/C%zu.txt", i);
        const char *name = strrchr(paths[i], '/') + 1;
        const cfs_id_t g = hvcfflimage::cloud_id(n), e0 = hvcfflimage::cloud_id(n + 1),
                       e1 = hvcfflimage::cloud_id(n + 2);
        n += 3;
        Made m{};
        // Both unreleased, both rebuilt by the replay: the earlier record
        // and the update that continues it.
        m.earlier_txid = txid - 9;
        m.earlier = replayed(private_, name, g, m.earlier_txid, r.earlier_kind, e0);
        m.later = replayed(private_, name, g, txid, HV_MIMO_CREATE, e1);
        m.later->m_from = m.earlier;
        if (r.earlier_data) {
            m.earlier_data =
                object(g, e0, 3,
                       hvpxtest::sample_record(private_->fb_fid, g, e0, m.earlier_txid, paths[i]));
            covered_objects++;
        }
        m.object =
            object(g, e1, 9, hvpxtest::sample_record(private_->fb_fid, g, e1, txid, paths[i]));
        covered_objects++;
        made.push_back(m);
        txid++;
    }
    const ov_u64 count_before = private_->fb_mvin.m_count;
    hvtest::LogCapture cap;
    ASSERT_EQ(run(), 0);
    ov_u64 dropped = 0;
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &r = rows[i];
        const Made &m = made[i];
        SCOPED_TRACE(r.what);
        // The covered object is the replay's: no record of its own, its data
        // stays, its move-in is the replay's.
        EXPECT_TRUE(exists(m.object));
        EXPECT_EQ(hv_mimo_find_mvin_bytxid(private_, m.later->m_utxid), m.later);
        const hv_mimo_t *earlier = hv_mimo_find_mvin_bytxid(private_, m.earlier_txid);
        if (r.dropped) {
            dropped++;
            EXPECT_EQ(earlier, nullptr);
            EXPECT_EQ(m.later->m_from, nullptr);
            EXPECT_FALSE(exists(m.earlier_data));
        } else {
            EXPECT_EQ(earlier, m.earlier);
            EXPECT_EQ(m.later->m_from, m.earlier);
            if (r.earlier_data) {
                EXPECT_TRUE(exists(m.earlier_data));
            }
        }
    }
    EXPECT_EQ(private_->fb_mvin.m_count, count_before - dropped);
    // Each covered object counts when the walk meets it; an earlier create's
    // data that went with its record before the walk got there is not met.
    EXPECT_LE(c->hvt_lnsrcnt, covered_objects) << cap.text();
    EXPECT_GE(c->hvt_lnsrcnt, covered_objects - (int)dropped) << cap.text();
    EXPECT_EQ(c->hvt_lnscnt, 0);
    EXPECT_EQ(c->hvt_lnskcnt, 0);
}

// A client saved a cloud file keeping the old version under a temporary
// name, then removed that backup; the writer died before the cloud log
// released anything, so its ids say nothing of what the replay rebuilt. The
// backup's move-in is the replay's own: the walk makes no second one, and
// the removal keeps continuing the replay's record. The pushes that follow
// then free each record once: the rename's push prunes an earlier move-in
// of the name (there is none) and the removal's takes the backup's move-in
// with it.
TEST_F(GenLns, BackupOfAResumedLogIsTheReplaysMoveIn)
{
    hv_ctx_t *c = hv_gctx;
    {
        hv_journal_t *cl = c->hvt_logs[HV_JOURNAL_CLOG];
        ov::LockGuard g(&cl->joe_txlk);
        cl->joe_oyrid = cl->joe_oycid = 0;
    }
    constexpr ov_u64 kRename = 18, kRemove = 21;
    const cfs_id_t g = hvcfflimage::cloud_id(7000), e = hvcfflimage::cloud_id(7001);
    auto mvout = [&](const char *name, ov_u64 txid, ov_u32 kind) {
        hv_mimo_t *m = record(private_, name, g, e, txid, HV_MSTATE_DCFS, kind);
        hv_mimo_insert_mvout(private_, m);
        return m;
    };
    hv_mimo_t *out = mvout("Doc.docx", kRename, HV_MIMO_RENAME_OUT | HV_MIMO_CNS_OUT);
    hv_mimo_t *in = replayed(private_, "~WRL1.tmp", g, kRename,
                             HV_MIMO_RENAME_IN | HV_MIMO_MV_TO_LNS | HV_MIMO_TMPFILE, e);
    in->m_from = out;
    hv_mimo_t *del = mvout("~WRL1.tmp", kRemove, HV_MIMO_DELETE | HV_MIMO_TMPFILE);
    del->m_from = in;

    char path[] = "/Private/~WRL1.tmp";
    hv_rcvry_xattr_t x = hvpxtest::sample_record(private_->fb_fid, g, e, kRename, path);
    x.rcvry_spfid = private_->fb_fid;
    x.rcvry_sgid = g;
    const std::string data = object(g, e, 5, x);
    const ov_u64 mvins = private_->fb_mvin.m_count;
    hvtest::LogCapture cap;
    ASSERT_EQ(run(), 0);
    EXPECT_TRUE(exists(data));
    EXPECT_EQ(private_->fb_mvin.m_count, mvins) << cap.text();
    EXPECT_EQ(del->m_from, in);
    EXPECT_EQ(c->hvt_lnscnt, 0);
    EXPECT_EQ(c->hvt_lnsrcnt, 1);

    // The pushes, in the order of a restart that met them so: the rename's
    // cloud-to-local completion, then the removal's.
    hv_txn_t *rename = hv_txn_init(nullptr, nullptr);
    hv_txn_t *remove = hv_txn_init(nullptr, nullptr);
    rename->tx_flags |= HV_TXN_RF_CNS2LNS;
    rename->tx_mvout = out;
    rename->tx_mvin = in;
    rename->tx_mcount.store(2);
    out->m_cltxnp = in->m_cltxnp = rename;
    remove->tx_mvout = del;
    remove->tx_mcount.store(1);
    del->m_cltxnp = remove;
    EXPECT_EQ(hv_clog_detach_mimo_from_txn(rename, private_, out, 0), 0u);
    EXPECT_EQ(hv_clog_detach_mimo_from_txn(rename, private_, in, 1), 0u);
    EXPECT_EQ(hv_clog_detach_mimo_from_txn(remove, private_, del, 1), 2u);
    EXPECT_EQ(hv_mimo_find_mvin_bytxid(private_, kRename), nullptr);
    EXPECT_EQ(hv_mimo_find_mvout_bytxid(private_, kRemove), nullptr);
    EXPECT_EQ(hv_mimo_find_mvout_bytxid(private_, kRename), out);
    hv_txn_deinit(rename);
    hv_txn_deinit(remove);
}

// A client renamed a cloud file to a temporary name (the local namespace
// copy hides the cloud object from its folder) and an upload then went to
// the file's name: pushed, it became a new version of the hidden object and
// its push dropped the move-out that hid it. A restart whose replay
// completed that push before the walk must not make the move-out again:
// no transaction carries it, and at the head of the folder it would hold
// every later record from its release. Until the upload is pushed its
// move-in carries its own id, and the object stays hidden.
TEST_F(GenLns, RenamedObjectAnUploadWasPushedOverKeepsNoMoveOut)
{
    constexpr ov_u64 kRename = 7, kUpload = 9;
    const cfs_id_t did = d_->fb_fid, e70 = hvcfflimage::cloud_id(70);
    struct Row {
        const char *what;
        bool upload;     // a later upload to the name
        bool pushed;     // its push complete: the move-in has the object's id
        bool moved_out;  // the walk hides the object again
    };
    const Row rows[] = {
        {"no later upload", false, false, true},
        {"later upload still to push", true, false, true},
        {"later upload pushed over the object", true, true, false},
    };
    ov_u64 n = 8000;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.upload) {
            const cfs_id_t local = hvcfflimage::cloud_id(n + 2);
            hv_mimo_t *m = record(d_, "E.doc", r.pushed ? e70 : local, hvcfflimage::cloud_id(n + 3),
                                  kUpload, r.pushed ? HV_MSTATE_DCFS : HV_MSTATE_TRANSIENT,
                                  HV_MIMO_CREATE | HV_MIMO_EXISTING);
            hv_mimo_insert_mvin(d_, m);
        }
        char path[] = "/Shared/d/~WRL1.tmp";
        const cfs_id_t g = hvcfflimage::cloud_id(n), e = hvcfflimage::cloud_id(n + 1);
        n += 4;
        hv_rcvry_xattr_t x = hvpxtest::sample_record(did, g, e, kRename + 1, path);
        x.rcvry_spfid = did;
        x.rcvry_sgid = e70;  // E.doc in /Shared/d
        const std::string data = object(g, e, 4, x);
        hvtest::LogCapture cap;
        ASSERT_EQ(run(), 0);
        EXPECT_TRUE(exists(data));
        hv_mimo_t *out = hv_mimo_find_mvout_bytxid(d_, kRename);
        EXPECT_EQ(out != nullptr, r.moved_out) << cap.text();
        if (out != nullptr) {
            EXPECT_STREQ(out->m_cfp->mp_name, "E.doc");
            EXPECT_EQ(hv_cfs_id_compare(&out->m_cfp->mp_id, &e70), 0);
        }
        // The next row starts from an empty folder and area.
        ASSERT_EQ(::unlink(data.c_str()), 0);
        hv_mimo_t *h = hv_mimohd_node(&d_->fb_mimo);
        while (h->m_fnext != h) {
            hv_mimo_t *m = h->m_fnext;
            if (hv_mimo_is_mvin(m))
                hv_mimo_remove_mvin(d_, m);
            else
                hv_mimo_remove_mvout(d_, m);
            hv_mimo_put(m);
        }
    }
}

using GenLnsDeathTest = GenLns;

TEST_F(GenLnsDeathTest, NullFolderInTheIdMapIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const cfs_id_t old = hvcfflimage::cloud_id(902), null{};
    ASSERT_NE(hv_idmap_put(hv_gctx->hvt_idmap, &old, &null), nullptr);
    char path[] = "/z/N.txt";
    const cfs_id_t g = hvcfflimage::cloud_id(3500), e = hvcfflimage::cloud_id(3501);
    object(g, e, 1, hvpxtest::sample_record(old, g, e, 5, path));
    EXPECT_DEATH(
        {
            ov_logfp = stderr;
            ov_logfunc = nullptr;
            run();
        },
        "FATAL +6:.*GENLNS detected a corrupt idmap entry for fid: " + hvpxtest::text(old));
}

}  // namespace
