// Pending-change records (MIMOs): what the local user changed in a folder and
// the cloud has not confirmed yet. Each record is one entry moving into the
// folder (create, upload, the destination of a rename) or out of it (delete,
// the source of a rename). Records live only in memory; journal replay makes
// them again after a restart.
//
// A folder buffer embeds three list heads: fb_mimo chains every record of
// the folder (m_fnext/m_fprev), fb_mvout and fb_mvin chain the move-outs and
// the move-ins (m_ftnext/m_ftprev). All three are kept in ascending m_utxid
// order. The lists have no lock of their own: every call below runs with the
// folder held (hv_fblookup.cc); a merge holds both folders. A linked record
// belongs to its folder's lists and is counted in its transaction's
// tx_mcount, which is changed only atomically because the cloud-log release
// reads it from another thread. A record flagged HV_MIMO_DROPPED belongs to
// its transaction alone and is freed with it (hv_mimo_free_txn_mimos).
#pragma once

#include "hv_fbmimo.h"
#include "hv_mimo_types.h"

struct hv_txn;
struct hv_txnq;
struct hv_fbuf;

// ---- records (all with the owning folder held) ------------------------------

// A zeroed record with a zeroed entry of 368 + min(namelen + 40, 245) + 1
// bytes raised to 8 (namelen counts the NUL); null when memory is short.
hv_mimo_t *hv_mimo_get(ov_size namelen);
// A zeroed record whose entry has the size of `m`'s entry.
hv_mimo_t *hv_mimo_dup(const hv_mimo_t *m);
// A caller-owned record over a 368-byte entry (lookup results).
hv_mimo_t *hv_mimo_make(hv_mimo_t *m, cfs_path_t *cfp);
// A record over a caller's full-size entry (616 bytes); no flags.
hv_mimo_t *hv_mimo_make_full(hv_mimo_t *m, cfs_path_t *cfp);
void hv_mimo_convert(hv_mimo_t *dst, const hv_mimo_t *src);
// Exactly one state bit of 1..6 on the entry; any other state is fatal.
void hv_mimo_set_cfp_state(cfs_path_t *cfp, ov_u32 state);
// Puts `name` into the entry within the room its record length leaves after
// the fixed part, cut where a character begins; an entry with no room (a
// caller-owned one) is left as it is.
void hv_cfp_set_name(cfs_path_t *cfp, const char *name);
void hv_mimo_purge_file(const hv_mimo_t *m);
void hv_mimo_put(hv_mimo_t *m);
// Frees the deferred-free records a transaction still points at; the
// transaction's release calls it.
void hv_mimo_free_txn_mimos(struct hv_txn *t);
// Takes those records off the transaction into out[0..1] (null where none)
// without freeing them, for a caller that must unlink them under a lock and
// free them (hv_mimo_put) after.
void hv_mimo_take_txn_mimos(struct hv_txn *t, hv_mimo_t *out[2]);

// ---- the folder's lists -----------------------------------------------------

void hv_mimo_add_mvout(struct hv_fbuf *fb, hv_mimo_t *m);
void hv_mimo_add_mvin(struct hv_fbuf *fb, hv_mimo_t *m);
void hv_mimo_insert_mvout(struct hv_fbuf *fb, hv_mimo_t *m);
void hv_mimo_insert_mvin(struct hv_fbuf *fb, hv_mimo_t *m);
void hv_mimo_remove_mvout(struct hv_fbuf *fb, hv_mimo_t *m);
void hv_mimo_remove_mvin(struct hv_fbuf *fb, hv_mimo_t *m);
// Moves every record of `src` to `dst` in chain order; the txid of the last
// one moved, 0 when there was none.
ov_u64 hv_mimo_merge(struct hv_fbuf *dst, struct hv_fbuf *src);
void hv_debug_validate_mimo_on_fbuf(struct hv_fbuf *fb, hv_mimo_t *m);

// ---- lookups and tests (read only) ------------------------------------------

hv_mimo_t *hv_mimo_find_next(struct hv_fbuf *fb, hv_mimo_t *m);
hv_mimo_t *hv_mimo_find_prev(struct hv_fbuf *fb, hv_mimo_t *m);
hv_mimo_t *hv_mimo_find_next_with_id(struct hv_fbuf *fb, hv_mimo_t *m, const cfs_id_t *id);
hv_mimo_t *hv_mimo_find_next_mvout(struct hv_fbuf *fb, hv_mimo_t *m);
hv_mimo_t *hv_mimo_find_prev_mvout_byid(struct hv_fbuf *fb, hv_mimo_t *m, const cfs_id_t *id);
hv_mimo_t *hv_mimo_find_next_difftxid(struct hv_fbuf *fb, hv_mimo_t *m);
hv_mimo_t *hv_mimo_find_prev_mvout_byname(struct hv_fbuf *fb, hv_mimo_t *m, const char *name);
hv_mimo_t *hv_mimo_find_prev_mvin_byname(struct hv_fbuf *fb, hv_mimo_t *m, const char *name);
hv_mimo_t *hv_mimo_find_next_mvout_byname(struct hv_fbuf *fb, hv_mimo_t *m);
hv_mimo_t *hv_mimo_find_mvout_bytxid(struct hv_fbuf *fb, ov_u64 txid);
hv_mimo_t *hv_mimo_find_mvin_bytxid(struct hv_fbuf *fb, ov_u64 txid);
// On a move-in or move-out head; bound 0 means any txid.
hv_mimo_t *hv_mimo_find_byid(hv_mimohd_t *hd, const cfs_id_t *id, ov_u64 bound);
hv_mimo_t *hv_mimo_find_byname(hv_mimohd_t *hd, const char *name, ov_u64 bound);
hv_mimo_t *hv_mimo_find_next_byname(hv_mimohd_t *hd, const char *name, ov_u64 txid);
hv_mimo_t *hv_mimo_find_mvout_byid(struct hv_fbuf *fb, const cfs_id_t *id, ov_u64 bound);
hv_mimo_t *hv_mimo_find_mvin_byid(struct hv_fbuf *fb, const cfs_id_t *id, ov_u64 bound);
hv_mimo_t *hv_mimo_find_mvout_byname(struct hv_fbuf *fb, const char *name, ov_u64 bound);
hv_mimo_t *hv_mimo_find_mvin_byname(struct hv_fbuf *fb, const char *name, ov_u64 bound);
hv_mimo_t *hv_mimo_find_next_mvin_byname(struct hv_fbuf *fb, hv_mimo_t *m);

