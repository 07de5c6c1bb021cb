// Transaction patching and the folder-id barriers (see hv_jpatch.h).
//
// Lock order: folder buckets, then fb_lock (hv_fblookup.cc), then the
// folder-id barriers fb_fidbar_lock. A barrier is only try-locked, with the
// folder locks of its round held; on EBUSY every barrier of the round is
// given back and the folder locks released before the thread sleeps, so no
// thread ever waits for a barrier while it holds a folder lock.
//
// Who holds a barrier: a push completion that changes a folder's ids, and the
// transfer of a user-log record into the cloud log for the whole of its patch
// and append. The patch reads the change records of its transaction under the
// barriers only; push completion writes the ids in them under the same
// barriers, so a record reaches the cloud log with ids that no completion
// changed in between.
#include "hv_jpatch.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "hv_ctx.h"
#include "hv_datafs.h"
#include "hv_datafs_common.h"
#include "hv_fbrec.h"
#include "hv_fbuf.h"
#include "hv_logrt.h"
#include "hv_mimo_types.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

// Number of rounds given up because a barrier was busy; only backoff() adds to it in this code.
// Relaxed order is enough because no other data is published through the counter. The one-second
// waits in retry_under_current_id() are not counted.
std::atomic<ov_u64> hv_fidbar_backoffs{0};

