// Patching a user-log record to current identifiers on its way into the cloud
// log, and the folder-id barriers that keep push completion from changing
// those identifiers while a record is patched and appended.
//
// A record is written to the user log with the ids that were current when the
// operation happened; many are local placeholders that a later push replaces.
// The transaction's pending-change records (tx_mvin, tx_mvout) are kept
// current by push completion, so the patch compares each id field of the
// record with them and rewrites the ones that differ. A previous entry id is
// translated through the identifier-map markers of the data areas.
//
// Barriers: fb_fidbar_lock of a folder buffer, a plain mutex held by one
// thread from acquire to release. It is only ever try-locked, and only while
// the folder locks (buckets and fb_lock) are held; on a busy barrier the
// thread lets go of everything it took in that round, sleeps a second and
// starts again. So a barrier holder never waits for a folder lock that a
// waiter for its barrier holds. Acquire and release run on the same thread.
//
// Results: 0 or an errno. ENXIO from a patch or a transfer means a change
// record refuses patching (HV_MIMO_NO_PATCH): nothing was changed.
#pragma once

#include <atomic>

#include "hv_id.h"
#include "hv_txn.h"
#include "hv_uclog.h"
#include "ov_types.h"

// Pointers into the record being patched; null where its version has no such
// field.
typedef struct hv_ufpatch {
    cfs_id_t *ufp_pfid, *ufp_gid, *ufp_altgid, *ufp_pveid;
    ov_u32 *ufp_state;
} hv_ufpatch_t;

typedef struct hv_cdpatch {
    cfs_id_t *cdp_pfid;
} hv_cdpatch_t;

typedef struct hv_dfpatch {
    cfs_id_t *dfp_pfid;
} hv_dfpatch_t;

typedef struct hv_ddpatch {
    cfs_id_t *ddp_pfid, *ddp_fid;
    ov_u32 *ddp_state;
} hv_ddpatch_t;

typedef struct hv_rfpatch {
    cfs_id_t *rfp_spfid, *rfp_dpfid;
    cfs_id_t *rfp_gid, *rfp_eid, *rfp_altgid, *rfp_alteid;
    cfs_id_t *rfp_ngid, *rfp_neid, *rfp_naltgid, *rfp_nalteid;
    cfs_id_t *rfp_dgid;
    ov_u32 *rfp_state;
} hv_rfpatch_t;

typedef struct hv_rdpatch {
    cfs_id_t *rdp_fid, *rdp_spfid, *rdp_dpfid;
    ov_u32 *rdp_state;
} hv_rdpatch_t;

// The descriptors of a record by its type's layout in its version; a version
// that was never written is a programming error.
void hv_ufpatch_init(ov_u8 *logdata, hv_ufpatch_t *p);
void hv_cdpatch_init(ov_u8 *logdata, hv_cdpatch_t *p);
void hv_dfpatch_init(ov_u8 *logdata, hv_dfpatch_t *p);
void hv_ddpatch_init(ov_u8 *logdata, hv_ddpatch_t *p);
void hv_rfpatch_init(ov_u8 *logdata, hv_rfpatch_t *p);
void hv_rdpatch_init(ov_u8 *logdata, hv_rdpatch_t *p);

// Patches `logdata` (the record of `txnp`) from the transaction's change
// records, by the record's type. 0; ENXIO when a change record refuses
// patching (record unchanged); or the error of the identifier-map lookup
// of an upload's previous entry id, after which the engine is offline. A
// transaction without the change record its type reads keeps its record.
int hv_patch_txn(hv_txn_t *txnp, ov_u8 *logdata);
int hv_patch_uf(hv_txn_t *txnp, ov_u8 *logdata);
int hv_patch_cd(hv_txn_t *txnp, ov_u8 *logdata);
int hv_patch_df(hv_txn_t *txnp, ov_u8 *logdata);
int hv_patch_dd(hv_txn_t *txnp, ov_u8 *logdata);
int hv_patch_rf(hv_txn_t *txnp, ov_u8 *logdata);
int hv_patch_rd(hv_txn_t *txnp, ov_u8 *logdata);

