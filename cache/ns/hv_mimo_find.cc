// Searches and tests over a folder's pending changes (hv_mimo.h). They only
// read; the caller holds the folder.
#include "hv_fbuf.h"
#include "hv_mimo.h"
#include "ov_utf8.h"

namespace {

// The list head doubles as a node of its own ring, so a walk has reached the end when it is back
// at the head, not at null. This ring is linked by m_fnext and m_fprev; fb_mvin and fb_mvout use
// m_ftnext and m_ftprev.
inline hv_mimo_t *chain_head(hv_fbuf_t *fb) { return hv_mimohd_node(&fb->fb_mimo); }

// Only mp_id counts here, not mp_rev, so records for different versions of one file still match.
inline bool same_object(const hv_mimo_t *a, const hv_mimo_t *b)
{
    return hv_cfs_id_compare(&a->m_cfp->mp_id, &b->m_cfp->mp_id) == 0;
}
inline bool has_id(const hv_mimo_t *m, const cfs_id_t *id)
{
    return hv_cfs_id_compare(&m->m_cfp->mp_id, id) == 0;
}
inline bool named(const hv_mimo_t *m, const char *name)
{
    return ov_utf8_strcasecmp(m->m_cfp->mp_name, name) == 0;
}
inline bool is_mvout_kind(const hv_mimo_t *m) { return (m->m_flags & HV_MIMO_MVOUT_MASK) != 0; }

}  // namespace

hv_mimo_t *hv_mimo_find_next(hv_fbuf_t *fb, hv_mimo_t *m)
{
    hv_mimo_t *h = chain_head(fb);
    // Starting behind m keeps m out of its own result, so callers can feed each result back in to
    // step through an object's records. m must be linked on this folder's chain, or the walk may
    // never meet h.
    for (hv_mimo_t *p = m->m_fnext; p != h; p = p->m_fnext)
        if (same_object(p, m))
            return p;
    return nullptr;
}

hv_mimo_t *hv_mimo_find_prev(hv_fbuf_t *fb, hv_mimo_t *m)
{
    hv_mimo_t *h = chain_head(fb);
    for (hv_mimo_t *p = m->m_fprev; p != h; p = p->m_fprev)
        if (same_object(p, m))
            return p;
    return nullptr;
}

hv_mimo_t *hv_mimo_find_next_with_id(hv_fbuf_t *fb, hv_mimo_t *m, const cfs_id_t *id)
{
    hv_mimo_t *h = chain_head(fb);
    for (hv_mimo_t *p = m->m_fnext; p != h; p = p->m_fnext)
        if (has_id(p, id))
            return p;
    return nullptr;
}

hv_mimo_t *hv_mimo_find_next_mvout(hv_fbuf_t *fb, hv_mimo_t *m)
{
    hv_mimo_t *h = chain_head(fb);
    for (hv_mimo_t *p = m->m_fnext; p != h; p = p->m_fnext)
        if (is_mvout_kind(p) && same_object(p, m))
            return p;
    return nullptr;
}

hv_mimo_t *hv_mimo_find_prev_mvout_byid(hv_fbuf_t *fb, hv_mimo_t *m, const cfs_id_t *id)
{
    hv_mimo_t *h = chain_head(fb);
    // A given m is itself tested first, unlike in the by-name search below. To continue past a
    // hit, the caller must pass the hit's m_fprev, or it gets the same record again. A null m
    // starts at the tail.
    for (hv_mimo_t *p = m ? m : h->m_fprev; p != h; p = p->m_fprev)
        if (has_id(p, id))
            return p;
    return nullptr;
}

hv_mimo_t *hv_mimo_find_next_difftxid(hv_fbuf_t *fb, hv_mimo_t *m)
{
    hv_mimo_t *h = chain_head(fb);
    // Records sharing m's m_utxid are passed over: from a record with 7, followed by 7 and 9, the
    // answer is the one with 9.
    for (hv_mimo_t *p = m->m_fnext; p != h; p = p->m_fnext)
        if (p->m_utxid > m->m_utxid)
            return p;
    return nullptr;
}

