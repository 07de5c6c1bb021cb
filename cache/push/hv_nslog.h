// The user-log steps of the delete and rename operations (rows 3 to 6 of
// the operation table): each operation's part of the log context, filled by
// the namespace operation before the reservation, and the steps the
// user-log protocol runs on it. Precommit takes the locks and looks the
// names up into the pending-change records, postcommit hands those records
// to the folders and the transaction, unlock lets the locks go, deinit frees
// what the context still owns.
#pragma once

#include "hv_fbrec.h"
#include "hv_fbuf.h"
#include "hv_gbuf.h"
#include "hv_logrt.h"
#include "hv_mimo.h"
#include "hv_nslog_rows.h"

// The type field of the parts: a message-server request or any other.
#define HV_NSOP_REST 1
#define HV_NSOP_SMB 2

// Record header sizes of the four types.
#define HV_LOG_DF_HDRSZ 344
#define HV_LOG_DD_HDRSZ 192
#define HV_LOG_RF_HDRSZ 448
#define HV_LOG_RD_HDRSZ 216

// Delete file.
typedef struct hv_dflog {
    int df_type;
    hv_fbuf_t *df_pfb;  // held from precommit to unlock
    hv_gbuf_t *df_gb;   // message-server requests: held from precommit to unlock
    hv_paths_t df_paths;
    hv_mimo_t *df_mvout;  // owned here until postcommit
} hv_dflog_t;

// Delete folder: the rename lock moves the folder into the purgatory.
typedef struct hv_ddlog {
    int dd_type;
    hv_rename_lock_t dd_renlk;  // held from precommit to unlock when dd_locked
    bool dd_locked;
    hv_paths_t dd_paths;
    hv_mimo_t *dd_mvout;
} hv_ddlog_t;

// Rename file.
typedef struct hv_rflog {
    int rf_type;
    int rf_c2l_srcfd, rf_c2l_dstfd;
    const char *rf_c2l_srcbase;
    ov_u32 rf_ctype;
    hv_rename_lock_t rf_renlk;  // both parents; held when rf_locked
    bool rf_locked;
    struct hv_gbupdt_lock *rf_gbulk;  // the file buffer's update lock set, when held
    hv_paths_t rf_spaths, rf_dpaths;
    hv_mimo_t *rf_mvout, *rf_mvin;
} hv_rflog_t;

// Rename folder.
typedef struct hv_rdlog {
    hv_rename_lock_t rd_renlk;  // held when rd_locked
    bool rd_locked;
    hv_paths_t rd_spaths, rd_dpaths;
    hv_mimo_t *rd_mvout, *rd_mvin;
} hv_rdlog_t;

static inline hv_dflog_t *hv_dflog_of(hv_logpriv_t *priv)
{
    return static_cast<hv_dflog_t *>(priv->p_typdt);
}
static inline hv_ddlog_t *hv_ddlog_of(hv_logpriv_t *priv)
{
    return static_cast<hv_ddlog_t *>(priv->p_typdt);
}
static inline hv_rflog_t *hv_rflog_of(hv_logpriv_t *priv)
{
    return static_cast<hv_rflog_t *>(priv->p_typdt);
}
static inline hv_rdlog_t *hv_rdlog_of(hv_logpriv_t *priv)
{
    return static_cast<hv_rdlog_t *>(priv->p_typdt);
}

// A log context with its part in one zeroed allocation that the context's
// release frees whole (p_typdt points at the part; p_typ is set).
typedef struct hv_dflogpriv {
    hv_logpriv_t dfp_priv;
    hv_dflog_t dfp_df;
} hv_dflogpriv_t;
typedef struct hv_ddlogpriv {
    hv_logpriv_t ddp_priv;
    hv_ddlog_t ddp_dd;
} hv_ddlogpriv_t;
typedef struct hv_rflogpriv {
    hv_logpriv_t rfp_priv;
    hv_rflog_t rfp_rf;
} hv_rflogpriv_t;
typedef struct hv_rdlogpriv {
    hv_logpriv_t rdp_priv;
    hv_rdlog_t rdp_rd;
} hv_rdlogpriv_t;
hv_dflogpriv_t *hv_dflog_priv_alloc(void);
hv_ddlogpriv_t *hv_ddlog_priv_alloc(void);
hv_rflogpriv_t *hv_rflog_priv_alloc(void);
hv_rdlogpriv_t *hv_rdlog_priv_alloc(void);

// The rename contexts of a file rename (gbu_lkctx).
#define HV_RF_CTX_NEW 2
#define HV_RF_CTX_OVER 3
#define HV_RF_CTX_C2L_NEW 4
#define HV_RF_CTX_C2L_OVER 5
