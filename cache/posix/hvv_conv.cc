// Handles, stat records and path checks of the message protocol.
#include "hvv_conv.h"

#include <cerrno>
#include <cstring>

#include "hv_fbuf.h"
#include "hv_mimo.h"
#include "ov_logging_common.h"

#define HVV_ST_DEV 0x43000000u
#define HVV_ST_GID 0xfffeu
#define HVV_ST_BLKSIZE 4096u

namespace {

// HV_FB_LOCAL alone decides the state; the other flag bits have no effect on it.
ov_u32 fb_state(const hv_fbuf_t *fb)
{
    return (fb->fb_flags.load() & HV_FB_LOCAL) ? HVV_FSO_LOCAL : HVV_FSO_CLOUD;
}

}  // namespace

// The handle is marked as a folder without a test. When hv_getfb_parent returns false, fso_pstate
// keeps what the caller put there, which is zero for a record zeroed first.
void hv_fb2fso(hvvfso_t *fso, const hv_fbuf_t *fb)
{
    fso->fso_isdir = 1;
    hv_cfs_id_copy(&fso->fso_handle, &fb->fb_fid);
    fso->fso_state = fb_state(fb);
    // The parent's id is read under its name lock (an id change of the
    // parent writes it there); its flags are atomic.
    if (hv_getfb_parent(fb, &fso->fso_phandle, nullptr))
        fso->fso_pstate = fb_state(fb->fb_parent);
}

// The version fields are filled for files only. For a folder they keep the caller's zeros, so a
// reader must look at fso_isdir before using them.
void hv_mimo2fso(hvvfso_t *fso, const hv_mimo_t *mimo, bool is_parent_local)
{
    const cfs_path_t *cfp = mimo->m_cfp;
    bool dir = (cfp->mp_flags & HV_CFP_DIR) != 0;
    fso->fso_isdir = dir ? 1 : 0;
    hv_cfs_id_copy(&fso->fso_handle, &cfp->mp_id);
    hv_cfs_id_copy(&fso->fso_phandle, &mimo->m_pfid);
    fso->fso_state = mimo->m_state;
    fso->fso_pstate = is_parent_local ? HVV_FSO_LOCAL : HVV_FSO_CLOUD;
    if (!dir) {
        hv_cfs_id_copy(&fso->fso_version, &cfp->mp_rev);
        hv_cfs_id_copy(&fso->fso_pversion, &mimo->m_pveid);
    }
}

// A record without HV_CFP_FILE counts as a folder here, while hv_mimo2fso decides by HV_CFP_DIR.
// The order of the state tests matters: a record carrying both the transient and the updated flag
// gets state 1, not 2.
void hvv_cffl_cfp2fso(hvvfso_t *fso, const cfs_cffl_t *cffl, const cfs_path_t *cfp)
{
    hv_cfs_id_copy(&fso->fso_handle, &cfp->mp_id);
    hv_cfs_id_copy(&fso->fso_phandle, &cffl->cf_fid);
    if (cfp->mp_flags & HV_CFP_FILE) {
        hv_cfs_id_copy(&fso->fso_version, &cfp->mp_rev);
        fso->fso_isdir = 0;
    } else {
        fso->fso_isdir = 1;
    }
    fso->fso_pstate = (cffl->cf_flags & HV_CFFL_LOCAL) ? 1 : 3;
    if (cfp->mp_flags & HV_CFP_ST_TRANSIENT)
        fso->fso_state = 1;
    else if (cfp->mp_flags & HV_CFP_ST_UPDATED)
        fso->fso_state = 2;
    else
        fso->fso_state = 3;
}

