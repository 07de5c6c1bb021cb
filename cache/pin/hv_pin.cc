#include "hv_pin.h"

#include <cstdlib>

#include "ov_sys.h"

void hv_pin_pause_session(struct hv_pinctx *) {}
void hv_pin_resume_session(struct hv_pinctx *) {}
int hv_pin_deinit_session(struct hv_pinctx *) { return 0; }
void hv_pin_update_rpool_session(struct hv_pinctx *, unsigned, unsigned) {}
void hv_pin_update_npool_session(struct hv_pinctx *, unsigned, unsigned) {}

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

void hv_pin_free_xattr(struct hv_pinxattr *pxa) { free(pxa); }
