// The superblock's pinned-folder list. Pinning keeps the set of folders the
// user wants fully cached in the list page, each entry with the session that
// made it and how far that session got, and the number of its latest session
// and the version of its configuration in the header, so that the set and its
// progress survive restarts.
//
// Locks: the list's artifact lock guards the list page, the header's the
// header page. Writers hold a page's lock exclusively across its read, change
// and write; readers hold it shared for the read. Only the session record
// needs both pages: it holds the header lock and only tries the list lock,
// and when the list is busy lets go of the header before it waits. So a
// thread that holds the list and wants the header never waits for it, and
// nothing here waits for the header while holding the list.
//
// Size: only the first page of the list is read or written, and it holds
// HV_SB_PFL_NENT_MAX entries. A longer list to be stored is refused with
// EINVAL before anything is written; a stored count above that is read as
// that many, and entries beyond the page are never looked at.
//
// Damage: a list page without its magic or of another version than 1 fails
// every operation that checks it with EINVAL (hv_sb_check_pflist), and
// nothing is written over it: the caller gets the error as for a failed
// read, and the process goes on.
#include <cerrno>
#include <cstring>

#include "hv_apictx.h"
#include "hv_ctx.h"
#include "hv_pin_types.h"
#include "hv_super_api.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

hv_sbpflist_t *as_list(ov_u8 *page) { return reinterpret_cast<hv_sbpflist_t *>(page); }

// How many stored entries the page holds.
ov_u32 stored_nent(const hv_sbpflist_t *l)
{
    ov_u32 n = l->sbp_pfhdr.sbph_nent;
    if (n > HV_SB_PFL_NENT_MAX) {
        OV_WARN("pflist announces %u entries; only the %d of its first page are used", n,
                HV_SB_PFL_NENT_MAX);
        n = HV_SB_PFL_NENT_MAX;
    }
    return n;
}

int check_storable(const hv_pflc_t *pflc)
{
    if (pflc->plc_nent >= 0 && pflc->plc_nent <= HV_SB_PFL_NENT_MAX)
        return 0;
    OV_ERROR(EINVAL, "pflist of %d entries does not fit the super-block page (at most %d)",
             pflc->plc_nent, HV_SB_PFL_NENT_MAX);
    return EINVAL;
}

// Slots after the new last entry keep whatever they held.
void put_entries(hv_sbpflist_t *l, const hv_pflc_t *pflc)
{
    if (pflc->plc_nent > 0)
        memcpy(l->sbp_entries, pflc->plc_entries,
               (size_t)pflc->plc_nent * sizeof(hv_sbpflist_ent_t));
    l->sbp_pfhdr.sbph_nent = (ov_u32)pflc->plc_nent;
}

const hv_sbpflist_ent_t *find_entry(const hv_sbpflist_ent_t *ents, ov_u32 n, const cfs_id_t *fid)
{
    for (ov_u32 i = 0; i < n; i++)
        if (hv_cfs_id_compare(&ents[i].pfle_id, fid) == 0)
            return &ents[i];
    return nullptr;
}

// What a caller gets of a stored entry; the padding stays zero.
void copy_entry(hv_sbpflist_ent_t *dst, const hv_sbpflist_ent_t *src)
{
    dst->pfle_id = src->pfle_id;
    dst->pfle_pseq = src->pfle_pseq;
    dst->pfle_ptyp = src->pfle_ptyp;
    dst->pfle_status = src->pfle_status;
}

int read_list_shared(hv_sbctx_t *sbctx, ov_u8 *page)
{
    ov::ReadGuard g(&sbctx->sbc_artlk[HV_SB_PFLIST]);
    int rc = hv_sb_read_page(sbctx, HV_SB_PFLIST, page);
    if (rc != 0)
        OV_ERROR(rc, "Failed to read pflist from super-block");
    return rc;
}

