// The start-up replay of the two journals: its context and the phases the
// journaling start-up (hv_jstart.cc) calls, in this order: init, gather of
// the user log then of the cloud log (with the two sector-map lookups), build
// and reflect of the user log, build of the cloud log, attach, patch, append,
// deinit.
//
// The context's layout is the journal's (hv_replay_ops.h), and the start-up
// calls the phases through the journal's table hv_replay_ops, which this
// room fills as its objects load (hv_replay.cc); a test of the start-up fills
// it with a scripted replay in this room's place.
//
// Nothing before the append writes to either journal file; crash tests stop
// the process at the end of each phase that succeeded, at the crash points
// "replay.gathered.ulog", "replay.gathered.clog", "replay.built.ulog",
// "replay.reflected.ulog" and "replay.built.clog"; the attach changes only
// memory (its entry, once the room for the moved records is counted, is
// "replay.attach.clog", its end "replay.attached.clog"), and the append ends
// at "replay.appended.clog" once the moved records are durable in the cloud
// log.
//
// The context lives only inside the start-up, published in hvt_rctxp from
// its creation to its destruction; other code reads it there to learn that a
// replay runs (hv_journal_get_ytxids answers the user log's ids from it).
#pragma once

#include "hv_idmap.h"
#include "hv_journal.h"
#include "hv_jreplay.h"
#include "hv_txn.h"
#include "ov_lock.h"
#include "hv_fbuf.h"  // the folder tables' buckets, here for temporary folder buffers
#include "hv_mimo.h"
#include "hv_replay_ops.h"
#include "hv_uclog.h"
#include "ov_types.h"

// tx_flags the replay sets beside those of hv_txn.h: a record on disk in the
// cloud log carries HV_TXN_LOGDONE and HV_TXN_CLOG_ONDISK; a transaction the
// reflect driver has handed to reflect pass 1 carries HV_TXN_REFLECTED.
#define HV_TXN_REFLECTED 0x4000
#define HV_TXN_CLOG_ONDISK 0x8000

// Makes the context for the two opened journals (user log, cloud log) with
// sector size `sectsz`; *rctxpp is the context, or null with the errno.
int hv_journal_replay_init(hv_jrctx_t **rctxpp, hv_journal_t *ulog, hv_journal_t *clog,
                           ov_size sectsz);
// Frees the context and what it still owns, and clears hvt_rctxp.
void hv_journal_replay_deinit(hv_jrctx_t *rctxp);

// The gather passes: one scan of each journal file in physical order fills
// its summary and sector map (and, for the user log, the txid map); the
// user log first, as the cloud-log pass reads its summary. 0, or the errno of
// a failed read after what was read is summed up.
int hv_journal_replay_gather_ulog(hv_jrctx_t *rctxp);
int hv_journal_replay_gather_clog(hv_jrctx_t *rctxp);
// Gather pass 1: a complete cloud-log record `rh` that carries an unreleased
// user-log record moves the user log's released point up to that record.
void hv_journal_replay_gather_ulog2(hv_jrctx_t *rctxp, const hv_jrechdr_t *rh);
// The sector-map byte a record's first sector `rh` (payload behind it) sets.
void hv_journal_replay_txsectmap_put(hv_jdata_t *jd, const hv_jrechdr_t *rh);
// File offset of a user-log record's first sector, by its txid; -1 none.
void hv_journal_replay_txmap_put(hv_jrctx_t *rctxp, ov_u64 txid, ov_soff poff);
ov_soff hv_journal_replay_txmap_get(const hv_jrctx_t *rctxp, ov_u64 txid);
// The ids marked unpushed from the largest of the released id + 1, the
// youngest pushed id and the oldest user id, up to the youngest user id.
int hv_journal_replay_get_unpushed(const hv_jdata_t *jd);
// Sectors recorded for `txid`; 0 for meta records and ids never seen.
ov_u32 hv_journal_replay_txsectmap_getsect(const hv_jdata_t *jd, ov_u64 txid);
// The build passes: the unreleased records of a journal, from right after its
// released transaction to the end of its youngest user record, become
// transactions at the tail of `tempq` with their payloads joined, checked
// against their digests and, in the user log, brought to the current record
// version and numbered as cloud-log transactions from jrc_txid and jrc_noff
// on. 0 or the errno of a failed read or translation.
int hv_journal_replay_build_ulog(hv_jrctx_t *rctxp, hv_txnq_t *tempq);
// Hands the newest rebuilt user-log transaction of each folder to the reflect
// passes; 0 or the first error of reflect pass 1.
int hv_journal_replay_reflect_ulog(hv_jrctx_t *rctxp, hv_txnq_t *tempq);
int hv_journal_replay_build_clog(hv_jrctx_t *rctxp, hv_txnq_t *tempq);
// Joins the payload of the record whose first sector is in `sect` into
// txnp->tx_logdata (tx_nsect set), reading its other sectors from logical
// offset *loffp + S on; *loffp and *leftp move one sector per sector used.
// 0 or the errno of a failed read.
int hv_journal_extract_payload(hv_txn_t *txnp, hv_journal_t *journal, ov_u8 *sect, ov_off *loffp,
                               ov_soff *leftp);