// The start-up replay's patch of tx_logdata; delete-folder and rename-folder
// records are patched under their user-log barriers.
int hv_patch_txn_replay(hv_txn_t *txnp);

// Appends a patched record to the cloud log (tx_logdata of `ctxnp` is not
// used: `logdata` is the record); 0 or an errno.
typedef int (*hv_xfer_append_fn)(hv_txn_t *ctxnp, ov_u8 *logdata, void *arg);

// The transfer of one user-log transaction's record into the cloud log: the
// barriers of the record's type taken, the record patched and, when that
// succeeded, appended by `append`, then the barriers released. 0; ENXIO when
// patching is blocked (logged, nothing appended); or the error of the patch
// or of the append.
int hv_txn_xfer_patched(hv_txn_t *utxnp, hv_txn_t *ctxnp, ov_u8 *logdata, hv_xfer_append_fn append,
                        void *arg);

// The copy of a user-log transaction's record (`logdata`, the payload it
// gave up) into the cloud-log transaction `ctxnp` reserved for it: patched
// and appended (hv_clog_add) under the barriers of its type, as
// hv_txn_xfer_patched. `ctxidp`, when given, receives the cloud-log id.
int hv_txn_xfer2clog(hv_txn_t *utxnp, hv_txn_t *ctxnp, ov_u8 *logdata, ov_u64 *ctxidp,
                     const hv_log_typhdr_t *typhdr);

// ---- barriers ----------------------------------------------------------------

// Back-offs of barrier acquisitions (a busy barrier, a second's sleep) since
// the process started.
extern std::atomic<ov_u64> hv_fidbar_backoffs;

// One folder. The id may be a local id of a folder that has since been
// pushed: the lookup then follows it to the folder's current id and
// overwrites *fid with it; release with the id acquire left.
void hv_add_ufpush_barrier(cfs_id_t *fid, const char *file, int line);
void hv_del_ufpush_barrier(const cfs_id_t *fid, const char *file, int line);
// A parent and its new child.
void hv_add_cdpush_barrier(const cfs_id_t *pfid, const cfs_id_t *cfid, const char *file, int line);
void hv_del_cdpush_barrier(const cfs_id_t *pfid, const cfs_id_t *cfid, const char *file, int line);
// Source and destination parent of a file rename; one barrier when they are
// the same folder.
void hv_add_rfpush_barrier(const cfs_id_t *spfid, const cfs_id_t *dpfid, const char *file,
                           int line);
void hv_del_rfpush_barrier(const cfs_id_t *spfid, const cfs_id_t *dpfid, const char *file,
                           int line);
// A renamed folder, its source parent and its destination parent.
void hv_add_rdpush_barrier(const cfs_id_t *fid, const cfs_id_t *spfid, const cfs_id_t *dpfid,
                           const char *newname, const char *file, int line);
void hv_del_rdpush_barrier(const cfs_id_t *fid, const cfs_id_t *spfid, const cfs_id_t *dpfid,
                           const char *newname, const char *file, int line);
// The same for a user-log rename-folder or delete-folder transaction, the
// folder taken from its move-out record: a folder logged under a local id
// that has been pushed since is found through its inode, and the change
// records are brought to its current id before the barriers are taken.
void hv_add_rdpush_barrier_ulog(hv_txn_t *txnp, const char *file, int line);
void hv_del_rdpush_barrier_ulog(hv_txn_t *txnp, const char *file, int line);
void hv_add_ddpush_barrier_ulog(hv_txn_t *txnp, const char *file, int line);
void hv_del_ddpush_barrier_ulog(hv_txn_t *txnp, const char *file, int line);

// ---- identifier-map markers --------------------------------------------------

// The cloud entry id that the marker "<gid>.<leid>:<eid>" of the group gives
// the local entry id: 0 with *cfs_eid set; ENOENT when there is no such
// marker; EINVAL for a text that is not an id; or the errno of opening or
// reading the leaf folder.
int hv_get_cfs_eid_from_eidmap(const char *gidstr, const char *leidstr, cfs_id_t *cfs_eid);
