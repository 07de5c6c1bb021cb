// The diff of a folder's cached list and the cloud's new one, carried out so
// that a crash at any step is finished at the next start: the new list is
// written as "cffl.indiff" beside "cffl", vanished subfolders are orphaned,
// confirmed pending changes dropped, and "cffl.indiff" renamed over "cffl".
// Orphaning an orphaned folder does nothing, so the start-up replay of a
// leftover "cffl.indiff" repeats the whole diff.
#include <cerrno>
#include <cstring>

#include "hv_apictx.h"
#include "hv_cffl_api.h"
#include "hv_cffl_sync.h"
#include "hv_hash.h"
#include "hv_host.h"
#include "hv_mimo.h"
#include "hv_pools.h"
#include "hv_upkeep.h"
#include "ov_logging_common.h"
#include "ov_utf8.h"

namespace {

// Lookups with these flags may return a buffer that is on its way out, so each user below tests
// HV_FB_DELETED itself before it acts on what it got.
constexpr int kAnyFlags = HV_LK_DELETED | HV_LK_ORPHANED;
// A rename here explains the cloud's list whatever its txid: the list may be
// read after pushes that finished once the refresh took its done txid, and
// a rename not pushed yet cannot be what the cloud shows.
constexpr ov_u64 kAnyTxid = ~(ov_u64)0;
using idtext_t = char[HV_UUID_STRLEN + 1];

// fb_hflags is filled in for the time a buffer is locked and zeroed when the lock goes, so the
// union means something only while the caller holds the buffer.
ov_u32 all_flags(hv_fbuf_t *fb) { return fb->fb_flags.load() | fb->fb_hflags; }

bool is_file(const cfs_path_t *p) { return p->mp_flags & HV_CFP_FILE; }

// The folder under refresh, held, when a decision may still act on it.
hv_fbuf_t *get_refreshed(const hv_cdiff_op_t *op)
{
    idtext_t id;
    hv_cfs_id_tostr(&op->cdo_fid, id);
    hv_fbuf_t *fb = hv_getfb_byfid(&op->cdo_fid, 1, nullptr, kAnyFlags, __FILE_NAME__, __LINE__);
    if (!fb) {
        OV_DEBUG(3, "fbuf under refresh is already purged %s:%s", op->cdo_path, id);
        return nullptr;
    }
    if (all_flags(fb) & HV_FB_DELETED) {
        OV_DEBUG(3, "fbuf under refresh is deleted %s:%s", op->cdo_path, id);
    } else if (fb->fb_flags.load() & HV_FB_REINCARNATING) {
        OV_DEBUG(3, "fbuf under refresh is under reincarnation%s:%s", op->cdo_path, id);
    } else {
        return fb;
    }
    // Both refusals above end here and give the hold back, so a null result leaves nothing to
    // release, while a non-null one must be released with put().
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    return nullptr;
}

void put(hv_fbuf_t *fb) { hv_putfb(fb, __FILE_NAME__, __LINE__); }

// Turns each difference between the two lists into at most one act appended to `acts_`. Neither
// the operation nor the array is owned, and nothing here checks the array's size:
// hv_cffl_create_diff sizes it for one act per entry.
class Differ {
public:
    Differ(hv_cdiff_op_t *op, hv_cdiff_act_t *acts) : op_(op), acts_(acts)
    {
        hv_cfs_id_tostr(&op->cdo_fid, fid_);
    }
    int count() const { return n_; }

    void orphan(const cfs_path_t *cfp, const cfs_id_t *also)
    {
        // The array comes zeroed, so without `also` the act's cda_id stays the null id, which
        // hv_process_diff reads as no second folder to orphan. cda_cfp is a borrowed pointer into
        // a list or a node, so those must outlive the acts.
        hv_cdiff_act_t &a = acts_[n_++];
        a.cda_action = HV_CDA_ORPHAN;
        a.cda_cfp = cfp;
        if (also)
            a.cda_id = *also;
    }

