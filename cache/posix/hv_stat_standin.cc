#include "hv_stat_standin.h"

#include <cerrno>

int hv_stat(hv_fbuf_t * /*pfb*/, char * /*path*/, hv_mimo_t * /*mimo*/, char * /*cfs_path*/,
            bool /*allow_tmp*/)
{
    return ENOSYS;
}
