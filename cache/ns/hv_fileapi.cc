// File-side engine calls (see hv_fileapi.h). The download lookup, which needs
// the folder caching and refresh from the cloud, is in hv_fileapi_dl.cc.
#include "hv_fileapi.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hv_bmap.h"
#include "hv_cachefile.h"
#include "hv_clone.h"
#include "hv_ctx.h"
#include "hv_datadel.h"
#include "hv_datafs.h"
#include "hv_datafs_common.h"
#include "hv_datastat.h"
#include "hv_gbuf.h"
#include "hv_host.h"
#include "hv_mimo.h"
#include "hv_rcvry.h"
#include "hv_stat.h"
#include "hv_tunables.h"
#include "ov_logging_common.h"
#include "ov_platform.h"
#include "ov_sys.h"
#include "ov_tpool.h"

namespace {

// Holds a printed id for the length of one log statement: the temporary lives until the end of the
// full expression, so s needs no free but must not be kept.
struct IdText {
    char s[HV_UUID_STRLEN + 1];
    explicit IdText(const cfs_id_t *id) { hv_cfs_id_tostr(id, s); }
};

// A host's identifier text as 16 bytes and in its printed form; false when
// it is not a UUID text.
bool parse_id(const char *text, cfs_id_t *id, char *printed)
{
    // On false, printed is left unset, so callers must stop before building a path from it.
    if (!text || ov_uuid_parse(text, id->id) != 0)
        return false;
    hv_cfs_id_tostr(id, printed);
    return true;
}

// "<area>/<data path>" into a fresh block; null without memory.
char *alloc_full(const char *area, const char *dpath)
{
    return ov_alloc_sprintf("%s/%s", area, dpath);
}

// The pointer and the flag are cleared together with the release, so the gbuf doesn't advertise a
// handle it has given up. Called here between hv_getgbpfb_bygid and hv_putgbpfb.
void drop_bmhdl(hv_gbuf_t *gb)
{
    hv_bmap_put_bcentry(gb->gb_bmhdl);
    gb->gb_bmhdl = nullptr;
    gb->gb_flags &= ~HV_GB_BMHDL;
}

}  // namespace

int hv_api_cache_file(hv_api_ctx_t *apictx, const char *gidtext, const char *eidtext,
                      const char *stagepath)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    cfs_id_t gid, eid;
    char g[HV_UUID_STRLEN + 1], e[HV_UUID_STRLEN + 1];
    if (!parse_id(gidtext, &gid, g) || !parse_id(eidtext, &eid, e))
        return EINVAL;
    return hv_dcfs_cache_file(&gid, &eid, stagepath);
}

// Looks in the transient area first and in DCFS second. *datapath is null on every failure, while
// size and mtime are written only on success. The caller owns the returned path.
int hv_api_id2datapath(hv_api_ctx_t *apictx, const char *gidtext, const char *eidtext, ov_u64 *size,
                       ov_timespec *mtime, char **datapath)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    *datapath = nullptr;
    cfs_id_t gid, eid;
    char g[HV_UUID_STRLEN + 1], e[HV_UUID_STRLEN + 1];
    if (!parse_id(gidtext, &gid, g) || !parse_id(eidtext, &eid, e))
        return EINVAL;
    char dpath[HV_DATAPATH_BUFSZ];
    hv_datapath_str(dpath, g, e);
    hv_ctx_t *c = hv_gctx;
    ov_stat_t st;
    const char *area = c->hvt_transient;
    // The second stat reuses st, so size and time belong to the file in whichever area ends up in
    // the path.
    if (ov_fstatat(c->hvt_trans_fd, dpath, &st) != 0) {
        area = c->hvt_dcfs;
        if (ov_fstatat(c->hvt_dcfs_fd, dpath, &st) != 0)
            return ENOENT;
    }
    char *full = alloc_full(area, dpath);
    if (!full) {
        OV_ERROR(ENOMEM, "datapath allocation failure while downloading %s", dpath);
        return ENOMEM;
    }
    *size = st.st_size;
    *mtime = st.st_mtim;
    *datapath = full;
    return 0;
}

