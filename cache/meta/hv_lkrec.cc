#include "hv_lkrec.h"

#include "hv_ctx.h"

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
