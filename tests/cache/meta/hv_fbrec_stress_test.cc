// Stress of the folder cache's lock protocol: 16 threads run a fixed number of
// random operations over a tree of about 50 folders (renames by id and by
// path, within a parent and across parents, into the orphanage and the
// purgatory; new folders; evictions; id and inode changes; merges;
// reincarnations; pair locks; gets by id, path and inode; a scheduler-style
// sweep). A watchdog names every thread's current operation when they hang.
// Afterwards the tables are checked for consistency.
//
// Every folder keeps its depth for ever: a folder only moves below a folder of
// its parent's depth, and the orphanage and the purgatory take folders of
// depth 2. No move can thus put a folder below itself, and paths stay short.
// The caller-owned ids of the folders (one slot each) are read and patched as
// the engine patches a caller's id: bytewise with relaxed atomics, patched
// while the record that changes the id is held.
//
// HV_STRESS_SEED=<n> repeats a seed (interleavings still differ);
// HV_STRESS_OPS=<n> sets the operations per thread.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "hv_ctx.h"
#include "hv_fbinsert.h"
#include "hv_mcache_fixture.h"
#include "ov_utf8.h"

namespace {

using hvmtest::McacheTest;

// Slots are not reused, so kMaxSlots bounds the ids handed out over a whole run. kMaxDepth is the
// depth of the deepest folders: do_create takes only parents above it.
constexpr int kThreads = 16;
constexpr int kDefaultOps = 2000;
constexpr int kMaxSlots = 1 << 16;
constexpr int kMaxDepth = 3;

// The order matters: the values index kOpNames, kWeights and the counters, and the test counts the
// operations up to REPLACE as structural changes. A new operation needs an entry in both tables
// and a case in worker().
enum Op {
    RENAME_ID_SAME,
    RENAME_ID_CROSS,
    RENAME_ID_ORPHAN,
    RENAME_PATH,
    RENAME_PATH_PURG,
    RENAME_FILE,
    CREATE,
    DELETE,
    ID_CHANGE,
    INODE_CHANGE,
    MERGE,
    REPLACE,
    PAIR,
    GET_ID,
    GET_PATH,
    GET_INODE,
    SWEEP,
    NOPS
};

const char *const kOpNames[NOPS] = {
    "rename by id in its parent",
    "rename by id across parents",
    "rename by id into the orphanage",
    "rename by path",
    "rename by path into the purgatory",
    "file rename by path",
    "create",
    "delete",
    "id change",
    "inode change",
    "merge",
    "replace",
    "pair lock",
    "get by id",
    "get by path",
    "get by inode",
    "sweep",
};
// Relative shares, not percentages. They add up to 93, so a rename within the parent comes up in
// about 10 of 93 operations.
const int kWeights[NOPS] = {10, 8, 3, 8, 2, 3, 10, 4, 5, 4, 3, 3, 6, 8, 8, 5, 3};

ov_u64 env_num(const char *name, ov_u64 dflt)
{
    const char *v = getenv(name);
    // An unset or empty variable gives the default; text that does not start with a number gives
    // 0.
    return v && *v ? strtoull(v, nullptr, 10) : dflt;
}

// Counts the slashes, with the root as the exception: "/" is 0, "/a" is 1 and "/a/b" is 2.
int depth_of_path(const char *path)
{
    if (strcmp(path, "/") == 0)
        return 0;
    int n = 0;
    for (const char *c = path; *c; c++)
        n += *c == '/';
    return n;
}

std::string id_text(const cfs_id_t &id)
{
    char t[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&id, t);
}

// Shared state of the worker threads. An operation picks a random slot, takes a snapshot of the
// folder without keeping a lock, and asks for a lock record built from that snapshot. By then
// other threads may have moved or deleted the folder, so the operation checks everything again
// under the record before it changes anything, and gives up quietly when the folder no longer
// fits.
class Stress {
public:
    Stress(hv_fbuf_t *root, hv_fbuf_t *orphan, hv_fbuf_t *purg, ov_u64 seed, int ops)
        : root_(root), orphan_(orphan), purg_(purg), oid_(orphan->fb_fid), seed_(seed), ops_(ops)
    {}

    // The folders in the tables, kept between these bounds by creates and
    // deletes.
    static constexpr int kMinLive = 40, kMaxLive = 70;
    // Creates and replaces count up, deletes count down. The bounds are tested before any lock is
    // taken, so threads passing the test together can overshoot them a little.
    std::atomic<int> live_{0};

    void add_slot(const cfs_id_t &id)
    {
        int i = nslots_.load(std::memory_order_relaxed);
        if (i >= kMaxSlots)
            return;
        hv_fid_store(&slots_[i], &id);
        nslots_.store(i + 1, std::memory_order_release);
    }

    // Drawn from a shared atomic counter, so two threads never get the same number.
    cfs_id_t fresh_id() { return cloud_or_local(next_id_++); }
    ov_u64 fresh_inode() { return next_inode_++; }

    // Runs the threads; false when the watchdog fired (the process then ends).
    void run()
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([this, t] { worker(t); });
        {
            // finished_ is guarded by mu_. The wait comes before the joins because joining a hung
            // thread would block for ever, with no chance to report which operation hangs.
            std::unique_lock<std::mutex> g(mu_);
            const auto limit = std::chrono::seconds(env_num("HV_STRESS_WATCHDOG_SECS", 120));
            if (!cv_.wait_for(g, limit, [&] { return finished_ == kThreads; }))
                watchdog_fire();
        }
        for (auto &t : threads)
            t.join();
    }

