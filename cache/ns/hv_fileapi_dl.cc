// Where the data of a listed file lies, for a download by the host: the
// parent folder is cached (or refreshed, at most twice, while the name is
// missing from it) and the entry's data file looked up in the area of its
// state.
#include <cerrno>
#include <cstring>

#include "hv_cffl_sync.h"
#include "hv_ctx.h"
#include "hv_datafs_common.h"
#include "hv_fileapi.h"
#include "hv_mimo.h"
#include "hv_stat.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

// A data file missing from the area of a non-DCFS state may just have moved
// on a push completion; the entry is looked up again this often.
constexpr int kDataLookups = 3;

// The area that holds the data of an entry in `state`.
void area_of(ov_u32 state, const char **root, int *fd)
{
    hv_ctx_t *c = hv_gctx;
    switch (state) {
    case HV_MSTATE_DCFS: *root = c->hvt_dcfs, *fd = c->hvt_dcfs_fd; break;
    case HV_MSTATE_LNS:
    case HV_MSTATE_UPDATED_LNS: *root = c->hvt_lns, *fd = c->hvt_lns_fd; break;
    case HV_MSTATE_SNS: *root = c->hvt_sns, *fd = c->hvt_sns_fd; break;
    default: *root = c->hvt_transient, *fd = c->hvt_trans_fd; break;
    }
}

}  // namespace

int hv_api_download_file(hv_api_ctx_t *apictx, hv_paths_t *paths, cfs_path_t *cfp, char **datapath)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    *datapath = nullptr;
    hv_mimo_t rec{};
    hv_mimo_make(&rec, cfp);
    char *canon = paths->hvp_canon;

    hv_fbinfo_t pinfo;
    bool fetched = false;
    if (!hv_getpfbinfo_bypath(canon, &pinfo, 0)) {
        int rc = hv_create_pcffl_bypath(canon);
        if (rc != 0) {
            OV_ERROR(rc, "Failed to cache parent of %s", paths->hvp_orig);
            return rc;
        }
        if (!hv_getpfbinfo_bypath(canon, &pinfo, 0))
            return ENOENT;
        fetched = true;
    }
    const ov_u64 pflags = pinfo.fbin_flags | (pinfo.fbin_flags >> 32);
    int refreshes = 0;
    for (int lookups = 0; lookups < kDataLookups; lookups++) {
        int rc = hv_stat(nullptr, canon, &rec, nullptr, false);
        while (rc == ENOENT) {
            if (fetched || refreshes >= 2 ||
                (pflags &
                 (HV_FB_LOCAL | HV_FB_NEVER_CLOUD | HV_FB_INHERITED | HV_FB_REINCARNATING)))
                return ENOENT;
            const int rrc = hv_update_pcffl(canon, &pinfo.fbin_fid);
            refreshes = rrc == EAGAIN ? refreshes + 1 : 2;
            OV_ERROR(rrc,
                     "File %s not found for downloading, retrying after CFFL refresh of parent",
                     canon);
            rc = hv_stat(nullptr, canon, &rec, nullptr, false);
        }
        if (rc != 0)
            return rc;
        char dpath[HV_DATAPATH_BUFSZ];
        hv_datapath(dpath, &cfp->mp_id, &cfp->mp_rev);
        const char *root;
        int rootfd;
        area_of(rec.m_state, &root, &rootfd);
        char *full = ov_alloc_sprintf("%s/%s", root, dpath);
        if (!full) {
            OV_ERROR(ENOMEM, "Fullpath allocation failure while downloading %s/%s", root, dpath);
            return ENOMEM;
        }
        ov_stat_t st;
        if (ov_fstatat(rootfd, dpath, &st) == 0) {
            *datapath = full;
            return 0;
        }
        const int err = errno;
        ov_free(full);
        if (err != ENOENT)
            return err;
        if (rec.m_state == HV_MSTATE_DCFS)
            return ENODATA;
    }
    return ENOENT;
}
