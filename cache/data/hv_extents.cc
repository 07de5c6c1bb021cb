/*
 * Asks the platform for the extents of an open file and converts them into a range array that the
 * caller owns.
 */
#include "hv_extents.h"

#include <cerrno>
#include <cstdlib>

#include "ov_logging_common.h"
#include "ov_platform.h"

int hv_mac_get_extent_info(int fd, const char *fpath, ov_off off, ov_size len,
                           hv_bmrarray_t **arangesp, bool coalesce)
{
    // Written at any configured level: these lines go with the block cache's
    // consistency checks, whose reports are read together with them.
    OV_LOG_AT(OV_LOG_DEBUG, 0, nullptr, "Getting extent information for %s in range %llu:%jd",
              fpath, (unsigned long long)off, (intmax_t)len);
    *arangesp = nullptr;
    ov_extent_info_t *runs = nullptr;
    int rc = ov_get_extents(fd, off, (ov_off)len, &runs);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to get extent mapping for %s at off:len - %llu:%jd", fpath,
                 (unsigned long long)off, (intmax_t)len);
        // runs starts as null, so this is harmless when the failed call allocated nothing.
        free(runs);
        return rc;
    }
    hv_bmrarray_t *arr = hv_bmrarray_init();
    if (!arr) {
        rc = ENOMEM;
    } else {
        // Only the device offset and contiguous length of a run are kept. With coalesce set, the
        // array may hold fewer ranges than there were runs.
        for (ov_u32 i = 0; i < runs->ei_count; i++)
            (void)hv_bmrarray_add_range(arr, (ov_off)runs->ei_extents[i].l2p_devoffset,
                                        (ov_size)runs->ei_extents[i].l2p_contigbytes, coalesce);
    }
    free(runs);
    *arangesp = arr;
    return rc;
}
