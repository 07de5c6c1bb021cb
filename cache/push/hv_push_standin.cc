#include "hv_push_standin.h"

#include <cerrno>
#include <cstdlib>

#include "hv_push.h"
#include "ov_logging_common.h"

namespace {

// Rows 2 to 6 size their records as the layouts of their types give.
ov_size len_for(ov_u32 hdrsz, hv_log_typhdr_t *typhdr, ov_size len, ov_size sectsz)
{
    typhdr->typ_hdrsz = hdrsz;
    typhdr->typ_nhdr = hv_log_calc_ntyphdr(len, hdrsz, sectsz);
    return len + hdrsz;
}

[[noreturn]] void unreachable(const char *what)
{
    OV_FATAL(ENOSYS, "%s reached although its precommit refuses every operation", what);
    abort();
}

}  // namespace

#define HV_PUSH_STANDIN_ROW(kind, hdr)                                                             \
    int hv_log_precommit_##kind(hv_logpriv_t * /*priv*/) { return ENOSYS; }                        \
    ov_size hv_log_len_##kind(hv_log_typhdr_t *typhdr, ov_size len, ov_size sectsz)                \
    {                                                                                              \
        return len_for(sizeof(hdr), typhdr, len, sectsz);                                          \
    }                                                                                              \
    void hv_log_format_##kind(hv_logpriv_t * /*priv*/, ov_u8 * /*buf*/)                            \
    {                                                                                              \
        unreachable("hv_log_format_" #kind);                                                       \
    }                                                                                              \
    void hv_log_postcommit_##kind(hv_logpriv_t * /*priv*/)                                         \
    {                                                                                              \
        unreachable("hv_log_postcommit_" #kind);                                                   \
    }                                                                                              \
    void hv_log_unlock_##kind(hv_logpriv_t * /*priv*/) {}                                          \
    void hv_log_deinit_##kind(hv_logpriv_t * /*priv*/, void * /*p*/) {}
HV_PUSH_STANDIN_ROW(create_folder, hv_log_cdhdr_t)
HV_PUSH_STANDIN_ROW(delete_file, hv_log_dfhdr_t)
HV_PUSH_STANDIN_ROW(delete_folder, hv_log_ddhdr_t)
HV_PUSH_STANDIN_ROW(rename_file, hv_log_rfhdr_t)
HV_PUSH_STANDIN_ROW(rename_folder, hv_log_rdhdr_t)
#undef HV_PUSH_STANDIN_ROW

int hv_log_postcommit0_rename_file(hv_logpriv_t * /*priv*/, int * /*undo_reasonp*/)
{
    unreachable("hv_log_postcommit0_rename_file");
}
void hv_log_undo_create_folder(hv_logpriv_t * /*priv*/)
{
    unreachable("hv_log_undo_create_folder");
}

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

int hv_clog_uf_lf_push(hv_txn_t * /*txnp*/) { return ENOSYS; }
int hv_clog_uf_lns_push(hv_txn_t * /*txnp*/) { return ENOSYS; }
int hv_clog_uf_sns_push(hv_txn_t * /*txnp*/) { return ENOSYS; }
int hv_reinc_folder(const cfs_id_t * /*ofid*/, const cfs_id_t * /*nfid*/, hv_txn_t * /*txnp*/,
                    int /*mode*/)
{
    return ENOSYS;
}