    void fail(const std::string &what)
    {
        // Called from the worker threads; the test turns the texts into gtest failures once they
        // are joined. Only the first 20 are kept, as one broken rule tends to repeat.
        std::lock_guard<std::mutex> g(mu_);
        if (failures_.size() < 20)
            failures_.push_back(what);
    }

    std::vector<std::string> failures_;
    std::atomic<int> done_[NOPS]{};
    std::atomic<int> tried_[NOPS]{};

private:
    static cfs_id_t cloud_or_local(ov_u64 n)
    {
        cfs_id_t id;
        // Both forms of id are mixed: 1000001 becomes a local id, 1000000 one filled from two
        // numbers.
        if (n % 2)
            hv_cfs_create_local_id(&id, n);
        else
            hv_cfs_id_fill(&id, 0x0abc000000000000ULL + n, n * 31 + 7);
        return id;
    }

    void watchdog_fire()
    {
        fprintf(stderr, "watchdog: the threads hang (seed %llu)\n", (unsigned long long)seed_);
        for (int t = 0; t < kThreads; t++) {
            // cur_ and count_ are atomics, so they can be read while their threads are stuck; -1
            // marks a thread that has ended.
            int op = cur_[t].load();
            fprintf(stderr, "  thread %2d: %s (operation %d of %d)\n", t,
                    op < 0 ? "finished" : kOpNames[op], count_[t].load(), ops_);
        }
        fflush(stderr);
        ADD_FAILURE() << "watchdog: the stress threads hang, seed " << seed_;
        // The hung threads still use this object and cannot be joined, so the process leaves at
        // once without running destructors.
        _exit(1);
    }

    // A slot, preferably of a folder still in the tables.
    bool pick_slot(std::mt19937_64 &rng, cfs_id_t **slot, cfs_id_t *copy)
    {
        // Pairs with the release store in add_slot: a slot below n has its id written.
        int n = nslots_.load(std::memory_order_acquire);
        if (n == 0)
            return false;
        // Deleted folders keep their slots, so a pick may name a folder that is gone. After 8
        // misses the last pick is returned anyway, and callers must cope with an id that finds
        // nothing.
        for (int tries = 0; tries < 8; tries++) {
            *slot = &slots_[rng() % n];
            hv_fid_load(copy, *slot);
            hv_fbinfo_t info;
            if (hv_getfbinfo_byfid_stable(copy, &info, 0))
                break;
        }
        return true;
    }

    // A folder at `depth` that is not deleted, other than the one in `not_slot`.
    bool pick_at_depth(std::mt19937_64 &rng, int depth, const cfs_id_t *not_slot, hv_fbid_t *snap)
    {
        for (int tries = 0; tries < 16; tries++) {
            cfs_id_t *slot, copy;
            if (!pick_slot(rng, &slot, &copy))
                return false;
            // The snapshot is already old when it is returned; may_move() checks depth and
            // deletion again under the locks.
            if (slot != not_slot && hv_getfbid_byfid(&copy, snap, 0x6) && !deleted_snap(*snap) &&
                depth_of_path(snap->fbi_path) == depth)
                return true;
        }
        return false;
    }

    // The fixed folders of the tree. Their ids are in no slot, so operations meet them as parents
    // or destinations.
    bool special(const hv_fbuf_t *fb) const { return fb == root_ || fb == orphan_ || fb == purg_; }

    static bool deleted_snap(const hv_fbid_t &s)
    {
        // The snapshot holds flags in both halves of one word, so the upper 32 bits are shifted
        // down and tested with the lower ones.
        return ((s.fbi_info.fbin_flags | (s.fbi_info.fbin_flags >> 32)) & HV_FB_DELETED) != 0;
    }

    static bool deleted_fb(const hv_fbuf_t *fb)
    {
        // fb_hflags adds what the folder inherits, so a folder below a deleted one counts as
        // deleted too.
        return ((fb->fb_flags.load() | fb->fb_hflags) & HV_FB_DELETED) != 0;
    }

    // The depth of a folder whose fb_lock the caller holds.
    static int depth_locked(hv_fbuf_t *fb)
    {
        char path[HV_FB_PATHSZ];
        // A path that cannot be built gives -1, which may_move() refuses because it wants a depth
        // of at least 1.
        if (hv_getfb_canon_path(fb, path, sizeof(path), nullptr) != 0)
            return -1;
        return depth_of_path(path);
    }

    // Whether a folder other than fb named `name` already sits in dp; the
    // caller holds the name bucket of `name` exclusively.
    static bool sibling_named(hv_fbuf_t *fb, hv_fbuf_t *dp, const char *name)
    {
        // One chain is enough, provided that names differing only in case hash to the same bucket.
        // The chain is circular and ends at its head node.
        hv_fbuf_t *head = hv_fbkt_node(hv_dentrycase_hash(name));
        for (hv_fbuf_t *x = head->hv_pnext; x != head; x = x->hv_pnext)
            if (x != fb && x->fb_parent == dp && ov_utf8_strcasecmp(x->fb_path, name) == 0)
                return true;
        return false;
    }

