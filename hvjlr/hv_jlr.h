// Read-only journal reader: opens a user log or a cloud log without the
// engine, walks its sectors raw (file order), logically (the current
// generation, from the oldest record around the circle) or by transaction
// (multi-sector records joined and checked against their digest), answers the
// questions the recovery program asks, and renders a record as one JSON line.
//
// A reader, its iterators and hvj_errno belong to one thread at a time. The
// file may be written by a running engine meanwhile; every read takes what
// the file holds at that moment. Records returned are pointers into the
// reader's buffer and stay valid until the next read through the same reader.
//
// Calling order: hvj_open; any number of iterators (hvj_iter_open, at most
// one of the two searches or seeks, hvj_iter_next until null,
// hvj_iter_close); hvj_close.
#pragma once

#include <cerrno>

#include "hv_journal.h"
#include "hv_uclog.h"
#include "ov_types.h"

#define HVJ_SECTSZ HV_JOURNAL_SECTSZ
#define HVJ_BUFSZ 16384  // the reader's buffer: one record of up to 16332 payload bytes

// hvj_get_jrec_json results besides 0:
#define HVJ_ENOREC EFAULT     // the current sector carries no record magic
#define HVJ_ENOTSTART ENOMSG  // a continuation sector: not the start of a record
#define HVJ_EBADREC EBADMSG   // payload does not match its digest, or lengths overrun it
#define HVJ_ETORN EINVAL      // continuation sectors missing or of another record
#define HVJ_EBADTYPE EPROTO   // a type of 0 or above 12, or a version never written
#define HVJ_ETOOBIG EMSGSIZE  // the record's sectors exceed the reader's buffer
#define HVJ_ENOSPACE ERANGE   // the object does not fit the caller's buffer

typedef enum hvj_iter_type {
    HVJ_ITER_REC_RAW = 0,      // every sector in file order, whatever it holds
    HVJ_ITER_REC_LOGICAL = 1,  // every sector of the current generation, as stored
    HVJ_ITER_TX_LOGICAL = 2,   // whole records, assembled and checked
} hvj_iter_type;

typedef struct hv_jlogread {
    hv_jrechdr_t *jlr_jrec;  // always jlr_buf
    // The last sector read (raw and logical walks), or the first sector of a
    // record followed by the payload of its other sectors (transaction walk).
    alignas(8) ov_u8 jlr_buf[HVJ_BUFSZ];
    ov_off jlr_poff;      // file offset of the next sector to read
    ov_off jlr_rec_poff;  // file offset of the last sector read; all ones before any
    hv_jhdr_t jlr_jhdr;   // the header as read at open (hvgen 0 for a version-4 header)
    hv_jtype_t jlr_jtype;
    int jlr_fd;
    // Payload bytes assembled after the sector header in jlr_buf when it holds
    // a whole record checked against its digest; jlr_rec_whole false when it
    // holds one sector as stored.
    bool jlr_rec_whole;
    ov_u32 jlr_rec_len;
} hv_jlogread_t;

// Iterator offsets: offset L names file offset L mod hdr_len. A logical or
// transaction iterator runs from the first logical record P to P + hdr_len,
// stepping over the header sector where it wraps.
typedef struct hv_jlogiter {
    hv_jlogread_t *jit_log;
    ov_off jit_start_loff;
    ov_off jit_cur_loff;
    ov_off jit_end_loff;  // exclusive
    hvj_iter_type jit_type;
} hv_jlogiter_t;

typedef struct hvj_recinfo {
    ov_u64 rec_txid;
    ov_u64 rec_otxid;
    ov_off rec_off;  // iterator offset of the record's first sector
} hvj_recinfo_t;

// Error number of the reader's last failure; 0 after a walk that simply
// reached the end of the journal's current contents.
extern int hvj_errno;

