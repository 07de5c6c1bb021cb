// The user-log steps of renames (rows 5 and 6 of the operation table). The
// rename lock holds both parents (and for a folder the folder itself) from
// precommit to unlock; a file rename also holds the file buffer's update
// lock set so that the buffer follows the file to its new name.
//
// A cloud file renamed to a temporary name also gets a copy in the local
// namespace under a new group id (hv_rflns.cc).
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hv_cachefile.h"
#include "hv_ctx.h"
#include "hv_gbupdt.h"
#include "hv_mimo.h"
#include "hv_nslog_int.h"
#include "hv_rfloc.h"
#include "hv_stat.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

constexpr ov_u32 CTYP_FULL = 3;
constexpr ov_u32 CTYP_UNCACHED = 4;
constexpr int GBU_CTX_RENAME_ONLY = 11;

bool id_eq(const void *a, const void *b) { return memcmp(a, b, 16) == 0; }

// Gives the move-in the move-out's entry under the destination's name and
// parent, continuing the move-out.
void fill_mvin(hv_mimo_t *in, hv_mimo_t *out, const char *dorig, const hv_fbuf_t *dpfb)
{
    // The conversion comes first, since it brings the source's whole entry; the new name and
    // parent must then replace what it copied.
    hv_mimo_convert(in, out);
    hv_nslog_set_name(in, hv_nslog_base(dorig));
    in->m_pfid = dpfb->fb_fid;
    in->m_state = out->m_state;
    in->m_from = out;
}

void release_gbulk(hv_rflog_t *rf)
{
    // A zero lock context means nothing is held. Clearing the record after the unlock turns a
    // second call, such as the one from the unlock step, into a no-op.
    if (rf->rf_gbulk.gbu_lkctx != 0) {
        hv_gb_update_unlock(&rf->rf_gbulk);
        memset(&rf->rf_gbulk, 0, sizeof(rf->rf_gbulk));
    }
}

// Gives a rename lock back; a record not held is all zero.
void release_renlk(hv_rename_lock_t *lk)
{
    if (lk->re_spfb != nullptr) {
        hv_rename_unlock(lk);
        memset(lk, 0, sizeof(*lk));
    }
}

bool smb_busy(const hv_gbuf_t *gb)
{
    return gb != nullptr && gb->gb_smbreaders + gb->gb_smbwriters + gb->gb_rcachecnt > 0;
}

}  // namespace

// ---- rename file ----

