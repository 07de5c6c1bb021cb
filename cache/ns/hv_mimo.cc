// Pending-change records: allocation, release and the folder's three ordered
// lists (hv_mimo.h).
#include "hv_mimo.h"

#include <cstdlib>
#include <cstring>

#include "hv_datadel.h"
#include "hv_fbuf.h"
#include "hv_txn.h"
#include "ov_logging_common.h"
#include "ov_sys.h"
#include "ov_utf8.h"

namespace {

// Room a clash name may need beyond the name itself.
constexpr ov_size kClashSpare = 40;

// A namelen of 10 gives 50 with the spare, then 368 + 50 + 1 = 419, raised to 424. Capping the
// name at 245 makes 616 the largest entry.
ov_u64 entry_size(ov_size namelen)
{
    ov_size n = namelen + kClashSpare;
    if (n > HV_CFP_NAMEMAX)
        n = HV_CFP_NAMEMAX;
    return (HV_CFP_FIXED + n + 1 + 7) & ~(ov_u64)7;
}

hv_mimo_t *alloc_with_entry(ov_u64 size)
{
    auto *m = (hv_mimo_t *)ov_calloc(1, sizeof(hv_mimo_t));
    if (!m)
        return nullptr;
    auto *cfp = (cfs_path_t *)ov_calloc(1, size);
    if (!cfp) {
        ov_free(m);
        return nullptr;
    }
    // The record length is the allocated size; hv_cfp_set_name and hv_mimo_convert rely on it as
    // the bound for names written later.
    cfp->mp_reclen = size;
    m->m_cfp = cfp;
    m->m_flags = HV_MIMO_ALLOCATED;
    return m;
}

// Chain links of a head or a record.
inline hv_mimo_t *chain_head(hv_fbuf_t *fb) { return hv_mimohd_node(&fb->fb_mimo); }
inline hv_mimo_t *list_head(hv_fbuf_t *fb, bool mvin)
{
    return hv_mimohd_node(mvin ? &fb->fb_mvin : &fb->fb_mvout);
}

void chain_insert_after(hv_mimo_t *pos, hv_mimo_t *m)
{
    // The rings are circular with the head as a node, so an empty ring needs no special case. The
    // old successor's back link must be set through pos->m_fnext before that link is overwritten.
    m->m_fnext = pos->m_fnext;
    m->m_fprev = pos;
    pos->m_fnext->m_fprev = m;
    pos->m_fnext = m;
}

void list_insert_after(hv_mimo_t *pos, hv_mimo_t *m)
{
    m->m_ftnext = pos->m_ftnext;
    m->m_ftprev = pos;
    pos->m_ftnext->m_ftprev = m;
    pos->m_ftnext = m;
}

// Does no ordering: the txid of m must not be below the tail's, or the ascending order breaks.
// Where that is not certain, insert_ordered is the one to use.
void add_tail(hv_fbuf_t *fb, hv_mimo_t *m, bool mvin)
{
    hv_mimo_t *ch = chain_head(fb), *lh = list_head(fb, mvin);
    chain_insert_after(ch->m_fprev, m);
    list_insert_after(lh->m_ftprev, m);
    fb->fb_mimo.m_count++;
    (mvin ? fb->fb_mvin : fb->fb_mvout).m_count++;
}

// The ordered places: walking back from the tail finds the last member that
// goes before the new one, so the usual case (newest) costs one step.
void insert_ordered(hv_fbuf_t *fb, hv_mimo_t *m, bool mvin)
{
    hv_mimo_t *ch = chain_head(fb);
    // With txids 5, 7, 7, 9 on the chain, a move-out of 7 goes right behind 5 and a move-in of 7
    // behind the second 7.
    hv_mimo_t *pos = ch->m_fprev;
    // A move-out goes before members of its own txid, a move-in after them.
    while (pos != ch && (mvin ? pos->m_utxid > m->m_utxid : pos->m_utxid >= m->m_utxid))
        pos = pos->m_fprev;
    chain_insert_after(pos, m);
    hv_mimo_t *lh = list_head(fb, mvin);
    pos = lh->m_ftprev;
    while (pos != lh && pos->m_utxid >= m->m_utxid)
        pos = pos->m_ftprev;
    list_insert_after(pos, m);
    fb->fb_mimo.m_count++;
    (mvin ? fb->fb_mvin : fb->fb_mvout).m_count++;
}

// The links alone take m out, but mvin must still match the list m is on, or the wrong count
// drops.
void remove_from(hv_fbuf_t *fb, hv_mimo_t *m, bool mvin)
{
    hv_mimohd_t &hd = mvin ? fb->fb_mvin : fb->fb_mvout;
    OV_ASSERT(hd.m_count > 0 && fb->fb_mimo.m_count > 0);
    m->m_ftprev->m_ftnext = m->m_ftnext;
    m->m_ftnext->m_ftprev = m->m_ftprev;
    m->m_fprev->m_fnext = m->m_fnext;
    m->m_fnext->m_fprev = m->m_fprev;
    // Null links mark the record as unlinked, which hv_debug_validate_mimo_on_fbuf checks for. A
    // loop that removes records has to read the next link before this.
    m->m_ftnext = m->m_ftprev = m->m_fnext = m->m_fprev = nullptr;
    hd.m_count--;
    fb->fb_mimo.m_count--;
}

}  // namespace