hv_mimo_t *hv_mimo_find_prev_mvout_byname(hv_fbuf_t *fb, hv_mimo_t *m, const char *name)
{
    hv_mimo_t *h = chain_head(fb);
    // The search begins before m, so a hit can be passed straight back to go further; null starts
    // at the tail.
    for (hv_mimo_t *p = m ? m->m_fprev : h->m_fprev; p != h; p = p->m_fprev)
        if (is_mvout_kind(p) && named(p, name))
            return p;
    return nullptr;
}

hv_mimo_t *hv_mimo_find_prev_mvin_byname(hv_fbuf_t *fb, hv_mimo_t *m, const char *name)
{
    hv_mimo_t *h = hv_mimohd_node(&fb->fb_mvin);
    // m, when given, must be on fb_mvin, because the walk follows its m_ftprev and ends only at
    // that list's head.
    for (hv_mimo_t *p = m ? m->m_ftprev : h->m_ftprev; p != h; p = p->m_ftprev)
        if (named(p, name))
            return p;
    return nullptr;
}

hv_mimo_t *hv_mimo_find_next_mvout_byname(hv_fbuf_t *fb, hv_mimo_t *m)
{
    hv_mimo_t *h = hv_mimohd_node(&fb->fb_mvout);
    for (hv_mimo_t *p = m->m_ftnext; p != h; p = p->m_ftnext)
        if (named(p, m->m_cfp->mp_name))
            return p;
    return nullptr;
}

static hv_mimo_t *find_bytxid(hv_mimohd_t *hd, ov_u64 txid)
{
    hv_mimo_t *h = hv_mimohd_node(hd);
    // The match is exact and the whole list may be read, so this does not depend on the records'
    // order.
    for (hv_mimo_t *p = h->m_ftnext; p != h; p = p->m_ftnext)
        if (p->m_utxid == txid)
            return p;
    return nullptr;
}

hv_mimo_t *hv_mimo_find_mvout_bytxid(hv_fbuf_t *fb, ov_u64 txid)
{
    return find_bytxid(&fb->fb_mvout, txid);
}

hv_mimo_t *hv_mimo_find_mvin_bytxid(hv_fbuf_t *fb, ov_u64 txid)
{
    return find_bytxid(&fb->fb_mvin, txid);
}

hv_mimo_t *hv_mimo_find_byid(hv_mimohd_t *hd, const cfs_id_t *id, ov_u64 bound)
{
    hv_mimo_t *h = hv_mimohd_node(hd);
    // The first match from the front wins, not the newest. The bound is inclusive and 0 lifts it:
    // with matching records at 4 and 8, bound 6 gives 4; with only the one at 8, bound 6 gives
    // null and bound 0 gives 8.
    for (hv_mimo_t *p = h->m_ftnext; p != h; p = p->m_ftnext)
        if (has_id(p, id) && (bound == 0 || p->m_utxid <= bound))
            return p;
    return nullptr;
}

hv_mimo_t *hv_mimo_find_byname(hv_mimohd_t *hd, const char *name, ov_u64 bound)
{
    hv_mimo_t *h = hv_mimohd_node(hd);
    for (hv_mimo_t *p = h->m_ftnext; p != h; p = p->m_ftnext)
        if (named(p, name) && (bound == 0 || p->m_utxid <= bound))
            return p;
    return nullptr;
}

hv_mimo_t *hv_mimo_find_next_byname(hv_mimohd_t *hd, const char *name, ov_u64 txid)
{
    hv_mimo_t *h = hv_mimohd_node(hd);
    // Here txid is an exclusive lower limit, and 0 has no special meaning.
    for (hv_mimo_t *p = h->m_ftnext; p != h; p = p->m_ftnext)
        if (p->m_utxid > txid && named(p, name))
            return p;
    return nullptr;
}