int hv_log_precommit_rename_file(hv_logpriv_t *priv)
{
    // Takes the rename lock, looks up both names, settles which ids and flags the two move records
    // carry, then locks the file buffer if one needs updating. On success the locks stay held
    // until the unlock step; on failure this method gives them back itself.
    hv_rflog_t *rf = hv_rflog_of(priv);
    hv_rename_lock_t *lk = &rf->rf_renlk;
    const bool smb = rf->rf_type == HV_NSOP_VFS;
    // Comes before the first way out, because the deinit step calls hv_log_rflns_abandon even for
    // a rename that failed here.
    hv_log_rflns_init(priv);
    int rc = hv_rename_lock_bypath(rf->rf_spaths.hvp_canon, rf->rf_dpaths.hvp_canon, false, lk,
                                   __FILE_NAME__, __LINE__);
    if (rc != 0) {
        // Cleared so that release_renlk in the unlock step sees no lock and does not release one
        // that was never taken.
        memset(lk, 0, sizeof(*lk));
        return rc;
    }
    hv_mimo_t *out = rf->rf_mvout, *in = rf->rf_mvin;
    // The lookups work on duplicates. What is found under the destination name must not end up in
    // the move-in, which is to carry the source's entry.
    hv_mimo_t *look = hv_mimo_dup(out);
    hv_mimo_t *dlook = look ? hv_mimo_dup(in) : nullptr;
    int ctx = HV_RF_CTX_NEW;
    cfs_id_t dgid{}, deid{}, ngid{}, neid{}, cgid{};
    bool c2l = false;
    if (look == nullptr || dlook == nullptr) {
        rc = ENOMEM;
        OV_ERROR(rc, "%s - failed to allocate lookup mimo", __func__);
        goto fail;
    }
    look->m_flags |= HV_MIMO_LOOKUP;
    dlook->m_flags |= HV_MIMO_LOOKUP;
    if ((rc = hv_stat(lk->re_spfb, rf->rf_spaths.hvp_canon, look, nullptr, smb)) != 0) {
        OV_ERROR(rc, "%s - hv_stat() failed", __func__);
        goto fail;
    }
    hv_mimo_convert(out, look);
    if (!(out->m_cfp->mp_flags & HV_CFP_FILE)) {
        rc = EINVAL;
        OV_ERROR(rc, "%s - rename invalid", __func__);
        goto fail;
    }
    rc = hv_stat(lk->re_dpfb, rf->rf_dpaths.hvp_canon, dlook, nullptr, smb);
    // ENOENT is the ordinary case of a free destination name. It skips the replacement check below
    // and is cleared after it.
    if (rc != 0 && rc != ENOENT) {
        OV_ERROR(rc, "%s - hv_stat() failed", __func__);
        goto fail;
    }
    // The new ids start as the file's own, so a plain rename keeps its identity. Only leaving the
    // cloud namespace gives ngid a fresh value, while cgid keeps the present one for the buffer
    // lookup.
    memcpy(&ngid, &out->m_cfp->mp_id, 16);
    memcpy(&neid, &out->m_cfp->mp_rev, 16);
    cgid = ngid;
    if (rc == 0) {
        if (dlook->m_cfp->mp_flags & HV_CFP_DIR) {
            rc = EISDIR;
            goto fail;
        }
        // A change of case only finds the file itself under its new name:
        // it replaces nothing. Taken for a file it replaces, its own buffer
        // would be locked twice and marked deleted with its clone.
        if (memcmp(&dlook->m_cfp->mp_id, &cgid, 16) != 0) {
            memcpy(&dgid, &dlook->m_cfp->mp_id, 16);
            memcpy(&deid, &dlook->m_cfp->mp_rev, 16);
            ctx = HV_RF_CTX_OVER;
        }
    }
    rc = 0;
    in->m_pveid = cfs_id_t{};
    // Stays zero unless another file is replaced; the postcommit step tests this to know whether
    // an earlier move-in is superseded.
    in->m_dgid = dgid;
    if (!smb)
        out->m_ctyp = CTYP_FULL;
    if (rf->rf_spaths.hvp_istmp)
        out->m_flags |= HV_MIMO_TMPFILE;
    if (rf->rf_dpaths.hvp_istmp)
        in->m_flags |= HV_MIMO_TMPFILE;
    if (rf->rf_spaths.hvp_istmp && !rf->rf_dpaths.hvp_istmp)
        in->m_flags |= HV_MIMO_LNS_TO_CNS;
    if (!rf->rf_spaths.hvp_istmp && rf->rf_dpaths.hvp_istmp) {
        // Out of the cloud namespace: the new name gets a copy of its own.
        c2l = true;
        in->m_flags |= HV_MIMO_MV_TO_LNS;
        out->m_flags |= HV_MIMO_CNS_OUT;
        ov_uuid_generate(ngid.id);
        // The replacing and the plain case each have their own context here, so the earlier
        // finding about the destination is carried over rather than lost.
        ctx = ctx == HV_RF_CTX_OVER ? HV_RF_CTX_C2L_OVER : HV_RF_CTX_C2L_NEW;
    }
    fill_mvin(in, out, rf->rf_dpaths.hvp_orig, lk->re_dpfb);
    {
        hv_gbid_t gbid;
        // Asked with the present group id, not the new one, because the buffer is still known
        // under it. Without a buffer to update, rf_gbulk stays unlocked and the later steps skip
        // it.
        if (hv_gb_update_needed(&cgid, &gbid, lk->re_spfb, 0)) {
            hv_gbupdt_args_t a{};
            a.gbua_spfb = lk->re_spfb;
            a.gbua_dpfb = lk->re_dpfb;
            a.gbua_curgid = &cgid;
            a.gbua_newgid = &ngid;
            a.gbua_neweid = &neid;
            // The replaced file's buffer is locked too, also when the
            // rename leaves the cloud namespace.
            const bool over = ctx == HV_RF_CTX_OVER || ctx == HV_RF_CTX_C2L_OVER;
            a.gbua_dstgid = over ? &dgid : nullptr;
            a.gbua_dsteid = over ? &deid : nullptr;
            a.gbua_newpath = rf->rf_dpaths.hvp_canon;
            a.gbua_seqno = 0;
            a.gbua_ctx = ctx;
            rc = hv_gb_update_lock(&rf->rf_gbulk, &a, __FILE_NAME__, __LINE__);
            if (rc != 0) {
                // The failed lock's record is cleared so release_gbulk ignores it; this also
                // covers ENOENT, where the rename goes on without a buffer lock.
                memset(&rf->rf_gbulk, 0, sizeof(rf->rf_gbulk));
                if (rc == ENOENT) {
                    // The buffer went between the check and the lock.
                    rc = 0;
                } else {
                    char c1[40], c2[40], c3[40];
                    OV_ERROR(rc,
                             "Failed to get gb rename lock (%s => %s), cgid: %s, ngid: %s, "
                             "neid: %s, ctx: %d",
                             rf->rf_spaths.hvp_canon, rf->rf_dpaths.hvp_canon,
                             hv_cfs_id_tostr(&cgid, c1), hv_cfs_id_tostr(&ngid, c2),
                             hv_cfs_id_tostr(&neid, c3), ctx);
                    goto fail;
                }
            }
        }
    }
    if (c2l) {
        if ((rc = hv_log_precommit_cns2lns(priv, look, &ngid)) != 0) {
            // The failure exit below frees only the lookup records and the rename lock, so the
            // buffer lock has to be released here before the jump.
            release_gbulk(rf);
            goto fail;
        }
    } else if (out->m_ctyp == CTYP_UNCACHED && smb) {
        // An uncached file renamed through the VFS is cached first, found by its present ids and
        // source path. If that fails, the rename fails before anything is logged.
        ov_u32 ctyp = 0;
        const cfs_path_t *c = out->m_cfp;
        rc = hv_cache_file(&cgid, &neid, c->mp_size, c->mp_checksum.ck_version,
                           rf->rf_spaths.hvp_canon, &ctyp);
        if (rc != 0) {
            release_gbulk(rf);
            goto fail;
        }
        // Both records are set: the move-in was filled from the move-out earlier and would
        // otherwise keep the uncached type.
        out->m_ctyp = in->m_ctyp = ctyp;
    } else if (!smb) {
        out->m_ctyp = in->m_ctyp = CTYP_FULL;
    }
    hv_mimo_put(look);
    hv_mimo_put(dlook);
    return 0;
fail:
    hv_mimo_put(look);
    hv_mimo_put(dlook);
    // Only the locks and lookup records go here. The two real move records remain in the log's
    // private data for the deinit step.
    release_renlk(lk);
    return rc;
}

