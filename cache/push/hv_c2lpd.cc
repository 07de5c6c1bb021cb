// The cloud-to-local push-done shared by whole-file and diff uploads. The
// folders are taken in the metadata cache's fixed order (buckets, source,
// destination, then the folder of an open file buffer living elsewhere),
// and the whole take is started again on any conflict: a lookup that
// changed while unlocked means the snapshot no longer describes the folder.
#include <cerrno>
#include <cstring>

#include "hv_apictx.h"
#include "hv_c2lpd.h"
#include "hv_dupush.h"
#include "hv_gbupdt.h"
#include "hv_gidmap.h"
#include "hv_mimo.h"
#include "ov_logging_common.h"

namespace {

// Holds the text of an id for one log call: a temporary lives until the end of the full
// expression, so its s stays valid while the message is formatted.
struct IdText {
    char s[HV_UUID_STRLEN + 1];
    explicit IdText(const cfs_id_t *id) { hv_cfs_id_tostr(id, s); }
};

// A null folder counts as not gone. The deleted bit may sit in the shared flags or in the flags of
// the current hold, so both are tested.
bool folder_gone(hv_fbuf_t *fb)
{
    return fb != nullptr && ((fb->fb_flags.load() | fb->fb_hflags) & HV_FB_DELETED) != 0;
}

// The hold flags belong to the lock's holder, so they are cleared before the lock is let go;
// clearing them afterwards could wipe those of the next holder.
void unlock_held(hv_fbuf_t *fb) NO_THREAD_SAFETY_ANALYSIS
{
    fb->fb_hflags = 0;
    ov_unlock(&fb->fb_lock);
}

}  // namespace

// Works by snapshot, lock and recheck. Each round looks up the file's newest id, its open buffer
// and the folders with nothing held, takes the locks, then compares the buffer's folder again. A
// mismatch or a folder that can't be locked releases everything and starts a new round; only an
// uncached parent ends the loop with an error.
int hv_c2l_lock(hv_txn_t *t, int gmflag, hv_c2l_locks_t *l) NO_THREAD_SAFETY_ANALYSIS
{
    hv_mimo_t *in = t->tx_mvin, *out = t->tx_mvout;
    const cfs_id_t spfid = out->m_pfid, dpfid = in->m_pfid;
    const int lk = HV_LK_DELETED | HV_LK_ORPHANED;
    const bool same = hv_cfs_id_compare(&spfid, &dpfid) == 0;
    l->sfb = l->dfb = l->cfb = nullptr;
    memset(l->list, 0, sizeof(l->list));
    for (;;) {
        cfs_id_t neid{};
        ov_u64 fseq = 0;
        // The move-in's own id stands unless the id map knows a newer one; it is looked up anew
        // each round, since it may change while nothing is locked.
        l->latest = in->m_cfp->mp_id;
        cfs_id_t ng{};
        if (hv_get_latest_gid_from_gmap(&in->m_cfp->mp_id, &ng, &neid, &fseq, gmflag))
            l->latest = ng;
        hv_gbinfo_t gi;
        const bool have_gb = hv_getgbinfo_bygid(&l->latest, &gi, 0, 0) != nullptr;
        if (!hv_getfbid_byfid(&spfid, &l->ss, lk) || !hv_getfbid_byfid(&dpfid, &l->ds, lk)) {
            OV_ERROR(ENOENT, "Parents of %s are not cached", in->m_cfp->mp_name);
            return ENOENT;
        }
        int n = 0;
        l->list[n++] = &l->ss;
        if (!same)
            l->list[n++] = &l->ds;
        // A third folder is needed only when the open buffer lives in neither the source nor the
        // destination. If it lives in one of them, locking it again would take the same folder
        // twice.
        const bool third = have_gb && hv_cfs_id_compare(&gi.gbin_pfid, &spfid) != 0 &&
                           hv_cfs_id_compare(&gi.gbin_pfid, &dpfid) != 0;
        if (third) {
            // No lock is held yet at this point, so the next round can start without any release.
            if (!hv_getfbid_byfid(&gi.gbin_pfid, &l->cs, lk))
                continue;
            l->list[n++] = &l->cs;
        }
        l->list[n] = nullptr;
        hv_lock_bkts_byfbid(l->list, __FILE_NAME__, __LINE__);
        hv_fbuf_t *sfb = hv_lockfb_byfid(&l->ss.fbi_info, __FILE_NAME__, __LINE__);
        hv_fbuf_t *dfb =
            same ? sfb
                 : (sfb ? hv_lockfb_byfid(&l->ds.fbi_info, __FILE_NAME__, __LINE__) : nullptr);
        // The destination is the default, which covers both a file without an open buffer and a
        // buffer that already lives there.
        hv_fbuf_t *cfb = dfb;
        bool again = sfb == nullptr || dfb == nullptr;
        // The buffer may have moved or gone between the snapshot and the locks. Its folder must
        // still be the one the bucket list was built from, or cfb would name a folder whose bucket
        // isn't held.
        if (!again && have_gb) {
            hv_gbinfo_t now;
            if (hv_getgbinfo_bygid(&l->latest, &now, 0, 0) == nullptr ||
                hv_cfs_id_compare(&now.gbin_pfid, &gi.gbin_pfid) != 0)
                again = true;
            else if (hv_cfs_id_compare(&now.gbin_pfid, &spfid) == 0)
                cfb = sfb;
            else if (third &&
                     (cfb = hv_lockfb_byfid(&l->cs.fbi_info, __FILE_NAME__, __LINE__)) == nullptr)
                again = true;
        }
        if (!again) {
            l->sfb = sfb;
            l->dfb = dfb;
            l->cfb = cfb;
            return 0;
        }
        // cfb needs no release here: locking it is the last step that can fail, so it is never
        // held on this path. With one shared folder dfb equals sfb and must be unlocked once only.
        if (dfb != nullptr && dfb != sfb)
            unlock_held(dfb);
        if (sfb != nullptr)
            unlock_held(sfb);
        hv_unlock_bkts_byfbid(l->list, __FILE_NAME__, __LINE__);
    }
}

