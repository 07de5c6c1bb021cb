// What the upkeep's workers share with the store walks above them: the name
// their tree walks skip, and the table through which they reach the folder
// lists (hv_upkeep.h).
#include <cstring>

#include "hv_upkeep.h"
#include "ov_logging_common.h"

namespace {

const char *const skip_names[] = {".DS_Store"};

// Equal ignoring the case of ASCII letters only.
bool ascii_ieq(const char *a, const char *b)
{
    auto low = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    for (; *a && *b; a++, b++)
        if (low((unsigned char)*a) != low((unsigned char)*b))
            return false;
    return *a == *b;
}

}  // namespace

int hv_skip_nftw_path(const char *path)
{
    const char *slash = strrchr(path, '/');
    const char *last = slash ? slash + 1 : path;
    for (const char *skip : skip_names)
        if (ascii_ieq(last, skip))
            return 1;
    return 0;
}

const hv_upkeep_listops_t *hv_upkeep_listops = nullptr;

const hv_upkeep_listops_t &hv_upkeep_lists(void)
{
    OV_ASSERT(hv_upkeep_listops != nullptr);
    return *hv_upkeep_listops;
}
