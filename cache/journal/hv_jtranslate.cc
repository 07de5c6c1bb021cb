// Record version translation. Each old version of a type has one step that
// goes straight to the current version: grow the payload by the difference of
// the two type-header sizes, move the path data behind the new header, and
// fill the new header from a copy of the old one. Fields the old version did
// not have stay 0, except the few the old engine implied: the alternate ids
// of a file were its own ids (the old engine never kept another copy), its
// data was cached whole (FULL), and an upload's last-modified time was the
// operation time until version 3 recorded it.
#include "hv_jtranslate.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "hv_jwrite.h"
#include "hv_replay_ops.h"
#include "hv_uclog.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

// Sectors the writer lays a payload of `len` bytes in, its type header of
// `hdrsz` bytes repeated at the head of every continuation sector.
ov_size record_nsect(hv_journal_t *journal, ov_size len, ov_size hdrsz)
{
    ov_u32 copies = hv_log_calc_ntyphdr(len - hdrsz, hdrsz, journal->joe_iosz);
    return hv_journal_compute_nsect(journal, len + (ov_size)copies * hdrsz);
}

// Grows the payload from the old header's size to the new one's and moves the
// path data behind the new header; `oldp` gets the old header and the new
// header's bytes are cleared. One move of everything after the old header
// keeps both paths of a rename in their order, and never reaches past the
// payload whatever its length fields say.
template <typename Old, typename New>
int regrow(hv_jrctx_t *rctxp, hv_txn_t *txnp, Old *oldp)
{
    OV_ASSERT(txnp->tx_loglen >= sizeof(Old));
    memcpy(oldp, txnp->tx_logdata, sizeof(Old));
    int rc = hv_alloc_extra_needed(rctxp, txnp, sizeof(Old), sizeof(New));
    if (rc)
        return rc;
    memmove(txnp->tx_logdata + sizeof(New), txnp->tx_logdata + sizeof(Old),
            txnp->tx_loglen - sizeof(New));
    memset(txnp->tx_logdata, 0, sizeof(New));
    return 0;
}

template <typename New>
void put_header(hv_txn_t *txnp, const New &h)
{
    memcpy(txnp->tx_logdata, &h, sizeof(h));
}

void cmn_from_v1(hv_log_cmnhdr_t *n, const hv_log_cmnhdr_v1_t &o, ov_u32 version, ov_u8 origin)
{
    n->cmn_typ = o.cmn_typ;
    n->cmn_recver = version;
    n->cmn_origin = origin;
    n->cmn_oi = o.cmn_oi;
}

// ---- upload file (types 1, 10, 11, 12) ----

template <typename Old>
int uf_step(hv_jrctx_t *rctxp, hv_txn_t *txnp)
{
    Old o;
    int rc = regrow<Old, hv_log_ufhdr_t>(rctxp, txnp, &o);
    if (rc)
        return rc;
    hv_log_ufhdr_t n{};
    cmn_from_v1(&n.uf_cmn, o.uf_cmn, HV_LOG_UF_VERSION, HV_LOG_ORIGIN_UNKNOWN);
    n.uf_pfid = o.uf_pfid;
    n.uf_gid = o.uf_gid;
    n.uf_eid = o.uf_eid;
    n.uf_altgid = o.uf_gid;
    n.uf_alteid = o.uf_eid;
    n.uf_altsize = o.uf_size;
    n.uf_sha512 = o.uf_sha512;
    n.uf_size = o.uf_size;
    n.uf_state = o.uf_state;
    n.uf_ctyp = HV_LOG_CTYP_FULL;
    n.uf_len = o.uf_len;
    n.uf_lmodtime = o.uf_cmn.cmn_oi.oi_time;
    if constexpr (requires { o.uf_pveid; })
        n.uf_pveid = o.uf_pveid;
    if constexpr (requires { o.uf_lmodtime; })
        n.uf_lmodtime = o.uf_lmodtime;
    if constexpr (requires { o.uf_lktoken; })
        n.uf_lktoken = o.uf_lktoken;
    put_header(txnp, n);
    return 0;
}

