// The user-log steps of deletes (rows 3 and 4 of the operation table). A
// deleted file only leaves a move-out record in its folder; a deleted folder
// is moved into the purgatory by the operation while the rename lock taken
// here holds the folder, its parent and the purgatory folder.
#include <cerrno>
#include <cstring>

#include "hv_ctx.h"
#include "hv_datadel.h"
#include "hv_gfl.h"
#include "hv_mimo.h"
#include "hv_nslog_int.h"
#include "hv_stat.h"
#include "ov_fault.h"
#include "ov_logging_common.h"

namespace {

constexpr ov_u32 CTYP_FULL = 3;

bool deleted(const hv_fbuf_t *fb)
{
    return ((fb->fb_flags.load() | fb->fb_hflags) & HV_FB_DELETED);
}

}  // namespace

// ---- delete file ----

int hv_log_precommit_delete_file(hv_logpriv_t *priv)
{
    hv_dflog_t *df = hv_dflog_of(priv);
    hv_fbuf_t *pfb = hv_getpfb_bypath(df->df_paths.hvp_canon, __FILE_NAME__, __LINE__);
    if (pfb == nullptr) {
        OV_ERROR(ENOENT, "%s - parent fbuf not found", __func__);
        return ENOENT;
    }
    if (deleted(pfb)) {
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
        return ENOENT;
    }
    hv_mimo_t *m = df->df_mvout;
    int rc = hv_stat(pfb, df->df_paths.hvp_canon, m, nullptr, df->df_type == HV_NSOP_VFS);
    if (rc != 0) {
        OV_ERROR(rc, "%s - hv_stat() failed", __func__);
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
        return rc;
    }
    hv_gbuf_t *gb = nullptr;
    if (df->df_type == HV_NSOP_VFS) {
        // By its id under the parent this thread holds: the lookup by path
        // would take the parent again.
        cfs_id_t gid;
        memcpy(&gid, &m->m_cfp->mp_id, sizeof(gid));
        gb = hv_getgb_bygid(&gid, pfb, 0, HV_LK_HELD, __FILE_NAME__, __LINE__);
        if (gb == nullptr) {
            OV_ERROR(ENOENT, "get gbuf bypath failed for %s", df->df_paths.hvp_canon);
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
            return ENOENT;
        }
        ov_u32 gf = gb->gb_flags.load();
        if (gf & HV_GB_CLONE_PARTIAL)
            m->m_ctyp = 1;
        else if ((gf & HV_GB_CLONE_KIND) && (gf & HV_GB_BMHDL))
            m->m_ctyp = 2;
        else
            m->m_ctyp = CTYP_FULL;
    } else {
        m->m_ctyp = CTYP_FULL;
        // A file buffer may outlive every open of the file (its cloud lock
        // on its way back, a pushed upload's hold): deleted by another
        // path, the file takes it along as a client's delete does. Left
        // unmarked it stays found by the name, and a file a client makes
        // there later meets it as a second buffer for one name.
        cfs_id_t gid;
        memcpy(&gid, &m->m_cfp->mp_id, sizeof(gid));
        gb = hv_getgb_bygid(&gid, pfb, 0, HV_LK_HELD, __FILE_NAME__, __LINE__);
    }
    hv_nslog_set_name(m, hv_nslog_base(df->df_paths.hvp_orig));
    df->df_pfb = pfb;
    df->df_gb = gb;
    return 0;
}

ov_size hv_log_len_delete_file(hv_log_typhdr_t *typhdr, ov_size len, ov_size sectsz)
{
    typhdr->typ_hdrsz = HV_LOG_DF_HDRSZ;
    typhdr->typ_nhdr = hv_log_calc_ntyphdr(len, HV_LOG_DF_HDRSZ, sectsz);
    return len + HV_LOG_DF_HDRSZ;
}

