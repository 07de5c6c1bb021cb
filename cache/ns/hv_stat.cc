// Stat of cache paths and the extended-attribute helpers (see hv_stat.h).
#include "hv_stat.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "hv_cffl_api.h"
#include "hv_ctx.h"
#include "hv_mimo.h"
#include "ov_logging_common.h"
#include "ov_platform.h"
#include "ov_sys.h"

namespace {

void touch(hv_fbuf_t *fb) { ov_clock_gettime(CLOCK_REALTIME, &fb->fb_atime); }

// The list of the folder at `folder`: 0 with the list, 0 with none when the
// folder has no list file, or the read's error.
int read_list(const char *folder, cfs_cffl_t **cf)
{
    // A folder without a list file may still have pending changes, so ENOENT counts as success and
    // the lookup goes on with a null list.
    int rc = hv_get_cffl_from_disk(hv_gctx->hvt_mdfs_fd, folder, cf, HV_CFFL_FILE);
    return rc == ENOENT ? 0 : rc;
}

}  // namespace

// The root has no parent whose list could hold its record, so the record is made from the root's
// own buffer. Both times come from fb_cmtime, and a caller-owned entry gets no name.
void hv_fill_root_cfp(hv_fbuf_t *fb, hv_mimo_t *mimo)
{
    cfs_path_t *cfp = mimo->m_cfp;
    cfp->mp_flags = HV_CFP_DIR;
    cfp->mp_id = fb->fb_fid;
    cfp->mp_btime = fb->fb_cmtime;
    cfp->mp_cmtime = fb->fb_cmtime;
    // The entry may have been made for a shorter name (the empty last
    // component of "/"): the name goes only as far as its room.
    if (!(mimo->m_flags & HV_MIMO_CALLER_OWNED))
        hv_cfp_set_name(cfp, fb->fb_path);
}

// Finds the parent, reads its list from disk and lets hv_find_applied_mimo_byname look the last
// component up in the list and the parent's buffer together. A parent locked here is put back
// before return; one passed in stays with the caller and is not checked for deletion.
int hv_stat(hv_fbuf_t *pfb, char *path, hv_mimo_t *mimo, char *cfs_path, bool allow_tmp)
{
    hv_fbuf_t *own = nullptr;
    if (!pfb) {
        own = hv_getpfb_bypath(path, __FILE_NAME__, __LINE__);
        if (!own)
            return ENXIO;
        // The flag may stand in either of the two words, so they are joined before the test.
        if ((own->fb_flags.load() | own->fb_hflags) & HV_FB_DELETED) {
            hv_putfb(own, __FILE_NAME__, __LINE__);
            return ENXIO;
        }
        pfb = own;
    }
    touch(pfb);
    char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    int rc = 0;
    cfs_cffl_t *cf = nullptr;
    // Only "/" itself has its last slash at the start and nothing after it.
    if (slash == path && name[0] == '\0') {
        mimo->m_state = HV_MSTATE_DCFS;
        hv_fill_root_cfp(pfb, mimo);
    } else {
        // For "/a" a cut at the slash would leave an empty path, so "/" is named outright. For
        // "/a/b" the cut gives "/a", and the slash is put back as soon as the list is read.
        if (slash == path) {
            rc = read_list("/", &cf);
        } else {
            *slash = '\0';
            rc = read_list(path, &cf);
            *slash = '/';
        }
        if (rc == 0)
            rc = hv_find_applied_mimo_byname(pfb, mimo, cf, name, allow_tmp ? 1 : 0);
    }
    if (rc == 0 && cfs_path && !(mimo->m_flags & HV_MIMO_CALLER_OWNED)) {
        char *p = cfs_path;
        if (hv_getfb_orig_path(pfb, p, nullptr) != 0) {
            rc = ENAMETOOLONG;
        } else {
            ov_size n = strlen(p);
            // The root's path already ends in a slash: "/" and "a" give "/a", while "/x" and "a"
            // give "/x/a".
            const char *sep = n == 1 && p[0] == '/' ? "" : "/";
            int w = snprintf(p + n, HV_FB_PATHSZ - n, "%s%s", sep, mimo->m_cfp->mp_name);
            // A count equal to the room left means the terminator did not fit. The path is emptied
            // so that the caller does not take a cut one for a real name.
            if (w < 0 || (ov_size)w >= HV_FB_PATHSZ - n) {
                p[0] = '\0';
                rc = ENAMETOOLONG;
            }
        }
    }
    if (own)
        hv_putfb(own, __FILE_NAME__, __LINE__);
    hv_free_cffl(&cf);
    return rc;
}

