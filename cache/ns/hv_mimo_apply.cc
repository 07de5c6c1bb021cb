// The overlay of a folder's pending changes on its list (hv_mimo.h): what a
// listing shows and what a name or an id resolves to. The caller holds the
// folder; the list buffer is the caller's.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <bitset>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hv_cffl_api.h"
#include "hv_cffl_int.h"
#include "hv_fbuf.h"
#include "hv_mimo.h"
#include "ov_logging_common.h"
#include "ov_sys.h"
#include "ov_utf8.h"

thread_local ov_u64 hv_apply_mimo_visits = 0;

namespace {

inline bool id_eq(const cfs_id_t *a, const cfs_id_t *b) { return hv_cfs_id_compare(a, b) == 0; }
inline bool named(const hv_mimo_t *m, const char *name)
{
    return ov_utf8_strcasecmp(m->m_cfp->mp_name, name) == 0;
}

// The list's records by id and by folded name, in list order, built in one
// walk so that hiding the entries of many pending changes does not walk the
// list once per change. Only records that one of the folder's pending changes
// names (by id or by folded name) are kept: no other record can be hidden,
// and a large list then costs one walk without an allocation per record.
// Lookups give the first record that is not hidden, as hv_cffl_find_byid and
// hv_cffl_find_byname do.
class ListIndex {
public:
    // Works in two steps: it collects the keys the pending changes ask for, then walks the list
    // once and keeps the records that match one. The entries are raw pointers into cf, so the
    // index must be gone before the list buffer is moved or freed.
    ListIndex(cfs_cffl_t *cf, hv_fbuf_t *fb)
    {
        // The keys the changes ask for: ids of both kinds, folded names of the
        // move-ins. Sorted vectors with their texts in one block keep the
        // allocations few whatever the list's size.
        hv_mimo_t *oh = hv_mimohd_node(&fb->fb_mvout);
        for (hv_mimo_t *m = oh->m_ftnext; m != oh; m = m->m_ftnext)
            want_id(IdKey(&m->m_cfp->mp_id));
        hv_mimo_t *ih = hv_mimohd_node(&fb->fb_mvin);
        char buf[kFoldSz];
        std::vector<std::pair<ov_size, ov_size>> spans;
        for (hv_mimo_t *m = ih->m_ftnext; m != ih; m = m->m_ftnext) {
            want_id(IdKey(&m->m_cfp->mp_id));
            const std::string_view n = fold_into(buf, m->m_cfp->mp_name);
            // Kept as offsets because wanted_text_ may move while it grows; the views are made
            // after its last append.
            spans.emplace_back(wanted_text_.size(), n.size());
            wanted_text_.append(n);
            namebits_[fnv(n) % kBits] = true;
        }
        for (auto [off, len] : spans)
            wanted_names_.emplace_back(wanted_text_.data() + off, len);
        std::sort(wanted_ids_.begin(), wanted_ids_.end());
        std::sort(wanted_names_.begin(), wanted_names_.end());

        // The records any of them can reach, in list order.
        std::vector<std::pair<ov_size, ov_size>> cspans;
        for (cfs_path_t *e = hv_get_first_cfp(cf); e; e = hv_get_next_cfp(cf, e)) {
            hv_apply_mimo_visits++;
            const IdKey k(&e->mp_id);
            // A clear bit proves the id unwanted without a search; a set bit may be a collision,
            // so the sorted keys decide.
            bool hit = idbits_[k.hash() % kBits] &&
                       std::binary_search(wanted_ids_.begin(), wanted_ids_.end(), k);
            if (!hit) {
                // An ASCII name is tested on its own bytes: it is folded only
                // when its prefilter bit is set.
                const ov_size len = strnlen(e->mp_name, sizeof(e->mp_name));
                // The quick hash works on ASCII bytes alone, so a name with another byte is folded
                // whatever the bits say.
                if (!is_ascii(e->mp_name, len) || namebits_[ascii_hash(e->mp_name, len) % kBits]) {
                    const std::string_view n = fold_into(buf, e->mp_name);
                    hit = namebits_[fnv(n) % kBits] &&
                          std::binary_search(wanted_names_.begin(), wanted_names_.end(), n);
                }
            }
            if (!hit)
                continue;
            const std::string_view n = fold_into(buf, e->mp_name);
            byid_.push_back({k, (ov_u32)byid_.size(), e});
            cspans.emplace_back(cand_text_.size(), n.size());
            cand_text_.append(n);
        }
        byname_.reserve(byid_.size());
        // Has to run before byid_ is sorted: cspans[i] belongs to byid_[i] only while both are in
        // list order. The views also need cand_text_ to have stopped growing.
        for (ov_size i = 0; i < byid_.size(); i++)
            byname_.push_back(
                {std::string_view(cand_text_.data() + cspans[i].first, cspans[i].second), (ov_u32)i,
                 byid_[i].e});
        // std::sort is not stable, so order breaks ties and the first record in the list comes
        // first within equal keys.
        std::sort(byid_.begin(), byid_.end(), [](const ById &x, const ById &y) {
            return x.k < y.k || (x.k == y.k && x.order < y.order);
        });
        std::sort(byname_.begin(), byname_.end(), [](const ByName &x, const ByName &y) {
            return x.n < y.n || (x.n == y.n && x.order < y.order);
        });
    }
    cfs_path_t *find_byid(const cfs_id_t *id) const
    {
        const IdKey k(id);
        auto it = std::lower_bound(byid_.begin(), byid_.end(), k,
                                   [](const ById &x, const IdKey &v) { return x.k < v; });
        // Hidden records are passed over, so when two list records share an id, a lookup made
        // after the first was hidden gives the second.
        for (; it != byid_.end() && it->k == k; ++it)
            if (!(it->e->mp_flags & HV_CFP_HIDDEN))
                return it->e;
        return nullptr;
    }
    cfs_path_t *find_byname(const char *name) const
    {
        char buf[kFoldSz];
        const std::string_view n = fold_into(buf, name);
        auto it = std::lower_bound(byname_.begin(), byname_.end(), n,
                                   [](const ByName &x, std::string_view v) { return x.n < v; });
        // Equal folded text finds the candidates; the comparison that named() uses has the final
        // word.
        for (; it != byname_.end() && it->n == n; ++it)
            if (!(it->e->mp_flags & HV_CFP_HIDDEN) && ov_utf8_strcasecmp(it->e->mp_name, name) == 0)
                return it->e;
        return nullptr;
    }

private:
    // Names are shorter than a record (616 bytes); folding may grow a text
    // by half.
    static constexpr ov_size kFoldSz = 3 * HV_CFP_MAXLEN / 2 + 1;
    static constexpr ov_size kBits = 1u << 16;