    // Relinks fb under dp as `name`; every bucket involved is held.
    void move(hv_fbuf_t *fb, hv_fbuf_t *sp, hv_fbuf_t *dp, const char *name, hv_fbid_t *newid)
    {
        // The folder must leave its chain before the rename, because the rename changes fb_pbkt
        // and the old chain could then no longer be found through it.
        hv_fbremove_from_pbkt(fb, fb->fb_pbkt);
        if (hv_fbuf_rename_path(fb, nullptr, name) != 0)
            fail("rename of the name failed");
        // The record locked the bucket computed for the new name. If the rename arrived at another
        // one, the insertion below would change a chain that is not locked.
        if (fb->fb_pbkt != newid->fbi_info.fbin_pbkt)
            fail(std::string("the record does not hold the new name's bucket: ") + name);
        hv_fbadd2pbkt(fb, fb->fb_pbkt);
        // A rename within one parent leaves the subfolder counts alone.
        if (sp != dp) {
            hv_fbuf_set_parent(fb, dp);
            sp->fb_nlink--;
            dp->fb_nlink++;
        }
        if (dp == orphan_)
            fb->fb_flags |= HV_FB_ORPHANED;
        else if (sp == orphan_)
            fb->fb_flags &= ~HV_FB_ORPHANED;
        // The purgatory's flag is set on entry and never taken off here, so a folder moved there
        // counts as a purgatory folder from then on.
        if (dp == purg_) {
            fb->fb_flags |= HV_FB_PURGATORY;
            fb->fb_flags &= ~HV_FB_ORPHANED;
        }
    }

    // Whether fb may move below dp as `name` (the record held).
    bool may_move(hv_fbuf_t *fb, hv_fbuf_t *sp, hv_fbuf_t *dp, const char *name)
    {
        // The parent is compared because the folder may have moved between the snapshot and the
        // lock.
        if (special(fb) || fb->fb_parent != sp || deleted_fb(fb))
            return false;
        // The purgatory carries a flag of its own and has to stay usable as a destination, so it
        // is exempt from this test.
        if (dp != purg_ && deleted_fb(dp))
            return false;
        int d = depth_locked(fb);
        // Keeps the rule that a folder never changes its depth: one at depth 2 may only go below a
        // parent at depth 1. The root, at depth 0, and a failed path, at -1, are refused.
        if (d < 1 || depth_locked(dp) != d - 1)
            return false;
        return !sibling_named(fb, dp, name);
    }

    std::string small_name(std::mt19937_64 &rng)
    {
        // Only 8 names in two spellings, "r0" to "r7" and "R0" to "R7", so that clashes between
        // siblings and renames that change only the case come up often.
        std::string n = "r" + std::to_string(rng() % 8);
        if (rng() % 2)
            n[0] = 'R';
        return n;
    }

    // A folder's snapshot through its slot; false when it is gone.
    static bool snap_of(const cfs_id_t *slot, hv_fbid_t *snap, int flags = 0x6)
    {
        return hv_getfbid_byfid(slot, snap, flags) != nullptr;
    }

    // Serves the three renames by id, which differ only in the destination parent and the name:
    // same parent, another parent of the same depth, or the orphanage.
    void do_rename_id(std::mt19937_64 &rng, Op op)
    {
        cfs_id_t *slot, cur;
        hv_fbid_t fs, ps, ds;
        if (!pick_slot(rng, &slot, &cur) || !snap_of(slot, &fs, 0x4) ||
            !hv_getpfbid_byfid(&fs.fbi_info.fbin_fid, &ps, 0x6))
            return;
        const int depth = depth_of_path(fs.fbi_path);
        cfs_id_t dpid = ps.fbi_info.fbin_fid;
        std::string name = small_name(rng);
        if (op == RENAME_ID_CROSS) {
            // The root is the only folder at depth 0, so a folder at depth 1 has no other parent
            // to go to.
            if (depth == 1) {
                dpid = hv_localroot_fid;
            } else {
                if (!pick_at_depth(rng, depth - 1, slot, &ds))
                    return;
                dpid = ds.fbi_info.fbin_fid;
            }
        } else if (op == RENAME_ID_ORPHAN) {
            // The orphanage lies at depth 1, so only folders of depth 2 fit below it. They are
            // named by their id there, which do_replace() relies on.
            if (depth != 2)
                return;
            dpid = oid_;
            name = id_text(fs.fbi_info.fbin_fid);
        }
        // The snapshots were taken one after the other and may not agree; a folder that appears as
        // its own parent or destination is dropped before locking.
        if (hv_cfs_id_compare(&dpid, &fs.fbi_info.fbin_fid) == 0 ||
            hv_cfs_id_compare(&ps.fbi_info.fbin_fid, &fs.fbi_info.fbin_fid) == 0)
            return;
        hv_rename_lock_t lk;
        // The slot itself is passed, not the copy, so the lock call works on an id that
        // do_id_change() may patch at the same time.
        int rc = hv_rename_lock_byfid(slot, &ps.fbi_info.fbin_fid, &dpid, name.c_str(), 0, &lk,
                                      __FILE__, __LINE__);
        if (rc != 0) {
            // ENOENT is a normal outcome when another thread has deleted or moved a folder;
            // another error counts as a failure.
            if (rc != ENOENT)
                fail("rename by id: " + std::to_string(rc));
            return;
        }
        if (!lk.re_fb || !lk.re_spfb || !lk.re_dpfb)
            fail("rename by id: a buffer not locked");
        else if (may_move(lk.re_fb, lk.re_spfb, lk.re_dpfb, name.c_str())) {
            move(lk.re_fb, lk.re_spfb, lk.re_dpfb, name.c_str(), &lk.re_dfbid);
            done_[op]++;
        }
        hv_rename_unlock(&lk);
    }

