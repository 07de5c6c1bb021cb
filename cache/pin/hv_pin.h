// Pinning sessions, as far as the engine core drives them. Stands in for the
// pinning code until it is built: pausing and resuming a context that does not
// exist does nothing, which is what the core relies on.
#pragma once

struct hv_pinctx;

void hv_pin_pause_session(struct hv_pinctx *pctx);
void hv_pin_resume_session(struct hv_pinctx *pctx);
int hv_pin_deinit_session(struct hv_pinctx *pctx);
// Worker limits of the pinning root and non-root pools.
void hv_pin_update_rpool_session(struct hv_pinctx *pctx, unsigned min, unsigned max);
void hv_pin_update_npool_session(struct hv_pinctx *pctx, unsigned min, unsigned max);

// The pinning record a folder buffer may carry. Stands in until pinning is
// built: the record is one heap block, freed whole; null is accepted.
struct hv_pinxattr;
void hv_pin_free_xattr(struct hv_pinxattr *pxa);
