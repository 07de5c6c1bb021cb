// The clone an SMB update uploads while readers keep the transient copy
// open: the copy is cloned into the stage under a new entry id, and the
// clone's data is re-keyed to that id.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hv_clone.h"
#include "hv_ctx.h"
#include "hv_jwrite.h"
#include "hv_datafs_common.h"
#include "hv_nscreate.h"
#include "ov_logging_common.h"
#include "ov_platform.h"
#include "ov_sys.h"

namespace {

// Room for a full path with its terminator: 383 characters still fit, and a path of 384 or more is
// refused in hv_smb_clone_smbtrans.
constexpr ov_size CLONE_PATHSZ = 384;

// Leaves -1 behind, so a second call on the same variable does nothing. The clone below relies on
// this, closing both files early on success and again at its common exit.
void close_fd(int *fd)
{
    if (*fd >= 0)
        ov_close(*fd);
    *fd = -1;
}

// The flags are loaded once so that all the tests see the same value. The partial flag wins over
// the others, and kind 2 needs both of its flags: HV_GB_CLONE_KIND without HV_GB_BMHDL gives 3.
ov_u32 clone_kind(const hv_gbuf_t *gb)
{
    const ov_u32 f = gb->gb_flags.load();
    if (f & HV_GB_CLONE_PARTIAL)
        return 1;
    if ((f & HV_GB_CLONE_KIND) && (f & HV_GB_BMHDL))
        return 2;
    return 3;
}

}  // namespace

int hv_smb_get_clone_stagename(char *stagename, ov_size size, const cfs_id_t *gid)
{
    char g[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(gid, g);
    char name[HV_SMB_STAGENAME_SZ + 16];
    const int n =
        snprintf(name, sizeof(name), "%s.%s.%lld", "smbopen", g, (long long)hv_gctx->hvt_hvgen);
    // snprintf's count leaves out the terminator, so a name of 40 characters needs a size of 41.
    // On refusal stagename has not been touched.
    if (n < 0 || (ov_size)n >= size || (ov_size)n >= sizeof(name)) {
        OV_ERROR(ENAMETOOLONG, "Stage name of clone of %s does not fit %zu bytes", g, (size_t)size);
        return ENAMETOOLONG;
    }
    memcpy(stagename, name, (ov_size)n + 1);
    return 0;
}

int hv_smb_clone_smbtrans(hv_gbuf_t *gb, cfs_id_t *leid, char *smbtpath, const char *stage)
{
    const hv_ctx_t *c = hv_gctx;
    int srcfd = ov_openat(c->hvt_smbtrans_fd, smbtpath, O_RDONLY, 0);
    if (srcfd < 0) {
        // errno is saved before logging, which may change it.
        int err = errno;
        OV_ERROR(err, "Cannot find source file %s in smbtransient for cloning to the staging area",
                 smbtpath);
        return err;
    }
    // Paths that do not fit would name other files: refused, never cut.
    char src[CLONE_PATHSZ], dst[CLONE_PATHSZ];
    int ns = snprintf(src, sizeof(src), "%s/%s", c->hvt_smbtransient, smbtpath);
    int nd = snprintf(dst, sizeof(dst), "%s/%s", c->hvt_stage, stage);
    if (ns < 0 || nd < 0 || (ov_size)ns >= sizeof(src) || (ov_size)nd >= sizeof(dst)) {
        OV_ERROR(ENAMETOOLONG, "Could not create clone %s/%s from src %s/%s", c->hvt_stage, stage,
                 c->hvt_smbtransient, smbtpath);
        close_fd(&srcfd);
        return ENAMETOOLONG;
    }
    int flags = O_RDWR;
    if (ov_create_dst_before_clone) {
        flags |= O_CREAT;
    } else if (ov_native_copy_file(-1, srcfd, dst, src) != 0) {
        int err = errno;
        OV_ERROR(err, "Could not create clone %s from src %s", dst, src);
        close_fd(&srcfd);
        return err;
    }
    // With ov_create_dst_before_clone this open creates the stage file and hv_clone_file receives
    // it. Otherwise ov_native_copy_file has already made it, and a missing file is an error
    // because O_CREAT is not set.
    int dstfd = ov_openat(c->hvt_stage_fd, stage, flags, 0644);
    if (dstfd < 0) {
        int err = errno;
        OV_ERROR(err, "Cannot open staging file %s in the staging area with flag %d", stage, flags);
        // Only the copy made above is removed; in the other mode no copy was made before the open.
        if (!ov_create_dst_before_clone)
            (void)ov_unlinkat(c->hvt_stage_fd, stage, 0);
        close_fd(&srcfd);
        return err;
    }
    // From here on errors are kept in rc and run down to the common exit, which closes both files.
    int rc = 0;
    ov_statx_t st;
    if (ov_fstatx(dstfd, &st) != 0) {
        rc = errno;
        OV_ERROR(rc, "fstat failed on staging file %s", stage);
    }
    cfs_id_t neid{};
    hv_bmid_t bmid{};
    if (rc == 0) {
        ov_u64 yjid = 0, ytx = 0;
        if (hv_journal_t *j = c->hvt_logs[HV_JOURNAL_ULOG])
            hv_journal_get_ytxids(j, &yjid, &ytx);
        // The new entry id comes from the stage file's inode number and the journal's ytx, which
        // stays 0 without a journal. This is why the file must exist and be statted first.
        hv_smb_create_local_id_v2(&neid, (ov_u64)st.st_ino, ytx);
        bmid.bid_gid = gb->gb_gid;
        bmid.bid_eid = neid;
        hv_cloneop_t cop{};
        cop.cop_dstfd = dstfd;
        cop.cop_dstpath = dst;
        cop.cop_dstbmid = &bmid;
        cop.cop_srcfd = srcfd;
        cop.cop_srcpath = src;
        cop.cop_ctype = clone_kind(gb);
        rc = hv_clone_file(gb, &cop, HV_CLONE_CTX_TRANSIENT);
    }
    if (rc == 0) {
        // Both files are closed before the clone is re-keyed.
        close_fd(&srcfd);
        close_fd(&dstfd);
        rc = hv_clone_update_id(gb, &bmid);
        if (rc != 0) {
            OV_ERROR(rc, "Updating the clone to new eid failed");
        } else {
            // Only a finished re-key changes the caller's view: smbtpath and *leid then take the
            // new entry id. After a failure *leid is left as it was.
            hv_datapath(smbtpath, &gb->gb_gid, &neid);
            *leid = neid;
        }
    }
    close_fd(&srcfd);
    close_fd(&dstfd);
    return rc;
}