    // Handles an entry the cloud no longer lists. A local delete or a local rename explains the
    // absence and ends the matter; otherwise the folder is orphaned whatever the cloud answers
    // about it, and the answer only decides whether a second id goes with it.
    void oldonly(const cfs_path_t *o)
    {
        idtext_t oid;
        hv_cfs_id_tostr(&o->mp_id, oid);
        OV_DEBUG(2, "Diff oldonly %s:%s %s:%s", op_->cdo_path, fid_, o->mp_name, oid);
        if (is_file(o))
            return;
        hv_fbuf_t *fb = get_refreshed(op_);
        if (!fb)
            return;
        if (hv_is_local_delete(fb, &o->mp_id, op_->cdo_donetxid)) {
            put(fb);
            OV_DEBUG(3, "Diff oldonly %s:%s ignoring local RMDIR %s:%s", op_->cdo_path, fid_,
                     o->mp_name, oid);
            return;
        }
        if (hv_is_local_rename(fb, &o->mp_id, o->mp_name, nullptr, kAnyTxid)) {
            put(fb);
            OV_DEBUG(3, "Diff oldonly %s:%s ignoring local MV %s:%s", op_->cdo_path, fid_,
                     o->mp_name, oid);
            return;
        }
        // The hold ends before the cloud is asked, so the folder's lock is not kept for the length
        // of that call. Nothing after this point touches the buffer.
        put(fb);
        hv_paths_t paths{};
        cfs_cffl_t *cf = nullptr;
        cfs_id_t id = o->mp_id;
        int rc = hv_host.HvGetFromCFS_Fid_C(hv_api_gctx ? hv_api_gctx : &hv_api_lctx, &id, &paths,
                                            &cf, 0);
        cfs_id_t merged{};
        bool has_merged = false;
        if (rc != 0) {
            OV_INFO("Cannot get status for folder:%s from CFS, moving to orphanage", oid);
        } else {
            // An answer under another id means that the folder was merged into that one. If A was
            // asked for and the list that comes back has cf_fid B, the act carries A as its entry
            // and B as its second id, and both are orphaned.
            if (cf && hv_cfs_id_compare(&cf->cf_fid, &o->mp_id) != 0) {
                idtext_t nid;
                merged = cf->cf_fid;
                has_merged = true;
                OV_INFO("Diff oldonly %s:%s folder merge detected %s:%s -> %s:%s", op_->cdo_path,
                        fid_, cf->cfh_name, hv_cfs_id_tostr(&merged, nid), o->mp_name, oid);
            }
            OV_DEBUG(1, "Diff oldonly of %s:%s, hovrel: %s:%s cfs: %s:%s", op_->cdo_path, fid_,
                     o->mp_name, oid, cf ? cf->cfh_name : "", oid);
        }
        orphan(o, has_merged ? &merged : nullptr);
        hv_free_cffl(&cf);
        hv_free_canon(&paths);
    }

