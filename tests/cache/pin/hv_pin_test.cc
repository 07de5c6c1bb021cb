// Pin records, the job table, sessions and walks, on a store under tmpfs with
// the cloud test server behind the test host.
//
// Sessions are driven here in the order the call interface's pin request
// drives them (request() below): make sure each folder is cached, take the
// hold, compare the etag, build or merge the list, set and begin, release.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "hv_datastat.h"
#include "hv_jwrite.h"
#include "hv_nsapi.h"
#include "hv_pin_env.h"
#include "hv_tunables.h"
#include "ov_tpool_int.h"
#include "ov_utf8.h"

namespace {

using namespace hvpintest;

// A user-log object carrying only the youngest id the pin marks read.
struct FakeLog {
    // The object goes into the first log slot only after its locks are ready, since the engine can
    // reach it from then on.
    FakeLog() NO_THREAD_SAFETY_ANALYSIS
    {
        j = new hv_journal_t{};
        ov_init_lock(&j->joe_txlk);
        ov_init_lock(&j->joe_curlk);
        ov_init_lock(&j->joe_actlk);
        hv_gctx->hvt_logs[0] = j;
    }
    ~FakeLog()
    {
        // The slot is emptied before the locks and the object go. A test holds this as a local, so
        // it is gone before the fixture tears the engine down.
        hv_gctx->hvt_logs[0] = nullptr;
        ov_deinit_lock(&j->joe_txlk);
        ov_deinit_lock(&j->joe_curlk);
        ov_deinit_lock(&j->joe_actlk);
        delete j;
    }
    void set(ov_u64 y) NO_THREAD_SAFETY_ANALYSIS
    {
        // The id is changed under joe_curlk, so a mark taken at the same time sees either the old
        // value or the new one.
        ov::LockGuard g(&j->joe_curlk);
        j->joe_yjid = y;
    }
    hv_journal_t *j;
};

class PinRecordTest : public PinTest {};

// Reads the record from the directory itself and not from the buffer, so it shows what was really
// stored. A failed read fails the test and gives a zeroed record.
hv_pinxattr_t stored(const std::string &dir, bool *payload = nullptr)
{
    hv_pinxattr_t x{};
    EXPECT_EQ(hvtest::ReadPinRecord(dir, &x, payload), 0) << dir;
    return x;
}

TEST_F(PinRecordTest, MarksCarryTheYoungestIdAndALaterSessionKeepsTheOldEndUntilDone)
{
    FakeLog ulog;
    ulog.set(42);
    const cfs_id_t id = mkid(0x77, 1);
    hv_fbuf_t *fb = add(root, "pinned", 10, 0, &id);
    ASSERT_NE(fb, nullptr);
    hv_pinxattr_t *rec = hv_pin_alloc_xattr(true);
    ASSERT_NE(rec->pin_rdata, nullptr);
    ASSERT_EQ(hv_pin_make_pattern(&rec->pin_rdata->pr_criteria.pc_ipatlist.ppl_list[0], ".txt"), 0);
    // The pattern is written into slot 0 first; it takes part only once the length says there is
    // one.
    rec->pin_rdata->pr_criteria.pc_ipatlist.ppl_len = 1;
    {
        // Both marks are made with the folder's lock held by the caller, here and in the tests
        // below.
        ov::LockGuard g(&fb->fb_lock);
        ASSERT_EQ(hv_pin_mark_begin_postorder(fb, rec, "/pinned", 501, 3, 0x101, HV_PIN_MAGIC_ROOT),
                  0);
    }
    // After a successful begin the record belongs to the buffer, so the test does not free it.
    EXPECT_EQ(fb->fb_pinxattr, rec);
    bool payload = false;
    hv_pinxattr_t x = stored(md("/pinned"), &payload);
    EXPECT_TRUE(payload);
    EXPECT_EQ(x.pin_xhdr.xa_ver, 1u);
    EXPECT_EQ(x.pin_magic, HV_PIN_MAGIC_ROOT);
    EXPECT_EQ(x.pin_userid, 501u);
    // 0x101 was passed and 1 is read back, so the higher bit does not end up in the stored type.
    EXPECT_EQ(x.pin_type, 1u);
    EXPECT_EQ(x.pin_pseq, 3u);
    EXPECT_EQ(x.pin_begin.vt_txid, 42u);
    EXPECT_GT(x.pin_begin.vt_ts.tv_sec, 0);
    // A zero end id beside a filled begin mark is a walk that has started and not finished.
    EXPECT_EQ(x.pin_end.vt_txid, 0u);
    hv_pin_validate_xattr(fb);

    ulog.set(50);
    hv_pwstat_t st{};
    // Four different numbers, so two counters swapped on the way to the record would show.
    hv_pws_add(st.pws_nfile, 4);
    hv_pws_add(st.pws_datasz, 400);
    hv_pws_add(st.pws_fnfile, 1);
    hv_pws_add(st.pws_fdatasz, 9);
    {
        ov::LockGuard g(&fb->fb_lock);
        ASSERT_EQ(hv_pin_mark_end_postorder(fb, "/pinned", 3, &st), 0);
    }
    x = stored(md("/pinned"));
    EXPECT_EQ(x.pin_end.vt_txid, 50u);
    // Read back through the engine: payload with criteria and statistics.
    hv_pinxattr_t *back = hv_pin_alloc_xattr(true);
    ASSERT_EQ(hv_pin_get_xattr("/pinned", back), 0);
    EXPECT_EQ(back->pin_rdata->pr_stat.ps_nfiles, 4u);
    EXPECT_EQ(back->pin_rdata->pr_stat.ps_datasz, 400u);
    EXPECT_EQ(back->pin_rdata->pr_stat.ps_fnfiles, 1u);
    EXPECT_EQ(back->pin_rdata->pr_stat.ps_fdatasz, 9u);
    EXPECT_STREQ(back->pin_rdata->pr_criteria.pc_ipatlist.ppl_list[0].ppat_reg, ".txt");
    hv_pin_free_xattr(back);

    // A later session: the begin mark moves at once, the end mark stays.
    ulog.set(60);
    {
        ov::LockGuard g(&fb->fb_lock);
        // The buffer's own record is passed back in: the later session changes it in place and
        // does not bring a new one.
        ASSERT_EQ(hv_pin_mark_begin_postorder(fb, fb->fb_pinxattr, "/pinned", 501, 4, 1,
                                              HV_PIN_MAGIC_ROOT),
                  0);
    }
    x = stored(md("/pinned"));
    EXPECT_EQ(x.pin_pseq, 4u);
    EXPECT_EQ(x.pin_begin.vt_txid, 60u);
    // The end id 50 is below the begin id 60, which shows that session 4 is still open while
    // session 3's finish is kept.
    EXPECT_EQ(x.pin_end.vt_txid, 50u);
    ulog.set(70);
    {
        ov::LockGuard g(&fb->fb_lock);
        // The end mark also works without statistics.
        ASSERT_EQ(hv_pin_mark_end_postorder(fb, "/pinned", 4, nullptr), 0);
    }
    EXPECT_EQ(stored(md("/pinned")).pin_end.vt_txid, 70u);
}

TEST_F(PinRecordTest, NonRootRecordStoresNoPayloadAndAMissingRecordReads93)
{
    const cfs_id_t id = mkid(0x77, 2);
    hv_fbuf_t *fb = add(root, "below", 11, 0, &id);
    hv_pinxattr_t *rec = hv_pin_alloc_xattr(false);
    EXPECT_EQ(rec->pin_rdata, nullptr);
    {
        ov::LockGuard g(&fb->fb_lock);
        ASSERT_EQ(hv_pin_mark_begin_postorder(fb, rec, "/below", 7, 3, 1, HV_PIN_MAGIC_INNO), 0);
    }
    // Starts true so that the false below must come from the read.
    bool payload = true;
    EXPECT_EQ(stored(md("/below"), &payload).pin_magic, HV_PIN_MAGIC_INNO);
    EXPECT_FALSE(payload);

    hv_pinxattr_t *r = hv_pin_alloc_xattr(true);
    // The orphanage was added by the fixture and never marked, so its directory exists but has no
    // record: the answer is ENODATA, and the log names the full directory path.
    EXPECT_EQ(hv_pin_get_xattr("/orphanage", r), ENODATA);
    EXPECT_EQ(log.count("Failed to get pin xattr for path " + md("/orphanage") + "."), 1u)
        << log.text();
    hv_pin_free_xattr(r);
}

TEST_F(PinRecordTest, FailedBeginLeavesTheBufferAsItWas)
{
    const cfs_id_t id = mkid(0x77, 3);
    hv_fbuf_t *fb = add(root, "f", 12, 0, &id);
    hv_pinxattr_t *rec = hv_pin_alloc_xattr(false);
    // Makes the store of the record fail, which is the last thing a begin needs before the buffer
    // may take the record.
    pin->set_err = EIO;
    {
        ov::LockGuard g(&fb->fb_lock);
        EXPECT_EQ(hv_pin_mark_begin_postorder(fb, rec, "/f", 7, 3, 1, HV_PIN_MAGIC_INNO), EIO);
    }
    pin->set_err = 0;
    // The buffer must not point to a record that was not stored. The version is still 0 as well,
    // so the record is as it was allocated and remains the test's to free.
    EXPECT_EQ(fb->fb_pinxattr, nullptr);
    EXPECT_EQ(rec->pin_xhdr.xa_ver, 0u);
    EXPECT_EQ(log.count("Setting xattr to mark beginnning of post-order traversal on /f failed."),
              1u);
    hv_pin_free_xattr(rec);
}

TEST_F(PinRecordTest, EndMarkOnAReloadedBufferReadsTheRecordBack)
{
    const cfs_id_t id = mkid(0x77, 4);
    hv_fbuf_t *fb = add(root, "ev", 13, 0, &id);
    {
        ov::LockGuard g(&fb->fb_lock);
        ASSERT_EQ(hv_pin_mark_begin_postorder(fb, hv_pin_alloc_xattr(true), "/ev", 501, 3, 1,
                                              HV_PIN_MAGIC_ROOT),
                  0);
        // Evicted and loaded again: the buffer carries no record.
        hv_pin_free_xattr(fb->fb_pinxattr);
        // Cleared after the free, or the end mark would use the freed record in place of reading
        // the stored one.
        fb->fb_pinxattr = nullptr;
        hv_pwstat_t st{};
        hv_pws_add(st.pws_nfile, 2);
        ASSERT_EQ(hv_pin_mark_end_postorder(fb, "/ev", 3, &st), 0);
        ASSERT_NE(fb->fb_pinxattr, nullptr);
        // User 501 was given only to the begin mark, so finding it here proves the record was read
        // from the store and not made anew.
        EXPECT_EQ(fb->fb_pinxattr->pin_userid, 501u);
        ASSERT_NE(fb->fb_pinxattr->pin_rdata, nullptr);
        // The payload was read back along with the record, so the statistics have somewhere to go.
        EXPECT_EQ(fb->fb_pinxattr->pin_rdata->pr_stat.ps_nfiles, 2u);
    }
    EXPECT_GT(stored(md("/ev")).pin_end.vt_ts.tv_sec, 0);

    // Nothing stored at all: the warning and 2.
    const cfs_id_t id2 = mkid(0x77, 5);
    hv_fbuf_t *fb2 = add(root, "none", 14, 0, &id2);
    {
        ov::LockGuard g(&fb2->fb_lock);
        // With nothing in the buffer and nothing stored there is no begin mark to complete, so the
        // end mark is refused and no record is invented.
        EXPECT_EQ(hv_pin_mark_end_postorder(fb2, "/none", 3, nullptr), ENOENT);
    }
    EXPECT_EQ(
        log.count("Pin walk of folder " + idtext(id2) + ":/none cannot mark end of post-order"), 1u)
        << log.text();
}

// ---- job table ----------------------------------------------------------------------

class PinTableTest : public PinTest {
protected:
    void SetUp() override
    {
        PinTest::SetUp();
        // An assertion that fails in the base returns from the base alone; without this check the
        // table would be built on an engine that never started.
        ASSERT_FALSE(HasFatalFailure());
        // The level is global to the process, so it is kept and put back in TearDown.
        saved_debug = ov_debug;
        ov_debug = 5;
        tbl = hv_pin_hash_init();
        ASSERT_NE(tbl, nullptr);
        // The order in which records are stored.
        real_set = hv_host.HvSetPinXattr;
        // The replacement captures nothing, so what it uses is static. It notes the path and then
        // calls the real function, under a lock for the list because updates can come from several
        // threads.
        hv_host.HvSetPinXattr = [](const char *p, hv_pinxattr *x) {
            {
                std::lock_guard<std::mutex> g(mu);
                stores.push_back(p);
            }
            return real_set(p, x);
        };
        // The list is static and would otherwise carry over from the test before.
        stores.clear();
    }
    void TearDown() override
    {
        // The table goes while the folder buffers its entries stand for are still in the cache.
        hv_pin_hash_deinit(tbl);
        ov_debug = saved_debug;
        PinTest::TearDown();
    }
    // A folder under `parent` with a begun record.
    hv_fbuf_t *folder(hv_fbuf_t *parent, const char *name, ov_u64 n, cfs_id_t *idp)
    {
        *idp = mkid(0x7ab1e, n);
        // Inode 100 + n keeps clear of the fixture's 2 to 5. The number also makes the id, so it
        // must differ between the folders of one test.
        hv_fbuf_t *fb = add(parent, name, 100 + n, 0, idp);
        char path[HV_FB_PATHSZ];
        hv_getfb_canon_path(fb, path, sizeof(path), nullptr);
        ov::LockGuard g(&fb->fb_lock);
        // Only a folder directly below the cache root gets a record with a payload, as the root of
        // a pinned tree does.
        EXPECT_EQ(hv_pin_mark_begin_postorder(fb, hv_pin_alloc_xattr(parent == root), path, 501, 3,
                                              1, HV_PIN_MAGIC_INNO),
                  0);
        return fb;
    }
    // The sequence is fixed at 3 to agree with the begin marks made in folder() and with the
    // updates in the tests.
    hv_pinwarg_t arg(const cfs_id_t &id, const cfs_id_t &pfid, const cfs_id_t &rootid, int lvl)
    {
        hv_pinwarg_t a{};
        a.pwa_id = id;
        a.pwa_pfid = pfid;
        a.pwa_rootfid = rootid;
        a.pwa_lvl = lvl;
        a.pwa_pseq = 3;
        return a;
    }
    // Gives -1 for a folder without an entry. The count is read without the entry's lock, so it is
    // asked only while no update is running.
    int njobs(const cfs_id_t &id) NO_THREAD_SAFETY_ANALYSIS
    {
        hv_pinhentry_t *e = hv_pin_hash_get(tbl, &id);
        return e ? e->hent_njobs : -1;
    }
    // Needs an entry to be there; unlike njobs() it does not check.
    ov_u32 flags(const cfs_id_t &id) NO_THREAD_SAFETY_ANALYSIS
    {
        return hv_pin_hash_get(tbl, &id)->hent_flags;
    }