    // A rename within the tree builds a destination such as "/d0/r5"; one into the purgatory gives
    // none and takes the name from the record.
    void do_rename_path(std::mt19937_64 &rng, Op op)
    {
        cfs_id_t *slot, cur;
        hv_fbid_t fs, ds;
        if (!pick_slot(rng, &slot, &cur) || !snap_of(slot, &fs, 0x4))
            return;
        const int depth = depth_of_path(fs.fbi_path);
        std::string dst;
        if (op == RENAME_PATH) {
            if (depth == 1) {
                dst = "/" + small_name(rng);
            } else {
                if (!pick_at_depth(rng, depth - 1, slot, &ds))
                    return;
                dst = std::string(ds.fbi_path) + "/" + small_name(rng);
            }
            for (char &c : dst)
                c = (char)tolower((unsigned char)c);
        } else if (depth != 2) {
            return;
        }
        hv_rename_lock_t lk;
        // A null destination asks for the purgatory.
        int rc = hv_rename_lock_bypath(fs.fbi_path, op == RENAME_PATH ? dst.c_str() : nullptr, true,
                                       &lk, __FILE__, __LINE__);
        if (rc != 0) {
            if (rc != ENOENT)
                fail("rename by path: " + std::to_string(rc));
            return;
        }
        // The new name is the last part of the path in the record, "r5" for "/d0/r5", so that it
        // agrees with the bucket the record has locked.
        std::string name = strrchr(lk.re_dfbid.fbi_path, '/') + 1;
        // The lookup went by path, so the folder found must really sit below the parent locked
        // with it.
        if (!lk.re_fb || lk.re_fb->fb_parent != lk.re_spfb)
            fail("rename by path: the folder is not below its locked parent");
        else if (may_move(lk.re_fb, lk.re_spfb, lk.re_dpfb, name.c_str())) {
            move(lk.re_fb, lk.re_spfb, lk.re_dpfb, name.c_str(), &lk.re_dfbid);
            done_[op]++;
        }
        hv_rename_unlock(&lk);
    }

    // The file does not exist in the cache, which knows folders only: the record must hold the two
    // parents and no buffer for the source. Nothing is changed.
    void do_rename_file(std::mt19937_64 &rng)
    {
        cfs_id_t *slot, cur;
        hv_fbid_t a, b;
        if (!pick_slot(rng, &slot, &cur) || !snap_of(slot, &a, 0) || !pick_slot(rng, &slot, &cur) ||
            !snap_of(slot, &b, 0))
            return;
        std::string src = std::string(a.fbi_path) + "/file", dst = std::string(b.fbi_path) + "/f2";
        hv_rename_lock_t lk;
        if (hv_rename_lock_bypath(src.c_str(), dst.c_str(), false, &lk, __FILE__, __LINE__) != 0)
            return;
        if (lk.re_fb || !lk.re_spfb || !lk.re_dpfb)
            fail("file rename: wrong buffers");
        done_[RENAME_FILE]++;
        hv_rename_unlock(&lk);
    }

    void do_create(std::mt19937_64 &rng)
    {
        cfs_id_t *slot, cur;
        hv_fbid_t ps;
        // An early test on the snapshot that saves building a buffer; the one under the lock
        // decides.
        if (live_ > kMaxLive || !pick_slot(rng, &slot, &cur) || !snap_of(slot, &ps, 0) ||
            depth_of_path(ps.fbi_path) >= kMaxDepth)
            return;
        std::string name = "C" + std::to_string(next_name_++);
        std::string path = std::string(ps.fbi_path) + "/" + name;
        for (char &c : path)
            c = (char)tolower((unsigned char)c);
        cfs_id_t id = fresh_id();
        // The new folder has no parent yet: the parent is set only once it is locked. Until
        // hv_fbadd() the buffer belongs to this function, which frees it on each path that does
        // not insert it.
        hv_fbuf_t *nfb = hv_fbnew(name.c_str(), &id, nullptr, fresh_inode(), 0, nullptr, nullptr,
                                  nullptr, rng() % 2 ? HV_FB_LOCAL : 0);
        hv_mkdir_lock_t lk;
        if (hv_mkdir_lock_bypath(nfb, path.c_str(), &lk, __FILE__, __LINE__) != 0) {
            hv_free_fbuf(nfb);
            return;
        }
        hv_fbuf_t *p = lk.mkd_pfb;
        // The path was resolved again while locking, so the parent may be another folder than the
        // one in the snapshot, or deleted by now.
        bool ok = lk.mkd_nfb == nfb && !special(p) && !deleted_fb(p) &&
                  depth_locked(p) < kMaxDepth && !sibling_named(nfb, p, name.c_str());
        if (ok) {
            // The parent comes first, because both the inherited flags and the full path are
            // worked out through it.
            hv_fbuf_set_parent(nfb, p);
            nfb->fb_hflags = hv_get_hidden_flags(nfb);
            char full[HV_FB_PATHSZ];
            hv_getfb_canon_path(nfb, full, sizeof(full), nullptr);
            hv_fbadd(nfb, full, true);
            p->fb_nlink++;
        }
        hv_mkdir_unlock(&lk);
        if (ok) {
            // The id gets its slot only now that the folder is in the tables and unlocked, so
            // other threads pick it as an ordinary folder.
            add_slot(id);
            live_++;
            done_[CREATE]++;
        } else {
            // Freed only after the unlock, since the record still refers to the buffer until then.
            hv_free_fbuf(nfb);
        }
    }

