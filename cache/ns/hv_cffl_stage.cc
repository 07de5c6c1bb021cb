// Replacing a folder's list after a refresh, in two steps that survive a
// crash: the new list is staged, then renamed into the folder as
// "cffl.indiff" beside the old "cffl"; once the diff is applied,
// "cffl.indiff" is renamed over "cffl". Each rename is followed by a sync of
// the folder, so that a crash after a step never finds the step undone, and
// at no moment is "cffl" missing or partly written. A leftover "cffl.indiff"
// is applied again by the start-up replay; a leftover staged file is the
// stage cleaner's, which spares this run's generation.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>

#include "hv_cdiff.h"
#include "hv_cffl_int.h"
#include "hv_ctx.h"
#include "hv_fbuf.h"
#include "ov_fault.h"
#include "ov_logging_common.h"

namespace {

// The folder's metadata directory: the metadata root itself for "/".
int open_folder(const char *path, int *dfd)
{
    if (strcmp(path, "/") == 0) {
        *dfd = hv_gctx->hvt_mdfs_fd;
        return 0;
    }
    *dfd = ov_openat_directory(hv_gctx->hvt_mdfs_fd, path + 1, O_RDONLY | O_CLOEXEC);
    if (*dfd < 0) {
        int err = errno;
        OV_ERROR(err, "canot open folder %s/%s", hv_gctx->hvt_mdfs, path + 1);
        return err;
    }
    return 0;
}

// The same, of a cached folder, with its canonical path.
int open_folder_of(hv_fbuf_t *fb, char (&path)[HV_FB_PATHSZ], int *dfd)
{
    const int err = hv_getfb_canon_path(fb, path, sizeof(path), nullptr);
    return err != 0 ? err : open_folder(path, dfd);
}

void close_folder(int dfd)
{
    if (dfd >= 0 && dfd != hv_gctx->hvt_mdfs_fd)
        ov_close(dfd);
}

int sync_folder(int dfd, const char *path)
{
    if (ov_fsync(dfd) == 0)
        return 0;
    int err = errno;
    OV_ERROR(err, "cannot sync folder %s/%s after replacing its cffl", hv_gctx->hvt_mdfs, path + 1);
    return err;
}

}  // namespace

char *hv_cffl_stage_name(char *buf, ov_size bufsz, const cfs_id_t *fid, ov_u64 hvgen)
{
    char id[HV_UUID_STRLEN + 1];
    snprintf(buf, bufsz, "%s.%s.%llu", HV_CFFL_FILE, hv_cfs_id_tostr(fid, id),
             (unsigned long long)hvgen);
    return buf;
}

int hv_persist_new_cffl(hv_cdiff_op_t *op)
{
    hv_ctx_t *c = hv_gctx;
    char id[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(&op->cdo_fid, id);
    if (c->hvt_hvgen == 0) {
        OV_ERROR(EINVAL, "Failed to get hvgen from super-block");
        return EINVAL;
    }
    char stname[HV_CFFL_STAGENAMESZ];
    hv_cffl_stage_name(stname, sizeof(stname), &op->cdo_fid, c->hvt_hvgen);

    char path[HV_FB_PATHSZ + 1];
    hv_fbuf_t *fb = hv_getfb_byfid(&op->cdo_fid, 1, path, HV_LK_DELETED | HV_LK_ORPHANED,
                                   __FILE_NAME__, __LINE__);
    if (!fb)
        return errno == ENAMETOOLONG ? ENAMETOOLONG : ENOENT;
    int err = 0;
    const ov_u32 flags = fb->fb_flags | fb->fb_hflags;
    if (flags & HV_FB_DELETED)
        err = ENOENT;
    else if (flags & HV_FB_REINCARNATING)
        err = EBUSY;
    int dfd = -1;
    if (err == 0)
        err = open_folder(path, &dfd);
    if (err == 0) {
        err = hv_write_cffl_at(op->cdo_new, c->hvt_stage_fd, nullptr, stname,
                               hv_cffl_oflags(op->cdo_new));
        if (err != 0)
            OV_ERROR(err, "cannot stage cffl %s:%s", stname, id);
    }
    if (err == 0)
        err = OV_CRASH_POINT("cffl.staged");
    if (err == 0) {
        HvCfflTimer timer;
        if (ov_renameat(c->hvt_stage_fd, stname, dfd, HV_CFFL_INDIFF) != 0) {
            err = errno;
            OV_ERROR(err, "Could not rename %s/%s -> %s/%s/%s during CFFL refresh, fid:%s.",
                     c->hvt_stage, stname, c->hvt_mdfs, path[1] ? path + 1 : "\b", HV_CFFL_INDIFF,
                     id);
        }
        timer.add(&hv_ls_prof_t::lsp_mv_cffl);
    }
    if (err == 0)
        err = OV_CRASH_POINT("cffl.indiff.renamed");
    if (err == 0)
        err = sync_folder(dfd, path);
    close_folder(dfd);
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    return err;
}

int hv_finalize_cffl(hv_fbuf_t *fb)
{
    char path[HV_FB_PATHSZ];
    int dfd = -1;
    int err = open_folder_of(fb, path, &dfd);
    if (err != 0)
        return err;
    HvCfflTimer timer;
    if (ov_renameat(dfd, HV_CFFL_INDIFF, dfd, HV_CFFL_FILE) != 0) {
        err = errno;
        const char *shown = path[1] ? path + 1 : "/";
        OV_ERROR(err, "ERROR:%d, could not rename %s/%s -> %s/%s. CFFL not finalized", err, shown,
                 HV_CFFL_INDIFF, shown, HV_CFFL_FILE);
    }
    timer.add(&hv_ls_prof_t::lsp_mv_indiff);
    if (err == 0)
        err = OV_CRASH_POINT("cffl.finalized");
    if (err == 0)
        err = sync_folder(dfd, path);
    close_folder(dfd);
    return err;
}

int hv_keep_cached_cffl(hv_fbuf_t *fb)
{
    char path[HV_FB_PATHSZ];
    int dfd = -1;
    int err = open_folder_of(fb, path, &dfd);
    if (err != 0)
        return err;
    ov_stat_t st;
    if (ov_fstatat(dfd, HV_CFFL_FILE, &st) != 0) {
        err = errno;
        if (err == ENOENT)
            err = ov_renameat(dfd, HV_CFFL_INDIFF, dfd, HV_CFFL_FILE) == 0 ? 0 : errno;
        if (err != 0)
            OV_ERROR(err, "could not keep the cached list of %s/%s", hv_gctx->hvt_mdfs,
                     path[1] ? path + 1 : "");
    }
    if (err == 0)
        err = sync_folder(dfd, path);
    close_folder(dfd);
    return err;
}
