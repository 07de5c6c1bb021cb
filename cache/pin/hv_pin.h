// Pinning sessions, as far as the engine core drives them, and the pinning
// records the superblock reads. Stands in for pinning until the pinning
// subsystem is built: pausing and resuming a context that does not exist does
// nothing, which is what the core relies on, and the list copies and the
// configuration record are the ones the superblock's pinned-folder list uses.
#pragma once

#include "hv_id.h"
#include "hv_super_api.h"
#include "ov_types.h"

struct hv_pinctx;

// The limits of a pinning session.
typedef struct hv_pflimits {
    cfs_id_t pfl_cid;
    ov_u64 pfl_nfile;
    ov_u64 pfl_datasz;
    ov_u64 pfl_nfolder;
} hv_pflimits_t;

// A pinning configuration. The superblock reads only its version identifier,
// which stays the first field; the pinned folders join it with the pinning
// subsystem.
typedef struct hv_pfconfig {
    cfs_id_t pfc_etag;
    hv_pflimits_t pfc_limits;
} hv_pfconfig_t;

void hv_pin_pause_session(struct hv_pinctx *pctx);
void hv_pin_resume_session(struct hv_pinctx *pctx);
int hv_pin_deinit_session(struct hv_pinctx *pctx);
// Worker limits of the pinning root and non-root pools.
void hv_pin_update_rpool_session(struct hv_pinctx *pctx, unsigned min, unsigned max);
void hv_pin_update_npool_session(struct hv_pinctx *pctx, unsigned min, unsigned max);

// A list copy with a zeroed array of `capacity` entries, none in use; null
// when memory runs out (or for a negative capacity). Freed with
// hv_pin_pflc_deinit, which ignores null.
hv_pflc_t *hv_pin_pflc_alloc(ov_s32 capacity);
void hv_pin_pflc_deinit(hv_pflc_t *pflc);

// The pinning record a folder buffer may carry. Stands in until pinning is
// built: the record is one heap block, freed whole; null is accepted.
struct hv_pinxattr;
void hv_pin_free_xattr(struct hv_pinxattr *pxa);
