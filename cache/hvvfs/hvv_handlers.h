// The request handlers of the opcode table and the engine's requests to its
// host that the administrative handlers make. Every processor answers its
// request itself (except DISCONNECT, READDIR and FSTAT, which are never
// answered) and returns the result it sent, which nobody reads.
//
// A handler that works on an open object (CLOSE, the lock, region and
// attribute requests, HV_O_PSDO2IO) acts only on an object the connection
// itself holds open: a handle with no record on the connection's ring is
// answered EBADF and the engine is not asked.
#pragma once

#include "hvv_msg.h"
#include "hvv_server.h"

// Connection, namespace, open and close, locks.
int hvv_op_connect(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_disconnect(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_readdir(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_fstat(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_fdopendir(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_openat(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_chdir(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_stat(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_close(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_mkdirat(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_renameat(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_unlinkat(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_setlease(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_brl(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_flock(hvv_cinfo_t *ci, hvv_msg_t *msg);

// Data regions, attribute descriptors, version and shut-down.
int hvv_op_cache_region(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_dirty_region(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_ftruncate(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_get_version(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_shutdown(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_fsetxattr(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_fgetxattr(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_flistxattr(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_fremovexattr(hvv_cinfo_t *ci, hvv_msg_t *msg);
// No opcode leads to these: the token update and the path-based attribute
// forms.
int hvv_op_update_token(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_setxattr(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_getxattr(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_listxattr(hvv_cinfo_t *ci, hvv_msg_t *msg);
int hvv_op_removexattr(hvv_cinfo_t *ci, hvv_msg_t *msg);

// The engine's health under the context lock; all zero without an engine.
hv_health_t hv_get_health(void);
int hv_client_update_token(const char *token);
void hv_client_get_version(ov_get_version_t *gv);
void hv_client_shutdown(void);
bool hv_check_file_exist_in_lf(void);
// Whether the connection holds a file open for writing.
bool hvv_check_open_write_fd_win(hvv_cinfo_t *ci);

// Sends the reply on the connection's socket; the send's error, which the
// handler logs with its own message.
int hvv_reply(hvv_cinfo_t *ci, const hvv_msg_t *msg, hvv_resp_t *resp, const void *payload,
              ov_size psize);
// Whether the connection holds (id, seqno) open; with isdir, whether that
// object is a folder.
bool hvv_holds(hvv_cinfo_t *ci, const cfs_id_t *id, ov_u64 seqno, bool *isdir = nullptr);