    void do_delete(std::mt19937_64 &rng)
    {
        cfs_id_t *slot, cur;
        hv_fbid_t fs;
        if (live_ < kMinLive || !pick_slot(rng, &slot, &cur) || !snap_of(slot, &fs))
            return;
        hv_evict_lock_t ev;
        if (hv_evict_fbuf_lock(&ev, fs.fbi_path, __FILE__, __LINE__) != 0)
            return;
        // The record holds the folder and its parent, so the subfolder count of both can be read
        // and changed below.
        hv_fbuf_t *fb = ev.ev_cfb;
        if (!fb || fb->fb_parent != ev.ev_pfb)
            fail("evict: the folder is not below its locked parent");
        // Only folders without subfolders go; otherwise the children would keep a pointer to a
        // freed parent.
        if (fb && !special(fb) && fb->fb_nlink == 0) {
            hv_fbuf_set_parent(fb, nullptr);
            hv_fbdel(fb);
            fb->fb_hflags = 0;
            // The folder's lock is dropped before the buffer is freed, and ev_cfb is cleared after
            // it so that the unlock below does not touch freed memory.
            ov_unlock(&fb->fb_lock);
            hv_free_fbuf(fb);
            ev.ev_cfb = nullptr;
            ev.ev_pfb->fb_nlink--;
            live_--;
            done_[DELETE]++;
        }
        hv_evict_fbuf_unlock(&ev, __FILE__, __LINE__);
    }

    // Gives a folder a fresh id, the way a local id is replaced once the cloud has assigned one,
    // and lets the threads that hold the old id find out.
    void do_id_change(std::mt19937_64 &rng)
    {
        cfs_id_t *slot, cur;
        hv_fbid_t ps;
        if (!pick_slot(rng, &slot, &cur) || !hv_getpfbid_byfid(&cur, &ps, 0x6))
            return;
        cfs_id_t to = fresh_id();
        hv_pcfb_lock_t lk;
        if (hv_pcfb_lock_byfids(&ps.fbi_info.fbin_fid, slot, &to, &lk, __FILE__, __LINE__) != 0)
            return;
        if (!special(lk.pcfb_cfbuf)) {
            hv_fbupdate_fid(&lk);
            // The slot is patched only while it still names this folder.
            cfs_id_t now;
            hv_fid_load(&now, slot);
            if (hv_cfs_id_compare(&now, &lk.pcfb_lcfbid.fbi_info.fbin_fid) == 0)
                hv_fid_store(slot, &to);
            done_[ID_CHANGE]++;
        }
        hv_pcfb_unlock(&lk);
    }

    // Like an id change, but the slots hold ids only, so none needs patching.
    void do_inode_change(std::mt19937_64 &rng)
    {
        cfs_id_t *slot, cur;
        hv_fbid_t ps;
        if (!pick_slot(rng, &slot, &cur) || !hv_getpfbid_byfid(&cur, &ps, 0x6))
            return;
        hv_pcfb_lock_t lk;
        if (hv_pcfb_lock_byinodes(&ps.fbi_info.fbin_fid, slot, fresh_inode(), &lk, __FILE__,
                                  __LINE__) != 0)
            return;
        if (!special(lk.pcfb_cfbuf)) {
            hv_fbupdate_inode(&lk);
            done_[INODE_CHANGE]++;
        }
        hv_pcfb_unlock(&lk);
    }

    // Takes and drops the locks of a merge without merging. What is tested is that the record
    // found the two folders asked for, although ids change meanwhile.
    void do_merge(std::mt19937_64 &rng)
    {
        cfs_id_t *s1, *s2, o, n;
        hv_fbid_t ps;
        // The two must differ, and the second may not be the parent of the first, since the parent
        // is locked as well and would be asked for twice.
        if (!pick_slot(rng, &s1, &o) || !pick_slot(rng, &s2, &n) ||
            hv_cfs_id_compare(&o, &n) == 0 || !hv_getpfbid_byfid(&o, &ps, 0x6) ||
            hv_cfs_id_compare(&ps.fbi_info.fbin_fid, &n) == 0)
            return;
        hv_cdm_lock_t lk;
        if (hv_cdmerge_lock_byfids(&ps.fbi_info.fbin_fid, &o, &n, &lk, __FILE__, __LINE__) != 0)
            return;
        if (hv_cfs_id_compare(&lk.cdm_ocfbuf->fb_fid, &o) != 0 ||
            hv_cfs_id_compare(&lk.cdm_ncfbuf->fb_fid, &n) != 0)
            fail("merge: locked buffers of other ids");
        done_[MERGE]++;
        hv_cdmerge_unlock(&lk);
    }

