// The pinning-configuration calls: a configuration of pinned folders built
// by the client, and the start of a pinning session for it.
#include <unistd.h>

#include <cstring>

#include "hv_cffl_api.h"
#include "hv_cffl_sync.h"
#include "hvclock/hvclock.h"
#include "hv_ctx.h"
#include "hv_pin.h"
#include "hv_super_api.h"
#include "ov_logging_common.h"
#include "ov_utf8.h"

namespace {

// Builds, reads and frees the folder configurations that a client fills in, and starts a pinning
// session from one. A start first checks that each configured folder is cached under its
// configured path, then gets the current session's sequence number and configuration id. From
// these it decides whether the present session can stay; if not, it composes the next folder list,
// hands it to the pinning context and begins the session. Every start that gets past the status
// call ends in hv_pin_release_session, whatever the outcome.
typedef char idtext_t[HV_UUID_STRLEN + 1];

constexpr int kHoldRetrySecs = 2;

// One buffer per thread keeps HV_FB_PATHSZ bytes off the stack; its text lasts only until the next
// lookup on the same thread.
thread_local char t_path[HV_FB_PATHSZ];

}  // namespace

hv_pfconfig_t *hv_pin_alloc_pfconfig(int nfolder)
{
    if (nfolder <= 0)
        return nullptr;
    auto *c = (hv_pfconfig_t *)ov_calloc(1, sizeof(hv_pfconfig_t));
    if (!c)
        return nullptr;
    // Zeroed folders start with null path pointers, so a configuration can be freed before all its
    // paths are set.
    c->pfc_flist = (hv_pfolder_t *)ov_calloc((ov_size)nfolder, sizeof(hv_pfolder_t));
    if (!c->pfc_flist) {
        ov_free(c);
        return nullptr;
    }
    c->pfc_nfolder = nfolder;
    return c;
}

void hv_pin_free_pfconfig(hv_pfconfig_t *c)
{
    if (!c)
        return;
    for (int i = 0; i < c->pfc_nfolder && c->pfc_flist; i++) {
        ov_free(c->pfc_flist[i].pf_fpath.hvp_orig);
        ov_free(c->pfc_flist[i].pf_fpath.hvp_canon);
    }
    ov_free(c->pfc_flist);
    ov_free(c);
}

// The result points into the configuration's own array: idx must lie in 0 to pfc_nfolder - 1, and
// the pointer dies with the configuration.
hv_pfolder_t *hv_pin_get_pfconfig_at(hv_pfconfig_t *c, int idx) { return &c->pfc_flist[idx]; }

hv_pfolder_t *hv_pin_pfolder_get(hv_pfolder_t *pfolders, int idx) { return &pfolders[idx]; }

hv_ppatlist_t *hv_pin_create_patlist(int listsz)
{
    // A list sized by the caller's count would lack the elements behind it and
    // the count itself: every list is a whole one.
    (void)listsz;
    // A zeroed list has ppl_len 0, which hv_pin_check_crit takes as nothing excluded or, for an
    // include list, as every name allowed.
    return (hv_ppatlist_t *)ov_calloc(1, sizeof(hv_ppatlist_t));
}

int hv_pin_set_patlist_entry(hv_ppatlist_t *pl, const char *pattern, int pos)
{
    if (!pl || !pattern || pos < 0 || pos >= HV_PPATLIST_MAX)
        return EINVAL;
    const ov_size n = strlen(pattern);
    if (n >= HV_PPAT_REGSZ)
        return EINVAL;
    hv_ppat_t *p = &pl->ppl_list[pos];
    memcpy(p->ppat_reg, pattern, n);
    p->ppat_reg[n] = '\0';
    p->ppat_len = n;
    p->ppat_typ = HV_PPAT_TYP_GLOB;
    pl->ppl_len++;
    return 0;
}

const char *hv_pin_get_patlist_entry(hv_ppatlist_t *pl, int pos)
{
    return pl->ppl_list[pos].ppat_reg;
}

