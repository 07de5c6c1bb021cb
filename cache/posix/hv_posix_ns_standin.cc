// Stand-ins of the namespace engine's rename and delete; see the header for what replaces them.
#include "hv_posix_ns_standin.h"

#include <cerrno>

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
