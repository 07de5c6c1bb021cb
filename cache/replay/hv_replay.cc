// The replay context, and stand-ins for the phases after the builds: the
// attach pass and the patch and append of moved records replace them here
// once they are built.
//
// The stand-ins keep one promise: operations still in a journal are never
// lost to a fresh start. They refuse, so a start-up that has transactions to
// hand on fails and the files stay as they are for an engine that can finish
// them.
#include "hv_replay.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "hv_ctx.h"
#include "hv_jwrite.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

int nothing_to_do_here(const char *what)
{
    OV_ERROR(EOPNOTSUPP, "Journal replay cannot %s yet; the journals are left as they are", what);
    return EOPNOTSUPP;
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
        // Temporary folder buffers come only from the attach pass, which
        // does not run yet.
        OV_ASSERT(b.hv_count == 0 && b.hv_fnext == reinterpret_cast<hv_fbuf_t *>(&b));
        ov_rwunlock(&b.hv_rwlock);
        ov_deinit_rwlock(&b.hv_rwlock);
    }
    hv_idmap_deinit(r->jrc_idmap);
    delete[] r->jrc_txmap;
    if (r->jrc_txnq.txq_name[0] != '\0')
        hv_txnq_deinit_queue(&r->jrc_txnq, 0);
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

int hv_journal_replay_attach_clog(hv_jrctx_t *, ov_u32 *countp)
{
    *countp = 0;
    return nothing_to_do_here("attach transactions");
}

int hv_journal_replay_patch(hv_jrctx_t *, hv_txn_t *)
{
    return nothing_to_do_here("patch transactions");
}

int hv_journal_replay_append_clog(hv_jrctx_t *, hv_txn_t *)
{
    return nothing_to_do_here("append transactions");
}
