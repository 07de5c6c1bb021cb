// The folder-list update and the materialisation of a pseudo folder, as the
// refresh queue and the orphanage call them.
//
// STAND-IN: both are placeholders until the folder-list refresh and the
// folder-caching code replace this file's implementation. The update only
// ends as the real one ends (it clears the refresh flags 0x1 and 0x2 of the
// folder and wakes its waiters); materialising refuses with ENOTSUP.
#pragma once

#include "hv_cffl.h"
#include "hv_ctx.h"

// 0 or an errno; on success *cfp holds the new list (the stand-in leaves it
// null), for the caller to free.
int hv_update_cffl_sync(const char *path, cfs_id_t *fid, cfs_cffl_t **cfp, hv_cfstat_t *stats);
// 0, EAGAIN (already materialised), ENOENT, ENOMEM or an errno.
int hv_materialize_cffl(cfs_cffl_t *cf, const char *path);
