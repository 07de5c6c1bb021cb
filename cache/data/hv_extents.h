// The data extents of an open file, as the block cache's checks compare them
// with what the region bitmaps claim.
#pragma once

#include "hv_bmap_region.h"
#include "ov_types.h"

// Lists the data runs of [off, off + len) of fd into a new range array in
// *arangesp (null on failure; freed with hv_bmrarray_deinit). fpath is for
// messages only; coalesce is passed to every range addition. 0 or an errno.
int hv_mac_get_extent_info(int fd, const char *fpath, ov_off off, ov_size len,
                           hv_bmrarray_t **arangesp, bool coalesce);