hv_mimo_t *hv_mimo_find_mvout_byid(hv_fbuf_t *fb, const cfs_id_t *id, ov_u64 bound)
{
    return hv_mimo_find_byid(&fb->fb_mvout, id, bound);
}

hv_mimo_t *hv_mimo_find_mvin_byid(hv_fbuf_t *fb, const cfs_id_t *id, ov_u64 bound)
{
    return hv_mimo_find_byid(&fb->fb_mvin, id, bound);
}

hv_mimo_t *hv_mimo_find_mvout_byname(hv_fbuf_t *fb, const char *name, ov_u64 bound)
{
    return hv_mimo_find_byname(&fb->fb_mvout, name, bound);
}

hv_mimo_t *hv_mimo_find_mvin_byname(hv_fbuf_t *fb, const char *name, ov_u64 bound)
{
    return hv_mimo_find_byname(&fb->fb_mvin, name, bound);
}

hv_mimo_t *hv_mimo_find_next_mvin_byname(hv_fbuf_t *fb, hv_mimo_t *m)
{
    // Passing m's own m_utxid shuts out m and anything else from the same transaction id. Only m's
    // name and id are read, so m need not be on the move-in list.
    return hv_mimo_find_next_byname(&fb->fb_mvin, m->m_cfp->mp_name, m->m_utxid);
}

// ---- tests ------------------------------------------------------------------

bool hv_mimo_is_deleted(hv_fbuf_t *fb, hv_mimo_t *m, hv_mimo_t **out)
{
    hv_mimo_t *n = hv_mimo_find_next(fb, m);
    // The next record is handed out even when the answer is false, so a non-null *out does not
    // mean deleted.
    if (out)
        *out = n;
    return n && (n->m_flags & HV_MIMO_DELETE);
}

bool hv_mimo_is_renamed(hv_fbuf_t *fb, hv_mimo_t *m, hv_mimo_t **out)
{
    hv_mimo_t *n = hv_mimo_find_next(fb, m);
    // Only the object's very next record decides, and *out is set only on a yes.
    bool yes = n && (n->m_flags & HV_MIMO_RENAME_OUT);
    if (out)
        *out = yes ? n : nullptr;
    return yes;
}

bool hv_mimo_is_moved_out(hv_fbuf_t *fb, hv_mimo_t *m, hv_mimo_t **out)
{
    hv_mimo_t *last = nullptr;
    // The last record of the object decides, so a rename out followed by a rename in gives false.
    // Each search resumes at p, which makes the loop one pass over the chain.
    for (hv_mimo_t *p = hv_mimo_find_next(fb, m); p; p = hv_mimo_find_next(fb, p))
        last = p;
    bool yes = last && (last->m_flags & HV_MIMO_RENAME_OUT);
    if (out)
        *out = yes ? last : nullptr;
    return yes;
}

bool hv_mimo_is_updated(hv_fbuf_t *fb, hv_mimo_t *m, hv_mimo_t **out)
{
    *out = nullptr;
    // Whichever comes first settles it: a create behind a delete is not an update, and records
    // with neither flag are skipped. Unlike in the other tests, out must not be null.
    for (hv_mimo_t *p = hv_mimo_find_next(fb, m); p; p = hv_mimo_find_next(fb, p)) {
        if (p->m_flags & HV_MIMO_DELETE)
            return false;
        if (p->m_flags & HV_MIMO_CREATE) {
            *out = p;
            return true;
        }
    }
    return false;
}

bool hv_mimo_find_divergence(hv_fbuf_t *fb, const cfs_id_t *veid)
{
    hv_mimo_t *h = chain_head(fb);
    hv_mimo_t *p = h->m_fnext;
    while (p != h && hv_cfs_id_compare(&p->m_cfp->mp_rev, veid) != 0)
        p = p->m_fnext;
    if (p == h)
        return false;
    // One revision id under two object ids is what counts as divergence. Records with veid on
    // objects A, A, B give true at B; A, A alone, or no record at all, gives false.
    cfs_id_t seen = p->m_cfp->mp_id;
    for (p = p->m_fnext; p != h; p = p->m_fnext) {
        if (hv_cfs_id_compare(&p->m_cfp->mp_rev, veid) != 0)
            continue;
        if (hv_cfs_id_compare(&p->m_cfp->mp_id, &seen) != 0)
            return true;
        seen = p->m_cfp->mp_id;
    }
    return false;
}