bool hv_mimo_is_deleted(struct hv_fbuf *fb, hv_mimo_t *m, hv_mimo_t **out);
bool hv_mimo_is_renamed(struct hv_fbuf *fb, hv_mimo_t *m, hv_mimo_t **out);
bool hv_mimo_is_moved_out(struct hv_fbuf *fb, hv_mimo_t *m, hv_mimo_t **out);
bool hv_mimo_is_updated(struct hv_fbuf *fb, hv_mimo_t *m, hv_mimo_t **out);
bool hv_mimo_find_divergence(struct hv_fbuf *fb, const cfs_id_t *veid);
bool hv_is_local_delete(struct hv_fbuf *fb, const cfs_id_t *id, ov_u64 txid);
bool hv_is_local_create(struct hv_fbuf *fb, const cfs_id_t *id, ov_u64 txid, hv_mimo_t *out);
bool hv_is_local_rename(struct hv_fbuf *fb, const cfs_id_t *id, const char *src, const char *dst,
                        ov_u64 txid);
// True when `name` (exact) is the name of `m` or of a rename of its object
// into the folder after it, not cancelled, of any txid: a cloud list read
// after pushes the refresh's done txid does not count yet still shows a
// name the folder was given here.
bool hv_mimo_takes_name(struct hv_fbuf *fb, hv_mimo_t *m, const char *name);

// ---- push marks and purges ----------------------------------------------------

void hv_mimo_mark_push_file(struct hv_fbuf *fb, hv_mimo_t *anchor, const cfs_id_t *ngid,
                            const cfs_id_t *neid, ov_u32 state, const char *clash, int nopatch);
void hv_mimo_mark_push_dir(struct hv_fbuf *fb, hv_mimo_t *anchor, const cfs_id_t *ngid,
                           ov_u32 state, const char *clash, int nopatch);
void hv_mimo_update_pfid(struct hv_fbuf *fb, int nopatch);
void hv_purge_mimo_txid(struct hv_fbuf *fb, ov_u64 txid);
// HV_MIMO_DROP_ALL (hv_mimo_types.h) as `dropto` drops everything.
ov_u32 hv_purge_mimo_refresh(struct hv_fbuf *fb, ov_u64 dropto);
ov_u32 hv_mimo_clear_list(struct hv_fbuf *fb, struct hv_txnq *q, ov_u64 dropto);
void hv_mimo_adjust_flags(struct hv_fbuf *fb, hv_mimo_t *m);
ov_u32 hv_purge_mimo_historic_lns(struct hv_fbuf *fb);
ov_u32 hv_purge_mimo_postpush_err(struct hv_fbuf *fb);
void hv_mimo_drop_cnsout_byid(struct hv_fbuf *fb, hv_mimo_t *m, const cfs_id_t *id);
void hv_mimo_drop_cnsout_byname(struct hv_fbuf *fb, hv_mimo_t *m);
hv_mimo_t *hv_mimo_get_next_cnsout(struct hv_fbuf *fb, hv_mimo_t *m);
hv_mimo_t *hv_mimo_get_prev_cnsout_byname(struct hv_fbuf *fb, hv_mimo_t *m);
// The operation's path inside the record of the MIMO's transaction.
const char *hv_get_path_from_mimo(const hv_mimo_t *m);

// The calls the metadata cache makes on the records (hv_fbmimo.h).
extern const hv_meta_mimoops_t hv_ns_meta_mimo_ops;

// ---- overlay on listings and lookups --------------------------------------------

int hv_apply_mimo(struct hv_fbuf *fb, cfs_cffl_t **cfp, int tmpfiles);
int hv_find_applied_mimo_byname(struct hv_fbuf *fb, hv_mimo_t *res, const cfs_cffl_t *cf,
                                const char *name, int tmpfiles);
int hv_find_applied_mimo_byid(struct hv_fbuf *fb, hv_mimo_t *res, const cfs_cffl_t *cf,
                              const cfs_id_t *id);
// The work of the last hv_apply_mimo of this thread: one per list record its
// index pass read, and one per pending change it looked up in that index.
// Tests read it to see that an overlay walks its list once.
extern thread_local ov_u64 hv_apply_mimo_visits;
