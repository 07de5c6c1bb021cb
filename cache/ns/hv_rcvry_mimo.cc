// Pending changes made again from the recovery records of data files: the
// record's move-in and the caching type of its data file.
#include "hv_rcvry_mimo.h"

#include <cstdio>
#include <cstring>

#include "hv_bmap.h"
#include "hv_bmap_region.h"
#include "hv_datastat.h"
#include "hv_mimo.h"

hv_mimo_t *hv_rcvry_mimo(const hv_rcvry_xattr_t *x, const char *name, ov_u64 size)
{
    hv_mimo_t *m = hv_mimo_get(strlen(name) + 1);
    if (m == nullptr)
        return nullptr;
    cfs_path_t *cp = m->m_cfp;
    cp->mp_id = x->rcvry_gid;
    cp->mp_rev = x->rcvry_eid;
    m->m_altgid = x->rcvry_altgid;
    m->m_alteid = x->rcvry_alteid;
    m->m_altsize = x->rcvry_altsize;
    m->m_pveid = x->rcvry_pveid;
    strcpy(cp->mp_name, name);
    cp->mp_size = size;
    cp->mp_uid = x->rcvry_uid;
    snprintf(cp->mp_username, HV_CFP_OWNERSZ, "%.63s", x->rcvry_usernm);
    memcpy(&cp->mp_cmtime, &x->rcvry_optime, sizeof(x->rcvry_optime));
    m->m_lmtime = x->rcvry_lmtime;
    cp->mp_flags |= 0x22;  // a file, present locally
    return m;
}

int hv_rcvry_ctyp(const char *full, const cfs_id_t *eid, ov_u64 ino, void **bmhdl, ov_u32 *ctyp)
{
    int rc = hv_bmap_get_bcentry(full, eid, ino, true, bmhdl);
    if (rc == ENOATTR) {
        *ctyp = HV_CTYP_FULL;
        return 0;
    }
    if (rc != 0)
        return rc;
    bool partial = false;
    rc = hv_bmap_file_partial_v2(*bmhdl, &partial);
    *ctyp = partial ? HV_CTYP_PARTIAL : HV_CTYP_BFULL;
    return rc;
}