ov_size hv_log_len_rename_file(hv_log_typhdr_t *typhdr, ov_size len, ov_size sectsz)
{
    typhdr->typ_hdrsz = HV_LOG_RF_HDRSZ;
    // The count is worked out from the payload length, with the header size passed apart. The
    // returned length covers both: a payload of 60 gives 60 plus HV_LOG_RF_HDRSZ.
    typhdr->typ_nhdr = hv_log_calc_ntyphdr(len, HV_LOG_RF_HDRSZ, sectsz);
    return len + HV_LOG_RF_HDRSZ;
}

void hv_log_format_rename_file(hv_logpriv_t *priv, ov_u8 *buf)
{
    hv_rflog_t *rf = hv_rflog_of(priv);
    const hv_mimo_t *out = rf->rf_mvout, *in = rf->rf_mvin;
    const cfs_path_t *c = out->m_cfp, *nc = in->m_cfp;
    const char *sp = rf->rf_spaths.hvp_orig, *dp = rf->rf_dpaths.hvp_orig;
    // Both lengths include the NUL. For "/a" and "/bc" they are 3 and 4, so the paths start right
    // after the header and 3 bytes later, and the buffer must hold the header plus 7 bytes.
    const ov_size sl = strlen(sp) + 1, dl = strlen(dp) + 1;
    // Zeroed first, so a field not set below is logged as zero and not as stack contents.
    hv_log_rfhdr_t h{};
    hv_nslog_fill_cmn(&h.rf_cmn, priv, out, HV_LOG_RF_VERSION);
    h.rf_spfid = out->m_pfid;
    h.rf_dpfid = in->m_pfid;
    memcpy(&h.rf_gid, &c->mp_id, 16);
    memcpy(&h.rf_eid, &c->mp_rev, 16);
    h.rf_altgid = out->m_altgid;
    h.rf_alteid = out->m_alteid;
    h.rf_altsize = out->m_altsize;
    h.rf_dgid = in->m_dgid;
    // The fields with an extra n describe the file after the rename and come from the move-in;
    // those without it come from the move-out. The ids differ when the file got a new group id.
    memcpy(&h.rf_ngid, &nc->mp_id, 16);
    memcpy(&h.rf_neid, &nc->mp_rev, 16);
    h.rf_naltgid = in->m_altgid;
    h.rf_nalteid = in->m_alteid;
    h.rf_naltsize = in->m_altsize;
    memcpy(&h.rf_sha512, &c->mp_checksum.ck_sha512, sizeof(h.rf_sha512));
    h.rf_size = c->mp_size;
    h.rf_state = out->m_state;
    h.rf_ctyp = (ov_u8)out->m_ctyp;
    h.rf_slen = (ov_u32)sl;
    h.rf_dlen = (ov_u32)dl;
    memcpy(&h.rf_lktoken, out->m_ltk, sizeof(h.rf_lktoken));
    static_assert(sizeof(h) == HV_LOG_RF_HDRSZ);
    memcpy(buf, &h, sizeof(h));
    memcpy(buf + sizeof(h), sp, sl);
    memcpy(buf + sizeof(h) + sl, dp, dl);
}

