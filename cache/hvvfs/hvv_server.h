// The message server: the engine's Unix socket for the SMB server's VFS
// module. One listener accepts connections; each connection has a serving
// job that reads its requests, runs CONNECT itself and hands every other
// request to a pool of processors; replies go back under the connection's
// send lock, whole, with an optional passed descriptor.
//
// Server states (vfs_state):
//   0 zeroed       hvv_zero_ctx                 -> 1 by hvv_init
//   1 initialised  hvv_init (socket listening)  -> 2 when the listener starts, 3 by hvv_deinit
//   2 started      hvv_start                    -> 3 by hvv_deinit
//   3 exiting      hvv_deinit                   -> 4 at its end
//   4 de-initialised
// A connection record lives from accept to the end of its serving job, and
// never shorter than the last processor job queued for it (cl_jobs).
#pragma once

#include <atomic>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include "hv_apictx.h"
#include "hv_posix_conn.h"
#include "hvv_msg.h"
#include "ov_lock.h"
#include "ov_tpool.h"

#define HVV_OFSR_BUCKETS 2048
#define HVV_MAX_UIDS 8

#define HVV_STATE_ZEROED 0
#define HVV_STATE_INIT 1
#define HVV_STATE_STARTED 2
#define HVV_STATE_EXITING 3
#define HVV_STATE_DEINIT 4

#define HVV_ENABLED 0x1       // vfs_flags: clients may connect
#define HVV_CL_CONNECTED 0x1  // cl_flags: a CONNECT succeeded

// fsr_hvflags
#define HVV_FSR_PARTIAL 0x2
#define HVV_FSR_BMAPS 0x4
#define HVV_FSR_TEARDOWN 0x10

struct hvv_ctx;

// One object a connection holds open, however many times.
typedef struct hvv_fsoref {
    struct hvv_fsoref *fsr_next, *fsr_prev;
    struct vfs_handle *fsr_vh;
    ov_u32 fsr_isdir, fsr_state;
    ov_s32 fsr_fd, fsr_opid;
    ov_u32 fsr_pref;     // reference opens
    ov_u32 fsr_psdoref;  // pseudo opens
    ov_u32 fsr_roref;    // read-only opens
    ov_u32 fsr_wref;     // read-write and write-only opens
    ov_u32 fsr_hvflags;
    // Requests that took one of the counts above and have not yet finished
    // with it (a CLOSE, a pseudo open turning into a data open): the record
    // stays on the ring while any is in flight.
    ov_u32 fsr_busy;
    ov_u64 fsr_seqno;
    cfs_id_t fsr_handle, fsr_phandle, fsr_version, fsr_pversion;
    hvv_msgid_t fsr_omsgid;
    char fsr_procname[HVV_PROCNAME_LEN];
} hvv_fsoref_t;

// Head of a ring of records: the head's own links are the sentinel's.
typedef struct hvv_fsohd {
    hvv_fsoref_t *fsr_next, *fsr_prev;
} hvv_fsohd_t;

typedef struct hvv_ofsr {
    hvv_fsohd_t ofsr_fsohd GUARDED_BY(ofsr_lock);
    ov_lock_t ofsr_lock;
} hvv_ofsr_t;

typedef struct hvv_cinfo {
    std::atomic<ov_u32> cl_flags;
    vfs_handle_t cl_vh;
    struct sockaddr_un cl_addr;
    hvv_fsohd_t cl_fsohd GUARDED_BY(cl_fsolk);
    ov_lock_t cl_fsolk;  // the ring of open objects; taken before vfs_msg_lock
    struct hvv_ctx *cl_vfsctx;
    // Processor jobs queued or running for this connection; the serving job
    // frees the record only at 0.
    ov_lock_t cl_jlock;
    ov_cv_t cl_jcv;
    ov_u32 cl_jobs GUARDED_BY(cl_jlock);
} hvv_cinfo_t;

typedef struct hvv_ctx {
    std::atomic<int> vfs_sockfd;
    char *vfs_sock_path;
    // The socket file this server bound: only that file is removed at the
    // end, not one a later server bound at the same path since.
    dev_t vfs_sock_dev;
    ino_t vfs_sock_ino;
    std::atomic<ov_u32> vfs_flags;
    std::atomic<ov_u32> vfs_state;
    pthread_t vfs_server;
    ov_tpool_t *vfs_tpool;
    ov_tpool_t *vfs_processors;
    hvv_ofsr_t *vfs_ofsr;
    std::atomic<ov_u64> vfs_ccnt;
    int vfs_wakefd;  // eventfd that wakes the listener at shut-down
    // Peer users allowed to connect (default: root and the engine's user).
    ov_u32 vfs_uids[HVV_MAX_UIDS];
    ov_u32 vfs_nuids;
} hvv_ctx_t;

