// Old-to-new identifier map.
//
// Invariants: idm_nfree is the number of slots whose old identifier is null;
// a recorded pair never moves and is never removed, so a pointer returned by
// hv_idmap_put or hv_idmap_get stays valid until the map is freed.
#include "hv_idmap.h"

#include <cerrno>
#include <cstring>

#include "ov_logging_common.h"
#include "ov_sys.h"

ov_u32 hv_idmap_slot(const cfs_id_t *oid, ov_u32 nent)
{
    unsigned char md[16];
    ov_md5(oid->id, sizeof(oid->id), md);
    ov_u64 h = 0;
    for (int i = 7; i >= 0; i--)
        h = (h << 8) | md[i];
    return (ov_u32)(h % nent);
}

hv_idmap_t *hv_idmap_init(ov_u32 nent)
{
    OV_ASSERT(nent >= 1);
    auto *m = static_cast<hv_idmap_t *>(ov_calloc(1, sizeof(hv_idmap_t)));
    if (!m) {
        OV_ERROR(ENOMEM, "cannot allocate %jd bytes for id map", (intmax_t)sizeof(hv_idmap_t));
        return nullptr;
    }
    m->idm_tbl = static_cast<hv_idmaprec_t *>(ov_calloc(nent, sizeof(hv_idmaprec_t)));
    if (!m->idm_tbl) {
        OV_ERROR(ENOMEM, "cannot allocate %jd bytes for id map table",
                 (intmax_t)((ov_u64)nent * sizeof(hv_idmaprec_t)));
        ov_free(m);
        return nullptr;
    }
    m->idm_nent = nent;
    m->idm_nfree = nent;
    return m;
}

void hv_idmap_deinit(hv_idmap_t *idmap)
{
    if (!idmap)
        return;
    ov_free(idmap->idm_tbl);
    ov_free(idmap);
}

cfs_id_t *hv_idmap_put(hv_idmap_t *idmap, const cfs_id_t *oid, const cfs_id_t *nid)
{
    OV_ASSERT(idmap && oid && nid);
    // A null old identifier would look like an empty slot and be lost.
    OV_ASSERT(!hv_cfs_id_is_null(oid));
    OV_ASSERT(idmap->idm_nfree > 0);
    ov_u32 i = hv_idmap_slot(oid, idmap->idm_nent);
    for (ov_u32 n = 0; n < idmap->idm_nent; n++, i = (i + 1) % idmap->idm_nent) {
        hv_idmaprec_t *r = &idmap->idm_tbl[i];
        if (!hv_cfs_id_is_null(&r->idmr_oid))
            continue;
        r->idmr_oid = *oid;
        r->idmr_nid = *nid;
        idmap->idm_nfree--;
        return &r->idmr_nid;
    }
    OV_ASSERT(!"identifier map full");
    return nullptr;
}

cfs_id_t *hv_idmap_get(hv_idmap_t *idmap, const cfs_id_t *oid, int flags)
{
    if (idmap) {
        ov_u32 i = hv_idmap_slot(oid, idmap->idm_nent);
        for (ov_u32 n = 0; n < idmap->idm_nent; n++, i = (i + 1) % idmap->idm_nent) {
            hv_idmaprec_t *r = &idmap->idm_tbl[i];
            if (hv_cfs_id_compare(&r->idmr_oid, oid) == 0)
                return &r->idmr_nid;
        }
    }
    OV_ASSERT(!(flags & HV_IDMAP_MUST_EXIST));
    return nullptr;
}