    // Handles an entry the cached list lacks. Usually nothing needs doing, as the new list already
    // names it. It is orphaned in three cases: it was created locally but has a name no local
    // change gave it, its name belonged to another folder in the old list, or the cache knows it
    // under another parent.
    void newonly(const cfs_path_t *n)
    {
        idtext_t nid;
        hv_cfs_id_tostr(&n->mp_id, nid);
        OV_DEBUG(2, "Diff newonly %s:%s %s:%s", op_->cdo_path, fid_, n->mp_name, nid);
        if (is_file(n))
            return;
        hv_fbuf_t *fb = get_refreshed(op_);
        if (!fb)
            return;
        hv_mimo_t pending{};
        if (hv_is_local_create(fb, &n->mp_id, op_->cdo_donetxid, &pending)) {
            // The cloud may list the folder after local renames of it were
            // pushed too; only a name none of them gave is a change of the
            // cloud's own.
            const bool same = hv_mimo_takes_name(fb, &pending, n->mp_name);
            // The name is copied while the folder is still held, because the pending change is not
            // looked at again after the put and the log line below needs it.
            char pname[HV_CFP_MAXLEN];
            ov_utf8_copy_cut(pname, pending.m_cfp->mp_name, sizeof(pname));
            put(fb);
            if (same) {
                OV_DEBUG(3, "Diff newonly %s:%s ignoring local MKDIR %s:%s", op_->cdo_path, fid_,
                         n->mp_name, nid);
                return;
            }
            OV_DEBUG(3,
                     "Diff newonly %s:%s. Change in name detected %s:%s. Moving %s:%s to orphanage",
                     op_->cdo_path, fid_, pname, n->mp_name, n->mp_name, nid);
            newonly_orphan(n, nullptr);
            return;
        }
        put(fb);
        // The same name under a new id suggests that one folder replaced or absorbed the other.
        // With "Docs" as A in the old list and as B in the new one, the act orphans B and A
        // together. A may have an act of its own from the pass over the old list; the repeat is
        // harmless.
        const cfs_path_t *o = hv_cffl_find_byname(op_->cdo_old, n->mp_name, 1);
        if (o && (o->mp_flags & HV_CFP_DIR) && hv_cfs_id_compare(&o->mp_id, &n->mp_id) != 0) {
            idtext_t oid;
            OV_INFO("Diff newonly %s:%s, potential folder merge %s:%s -> %s:%s", op_->cdo_path,
                    fid_, n->mp_name, nid, o->mp_name, hv_cfs_id_tostr(&o->mp_id, oid));
            newonly_orphan(n, &o->mp_id);
            return;
        }
        auto *ps = new hv_fbid_t;
        // A known parent other than this folder means the cloud moved the folder here, so the
        // buffer at its old place has to go. A folder the cache does not know, or one already
        // under this parent, is left alone.
        const bool elsewhere = hv_getpfbid_byfid(&n->mp_id, ps, HV_LK_ORPHANED) &&
                               hv_cfs_id_compare(&ps->fbi_info.fbin_fid, &op_->cdo_fid) != 0;
        delete ps;
        if (elsewhere)
            newonly_orphan(n, nullptr);
    }

    // Handles an id found in both lists, where only a changed name of a folder matters. The
    // comparison is exact, so a change of letter case alone counts as a rename too. A rename made
    // locally is ignored; one made by the cloud orphans the folder under its old entry.
    void both(const cfs_path_t *o, const cfs_path_t *n)
    {
        idtext_t oid, nid;
        hv_cfs_id_tostr(&o->mp_id, oid);
        hv_cfs_id_tostr(&n->mp_id, nid);
        OV_DEBUG(2, "Diff both %s:%s %s:%s %s:%s", op_->cdo_path, fid_, o->mp_name, oid, n->mp_name,
                 nid);
        if (is_file(o) || strcmp(o->mp_name, n->mp_name) == 0)
            return;
        hv_fbuf_t *fb = get_refreshed(op_);
        if (!fb)
            return;
        const bool local = hv_is_local_rename(fb, &o->mp_id, o->mp_name, n->mp_name, kAnyTxid);
        put(fb);
        if (local) {
            OV_DEBUG(1, "Diff both %s:%s ignoring local RENAME of %s:%s -> %s:%s", op_->cdo_path,
                     fid_, o->mp_name, oid, n->mp_name, nid);
            return;
        }
        // The new name may have belonged to another folder. With old entries A "x" and B "y" and a
        // new list where A is "y", this finds B, and one act orphans both A and B. When the name
        // leads back to the same id there is no clash.
        const cfs_path_t *h = hv_cffl_find_byname(op_->cdo_old, n->mp_name, 1);
        if (h && hv_cfs_id_compare(&h->mp_id, &n->mp_id) != 0) {
            idtext_t hid;
            hv_cfs_id_tostr(&h->mp_id, hid);
            OV_INFO("Diff both %s:%s potential folder merge %s:%s --> %s:%s", op_->cdo_path, fid_,
                    o->mp_name, oid, h->mp_name, hid);
            OV_DEBUG(1, "Diff both %s:%s orphan to %s:%s and %s:%s", op_->cdo_path, fid_,
                     o->mp_name, oid, h->mp_name, hid);
            orphan(o, &h->mp_id);
            return;
        }
        OV_DEBUG(1, "Diff both %s:%s orphan to %s:%s", op_->cdo_path, fid_, o->mp_name, oid);
        orphan(o, nullptr);
    }

private:
    void newonly_orphan(const cfs_path_t *n, const cfs_id_t *also)
    {
        idtext_t nid;
        OV_DEBUG(1, "Diff newonly %s:%s orphan to %s:%s", op_->cdo_path, fid_, n->mp_name,
                 hv_cfs_id_tostr(&n->mp_id, nid));
        orphan(n, also);
    }