    // The folder stays in its place under a fresh id, and a new purgatory folder takes over the
    // old one. A run of id 8 to 9 thus leaves the folder as 9 and a purgatory folder named after
    // 8.
    void do_replace(std::mt19937_64 &rng)
    {
        cfs_id_t *slot, cur;
        if (!pick_slot(rng, &slot, &cur))
            return;
        cfs_id_t to = fresh_id();
        hv_fbuf_t *purged = hv_fbnew(id_text(cur).c_str(), &cur, purg_, fresh_inode(), 0, nullptr,
                                     nullptr, nullptr, HV_FB_PURGATORY);
        hv_replace_lock_t lk;
        if (hv_replace_lock_byfid(&cur, &to, purged, &lk, __FILE__, __LINE__) != 0) {
            hv_free_fbuf(purged);
            return;
        }
        hv_fbuf_t *fb = lk.rp_curfb;
        bool ok = !special(fb) && fb->fb_parent == lk.rp_spfb && lk.rp_dpfb == purg_;
        if (ok) {
            // Off the chain before the id changes and back on after it, as in move(): setting the
            // id also changes fb_fbkt.
            hv_fbremove_from_fbkt(fb, fb->fb_fbkt);
            hv_fbuf_set_fid(fb, &to);
            hv_fbadd2fbkt(fb, fb->fb_fbkt);
            // Folders in the orphanage are named by their id, so a new id means a new name and
            // another name bucket.
            if (lk.rp_spfb == orphan_) {
                const std::string name = id_text(to);
                hv_fbremove_from_pbkt(fb, fb->fb_pbkt);
                hv_fbuf_rename_path(fb, nullptr, name.c_str());
                if (fb->fb_pbkt != lk.rp_renfbid.fbi_info.fbin_pbkt)
                    fail("replace: the record does not hold the new name's bucket");
                hv_fbadd2pbkt(fb, fb->fb_pbkt);
            }
            // Only now that the folder has given up the old id may the purged one enter the tables
            // with it; earlier, two buffers would share an id.
            hv_fbadd(purged, lk.rp_dfbid.fbi_path, true);
            purg_->fb_nlink++;
            cfs_id_t now;
            hv_fid_load(&now, slot);
            if (hv_cfs_id_compare(&now, &cur) == 0)
                hv_fid_store(slot, &to);
        }
        hv_replace_unlock(&lk);
        if (ok) {
            // The original slot now follows the new id, so the old id needs one of its own for the
            // purgatory folder to be picked again.
            add_slot(cur);
            live_++;
            done_[REPLACE]++;
        } else {
            hv_free_fbuf(purged);
        }
    }

    void do_pair(std::mt19937_64 &rng)
    {
        cfs_id_t *a = nullptr, *b = nullptr, ca, cb;
        // Shapes 0 and 3 lock two picked folders, 1 passes the same slot twice and 2 leaves the
        // first one out.
        int shape = rng() % 4;
        if (!pick_slot(rng, &a, &ca) || !pick_slot(rng, &b, &cb))
            return;
        if (shape == 1)
            b = a;
        else if (shape == 2)
            a = nullptr;
        hv_pair_lock_t lk;
        if (hv_pair_lock_byfid(a, b, &lk, __FILE__, __LINE__) != 0)
            return;
        // Two slots can lead to one folder; the record must then not hold its lock twice.
        if (lk.pr_fb1 && lk.pr_fb1 == lk.pr_fb2)
            fail("pair: one buffer locked twice");
        done_[PAIR]++;
        hv_pair_unlock(&lk);
    }

    // The folder's own name cannot change while a get holds it (its
    // ancestors' names can).
    void check_got(hv_fbuf_t *fb, const char *path)
    {
        // The root's name is "/" itself; for other paths the part after the last slash is
        // compared, ignoring case.
        const char *last = strcmp(path, "/") == 0 ? path : strrchr(path, '/') + 1;
        if (ov_utf8_strcasecmp(last, fb->fb_path) != 0)
            fail(std::string("get: ") + path + " gave the folder named " + fb->fb_path);
    }

    void do_get(std::mt19937_64 &rng, Op op)
    {
        cfs_id_t *slot, cur;
        if (!pick_slot(rng, &slot, &cur))
            return;
        char path[HV_FB_PATHSZ];
        hv_fbuf_t *fb = nullptr;
        if (op == GET_ID) {
            fb = hv_getfb_byfid(slot, 1, path, rng() % 2 ? 0x6 : 0, __FILE__, __LINE__);
        } else {
            hv_fbid_t s;
            if (!snap_of(&cur, &s))
                return;
            if (op == GET_PATH) {
                strcpy(path, s.fbi_path);
                if (rng() % 2) {
                    fb = hv_getfb_bypath(path, __FILE__, __LINE__);
                } else {
                    // This get returns the parent of the path, so the path is cut back by one part
                    // before check_got() compares the two.
                    fb = hv_getpfb_bypath(path, __FILE__, __LINE__);
                    hv_dirname(path);
                }
            } else {
                fb = hv_getfb_byinode(s.fbi_info.fbin_inode, path, 0x6, __FILE__, __LINE__);
            }
        }
        if (!fb)
            return;
        // Checked before the put, while the buffer is held and its name cannot change.
        check_got(fb, path);
        done_[op]++;
        hv_putfb(fb, __FILE__, __LINE__);
    }

    // As the scheduler walks: one name bucket shared, then each folder in it.
    void do_sweep(std::mt19937_64 &rng) NO_THREAD_SAFETY_ANALYSIS
    {
        ov_u64 start = rng() % HV_FB_NBUCKETS;
        for (ov_u64 i = 0; i < 512; i++) {
            // Starts at a random bucket and wraps round the end of the table, 512 buckets at a
            // time.
            hv_path_bkt_t *b = &hv_phash[(start + i) % HV_FB_NBUCKETS];
            ov_rwlock_shared(&b->hv_rwlock);
            hv_fbuf_t *head = hv_fbkt_node(b);
            for (hv_fbuf_t *fb = head->hv_pnext; fb != head; fb = fb->hv_pnext) {
                // The order is name bucket first, then folder. A mover holds the bucket
                // exclusively, so neither the chain nor fb_pbkt can change during the walk.
                ov_lock(&fb->fb_lock);
                fb->fb_hflags = hv_get_hidden_flags(fb);
                if (fb->fb_pbkt != b)
                    fail("sweep: a folder in a name bucket not its own");
                // Inherited flags are valid only while the folder is locked; check_tables()
                // expects 0 on folders at rest.
                fb->fb_hflags = 0;
                ov_unlock(&fb->fb_lock);
            }
            ov_rwunlock(&b->hv_rwlock);
        }
        done_[SWEEP]++;
    }

