// The replay context: its construction, its destruction with what a failed
// start-up leaves in it, and the two lookups over the gathered summaries.
#include "hv_replay.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "hv_clogreplay.h"
#include "hv_ctx.h"
#include "hv_jwrite.h"
#include "hv_mimo.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

// A record still parked on a temporary folder, or taken off its folder by
// the replay, belongs to its transaction alone.
bool owned_by_txn(const hv_mimo_t *m)
{
    return m != nullptr && (m->m_flags & (HV_MIMO_UNLINKED | HV_MIMO_REPLAY_DROPPED)) != 0;
}

void free_parts(hv_jrctx_t *r) NO_THREAD_SAFETY_ANALYSIS  // no longer shared
{
    if (r->jrc_jd != nullptr) {
        for (int i = 0; i < HV_JOURNAL_NJOURNALS; i++)
            delete[] r->jrc_jd[i].jd_sectmap;
        delete[] r->jrc_jd;
    }
    ov_aligned_free(r->jrc_rbuf);
    ov_aligned_free(r->jrc_wbuf);
    for (hv_fid_bkt_t &b : r->jrc_fidbkt) {
        if (b.hv_fnext == nullptr)
            continue;  // never made
        ov_rwlock_excl(&b.hv_rwlock);
        // Temporary folder buffers of the attach: their parked records go
        // with their transactions below.
        while (b.hv_count != 0) {
            hv_fbuf_t *fb = b.hv_fnext;
            hv_mimo_t *head = hv_mimohd_node(&fb->fb_mimo);
            while (head->m_fnext != head) {
                hv_mimo_t *m = head->m_fnext;
                if (hv_mimo_is_mvin(m))
                    hv_mimo_remove_mvin(fb, m);
                else
                    hv_mimo_remove_mvout(fb, m);
            }
            hv_journal_replay_fbremove_from_fbkt(fb, &b);
            hv_free_fbuf(fb);
        }
        ov_rwunlock(&b.hv_rwlock);
        ov_deinit_rwlock(&b.hv_rwlock);
    }
    hv_idmap_deinit(r->jrc_idmap);
    delete[] r->jrc_txmap;
    if (r->jrc_txnq.txq_name[0] != '\0') {
        for (hv_txn_t &t : r->jrc_txnq.txq_head) {
            hv_mimo_t *in = t.tx_mvin, *out = t.tx_mvout;
            if (owned_by_txn(in))
                hv_mimo_put(in);
            if (out != in && owned_by_txn(out))
                hv_mimo_put(out);
            t.tx_mvin = t.tx_mvout = nullptr;
        }
        hv_txnq_deinit_queue(&r->jrc_txnq, 0);
    }
    delete r;
}

}  // namespace

int hv_journal_replay_init(hv_jrctx_t **rctxpp, hv_journal_t *ulog, hv_journal_t *clog,
                           ov_size sectsz)
{
    *rctxpp = nullptr;
    hv_jrctx_t *r = new (std::nothrow) hv_jrctx_t();
    if (r == nullptr)
        return ENOMEM;
    int err = ENOMEM;
    r->jrc_jd = new (std::nothrow) hv_jdata_t[HV_JOURNAL_NJOURNALS]();
    if (r->jrc_jd == nullptr)
        goto fail;
    for (int i = 0; i < HV_JOURNAL_NJOURNALS; i++) {
        hv_jdata_t &jd = r->jrc_jd[i];
        hv_journal_t *j = i == HV_JOURNAL_ULOG ? ulog : clog;
        jd.jd_yutx_off = jd.jd_cutx_off = jd.jd_ydtx_off = jd.jd_outx_off = jd.jd_ytx_off = -1;
        jd.jd_joe = j;
        jd.jd_sectmapmax = 2 * (j->joe_hdr.hdr_len >> j->joe_ioshift);
        jd.jd_sectmap = new (std::nothrow) hv_jrecinfo_t[jd.jd_sectmapmax]();
        if (jd.jd_sectmap == nullptr)
            goto fail;
    }
    r->jrc_rbuf = static_cast<ov_u8 *>(ov_aligned_zmalloc(sectsz, sectsz));
    if (r->jrc_rbuf == nullptr)
        goto fail;
    r->jrc_rbufsz = sectsz;
    hv_txnq_init_queue(&r->jrc_txnq, "REPLAYQ");
    for (hv_fid_bkt_t &b : r->jrc_fidbkt) {
        hv_fbuf_t *self = reinterpret_cast<hv_fbuf_t *>(&b);
        b.hv_inext = b.hv_iprev = b.hv_fnext = b.hv_fprev = b.hv_pnext = b.hv_pprev = self;
        b.hv_count = 0;
        ov_init_rwlock(&b.hv_rwlock);
    }
    r->jrc_txmapmax = r->jrc_jd[HV_JOURNAL_ULOG].jd_sectmapmax;
    r->jrc_txmap = new (std::nothrow) ov_soff[r->jrc_txmapmax];
    if (r->jrc_txmap == nullptr)
        goto fail;
    for (ov_u64 i = 0; i < r->jrc_txmapmax; i++)
        r->jrc_txmap[i] = -1;
    *rctxpp = r;
    return 0;
fail:
    OV_ERROR(err, "Journal replay context initialization failed");
    free_parts(r);
    return err;
}

void hv_journal_replay_deinit(hv_jrctx_t *r)
{
    if (r == nullptr)
        return;
    free_parts(r);
    if (hv_gctx != nullptr && hv_gctx->hvt_rctxp == r)
        hv_gctx->hvt_rctxp = nullptr;
}

int hv_journal_replay_get_unpushed(const hv_jdata_t *jd)
{
    ov_u64 start = std::max({jd->jd_cutx_id + 1, jd->jd_yptx_id, jd->jd_outx_id});
    // The ids of a journal span no more than its sectors; a wider span comes
    // from damaged ids, and walking it would visit every slot again and
    // again, for as long as the ids are apart.
    if (jd->jd_yutx_id > start && jd->jd_yutx_id - start > jd->jd_sectmapmax)
        start = jd->jd_yutx_id - jd->jd_sectmapmax;
    int n = 0;
    for (ov_u64 id = start; id < jd->jd_yutx_id; id++)
        if (hv_jdata_slot(jd, id)->ri_unpushed)
            n++;
    return n;
}

ov_u32 hv_journal_replay_txsectmap_getsect(const hv_jdata_t *jd, ov_u64 txid)
{
    return hv_jdata_slot(jd, txid)->ri_nsect;
}

namespace {
// The journal reaches the replay through this table (hv_replay_ops.h). It is
// in force from the program's start: the replay's objects go into every
// program and test that links the engine with its replay (hvcache).
const hv_replay_ops_t replay_ops = {
    hv_journal_replay_init,
    hv_journal_replay_gather_ulog,
    hv_journal_replay_gather_clog,
    hv_journal_replay_get_unpushed,
    hv_journal_replay_txsectmap_getsect,
    hv_journal_replay_build_ulog,
    hv_journal_replay_reflect_ulog,
    hv_journal_replay_build_clog,
    hv_journal_replay_attach_clog,
    hv_journal_replay_patch,
    hv_journal_replay_append_clog,
    hv_journal_replay_deinit,
    hv_logreplay_take,
    hv_clog_classify_txn,
    hv_logreplay_release_claimed,
};
[[maybe_unused]] const bool replay_ops_installed = (hv_replay_ops = &replay_ops, true);
}  // namespace