int hv_ufhdr_translate_v1(hv_jrctx_t *rctxp, hv_txn_t *txnp)
{
    return uf_step<hv_log_ufhdr_v1_t>(rctxp, txnp);
}
int hv_ufhdr_translate_v2(hv_jrctx_t *rctxp, hv_txn_t *txnp)
{
    return uf_step<hv_log_ufhdr_v2_t>(rctxp, txnp);
}
int hv_ufhdr_translate_v3(hv_jrctx_t *rctxp, hv_txn_t *txnp)
{
    return uf_step<hv_log_ufhdr_v3_t>(rctxp, txnp);
}
int hv_ufhdr_translate_v4(hv_jrctx_t *rctxp, hv_txn_t *txnp)
{
    return uf_step<hv_log_ufhdr_v4_t>(rctxp, txnp);
}

// ---- create folder (type 2) ----

int hv_cdhdr_translate_v1(hv_jrctx_t *rctxp, hv_txn_t *txnp)
{
    hv_log_cdhdr_v1_t o;
    int rc = regrow<hv_log_cdhdr_v1_t, hv_log_cdhdr_t>(rctxp, txnp, &o);
    if (rc)
        return rc;
    hv_log_cdhdr_t n{};
    // Folder records never said where they came from, and do not now.
    cmn_from_v1(&n.cd_cmn, o.cd_cmn, HV_LOG_CD_VERSION, 0);
    n.cd_pfid = o.cd_pfid;
    n.cd_fid = o.cd_fid;
    n.cd_count = o.cd_count;
    n.cd_len = o.cd_len;
    put_header(txnp, n);
    return 0;
}

// ---- delete file (type 3) ----

template <typename Old>
int df_step(hv_jrctx_t *rctxp, hv_txn_t *txnp)
{
    Old o;
    int rc = regrow<Old, hv_log_dfhdr_t>(rctxp, txnp, &o);
    if (rc)
        return rc;
    hv_log_dfhdr_t n{};
    cmn_from_v1(&n.df_cmn, o.df_cmn, HV_LOG_DF_VERSION, HV_LOG_ORIGIN_UNKNOWN);
    n.df_pfid = o.df_pfid;
    n.df_gid = o.df_gid;
    n.df_eid = o.df_eid;
    n.df_altgid = o.df_gid;
    n.df_alteid = o.df_eid;
    n.df_altsize = o.df_size;
    n.df_sha512 = o.df_sha512;
    n.df_size = o.df_size;
    n.df_state = o.df_state;
    n.df_ctyp = HV_LOG_CTYP_FULL;
    n.df_len = o.df_len;
    if constexpr (requires { o.df_lktoken; })
        n.df_lktoken = o.df_lktoken;
    put_header(txnp, n);
    return 0;
}

int hv_dfhdr_translate_v1(hv_jrctx_t *rctxp, hv_txn_t *txnp)
{
    return df_step<hv_log_dfhdr_v1_t>(rctxp, txnp);
}
int hv_dfhdr_translate_v2(hv_jrctx_t *rctxp, hv_txn_t *txnp)
{
    return df_step<hv_log_dfhdr_v2_t>(rctxp, txnp);
}

// ---- delete folder (type 4) ----

int hv_ddhdr_translate_v1(hv_jrctx_t *rctxp, hv_txn_t *txnp)
{
    hv_log_ddhdr_v1_t o;
    int rc = regrow<hv_log_ddhdr_v1_t, hv_log_ddhdr_t>(rctxp, txnp, &o);
    if (rc)
        return rc;
    hv_log_ddhdr_t n{};
    cmn_from_v1(&n.dd_cmn, o.dd_cmn, HV_LOG_DD_VERSION, 0);
    n.dd_pfid = o.dd_pfid;
    n.dd_fid = o.dd_fid;
    n.dd_state = o.dd_state;
    n.dd_len = o.dd_len;
    put_header(txnp, n);
    return 0;
}

// ---- rename file (type 5) ----