    void worker(int t)
    {
        // Each thread gets its own sequence, which the seed and the thread number fix.
        std::mt19937_64 rng(seed_ * 1000003 + t);
        int total = 0;
        for (int w : kWeights)
            total += w;
        for (int i = 0; i < ops_; i++) {
            int r = (int)(rng() % total), op = 0;
            // Subtracts weights until r falls within one. With r = 20: less 10 leaves 10, less 8
            // leaves 2, and 2 is below 3, so the operation is the rename into the orphanage.
            while (r >= kWeights[op])
                r -= kWeights[op++];
            cur_[t] = op;
            count_[t] = i + 1;
            // Counted even when the operation gives up; done_ counts the completed ones, and the
            // test prints both.
            tried_[op]++;
            switch ((Op)op) {
            case RENAME_ID_SAME:
            case RENAME_ID_CROSS:
            case RENAME_ID_ORPHAN: do_rename_id(rng, (Op)op); break;
            case RENAME_PATH:
            case RENAME_PATH_PURG: do_rename_path(rng, (Op)op); break;
            case RENAME_FILE: do_rename_file(rng); break;
            case CREATE: do_create(rng); break;
            case DELETE: do_delete(rng); break;
            case ID_CHANGE: do_id_change(rng); break;
            case INODE_CHANGE: do_inode_change(rng); break;
            case MERGE: do_merge(rng); break;
            case REPLACE: do_replace(rng); break;
            case PAIR: do_pair(rng); break;
            case GET_ID:
            case GET_PATH:
            case GET_INODE: do_get(rng, (Op)op); break;
            case SWEEP: do_sweep(rng); break;
            case NOPS: break;
            }
        }
        cur_[t] = -1;
        // The count and the wake-up happen under mu_, so run() cannot miss the last thread between
        // its test and its wait.
        std::lock_guard<std::mutex> g(mu_);
        finished_++;
        cv_.notify_all();
    }

    hv_fbuf_t *root_, *orphan_, *purg_;
    const cfs_id_t oid_;  // the orphanage's id, which no operation here changes
    const ov_u64 seed_;
    const int ops_;
    // A fixed array, so that pointers to slots stay valid while other threads add new ones.
    std::array<cfs_id_t, kMaxSlots> slots_{};
    std::atomic<int> nslots_{0};
    // The counters start far above the small ids and inodes of the fixed folders, so fresh numbers
    // do not meet them.
    std::atomic<ov_u64> next_id_{1000000}, next_inode_{200000}, next_name_{0};
    std::atomic<int> cur_[kThreads]{}, count_[kThreads]{};
    std::mutex mu_;
    std::condition_variable cv_;
    int finished_ = 0;
};

// Every buffer on exactly the chains its name, id and inode hash to, counts
// right, no two live buffers sharing a path, an id or an inode, parents and
// subfolder counts in agreement, nothing left locked.
void check_tables(hv_fbuf_t *root, std::vector<std::string> *bad) NO_THREAD_SAFETY_ANALYSIS
{
    auto report = [&](const std::string &s) {
        if (bad->size() < 20)
            bad->push_back(s);
    };
    struct Table {
        const char *name;
        hv_fbkt_t *buckets;
        // A pointer to the link member lets one loop walk the three kinds of chain.
        hv_fbuf_t *hv_fbuf_t::*next;
    } tables[] = {{"name", hv_phash, &hv_fbuf_t::hv_pnext},
                  {"id", hv_fhash, &hv_fbuf_t::hv_fnext},
                  {"inode", hv_ihash, &hv_fbuf_t::hv_inext}};
    std::set<hv_fbuf_t *> sets[3];
    for (int t = 0; t < 3; t++) {
        for (ov_u64 i = 0; i < HV_FB_NBUCKETS; i++) {
            hv_fbkt_t *b = &tables[t].buckets[i];
            // The threads have ended, so a bucket that cannot be taken was left locked by one of
            // them.
            if (ov_rwlock_tryexcl(&b->hv_rwlock) != 0)
                report(std::string(tables[t].name) + " bucket left locked");
            else
                ov_rwunlock(&b->hv_rwlock);
            hv_fbuf_t *head = hv_fbkt_node(b);
            ov_u64 len = 0;
            for (hv_fbuf_t *fb = head->*tables[t].next; fb != head; fb = fb->*tables[t].next) {
                len++;
                // The set spans the whole table, so this finds a buffer on two chains as well as
                // one twice on the same chain, where a closed loop is not broken off.
                if (!sets[t].insert(fb).second)
                    report(std::string("twice on the ") + tables[t].name +
                           " table: " + fb->fb_path);
                hv_fbkt_t *want = t == 0   ? hv_dentrycase_hash(fb->fb_path)
                                  : t == 1 ? hv_fid_hash(&fb->fb_fid)
                                           : hv_inode_hash(fb->fb_inode);
                if (want != b)
                    report(std::string("on the wrong ") + tables[t].name +
                           " chain: " + fb->fb_path);
            }
            if (len != b->hv_count)
                report(std::string(tables[t].name) + " bucket count " +
                       std::to_string(b->hv_count) + " for a chain of " + std::to_string(len));
        }
    }
    if (sets[0] != sets[1] || sets[0] != sets[2])
        report("the three tables hold different buffers");
    std::set<std::string> paths, ids;
    std::set<ov_u64> inodes;
    std::map<hv_fbuf_t *, ov_u32> children;
    for (hv_fbuf_t *fb : sets[0]) {
        char path[HV_FB_PATHSZ];
        hv_getfb_canon_path(fb, path, sizeof(path), nullptr);
        if (!paths.insert(path).second)
            report(std::string("two folders at ") + path);
        if (!ids.insert(id_text(fb->fb_fid)).second)
            report(std::string("two folders with the id of ") + path);
        if (!inodes.insert(fb->fb_inode).second)
            report(std::string("two folders with the inode of ") + path);
        if (fb->fb_pbkt != hv_dentrycase_hash(fb->fb_path) ||
            fb->fb_fbkt != hv_fid_hash(&fb->fb_fid))
            report(std::string("kept buckets wrong for ") + path);
        if (fb->fb_hflags != 0)
            report(std::string("inherited flags left on ") + path);
        if (ov_trylock(&fb->fb_lock) != 0)
            report(std::string("left locked: ") + path);
        else
            ov_unlock(&fb->fb_lock);
        if (fb->fb_parent) {
            // Counts subfolders by their parent pointers, independently of fb_nlink.
            children[fb->fb_parent]++;
            if (!sets[0].count(fb->fb_parent))
                report(std::string("parent not in the tables: ") + path);
        } else if (fb != root) {
            report(std::string("no parent: ") + path);
        }
    }
    // A second pass, because the counts are complete only once each folder has been seen. A folder
    // without subfolders reads as 0.
    for (hv_fbuf_t *fb : sets[0])
        if (fb->fb_nlink != children[fb])
            report(std::string("subfolder count ") + std::to_string(fb->fb_nlink) + " for " +
                   std::to_string(children[fb]) + " subfolders: " + fb->fb_path);
}