    hv_cdiff_op_t *op_;
    hv_cdiff_act_t *acts_;
    int n_ = 0;
    idtext_t fid_;
};

ov_u32 entries(const cfs_cffl_t *cf)
{
    // A null list counts as empty, which lets the caller size its array before it knows whether a
    // cached list exists.
    ov_u32 n = 0;
    if (cf)
        for (const cfs_path_t *p = hv_get_first_cfp(cf); p; p = hv_get_next_cfp(cf, p))
            n++;
    return n;
}

}  // namespace

// Compares the lists by id, not by name or position. The new entries go into a hash, the pass over
// the old list takes out those it matches, and what remains is new. The caller frees the returned
// array, which points into both lists and into `nodes`; null means that memory ran out.
hv_cdiff_act_t *hv_cffl_create_diff(hv_nf_cfp_list_t *nodes, hv_cdiff_op_t *op, int *count,
                                    int nnodes)
{
    *count = 0;
    const cfs_cffl_t *nw = op->cdo_new, *old = op->cdo_old;
    const ov_u32 nnew = entries(nw), nold = entries(old);
    // Each new entry, old entry and node yields at most one act, so this sum cannot be exceeded as
    // long as `nnodes` is the true length of `nodes`. With 3 new, 2 old and 1 node there are 7
    // slots; the extra one keeps the size above zero when all are empty.
    const ov_size bytes = (nnew + nold + (ov_size)nnodes + 1) * sizeof(hv_cdiff_act_t);
    auto *acts = static_cast<hv_cdiff_act_t *>(ov_calloc(1, bytes));
    if (!acts) {
        OV_ERROR(ENOMEM, "can't allocate %jd bytes", (intmax_t)bytes);
        return nullptr;
    }
    Differ d(op, acts);
    // Without a cached list there is nothing to match against, so every entry takes the path of a
    // new one and no hash is built.
    if (!old) {
        for (const cfs_path_t *p = hv_get_first_cfp(nw); p; p = hv_get_next_cfp(nw, p))
            d.newonly(p);
        *count = d.count();
        return acts;
    }
    hs_ctx_t *hs = hv_hash_init(sizeof(cfs_id_t), nnew ? nnew : 1);
    if (!hs) {
        OV_ERROR(ENOMEM, "Could not initialize hash");
        ov_free(acts);
        return nullptr;
    }
    // The table holds pointers to the entries, not copies. The const_cast only satisfies its
    // interface; the entries are not changed through it.
    for (const cfs_path_t *p = hv_get_first_cfp(nw); p; p = hv_get_next_cfp(nw, p))
        hv_hash_put(hs, &p->mp_id, const_cast<cfs_path_t *>(p));
    int both = 0, nonly = 0, oonly = 0;
    // This pass must come before the one over the old list, which removes matches from the hash: a
    // created folder present in both lists would afterwards look as if the cloud had lost it.
    for (hv_nf_cfp_list_t *n = nodes; n; n = n->nfl_next) {
        const cfs_path_t *e = n->nfl_cfp;
        if (hv_hash_get(hs, &e->mp_id) || (e->mp_flags & HV_CFP_ST_LNS))
            continue;
        idtext_t id;
        OV_INFO("Newly created folder %s:%s got deleted on CFS before refresh of parent CFFL, "
                "moving to orphanage",
                e->mp_name, hv_cfs_id_tostr(&e->mp_id, id));
        d.orphan(e, nullptr);
    }
    for (const cfs_path_t *o = hv_get_first_cfp(old); o; o = hv_get_next_cfp(old, o)) {
        // Removing instead of just looking up is what leaves exactly the unmatched new entries for
        // the last loop.
        auto *n = static_cast<const cfs_path_t *>(hv_hash_remove(hs, &o->mp_id));
        if (n) {
            both++;
            d.both(o, n);
        } else {
            oonly++;
            d.oldonly(o);
        }
    }
    hv_hash_iter_init(hs);
    while (const void *key = hv_hash_getnext(hs)) {
        nonly++;
        d.newonly(static_cast<const cfs_path_t *>(hv_hash_get(hs, key)));
    }
    idtext_t id;
    OV_DEBUG(2, "Diff: %s: both: %4d, new: %4d, old: %4d", hv_cfs_id_tostr(&nw->cf_fid, id), both,
             nonly, oonly);
    hv_hash_deinit(hs);
    *count = d.count();
    return acts;
}

