/*
 * Passes a client's lock requests on to the lock managers, and finds the object behind a path or
 * handle so that its attribute store can be opened. The lock functions keep no state: they add the
 * peer's process id from the connection and return the manager's result. For attributes,
 * hv_get_xattrfd_bypath makes the client path canonical and leaves the lookup to hv_prep4xattr,
 * while hv_get_xattrfd_byfso starts from the handle; both routes open through open_attrs and map
 * the result with attr_result. Cache buffers found on the way are held across the open and put
 * afterwards.
 */
#include "hv_posix_lk.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "hv_apictx.h"
#include "hv_attrfs.h"
#include "hv_cffl_sync.h"
#include "hv_fbuf.h"
#include "hv_gbuf.h"
#include "hv_gfl.h"
#include "hv_host.h"
#include "hv_mimo.h"
#include "hv_stat.h"
#include "hv_tunables.h"
#include "hv_xlm.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

ov_timespec real_now()
{
    ov_timespec ts;
    ov_clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

// The text lives inside the object, so Text(&id).s in a log call stays valid until that statement
// ends; the pointer must not be kept longer.
struct Text {
    char s[HV_UUID_STRLEN + 1];
    explicit Text(const cfs_id_t *id) { hv_cfs_id_tostr(id, s); }
};

// A missing object is a missing attribute to the client.
int attr_result(int rc) { return rc == ENOENT ? ENODATA : rc; }

// Without O_CREAT a store that does not exist shows up as ENOENT, which attr_result then turns
// into ENODATA.
int open_attrs(const cfs_id_t *id, bool create, int *fd)
{
    return hv_openattrs_object(id, O_RDONLY | (create ? O_CREAT : 0), fd);
}

}  // namespace

// ---- locks ------------------------------------------------------------------------------

int hv_posix_lease(vfs_handle_t *vh, const hvv_fso_handle_t *id, int fd, int lease, ov_u64 fsoseqno)
{
    if (!hv_smb_oplock)
        return EINVAL;
    if (lease == 2)
        return hv_gfl_unlease(id, fd, lease, vh->vfs_pid, fsoseqno);
    return hv_gfl_lease(id, fd, lease, vh->vfs_pid, fsoseqno);
}

int hv_posix_lock(vfs_handle_t *vh, const hvv_fso_handle_t *id, int fd, int type, ov_u64 off,
                  ov_u64 len, ov_u64 fsoseqno)
{
    const ov_timespec start = real_now();
    // hv_xlm_enabled is read again for each request, so it must keep its value between a lock and
    // its release (type 4), or the release goes to the manager that does not hold the lock.
    const int rc = hv_xlm_enabled
                       ? hv_xlm_app_lock(id, fd, type, off, len, vh->vfs_pid, fsoseqno)
                       : hv_gfl_brl(id, fd, type, off, len, vh->vfs_pid, fsoseqno, nullptr);
    OV_DEBUG(2, "%llu usec to get brl", (unsigned long long)ov_get_usec_elapsed(&start));
    return rc;
}

int hv_posix_flock(vfs_handle_t *vh, const hvv_fso_handle_t *id, int fd, ov_u32 shmode,
                   ov_u32 accmode, ov_u64 fsoseqno)
{
    if (accmode == 0 && shmode == 0)
        return hv_xlm_enabled ? hv_xlm_open_unlock(id, fd, vh->vfs_pid, fsoseqno, false, nullptr)
                              : hv_gfl_funlock(id, fd, vh->vfs_pid, fsoseqno, false, nullptr);
    const ov_timespec start = real_now();
    // Both managers take accmode before shmode, the reverse of this function's own parameters;
    // both are ov_u32 here, so a swap would compile.
    const int rc =
        hv_xlm_enabled
            ? hv_xlm_open_lock(id, fd, accmode, shmode, vh->vfs_pid, fsoseqno, nullptr, nullptr)
            : hv_gfl_flock(id, fd, accmode, shmode, vh->vfs_pid, fsoseqno, nullptr, nullptr);
    OV_DEBUG(2, "%llu usec to get flock", (unsigned long long)ov_get_usec_elapsed(&start));
    return rc;
}

// ---- attribute descriptors ----------------------------------------------------------------

int hv_get_xattrfd_bypath(vfs_handle_t *vh, const char *orig_path, int *attrfd, bool create)
{
    *attrfd = -1;
    hv_paths_t p{};
    const int rc = hv_host.HvSmbGetCanonPaths_C(orig_path, (ov_s64)strlen(orig_path), &p, nullptr,
                                                vh->vfs_user, (ov_s64)strlen(vh->vfs_user), true);
    if (rc != 0) {
        OV_ERROR(rc, "cannot convert path [%s] to canonical", orig_path);
        return rc;
    }
    const int prc = hv_prep4xattr(&p, attrfd, create);
    hv_free_canon(&p);
    return prc;
}

