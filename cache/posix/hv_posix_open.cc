// The open of the POSIX layer. Readers share the descriptor of an existing
// clone, a first read-only opener gets a pseudo open without one (most opens
// only look), and a writer, or a pseudo open turned into I/O, gets a clone
// made for it. The counts of the file buffer say which opens there are; the
// close counts them down.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hv_apictx.h"
#include "hv_cffl_sync.h"
#include "hv_clonesrc.h"
#include "hv_ctx.h"
#include "hv_datafs.h"
#include "hv_datafs_common.h"
#include "hv_datastat.h"
#include "hv_fbinsert.h"
#include "hv_fbuf.h"
#include "hv_gbupdt.h"
#include "hv_gfl.h"
#include "hv_gidmap.h"
#include "hv_host.h"
#include "hv_mimo.h"
#include "hv_nscreate.h"
#include "hv_posix.h"
#include "hv_posix_path.h"
#include "hv_stat.h"
#include "hv_tunables.h"
#include "hvv_conv.h"
#include "hvv_realpath.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

// Folder paths and rebuilt client paths, one set per thread.
thread_local char tls_posix_fullpath[HVV_PATH_MAX];
thread_local char tls_at2fp[HVV_PATH_MAX];
thread_local char tls_canon_work[HVV_PATH_MAX];
thread_local char tls_name_check[HVV_PATH_MAX + 1];

struct Text {
    char s[HV_UUID_STRLEN + 1];
    explicit Text(const cfs_id_t *id) { hv_cfs_id_tostr(id, s); }
};

bool is_zero(const cfs_id_t &id) { return hv_cfs_id_compare(&id, &hv_zero_id) == 0; }
bool same(const cfs_id_t &a, const cfs_id_t &b) { return hv_cfs_id_compare(&a, &b) == 0; }

const char *share_of(const vfs_handle_t *vh)
{
    return vh->vfs_share_path && vh->vfs_share_path[0] ? vh->vfs_share_path : "/";
}

const char *base_name(const char *path)
{
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

hv_api_ctx_t *call_ctx() { return hv_api_gctx ? hv_api_gctx : &hv_api_lctx; }

// A name given under an open folder is held to the rule of whole paths:
// no empty, "." or ".." component, so that it cannot climb out of the folder.
int check_name(const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return EINVAL;
    if (name[0] == '/')
        return hv_posix_check_path("/", name);
    const int n = snprintf(tls_name_check, sizeof(tls_name_check), "/%s", name);
    if (n < 0 || (ov_size)n >= sizeof(tls_name_check))
        return ENAMETOOLONG;
    return hv_posix_check_path("/", tls_name_check);
}

// The token of the file's cloud lock as the buffer holds it; the null id
// when there is none.
cfs_id_t lock_token(const hv_gbuf_t *gb)
{
    cfs_id_t t = hv_zero_id;
    if (gb->gb_gfl && gb->gb_gfl->gfl_token[0] != '\0' &&
        ov_uuid_parse(gb->gb_gfl->gfl_token, t.id) != 0)
        t = hv_zero_id;
    return t;
}

const char *ctyp_name(ov_u32 ctyp)
{
    switch (ctyp) {
    case HV_CTYP_PARTIAL: return "partial clone";
    case HV_CTYP_BFULL: return "full clone with bitmaps";
    default: return "full clone";
    }
}

enum Counted { C_NONE, C_PSDO, C_PREF, C_READ, C_WRITE };

}  // namespace

