// Multi-folder lock records, insertion and identity changes of folder
// buffers, the ff mark and the directory stat of a folder. The races between
// a record's snapshots and its bucket locks are made exact with the records'
// test seam (hv_fbrec_set_hook).
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hv_ctx.h"
#include "hv_fbinsert.h"
#include "hv_mcache_fixture.h"
#include "ov_logging_common.h"

namespace {

using hvmtest::McacheTest;

// The numbers passed in keep folders apart within a case: 3 and 4 are the two special folders, 30
// and 31 new folders, and 999 belongs to no folder, so it serves as the id that cannot be found.
cfs_id_t local_id(ov_u64 n)
{
    cfs_id_t id;
    hv_cfs_create_local_id(&id, n);
    return id;
}

// A cloud-style id: no local mark in its high half.
cfs_id_t cloud_id(ov_u64 n)
{
    // Both halves depend on n, so different n never give equal ids. For n = 3 the high half is
    // 0x1234567800000003 and the low half 3 * 7 + 1 = 22.
    cfs_id_t id;
    hv_cfs_id_fill(&id, 0x1234567800000000ULL + n, n * 7 + 1);
    return id;
}

std::string id_text(const cfs_id_t &id)
{
    // The text is built in this stack buffer and copied into the returned std::string before the
    // buffer goes out of scope, so callers may keep the result.
    char t[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&id, t);
}

// Whether another thread could take every bucket of the folders and their
// fb_lock: nothing of them is held.
bool all_free(const std::vector<hv_fbuf_t *> &fbs) NO_THREAD_SAFETY_ANALYSIS
{
    bool ok = true;
    // The probe needs a thread of its own: the question is whether others are shut out, and a try
    // by the thread that may itself hold the lock would not answer that. Each lock is released
    // before the next is tried, so folders that share a bucket do not block each other.
    std::thread t([&] {
        for (hv_fbuf_t *fb : fbs) {
            // The path and id buckets are read from the folder, the inode bucket is computed from
            // its current inode. These reads take no lock, so call this when no other thread is
            // changing the folders.
            for (hv_fbkt_t *b : {fb->fb_pbkt, fb->fb_fbkt, hv_inode_hash(fb->fb_inode)}) {
                // The exclusive try also fails on a bucket that is held shared, so a leftover read
                // lock is noticed as well.
                if (ov_rwlock_tryexcl(&b->hv_rwlock) != 0)
                    ok = false;
                else
                    ov_rwunlock(&b->hv_rwlock);
            }
            if (ov_trylock(&fb->fb_lock) != 0)
                ok = false;
            else
                ov_unlock(&fb->fb_lock);
        }
    });
    // The join comes before `ok` is read, which makes the other thread's write to it visible here.
    t.join();
    return ok;
}

// Whether another thread could take the folder's fb_lock.
bool fb_free(hv_fbuf_t *fb) NO_THREAD_SAFETY_ANALYSIS
{
    // Starts at false and turns true on a successful try, the reverse of all_free. The cases use
    // it with EXPECT_FALSE while a record is held, to show that the record really locked the
    // buffer, and with EXPECT_TRUE for buffers it must leave alone.
    bool ok = false;
    std::thread t([&] {
        if (ov_trylock(&fb->fb_lock) == 0) {
            ok = true;
            ov_unlock(&fb->fb_lock);
        }
    });
    t.join();
    return ok;
}

// One-shot seam: runs `fn` at the first attempt of `kind`.
struct Seam {
    std::string kind;
    std::function<void()> fn;
    // Stays true after the first match, so the retry that `fn` provokes runs undisturbed and the
    // lock call can finish.
    bool fired = false;

    // The hook is a plain function pointer with an argument, so this is static and gets its object
    // back through `arg`.
    static void call(const char *kind, void *arg)
    {
        auto *s = static_cast<Seam *>(arg);
        if (s->fired || s->kind != kind)
            return;
        // Set before `fn` runs, because `fn` often takes a record of the same kind: evict() called
        // from an "evict" seam reaches the hook again. Set afterwards, that inner call would start
        // `fn` once more and recurse.
        s->fired = true;
        s->fn();
    }
    Seam(std::string k, std::function<void()> f) : kind(std::move(k)), fn(std::move(f))
    {
        // The hook keeps the address of this object, so a Seam must stay where it was built and
        // outlive the lock call it disturbs.
        hv_fbrec_set_hook(&Seam::call, this);
    }
    // Runs also when an ASSERT leaves the case early, so the hook does not keep pointing at a dead
    // Seam. It clears the hook instead of restoring an earlier one: use one Seam at a time.
    ~Seam() { hv_fbrec_set_hook(nullptr, nullptr); }
};

// Public: the rows of the case tables reach into it.
class FbrecTest : public McacheTest {
public:
    using McacheTest::env;
    using McacheTest::log;

    // Builds the tree that the cases share: the two special folders, P and q below the root, and F
    // below P with inode 12. P and F are given in capitals while the cases look for /p/f, so
    // lower-casing of names is exercised throughout.
    void SetUp() override
    {
        McacheTest::SetUp();
        root = env.rootfb();
        // The assignment yields the member itself, so the address passed is that of `oid`, already
        // filled. The next line does the same with `gid`.
        orphan = env.add(root, "orphanage", 3, 0, &(oid = local_id(3)));
        purg = env.add(root, "purgatory", 4, HV_FB_PURGATORY, &(gid = local_id(4)));
        // The context has to point at the buffers of this very cache. fresh() builds a new tree
        // for each case, so both pointers are set again here each time.
        hv_gctx->hvt_orphan_fb = orphan;
        hv_gctx->hvt_purge_fb = purg;
        p = env.add(root, "P", 10);
        q = env.add(root, "q", 11);
        f = env.add(p, "F", 12);
        // These are copies. When a case gives a folder a new id, `fid` still holds the old one,
        // which is what lets a test check that the old id is no longer found.
        pid = p->fb_fid;
        qid = q->fb_fid;
        fid = f->fb_fid;
    }