int hv_api_pin_begin_session(const hv_api_ctx_t *apictx, hv_pfconfig_t *pfconfig, int ohs,
                             int dl_pseed)
{
    if (apictx)
        hv_xfer_ctx(apictx, HV_CTX_API);
    idtext_t cfgtext;
    hv_cfs_id_tostr(&pfconfig->pfc_etag, cfgtext);
    OV_DEBUG(2, "%s:%s", __func__, cfgtext);
    hv_pinctx_t *pctx = hv_gctx->hvt_pctx;
    if (!pctx) {
        OV_ERROR(ENOENT, "pinning context not set.");
        return ENOENT;
    }

    // Every pinned folder must be cached at the path it was configured with.
    for (int i = 0; i < pfconfig->pfc_nfolder; i++) {
        hv_pfolder_t *pf = &pfconfig->pfc_flist[i];
        hv_fbuf_t *fb = nullptr;
        // A miss caches the folder by its id and looks again. Passes 0 to 2 may each do so; a miss
        // on pass 3 gives ENOENT, so a folder that keeps disappearing cannot hold the loop
        // forever.
        for (int pass = 0; !fb; pass++) {
            fb = hv_getfb_byfid(&pf->pf_fid, 0, t_path, HV_LK_DELETED | HV_LK_ORPHANED,
                                __FILE_NAME__, __LINE__);
            if (fb)
                break;
            idtext_t id;
            cfs_cffl_t *cf = nullptr;
            int rc = pass < 3 ? hv_create_cffl_byfid(&pf->pf_fid, &cf) : ENOENT;
            // Only the result code matters here, so cf is released before the check and the error
            // return leaves nothing behind.
            hv_free_cffl(&cf);
            if (rc != 0) {
                OV_ERROR(rc, "Failed to cache folder %s:%s", hv_cfs_id_tostr(&pf->pf_fid, id),
                         pf->pf_fpath.hvp_canon ? pf->pf_fpath.hvp_canon : "");
                return rc;
            }
        }
        const char *want = pf->pf_fpath.hvp_orig ? pf->pf_fpath.hvp_orig : "";
        // The comparison ignores case. Its result is kept so that the folder buffer is let go of
        // on both outcomes.
        const bool same = ov_utf8_strcasecmp(t_path, want) == 0;
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        if (!same)
            return EINVAL;
    }

    ov_u64 pseq = 0;
    cfs_id_t cfgid{};
    int rc;
    // Only EBUSY is retried, with no bound on the number of tries; any other result leaves the
    // loop.
    while ((rc = hv_pin_status_session(pctx, &pseq, &cfgid)) == EBUSY) {
        OV_WARN("Session hold is in progress. Retrying after %d sec", kHoldRetrySecs);
        hvclock::Sleep(std::chrono::seconds(kHoldRetrySecs));
    }
    if (rc != 0) {
        OV_ERROR(rc, "Failed to get status of current pinning session");
        return rc;
    }

    // At most one of these owns a given list: a hand-over clears the old pointer, so the common
    // cleanup at the end frees each list once.
    hv_pflc_t *curlc = nullptr, *cfglc = nullptr, *nextlc = nullptr;
    const bool same_config = hv_cfs_id_compare(&cfgid, &pfconfig->pfc_etag) == 0;
    int update = 0;
    bool done = false;
    // The same configuration already running needs no new session. A different one has its session
    // aborted before the new list is composed.
    if (same_config) {
        if (hv_pctx_get_session_state() == HV_PIN_STATE_RUNNING)
            done = true;
    } else {
        hv_pin_abort_session(pctx);
    }
    if (!done && (pseq == 2 || dl_pseed)) {
        pseq++;
        // This list comes from the configuration alone; the one in the super-block is neither read
        // nor compared.
        rc = hv_pin_pflc_from_pfconfig(pfconfig, &nextlc, pseq);
        if (rc != 0)
            OV_ERROR(rc, "Composing pflist entries for pinning config session %llu:%s failed.",
                     (unsigned long long)pseq, cfgtext);
        update = 1;
    } else if (!done) {
        pseq++;
        rc = hv_pin_pflc_from_pfconfig(pfconfig, &cfglc, pseq);
        if (rc != 0) {
            OV_ERROR(rc, "Composing pflist entries for pinning config session %llu:%s failed.",
                     (unsigned long long)pseq, cfgtext);
        } else if ((rc = hv_sb_pflc_from_pflist(hv_gctx->hvt_sbctx, &curlc)) != 0) {
            OV_ERROR(rc,
                     "Collecting pflist entries from super- block for pinning config session "
                     "%llu:%s failed.",
                     (unsigned long long)pseq, cfgtext);
        } else if (!curlc || curlc->plc_nent == 0) {
            // With nothing stored to compare against, the fresh list becomes the next one as it
            // is.
            nextlc = cfglc;
            cfglc = nullptr;
            update = 1;
        } else {
            bool need = false;
            nextlc = hv_pin_pflc_diff(pfconfig, curlc, cfglc, pseq, &need);
            if (!nextlc) {
                rc = ENOMEM;
                OV_ERROR(rc, "Composing pflist entries for pinning config session %llu:%s failed.",
                         (unsigned long long)pseq, cfgtext);
            } else if (!need && same_config) {
                // The configuration is unchanged and the comparison asks for nothing, so the
                // session is not restarted and the cleanup drops nextlc. A changed configuration
                // goes on even when need is false.
                hv_pctx_set_flags(HV_PIN_PCTX_SAME_CONFIG);
                done = true;
            }
        }
        // The abort waits until the list is complete: with an unchanged configuration, a failure
        // above leaves the current session alone.
        if (rc == 0 && !done)
            hv_pin_abort_session(pctx);
    }
    if (rc == 0 && !done) {
        hv_pin_set_session(pctx, pfconfig, nextlc, pseq);
        // The context holds the list from here on; clearing the pointer keeps the cleanup from
        // freeing it under the session.
        nextlc = nullptr;
        rc = hv_pin_begin_session(pctx, ohs, dl_pseed, update);
        if (rc != 0)
            OV_ERROR(rc, "Pinning session %llu:%s failed while caching root folders.",
                     (unsigned long long)pseq, cfgtext);
    }
    hv_pin_pflc_deinit(curlc);
    hv_pin_pflc_deinit(cfglc);
    hv_pin_pflc_deinit(nextlc);
    hv_pin_release_session(pctx);
    return rc;
}
