// The job table of one root walk: a pending count per registered folder, so
// that a folder's end mark is written after all its descendants' and the
// root walk learns when its subtree is done.
//
// Locks, always in this order: a bucket's lock (exclusive to register,
// shared to update), then one entry's lock, then either the folder buffer's
// locks (the end mark by id) or the root entry's lock (the signal of a
// level-2 completion). An update lets go of both before it moves to the
// parent, so no two bucket locks are ever held together.
//
// Lookups take no bucket lock: an entry is built whole, then linked with a
// release store; readers follow links with acquire loads. Entries are never
// moved or removed until the table is destroyed.
#include <cerrno>
#include <cstring>
#include <new>

#include "hv_fbuf.h"
#include "hv_pin.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

hv_pinhtbl_t *hv_pin_hash_init(void)
{
    auto *tbl = new (std::nothrow) hv_pinhtbl_t{};
    if (!tbl)
        return nullptr;
    tbl->htbl_bkt = new (std::nothrow) hv_pinhbkt_t[HV_PIN_HTBL_NBKT];
    if (!tbl->htbl_bkt) {
        delete tbl;
        return nullptr;
    }
    for (int i = 0; i < HV_PIN_HTBL_NBKT; i++) {
        tbl->htbl_bkt[i].hbkt_head.store(nullptr);
        tbl->htbl_bkt[i].hbkt_nent = 0;
        ov_init_rwlock(&tbl->htbl_bkt[i].hbkt_rwlk);
    }
    tbl->htbl_nbkt = HV_PIN_HTBL_NBKT;
    tbl->htbl_nfree.store(HV_PIN_HTBL_NBKT);
    return tbl;
}

hv_pinhbkt_t *hv_pin_hash_bkt(hv_pinhtbl_t *tbl, const cfs_id_t *fid)
{
    return &tbl->htbl_bkt[hv_md5_low64(fid->id, sizeof(fid->id)) % tbl->htbl_nbkt];
}

hv_pinhentry_t *hv_pin_hash_new_entry(const hv_pinwarg_t *pwa, int count) NO_THREAD_SAFETY_ANALYSIS
{
    auto *e = new (std::nothrow) hv_pinhentry_t{};
    if (!e)
        return nullptr;
    e->hent_next.store(nullptr);
    e->hent_fid = pwa->pwa_id;
    e->hent_pfid = pwa->pwa_pfid;
    e->hent_rootfid = pwa->pwa_rootfid;
    ov_init_lock(&e->hent_lk);
    if (hv_cfs_id_compare(&pwa->pwa_pfid, &hv_zero_id) == 0)
        ov_init_cv(&e->hent_cv);
    e->hent_flags = 0;
    e->hent_lvl = pwa->pwa_lvl;
    e->hent_njobs = count;
    return e;
}

int hv_pin_hash_put(hv_pinhtbl_t *tbl, const hv_pinwarg_t *pwa, int count)
{
    hv_pinhentry_t *e = hv_pin_hash_new_entry(pwa, count);
    if (!e)
        return ENOMEM;
    hv_pinhbkt_t *b = hv_pin_hash_bkt(tbl, &pwa->pwa_id);
    {
        ov::WriteGuard g(&b->hbkt_rwlk);
        hv_pinhentry_t *last = b->hbkt_head.load(std::memory_order_relaxed);
        if (!last) {
            tbl->htbl_nfree.fetch_sub(1);
            b->hbkt_head.store(e, std::memory_order_release);
        } else {
            while (hv_pinhentry_t *n = last->hent_next.load(std::memory_order_relaxed))
                last = n;
            last->hent_next.store(e, std::memory_order_release);
        }
        if (ov_debug > 1) {
            char idt[HV_UUID_STRLEN + 1];
            OV_DEBUG(1, "Minted a new hash entry %s:%d with njobs: %d",
                     hv_cfs_id_tostr(&pwa->pwa_id, idt), pwa->pwa_lvl, count);
        }
        b->hbkt_nent++;
    }
    hv_pin_hash_update(tbl, &pwa->pwa_pfid, count, pwa->pwa_pseq, __FILE_NAME__, __LINE__);
    return 0;
}

hv_pinhentry_t *hv_pin_hash_get(hv_pinhtbl_t *tbl, const cfs_id_t *fid)
{
    hv_pinhbkt_t *b = hv_pin_hash_bkt(tbl, fid);
    for (hv_pinhentry_t *e = b->hbkt_head.load(std::memory_order_acquire); e;
         e = e->hent_next.load(std::memory_order_acquire))
        if (hv_cfs_id_compare(&e->hent_fid, fid) == 0)
            return e;
    return nullptr;
}

