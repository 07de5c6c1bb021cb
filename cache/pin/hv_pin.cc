/*
 * Allocates and frees pinned-folder lists and answers the session calls from plain fields of the
 * pin context. A caller takes the hold with the status call, which hands out the sequence and
 * configuration id, and gives it back with release. Set hands a configuration and its list over to
 * the context, begin moves it to running unless an error is preset, and abort frees both again.
 * These calls also add their names to a log that can be read back, and the log and the hold are
 * guarded by pc_mu.
 */
#include "hv_pin.h"

#include <cstdlib>

#include "hv_ctx.h"
#include "ov_sys.h"

void hv_pin_pause_session(struct hv_pinctx *) {}
void hv_pin_resume_session(struct hv_pinctx *) {}
// Reports success but frees nothing: the configuration and list stay until drop_session runs.
int hv_pin_deinit_session(struct hv_pinctx *) { return 0; }
void hv_pin_update_rpool_session(struct hv_pinctx *, unsigned, unsigned) {}
void hv_pin_update_npool_session(struct hv_pinctx *, unsigned, unsigned) {}

// Returns an empty list with room for capacity entries, all zeroed. A negative capacity gives null
// just as lack of memory does, so callers report both as ENOMEM.
hv_pflc_t *hv_pin_pflc_alloc(ov_s32 capacity)
{
    if (capacity < 0)
        return nullptr;
    auto *lc = (hv_pflc_t *)ov_calloc(1, sizeof(hv_pflc_t));
    if (!lc)
        return nullptr;
    // An empty list has no array: nothing is ever read from it.
    if (capacity > 0) {
        lc->plc_entries =
            (hv_sbpflist_ent_t *)ov_calloc((ov_size)capacity, sizeof(hv_sbpflist_ent_t));
        if (!lc->plc_entries) {
            ov_free(lc);
            return nullptr;
        }
    }
    // The insert in hv_pflc.cc asserts against this limit.
    lc->plc_ncap = capacity;
    return lc;
}

void hv_pin_pflc_deinit(hv_pflc_t *pflc)
{
    if (!pflc)
        return;
    ov_free(pflc->plc_entries);
    ov_free(pflc);
}

// Uses free, not ov_free, so the block must come from malloc or its kin.
void hv_pin_free_xattr(struct hv_pinxattr *pxa) { free(pxa); }

// ---- the session calls of the stand-in ----------------------------------------

namespace {

// Takes pc_mu itself, so it must be called before the caller locks it: a std::mutex cannot be
// locked twice by one thread. A status followed by a release leaves "status,release".
void record(hv_pinctx_t *pctx, const char *call)
{
    std::lock_guard<std::mutex> g(pctx->pc_mu);
    if (!pctx->pc_calls.empty())
        pctx->pc_calls += ",";
    pctx->pc_calls += call;
}

void free_config(hv_pfconfig_t *c)
{
    if (!c)
        return;
    // A configuration may have a folder count but no array; the loop is then skipped.
    for (int i = 0; i < c->pfc_nfolder && c->pfc_flist; i++) {
        ov_free(c->pfc_flist[i].pf_fpath.hvp_orig);
        ov_free(c->pfc_flist[i].pf_fpath.hvp_canon);
    }
    ov_free(c->pfc_flist);
    ov_free(c);
}

// Both pointers are cleared after freeing, so a second call has nothing left to free.
void drop_session(hv_pinctx_t *pctx)
{
    free_config(pctx->pc_config);
    pctx->pc_config = nullptr;
    hv_pin_pflc_deinit(pctx->pc_pflc);
    pctx->pc_pflc = nullptr;
}

}  // namespace

hv_pinctx_t *hv_pin_standin_new(void) { return new hv_pinctx_t; }

void hv_pin_standin_free(hv_pinctx_t *pctx)
{
    if (!pctx)
        return;
    // Deleting the context does not free what its plain pointers refer to, so that goes first.
    drop_session(pctx);
    delete pctx;
}

std::string hv_pin_standin_calls(hv_pinctx_t *pctx)
{
    // The text is copied under the lock, so the caller's string does not change with later calls.
    std::lock_guard<std::mutex> g(pctx->pc_mu);
    return pctx->pc_calls;
}