// Opens `jfile` read-only as kind `jtype` (detect, user log, cloud log).
// Null with hvj_errno set when the file cannot be opened or is not a journal
// of that kind.
hv_jlogread_t *hvj_open(const char *jfile, hv_jtype_t jtype);
void hvj_close(hv_jlogread_t *jlr);

// `offset` is used by raw iterators only (below 4096 means 4096). A logical
// or transaction iterator starts at the journal's oldest record; null with
// hvj_errno 0 when the journal has no current record, or when the records
// of a generation that never came round the circle do not begin with its
// first one (hdr_itxid): behind such a hole nothing was ever durable.
hv_jlogiter_t *hvj_iter_open(hv_jlogread_t *jlr, hvj_iter_type itype, ov_off offset);
// The next sector (raw, logical) or whole record (transaction), or null at
// the end (hvj_errno 0) or on a failure (hvj_errno set). A transaction walk
// stops with HVJ_ETORN at a record whose continuation sectors are missing,
// HVJ_EBADREC at one that does not match its digest and HVJ_ETOOBIG at one
// that exceeds the buffer; it passes over a leading continuation sector whose
// record was overwritten.
hv_jrechdr_t *hvj_iter_next(hv_jlogiter_t *jit);
// Moves to an iterator offset. An offset beyond the end changes nothing; a
// file offset before a logical iterator's start names that sector in the
// circle's later part, so the walk still ends where it would have.
void hvj_iter_seek(hv_jlogiter_t *jit, ov_off offset);
void hvj_iter_close(hv_jlogiter_t *jit);

// On a logical iterator that has not moved: the record released by the last
// DONE record (the iterator just after it), or null with the iterator at its
// start when there is none. `*offset` gets the offset moved to. Here and in
// the next two searches a damaged DONE or PUSHDONE record (bad digest, bad
// length, a DONE naming no data sector) is logged and passed over, so the
// answer is what the older markers say: a replay repeats more, never less.
hv_jrechdr_t *hvj_get_youngest_released(hv_jlogiter_t *jit, ov_off *offset);
// The check those searches make of the DONE or PUSHDONE record (`type`) the
// reader stands on, for any other reader of markers: 0 when it can be
// trusted; HVJ_EBADREC, after one ERROR line naming where it lies, when not.
int hvj_check_marker(const hv_jlogread_t *jlr, ov_u32 type);
// On a logical iterator that has not moved: the oldest record after the
// youngest released one whose user-log id is above the youngest pushed one,
// the iterator just after its first sector; null with hvj_errno 0 when every
// record is pushed or none is left.
hv_jrechdr_t *hvj_get_oldest_unpushed(hv_jlogiter_t *jit);
// The youngest user transaction (not DONE, PUSHDONE or UNDO) of the user log,
// or when it has none, of the cloud log; its first sector, in the buffer of
// the reader it came from.
hv_jrechdr_t *hvj_get_youngest_usertx(hv_jlogread_t *ulogj, hv_jlogread_t *clogj);
// Stores the user-log id of the youngest pushed transaction of a cloud log
// in `*utxid` and returns hvj_errno; EINVAL for another kind. Without a usable
// DONE record nothing counts as pushed: 0.
int hvj_get_youngest_pushed(hv_jlogread_t *clogj, ov_u64 *utxid);

// Renders the record the reader stands on as one JSON object, NUL-terminated
// in `buf`. Texts keep their stored bytes: only quote, backslash and control
// characters (as \u00XX) are escaped, so a name that is not valid UTF-8 comes
// through unchanged. A multi-sector record is assembled from its sectors (without
// moving the reader) and checked against its digest; a continuation sector
// gives HVJ_ENOTSTART. Returns 0 or one of the HVJ_E* codes above (or the
// errno of a failed read, ENOMEM); HVJ_ENOREC leaves `buf` untouched, any
// other failure leaves it cleared. Failures other than HVJ_ENOREC and
// HVJ_ENOTSTART are also stored in hvj_errno.
int hvj_get_jrec_json(hv_jlogread_t *jlr, char *buf, ov_size bufsz);