    // The id as two words. A null id is all zero bytes: every null id is
    // the one all-zero key, as two null ids compare equal.
    struct IdKey {
        ov_u64 a = 0, b = 0;
        explicit IdKey(const cfs_id_t *id)
        {
            // memcpy puts no demand on the alignment of the id. The words follow the machine's
            // byte order, so the sort order means nothing beyond bringing equal ids together.
            memcpy(&a, id->id, 8);
            memcpy(&b, id->id + 8, 8);
        }
        bool operator==(const IdKey &o) const { return a == o.a && b == o.b; }
        bool operator<(const IdKey &o) const { return a < o.a || (a == o.a && b < o.b); }
        size_t hash() const
        {
            return (size_t)((a ^ (b * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL >> 7);
        }
    };
    struct ById {
        IdKey k;
        ov_u32 order;
        cfs_path_t *e;
    };
    struct ByName {
        std::string_view n;
        ov_u32 order;
        cfs_path_t *e;
    };

    void want_id(const IdKey &k)
    {
        wanted_ids_.push_back(k);
        idbits_[k.hash() % kBits] = true;
    }
    // A prefilter's hash of a folded name: its length and its first and last
    // eight bytes, so that it costs the same for every name.
    static ov_u64 fnv(std::string_view v)
    {
        // A name shorter than eight bytes is loaded twice, zero-padded, as head and as tail.
        // Longer names of one length that differ just in the middle share a hash, which costs a
        // search but gives no wrong match.
        ov_u64 head = 0, tail = 0;
        const ov_size n = v.size() < 8 ? v.size() : 8;
        memcpy(&head, v.data(), n);
        memcpy(&tail, v.data() + v.size() - n, n);
        ov_u64 h = (head * 0x9e3779b97f4a7c15ULL) ^ (tail + v.size()) * 0xc2b2ae3d27d4eb4fULL;
        return h ^ (h >> 29);
    }
    // Multiplying by a byte value copies it into eight bytes: 0x80 * kOnes is 0x8080808080808080.
    static constexpr ov_u64 kOnes = 0x0101010101010101ULL;
    static ov_u64 load(const char *p, ov_size n)
    {
        ov_u64 w = 0;
        memcpy(&w, p, n);
        return w;
    }
    static bool is_ascii(const char *p, ov_size len)
    {
        ov_u64 acc = 0;
        ov_size i = 0;
        for (; i + 8 <= len; i += 8)
            acc |= load(p + i, 8);
        acc |= load(p + i, len - i);
        return (acc & (0x80 * kOnes)) == 0;
    }
    // Lower-cases the ASCII letters of eight ASCII bytes at once.
    static ov_u64 lower8(ov_u64 w)
    {
        // The sums stay within their bytes, as an ASCII byte is at most 0x7f and 0x7f + 0x3f is
        // 0xbe. For A (0x41) ge_a becomes 0x80 and gt_z 0x66, so 0x80 >> 2 = 0x20 is set and gives
        // 0x61. For [ (0x5b) both have the high bit and nothing changes. Larger bytes could carry
        // into their neighbour, so is_ascii must have passed first.
        const ov_u64 gt_z = w + (0x7f - 'Z') * kOnes;
        const ov_u64 ge_a = w + (0x80 - 'A') * kOnes;
        return w | ((ge_a & ~gt_z & (0x80 * kOnes)) >> 2);
    }
    // fnv() of the folded text of an ASCII name, without folding it.
    static ov_u64 ascii_hash(const char *p, ov_size len)
    {
        const ov_size n = len < 8 ? len : 8;
        const ov_u64 head = lower8(load(p, n)), tail = lower8(load(p + len - n, n));
        // Must stay the same formula as fnv() to the last bit. Folding ASCII keeps the length, so
        // the same positions are loaded; a difference would make wanted names miss their bit and
        // stay visible in the listing.
        ov_u64 h = (head * 0x9e3779b97f4a7c15ULL) ^ (tail + len) * 0xc2b2ae3d27d4eb4fULL;
        return h ^ (h >> 29);
    }
    // The result is a view into buf, valid until buf is folded into again; the constructor
    // therefore appends the texts it keeps to a block of its own.
    static std::string_view fold_into(char *buf, const char *name)
    {
        // Plain ASCII folds byte by byte, as the UTF-8 folding does it.
        ov_size i = 0;
        for (; name[i] && i < kFoldSz - 1; i++) {
            const unsigned char c = (unsigned char)name[i];
            if (c >= 0x80)
                break;
            buf[i] = (char)(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        }
        if (!name[i])
            return std::string_view(buf, i);
        ov_size len = 0;
        const ov_size n = strnlen(name, HV_CFP_MAXLEN);
        ov_string_tolower_fit(buf, name, std::min<ov_size>(kFoldSz, 3 * n / 2 + 1), &len);
        return std::string_view(buf, len);
    }

    std::vector<IdKey> wanted_ids_;
    std::string wanted_text_, cand_text_;
    std::vector<std::string_view> wanted_names_;
    std::bitset<kBits> idbits_, namebits_;
    std::vector<ById> byid_;
    std::vector<ByName> byname_;
};

// hv_apply_mimo makes the same two tests by hand when it adds up the bytes to append. Both must
// pick the same records, or the copies would not fit the room made for them.
bool shown(const hv_mimo_t *m, int tmpfiles)
{
    if (m->m_flags & HV_MIMO_SUPERSEDED)
        return false;
    return !(m->m_flags & HV_MIMO_TMPFILE) || tmpfiles;
}

cfs_cffl_t *empty_list(hv_fbuf_t *fb)
{
    auto *cf = hv_zalloc_cffl_internal(HV_CFFL_HBSIZE, hv_cffl_sectsz());
    if (!cf)
        return nullptr;
    cf->cf_fid = fb->fb_fid;
    ov_utf8_copy_cut(cf->cfh_name, fb->fb_path ? fb->fb_path : "", sizeof(cf->cfh_name));
    cf->cf_version = HV_CFFL_VERSION;
    cf->cf_size = HV_CFFL_HBSIZE;
    cf->cf_hbsize = HV_CFFL_HBSIZE;
    return cf;
}

// Needs an a above zero, but not a power of two: 5000 with 4096 gives 8192.
ov_u64 round_up(ov_u64 v, ov_u64 a) { return (v + a - 1) / a * a; }

// Copies R's entry into the result record's entry (step 6a of a lookup).
void copy_entry(hv_mimo_t *m, const cfs_path_t *src)
{
    cfs_path_t *d = m->m_cfp;
    // A caller-owned entry ends after the fixed part, so the name is left out and the length says
    // so.
    if (m->m_flags & HV_MIMO_CALLER_OWNED) {
        memcpy((void *)d, (const void *)src, HV_CFP_FIXED);
        d->mp_reclen = HV_CFP_FIXED;
        return;
    }
    const ov_u64 reclen = d->mp_reclen;
    memcpy((void *)d, (const void *)src, HV_CFP_FIXED);
    d->mp_reclen = reclen;
    if (reclen > HV_CFP_FIXED)
        ov_utf8_copy_cut(d->mp_name, src->mp_name, reclen - HV_CFP_FIXED);
}

// The result when both a last move-in and a last move-out were seen: the
// move-in unless the move-out is newer.
hv_mimo_t *resolve(hv_mimo_t *lin, hv_mimo_t *lout, hv_mimo_t *base)
{
    // Equal txids keep the move-in: in 9 with out 9 shows the entry, in 7 with out 9 hides it.
    if (lin && lout)
        return lin->m_utxid < lout->m_utxid ? nullptr : lin;
    if (lout)
        return nullptr;
    if (lin)
        return lin;
    return base;
}

}  // namespace

// Hides the list entries that pending changes remove or replace, then appends the move-ins that
// are shown. The list buffer may move, so *cfpp is written back, after a failed extension too: the
// caller then still has a list to free, with entries hidden but no move-ins added. If no empty
// list can be made, *cfpp stays null.
int hv_apply_mimo(hv_fbuf_t *fb, cfs_cffl_t **cfpp, int tmpfiles)
{
    HvCfflTimer timer;
    hv_apply_mimo_visits = 0;
    cfs_cffl_t *cf = *cfpp;
    // A list without records has nothing to hide, so no index is built for it. The sum is 64 bits
    // wide so that two large counts cannot wrap to 0.
    const bool check = cf && (ov_u64)cf->cf_dcount + cf->cf_fcount > 0;
    if (!cf) {
        cf = empty_list(fb);
        if (!cf)
            return ENOMEM;
    }
    char fidtext[37];
    hv_cfs_id_tostr(&fb->fb_fid, fidtext);
    int rc = 0;
    ov_u64 s = 0;
    {
        ListIndex *idx = check ? new ListIndex(cf, fb) : nullptr;
        hv_mimo_t *oh = hv_mimohd_node(&fb->fb_mvout);
        for (hv_mimo_t *m = oh->m_ftnext; m != oh; m = m->m_ftnext) {
            const bool listed =
                (m->m_flags & HV_MIMO_FROM_LIST) ||
                ((m->m_flags & HV_MIMO_RENAME_OUT) && (m->m_cfp->mp_flags & HV_CFP_DIR) &&
                 (m->m_flags & HV_MIMO_PUSHED_DIR_OUT));
            if (listed && idx) {
                hv_apply_mimo_visits++;
                hv_cffl_hide(cf, idx->find_byid(&m->m_cfp->mp_id));
            }
        }
        hv_mimo_t *ih = hv_mimohd_node(&fb->fb_mvin);
        for (hv_mimo_t *m = ih->m_ftnext; m != ih; m = m->m_ftnext) {
            // Runs before the two skips, so the entry with this id goes even for a superseded or
            // temporary move-in. The search by name below is made just for a move-in that will be
            // appended.
            if (idx) {
                hv_apply_mimo_visits++;
                hv_cffl_hide(cf, idx->find_byid(&m->m_cfp->mp_id));
            }
            if (m->m_flags & HV_MIMO_SUPERSEDED)
                continue;
            if ((m->m_flags & HV_MIMO_TMPFILE) && !tmpfiles) {
                OV_LOG_AT(OV_LOG_DEBUG, 0, nullptr, "Skipping tmpfile %s from listing",
                          m->m_cfp->mp_name);
                continue;
            }
            s += m->m_cfp->mp_reclen;
            if (idx)
                hv_cffl_hide(cf, idx->find_byname(m->m_cfp->mp_name));
        }
        delete idx;
    }
    if (s > 0) {
        const ov_u64 oldsize = cf->cf_size, newsize = oldsize + s;
        const ov_size sectsz = hv_cffl_sectsz();
        auto *ncf = (cfs_cffl_t *)ov_aligned_realloc(cf, newsize, sectsz);
        if (!ncf) {
            // Gives a nonzero code even where errno was not set. cf is still the old buffer and
            // goes back to the caller.
            rc = errno ? errno : ENOMEM;
            OV_ERROR(rc, "Failed to allocate %llu bytes, while trying to to extend CFFL of %s",
                     (unsigned long long)newsize, fidtext);
        } else {
            cf = ncf;
            cf->cf_flags |= HV_CFFL_EXTENDED;
            OV_DEBUG(1, "Extending CFFL %p of %s by %jd bytes to accomodate MIMOs.", (void *)cf,
                     fidtext, (intmax_t)s);
            // Zeroes up to the sector boundary, not just the new bytes: 8192 old and 840 new bytes
            // with 4096-byte sectors clear everything up to 12288. The allocation has to reach
            // that far.
            memset((char *)cf + oldsize, 0, round_up(newsize, sectsz) - oldsize);
            char *at = (char *)cf + oldsize;
            cf->cf_size = newsize;
            hv_mimo_t *ih = hv_mimohd_node(&fb->fb_mvin);
            for (hv_mimo_t *m = ih->m_ftnext; m != ih; m = m->m_ftnext) {
                if (!shown(m, tmpfiles))
                    continue;
                OV_DEBUG(1, "Applying Movein %s", m->m_cfp->mp_name);
                const ov_u64 len = m->m_cfp->mp_reclen;
                memcpy(at, (const void *)m->m_cfp, len);
                auto *copy = (cfs_path_t *)(void *)at;
                if (m->m_lmtime.tv_sec > 0)
                    copy->mp_cmtime = m->m_lmtime;
                hv_mimo_set_cfp_state(copy, m->m_state);
                s -= len;
                if (copy->mp_flags & HV_CFP_DIR)
                    cf->cf_dcount++;
                else
                    cf->cf_fcount++;
                at += len;
            }
            OV_ASSERT((s == 0));
        }
    }
    clock_gettime(CLOCK_REALTIME, &cf->cf_atime);
    *cfpp = cf;
    timer.add(&hv_ls_prof_t::lsp_apply_mimo);
    return rc;
}

// Resolves a name against the list with the pending changes over it: the list entry, the last
// matching move-out and the last matching move-in are found, and resolve() chooses. A null res
// just asks whether the name exists. ENOENT also covers a temporary file that tmpfiles does not
// admit. res->m_from can point at a live record, so it is good only while that record exists.
int hv_find_applied_mimo_byname(hv_fbuf_t *fb, hv_mimo_t *res, const cfs_cffl_t *cf,
                                const char *name, int tmpfiles)
{
    // Stands for the list entry as if it were a record. It lives on this stack, so its values are
    // copied into res and its address is not stored there.
    hv_mimo_t syn{};
    hv_mimo_t *b = nullptr;
    if (cf) {
        if (cfs_path_t *e = hv_cffl_find_byname(cf, name, 1)) {
            syn.m_cfp = e;
            syn.m_state = HV_MSTATE_DCFS;
            syn.m_flags = HV_MIMO_FROM_LIST;
            syn.m_lmtime = e->mp_cmtime;
            b = &syn;
        }
    }
    hv_mimo_t *lout = nullptr, *lin = nullptr;
    if (b) {
        const cfs_id_t bid = syn.m_cfp->mp_id;
        hv_mimo_t *oh = hv_mimohd_node(&fb->fb_mvout);
        for (hv_mimo_t *m = oh->m_ftnext; m != oh; m = m->m_ftnext) {
            const bool on_list = ((m->m_flags & HV_MIMO_FROM_LIST) && !m->m_from) ||
                                 (m->m_flags & HV_MIMO_CNS_OUT) ||
                                 m->m_state == HV_MSTATE_UPDATED || m->m_state == HV_MSTATE_DCFS;
            if (b && on_list && id_eq(&m->m_cfp->mp_id, &bid) && named(m, name))
                lout = m;
            // With fb_reftxid at 10, a move-out of this name with txid 12 discards the list entry
            // and one with txid 9 does not. syn.m_cfp stays usable after b is cleared.
            if (b == &syn && m->m_utxid > fb->fb_reftxid && !(m->m_flags & HV_MIMO_SUPERSEDED) &&
                named(m, syn.m_cfp->mp_name))
                b = nullptr;
        }
    }
    hv_mimo_t *ih = hv_mimohd_node(&fb->fb_mvin);
    for (hv_mimo_t *m = ih->m_ftnext; m != ih; m = m->m_ftnext) {
        // Writes into the pending record itself, where hv_apply_mimo changes just the copy, so the
        // time is in place when copy_entry takes the entry.
        if (m->m_lmtime.tv_sec > 0)
            m->m_cfp->mp_cmtime = m->m_lmtime;
        // A move-in with the entry's id and name takes its place, even a superseded one, which
        // then leaves no entry to fall back on.
        if (b && (m->m_flags & HV_MIMO_FROM_LIST) && !m->m_from &&
            id_eq(&m->m_cfp->mp_id, &syn.m_cfp->mp_id) && named(m, name))
            b = nullptr;
        if (b == &syn && m->m_utxid > fb->fb_reftxid && named(m, syn.m_cfp->mp_name))
            b = nullptr;
        // The list ascends by txid, so the last match is the newest.
        if (!(m->m_flags & HV_MIMO_SUPERSEDED) && named(m, name))
            lin = m;
    }
    hv_mimo_t *r = resolve(lin, lout, b);
    if (!r || ((r->m_flags & HV_MIMO_TMPFILE) && !tmpfiles))
        return ENOENT;
    if (!res)
        return 0;
    copy_entry(res, r->m_cfp);
    res->m_state = r->m_state;
    res->m_pfid = fb->fb_fid;
    const bool lookup = (res->m_flags & HV_MIMO_LOOKUP) != 0;
    if (lookup) {
        res->m_flags |= r->m_flags;
        res->m_utxid = r->m_utxid > 0 ? r->m_utxid : 1;
        res->m_dgid = r->m_dgid;
    }
    if (r == &syn) {
        res->m_flags |= HV_MIMO_FROM_LIST;
        res->m_altgid = syn.m_cfp->mp_id;
        res->m_alteid = syn.m_cfp->mp_rev;
        res->m_altsize = syn.m_cfp->mp_size;
        res->m_lmtime = syn.m_lmtime;
        res->m_ctyp = HV_MCTYP_FROM_LIST;
    } else {
        if (lookup)
            res->m_flags &= ~HV_MIMO_FROM_LIST;
        res->m_ctyp = r->m_ctyp;
        res->m_altgid = r->m_altgid;
        res->m_alteid = r->m_alteid;
        res->m_altsize = r->m_altsize;
        res->m_lmtime = r->m_lmtime;
        res->m_from = r;
    }
    hv_mimo_set_cfp_state(res->m_cfp, res->m_state);
    return 0;
}

// Simpler than the lookup by name: fb_reftxid, temporary files and m_lmtime play no part, and just
// the move-outs flagged HV_MIMO_FROM_LIST count.
int hv_find_applied_mimo_byid(hv_fbuf_t *fb, hv_mimo_t *res, const cfs_cffl_t *cf,
                              const cfs_id_t *id)
{
    hv_mimo_t syn{};
    hv_mimo_t *b = nullptr;
    if (cf) {
        if (cfs_path_t *e = hv_cffl_find_byid(cf, id)) {
            syn.m_cfp = e;
            syn.m_state = HV_MSTATE_DCFS;
            syn.m_flags = HV_MIMO_FROM_LIST;
            b = &syn;
        }
    }
    hv_mimo_t *lout = nullptr, *lin = nullptr;
    if (b) {
        hv_mimo_t *oh = hv_mimohd_node(&fb->fb_mvout);
        for (hv_mimo_t *m = oh->m_ftnext; m != oh; m = m->m_ftnext)
            if ((m->m_flags & HV_MIMO_FROM_LIST) && id_eq(&m->m_cfp->mp_id, id))
                lout = m;
    }
    hv_mimo_t *ih = hv_mimohd_node(&fb->fb_mvin);
    for (hv_mimo_t *m = ih->m_ftnext; m != ih; m = m->m_ftnext)
        if (!(m->m_flags & HV_MIMO_SUPERSEDED) && id_eq(&m->m_cfp->mp_id, id))
            lin = m;
    hv_mimo_t *r = resolve(lin, lout, b);
    if (!r)
        return ENOENT;
    if (!res)
        return 0;
    copy_entry(res, r->m_cfp);
    res->m_state = r->m_state;
    res->m_pfid = fb->fb_fid;
    if (r->m_flags & HV_MIMO_FROM_LIST)
        res->m_flags |= HV_MIMO_FROM_LIST;
    if (r != &syn)
        res->m_from = r;
    return 0;
}