hv_mimo_t *hv_mimo_get(ov_size namelen) { return alloc_with_entry(entry_size(namelen)); }

hv_mimo_t *hv_mimo_dup(const hv_mimo_t *m) { return alloc_with_entry(m->m_cfp->mp_reclen); }

hv_mimo_t *hv_mimo_make(hv_mimo_t *m, cfs_path_t *cfp)
{
    memset((void *)m, 0, sizeof(*m));
    memset((void *)cfp, 0, HV_CFP_FIXED);
    m->m_cfp = cfp;
    m->m_flags = HV_MIMO_CALLER_OWNED;
    cfp->mp_reclen = HV_CFP_FIXED;
    return m;
}

// Without HV_MIMO_CALLER_OWNED, lookups copy the name as well, into 616 - 368 = 248 bytes. The
// assert in hv_mimo_put would not stop such a record, so it must not be handed there: its memory
// is the caller's.
hv_mimo_t *hv_mimo_make_full(hv_mimo_t *m, cfs_path_t *cfp)
{
    memset((void *)m, 0, sizeof(*m));
    memset((void *)cfp, 0, HV_CFP_FIXED);
    m->m_cfp = cfp;
    cfp->mp_reclen = HV_CFP_MAXLEN;
    return m;
}

void hv_mimo_set_cfp_state(cfs_path_t *cfp, ov_u32 state)
{
    // Ordered by state number, as state - 1 is the index; a new state needs its bit at the
    // matching place.
    static const ov_u32 bits[] = {HV_CFP_ST_TRANSIENT,   HV_CFP_ST_UPDATED, HV_CFP_ST_DCFS,
                                  HV_CFP_ST_UPDATED_LNS, HV_CFP_ST_LNS,     HV_CFP_ST_SNS};
    OV_ASSERT(state >= HV_MSTATE_TRANSIENT && state <= HV_MSTATE_SNS);
    cfp->mp_flags = (cfp->mp_flags & ~(ov_u32)HV_CFP_ST_MASK) | bits[state - 1];
}

void hv_cfp_set_name(cfs_path_t *cfp, const char *name)
{
    const ov_u64 reclen = cfp->mp_reclen;
    // The test also keeps the unsigned subtraction from wrapping.
    if (reclen > HV_CFP_FIXED)
        ov_utf8_copy_cut(cfp->mp_name, name, reclen - HV_CFP_FIXED);
}

void hv_mimo_convert(hv_mimo_t *dst, const hv_mimo_t *src)
{
    cfs_path_t *d = dst->m_cfp;
    const cfs_path_t *s = src->m_cfp;
    // The copied fixed part brings the source's record length with it. The target's own is put
    // back, since it tells how much memory the entry has.
    const ov_u64 reclen = d->mp_reclen;
    memcpy((void *)d, (const void *)s, HV_CFP_FIXED);
    d->mp_reclen = reclen;
    hv_cfp_set_name(d, s->mp_name);
    dst->m_state = src->m_state;
    dst->m_pfid = src->m_pfid;
    dst->m_altgid = src->m_altgid;
    dst->m_alteid = src->m_alteid;
    dst->m_altsize = src->m_altsize;
    dst->m_lmtime = src->m_lmtime;
    dst->m_ctyp = src->m_ctyp;
    dst->m_from = src->m_from;
    // Ownership and purge flags stay with the source, so the copy does not inherit the duty to
    // delete the data file. Links, txid and transaction are not copied either.
    dst->m_flags |= src->m_flags & (HV_MIMO_FROM_LIST | HV_MIMO_ALT_SET);
    hv_mimo_set_cfp_state(d, dst->m_state);
}

// The state picks the store to delete from; a state other than DCFS and LNS is taken as transient.
// Failures are ignored.
void hv_mimo_purge_file(const hv_mimo_t *m)
{
    const cfs_path_t *c = m->m_cfp;
    switch (m->m_state) {
    case HV_MSTATE_DCFS: (void)hv_dcfs_del_file(&c->mp_id, &c->mp_rev); break;
    case HV_MSTATE_LNS: (void)hv_lns_del_file(&c->mp_id, &c->mp_rev); break;
    default: (void)hv_transient_del_file(&c->mp_id, &c->mp_rev); break;
    }
}