int hv_at2fp(const cfs_id_t *fid, const char *name, bool canon, ov_u32 fsostate, char *at2fp)
{
    cfs_id_t id = *fid;
    hv_fbuf_t *fb = nullptr;
    for (bool retried = false;;) {
        const int rc =
            hv_sgetfb_byfid(&id, &fb, false, tls_posix_fullpath, 0, false, __FILE_NAME__, __LINE__);
        if (rc == 0)
            break;
        if (rc == ENOENT && fsostate == HVV_FSO_LOCAL && !retried) {
            // A local folder whose id the cloud has replaced since: its
            // local id still carries its inode.
            hv_fbuf_t *ifb = hv_getfb_byinode(hv_id2ino(&id), nullptr, 0, __FILE_NAME__, __LINE__);
            if (ifb == nullptr)
                return rc;
            id = ifb->fb_fid;
            hv_putfb(ifb, __FILE_NAME__, __LINE__);
            retried = true;
            continue;
        }
        OV_ERROR(rc, "Could not find fid %s:%s, state %d err %d", Text(&id).s, name, (int)fsostate,
                 rc);
        return rc;
    }
    const bool gone = ((fb->fb_flags.load() | fb->fb_hflags) & HV_FB_DELETED) != 0;
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    if (gone)
        return ENOENT;
    if (strlen(tls_posix_fullpath) + strlen(name) + 1 >= HVV_PATH_MAX) {
        OV_ERROR(ENAMETOOLONG, "pathlen exceeds maxpath for %s:%s", Text(&id).s, name);
        return ENAMETOOLONG;
    }
    if (hvv_realpath(tls_posix_fullpath, canon, name, at2fp, HVV_PATH_MAX) == nullptr)
        return errno ? errno : EINVAL;
    return 0;
}

int hv_posix_openat(vfs_handle_t *vh, hvvfso_t *fso, const char *orig_path, ov_statx_t *st,
                    int *srvfd, const hvv_fso_handle_t *atfid, ov_u32 fsostate, int flags,
                    const hvvfso_t *pfso, bool *is_psdo, const cfs_id_t *drvid,
                    const char *procname)
{
    *srvfd = -1;
    if (atfid == nullptr) {
        // A conversion names its file by the pseudo open's handle.
        if (!(flags & HV_O_PSDO2IO)) {
            const int rc = hv_posix_check_path(share_of(vh), orig_path);
            if (rc != 0)
                return rc;
        }
        return hv_posix_open(vh, fso, st, srvfd, orig_path, flags, true, pfso, is_psdo, drvid,
                             procname);
    }
    int rc = check_name(orig_path);
    if (rc != 0)
        return rc;
    const cfs_id_t fid = *atfid;
    if ((rc = hv_at2fp(&fid, orig_path, false, fsostate, tls_at2fp)) != 0)
        return rc;
    if ((rc = hv_posix_check_path(share_of(vh), tls_at2fp)) != 0)
        return rc;
    return hv_posix_open(vh, fso, st, srvfd, tls_at2fp, flags, false, pfso, is_psdo, drvid,
                         procname);
}

