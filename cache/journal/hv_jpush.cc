// PUSHDONE and UNDO records and the push-result cache: a ring of the 512
// newest push results, searched newest first over all but the slot the next
// entry takes.
#include <cerrno>
#include <cstring>

#include "hv_jwrite.h"
#include "ov_logging_common.h"
#include "ov_platform.h"

namespace {

// The 511 slots before the one the next entry takes, newest first.
template <class Match>
hv_jprec_t *search_ring(hv_journal_t *j, Match match) REQUIRES(j->joe_txlk)
{
    ov_u32 s = j->joe_precidx % HV_JPREC_NENTRIES;
    for (ov_u32 k = 1; k < HV_JPREC_NENTRIES; k++) {
        // Adding the ring size before subtracting k keeps the unsigned index from going below
        // zero: with s = 3 and k = 5, (3 + 512 - 5) % 512 gives slot 510.
        hv_jprec_t *e = &j->joe_prec[(s + HV_JPREC_NENTRIES - k) % HV_JPREC_NENTRIES];
        if (match(*e))
            return e;
    }
    return nullptr;
}

}  // namespace

// Returns only after the record is flushed, and caches the result after that, so a failed flush
// leaves the ring and the completed ids as they were. The journal must still hold a transaction.
int hv_journal_add_pushdone(hv_journal_t *j, hv_txn_t *txnp, const hv_log_phdr_t *pushdata)
    NO_THREAD_SAFETY_ANALYSIS  // hv_journal_get_curjb hands joe_curlk over on success
{
    {
        ov::LockGuard tg(&j->joe_txlk);
        OV_ASSERT(!j->joe_txns.empty());
    }
    ov_u64 id;
    {
        ov::ReadGuard sg(&j->joe_statelk);
        if (int rc = hv_journal_get_metabuf(j))
            return rc;
        // joe_curlk is already held here, so this failure has to unlock it; a failed
        // hv_journal_get_metabuf has nothing to unlock.
        if (int rc = hv_journal_claim_meta(j, txnp, false)) {
            hv_journal_log_noroom(j, 1);
            ov_unlock(&j->joe_curlk);
            return rc;
        }
        id = hv_journal_lay_meta(j, pushdata, (ov_u32)sizeof(*pushdata), false);
        ov_unlock(&j->joe_curlk);
    }
    int rc = hv_journal_flush(j, id, 1, nullptr);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to flush transaction %llu to disk.", (unsigned long long)id);
        return rc;
    }
    // The completed ids and the ring entry change under one hold of joe_txlk, so
    // hv_journal_gettxid_res can't see the new joe_oycid without its entry.
    ov::LockGuard tg(&j->joe_txlk);
    j->joe_ycid = txnp->tx_id;
    j->joe_oycid = txnp->tx_oid;
    hv_journal_save_pushdone(j, pushdata, id);
    return 0;
}

// Unlike hv_journal_add_pushdone, this doesn't call hv_journal_flush; the record's id goes out
// through undo_txid, which may be null.
int hv_journal_add_undo(hv_journal_t *j, hv_txn_t *txnp, const hv_log_undo_hdr_t *undodata,
                        ov_u64 *undo_txid) NO_THREAD_SAFETY_ANALYSIS  // as above
{
    ov::ReadGuard sg(&j->joe_statelk);
    if (int rc = hv_journal_get_metabuf(j))
        return rc;
    if (int rc = hv_journal_claim_meta(j, txnp, false)) {
        hv_journal_log_noroom(j, 1);
        ov_unlock(&j->joe_curlk);
        return rc;
    }
    ov_u64 id = hv_journal_lay_meta(j, undodata, (ov_u32)sizeof(*undodata), true);
    if (undo_txid != nullptr)
        *undo_txid = id;
    {
        // The cleanup worker sets its own flag on the transaction under joe_txlk.
        ov::LockGuard tg(&j->joe_txlk);
        txnp->tx_flags |= HV_TXN_UNDONE;
    }
    ov_unlock(&j->joe_curlk);
    return 0;
}

// The caller holds joe_txlk. Once the ring is full, each call overwrites the oldest entry.
void hv_journal_save_pushdone(hv_journal_t *j, const hv_log_phdr_t *p, ov_u64 txid)
{
    hv_jprec_t *e = &j->joe_prec[j->joe_precidx % HV_JPREC_NENTRIES];
    *e = hv_jprec_t{};
    e->jpr_txid = p->ph_txid;
    e->jpr_otxid = p->ph_otxid;
    e->jpr_pdtxid = txid;
    e->jpr_ptyp = p->ph_ptyp;
    e->jpr_pstatus = HV_JPREC_RECORDED;
    memcpy(&e->jpr_fres, &p->ph_req[0].req_res, sizeof(e->jpr_fres));
    // Stops at the first empty request id, or at the end of the array. With slots 0 to 2 used, i
    // ends at 3 and slot 2 is the last result; with slot 0 alone, first and last are the same.
    int i = 1;
    while (i < HV_LOG_NREQS && p->ph_req[i].req_id[0] != 0)
        i++;
    memcpy(&e->jpr_lres, &p->ph_req[i - 1].req_res, sizeof(e->jpr_lres));
    j->joe_precidx++;
}

// Outside replay the user log is skipped. Otherwise the entry must still be among those
// search_ring covers, or the assertion fails.
void hv_journal_mark_process_pushdone(hv_journal_t *j, ov_u64 txid, int in_replay)
{
    if (!in_replay && j->joe_idx == HV_JOURNAL_ULOG)
        return;
    ov::LockGuard tg(&j->joe_txlk);
    hv_jprec_t *e = search_ring(j, [txid](const hv_jprec_t &r) { return r.jpr_txid == txid; });
    OV_ASSERT(e != nullptr);
    e->jpr_pstatus = HV_JPREC_PROCESSED;
}

// A txid above the returned id has not completed. *prec is filled only on a match, so it stays
// untouched then, and also when the entry has left the ring.
ov_u64 hv_journal_gettxid_res(hv_journal_t *j, hv_jprec_t *prec, ov_u64 txid)
{
    ov::LockGuard tg(&j->joe_txlk);
    if (txid <= j->joe_oycid) {
        hv_jprec_t *e = search_ring(j, [txid](const hv_jprec_t &r) { return r.jpr_otxid == txid; });
        if (e != nullptr)
            *prec = *e;
    }
    return j->joe_oycid;
}
