#include "hv_posix.h"

#include <cerrno>
#include <cstring>

#include "hv_cffl_api.h"
#include "hv_ctx.h"
#include "hv_datafs.h"
#include "hv_datafs_common.h"
#include "hv_fbuf.h"
#include "hv_mimo.h"
#include "ov_lock.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

// Makes the listed entry `old` of the lost+found root list `cf` name what
// `now` names, and replaces the list on disk when that changed anything.
int update_entry(cfs_cffl_t *cf, cfs_path_t *old, const cfs_path_t *now)
{
    if (hv_cfs_id_compare(&old->mp_rev, &now->mp_rev) == 0 && old->mp_size == now->mp_size &&
        old->mp_uid == now->mp_uid && strcmp(old->mp_username, now->mp_username) == 0)
        return 0;
    old->mp_rev = now->mp_rev;
    old->mp_size = now->mp_size;
    old->mp_uid = now->mp_uid;
    memcpy(old->mp_username, now->mp_username, sizeof(old->mp_username));
    return hv_write_cffl_at(cf, hv_gctx->hvt_lf_mdfs_fd, nullptr, HV_CFFL_FILE, hv_cffl_oflags(cf));
}

}  // namespace

int hv_smb_lf_push(const hv_rcvry_xattr_t *xattr, const char *fullpath, bool is_partial)
{
    hv_ctx_t *c = hv_gctx;
    char src[HV_DATAPATH_BUFSZ], dst[HV_DATAPATH_BUFSZ];
    hv_datapath(dst, &xattr->rcvry_gid, &xattr->rcvry_eid);
    if (fullpath) {
        cfs_id_t gid{}, eid{};
        hv_datafsname2gid(fullpath, &gid);
        hv_datafsname2eid(fullpath, &eid);
        hv_datapath(src, &gid, &eid);
    } else {
        memcpy(src, dst, sizeof(src));
    }
    ov_statx_t st{};
    if (ov_fstatxat(c->hvt_smbtrans_fd, src, &st) != 0) {
        const int rc = errno;
        OV_ERROR(rc, "fstat failed on path %s", src);
        return rc;
    }
    const char *path = xattr->rcvry_path ? xattr->rcvry_path : "";
    const char *slash = strrchr(path, '/');
    const char *base = slash ? slash + 1 : path;
    hv_mimo_t *m = hv_mimo_get(strlen(base) + 1);
    if (!m) {
        OV_ERROR(ENOMEM, "Cannot allocate memory for cfp %s", path);
        return ENOMEM;
    }
    cfs_path_t *cfp = m->m_cfp;
    cfp->mp_flags |= HV_CFP_FILE;
    cfp->mp_uid = xattr->rcvry_uid;
    strncpy(cfp->mp_username, xattr->rcvry_usernm, HV_CFP_OWNERSZ - 1);
    cfp->mp_username[HV_CFP_OWNERSZ - 1] = '\0';
    cfp->mp_size = st.st_size;
    memcpy(&cfp->mp_checksum.ck_sha512, &hv_empty_sha512, sizeof(hv_empty_sha512));
    cfp->mp_id = xattr->rcvry_gid;
    cfp->mp_rev = xattr->rcvry_eid;
    // The list names the entry by its id text (hv_append_cffl_cfp, byid).
    hv_cfs_id_tostr(&xattr->rcvry_gid, cfp->mp_name);

    const int areafd = is_partial ? c->hvt_lf_blkfs_fd : c->hvt_lf_dcfs_fd;
    int rc = 0;
    {
        ov::LockGuard g(&c->hvt_lf_lock);
        cfs_cffl_t *cf = nullptr;
        rc = hv_get_cffl_from_disk(c->hvt_lf_mdfs_fd, "/", &cf, "cffl");
        if (rc != 0) {
            OV_ERROR(rc, "hv_smb_lf_push: Cannot read cffl from l+f root folder");
        } else {
            // An entry listed without its data would be a dead name, and data
            // moved without its entry an unreachable file: list first, and
            // move only what is listed.
            if (cfs_path_t *old = hv_cffl_find_byid(cf, &xattr->rcvry_gid)) {
                // The group is listed from an earlier push: the data moved
                // now replaces what the entry names, so the entry follows it
                // (same name, so the list keeps its size).
                rc = update_entry(cf, old, cfp);
                if (rc != 0)
                    OV_ERROR(rc, "Failed to update CFP: %s in CFFL of lost+found root", path);
            } else {
                rc = hv_append_cffl_cfp(c->hvt_lf_mdfs_fd, cfp, 1);
                if (rc != 0)
                    OV_ERROR(rc, "Failed to append CFP: %s to CFFL of lost+found root", path);
            }
            if (rc == 0)
                rc = hv_datapath_create_folders(areafd, dst, -1);
            if (rc == 0) {
                OV_INFO("Moving the file %s from smbtransient to l+f %s", src,
                        is_partial ? "blkfs" : "dcfs");
                if (ov_renameat(c->hvt_smbtrans_fd, src, areafd, dst) != 0) {
                    rc = errno;
                    OV_ERROR(rc, "Renaming SMB transient path %s to lost+found path failed.", src);
                }
            }
            hv_free_cffl(&cf);
        }
    }
    hv_mimo_put(m);
    return rc;
}
