/*
 * Carries the creation of a local folder through the steps of a log write, with the state kept in
 * the hv_cdlog_t behind the log's private record. Precommit builds the new folder buffer, locks
 * the parent and checks that the name is free; the length and format steps size and fill the log
 * record; postcommit makes the folder visible and hands the move-in record to the parent and the
 * transaction. The parent's lock is kept from precommit until the unlock step. Undo is for a
 * create that never reached postcommit, and must come before deinit, which clears the buffer
 * pointer without freeing it.
 */
#include "hv_cdlog.h"

#include <cerrno>
#include <cstring>

#include "hv_fbinsert.h"
#include "hv_mimo.h"
#include "hv_nsop.h"
#include "hv_stat.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

// "/a/b" gives "b"; a path without a slash is returned whole. The result points into path.
const char *last_component(const char *path)
{
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

void copy_ts(hv_log_ts_t *dst, const ov_timespec &src)
{
    dst->tv_sec = src.tv_sec;
    dst->tv_nsec = src.tv_nsec;
}

}  // namespace

// On failure nothing stays behind: the new buffer is freed, the lock record is zeroed and cd_nfb
// is not set, so the unlock step finds nothing to release and undo has nothing of this call's to
// free.
int hv_log_precommit_create_folder(hv_logpriv_t *priv)
{
    hv_cdlog_t *cd = hv_cdlog_of(priv);
    ov_timespec now;
    ov_clock_gettime(CLOCK_REALTIME, &now);
    const char *name = last_component(cd->cd_paths.hvp_orig);
    hv_fbuf_t *nfb = hv_fbnew(name, &cd->cd_nfbi.fbin_fid, nullptr, cd->cd_nfbi.fbin_inode, 1024,
                              &now, nullptr, &now, HV_FB_LOCAL);
    if (nfb == nullptr) {
        OV_ERROR(ENOMEM, "%s - new fbuf allocation failure", __func__);
        return ENOMEM;
    }
    // Whatever the reason for the failure, the caller sees ENOENT.
    if (hv_mkdir_lock_bypath(nfb, cd->cd_paths.hvp_canon, &cd->cd_mkdlk, __FILE_NAME__, __LINE__) !=
        0) {
        hv_free_fbuf(nfb);
        memset(&cd->cd_mkdlk, 0, sizeof(cd->cd_mkdlk));
        return ENOENT;
    }
    hv_fbuf_t *pfb = cd->cd_mkdlk.mkd_pfb;
    // The lookup fills a record of its own: the move-in record stays as the
    // operation made it.
    cfs_path_t found{};
    hv_mimo_t rec{};
    hv_mimo_make(&rec, &found);
    // Here ENOENT is the wanted answer, as it means the name is free. A successful lookup is
    // turned into an error: EISDIR when a folder has the name, ENOTDIR when something else has it.
    int rc = hv_stat(pfb, cd->cd_paths.hvp_canon, &rec, nullptr, cd->cd_type == HV_NSOP_VFS);
    if (rc == 0)
        rc = (found.mp_flags & HV_CFP_DIR) ? EISDIR : ENOTDIR;
    else if (rc == ENOENT)
        rc = 0;
    if (rc != 0) {
        OV_ERROR(rc, "%s - hv_stat(%s) failed", __func__, cd->cd_paths.hvp_canon);
        hv_mkdir_unlock(&cd->cd_mkdlk);
        memset(&cd->cd_mkdlk, 0, sizeof(cd->cd_mkdlk));
        hv_free_fbuf(nfb);
        return rc;
    }
    if (cd->cd_paths.hvp_istmp)
        cd->cd_mvin->m_flags |= HV_MIMO_TMPFILE;
    hv_fbuf_set_parent(nfb, pfb);
    nfb->fb_perms = cd->cd_nfbi.fbin_perms;
    cd->cd_nfb = nfb;
    cd->cd_pfb = pfb;
    return 0;
}

// The header count is worked out from the payload length alone, while the returned length includes
// the create header.
ov_size hv_log_len_create_folder(hv_log_typhdr_t *typhdr, ov_size len, ov_size sectsz)
{
    typhdr->typ_hdrsz = sizeof(hv_log_cdhdr_t);
    typhdr->typ_nhdr = hv_log_calc_ntyphdr(len, sizeof(hv_log_cdhdr_t), sectsz);
    return len + sizeof(hv_log_cdhdr_t);
}

