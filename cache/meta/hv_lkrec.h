// The two lock records every file buffer carries: the cloud file lock
// (hv_gfl_t) and the record of the alternative lock manager (hv_xlm_t), with
// the engine-wide lists that hold them, and the task that prefetches or
// renews a cloud lock. Stands in until the POSIX access, SMB and lock manager
// code is built: a record holds a state, a token and empty lock lists, the
// lists are made ready for the folder cache's set-up and tear-down, and the
// prefetch task takes its hold on the buffer and drops it again at once,
// queueing nothing.
#pragma once

#include <sys/types.h>

#include "ov_types.h"

struct hv_gbuf;

#define HV_GFL_TOKENSZ 37  // 36-character UUID text and its terminator

// gfl_state
#define HV_GFL_NONE 0
#define HV_GFL_PREFETCHED 1
#define HV_GFL_INUSE 2

// hv_gfl_pref_assign_task tasks
#define HV_GFL_TASK_PREFETCH 0
#define HV_GFL_TASK_RENEW 1
#define HV_GFL_TASK_RENEW_EXPIRY 2
#define HV_GFL_TASK_UNLOCK 3

// An empty ring of locks.
typedef struct hv_lkring {
    struct hv_lkring *lr_next, *lr_prev;
} hv_lkring_t;

// The cloud lock of one file. State, token and flags are written and read
// under the gb_lock of the file's buffer.
typedef struct hv_gfl {
    struct hv_gbuf *gfl_gb;
    ov_u32 gfl_state;
    char gfl_token[HV_GFL_TOKENSZ];
    ov_u64 gfl_flags;
    ov_u64 gfl_timeout;  // seconds
    pid_t gfl_pid;
    int gfl_fd;
    hv_lkring_t gfl_locks;  // local locks
} hv_gfl_t;

typedef struct hv_xlm {
    struct hv_gbuf *xlm_gb;
    hv_lkring_t xlm_open, xlm_app, xlm_remote, xlm_local;
} hv_xlm_t;

void hv_init_gflh(void);
void hv_init_xlmh(void);

// Null without memory.
hv_gfl_t *hv_gflnew(struct hv_gbuf *gb, ov_u64 flags, ov_u64 timeout);
void hv_free_gfl(hv_gfl_t *gfl);
hv_xlm_t *hv_xlmnew(struct hv_gbuf *gb);
void hv_free_xlm(hv_xlm_t *xlm);

// The caller holds the buffer locked (gb_lock, with its parent). The task's
// hold: gb_holdcnt and the gid-map counts from seqno.
void hv_gfl_pref_assign_task(struct hv_gbuf *gb, int task, ov_u64 seqno);