// The list updates are durable on return.
int write_list_synced(hv_sbctx_t *sbctx, const ov_u8 *page)
{
    int rc = hv_sb_write_page_nosync(sbctx, HV_SB_PFLIST, page);
    if (rc != 0) {
        OV_ERROR(rc, "pwrite() failed on pre-seed pflist update");
        return rc;
    }
    return hv_sb_sync_page(sbctx, HV_SB_PFLIST);
}

// Both page locks exclusively, header first. The list lock is only tried
// while the header is held; when it is busy the header is let go, the holder
// of the list waited for with nothing held, and both are tried again. (The
// thread-safety analysis cannot tell two locks of one array apart, so the
// pair goes unchecked here and where it is released.)
void lock_header_and_list(hv_sbctx_t *sbctx) NO_THREAD_SAFETY_ANALYSIS
{
    ov_rwlock_t *hlk = &sbctx->sbc_artlk[HV_SB_HEADER];
    ov_rwlock_t *llk = &sbctx->sbc_artlk[HV_SB_PFLIST];
    for (;;) {
        ov_rwlock_excl(hlk);
        if (ov_rwlock_tryexcl(llk) == 0)
            return;
        ov_rwunlock(hlk);
        ov_rwlock_excl(llk);
        ov_rwunlock(llk);
    }
}

}  // namespace

// `npseq` is pinning's own count; the header counts sessions by itself.
int hv_sb_mark_pin_session(hv_sbctx_t *sbctx, ov_u64 /*npseq*/, const hv_pfconfig_t *pfconfig,
                           const hv_pflc_t *pflc, ov_u8 dl_pseed,
                           ov_u8 update_pflist) NO_THREAD_SAFETY_ANALYSIS
{
    int rc = check_storable(pflc);
    if (rc != 0)
        return rc;
    alignas(8) ov_u8 page[HV_SB_PAGESZ];
    lock_header_and_list(sbctx);
    if ((rc = hv_sb_read_page(sbctx, HV_SB_HEADER, page)) != 0) {
        OV_ERROR(rc, "pread() on super-block header file failed");
    } else {
        auto *h = reinterpret_cast<hv_sbchdr_t *>(page);
        if (dl_pseed || update_pflist ||
            hv_cfs_id_compare(&h->sbch_pseedver, &pfconfig->pfc_etag) != 0) {
            // A session record is no stamp of the store: the generation that
            // names staged files stays.
            ov_timespec now;
            ov_clock_gettime(CLOCK_REALTIME, &now);
            h->sbch_mtime = {now.tv_sec, now.tv_nsec};
            hv_sb_mark_bitclock(h);
            h->sbch_pseq += 1;
            h->sbch_pseedver = pfconfig->pfc_etag;
            if ((rc = hv_sb_write_page_nosync(sbctx, HV_SB_HEADER, page)) != 0)
                OV_ERROR(rc, "pwrite() on super-block header file failed");
            // Neither page is synced here: pinning stores the list again,
            // durably, as its session begins.
            int lrc = hv_sb_read_page(sbctx, HV_SB_PFLIST, page);
            if (lrc != 0) {
                OV_ERROR(lrc, "pread() on super-block pflist failed");
            } else {
                put_entries(as_list(page), pflc);
                if ((lrc = hv_sb_write_page_nosync(sbctx, HV_SB_PFLIST, page)) != 0)
                    OV_ERROR(lrc, "pwrite() on super-block pflist file failed");
            }
            if (lrc != 0)
                rc = lrc;
        }
    }
    ov_rwunlock(&sbctx->sbc_artlk[HV_SB_PFLIST]);
    ov_rwunlock(&sbctx->sbc_artlk[HV_SB_HEADER]);
    return rc;
}

