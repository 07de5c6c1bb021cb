// The user-log write-ahead protocol: an operation reserves room (with one
// extra sector for a possible UNDO record), binds its locks (pre-commit),
// adds its record, makes it durable, runs its local effect, and then commits
// (phase 1: the extra sector goes back) or is undone with an UNDO record.
// Either way it ends committed, so that the user-log worker can release it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hv_apictx.h"
#include "hv_logrt.h"
#include "hv_pools.h"
#include "ov_logging_common.h"
#include "ov_fault.h"
#include "ov_sys.h"

namespace {

// Null when no user log is set up; reserve, add and undo turn that into EIO.
hv_journal_t *ulog() { return hv_gctx->hvt_logs[HV_JOURNAL_ULOG]; }

// A missing journal counts as not disabled, so hv_log_priv_deinit then frees everything as usual.
bool ulog_disabled()
{
    hv_journal_t *j = ulog();
    if (j == nullptr)
        return false;
    ov::ReadGuard g(&j->joe_statelk);
    return hv_journal_state_locked(j) == HV_JSTATE_DISABLED;
}

bool deiniting()
{
    ov::LockGuard g(&hv_gctx->hvt_lock);
    return hv_gctx->hvt_health.hvh_opmode == HV_OPMODE_DEINITING;
}

void wake_ulog_worker() { hv_pipeline_pool_wake(&hv_ulog_tpool); }

// The type indexes the table directly, so HV_LOG_TYPE_MAX itself must have a row. Hooks in a row
// may be null, and except for log_len and log_format the callers test them first.
const hv_logsw_t &row(const hv_logpriv_t *priv)
{
    OV_ASSERT(priv->p_typ <= HV_LOG_TYPE_MAX);
    return ulogsw[priv->p_typ];
}

}  // namespace

// On success p_txnp owns a transaction with its room reserved. On failure the transaction has been
// put back and p_txnp is left untouched, so there is nothing to dereserve.
int hv_ulog_reserve(hv_logpriv_t *priv, ov_size len, hv_log_typhdr_t *typhdr)
{
    const hv_logsw_t &sw = row(priv);
    OV_ASSERT(sw.log_len != nullptr);
    const ov_size S = hv_gctx->hvt_sectsz;
    ov_size plen = sw.log_len(typhdr, len, S);
    hv_txn_t *t = hv_log_get_txn(nullptr, nullptr);
    if (t == nullptr)
        return ENOMEM;
    for (int retry = 1;; retry++) {
        hv_journal_t *j = ulog();
        // The headers' bytes go in as size times count, so two headers of 64 bytes pass 128. The
        // final 1 is the sector kept for an UNDO record.
        int rc = j ? hv_journal_reserve(j, t, plen, typhdr->typ_hdrsz * typhdr->typ_nhdr, 1) : EIO;
        if (rc == 0)
            break;
        // The reservation was granted, so this leaves the loop as a success; the worker is only
        // woken early to free room.
        if (rc == HV_JOURNAL_LOWSPACE) {
            wake_ulog_worker();
            break;
        }
        if (rc == EBUSY) {
            wake_ulog_worker();
            // Only the copy into the cloud log frees the user log, and a
            // disabled cloud log takes nothing until a restart: waiting
            // would hold the client's call for ever.
            hv_journal_t *c = hv_gctx->hvt_logs[HV_JOURNAL_CLOG];
            if (c != nullptr && hv_journal_is_disabled(c)) {
                hv_log_put_txn(t);
                OV_ERROR(EIO, "ulog full while the clog is disabled. Switching to READONLY mode");
                hv_set_opmode_rdonly(HV_OPA_ULOG_ERROR);
                return EIO;
            }
            OV_WARN("ulog full retrying %d time(s) reservation for %jd bytes after %d seconds",
                    retry, (intmax_t)(plen + S), 5);
            // Asked before each sleep, so a shutdown ends the wait instead of being held up by a
            // log that stays full.
            if (deiniting()) {
                hv_log_put_txn(t);
                return ETIMEDOUT;
            }
            // nanosleep writes the unslept time back into ts: a signal after 2 seconds leaves 3,
            // and the loop sleeps just those.
            ov_timespec ts{5, 0};
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
            continue;
        }
        hv_log_put_txn(t);
        if (rc == EIO) {
            OV_ERROR(rc, "IO error while making ulog reservation. Switiching to READONLY mode");
            hv_set_opmode_rdonly(HV_OPA_ULOG_ERROR);
        }
        return rc;
    }
    priv->p_txnp = t;
    return 0;
}