    // Renames a folder within its parent as a rename by id does.
    void rename_in_place(const cfs_id_t &folder, const cfs_id_t &parent, const char *name)
    {
        // The same parent is passed as source and destination, so the record covers one parent and
        // the folder. The seams call this from inside another lock attempt, so it must release
        // everything before it returns.
        hv_rename_lock_t lk;
        ASSERT_EQ(hv_rename_lock_byfid(&folder, &parent, &parent, name, 0, &lk, __FILE__, __LINE__),
                  0);
        // The folder leaves its path bucket before the name changes and is put back afterwards.
        // fb_pbkt is read anew for the insertion, so the folder goes to the bucket it names after
        // the rename and not to a remembered one.
        hv_fbremove_from_pbkt(lk.re_fb, lk.re_fb->fb_pbkt);
        ASSERT_EQ(hv_fbuf_rename_path(lk.re_fb, nullptr, name), 0);
        hv_fbadd2pbkt(lk.re_fb, lk.re_fb->fb_pbkt);
        hv_rename_unlock(&lk);
    }

    // Moves a folder to another parent under its own name.
    void move_to(const cfs_id_t &folder, const cfs_id_t &from, const cfs_id_t &to)
    {
        hv_rename_lock_t lk;
        hv_fbid_t snap;
        ASSERT_NE(hv_getfbid_byfid(&folder, &snap, 0x6), nullptr);
        // The last path component becomes the name: "/p/f" gives "f". It is copied out of the
        // snapshot before the record is taken.
        std::string name = strrchr(snap.fbi_path, '/') + 1;
        ASSERT_EQ(
            hv_rename_lock_byfid(&folder, &from, &to, name.c_str(), 0, &lk, __FILE__, __LINE__), 0);
        // Unlike rename_in_place, this touches no path bucket: the name stays the same and just
        // the parent changes. That is what the "moved elsewhere under its name" cases rely on.
        hv_fbuf_set_parent(lk.re_fb, lk.re_dpfb);
        // The child count moves with the folder while both parents are held, so the sum over the
        // two stays the same.
        lk.re_spfb->fb_nlink--;
        lk.re_dpfb->fb_nlink++;
        hv_rename_unlock(&lk);
    }

    // Gives a folder a new id as a push completion does, patching `shared`
    // (the caller-owned id) while the record is held.
    void new_id(cfs_id_t *shared, const cfs_id_t &parent, const cfs_id_t &to)
    {
        hv_pcfb_lock_t lk;
        // The lock call gets a private copy of the old id, because `shared` is overwritten below
        // while the record is still held.
        cfs_id_t cur = *shared;
        ASSERT_EQ(hv_pcfb_lock_byfids(&parent, &cur, &to, &lk, __FILE__, __LINE__), 0);
        hv_fbupdate_fid(&lk);
        // The folder's id and the caller's id change under one hold of the record. A caller that
        // reads its id again on a retry then finds the folder under the new id.
        hv_fid_store(shared, &to);
        hv_pcfb_unlock(&lk);
    }

    // Evicts a childless folder as the eviction does.
    int evict(const char *path)
    {
        hv_evict_lock_t ev;
        // On failure the code is handed on and nothing needs releasing here. On success the record
        // has the child and its parent locked.
        int rc = hv_evict_fbuf_lock(&ev, path, __FILE__, __LINE__);
        if (rc != 0)
            return rc;
        hv_fbuf_t *fb = ev.ev_cfb;
        // The folder is detached from its parent and taken out of the cache before its lock is
        // dropped, so nobody can look it up once it is unlocked and about to be freed.
        hv_fbuf_set_parent(fb, nullptr);
        hv_fbdel(fb);
        fb->fb_hflags = 0;
        ov_unlock(&fb->fb_lock);
        hv_free_fbuf(fb);
        // The child is already unlocked and freed, so the record must forget it before
        // hv_evict_fbuf_unlock runs. The parent is still held, which covers the count change
        // below.
        ev.ev_cfb = nullptr;
        ev.ev_pfb->fb_nlink--;
        hv_evict_fbuf_unlock(&ev, __FILE__, __LINE__);
        return 0;
    }

    // A fresh cache for the next case of a table; the log counted from here.
    void fresh()
    {
        // gtest calls SetUp before the test body and TearDown after it. Tearing down first and
        // setting up again keeps the calls paired however many cases a table has.
        TearDown();
        // gtest makes no new fixture object between table rows, so this state of the old cache has
        // to be reset by hand.
        stopped = false;
        SetUp();
        // Taken after SetUp, so lines logged while the cache is torn down and rebuilt do not count
        // towards the case.
        mark_ = log.text().size();
    }
    size_t since(const std::string &needle) const
    {
        // Counts from `mark_` to the end of the log. Without a call of fresh() the mark is 0 and
        // the whole log counts. The mark must not exceed the length of the text, or substr throws.
        return hvtest::count_of(log.text().substr(mark_), needle);
    }

