// What the reconcile passes and the light push-done forms share.
#pragma once

#include "hv_apictx.h"
#include "hv_ctx.h"
#include "hv_fbuf.h"
#include "hv_idmap.h"
#include "hv_logrt.h"
#include "hv_mimo.h"
#include "hv_mimo_previdx.h"
#include "hv_push.h"
#include "hv_reconcile.h"
#include "hv_uclog.h"
#include "ov_logging_common.h"

namespace hvrcn {

constexpr int kAnyFolder = HV_LK_DELETED | HV_LK_ORPHANED;
constexpr ov_u32 kClashNmSz = 246;

inline const hv_log_phdr_t *phdr_of(const hv_txn_t *t)
{
    const auto *pd = static_cast<const hv_txn_t *>(t->tx_priv);
    return pd != nullptr && pd->tx_logdata != nullptr
               ? reinterpret_cast<const hv_log_phdr_t *>(pd->tx_logdata)
               : nullptr;
}
inline bool covered(const hv_txn_t *t) { return (t->tx_flags & HV_TXN_PUSHDONE) != 0; }
inline bool older(const hv_txn_t *t) { return (t->tx_flags & HV_TXN_INREPLAY) != 0; }
inline bool reduced(const hv_txn_t *t) { return older(t) && !covered(t); }
inline ov_u32 rcode_of(const hv_txn_t *t)
{
    const hv_log_phdr_t *ph = phdr_of(t);
    OV_ASSERT(ph != nullptr);
    return hv_last_rcode(ph->ph_req);
}

// A parent folder the record names; the replay's records always have one.
inline hv_fbuf_t *getpfb(const cfs_id_t &pfid)
{
    hv_fbuf_t *pfb = hv_getfb_byfid(&pfid, 1, nullptr, kAnyFolder, __FILE_NAME__, __LINE__);
    OV_ASSERT((pfb));
    return pfb;
}
inline void putfb(hv_fbuf_t *fb) { hv_putfb(fb, __FILE_NAME__, __LINE__); }
inline void raise_cdone(hv_fbuf_t *fb, const hv_txn_t *t)
{
    if (fb->fb_cdonetxid < t->tx_oid)
        fb->fb_cdonetxid = t->tx_oid;
}
inline const cfs_id_t *idmap_get(hv_jrctx_t *r, const cfs_id_t *id)
{
    return r->jrc_idmap != nullptr ? hv_idmap_get(r->jrc_idmap, id, 0) : nullptr;
}
// The previous record of `m`'s object in `fb` (hv_mimo_find_prev), through
// the pass's index when the driver keeps one.
inline hv_mimo_t *find_prev(hv_jrctx_t *r, hv_fbuf_t *fb, hv_mimo_t *m)
{
    return r->jrc_previdx != nullptr ? r->jrc_previdx->find_prev(fb, m) : hv_mimo_find_prev(fb, m);
}
// Called before a step that may re-identify, move or drop records in any
// folder: the index no longer knows the chains.
inline void chains_change(hv_jrctx_t *r)
{
    if (r->jrc_previdx != nullptr)
        r->jrc_previdx->forget();
}
// A failed location update leaves the table behind the records: no more
// writes until an operator looks.
void rfloc_failed(int err);

// The path an operation's record names for its object: an upload's path, a
// rename's destination (a rename made into an upload or a delete included),
// a create-folder's path.
const char *dest_path_of(const hv_txn_t *t);

// The clash name of `path` into `name` (246 bytes) and the new full path
// (directory, slash, clash name) into `full` (5000 bytes).
void clash_paths(const char *path, int ctx, char *name, char *full);

}  // namespace hvrcn
