#include "hv_push_standin.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "hv_push.h"
#include "ov_logging_common.h"

namespace {

std::atomic<hv_stat_fn> stat_fn{nullptr};

}  // namespace

ov_u32 hv_clog_upload_file(hv_txn_t * /*unused*/) { return HV_PUSH_NOT_BUILT; }
ov_u32 hv_clog_create_folder(hv_txn_t * /*txnp*/) { return HV_PUSH_NOT_BUILT; }
ov_u32 hv_clog_delete_file(hv_txn_t * /*txnp*/) { return HV_PUSH_NOT_BUILT; }
ov_u32 hv_clog_delete_folder(hv_txn_t * /*txnp*/) { return HV_PUSH_NOT_BUILT; }
ov_u32 hv_clog_rename_file(hv_txn_t * /*txnp*/) { return HV_PUSH_NOT_BUILT; }
ov_u32 hv_clog_rename_folder(hv_txn_t * /*txnp*/) { return HV_PUSH_NOT_BUILT; }
ov_u32 hv_clog_dupload_file(hv_txn_t * /*txnp*/) { return HV_PUSH_NOT_BUILT; }

ov_u32 hv_clog_ufv_postpush(hv_txn_t * /*txnp*/, const cfs_id_t * /*npfid*/,
                            const cfs_id_t * /*ngid*/, const cfs_id_t * /*neid*/, ov_u32 /*rcode*/)
{
    return HV_PUSH_NOT_BUILT;
}
ov_u32 hv_clog_dufv_postpush(hv_txn_t * /*txnp*/, const cfs_id_t * /*npfid*/,
                             const cfs_id_t * /*ngid*/, const cfs_id_t * /*neid*/, ov_u32 /*rcode*/)
{
    return HV_PUSH_NOT_BUILT;
}

void hv_stat_standin_set(hv_stat_fn fn) { stat_fn.store(fn); }

int hv_stat(hv_fbuf_t *pfb, const char *canon, hv_mimo_t *m, char **cpathp, int tmpok)
{
    hv_stat_fn fn = stat_fn.load();
    return fn ? fn(pfb, canon, m, cpathp, tmpok) : ENOSYS;
}

int hv_sgetgb_bygid(const cfs_id_t * /*gid*/, const cfs_id_t * /*eid*/, hv_fbuf_t * /*pfb*/,
                    const char * /*path*/, int /*hold*/, ov_u64 /*seqno*/, hv_gbuf_t **gbp)
{
    if (gbp)
        *gbp = nullptr;
    return ENOSYS;
}

int hv_gb_update_lock(hv_gbupdt_args_t * /*args*/) { return ENOSYS; }
int hv_gb_update_ids(hv_gbupdt_args_t * /*args*/, const cfs_id_t * /*ngid*/,
                     const cfs_id_t * /*neid*/, const char * /*npath*/, int /*ctx*/)
{
    return ENOSYS;
}
void hv_gb_update_unlock(hv_gbupdt_args_t * /*args*/) {}