// A request handed to a processor.
typedef struct hvv_job {
    ov_u64 vfj_uid;
    hvv_msg_t *vfj_msg;  // owned copy: hdr_len bytes, room for the whole op area
    hvv_cinfo_t *vfj_cinfo;
} hvv_job_t;

// One row of the opcode table.
typedef void (*hvv_set_ctx_t)(hv_api_ctx_t *ctx, ov_u64 uid, ov_u32 opcode, ov_s64 cpid,
                              const char *user, const char *rhost, const char *drvid);
typedef void (*hvv_log_req_t)(vfs_handle_t *vh, const hvv_msg_t *msg);
typedef int (*hvv_process_t)(hvv_cinfo_t *ci, hvv_msg_t *msg);
typedef struct hvv_ops {
    ov_u32 op_code;
    const char *op_name;
    hvv_set_ctx_t op_set_request_ctx;
    hvv_log_req_t op_log_request;
    hvv_process_t op_process_request;
} hvv_ops_t;

extern hvv_ops_t hvvops[HVV_NOPS];
extern hvv_ctx_t hvv_vfs;
extern hvv_ctx_t *hvv_vfsp;

int hvv_zero_ctx(hvv_ctx_t *ctx, const char *sock);
int hvv_init(hvv_ctx_t *ctx, int enabled);
// Tells whoever waits for the engine that the server listens at path, before
// the listener takes its first connection; 0 or an errno value, and on an
// error the listener ends at once. No one on this platform waits for that
// signal, so it does nothing.
int hvv_signal_start(const char *path);
void hvv_start(void *ctx, void *stats, void *priv);
void hvv_deinit(hvv_ctx_t *ctx);
// The call interface's start of the engine's server (hvv_vfs): queues the
// listener once the server is initialised and not yet started; 0 or an
// errno value (EINVAL when the server is not initialised).
int hv_start_vfs_server(void);
bool hvv_is_vfs_exiting(const vfs_handle_t *vh);
// Whether a peer of that user may connect; the desktop notification server
// asks the same setting of the engine's server (hvv_vfsp) through its
// client table (hv_dan_client_ops), which hvv_zero_ctx and
// hvv_set_allowed_uids fill.
bool hvv_uid_allowed(const hvv_ctx_t *ctx, ov_u32 uid);
// Replaces the users whose peers may connect; at most HVV_MAX_UIDS.
int hvv_set_allowed_uids(hvv_ctx_t *ctx, const ov_u32 *uids, ov_u32 n);

int hvv_send_response(vfs_handle_t *vh, int sock, const hvv_msg_t *req, hvv_resp_t *resp,
                      const void *payload, ov_size psize);
int hvv_recvbytes(vfs_handle_t *vh, int sock, int *fd, void *buf, ov_size count);
int hvv_sendbytes(vfs_handle_t *vh, int sock, int fd, const void *buf, ov_size count);
// A reply header for the request: its id and opcode, rhdr_len for the
// opcode, the error, no descriptor, the engine's health.
void hvv_init_resp(hvv_resp_t *resp, const hvv_msg_t *req, ov_u32 err);
hv_health_t hvv_get_health(void);

// The connection's ring of open objects; callers hold cl_fsolk.
hvv_fsoref_t *hvv_find_fsoref(hvv_cinfo_t *ci, const cfs_id_t *id, ov_u64 seqno)
    REQUIRES(ci->cl_fsolk);
void hvv_fsoref_append(hvv_cinfo_t *ci, hvv_fsoref_t *fsr) REQUIRES(ci->cl_fsolk);
void hvv_fsoref_unlink(hvv_fsoref_t *fsr);
ov_u32 hvv_fsoref_opens(const hvv_fsoref_t *fsr);
// The record's handle, version, states and sequence number from a handle.
void hv_fso2fsr(hvv_fsoref_t *fsr, const hvvfso_t *fso);
// The server-wide table's bucket of an id.
ov_u32 hv_ofsr_hash(const cfs_id_t *id);

// A header the server takes at all: hdr_len from 72 to 16384 and an opcode
// of the table. Anything else ends the connection.
bool hvv_hdr_ok(const hvv_msghdr_t *hdr);
// The header, length and string checks every message passes before it is
// dispatched: 0, or EINVAL when a text does not end inside the message (or
// inside its field) or the rename destination starts past the payload.
int hvv_check_msg(const hvv_msg_t *msg);
