// Writing folder lists. A list file is only ever replaced whole, through the
// durable replacement of the support library: the new list goes to a
// temporary name beside the old one, is synced, renamed over it, and the
// folder is synced. A crash at any point leaves the old list or the new one,
// never a mix and never no list. This holds for the first list of a new
// folder too, and for the append of a record, which builds the longer list
// in memory and replaces the file with it.
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "hv_cffl_int.h"
#include "hv_ctx.h"
#include "ov_durable.h"
#include "ov_logging_common.h"

#define HV_CFFL_MODE 0600

namespace {

ov_durable_res_t replace_list(const cfs_cffl_t *cf, int dirfd, const char *name, int oflags)
{
    return ov_durable_replace(dirfd, name, cf, cf->cf_size, HV_CFFL_MODE, oflags,
                              HV_CFFL_TMP_PREFIX);
}

}  // namespace

int hv_cffl_oflags(const cfs_cffl_t *cf)
{
    ov_size sectsz = hv_gctx ? hv_gctx->hvt_sectsz : 0;
    int flags = O_CREAT | O_TRUNC | O_RDWR;
    if (sectsz == 0 || (uintptr_t)cf % sectsz != 0)
        flags |= O_SYNC;
    return flags;
}

int hv_write_cffl_at(const cfs_cffl_t *cf, int dirfd, const char *path, const char *fname,
                     int oflags)
{
    HvCfflTimer timer;
    int dfd = dirfd;
    const char *name = fname;
    std::string folder;
    if (path && fname) {
        folder = path;
    } else if (path) {
        // The path names the file: its folder part, if any, is opened.
        const char *slash = strrchr(path, '/');
        if (slash) {
            folder.assign(path, slash == path ? 1 : (ov_size)(slash - path));
            name = slash + 1;
        } else {
            name = path;
        }
    }
    if (!name || !*name)
        return EINVAL;
    if (!folder.empty()) {
        dfd = ov_openat_directory(dirfd, folder.c_str(), O_RDONLY | O_CLOEXEC);
        if (dfd < 0) {
            int err = errno;
            OV_ERROR(err, "cannot openat folder %s for writing cffl", folder.c_str());
            return err;
        }
    }

    int err = 0;
    if (cf->cf_size < HV_CFFL_HBSIZE) {
        err = EINVAL;
        OV_ERROR(err, "cannot write cffl %s.", name);
    } else {
        ov_durable_res_t res = replace_list(cf, dfd, name, oflags);
        err = res.err;
        switch (res.failed) {
        case OV_DURABLE_NONE: break;
        case OV_DURABLE_CREATED: OV_WARN("ERROR:%d, cannot create cffl %s", err, name); break;
        case OV_DURABLE_PARTLY_WRITTEN:
        case OV_DURABLE_WRITTEN: OV_ERROR(err, "cannot write cffl %s.", name); break;
        case OV_DURABLE_SYNCED:
        case OV_DURABLE_DIRSYNCED:
            OV_WARN("fsync failed with error %d on cffl %s.", err, name);
            break;
        case OV_DURABLE_RENAMED: OV_ERROR(err, "cannot rename cffl %s into place.", name); break;
        }
    }
    if (dfd != dirfd)
        ov_close(dfd);
    timer.add(&hv_ls_prof_t::lsp_fsync_cffl);
    return err;
}

