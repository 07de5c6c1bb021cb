// The two lock records every file buffer carries: the cloud file lock
// (hv_gfl_t, with its manager, in cache/posix/hv_gfl.h) and the record of
// the alternative lock manager (hv_xlm_t) with its engine-wide list. The
// alternative manager's record stands in until that manager is built: it
// holds empty lock lists, and its list is made ready for the folder cache's
// set-up and tear-down.
#pragma once

#include <sys/types.h>

#include "hv_gfl.h"
#include "ov_types.h"

struct hv_gbuf;

// An empty ring of locks.
typedef struct hv_lkring {
    struct hv_lkring *lr_next, *lr_prev;
} hv_lkring_t;

typedef struct hv_xlm {
    struct hv_gbuf *xlm_gb;
    hv_lkring_t xlm_open, xlm_app, xlm_remote, xlm_local;
} hv_xlm_t;

void hv_init_xlmh(void);

// Null without memory.
hv_xlm_t *hv_xlmnew(struct hv_gbuf *gb);
void hv_free_xlm(hv_xlm_t *xlm);