    hv_pinhtbl_t *tbl = nullptr;
    ov_s32 saved_debug = 0;
    static inline decltype(hv_host.HvSetPinXattr) real_set;
    static inline std::mutex mu;
    static inline std::vector<std::string> stores;
};

TEST_F(PinTableTest, RootWithOneChildFolderOfTwoFiles)
{
    cfs_id_t r, c;
    folder(root, "r", 1, &r);
    folder(hv_findfb_byfid(&r), "c", 2, &c);
    stores.clear();
    // The root has no parent and so gets the zero id, at level 1; the child names the root both as
    // its parent and as its root, at level 2.
    hv_pinwarg_t ra = arg(r, hv_zero_id, r, 1), ca = arg(c, r, r, 2);
    ASSERT_EQ(hv_pin_hash_put(tbl, &ra, 1), 0);
    EXPECT_EQ(njobs(r), 1);
    EXPECT_EQ(tbl->htbl_nfree.load(), HV_PIN_HTBL_NBKT - 1u);
    ASSERT_EQ(hv_pin_hash_put(tbl, &ca, 2), 0);
    // The child's two files count in the root as well: 1 for the child folder and 2 for its files
    // make 3.
    EXPECT_EQ(njobs(r), 3);
    EXPECT_EQ(njobs(c), 2);

    // The root walk waits on its entry: the child's end signals it.
    hv_pinhentry_t *re = hv_pin_hash_get(tbl, &r);
    std::atomic<int> waiting{0}, woke{-1};
    std::thread waiter([&]() NO_THREAD_SAFETY_ANALYSIS {
        ov_lock(&re->hent_lk);
        // Set with the lock held, which is given up only inside the wait. An update that takes the
        // lock after seeing the flag therefore finds the thread already waiting.
        waiting = 1;
        ov_timespec dl;
        ov_clock_gettime(CLOCK_REALTIME, &dl);
        dl.tv_sec += 30;
        woke = ov_cv_timedwait(&re->hent_cv, &re->hent_lk, &dl);
        ov_unlock(&re->hent_lk);
    });
    // The first file lowers both levels by one: the child from 2 to 1 and the root from 3 to 2.
    // Neither reaches 0, so no end mark is stored.
    hv_pin_hash_update(tbl, &c, -1, 3, __FILE_NAME__, __LINE__);
    EXPECT_EQ(njobs(c), 1);
    EXPECT_EQ(njobs(r), 2);
    EXPECT_TRUE(stores.empty());
    ASSERT_TRUE(hvtest::eventually([&] { return waiting.load() == 1; }));
    // The second file brings the child to 0. The root loses that file and the finished child
    // folder together, 2 - 2 = 0, so this one call ends both and wakes the waiter.
    hv_pin_hash_update(tbl, &c, -1, 3, __FILE_NAME__, __LINE__);
    waiter.join();
    // Read after the join, so the waiter's result is final.
    EXPECT_EQ(woke.load(), 0);  // signalled, not timed out
    EXPECT_EQ(njobs(c), 0);
    EXPECT_EQ(njobs(r), 0);
    EXPECT_TRUE(flags(c) & HV_PIN_HENT_DONE);
    EXPECT_TRUE(flags(r) & HV_PIN_HENT_DONE);
    // Post-order: the child's end mark first.
    ASSERT_EQ(stores.size(), 2u);
    EXPECT_EQ(stores[0], md("/r/c"));
    EXPECT_EQ(stores[1], md("/r"));
    EXPECT_GT(stored(md("/r/c")).pin_end.vt_ts.tv_sec, 0);
    EXPECT_EQ(log.count("Post-order traversal of " + idtext(c) + ":" + idtext(r) + " ended."), 1u);
}

TEST_F(PinTableTest, FileFourLevelsDownUpdatesFourEntries)
{
    cfs_id_t ids[4];
    hv_fbuf_t *parent = root;
    const char *names[] = {"a", "b", "c", "d"};
    // Builds the chain /a/b/c/d; each folder becomes the parent of the next one.
    for (int i = 0; i < 4; i++)
        parent = folder(parent, names[i], (ov_u64)(10 + i), &ids[i]);
    for (int i = 0; i < 4; i++) {
        hv_pinwarg_t a = arg(ids[i], i ? ids[i - 1] : hv_zero_id, ids[0], i + 1);
        // Each folder is put with one job: the next folder, or for the last one its file. A put
        // also counts in the ancestors, so the top entry reaches 4 after the four puts.
        ASSERT_EQ(hv_pin_hash_put(tbl, &a, 1), 0);
    }
    EXPECT_EQ(njobs(ids[0]), 4);
    // The puts may have logged such lines too, so only the growth is compared.
    const size_t before = log.count("Updating ");
    hv_pin_hash_update(tbl, &ids[3], -1, 3, __FILE_NAME__, __LINE__);
    // One update for each entry is enough because every level takes off the finished folder below
    // it along with the file: from the bottom up 1, 2, 3 and 4 jobs go, and all four counts end at
    // 0.
    EXPECT_EQ(log.count("Updating ") - before, 4u);
    for (const cfs_id_t &id : ids) {
        EXPECT_EQ(njobs(id), 0);
        EXPECT_TRUE(flags(id) & HV_PIN_HENT_DONE);
    }
}

TEST_F(PinTableTest, ChildWithoutJobLowersItsParentAtOnce)
{
    cfs_id_t r;
    folder(root, "r", 1, &r);
    hv_pinwarg_t ra = arg(r, hv_zero_id, r, 1);
    ASSERT_EQ(hv_pin_hash_put(tbl, &ra, 2), 0);
    // The job that never started is taken off the parent directly, 2 - 1 = 1. The child gets no
    // entry, so only the root's place is missing from the free count.
    hv_pin_hash_update(tbl, &r, -1, 3, __FILE_NAME__, __LINE__);
    EXPECT_EQ(njobs(r), 1);
    EXPECT_EQ(tbl->htbl_nfree.load(), HV_PIN_HTBL_NBKT - 1u);  // no entry for the child
    // Set while a job is still open: the abort is a mark on the entry and does not wait for its
    // count to reach 0.
    hv_pin_set_postorder_aborted(tbl, &r);
    EXPECT_TRUE(hv_pin_is_postorder_aborted(tbl, &r));
}

TEST_F(PinTableTest, ManyJobsFinishingTogether)
{
    constexpr int kFolders = 16, kFiles = 8;
    cfs_id_t r;
    folder(root, "r", 1, &r);
    hv_fbuf_t *rfb = hv_findfb_byfid(&r);
    std::vector<cfs_id_t> kids(kFolders);
    hv_pinwarg_t ra = arg(r, hv_zero_id, r, 1);
    // The root's own jobs are its 16 child folders. Each child then adds its 8 files, which gives
    // 16 + 128 = 144, or 16 times 9.
    ASSERT_EQ(hv_pin_hash_put(tbl, &ra, kFolders), 0);
    for (int i = 0; i < kFolders; i++) {
        folder(rfb, ("k" + std::to_string(i)).c_str(), (ov_u64)(100 + i), &kids[i]);
        hv_pinwarg_t ka = arg(kids[i], r, r, 2);
        ASSERT_EQ(hv_pin_hash_put(tbl, &ka, kFiles), 0);
    }
    EXPECT_EQ(njobs(r), kFolders * (kFiles + 1));
    std::vector<std::thread> ts;
    std::atomic<bool> go{false};
    for (int i = 0; i < kFolders; i++)
        for (int f = 0; f < kFiles; f++)
            ts.emplace_back([&, i] {
                while (!go)
                    std::this_thread::yield();
                hv_pin_hash_update(tbl, &kids[i], -1, 3, __FILE_NAME__, __LINE__);
            });
    go = true;
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(njobs(r), 0);
    for (const cfs_id_t &k : kids) {
        EXPECT_EQ(njobs(k), 0);
        EXPECT_TRUE(flags(k) & HV_PIN_HENT_DONE);
    }
    EXPECT_TRUE(flags(r) & HV_PIN_HENT_DONE);
    // The children may finish in whatever order the threads run, but the root's end mark has to be
    // the last one stored.
    EXPECT_EQ(stores.back(), md("/r"));
}

// ---- sessions and walks ---------------------------------------------------------

class PinSessionTest : public PinTest {
public:
    void SetUp() override
    {
        PinTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        hv_cfs_id_fill(&etag1, 0xe7a9, 1);
        // Two etags that differ only in their second half, so comparing the first half alone would
        // take them for the same configuration.
        hv_cfs_id_fill(&etag2, 0xe7a9, 2);
    }

