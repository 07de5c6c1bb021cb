// Names given relative to an open folder, resolved lexically: "." and ".."
// are worked out on the text, without touching any file system.
#pragma once

#include "hv_posix_conn.h"
#include "ov_types.h"

// The per-thread copy of the name being resolved (lower-cased with canon).
extern thread_local char __tls_vfs_canon_scratch[HVV_PATH_MAX];

// Joins `path` to the folder path `rr` (absolute; ignored for an absolute
// `path`), drops "." components, lets ".." take the previous component off
// (never above "/"), and writes the result, lower-cased when `canon`, into
// `resolved_path` of `size` bytes. Returns resolved_path, or null with errno
// EINVAL for an empty name or a relative name against a base that is not
// absolute, ENAMETOOLONG when the name, or the result as it is built (the
// base first), does not fit.
char *hvv_realpath(const char *rr, bool canon, const char *path, char *resolved_path, ov_size size);