int hv_log_postcommit0_rename_file(hv_logpriv_t *priv, int *undo_reasonp)
{
    hv_rflog_t *rf = hv_rflog_of(priv);
    // The SMB clones are handled before the local namespace copy. Either failure ends the step at
    // once, with the reason left through undo_reasonp by the call that failed.
    int rc = hv_log_postcommit0_smbclones(priv, undo_reasonp);
    if (rc != 0)
        return rc;
    if (rf->rf_mvout->m_flags & HV_MIMO_CNS_OUT) {
        if ((rc = hv_log_postcommit0_cns2lns(priv, priv->p_txnp->tx_id, undo_reasonp)) != 0)
            return rc;
    }
    // Looks at the buffer only while its lock is held, and then does no more than write a debug
    // line.
    if (hv_gbuf_t *gb = rf->rf_gbulk.gbu_lkctx != 0 ? rf->rf_gbulk.gbu_curgb : nullptr;
        smb_busy(gb)) {
        char g[HV_UUID_STRLEN + 1], e[HV_UUID_STRLEN + 1];
        OV_DEBUG(0, "Renamed xattr path on source clone %s.%s", hv_cfs_id_tostr(&gb->gb_gid, g),
                 hv_cfs_id_tostr(&gb->gb_eid, e));
    }
    return 0;
}

void hv_log_postcommit_rename_file(hv_logpriv_t *priv)
{
    hv_rflog_t *rf = hv_rflog_of(priv);
    hv_rename_lock_t *lk = &rf->rf_renlk;
    hv_mimo_t *out = rf->rf_mvout, *in = rf->rf_mvin;
    // The records pass to the namespace by the publishing below. Clearing the pointers keeps the
    // deinit step from putting them as well.
    rf->rf_mvout = rf->rf_mvin = nullptr;
    hv_nslog_publish(priv, lk->re_spfb, out, HV_MIMO_RENAME_OUT, true);
    hv_nslog_publish(priv, lk->re_dpfb, in, HV_MIMO_RENAME_IN, false);
    if (out->m_flags & HV_MIMO_CNS_OUT) {
        hv_log_postcommit_cns2lns(priv);
    } else if (hv_gbupdt_lock_t *g = &rf->rf_gbulk; g->gbu_lkctx != 0) {
        // The buffer keeps the name as the client typed it: a close names
        // the file's upload by it.
        int rc = hv_gb_update_ids(g, nullptr, nullptr, rf->rf_dpaths.hvp_orig, GBU_CTX_RENAME_ONLY);
        // The rename is already published at this point, so a failure is logged and not returned;
        // the step has no result to give.
        if (rc != 0)
            OV_ERROR(rc, "Failed to rename gbuf of %s to %s", rf->rf_spaths.hvp_canon,
                     rf->rf_dpaths.hvp_canon);
    }
    // A nonzero id means a file was replaced. If that name came from an earlier rename into this
    // folder, its move-in is marked so that it no longer stands for the name.
    if (!id_eq(&in->m_dgid, &hv_zero_id)) {
        if (hv_mimo_t *prev = hv_mimo_find_prev_mvin_byname(lk->re_dpfb, in, in->m_cfp->mp_name))
            prev->m_flags |= HV_MIMO_SUPERSEDED;
    }
    cfs_id_t gid, eid;
    memcpy(&gid, &in->m_cfp->mp_id, 16);
    memcpy(&eid, &in->m_cfp->mp_rev, 16);
    // Records under the file's new ids where its data is kept, tied to this transaction. The ids
    // are copied first to get them in the cfs_id_t form.
    int rc = hv_rfloc_add(&gid, &eid, hv_rfloc_get_loc_from_mimo(in), priv->p_txnp->tx_id,
                          __FILE_NAME__, __LINE__);
    if (rc != 0)
        OV_ERROR(rc, "Failed to add the data location of %s", rf->rf_dpaths.hvp_canon);
}

