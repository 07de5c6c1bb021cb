// The object handle that message-server clients hold for every object they
// open: 88 bytes on the wire, handed out in replies and brought back with
// every later request on the object. A file is named by its group id and the
// sequence number under which its open looked the file buffer up; together
// they name one open instance.
#pragma once

#include <cstddef>

#include "hv_id.h"
#include "ov_types.h"

// fso_state values the clients send when they do not know the state.
#define HVV_FSO_LNS 5
#define HVV_FSO_UNKNOWN ((ov_u32)-1)

typedef struct hvvfso {
    cfs_id_t fso_handle;    // a folder's id, or a file's group id
    cfs_id_t fso_phandle;   // the parent folder's id
    cfs_id_t fso_version;   // a file's entry id; zero for a folder
    cfs_id_t fso_pversion;  // a file's previous entry id
    ov_u32 fso_isdir;
    ov_u32 fso_state;   // numbered like the pending-change states
    ov_u32 fso_pstate;  // 1 local only, 3 in the cloud
    ov_u32 fso_pad;
    ov_u64 fso_seqno;
} hvvfso_t;

static_assert(sizeof(hvvfso_t) == 88);
static_assert(offsetof(hvvfso_t, fso_phandle) == 16);
static_assert(offsetof(hvvfso_t, fso_version) == 32);
static_assert(offsetof(hvvfso_t, fso_pversion) == 48);
static_assert(offsetof(hvvfso_t, fso_isdir) == 64);
static_assert(offsetof(hvvfso_t, fso_state) == 68);
static_assert(offsetof(hvvfso_t, fso_pstate) == 72);
static_assert(offsetof(hvvfso_t, fso_pad) == 76);
static_assert(offsetof(hvvfso_t, fso_seqno) == 80);