// Finds the first directory entry whose name starts with the gid, then checks for the exact
// version. If only version E1 is there, asking for E1 gives 0 and asking for E2 gives 1. Errors
// give 0 as well, so 0 does not prove that the gid is absent.
int hv_api_isgid_cached(hv_api_ctx_t *apictx, const char *gidtext, const char *eidtext)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    cfs_id_t gid, eid;
    char g[HV_UUID_STRLEN + 1], e[HV_UUID_STRLEN + 1];
    if (!parse_id(gidtext, &gid, g) || !parse_id(eidtext, &eid, e))
        return 0;
    char dir[HV_DATAPATH_BUFSZ], dpath[HV_DATAPATH_BUFSZ];
    hv_datapath_str(dir, g, nullptr);
    hv_datapath_str(dpath, g, e);
    // The duplicate serves both the directory open and the later stat, and is closed here on
    // either way out.
    int dfd = ov_dup(hv_gctx->hvt_dcfs_fd);
    if (dfd < 0) {
        OV_ERROR(errno, "Dup of dcfs fd failed");
        return 0;
    }
    ov_dir_t *d = ov_opendirat(dfd, dir);
    if (!d) {
        ov_close(dfd);
        return 0;
    }
    int res = 0;
    while (ov_dirent_t *ent = ov_readdir(d)) {
        // The name has to be compared before the entry is freed, since each entry from ov_readdir
        // is released in the loop.
        const bool ours = strncmp(ent->d_name, g, HV_UUID_STRLEN) == 0;
        free(ent);
        if (!ours)
            continue;
        ov_stat_t st;
        res = ov_fstatat(dfd, dpath, &st) == 0 ? 0 : 1;
        break;
    }
    ov_closedir(d);
    ov_close(dfd);
    return res;
}

// Returns once the pool's drain wait is over; without a pool there is nothing to wait for.
void hv_pause_pu(void)
{
    if (hv_pu_tpool)
        ov_tpool_drain_wait(hv_pu_tpool);
    OV_INFO("Paused the parallel upload threadpool");
}

// Points into the array itself, so index must lie within it and the result is good only while
// arr's storage stays.
hv_bmrange_t *hv_get_bmrange_at(hv_bmrarray_t *arr, int index) { return &arr->bmra_arr[index]; }

// Counts one more job in, but only on a file still in use. Readers 1, writers 0 and jobs 0 make
// the job count 1; all three at 0 give ENOENT and change nothing. The test and the increment
// happen under one lock.
int hv_updtgb_rcachecnt(const cfs_id_t *gid, ov_u64 seqno)
{
    hv_gbpfb_lock_t lk{};
    if (!hv_getgbpfb_bygid(&lk, gid, seqno, 0, 0, __FILE_NAME__, __LINE__)) {
        OV_ERROR(ENOENT, "Failed to find gbuf for gid %s seqno %llu while updating rcache refcnt",
                 IdText(gid).s, (unsigned long long)seqno);
        return ENOENT;
    }
    hv_gbuf_t *gb = lk.gbp_gb;
    int rc = 0;
    if (gb->gb_smbreaders + gb->gb_smbwriters + gb->gb_rcachecnt == 0)
        rc = ENOENT;
    else
        gb->gb_rcachecnt++;
    hv_putgbpfb(&lk);
    return rc;
}

