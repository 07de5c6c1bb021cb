// The move-ins of SNS files made again at a full start, on a store with the
// journals open and SNS data files with their recovery records.
#include <ftw.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "hv_bmap.h"
#include "hv_cloneimage.h"
#include "hv_jwrite.h"
#include "hv_logcapture.h"
#include "hv_mimo.h"
#include "hv_posix_env.h"
#include "hv_stwalk.h"
#include "hv_testutil.h"
#include "ov_tpool.h"

namespace {

// lstat does not follow links, so a link whose target is gone still counts as existing.
bool exists(const std::string &p)
{
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

class GenSns : public hvpxtest::PosixEnv {
protected:
    // A record's transaction is weighed against this value: the table's rows with 5 to 9 lie below
    // it, while kOyrid + 5 = 15 lies above and counts as still in the journals.
    static constexpr ov_u64 kOyrid = 10;
    void SetUp() override
    {
        store_base_ = hvtest::tmpfs_base();
        PosixEnv::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so the failure is
        // looked for here before the context is used.
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(hv_bmap_init(), 0);
        // Both counters start at zero because the tests compare them with exact numbers after the
        // walk.
        hv_gctx->hvt_snscnt = hv_gctx->hvt_snsrcnt = 0;
        hv_journal_t *cl = hv_gctx->hvt_logs[HV_JOURNAL_CLOG];
        ov::LockGuard g(&cl->joe_txlk);
        cl->joe_oyrid = kOyrid;
    }
    void TearDown() override
    {
        for (hv_fbuf_t *fb : {private_, shared_, d_}) {
            hv_mimo_t *h = hv_mimohd_node(&fb->fb_mvin);
            // The list is a ring around the head h and is empty when h points to itself. Removal
            // changes the ring, so each turn starts from the head again; the reference is put only
            // after the entry is off the list.
            while (h->m_ftnext != h) {
                hv_mimo_t *m = h->m_ftnext;
                hv_mimo_remove_mvin(fb, m);
                hv_mimo_put(m);
            }
        }
        PosixEnv::TearDown();
        hv_bmap_deinit(false);
    }
    // Writes one data file of size bytes and returns its path. The bitmap's entry id and the clone
    // ids repeat e and g, so the ids agree with each other; a null rec gives a file without a
    // recovery record.
    static std::string object(const cfs_id_t &g, const cfs_id_t &e, size_t size,
                              hvcloneimage::Kind kind, const hv_rcvry_xattr_t *rec)
    {
        hvcloneimage::Clone cl;
        cl.gid = g;
        cl.eid = e;
        cl.bytes.assign(size, 's');
        cl.kind = kind;
        cl.bmeid = e;
        cl.cgid = g;
        cl.ceid = e;
        if (kind == hvcloneimage::Kind::Partial)
            cl.dirty = {{0, 4096}};
        cl.with_record = rec != nullptr;
        if (rec)
            cl.record = *rec;
        const std::string p = hvcloneimage::put(hv_gctx->hvt_sns, cl);
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value.
        EXPECT_FALSE(p.empty()) << strerror(errno);
        return p;
    }
    static int run() { return hvpxtest::run_on_pool<hv_vfs_gensns>("GENSNS"); }
    hvtest::LogCapture log;
};

TEST_F(GenSns, RebuildsMoveInsOfSnsFiles)
{
    using K = hvcloneimage::Kind;
    char pfull[] = "/private/Full.txt", ppart[] = "/private/Part.txt", pbf[] = "/shared/d/Bf.txt",
         prep[] = "/private/Rep.txt", pgone[] = "/x/Gone.txt", pdel[] = "/purgatory/Del.txt";
    const cfs_id_t purg = hv_gctx->hvt_purge_fb->fb_fid;
    // One data file and what the walk must make of it. Kept with a ctyp means a new move-in, kept
    // with 0 means the journals still answer for it, and not kept means the file is purged.
    struct Row {
        const char *what;
        hv_fbuf_t *parent;  // null: the parent is not cached
        cfs_id_t pfid;
        K kind;
        ov_u64 txid;
        char *path;
        bool kept;    // the data file stays
        ov_u32 ctyp;  // 0: no new move-in
    } rows[] = {
        {"whole file without bitmaps", private_, private_->fb_fid, K::Full, 5, pfull, true, 3},
        {"partly cached", private_, private_->fb_fid, K::Partial, 6, ppart, true, 1},
        {"fully cached with bitmaps", d_, d_->fb_fid, K::BitmapFull, 7, pbf, true, 2},
        {"still in the journals", private_, private_->fb_fid, K::Full, kOyrid + 5, prep, true, 0},
        {"parent gone", nullptr, hvcfflimage::cloud_id(999), K::Full, 8, pgone, false, 0},
        {"parent in purgatory", nullptr, purg, K::Full, 9, pdel, false, 0},
    };
    std::vector<std::string> paths;
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &r = rows[i];
        // The ids follow from the row number, so the checks can work them out again: row 2 has
        // group 3002 and entry 3102.
        const cfs_id_t g = hvcfflimage::cloud_id(3000 + i), e = hvcfflimage::cloud_id(3100 + i);
        hv_rcvry_xattr_t x = hvpxtest::sample_record(r.pfid, g, e, r.txid, r.path);
        paths.push_back(object(g, e, 8192, r.kind, &x));
    }
    // Never a data file of the area: no record, and the walk goes past it.
    const std::string ds = std::string(hv_gctx->hvt_sns) + "/.DS_Store";
    FILE *f = fopen(ds.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);

    ASSERT_EQ(run(), 0);

    int built = 0;
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &r = rows[i];
        SCOPED_TRACE(r.what);
        EXPECT_EQ(exists(paths[i]), r.kept);
        if (!r.kept) {
            char t[HV_UUID_STRLEN + 1];
            EXPECT_TRUE(log.has("Purging stale SNS object: " + paths[i] + " as parent " +
                                hv_cfs_id_tostr(&r.pfid, t) + " not found"));
            continue;
        }
        // The transaction of the recovery record is the key, so each row needs its own txid within
        // a parent.
        hv_mimo_t *m = hv_mimo_find_mvin_bytxid(r.parent, r.txid);
        if (r.ctyp == 0) {
            EXPECT_EQ(m, nullptr);
            continue;
        }
        built++;
        ASSERT_NE(m, nullptr) << log.text();
        EXPECT_EQ(m->m_ctyp, r.ctyp);
        EXPECT_EQ(m->m_state, (ov_u32)HV_MSTATE_SNS);
        EXPECT_EQ(m->m_flags & (HV_MIMO_EXISTING | HV_MIMO_CREATE),
                  HV_MIMO_EXISTING | HV_MIMO_CREATE);
        // Masked compare: both bits must be set, and other bits may be.
        EXPECT_EQ(m->m_cfp->mp_flags & 0x22u, 0x22u);
        // The name is the last part of the record's path, so /private/Full.txt gives Full.txt.
        EXPECT_STREQ(m->m_cfp->mp_name, strrchr(r.path, '/') + 1);
        EXPECT_EQ(m->m_cfp->mp_size, 8192u);
        EXPECT_EQ(m->m_cfp->mp_uid, 78u);
        EXPECT_STREQ(m->m_cfp->mp_username, "bob");
        EXPECT_EQ(m->m_altsize, 77u);
        EXPECT_EQ(m->m_lmtime.tv_sec, 1600000001);
        EXPECT_EQ(m->m_cfp->mp_cmtime.tv_sec, 1600000000);
        // The move-in carries the group id of the data file, not its entry id.
        const cfs_id_t g = hvcfflimage::cloud_id(3000 + i);
        EXPECT_EQ(hv_cfs_id_compare(&m->m_cfp->mp_id, &g), 0);
    }
    // Three rows give a move-in (ctyp 3, 1 and 2). The journalled one is counted apart in
    // hvt_snsrcnt, and the two purged ones in neither.
    EXPECT_EQ(hv_gctx->hvt_snscnt, built);
    EXPECT_EQ(hv_gctx->hvt_snsrcnt, 1);
    EXPECT_TRUE(exists(ds));
}

// A record that cannot be read stops the walk: the callback says so.
TEST_F(GenSns, AnUnreadableRecordStopsTheWalk)
{
    const std::string p = object(hvcfflimage::cloud_id(1), hvcfflimage::cloud_id(2), 100,
                                 hvcloneimage::Kind::Full, nullptr);
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // Called directly, since a walk does not show what its callback returned; for nftw any value
    // but 0 ends the walk.
    EXPECT_EQ(hv_vfs_do_gensns(p.c_str(), &st, FTW_F, nullptr), 1);
    EXPECT_TRUE(log.has("Failed to fetch xattr while generating SNS MIMO for " + p));
    // The stopped walk is no error for the caller: the pass still returns 0, with nothing counted.
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(hv_gctx->hvt_snscnt, 0);
}

}  // namespace
