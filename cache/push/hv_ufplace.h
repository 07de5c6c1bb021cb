// Where an upload's data goes when the cloud does not take it (lost+found,
// the local namespace, the SNS store), and the vain upload's post-push and
// push-done. The start-up replay calls the placements again for a
// transaction whose push-done was cut short (flag HV_TXN_REPLAYED): each
// first checks whether its move already happened.
//
// What a placement needs of its caller: the transaction carries its record
// and its move-in with the entry; the move-in's parent folder is cached; the
// caller holds no lock of that folder, and for the lost+found placement not
// the lost+found lock either. Each returns 0 or an errno.
#pragma once

#include "hv_logrt.h"
#include "hv_mimo.h"

struct hv_fbuf;

int hv_clog_uf_lf_push(hv_txn_t *txnp);
int hv_clog_uf_lns_push(hv_txn_t *txnp);
int hv_clog_uf_sns_push(hv_txn_t *txnp);

// A rename out of the local namespace carried out as an upload: the file
// moves from the local namespace into the full-file store under the cloud's
// new ids. Takes no folder lock: callable with the parents locked.
int hv_clog_uf_lns_to_dcfs(hv_txn_t *txnp, const cfs_id_t *ngid, const cfs_id_t *neid);

// True when a later rename of the move-in's file on `fb` (locked) took it
// out of the local namespace.
bool hv_mimo_find_next_rf_out_of_lns(struct hv_fbuf *fb, hv_mimo_t *m);

// The vain upload (type 11): the data stays cached under the file's own
// group id and its previous entry id, without a cloud call.
ov_u32 hv_clog_ufv_postpush(hv_txn_t *txnp, const cfs_id_t *npfid, const cfs_id_t *ngid,
                            const cfs_id_t *neid, ov_u32 rcode);
ov_u32 hv_clog_ufv_process_pushdone(hv_txn_t *txnp, const cfs_id_t *npfid, const cfs_id_t *ngid,
                                    const cfs_id_t *neid, ov_u32 rcode);

// Crash points (ov_fault.h) between the steps of a placement: after the
// lost+found list names the file and before its data moves there; after
// the recovery record of a local-namespace or SNS file is rewritten and
// before its data moves; after a local-namespace file's recovery record
// names its cloud ids and before it moves to the full-file store.
#define HV_CP_UF_LF_LISTED "push.lf_listed"
#define HV_CP_UF_XATTR_SET "push.place_xattr_set"
#define HV_CP_UF_L2D_XATTR "push.lns2dcfs_xattr_set"
