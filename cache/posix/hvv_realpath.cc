#include "hvv_realpath.h"

#include <cerrno>
#include <cstring>

#include "ov_utf8.h"

thread_local char __tls_vfs_canon_scratch[HVV_PATH_MAX];

namespace {

// Folded or plain copy of src into dst; false when it does not fit.
bool copy_in(char *dst, ov_size size, const char *src, bool canon)
{
    if (canon)
        return ov_string_tolower_fit(dst, src, size);
    const ov_size n = strlen(src);
    if (n >= size)
        return false;
    memcpy(dst, src, n + 1);
    return true;
}

char *fail(int err)
{
    errno = err;
    return nullptr;
}

}  // namespace

char *hvv_realpath(const char *rr, bool canon, const char *path, char *resolved_path, ov_size size)
{
    if (size == 0)
        return fail(ENAMETOOLONG);
    resolved_path[0] = '\0';
    // An empty name would leave an empty path, which no caller can use.
    if (!path || path[0] == '\0')
        return fail(EINVAL);
    char *scratch = __tls_vfs_canon_scratch;
    if (!copy_in(scratch, sizeof(__tls_vfs_canon_scratch), path, canon))
        return fail(ENAMETOOLONG);
    // The result is built without a trailing "/": the root is the empty
    // text until the end.
    ov_size len = 0;
    if (scratch[0] != '/') {
        if (!rr || rr[0] != '/')
            return fail(EINVAL);
        if (!copy_in(resolved_path, size, rr, canon))
            return fail(ENAMETOOLONG);
        len = strlen(resolved_path);
        while (len > 0 && resolved_path[len - 1] == '/')
            resolved_path[--len] = '\0';
    }
    for (char *p = scratch; *p;) {
        while (*p == '/')
            p++;
        if (!*p)
            break;
        char *end = p;
        while (*end && *end != '/')
            end++;
        const ov_size n = (ov_size)(end - p);
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            while (len > 0 && resolved_path[len - 1] != '/')
                len--;
            if (len > 0)
                len--;
            resolved_path[len] = '\0';
        } else if (!(n == 1 && p[0] == '.')) {
            if (len + 1 + n >= size) {
                resolved_path[0] = '\0';
                return fail(ENAMETOOLONG);
            }
            resolved_path[len++] = '/';
            memcpy(resolved_path + len, p, n);
            len += n;
            resolved_path[len] = '\0';
        }
        p = end;
    }
    if (len == 0) {
        if (size < 2)
            return fail(ENAMETOOLONG);
        resolved_path[0] = '/';
        resolved_path[1] = '\0';
    }
    return resolved_path;
}