// The node gets its own clone of the record, because the list is used after the folder's buffer
// has been released, when the pending change it came from may be gone.
hv_nf_cfp_list_t *hv_nf_cfp_list_node(const cfs_path_t *cfp)
{
    auto *n = static_cast<hv_nf_cfp_list_t *>(ov_calloc(1, sizeof(hv_nf_cfp_list_t)));
    if (!n) {
        OV_ERROR(ENOMEM, "Failed to allocate memory for cfp list node");
        return nullptr;
    }
    if (!(n->nfl_cfp = hv_cfp_clone(cfp, 0))) {
        OV_ERROR(ENOMEM, "Failed to clone cfp");
        ov_free(n);
        return nullptr;
    }
    return n;
}

// Frees only the cloned record and clears the pointer; the node itself remains for the caller to
// free.
void hv_free_nfl_cfp(hv_nf_cfp_list_t *node)
{
    ov_free_safe(node->nfl_cfp);
    node->nfl_cfp = nullptr;
}

// Fills `op` for hv_process_diff, which later releases the path and the old list but not `cf`.
// cdo_old must be null on entry, since the failure path frees it and the call without `readold`
// leaves it as it was. After a failure, nodes already linked into `*head` still belong to the
// caller.
int hv_prepare_diffop(const cfs_id_t *fid, const char *path, cfs_cffl_t *cf, hv_cdiff_op_t *op,
                      hv_nf_cfp_list_t **head, int *count, int readold)
{
    *count = 0;
    op->cdo_new = cf;
    if (!(op->cdo_path = static_cast<char *>(ov_malloc(strlen(path) + 1)))) {
        OV_ERROR(ENOMEM, "can't allocate %jd bytes", (intmax_t)(strlen(path) + 1));
        return ENOMEM;
    }
    strcpy(op->cdo_path, path);
    op->cdo_fid = *fid;
    if (!readold)
        return 0;
    char cur[HV_FB_PATHSZ];
    // The lookup also yields the folder's present path. The cached list is read from there, since
    // the folder may have moved after the caller took `path`.
    hv_fbuf_t *fb = hv_getfb_byfid(fid, 1, cur, kAnyFlags, __FILE_NAME__, __LINE__);
    int rc = 0;
    idtext_t id;
    hv_cfs_id_tostr(fid, id);
    if (!fb || (all_flags(fb) & HV_FB_DELETED))
        rc = ENOENT;
    else if (fb->fb_flags.load() & HV_FB_REINCARNATING)
        rc = EBUSY;
    if (rc == 0) {
        if (ov_utf8_strcasecmp(cur, path) != 0)
            OV_INFO("While refreshing %s, its path changed from %s -> %s", id, path, cur);
        // The pending changes form a ring with the head as its end mark. Only folder creations not
        // superseded and already covered by fb_cdonetxid are collected, because the cloud's list
        // should show those: with a done txid of 50, a creation numbered 48 is taken and one
        // numbered 53 is not.
        hv_mimo_t *h = hv_mimohd_node(&fb->fb_mvin);
        for (hv_mimo_t *m = h->m_ftnext; m != h && rc == 0; m = m->m_ftnext) {
            if (!(m->m_flags & HV_MIMO_CREATE) || !(m->m_cfp->mp_flags & HV_CFP_DIR) ||
                (m->m_flags & HV_MIMO_SUPERSEDED) || m->m_utxid > fb->fb_cdonetxid)
                continue;
            hv_nf_cfp_list_t *n = hv_nf_cfp_list_node(m->m_cfp);
            if (!n) {
                rc = ENOMEM;
                break;
            }
            n->nfl_next = *head;
            *head = n;
            ++*count;
        }
    }
    if (rc == 0) {
        rc = hv_get_cffl_from_disk(hv_gctx->hvt_mdfs_fd, cur, &op->cdo_old, HV_CFFL_FILE);
        // No list on disk is a normal state, not a failure: cdo_old stays null and the diff treats
        // every cloud entry as new.
        if (rc == ENOENT) {
            rc = 0;
        } else if (rc != 0) {
            OV_ERROR(rc, "cannot read cffl from disk at %s:%s", path, id);
        }
    }
    if (rc == 0 && (fb->fb_flags.load() & HV_FB_SCHED_REFRESH)) {
        // A scheduled refresh is no use of the folder: its access time stays.
        fb->fb_flags &= ~HV_FB_SCHED_REFRESH;
        if (op->cdo_old)
            cf->cf_atime = op->cdo_old->cf_atime;
    }
    if (fb)
        hv_putfb(fb, __FILE_NAME__, __LINE__);
    if (rc != 0) {
        hv_free_cffl(&op->cdo_old);
        ov_free_safe(op->cdo_path);
        op->cdo_path = nullptr;
    }
    return rc;
}

