// The lock records' making, freeing and engine-wide list heads, and the table
// through which the metadata cache queues the cloud file lock's manager tasks.
#include "hv_lkrec.h"

#include <cerrno>

#include "hv_ctx.h"
#include "hv_gbuf.h"
#include "ov_lock.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

static_assert(offsetof(hv_gflhd_t, gfl_next) == offsetof(hv_gfl_t, gfl_next));
static_assert(offsetof(hv_gflhd_t, gfl_prev) == offsetof(hv_gfl_t, gfl_prev));
static_assert(offsetof(hv_xlmhd_t, xlm_next) == offsetof(hv_xlm_t, xlm_next));
static_assert(offsetof(hv_xlmhd_t, xlm_prev) == offsetof(hv_xlm_t, xlm_prev));

const hv_gfl_taskops_t *hv_gfl_taskops = nullptr;

namespace {

bool gflh_made = false;
bool xlmh_made = false;

}  // namespace

hv_gfl_t *hv_gfl_list_head(void) { return reinterpret_cast<hv_gfl_t *>(&hv_gctx->hvt_gflhd); }
hv_xlm_t *hv_xlm_list_head(void) { return reinterpret_cast<hv_xlm_t *>(&hv_gctx->hvt_xlmhd); }

// ---- the cloud file lock ------------------------------------------------------

hv_gfl_t *hv_gflnew(struct hv_gbuf *gb, ov_u32 flags, ov_s32 timeout)
{
    auto *gfl = static_cast<hv_gfl_t *>(ov_calloc(1, sizeof(hv_gfl_t)));
    if (!gfl) {
        OV_ERROR(errno, "cannot allocate space for gfl");
        return nullptr;
    }
    hv_smblk_t *ring = hv_smblk_ring(gfl);
    gfl->gfl_lkhd.lk_next = gfl->gfl_lkhd.lk_prev = ring;
    gfl->gfl_flags = flags;
    gfl->gfl_gb = gb;
    if (gb)
        gb->gb_gfl = gfl;
    gfl->gfl_timeout = timeout;
    gfl->gfl_pid = -1;
    gfl->gfl_fd = -1;
    ov_uuid_t u;
    ov_uuid_generate(u);
    ov_uuid_unparse(u, gfl->gfl_token);
    return gfl;
}

void hv_free_gfl(hv_gfl_t *gfl)
{
    if (!gfl)
        return;
    // A buffer is freed only with its GFL in state none, but a lock record
    // may still sit in the ring (an open whose cloud take failed and whose
    // release never came): it goes with the buffer.
    hv_smblk_t *head = hv_smblk_ring(gfl);
    for (hv_smblk_t *lk = gfl->gfl_lkhd.lk_next; lk && lk != head;) {
        hv_smblk_t *next = lk->lk_next;
        ov_free_safe(lk);
        lk = next;
    }
    ov_free_safe(gfl);
}

void hv_init_gflh(void) NO_THREAD_SAFETY_ANALYSIS
{
    if (!hv_gctx)
        return;
    hv_gflhd_t *hd = &hv_gctx->hvt_gflhd;
    if (gflh_made)
        ov_deinit_lock(&hd->gflh_lock);
    ov_init_lock(&hd->gflh_lock);
    gflh_made = true;
    hd->gfl_next = hd->gfl_prev = hv_gfl_list_head();
    hd->gflh_count = 0;
}

// ---- the cross-client lock manager ------------------------------------------------

void hv_xlm_unlist(hv_xlm_t *xlm) NO_THREAD_SAFETY_ANALYSIS
{
    hv_xlmhd_t *hd = &hv_gctx->hvt_xlmhd;
    ov::LockGuard g(&hd->xlmh_lock);
    if (!xlm->xlm_next)
        return;
    xlm->xlm_prev->xlm_next = xlm->xlm_next;
    xlm->xlm_next->xlm_prev = xlm->xlm_prev;
    xlm->xlm_next = xlm->xlm_prev = nullptr;
    hd->xlmh_count--;
}

hv_xlm_t *hv_xlmnew(struct hv_gbuf *gb)
{
    auto *xlm = static_cast<hv_xlm_t *>(ov_calloc(1, sizeof(hv_xlm_t)));
    if (!xlm) {
        OV_ERROR(errno ? errno : ENOMEM, "cannot allocate space for hv_xlm_t");
        return nullptr;
    }
    xlm->xlm_olhd.ol_next = xlm->xlm_olhd.ol_prev = hv_xlm_ol_ring(xlm);
    xlm->xlm_alhd.al_next = xlm->xlm_alhd.al_prev = hv_xlm_al_ring(xlm);
    xlm->xlm_rlhd.rl_next = xlm->xlm_rlhd.rl_prev = hv_xlm_rl_ring(xlm);
    xlm->xlm_llhd.ll_next = xlm->xlm_llhd.ll_prev = hv_xlm_ll_ring(xlm);
    xlm->xlm_gb = gb;
    if (gb)
        gb->gb_xlm = xlm;
    return xlm;
}

void hv_free_xlm(hv_xlm_t *xlm)
{
    if (!xlm)
        return;
    // A buffer goes only when nothing refers to it; a lock whose release
    // never came goes with it, and so does its place on the renewal list,
    // which the renewer would otherwise read after the free.
    if (hv_gctx && xlm->xlm_gb)
        hv_xlm_unlist(xlm);
    for (hv_xlm_ol_t *p = xlm->xlm_olhd.ol_next; p && p != hv_xlm_ol_ring(xlm);) {
        hv_xlm_ol_t *next = p->ol_next;
        ov_free_safe(p);
        p = next;
    }
    for (hv_xlm_al_t *p = xlm->xlm_alhd.al_next; p && p != hv_xlm_al_ring(xlm);) {
        hv_xlm_al_t *next = p->al_next;
        ov_free_safe(p);
        p = next;
    }
    ov_free_safe(xlm);
}

void hv_init_xlmh(void) NO_THREAD_SAFETY_ANALYSIS
{
    if (!hv_gctx)
        return;
    hv_xlmhd_t *hd = &hv_gctx->hvt_xlmhd;
    if (xlmh_made)
        ov_deinit_lock(&hd->xlmh_lock);
    ov_init_lock(&hd->xlmh_lock);
    xlmh_made = true;
    hd->xlm_next = hd->xlm_prev = hv_xlm_list_head();
    hd->xlmh_count = 0;
}

// ---- the manager's tasks ------------------------------------------------------------

void hv_gfl_assign_task(struct hv_gbuf *gb, int task, ov_u64 seqno)
{
    if (hv_gfl_taskops)
        hv_gfl_taskops->gt_assign(gb, task, seqno);
}
