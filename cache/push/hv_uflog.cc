// The user-log steps of the four upload types (rows 1, 10, 11 and 12 of the
// operation table): the parent folder and the name are checked and held by
// precommit, the record is sized and written, postcommit hands the move-in
// record to the folder and the transaction, unlock settles the SMB file
// buffer and lets the folder go.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hv_datafs_common.h"
#include "hv_bmap_region.h"
#include "hv_gbupdt.h"
#include "hv_mimo.h"
#include "hv_push.h"
#include "hv_rcvry.h"
#include "hv_stat.h"
#include "ov_logging_common.h"
#include "ov_sys.h"
#include "ov_utf8.h"

namespace {

// The limit counts the terminating null, so a relative path of up to 383 bytes fits.
constexpr ov_size RCVRY_PATH_MAX = 384;

// The result points into the argument and lives only as long as it does: "/a/b.txt" gives "b.txt",
// a path without a slash comes back whole, and one that ends in a slash gives an empty string.
const char *last_component(const char *path)
{
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

// What a failed precommit gives back: the file buffer, the parent and the
// lookup copy; the context then holds nothing.
void release_all(hv_uflog_t *uf, hv_mimo_t *copy)
{
    if (uf->uf_gb) {
        hv_putgb(uf->uf_gb, __FILE_NAME__, __LINE__);
        uf->uf_gb = nullptr;
    }
    if (uf->uf_pfb) {
        hv_putfb(uf->uf_pfb, __FILE_NAME__, __LINE__);
        uf->uf_pfb = nullptr;
    }
    // The copy is null when precommit could not make the duplicate. The move-in record itself is
    // not released here; it stays in the context until deinit puts it.
    hv_mimo_put(copy);
}

// This holds only while the SMB kinds are numbered in one unbroken run from HV_SMB_CREATE to
// HV_SMB_UPDATE; a kind inserted between them counts as SMB.
bool is_smb(int kind) { return kind >= HV_SMB_CREATE && kind <= HV_SMB_UPDATE; }

void copy_ts(hv_log_ts_t *dst, const ov_timespec &src)
{
    dst->tv_sec = src.tv_sec;
    dst->tv_nsec = src.tv_nsec;
}

// The SMB-transient path of a data file, for the FATAL lines.
std::string smbtrans_path(const char *dpath)
{
    return std::string(hv_gctx->hvt_smbtransient) + "/" + dpath;
}

// A failed create, or a success, while the file is still open for reading:
// the staged data file names the new version and the buffer takes its ids.
void settle_open_file(hv_logpriv_t *priv, hv_uflog_t *uf, hv_gbuf_t *gb)
{
    char dp[HV_DATAPATH_BUFSZ];
    std::string full = smbtrans_path(hv_datapath(dp, &uf->uf_gid, &uf->uf_eid));
    hv_rcvry_xattr_t *x = nullptr;
    if (hv_rcvry_get_xattr(full.c_str(), &x) != 0)
        OV_FATAL(EIO, "Failed to get rcvry xattr of file %s", full.c_str());
    // Both the current and the previous version become uf_eid, so the attribute no longer names an
    // older version as predecessor.
    x->rcvry_eid = uf->uf_eid;
    x->rcvry_pveid = uf->uf_eid;
    int rc = hv_rcvry_set_xattr(full.c_str(), x);
    hv_rcvry_free_xattr(x);
    if (rc != 0)
        OV_FATAL(rc, "Failed to set rcvry xattr of file %s", full.c_str());
    // The two vain record types leave the buffer's bitmap region as it is; for the others it is
    // reset when the buffer has a bitmap handle.
    bool vain = priv->p_typ == HV_LOG_UPLOAD_FILE_VAIN || priv->p_typ == HV_LOG_DUPLOAD_FILE_VAIN;
    if ((gb->gb_flags.load() & HV_GB_BMHDL) && !vain &&
        (rc = hv_bmap_reset_dregion(gb->gb_bmhdl, 0, 0)) != 0)
        OV_FATAL(rc, "Failed to reset DMAP of file %s", full.c_str());
    // The reference passed in ends here, so gb must not be touched below. The update finds its
    // buffer through the ids and the parent, and reaches it as lk.gbu_curgb.
    hv_putgb(gb, __FILE_NAME__, __LINE__);
    hv_gbupdt_args_t a{};
    a.gbua_spfb = uf->uf_pfb;
    a.gbua_curgid = &uf->uf_gid;
    // Current and new gid are the same: only the version id changes, under an unchanged file
    // identity.
    a.gbua_newgid = &uf->uf_gid;
    a.gbua_neweid = &uf->uf_eid;
    a.gbua_newpath = uf->uf_paths.hvp_orig;
    a.gbua_seqno = hv_gctx->hvt_seqno.load();
    a.gbua_ctx = 1;
    hv_gbupdt_lock_t lk{};
    rc = hv_gb_update_lock(&lk, &a, __FILE_NAME__, __LINE__);
    if (rc != 0)
        OV_FATAL(rc, "Failed to lock gbuf of file %s for its new ids", full.c_str());
    rc = hv_gb_update_ids(&lk, &uf->uf_gid, &uf->uf_eid, uf->uf_paths.hvp_orig, 2);
    if (rc != 0)
        OV_FATAL(rc, "Failed to update ids of gbuf of file %s", full.c_str());
    // Its upload is journalled: a later close finds the clone clean, as a
    // buffer nobody held open any more would be.
    lk.gbu_curgb->gb_flags.fetch_and(~HV_GB_UPLOAD_STARTED);
    // The flag above is changed through lk.gbu_curgb, so the update lock has to last until this
    // point.
    hv_gb_update_unlock(&lk);
}

}  // namespace

// Private part and upload context share one zeroed block, and p_typdt points into that same block,
// so the structure must not be copied by value. The zeroing matters: release, unlock and deinit
// take a null pointer to mean that nothing is held. Returns null when memory runs out.
hv_uflogpriv_t *hv_uflog_priv_alloc(void)
{
    auto *p = static_cast<hv_uflogpriv_t *>(calloc(1, sizeof(hv_uflogpriv_t)));
    if (p != nullptr)
        p->ufp_priv.p_typdt = &p->ufp_uf;
    return p;
}

// On 0 the parent is held in uf_pfb and, for the SMB kinds, the buffer in uf_gb, both until unlock
// gives them back. On an error the context holds neither, and the errno is the answer.
int hv_log_precommit_upload_file(hv_logpriv_t *priv)
{
    hv_uflog_t *uf = hv_uflog_of(priv);
    const int kind = uf->uf_type;
    hv_fbuf_t *pfb = hv_getpfb_bypath(uf->uf_paths.hvp_canon, __FILE_NAME__, __LINE__);
    if (pfb == nullptr) {
        OV_ERROR(ENOENT, "%s - parent fbuf not found", __func__);
        return ENOENT;
    }
    // The flags live in two fields; merging them lets one test find a bit in either.
    ov_u32 fl = pfb->fb_flags.load() | pfb->fb_hflags;
    // A deleted folder or one in purgatory refuses every kind, while an orphaned one refuses only
    // an update.
    if ((fl & (HV_FB_USER_DELETED | HV_FB_PURGATORY)) ||
        (kind == HV_SMB_UPDATE && (fl & HV_FB_ORPHANED))) {
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
        return ENOENT;
    }
    // From here on the parent belongs to the context, so later failures must leave through
    // release_all.
    uf->uf_pfb = pfb;
    hv_mimo_t *mvin = uf->uf_mvin;
    // The lookup gets a duplicate, so the upload's own record is not the one handed to hv_stat and
    // is changed only once the answer is known.
    hv_mimo_t *copy = hv_mimo_dup(mvin);
    if (copy == nullptr) {
        OV_ERROR(ENOMEM, "%s - failed to allocate lookup mimo", __func__);
        release_all(uf, nullptr);
        return ENOMEM;
    }
    copy->m_flags |= HV_MIMO_LOOKUP;
    int rc = hv_stat(pfb, uf->uf_paths.hvp_canon, copy, nullptr, kind != HV_REST_UPLOAD);
    // ENOENT is a good answer here: the name is free and the upload creates it.
    if (rc != 0 && rc != ENOENT) {
        OV_ERROR(rc, "%s - hv_stat() failed", __func__);
        release_all(uf, copy);
        return rc;
    }
    if (rc == ENOENT) {
        if (is_smb(kind)) {
            hv_gbuf_t *gb = nullptr;
            // An update's buffer exists already and its writer keeps it: a
            // hold here would outlive the writer's close and pin the buffer.
            rc = hv_sgetgb_bygid(&uf->uf_gid, &uf->uf_smbeid, pfb, &gb, uf->uf_paths.hvp_orig,
                                 kind != HV_SMB_UPDATE, uf->uf_seqno, __FILE_NAME__, __LINE__);
            if (rc != 0) {
                OV_ERROR(rc, "Failed to instantiate gbuf for path: %s, seqno: %llu",
                         uf->uf_paths.hvp_orig, (unsigned long long)uf->uf_seqno);
                release_all(uf, copy);
                return rc;
            }
            gb->gb_state = HV_GB_TRANSIENT;
            gb->gb_flags.fetch_or(HV_GB_CLONE_KIND);
            uf->uf_gb = gb;
            // Remembers whether a hold was asked for, so that unlock lowers gb_holdcnt only for
            // the kinds that raised it.
            uf->uf_gbhold = kind != HV_SMB_UPDATE;
        }
        mvin->m_ctyp = HV_LOG_CTYP_FULL;
        hv_mimo_put(copy);
        return 0;
    }
    // The name exists: the upload continues what the lookup found.
    hv_mimo_convert(mvin, copy);
    // An existing directory stops every kind. An existing file stops the create kinds: the
    // exclusive ones with EISDIR, the plain ones with EAGAIN. An update or a REST upload goes on.
    if (copy->m_cfp->mp_flags & HV_CFP_DIR)
        rc = EISDIR;
    else if (kind == HV_SMB_EXCL_CREATE || kind == HV_SMB_EXCL_CREATE_RDWR)
        rc = EISDIR;
    else if (kind == HV_SMB_CREATE || kind == HV_SMB_CREATE_RDWR)
        rc = EAGAIN;
    if (rc != 0) {
        release_all(uf, copy);
        return rc;
    }
    // Only these two states move to their updated counterparts; any other state found by the
    // lookup is kept.
    if (mvin->m_state == HV_MSTATE_DCFS)
        mvin->m_state = HV_MSTATE_UPDATED;
    else if (mvin->m_state == HV_MSTATE_LNS)
        mvin->m_state = HV_MSTATE_UPDATED_LNS;
    if (kind == HV_SMB_UPDATE) {
        hv_gbuf_t *gb =
            hv_getgb_bygid(&uf->uf_gid, pfb, uf->uf_seqno, HV_LK_HELD, __FILE_NAME__, __LINE__);
        OV_ASSERT(gb != nullptr);
        ov_u32 gf = gb->gb_flags.load();
        // The order decides: a partial clone gives 1 even if the other flags are set too.
        // HV_GB_CLONE_KIND together with HV_GB_BMHDL gives 2, and HV_GB_CLONE_KIND alone counts as
        // full content.
        if (gf & HV_GB_CLONE_PARTIAL)
            mvin->m_ctyp = 1;
        else if ((gf & HV_GB_CLONE_KIND) && (gf & HV_GB_BMHDL))
            mvin->m_ctyp = 2;
        else
            mvin->m_ctyp = HV_LOG_CTYP_FULL;
        gb->gb_state = mvin->m_state;
        // uf_gbhold is not set on this path, so unlock drops just the reference and leaves the
        // hold count alone.
        uf->uf_gb = gb;
        uf->uf_eid = gb->gb_eid;
    } else {
        mvin->m_ctyp = HV_LOG_CTYP_FULL;
    }
    cfs_path_t *c = mvin->m_cfp;
    // mp_reclen covers the fixed part plus the name, so a record of HV_CFP_FIXED + 16 leaves 16
    // bytes for it. Comparing first keeps the unsigned subtraction from wrapping on a shorter
    // record, which gets room 0 and keeps its name untouched.
    ov_size room = c->mp_reclen > HV_CFP_FIXED ? c->mp_reclen - HV_CFP_FIXED : 0;
    // The name takes the spelling of the original path, not the canonical one used for the lookup,
    // and is cut to the room the record already has.
    if (room > 0)
        ov_utf8_copy_cut(c->mp_name, last_component(uf->uf_paths.hvp_orig), room);
    mvin->m_flags |= HV_MIMO_EXISTING;
    mvin->m_pfid = pfb->fb_fid;
    hv_mimo_put(copy);
    return 0;
}

// The result is the payload length plus one fixed header: a payload of 100 bytes gives 100 +
// HV_LOG_UF_HDRSZ. The header count for the given sector size goes into typhdr.
ov_size hv_log_len_upload_file(hv_log_typhdr_t *typhdr, ov_size len, ov_size sectsz)
{
    typhdr->typ_hdrsz = HV_LOG_UF_HDRSZ;
    typhdr->typ_nhdr = hv_log_calc_ntyphdr(len, HV_LOG_UF_HDRSZ, sectsz);
    return len + HV_LOG_UF_HDRSZ;
}

// Writes the header and directly behind it the path, so buf must have room for
// sizeof(hv_log_ufhdr_t) plus the path with its null.
void hv_log_format_upload_file(hv_logpriv_t *priv, ov_u8 *buf)
{
    hv_uflog_t *uf = hv_uflog_of(priv);
    const hv_mimo_t *m = uf->uf_mvin;
    const cfs_path_t *c = m->m_cfp;
    const char *path = uf->uf_paths.hvp_orig;
    // The null is counted and written: "/a/b" is stored with uf_len 5.
    const ov_size plen = strlen(path) + 1;
    hv_log_ufhdr_t h{};
    h.uf_cmn.cmn_typ = priv->p_typ;
    h.uf_cmn.cmn_recver = HV_LOG_UF_VERSION;
    h.uf_cmn.cmn_origin = priv->p_origin;
    memcpy(h.uf_cmn.cmn_appname, priv->p_procname, HV_LOG_APPNAME_LEN);
    // memcpy takes the full field width, so a name that fills it would arrive without a
    // terminator; the last byte is given up for one. The user name below is treated the same way.
    h.uf_cmn.cmn_appname[HV_LOG_APPNAME_LEN - 1] = '\0';
    h.uf_cmn.cmn_drvid = priv->p_drvid;
    h.uf_cmn.cmn_oi.oi_userid = c->mp_uid;
    memcpy(h.uf_cmn.cmn_oi.oi_username, c->mp_username, HV_LOG_USERNAME_LEN);
    h.uf_cmn.cmn_oi.oi_username[HV_LOG_USERNAME_LEN - 1] = '\0';
    // The time is copied bytewise into a local before its fields are read, so its alignment inside
    // the path record does not matter.
    hv_cftime_t ct;
    memcpy(&ct, &c->mp_cmtime, sizeof(ct));
    copy_ts(&h.uf_cmn.cmn_oi.oi_time, ct);
    h.uf_pfid = m->m_pfid;
    memcpy(&h.uf_gid, &c->mp_id, sizeof(h.uf_gid));
    memcpy(&h.uf_eid, &c->mp_rev, sizeof(h.uf_eid));
    h.uf_altgid = m->m_altgid;
    h.uf_alteid = m->m_alteid;
    h.uf_altsize = m->m_altsize;
    memcpy(&h.uf_sha512, &c->mp_checksum.ck_sha512, sizeof(h.uf_sha512));
    h.uf_size = c->mp_size;
    h.uf_state = m->m_state;
    h.uf_ctyp = (ov_u8)m->m_ctyp;
    h.uf_len = (ov_u32)plen;
    h.uf_pveid = m->m_pveid;
    copy_ts(&h.uf_lmodtime, m->m_lmtime);
    memcpy(&h.uf_lktoken, m->m_ltk, sizeof(h.uf_lktoken));
    // The header is built in a local and copied, so buf needs no particular alignment.
    memcpy(buf, &h, sizeof(h));
    memcpy(buf + sizeof(h), path, plen);
}

void hv_log_postcommit_upload_file(hv_logpriv_t *priv)
{
    hv_uflog_t *uf = hv_uflog_of(priv);
    hv_txn_t *t = priv->p_txnp;
    hv_mimo_t *m = uf->uf_mvin;
    // Ownership leaves the context here. With the pointer cleared, deinit no longer puts the
    // record, and the recovery step finds it through tx_mvin instead.
    uf->uf_mvin = nullptr;
    m->m_flags |= HV_MIMO_CREATE;
    if (priv->p_typ == HV_LOG_UPLOAD_FILE_VAIN || priv->p_typ == HV_LOG_DUPLOAD_FILE_VAIN)
        m->m_flags |= HV_MIMO_VAIN;
    m->m_utxid = t->tx_id;
    // The flags and the transaction id are set before this call, so the folder never lists the
    // record without them.
    hv_mimo_add_mvin(uf->uf_pfb, m);
    if (m->m_from != nullptr)
        m->m_from->m_flags |= HV_MIMO_SUPERSEDED;
    // Record and transaction point at each other, and tx_mcount rises by one for this record.
    t->tx_mvin = m;
    m->m_cltxnp = t;
    t->tx_mcount.fetch_add(1);
    // An update gets here only with the buffer precommit found, and after its last SMB writer has
    // gone.
    if (uf->uf_type == HV_SMB_UPDATE)
        OV_ASSERT(uf->uf_gb != nullptr && uf->uf_gb->gb_smbwriters == 0);
}

// Runs after success and failure alike, with p_err telling them apart. The parent is let go last
// because settle_open_file still needs uf_pfb.
void hv_log_unlock_upload_file(hv_logpriv_t *priv)
{
    hv_uflog_t *uf = hv_uflog_of(priv);
    if (hv_gbuf_t *gb = uf->uf_gb) {
        const int kind = uf->uf_type;
        // Clearing the pointer first keeps a second call from dropping the same reference again.
        uf->uf_gb = nullptr;
        if (uf->uf_gbhold) {
            uf->uf_gbhold = false;
            OV_ASSERT(gb->gb_holdcnt > 0);
            gb->gb_holdcnt--;
            hv_dec_gmap_refcnt(&uf->uf_gid, uf->uf_seqno, __FILE_NAME__, __LINE__);
        }
        // The two create kinds named here settle the same way whether they failed or not; other
        // kinds come in only on success.
        if (priv->p_err == 0 || kind == HV_SMB_CREATE || kind == HV_SMB_EXCL_CREATE) {
            // With no reader and no read cache left, clearing the flag is enough; otherwise the
            // open buffer must be moved to the new version.
            if (gb->gb_smbreaders == 0 && gb->gb_rcachecnt == 0) {
                gb->gb_flags.fetch_and(~HV_GB_UPLOAD_STARTED);
                hv_putgb(gb, __FILE_NAME__, __LINE__);
            } else {
                settle_open_file(priv, uf, gb);
            }
        } else if (kind != HV_SMB_UPDATE) {
            // A failed read-write create renamed nothing in the SMB-transient
            // area: its clone is made there under the buffer's own version
            // (uf_smbeid), and only once its record is journalled, while
            // uf_eid names its version in the transient area. An undo would
            // look for a file that never was there and stop the engine over
            // an error the open answers.
            hv_putgb(gb, __FILE_NAME__, __LINE__);
        } else {
            // The failed update leaves the staged data under the version
            // the buffer still names.
            char from[HV_DATAPATH_BUFSZ], to[HV_DATAPATH_BUFSZ];
            // If the staged file is named by version E2 in uf_eid and the buffer still says E1, it
            // is renamed from E2 back to E1. Both paths are relative to hvt_smbtrans_fd and are
            // built while the reference on gb is still held.
            hv_datapath(from, &gb->gb_gid, &uf->uf_eid);
            hv_datapath(to, &gb->gb_gid, &gb->gb_eid);
            int fd = hv_gctx->hvt_smbtrans_fd;
            if (ov_renameat(fd, from, fd, to) != 0)
                OV_FATAL(errno, "Cannot undo the rename of smbtrans file from %s to %s",
                         smbtrans_path(from).c_str(), smbtrans_path(to).c_str());
            hv_putgb(gb, __FILE_NAME__, __LINE__);
        }
    }
    // The parent is null after a failed precommit, which has already released it.
    if (uf->uf_pfb != nullptr) {
        hv_putfb(uf->uf_pfb, __FILE_NAME__, __LINE__);
        uf->uf_pfb = nullptr;
    }
}

// After postcommit uf_mvin is null, so the record now owned by folder and transaction is left
// alone; before it, this drops the context's reference.
void hv_log_deinit_upload_file(hv_logpriv_t *priv, void * /*p*/)
{
    hv_uflog_t *uf = hv_uflog_of(priv);
    hv_mimo_put(uf->uf_mvin);
    uf->uf_mvin = nullptr;
    hv_free_canon(&uf->uf_paths);
}

// Brings the recovery attribute of the staged file dpath/stagename up to date with the move-in
// record. Returns 0 or an errno.
int hv_log_save_recvry_info_upload_file(hv_logpriv_t *priv, const char *stagename,
                                        const char *dpath)
{
    hv_uflog_t *uf = hv_uflog_of(priv);
    char path[RCVRY_PATH_MAX];
    int n = snprintf(path, sizeof(path), "%s/%s", dpath, stagename);
    // snprintf returns the length the whole path needs, so 384 or more means it was cut.
    if (n < 0 || (ov_size)n >= sizeof(path)) {
        // A cut path would name another file.
        OV_ERROR(ENAMETOOLONG,
                 "could not get xattr of a file %s/%s that is already in smbtransient", dpath,
                 stagename);
        return ENAMETOOLONG;
    }
    hv_rcvry_xattr_t *x = nullptr;
    int rc = hv_rcvry_get_xattr(path, &x);
    // ENODATA means the file has no attribute yet, so a zeroed one is started. An attribute that
    // was read is updated in place, and fields not assigned below keep their stored values.
    if (rc == ENODATA) {
        x = static_cast<hv_rcvry_xattr_t *>(calloc(1, sizeof(*x)));
        if (x == nullptr) {
            OV_ERROR(ENOMEM, "Failed to allocate memory for recvry xattr");
            return ENOMEM;
        }
    } else if (rc == ENOMEM) {
        OV_ERROR(rc, "Failed to allocate memory for recvry xattr");
        return rc;
    } else if (rc != 0) {
        OV_ERROR(rc, "could not get xattr of a file %s that is already in smbtransient", path);
        return rc;
    }
    // The record is in the context before postcommit and in the transaction after it, so this step
    // works on either side.
    const hv_mimo_t *m = uf->uf_mvin ? uf->uf_mvin : priv->p_txnp->tx_mvin;
    OV_ASSERT(m != nullptr);
    const cfs_path_t *c = m->m_cfp;
    x->rcvry_pfid = m->m_pfid;
    memcpy(&x->rcvry_gid, &c->mp_id, sizeof(x->rcvry_gid));
    memcpy(&x->rcvry_eid, &c->mp_rev, sizeof(x->rcvry_eid));
    x->rcvry_pveid = m->m_pveid;
    x->rcvry_altgid = m->m_altgid;
    x->rcvry_alteid = m->m_alteid;
    x->rcvry_altsize = m->m_altsize;
    memcpy(&x->rcvry_lktoken, m->m_ltk, sizeof(x->rcvry_lktoken));
    memcpy(&x->rcvry_optime, &c->mp_cmtime, sizeof(x->rcvry_optime));
    x->rcvry_lmtime = m->m_lmtime;
    // The state is 1 only for a parent that is still held and marked local; a parent already let
    // go gives 3.
    bool local = uf->uf_pfb != nullptr && (uf->uf_pfb->fb_flags.load() & HV_FB_LOCAL);
    x->rcvry_pfstate = local ? 1 : 3;
    x->rcvry_gstate = m->m_state;
    x->rcvry_uid = c->mp_uid;
    memcpy(x->rcvry_usernm, c->mp_username, HV_RCVRY_USERNM_LEN);
    x->rcvry_usernm[HV_RCVRY_USERNM_LEN - 1] = '\0';
    // The path is either the one read with the attribute or null in a fresh one, and free accepts
    // null.
    free(x->rcvry_path);
    x->rcvry_path = strdup(uf->uf_paths.hvp_orig);
    if (x->rcvry_path == nullptr) {
        OV_ERROR(ENOMEM, "Could not allocate memory for xattr path");
        hv_rcvry_free_xattr(x);
        return ENOMEM;
    }
    // A stored id of 2 or more survives: with transaction 9, a stored 7 stays 7, while 0 or 1
    // becomes 9.
    if (x->rcvry_txid < 2)
        x->rcvry_txid = priv->p_txnp->tx_id;
    rc = hv_rcvry_set_xattr(path, x);
    if (rc != 0)
        OV_ERROR(rc, "Failed to set recvry xattr");
    // The attribute is freed whether or not it could be written, and the result of the write is
    // returned.
    hv_rcvry_free_xattr(x);
    return rc;
}
