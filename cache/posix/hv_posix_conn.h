// What the POSIX layer takes from the message server's requests: the state of
// one client's connection (vfs_handle_t), the object handles and open flags
// of the wire format, and its limits on names. They live here, in the room
// below the message server, so that the POSIX layer names them without the
// server; the server's wire format (hvv_msg.h) and connection records
// (hvv_server.h) build on them.
#pragma once

#include <pthread.h>

#include "hv_ctx.h"
#include "hv_id.h"
#include "hv_vfso.h"
#include "ov_lock.h"
#include "ov_types.h"

// ---- limits of the wire format -----------------------------------------------

#define HVV_FIELD_LEN 128  // remote host, cache dir, share, user
#define HVV_PATH_MAX 5000  // client paths, NUL included

// ---- open flags and object states ----------------------------------------------

// Open flags beyond the platform's open(2) values.
#define HV_O_PREF 0x1000     // reference open: no data descriptor
#define HV_O_PSDO 0x2000     // pseudo open: read-only, no data descriptor
#define HV_O_PSDO2IO 0x4000  // turns a pseudo open into a data open

// fso_state values beyond those of the handle's header.
#define HVV_FSO_LOCAL 1
#define HVV_FSO_CLOUD 3

typedef cfs_id_t hvv_fso_handle_t;
typedef cfs_id_t hvv_fso_version_t;

// ---- a client's connection ------------------------------------------------------

struct hvv_ctx;

// The connection state the handlers and the POSIX layer work on.
typedef struct vfs_handle {
    int vfs_fd;
    void *vfs_files;
    struct {
        void *fr_next, *fr_prev;
        ov_u64 fr_count;
        ov_lock_t fr_lock;
    } vfs_free_fds;
    ov_statx_t vfs_share_stat;
    ov_s32 vfs_pid;  // the peer's process, from its socket credentials
    ov_u32 vfs_uid;  // the peer's user, from its socket credentials
    char vfs_cwd[HVV_PATH_MAX];
    char vfs_prev_cwd[HVV_PATH_MAX];
    hvv_fso_handle_t vfs_share_fid;
    hv_health_t hv_health;
    pthread_t vfs_peer_tid;
    char *vfs_share_path;
    char vfs_rhost[HVV_FIELD_LEN];
    char vfs_cache_dir[HVV_FIELD_LEN];
    char vfs_share[HVV_FIELD_LEN];
    char vfs_user[HVV_FIELD_LEN];
    void *vfs_peer_handle;
    char vfs_sock_path[104];
    struct hvv_ctx *vfs_private;
    ov_timespec vfs_curmsg_ts;
    bool (*vfs_is_exiting)(const struct vfs_handle *vh);
    ov_lock_t vfs_msg_lock;  // whole replies, one at a time; taken after cl_fsolk
    ov_rwlock_t vfs_status_lock;
    int vfs_max_inuse_ffd;
    char vfs_drive_id[37];
} vfs_handle_t;