    // Read anew on each use, because starting and ending a session replace the global context.
    hv_pinctx_t *ctx() { return hv_gctx->hvt_pctx; }

    // Pauses the pool (root or non-root) when the session start posts its
    // INIT statuses: after the abort of the old session has re-armed the
    // pools and before any walk is queued.
    void pause_at_begin(bool rootpool)
    {
        // The replacement captures nothing, so the choice of pool and the real function are kept
        // in statics. The one kept in the fixture lets a test put the hook back later in its
        // course.
        static bool s_root;
        static decltype(hv_host.HvPinPostMultiStatus_C) s_real;
        s_root = rootpool;
        s_real = hv_host.HvPinPostMultiStatus_C;
        saved_multi = s_real;
        hv_host.HvPinPostMultiStatus_C = [](cfs_id *e, hv_pfolder *f, int n, int st, cfs_id *ne,
                                            bool r) {
            if (st == HV_PIN_INIT) {
                // The context is taken at the time of the post. Pausing only on INIT leaves the
                // later posts of a walk alone, so a pool the test has resumed stays resumed.
                hv_pinctx_t *c = hv_gctx->hvt_pctx;
                ov_tpool_pause(s_root ? c->pctx_rpool : c->pctx_npool);
            }
            return s_real(e, f, n, st, ne, r);
        };
    }