// Counts a job out, so it must pair with a successful hv_updtgb_rcachecnt. Only the last job on a
// file without SMB opens settles the clone: jobs 2 and no opens just drop to 1, jobs 1 with a
// reader drop to 0, and jobs 1 with no opens save or delete the clone first.
int hv_updtgb_rcachecnt_saveclone(const cfs_id_t *gid, ov_u64 seqno)
{
    hv_gbpfb_lock_t lk{};
    if (!hv_getgbpfb_bygid(&lk, gid, seqno, 0, 0, __FILE_NAME__, __LINE__)) {
        OV_ERROR(ENOENT, "Failed to get gbuf lock for gid %s seqno %llu", IdText(gid).s,
                 (unsigned long long)seqno);
        return ENOENT;
    }
    hv_gbuf_t *gb = lk.gbp_gb;
    hv_fbuf_t *pfb = lk.gbp_pfb;
    if (gb->gb_smbreaders + gb->gb_smbwriters > 0 || gb->gb_rcachecnt >= 2) {
        gb->gb_rcachecnt--;
        hv_putgbpfb(&lk);
        return 0;
    }
    char dpath[HV_DATAPATH_BUFSZ];
    hv_datapath(dpath, &gb->gb_gid, &gb->gb_eid);
    char cpath[HV_FULLPATH_BUFSZ];
    int rc = 0;
    hv_mimo_t *m = nullptr;
    // snprintf returns the length the whole text needs without its terminator, so a result equal
    // to the buffer size already means a cut path.
    if (snprintf(cpath, sizeof(cpath), "%s/%s", hv_gctx->hvt_smbtransient, dpath) >=
        (int)sizeof(cpath)) {
        // The clone cannot be named, so it can be neither saved nor
        // removed here; the job is counted out all the same.
        rc = ENAMETOOLONG;
        OV_ERROR(rc, "Failed to get rcvry xattr of file %s", dpath);
        drop_bmhdl(gb);
    } else if (hv_transient_stat(&gb->gb_gid, &gb->gb_eid, false) == 0) {
        // The bitmap handle is given up before the clone is unlinked.
        drop_bmhdl(gb);
        OV_INFO("Cleaning up smbtransient clone %s as an immutable clone with same name, exists",
                dpath);
        if (ov_unlinkat(hv_gctx->hvt_smbtrans_fd, dpath, 0) != 0) {
            rc = errno;
            OV_ERROR(rc, "Failed to remove smbtransinet clone %s", cpath);
        }
    } else {
        // Stays false unless hv_clone_save sets it, so a failure at any step of the chain below
        // leads to the clone's deletion.
        bool saved = false;
        hv_rcvry_xattr_t *x = nullptr;
        hv_paths_t paths{};
        if ((rc = hv_rcvry_get_xattr(cpath, &x)) != 0) {
            OV_ERROR(rc, "Failed to get rcvry xattr of file %s", cpath);
        } else if ((rc = hv_host.HvSmbGetCanonPaths_C(
                        x->rcvry_path, x->rcvry_path ? (ov_s64)strlen(x->rcvry_path) : 0, &paths,
                        nullptr, nullptr, 0, true)) != 0) {
            OV_ERROR(rc, "cannot convert path [%s] to canonical", x->rcvry_path);
        } else {
            const char *slash = strrchr(paths.hvp_orig, '/');
            const char *base = slash ? slash + 1 : paths.hvp_orig;
            // Room for the last component and its terminator: "/docs/a.txt" asks for 5 + 1 = 6
            // bytes.
            if (!(m = hv_mimo_get(strlen(base) + 1))) {
                rc = ENOMEM;
                OV_ERROR(rc, "MIMO allocation failure while saving clone %s", dpath);
            } else {
                m->m_flags |= HV_MIMO_LOOKUP;
                if (hv_stat(pfb, paths.hvp_canon, m, nullptr, true) != 0) {
                    OV_ERROR(0, "Failed to hv_stat %s, deleting the smbtransient clone %s",
                             paths.hvp_canon, dpath);
                    // A name that can't be looked up is not reported as an error; the clone is
                    // simply dropped, and only a failed deletion changes the result.
                    rc = 0;
                } else if ((rc = hv_clone_save(pfb, gb, m, 0, &saved)) != 0) {
                    OV_WARN("Failed to save the clone %s, deleting it.", dpath);
                }
            }
        }
        if (x)
            hv_rcvry_free_xattr(x);
        // paths starts zeroed, so this also runs when the conversion was never reached.
        hv_free_canon(&paths);
        drop_bmhdl(gb);
        if (!saved) {
            // A deletion error replaces the earlier one: rc 12 with drc 5 returns 5, with drc 0 it
            // stays 12.
            int drc = hv_smbtransient_del_file(&gb->gb_gid, &gb->gb_eid);
            if (drc != 0) {
                OV_ERROR(drc, "Failed to delete smbtransient clone %s", dpath);
                rc = drc;
            }
        }
    }
    // Reached from every branch above, failed or not. The job is counted out only once the clone
    // is settled and before the lock is released.
    gb->gb_rcachecnt--;
    hv_putgbpfb(&lk);
    // Null in the branches that never allocated the record.
    if (m)
        hv_mimo_put(m);
    return rc;
}

// Both the path and the descriptor are optional. The caller gets its own duplicate of the
// descriptor, but *bmhdl is the gbuf's own pointer, which hv_updtgb_rcachecnt_saveclone puts when
// the last job on an unopened file ends.
int hv_get_smbtclone_handle(const cfs_id_t *gid, ov_u64 seqno, char *fpath, int *fdesc,
                            void **bmhdl)
{
    hv_gbpfb_lock_t lk{};
    if (!hv_getgbpfb_bygid(&lk, gid, seqno, 0, 0, __FILE_NAME__, __LINE__)) {
        OV_ERROR(ENOENT, "Failed to get lock on gbuf for gid %s seqno %llu", IdText(gid).s,
                 (unsigned long long)seqno);
        return ENOENT;
    }
    hv_gbuf_t *gb = lk.gbp_gb;
    char dpath[HV_DATAPATH_BUFSZ];
    hv_datapath(dpath, gid, &gb->gb_eid);
    int rc = 0;
    int fd = ov_dup(gb->gb_dfd);
    if (fd < 0) {
        rc = errno;
        OV_ERROR(rc, "Failed to dup gbuf dfd of smbtransient clone %s", dpath);
    } else if (fpath && snprintf(fpath, HV_FULLPATH_BUFSZ, "%s/%s", hv_gctx->hvt_smbtransient,
                                 dpath) >= HV_FULLPATH_BUFSZ) {
        // A cut path is emptied so it can't be mistaken for a real one, and the duplicate is
        // closed because *fdesc was not set.
        fpath[0] = '\0';
        ov_close(fd);
        rc = ENAMETOOLONG;
    } else {
        // Without fdesc nobody would own the duplicate, so it is closed at once.
        if (fdesc)
            *fdesc = fd;
        else
            ov_close(fd);
        if (bmhdl)
            *bmhdl = gb->gb_bmhdl;
    }
    hv_putgbpfb(&lk);
    return rc;
}