int hv_pin_status_session(hv_pinctx_t *pctx, ov_u64 *pseq, cfs_id_t *cfgid)
{
    record(pctx, "status");
    std::lock_guard<std::mutex> g(pctx->pc_mu);
    // Each busy answer uses up one count: with pc_status_busy at 2, two calls get EBUSY and the
    // third can take the hold. A hold already taken gives EBUSY until it is released.
    if (pctx->pc_status_busy > 0 || pctx->pc_held) {
        if (pctx->pc_status_busy > 0)
            pctx->pc_status_busy--;
        return EBUSY;
    }
    // A preset error takes no hold and leaves both outputs unwritten, so there is nothing to
    // release after it.
    if (pctx->pc_status_err != 0)
        return pctx->pc_status_err;
    pctx->pc_held = 1;
    *pseq = pctx->pc_pseq;
    *cfgid = pctx->pc_cfgid;
    return 0;
}

void hv_pin_release_session(hv_pinctx_t *pctx)
{
    record(pctx, "release");
    std::lock_guard<std::mutex> g(pctx->pc_mu);
    pctx->pc_held = 0;
}

// Without a context the answer is 0, the same as after an abort.
int hv_pctx_get_session_state(void)
{
    hv_pinctx_t *pctx = hv_gctx ? hv_gctx->hvt_pctx : nullptr;
    if (!pctx)
        return 0;
    record(pctx, "state");
    return pctx->pc_state;
}

void hv_pctx_set_flags(ov_u32 flags)
{
    hv_pinctx_t *pctx = hv_gctx ? hv_gctx->hvt_pctx : nullptr;
    if (!pctx)
        return;
    record(pctx, "flags");
    // Flags are only added; bits set earlier stay.
    pctx->pc_flags |= flags;
}

// Leaves pc_held alone, so a holder still has to release.
void hv_pin_abort_session(hv_pinctx_t *pctx)
{
    record(pctx, "abort");
    drop_session(pctx);
    pctx->pc_state = 0;
}

int hv_pin_pflc_from_pfconfig(const hv_pfconfig_t *c, hv_pflc_t **pflcpp, ov_u64 pseq)
{
    *pflcpp = nullptr;
    hv_pflc_t *lc = hv_pin_pflc_alloc(c->pfc_nfolder);
    if (!lc)
        return ENOMEM;
    for (int i = 0; i < c->pfc_nfolder; i++) {
        hv_sbpflist_ent_t *e = &lc->plc_entries[i];
        e->pfle_id = c->pfc_flist[i].pf_fid;
        e->pfle_pseq = pseq;
        e->pfle_ptyp = (ov_u8)c->pfc_typ;
        e->pfle_status = HV_PIN_PFLE_STATUS_NEW;
    }
    lc->plc_nent = c->pfc_nfolder;
    *pflcpp = lc;
    return 0;
}

// The next list is always built from the configuration; cur and cfg only decide *changep. Order
// does not matter: A, B against B, A gives 0, while A, B against A, C gives 1. If the list cannot
// be built, *changep is not written.
int hv_pin_pflc_diff(const hv_pfconfig_t *c, const hv_pflc_t *cur, const hv_pflc_t *cfg,
                     ov_u64 pseq, hv_pflc_t **nextpp, int *changep)
{
    int rc = hv_pin_pflc_from_pfconfig(c, nextpp, pseq);
    if (rc != 0)
        return rc;
    auto names = [](const hv_pflc_t *a, const cfs_id_t *id) {
        for (int i = 0; i < a->plc_nent; i++)
            if (hv_cfs_id_compare(&a->plc_entries[i].pfle_id, id) == 0)
                return true;
        return false;
    };
    bool same = cur->plc_nent == cfg->plc_nent;
    for (int i = 0; same && i < cfg->plc_nent; i++)
        same = names(cur, &cfg->plc_entries[i].pfle_id);
    *changep = same ? 0 : 1;
    return 0;
}

// The context takes over pfconfig and pflc and frees them later. They must not be the ones it
// already holds, since those are freed before the new ones are stored.
void hv_pin_set_session(hv_pinctx_t *pctx, hv_pfconfig_t *pfconfig, hv_pflc_t *pflc, ov_u64 pseq)
{
    record(pctx, "set");
    drop_session(pctx);
    pctx->pc_config = pfconfig;
    pctx->pc_pflc = pflc;
    pctx->pc_set_pseq = pseq;
}

int hv_pin_begin_session(hv_pinctx_t *pctx, int ohs, int dl_pseed, int update)
{
    record(pctx, "begin");
    // The arguments are kept even when the call then fails; a failure leaves the state as it was.
    pctx->pc_begin_ohs = ohs;
    pctx->pc_begin_dl = dl_pseed;
    pctx->pc_begin_update = update;
    if (pctx->pc_begin_err == 0)
        pctx->pc_state = HV_PIN_STATE_RUNNING;
    return pctx->pc_begin_err;
}
