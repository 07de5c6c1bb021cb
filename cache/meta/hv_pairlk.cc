/*
 * Holds up to two folders for a caller, with everything taken noted in one hv_pair_lock_t. Locking
 * goes from snapshots to buckets to buffers, and unlocking lets go of the buffers before the
 * buckets. Both sides build the bucket list from the snapshot pointers, so the record must stay
 * unchanged in between.
 */
#include "hv_pairlk.h"

#include <cerrno>
#include <cstring>

namespace {

bool absent(const cfs_id_t *id) { return !id || hv_cfs_id_is_null(id); }

void unlock_buffers(hv_pair_lock_t *pr) NO_THREAD_SAFETY_ANALYSIS
{
    for (hv_fbuf_t *fb : {pr->pr_fb1, pr->pr_fb2}) {
        if (!fb)
            continue;
        fb->fb_hflags = 0;
        ov_unlock(&fb->fb_lock);
    }
    pr->pr_fb1 = pr->pr_fb2 = nullptr;
}

// The snapshots taken, in argument order, null-terminated.
void snap_list(hv_pair_lock_t *pr, hv_fbid_t **list)
{
    int n = 0;
    for (hv_fbid_t *s : {pr->pr_fbidp1, pr->pr_fbidp2})
        if (s)
            list[n++] = s;
    list[n] = nullptr;
}

}  // namespace

int hv_pair_lock_byfid(const cfs_id_t *pfid1, const cfs_id_t *pfid2, hv_pair_lock_t *pr,
                       const char *file, int line)
{
    for (;;) {
        // A retry starts clean, as the last try's snapshots are out of date.
        memset(pr, 0, sizeof(*pr));
        cfs_id_t id[2] = {};
        const cfs_id_t *given[2] = {pfid1, pfid2};
        hv_fbid_t **slot[2] = {&pr->pr_fbidp1, &pr->pr_fbidp2};
        for (int i = 0; i < 2; i++) {
            if (absent(given[i]))
                continue;
            hv_fid_load(&id[i], given[i]);
            if (!hv_getfbid_byfid(&id[i], &pr->pr_snap[i], HV_LK_DELETED | HV_LK_ORPHANED))
                return ENOENT;
            *slot[i] = &pr->pr_snap[i];
        }
        hv_fbid_t *list[3];
        snap_list(pr, list);
        hv_lock_bkts_byfbid(list, file, line);
        // The same folder given twice has its buffer locked once only; pr_fb2 stays null.
        bool same = pr->pr_fbidp1 && pr->pr_fbidp2 && hv_cfs_id_compare(&id[0], &id[1]) == 0;
        bool moved = false;
        if (pr->pr_fbidp1)
            moved = !(pr->pr_fb1 = hv_lockfb_byfid(&pr->pr_fbidp1->fbi_info, file, line));
        if (!moved && pr->pr_fbidp2 && !same)
            moved = !(pr->pr_fb2 = hv_lockfb_byfid(&pr->pr_fbidp2->fbi_info, file, line));
        if (!moved)
            return 0;
        // A snapshot no longer matched, so everything is released before new ones are taken.
        unlock_buffers(pr);
        hv_unlock_bkts_byfbid(list, file, line);
    }
}

void hv_pair_unlock(hv_pair_lock_t *pr)
{
    hv_fbid_t *list[3];
    snap_list(pr, list);
    unlock_buffers(pr);
    hv_unlock_bkts_byfbid(list, __FILE_NAME__, __LINE__);
}