void hv_log_unlock_rename_file(hv_logpriv_t *priv)
{
    hv_rflog_t *rf = hv_rflog_of(priv);
    // Runs on each unlock and ahead of the releases, so whatever it has to take back happens while
    // both locks are still held.
    hv_log_undo_rename_file(priv);
    // The buffer lock goes first, the reverse of the order in which precommit took the two.
    release_gbulk(rf);
    release_renlk(&rf->rf_renlk);
}

void hv_log_deinit_rename_file(hv_logpriv_t *priv, void * /*p*/)
{
    hv_rflog_t *rf = hv_rflog_of(priv);
    // Pairs with hv_log_rflns_init in precommit. After a postcommit both record pointers are null,
    // so the puts below matter only for a rename that was not published.
    hv_log_rflns_abandon(priv);
    hv_mimo_put(rf->rf_mvout);
    hv_mimo_put(rf->rf_mvin);
    rf->rf_mvout = rf->rf_mvin = nullptr;
    hv_free_canon(&rf->rf_spaths);
    hv_free_canon(&rf->rf_dpaths);
}

// ---- rename folder ----

int hv_log_precommit_rename_folder(hv_logpriv_t *priv)
{
    hv_rdlog_t *rd = hv_rdlog_of(priv);
    hv_rename_lock_t *lk = &rd->rd_renlk;
    // The true argument asks for a folder rename, which locks the folder itself too; its buffer is
    // used from re_fb below.
    int rc = hv_rename_lock_bypath(rd->rd_spaths.hvp_canon, rd->rd_dpaths.hvp_canon, true, lk,
                                   __FILE_NAME__, __LINE__);
    if (rc != 0) {
        memset(lk, 0, sizeof(*lk));
        return rc;
    }
    hv_fbuf_t *fb = lk->re_fb;
    hv_mimo_t *out = rd->rd_mvout, *in = rd->rd_mvin;
    hv_mimo_t *dlook = nullptr;
    if ((fb->fb_flags.load() | fb->fb_hflags) & HV_FB_REINCARNATING) {
        // A folder being reincarnated is changing its identity, so the caller is told to try again
        // rather than log the old id.
        rc = EAGAIN;
        OV_ERROR(rc, "%s - folder under reincarnation", __func__);
    } else if (fb->fb_parent != lk->re_spfb ||
               strcmp(fb->fb_path, hv_nslog_base(rd->rd_spaths.hvp_orig)) != 0) {
        // The locked buffer must still sit under the source parent with exactly the name in the
        // caller's path. The comparison is case-sensitive and uses the path as typed, not the
        // canonical one.
        rc = ENOENT;
        OV_ERROR(rc, "%s - folder does not exist", __func__);
    } else if ((rc = hv_stat(lk->re_spfb, rd->rd_spaths.hvp_canon, out, nullptr, false)) != 0) {
        OV_ERROR(rc, "%s - hv_stat() call failed.", __func__);
    } else if ((dlook = hv_mimo_dup(in)) == nullptr) {
        rc = ENOMEM;
        OV_ERROR(rc, "%s - failed to allocate lookup mimo", __func__);
    } else if (hv_stat(lk->re_dpfb, rd->rd_dpaths.hvp_canon, dlook, nullptr, false) == 0) {
        if (dlook->m_cfp->mp_flags & HV_CFP_FILE) {
            rc = ENOTDIR;
            OV_ERROR(rc, "%s - destination already exists as file", __func__);
        } else if (strcmp(rd->rd_spaths.hvp_canon, rd->rd_dpaths.hvp_canon) != 0) {
            // Another folder at the destination refuses the rename. Equal canonical paths are let
            // through, because the lookup then found the folder being renamed.
            rc = EEXIST;
            OV_ERROR(rc, "%s - destination folder exists. HOVREL does not support folder merge",
                     __func__);
        }
    }
    hv_mimo_put(dlook);
    if (rc != 0) {
        release_renlk(lk);
        return rc;
    }
    // Filled last, after the checks have passed. Here the source lookup wrote straight into the
    // move-out, so no conversion from a duplicate is needed.
    fill_mvin(in, out, rd->rd_dpaths.hvp_orig, lk->re_dpfb);
    return 0;
}