void hvv_cfp2ovstx(const cfs_id_t *rid, ov_statx_t *st, const cfs_path_t *cfp)
{
    bool dir = (cfp->mp_flags & HV_CFP_DIR) != 0;
    st->st_blksize = HVV_ST_BLKSIZE;
    st->st_nlink = dir ? 2 : 1;
    st->st_mode = dir ? 0x4000 : 0x8000;
    st->st_size = cfp->mp_size;
    // st_rdev carries a number made from the folder's id or the file's revision, and only for
    // records with one of these three flags; otherwise the field stays as the caller left it.
    if (cfp->mp_flags & (HV_CFP_ST_TRANSIENT | HV_CFP_ST_UPDATED | HV_CFP_ST_UPDATED_LNS)) {
        cfs_id_t id = dir ? cfp->mp_id : cfp->mp_rev;
        st->st_rdev = (ov_u32)hv_id2ino(&id);
    }
    cfs_id_t id = cfp->mp_id;  // the record is packed: copy before taking an address
    st->st_ino = hv_id2ino_v2(&id, rid);
    st->st_uid = cfp->mp_uid;
    st->st_gid = HVV_ST_GID;
    // Rounds up to whole 4096-byte blocks: size 4097 gives 8192 / 4096 = 2, and size 0 gives 0.
    st->st_blocks = (cfp->mp_size + 4095) / 4096;
    st->st_atim = st->st_mtim = st->st_ctim = cfp->mp_cmtime;
    st->st_mode |= 0777;
    st->st_dev = HVV_ST_DEV;
}

void hv_fso2stat_file(const cfs_id_t *rid, ov_statx_t *st, const hvvfso_t *fso,
                      const ov_timespec *ts, ov_u32 uid)
{
    st->st_blksize = HVV_ST_BLKSIZE;
    st->st_nlink = 1;
    st->st_size = 0;
    st->st_blocks = 0;
    st->st_rdev = (ov_u32)hv_id2ino(&fso->fso_version);
    st->st_ino = hv_id2ino_v2(&fso->fso_handle, rid);
    st->st_uid = uid;
    st->st_gid = HVV_ST_GID;
    st->st_atim = st->st_ctim = st->st_mtim = *ts;
    // 0x81ff is 0x8000 with 0777 added, the same mode hvv_cfp2ovstx gives a file. It is OR-ed in,
    // so bits already in st_mode survive.
    st->st_mode |= 0x81ff;
    st->st_dev = HVV_ST_DEV;
}

// Refuses to move a folder below itself. A path below oldpath is longer than oldpath, so a newpath
// that is not longer passes at once, which also keeps newpath[olen] inside the string. "/a/b" to
// "/a/b/c" gives EINVAL, but "/a/b" to "/a/bc" passes, because the character at index 4 is 'c' and
// not '/'.
int hvv_impossible_rename(const vfs_handle_t * /*vh*/, const char *oldpath, const char *newpath)
{
    size_t olen = strlen(oldpath);
    if (olen >= strlen(newpath))
        return 0;
    if (olen >= HVV_PATH_MAX) {
        OV_ERROR(ENAMETOOLONG, "%s path exceeds max pathlength", oldpath);
        return ENAMETOOLONG;
    }
    if (strncmp(newpath, oldpath, olen) == 0 && newpath[olen] == '/') {
        OV_ERROR(EINVAL, "renameat(%s->%s) impossible rename", oldpath, newpath);
        return EINVAL;
    }
    return 0;
}

int hvv_validate_pathlen(const vfs_handle_t * /*vh*/, const char *p1, const char *p2)
{
    // The extra 1 is the separator between the two parts, and the strict comparison leaves room
    // for the terminating NUL.
    long sum = (long)strlen(p1) + (long)strlen(p2) + 1;
    if (sum < HVV_PATH_MAX)
        return 0;
    OV_ERROR(ENAMETOOLONG, "%s:%s:%ld path exceeds max pathlength", p1, p2, sum);
    return ENAMETOOLONG;
}

// Returns a pointer into the caller's string, not a copy, so it lives only as long as user does.
// The cut is at the first backslash: "DOM\bob" gives "bob", and a name without one comes back
// whole.
const char *hvv_get_username(const char *user)
{
    const char *bs = strchr(user, '\\');
    return bs ? bs + 1 : user;
}