// Here folder_path names the parent itself, not the entry, so nothing is cut from it. pfb must not
// be null, since its access time is set at once.
int hv_stat_byid(hv_fbuf_t *pfb, const char *folder_path, const cfs_id_t *oid, hv_mimo_t *mimo)
{
    touch(pfb);
    cfs_cffl_t *cf = nullptr;
    int rc = read_list(folder_path, &cf);
    if (rc == 0)
        rc = hv_find_applied_mimo_byid(pfb, mimo, cf, oid);
    hv_free_cffl(&cf);
    return rc;
}

// The flags argument of 0 lets the call create the attribute or replace an existing one.
int hv_set_xattr(const char *path, const char *key, const void *value, int valsz)
{
    if (ov_setxattr(path, key, value, (ov_size)valsz, 0) != 0) {
        int err = errno;
        OV_ERROR(err, "Failed to set xattr for key %s, valsz %d", key, valsz);
        return err;
    }
    return 0;
}

int hv_set_xattr_at(int dirfd, const char *path, const char *key, const void *value, int valsz)
{
    // The attribute is set through a descriptor because path is relative to dirfd; it is closed on
    // success and on failure alike.
    int fd = ov_openat(dirfd, path, O_RDONLY, 0);
    if (fd < 0) {
        int err = errno;
        OV_ERROR(err, "Failed to openat %s", path);
        return err;
    }
    int rc = 0;
    if (ov_fsetxattr(fd, key, value, (ov_size)valsz, 0) != 0) {
        rc = errno;
        OV_ERROR(rc, "Failed to fsetxattr for key %s, valsz %d", key, valsz);
    }
    ov_close(fd);
    return rc;
}

int hv_get_xattr(const char *path, const char *key, void **value, int maxsize, ov_s64 *numread)
{
    *numread = 0;
    *value = nullptr;
    // A maxsize of 0 still gets one byte, so a null buffer can only mean lack of memory. The
    // buffer is zeroed: a 5-byte value read with maxsize 16 is followed by 11 zero bytes, but a
    // value of all 16 has no terminator.
    void *buf = ov_calloc(1, maxsize > 0 ? (ov_size)maxsize : 1);
    if (!buf)
        return ENOMEM;
    ov_ssize n = ov_getxattr(path, key, buf, (ov_size)maxsize);
    *numread = n;
    if (n < 0) {
        // errno is taken before ov_free, which may change it.
        int err = errno;
        ov_free(buf);
        return err;
    }
    *value = buf;
    return 0;
}

// Works as hv_get_xattr does, but on an open descriptor. *valsz stays 0 when the buffer cannot be
// had, and is negative when the read fails.
int hv_fget_xattr(int fd, const char *key, void **value, ov_u64 maxsize, ov_s64 *valsz)
{
    *valsz = 0;
    *value = nullptr;
    void *buf = ov_calloc(1, maxsize > 0 ? (ov_size)maxsize : 1);
    if (!buf)
        return ENOMEM;
    ov_ssize n = ov_fgetxattr(fd, key, buf, (ov_size)maxsize);
    *valsz = n;
    if (n < 0) {
        int err = errno;
        ov_free(buf);
        return err;
    }
    *value = buf;
    return 0;
}