// Carries out the diff and releases the operation's path and old list on success and failure
// alike, so `op` cannot be processed twice. The new list and `nodes` stay with the caller. If an
// orphaning fails, the function leaves before hv_finalize_cffl, with the buffer's times and
// pending changes untouched.
int hv_process_diff(hv_cdiff_op_t *op, hv_nf_cfp_list_t *nodes, int count)
{
    idtext_t id;
    hv_cfs_id_tostr(&op->cdo_fid, id);
    OV_DEBUG(0, "Starting diff actions for %s:%s", op->cdo_path, id);
    hv_cdiff_act_t *acts = nullptr;
    int n = 0;
    int rc = hv_persist_new_cffl(op);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to persist cffl %s:%s", op->cdo_path, id);
        goto out;
    }
    if (!(acts = hv_cffl_create_diff(nodes, op, &n, count))) {
        rc = ENOMEM;
        goto out;
    }
    for (int i = 0; i < n; i++) {
        hv_cdiff_act_t &a = acts[i];
        idtext_t aid;
        hv_cfs_id_tostr(&a.cda_id, aid);
        if (a.cda_action == HV_CDA_NOTHING) {
            OV_WARN("noop %s", aid);
            continue;
        }
        OV_ASSERT(a.cda_action == HV_CDA_ORPHAN);
        OV_DEBUG(0, "orphan %s", aid);
        // Both folders of an act are tried even if the first fails. ENOENT counts as done, since a
        // folder that is gone needs no orphaning, and a replay or a second act for the same folder
        // may well meet that. Of two real errors the larger number is returned.
        int r1 = 0, r2 = 0;
        if (a.cda_cfp)
            r1 = hv_orphan_folder(&a.cda_cfp->mp_id, 0);
        if (!ov_uuid_is_null(a.cda_id.id))
            r2 = hv_orphan_folder(&a.cda_id, 0);
        r1 = r1 == ENOENT ? 0 : r1;
        r2 = r2 == ENOENT ? 0 : r2;
        if (r1 || r2) {
            rc = r1 > r2 ? r1 : r2;
            goto out;
        }
    }
    {
        // The folder was not held while others were orphaned, so it is looked up and checked again
        // before its buffer is changed. The enclosing block is needed because `goto out` may not
        // jump over the initialization of `fb` in the same scope.
        hv_fbuf_t *fb =
            hv_getfb_byfid(&op->cdo_fid, 1, nullptr, kAnyFlags, __FILE_NAME__, __LINE__);
        if (!fb) {
            rc = ENOENT;
        } else if (all_flags(fb) & HV_FB_DELETED) {
            OV_INFO("Folder %s:%s got deleted while under refresh", fb->fb_path, id);
            rc = ENOENT;
        } else if (fb->fb_flags.load() & HV_FB_REINCARNATING) {
            OV_INFO("Folder %s:%s is under the reincarnation, aborting refresh", fb->fb_path, id);
            rc = EBUSY;
        } else {
            const cfs_cffl_t *nw = op->cdo_new;
            // fb_rtime is written under the name lock here as in hv_fbuf_mark_stale. Taking over
            // the new list's time is what ends the folder's staleness.
            hv_nmlock(&fb->fb_nmlock);
            fb->fb_rtime = nw->cf_rtime;
            hv_nmunlock(&fb->fb_nmlock);
            fb->fb_cmtime = nw->cf_cmtime;
            fb->fb_atime = fb->fb_cfatime = nw->cf_atime;
            // Pending changes go only now, because the diff above needed them to tell local
            // changes from the cloud's own. With a done txid of 0 or 1 none are dropped.
            if (op->cdo_donetxid > 1)
                hv_purge_mimo_refresh(fb, op->cdo_donetxid);
            // Even a good finish can leave the folder behind: with fb_reftxid 40 and fb_cdonetxid
            // 45, changes have completed that this refresh did not cover, so the folder is marked
            // stale again at once. After a failed finalize that step is skipped.
            if ((rc = hv_finalize_cffl(fb)) != 0)
                OV_ERROR(rc, "Failed to finalize cffl");
            else if (fb->fb_reftxid < fb->fb_cdonetxid)
                hv_fbuf_mark_stale(fb);
        }
        if (fb)
            hv_putfb(fb, __FILE_NAME__, __LINE__);
    }
