// The reflect phase of the start-up replay: a user operation committed to the
// user log whose local effect a stop cut short (a staged upload not moved
// into the transient area, a new folder still staged, a deleted folder not in
// the purgatory, a folder rename or an SMB-clone change not made) gets that
// effect again. Only the newest rebuilt operation of each folder is
// reflected; every operation first tests whether its effect is already there
// and then changes nothing, so that a start that stops again repeats it
// safely.
//
// Pass 0 files a rebuilt transaction in the reflect set under the folder ids
// its record names as parents; the driver (hv_journal_replay_reflect_ulog)
// then hands each selected transaction to pass 1 once.
//
// Record paths come from the journal file: a path with an empty, "." or ".."
// component, or a NUL inside its length, is refused (EINVAL) before it names
// anything under the metadata, staging or purgatory areas.
#pragma once

#include "hv_hash.h"
#include "hv_txn.h"
#include "hv_uclog.h"
#include "ov_types.h"

// tx_flags of a rename-file whose destination folder is not cached at
// reflect; the change-record rebuild parks records with it too and the
// insert of a parked record clears it.
#define HV_TXN_PARKED 0x200000u

// Files `txnp` under its parent folder id, and a rename also under its
// destination parent when that differs; a later transaction replaces an
// earlier one under the same key. 0.
int hv_logreplay_reflect_pass0(hv_txn_t *txnp, hs_ctx_t *hctx);
// Reflects one selected transaction; `prevhvgen` is the user log's store
// generation, `yjid` its youngest txid + 1 (no step depends on them). 0 or
// an errno.
int hv_logreplay_reflect_pass1(hv_txn_t *txnp, hs_ctx_t *hctx, ov_u64 prevhvgen, ov_u64 yjid);

int hv_logreplay_reflect_uf(hv_txn_t *txnp, hs_ctx_t *hctx, ov_u64 prevhvgen, ov_u64 yjid);
int hv_logreplay_reflect_cd(hv_txn_t *txnp, hs_ctx_t *hctx, ov_u64 prevhvgen);
int hv_logreplay_reflect_dd(hv_txn_t *txnp, hs_ctx_t *hctx, ov_u64 prevhvgen);
int hv_logreplay_reflect_df(hv_txn_t *txnp, hs_ctx_t *hctx, ov_u64 prevhvgen);
int hv_logreplay_reflect_rd(hv_txn_t *txnp, hs_ctx_t *hctx, ov_u64 prevhvgen);
int hv_logreplay_reflect_rf(hv_txn_t *txnp, hs_ctx_t *hctx, ov_u64 prevhvgen);

// The rename-file reflect's steps: the local-namespace copy of the cloud file
// whose source buffer is `gb` (null: none), and the re-identification of the
// file buffer under the file rename lock with `ctx` the rename context (2 to
// 5) and the replaced destination clone's ids (null when none).
struct hv_gbuf;
int hv_logreplay_reflect_cns2lns(hv_txn_t *txnp, const hv_log_rfhdr_t *rf, struct hv_gbuf *gb);
int hv_logreplay_reflect_rf_gbupdt(hv_txn_t *txnp, int ctx, const cfs_id_t *dgidp,
                                   const cfs_id_t *deidp);

// The staging-area entry whose inode is `ino`: its name into `stagename`
// (256 bytes) and, when `sbufp` is given, its stat. 0, ENOENT when no entry
// has that inode, or the errno of the failing step.
int hv_logreplay_reflect_stagename(ov_u64 ino, char *stagename, ov_stat_t *sbufp);
