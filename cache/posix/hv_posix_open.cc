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

int hv_posix_open(vfs_handle_t *vh, hvvfso_t *fso, ov_statx_t *st, int *srvfd,
                  const char *orig_path, int flags, bool /*refresh*/, const hvvfso_t *pfso,
                  bool *is_psdo, const cfs_id_t *drvid, const char *procname)
{
    *srvfd = -1;
    if (is_psdo)
        *is_psdo = false;
    const bool conv = (flags & HV_O_PSDO2IO) != 0;
    const bool rdonly = (flags & 3) == 0;
    const bool pref = (flags & HV_O_PREF) != 0;
    hv_fbuf_t *pfb = nullptr;
    hv_gbuf_t *gb = nullptr;
    const char *path = orig_path;

    if (conv) {
        if (pfso == nullptr)
            return EIO;
        fso->fso_seqno = pfso->fso_seqno;
        hv_gbpfb_lock_t lk{};
        if (!hv_getgbpfb_bygid(&lk, &pfso->fso_handle, pfso->fso_seqno, 0, 0, __FILE_NAME__,
                               __LINE__))
            return EIO;
        pfb = lk.gbp_pfb;
        gb = lk.gbp_gb;
        char *p = tls_posix_fullpath;
        if (hv_getfb_orig_path(pfb, p, nullptr) != 0 ||
            strlen(p) + 1 + strlen(gb->gb_path) >= HVV_PATH_MAX) {
            hv_putgbpfb(&lk);
            return ENAMETOOLONG;
        }
        if (strcmp(p, "/") != 0)
            strcat(p, "/");
        strcat(p, gb->gb_path);
        path = p;
    }
    OV_DEBUG(1, "hv_posix_open %s flags: %d, pfso_seqno: %llu", path, flags,
             (unsigned long long)(pfso ? pfso->fso_seqno : 0));

    hv_paths_t paths{};
    int rc = hv_host.HvSmbGetCanonPaths_C(path, (ov_s64)strlen(path), &paths, nullptr, vh->vfs_user,
                                          (ov_s64)strlen(vh->vfs_user), true);
    if (rc != 0) {
        OV_ERROR(rc, "cannot convert path [%s] to canonical", path);
        if (gb)
            hv_putgb(gb, __FILE_NAME__, __LINE__);
        if (pfb)
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
        return rc;
    }

    if (!conv) {
        if (hv_fbuf_t *fb = hv_getfb_bypath(paths.hvp_canon, __FILE_NAME__, __LINE__)) {
            hv_fb2fso(fso, fb);
            hv_fb2stat(&vh->vfs_share_fid, st, fb);
            fb->fb_smbrefcnt++;
            hv_putfb(fb, __FILE_NAME__, __LINE__);
            hv_free_canon(&paths);
            return 0;
        }
    }

    hv_mimo_t *m = hv_mimo_get(strlen(base_name(paths.hvp_orig)) + 1);
    if (m == nullptr) {
        OV_ERROR(ENOMEM, "mimo allocation failure");
        if (gb)
            hv_putgb(gb, __FILE_NAME__, __LINE__);
        if (pfb)
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
        hv_free_canon(&paths);
        return ENOMEM;
    }
    const size_t canonlen = strlen(paths.hvp_canon);
    if (canonlen >= HVV_PATH_MAX) {
        rc = ENAMETOOLONG;
        goto out;
    }

    {
        Counted counted = C_NONE;
        bool retried = false, fetched = false;
        cfs_id_t pid{};
        ov_u32 pperms = 0;
        bool plocal = false;
    lookup:
        if (!conv) {
            memcpy(tls_canon_work, paths.hvp_canon, canonlen + 1);
            pfb = hv_getpfb_bypath(tls_canon_work, __FILE_NAME__, __LINE__);
            if (pfb == nullptr) {
                OV_DEBUG(2, "hv_posix_open: Parent of %s not cached", paths.hvp_canon);
                memcpy(tls_canon_work, paths.hvp_canon, canonlen + 1);
                rc = hv_create_pcffl_bypath(tls_canon_work);
                if (rc != 0 && rc != EAGAIN) {
                    OV_DEBUG(2, "no parent for path %s", paths.hvp_canon);
                    goto out;
                }
                memcpy(tls_canon_work, paths.hvp_canon, canonlen + 1);
                pfb = hv_getpfb_bypath(tls_canon_work, __FILE_NAME__, __LINE__);
                if (pfb == nullptr) {
                    rc = ENOENT;
                    goto out;
                }
                fetched = true;
            }
        }
        m->m_flags |= HV_MIMO_LOOKUP;
        memcpy(tls_canon_work, paths.hvp_canon, canonlen + 1);
        rc = hv_stat(pfb, tls_canon_work, m, nullptr, true);
        if (rc != 0) {
            if (conv) {
                OV_ERROR(rc,
                         "Failed to open() %s as hv_stat() cannot find the file during psdo2io "
                         "conversion",
                         paths.hvp_orig);
                goto out;
            }
            pid = pfb->fb_fid;
            pperms = pfb->fb_perms;
            plocal = (pfb->fb_flags.load() & HV_FB_LOCAL) != 0;
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
            pfb = nullptr;
            if (!retried && !fetched) {
                retried = true;
                goto lookup;
            }
            if (rc != ENOENT || !(flags & O_CREAT)) {
                OV_ERROR(rc, "Failed to open() %s as hv_stat() cannot find the file",
                         paths.hvp_orig);
                goto out;
            }
            // ---- create
            if (pperms > 3) {
                rc = EACCES;
                OV_ERROR(rc, "Create file %s failed due to permissions", paths.hvp_orig);
                goto out;
            }
            fso->fso_isdir = 0;
            fso->fso_state = HVV_FSO_LOCAL;
            fso->fso_pstate = plocal ? HVV_FSO_LOCAL : HVV_FSO_CLOUD;
            fso->fso_phandle = pid;
            cfs_id_t ngid;
            ov_uuid_generate(ngid.id);
            char stage[256] = {0};
            ov_u64 ino = 0;
            hv_api_ctx_t *ctx = call_ctx();
            rc = hv_host.HvPosixProcessCreateFile_C(ctx, paths.hvp_orig, stage, &ngid, &ino, &paths,
                                                    nullptr);
            if (rc != 0)
                goto out;
            const bool excl = (flags & O_EXCL) != 0;
            const int kind = excl ? (rdonly ? HV_SMB_EXCL_CREATE : HV_SMB_EXCL_CREATE_RDWR)
                                  : (rdonly ? HV_SMB_CREATE : HV_SMB_CREATE_RDWR);
            fso->fso_pversion = hv_zero_id;
            fso->fso_handle = ngid;
            ov_timespec mtime;
            ov_clock_gettime(CLOCK_REALTIME, &mtime);
            fso->fso_seqno = hv_gctx->hvt_seqno.load();
            // The operation takes its pair; ours stays for a retry.
            hv_paths_t op{};
            op.hvp_orig = strdup(paths.hvp_orig);
            op.hvp_canon = strdup(paths.hvp_canon);
            op.hvp_istmp = paths.hvp_istmp;
            if (op.hvp_orig == nullptr || op.hvp_canon == nullptr) {
                hv_free_canon(&op);
                rc = ENOMEM;
                goto out;
            }
            bool conflict = false;
            rc = hv_create_file(ctx, &op, nullptr, stage, &hv_empty_sha512, fso->fso_seqno, 0, ino,
                                &fso->fso_handle, &fso->fso_version, &fso->fso_pversion, &conflict,
                                &mtime, &hv_zero_id, kind, HV_LOG_UPLOAD_FILE, drvid, procname);
            hv_free_canon(&op);
            if (rc == EAGAIN) {
                retried = true;
                goto lookup;
            }
            if (rc != 0)
                goto out;
            hv_fso2stat_file(&vh->vfs_share_fid, st, fso, &mtime, (ov_u32)ctx->ctx_vfs.vfsct_uid);
            if (kind == HV_SMB_CREATE) {
                // A read-only create keeps no clone in the SMB-transient
                // area (its data stays in the transient area alone), so
                // there is nothing to open: the create counted a pseudo
                // open, and a later conversion clones the new file like any
                // other.
                if (is_psdo)
                    *is_psdo = true;
                *srvfd = -1;
                if (hv_smb_gflp_timeout != 0 && !hv_xlm_enabled) {
                    hv_gbpfb_lock_t lk{};
                    OV_ASSERT(hv_getgbpfb_bygid(&lk, &fso->fso_handle, fso->fso_seqno, 0, 0,
                                                __FILE_NAME__, __LINE__) != nullptr);
                    hv_gfl_pref_assign_task(lk.gbp_gb, 0, fso->fso_seqno);
                    hv_putgbpfb(&lk);
                }
                goto out;
            }
            char dpath[HV_DATAPATH_BUFSZ];
            hv_datapath(dpath, &fso->fso_handle, &fso->fso_version);
            // Of the client's flags only the access and O_TRUNC mean anything
            // to this open: the engine's own bits share values with O_DSYNC,
            // O_ASYNC and O_DIRECT.
            const int fd =
                ov_openat(hv_gctx->hvt_smbtrans_fd, dpath, O_RDWR | (flags & O_TRUNC), 0);
            if (fd < 0) {
                rc = errno;
                OV_ERROR(rc, "Cannot open %s/%s of new file %s", hv_gctx->hvt_smbtransient, dpath,
                         paths.hvp_orig);
                goto out;
            }
            *srvfd = fd;
            if (hv_smb_gflp_timeout != 0 && !hv_xlm_enabled) {
                hv_gbpfb_lock_t lk{};
                OV_ASSERT(hv_getgbpfb_bygid(&lk, &fso->fso_handle, fso->fso_seqno, 0, 0,
                                            __FILE_NAME__, __LINE__) != nullptr);
                hv_gfl_pref_assign_task(lk.gbp_gb, 0, fso->fso_seqno);
                hv_putgbpfb(&lk);
            }
            goto out;
        }

        // ---- found
        plocal = (pfb->fb_flags.load() & HV_FB_LOCAL) != 0;
        hv_mimo2fso(fso, m, plocal);
        hvv_cfp2ovstx(&vh->vfs_share_fid, st, m->m_cfp);
        if (m->m_cfp->mp_flags & HV_CFP_DIR) {
            if (conv) {
                rc = EIO;
                goto out;
            }
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
            pfb = nullptr;
            if (hv_lns_fbuf_enabled.load() &&
                hv_host.HvIsAllowedTmpFileBasenm_C(m->m_cfp->mp_name) && m->m_state == HV_GB_DCFS) {
                rc = EACCES;
                goto out;
            }
            hv_fbuf_t *dfb = nullptr;
            if (hv_pseudo_fbuf_enabled && pref) {
                cfs_id_t id = fso->fso_handle;
                if (fso->fso_state == HVV_FSO_LOCAL) {
                    if (hv_fbuf_t *ifb =
                            hv_getfb_byinode(hv_id2ino(&id), nullptr, 0, __FILE_NAME__, __LINE__)) {
                        id = ifb->fb_fid;
                        hv_putfb(ifb, __FILE_NAME__, __LINE__);
                    }
                }
                rc = hv_pgetfb_byfid(&id, (int)fso->fso_state, &dfb, &paths, m, __FILE_NAME__,
                                     __LINE__);
            } else {
                rc = hv_sgetfb_bypath(paths.hvp_canon, &dfb, __FILE_NAME__, __LINE__);
            }
            if (rc != 0)
                goto out;
            hv_fb2fso(fso, dfb);
            dfb->fb_smbrefcnt++;
            hv_putfb(dfb, __FILE_NAME__, __LINE__);
            goto out;
        }
        if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
            rc = EEXIST;
            goto out;
        }
        if (!conv) {
            fso->fso_seqno = hv_gctx->hvt_seqno.load();
            rc = hv_sgetgb_bygid(&fso->fso_handle, &fso->fso_version, pfb, &gb, paths.hvp_orig,
                                 false, fso->fso_seqno, __FILE_NAME__, __LINE__);
            if (rc != 0) {
                gb = nullptr;
                goto out;
            }
        }
        gb->gb_state = fso->fso_state;
        st->st_ino = gb->gb_inode;
        if (!hv_xlm_enabled && hv_gfl_lease_cnflct(gb, flags) != 0) {
            rc = hv_gfl_send_oplock_break(gb);
            if (rc == 0)
                rc = EAGAIN;
            goto out;
        }

        // ---- count the open
        const ov_u32 prevw = gb->gb_smbwriters, prevr = gb->gb_smbreaders,
                     prevrc = gb->gb_rcachecnt;
        if (conv) {
            gb->gb_smbpsdocnt--;
            if (rdonly)
                gb->gb_smbreaders++;
            else
                gb->gb_smbwriters++;
            counted = rdonly ? C_READ : C_WRITE;
        } else {
            if (flags & HV_O_PSDO)
                gb->gb_smbpsdocnt++, counted = C_PSDO;
            else if (pref)
                gb->gb_smbprefcnt++, counted = C_PREF;
            else if (rdonly)
                gb->gb_smbreaders++, counted = C_READ;
            else
                gb->gb_smbwriters++, counted = C_WRITE;
            hv_inc_gmap_refcnt(&fso->fso_handle, fso->fso_seqno, __FILE_NAME__, __LINE__);
        }
        OV_DEBUG(1,
                 "hv_posix_open: %s, gbuf %p refcnt %d pseudocnt %d reader %d writer %d, bgrcache "
                 "jobs %d, flags %d",
                 paths.hvp_orig, (void *)gb, (int)gb->gb_smbprefcnt, (int)gb->gb_smbpsdocnt,
                 (int)gb->gb_smbreaders, (int)gb->gb_smbwriters, (int)gb->gb_rcachecnt, flags);

        // ---- the descriptor
        const cfs_id_t listed_rev = m->m_cfp->mp_rev;
        if (prevw) {
            if (!pref)
                *srvfd = gb->gb_dfd;
            fso->fso_version = gb->gb_eid;
            if (!rdonly && is_zero(fso->fso_pversion) && !same(fso->fso_version, listed_rev))
                fso->fso_pversion = listed_rev;
            goto out;
        }
        if (prevr) {
            if (rdonly && !pref) {
                *srvfd = gb->gb_dfd;
                goto out;
            }
        } else if (prevrc) {
            if (!pref) {
                *srvfd = gb->gb_dfd;
                fso->fso_version = gb->gb_eid;
            }
            if (rdonly)
                goto out;
        }
        if (pref)
            goto out;
        if (rdonly && !conv) {
            flags |= HV_O_PSDO;
            if (is_psdo)
                *is_psdo = true;
            gb->gb_smbreaders--;
            gb->gb_smbpsdocnt++;
            counted = C_PSDO;
            OV_DEBUG(1, "marked open as pseudo for path:%s gb:%p flags:%d, pseudocnt:%d",
                     paths.hvp_orig, (void *)gb, flags, (int)gb->gb_smbpsdocnt);
            if (hv_smb_gflp_timeout != 0 && !hv_xlm_enabled)
                hv_gfl_pref_assign_task(gb, 0, fso->fso_seqno);
            goto out;
        }

        // ---- clone
        {
            hv_clonesrc_t csrc{};
            if (prevr || prevrc) {
                csrc.csrc_ctyp = (ov_u32)hv_gb_clone_kind(gb->gb_flags.load());
                csrc.csrc_stratg = hv_cstrats[HV_CSTRAT_PROMOTION];
            } else {
                bool downloaded = false;
                memcpy(tls_canon_work, paths.hvp_canon, canonlen + 1);
                rc = hv_clone_srcdisp(pfb, tls_canon_work, m, &downloaded, &csrc, 0);
                if (rc == 0 && downloaded)
                    gb->gb_flags &= ~HV_GB_DELMARKS;
            }
            ov_timespec start;
            ov_clock_gettime(CLOCK_REALTIME, &start);
            const cfs_id_t lktoken = lock_token(gb);
            const cfs_id_t gid = fso->fso_handle;
            const ov_timespec mtime = m->m_cfp->mp_cmtime;
            if (rc == 0)
                rc = hv_smb_clone(srvfd, &pfb->fb_fid, &gid, &fso->fso_version, &fso->fso_pversion,
                                  &lktoken, gb, paths.hvp_orig, fso->fso_pstate, fso->fso_state,
                                  flags, &csrc, &mtime);
            if (rc != 0) {
                OV_ERROR(rc, "Failed to create clone for %s", paths.hvp_orig);
                // The count this open took goes again.
                if (conv) {
                    gb->gb_smbpsdocnt++;
                    if (rdonly)
                        gb->gb_smbreaders--;
                    else
                        gb->gb_smbwriters--;
                } else {
                    switch (counted) {
                    case C_PSDO: gb->gb_smbpsdocnt--; break;
                    case C_PREF: gb->gb_smbprefcnt--; break;
                    case C_READ: gb->gb_smbreaders--; break;
                    case C_WRITE: gb->gb_smbwriters--; break;
                    case C_NONE: break;
                    }
                    hv_dec_gmap_refcnt(&fso->fso_handle, fso->fso_seqno, __FILE_NAME__, __LINE__);
                }
                goto out;
            }
            OV_ASSERT(*srvfd > 0);
            gb->gb_dfd = *srvfd;
            char g[HV_UUID_STRLEN + 1], e[HV_UUID_STRLEN + 1], p[HV_UUID_STRLEN + 1];
            OV_INFO("%llu usec to create %s %s of %s by %s strategy gid:%s eid:%s pveid:%s",
                    (unsigned long long)ov_get_usec_elapsed(&start),
                    rdonly ? "readable" : "writeable", ctyp_name(csrc.csrc_ctyp), paths.hvp_orig,
                    csrc.csrc_stratg.strat_nm, hv_cfs_id_tostr(&gid, g),
                    hv_cfs_id_tostr(&fso->fso_version, e), hv_cfs_id_tostr(&fso->fso_pversion, p));
            if (hv_smb_gflp_timeout != 0 && !prevr && !prevw && !hv_xlm_enabled && !conv)
                hv_gfl_pref_assign_task(gb, 0, fso->fso_seqno);
            if (same(fso->fso_version, gb->gb_eid))
                goto out;
            // The clone carries a new entry id: the buffer follows it.
            hv_putgb(gb, __FILE_NAME__, __LINE__);
            gb = nullptr;
            hv_gbupdt_args_t a{};
            a.gbua_spfb = pfb;
            a.gbua_curgid = &gid;
            a.gbua_newgid = &gid;
            a.gbua_neweid = &fso->fso_version;
            a.gbua_newpath = paths.hvp_canon;
            a.gbua_seqno = fso->fso_seqno;
            a.gbua_ctx = 1;
            hv_gbupdt_lock_t ulk{};
            const int urc = hv_gb_update_lock(&ulk, &a, __FILE_NAME__, __LINE__);
            if (urc != 0) {
                OV_ERROR(urc, "Cannot lock the gbuf of %s to move it to its clone's eid",
                         paths.hvp_orig);
                ov_log_flush();
                OV_ASSERT(urc == 0);
            }
            hv_gb_update_ids(&ulk, &gid, &fso->fso_version, paths.hvp_orig, 0);
            hv_gb_update_unlock(&ulk);
            rc = 0;
        }
    }

out:
    if (rc != 0 && *srvfd >= 1 && (gb == nullptr || *srvfd != gb->gb_dfd))
        ov_close(*srvfd);
    if (rc != 0)
        *srvfd = -1;
    if (gb)
        hv_putgb(gb, __FILE_NAME__, __LINE__);
    if (pfb)
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
    hv_mimo_put(m);
    hv_free_canon(&paths);
    return rc;
}