// The three pointers may name one, two or three folders, and each distinct folder is unlocked
// once. The buckets go last, the reverse of the order in which they were taken. Call it only after
// hv_c2l_lock returned 0, since sfb is used without a null test.
void hv_c2l_unlock(hv_c2l_locks_t *l) NO_THREAD_SAFETY_ANALYSIS
{
    if (l->cfb != nullptr && l->cfb != l->sfb && l->cfb != l->dfb)
        unlock_held(l->cfb);
    if (l->dfb != l->sfb)
        unlock_held(l->dfb);
    unlock_held(l->sfb);
    hv_unlock_bkts_byfbid(l->list, __FILE_NAME__, __LINE__);
}

ov_u32 hv_clog_c2l_process_pushdone(hv_txn_t *t, int (*mover)(hv_txn_t *), const char *area,
                                    int gbctx) NO_THREAD_SAFETY_ANALYSIS
{
    ov_u32 rc = HV_PUSH_LNS;
    hv_mimo_t *in = t->tx_mvin, *out = t->tx_mvout;
    OV_ASSERT(in != nullptr && out != nullptr);
    // Copied because hv_clog_txdone needs the folder ids at the end, when the two move records may
    // already have been dropped.
    const cfs_id_t spfid = out->m_pfid, dpfid = in->m_pfid;
    hv_c2l_locks_t l;
    // On failure hv_c2l_lock leaves the three folder pointers null, so the work below is skipped
    // and the null sfb later tells that there is nothing to unlock.
    if (hv_c2l_lock(t, 0, &l) != 0)
        rc = HV_PUSH_PDFAILED;
    hv_fbuf_t *sfb = l.sfb, *dfb = l.dfb, *cfb = l.cfb;
    const cfs_id_t latest = l.latest;
    if (rc == HV_PUSH_LNS) {
        OV_DEBUG(1, "Updating xattr of LNS object %s.%s for %s object %s.%s txn %llu:%llu",
                 IdText(&in->m_cfp->mp_id).s, IdText(&out->m_cfp->mp_rev).s, area,
                 IdText(&out->m_cfp->mp_id).s, IdText(&out->m_cfp->mp_rev).s,
                 (unsigned long long)t->tx_id, (unsigned long long)t->tx_oid);
        int e = mover(t);
        if (e != 0) {
            OV_ERROR(e, "Failed to push %s object %s.%s to LNS", area, IdText(&out->m_cfp->mp_id).s,
                     IdText(&out->m_cfp->mp_rev).s);
            rc = HV_PUSH_PDFAILED;
        } else {
            const cfs_id_t ogid = in->m_cfp->mp_id, oeid = in->m_cfp->mp_rev;
            hv_mimo_mark_push_file(dfb, in, &ogid, &oeid, HV_MSTATE_LNS, nullptr, 0);
            if (hv_updtgb_add2gmap(t, cfb, &ogid, &oeid, &ogid, &oeid, &latest, HV_MSTATE_LNS,
                                   nullptr, gbctx) != 0) {
                rc = HV_PUSH_PDFAILED;
            } else {
                t->tx_flags |= HV_TXN_KEPT_LNS;
                // n counts locally the records still to be retired. Starting from 2: with only the
                // source gone, out is dropped, n is 1 and in is detached below. With two different
                // folders both gone, both records are dropped and n reaches 0. With one shared
                // folder gone, both are dropped here and the block below is skipped.
                ov_u32 n = t->tx_mcount.load();
                if (folder_gone(sfb)) {
                    hv_clog_drop_mimo(t, sfb, out);
                    n--;
                    if (sfb == dfb) {
                        hv_clog_drop_mimo(t, dfb, in);
                        n--;
                    }
                }
                if (n != 0) {
                    if (folder_gone(dfb)) {
                        hv_clog_drop_mimo(t, dfb, in);
                        // The source's record is left over only if the source folder still exists;
                        // it is then detached, not dropped.
                        if (--n != 0)
                            hv_clog_detach_mimo_from_txn(t, sfb, out, 0);
                    } else {
                        if (!folder_gone(sfb)) {
                            if (out->m_state == HV_MSTATE_TRANSIENT)
                                hv_clog_drop_mimo(t, sfb, out);
                            else
                                hv_clog_detach_mimo_from_txn(t, sfb, out, 0);
                        }
                        hv_clog_detach_mimo_from_txn(t, dfb, in, 1);
                    }
                }
            }
        }
    }
    // Reached when the locking, the mover or the buffer update failed. The move records are not
    // retired in these cases; they stay, marked as failed.
    if (rc == HV_PUSH_PDFAILED) {
        t->tx_flags |= HV_TXN_PDFAILED;
        in->m_flags |= HV_MIMO_C2L_FAILED;
        out->m_flags |= HV_MIMO_C2L_FAILED;
    }
    // Read while the folders are held: a record left on one is its refresh's
    // once they are let go, and so is the release.
    const bool last = t->tx_mcount.load() == 0;
    if (sfb != nullptr)
        hv_c2l_unlock(&l);
    // Runs with the folders released, on the count read while they were held and on the copied
    // ids, so it touches neither move record.
    if (last)
        hv_clog_txdone(t, &spfid, &dpfid);
    return rc;
}
