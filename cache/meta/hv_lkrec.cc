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

bool xlm_made = false;

void empty_ring(hv_lkring_t *r) { r->lr_next = r->lr_prev = r; }

}  // namespace

void hv_init_xlmh(void)
{
    if (hv_gctx)
        reset_list(&hv_gctx->hvt_xlmhd, &xlm_made);
}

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
