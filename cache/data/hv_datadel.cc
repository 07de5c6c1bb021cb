// Stand-in deletions and transient links of the data stores (hv_datadel.h).
#include "hv_datadel.h"

#include <cerrno>

#include "hv_ctx.h"
#include "hv_datafs.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

int unlink_in(int dirfd, const cfs_id_t *gid, const cfs_id_t *eid, const char *what)
{
    if (!hv_gctx || dirfd < 0)
        return EBADF;
    char dpath[HV_DATAPATH_BUFSZ];
    hv_datapath(dpath, gid, eid);
    if (ov_unlinkat(dirfd, dpath, 0) != 0) {
        int err = errno;
        OV_ERROR(err, "%s unlinkat() failed on %s", what, dpath);
        return err;
    }
    return 0;
}

}  // namespace

int hv_dcfs_del_file(const cfs_id_t *gid, const cfs_id_t *eid)
{
    return unlink_in(hv_gctx ? hv_gctx->hvt_dcfs_fd : -1, gid, eid, "DCFS");
}

int hv_lns_del_file(const cfs_id_t *gid, const cfs_id_t *eid)
{
    return unlink_in(hv_gctx ? hv_gctx->hvt_lns_fd : -1, gid, eid, "LNS");
}

int hv_transient_del_file(const cfs_id_t *gid, const cfs_id_t *eid)
{
    return unlink_in(hv_gctx ? hv_gctx->hvt_trans_fd : -1, gid, eid, "Transient");
}

int hv_smbtransient_del_file(const cfs_id_t *gid, const cfs_id_t *eid)
{
    return unlink_in(hv_gctx ? hv_gctx->hvt_smbtrans_fd : -1, gid, eid, "SMB transient");
}

int hv_transient_link_path(const cfs_id_t *gid, const cfs_id_t *eid, const cfs_id_t *ngid)
{
    if (!hv_gctx || hv_gctx->hvt_trans_fd < 0)
        return EBADF;
    char from[HV_DATAPATH_BUFSZ], to[HV_DATAPATH_BUFSZ];
    hv_datapath(from, gid, eid);
    hv_datapath(to, ngid, eid);
    int fd = hv_gctx->hvt_trans_fd;
    int rc = hv_datapath_create_folders(fd, to, -1);
    if (rc != 0)
        return rc;
    if (ov_linkat(fd, from, fd, to, 0) != 0 && errno != EEXIST) {
        int err = errno;
        OV_ERROR(err, "Transient linkat() failed on %s", from);
        return err;
    }
    return 0;
}
