// Stand-ins for the store walk, the stage cleaner and the SNS generation
// until their own work lands (it deletes this file). Each answers an error,
// never a success.
#include <cerrno>

#include "hv_stwalk.h"
#include "ov_logging_common.h"

int hv_dirwalk(void *, void *, void *)
{
    OV_ERROR(ENOSYS, "the store walk is not built");
    return ENOSYS;
}

int hv_stage_cleaner(void *, void *, void *) { return ENOSYS; }

int hv_vfs_gensns(void *, void *, void *) { return ENOSYS; }