namespace {

// What one open carries from its path through the lookup, the count and the
// clone to the release at its end.
struct Open {
    vfs_handle_t *vh;
    hvvfso_t *fso;
    ov_statx_t *st;
    int *srvfd;
    int flags;
    bool *is_psdo;
    bool conv;    // a pseudo open turned into I/O
    bool rdonly;  // no write access asked for
    bool pref;    // a reference open, which takes no descriptor
    hv_fbuf_t *pfb = nullptr;
    hv_gbuf_t *gb = nullptr;
    hv_paths_t paths{};
    hv_mimo_t *m = nullptr;
    size_t canonlen = 0;
    Counted counted = C_NONE;
};

// The parent folder as the lookup left it, for a create after a miss.
struct Parent {
    cfs_id_t fid{};
    ov_u32 perms = 0;
    bool local = false;
};

// The opens the buffer had before this one counted itself.
struct Before {
    ov_u32 writers, readers, rcache;
};

// Step 2, a conversion only: the pseudo open's buffers, and its path
// rebuilt from its folder and name, since the client names the file by the
// pseudo open's handle.
int take_pseudo_open(Open &o, const hvvfso_t *pfso, const char **path)
{
    if (pfso == nullptr)
        return EIO;
    o.fso->fso_seqno = pfso->fso_seqno;
    hv_gbpfb_lock_t lk{};
    if (!hv_getgbpfb_bygid(&lk, &pfso->fso_handle, pfso->fso_seqno, 0, 0, __FILE_NAME__, __LINE__))
        return EIO;
    o.pfb = lk.gbp_pfb;
    o.gb = lk.gbp_gb;
    char *p = tls_posix_fullpath;
    if (hv_getfb_orig_path(o.pfb, p, nullptr) != 0 ||
        strlen(p) + 1 + strlen(o.gb->gb_path) >= HVV_PATH_MAX) {
        hv_putgbpfb(&lk);
        return ENAMETOOLONG;
    }
    if (strcmp(p, "/") != 0)
        strcat(p, "/");
    strcat(p, o.gb->gb_path);
    *path = p;
    return 0;
}

// Step 5: a folder with a buffer of its own needs no lookup in its parent.
bool open_cached_folder(Open &o)
{
    hv_fbuf_t *fb = hv_getfb_bypath(o.paths.hvp_canon, __FILE_NAME__, __LINE__);
    if (fb == nullptr)
        return false;
    hv_fb2fso(o.fso, fb);
    hv_fb2stat(&o.vh->vfs_share_fid, o.st, fb);
    fb->fb_smbrefcnt++;
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    return true;
}

// Step 7: the parent folder's buffer, its list fetched from the cloud when
// it is not cached.
int find_parent(Open &o, bool *fetched)
{
    memcpy(tls_canon_work, o.paths.hvp_canon, o.canonlen + 1);
    o.pfb = hv_getpfb_bypath(tls_canon_work, __FILE_NAME__, __LINE__);
    if (o.pfb != nullptr)
        return 0;
    OV_DEBUG(2, "hv_posix_open: Parent of %s not cached", o.paths.hvp_canon);
    memcpy(tls_canon_work, o.paths.hvp_canon, o.canonlen + 1);
    const int rc = hv_create_pcffl_bypath(tls_canon_work);
    if (rc != 0 && rc != EAGAIN) {
        OV_DEBUG(2, "no parent for path %s", o.paths.hvp_canon);
        return rc;
    }
    memcpy(tls_canon_work, o.paths.hvp_canon, o.canonlen + 1);
    o.pfb = hv_getpfb_bypath(tls_canon_work, __FILE_NAME__, __LINE__);
    if (o.pfb == nullptr)
        return ENOENT;
    *fetched = true;
    return 0;
}

// The new file's buffer starts the timer that lets its cloud lock go when
// the file stays unused.
void assign_pref_task(const hvvfso_t *fso)
{
    if (hv_smb_gflp_timeout == 0 || hv_xlm_enabled)
        return;
    hv_gbpfb_lock_t lk{};
    OV_ASSERT(hv_getgbpfb_bygid(&lk, &fso->fso_handle, fso->fso_seqno, 0, 0, __FILE_NAME__,
                                __LINE__) != nullptr);
    hv_gfl_pref_assign_task(lk.gbp_gb, 0, fso->fso_seqno);
    hv_putgbpfb(&lk);
}

// Steps 10 to 12, O_CREAT on a missing name: the file created in its
// parent, and a writer's descriptor on its clone in the SMB-transient area.
// *retry when a concurrent change asks for the lookup again.
int create_file(Open &o, const Parent &parent, const cfs_id_t *drvid, const char *procname,
                bool *retry)
{
    hvvfso_t *fso = o.fso;
    if (parent.perms > 3) {
        OV_ERROR(EACCES, "Create file %s failed due to permissions", o.paths.hvp_orig);
        return EACCES;
    }
    fso->fso_isdir = 0;
    fso->fso_state = HVV_FSO_LOCAL;
    fso->fso_pstate = parent.local ? HVV_FSO_LOCAL : HVV_FSO_CLOUD;
    fso->fso_phandle = parent.fid;
    cfs_id_t ngid;
    ov_uuid_generate(ngid.id);
    char stage[256] = {0};
    ov_u64 ino = 0;
    hv_api_ctx_t *ctx = call_ctx();
    int rc = hv_host.HvPosixProcessCreateFile_C(ctx, o.paths.hvp_orig, stage, &ngid, &ino, &o.paths,
                                                nullptr);
    if (rc != 0)
        return rc;
    const bool excl = (o.flags & O_EXCL) != 0;
    const int kind = excl ? (o.rdonly ? HV_SMB_EXCL_CREATE : HV_SMB_EXCL_CREATE_RDWR)
                          : (o.rdonly ? HV_SMB_CREATE : HV_SMB_CREATE_RDWR);
    fso->fso_pversion = hv_zero_id;
    fso->fso_handle = ngid;
    ov_timespec mtime;
    ov_clock_gettime(CLOCK_REALTIME, &mtime);
    fso->fso_seqno = hv_gctx->hvt_seqno.load();
    // The operation takes its pair; ours stays for a retry.
    hv_paths_t op{};
    op.hvp_orig = strdup(o.paths.hvp_orig);
    op.hvp_canon = strdup(o.paths.hvp_canon);
    op.hvp_istmp = o.paths.hvp_istmp;
    if (op.hvp_orig == nullptr || op.hvp_canon == nullptr) {
        hv_free_canon(&op);
        return ENOMEM;
    }
    bool conflict = false;
    rc = hv_create_file(ctx, &op, nullptr, stage, &hv_empty_sha512, fso->fso_seqno, 0, ino,
                        &fso->fso_handle, &fso->fso_version, &fso->fso_pversion, &conflict, &mtime,
                        &hv_zero_id, kind, HV_LOG_UPLOAD_FILE, drvid, procname);
    hv_free_canon(&op);
    if (rc == EAGAIN) {
        *retry = true;
        return rc;
    }
    if (rc != 0)
        return rc;
    hv_fso2stat_file(&o.vh->vfs_share_fid, o.st, fso, &mtime, (ov_u32)ctx->ctx_vfs.vfsct_uid);
    if (kind == HV_SMB_CREATE) {
        // A read-only create keeps no clone in the SMB-transient area (its
        // data stays in the transient area alone), so there is nothing to
        // open: the create counted a pseudo open, and a later conversion
        // clones the new file like any other.
        if (o.is_psdo)
            *o.is_psdo = true;
        *o.srvfd = -1;
        assign_pref_task(fso);
        return 0;
    }
    char dpath[HV_DATAPATH_BUFSZ];
    hv_datapath(dpath, &fso->fso_handle, &fso->fso_version);
    // Of the client's flags only the access and O_TRUNC mean anything to
    // this open: the engine's own bits share values with O_DSYNC, O_ASYNC
    // and O_DIRECT.
    const int fd = ov_openat(hv_gctx->hvt_smbtrans_fd, dpath, O_RDWR | (o.flags & O_TRUNC), 0);
    if (fd < 0) {
        rc = errno;
        OV_ERROR(rc, "Cannot open %s/%s of new file %s", hv_gctx->hvt_smbtransient, dpath,
                 o.paths.hvp_orig);
        return rc;
    }
    *o.srvfd = fd;
    assign_pref_task(fso);
    return 0;
}

// Steps 7 to 12: the name looked up in its parent, once more after a miss (the
// cached list may be behind), and created on a final miss under O_CREAT.
// True when this step ends the open (a create ends it either way), with its
// result in *rc; false when the file was found.
bool look_up_or_create(Open &o, const cfs_id_t *drvid, const char *procname, int *rc)
{
    bool retried = false, fetched = false;
    for (;;) {
        if (!o.conv) {
            if ((*rc = find_parent(o, &fetched)) != 0)
                return true;
        }
        o.m->m_flags |= HV_MIMO_LOOKUP;
        memcpy(tls_canon_work, o.paths.hvp_canon, o.canonlen + 1);
        *rc = hv_stat(o.pfb, tls_canon_work, o.m, nullptr, true);
        if (*rc == 0)
            return false;
        if (o.conv) {
            OV_ERROR(*rc,
                     "Failed to open() %s as hv_stat() cannot find the file during psdo2io "
                     "conversion",
                     o.paths.hvp_orig);
            return true;
        }
        Parent parent;
        parent.fid = o.pfb->fb_fid;
        parent.perms = o.pfb->fb_perms;
        parent.local = (o.pfb->fb_flags.load() & HV_FB_LOCAL) != 0;
        hv_putfb(o.pfb, __FILE_NAME__, __LINE__);
        o.pfb = nullptr;
        if (!retried && !fetched) {
            retried = true;
            continue;
        }
        if (*rc != ENOENT || !(o.flags & O_CREAT)) {
            OV_ERROR(*rc, "Failed to open() %s as hv_stat() cannot find the file",
                     o.paths.hvp_orig);
            return true;
        }
        bool retry = false;
        *rc = create_file(o, parent, drvid, procname, &retry);
        if (!retry)
            return true;
        retried = true;
    }
}

// Step 14: a folder opened by name takes its own buffer, by id for a
// reference open when pseudo buffers are on.
int open_found_folder(Open &o)
{
    hvvfso_t *fso = o.fso;
    if (o.conv)
        return EIO;
    hv_putfb(o.pfb, __FILE_NAME__, __LINE__);
    o.pfb = nullptr;
    if (hv_lns_fbuf_enabled.load() && hv_host.HvIsAllowedTmpFileBasenm_C(o.m->m_cfp->mp_name) &&
        o.m->m_state == HV_GB_DCFS)
        return EACCES;
    hv_fbuf_t *dfb = nullptr;
    int rc;
    if (hv_pseudo_fbuf_enabled && o.pref) {
        cfs_id_t id = fso->fso_handle;
        if (fso->fso_state == HVV_FSO_LOCAL) {
            if (hv_fbuf_t *ifb =
                    hv_getfb_byinode(hv_id2ino(&id), nullptr, 0, __FILE_NAME__, __LINE__)) {
                id = ifb->fb_fid;
                hv_putfb(ifb, __FILE_NAME__, __LINE__);
            }
        }
        rc =
            hv_pgetfb_byfid(&id, (int)fso->fso_state, &dfb, &o.paths, o.m, __FILE_NAME__, __LINE__);
    } else {
        rc = hv_sgetfb_bypath(o.paths.hvp_canon, &dfb, __FILE_NAME__, __LINE__);
    }
    if (rc != 0)
        return rc;
    hv_fb2fso(fso, dfb);
    dfb->fb_smbrefcnt++;
    hv_putfb(dfb, __FILE_NAME__, __LINE__);
    return 0;
}

// Steps 13 to 16: the found entry described to the client, and a file's buffer
// taken, unless a lease another client holds must break first. True when
// this step ends the open, with its result in *rc.
bool open_found(Open &o, int *rc)
{
    hvvfso_t *fso = o.fso;
    const bool plocal = (o.pfb->fb_flags.load() & HV_FB_LOCAL) != 0;
    hv_mimo2fso(fso, o.m, plocal);
    hvv_cfp2ovstx(&o.vh->vfs_share_fid, o.st, o.m->m_cfp);
    if (o.m->m_cfp->mp_flags & HV_CFP_DIR) {
        *rc = open_found_folder(o);
        return true;
    }
    if ((o.flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        *rc = EEXIST;
        return true;
    }
    if (!o.conv) {
        fso->fso_seqno = hv_gctx->hvt_seqno.load();
        *rc = hv_sgetgb_bygid(&fso->fso_handle, &fso->fso_version, o.pfb, &o.gb, o.paths.hvp_orig,
                              false, fso->fso_seqno, __FILE_NAME__, __LINE__);
        if (*rc != 0) {
            o.gb = nullptr;
            return true;
        }
    }
    o.gb->gb_state = fso->fso_state;
    o.st->st_ino = o.gb->gb_inode;
    if (!hv_xlm_enabled && hv_gfl_lease_cnflct(o.gb, o.flags) != 0) {
        *rc = hv_gfl_send_oplock_break(o.gb);
        if (*rc == 0)
            *rc = EAGAIN;
        return true;
    }
    return false;
}

// Step 17: the open counted on the buffer by its kind (a conversion moves
// its pseudo count to a reader or writer); the counts from before it.
Before count_open(Open &o)
{
    hv_gbuf_t *gb = o.gb;
    const Before before{gb->gb_smbwriters, gb->gb_smbreaders, gb->gb_rcachecnt};
    if (o.conv) {
        gb->gb_smbpsdocnt--;
        if (o.rdonly)
            gb->gb_smbreaders++;
        else
            gb->gb_smbwriters++;
        o.counted = o.rdonly ? C_READ : C_WRITE;
    } else {
        if (o.flags & HV_O_PSDO)
            gb->gb_smbpsdocnt++, o.counted = C_PSDO;
        else if (o.pref)
            gb->gb_smbprefcnt++, o.counted = C_PREF;
        else if (o.rdonly)
            gb->gb_smbreaders++, o.counted = C_READ;
        else
            gb->gb_smbwriters++, o.counted = C_WRITE;
        hv_inc_gmap_refcnt(&o.fso->fso_handle, o.fso->fso_seqno, __FILE_NAME__, __LINE__);
    }
    OV_DEBUG(1,
             "hv_posix_open: %s, gbuf %p refcnt %d pseudocnt %d reader %d writer %d, bgrcache "
             "jobs %d, flags %d",
             o.paths.hvp_orig, (void *)gb, (int)gb->gb_smbprefcnt, (int)gb->gb_smbpsdocnt,
             (int)gb->gb_smbreaders, (int)gb->gb_smbwriters, (int)gb->gb_rcachecnt, o.flags);
    return before;
}

// Step 18: the descriptor of an existing clone shared when the opens before
// allow it, and a first plain reader turned into a pseudo open. True when
// the open is complete without a clone of its own.
bool share_descriptor(Open &o, const Before &before)
{
    hvvfso_t *fso = o.fso;
    hv_gbuf_t *gb = o.gb;
    const cfs_id_t listed_rev = o.m->m_cfp->mp_rev;
    if (before.writers) {
        if (!o.pref)
            *o.srvfd = gb->gb_dfd;
        fso->fso_version = gb->gb_eid;
        if (!o.rdonly && is_zero(fso->fso_pversion) && !same(fso->fso_version, listed_rev))
            fso->fso_pversion = listed_rev;
        return true;
    }
    if (before.readers) {
        if (o.rdonly && !o.pref) {
            *o.srvfd = gb->gb_dfd;
            return true;
        }
    } else if (before.rcache) {
        if (!o.pref) {
            *o.srvfd = gb->gb_dfd;
            fso->fso_version = gb->gb_eid;
        }
        if (o.rdonly)
            return true;
    }
    if (o.pref)
        return true;
    if (o.rdonly && !o.conv) {
        o.flags |= HV_O_PSDO;
        if (o.is_psdo)
            *o.is_psdo = true;
        gb->gb_smbreaders--;
        gb->gb_smbpsdocnt++;
        o.counted = C_PSDO;
        OV_DEBUG(1, "marked open as pseudo for path:%s gb:%p flags:%d, pseudocnt:%d",
                 o.paths.hvp_orig, (void *)gb, o.flags, (int)gb->gb_smbpsdocnt);
        if (hv_smb_gflp_timeout != 0 && !hv_xlm_enabled)
            hv_gfl_pref_assign_task(gb, 0, fso->fso_seqno);
        return true;
    }
    return false;
}

// Step 21: the count of step 17 goes again when the clone fails.
void uncount_open(Open &o)
{
    hv_gbuf_t *gb = o.gb;
    if (o.conv) {
        gb->gb_smbpsdocnt++;
        if (o.rdonly)
            gb->gb_smbreaders--;
        else
            gb->gb_smbwriters--;
        return;
    }
    switch (o.counted) {
    case C_PSDO: gb->gb_smbpsdocnt--; break;
    case C_PREF: gb->gb_smbprefcnt--; break;
    case C_READ: gb->gb_smbreaders--; break;
    case C_WRITE: gb->gb_smbwriters--; break;
    case C_NONE: break;
    }
    hv_dec_gmap_refcnt(&o.fso->fso_handle, o.fso->fso_seqno, __FILE_NAME__, __LINE__);
}

// Step 20: a clone with a new entry id moves the buffer to it. The buffer's
// reference goes first: the update takes the parent and the buffer itself.
void follow_clone_eid(Open &o, const cfs_id_t &gid)
{
    hvvfso_t *fso = o.fso;
    hv_putgb(o.gb, __FILE_NAME__, __LINE__);
    o.gb = nullptr;
    hv_gbupdt_args_t a{};
    a.gbua_spfb = o.pfb;
    a.gbua_curgid = &gid;
    a.gbua_newgid = &gid;
    a.gbua_neweid = &fso->fso_version;
    a.gbua_newpath = o.paths.hvp_canon;
    a.gbua_seqno = fso->fso_seqno;
    a.gbua_ctx = 1;
    hv_gbupdt_lock_t ulk{};
    const int urc = hv_gb_update_lock(&ulk, &a, __FILE_NAME__, __LINE__);
    if (urc != 0) {
        OV_ERROR(urc, "Cannot lock the gbuf of %s to move it to its clone's eid", o.paths.hvp_orig);
        ov_log_flush();
        OV_ASSERT(urc == 0);
    }
    hv_gb_update_ids(&ulk, &gid, &fso->fso_version, o.paths.hvp_orig, 0);
    hv_gb_update_unlock(&ulk);
}

// Step 19: a clone of the file's data made for this open, promoted from the
// readers' clone when there is one, else by the strategy the file's state
// chooses; then step 20.
int clone_for_open(Open &o, const Before &before)
{
    hvvfso_t *fso = o.fso;
    hv_gbuf_t *gb = o.gb;
    int rc = 0;
    hv_clonesrc_t csrc{};
    if (before.readers || before.rcache) {
        csrc.csrc_ctyp = (ov_u32)hv_gb_clone_kind(gb->gb_flags.load());
        csrc.csrc_stratg = hv_cstrats[HV_CSTRAT_PROMOTION];
    } else {
        bool downloaded = false;
        memcpy(tls_canon_work, o.paths.hvp_canon, o.canonlen + 1);
        rc = hv_clone_srcdisp(o.pfb, tls_canon_work, o.m, &downloaded, &csrc, 0);
        if (rc == 0 && downloaded)
            gb->gb_flags &= ~HV_GB_DELMARKS;
    }
    ov_timespec start;
    ov_clock_gettime(CLOCK_REALTIME, &start);
    const cfs_id_t lktoken = lock_token(gb);
    const cfs_id_t gid = fso->fso_handle;
    const ov_timespec mtime = o.m->m_cfp->mp_cmtime;
    if (rc == 0)
        rc = hv_smb_clone(o.srvfd, &o.pfb->fb_fid, &gid, &fso->fso_version, &fso->fso_pversion,
                          &lktoken, gb, o.paths.hvp_orig, fso->fso_pstate, fso->fso_state, o.flags,
                          &csrc, &mtime);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to create clone for %s", o.paths.hvp_orig);
        uncount_open(o);
        return rc;
    }
    OV_ASSERT(*o.srvfd > 0);
    gb->gb_dfd = *o.srvfd;
    char g[HV_UUID_STRLEN + 1], e[HV_UUID_STRLEN + 1], p[HV_UUID_STRLEN + 1];
    OV_INFO("%llu usec to create %s %s of %s by %s strategy gid:%s eid:%s pveid:%s",
            (unsigned long long)ov_get_usec_elapsed(&start), o.rdonly ? "readable" : "writeable",
            ctyp_name(csrc.csrc_ctyp), o.paths.hvp_orig, csrc.csrc_stratg.strat_nm,
            hv_cfs_id_tostr(&gid, g), hv_cfs_id_tostr(&fso->fso_version, e),
            hv_cfs_id_tostr(&fso->fso_pversion, p));
    if (hv_smb_gflp_timeout != 0 && !before.readers && !before.writers && !hv_xlm_enabled &&
        !o.conv)
        hv_gfl_pref_assign_task(gb, 0, fso->fso_seqno);
    if (!same(fso->fso_version, gb->gb_eid))
        follow_clone_eid(o, gid);
    return 0;
}

// The end of every open from step 6 on: a descriptor of this open's own
// closed on failure, then the references in the reverse order of taking.
int finish(Open &o, int rc)
{
    if (rc != 0 && *o.srvfd >= 1 && (o.gb == nullptr || *o.srvfd != o.gb->gb_dfd))
        ov_close(*o.srvfd);
    if (rc != 0)
        *o.srvfd = -1;
    if (o.gb)
        hv_putgb(o.gb, __FILE_NAME__, __LINE__);
    if (o.pfb)
        hv_putfb(o.pfb, __FILE_NAME__, __LINE__);
    hv_mimo_put(o.m);
    hv_free_canon(&o.paths);
    return rc;
}

}  // namespace

