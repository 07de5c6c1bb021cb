/*
 * Decides whether a client's path is a well-formed absolute path inside a share. The shape of both
 * texts is checked on their raw bytes, then case-folded copies in per-thread buffers are compared
 * as a prefix.
 */
#include "hv_posix_path.h"

#include <cerrno>
#include <cstring>

#include "hv_posix_conn.h"
#include "ov_utf8.h"

namespace {

// Folding may grow a text by half.
constexpr ov_size kFoldSz = HVV_PATH_MAX * 3 / 2 + 1;

thread_local char tl_fpath[kFoldSz];
thread_local char tl_fshare[kFoldSz];

bool well_formed(const char *p)
{
    if (p[0] != '/')
        return false;
    if (p[1] == '\0')
        return true;
    for (const char *c = p + 1;;) {
        // strchrnul returns the terminator when no slash is left, so the last component is tested
        // too: "/a/" ends in an empty one and fails.
        const char *end = strchrnul(c, '/');
        const size_t n = (size_t)(end - c);
        if (n == 0 || (n == 1 && c[0] == '.') || (n == 2 && c[0] == '.' && c[1] == '.'))
            return false;
        if (*end == '\0')
            return true;
        c = end + 1;
    }
}

}  // namespace

int hv_posix_check_path(const char *share, const char *path)
{
    if (!path || !share)
        return EINVAL;
    if (strnlen(path, HVV_PATH_MAX) >= HVV_PATH_MAX)
        return ENAMETOOLONG;
    if (!well_formed(path) || !well_formed(share) || strlen(share) >= HVV_PATH_MAX)
        return EINVAL;
    // A root share holds every well-formed path, and the separator test below would refuse "/a"
    // for it.
    if (share[1] == '\0')
        return 0;
    if (!ov_string_tolower_fit(tl_fpath, path, kFoldSz) ||
        !ov_string_tolower_fit(tl_fshare, share, kFoldSz))
        return ENAMETOOLONG;
    const size_t n = strlen(tl_fshare);
    // "/Teamwork" is not below "/Team": the share must end at a separator.
    if (strncmp(tl_fpath, tl_fshare, n) == 0 && (tl_fpath[n] == '\0' || tl_fpath[n] == '/'))
        return 0;
    return EACCES;
}