void hv_log_format_create_folder(hv_logpriv_t *priv, ov_u8 *buf)
{
    hv_cdlog_t *cd = hv_cdlog_of(priv);
    const hv_mimo_t *m = cd->cd_mvin;
    const cfs_path_t *c = m->m_cfp;
    const char *path = cd->cd_paths.hvp_orig;
    // Counts the terminating NUL, which is written too: "/a/b" takes 5 bytes. buf must hold the
    // header plus this many bytes.
    const ov_size plen = strlen(path) + 1;
    hv_log_cdhdr_t h{};
    h.cd_cmn.cmn_typ = priv->p_typ;
    h.cd_cmn.cmn_recver = HV_LOG_CD_VERSION;
    h.cd_cmn.cmn_origin = priv->p_origin;
    memcpy(h.cd_cmn.cmn_appname, priv->p_procname, HV_LOG_APPNAME_LEN);
    // The name was copied at fixed length and may fill the field, so the last byte is forced to
    // NUL.
    h.cd_cmn.cmn_appname[HV_LOG_APPNAME_LEN - 1] = '\0';
    h.cd_cmn.cmn_drvid = priv->p_drvid;
    h.cd_cmn.cmn_oi.oi_userid = c->mp_uid;
    memcpy(h.cd_cmn.cmn_oi.oi_username, c->mp_username, HV_LOG_USERNAME_LEN);
    h.cd_cmn.cmn_oi.oi_username[HV_LOG_USERNAME_LEN - 1] = '\0';
    hv_cftime_t ct;
    memcpy(&ct, &c->mp_cmtime, sizeof(ct));
    copy_ts(&h.cd_cmn.cmn_oi.oi_time, ct);
    h.cd_pfid = m->m_pfid;
    memcpy(&h.cd_fid, &c->mp_id, sizeof(h.cd_fid));
    h.cd_count = 1;
    h.cd_len = (ov_u32)plen;
    memcpy(buf, &h, sizeof(h));
    memcpy(buf + sizeof(h), path, plen);
}

void hv_log_postcommit_create_folder(hv_logpriv_t *priv)
{
    hv_cdlog_t *cd = hv_cdlog_of(priv);
    hv_txn_t *t = priv->p_txnp;
    hv_mimo_t *m = cd->cd_mvin;
    // Ownership passes to the parent's list and the transaction; clearing the field keeps deinit
    // from putting a record that is now in use there.
    cd->cd_mvin = nullptr;
    hv_fbuf_t *nfb = cd->cd_nfb;
    hv_fbuf_t *pfb = cd->cd_pfb;
    // The folder's transaction id is only ever raised, so an older transaction can't set it back.
    if (nfb->fb_cdtxid < t->tx_id)
        nfb->fb_cdtxid = t->tx_id;
    hv_fbadd(nfb, cd->cd_paths.hvp_canon, true);
    m->m_flags |= HV_MIMO_CREATE;
    m->m_utxid = t->tx_id;
    hv_mimo_add_mvin(pfb, m);
    t->tx_mvin = m;
    // The parent is changed under the lock taken in precommit, so this step must run before the
    // unlock step.
    pfb->fb_nlink++;
    char idt[HV_UUID_STRLEN + 1];
    OV_DEBUG(0, "Incremented nlink of %s:%s to %d", pfb->fb_path,
             hv_cfs_id_tostr(&pfb->fb_fid, idt), (int)pfb->fb_nlink);
    t->tx_mcount.fetch_add(1);
}

void hv_log_unlock_create_folder(hv_logpriv_t *priv)
{
    hv_cdlog_t *cd = hv_cdlog_of(priv);
    // A null parent means the lock was never taken or is already released, so a second call does
    // nothing.
    if (cd->cd_mkdlk.mkd_pfb == nullptr)
        return;
    hv_mkdir_unlock(&cd->cd_mkdlk);
    memset(&cd->cd_mkdlk, 0, sizeof(cd->cd_mkdlk));
}

void hv_log_deinit_create_folder(hv_logpriv_t *priv, void * /*p*/)
{
    hv_cdlog_t *cd = hv_cdlog_of(priv);
    hv_mimo_put(cd->cd_mvin);
    cd->cd_mvin = nullptr;
    hv_free_canon(&cd->cd_paths);
    cd->cd_pfb = nullptr;
    cd->cd_nfb = nullptr;
}

// Frees the buffer that precommit built. After postcommit that buffer is in the cache while cd_nfb
// still points to it, so this must not run then.
void hv_log_undo_create_folder(hv_logpriv_t *priv)
{
    hv_cdlog_t *cd = hv_cdlog_of(priv);
    if (cd->cd_nfb != nullptr)
        hv_free_fbuf(cd->cd_nfb);
    cd->cd_nfb = nullptr;
}
