// The pieces the delete and rename rows share (hv_nslog_int.h).
#include <cstring>

#include "hv_mimo.h"
#include "hv_nslog_int.h"
#include "ov_logging_common.h"
#include "ov_utf8.h"

// Builds log record headers from the operation's context and a pending-change record's entry, then
// ties that record to both its folder buffer and its transaction. Nothing here returns an error,
// so the context's transaction and the record's entry must be set beforehand.
void hv_nslog_fill_cmn(hv_log_cmnhdr_t *cmn, const hv_logpriv_t *priv, const hv_mimo_t *m,
                       ov_u32 recver)
{
    const cfs_path_t *c = m->m_cfp;
    cmn->cmn_typ = priv->p_typ;
    cmn->cmn_recver = recver;
    cmn->cmn_origin = priv->p_origin;
    memcpy(cmn->cmn_appname, priv->p_procname, HV_LOG_APPNAME_LEN);
    cmn->cmn_appname[HV_LOG_APPNAME_LEN - 1] = '\0';
    cmn->cmn_drvid = priv->p_drvid;
    cmn->cmn_oi.oi_userid = c->mp_uid;
    memcpy(cmn->cmn_oi.oi_username, c->mp_username, HV_LOG_USERNAME_LEN);
    cmn->cmn_oi.oi_username[HV_LOG_USERNAME_LEN - 1] = '\0';
    hv_cftime_t ct;
    memcpy(&ct, &c->mp_cmtime, sizeof(ct));
    cmn->cmn_oi.oi_time.tv_sec = ct.tv_sec;
    cmn->cmn_oi.oi_time.tv_nsec = ct.tv_nsec;
}

void hv_nslog_publish(hv_logpriv_t *priv, hv_fbuf_t *fb, hv_mimo_t *m, ov_u32 flag, bool out)
{
    hv_txn_t *t = priv->p_txnp;
    // Flag and transaction id are stamped before the record joins the folder's list, so it is
    // never listed without them.
    m->m_flags |= flag;
    m->m_utxid = t->tx_id;
    if (out)
        hv_mimo_add_mvout(fb, m);
    else
        hv_mimo_add_mvin(fb, m);
    if (m->m_from != nullptr)
        m->m_from->m_flags |= HV_MIMO_SUPERSEDED;
    if (out)
        t->tx_mvout = m;
    else
        t->tx_mvin = m;
    m->m_cltxnp = t;
    // Counts one per published record: a move-out plus a move-in adds two.
    t->tx_mcount.fetch_add(1);
}

const char *hv_nslog_base(const char *path)
{
    // "/a/b.txt" gives "b.txt", a path without a slash comes back whole, and "/a/" gives an empty
    // string. The result points into `path`.
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

void hv_nslog_set_name(hv_mimo_t *m, const char *name)
{
    cfs_path_t *c = m->m_cfp;
    // Comparing first keeps a record no longer than its fixed part from yielding a wrapped size;
    // its name then stays untouched.
    ov_size room = c->mp_reclen > HV_CFP_FIXED ? c->mp_reclen - HV_CFP_FIXED : 0;
    if (room > 0)
        ov_utf8_copy_cut(c->mp_name, name, room);
}

void hv_nslog_nlink(hv_fbuf_t *fb, int delta)
{
    char id[40];
    hv_cfs_id_tostr(&fb->fb_fid, id);
    fb->fb_nlink += delta;
    if (delta < 0)
        OV_DEBUG(0, "Decremented nlink of %s:%s to %d", fb->fb_path, id, (int)fb->fb_nlink);
    else
        OV_DEBUG(0, "Incremented nlink of %s:%s to %d", fb->fb_path, id, (int)fb->fb_nlink);
}
