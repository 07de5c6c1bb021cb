// Stand-in for the stat of cache paths (hv_stat, cache/ns/hv_stat.h), which
// replaces it when that work lands. It answers ENOSYS: no entry is ever
// reported as found.
#pragma once

#include "hv_fbuf.h"
#include "hv_mimo.h"

int hv_stat(hv_fbuf_t *pfb, char *path, hv_mimo_t *mimo, char *cfs_path, bool allow_tmp);
