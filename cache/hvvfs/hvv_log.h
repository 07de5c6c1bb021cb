// The message server's log lines: a DEBUG line per request (debug level 2
// and up), a DEBUG line per reply header (level 3 and up), a JSON event line
// per reply that wrote a user-log transaction, the connection fields of every
// JSON line logged on a connection's behalf, and byte dumps of the traffic.
//
// Every client text that goes into a JSON line is escaped; over-long paths
// are cut on a character boundary (5000 bytes, 2048 per RENAMEAT path).
#pragma once

#include <string>

#include <sys/stat.h>

#include "hv_cffl.h"
#include "hvv_server.h"
#include "hvw_fileinfo.h"

// Debug levels of the request and reply-header lines and of the dumps.
#define HVV_DBG_REQUEST 2
#define HVV_DBG_RESPHDR 3
#define HVV_ARGS_MAX 5512
#define HVV_PREFIX_MAX 1024
#define HVV_FRAG_MAX 512

// JSON fragments ("name":{...}) of one record each, written into a buffer of
// the calling thread (HVV_FRAG_MAX bytes, one buffer per kind; both stat
// writers share one) and valid until the thread writes that kind again. Texts
// are escaped; one that does not fit is cut on a character boundary so that
// the fragment stays whole JSON within its buffer.
const char *hvv_fso2json(const hvvfso_t *fso);
const char *hvv_finfo2json(const hvw_fileinfo_t *fi);
const char *hvv_st2json(const struct stat *st);
const char *hvv_ovstx2json(const ov_statx_t *st);  // through the system's stat record
const char *hvv_dirent2json(const ov_dirent_t *de);

// Appends the nine connection fields; lowers *capacity by what it wrote and
// returns the length. A field that does not fit whole is left out.
int hvv_log_prefix(const vfs_handle_t *vh, ov_size *capacity, char *buf);
// The engine prefix's hook for threads whose context carries a connection.
int hvv_log_prefix_ctx(char *buf, ov_size capacity, const hv_api_ctx_t *ctx);
int hvv_log_msg_hdr(const hvv_msghdr_t *hdr, ov_size *capacity, char *buf);

void hvv_log_resp(vfs_handle_t *vh, const hvv_msg_t *req, const hvv_resp_t *resp);
// The event line of a reply that wrote a transaction (nothing otherwise).
// Beside prefix and arguments it carries the handle with the stat or, without
// a stat, with the file information; a lone handle, stat or file information
// by itself; no extra part for any other mix.
void hvv_log_vfs_event(vfs_handle_t *vh, const hvv_msg_t *req, const hvv_resp_t *resp,
                       const hvvfso_t *fso, const ov_statx_t *st, const hvw_fileinfo_t *finfo,
                       const char *event, const std::string &args, const char *file, int line);
// The listing line of a successful OPENDIR (debug level 2 and up); nothing
// without a listing.
void hvv_log_cffl_header(vfs_handle_t *vh, const cfs_cffl_t *cf);
void hvv_debug_dump_msg(const void *buf, ov_size count);

// Request loggers, one per row of the opcode table.
void hvv_log_msg_connect(vfs_handle_t *vh, const hvv_msg_t *msg);
void hvv_log_msg_chdir(vfs_handle_t *vh, const hvv_msg_t *msg);
void hvv_log_msg_fdopendir(vfs_handle_t *vh, const hvv_msg_t *msg);
void hvv_log_msg_openat(vfs_handle_t *vh, const hvv_msg_t *msg);
void hvv_log_msg_stat(vfs_handle_t *vh, const hvv_msg_t *msg);
void hvv_log_msg_close(vfs_handle_t *vh, const hvv_msg_t *msg);
void hvv_log_msg_mkdirat(vfs_handle_t *vh, const hvv_msg_t *msg);
void hvv_log_msg_renameat(vfs_handle_t *vh, const hvv_msg_t *msg);
void hvv_log_msg_unlinkat(vfs_handle_t *vh, const hvv_msg_t *msg);
void hvv_log_msg_setlease(vfs_handle_t *vh, const hvv_msg_t *msg);
void hvv_log_msg_brl(vfs_handle_t *vh, const hvv_msg_t *msg);
void hvv_log_msg_flock(vfs_handle_t *vh, const hvv_msg_t *msg);
void hvv_log_msg_cache_region(vfs_handle_t *vh, const hvv_msg_t *msg);
void hvv_log_msg_dirty_region(vfs_handle_t *vh, const hvv_msg_t *msg);
void hvv_log_msg_ftruncate(vfs_handle_t *vh, const hvv_msg_t *msg);
void hvv_log_msg_get_version(vfs_handle_t *vh, const hvv_msg_t *msg);
void hvv_log_msg_shutdown(vfs_handle_t *vh, const hvv_msg_t *msg);
void hvv_log_msg_fsetxattr(vfs_handle_t *vh, const hvv_msg_t *msg);
void hvv_log_msg_fgetxattr(vfs_handle_t *vh, const hvv_msg_t *msg);
void hvv_log_msg_flistxattr(vfs_handle_t *vh, const hvv_msg_t *msg);
void hvv_log_msg_fremovexattr(vfs_handle_t *vh, const hvv_msg_t *msg);

// The token update has no opcode: its handler calls these itself. The
// request line gives the token's length only, never the token.
void hvv_log_msg_update_token(vfs_handle_t *vh, const hvv_msg_t *msg);
void hvv_log_resp_update_token(vfs_handle_t *vh, const hvv_msg_t *req, const hvv_resp_t *resp);

// The longest prefix of text of at most max bytes that does not end inside
// a UTF-8 character.
size_t hvv_cut_utf8(const char *text, size_t max);