void hv_pin_hash_update(hv_pinhtbl_t *tbl, const cfs_id_t *fid, int delta, ov_u64 pseq,
                        const char *file, int line) NO_THREAD_SAFETY_ANALYSIS
{
    cfs_id_t cur = *fid;
    int d = delta;
    char idt[HV_UUID_STRLEN + 1], pidt[HV_UUID_STRLEN + 1];
    while (hv_cfs_id_compare(&cur, &hv_zero_id) != 0) {
        hv_pinhbkt_t *b = hv_pin_hash_bkt(tbl, &cur);
        ov_rwlock_shared(&b->hbkt_rwlk);
        hv_pinhentry_t *e = hv_pin_hash_get(tbl, &cur);
        OV_ASSERT(e != nullptr);
        ov_lock(&e->hent_lk);
        OV_DEBUG(1, "Updating %s:%d (%d) with njobs: %d from %s:%d", hv_cfs_id_tostr(&cur, idt),
                 e->hent_lvl, e->hent_njobs, d, file, line);
        e->hent_njobs += d;
        const cfs_id_t parent = e->hent_pfid;
        if (e->hent_njobs != 0) {
            ov_unlock(&e->hent_lk);
            ov_rwunlock(&b->hbkt_rwlk);
            cur = parent;
            continue;
        }
        (void)hv_pin_mark_end_postorder_byfid(&cur, pseq);
        e->hent_flags |= HV_PIN_HENT_DONE;
        OV_DEBUG(1, "Post-order traversal of %s:%s ended.", hv_cfs_id_tostr(&cur, idt),
                 hv_cfs_id_tostr(&parent, pidt));
        if (e->hent_lvl == 2) {
            hv_pinhentry_t *root = hv_pin_hash_get(tbl, &e->hent_rootfid);
            if (root) {
                ov_lock(&root->hent_lk);
                ov_cv_signal(&root->hent_cv);
                ov_unlock(&root->hent_lk);
            }
        }
        ov_unlock(&e->hent_lk);
        ov_rwunlock(&b->hbkt_rwlk);
        cur = parent;
        d = d - 1;
    }
}

void hv_pin_set_postorder_aborted(hv_pinhtbl_t *tbl, const cfs_id_t *rootfid)
{
    hv_pinhentry_t *r = hv_pin_hash_get(tbl, rootfid);
    if (!r)
        return;
    ov::LockGuard g(&r->hent_lk);
    r->hent_flags |= HV_PIN_HENT_ABORTED;
}

bool hv_pin_is_postorder_aborted(hv_pinhtbl_t *tbl, const cfs_id_t *rootfid)
{
    hv_pinhentry_t *r = hv_pin_hash_get(tbl, rootfid);
    if (!r)
        return false;
    ov::LockGuard g(&r->hent_lk);
    return (r->hent_flags & HV_PIN_HENT_ABORTED) != 0;
}

int hv_pin_mark_end_postorder_byfid(const cfs_id_t *fid, ov_u64 pseq)
{
    char path[HV_FB_PATHSZ];
    char idt[HV_UUID_STRLEN + 1];
    hv_fbuf_t *fb = hv_getfb_byfid(fid, 1, path, 0, __FILE_NAME__, __LINE__);
    if (!fb) {
        OV_WARN("Pin walk of folder %s cannot mark end of post-order", hv_cfs_id_tostr(fid, idt));
        return 0;
    }
    int rc = hv_pin_mark_end_postorder(fb, path, pseq, nullptr);
    if (rc != 0)
        OV_ERROR(rc, "Pin walk of folder %s:%s failed to mark end of post-order",
                 hv_cfs_id_tostr(fid, idt), path);
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    return 0;
}

void hv_pin_hash_deinit_entry(hv_pinhentry_t *ent) NO_THREAD_SAFETY_ANALYSIS
{
    ov_deinit_lock(&ent->hent_lk);
    if (hv_cfs_id_compare(&ent->hent_pfid, &hv_zero_id) == 0)
        ov_deinit_cv(&ent->hent_cv);
    delete ent;
}

// An update that brought the root to zero may still be letting go of this
// bucket: wait until it has.
static void quiesce(hv_pinhbkt_t *bkt) { ov::WriteGuard g(&bkt->hbkt_rwlk); }

void hv_pin_hash_deinit_bkt_entries(hv_pinhbkt_t *bkt)
{
    quiesce(bkt);
    hv_pinhentry_t *e = bkt->hbkt_head.load(std::memory_order_acquire);
    bkt->hbkt_head.store(nullptr);
    while (e) {
        hv_pinhentry_t *n = e->hent_next.load(std::memory_order_acquire);
        hv_pin_hash_deinit_entry(e);
        e = n;
    }
    bkt->hbkt_nent = 0;
}

void hv_pin_hash_deinit(hv_pinhtbl_t *tbl)
{
    if (!tbl)
        return;
    for (ov_u32 i = 0; i < tbl->htbl_nbkt; i++) {
        if (tbl->htbl_bkt[i].hbkt_head.load() != nullptr) {
            hv_pin_hash_deinit_bkt_entries(&tbl->htbl_bkt[i]);
            tbl->htbl_nfree.fetch_add(1);
        }
        quiesce(&tbl->htbl_bkt[i]);
        ov_deinit_rwlock(&tbl->htbl_bkt[i].hbkt_rwlk);
    }
    delete[] tbl->htbl_bkt;
    delete tbl;
}
