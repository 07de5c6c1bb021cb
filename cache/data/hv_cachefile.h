// Making sure a version's data is cached locally before an operation works on
// it.
//
// Stand-in: caching file data replaces this. Until then the answer is the one
// a test sets with hv_cache_file_set_answer: 0 with a caching type, or an
// errno. The default answer is ENOSYS, so nothing is ever reported cached by
// accident.
#pragma once

#include "hv_id.h"
#include "ov_types.h"

int hv_cache_file(const cfs_id_t *id, const cfs_id_t *rev, ov_size filesz, ov_u32 ckversion,
                  const char *path, ov_u32 *clone_typ);

void hv_cache_file_set_answer(int rc, ov_u32 ctyp);
// How many times hv_cache_file was called since the last set_answer.
ov_u32 hv_cache_file_calls(void);
