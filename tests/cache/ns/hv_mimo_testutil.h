// A folder of the cache with pending changes made and linked by hand, and
// transactions that carry them, for the tests of the pending-change code.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_cfflimage.h"
#include "hv_cffl_api.h"
#include "hv_fbuf.h"
#include "hv_mcache_fixture.h"
#include "hv_mimo.h"
#include "hv_txn.h"

namespace hvmimotest {

inline cfs_id_t id(ov_u64 n) { return hvcfflimage::cloud_id(n); }

// A record as the tests describe one.
struct Spec {
    std::string name;
    ov_u64 gid = 1;
    ov_u64 eid = 0;  // 0: the null version id
    ov_u32 flags = HV_MIMO_CREATE;
    ov_u64 txid = 1;
    ov_u32 state = HV_MSTATE_TRANSIENT;
    ov_u32 cfpflags = HV_CFP_FILE;
};

class MimoTest : public hvmtest::McacheTest {
protected:
    void SetUp() override
    {
        McacheTest::SetUp();
        fb = env.add(env.rootfb(), "dir", 100);
        ASSERT_NE(fb, nullptr);
    }
    void TearDown() override
    {
        for (hv_fbuf_t *f : folders)
            drain(f);
        if (fb)
            drain(fb);
        for (hv_txn_t *t : txns) {
            hv_mimo_free_txn_mimos(t);
            hv_txn_deinit(t);
        }
        McacheTest::TearDown();
    }

    // Unlinks and frees every record still on the folder.
    static void drain(hv_fbuf_t *f)
    {
        hv_mimo_t *h = hv_mimohd_node(&f->fb_mimo);
        while (h->m_fnext != h) {
            hv_mimo_t *m = h->m_fnext;
            if (hv_mimo_is_mvin(m))
                hv_mimo_remove_mvin(f, m);
            else
                hv_mimo_remove_mvout(f, m);
            if (hv_txn_t *t = m->m_cltxnp) {
                if (t->tx_mvin == m)
                    t->tx_mvin = nullptr;
                if (t->tx_mvout == m)
                    t->tx_mvout = nullptr;
                t->tx_mcount.fetch_sub(1);
            }
            hv_mimo_put(m);
        }
    }

    static hv_mimo_t *make(const Spec &s)
    {
        hv_mimo_t *m = hv_mimo_get(s.name.size() + 1);
        EXPECT_NE(m, nullptr);
        strcpy(m->m_cfp->mp_name, s.name.c_str());
        m->m_cfp->mp_id = id(s.gid);
        if (s.eid)
            m->m_cfp->mp_rev = id(s.eid);
        m->m_cfp->mp_flags = s.cfpflags;
        m->m_flags |= s.flags;
        m->m_utxid = s.txid;
        m->m_state = s.state;
        return m;
    }

    // Made and inserted at its txid place in `f` (the test's folder when null).
    hv_mimo_t *add(const Spec &s, hv_fbuf_t *f = nullptr)
    {
        f = f ? f : fb;
        hv_mimo_t *m = make(s);
        m->m_pfid = f->fb_fid;
        if (hv_mimo_is_mvin(m))
            hv_mimo_insert_mvin(f, m);
        else
            hv_mimo_insert_mvout(f, m);
        return m;
    }

    // A transaction carrying the given records, as a commit leaves it.
    hv_txn_t *txn(ov_u64 tid, std::vector<hv_mimo_t *> ms, ov_u64 oid = 0)
    {
        hv_txn_t *t = hv_txn_init(nullptr, nullptr);
        EXPECT_NE(t, nullptr);
        t->tx_id = tid;
        t->tx_oid = oid ? oid : tid;
        for (hv_mimo_t *m : ms) {
            (hv_mimo_is_mvin(m) ? t->tx_mvin : t->tx_mvout) = m;
            m->m_cltxnp = t;
            t->tx_mcount.fetch_add(1);
        }
        txns.push_back(t);
        return t;
    }

    // Names along the chain, oldest first, each with its kind: "+" move-in,
    // "-" move-out.
    std::string chain(hv_fbuf_t *f = nullptr) const
    {
        f = f ? f : fb;
        std::string out;
        hv_mimo_t *h = hv_mimohd_node(&f->fb_mimo);
        for (hv_mimo_t *m = h->m_fnext; m != h; m = m->m_fnext) {
            if (!out.empty())
                out += " ";
            out += (hv_mimo_is_mvin(m) ? "+" : "-") + std::string(m->m_cfp->mp_name);
        }
        return out;
    }

    hv_fbuf_t *fb = nullptr;
    std::vector<hv_fbuf_t *> folders;
    std::vector<hv_txn_t *> txns;
};

// A list in a sector-aligned buffer, as the engine reads one.
inline cfs_cffl_t *load_list(const hvcfflimage::List &l)
{
    hvcfflimage::Bytes b = l.image();
    cfs_cffl_t *cf = hv_zalloc_cffl_internal(b.size(), hv_cffl_sectsz());
    memcpy((void *)cf, b.data(), b.size());
    return cf;
}

}  // namespace hvmimotest
