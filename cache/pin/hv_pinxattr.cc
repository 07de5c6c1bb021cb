// The pin record of a folder: which session walked it, for whom, when its
// walk began and when its subtree was done; a root's record also keeps the
// root's criteria and the statistics of its last walk. The record lives on
// the folder's buffer and the host stores it with the folder's directory in
// the metadata area.
#include <cerrno>
#include <cstring>

#include "hv_ctx.h"
#include "hv_host.h"
#include "hv_jwrite.h"
#include "hv_pin.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

// The metadata area's directory followed by the canonical path; null (12
// logged) when it cannot be allocated.
char *xfpath(const char *canon)
{
    const char *md = hv_gctx->hvt_mdfs ? hv_gctx->hvt_mdfs : "";
    const ov_size mdlen = strlen(md);
    auto *p = (char *)ov_malloc(mdlen + 5001);
    if (!p) {
        OV_ERROR(ENOMEM, "Failed to allocate memory for xfpath");
        return nullptr;
    }
    snprintf(p, mdlen + 5001, "%s%s", md, canon);
    return p;
}

void now_vtime(hv_pinvtime_t *vt)
{
    ov_timespec now;
    ov_clock_gettime(CLOCK_REALTIME, &now);
    vt->vt_ts = now;
    vt->vt_txid = hv_pin_youngest_txid();
}

}  // namespace

ov_u64 hv_pin_youngest_txid(void)
{
    ov_u64 y = 0;
    if (hv_gctx)
        hv_journal_get_ytxids(hv_gctx->hvt_logs[0], &y, nullptr);
    return y;
}

int hv_pin_get_xattr(const char *canon, hv_pinxattr_t *pxa)
{
    hv_pinrdata_t *rd = pxa->pin_rdata;
    memset(pxa, 0, sizeof(*pxa));
    pxa->pin_rdata = rd;
    if (rd)
        memset(rd, 0, sizeof(*rd));
    char *p = xfpath(canon);
    if (!p)
        return ENOMEM;
    int rc = hv_host.HvGetPinXattr(p, pxa);
    if (rc != 0)
        OV_ERROR(rc, "Failed to get pin xattr for path %s.", p);
    ov_free(p);
    return rc;
}

int hv_pin_set_xattr(const char *canon, hv_pinxattr_t *pxa)
{
    char *p = xfpath(canon);
    if (!p)
        return ENOMEM;
    int rc = hv_host.HvSetPinXattr(p, pxa);
    ov_free(p);
    return rc;
}

int hv_pin_mark_begin_postorder(hv_fbuf_t *fb, hv_pinxattr_t *pxa, const char *canon, ov_u64 uid,
                                ov_u64 pseq, ov_u16 ptyp, ov_u64 magic)
{
    // The record keeps its old contents when the store fails, so that the
    // buffer's copy and the stored one never disagree.
    hv_pinxattr_t saved = *pxa;
    pxa->pin_xhdr.xa_ver = 1;
    pxa->pin_xhdr.pad = 0;
    pxa->pin_magic = magic;
    pxa->pin_userid = uid;
    pxa->pin_type = (ov_u16)(ptyp & 0xff);
    pxa->pin_pseq = pseq;
    now_vtime(&pxa->pin_begin);
    int rc = hv_pin_set_xattr(canon, pxa);
    if (rc != 0) {
        OV_ERROR(rc, "Setting xattr to mark beginnning of post-order traversal on %s failed.",
                 canon);
        *pxa = saved;
        return rc;
    }
    if (fb->fb_pinxattr != pxa) {
        hv_pin_free_xattr(fb->fb_pinxattr);
        fb->fb_pinxattr = pxa;
    }
    return 0;
}

// A buffer that was evicted and loaded again since its begin mark has lost
// its record: the stored one is read back and attached. ENOENT (warned) when
// the host has none.
static int reattach_xattr(hv_fbuf_t *fb, const char *canon)
{
    if (fb->fb_pinxattr)
        return 0;
    hv_pinxattr_t *pxa = hv_pin_alloc_xattr(true);
    if (!pxa)
        return ENOMEM;
    int rc = hv_pin_get_xattr(canon, pxa);
    if (rc != 0) {
        hv_pin_free_xattr(pxa);
        if (rc == ENODATA) {
            char idt[HV_UUID_STRLEN + 1];
            OV_WARN("Pin walk of folder %s:%s cannot mark end of post-order",
                    hv_cfs_id_tostr(&fb->fb_fid, idt), canon);
            return ENOENT;
        }
        return rc;
    }
    if (pxa->pin_magic != HV_PIN_MAGIC_ROOT) {
        ov_free_safe(pxa->pin_rdata);
        pxa->pin_rdata = nullptr;
    }
    fb->fb_pinxattr = pxa;
    return 0;
}

int hv_pin_mark_end_postorder(hv_fbuf_t *fb, const char *canon, ov_u64 pseq,
                              const hv_pwstat_t *stat)
{
    int rc = reattach_xattr(fb, canon);
    if (rc != 0)
        return rc;
    hv_pinxattr_t *pxa = fb->fb_pinxattr;
    pxa->pin_pseq = pseq;
    now_vtime(&pxa->pin_end);
    if (stat && pxa->pin_rdata) {
        hv_pinstats_t &ps = pxa->pin_rdata->pr_stat;
        ps.ps_nfiles = hv_pws_get(stat->pws_nfile);
        ps.ps_datasz = hv_pws_get(stat->pws_datasz);
        ps.ps_fnfiles = hv_pws_get(stat->pws_fnfile);
        ps.ps_fdatasz = hv_pws_get(stat->pws_fdatasz);
    }
    rc = hv_pin_set_xattr(canon, pxa);
    if (rc != 0)
        OV_ERROR(rc, "Setting xattr to mark end of post-order traversal on %s failed.", canon);
    return rc;
}

int hv_pin_store_stats(hv_fbuf_t *fb, const char *canon, const hv_pwstat_t *stat)
{
    int rc = reattach_xattr(fb, canon);
    if (rc != 0)
        return rc;
    hv_pinxattr_t *pxa = fb->fb_pinxattr;
    if (pxa->pin_rdata) {
        hv_pinstats_t &ps = pxa->pin_rdata->pr_stat;
        ps.ps_nfiles = hv_pws_get(stat->pws_nfile);
        ps.ps_datasz = hv_pws_get(stat->pws_datasz);
        ps.ps_fnfiles = hv_pws_get(stat->pws_fnfile);
        ps.ps_fdatasz = hv_pws_get(stat->pws_fdatasz);
    }
    return hv_pin_set_xattr(canon, pxa);
}

void hv_pin_validate_xattr(hv_fbuf_t *fb)
{
    const hv_pinxattr_t *pxa = fb->fb_pinxattr;
    OV_ASSERT(pxa);
    const ov_u64 y = hv_pin_youngest_txid();
    OV_ASSERT(pxa->pin_xhdr.xa_ver == 1);
    OV_ASSERT(pxa->pin_magic == HV_PIN_MAGIC_ROOT || pxa->pin_magic == HV_PIN_MAGIC_INNO);
    OV_ASSERT(pxa->pin_userid > 0);
    OV_ASSERT(pxa->pin_begin.vt_txid == 0 || pxa->pin_begin.vt_txid <= y);
    OV_ASSERT(pxa->pin_end.vt_txid == 0 || pxa->pin_end.vt_txid <= y);
}