int hv_sb_update_pflist_all(hv_sbctx_t *sbctx, const hv_pflc_t *pflc)
{
    int rc = check_storable(pflc);
    if (rc != 0)
        return rc;
    alignas(8) ov_u8 page[HV_SB_PAGESZ];
    ov::WriteGuard g(&sbctx->sbc_artlk[HV_SB_PFLIST]);
    if ((rc = hv_sb_read_page(sbctx, HV_SB_PFLIST, page)) != 0) {
        OV_ERROR(rc, "pread() on pre-seed folder list file failed");
        return rc;
    }
    if ((rc = hv_sb_check_pflist(page)) != 0)
        return rc;  // a damaged list is not written over
    put_entries(as_list(page), pflc);
    return write_list_synced(sbctx, page);
}

int hv_sb_update_pflist_single(hv_sbctx_t *sbctx, const cfs_id_t *fid, ov_u8 status)
{
    alignas(8) ov_u8 page[HV_SB_PAGESZ];
    ov::WriteGuard g(&sbctx->sbc_artlk[HV_SB_PFLIST]);
    int rc = hv_sb_read_page(sbctx, HV_SB_PFLIST, page);
    if (rc != 0) {
        OV_ERROR(rc, "pread() on pre-seed folder list file failed");
        return rc;
    }
    if ((rc = hv_sb_check_pflist(page)) != 0)
        return rc;
    hv_sbpflist_t *l = as_list(page);
    auto *e = const_cast<hv_sbpflist_ent_t *>(find_entry(l->sbp_entries, stored_nent(l), fid));
    // A folder that is not listed changes nothing, not even the file's times.
    if (!e)
        return 0;
    e->pfle_status = status;
    return write_list_synced(sbctx, page);
}

// Reads the engine's own superblock: the first argument is there for the
// callers' sake.
int hv_sb_pflc_from_pflist(hv_sbctx_t * /*sbctx*/, hv_pflc_t **lcpp)
{
    if (hv_gctx->hvt_sb_version <= 1)
        return ENOENT;
    *lcpp = nullptr;
    alignas(8) ov_u8 page[HV_SB_PAGESZ];
    int rc = read_list_shared(hv_gctx->hvt_sbctx, page);
    if (rc == 0)
        rc = hv_sb_check_pflist(page);
    if (rc != 0)
        return rc;
    const hv_sbpflist_t *l = as_list(page);
    ov_u32 n = stored_nent(l);
    hv_pflc_t *lc = hv_pin_pflc_alloc((ov_s32)n);
    if (!lc) {
        OV_ERROR(ENOMEM, "Failed to allocate memory for pflist");
        return ENOMEM;
    }
    if (n > 0)
        memcpy(lc->plc_entries, l->sbp_entries, n * sizeof(hv_sbpflist_ent_t));
    lc->plc_nent = (ov_s32)n;
    *lcpp = lc;
    return 0;
}

int hv_sb_getpfent(const cfs_id_t *fid, hv_sbpflist_ent_t **pfentp)
{
    *pfentp = nullptr;
    alignas(8) ov_u8 page[HV_SB_PAGESZ];
    int rc = read_list_shared(hv_gctx->hvt_sbctx, page);
    if (rc == 0)
        rc = hv_sb_check_pflist(page);
    if (rc != 0)
        return rc;
    const hv_sbpflist_t *l = as_list(page);
    ov_u32 n = stored_nent(l);
    if (n == 0)
        return ENOENT;
    auto *out = (hv_sbpflist_ent_t *)ov_calloc(1, sizeof(hv_sbpflist_ent_t));
    if (!out) {
        OV_ERROR(ENOMEM, "Failed to allocate memory for pfent");
        return ENOMEM;
    }
    const hv_sbpflist_ent_t *e = find_entry(l->sbp_entries, n, fid);
    if (!e) {
        ov_free(out);
        return ENOENT;
    }
    copy_entry(out, e);
    *pfentp = out;
    return 0;
}