// Reads `n` bytes (never past one sector's end) at logical offset `loff`;
// 0 or the errno of a failed or short read.
int hv_journal_replay_lread(hv_journal_t *journal, void *buf, ov_size n, ov_off loff);
// Ends the application and user names of a current common header with a NUL.
void hv_set_cmnhdr_null_terminators(hv_txn_t *txnp);

// ---- attach (hv_rattach.cc) ----

// tx_flags of the attach besides those of the log runtime (hv_logrt.h:
// HV_TXN_PUSHDONE covered by a PUSHDONE of the range, tx_priv holding it;
// HV_TXN_COMPLETED nothing more to push; HV_TXN_INREPLAY older than the
// youngest pushed transaction): linked onto the cloud log's list by the
// replay; reconciled.
#define HV_TXN_ATTACHED 0x2u
#define HV_TXN_RECONCILED 0x2000000u
// fb_flags of a temporary folder buffer: made by the attach; its id changed
// (or an undone reincarnation kept it). Such a buffer never enters the
// folder cache's tables.
#define HV_FB_REPLAY_TEMP 0xF1000000u
#define HV_FB_REPLAY_RESOLVED 0xF2000000u

// Turns REPLAYQ into the cloud log's live state: PUSHDONE records consumed,
// change records rebuilt, parked and handed on, every operation linked onto
// the cloud log's list and reconciled, the last push's result applied.
// *countp is the number of transactions attached; on an error nothing stays
// attached (0).
int hv_journal_replay_attach_clog(hv_jrctx_t *rctxp, ov_u32 *countp);
// Undoes an interrupted reincarnation named by the slot pair `pair` (0:
// slots 0 -> 2, 1: slots 1 -> 3) of the youngest PUSHDONE; 0 or an errno.
int hv_journal_replay_reinc(hv_jrctx_t *rctxp, const hv_log_phdr_t *ph, int pair);
// Records old -> new and hands the records parked under old to pass 2; 0 or
// ENOMEM.
int hv_journal_replay_resolve_mimo(hv_jrctx_t *rctxp, const cfs_id_t *oldid, const cfs_id_t *newid);
// Parks the waiting move-out and move-in records of `txnp`; 0 or ENOMEM.
int hv_journal_replay_unresolve_mimo(hv_jrctx_t *rctxp, hv_txn_t *txnp);
int hv_journal_replay_add_mimo(hv_jrctx_t *rctxp, hv_mimo_t *mimo);
// Attach pass 3: every record still parked goes to its folder's new id.
void hv_journal_replay_resolve_all(hv_jrctx_t *rctxp);
// Attach passes 4 and 5; *lastp is the last pushed transaction (null: none).
// 0, or the error of dropping a reduced transaction's records.
int hv_journal_replay_reconcile_mimos(hv_jrctx_t *rctxp, hv_txn_t **lastp);
// Temporary folder buffers in the context's buckets; the bucket held
// exclusively around the lookup, the creation's link and the unlink.
hv_fid_bkt_t *hv_journal_replay_fid_hash(hv_jrctx_t *rctxp, const cfs_id_t *fid);
hv_fbuf_t *hv_journal_replay_find_fbuf(hv_fid_bkt_t *fbkt, const cfs_id_t *fid);
hv_fbuf_t *hv_journal_replay_fbnew(void);
void hv_journal_replay_fbadd2fbkt(hv_fbuf_t *fb, hv_fid_bkt_t *fbkt);
void hv_journal_replay_fbremove_from_fbkt(hv_fbuf_t *fb, hv_fid_bkt_t *fbkt);
// Hands each record parked on `fb` (locked) to `fn` with m_pfid set to the
// id map's new id for the buffer's id, unlinked from every list.
void hv_journal_replay_resolve_fbuf(hv_jrctx_t *rctxp, hv_fbuf_t *fb, void (*fn)(hv_mimo_t *));

// What the attach calls elsewhere: the reconcile passes (pass 4 reconciles
// one transaction with its push state; pass 5 unlinks a transaction's change
// records from their folders: 0 or an errno) and the push-done application
// of the last pushed transaction (0 or an errno).
void hv_logreplay_mimo_pass4(hv_jrctx_t *rctxp, hv_txn_t *txnp);
int hv_logreplay_mimo_pass5(hv_txn_t *txnp);
int hv_logreplay_pushdone(hv_txn_t *txnp);
// Crash point of the attach: the push-done application has returned 0 and
// its PUSHDONE is not yet marked processed.
#define HV_CP_REPLAY_PDAPPLIED "replay.pushdone.applied"

// ---- patch and append (hv_rappend.cc) ----

// Lays the moved user-log transactions, from `first` to the end of the cloud
// log's list, into jrc_wbuf as cloud-log sectors with their ids brought to
// the current cloud ids; 0 or the first patch's errno.
int hv_journal_replay_patch(hv_jrctx_t *rctxp, hv_txn_t *first);
// Writes jrc_wbuf at the cloud log's next offset and makes it durable before
// anything starts; 0, or the errno of a failed write or sync (EIO for a write
// that moves nothing).
int hv_journal_replay_append_clog(hv_jrctx_t *rctxp, hv_txn_t *first);
