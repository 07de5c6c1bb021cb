// The in-memory copy of the pinned-folder list and the merge of a new
// configuration's list with the stored one, which decides whether a new
// session must walk again.
#include <cerrno>
#include <cstring>

#include "hv_pin.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

// Builds one entry per configured folder, in the configuration's order, all with the same sequence
// and type. The caller owns the list and frees it with hv_pin_pflc_deinit.
int hv_pin_pflc_from_pfconfig(const hv_pfconfig_t *pfc, hv_pflc_t **pflcp, ov_u64 pseq)
{
    hv_pflc_t *lc = hv_pin_pflc_alloc(pfc->pfc_nfolder);
    if (!lc) {
        *pflcp = nullptr;
        return ENOMEM;
    }
    for (int i = 0; i < pfc->pfc_nfolder; i++) {
        hv_sbpflist_ent_t *e = &lc->plc_entries[i];
        e->pfle_id = pfc->pfc_flist[i].pf_fid;
        e->pfle_pseq = pseq;
        e->pfle_ptyp = (ov_u8)(pfc->pfc_typ & 0xff);
        e->pfle_status = HV_PIN_INIT;
    }
    // Allocation sets only the capacity, so the count is raised here once every entry is filled.
    lc->plc_nent = pfc->pfc_nfolder;
    *pflcp = lc;
    return 0;
}

// Returns a pointer into the list's own array, so changes through it change the list, and it dies
// with the list.
hv_sbpflist_ent_t *hv_pin_pflc_get_entry(hv_pflc_t *pflc, const cfs_id_t *fid)
{
    for (int i = 0; i < pflc->plc_nent; i++)
        if (hv_cfs_id_compare(&pflc->plc_entries[i].pfle_id, fid) == 0)
            return &pflc->plc_entries[i];
    return nullptr;
}

int hv_pin_pflc_insert_entry(hv_pflc_t *pflc, const hv_sbpflist_ent_t *ent)
{
    // The array never grows: room must have been reserved at allocation. Duplicates are not looked
    // for.
    OV_ASSERT(pflc->plc_nent < pflc->plc_ncap);
    pflc->plc_entries[pflc->plc_nent] = *ent;
    return ++pflc->plc_nent;
}

// Clears every matching entry in place and closes no gap. plc_nent keeps its value, so readers
// have to pass over zeroed ids, as hv_pin_pflc_diff does.
void hv_pin_pflc_erase_entry(hv_pflc_t *pflc, const hv_sbpflist_ent_t *ent)
{
    // The entry may be one of the list's own: its id is copied first.
    const cfs_id_t id = ent->pfle_id;
    for (int i = 0; i < pflc->plc_nent; i++)
        if (hv_cfs_id_compare(&pflc->plc_entries[i].pfle_id, &id) == 0)
            memset(&pflc->plc_entries[i], 0, sizeof(hv_sbpflist_ent_t));
}

hv_pfolder_t *hv_pin_pfconfig_getfolder(hv_pfconfig_t *pfc, const cfs_id_t *fid)
{
    for (int i = 0; i < pfc->pfc_nfolder; i++)
        if (hv_cfs_id_compare(&pfc->pfc_flist[i].pf_fid, fid) == 0)
            return &pfc->pfc_flist[i];
    return nullptr;
}

// Reports every folder as not covered, whatever it is given.
int hv_pin_cover_criteria(hv_pfolder_t * /*pf*/, hv_sbpflist_ent_t * /*ent*/, bool *covered)
{
    *covered = false;
    return 0;
}

// Merges in two passes: folders in both lists first, in stored order, then the rest of fresh. With
// stored A, B and fresh B, C, A is dropped, B moves over, then C follows. Entries are taken out of
// fresh as they move, but both lists remain the caller's to free. *need_pseed is only ever raised
// here, so the caller must give it a starting value.
hv_pflc_t *hv_pin_pflc_diff(hv_pfconfig_t *pfc, hv_pflc_t *stored, hv_pflc_t *fresh, ov_u64 npseq,
                            bool *need_pseed)
{
    // Room for the worst case, where the lists share no folder.
    hv_pflc_t *merged = hv_pin_pflc_alloc(stored->plc_nent + fresh->plc_nent);
    if (!merged)
        return nullptr;
    char idt[HV_UUID_STRLEN + 1], etag[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(&pfc->pfc_etag, etag);
    for (int i = 0; i < stored->plc_nent; i++) {
        hv_sbpflist_ent_t *s = &stored->plc_entries[i];
        // Only the directly preceding sequence counts as current. With npseq 7 a stored 6 passes,
        // while a 5 ends the pass; the fresh entries not yet moved are still picked up by the
        // second loop.
        if (s->pfle_pseq + 1 < npseq) {
            *need_pseed = true;
            break;
        }
        hv_sbpflist_ent_t *n = hv_pin_pflc_get_entry(fresh, &s->pfle_id);
        if (!n || hv_cfs_id_compare(&n->pfle_id, &hv_zero_id) == 0)
            continue;
        if (s->pfle_status == HV_PIN_COMPLETED || s->pfle_status == HV_PIN_PARTIAL) {
            bool covered = false;
            (void)hv_pin_cover_criteria(hv_pin_pfconfig_getfolder(pfc, &s->pfle_id), s, &covered);
            if (!covered)
                OV_DEBUG(1,
                         "Folder %s pre-seeding was not covered by previous criteria, including "
                         "it for next round %llu:%s",
                         hv_cfs_id_tostr(&s->pfle_id, idt), (unsigned long long)npseq, etag);
        } else {
            OV_DEBUG(1,
                     "Folder %s pre-seeding was incomplete during previous session or pflist "
                     "entries are stale, including it for next round - %llu:%s",
                     hv_cfs_id_tostr(&s->pfle_id, idt), (unsigned long long)npseq, etag);
            *need_pseed = true;
        }
        // The fresh entry goes in, not the stored one, and is then zeroed so that the second loop
        // does not add it again.
        hv_pin_pflc_insert_entry(merged, n);
        memset(n, 0, sizeof(*n));
    }
    for (int i = 0; i < fresh->plc_nent; i++) {
        hv_sbpflist_ent_t *n = &fresh->plc_entries[i];
        if (hv_cfs_id_compare(&n->pfle_id, &hv_zero_id) == 0)
            continue;
        hv_pin_pflc_insert_entry(merged, n);
        memset(n, 0, sizeof(*n));
    }
    return merged;
}
