// Diff uploads (record type 10): a partly cached file whose changed ranges
// are tracked in its region bitmaps is pushed as those ranges only, or whole
// when the cloud asks for it (remembered in HV_TXN_FULLUPLOAD, so a later
// pass never offers the file as a diff again). Push-done moves the data into
// the block store under the cloud's ids and clears the dirty map. Also here:
// the placements the upload push-done and the start-up replay share (local
// namespace to block store, lost+found's block store), the cloud-to-local
// push-done and the vain diff upload (type 12).
#pragma once

#include "hv_logrt.h"
#include "hv_push.h"

// Transaction flags of the diff upload.
#define HV_TXN_STATINODE 0x400000    // the inode is read from the data file
#define HV_TXN_FULLUPLOAD 0x1000000  // pushed as a whole-file upload

// Move flag: a cloud-to-local placement did not happen.
#define HV_MIMO_C2L_FAILED HV_MIMO_LNS_PUSHED

// Pre-push outcomes of a diff upload.
#define HV_DUF_REDUCED 0
#define HV_DUF_PUSH 1
#define HV_DUF_LOCAL_LF 2
#define HV_DUF_LNS 3

// Neighbouring dirty ranges are merged up to this size before the push.
#define HV_DUF_MAX_REGION 0x8000000ULL

struct hv_bmrarray;

ov_u32 hv_clog_do_dupload_file(hv_txn_t *txnp);
int hv_clog_duf_prepush(hv_txn_t *txnp);
void hv_clog_duf_push(hv_txn_t *txnp, cfs_id_t *ngid, cfs_id_t *neid, cfs_id_t *npfid,
                      const cfs_id_t *cgid, const cfs_id_t *ceid,
                      const struct hv_bmrarray *regions);
ov_u32 hv_clog_duf_postpush(hv_txn_t *txnp, const cfs_id_t *ngid, const cfs_id_t *neid,
                            const cfs_id_t *npfid, void *bmhdl, ov_u32 rcode);
ov_u32 hv_clog_duf_process_pushdone(hv_txn_t *txnp, const cfs_id_t *ngid, const cfs_id_t *neid,
                                    const cfs_id_t *npfid, bool *reincarnated, void *bmhdl,
                                    ov_u32 rcode);

// Placements: each returns 0 or the errno of the first failing step and
// leaves the transaction held; the caller turns an error into 4094.
ov_u32 hv_clog_duf_cns2lns_process_pushdone(hv_txn_t *txnp);
int hv_clog_duf_lns_to_blkfs(hv_txn_t *txnp, void *bmhdl, const cfs_id_t *ngid,
                             const cfs_id_t *neid);
int hv_clog_duf_lf_push(hv_txn_t *txnp);
// A partly cached file whose new version `ngid`.`neid` the cloud took whole
// (flag HV_TXN_FULLUPLOAD): its region bitmap names that version, as its
// own and as its clone source, and nothing of it is dirty, as a diff
// upload's push-done leaves it. Runs on the file in the transient area
// (`ogid`.`oeid`) before it moves to the block store; 0 when it is not there
// any more (a replay finds it moved). 0 or an errno.
int hv_clog_uf_settle_bmap(const cfs_id_t *ogid, const cfs_id_t *oeid, const cfs_id_t *ngid,
                           const cfs_id_t *neid);

// The vain diff upload (the argument order of the vain entry, hv_pushtab.cc).
ov_u32 hv_clog_dufv_postpush(hv_txn_t *txnp, const cfs_id_t *npfid, const cfs_id_t *ngid,
                             const cfs_id_t *neid, ov_u32 rcode);
ov_u32 hv_clog_dufv_process_pushdone(hv_txn_t *txnp, const cfs_id_t *ngid, const cfs_id_t *neid,
                                     ov_u32 rcode);

// Crash points inside the placements, one after each step that changes the
// store.
#define HV_CP_DUF_L2B_XATTR "duf.lns2blkfs.after_xattr"
#define HV_CP_DUF_L2B_BMAP "duf.lns2blkfs.after_bmap"
#define HV_CP_DUF_LF_LIST "duf.lf.after_list"