TEST_F(McacheTest, LockRecordsUnderStress)
{
    // Without the variable each run takes a new random seed, which the trace and the test's
    // properties record.
    const ov_u64 seed = env_num("HV_STRESS_SEED", std::random_device{}());
    const int ops = (int)env_num("HV_STRESS_OPS", kDefaultOps);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (HV_STRESS_SEED repeats it)");
    RecordProperty("seed", std::to_string(seed));

    hv_fbuf_t *root = env.rootfb();
    cfs_id_t oid, gid;
    hv_cfs_create_local_id(&oid, 3);
    hv_cfs_create_local_id(&gid, 4);
    hv_fbuf_t *orphan = env.add(root, "orphanage", 3, 0, &oid);
    hv_fbuf_t *purg = env.add(root, "purgatory", 4, HV_FB_PURGATORY, &gid);
    ASSERT_TRUE(orphan && purg);
    // The engine finds the orphanage and the purgatory through the context, so both are set before
    // the first operation.
    hv_gctx->hvt_orphan_fb = orphan;
    hv_gctx->hvt_purge_fb = purg;

    // On the heap, because the object contains the whole array of 65536 ids.
    auto stress = std::make_unique<Stress>(root, orphan, purg, seed, ops);
    Stress &st = *stress;
    // 6 folders below the root, 5 below each of them, 12 more a level down.
    std::vector<hv_fbuf_t *> level1, level2;
    int n = 0;
    auto add = [&](hv_fbuf_t *parent, std::vector<hv_fbuf_t *> *into) {
        // Mixes the case of the names, as in "d0", "D1", "D2", "d3", so that lookups have to
        // ignore it.
        std::string name = (n % 3 ? "D" : "d") + std::to_string(n);
        n++;
        cfs_id_t id = st.fresh_id();
        hv_fbuf_t *fb = env.add(parent, name.c_str(), st.fresh_inode(), 0, &id);
        ASSERT_NE(fb, nullptr);
        st.add_slot(id);
        st.live_++;
        if (into)
            into->push_back(fb);
    };
    for (int i = 0; i < 6; i++)
        add(root, &level1);
    for (hv_fbuf_t *p : level1)
        for (int i = 0; i < 5; i++)
            add(p, &level2);
    // Every second folder of the first 24 of level 2 gets one child. That makes 6 + 30 + 12 = 48
    // folders, within the bounds of 40 and 70.
    for (int i = 0; i < 12; i++)
        add(level2[(size_t)i * 2], nullptr);

    st.run();

    for (const std::string &f : st.failures_)
        ADD_FAILURE() << f;
    std::vector<std::string> bad;
    check_tables(root, &bad);
    for (const std::string &b : bad)
        ADD_FAILURE() << b;
    std::string counts;
    int structural = 0;
    for (int op = 0; op < NOPS; op++) {
        counts += std::string(kOpNames[op]) + " " + std::to_string(st.done_[op].load()) + "/" +
                  std::to_string(st.tried_[op].load()) + "; ";
        // Counts from the first rename up to REPLACE. If none of them completed, the checks above
        // have shown nothing, so at least one is required.
        if (op <= REPLACE)
            structural += st.done_[op].load();
    }
    EXPECT_GT(structural, 0) << counts;
    // How often the records met a moved folder or a changed id and retried.
    counts += "retries: id " + std::to_string(log.count("FID(s) changed retrying...")) +
              ", path/inode " + std::to_string(log.count("ath/inode changed retrying...")) +
              "; lookups: " + std::to_string(log.count("fid change detected during fbuf lookup"));
    printf("seed %llu: %s\n", (unsigned long long)seed, counts.c_str());
}

}  // namespace