ov_size hv_log_len_rename_folder(hv_log_typhdr_t *typhdr, ov_size len, ov_size sectsz)
{
    typhdr->typ_hdrsz = HV_LOG_RD_HDRSZ;
    typhdr->typ_nhdr = hv_log_calc_ntyphdr(len, HV_LOG_RD_HDRSZ, sectsz);
    // Same reckoning as for files, with the folder header's size; the result is the room the
    // format step needs for header and both paths.
    return len + HV_LOG_RD_HDRSZ;
}

void hv_log_format_rename_folder(hv_logpriv_t *priv, ov_u8 *buf)
{
    hv_rdlog_t *rd = hv_rdlog_of(priv);
    const hv_mimo_t *out = rd->rd_mvout, *in = rd->rd_mvin;
    const char *sp = rd->rd_spaths.hvp_orig, *dp = rd->rd_dpaths.hvp_orig;
    const ov_size sl = strlen(sp) + 1, dl = strlen(dp) + 1;
    hv_log_rdhdr_t h{};
    hv_nslog_fill_cmn(&h.rd_cmn, priv, out, HV_LOG_RD_VERSION);
    h.rd_spfid = out->m_pfid;
    h.rd_dpfid = in->m_pfid;
    memcpy(&h.rd_fid, &out->m_cfp->mp_id, 16);
    h.rd_state = out->m_state;
    // The length with its NUL is what the push stages add to find the destination path, and
    // hv_clog_validate_rdrec asserts that it matches the string.
    h.rd_slen = (ov_u32)sl;
    h.rd_dlen = (ov_u32)dl;
    // The push stages skip the header by this constant, so a struct of another size would make
    // them read the paths from the wrong place.
    static_assert(sizeof(h) == HV_LOG_RD_HDRSZ);
    memcpy(buf, &h, sizeof(h));
    memcpy(buf + sizeof(h), sp, sl);
    memcpy(buf + sizeof(h) + sl, dp, dl);
}

void hv_log_postcommit_rename_folder(hv_logpriv_t *priv)
{
    hv_rdlog_t *rd = hv_rdlog_of(priv);
    hv_rename_lock_t *lk = &rd->rd_renlk;
    hv_mimo_t *out = rd->rd_mvout, *in = rd->rd_mvin;
    // Cleared before publishing for the same reason as in the file rename: the deinit step must
    // not put records that now belong to the folders.
    rd->rd_mvout = rd->rd_mvin = nullptr;
    hv_nslog_publish(priv, lk->re_spfb, out, HV_MIMO_RENAME_OUT, true);
    hv_nslog_publish(priv, lk->re_dpfb, in, HV_MIMO_RENAME_IN, false);
    // The folder counts as a link of its parent. Moving from one parent to another takes one off
    // the source and adds one to the destination; within one parent the two cancel out.
    hv_nslog_nlink(lk->re_spfb, -1);
    hv_nslog_nlink(lk->re_dpfb, 1);
}

void hv_log_unlock_rename_folder(hv_logpriv_t *priv)
{
    hv_rdlog_t *rd = hv_rdlog_of(priv);
    // Does nothing after a failed precommit, which has already released the lock or cleared its
    // record.
    release_renlk(&rd->rd_renlk);
}

void hv_log_deinit_rename_folder(hv_logpriv_t *priv, void * /*p*/)
{
    hv_rdlog_t *rd = hv_rdlog_of(priv);
    hv_mimo_put(rd->rd_mvout);
    hv_mimo_put(rd->rd_mvin);
    // Cleared after the puts, so that no pointer to a record given up here stays behind in the
    // private data.
    rd->rd_mvout = rd->rd_mvin = nullptr;
    hv_free_canon(&rd->rd_spaths);
    hv_free_canon(&rd->rd_dpaths);
}
