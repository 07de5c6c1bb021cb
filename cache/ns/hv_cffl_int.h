// Shared by the folder-list sources only.
#pragma once

#include <cstring>

#include "hv_apictx.h"
#include "hv_cffl_api.h"
#include "ov_lock.h"
#include "ov_sys.h"

// The engine's profiling level: its built-in value until the engine's
// tunables can change it. At 0 and above the folder-list timings are kept.
inline ov_s32 hv_cffl_prof_level()
{
    return 0;
}

// Times one folder-list step into a counter of the calling thread's context,
// when profiling is on and the thread has a context.
class HvCfflTimer
{
  public:
    HvCfflTimer() : timed_(ov_prof_level.load(std::memory_order_relaxed) >= 0)
    {
        if (timed_)
            ov_clock_gettime(CLOCK_MONOTONIC_RAW, &start_);
    }
    void add(hv_prof_t hv_ls_prof_t::*counter) const
    {
        hv_api_ctx_t *ctx = hv_api_gctx;
        if (hv_cffl_prof_level() < 0 || !ctx)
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

// Bytes of `s` to keep so that at most `max` remain and no character is cut.
inline ov_size hv_utf8_cut_len(const char *s, ov_size max)
{
    ov_size n = strnlen(s, max + 1);
    if (n <= max)
        return n;
    // s[max] continues a character that starts at or before max - 3.
    n = max;
    for (int k = 0; k < 3 && n > 0 && ((ov_u8)s[n] & 0xc0) == 0x80; k++)
        n--;
    return ((ov_u8)s[n] & 0xc0) == 0x80 ? max : n;
}

// Copies `src` into dst of `dstsz` bytes, cut on a character boundary,
// terminated; the bytes after it are left alone.
inline void hv_utf8_copy_cut(char *dst, const char *src, ov_size dstsz)
{
    ov_size n = hv_utf8_cut_len(src, dstsz - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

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