// The transaction gets the context and its freeing callback only once log_precommit succeeds.
// After a failure the context still belongs to the caller alone.
int hv_ulog_precommit(hv_logpriv_t *priv)
{
    const hv_logsw_t &sw = row(priv);
    int rc = sw.log_precommit ? sw.log_precommit(priv) : 0;
    if (rc == 0) {
        priv->p_txnp->tx_priv = priv;
        priv->p_txnp->tx_pdeinit_cb = hv_log_priv_deinit_cb;
    }
    return rc;
}

int hv_ulog_add(hv_logpriv_t *priv, const hv_log_typhdr_t *typhdr, ov_u64 *txidp)
{
    hv_journal_t *j = ulog();
    if (j == nullptr)
        return EIO;
    hv_txn_t *t = priv->p_txnp;
    // Zeroed, so bytes that log_format leaves unset reach the log as zeros and not as old heap
    // contents.
    auto *payload = static_cast<ov_u8 *>(calloc(1, t->tx_loglen));
    if (payload == nullptr)
        return ENOMEM;
    row(priv).log_format(priv, payload);
    int rc = hv_journal_add(j, t, payload, txidp, typhdr->typ_nhdr, typhdr->typ_hdrsz);
    if (rc != 0) {
        free(payload);
        if (rc == EIO) {
            OV_ERROR(rc, "IO error while adding ulog record. Switching to READONLY mode.");
            hv_set_opmode_rdonly(HV_OPA_ULOG_ERROR);
        }
    }
    if (hv_api_gctx != nullptr)
        hv_api_gctx->ctx_hovrel.hv_utxid = t->tx_id;
    hv_api_lctx.ctx_hovrel.hv_utxid = t->tx_id;
    // A fault injected here makes the call fail although the record is already in the journal.
    if (rc == 0)
        rc = OV_CRASH_POINT(HV_CP_ULOG_ADDED);
    return rc;
}

int hv_ulog_postcommit_phase0(hv_logpriv_t *priv, int *undo_reasonp)
{
    if (int err = OV_CRASH_POINT(HV_CP_ULOG_LOCAL))
        return err;
    const hv_logsw_t &sw = row(priv);
    return sw.log_postcommit_phase0 ? sw.log_postcommit_phase0(priv, undo_reasonp) : 0;
}

void hv_ulog_postcommit_phase1(hv_logpriv_t *priv)
{
    const hv_logsw_t &sw = row(priv);
    if (sw.log_postcommit_phase1)
        sw.log_postcommit_phase1(priv);
    if (sw.log_unlock)
        sw.log_unlock(priv);
    // A committed operation needs no UNDO record, so its spare sector returns to the log.
    hv_journal_dereserve_extra(priv->p_txnp);
    OV_INFO("postcommit successful, transaction type: %d", (int)priv->p_typ);
    // Must follow the last use of priv and its transaction: once the flag is visible the worker
    // may release both. The release order makes the writes above visible to a thread that sees the
    // flag with an acquire load.
    __atomic_or_fetch(&priv->p_flags, HV_LOGPRIV_COMMITTED, __ATOMIC_RELEASE);
    wake_ulog_worker();
    (void)OV_CRASH_POINT(HV_CP_ULOG_PHASE1);
}

