// The start-up replay as the journal sees it: the replay's context, which the
// journaling start-up reads between the phases, and the table through which
// the journal calls the phases and the cloud-log worker takes replayed
// transactions off its queue.
//
// The replay (cache/replay) sits above the journal and implements all of it
// (hv_replay.h, hv_clogreplay.h). It fills hv_replay_ops as its objects load,
// before any thread runs, and its objects go into every program and test that
// links the engine with its replay (hvcache); a test of the start-up fills the
// table with a scripted replay instead. hv_journaling_system_init refuses to
// start (ENOSYS) without it.
//
// The context lives only inside the start-up, published in hvt_rctxp from
// its creation to its destruction.
#pragma once

#include "hv_fbuf.h"  // the folder tables' buckets, here for temporary folder buffers
#include "hv_idmap.h"
#include "hv_journal.h"
#include "hv_jreplay.h"
#include "hv_logrt.h"
#include "hv_txn.h"
#include "ov_types.h"

#define HV_JREPLAY_NFIDBKT 16

class hv_mimo_previdx;

struct hv_journal_replay_ctx {
    hv_jdata_t *jrc_jd;  // [0] user log, [1] cloud log
    ov_u8 *jrc_rbuf;     // one sector, sector-aligned
    ov_size jrc_rbufsz;
    ov_u8 *jrc_wbuf;  // the user-log records rewritten for the cloud log, sector-aligned
    ov_size jrc_wbufsz;
    ov_size jrc_wsz;        // bytes of jrc_wbuf the append writes
    ov_off jrc_wroff;       // fill position in jrc_wbuf while patching
    ov_off jrc_noff;        // the cloud log's next logical offset
    ov_u64 jrc_txid;        // the cloud log's next id for copies
    hv_txnq_t jrc_txnq;     // "REPLAYQ"
    hv_idmap_t *jrc_idmap;  // old-to-new ids, made by the attach; null until then
    ov_soff *jrc_txmap;     // user-log id -> file offset of its first sector; -1 none
    ov_u64 jrc_txmapmax;    // slots of jrc_txmap (the user log's jd_sectmapmax)
    hv_fid_bkt_t jrc_fidbkt[HV_JREPLAY_NFIDBKT];
    hv_mimo_previdx *jrc_previdx;  // the reconcile pass's earlier-record index; null: walk
};

// What each entry does is told where the replay declares the function it
// names (hv_replay.h: hv_journal_replay_<phase>; hv_clogreplay.h:
// hv_clog_classify_txn, hv_logreplay_take, hv_logreplay_release_claimed).
typedef struct hv_replay_ops {
    // The start-up's phases, in the order it calls them.
    int (*ro_init)(hv_jrctx_t **rctxpp, hv_journal_t *ulog, hv_journal_t *clog, ov_size sectsz);
    int (*ro_gather_ulog)(hv_jrctx_t *rctxp);
    int (*ro_gather_clog)(hv_jrctx_t *rctxp);
    int (*ro_get_unpushed)(const hv_jdata_t *jd);
    ov_u32 (*ro_txsectmap_getsect)(const hv_jdata_t *jd, ov_u64 txid);
    int (*ro_build_ulog)(hv_jrctx_t *rctxp, hv_txnq_t *tempq);
    int (*ro_reflect_ulog)(hv_jrctx_t *rctxp, hv_txnq_t *tempq);
    int (*ro_build_clog)(hv_jrctx_t *rctxp, hv_txnq_t *tempq);
    int (*ro_attach_clog)(hv_jrctx_t *rctxp, ov_u32 *countp);
    int (*ro_patch)(hv_jrctx_t *rctxp, hv_txn_t *first);
    int (*ro_append_clog)(hv_jrctx_t *rctxp, hv_txn_t *first);
    void (*ro_deinit)(hv_jrctx_t *rctxp);
    // The cloud-log worker's take of its queue's head, the classification of
    // a transaction and the release of a finished replayed one.
    hv_txn_t *(*ro_take)(hv_txnq_t *q, bool finished_only, int *cls, hv_logreplay_claim_t *c);
    int (*ro_classify_txn)(hv_txn_t *txnp);
    void (*ro_release_claimed)(hv_txn_t *txnp, hv_logreplay_claim_t *c);
} hv_replay_ops_t;

// Null until the replay's objects load.
extern const hv_replay_ops_t *hv_replay_ops;
