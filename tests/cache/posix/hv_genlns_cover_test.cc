// LNS regeneration of an object whose move-in the replay already built and
// which continues an earlier record of the same file: an earlier create
// whose data lies in the local namespace is a leftover the continuing
// move-in replaces, and goes with its data; anything else stays linked.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "hv_bmap.h"
#include "hv_cfflimage.h"
#include "hv_cloneimage.h"
#include "hv_idmap.h"
#include "hv_jwrite.h"
#include "hv_mimo.h"
#include "hv_posix_env.h"
#include "hv_smbgen.h"
#include "ov_tpool.h"

namespace {

using hvcfflimage::cloud_id;
using hvpxtest::exists;

class GenLnsCover : public hvpxtest::PosixEnv {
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
        hv_mimo_t *h = hv_mimohd_node(&private_->fb_mimo);
        while (h->m_fnext != h) {
            hv_mimo_t *m = h->m_fnext;
            if (hv_mimo_is_mvin(m))
                hv_mimo_remove_mvin(private_, m);
            else
                hv_mimo_remove_mvout(private_, m);
            m->m_flags &= ~HV_MIMO_PURGE_DATA;
            hv_mimo_put(m);
        }
        hv_idmap_deinit(hv_gctx->hvt_idmap);
        hv_gctx->hvt_idmap = nullptr;
        PosixEnv::TearDown();
        hv_bmap_deinit(false);
    }
    // A move-in as the replay builds it, in /Private.
    hv_mimo_t *replayed(const char *name, const cfs_id_t &g, const cfs_id_t &e, ov_u64 txid,
                        ov_u32 kind)
    {
        hv_mimo_t *m = hv_mimo_get(strlen(name) + 1);
        EXPECT_NE(m, nullptr);
        strcpy(m->m_cfp->mp_name, name);
        m->m_cfp->mp_id = g;
        m->m_cfp->mp_rev = e;
        m->m_pfid = private_->fb_fid;
        m->m_utxid = txid;
        m->m_state = HV_MSTATE_LNS;
        m->m_flags |= kind | HV_MIMO_EXISTING;
        hv_mimo_insert_mvin(private_, m);
        return m;
    }
    // An LNS data file of (g, e) with its record, made by the operation
    // `txid`.
    std::string lns_object(const cfs_id_t &g, const cfs_id_t &e, ov_u64 txid, char *path,
                           const std::string &bytes)
    {
        hv_rcvry_xattr_t x{};
        x.rcvry_pfid = private_->fb_fid;
        x.rcvry_gid = g;
        x.rcvry_eid = e;
        x.rcvry_gstate = 5;
        x.rcvry_txid = txid;
        x.rcvry_otxid = txid - 1;
        x.rcvry_path = path;
        hvcloneimage::Clone cl;
        cl.gid = g;
        cl.eid = e;
        cl.bytes = bytes;
        cl.with_record = true;
        cl.record = x;
        const std::string p = hvcloneimage::put(hv_gctx->hvt_lns, cl);
        EXPECT_FALSE(p.empty()) << strerror(errno);
        return p;
    }
    static int run()
    {
        static int rc;
        rc = -1;
        ov_tpool_t *tp = ov_tpool_create("GENLNS", nullptr, nullptr, 0, 0, 1, 1);
        EXPECT_NE(tp, nullptr);
        EXPECT_EQ(ov_queue_work(
                      tp, nullptr, [](void *a, void *s, void *p) { rc = hv_smb_genlns(a, s, p); },
                      nullptr),
                  0);
        ov_destroy_tpool(tp, OV_TP_DRAIN);
        return rc;
    }
};

TEST_F(GenLnsCover, CoveredMoveInDropsTheEarlierCreateItContinues)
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
        const cfs_id_t g = cloud_id(n), e0 = cloud_id(n + 1), e1 = cloud_id(n + 2);
        n += 3;
        Made m{};
        // Both unreleased, both rebuilt by the replay: the earlier record
        // and the update that continues it.
        m.earlier_txid = txid - 9;
        m.earlier = replayed(name, g, e0, m.earlier_txid, r.earlier_kind);
        m.later = replayed(name, g, e1, txid, HV_MIMO_CREATE);
        m.later->m_from = m.earlier;
        if (r.earlier_data) {
            m.earlier_data = lns_object(g, e0, m.earlier_txid, paths[i], "old");
            covered_objects++;
        }
        m.object = lns_object(g, e1, txid, paths[i], "new bytes");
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

}  // namespace
