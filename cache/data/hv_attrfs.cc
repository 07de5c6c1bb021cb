/*
 * Looks up, opens and renames the per-object files below hvt_attrfs_fd, each addressed by the data
 * path of its id with no entry id. Results are errno values, 0 being success. Opening for creation
 * and moving both make the parent folders first, since neither openat nor renameat creates them.
 */
#include "hv_attrfs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hv_ctx.h"
#include "hv_datafs.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

// Object files carry users' attributes: private to the owner, whatever the
// process's file-creation mask.
static constexpr mode_t kObjectMode = 0600;

int hv_attrfs_stat(const cfs_id_t *gid)
{
    char name[HV_DATAPATH_BUFSZ];
    hv_datapath(name, gid, nullptr);
    ov_stat_t st;
    if (ov_fstatat(hv_gctx->hvt_attrfs_fd, name, &st) != 0) {
        int err = errno;
        OV_ERROR(err, "%s: fstat failed on path: %s", "hv_attrfs_stat", name);
        return err;
    }
    return 0;
}

int hv_openattrs_object(const cfs_id_t *id, int flags, int *attrfd)
{
    *attrfd = -1;
    char name[HV_DATAPATH_BUFSZ];
    hv_datapath(name, id, nullptr);
    if (flags & O_CREAT) {
        int rc = hv_datapath_create_folders(hv_gctx->hvt_attrfs_fd, name, -1);
        if (rc)
            return rc;
    }
    int fd = ov_openat(hv_gctx->hvt_attrfs_fd, name, flags | O_CLOEXEC, kObjectMode);
    if (fd < 0) {
        int err = errno;
        if (err != ENOENT)
            OV_ERROR(err, "%s: openat failed for path: %s", "hv_openattrs_object", name);
        return err;
    }
    // openat applies the process's creation mask to the mode and ignores the mode for an existing
    // file, so it is set explicitly here.
    if (ov_fchmod(fd, kObjectMode) != 0) {
        int err = errno;
        OV_ERROR(err, "%s: fchmod failed for path: %s", "hv_openattrs_object", name);
        ov_close(fd);
        return err;
    }
    *attrfd = fd;
    return 0;
}

int hv_attrfs_mv_file(const cfs_id_t *ogid, const cfs_id_t *ngid)
{
    // No attribute file means there is nothing to move, which is success. Any other stat error is
    // not returned here: the steps below still run.
    if (hv_attrfs_stat(ogid) == ENOENT)
        return 0;
    char oname[HV_DATAPATH_BUFSZ], nname[HV_DATAPATH_BUFSZ];
    hv_datapath(oname, ogid, nullptr);
    hv_datapath(nname, ngid, nullptr);
    int rc = hv_datapath_create_folders(hv_gctx->hvt_attrfs_fd, nname, -1);
    if (rc)
        return rc;
    if (ov_renameat(hv_gctx->hvt_attrfs_fd, oname, hv_gctx->hvt_attrfs_fd, nname) != 0) {
        int err = errno;
        OV_ERROR(err, "%s: move attrfs %s to %s failed", "hv_attrfs_mv_file", oname, nname);
        return err;
    }
    return 0;
}
