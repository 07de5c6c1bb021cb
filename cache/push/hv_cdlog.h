// The user-log steps of a folder creation (row 2 of the operation table):
// the precommit makes the new folder buffer and takes the mkdir lock record
// of parent and new folder, refusing a name that exists; the record is
// sized and written; postcommit enters the folder in the tables and hands
// its move-in record to the parent and the transaction; unlock lets both
// folders go; the undo frees the folder buffer that never entered the
// tables.
#pragma once

#include "hv_logrt.h"

int hv_log_precommit_create_folder(hv_logpriv_t *priv);
ov_size hv_log_len_create_folder(hv_log_typhdr_t *typhdr, ov_size len, ov_size sectsz);
void hv_log_format_create_folder(hv_logpriv_t *priv, ov_u8 *buf);
void hv_log_postcommit_create_folder(hv_logpriv_t *priv);
void hv_log_unlock_create_folder(hv_logpriv_t *priv);
void hv_log_deinit_create_folder(hv_logpriv_t *priv, void *p);
void hv_log_undo_create_folder(hv_logpriv_t *priv);