template <typename Old>
int rf_step(hv_jrctx_t *rctxp, hv_txn_t *txnp)
{
    Old o;
    int rc = regrow<Old, hv_log_rfhdr_t>(rctxp, txnp, &o);
    if (rc)
        return rc;
    hv_log_rfhdr_t n{};
    cmn_from_v1(&n.rf_cmn, o.rf_cmn, HV_LOG_RF_VERSION, HV_LOG_ORIGIN_UNKNOWN);
    n.rf_spfid = o.rf_spfid;
    n.rf_dpfid = o.rf_dpfid;
    n.rf_gid = o.rf_gid;
    n.rf_eid = o.rf_eid;
    n.rf_altgid = o.rf_gid;
    n.rf_alteid = o.rf_eid;
    n.rf_altsize = o.rf_size;
    // The file keeps its ids at the destination.
    n.rf_ngid = o.rf_gid;
    n.rf_neid = o.rf_eid;
    n.rf_naltgid = o.rf_gid;
    n.rf_nalteid = o.rf_eid;
    n.rf_naltsize = o.rf_size;
    n.rf_sha512 = o.rf_sha512;
    n.rf_size = o.rf_size;
    n.rf_state = o.rf_state;
    n.rf_ctyp = HV_LOG_CTYP_FULL;
    n.rf_slen = o.rf_slen;
    n.rf_dlen = o.rf_dlen;
    if constexpr (requires { o.rf_lktoken; })
        n.rf_lktoken = o.rf_lktoken;
    if constexpr (requires { o.rf_dgid; })
        n.rf_dgid = o.rf_dgid;
    put_header(txnp, n);
    return 0;
}

int hv_rfhdr_translate_v1(hv_jrctx_t *rctxp, hv_txn_t *txnp)
{
    return rf_step<hv_log_rfhdr_v1_t>(rctxp, txnp);
}
int hv_rfhdr_translate_v2(hv_jrctx_t *rctxp, hv_txn_t *txnp)
{
    return rf_step<hv_log_rfhdr_v2_t>(rctxp, txnp);
}
int hv_rfhdr_translate_v3(hv_jrctx_t *rctxp, hv_txn_t *txnp)
{
    return rf_step<hv_log_rfhdr_v3_t>(rctxp, txnp);
}

// ---- rename folder (type 6) ----

int hv_rdhdr_translate_v1(hv_jrctx_t *rctxp, hv_txn_t *txnp)
{
    hv_log_rdhdr_v1_t o;
    int rc = regrow<hv_log_rdhdr_v1_t, hv_log_rdhdr_t>(rctxp, txnp, &o);
    if (rc)
        return rc;
    hv_log_rdhdr_t n{};
    cmn_from_v1(&n.rd_cmn, o.rd_cmn, HV_LOG_RD_VERSION, 0);
    n.rd_spfid = o.rd_spfid;
    n.rd_dpfid = o.rd_dpfid;
    n.rd_fid = o.rd_fid;
    n.rd_state = o.rd_state;
    n.rd_slen = o.rd_slen;
    n.rd_dlen = o.rd_dlen;
    put_header(txnp, n);
    return 0;
}

// ---- dispatch by version ----

ov_u32 version_of(const hv_txn_t *txnp)
{
    ov_u32 ver;
    memcpy(&ver, txnp->tx_logdata + offsetof(hv_log_cmnhdr_v1_t, cmn_recver), sizeof(ver));
    return ver;
}

int hv_ufhdr_translate(hv_jrctx_t *rctxp, hv_txn_t *txnp)
{
    switch (ov_u32 ver = version_of(txnp)) {
    case 1: return hv_ufhdr_translate_v1(rctxp, txnp);
    case 2: return hv_ufhdr_translate_v2(rctxp, txnp);
    case 3: return hv_ufhdr_translate_v3(rctxp, txnp);
    case 4: return hv_ufhdr_translate_v4(rctxp, txnp);
    default: OV_ASSERT(ver == HV_LOG_UF_VERSION); return 0;
    }
}

int hv_cdhdr_translate(hv_jrctx_t *rctxp, hv_txn_t *txnp)
{
    switch (ov_u32 ver = version_of(txnp)) {
    case 1: return hv_cdhdr_translate_v1(rctxp, txnp);
    default: OV_ASSERT(ver == HV_LOG_CD_VERSION); return 0;
    }
}

int hv_dfhdr_translate(hv_jrctx_t *rctxp, hv_txn_t *txnp)
{
    switch (ov_u32 ver = version_of(txnp)) {
    case 1: return hv_dfhdr_translate_v1(rctxp, txnp);
    case 2: return hv_dfhdr_translate_v2(rctxp, txnp);
    default: OV_ASSERT(ver == HV_LOG_DF_VERSION); return 0;
    }
}

