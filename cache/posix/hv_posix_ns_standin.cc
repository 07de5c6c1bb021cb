// Stand-ins of the path building of the POSIX open and of the namespace
// engine's rename and delete; see the header for what replaces them.
#include "hv_posix_ns_standin.h"

#include <cerrno>

int hv_at2fp(const cfs_id_t *, const char *, bool, ov_s32, char *at2fp)
{
    at2fp[0] = '\0';
    return ENOSYS;
}

int hv_rename(hv_api_ctx_t *, hv_paths_t *, hv_paths_t *, bool *, bool *found, const cfs_id_t *,
              const cfs_id_t *, const char *)
{
    *found = false;
    return ENOSYS;
}

int hv_delete(hv_api_ctx_t *, hv_paths_t *, const cfs_id_t *, int, const cfs_id_t *, const char *)
{
    return ENOSYS;
}
