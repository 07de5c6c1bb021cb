// The operation table and the cloud-log dispatch.
#include <atomic>
#include <cstring>

#include "hv_apictx.h"
#include "hv_cdlog.h"
#include "hv_dupush.h"
#include "hv_push.h"
#include "hv_nslog_rows.h"
#include "hv_ufplace.h"
#include "ov_fault.h"
#include "ov_logging_common.h"

namespace {

// The four upload types share one set of steps; the record carries the
// operation's own type.
constexpr hv_logsw_t UPLOAD_ROW = {
    hv_log_precommit_upload_file,        hv_log_len_upload_file,
    hv_log_format_upload_file,           nullptr,
    hv_log_postcommit_upload_file,       hv_log_unlock_upload_file,
    hv_log_deinit_upload_file,           nullptr,
    hv_log_save_recvry_info_upload_file,
};

// Fills an hv_logsw_t by position, so the order here must follow the struct. Six step names are
// pasted from the kind; phase0 and undo are given per row and may be null.
#define HV_ROW(kind, phase0, undo)                                                                 \
    hv_logsw_t                                                                                     \
    {                                                                                              \
        hv_log_precommit_##kind, hv_log_len_##kind, hv_log_format_##kind, phase0,                  \
            hv_log_postcommit_##kind, hv_log_unlock_##kind, hv_log_deinit_##kind, undo, nullptr    \
    }

// Built-in entries by record type; null where a type is never pushed.
const hv_clog_entry_fn BUILTIN[HV_LOG_TYPE_MAX + 1] = {
    nullptr,
    hv_clog_upload_file,
    hv_clog_create_folder,
    hv_clog_delete_file,
    hv_clog_delete_folder,
    hv_clog_rename_file,
    hv_clog_rename_folder,
    nullptr,
    nullptr,
    nullptr,
    hv_clog_dupload_file,
    hv_clog_uploadv_file,
    hv_clog_duploadv_file,
};

// Overrides by record type. They start out null, so a type keeps its usual handler until
// hv_clog_set_entry stores one.
std::atomic<hv_clog_entry_fn> scripted[HV_LOG_TYPE_MAX + 1];
std::atomic<hv_clog_dispatch_fn> dispatch_fn{nullptr};
std::atomic<void *> dispatch_arg{nullptr};

// Looks for a handler in a fixed order: the scripted entry, then the dispatcher, then the built-in
// one. The type indexes two tables unchecked, so the caller must have ruled out bad ones.
ov_u32 call_entry(ov_u32 type, hv_txn_t *t)
{
    if (hv_clog_entry_fn fn = scripted[type].load())
        return fn(t);
    if (hv_clog_dispatch_fn fn = dispatch_fn.load())
        return fn(t, &hv_gctx->hvt_putxnq, dispatch_arg.load());
    return BUILTIN[type](t);
}

ov_u32 queued(hv_txnq_t *q)
{
    ov::LockGuard g(&q->txq_lk);
    return q->txq_cnt;
}

// Finishes an upload that needs no cloud request: the ids come from the move-in, a local success
// is recorded, and the post-push stage runs as if the cloud had answered.
ov_u32 do_vain(hv_txn_t *t, ov_u32 (*postpush)(hv_txn_t *, const cfs_id_t *, const cfs_id_t *,
                                               const cfs_id_t *, ov_u32))
{
    hv_mimo_t *m = t->tx_mvin;
    OV_ASSERT(m != nullptr && m->m_cfp != nullptr);
    const cfs_id_t npfid = m->m_pfid;
    const cfs_id_t ngid = m->m_cfp->mp_id;
    const cfs_id_t neid = m->m_pveid;
    hv_push_set_local_rcode(HV_PUSH_SUCCESS);
    if (OV_CRASH_POINT(HV_CP_PUSH_ANSWER) != 0)
        return HV_PUSH_RETRY;
    return postpush(t, &npfid, &ngid, &neid, HV_PUSH_SUCCESS);
}

}  // namespace

// Indexed by record type like BUILTIN: 1 and 10 to 12 are uploads, 2 to 6 the folder and file
// operations, 0 and 7 to 9 stay empty.
hv_logsw_t ulogsw[HV_LOG_TYPE_MAX + 1] = {
    hv_logsw_t{},
    UPLOAD_ROW,
    HV_ROW(create_folder, nullptr, hv_log_undo_create_folder),
    HV_ROW(delete_file, nullptr, nullptr),
    HV_ROW(delete_folder, nullptr, nullptr),
    HV_ROW(rename_file, hv_log_postcommit0_rename_file, nullptr),
    HV_ROW(rename_folder, nullptr, nullptr),
    hv_logsw_t{},
    hv_logsw_t{},
    hv_logsw_t{},
    UPLOAD_ROW,
    UPLOAD_ROW,
    UPLOAD_ROW,
};

// Writes an answer into request slot 0 as a cloud callback would. Clearing the slot first removes
// the status and errno of an earlier request.
void hv_push_set_local_rcode(ov_u32 rcode)
{
    hv_cfsreq_t *r = &hv_api_lctx.ctx_cfs.cfs_req[0];
    memset(r, 0, sizeof(*r));
    strcpy(r->req_id, "None");
    r->req_res.res_rcode = rcode;
}

ov_u32 hv_clog_uploadv_file(hv_txn_t *txnp) { return hv_clog_do_uploadv_file(txnp); }
ov_u32 hv_clog_duploadv_file(hv_txn_t *txnp) { return hv_clog_do_duploadv_file(txnp); }
ov_u32 hv_clog_do_uploadv_file(hv_txn_t *txnp) { return do_vain(txnp, hv_clog_ufv_postpush); }
ov_u32 hv_clog_do_duploadv_file(hv_txn_t *txnp) { return do_vain(txnp, hv_clog_dufv_postpush); }

void hv_clog_set_entry(ov_u32 type, hv_clog_entry_fn fn)
{
    OV_ASSERT(type <= HV_LOG_TYPE_MAX);
    scripted[type].store(fn);
}

void hv_clog_set_dispatcher(hv_clog_dispatch_fn fn, void *arg)
{
    // The argument goes in before the function, since call_entry tests the function first and then
    // loads the argument.
    dispatch_arg.store(arg);
    dispatch_fn.store(fn);
}

ov_u32 hv_clog_do_process(hv_txn_t *t, hv_txstat_t *stats)
{
    const ov_u32 type = hv_txn_type(t);
    if (type == HV_LOG_UPLOAD_FILE) {
        // Only the transactions that left the pending-upload queue count,
        // whatever their result.
        hv_txnq_t *puq = &hv_gctx->hvt_putxnq;
        ov_u32 before = queued(puq);
        ov_u32 rc = call_entry(type, t);
        ov_u32 after = queued(puq);
        // The test also keeps the unsigned subtraction from wrapping when the queue grew
        // meanwhile. With 5 queued before and 3 after, both counters rise by 2.
        if (stats != nullptr && before > after) {
            stats->tx_mkfile += before - after;
            stats->tx_ntxn += before - after;
        }
        return rc;
    }
    // The range test must come first, as it guards the table index. A type without a built-in
    // entry answers 0, even if a scripted entry is set.
    if (type > HV_LOG_TYPE_MAX || BUILTIN[type] == nullptr)
        return 0;
    ov_u32 rc = call_entry(type, t);
    // A retry leaves the statistics alone, so an operation is counted on the attempt that settles
    // it.
    if (hv_push_is_retry(rc))
        return rc;
    hv_ulog_get_stats(type, stats);
    return rc;
}
