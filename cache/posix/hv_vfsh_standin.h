// Stand-in for the message server's connection state (vfs_handle_t and the
// object-handle id type, cache/hvvfs/hvv_server.h), which replaces this
// header when the message server lands: only the fields the POSIX layer
// reads, under the same names.
#pragma once

#include "hv_id.h"
#include "ov_types.h"

typedef cfs_id_t hvv_fso_handle_t;

typedef struct vfs_handle {
    ov_s32 vfs_pid;  // the peer's process
    char vfs_user[128];
    char *vfs_share_path;
} vfs_handle_t;
