#include "hv_cachefile.h"

#include <atomic>
#include <cerrno>

namespace {
std::atomic<int> answer_rc{ENOSYS};
std::atomic<ov_u32> answer_ctyp{0};
std::atomic<ov_u32> calls{0};
}  // namespace

int hv_cache_file(const cfs_id_t * /*id*/, const cfs_id_t * /*rev*/, ov_size /*filesz*/,
                  ov_u32 /*ckversion*/, const char * /*path*/, ov_u32 *clone_typ)
{
    calls++;
    int rc = answer_rc.load();
    if (rc == 0 && clone_typ)
        *clone_typ = answer_ctyp.load();
    return rc;
}

void hv_cache_file_set_answer(int rc, ov_u32 ctyp)
{
    answer_rc = rc;
    answer_ctyp = ctyp;
    calls = 0;
}

ov_u32 hv_cache_file_calls(void) { return calls.load(); }
