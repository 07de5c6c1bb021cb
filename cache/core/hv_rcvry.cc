// Recovery records of files and the lists that hold them.
#include "hv_rcvry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hv_host.h"
#include "ov_logging_common.h"
#include "ov_utf8.h"

// On success the caller owns the record and releases it with hv_rcvry_free_xattr. With a null
// xattrp only the return code comes back; on failure *xattrp is left untouched.
int hv_rcvry_get_xattr(const char *fullpath, hv_rcvry_xattr_t **xattrp)
{
    auto *x = (hv_rcvry_xattr_t *)calloc(1, sizeof(hv_rcvry_xattr_t));
    if (!x) {
        OV_ERROR(ENOMEM, "Failed to allocate memory for recvry xattr");
        return ENOMEM;
    }
    int rc = hv_host.HvGetRcvryXattr(fullpath, x);
    if (rc == 0 && xattrp)
        *xattrp = x;
    else
        hv_rcvry_free_xattr(x);
    return rc;
}

int hv_rcvry_set_xattr(const char *xfpath, hv_rcvry_xattr_t *xattr)
{
    // Stamps the caller's own record, so a copied record is written with the current version
    // whatever version was read.
    xattr->rcvry_ver = HV_RCVRY_XATTR_VERSION;
    return hv_host.HvSetRcvryXattr(xfpath, xattr);
}

int hv_rcvry_copy_xattr(const char *dstfile, const char *srcfile)
{
    hv_rcvry_xattr_t *x = nullptr;
    int rc = hv_rcvry_get_xattr(srcfile, &x);
    if (rc != 0)
        return rc;
    rc = hv_rcvry_set_xattr(dstfile, x);
    hv_rcvry_free_xattr(x);
    return rc;
}

void hv_rcvry_free_xattr(hv_rcvry_xattr_t *xattr)
{
    if (!xattr)
        return;
    // The path must come from malloc or strdup, and the record must already be off its list.
    free(xattr->rcvry_path);
    free(xattr);
}

int hv_rcvry_validate_xattr(hv_rcvry_xattr_t * /*xattr*/) { return 0; }

void hv_rcvry_list_init(hv_rcvry_xattrhd_t *head)
{
    head->rcvry_list.init();
    head->rcvry_cnt = 0;
}

void hv_rcvry_add_xattr(hv_rcvry_xattrhd_t *head, hv_rcvry_xattr_t *xattr)
{
    // The list takes ownership. Paths are not checked for duplicates; a lookup returns the one
    // added first.
    head->rcvry_list.push_back(xattr);
    head->rcvry_cnt++;
}

hv_rcvry_xattr_t *hv_rcvry_find_xattr_bypath(hv_rcvry_xattrhd_t *head, const char *path)
{
    // Letter case is ignored, and records without a path are skipped.
    for (hv_rcvry_xattr_t &x : head->rcvry_list)
        if (x.rcvry_path && ov_utf8_strcasecmp(x.rcvry_path, path) == 0)
            return &x;
    return nullptr;
}

int hv_rcvry_update_xattr_bypath(int rnkind, hv_rcvry_xattrhd_t *head, const char *opath,
                                 const char *npath, const cfs_id_t *dpfidp, const cfs_id_t *dgid,
                                 ov_u32 dpstate, ov_u64 txnoid)
{
    hv_rcvry_xattr_t *x = hv_rcvry_find_xattr_bypath(head, opath);
    if (!x)
        return ENOENT;
    // Copied before anything changes, so ENOMEM leaves the record intact and npath may even point
    // into the old path.
    char *np = strdup(npath);
    if (!np)
        return ENOMEM;
    free(x->rcvry_path);
    x->rcvry_path = np;
    if (rnkind == 4 || rnkind == 5) {
        // The order matters: with gid A and dgid B, the record ends with sgid A and gid B. Other
        // kinds leave these fields alone and do not read dgid.
        hv_cfs_id_copy(&x->rcvry_sgid, &x->rcvry_gid);
        hv_cfs_id_copy(&x->rcvry_gid, dgid);
        x->rcvry_otxid = txnoid;
    }
    hv_cfs_id_copy(&x->rcvry_pfid, dpfidp);
    x->rcvry_pfstate = dpstate;
    return 0;
}

void hv_rcvry_remove_xattr(hv_rcvry_xattrhd_t *head, hv_rcvry_xattr_t *xattr)
{
    // Unlinked before it is freed, as the links lie inside the record. It must be on this head's
    // list, because the count drops regardless.
    hv_rcvry_ring_t::remove(xattr);
    head->rcvry_cnt--;
    hv_rcvry_free_xattr(xattr);
}

int hv_rcvry_remove_xattr_bypath(hv_rcvry_xattrhd_t *head, const char *path)
{
    hv_rcvry_xattr_t *x = hv_rcvry_find_xattr_bypath(head, path);
    if (!x)
        return ENOENT;
    hv_rcvry_remove_xattr(head, x);
    return 0;
}

void hv_rcvry_list_free(hv_rcvry_xattrhd_t *head)
{
    while (hv_rcvry_xattr_t *x = head->rcvry_list.front())
        hv_rcvry_remove_xattr(head, x);
}