    // Starts the service on the context slot of the engine, which it fills or replaces.
    int start(bool ohs = true, hv_pflimits_t lim = {})
    {
        return hv_pin_reinit_session((void **)&hv_gctx->hvt_pctx, lim, ohs);
    }

    // One folder to pin and its include patterns; an empty list sets no pattern.
    struct Folder {
        std::string path;
        std::vector<const char *> include;
    };
    // Builds a configuration the caller owns until it is handed to a session. The folders must
    // already be on the server, since their ids are looked up there.
    hv_pfconfig_t *config(const std::vector<Folder> &folders, const cfs_id_t &etag,
                          ov_u64 nfile = 10000, ov_u64 datasz = 1ULL << 40)
    {
        hv_pfconfig_t *pfc = hv_pin_alloc_pfconfig((int)folders.size());
        pfc->pfc_etag = etag;
        pfc->pfc_typ = 1;
        hv_cfs_id_fill(&pfc->pfc_limits.pfl_cid, 1, 1);
        pfc->pfc_limits.pfl_nfile = nfile;
        pfc->pfc_limits.pfl_datasz = datasz;
        pfc->pfc_limits.pfl_nfolder = 10;
        for (size_t i = 0; i < folders.size(); i++) {
            hv_pfolder_t &pf = pfc->pfc_flist[i];
            pf.pf_fid = cloud(folders[i].path);
            EXPECT_EQ(hv_host.HvPinGetCanonPaths_C(folders[i].path.c_str(), &pf.pf_fpath, true), 0);
            for (const char *e : folders[i].include)
                EXPECT_EQ(
                    hv_pin_make_pattern(
                        &pf.pf_criteria.pc_ipatlist.ppl_list[pf.pf_criteria.pc_ipatlist.ppl_len++],
                        e),
                    0);
        }
        return pfc;
    }

    // The call interface's pin request, step by step; the configuration is
    // handed over (freed here when no session takes it).
    int request(hv_pfconfig_t *pfc, bool ohs = true, bool dl_pseed = false)
    {
        hv_pinctx_t *c = ctx();
        for (int i = 0; i < pfc->pfc_nfolder; i++)
            (void)hv_create_cffl_bypath(pfc->pfc_flist[i].pf_fpath.hvp_orig);
        ov_u64 pseq = 0;
        cfs_id_t ver{};
        int rc;
        // On 0 the hold belongs to this caller, and every way out below has to release it. The
        // wait runs on the replaced clock and so costs no real time.
        while ((rc = hv_pin_status_session(c, &pseq, &ver)) == EBUSY) {
            OV_INFO("Session hold is in progress. Retrying after %d sec", 2);
            hvclock::Sleep(std::chrono::seconds(2));
        }
        if (rc != 0) {
            hv_pin_free_pfconfig(pfc);
            return rc;
        }
        if (hv_cfs_id_compare(&ver, &pfc->pfc_etag) != 0) {
            // Another etag means another configuration, so the walks of the old one are ended
            // before its list is replaced.
            hv_pin_abort_session(c);
        } else if (hv_pctx_get_session_state() == HV_PIN_STATE_RUNNING) {
            // The same configuration is already being walked: the new copy is freed, the hold is
            // released and the running session keeps its sequence.
            hv_pin_free_pfconfig(pfc);
            hv_pin_release_session(c);
            return 0;
        }
        // Worked out under the hold, so two requests cannot arrive at the same number.
        const ov_u64 npseq = pseq + 1;
        hv_pflc_t *lc = nullptr;
        bool update = false;
        // Sequence 2 is what a store has before its first session, which then becomes 3. There is
        // no earlier list to merge, so the list comes from the configuration alone.
        if (pseq == 2 || dl_pseed) {
            EXPECT_EQ(hv_pin_pflc_from_pfconfig(pfc, &lc, npseq), 0);
        } else {
            hv_pflc_t *st = nullptr, *fresh = nullptr;
            EXPECT_EQ(hv_sb_pflc_from_pflist(hv_gctx->hvt_sbctx, &st), 0);
            EXPECT_EQ(hv_pin_pflc_from_pfconfig(pfc, &fresh, npseq), 0);
            if (st->plc_nent == 0) {
                // The new list is used as it is. The pointer is cleared because the clean-up below
                // would otherwise free the list the session is about to get.
                lc = fresh;
                fresh = nullptr;
                update = true;
            } else {
                bool need = false;
                // Compares the stored list with the new one and reports through need whether a
                // folder still has work to do.
                lc = hv_pin_pflc_diff(pfc, st, fresh, npseq, &need);
                merged = true;
                // Same etag and nothing left to walk: only the flag is set, then the three lists
                // and the configuration are freed and the hold is released.
                if (!need && hv_cfs_id_compare(&ver, &pfc->pfc_etag) == 0) {
                    hv_pctx_set_flags(1);
                    hv_pin_pflc_deinit(st);
                    hv_pin_pflc_deinit(fresh);
                    hv_pin_pflc_deinit(lc);
                    hv_pin_free_pfconfig(pfc);
                    hv_pin_release_session(c);
                    return 0;
                }
                // The session is aborted before its list is replaced by the merged one.
                hv_pin_abort_session(c);
            }
            hv_pin_pflc_deinit(st);
            hv_pin_pflc_deinit(fresh);
        }
        // The configuration and the list belong to the session from here on, so neither is freed
        // below, even when the begin fails.
        hv_pin_set_session(c, pfc, lc, npseq);
        rc = hv_pin_begin_session(c, ohs, dl_pseed, update);
        // Released whether or not the begin succeeded; otherwise the next request would wait on
        // the hold for good.
        hv_pin_release_session(c);
        return rc;
    }

    // Both conditions are read under the state lock. DONE alone is not enough, because work items
    // of the session can still be on their way out.
    bool wait_done()
    {
        return hvtest::eventually(
            [&]() NO_THREAD_SAFETY_ANALYSIS {
                ov::LockGuard g(&ctx()->pctx_statelk);
                return ctx()->pctx_state == HV_PIN_STATE_DONE && ctx()->pctx_witems == 0;
            },
            std::chrono::seconds(30));
    }

    // Reads the list from the superblock, so it shows the status that would survive a restart. A
    // folder that is not listed gives -1.
    int list_status(const cfs_id_t &id)
    {
        hv_pflc_t *lc = nullptr;
        EXPECT_EQ(hv_sb_pflc_from_pflist(hv_gctx->hvt_sbctx, &lc), 0);
        hv_sbpflist_ent_t *e = lc ? hv_pin_pflc_get_entry(lc, &id) : nullptr;
        int st = e ? e->pfle_status : -1;
        hv_pin_pflc_deinit(lc);
        return st;
    }

    bool in_dcfs(const std::string &path)
    {
        auto n = srv->store().Find(path);
        if (!n)
            return false;
        // A file is stored under its group id and entry id together, so both are taken from the
        // server's present version.
        cfs_id_t g = parse(n->id), e = parse(n->entry_id);
        return hv_dcfs_stat(&g, &e) == 0;
    }

    // Posts marked for retry are the closing statistics of a walk; those without it are progress
    // reports and are left out.
    std::vector<hvtest::PinHost::StatsPost> final_posts()
    {
        std::vector<hvtest::PinHost::StatsPost> out;
        for (auto &p : pin->stats_posts())
            if (p.retry)
                out.push_back(p);
        return out;
    }

