// Health (cache/engine/hv_health.cc) changes the engine's status and
// operating mode together with their side effects: notices, pausing pinning
// and the push pools, alerts. The rooms below the engine change them through
// this table, which health fills as the engine's objects load, before any
// thread runs; hv_set_status_offline, hv_set_status_online,
// hv_set_opmode_rdonly and hv_is_push_offline (hv_ctx.h) forward to it.
#pragma once

#include "ov_types.h"

typedef struct hv_health_ops {
    int (*ho_set_status_offline)(ov_s32 actor);
    int (*ho_set_status_online)(ov_s32 actor, int log_failure);
    void (*ho_set_opmode_rdonly)(ov_s32 actor);
    int (*ho_is_push_offline)(void);
} hv_health_ops_t;

// Null only in a program without the engine room, where the changes do
// nothing and the push never counts as offline.
extern const hv_health_ops_t *hv_health_ops;
