// Conversions that fill object handles and stat records of replies, and the
// path checks shared by the message server's handlers and the POSIX layer. Plain functions on
// records the caller owns; the conversions set only their fields, the caller
// zeroes the record first.
#pragma once

#include "hv_cffl.h"
#include "hv_posix_conn.h"

struct hv_fbuf;
struct hv_mimo;

// A folder buffer's handle. The caller holds the folder, so its id and its
// parent stay put while they are read.
void hv_fb2fso(hvvfso_t *fso, const struct hv_fbuf *fb);
// A pending change's handle; the record's parent is local-only when
// is_parent_local says so (the record does not know).
void hv_mimo2fso(hvvfso_t *fso, const struct hv_mimo *mimo, bool is_parent_local);
void hvv_cffl_cfp2fso(hvvfso_t *fso, const cfs_cffl_t *cffl, const cfs_path_t *cfp);
void hvv_cfp2ovstx(const cfs_id_t *rid, ov_statx_t *st, const cfs_path_t *cfp);
void hv_fso2stat_file(const cfs_id_t *rid, ov_statx_t *st, const hvvfso_t *fso,
                      const ov_timespec *ts, ov_u32 uid);

int hvv_impossible_rename(const vfs_handle_t *vh, const char *oldpath, const char *newpath);
int hvv_validate_pathlen(const vfs_handle_t *vh, const char *p1, const char *p2);
const char *hvv_get_username(const char *user);