void hv_log_format_delete_file(hv_logpriv_t *priv, ov_u8 *buf)
{
    hv_dflog_t *df = hv_dflog_of(priv);
    const hv_mimo_t *m = df->df_mvout;
    const cfs_path_t *c = m->m_cfp;
    const char *path = df->df_paths.hvp_orig;
    const ov_size plen = strlen(path) + 1;
    hv_log_dfhdr_t h{};
    hv_nslog_fill_cmn(&h.df_cmn, priv, m, HV_LOG_DF_VERSION);
    h.df_pfid = m->m_pfid;
    memcpy(&h.df_gid, &c->mp_id, sizeof(h.df_gid));
    memcpy(&h.df_eid, &c->mp_rev, sizeof(h.df_eid));
    h.df_altgid = m->m_altgid;
    h.df_alteid = m->m_alteid;
    h.df_altsize = m->m_altsize;
    memcpy(&h.df_sha512, &c->mp_checksum.ck_sha512, sizeof(h.df_sha512));
    h.df_size = c->mp_size;
    h.df_state = m->m_state;
    h.df_ctyp = (ov_u8)m->m_ctyp;
    h.df_len = (ov_u32)plen;
    memcpy(&h.df_lktoken, m->m_ltk, sizeof(h.df_lktoken));
    static_assert(sizeof(h) == HV_LOG_DF_HDRSZ);
    memcpy(buf, &h, sizeof(h));
    memcpy(buf + sizeof(h), path, plen);
}

void hv_log_postcommit_delete_file(hv_logpriv_t *priv)
{
    hv_dflog_t *df = hv_dflog_of(priv);
    hv_mimo_t *m = df->df_mvout;
    df->df_mvout = nullptr;
    hv_nslog_publish(priv, df->df_pfb, m, HV_MIMO_DELETE, true);
    if (hv_gbuf_t *gb = df->df_gb) {
        gb->gb_flags.fetch_or(HV_GB_DELETED);
        (void)OV_CRASH_POINT(HV_CP_DF_SMB_KEPT);
        // The SMB copy of a deleted file has no reader left to serve.
        int rc = hv_smbtransient_del_file(&gb->gb_gid, &gb->gb_eid);
        if (rc != 0 && rc != ENOENT)
            OV_ERROR(rc, "Failed to remove the smbtransient copy of %s", df->df_paths.hvp_canon);
        if (gb->gb_smbreaders + gb->gb_smbwriters == 0)
            hv_gfl_pref_assign_task(gb, 3, hv_gctx->hvt_seqno.load());
    }
}

void hv_log_unlock_delete_file(hv_logpriv_t *priv)
{
    hv_dflog_t *df = hv_dflog_of(priv);
    if (df->df_gb != nullptr) {
        hv_putgb(df->df_gb, __FILE_NAME__, __LINE__);
        df->df_gb = nullptr;
    }
    if (df->df_pfb != nullptr) {
        hv_putfb(df->df_pfb, __FILE_NAME__, __LINE__);
        df->df_pfb = nullptr;
    }
}

void hv_log_deinit_delete_file(hv_logpriv_t *priv, void * /*p*/)
{
    hv_dflog_t *df = hv_dflog_of(priv);
    hv_mimo_put(df->df_mvout);
    df->df_mvout = nullptr;
    hv_free_canon(&df->df_paths);
}

// ---- delete folder ----

int hv_log_precommit_delete_folder(hv_logpriv_t *priv)
{
    hv_ddlog_t *dd = hv_ddlog_of(priv);
    hv_rename_lock_t *lk = &dd->dd_renlk;
    int rc =
        hv_rename_lock_bypath(dd->dd_paths.hvp_canon, nullptr, true, lk, __FILE_NAME__, __LINE__);
    if (rc != 0) {
        memset(lk, 0, sizeof(*lk));
        return rc;
    }
    hv_mimo_t *m = dd->dd_mvout;
    hv_fbuf_t *fb = lk->re_fb;
    if (fb->fb_parent != lk->re_spfb) {
        rc = ENOENT;
        OV_ERROR(rc, "%s - folder moved", __func__);
    } else if ((fb->fb_flags.load() | fb->fb_hflags) & HV_FB_REINCARNATING) {
        rc = EAGAIN;
        OV_ERROR(rc, "%s - folder under reincarnation", __func__);
    } else if ((rc = hv_stat(lk->re_spfb, dd->dd_paths.hvp_canon, m, nullptr,
                             dd->dd_type == HV_NSOP_VFS)) != 0) {
        OV_ERROR(rc, "%s - hv_stat() failed", __func__);
    } else {
        if (dd->dd_paths.hvp_istmp)
            m->m_flags |= HV_MIMO_TMPFILE;
        hv_nslog_set_name(m, hv_nslog_base(dd->dd_paths.hvp_orig));
        // The name now belongs to another folder than the one locked.
        if (m->m_state == HV_MSTATE_DCFS && memcmp(&m->m_cfp->mp_id, &fb->fb_fid, 16) != 0)
            rc = ENOENT;
    }
    if (rc != 0) {
        hv_rename_unlock(lk);
        memset(lk, 0, sizeof(*lk));
        return rc;
    }
    return 0;
}