namespace {

// The usual lookup: deleted and orphaned folders match.
constexpr int kLookup = HV_LK_DELETED | HV_LK_ORPHANED;

using IdText = char[HV_UUID_STRLEN + 1];

// Reads 16 bytes through both pointers, so neither may be null. Callers that hold a
// version-dependent field test it for null first, either themselves or through PATCH_ID.
bool same_id(const cfs_id_t *a, const cfs_id_t *b) { return memcmp(a->id, b->id, 16) == 0; }

// Copies the bytes instead of dereferencing, so p may point at any offset of a record buffer,
// aligned or not. store_u32() is the matching write.
ov_u32 load_u32(const ov_u32 *p)
{
    ov_u32 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

void store_u32(ov_u32 *p, ov_u32 v) { memcpy(p, &v, sizeof(v)); }

// A record starts with its type at offset 0 and its version at offset 4, whatever the header
// struct. Both can therefore be read before a struct is chosen, and the descriptor functions below
// need that: the version selects the struct.
ov_u32 record_type(const ov_u8 *logdata) { return load_u32((const ov_u32 *)(const void *)logdata); }
ov_u32 record_version(const ov_u8 *logdata)
{
    return load_u32((const ov_u32 *)(const void *)(logdata + 4));
}

// Gives only the address of a field inside the record buffer and copies nothing, so a write
// through the result changes the record itself. The pointer is valid as long as the buffer is, and
// T must be the struct of the record's own version or the offset is wrong.
template <class T>
cfs_id_t *id_at(ov_u8 *logdata, cfs_id_t T::*field)
{
    T *h = (T *)(void *)logdata;
    return &(h->*field);
}

template <class T>
ov_u32 *u32_at(ov_u8 *logdata, ov_u32 T::*field)
{
    T *h = (T *)(void *)logdata;
    return &(h->*field);
}

// Rewrites the id field with the current id when they differ, naming the
// change at a debug level above 1. A null field (absent in this version)
// is left alone.
#define PATCH_ID(field, cur, msg)                                                                  \
    do {                                                                                           \
        cfs_id_t *f_ = (field);                                                                    \
        const cfs_id_t *c_ = (cur);                                                                \
        if (f_ != nullptr && !same_id(f_, c_)) {                                                   \
            if (ov_debug > 1) {                                                                    \
                IdText a_, b_;                                                                     \
                OV_DEBUG(1, msg, hv_cfs_id_tostr(f_, a_), hv_cfs_id_tostr(c_, b_));                \
            }                                                                                      \
            memcpy(f_->id, c_->id, 16);                                                            \
        }                                                                                          \
    } while (0)

// The 32-bit counterpart of PATCH_ID: a null field is skipped, and an equal value is neither
// logged nor written. Both arguments are evaluated once, so the value compared is the value
// stored.
#define PATCH_STATE(field, cur, msg)                                                               \
    do {                                                                                           \
        ov_u32 *f_ = (field);                                                                      \
        ov_u32 c_ = (cur);                                                                         \
        if (f_ != nullptr && load_u32(f_) != c_) {                                                 \
            OV_DEBUG(1, msg, (int)load_u32(f_), (int)c_);                                          \
            store_u32(f_, c_);                                                                     \
        }                                                                                          \
    } while (0)

// A change record flagged HV_MIMO_NO_PATCH blocks its transaction: the patch functions turn this
// into ENXIO before they touch the record. A null change record does not block.
bool nopatch(const hv_mimo_t *m) { return m != nullptr && (m->m_flags & HV_MIMO_NO_PATCH); }

// Must be called with no folder lock and no barrier held. The holder of the busy barrier needs the
// folder locks to look its folder up and release it, so sleeping with them would keep that barrier
// busy.
void backoff()
{
    hv_fidbar_backoffs.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Try-locks the barriers of the given buffers in order (nulls and repeats
// skipped). True with all held; false with none held when one was busy.
bool trylock_barriers(hv_fbuf_t *const *fbs, int n) NO_THREAD_SAFETY_ANALYSIS
{
    // The array may name one folder twice, as when a file is renamed inside its folder. For {A, A}
    // the first entry locks A and the second is skipped; without the skip the thread would
    // try-lock a barrier it already holds.
    for (int i = 0; i < n; i++) {
        hv_fbuf_t *fb = fbs[i];
        bool repeat = false;
        for (int k = 0; k < i; k++)
            repeat = repeat || fbs[k] == fb;
        if (fb == nullptr || repeat)
            continue;
        int rc = ov_trylock(&fb->fb_fidbar_lock);
        if (rc == 0)
            continue;
        // Busy is the one failure expected here. Another error would mean the lock itself is
        // unusable, and waiting and trying again could not help.
        OV_ASSERT(rc == EBUSY);
        // Undo for entries 0 to i-1, last first. A repeated folder was locked at its first
        // position, so it is unlocked there only: with {A, B, A, C} and C busy, k=2 is skipped,
        // then B and A are released once each.
        for (int k = i - 1; k >= 0; k--) {
            bool again = false;
            for (int j = 0; j < k; j++)
                again = again || fbs[j] == fbs[k];
            if (fbs[k] != nullptr && !again)
                ov_unlock(&fbs[k]->fb_fidbar_lock);
        }
        return false;
    }
    return true;
}

// Releases what trylock_barriers() took for the same array, in reverse order and with the same
// rule for nulls and repeats. The folders must be the ones locked earlier, which is why the
// release functions look them up again by id.
void unlock_barriers(hv_fbuf_t *const *fbs, int n) NO_THREAD_SAFETY_ANALYSIS
{
    for (int i = n - 1; i >= 0; i--) {
        bool again = false;
        for (int k = 0; k < i; k++)
            again = again || fbs[k] == fbs[i];
        if (fbs[i] != nullptr && !again)
            ov_unlock(&fbs[i]->fb_fidbar_lock);
    }
}

// A local id whose folder has been pushed since: the folder that has the
// local id's inode gives the current id. True when *fid changed.
bool follow_local_id(cfs_id_t *fid)
{
    // Only a local id carries an inode number to search by. An id that is not local is never
    // replaced here, and the caller sees false.
    if (!hv_cfs_id_is_local(fid))
        return false;
    std::unique_ptr<hv_fbid_t> snap(new hv_fbid_t);
    // The lookup fills a private copy of the folder's id data, so no folder lock is held when this
    // returns. When no folder has that inode, *fid stays as it was.
    if (!hv_getfbid_byinode(hv_id2ino(fid), snap.get(), 0))
        return false;
    // The folder still has its local id, so there is nothing newer to follow. Returning true here
    // would make getfb_following() loop on the same id.
    if (same_id(&snap->fbi_info.fbin_fid, fid))
        return false;
    *fid = snap->fbi_info.fbin_fid;
    return true;
}

// The held folder of *fid, following a replaced local id (and overwriting
// *fid with the folder's current id). A folder that is not cached under an
// id that did not change is a broken invariant.
hv_fbuf_t *getfb_following(cfs_id_t *fid, const char *file, int line)
{
    // A second pass is needed only when the folder got its new id between the caller's read of the
    // id and this lookup. Example: local id L is not found, the inode of L leads to id C, *fid
    // becomes C, and the next pass finds the folder under C.
    for (;;) {
        hv_fbuf_t *fb = hv_getfb_byfid(fid, 0, nullptr, kLookup, file, line);
        if (fb != nullptr)
            return fb;
        // follow_local_id() overwrites *fid, so the old id is kept for the warning.
        cfs_id_t was = *fid;
        const bool changed = follow_local_id(fid);
        OV_ASSERT(changed);
        IdText a, b;
        OV_WARN("Unexpected fbuf search failed for local fid %s, curfid %s",
                hv_cfs_id_tostr(&was, a), hv_cfs_id_tostr(fid, b));
    }
}

// ---- previous entry id -----------------------------------------------------------

// The cloud entry id for the upload's previous entry id: 0 patched or left
// (no marker), else the error of the lookup with the engine set offline.
int patch_pveid(cfs_id_t *pveid, const cfs_id_t *gid, const hv_mimo_t *m)
{
    // Covers both a record version without the field (version 1, null pointer) and an upload that
    // has no previous entry.
    if (pveid == nullptr || hv_cfs_id_is_null(pveid))
        return 0;
    // The change record has priority: when it names another previous entry than the log record,
    // its id is taken and no marker is looked up. Only when both name the same id can that id
    // still be a local one that needs translation through the map.
    if (!same_id(pveid, &m->m_pveid)) {
        PATCH_ID(pveid, &m->m_pveid, "Patching uf %s -> %s");
        return 0;
    }
    IdText gtext, ltext;
    hv_cfs_id_tostr(gid, gtext);
    hv_cfs_id_tostr(pveid, ltext);
    cfs_id_t ceid{};
    // The map is searched by group and local entry id. The group text comes from the record's gid
    // field, which hv_patch_uf() has already brought up to date, so the search is made under the
    // current group id.
    int rc = hv_get_cfs_eid_from_eidmap(gtext, ltext, &ceid);
    if (rc == 0) {
        PATCH_ID(pveid, &ceid, "Patching uf pveid %s -> %s");
        return 0;
    }
    // No marker means there is no known cloud id for this entry. The id is left in place and the
    // record may still be appended, so this case must stay apart from the real errors below.
    if (rc == ENOENT) {
        OV_DEBUG(1, "Not patching pveid %s", ltext);
        return 0;
    }
    OV_ERROR(rc, "Error while patching clog record. Going OFFLINE.");
    // The error also goes back through hv_patch_uf() to hv_txn_xfer_patched(), which then does not
    // append the record. The record may already have other fields patched by now.
    hv_set_status_offline(HV_SA_CLOG_ERROR);
    return rc;
}

}  // namespace

// ---- descriptors -------------------------------------------------------------------

void hv_ufpatch_init(ov_u8 *d, hv_ufpatch_t *p)
{
    *p = hv_ufpatch_t{};
    // Each version has its own struct and offsets, so the fields are collected once here and the
    // patch code works on pointers alone. Fields that a version lacks stay null from the reset
    // above: the previous entry id starts with version 2, the alternate group id with version 5.
    switch (record_version(d)) {
    case 1:
        p->ufp_pfid = id_at(d, &hv_log_ufhdr_v1_t::uf_pfid);
        p->ufp_gid = id_at(d, &hv_log_ufhdr_v1_t::uf_gid);
        p->ufp_state = u32_at(d, &hv_log_ufhdr_v1_t::uf_state);
        break;
    case 2:
        p->ufp_pfid = id_at(d, &hv_log_ufhdr_v2_t::uf_pfid);
        p->ufp_gid = id_at(d, &hv_log_ufhdr_v2_t::uf_gid);
        p->ufp_state = u32_at(d, &hv_log_ufhdr_v2_t::uf_state);
        p->ufp_pveid = id_at(d, &hv_log_ufhdr_v2_t::uf_pveid);
        break;
    case 3:
        p->ufp_pfid = id_at(d, &hv_log_ufhdr_v3_t::uf_pfid);
        p->ufp_gid = id_at(d, &hv_log_ufhdr_v3_t::uf_gid);
        p->ufp_state = u32_at(d, &hv_log_ufhdr_v3_t::uf_state);
        p->ufp_pveid = id_at(d, &hv_log_ufhdr_v3_t::uf_pveid);
        break;
    case 4:
        p->ufp_pfid = id_at(d, &hv_log_ufhdr_v4_t::uf_pfid);
        p->ufp_gid = id_at(d, &hv_log_ufhdr_v4_t::uf_gid);
        p->ufp_state = u32_at(d, &hv_log_ufhdr_v4_t::uf_state);
        p->ufp_pveid = id_at(d, &hv_log_ufhdr_v4_t::uf_pveid);
        break;
    case 5:
        p->ufp_pfid = id_at(d, &hv_log_ufhdr_t::uf_pfid);
        p->ufp_gid = id_at(d, &hv_log_ufhdr_t::uf_gid);
        p->ufp_altgid = id_at(d, &hv_log_ufhdr_t::uf_altgid);
        p->ufp_pveid = id_at(d, &hv_log_ufhdr_t::uf_pveid);
        p->ufp_state = u32_at(d, &hv_log_ufhdr_t::uf_state);
        break;
    // A version outside the list has no known layout, and guessing one would write ids at wrong
    // offsets. A new record version needs a case here before it can be patched.
    default: OV_ASSERT(!"upload record version never written");
    }
}

void hv_cdpatch_init(ov_u8 *d, hv_cdpatch_t *p)
{
    *p = hv_cdpatch_t{};
    // Only the parent id can change after a create-folder record is logged as far as patching
    // goes, so it is the single field collected for both versions.
    switch (record_version(d)) {
    case 1: p->cdp_pfid = id_at(d, &hv_log_cdhdr_v1_t::cd_pfid); break;
    case 2: p->cdp_pfid = id_at(d, &hv_log_cdhdr_t::cd_pfid); break;
    default: OV_ASSERT(!"create-folder record version never written");
    }
}

void hv_dfpatch_init(ov_u8 *d, hv_dfpatch_t *p)
{
    *p = hv_dfpatch_t{};
    switch (record_version(d)) {
    case 1: p->dfp_pfid = id_at(d, &hv_log_dfhdr_v1_t::df_pfid); break;
    case 2: p->dfp_pfid = id_at(d, &hv_log_dfhdr_v2_t::df_pfid); break;
    case 3: p->dfp_pfid = id_at(d, &hv_log_dfhdr_t::df_pfid); break;
    default: OV_ASSERT(!"delete-file record version never written");
    }
}

void hv_ddpatch_init(ov_u8 *d, hv_ddpatch_t *p)
{
    *p = hv_ddpatch_t{};
    // Both versions have all three fields, which is why hv_patch_dd() may store the state without
    // a null test.
    switch (record_version(d)) {
    case 1:
        p->ddp_pfid = id_at(d, &hv_log_ddhdr_v1_t::dd_pfid);
        p->ddp_fid = id_at(d, &hv_log_ddhdr_v1_t::dd_fid);
        p->ddp_state = u32_at(d, &hv_log_ddhdr_v1_t::dd_state);
        break;
    case 2:
        p->ddp_pfid = id_at(d, &hv_log_ddhdr_t::dd_pfid);
        p->ddp_fid = id_at(d, &hv_log_ddhdr_t::dd_fid);
        p->ddp_state = u32_at(d, &hv_log_ddhdr_t::dd_state);
        break;
    default: OV_ASSERT(!"delete-folder record version never written");
    }
}

void hv_rfpatch_init(ov_u8 *d, hv_rfpatch_t *p)
{
    *p = hv_rfpatch_t{};
    // Source parent, destination parent, old group and entry id, and state exist in all four
    // versions. The rfp_dgid field appears in version 3, and the alternate ids and the new-side
    // ids in version 4; hv_patch_rf() must expect nulls for these.
    switch (record_version(d)) {
    case 1:
        p->rfp_spfid = id_at(d, &hv_log_rfhdr_v1_t::rf_spfid);
        p->rfp_dpfid = id_at(d, &hv_log_rfhdr_v1_t::rf_dpfid);
        p->rfp_gid = id_at(d, &hv_log_rfhdr_v1_t::rf_gid);
        p->rfp_eid = id_at(d, &hv_log_rfhdr_v1_t::rf_eid);
        p->rfp_state = u32_at(d, &hv_log_rfhdr_v1_t::rf_state);
        break;
    case 2:
        p->rfp_spfid = id_at(d, &hv_log_rfhdr_v2_t::rf_spfid);
        p->rfp_dpfid = id_at(d, &hv_log_rfhdr_v2_t::rf_dpfid);
        p->rfp_gid = id_at(d, &hv_log_rfhdr_v2_t::rf_gid);
        p->rfp_eid = id_at(d, &hv_log_rfhdr_v2_t::rf_eid);
        p->rfp_state = u32_at(d, &hv_log_rfhdr_v2_t::rf_state);
        break;
    case 3:
        p->rfp_spfid = id_at(d, &hv_log_rfhdr_v3_t::rf_spfid);
        p->rfp_dpfid = id_at(d, &hv_log_rfhdr_v3_t::rf_dpfid);
        p->rfp_gid = id_at(d, &hv_log_rfhdr_v3_t::rf_gid);
        p->rfp_eid = id_at(d, &hv_log_rfhdr_v3_t::rf_eid);
        p->rfp_dgid = id_at(d, &hv_log_rfhdr_v3_t::rf_dgid);
        p->rfp_state = u32_at(d, &hv_log_rfhdr_v3_t::rf_state);
        break;
    case 4:
        p->rfp_spfid = id_at(d, &hv_log_rfhdr_t::rf_spfid);
        p->rfp_dpfid = id_at(d, &hv_log_rfhdr_t::rf_dpfid);
        p->rfp_gid = id_at(d, &hv_log_rfhdr_t::rf_gid);
        p->rfp_eid = id_at(d, &hv_log_rfhdr_t::rf_eid);
        p->rfp_altgid = id_at(d, &hv_log_rfhdr_t::rf_altgid);
        p->rfp_alteid = id_at(d, &hv_log_rfhdr_t::rf_alteid);
        p->rfp_dgid = id_at(d, &hv_log_rfhdr_t::rf_dgid);
        p->rfp_ngid = id_at(d, &hv_log_rfhdr_t::rf_ngid);
        p->rfp_neid = id_at(d, &hv_log_rfhdr_t::rf_neid);
        p->rfp_naltgid = id_at(d, &hv_log_rfhdr_t::rf_naltgid);
        p->rfp_nalteid = id_at(d, &hv_log_rfhdr_t::rf_nalteid);
        p->rfp_state = u32_at(d, &hv_log_rfhdr_t::rf_state);
        break;
    default: OV_ASSERT(!"rename-file record version never written");
    }
}

void hv_rdpatch_init(ov_u8 *d, hv_rdpatch_t *p)
{
    *p = hv_rdpatch_t{};
    // The same four fields in both versions, only at offsets of different structs, so no pointer
    // is null after this.
    switch (record_version(d)) {
    case 1:
        p->rdp_fid = id_at(d, &hv_log_rdhdr_v1_t::rd_fid);
        p->rdp_spfid = id_at(d, &hv_log_rdhdr_v1_t::rd_spfid);
        p->rdp_dpfid = id_at(d, &hv_log_rdhdr_v1_t::rd_dpfid);
        p->rdp_state = u32_at(d, &hv_log_rdhdr_v1_t::rd_state);
        break;
    case 2:
        p->rdp_fid = id_at(d, &hv_log_rdhdr_t::rd_fid);
        p->rdp_spfid = id_at(d, &hv_log_rdhdr_t::rd_spfid);
        p->rdp_dpfid = id_at(d, &hv_log_rdhdr_t::rd_dpfid);
        p->rdp_state = u32_at(d, &hv_log_rdhdr_t::rd_state);
        break;
    default: OV_ASSERT(!"rename-folder record version never written");
    }
}

// ---- patches -----------------------------------------------------------------------

int hv_patch_uf(hv_txn_t *t, ov_u8 *d)
{
    hv_ufpatch_t p;
    hv_ufpatch_init(d, &p);
    // The incoming change record describes the file after the upload and is the source of all
    // current values. With no change record the log record is left as it is and 0 is returned, so
    // a transfer appends it unchanged.
    const hv_mimo_t *m = t->tx_mvin;
    if (m == nullptr)
        return 0;
    // Tested before the first field is written, so a blocked record keeps its logged ids.
    if (nopatch(m))
        return ENXIO;
    PATCH_ID(p.ufp_pfid, &m->m_pfid, "Patching uf pfid %s -> %s");
    // This must come before patch_pveid() at the end, which reads the group id back from this
    // field to find the marker.
    PATCH_ID(p.ufp_gid, &m->m_cfp->mp_id, "Patching uf gid %s -> %s");
    // An alternate version is named by the change record once it has one.
    if (p.ufp_altgid != nullptr && !hv_cfs_id_is_null(p.ufp_altgid) &&
        !hv_cfs_id_is_null(&m->m_altgid))
        PATCH_ID(p.ufp_altgid, &m->m_altgid, "Patching uf altgid %s -> %s");
    PATCH_STATE(p.ufp_state, m->m_state, "Patching uf state: %d -> %d");
    // The one step that can fail after fields have been rewritten. Its error becomes the result of
    // the whole patch; in versions without the field the pointer is null and the result is 0.
    return patch_pveid(p.ufp_pveid, p.ufp_gid, m);
}

int hv_patch_cd(hv_txn_t *t, ov_u8 *d)
{
    hv_cdpatch_t p;
    hv_cdpatch_init(d, &p);
    // Creation has only an incoming change record; its parent id replaces the logged one when the
    // parent folder has received another id since.
    const hv_mimo_t *m = t->tx_mvin;
    if (m == nullptr)
        return 0;
    if (nopatch(m))
        return ENXIO;
    PATCH_ID(p.cdp_pfid, &m->m_pfid, "Patching cd pfid %s -> %s");
    return 0;
}

int hv_patch_df(hv_txn_t *t, ov_u8 *d)
{
    hv_dfpatch_t p;
    hv_dfpatch_init(d, &p);
    // A deletion is described by the outgoing change record, the state before the file went away,
    // so the parent id comes from there.
    const hv_mimo_t *m = t->tx_mvout;
    if (m == nullptr)
        return 0;
    if (nopatch(m))
        return ENXIO;
    PATCH_ID(p.dfp_pfid, &m->m_pfid, "Patching df pfid %s -> %s");
    return 0;
}

int hv_patch_dd(hv_txn_t *t, ov_u8 *d)
{
    hv_ddpatch_t p;
    hv_ddpatch_init(d, &p);
    const hv_mimo_t *m = t->tx_mvout;
    if (m == nullptr)
        return 0;
    if (nopatch(m))
        return ENXIO;
    PATCH_ID(p.ddp_fid, &m->m_cfp->mp_id, "Patching dd fid %s -> %s");
    // Written without a comparison or a debug line, unlike PATCH_STATE; the result in the record
    // is the same.
    store_u32(p.ddp_state, m->m_state);
    PATCH_ID(p.ddp_pfid, &m->m_pfid, "Patching dd pfid %s -> %s");
    return 0;
}

int hv_patch_rf(hv_txn_t *t, ov_u8 *d)
{
    hv_rfpatch_t p;
    hv_rfpatch_init(d, &p);
    const hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    // A rename needs both sides: the outgoing record gives the source parent and the old ids, the
    // incoming one the destination parent and the new ids. With one side absent nothing is
    // patched.
    if (mo == nullptr || mi == nullptr)
        return 0;
    if (nopatch(mo) || nopatch(mi))
        return ENXIO;
    PATCH_ID(p.rfp_spfid, &mo->m_pfid, "Patching rf spfid %s -> %s");
    PATCH_ID(p.rfp_dpfid, &mi->m_pfid, "Patching rf dpfid %s -> %s");
    // False for versions 1 to 3, whose alternate fields are null. It also guards the comparisons
    // below: the test of has_alt stands before the two same_id() calls that would otherwise read
    // through null.
    const bool has_alt = p.rfp_altgid != nullptr && p.rfp_alteid != nullptr;
    // Has to be computed before the old-side fields are patched, since afterwards they would all
    // compare equal. Example: a version 2 record has no alternate fields, so !has_alt alone makes
    // this true and the patches below run even when gid and entry id already match.
    const bool old_differs =
        !same_id(p.rfp_gid, &mo->m_cfp->mp_id) || !same_id(p.rfp_eid, &mo->m_cfp->mp_rev) ||
        !has_alt || !same_id(p.rfp_altgid, &mo->m_altgid) || !same_id(p.rfp_alteid, &mo->m_alteid);
    if (!old_differs)
        return 0;
    PATCH_ID(p.rfp_gid, &mo->m_cfp->mp_id, "Patching old rf gid %s -> %s");
    PATCH_ID(p.rfp_eid, &mo->m_cfp->mp_rev, "Patching old rf entry-id %s -> %s");
    PATCH_ID(p.rfp_altgid, &mo->m_altgid, "Patching old rf altgid %s -> %s");
    PATCH_ID(p.rfp_alteid, &mo->m_alteid, "Patching old rf alteid %s -> %s");
    PATCH_ID(p.rfp_ngid, &mi->m_cfp->mp_id, "Patching new rf gid %s -> %s");
    PATCH_ID(p.rfp_neid, &mi->m_cfp->mp_rev, "Patching new rf entry-id %s -> %s");
    PATCH_ID(p.rfp_naltgid, &mi->m_altgid, "Patching new rf altgid %s -> %s");
    PATCH_ID(p.rfp_nalteid, &mi->m_alteid, "Patching new rf alteid %s -> %s");
    // Applies to a field that exists, is set and is not the new group id. For example, with a
    // logged D, a new group id N and m_dgid E, D becomes E; a logged N is kept.
    if (p.rfp_dgid != nullptr && !hv_cfs_id_is_null(p.rfp_dgid) &&
        !same_id(p.rfp_dgid, &mi->m_cfp->mp_id))
        PATCH_ID(p.rfp_dgid, &mi->m_dgid, "Patching rf dgid %s -> %s");
    store_u32(p.rfp_state, mo->m_state);
    return 0;
}

int hv_patch_rd(hv_txn_t *t, ov_u8 *d)
{
    hv_rdpatch_t p;
    hv_rdpatch_init(d, &p);
    const hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    if (mo == nullptr || mi == nullptr)
        return 0;
    if (nopatch(mo) || nopatch(mi))
        return ENXIO;
    // The folder id, state and source parent come from the outgoing change record, and only the
    // destination parent from the incoming one.
    PATCH_ID(p.rdp_fid, &mo->m_cfp->mp_id, "Patching rd fid %s -> %s");
    PATCH_STATE(p.rdp_state, mo->m_state, "Patching rd state %d -> %d");
    PATCH_ID(p.rdp_spfid, &mo->m_pfid, "Patching rd spfid %s -> %s");
    PATCH_ID(p.rdp_dpfid, &mi->m_pfid, "Patching rd dpfid %s -> %s");
    return 0;
}

int hv_patch_txn(hv_txn_t *t, ov_u8 *d)
{
    // Dispatches on the logged type and takes no barrier itself. The caller must hold the ones
    // that keep the change records stable, as hv_txn_xfer_patched() and the folder cases of
    // hv_patch_txn_replay() do.
    switch (record_type(d)) {
    case HV_LOG_UPLOAD_FILE:
    case HV_LOG_DUPLOAD_FILE:
    case HV_LOG_UPLOAD_FILE_VAIN:
    case HV_LOG_DUPLOAD_FILE_VAIN: return hv_patch_uf(t, d);
    case HV_LOG_CREATE_DIR: return hv_patch_cd(t, d);
    case HV_LOG_DELETE_FILE: return hv_patch_df(t, d);
    case HV_LOG_DELETE_DIR: return hv_patch_dd(t, d);
    case HV_LOG_RENAME_FILE: return hv_patch_rf(t, d);
    case HV_LOG_RENAME_DIR: return hv_patch_rd(t, d);
    default: OV_ASSERT(!"not a user record"); return EINVAL;
    }
}

int hv_patch_txn_replay(hv_txn_t *t)
{
    ov_u8 *d = t->tx_logdata;
    switch (record_type(d)) {
    case HV_LOG_DELETE_DIR: {
        // The barrier functions assert that the change record exists, so this case goes to the
        // patch directly, which returns 0 for it.
        if (t->tx_mvout == nullptr)
            return hv_patch_dd(t, d);
        // The barrier is held just around the patch. It is given back whatever the patch returns,
        // since a barrier left behind would stall every later round on these folders.
        hv_add_ddpush_barrier_ulog(t, __FILE_NAME__, __LINE__);
        int rc = hv_patch_dd(t, d);
        hv_del_ddpush_barrier_ulog(t, __FILE_NAME__, __LINE__);
        return rc;
    }
    case HV_LOG_RENAME_DIR: {
        // Both change records are needed to name the three folders of the barrier; without them
        // the patch has nothing to do and returns 0.
        if (t->tx_mvout == nullptr || t->tx_mvin == nullptr)
            return hv_patch_rd(t, d);
        hv_add_rdpush_barrier_ulog(t, __FILE_NAME__, __LINE__);
        int rc = hv_patch_rd(t, d);
        hv_del_rdpush_barrier_ulog(t, __FILE_NAME__, __LINE__);
        return rc;
    }
    default: return hv_patch_txn(t, d);
    }
}

// ---- transfer ----------------------------------------------------------------------

namespace {

// The barriers a transfer of one record holds, taken and released by kind.
struct XferBarrier {
    // Tells release() which function matches the one take() used. NONE means no barrier is held,
    // as for a transaction without its change records.
    enum Kind { NONE, UF, CD, RF, DD, RD } kind = NONE;
    // Copies of the folder ids, so that taking and releasing use the same values. They are filled
    // for UF, CD and RF; DD and RD find their folders through txn instead.
    cfs_id_t a{}, b{};
    hv_txn_t *txn = nullptr;

    void take(hv_txn_t *t, ov_u32 type)
    {
        const hv_mimo_t *mi = t->tx_mvin, *mo = t->tx_mvout;
        txn = t;
        switch (type) {
        case HV_LOG_UPLOAD_FILE:
        case HV_LOG_DUPLOAD_FILE:
        case HV_LOG_UPLOAD_FILE_VAIN:
        case HV_LOG_DUPLOAD_FILE_VAIN:
            // Nothing will be patched without the change record, so no barrier is needed; kind
            // stays NONE and release() does nothing.
            if (mi == nullptr)
                return;
            kind = UF;
            a = mi->m_pfid;
            // Takes the address of the copy because the call may replace a local id with the
            // folder's current one. release() then looks the folder up under the id that was
            // really locked, and the change record is not modified.
            hv_add_ufpush_barrier(&a, __FILE_NAME__, __LINE__);
            return;
        case HV_LOG_CREATE_DIR:
            if (mi == nullptr)
                return;
            kind = CD;
            a = mi->m_pfid;
            // The created folder is locked as well as its parent, because the completion of its
            // own push changes its id.
            b = mi->m_cfp->mp_id;
            hv_add_cdpush_barrier(&a, &b, __FILE_NAME__, __LINE__);
            return;
        case HV_LOG_DELETE_FILE:
            if (mo == nullptr)
                return;
            // Deleting a file involves one folder, its parent, just like an upload, so it shares
            // that kind and that release.
            kind = UF;
            a = mo->m_pfid;
            hv_add_ufpush_barrier(&a, __FILE_NAME__, __LINE__);
            return;
        case HV_LOG_DELETE_DIR:
            if (mo == nullptr)
                return;
            kind = DD;
            // The folder may have been logged under a local id that was replaced since. The
            // variant that works on the transaction follows such an id and updates the change
            // record, which the plain pair barrier does not.
            hv_add_ddpush_barrier_ulog(t, __FILE_NAME__, __LINE__);
            return;
        case HV_LOG_RENAME_FILE:
            if (mo == nullptr || mi == nullptr)
                return;
            kind = RF;
            a = mo->m_pfid;
            b = mi->m_pfid;
            hv_add_rfpush_barrier(&a, &b, __FILE_NAME__, __LINE__);
            return;
        case HV_LOG_RENAME_DIR:
            if (mo == nullptr || mi == nullptr)
                return;
            kind = RD;
            hv_add_rdpush_barrier_ulog(t, __FILE_NAME__, __LINE__);
            return;
        default: OV_ASSERT(!"not a user record");
        }
    }

    void release()
    {
        switch (kind) {
        case NONE: break;
        case UF: hv_del_ufpush_barrier(&a, __FILE_NAME__, __LINE__); break;
        case CD: hv_del_cdpush_barrier(&a, &b, __FILE_NAME__, __LINE__); break;
        case RF: hv_del_rfpush_barrier(&a, &b, __FILE_NAME__, __LINE__); break;
        case DD: hv_del_ddpush_barrier_ulog(txn, __FILE_NAME__, __LINE__); break;
        case RD: hv_del_rdpush_barrier_ulog(txn, __FILE_NAME__, __LINE__); break;
        }
        // Makes a second call harmless: it finds NONE and unlocks nothing.
        kind = NONE;
    }
};

}  // namespace

int hv_txn_xfer_patched(hv_txn_t *ut, hv_txn_t *ct, ov_u8 *d, hv_xfer_append_fn append, void *arg)
{
    const ov_u32 type = record_type(d);
    XferBarrier bar;
    // Barriers first, then patch, then append, then release. Were the barrier dropped between
    // patch and append, a push completion could change an id and the cloud log would receive the
    // old one.
    bar.take(ut, type);
    int rc = hv_patch_txn(ut, d);
    const bool upload = hv_log_type_is_upload(type);
    if (rc != 0) {
        // An upload's own lookup failure is reported where it happened.
        if (!upload || rc == ENXIO)
            OV_ERROR(rc, "Patching blocked for txn: %llu:%llu", (unsigned long long)ut->tx_id,
                     (unsigned long long)ut->tx_oid);
        // A record that could not be patched is not appended, and its barrier is given back on
        // this path too.
        bar.release();
        return rc;
    }
    // Copied before the append so that the callback sees the slot already set in the cloud-log
    // transaction.
    if (upload || type == HV_LOG_RENAME_FILE)
        ct->tx_gmslot = ut->tx_gmslot;
    rc = append(ct, d, arg);
    // Released whether or not the append succeeded; the append's result is what the caller gets.
    bar.release();
    return rc;
}

namespace {

// Carries the two extra arguments of hv_clog_add() through the untyped arg pointer of the append
// callback.
struct ClogAppend {
    ov_u64 *idp;
    const hv_log_typhdr_t *typhdr;
};

int clog_append(hv_txn_t *ct, ov_u8 *d, void *arg)
{
    ClogAppend *a = (ClogAppend *)arg;
    return hv_clog_add(ct, d, a->idp, a->typhdr);
}

}  // namespace

int hv_txn_xfer2clog(hv_txn_t *ut, hv_txn_t *ct, ov_u8 *d, ov_u64 *ctxidp,
                     const hv_log_typhdr_t *typhdr)
{
    ov_u64 id = 0;
    // A caller that does not want the new transaction id may pass null, and the id then goes to a
    // local variable. Both it and the argument struct can live on this stack frame, because the
    // callback runs before hv_txn_xfer_patched() returns.
    ClogAppend a{ctxidp != nullptr ? ctxidp : &id, typhdr};
    return hv_txn_xfer_patched(ut, ct, d, clog_append, &a);
}

// ---- barriers ----------------------------------------------------------------------

void hv_add_ufpush_barrier(cfs_id_t *fid, const char *file, int line)
{
    for (;;) {
        // May rewrite *fid when the folder has moved on from its local id; the caller must hand
        // that updated id to hv_del_ufpush_barrier().
        hv_fbuf_t *fb = getfb_following(fid, file, line);
        const bool held = trylock_barriers(&fb, 1);
        // The folder lock is dropped in both cases. On success the barrier alone stays held; on
        // failure the thread is free to sleep without blocking the holder.
        hv_putfb(fb, file, line);
        if (held)
            return;
        backoff();
    }
}

void hv_del_ufpush_barrier(const cfs_id_t *fid, const char *file, int line)
{
    hv_fbuf_t *fb = hv_getfb_byfid(fid, 0, nullptr, kLookup, file, line);
    // The barrier keeps push completion from changing the folder's id, so the id used for the add
    // still finds it. A missing folder here means the add and delete calls did not get the same
    // id.
    OV_ASSERT(fb != nullptr);
    unlock_barriers(&fb, 1);
    hv_putfb(fb, file, line);
}

namespace {

// Both folders of a pair, which must be cached, their barriers taken parent
// (first) before child (second).
void add_pair_barrier(const cfs_id_t *first, const cfs_id_t *second, const char *file, int line)
{
    for (;;) {
        // The folders are looked up and locked afresh in every round, since nothing protects them
        // while the thread sleeps between rounds.
        hv_pair_lock_t pl;
        int rc = hv_pair_lock_byfid(first, second, &pl, file, line);
        OV_ASSERT(rc == 0);
        // For a file renamed within one folder both ids are equal; the barrier helpers accept a
        // repeated or null second entry and lock the folder once.
        hv_fbuf_t *fbs[2] = {pl.pr_fb1, pl.pr_fb2};
        const bool held = trylock_barriers(fbs, 2);
        hv_pair_unlock(&pl);
        if (held)
            return;
        backoff();
    }
}

void del_pair_barrier(const cfs_id_t *first, const cfs_id_t *second, const char *file, int line)
{
    // Takes the folder locks again only to reach the two buffers; the barriers are then unlocked
    // and the folder locks given back. The ids must name the same pair as in add_pair_barrier().
    hv_pair_lock_t pl;
    int rc = hv_pair_lock_byfid(first, second, &pl, file, line);
    OV_ASSERT(rc == 0);
    hv_fbuf_t *fbs[2] = {pl.pr_fb1, pl.pr_fb2};
    unlock_barriers(fbs, 2);
    hv_pair_unlock(&pl);
}

// The folder, then its source parent, then its destination parent.
void take_rename_barriers(hv_rename_lock_t *rl, bool *held)
{
    // When source and destination parent are the same folder P, the array is {F, P, P} and P is
    // locked once. drop_rename_barriers() must list the buffers in the same way.
    hv_fbuf_t *fbs[3] = {rl->re_fb, rl->re_spfb, rl->re_dpfb};
    *held = trylock_barriers(fbs, 3);
}

void drop_rename_barriers(hv_rename_lock_t *rl)
{
    hv_fbuf_t *fbs[3] = {rl->re_fb, rl->re_spfb, rl->re_dpfb};
    unlock_barriers(fbs, 3);
}

}  // namespace

void hv_add_cdpush_barrier(const cfs_id_t *pfid, const cfs_id_t *cfid, const char *file, int line)
{
    add_pair_barrier(pfid, cfid, file, line);
}

void hv_del_cdpush_barrier(const cfs_id_t *pfid, const cfs_id_t *cfid, const char *file, int line)
{
    del_pair_barrier(pfid, cfid, file, line);
}

void hv_add_rfpush_barrier(const cfs_id_t *spfid, const cfs_id_t *dpfid, const char *file, int line)
{
    add_pair_barrier(spfid, dpfid, file, line);
}

void hv_del_rfpush_barrier(const cfs_id_t *spfid, const cfs_id_t *dpfid, const char *file, int line)
{
    del_pair_barrier(spfid, dpfid, file, line);
}

void hv_add_rdpush_barrier(const cfs_id_t *fid, const cfs_id_t *spfid, const cfs_id_t *dpfid,
                           const char *newname, const char *file, int line)
{
    for (;;) {
        hv_rename_lock_t rl;
        int rc = hv_rename_lock_byfid(fid, spfid, dpfid, newname, kLookup, &rl, file, line);
        // The ids given here have to be current: a failed lookup is a broken invariant, with no
        // retry. For ids taken from a logged transaction use hv_add_rdpush_barrier_ulog(), which
        // follows replaced local ids.
        OV_ASSERT(rc == 0);
        bool held;
        // Runs while the rename lock still holds all three folders; that lock is released right
        // after, before any wait.
        take_rename_barriers(&rl, &held);
        hv_rename_unlock(&rl);
        if (held)
            return;
        backoff();
    }
}

void hv_del_rdpush_barrier(const cfs_id_t *fid, const cfs_id_t *spfid, const cfs_id_t *dpfid,
                           const char *newname, const char *file, int line)
{
    // Needs the same folder ids and name as the add, because the three buffers are found again
    // through the same rename lock.
    hv_rename_lock_t rl;
    int rc = hv_rename_lock_byfid(fid, spfid, dpfid, newname, kLookup, &rl, file, line);
    OV_ASSERT(rc == 0);
    drop_rename_barriers(&rl);
    hv_rename_unlock(&rl);
}

namespace {

// A folder logged under a local id that could not be locked: while its
// change record still says the folder has its local id (push completion
// changes that state under the barrier, so it is read again on every
// failure), the folder with the local id's inode gives the id to try next, a
// second later. In any other state the folder must have been there.
void retry_under_current_id(const hv_mimo_t *mo, cfs_id_t *fid)
{
    OV_ASSERT(mo->m_state == HV_MSTATE_TRANSIENT);
    (void)follow_local_id(fid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

// The folder has a newer id than its change records: they take it, as the
// folder's push would have given it to them.
void catch_up(hv_fbuf_t *pfb, hv_mimo_t *mo, hv_fbuf_t *fb)
{
    if (!same_id(&fb->fb_fid, &mo->m_cfp->mp_id))
        hv_jmimo_ops->jmo_mark_push_dir(pfb, mo, &fb->fb_fid, HV_MSTATE_DCFS, nullptr, 0);
}

}  // namespace

void hv_add_rdpush_barrier_ulog(hv_txn_t *t, const char *file, int line)
{
    hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    OV_ASSERT(mo != nullptr && mi != nullptr);
    // A working copy: retries replace this id, not the one in the change record. The record itself
    // is updated by catch_up() once the folder has been found.
    cfs_id_t fid = mo->m_cfp->mp_id;
    for (;;) {
        hv_rename_lock_t rl;
        int rc = hv_rename_lock_byfid(&fid, &mo->m_pfid, &mi->m_pfid, mi->m_cfp->mp_name, kLookup,
                                      &rl, file, line);
        // The lock failed, so no folder lock is held and waiting is allowed. The parent ids are
        // read from the change records again on the next pass, while fid may by then hold the
        // folder's newer id.
        if (rc != 0) {
            retry_under_current_id(mo, &fid);
            continue;
        }
        // The release finds the folder by the id in the change record, not by the local copy, so
        // the record has to carry the id of the folder locked here. Needs the folder locks, hence
        // its place before hv_rename_unlock().
        catch_up(rl.re_spfb, mo, rl.re_fb);
        bool held;
        take_rename_barriers(&rl, &held);
        hv_rename_unlock(&rl);
        if (held)
            return;
        backoff();
    }
}

void hv_del_rdpush_barrier_ulog(hv_txn_t *t, const char *file, int line)
{
    hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    // Uses the ids now in the change records. They name the locked folders because the add brought
    // the folder id up to date and push completion cannot change it under the barrier.
    hv_del_rdpush_barrier(&mo->m_cfp->mp_id, &mo->m_pfid, &mi->m_pfid, mi->m_cfp->mp_name, file,
                          line);
}

void hv_add_ddpush_barrier_ulog(hv_txn_t *t, const char *file, int line)
{
    hv_mimo_t *mo = t->tx_mvout;
    OV_ASSERT(mo != nullptr);
    cfs_id_t fid = mo->m_cfp->mp_id;
    for (;;) {
        hv_pair_lock_t pl;
        // Parent first, folder second, the order that the use of pr_fb1 and pr_fb2 below depends
        // on. A failure is treated as a replaced local id and tried again under the current one.
        int rc = hv_pair_lock_byfid(&mo->m_pfid, &fid, &pl, file, line);
        if (rc != 0) {
            retry_under_current_id(mo, &fid);
            continue;
        }
        catch_up(pl.pr_fb1, mo, pl.pr_fb2);
        hv_fbuf_t *fbs[2] = {pl.pr_fb1, pl.pr_fb2};
        const bool held = trylock_barriers(fbs, 2);
        hv_pair_unlock(&pl);
        if (held)
            return;
        backoff();
    }
}

void hv_del_ddpush_barrier_ulog(hv_txn_t *t, const char *file, int line)
{
    hv_mimo_t *mo = t->tx_mvout;
    // Like the rename case, relies on the folder id in the change record being the current one
    // since the add.
    del_pair_barrier(&mo->m_pfid, &mo->m_cfp->mp_id, file, line);
}

// ---- identifier-map markers ----------------------------------------------------------

int hv_get_cfs_eid_from_eidmap(const char *gidstr, const char *leidstr, cfs_id_t *cfs_eid)
{
    // Both texts become ids and are printed back before they name anything
    // on disk.
    cfs_id_t gid, leid;
    // Malformed text is refused before any path is built from it. The result differs from ENOENT,
    // so a caller does not mistake it for an entry that has no marker.
    if (ov_uuid_parse(gidstr, gid.id) != 0 || ov_uuid_parse(leidstr, leid.id) != 0)
        return EINVAL;
    IdText gtext, ltext;
    hv_cfs_id_tostr(&gid, gtext);
    hv_cfs_id_tostr(&leid, ltext);
    // Only a marker of this group whose previous side is this entry id: the
    // leaf folder holds every group that shares its first six digits, and
    // markers in which the id is the new side.
    const std::string prefix = std::string(gtext) + "." + ltext + ":";

    char leaf[HV_DATAPATH_LEAFLEN];
    hv_datapath_leafdir(leaf, &gid);
    int dfd = ov_dup(hv_gctx->hvt_eidmap_fd);
    if (dfd < 0) {
        int err = errno;
        OV_ERROR(err, "Dup of eidmap fd failed");
        return err;
    }
    // The leaf directory is opened relative to the map's descriptor. A group whose leaf does not
    // exist has no marker, which is the normal ENOENT result and is not logged as an error.
    int fd = ov_openat_directory(dfd, leaf, O_RDONLY | O_CLOEXEC);
    // Saved before the close, which may change errno. The value has a meaning only when fd is
    // negative.
    int err = errno;
    ov_close(dfd);
    if (fd < 0) {
        if (err == ENOENT)
            return ENOENT;
        OV_ERROR(err, "Failed to open eidmaps directory %s/%s", hv_gctx->hvt_eidmaps, leaf);
        return err;
    }
    // On success the directory stream owns fd and ov_closedir() closes it; only the failure path
    // closes it directly.
    ov_dir_t *dir = ov_fdopendir(fd);
    if (dir == nullptr) {
        err = errno;
        OV_ERROR(err, "Failed to open eidmaps directory %s/%s", hv_gctx->hvt_eidmaps, leaf);
        ov_close(fd);
        return err;
    }
    int result = ENOENT;
    for (;;) {
        // A null entry means either the end of the directory or a failure, and errno alone tells
        // them apart, so it is cleared before each read. At a plain end the result stays ENOENT.
        errno = 0;
        ov_dirent_t *e = ov_readdir(dir);
        if (e == nullptr) {
            if (errno != 0) {
                result = errno;
                OV_ERROR(result, "Failed to read eidmaps directory.");
            }
            break;
        }
        // The entry is freed at the end of each pass, including those left by continue or break.
        // What is needed from its name must be copied before that.
        std::unique_ptr<ov_dirent_t, decltype(&free)> hold(e, free);
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0)
            continue;
        cfs_id_t g, pv, cur;
        // The prefix match is not enough: the whole name must parse, and the ids in it must equal
        // the ones asked for. A name with a matching start but an unreadable rest is passed over,
        // and the search goes on.
        if (hv_eidmaps_extract(e->d_name, &g, &pv, &cur) != 0 || !same_id(&g, &gid) ||
            !same_id(&pv, &leid))
            continue;
        *cfs_eid = cur;
        // The first matching marker decides, and *cfs_eid is written only in this case; on each
        // other result the caller's value is unchanged.
        result = 0;
        break;
    }
    ov_closedir(dir);
    return result;
}