int hv_sb_getpfent_from_pflc(const cfs_id_t *fid, const hv_pflc_t *pflc, hv_sbpflist_ent_t **pfentp)
{
    *pfentp = nullptr;
    auto *out = (hv_sbpflist_ent_t *)ov_calloc(1, sizeof(hv_sbpflist_ent_t));
    if (!out) {
        OV_ERROR(ENOMEM, "Failed to allocate memory for pfent");
        return ENOMEM;
    }
    const hv_sbpflist_ent_t *e =
        find_entry(pflc->plc_entries, pflc->plc_nent > 0 ? (ov_u32)pflc->plc_nent : 0, fid);
    if (!e) {
        ov_free(out);
        return ENOENT;
    }
    // The caller asked by identifier: only the entry's state is handed back.
    out->pfle_pseq = e->pfle_pseq;
    out->pfle_ptyp = e->pfle_ptyp;
    out->pfle_status = e->pfle_status;
    *pfentp = out;
    return 0;
}

int hv_api_get_sbinfo(hv_api_ctx_t *apictx, hv_sbhdr_t **sbhdrp, hv_sbchdr_t **sbchdr,
                      hv_sbpflist_t **sbpflp, hv_sbpflist_ent_t **pflistp)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    if (hv_gctx->hvt_sb_version == 0)
        return ENOENT;
    hv_sbctx_t *sbctx = hv_gctx->hvt_sbctx;
    auto *hdr = (ov_u8 *)ov_calloc(1, HV_SB_PAGESZ);
    auto *pfl = (ov_u8 *)ov_calloc(1, HV_SB_PAGESZ);
    hv_sbpflist_ent_t *ents = nullptr;
    int rc = 0;
    if (!hdr || !pfl) {
        rc = ENOMEM;
        OV_ERROR(rc, "Failed to allocate memory for super-block pages");
        goto fail;
    }
    {
        ov::ReadGuard g(&sbctx->sbc_artlk[HV_SB_HEADER]);
        rc = hv_sb_read_page(sbctx, HV_SB_HEADER, hdr);
    }
    if (rc != 0) {
        OV_ERROR(rc, "Failed to read super-block %s file",
                 sbop[hv_gctx->hvt_sb_version].so_names[HV_SB_HEADER]);
        goto fail;
    }
    if ((rc = read_list_shared(sbctx, pfl)) != 0)
        goto fail;
    {
        const hv_sbpflist_t *l = as_list(pfl);
        ov_u32 n = stored_nent(l);
        // One slot at least, so that an empty list is told from a failure.
        ents = (hv_sbpflist_ent_t *)ov_calloc(n > 0 ? n : 1, sizeof(hv_sbpflist_ent_t));
        if (!ents) {
            rc = ENOMEM;
            OV_ERROR(rc, "Failed to allocate memory for pflist");
            goto fail;
        }
        for (ov_u32 i = 0; i < n; i++)
            copy_entry(&ents[i], &l->sbp_entries[i]);
    }
    *sbhdrp = reinterpret_cast<hv_sbhdr_t *>(hdr);
    *sbchdr = reinterpret_cast<hv_sbchdr_t *>(hdr);
    *sbpflp = as_list(pfl);
    *pflistp = ents;
    return 0;

fail:
    ov_free(hdr);
    ov_free(pfl);
    return rc;
}

hv_pflc_t *hv_pin_pflc_alloc(ov_s32 capacity)
{
    if (capacity < 0)
        return nullptr;
    auto *lc = (hv_pflc_t *)ov_calloc(1, sizeof(hv_pflc_t));
    if (!lc)
        return nullptr;
    // An empty list has no array: nothing is ever read from it.
    if (capacity > 0) {
        lc->plc_entries =
            (hv_sbpflist_ent_t *)ov_calloc((ov_size)capacity, sizeof(hv_sbpflist_ent_t));
        if (!lc->plc_entries) {
            ov_free(lc);
            return nullptr;
        }
    }
    lc->plc_ncap = capacity;
    return lc;
}

void hv_pin_pflc_deinit(hv_pflc_t *pflc)
{
    if (!pflc)
        return;
    ov_free_safe(pflc->plc_entries);
    ov_free(pflc);
}