bool hv_is_local_delete(hv_fbuf_t *fb, const cfs_id_t *id, ov_u64 txid)
{
    hv_mimo_t *h = hv_mimohd_node(&fb->fb_mvout);
    for (hv_mimo_t *p = h->m_ftnext; p != h; p = p->m_ftnext) {
        // Stopping here relies on fb_mvout being in rising m_utxid order; a lower id behind a
        // higher one would be missed.
        if (p->m_utxid > txid)
            return false;
        if ((p->m_flags & HV_MIMO_DELETE) && has_id(p, id))
            return true;
    }
    return false;
}

bool hv_is_local_create(hv_fbuf_t *fb, const cfs_id_t *id, ov_u64 txid, hv_mimo_t *out)
{
    // Only the first move-in of the id is judged, so a later create does not help if that one
    // lacks the flag. A txid of 0 becomes bound 0, which means no limit.
    hv_mimo_t *m = hv_mimo_find_mvin_byid(fb, id, txid);
    if (!m || !(m->m_flags & HV_MIMO_CREATE))
        return false;
    // The caller gets a copy of the record, whose link fields still point into the folder's lists
    // although the copy is on none of them. On false, *out is left untouched.
    if (out)
        *out = *m;
    return true;
}

bool hv_is_local_rename(hv_fbuf_t *fb, const cfs_id_t *id, const char *src, const char *dst,
                        ov_u64 txid)
{
    // The source half is looked up among the move-outs, then the target half on the full chain,
    // since the two halves sit on different type lists but share that chain.
    hv_mimo_t *h = hv_mimohd_node(&fb->fb_mvout);
    hv_mimo_t *out = nullptr;
    for (hv_mimo_t *p = h->m_ftnext; p != h; p = p->m_ftnext) {
        if (p->m_utxid > txid)
            return false;
        if ((p->m_flags & HV_MIMO_RENAME_OUT) && !(p->m_flags & HV_MIMO_CANCELLED) &&
            named(p, src) && has_id(p, id)) {
            out = p;
            break;
        }
    }
    if (!out)
        return false;
    // Without a target name the move-out alone proves the rename.
    if (!dst)
        return true;
    hv_mimo_t *ch = chain_head(fb);
    // The move-in must follow the move-out found, but need not be its direct partner. With a to b
    // at 5 and b to c at 8, asking for a to c gives true at txid 8 and false at 7.
    for (hv_mimo_t *p = out->m_fnext; p != ch; p = p->m_fnext) {
        if (p->m_utxid > txid)
            return false;
        if ((p->m_flags & HV_MIMO_RENAME_IN) && !(p->m_flags & HV_MIMO_CANCELLED) &&
            named(p, dst) && has_id(p, id))
            return true;
    }
    return false;
}

bool hv_mimo_takes_name(hv_fbuf_t *fb, hv_mimo_t *m, const char *name)
{
    // Names are compared with ov_utf8_strcmp here, not the case-blind compare used by the
    // searches, so a rename that only changes case counts as a different name.
    if (ov_utf8_strcmp(m->m_cfp->mp_name, name) == 0)
        return true;
    // Any later uncancelled move-in with the name is enough, even if the object is renamed away
    // again afterwards.
    for (hv_mimo_t *p = hv_mimo_find_next(fb, m); p; p = hv_mimo_find_next(fb, p))
        if ((p->m_flags & HV_MIMO_RENAME_IN) && !(p->m_flags & HV_MIMO_CANCELLED) &&
            ov_utf8_strcmp(p->m_cfp->mp_name, name) == 0)
            return true;
    return false;
}