int hv_append_cffl_cfp(int dirfd, const cfs_path_t *cfp, int byid)
{
    cfs_path_t *clone = hv_cfp_clone(cfp, byid);
    if (!clone) {
        OV_ERROR(ENOMEM, "CFP cloning failed while writing to a CFFL under lost+found subtree.");
        return ENOMEM;
    }
    const ov_size sectsz = hv_cffl_sectsz();
    cfs_cffl_t *old = nullptr, *grown = nullptr;
    int err = 0;
    ov_stat_t st;
    int fd = -1;
    if (ov_fstatat(dirfd, HV_CFFL_FILE, &st) != 0) {
        err = errno;
        OV_ERROR(err, "lost+found subtree has a directory without CFFL.");
    } else if ((fd = ov_openat(dirfd, HV_CFFL_FILE, O_RDONLY | O_CLOEXEC, 0)) < 0) {
        err = errno;
        OV_ERROR(err, "openat() failed while trying to open CFFL under lost+found subtree.");
    } else {
        old = hv_fread_cffl(fd, sectsz, 1);
        if (!old) {
            err = errno ? errno : EIO;
            OV_ERROR(err, "Cannot read cffl header at lost+found or its descendant");
        }
        ov_close(fd);
    }
    if (err == 0) {
        // The list is extended at cf_size, so it must hold together up to
        // there; a corrupt one ends the process like any other reader.
        for (cfs_path_t *p = hv_get_first_cfp(old); p; p = hv_get_next_cfp(old, p)) {
        }
        const ov_u64 size = old->cf_size + clone->mp_reclen;
        grown = hv_zalloc_cffl_internal(size, sectsz);
        if (!grown) {
            err = ENOMEM;
            OV_ERROR(err, "Cannot copy contents of CFFL to cffl.indiff under lost+found subtree");
        }
    }
    if (err == 0) {
        memcpy(grown, old, old->cf_size);
        // A version is listed once: a file renamed inside lost+found (a
        // rename carried out as an upload into a folder whose creation the
        // cloud refused) comes again under its new name, which supersedes
        // the one its upload was listed under.
        if (!(clone->mp_flags & HV_CFP_DIR)) {
            for (cfs_path_t *p = hv_get_first_cfp(grown); p; p = hv_get_next_cfp(grown, p))
                if (!(p->mp_flags & (HV_CFP_HIDDEN | HV_CFP_DIR)) &&
                    hv_cfs_id_compare(&p->mp_id, &clone->mp_id) == 0 &&
                    hv_cfs_id_compare(&p->mp_rev, &clone->mp_rev) == 0)
                    hv_cffl_hide(grown, p);
        }
        memcpy(reinterpret_cast<char *>(grown) + old->cf_size, clone, clone->mp_reclen);
        if ((ov_u64)grown->cf_dcount + grown->cf_fcount == 0)
            grown->cf_cfpoff = HV_CFFL_HBSIZE;
        grown->cf_size = old->cf_size + clone->mp_reclen;
        if (clone->mp_flags & HV_CFP_DIR)
            grown->cf_dcount++;
        else
            grown->cf_fcount++;

        ov_durable_res_t res = replace_list(grown, dirfd, HV_CFFL_FILE, hv_cffl_oflags(grown));
        err = res.err;
        switch (res.failed) {
        case OV_DURABLE_NONE: break;
        case OV_DURABLE_CREATED:
            OV_ERROR(err, "openat() failed while creating cffl.indiff under lost+found subtree");
            break;
        case OV_DURABLE_PARTLY_WRITTEN:
        case OV_DURABLE_WRITTEN:
        case OV_DURABLE_SYNCED:
            OV_ERROR(err, "Cannot write cfp to cffl.indiff in lost+found subtree");
            break;
        case OV_DURABLE_RENAMED:
        case OV_DURABLE_DIRSYNCED:
            OV_ERROR(err, "renameat() from cffl.indiff to CFFL failed under lost+found subtree.");
            break;
        }
    }
    hv_free_cffl(&grown);
    hv_free_cffl(&old);
    ov_free(clone);
    return err;
}

cfs_path_t *hv_cfp_clone(const cfs_path_t *cfp, int byid)
{
    ov_u64 l = byid ? HV_CFP_IDNAMELEN : strlen(cfp->mp_name) + 1;
    if (l > HV_CFP_NAMEMAX)
        l = HV_CFP_NAMEMAX;
    const ov_u64 size = (HV_CFP_FIXED + l + 7) & ~(ov_u64)7;
    auto *clone = static_cast<cfs_path_t *>(ov_calloc(1, size));
    if (!clone)
        return nullptr;
    memcpy(clone, cfp, HV_CFP_FIXED);
    if (byid) {
        char text[HV_UUID_STRLEN + 1];
        memcpy(clone->mp_name, hv_cfs_id_tostr(&cfp->mp_id, text), HV_UUID_STRLEN);
    } else {
        // The zeroed block terminates the name wherever the cut falls.
        memcpy(clone->mp_name, cfp->mp_name, ov_utf8_cut_len(cfp->mp_name, l - 1));
    }
    clone->mp_reclen = size;
    return clone;
}

void hv_cfp_fill_owner_info_ctx(cfs_path_t *cfp, const struct hv_api_ctx *ctx)
{
    if (ctx->ctx_type == HV_CTX_API) {
        cfp->mp_uid = (ov_u32)ctx->ctx_client.cl_userid;
        ov_utf8_copy_cut(cfp->mp_username, ctx->ctx_client.cl_username, HV_CFP_OWNERSZ);
    } else if (ctx->ctx_type == HV_CTX_VFS) {
        cfp->mp_uid = (ov_u32)ctx->ctx_vfs.vfsct_uid;
        const char *user = ctx->ctx_vfs.vfsct_user ? ctx->ctx_vfs.vfsct_user : "";
        ov_utf8_copy_cut(cfp->mp_username, user, HV_CFP_OWNERSZ);
    } else {
        OV_ASSERT(ctx->ctx_type == HV_CTX_API || ctx->ctx_type == HV_CTX_VFS);
    }
}
