// Shared by the folder-list sources only.
#pragma once

#include <cstring>

#include "hv_apictx.h"
#include "hv_cffl_api.h"
#include "hv_tunables.h"
#include "ov_lock.h"
#include "ov_sys.h"
#include "ov_utf8.h"

// Times one folder-list step into a counter of the calling thread's context,
// when profiling is on and the thread has a context.
class HvCfflTimer {
public:
    HvCfflTimer() : timed_(hv_prof_level >= 0)
    {
        if (timed_)
            ov_clock_gettime(CLOCK_MONOTONIC_RAW, &start_);
    }
    void add(hv_prof_t hv_ls_prof_t::*counter) const
    {
        hv_api_ctx_t *ctx = hv_api_gctx;
        if (hv_prof_level < 0 || !ctx)
            return;
        hv_prof_t &p = ctx->ctx_prof.hvp_ls.*counter;
        p.pr_count++;
        if (timed_)
            p.pr_usec += ov_get_raw_usec_elapsed(&start_);
    }

private:
    bool timed_;
    ov_timespec start_{};
};

// The folder's name as a terminated text, whatever the header holds.
struct HvCfflName {
    char text[HV_CFFL_NAMESZ];
    explicit HvCfflName(const cfs_cffl_t *cf)
    {
        ov_size n = strnlen(cf->cfh_name, HV_CFFL_NAMESZ - 1);
        memcpy(text, cf->cfh_name, n);
        text[n] = '\0';
    }
};

// The list named "lost+found" with a locally made id and the local flag
// clear: the lost+found root, whose records start at 1024 whatever the
// header says.
inline bool hv_cffl_is_lfroot(const cfs_cffl_t *cf)
{
    return strncmp(cf->cfh_name, HV_LOSTFOUND_NAME, HV_CFFL_NAMESZ) == 0 &&
           !(cf->cf_flags & HV_CFFL_LOCAL) && hv_cfs_id_is_local(&cf->cf_fid);
}