out:
    ov_free_safe(acts);
    ov_free_safe(op->cdo_path);
    op->cdo_path = nullptr;
    hv_free_cffl(&op->cdo_old);
    return rc;
}

// Only logs; hv_replay_diff unlinks the node before this call and frees it afterwards.
void hv_indiff_fid_done(hv_indiff_fb_t *node)
{
    idtext_t id;
    OV_DEBUG(0, "Replayed %s", hv_cfs_id_tostr(&node->hvf_fid, id));
}

void hv_replay_diff(void)
{
    OV_INFO("Executing pending diff sessions from previous run ...");
    // While the pool is paused, a refresh job that still starts puts itself back in the queue
    // instead of working on a folder being replayed. This function does not resume the pool
    // itself.
    if (hv_cffl_tpool)
        ov_tpool_pause(hv_cffl_tpool);
    for (hv_indiff_fb_t *n = hv_gctx->hvt_indiff; n; n = n->hvf_next) {
        idtext_t id;
        hv_cfs_id_tostr(&n->hvf_fid, id);
        char path[HV_FB_PATHSZ];
        hv_fbuf_t *fb = hv_getfb_byfid(&n->hvf_fid, 1, path, 0, __FILE_NAME__, __LINE__);
        if (!fb) {
            OV_ERROR(ENOENT, "cannot find fbuf for %s", id);
            continue;
        }
        // Id and path are copied so that the hold can end before the diff, which locks the
        // folder's buffer itself.
        const cfs_id_t fid = fb->fb_fid;
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        cfs_cffl_t *cf = nullptr;
        int rc = hv_get_cffl_from_disk(hv_gctx->hvt_mdfs_fd, path, &cf, HV_CFFL_INDIFF);
        if (rc != 0) {
            OV_ERROR(rc, "cannot read indiff cffl from disk at %s", path);
        } else if ((rc = hv_timed_diff_cffl(&fid, path, cf, 0, &hv_mdstat_global, 0)) != 0) {
            OV_ERROR(rc, "cannot replay cffl diff for %s", path);
        }
        hv_free_cffl(&cf);
        // The buffer is looked up afresh because the diff ran without a hold on it. The queued
        // flag is cleared even when the replay failed, since hv_que_refresh_byfbuf turns away a
        // folder that still carries it.
        if ((fb = hv_getfb_byfid(&fid, 1, nullptr, 0, __FILE_NAME__, __LINE__))) {
            fb->fb_flags &= ~HV_FB_REFRESH_QUEUED;
            hv_putfb(fb, __FILE_NAME__, __LINE__);
        } else {
            OV_ERROR(ENOENT, "cannot find fbuf for %s", id);
        }
    }
    while (hv_indiff_fb_t *n = hv_gctx->hvt_indiff) {
        hv_gctx->hvt_indiff = n->hvf_next;
        hv_indiff_fid_done(n);
        ov_free(n);
    }
    OV_INFO("Diff sessions pending from previous run finished.");
}