    cfs_id_t etag1{}, etag2{};
    bool merged = false;
    decltype(hv_host.HvPinPostMultiStatus_C) saved_multi = nullptr;
};

TEST_F(PinSessionTest, FreshStoreFirstSessionCachesTheTree)
{
    mkdirs({"/p", "/p/sub"});
    put("/p/a.txt", "0123456789");
    put("/p/sub/b.txt", "abc");
    ASSERT_EQ(start(), 0) << log.text();
    // A store with an empty list is done as soon as it starts, before a request has come.
    EXPECT_EQ(hv_pctx_get_session_state(), HV_PIN_STATE_DONE);
    EXPECT_EQ(log.count("Found empty pflist."), 1u);
    const cfs_id_t p = cloud("/p");
    ASSERT_EQ(request(config({{"/p", {}}}, etag1)), 0) << log.text();
    // The stored sequence was still 2, so the list was built without a merge.
    EXPECT_FALSE(merged);
    EXPECT_EQ(ctx()->pctx_pseq, 3u);
    ASSERT_TRUE(wait_done()) << log.text();
    int err = 0;
    // The sequence is in the superblock too, not only in the running context.
    EXPECT_EQ(hv_sb_get_pseq(hv_gctx->hvt_sbctx, &err), 3u);
    EXPECT_TRUE(in_dcfs("/p/a.txt"));
    EXPECT_TRUE(in_dcfs("/p/sub/b.txt"));
    EXPECT_EQ(list_status(p), HV_PIN_COMPLETED);
    // The INIT post, then the final statistics with retry.
    auto multi = pin->multi_posts();
    ASSERT_GE(multi.size(), 1u);
    EXPECT_EQ(multi[0].status, HV_PIN_INIT);
    EXPECT_EQ(multi[0].fids, std::vector<std::string>{idtext(p)});
    auto fin = final_posts();
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_EQ(fin[0].status, HV_PIN_COMPLETED);
    EXPECT_EQ(fin[0].nfile, 2u);
    // 10 bytes of a.txt and 3 of sub/b.txt: the counts of a child folder are gathered in the
    // root's post.
    EXPECT_EQ(fin[0].datasz, 13u);
    EXPECT_EQ(fin[0].nfolder, 0u);  // the root walk does not count its own children
    EXPECT_EQ(log.count("HOVREL Pinning Stats: etag " + idtext(etag1) + ", path /p, fid " +
                        idtext(p) +
                        ", nfolder 0, nfile 2, datasz 13 bytes, nerror 0, fdatasz 0 "
                        "bytes, metadata 4096 bytes, ncachehit 0, skipped 0"),
              1u)
        << log.text();
    EXPECT_EQ(log.count("Pinning session 3:" + idtext(etag1) + " on folder rooted at " + idtext(p) +
                        " completed."),
              1u);
    // Records: the root's with statistics, the child's below it.
    hv_pinxattr_t *rec = hv_pin_alloc_xattr(true);
    ASSERT_EQ(hv_pin_get_xattr("/p", rec), 0);
    EXPECT_EQ(rec->pin_magic, HV_PIN_MAGIC_ROOT);
    EXPECT_EQ(rec->pin_userid, 501u);
    EXPECT_EQ(rec->pin_rdata->pr_stat.ps_nfiles, 2u);
    EXPECT_GT(rec->pin_end.vt_ts.tv_sec, 0);
    hv_pin_free_xattr(rec);
    bool payload = true;
    hv_pinxattr_t sub = stored(md("/p/sub"), &payload);
    // Folders below the pinned root are marked with another magic and carry no criteria or
    // statistics of their own.
    EXPECT_EQ(sub.pin_magic, HV_PIN_MAGIC_INNO);
    EXPECT_FALSE(payload);
    EXPECT_GT(sub.pin_end.vt_ts.tv_sec, 0);
}

TEST_F(PinSessionTest, SameEtagWhileRunningChangesNothingAndTheHoldIsSixteenWhileTaken)
{
    mkdirs({"/p"});
    put("/p/a.txt", "x");
    ASSERT_EQ(start(), 0);
    pause_at_begin(true);  // the root walk stays queued: state 2
    ASSERT_EQ(request(config({{"/p", {}}}, etag1)), 0);
    EXPECT_EQ(hv_pctx_get_session_state(), HV_PIN_STATE_RUNNING);
    // Counted before the second request, so that an unchanged number shows it posted nothing.
    const size_t posts = pin->multi_posts().size();
    ASSERT_EQ(request(config({{"/p", {}}}, etag1)), 0);
    EXPECT_EQ(ctx()->pctx_pseq, 3u);
    EXPECT_EQ(pin->multi_posts().size(), posts);
    EXPECT_EQ(hv_pctx_get_session_state(), HV_PIN_STATE_RUNNING);
    // The hold was given back; taken now, a second caller gets 16.
    ov_u64 seq = 0;
    ASSERT_EQ(hv_pin_status_session(ctx(), &seq, nullptr), 0);
    EXPECT_EQ(seq, 3u);
    EXPECT_EQ(hv_pin_status_session(ctx(), &seq, nullptr), EBUSY);
    // The hold taken by the test is given back before the walk is let go.
    hv_pin_release_session(ctx());
    ov_tpool_resume(ctx()->pctx_rpool);
    ASSERT_TRUE(wait_done()) << log.text();
    EXPECT_TRUE(in_dcfs("/p/a.txt"));
}

TEST_F(PinSessionTest, ADownloadPreSeedWalkPostsDownloadProgress)
{
    mkdirs({"/w"});
    for (int i = 0; i < 3; i++)
        put("/w/f" + std::to_string(i), "x");
    ASSERT_EQ(start(), 0);
    pause_at_begin(false);  // the root walk waits for its files
    ASSERT_EQ(request(config({{"/w", {}}}, etag1), true, true), 0);
    const cfs_id_t w = cloud("/w");
    // Collects the statuses of the posts without retry, in the order they came. It is called again
    // later, so it sees posts made in the meantime.
    auto progress_posts = [&] {
        std::vector<int> v;
        for (auto &p : pin->stats_posts())
            if (!p.retry)
                v.push_back(p.status);
        return v;
    };
    // With the file pool paused, the root walk has to wait for its three files, and it posts
    // progress while it waits.
    ASSERT_TRUE(hvtest::eventually([&] { return !progress_posts().empty(); })) << log.text();
    EXPECT_EQ(list_status(w), HV_PIN_DL_PROGRESS);
    // Resumed only after the stored status has been checked; by then the walk could otherwise have
    // gone on to COMPLETED.
    ov_tpool_resume(ctx()->pctx_npool);
    ASSERT_TRUE(wait_done()) << log.text();
    for (int st : progress_posts()) {
        EXPECT_EQ(st, HV_PIN_DL_PROGRESS);
    }
    auto fin = final_posts();
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_EQ(fin[0].status, HV_PIN_COMPLETED);
    EXPECT_EQ(list_status(w), HV_PIN_COMPLETED);
}

// The tunables' updaters sit below pinning and reach a started session's walk
// pools through the table the session start fills.
TEST_F(PinSessionTest, PoolUpdatersReachTheSessionsWalkPools)
{
    ASSERT_EQ(start(), 0) << log.text();
    // Must follow the start, since the pools belong to the session.
    hv_update_pf_root_threads(2, 5);
    hv_update_pf_nonroot_threads(3, 7);
    struct {
        ov_tpool_t *tp;
        // Four different limits, so a swap of the two pools or of minimum and maximum would show.
        ov_u32 min, max;
    } pools[] = {{ctx()->pctx_rpool, 2, 5}, {ctx()->pctx_npool, 3, 7}};
    for (const auto &p : pools) {
        ASSERT_NE(p.tp, nullptr);
        // The limits are read under the pool's lock because its threads may be running.
        ov_tpool_lock(p.tp);
        EXPECT_EQ(p.tp->tp_min_threads, p.min);
        EXPECT_EQ(p.tp->tp_max_threads, p.max);
        ov_tpool_unlock(p.tp);
    }
}

TEST_F(PinSessionTest, InitPostAnsweredWithAnotherEtagStartsNoWalk)
{
    mkdirs({"/p"});
    put("/p/a.txt", "x");
    ASSERT_EQ(start(), 0);
    pin->answer_etag(etag2);
    // The answer to the INIT post names etag2, so the configuration is out of date before a walk
    // is queued. The request reports EAGAIN and the session falls back to done.
    EXPECT_EQ(request(config({{"/p", {}}}, etag1)), EAGAIN);
    EXPECT_EQ(hv_pctx_get_session_state(), HV_PIN_STATE_DONE);
    EXPECT_EQ(log.count("Pre-seed config has changed " + idtext(etag1) + " -> " + idtext(etag2) +
                        " even before work started."),
              1u);
    EXPECT_TRUE(pin->downloads().empty());
    EXPECT_FALSE(in_dcfs("/p/a.txt"));
}

TEST_F(PinSessionTest, MissingFolderIsMarkedFailedAndOthersRun)
{
    mkdirs({"/p", "/gone"});
    put("/p/a.txt", "x");
    ASSERT_EQ(start(), 0);
    hv_pfconfig_t *pfc = config({{"/gone", {}}, {"/p", {}}}, etag1);
    // Copied now, because the request takes the configuration over.
    const cfs_id_t gone = pfc->pfc_flist[0].pf_fid;
    // Removed only after config() has looked up its id; the session then meets a folder that is
    // configured and no longer exists.
    ASSERT_EQ(srv->store().Remove(idtext(gone), true), 200);
    ASSERT_EQ(request(pfc), 0) << log.text();
    ASSERT_TRUE(wait_done());
    EXPECT_EQ(list_status(gone), HV_PIN_FAILED);
    EXPECT_EQ(list_status(cloud("/p")), HV_PIN_COMPLETED);
    bool failed_post = false;
    for (auto &m : pin->multi_posts())
        if (m.status == HV_PIN_FAILED) {
            failed_post = true;
            // The post names the missing folder alone. Since /p still has work, the request itself
            // succeeds.
            EXPECT_EQ(m.fids, std::vector<std::string>{idtext(gone)});
            EXPECT_TRUE(m.retry);
        }
    EXPECT_TRUE(failed_post);
}

TEST_F(PinSessionTest, FolderThatStaysElsewhereFailsAfterThreeLookups)
{
    mkdirs({"/p", "/q"});
    ASSERT_EQ(start(), 0);
    hv_pfconfig_t *pfc = config({{"/p", {}}}, etag1);
    // Configured under a path the folder does not have: every fetch by that
    // path succeeds (it is another folder) and the lookup never settles.
    hv_free_canon(&pfc->pfc_flist[0].pf_fpath);
    ASSERT_EQ(hv_host.HvPinGetCanonPaths_C("/q", &pfc->pfc_flist[0].pf_fpath, true), 0);
    const cfs_id_t p = pfc->pfc_flist[0].pf_fid;
    // This was the only folder, so no walk is left to start and the request fails, unlike the case
    // of one missing folder among two.
    EXPECT_EQ(request(pfc), EAGAIN);
    EXPECT_EQ(log.count("Folder " + idtext(p) + ":/q not found for pinning session 3:" +
                        idtext(etag1) + ", marking it failed."),
              1u)
        << log.text();
    EXPECT_EQ(list_status(p), HV_PIN_FAILED);
    EXPECT_EQ(hv_pctx_get_session_state(), HV_PIN_STATE_DONE);
}

TEST_F(PinSessionTest, FolderCachingGivesUpAfterTheSixthEagain)
{
    mkdirs({"/x"});
    // Another caching of the folder seems to be under way all along.
    const std::string stage = std::string("_cache_cffl.") + idtext(cloud("/x")) + "." +
                              std::to_string(hv_gctx->hvt_hvgen);
    // The stage name is made of the folder's id and the current generation. As long as this
    // directory is there, a new caching of the folder finds its place taken.
    ASSERT_EQ(::mkdirat(hv_gctx->hvt_stage_fd, stage.c_str(), 0700), 0);
    clock.ClearSleeps();
    EXPECT_EQ(hv_pin_cache_folder("/x"), ETIMEDOUT);
    // Six tries have five waits between them, each of 2 seconds; nothing is waited for after the
    // last try.
    EXPECT_EQ(clock.Sleeps(), std::vector<hvclock::Duration>(5, std::chrono::seconds(2)));
    ASSERT_EQ(::unlinkat(hv_gctx->hvt_stage_fd, stage.c_str(), AT_REMOVEDIR), 0);
    // With the directory gone the same call succeeds, so giving up left nothing behind that would
    // block a later try.
    EXPECT_EQ(hv_pin_cache_folder("/x"), 0);
    EXPECT_EQ(hv_pin_cache_folder("/x"), 0);  // found cached, no fetch
}

// The call interface's pin request drives the service itself.
TEST_F(PinSessionTest, PinRequestOfTheCallInterface)
{
    mkdirs({"/p"});
    put("/p/a.txt", "abc");
    ASSERT_EQ(start(), 0);
    hv_pfconfig_t *pfc = config({{"/p", {}}}, etag1);
    ASSERT_EQ(hv_create_cffl_bypath("/p"), 0);
    // Another caller holds the session: the request retries every 2 seconds.
    ov_u64 seq = 0;
    ASSERT_EQ(hv_pin_status_session(ctx(), &seq, nullptr), 0);
    clock.ClearSleeps();
    int rc = -1;
    // Run on a thread of its own, since it cannot return while this thread keeps the hold.
    std::thread req([&] { rc = hv_api_pin_begin_session(nullptr, pfc, 1, 0); });
    ASSERT_TRUE(hvtest::eventually(
        [&] { return log.count("Session hold is in progress. Retrying after 2 sec") > 0; }));
    hv_pin_release_session(ctx());
    req.join();
    // The variable is written by the other thread and read only after the join.
    ASSERT_EQ(rc, 0) << log.text();
    EXPECT_FALSE(clock.Sleeps().empty());
    EXPECT_EQ(clock.Sleeps()[0], std::chrono::seconds(2));
    EXPECT_EQ(ctx()->pctx_pseq, 3u);
    ASSERT_TRUE(wait_done()) << log.text();
    EXPECT_TRUE(in_dcfs("/p/a.txt"));
    EXPECT_EQ(list_status(cloud("/p")), HV_PIN_COMPLETED);
    // The same configuration again, all folders complete: nothing to do.
    hv_pfconfig_t *again = config({{"/p", {}}}, etag1);
    EXPECT_EQ(hv_api_pin_begin_session(nullptr, again, 1, 0), 0);
    // The sequence did not move, so no new session was made for the same configuration.
    EXPECT_EQ(ctx()->pctx_pseq, 3u);
    hv_pin_free_pfconfig(again);  // not taken: the caller's still
    EXPECT_EQ(hv_pctx_get_flags() & HV_PIN_PCTX_SAME_CONFIG, HV_PIN_PCTX_SAME_CONFIG);
}

// ---- walks, one table ---------------------------------------------------------------

TEST_F(PinSessionTest, Walks)
{
    // One walk over /w: what the server holds, the file limit, the status expected in the stored
    // list, and checks on the final statistics.
    struct Case {
        const char *what;
        std::function<void(PinSessionTest *)> setup;  // builds /w on the server
        ov_u64 nfile_limit;
        int want_status;
        std::function<void(PinSessionTest *, const std::vector<hvtest::PinHost::StatsPost> &)>
            check;
    };
    const Case cases[] = {
        {"empty root", [](PinSessionTest *) {}, 10000, HV_PIN_COMPLETED,
         [](PinSessionTest *t, const auto &fin) {
             EXPECT_TRUE(fin.empty());  // no counters, nothing posted
             EXPECT_TRUE(t->pin->stats_posts().empty());
             hv_pinxattr_t *rec = hv_pin_alloc_xattr(true);
             EXPECT_EQ(hv_pin_get_xattr("/w", rec), 0);
             EXPECT_GT(rec->pin_end.vt_ts.tv_sec, 0);
             EXPECT_EQ(rec->pin_rdata->pr_stat.ps_nfiles, 0u);
             hv_pin_free_xattr(rec);
         }},
        {"file limit 3 of five, one worker",
         [](PinSessionTest *t) {
             for (int i = 1; i <= 5; i++)
                 t->put("/w/f" + std::to_string(i) + ".txt", "data");
         },
         3, HV_PIN_PARTIAL,
         [](PinSessionTest *t, const auto &fin) {
             // Only the number is checked, since which three files the walk takes depends on the
             // order of the listing.
             int cached = 0;
             for (int i = 1; i <= 5; i++)
                 cached += t->in_dcfs("/w/f" + std::to_string(i) + ".txt");
             EXPECT_EQ(cached, 3);
             ASSERT_EQ(fin.size(), 1u);
             EXPECT_EQ(fin[0].nfile, 3u);
             EXPECT_EQ(fin[0].nerr, 0u);  // left out by the limit, not failed
         }},
        {"download answering 2",
         [](PinSessionTest *t) {
             t->put("/w/a.txt", "aa");
             t->put("/w/b.txt", "bb");
             // ENOENT means the file is gone. It counts as an error but not among the failed
             // files, so there is nothing to try again and the folder is still COMPLETED.
             t->pin->fail_download(idtext(t->cloud("/w/b.txt")), ENOENT);
         },
         10000, HV_PIN_COMPLETED,
         [](PinSessionTest *, const auto &fin) {
             ASSERT_EQ(fin.size(), 1u);
             EXPECT_EQ(fin[0].nerr, 1u);
             EXPECT_EQ(fin[0].fnfile, 0u);
             EXPECT_EQ(fin[0].nfile, 1u);
         }},
        {"download failing otherwise",
         [](PinSessionTest *t) {
             t->put("/w/a.txt", "aa");
             t->put("/w/b.txt", "bbb");
             // Another error may pass, so the file counts in both numbers and the folder stays
             // PARTIAL.
             t->pin->fail_download(idtext(t->cloud("/w/b.txt")), EIO);
         },
         10000, HV_PIN_PARTIAL,
         [](PinSessionTest *, const auto &fin) {
             ASSERT_EQ(fin.size(), 1u);
             EXPECT_EQ(fin[0].nerr, 1u);
             EXPECT_EQ(fin[0].fnfile, 1u);
         }},
        {"child folder failing to cache",
         [](PinSessionTest *t) {
             t->put("/w/a.txt", "aa");
             t->mkdirs({"/w/c"});
             t->put("/w/c/b.txt", "bb");
             // Another caching of the folder seems to be under way all along.
             const std::string stage = std::string("_cache_cffl.") + idtext(t->cloud("/w/c")) +
                                       "." + std::to_string(hv_gctx->hvt_hvgen);
             // Keeps the child from being cached through all its tries, in the way the caching
             // test above does.
             ASSERT_EQ(::mkdirat(hv_gctx->hvt_stage_fd, stage.c_str(), 0700), 0);
         },
         10000, HV_PIN_PARTIAL,  // walked again: /w/c stays uncached
         [](PinSessionTest *t, const auto &fin) {
             ASSERT_EQ(fin.size(), 1u);
             // The child folder is one error but not a failed file. Its b.txt was never reached
             // and counts nowhere, so the only file is /w/a.txt.
             EXPECT_EQ(fin[0].nerr, 1u);
             EXPECT_EQ(fin[0].fnfile, 0u);
             EXPECT_EQ(fin[0].nfile, 1u);
             EXPECT_TRUE(t->in_dcfs("/w/a.txt"));
             EXPECT_FALSE(t->in_dcfs("/w/c/b.txt"));
         }},
        {"criteria reject",
         [](PinSessionTest *t) {
             t->put("/w/a.txt", "aa");
             t->put("/w/readme", "bb");
         },
         10000, HV_PIN_COMPLETED,
         [](PinSessionTest *t, const auto &fin) {
             ASSERT_EQ(fin.size(), 1u);
             // A file left out by the criteria is counted on its own and does not make the walk
             // incomplete.
             EXPECT_EQ(fin[0].nrej, 1u);
             EXPECT_TRUE(t->in_dcfs("/w/a.txt"));
             EXPECT_FALSE(t->in_dcfs("/w/readme"));
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Every row gets a new store, server and engine. The first round takes down what the
        // framework has just set up, and the last round's state is left for the framework's own
        // TearDown.
        TearDown();
        SetUp();
        ASSERT_FALSE(HasFatalFailure());
        mkdirs({"/w"});
        k.setup(this);
        ASSERT_EQ(start(), 0);
        // One worker takes the files one after the other, so the limit of 3 is met exactly and no
        // two downloads pass the check together.
        hv_pin_update_npool_session(ctx(), 1, 1);
        std::vector<Folder> f = {{"/w", {}}};
        // This row alone needs a pattern in its configuration, and it is picked by its name, so
        // the two strings must stay equal.
        if (std::string(k.what) == "criteria reject")
            f[0].include = {".txt"};
        ASSERT_EQ(request(config(f, etag1, k.nfile_limit)), 0) << log.text();
        ASSERT_TRUE(wait_done()) << log.text();
        EXPECT_EQ(list_status(cloud("/w")), k.want_status) << log.text();
        k.check(this, final_posts());
    }
}

TEST_F(PinSessionTest, FilesAlreadyInDcfsAreNotDownloadedAgain)
{
    mkdirs({"/w"});
    put("/w/a.txt", "aa");
    put("/w/b.txt", "bbb");
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(request(config({{"/w", {}}}, etag1)), 0);
    ASSERT_TRUE(wait_done());
    EXPECT_EQ(pin->downloads().size(), 2u);
    // Drops the record of the first session's two downloads and posts, so that what is found below
    // comes from the second.
    pin->clear();
    ASSERT_EQ(request(config({{"/w", {}}}, etag2)), 0) << log.text();
    ASSERT_TRUE(wait_done());
    EXPECT_TRUE(pin->downloads().empty());
    auto fin = final_posts();
    ASSERT_EQ(fin.size(), 1u);
    // A file found in the store counts as a hit and also as a cached file, so the totals are those
    // of a full download: 2 files and 2 + 3 = 5 bytes.
    EXPECT_EQ(fin[0].nhit, 2u);
    EXPECT_EQ(fin[0].nfile, 2u);
    EXPECT_EQ(fin[0].datasz, 5u);
    EXPECT_EQ(list_status(cloud("/w")), HV_PIN_COMPLETED);
    // The other etag made this a new session, 4 after 3, although no data had to be fetched.
    EXPECT_EQ(ctx()->pctx_pseq, 4u);
}

TEST_F(PinSessionTest, VanishedChildFolderCountsOneError)
{
    mkdirs({"/w", "/w/c"});
    ASSERT_EQ(start(), 0);
    hv_pfconfig_t *pfc = config({{"/w", {}}}, etag1);
    // Cached with its child listed; the child goes before the walk.
    ASSERT_EQ(hv_create_cffl_bypath("/w"), 0);
    ASSERT_EQ(srv->store().Remove(idtext(cloud("/w/c")), true), 200);
    ASSERT_EQ(request(pfc), 0) << log.text();
    ASSERT_TRUE(wait_done()) << log.text();
    auto fin = final_posts();
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_EQ(fin[0].nerr, 1u);
    // The child was the folder's only content and no file was cached, so the result is FAILED
    // here.
    EXPECT_EQ(list_status(cloud("/w")), HV_PIN_FAILED);
}

TEST_F(PinSessionTest, AbortMidWalkEndsQueuedJobsWithoutWork)
{
    mkdirs({"/w"});
    for (int i = 0; i < 4; i++)
        put("/w/f" + std::to_string(i), "x");
    ASSERT_EQ(start(), 0);
    pause_at_begin(false);
    ASSERT_EQ(request(config({{"/w", {}}}, etag1)), 0);
    const cfs_id_t w = cloud("/w");
    // Waits until all four files are queued behind the paused pool, so the abort meets jobs that
    // are waiting and none that has begun.
    ASSERT_TRUE(hvtest::eventually([&] { return ov_tpool_queued(ctx()->pctx_npool) == 4; }));
    hv_pin_abort_session(ctx());
    // The test does not resume the pool. The jobs still have to pass through it and end, or the
    // count of work items would not reach 0.
    ASSERT_TRUE(wait_done()) << log.text();
    EXPECT_TRUE(pin->downloads().empty());
    EXPECT_EQ(list_status(w), HV_PIN_ABORTED);
    EXPECT_EQ(log.count("Pinning session 3:" + idtext(etag1) + " on folder rooted at " + idtext(w) +
                        " aborted."),
              1u)
        << log.text();
    // The pools take work again after the abort.
    EXPECT_FALSE(hv_pin_pool_stopping(ctx()->pctx_npool));
    // Without this the next session would pause the file pool again at its INIT post and never
    // finish.
    hv_host.HvPinPostMultiStatus_C = saved_multi;
    ASSERT_EQ(request(config({{"/w", {}}}, etag2)), 0) << log.text();
    ASSERT_TRUE(wait_done());
    // All four are fetched now, which shows that the aborted walk had cached none of them.
    EXPECT_EQ(pin->downloads().size(), 4u);
}

TEST_F(PinSessionTest, NewEtagFromTheHybridServiceAbortsTheWalk)
{
    mkdirs({"/w"});
    put("/w/a", "x");
    ASSERT_EQ(start(), 0);
    pause_at_begin(false);  // the root walk waits and posts its progress
    // The answer to the walk's first statistics post will name another etag. With the file pool
    // paused the walk is still open when that answer comes.
    pin->answer_stats_etag(etag2);
    ASSERT_EQ(request(config({{"/w", {}}}, etag1)), 0);
    // The walk ends by its own abort; the test neither resumes the pool nor calls the abort.
    ASSERT_TRUE(wait_done()) << log.text();
    EXPECT_EQ(log.count("Pinning session 3:" + idtext(etag1) +
                        " aborted as hybrid service is hosting new config " + idtext(etag2) +
                        " for this device"),
              1u)
        << log.text();
    EXPECT_EQ(list_status(cloud("/w")), HV_PIN_ABORTED);
    EXPECT_TRUE(pin->downloads().empty());
}

TEST_F(PinSessionTest, ShutDownWhileWalksRun)
{
    mkdirs({"/w", "/v"});
    for (int i = 0; i < 6; i++) {
        put("/w/f" + std::to_string(i), "x");
        put("/v/f" + std::to_string(i), "y");
    }
    ASSERT_EQ(start(), 0);
    pause_at_begin(false);
    ASSERT_EQ(request(config({{"/w", {}}, {"/v", {}}}, etag1)), 0);
    // Six files from each of the two folders, 12 jobs, are waiting when the session is shut down.
    ASSERT_TRUE(hvtest::eventually([&] { return ov_tpool_queued(ctx()->pctx_npool) == 12; }));
    EXPECT_EQ(hv_pin_deinit_session(ctx()), 0);
    // The global is cleared along with the context, so the fixture's TearDown does not end the
    // session a second time.
    EXPECT_EQ(hv_gctx->hvt_pctx, nullptr);
    EXPECT_TRUE(pin->downloads().empty());
    // Nothing without a context.
    hv_pin_pause_session(nullptr);
    hv_pin_resume_session(nullptr);
    EXPECT_EQ(hv_pin_deinit_session(nullptr), 0);
}

TEST_F(PinSessionTest, EngineShutDownEndsWalksWithoutRecordingThem)
{
    mkdirs({"/w"});
    for (int i = 0; i < 3; i++)
        put("/w/f" + std::to_string(i), "x");
    ASSERT_EQ(start(), 0);
    pause_at_begin(false);
    ASSERT_EQ(request(config({{"/w", {}}}, etag1)), 0);
    const cfs_id_t w = cloud("/w");
    ASSERT_TRUE(hvtest::eventually([&] { return ov_tpool_queued(ctx()->pctx_npool) == 3; }));
    // The stored status has to be known before the shut-down; otherwise the check that it did not
    // change would prove nothing.
    ASSERT_TRUE(hvtest::eventually([&] { return list_status(w) == HV_PIN_DF_PROGRESS; }));
    // The mode tells the walks that the whole engine is going down, which is handled differently
    // from an abort: an aborted walk does record its end.
    hv_set_opmode(HV_OPMODE_DEINITING, HV_OPA_USER_API);
    const size_t posts = final_posts().size();
    EXPECT_EQ(hv_pin_deinit_session(ctx()), 0);
    // Set back to ready so that the checks and the fixture's TearDown work with a normal engine.
    hv_set_opmode(HV_OPMODE_READY, HV_OPA_USER_API);
    EXPECT_TRUE(pin->downloads().empty());
    // Neither the status nor the statistics of a walk cut short by the
    // shut-down are recorded.
    EXPECT_EQ(list_status(w), HV_PIN_DF_PROGRESS);
    EXPECT_EQ(final_posts().size(), posts);
    EXPECT_EQ(log.count("Drained all the jobs of pinned subtree rooted at " + idtext(w)), 1u);
}

// ---- start-up rebuild ----------------------------------------------------------------

TEST_F(PinSessionTest, StartupRebuild)
{
    mkdirs({"/p", "/q"});
    put("/p/a.txt", "aa");
    put("/p/b.bin", "bb");
    put("/q/c.txt", "cc");
    ASSERT_EQ(start(), 0);
    // The ids are taken once, since the checks go on through three starts of the service.
    const cfs_id_t p = cloud("/p"), q = cloud("/q");
    // A first session with /p including only ".txt", stopped before its walks.
    pause_at_begin(true);
    ASSERT_EQ(request(config({{"/p", {".txt"}}, {"/q", {}}}, etag1)), 0);
    // The root pool is still paused, so the session ends with its list and records stored but no
    // file fetched.
    hv_pin_deinit_session(ctx());
    // /q's record is lost; both folders are left in progress by a restart.
    ASSERT_EQ(::removexattr(md("/q").c_str(), "user.hovrel.pin"), 0);
    ASSERT_EQ(hv_sb_update_pflist_single(hv_gctx->hvt_sbctx, &p, HV_PIN_DF_PROGRESS), 0);
    ASSERT_EQ(hv_sb_update_pflist_single(hv_gctx->hvt_sbctx, &q, HV_PIN_DF_PROGRESS), 0);
    pin->clear();
    // The earlier start may have logged this line too, so only the growth counts below.
    const size_t defaults = log.count("Failed to get valid constraints from ohs");

    // Started without the service's constraints, so the walk is rebuilt from the stored list and
    // records, and the default limits apply.
    ASSERT_EQ(start(false), 0) << log.text();
    ASSERT_TRUE(wait_done()) << log.text();
    EXPECT_EQ(log.count("4.Pre-seeding criteria for folder " + idtext(q) +
                        " of session 3:" + idtext(etag1) + " not saved, ignoring it"),
              1u)
        << log.text();
    EXPECT_TRUE(in_dcfs("/p/a.txt"));
    EXPECT_FALSE(in_dcfs("/p/b.bin"));  // /p's own criteria
    // A folder without its record is left alone, not walked with empty criteria, which would have
    // fetched everything in it.
    EXPECT_FALSE(in_dcfs("/q/c.txt"));
    EXPECT_EQ(list_status(p), HV_PIN_COMPLETED);
    // Bit 0 is clear because there was a walk to do; the next start shows the other value.
    EXPECT_EQ(hv_pctx_get_flags() & 1, 0);
    EXPECT_EQ(log.count("Failed to get valid constraints from ohs"), defaults + 1);

    // Every folder finished at the stored sequence: no walk, flag bit 0.
    hv_pin_deinit_session(ctx());
    // PARTIAL counts as finished at this sequence just as COMPLETED does, so with /p complete no
    // folder is left to walk.
    ASSERT_EQ(hv_sb_update_pflist_single(hv_gctx->hvt_sbctx, &q, HV_PIN_PARTIAL), 0);
    pin->clear();
    const std::string started = "Pinning session 3:" + idtext(etag1) + " on folder rooted at";
    // Walks of the session before have logged this line, so the number has to stay the same over
    // the next start.
    const size_t walks = log.count(started);
    ASSERT_EQ(start(false), 0);
    EXPECT_EQ(hv_pctx_get_session_state(), HV_PIN_STATE_DONE);
    EXPECT_EQ(hv_pctx_get_flags() & 1, 1);
    EXPECT_TRUE(pin->downloads().empty());
    EXPECT_EQ(log.count(started), walks);
}

}  // namespace
