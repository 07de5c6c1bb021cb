// What the start-up's push-done completions share: the PUSHDONE record and
// its result code, the parent renumbering with its outcome per caller, the
// clash name, and the small folder steps of every finishing path.
#pragma once

#include "hv_fbuf.h"
#include "hv_logrt.h"
#include "hv_uclog.h"

// The stages' transaction flags the completions set or read.
#define HV_PD_TXN_LOSTFOUND 0x1000u
#define HV_PD_TXN_FAILED 0x2000u
#define HV_PD_TXN_LNS 0x80000u
#define HV_PD_TXN_EMPTY 0x800000u
#define HV_PD_TXN_BLKFS 0x1000000u

// The clash name's room, terminator included.
#define HV_PD_CLASHSZ 246

struct hv_pd_idtext {
    char s[HV_UUID_STRLEN + 1];
    explicit hv_pd_idtext(const cfs_id_t *id) { hv_cfs_id_tostr(id, s); }
};

const hv_log_phdr_t *hv_pd_rec(const hv_txn_t *t);
ov_u32 hv_pd_rcode(const hv_txn_t *t);
// Entry `i` of the record's ids; null when the cloud left it null.
const cfs_id_t *hv_pd_id(const hv_txn_t *t, int i);
bool hv_pd_cancelled(ov_u32 rc);

// What the caller does after the parent's renumbering.
enum hv_pd_reinc_t {
    HV_PDR_NEW,      // the folder now has the cloud's id
    HV_PDR_CURRENT,  // go on with the current id
    HV_PDR_NOSTALE,  // go on with the current id, the final stale marks skipped
    HV_PDR_ABANDON,  // the new folder is in the purgatory: drop the records, 0
    HV_PDR_FAIL,     // *errp holds the errno
};
// Renumbers folder `cur` to `nw` for caller context `ctx` (0 uploads, 1
// folder creation, 2 file rename, 3 folder rename) and logs the outcome as
// that caller does. Aborts for the states that cannot be.
hv_pd_reinc_t hv_pd_reinc(hv_txn_t *t, const cfs_id_t *cur, const cfs_id_t *nw, int ctx, int *errp);

// `out` (HV_PD_CLASHSZ bytes): the clash name of `path`, kind 1 ".exists.",
// kind 2 ".locked.".
void hv_pd_clash_name(const char *path, char *out, int kind);

// Folder flags and held flags together.
ov_u32 hv_pd_fbflags(const hv_fbuf_t *fb);
bool hv_pd_gone(const hv_fbuf_t *fb);
// Raises the folder's completed-transaction mark to the operation's id.
void hv_pd_done_to(hv_fbuf_t *fb, const hv_txn_t *t);
// Marks the failure and hands the errno back.
int hv_pd_fail(hv_txn_t *t, int err);
// The folder `fid`, locked, deleted and orphaned ones included; null when
// not cached.
hv_fbuf_t *hv_pd_getfb(const cfs_id_t *fid);
void hv_pd_putfb(hv_fbuf_t *fb);
