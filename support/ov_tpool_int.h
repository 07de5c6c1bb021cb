// The records of the thread pools: the pool, its slot areas, its jobs and
// the start record of a worker. Only the pool code and its white-box tests
// include this; everyone else goes through ov_tpool.h.
#pragma once

#include <pthread.h>

#include "ov_list.h"
#include "ov_lock.h"
#include "ov_tpool.h"
#include "ov_types.h"

typedef struct ov_stats {
    ov_lock_t ovst_lock;
    ov_u64 ovst_slots[4] GUARDED_BY(ovst_lock);  // bit s of word s/64 set while slot s is owned
    void *ovst_stats;                            // element size times the creation maximum, or null
    ov_u32 ovst_size;
    ov_u32 ovst_pad;
} ov_stats_t;

typedef struct ov_priv {
    ov_lock_t ov_lock;
    ov_u64 ov_slots[4] GUARDED_BY(ov_lock);
    void *ov_priv;
    ov_u32 ov_size;
    ov_u32 ov_pad;
} ov_priv_t;

typedef struct ov_job {
    ov_link job_link;  // the pool's job ring
    ov_job_func_t job_func;
    void *job_args;  // owned by the caller
    ov_job_notify_t *job_notify;
} ov_job_t;

// Inside the pool code the fields name tp_lock, the lock itself; outside, the
// pool as a whole stands for it (see ov_tpool.h).
struct CAPABILITY("thread pool") ov_tpool {
    ov_link tp_link;  // registry ring; null links in an external pool
    ov_tpool_init_func_t tp_init_func;
    ov_tpool_deinit_func_t tp_deinit_func;
    ov_stats_t tp_stats;
    ov_priv_t tp_priv;
    // Jobs leave at the head, arrive at the tail.
    ov_list<ov_job_t, &ov_job_t::job_link> tp_jobq GUARDED_BY(tp_lock);
    // Guards the job ring, the counts, the limits, the flags and the state.
    ov_lock_t tp_lock;
    ov_cv_t tp_worker_cv;  // idle and paused workers wait here
    ov_cv_t tp_pool_cv;    // drain and destroy wait here for the last worker
    char tp_name[16];      // also every worker's thread name
    ov_u32 tp_min_threads GUARDED_BY(tp_lock);
    ov_u32 tp_max_threads GUARDED_BY(tp_lock);
    ov_u32 tp_cur_count GUARDED_BY(tp_lock);   // alive, counted from the start attempt
    ov_u32 tp_idle_count GUARDED_BY(tp_lock);  // waiting on tp_worker_cv
    ov_u32 tp_flags GUARDED_BY(tp_lock);
    ov_u32 tp_qlen GUARDED_BY(tp_lock);
    ov_u32 tp_state GUARDED_BY(tp_lock);
    ov_u32 tp_area_count;  // elements each slot area was sized for at creation
};

// The start record of one worker; the worker frees it when it ends.
typedef struct ov_tinfo {
    ov_tpool_t *ti_tp;
    pthread_t ti_ti;
} ov_tinfo_t;