void hv_mimo_put(hv_mimo_t *m)
{
    if (!m)
        return;
    // Must come before the frees, as it needs the entry's id and revision. The record has to be
    // off its folder's lists by now, because nothing here unlinks it.
    if (m->m_flags & HV_MIMO_PURGE_DATA)
        hv_mimo_purge_file(m);
    OV_ASSERT(!(m->m_flags & HV_MIMO_CALLER_OWNED));
    ov_free(m->m_cfp);
    ov_free(m);
}

void hv_mimo_take_txn_mimos(hv_txn_t *t, hv_mimo_t *out[2])
{
    int i = 0;
    // The move-in goes to out[0], the move-out to out[1]. A record without HV_MIMO_DROPPED stays
    // in its slot, because it still belongs to its folder's lists.
    for (hv_mimo_t **slot : {&t->tx_mvin, &t->tx_mvout}) {
        hv_mimo_t *m = *slot;
        out[i] = nullptr;
        if (m && (m->m_flags & HV_MIMO_DROPPED)) {
            *slot = nullptr;
            m->m_cltxnp = nullptr;
            out[i] = m;
        }
        i++;
    }
}

void hv_mimo_free_txn_mimos(hv_txn_t *t)
{
    hv_mimo_t *dead[2];
    hv_mimo_take_txn_mimos(t, dead);
    hv_mimo_put(dead[0]);
    hv_mimo_put(dead[1]);
}

void hv_mimo_add_mvout(hv_fbuf_t *fb, hv_mimo_t *m) { add_tail(fb, m, false); }
void hv_mimo_add_mvin(hv_fbuf_t *fb, hv_mimo_t *m) { add_tail(fb, m, true); }
void hv_mimo_insert_mvout(hv_fbuf_t *fb, hv_mimo_t *m) { insert_ordered(fb, m, false); }
void hv_mimo_insert_mvin(hv_fbuf_t *fb, hv_mimo_t *m) { insert_ordered(fb, m, true); }
void hv_mimo_remove_mvout(hv_fbuf_t *fb, hv_mimo_t *m) { remove_from(fb, m, false); }
void hv_mimo_remove_mvin(hv_fbuf_t *fb, hv_mimo_t *m) { remove_from(fb, m, true); }

ov_u64 hv_mimo_merge(hv_fbuf_t *dst, hv_fbuf_t *src)
{
    ov_u64 last = 0;
    hv_mimo_t *head = chain_head(src);
    for (hv_mimo_t *m = head->m_fnext, *next; m != head; m = next) {
        // Read first, as remove_from nulls the links of m.
        next = m->m_fnext;
        const bool mvin = hv_mimo_is_mvin(m);
        remove_from(src, m, mvin);
        insert_ordered(dst, m, mvin);
        last = m->m_utxid;
    }
    return last;
}

void hv_debug_validate_mimo_on_fbuf(hv_fbuf_t *fb, hv_mimo_t *m)
{
    OV_ASSERT(m != nullptr);
    OV_ASSERT(m->m_fnext != nullptr && m->m_fprev != nullptr);
    OV_ASSERT(m->m_ftnext != nullptr && m->m_ftprev != nullptr);
    const bool mvin = hv_mimo_is_mvin(m);
    bool on_chain = false, on_list = false;
    // Each walk stops at its count plus one, so a ring longer than its
    // count (or not closed) is caught rather than walked forever.
    hv_mimo_t *ch = chain_head(fb);
    ov_u32 n = 0;
    // With a count of 3 and 4 records linked, the walk ends at n = 4 and the assert below fires.
    for (hv_mimo_t *p = ch->m_fnext; p != ch && n <= fb->fb_mimo.m_count; p = p->m_fnext, n++)
        on_chain |= p == m;
    OV_ASSERT(n == fb->fb_mimo.m_count);
    for (bool in : {false, true}) {
        hv_mimohd_t &hd = in ? fb->fb_mvin : fb->fb_mvout;
        hv_mimo_t *lh = hv_mimohd_node(&hd);
        n = 0;
        for (hv_mimo_t *p = lh->m_ftnext; p != lh && n <= hd.m_count; p = p->m_ftnext, n++)
            if (in == mvin)
                on_list |= p == m;
        OV_ASSERT(n == hd.m_count);
    }
    OV_ASSERT(on_chain);
    OV_ASSERT(on_list);
}
