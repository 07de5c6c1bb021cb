// The steps of the delete and rename rows of the operation table, apart
// from the parts of the log context they work on (hv_nslog.h), so that the
// table needs nothing of the file-buffer update lock.
#pragma once

#include "hv_logrt.h"

#define HV_NSLOG_ROW(kind)                                                                         \
    int hv_log_precommit_##kind(hv_logpriv_t *priv);                                               \
    ov_size hv_log_len_##kind(hv_log_typhdr_t *typhdr, ov_size len, ov_size sectsz);               \
    void hv_log_format_##kind(hv_logpriv_t *priv, ov_u8 *buf);                                     \
    void hv_log_postcommit_##kind(hv_logpriv_t *priv);                                             \
    void hv_log_unlock_##kind(hv_logpriv_t *priv);                                                 \
    void hv_log_deinit_##kind(hv_logpriv_t *priv, void *p);
HV_NSLOG_ROW(delete_file)
HV_NSLOG_ROW(delete_folder)
HV_NSLOG_ROW(rename_file)
HV_NSLOG_ROW(rename_folder)
#undef HV_NSLOG_ROW
int hv_log_postcommit0_rename_file(hv_logpriv_t *priv, int *undo_reasonp);