ov_size hv_log_len_delete_folder(hv_log_typhdr_t *typhdr, ov_size len, ov_size sectsz)
{
    typhdr->typ_hdrsz = HV_LOG_DD_HDRSZ;
    typhdr->typ_nhdr = hv_log_calc_ntyphdr(len, HV_LOG_DD_HDRSZ, sectsz);
    return len + HV_LOG_DD_HDRSZ;
}

void hv_log_format_delete_folder(hv_logpriv_t *priv, ov_u8 *buf)
{
    hv_ddlog_t *dd = hv_ddlog_of(priv);
    const hv_mimo_t *m = dd->dd_mvout;
    const char *path = dd->dd_paths.hvp_orig;
    const ov_size plen = strlen(path) + 1;
    hv_log_ddhdr_t h{};
    hv_nslog_fill_cmn(&h.dd_cmn, priv, m, HV_LOG_DD_VERSION);
    // Folder deletes were always journalled without their origin; readers
    // and the replay know them by that.
    h.dd_cmn.cmn_origin = 0;
    h.dd_pfid = m->m_pfid;
    memcpy(&h.dd_fid, &m->m_cfp->mp_id, sizeof(h.dd_fid));
    h.dd_state = m->m_state;
    h.dd_len = (ov_u32)plen;
    static_assert(sizeof(h) == HV_LOG_DD_HDRSZ);
    memcpy(buf, &h, sizeof(h));
    memcpy(buf + sizeof(h), path, plen);
}

void hv_log_postcommit_delete_folder(hv_logpriv_t *priv)
{
    hv_ddlog_t *dd = hv_ddlog_of(priv);
    hv_rename_lock_t *lk = &dd->dd_renlk;
    hv_mimo_t *m = dd->dd_mvout;
    dd->dd_mvout = nullptr;
    hv_fbuf_t *pfb = lk->re_spfb;
    hv_nslog_publish(priv, pfb, m, HV_MIMO_DELETE, true);
    const ov_u64 txid = priv->p_txnp->tx_id;
    if (pfb->fb_sddtxid < txid) {
        pfb->fb_sddtxid = txid;
        char id[40];
        OV_DEBUG(0, "Set fb_sddtxid of %s:%s to %llu", pfb->fb_path,
                 hv_cfs_id_tostr(&pfb->fb_fid, id), (unsigned long long)txid);
    }
    hv_nslog_nlink(pfb, -1);
    hv_nslog_nlink(lk->re_dpfb, 1);
}

void hv_log_unlock_delete_folder(hv_logpriv_t *priv)
{
    hv_ddlog_t *dd = hv_ddlog_of(priv);
    // A record that was never taken, or was given back, is all zero.
    if (dd->dd_renlk.re_spfb != nullptr) {
        hv_rename_unlock(&dd->dd_renlk);
        memset(&dd->dd_renlk, 0, sizeof(dd->dd_renlk));
    }
}

void hv_log_deinit_delete_folder(hv_logpriv_t *priv, void * /*p*/)
{
    hv_ddlog_t *dd = hv_ddlog_of(priv);
    hv_mimo_put(dd->dd_mvout);
    dd->dd_mvout = nullptr;
    hv_free_canon(&dd->dd_paths);
}