// Each row is found by its own index and gives a suffix and the room to keep free for what follows
// the base name. The 40 is the 8 bytes of the suffix plus the 32 hex digits of the hash.
const hv_nmclash_t nameclashes[4] = {
    {0, nullptr, 0}, {1, ".exists.", 40}, {2, ".locked.", 40}, {3, ".merged.", 40}};

// Builds the last component, the row's suffix and the MD5 of the full path in hex. The same path
// and row always give the same name, while equal names in different folders get different digits.
// `out` needs HV_NMCLASH_MAX + 1 bytes.
void hv_resolve_nameclash(const char *fullpath, char *out, int idx)
{
    OV_ASSERT(idx >= 0 && idx < 4);
    const hv_nmclash_t &row = nameclashes[idx];
    const char *base = strrchr(fullpath, '/');
    base = base ? base + 1 : fullpath;
    // Bytes, cut where a character starts: the name goes into a record's
    // name room, which is counted in bytes.
    // The digits are what tell two clashing long names apart, so they keep
    // their room even in the row without a suffix.
    const ov_size reserve = row.nc_sfxlen > 32 ? row.nc_sfxlen : 32;
    // A short name is kept whole; it is cut only if suffix and digits would not fit behind it. In
    // row 1 a 10-byte name gives 10 + 8 + 32 = 50 bytes, while a very long one is cut to at most
    // HV_NMCLASH_MAX - 40.
    ov_size len = ov_utf8_cut_len(base, HV_NMCLASH_MAX);
    if (len + reserve > HV_NMCLASH_MAX)
        len = ov_utf8_cut_len(base, HV_NMCLASH_MAX - reserve);
    memcpy(out, base, len);
    out[len] = '\0';
    if (row.nc_sfx)
        strcat(out, row.nc_sfx);
    unsigned char dg[16];
    ov_md5(fullpath, strlen(fullpath), dg);
    // Room for 32 digits and the terminator. Each snprintf writes two digits and a terminator that
    // the next one overwrites.
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", dg[i]);
    const ov_size used = strlen(out);
    // Thanks to the reserve at least 32 bytes are left here in every row, so the digits go in
    // whole; the limit on strncat only guards the end of the buffer.
    const ov_size room = HV_NMCLASH_MAX - used;
    strncat(out, hex, room < 32 ? room : 32);
}
