#include "hv_pin.h"

void hv_pin_pause_session(struct hv_pinctx *) {}
void hv_pin_resume_session(struct hv_pinctx *) {}
int hv_pin_deinit_session(struct hv_pinctx *) { return 0; }
void hv_pin_update_rpool_session(struct hv_pinctx *, unsigned, unsigned) {}
void hv_pin_update_npool_session(struct hv_pinctx *, unsigned, unsigned) {}

#include <cstdlib>

void hv_pin_free_xattr(struct hv_pinxattr *pxa) { free(pxa); }