// Returns 0 when the UNDO record is durable, else EINPROGRESS. In both cases the locks are
// dropped, log_undo runs and the context ends committed.
int hv_ulog_undo(hv_logpriv_t *priv, int reason, int operr)
{
    hv_txn_t *t = priv->p_txnp;
    hv_journal_t *j = ulog();
    hv_log_undo_hdr_t u{};
    u.ud_cmn.cmn_typ = HV_LOG_UNDO;
    u.ud_cmn.cmn_recver = HV_LOG_UNDO_VERSION;
    ov_u32 utyp = priv->p_typ;
    // The logged record's own header supplies the type and cmn_oi; without a long enough record,
    // the type comes from priv and cmn_oi stays zero.
    if (t->tx_logdata != nullptr && t->tx_loglen >= sizeof(hv_log_cmnhdr_t)) {
        hv_log_cmnhdr_t cmn;
        memcpy(&cmn, t->tx_logdata, sizeof(cmn));
        u.ud_cmn.cmn_oi = cmn.cmn_oi;
        utyp = cmn.cmn_typ;
    }
    u.ud_otxid = t->tx_id;
    u.ud_err = (ov_u32)operr;
    u.ud_utyp = utyp;
    u.ud_reason = (ov_u32)reason;
    ov_u64 undoid = 0;
    int rc = j ? hv_journal_add_undo(j, t, &u, &undoid) : EIO;
    bool failed = false;
    if (rc != 0) {
        OV_ERROR(rc,
                 "Failed to write undo record for transaction:%llu, type:%d. Switching to "
                 "read-only mode",
                 (unsigned long long)t->tx_id, (int)priv->p_typ);
        hv_set_opmode_rdonly(HV_OPA_ULOG_ERROR);
        failed = true;
    } else if (hv_ulog_idflush(undoid) != 0) {
        OV_ERROR(EIO, "Failed to write undo record on disk");
        failed = true;
    }
    // Unlike phase 1, the locks go before the hook runs, so log_undo cannot rely on them.
    const hv_logsw_t &sw = row(priv);
    if (sw.log_unlock)
        sw.log_unlock(priv);
    if (sw.log_undo)
        sw.log_undo(priv);
    __atomic_or_fetch(&priv->p_flags, HV_LOGPRIV_COMMITTED, __ATOMIC_RELEASE);
    wake_ulog_worker();
    return failed ? EINPROGRESS : 0;
}

// Gives up the reservation but keeps priv for the caller. A second call finds p_txnp null and does
// nothing.
void hv_ulog_dereserve(hv_logpriv_t *priv)
{
    hv_txn_t *t = priv->p_txnp;
    if (t == nullptr)
        return;
    // Detached first, so that letting go of the transaction cannot free priv through the callback.
    t->tx_priv = nullptr;
    t->tx_pdeinit_cb = nullptr;
    hv_journal_dereserve(t);
    hv_log_put_txn(t);
    priv->p_txnp = nullptr;
}

// Teardown starting from the context, which takes its transaction along; hv_log_priv_deinit_cb is
// the opposite direction, where the transaction frees its context.
void hv_log_priv_deinit(hv_logpriv_t *priv)
{
    const hv_logsw_t &sw = row(priv);
    if (sw.log_unlock)
        sw.log_unlock(priv);
    // A disabled user log may still be read by its cleanup worker: the
    // context and its transaction stay as they are.
    bool off = ulog_disabled();
    // The state is sampled once, so the transaction and priv are either both freed or both kept,
    // even if the log is disabled meanwhile.
    if (!off) {
        if (hv_txn_t *t = priv->p_txnp) {
            hv_journal_dereserve(t);
            // Cleared before hv_txn_deinit; otherwise the callback could free priv, and the free
            // below would do it again.
            t->tx_priv = nullptr;
            t->tx_pdeinit_cb = nullptr;
            hv_txn_deinit(t);
        }
        priv->p_txnp = nullptr;
    }
    if (sw.log_deinit)
        sw.log_deinit(priv, nullptr);
    if (!off)
        free(priv);
}

// Neither unlocks nor dereserves: phase 1 or the undo has dropped the locks by the time a
// committed transaction is released.
void hv_log_priv_deinit_cb(void *p)
{
    auto *priv = static_cast<hv_logpriv_t *>(p);
    const hv_logsw_t &sw = row(priv);
    if (sw.log_deinit)
        sw.log_deinit(priv, p);
    free(priv);
}

int hv_ulog_save_recvry_info(hv_logpriv_t *priv, const char *stagename, const char *dpath)
{
    const hv_logsw_t &sw = row(priv);
    return sw.log_save_recvry_info ? sw.log_save_recvry_info(priv, stagename, dpath) : 0;
}
