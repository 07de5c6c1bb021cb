// Stand-ins for what the push frame calls in work still to come. Each one
// answers an error (an errno, or for a push stage the retry code 0x7fff),
// never a success it did not earn:
//   - the push entries of types 1 to 6 and 10 and the vain uploads'
//     post-push stages, replaced by the upload pipeline, the upload and
//     diff-upload push-done and the other kinds' stages: 0x7fff, the
//     transaction stays pending;
//   - the folder-list lookup hv_stat, replaced by the namespace operations:
//     ENOSYS unless a test scripts it;
//   - the SMB file-buffer instantiation hv_sgetgb_bygid and the file-buffer
//     re-identification (hv_gb_update_lock, hv_gb_update_ids,
//     hv_gb_update_unlock), replaced by the file-buffer work of the metadata
//     cache: ENOSYS.
#pragma once

#include "hv_fbuf.h"
#include "hv_gbuf.h"
#include "hv_logrt.h"
#include "hv_mimo.h"

#define HV_PUSH_NOT_BUILT 0x7fff

// ---- post-push of the vain uploads ----
ov_u32 hv_clog_ufv_postpush(hv_txn_t *txnp, const cfs_id_t *npfid, const cfs_id_t *ngid,
                            const cfs_id_t *neid, ov_u32 rcode);
ov_u32 hv_clog_dufv_postpush(hv_txn_t *txnp, const cfs_id_t *npfid, const cfs_id_t *ngid,
                             const cfs_id_t *neid, ov_u32 rcode);

// ---- lookups and file buffers ----

// Looks the last component of `canon` up in `pfb` (held) with its pending
// changes applied, filling `m`: 0, ENOENT when absent, or an errno.
int hv_stat(hv_fbuf_t *pfb, const char *canon, hv_mimo_t *m, char **cpathp, int tmpok);
typedef int (*hv_stat_fn)(hv_fbuf_t *pfb, const char *canon, hv_mimo_t *m, char **cpathp,
                          int tmpok);
// Test seam of the stand-in: the lookup's answer (null: ENOSYS again).
void hv_stat_standin_set(hv_stat_fn fn);

int hv_sgetgb_bygid(const cfs_id_t *gid, const cfs_id_t *eid, hv_fbuf_t *pfb, const char *path,
                    int hold, ov_u64 seqno, hv_gbuf_t **gbp);

typedef struct hv_gbupdt_args {
    hv_fbuf_t *gbu_spfb;
    const cfs_id_t *gbu_cgid, *gbu_ngid, *gbu_neid;
    const char *gbu_npath;
    ov_u64 gbu_seqno;
    int gbu_lkctx;
} hv_gbupdt_args_t;
int hv_gb_update_lock(hv_gbupdt_args_t *args);
int hv_gb_update_ids(hv_gbupdt_args_t *args, const cfs_id_t *ngid, const cfs_id_t *neid,
                     const char *npath, int ctx);
void hv_gb_update_unlock(hv_gbupdt_args_t *args);