int hv_prep4xattr(struct hv_paths *paths, int *fd, bool create)
{
    *fd = -1;
    const char *canon = paths->hvp_canon;
    // The leading slash guarantees that strrchr below finds one, so its result can be stepped past
    // without a null test.
    if (!canon || canon[0] != '/')
        return EINVAL;
    const size_t n = strlen(canon);
    // Equality is refused too: n + 1 bytes, the NUL included, have to fit the work buffer.
    if (n >= HV_FB_PATHSZ)
        return ENAMETOOLONG;
    // A hit means the path is itself a cached folder, so its id is at hand and the parent is not
    // needed.
    if (hv_fbuf_t *fb = hv_getfb_bypath(canon, __FILE_NAME__, __LINE__)) {
        const cfs_id_t id = fb->fb_fid;
        int rc = open_attrs(&id, create, fd);
        if (rc != 0 && create)
            OV_ERROR(rc, "Failed to open attrfs file on %s:%s", Text(&id).s, canon);
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        return attr_result(rc);
    }
    const char *base = strrchr(canon, '/') + 1;
    hv_mimo_t *m = hv_mimo_get(strlen(base) + 1);
    if (!m) {
        OV_ERROR(ENOMEM, "mimo allocation failure");
        return ENOMEM;
    }
    char *work = static_cast<char *>(ov_malloc(HV_FB_PATHSZ));
    if (!work) {
        hv_mimo_put(m);
        return ENOMEM;
    }
    int rc = 0;
    bool cached_now = false;
    // At most two rounds: a parent found in the cache gets a second hv_stat when the first fails,
    // while one loaded in this call is asked once. Lookup errors leave the loop unmapped;
    // attr_result sees the open's result alone.
    for (int attempt = 0;; attempt++) {
        memcpy(work, canon, n + 1);
        hv_fbuf_t *pfb = hv_getpfb_bypath(work, __FILE_NAME__, __LINE__);
        if (!pfb) {
            OV_DEBUG(2, "hv_posix_open: Parent of %s not cached", canon);
            memcpy(work, canon, n + 1);
            rc = hv_create_pcffl_bypath(work);
            // EAGAIN does not end the search: the second lookup below decides whether the parent
            // is there.
            if (rc != 0 && rc != EAGAIN) {
                OV_DEBUG(2, "no parent for path %s", canon);
                break;
            }
            cached_now = true;
            memcpy(work, canon, n + 1);
            pfb = hv_getpfb_bypath(work, __FILE_NAME__, __LINE__);
            if (!pfb) {
                rc = ENOENT;
                break;
            }
        }
        memcpy(work, canon, n + 1);
        rc = hv_stat(pfb, work, m, nullptr, true);
        if (rc == 0) {
            const cfs_id_t id = m->m_cfp->mp_id;
            rc = open_attrs(&id, create, fd);
            if (rc != 0 && create)
                OV_ERROR(rc, "Failed to open attrfs file on %s:%s", Text(&id).s, canon);
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
            rc = attr_result(rc);
            break;
        }
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
        // One more look from the parent, unless the parent was cached just now.
        if (attempt == 1 || cached_now)
            break;
    }
    ov_free(work);
    hv_mimo_put(m);
    return rc;
}

int hv_get_xattrfd_byfso(vfs_handle_t * /*vh*/, const hvvfso_t *fso, int *attrfd, bool create)
{
    *attrfd = -1;
    // The handle's id is the fallback: without a cached buffer the store is opened under it,
    // otherwise under the id the buffer carries.
    cfs_id_t id = fso->fso_handle;
    hv_fbuf_t *fb = nullptr;
    hv_gbpfb_lock_t lk{};
    bool held_gb = false;
    if (fso->fso_isdir) {
        fb = hv_getfb_byfid(&fso->fso_handle, 1, nullptr, 0, __FILE_NAME__, __LINE__);
        if (fb)
            id = fb->fb_fid;
    } else if (hv_getgbpfb_bygid(&lk, &fso->fso_handle, 0, 0, 0, __FILE_NAME__, __LINE__)) {
        held_gb = true;
        id = lk.gbp_gb->gb_gid;
    }
    const int rc = open_attrs(&id, create, attrfd);
    if (fb)
        hv_putfb(fb, __FILE_NAME__, __LINE__);
    if (held_gb)
        hv_putgbpfb(&lk);
    return attr_result(rc);
}