    size_t mark_ = 0;
    hv_fbuf_t *root = nullptr, *orphan = nullptr, *purg = nullptr, *p = nullptr, *q = nullptr,
              *f = nullptr;
    // The ids as SetUp assigned them; they do not follow later id changes of the folders.
    cfs_id_t oid, gid, pid, qid, fid;
};

// ---- the record cases ------------------------------------------------------------------

struct RecordCase {
    const char *what;
    // Gets the fixture as an argument, since the table's lambdas capture nothing. An ASSERT in it
    // ends the lambda alone, so the loop over the table has to check for fatal failures itself.
    std::function<void(FbrecTest &)> run;
};

// Each row takes a record, checks which buffers and paths it reports, releases it and then proves
// with all_free that no lock is left behind. Failing calls are held to the same rule: after an
// error the caller has nothing to unlock.
TEST_F(FbrecTest, RecordCases)
{
    const RecordCase cases[] = {
        {"rename by id within one parent locks the parent once",
         [](FbrecTest &t) {
             hv_rename_lock_t lk;
             ASSERT_EQ(
                 hv_rename_lock_byfid(&t.fid, &t.pid, &t.pid, "G", 0, &lk, __FILE__, __LINE__), 0);
             EXPECT_EQ(lk.re_typ, HV_RENAME_FOLDER_BYFID);
             EXPECT_EQ(lk.re_fb, t.f);
             EXPECT_EQ(lk.re_spfb, t.p);
             EXPECT_EQ(lk.re_dpfb, t.p);
             // The record works out the destination path with the name already lower-cased, "G" to
             // "/p/g". The rename itself is not carried out here, so the folder is still /p/f
             // afterwards.
             EXPECT_STREQ(lk.re_dfbid.fbi_path, "/p/g");
             EXPECT_FALSE(fb_free(t.p));
             hv_rename_unlock(&lk);
             EXPECT_TRUE(all_free({t.p, t.f}));
         }},
        {"pair with the same id twice locks one buffer",
         [](FbrecTest &t) {
             hv_pair_lock_t lk;
             ASSERT_EQ(hv_pair_lock_byfid(&t.fid, &t.fid, &lk, __FILE__, __LINE__), 0);
             EXPECT_EQ(lk.pr_fb1, t.f);
             // The second slot stays null for a repeated id, so the unlock releases the buffer
             // once and not twice.
             EXPECT_EQ(lk.pr_fb2, nullptr);
             EXPECT_FALSE(fb_free(t.f));
             hv_pair_unlock(&lk);
             EXPECT_TRUE(all_free({t.f}));
         }},
        {"pair with one null id locks one buffer",
         [](FbrecTest &t) {
             // A null pointer and an all-zero id both mean "no folder". The slot follows the
             // argument's position: with the first id absent, the folder is in pr_fb2 and pr_fb1
             // is null.
             for (const cfs_id_t *none :
                  {(const cfs_id_t *)nullptr, (const cfs_id_t *)&hv_zero_id}) {
                 hv_pair_lock_t lk;
                 ASSERT_EQ(hv_pair_lock_byfid(none, &t.pid, &lk, __FILE__, __LINE__), 0);
                 EXPECT_EQ(lk.pr_fb1, nullptr);
                 EXPECT_EQ(lk.pr_fb2, t.p);
                 hv_pair_unlock(&lk);
                 ASSERT_EQ(hv_pair_lock_byfid(&t.pid, none, &lk, __FILE__, __LINE__), 0);
                 EXPECT_EQ(lk.pr_fb1, t.p);
                 EXPECT_EQ(lk.pr_fb2, nullptr);
                 hv_pair_unlock(&lk);
                 EXPECT_TRUE(all_free({t.p}));
             }
         }},
        {"pair of two folders in both orders",
         [](FbrecTest &t) {
             hv_pair_lock_t lk;
             // The slots follow the order of the arguments, so a caller can tell its two folders
             // apart whichever way round it names them.
             ASSERT_EQ(hv_pair_lock_byfid(&t.qid, &t.fid, &lk, __FILE__, __LINE__), 0);
             EXPECT_EQ(lk.pr_fb1, t.q);
             EXPECT_EQ(lk.pr_fb2, t.f);
             hv_pair_unlock(&lk);
             ASSERT_EQ(hv_pair_lock_byfid(&t.fid, &t.qid, &lk, __FILE__, __LINE__), 0);
             EXPECT_EQ(lk.pr_fb1, t.f);
             EXPECT_EQ(lk.pr_fb2, t.q);
             hv_pair_unlock(&lk);
             EXPECT_TRUE(all_free({t.q, t.f}));
         }},
        {"rename by id whose caller id becomes the cloud id mid-call",
         [](FbrecTest &t) {
             cfs_id_t caller = t.fid;
             const cfs_id_t cloud = cloud_id(1);
             // The seam patches `caller`, the very variable whose address the lock call holds. The
             // first attempt starts with the local id, the folder then becomes cloud_id(1), and
             // the retry reads the pointer again and succeeds.
             Seam seam("rename", [&] { t.new_id(&caller, t.pid, cloud); });
             hv_rename_lock_t lk;
             ASSERT_EQ(
                 hv_rename_lock_byfid(&caller, &t.pid, &t.qid, "f", 0, &lk, __FILE__, __LINE__), 0);
             EXPECT_TRUE(seam.fired);
             EXPECT_EQ(lk.re_fb, t.f);
             // Both the record's snapshot and the buffer must show the new id. A snapshot left
             // from the first attempt would still carry the local one.
             EXPECT_EQ(hv_cfs_id_compare(&lk.re_sfbid.fbi_info.fbin_fid, &cloud), 0);
             EXPECT_EQ(hv_cfs_id_compare(&t.f->fb_fid, &cloud), 0);
             EXPECT_EQ(lk.re_dpfb, t.q);
             hv_rename_unlock(&lk);
             EXPECT_EQ(t.since("RENAME Lock, FID(s) changed retrying..."), 1u);
             EXPECT_TRUE(all_free({t.p, t.q, t.f}));
         }},
        {"rename by path into a deleted parent",
         [](FbrecTest &t) {
             // The buffer exists but is marked as deleted by the user, and such a folder does not
             // qualify as a destination parent: the result is the same as for a missing one.
             t.env.add(t.root, "gone", 20, HV_FB_USER_DELETED);
             hv_rename_lock_t lk;
             EXPECT_EQ(hv_rename_lock_bypath("/p/f", "/gone/f", true, &lk, __FILE__, __LINE__),
                       ENOENT);
             EXPECT_EQ(t.since("Parent of folder [/gone/f] not found"), 1u);
             EXPECT_TRUE(all_free({t.p, t.f}));
         }},
        {"rename by path into the purgatory",
         [](FbrecTest &t) {
             hv_rename_lock_t lk;
             // A null destination path selects the purgatory. The folder's id text becomes its
             // name there, so folders of equal names from different places do not collide.
             ASSERT_EQ(hv_rename_lock_bypath("/p/f", nullptr, true, &lk, __FILE__, __LINE__), 0);
             EXPECT_EQ(lk.re_typ, HV_RENAME_FOLDER_BYPATH);
             EXPECT_EQ(lk.re_fb, t.f);
             EXPECT_EQ(lk.re_spfb, t.p);
             EXPECT_EQ(lk.re_dpfb, t.purg);
             EXPECT_EQ(std::string(lk.re_dfbid.fbi_path), "/purgatory/" + id_text(t.fid));
             hv_rename_unlock(&lk);
             EXPECT_TRUE(all_free({t.p, t.f, t.purg}));
         }},
        {"rename by path of a file locks only the parents",
         [](FbrecTest &t) {
             hv_rename_lock_t lk;
             // With `false` for the folder argument no child is looked up: /p/file names no folder
             // in the tree, yet the call succeeds with re_fb null and both parents locked.
             ASSERT_EQ(hv_rename_lock_bypath("/p/file", "/q/file", false, &lk, __FILE__, __LINE__),
                       0);
             EXPECT_EQ(lk.re_typ, HV_RENAME_FILE_BYPATH);
             EXPECT_EQ(lk.re_fb, nullptr);
             EXPECT_EQ(lk.re_spfb, t.p);
             EXPECT_EQ(lk.re_dpfb, t.q);
             EXPECT_TRUE(fb_free(t.f));
             hv_rename_unlock(&lk);
             EXPECT_TRUE(all_free({t.p, t.q}));
         }},
        {"rename by path of a folder moved elsewhere under its name meanwhile",
         [](FbrecTest &t) {
             // After the seam the folder is /q/f. Its name still matches the last component of the
             // path asked for, so comparing names alone would lock the wrong folder; the parent
             // must be compared too.
             Seam seam("rename", [&] { t.move_to(t.fid, t.pid, t.qid); });
             hv_rename_lock_t lk;
             EXPECT_EQ(hv_rename_lock_bypath("/p/f", "/p/g", true, &lk, __FILE__, __LINE__),
                       ENOENT);
             EXPECT_TRUE(seam.fired);
             EXPECT_EQ(t.since("Folder [/p/f] not found"), 1u);
             EXPECT_TRUE(all_free({t.p, t.q, t.f}));
         }},
        {"evict of a folder that vanished meanwhile",
         [](FbrecTest &t) {
             // The inner evict() reaches the "evict" hook as well, but `fired` is already set, so
             // it runs through. The outer call then continues with a folder that has been freed in
             // the meantime.
             Seam seam("evict", [&] { ASSERT_EQ(t.evict("/p/f"), 0); });
             hv_evict_lock_t ev;
             EXPECT_EQ(hv_evict_fbuf_lock(&ev, "/p/f", __FILE__, __LINE__), ENOENT);
             EXPECT_TRUE(seam.fired);
             // A failed call leaves both pointers of the record null, so no stale buffer can be
             // taken from it.
             EXPECT_EQ(ev.ev_cfb, nullptr);
             EXPECT_EQ(ev.ev_pfb, nullptr);
             EXPECT_EQ(t.since("fbuf for path "), 1u);
             EXPECT_EQ(t.since("WARNING "), 1u);
             EXPECT_TRUE(t.log.has("fbuf for path /p/f not found"));
             EXPECT_TRUE(all_free({t.p}));
             // P had one child. The inner evict lowered the count from 1 to 0, and the failed
             // outer call must not lower it again.
             EXPECT_EQ(t.p->fb_nlink, 0u);
         }},
        {"evict of a folder moved elsewhere under its name meanwhile",
         [](FbrecTest &t) {
             // The folder still exists, but as /q/f. Evicting /p/f must report it missing and not
             // remove the moved one.
             Seam seam("evict", [&] { t.move_to(t.fid, t.pid, t.qid); });
             hv_evict_lock_t ev;
             EXPECT_EQ(hv_evict_fbuf_lock(&ev, "/p/f", __FILE__, __LINE__), ENOENT);
             EXPECT_EQ(t.since("fbuf for path /p/f not found"), 1u);
             EXPECT_TRUE(all_free({t.p, t.q, t.f}));
         }},
        {"evict of the root",
         [](FbrecTest &t) {
             hv_evict_lock_t ev;
             // The root exists, yet it is refused with the same code as a missing folder, and
             // without leaving it locked.
             EXPECT_EQ(hv_evict_fbuf_lock(&ev, "/", __FILE__, __LINE__), ENOENT);
             EXPECT_TRUE(all_free({t.root}));
         }},
        {"mkdir under a parent that got a new id meanwhile",
         [](FbrecTest &t) {
             cfs_id_t parent = t.pid;
             const cfs_id_t cloud = cloud_id(2);
             // P's own parent is the root, hence hv_localroot_fid. The path /p/new stays valid
             // while P's id changes, so the call must end with the same buffer and a snapshot that
             // carries the cloud id.
             Seam seam("mkdir", [&] { t.new_id(&parent, hv_localroot_fid, cloud); });
             cfs_id_t nid = local_id(30);
             // Created without a parent; that is set further down, once the record holds the
             // parent.
             hv_fbuf_t *nfb =
                 hv_fbnew("New", &nid, nullptr, 30, 0, nullptr, nullptr, nullptr, HV_FB_LOCAL);
             ASSERT_NE(nfb, nullptr);
             hv_mkdir_lock_t lk;
             ASSERT_EQ(hv_mkdir_lock_bypath(nfb, "/p/new", &lk, __FILE__, __LINE__), 0);
             EXPECT_TRUE(seam.fired);
             EXPECT_EQ(lk.mkd_pfb, t.p);
             EXPECT_EQ(hv_cfs_id_compare(&lk.mkd_pfbid.fbi_info.fbin_fid, &cloud), 0);
             EXPECT_EQ(lk.mkd_nfb, nfb);
             // Link to the parent, insert, count the child, then unlock: this order lets others
             // see the new folder when it is complete.
             hv_fbuf_set_parent(nfb, lk.mkd_pfb);
             hv_fbadd(nfb, "/p/new", true);
             lk.mkd_pfb->fb_nlink++;
             hv_mkdir_unlock(&lk);
             hv_fbuf_t *got = hv_getfb_bypath("/p/new", __FILE__, __LINE__);
             EXPECT_EQ(got, nfb);
             // The lookup by path hands out the buffer in a held state, so it has to be given back
             // before all_free can succeed.
             if (got)
                 hv_putfb(got, __FILE__, __LINE__);
             EXPECT_TRUE(all_free({t.p, nfb}));
         }},
        {"mkdir under a missing parent",
         [](FbrecTest &t) {
             cfs_id_t nid = local_id(31);
             hv_fbuf_t *nfb = hv_fbnew("x", &nid, nullptr, 31, 0, nullptr, nullptr, nullptr, 0);
             hv_mkdir_lock_t lk;
             EXPECT_EQ(hv_mkdir_lock_bypath(nfb, "/nowhere/x", &lk, __FILE__, __LINE__), ENOENT);
             EXPECT_EQ(t.since("Parent of [/nowhere/x] not found"), 1u);
             // After the failure the new buffer is unlocked and still belongs to the caller, who
             // frees it.
             EXPECT_TRUE(fb_free(nfb));
             hv_free_fbuf(nfb);
         }},
        {"replace moves a folder to a new id with a purgatory entry for the old",
         [](FbrecTest &t) {
             const cfs_id_t nid = cloud_id(3);
             // The purgatory entry carries the old id as its id and, as text, as its name. It is
             // made before the lock call and handed in.
             hv_fbuf_t *purged = hv_fbnew(id_text(t.fid).c_str(), &t.fid, t.purg, 40, 0, nullptr,
                                          nullptr, nullptr, HV_FB_PURGATORY);
             hv_replace_lock_t lk;
             ASSERT_EQ(hv_replace_lock_byfid(&t.fid, &nid, purged, &lk, __FILE__, __LINE__), 0);
             EXPECT_EQ(lk.rp_curfb, t.f);
             EXPECT_EQ(lk.rp_spfb, t.p);
             EXPECT_EQ(lk.rp_dpfb, t.purg);
             EXPECT_EQ(lk.rp_purgedfb, purged);
             EXPECT_EQ(purged->fb_hflags, HV_FB_PURGATORY);
             EXPECT_EQ(std::string(lk.rp_dfbid.fbi_path), "/purgatory/" + id_text(t.fid));
             // Three paths describe the replacement: the old content goes to /purgatory/ plus the
             // old id, the name built from the new id sits beside the folder in /p, and the final
             // place is again /p/f.
             EXPECT_EQ(std::string(lk.rp_renfbid.fbi_path), "/p/" + id_text(nid));
             EXPECT_STREQ(lk.rp_newfbid.fbi_path, "/p/f");
             hv_replace_unlock(&lk);
             EXPECT_TRUE(all_free({t.p, t.f, t.purg}));
             EXPECT_TRUE(fb_free(purged));
             // Taking and releasing the record does not insert the entry, so the test still owns
             // it and frees it directly.
             hv_free_fbuf(purged);
         }},
        {"missing folders are reported by name and id",
         [](FbrecTest &t) {
             const cfs_id_t none = local_id(999);
             hv_pcfb_lock_t pc;
             // The missing id is put in a different role in each call: parent, child, merge
             // partner, destination parent and member of a pair. The message must name the role.
             EXPECT_EQ(hv_pcfb_lock_byfids(&none, &t.fid, &none, &pc, __FILE__, __LINE__), ENOENT);
             EXPECT_EQ(hv_pcfb_lock_byfids(&t.pid, &none, &none, &pc, __FILE__, __LINE__), ENOENT);
             hv_cdm_lock_t cdm;
             EXPECT_EQ(hv_cdmerge_lock_byfids(&t.pid, &t.fid, &none, &cdm, __FILE__, __LINE__),
                       ENOENT);
             hv_rename_lock_t re;
             EXPECT_EQ(hv_rename_lock_byfid(&t.fid, &t.pid, &none, "x", 0, &re, __FILE__, __LINE__),
                       ENOENT);
             hv_pair_lock_t pr;
             EXPECT_EQ(hv_pair_lock_byfid(&t.fid, &none, &pr, __FILE__, __LINE__), ENOENT);
             const std::string n = id_text(none);
             EXPECT_EQ(t.since("Parent folder [" + n + "] not found"), 1u);
             EXPECT_EQ(t.since("Child folder [" + n + "] not found"), 1u);
             EXPECT_EQ(t.since("Child folder - source of merge, [" + n + "] not found"), 1u);
             // The search is case-sensitive, so "Folder [" does not match inside "Parent folder ["
             // or "Child folder [". The one hit comes from the rename.
             EXPECT_EQ(t.since("Folder [" + n + "] not found"), 1u);
             // Five calls fail but four lines are expected, one each from the two pcfb calls, the
             // merge and the rename.
             EXPECT_EQ(t.since("ERR:002"), 4u) << "the pair lock logs nothing";
             EXPECT_TRUE(all_free({t.p, t.f}));
         }},
    };
    for (const RecordCase &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        c.run(*this);
        // The ASSERTs inside a row only leave its lambda. Without this check the next row would
        // start on top of a failed one that may still hold locks.
        if (HasFatalFailure())
            return;
    }
}

// A folder renamed between an attempt's snapshots and its bucket locks: the
// kind's path/inode line once, then the lock succeeds on the renamed folder.
TEST_F(FbrecTest, FolderRenamedBetweenSnapshotsAndBuckets)
{
    struct Kind {
        const char *kind, *line;
        // Releases its record before returning, since the loop checks with all_free right
        // afterwards. The buffers are compared inside, while the record is held.
        std::function<int(FbrecTest &)> lock;  // locks and unlocks; the result
    } kinds[] = {
        {"pcfb", "PCFB Lock, path/inode changed retrying...",
         [](FbrecTest &t) {
             hv_pcfb_lock_t lk;
             cfs_id_t to = cloud_id(5);
             int rc = hv_pcfb_lock_byfids(&t.pid, &t.fid, &to, &lk, __FILE__, __LINE__);
             if (rc == 0) {
                 EXPECT_EQ(lk.pcfb_cfbuf, t.f);
                 // The path must come from the second attempt's snapshot; the first attempt still
                 // saw /p/f.
                 EXPECT_STREQ(lk.pcfb_ccfbid.fbi_path, "/p/renamed");
                 hv_pcfb_unlock(&lk);
             }
             return rc;
         }},
        {"pcfb", "PCFB Lock, path/inode changed retrying...",
         [](FbrecTest &t) {
             hv_pcfb_lock_t lk;
             int rc = hv_pcfb_lock_byinodes(&t.pid, &t.fid, 77, &lk, __FILE__, __LINE__);
             if (rc == 0) {
                 EXPECT_EQ(lk.pcfb_cfbuf, t.f);
                 // The record's snapshot of the child already carries the inode it is about to
                 // get, 77, while the buffer itself still has 12.
                 EXPECT_EQ(lk.pcfb_ccfbid.fbi_info.fbin_inode, 77u);
                 hv_pcfb_unlock(&lk);
             }
             return rc;
         }},
        {"cdmerge", "CDMERGE Lock, path/inode changed retrying...",
         [](FbrecTest &t) {
             // The merge needs two children of P, so a sibling is added here, before the lock call
             // fires the seam.
             hv_fbuf_t *g = t.env.add(t.p, "g", 13);
             hv_cdm_lock_t lk;
             int rc = hv_cdmerge_lock_byfids(&t.pid, &g->fb_fid, &t.fid, &lk, __FILE__, __LINE__);
             if (rc == 0) {
                 EXPECT_EQ(lk.cdm_pfbuf, t.p);
                 EXPECT_EQ(lk.cdm_ocfbuf, g);
                 EXPECT_EQ(lk.cdm_ncfbuf, t.f);
                 hv_cdmerge_unlock(&lk);
             }
             return rc;
         }},
        {"rename", "RENAME Lock, Path/inode changed retrying...",
         [](FbrecTest &t) {
             hv_rename_lock_t lk;
             int rc = hv_rename_lock_byfid(&t.fid, &t.pid, &t.qid, "h", 0, &lk, __FILE__, __LINE__);
             if (rc == 0) {
                 EXPECT_EQ(lk.re_fb, t.f);
                 EXPECT_STREQ(lk.re_sfbid.fbi_path, "/p/renamed");
                 hv_rename_unlock(&lk);
             }
             return rc;
         }},
        {"replace", "REPLACE Lock, Path/inode changed retrying...",
         [](FbrecTest &t) {
             hv_fbuf_t *purged = hv_fbnew(id_text(t.fid).c_str(), &t.fid, t.purg, 41, 0, nullptr,
                                          nullptr, nullptr, HV_FB_PURGATORY);
             hv_replace_lock_t lk;
             cfs_id_t to = cloud_id(6);
             int rc = hv_replace_lock_byfid(&t.fid, &to, purged, &lk, __FILE__, __LINE__);
             if (rc == 0) {
                 EXPECT_EQ(lk.rp_curfb, t.f);
                 hv_replace_unlock(&lk);
             }
             // Freed on success and on failure alike, because the record never takes the entry
             // over.
             hv_free_fbuf(purged);
             return rc;
         }},
        {"pair", "PAIR Lock, Path/inode changed retrying...",
         [](FbrecTest &t) {
             hv_pair_lock_t lk;
             // Just the second folder is renamed; a change to either member has to restart the
             // attempt for both.
             int rc = hv_pair_lock_byfid(&t.qid, &t.fid, &lk, __FILE__, __LINE__);
             if (rc == 0) {
                 EXPECT_EQ(lk.pr_fb2, t.f);
                 hv_pair_unlock(&lk);
             }
             return rc;
         }},
    };
    // The rename is meant to move the folder to another path bucket. If both names had the same
    // hash, the bucket would not change and the rows would test less than they claim.
    ASSERT_NE(hv_dentry_hash("f"), hv_dentry_hash("renamed"));
    for (auto &k : kinds) {
        SCOPED_TRACE(k.line);
        fresh();
        // Must come after fresh(), so that the seam acts on the new tree. It goes out of scope at
        // the end of the row, which removes the hook before the next teardown. In the "rename" row
        // the inner rename passes the hook unhindered because the seam has fired.
        Seam seam(k.kind, [&] { rename_in_place(fid, pid, "Renamed"); });
        EXPECT_EQ(k.lock(*this), 0);
        EXPECT_TRUE(seam.fired);
        EXPECT_EQ(since(k.line), 1u);
        EXPECT_TRUE(all_free({p, q, f}));
    }
}

TEST_F(FbrecTest, RenameByIdRefusesNamesAndPathsThatDoNotFit)
{
    hv_rename_lock_t lk;
    // 245 bytes lower-cased fit the name buffer, 246 do not.
    std::string fits(HV_RENAME_NAMESZ - 1, 'N'), over(HV_RENAME_NAMESZ, 'N');
    // The longest name that is accepted, 245 bytes. All its letters are ASCII, so lower-casing
    // leaves the length as it is.
    ASSERT_EQ(hv_rename_lock_byfid(&fid, &pid, &qid, fits.c_str(), 0, &lk, __FILE__, __LINE__), 0);
    EXPECT_EQ(std::string(lk.re_dfbid.fbi_path), "/q/" + std::string(fits.size(), 'n'));
    hv_rename_unlock(&lk);
    // A capital dotted I grows from two bytes to three when lower-cased.
    std::string grows;
    // 100 letters are 200 bytes as given and 300 when lower-cased. A check of the original length
    // would let them pass, so the limit has to apply to the converted name.
    for (int i = 0; i < 100; i++)
        grows += "\xC4\xB0";
    for (const std::string &name : {over, grows}) {
        EXPECT_EQ(hv_rename_lock_byfid(&fid, &pid, &qid, name.c_str(), 0, &lk, __FILE__, __LINE__),
                  ENAMETOOLONG);
        EXPECT_TRUE(all_free({p, q, f}));
    }
    // One line each for `over` and `grows`.
    EXPECT_EQ(log.count("New name exceeding 246 bytes when lower-cased."), 2u);

    // A destination 4820 bytes deep: with a 200-byte name the path passes 4999.
    hv_fbuf_t *deep = q;
    // Levels 0 to 9 add 240 bytes each with their slash, levels 10 to 19 add 241. Each component
    // stays within the name limit, so it is the total that fails: with "/q" in front and a slash
    // and 200 bytes behind, the path reaches 5013 bytes.
    for (int i = 0; i < 20; i++)
        deep = env.add(deep, (std::to_string(i) + std::string(238, 'd')).c_str(), 100 + i);
    cfs_id_t deepid = deep->fb_fid;
    EXPECT_EQ(hv_rename_lock_byfid(&fid, &pid, &deepid, std::string(200, 'x').c_str(), 0, &lk,
                                   __FILE__, __LINE__),
              ENAMETOOLONG);
    EXPECT_EQ(log.count("Truncating the path exceeding 5000 bytes. /q/0ddd"), 1u);
    EXPECT_TRUE(all_free({p, q, f, deep}));
}

// ---- insertion and identity changes ----------------------------------------------------

using FbrecDeathTest = FbrecTest;

// Folders marked as orphaned or deleted still occupy their id. Inserting a second folder with that
// id must stop the process, even though the new path is free.
TEST_F(FbrecDeathTest, AddingAnIdOfAnOrphanedOrDeletedFolderDies)
{
    hv_fbuf_t *orph = env.add(orphan, "o1", 50, HV_FB_ORPHANED);
    hv_fbuf_t *del = env.add(q, "d1", 51, HV_FB_USER_DELETED);
    for (hv_fbuf_t *twin : {orph, del}) {
        cfs_id_t same = twin->fb_fid;
        // The statement runs in a child process, so the half-made folder and the held record
        // vanish with it and the second twin meets an unchanged cache. The log is sent to stderr
        // because that is where the death test looks for the message.
        EXPECT_DEATH(
            {
                ov_logfp = stderr;
                hv_fbuf_t *nfb =
                    hv_fbnew("dup", &same, nullptr, 60, 0, nullptr, nullptr, nullptr, 0);
                hv_mkdir_lock_t lk;
                if (hv_mkdir_lock_bypath(nfb, "/p/dup", &lk, __FILE__, __LINE__) == 0) {
                    hv_fbuf_set_parent(nfb, lk.mkd_pfb);
                    hv_fbadd(nfb, "/p/dup", true);
                }
            },
            "fbuf /p/dup already exist in fid hash");
    }
}

TEST_F(FbrecDeathTest, CommitAfterStartUpDies)
{
    cfs_id_t id = local_id(70);
    hv_fbuf_t *nfb = hv_fbnew("late", &id, root, 70, 0, nullptr, nullptr, nullptr, 0);
    // hv_fbcommit is allowed during start-up only. hv_inited is set in the child process, so the
    // test's own process keeps its value and can free the buffer below.
    EXPECT_DEATH(
        {
            hv_inited = 1;
            hv_fbcommit(nfb, "/late");
        },
        "Assertion failed: \\(hv_inited == 0\\)");
    hv_free_fbuf(nfb);
}

// Adds a new folder under `parent` through the mkdir record.
hv_fbuf_t *add_new(const char *path, const char *name, const cfs_id_t &id, ov_u64 inode,
                   ov_u32 flags = 0)
{
    // On success the cache holds the folder and the returned pointer is just for comparison. On
    // failure the buffer is freed and null is returned, so callers have nothing to clean up.
    hv_fbuf_t *nfb = hv_fbnew(name, &id, nullptr, inode, 0, nullptr, nullptr, nullptr, flags);
    hv_mkdir_lock_t lk;
    if (hv_mkdir_lock_bypath(nfb, path, &lk, __FILE__, __LINE__) != 0) {
        hv_free_fbuf(nfb);
        return nullptr;
    }
    hv_fbuf_set_parent(nfb, lk.mkd_pfb);
    hv_fbadd(nfb, path, true);
    lk.mkd_pfb->fb_nlink++;
    hv_mkdir_unlock(&lk);
    return nfb;
}

// A pseudo folder may share its id or its path with a real one. Both insertions succeed here,
// where an orphaned or deleted twin would end the process, and lookups must then return the real
// folder.
TEST_F(FbrecTest, PseudoFoldersDoNotCountAsDuplicates)
{
    cfs_id_t sid = cloud_id(8);
    hv_fbuf_t *pseudo = env.add(p, "ghost", 0, HV_FB_PSEUDO, &sid);
    ASSERT_NE(pseudo, nullptr);
    // The pseudo folder's id at another path, and its path with another id.
    EXPECT_NE(add_new("/q/ghost2", "ghost2", sid, 80), nullptr);
    EXPECT_NE(add_new("/p/ghost", "ghost", local_id(81), 81), nullptr);
    hv_fbid_t snap;
    ASSERT_NE(hv_getfbid_byfid(&sid, &snap, 0), nullptr);
    // The pseudo folder has the same id at /p/ghost, so this path shows which of the two was
    // found. In the same way inode 81, and not 0, tells the real folder apart in the lookup by
    // path.
    EXPECT_STREQ(snap.fbi_path, "/q/ghost2");
    ASSERT_NE(hv_getfbid_bypath("/p/ghost", &snap, 0), nullptr);
    EXPECT_EQ(snap.fbi_info.fbin_inode, 81u);
}

// Whether fb is on the chain of bucket b of the given links.
bool on_chain(hv_fbkt_t *b, hv_fbuf_t *fb, hv_fbuf_t *hv_fbuf_t::*next)
{
    // The chain is a ring through a head node that is no folder: the walk starts behind the head
    // and ends when it comes back to it. `next` picks which of a buffer's links to follow, so it
    // must fit the kind of bucket. No lock is taken.
    hv_fbuf_t *head = hv_fbkt_node(b);
    for (hv_fbuf_t *cur = head->*next; cur != head; cur = cur->*next)
        if (cur == fb)
            return true;
    return false;
}

TEST_F(FbrecTest, IdAndInodeChanges)
{
    // Both buckets are remembered before the change. The checks below then show that a new id
    // moves the folder between id buckets alone and leaves its path and inode chains as they were.
    hv_path_bkt_t *pb = f->fb_pbkt;
    hv_inode_bkt_t *ib = hv_inode_hash(f->fb_inode);
    const cfs_id_t to = cloud_id(9);
    hv_pcfb_lock_t lk;
    ASSERT_EQ(hv_pcfb_lock_byfids(&pid, &fid, &to, &lk, __FILE__, __LINE__), 0);
    hv_fbupdate_fid(&lk);
    hv_pcfb_unlock(&lk);
    hv_fbid_t snap;
    EXPECT_EQ(hv_getfbid_byfid(&fid, &snap, 0x6), nullptr);
    ASSERT_NE(hv_getfbid_byfid(&to, &snap, 0), nullptr);
    EXPECT_STREQ(snap.fbi_path, "/p/f");
    EXPECT_TRUE(on_chain(pb, f, &hv_fbuf_t::hv_pnext));
    EXPECT_TRUE(on_chain(ib, f, &hv_fbuf_t::hv_inext));
    EXPECT_TRUE(on_chain(hv_fid_hash(&to), f, &hv_fbuf_t::hv_fnext));
    EXPECT_FALSE(on_chain(hv_fid_hash(&fid), f, &hv_fbuf_t::hv_fnext));
    EXPECT_TRUE(f->fb_flags & HV_FB_FID_REPLACED);

    // The folder must now be named by its new id, `to`. Its inode goes from 12 to 16396, after
    // which the old number finds nothing and the path is unchanged.
    ASSERT_EQ(hv_pcfb_lock_byinodes(&pid, &to, 12 + 16384, &lk, __FILE__, __LINE__), 0);
    hv_fbupdate_inode(&lk);
    hv_pcfb_unlock(&lk);
    EXPECT_EQ(hv_getfbid_byinode(12, &snap, 0), nullptr);
    ASSERT_NE(hv_getfbid_byinode(12 + 16384, &snap, 0), nullptr);
    EXPECT_STREQ(snap.fbi_path, "/p/f");
    EXPECT_TRUE(on_chain(pb, f, &hv_fbuf_t::hv_pnext));
    EXPECT_TRUE(all_free({p, f}));
}

TEST_F(FbrecTest, RootIdChangeSetsNoReplacedFlag)
{
    const cfs_id_t cloudroot = cloud_id(10);
    // The root has no parent for a pcfb record to lock, so its id is changed by a call of its own
    // that takes the old and the new id.
    hv_fbupdate_rootfid(&hv_localroot_fid, &cloudroot);
    hv_fbid_t snap;
    EXPECT_EQ(hv_getfbid_byfid(&hv_localroot_fid, &snap, 0x6), nullptr);
    ASSERT_NE(hv_getfbid_byfid(&cloudroot, &snap, 0), nullptr);
    EXPECT_STREQ(snap.fbi_path, "/");
    EXPECT_EQ(root->fb_flags & HV_FB_FID_REPLACED, 0u);
    // The tree below still hangs from it.
    ASSERT_NE(hv_getpfbid_byfid(&pid, &snap, 0), nullptr);
    EXPECT_EQ(hv_cfs_id_compare(&snap.fbi_info.fbin_fid, &cloudroot), 0);
}

TEST_F(FbrecTest, CommitAndDelete)
{
    cfs_id_t id = local_id(90);
    // Here the parent is given at creation and no record is taken, unlike in add_new: this is the
    // start-up way of inserting a folder.
    hv_fbuf_t *nfb = hv_fbnew("Boot", &id, q, 90, 0, nullptr, nullptr, nullptr, 0);
    hv_fbcommit(nfb, "/q/boot");
    EXPECT_EQ(nfb->fb_parent, q) << "the parent is put back";
    EXPECT_EQ(nfb->fb_hflags, 0u);
    hv_fbid_t snap;
    ASSERT_NE(hv_getfbid_byinode(90, &snap, 0), nullptr);
    EXPECT_STREQ(snap.fbi_path, "/q/boot");
    // The commit leaves the parent's count alone, so the test raises it from 0 to 1. evict()
    // lowers it again, which gives the 0 checked at the end.
    q->fb_nlink++;
    EXPECT_TRUE(all_free({q, nfb}));

    EXPECT_EQ(evict("/q/boot"), 0);
    // The folder has to be gone from all three indexes: id, path and inode.
    EXPECT_EQ(hv_getfbid_byfid(&id, &snap, 0x6), nullptr);
    EXPECT_EQ(hv_getfbid_bypath("/q/boot", &snap, 0), nullptr);
    EXPECT_EQ(hv_getfbid_byinode(90, &snap, 0x6), nullptr);
    EXPECT_EQ(q->fb_nlink, 0u);
}

// ---- stat and the ff mark --------------------------------------------------------------

TEST_F(FbrecTest, DirectoryStat)
{
    ov_timespec cm{1000, 5}, at{2000, 6};
    cfs_id_t lid;
    // The low half is chosen so that its lower 32 bits, 0x11223344, can be recognised in st_rdev
    // of the local folder.
    hv_cfs_id_fill(&lid, HV_LOCAL_ID_MARK, 0xAABBCCDD11223344ULL);
    // No modification time is passed, so the local folder is expected to report {0, 0}.
    hv_fbuf_t *local = hv_fbnew("l", &lid, p, 95, 1, nullptr, nullptr, &at, HV_FB_LOCAL);
    hv_fbuf_t *cloud = hv_fbnew("c", &qid, p, 96, 8192, nullptr, &cm, &at, 0);
    // A null `rid` means no root id is given. In the second row the folder's id equals the root
    // id, which yields inode number 2. Sizes are rounded up to 4096 for st_blocks: 1 gives 4096,
    // and 8192 stays 8192.
    struct Case {
        const char *what;
        hv_fbuf_t *fb;
        const cfs_id_t *rid;
        ov_u64 blocks, ino, size;
        ov_u32 rdev;
        ov_timespec mtim;
    } cases[] = {
        {"local, size 1", local, nullptr, 4096, hv_id2ino_v2(&lid, nullptr), 1, 0x11223344, {0, 0}},
        {"cloud, its id the root's", cloud, &qid, 8192, 2, 8192, 0x5a5a, cm},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ov_statx_t st;
        memset(&st, 0, sizeof(st));
        // Preset to recognisable values, so the test can tell which fields the call leaves alone:
        // st_btim in both rows and st_rdev for the cloud folder.
        st.st_rdev = 0x5a5a;
        st.st_btim = {7, 7};
        ov_lock(&c.fb->fb_lock);
        hv_fb2stat(c.rid, &st, c.fb);
        ov_unlock(&c.fb->fb_lock);
        // 16895 is octal 040777, the directory type (16384) plus all nine permission bits (511).
        EXPECT_EQ(st.st_mode, 16895);
        EXPECT_EQ(st.st_blksize, 4096u);
        EXPECT_EQ(st.st_nlink, 2u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0xfffeu);
        EXPECT_EQ(st.st_dev, 0x43000000u);
        EXPECT_EQ(st.st_blocks, c.blocks);
        EXPECT_EQ(st.st_ino, c.ino);
        EXPECT_EQ(st.st_size, c.size);
        EXPECT_EQ(st.st_rdev, c.rdev);
        EXPECT_EQ(st.st_mtim.tv_sec, c.mtim.tv_sec);
        // Seconds are checked on one field and nanoseconds on the other; both st_mtim and st_ctim
        // come from the folder's one modification time.
        EXPECT_EQ(st.st_ctim.tv_nsec, c.mtim.tv_nsec);
        EXPECT_EQ(st.st_atim.tv_sec, 2000);
        EXPECT_EQ(st.st_btim.tv_sec, 7) << "left as the caller set it";
    }
    // Neither folder was ever inserted, so they are freed without a record or hv_fbdel.
    hv_free_fbuf(local);
    hv_free_fbuf(cloud);
}

TEST_F(FbrecTest, FfMark)
{
    const ov_s32 saved = ov_debug;
    // ov_debug is global, so the old level is saved and put back before the test ends. The log
    // count below is taken from calls made at this level.
    ov_debug = 3;
    EXPECT_EQ(hv_set_ff("/p/f", 7), 0);
    EXPECT_TRUE(hv_check_ff("/p/f", 7));
    EXPECT_FALSE(hv_check_ff("/p/f", 8));
    EXPECT_FALSE(hv_check_ff("/p", 7)) << "marks one folder";
    EXPECT_EQ(hv_set_ff("/p/none", 7), ENOENT);
    EXPECT_FALSE(hv_check_ff("/p/none", 7));
    ov_debug = saved;
    // Setting and checking the mark on /p/none log one line each. A check that fails for an
    // existing folder, such as /p, adds none.
    EXPECT_EQ(log.count("Could not find fbuf for /p/none"), 2u);
    EXPECT_TRUE(all_free({p, f}));
}

}  // namespace
