#include "hv_lkrec.h"

#include "hv_ctx.h"
#include "hv_gbuf.h"
#include "ov_sys.h"

namespace {

// Called at set-up and again at tear-down: the second call finds the lock made
// by the first and makes it anew.
void reset_list(hv_lklist_hd_t *hd, bool *made) NO_THREAD_SAFETY_ANALYSIS
{
    if (*made)
        ov_deinit_lock(&hd->lh_lock);
    ov_init_lock(&hd->lh_lock);
    *made = true;
    hd->lh_next = hd->lh_prev = hd;
    hd->lh_count = 0;
}

bool gfl_made = false, xlm_made = false;

void empty_ring(hv_lkring_t *r) { r->lr_next = r->lr_prev = r; }

}  // namespace

void hv_init_gflh(void)
{
    if (hv_gctx)
        reset_list(&hv_gctx->hvt_gflhd, &gfl_made);
}

void hv_init_xlmh(void)
{
    if (hv_gctx)
        reset_list(&hv_gctx->hvt_xlmhd, &xlm_made);
}

hv_gfl_t *hv_gflnew(struct hv_gbuf *gb, ov_u64 flags, ov_u64 timeout)
{
    auto *gfl = static_cast<hv_gfl_t *>(ov_calloc(1, sizeof(hv_gfl_t)));
    if (!gfl)
        return nullptr;
    gfl->gfl_gb = gb;
    gfl->gfl_flags = flags;
    gfl->gfl_timeout = timeout;
    gfl->gfl_pid = -1;
    gfl->gfl_fd = -1;
    empty_ring(&gfl->gfl_locks);
    ov_uuid_t u;
    ov_uuid_generate(u);
    ov_uuid_unparse(u, gfl->gfl_token);
    return gfl;
}

void hv_free_gfl(hv_gfl_t *gfl) { ov_free_safe(gfl); }

hv_xlm_t *hv_xlmnew(struct hv_gbuf *gb)
{
    auto *xlm = static_cast<hv_xlm_t *>(ov_calloc(1, sizeof(hv_xlm_t)));
    if (!xlm)
        return nullptr;
    xlm->xlm_gb = gb;
    for (hv_lkring_t *r : {&xlm->xlm_open, &xlm->xlm_app, &xlm->xlm_remote, &xlm->xlm_local})
        empty_ring(r);
    return xlm;
}

void hv_free_xlm(hv_xlm_t *xlm) { ov_free_safe(xlm); }

void hv_gfl_pref_assign_task(struct hv_gbuf *gb, int /*task*/, ov_u64 seqno)
{
    // The task's hold, taken before it would be queued ...
    gb->gb_holdcnt++;
    hv_inc_gmap_refcnt(&gb->gb_gid, seqno, __FILE_NAME__, __LINE__);
    // ... and, with no prefetcher to queue it on, given back as the task
    // would at its end. The caller still holds the buffer, so its release
    // decides what becomes of it.
    gb->gb_holdcnt--;
    hv_dec_gmap_refcnt(&gb->gb_gid, seqno, __FILE_NAME__, __LINE__);
}