int hv_ddhdr_translate(hv_jrctx_t *rctxp, hv_txn_t *txnp)
{
    switch (ov_u32 ver = version_of(txnp)) {
    case 1: return hv_ddhdr_translate_v1(rctxp, txnp);
    default: OV_ASSERT(ver == HV_LOG_DD_VERSION); return 0;
    }
}

int hv_rfhdr_translate(hv_jrctx_t *rctxp, hv_txn_t *txnp)
{
    switch (ov_u32 ver = version_of(txnp)) {
    case 1: return hv_rfhdr_translate_v1(rctxp, txnp);
    case 2: return hv_rfhdr_translate_v2(rctxp, txnp);
    case 3: return hv_rfhdr_translate_v3(rctxp, txnp);
    default: OV_ASSERT(ver == HV_LOG_RF_VERSION); return 0;
    }
}

int hv_rdhdr_translate(hv_jrctx_t *rctxp, hv_txn_t *txnp)
{
    switch (ov_u32 ver = version_of(txnp)) {
    case 1: return hv_rdhdr_translate_v1(rctxp, txnp);
    default: OV_ASSERT(ver == HV_LOG_RD_VERSION); return 0;
    }
}

}  // namespace

int hv_alloc_extra_needed(hv_jrctx_t *rctxp, hv_txn_t *txnp, ov_size old_type_hdrsz,
                          ov_size new_type_hdrsz)
{
    OV_ASSERT(txnp->tx_joe != nullptr);
    OV_ASSERT(new_type_hdrsz >= old_type_hdrsz && txnp->tx_loglen >= old_type_hdrsz);
    const ov_size grow = new_type_hdrsz - old_type_hdrsz;
    const ov_size newlen = txnp->tx_loglen + grow;

    // Counted as the writer lays the longer record, with its type header
    // repeated in every continuation sector: the copy into the cloud log
    // reserves this many sectors and needs every one of them.
    const ov_size nsect = record_nsect(txnp->tx_joe, newlen, new_type_hdrsz);
    const ov_u32 extra = nsect > txnp->tx_nsect ? (ov_u32)(nsect - txnp->tx_nsect) : 0;

    if (grow != 0) {
        auto *p = static_cast<ov_u8 *>(ov_realloc(txnp->tx_logdata, newlen));
        if (p == nullptr) {
            int err = errno ? errno : ENOMEM;
            OV_ERROR(err, "Failed to reallocate memory for logdata");
            return err;
        }
        txnp->tx_logdata = p;
        txnp->tx_loglen = newlen;
    }
    // Only a payload that did grow takes the added sectors, so a failure
    // leaves the counts matching the payload the transaction kept.
    if (extra != 0) {
        txnp->tx_nsect += extra;
        if (rctxp != nullptr) {
            const ov_size bytes = (ov_size)extra * txnp->tx_joe->joe_iosz;
            rctxp->jrc_wsz += bytes;
            rctxp->jrc_wbufsz += bytes;
        }
    }
    if (grow == 0)
        return 0;
    OV_INFO("Txid: %llu, extra sectors: %d, additional loglen: %jd",
            (unsigned long long)txnp->tx_id, (int)extra, (intmax_t)grow);
    return 0;
}

int hv_log_translate(hv_jrctx_t *rctxp, hv_txn_t *txnp)
{
    OV_ASSERT(txnp->tx_logdata != nullptr && txnp->tx_loglen >= sizeof(hv_log_cmnhdr_v1_t));
    ov_u32 type;
    memcpy(&type, txnp->tx_logdata, sizeof(type));
    switch (type) {
    case HV_LOG_UPLOAD_FILE:
    case HV_LOG_DUPLOAD_FILE:
    case HV_LOG_UPLOAD_FILE_VAIN:
    case HV_LOG_DUPLOAD_FILE_VAIN: return hv_ufhdr_translate(rctxp, txnp);
    case HV_LOG_CREATE_DIR: return hv_cdhdr_translate(rctxp, txnp);
    case HV_LOG_DELETE_FILE: return hv_dfhdr_translate(rctxp, txnp);
    case HV_LOG_DELETE_DIR: return hv_ddhdr_translate(rctxp, txnp);
    case HV_LOG_RENAME_FILE: return hv_rfhdr_translate(rctxp, txnp);
    case HV_LOG_RENAME_DIR: return hv_rdhdr_translate(rctxp, txnp);
    default: OV_ASSERT(hv_log_type_is_user(type)); return 0;
    }
}
