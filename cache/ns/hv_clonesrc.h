// The choice of the area a clone is made from (the table of clone
// operations and its dispatchers are in hv_clone.h).
#pragma once

#include "hv_clone.h"
#include "hv_fbuf_types.h"
#include "hv_mimo_types.h"

// Fills csrc with the area the clone of the file of lmimop (in the folder
// spfb, the caller's locked source folder) is made from, caching the version
// first when no area holds it; *dldonep (when given) tells whether it was
// fetched. fpath names the file in messages and for the host.
int hv_clone_srcdisp(hv_fbuf_t *spfb, const char *fpath, hv_mimo_t *lmimop, bool *dldonep,
                     hv_clonesrc_t *csrc, int ctx);