int hv_posix_open(vfs_handle_t *vh, hvvfso_t *fso, ov_statx_t *st, int *srvfd,
                  const char *orig_path, int flags, bool /*refresh*/, const hvvfso_t *pfso,
                  bool *is_psdo, const cfs_id_t *drvid, const char *procname)
{
    *srvfd = -1;
    if (is_psdo)
        *is_psdo = false;
    Open o{.vh = vh,
           .fso = fso,
           .st = st,
           .srvfd = srvfd,
           .flags = flags,
           .is_psdo = is_psdo,
           .conv = (flags & HV_O_PSDO2IO) != 0,
           .rdonly = (flags & 3) == 0,
           .pref = (flags & HV_O_PREF) != 0};
    const char *path = orig_path;
    if (o.conv) {
        if (const int rc = take_pseudo_open(o, pfso, &path); rc != 0)
            return rc;
    }
    OV_DEBUG(1, "hv_posix_open %s flags: %d, pfso_seqno: %llu", path, flags,
             (unsigned long long)(pfso ? pfso->fso_seqno : 0));

    // Step 4: the client's path and its canonical form.
    int rc = hv_host.HvSmbGetCanonPaths_C(path, (ov_s64)strlen(path), &o.paths, nullptr,
                                          vh->vfs_user, (ov_s64)strlen(vh->vfs_user), true);
    if (rc != 0) {
        OV_ERROR(rc, "cannot convert path [%s] to canonical", path);
        if (o.gb)
            hv_putgb(o.gb, __FILE_NAME__, __LINE__);
        if (o.pfb)
            hv_putfb(o.pfb, __FILE_NAME__, __LINE__);
        return rc;
    }
    if (!o.conv && open_cached_folder(o)) {
        hv_free_canon(&o.paths);
        return 0;
    }
    o.m = hv_mimo_get(strlen(base_name(o.paths.hvp_orig)) + 1);
    if (o.m == nullptr) {
        OV_ERROR(ENOMEM, "mimo allocation failure");
        if (o.gb)
            hv_putgb(o.gb, __FILE_NAME__, __LINE__);
        if (o.pfb)
            hv_putfb(o.pfb, __FILE_NAME__, __LINE__);
        hv_free_canon(&o.paths);
        return ENOMEM;
    }
    o.canonlen = strlen(o.paths.hvp_canon);
    if (o.canonlen >= HVV_PATH_MAX)
        return finish(o, ENAMETOOLONG);

    if (look_up_or_create(o, drvid, procname, &rc) || open_found(o, &rc))
        return finish(o, rc);
    const Before before = count_open(o);
    if (share_descriptor(o, before))
        return finish(o, 0);
    return finish(o, clone_for_open(o, before));
}
