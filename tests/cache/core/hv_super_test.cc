/*
 * Checks opening a cache store through hv_cli_init and the super-block code behind it, both by
 * what the calls return and by what is left on disk. The store tests share a fixture: hvstoreimage
 * lays a store out under a temporary folder, open_store makes it the global hv_gctx, and teardown
 * closes it. Several tests then read the header file back, so a change made only in memory would
 * not pass. Most bit clock tests need no store and work on a header built in memory. The last test
 * runs the clock updater as a job in a real thread pool.
 */
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hv_apictx.h"
#include "hv_pools.h"
#include "ov_tpool.h"
#include "hv_ctx.h"
#include "hv_logcapture.h"
#include "hv_storeimage.h"
#include "hv_super_api.h"
#include "hv_testutil.h"

namespace fs = std::filesystem;

namespace {

// Every file and folder under root with its bytes, so a test can tell that
// nothing was created, removed or changed.
std::map<std::string, std::string> snapshot(const std::string &root)
{
    // Keyed by the path relative to root, so two snapshots compare equal whatever order the
    // directory walk returned the entries in.
    std::map<std::string, std::string> out;
    for (auto &e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root);
        // The link test has to come first because is_regular_file follows links: a link to a file
        // would otherwise be recorded as that file's bytes. Recording the target path also works
        // when the target does not exist.
        if (e.is_symlink())
            out[rel] = "link:" + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            out[rel] = hvtest::read_file(e.path());
        else
            out[rel] = "dir";
    }
    return out;
}

// Holds one store path and at most one open store at a time. Opening sets the global hv_gctx, so
// the table-driven tests close each store before they open the next. The log member captures for
// the whole test; those loops add a capture of their own per row.
class CliStore : public ::testing::Test {
protected:
    // The store is a subfolder that does not exist yet, so a test can delete all of root and lay
    // it out afresh while the temporary folder stays.
    void SetUp() override { root = dir.path() + "/store"; }
    void TearDown() override
    {
        // This also runs after a failed open and after a test that has already closed its store,
        // so both calls must tolerate having nothing to do. The temporary folder is a member and
        // outlives TearDown, so the store is closed before that member is destroyed.
        hv_api_deinit();
        hv_deinit_api_lctx();
    }
    hv_ctx_t *open_store()
    {
        return hv_cli_init(root.c_str(), "cloud.example", "wgid", "", nullptr);
    }
    hvtest::TempDir dir;
    std::string root;
    hvtest::LogCapture log;
};

TEST_F(CliStore, OpensAFixtureStoreAndChangesNothing)
{
    hvstoreimage::make_store(root);
    hvstoreimage::make_super(root);
    // Taken after the layout and before the open, so a difference found later comes from the open.
    auto before = snapshot(root);
    hv_ctx_t *c = open_store();
    ASSERT_NE(c, nullptr) << log.text();
    EXPECT_EQ(c, hv_gctx);
    EXPECT_EQ(c->hvt_sb_version, 3);
    EXPECT_EQ(c->hvt_cffl_version, 3);
    EXPECT_EQ(c->hvt_logs[0], nullptr);
    // The fixture's header holds this same generation, so the open takes it over from disk and
    // does not issue a new one.
    EXPECT_EQ(c->hvt_hvgen, 1700000000000ULL);
    EXPECT_STREQ(c->hvt_cfsurl, "cloud.example");
    auto after = snapshot(root);
    // Only the lost+found link may be new: the fixture has none.
    after.erase("mdfs/lost+found");
    EXPECT_EQ(before, after);
    hv_api_deinit();
    EXPECT_EQ(hv_gctx, nullptr);
    hv_api_deinit();  // a second call does nothing
}

// The layout lacks the eidmaps, the dcfs folder and a super-block. The open must report the
// eidmaps it cannot open, leave hv_gctx null and not build the absent parts itself.
TEST_F(CliStore, StoreNeverLaidOutCreatesNothing)
{
    hvstoreimage::make_store(root, /*with_eidmaps=*/false);
    fs::remove_all(root + "/dcfs");
    auto before = snapshot(root);
    EXPECT_EQ(open_store(), nullptr);
    EXPECT_EQ(hv_gctx, nullptr);
    EXPECT_TRUE(log.has("cannot open " + root + "/mdfs/eidmaps")) << log.text();
    EXPECT_EQ(snapshot(root), before);
}

// A version 2 super-block is refused, not converted. Only .super is compared, so this test does
// not cover changes elsewhere in the store.
TEST_F(CliStore, OlderSuperblockIsRefusedUntouched)
{
    hvstoreimage::make_store(root);
    hvstoreimage::SuperOpt v2;
    v2.version = 2;
    hvstoreimage::make_super(root, v2);
    auto before = snapshot(root + "/.super");
    EXPECT_EQ(open_store(), nullptr);
    EXPECT_TRUE(log.has("Super-block upgrade is not supported from cli"));
    EXPECT_TRUE(log.has("cannot initialize super-block"));
    EXPECT_EQ(snapshot(root + "/.super"), before);
}

// Each row spoils a sound layout in one way: change edits the options before make_super writes
// them, remove deletes a file afterwards. Replacing one of the two journal links still lets the
// store open; replacing both does not.
TEST_F(CliStore, BrokenSuperblockStates)
{
    struct Case {
        const char *what;
        void (*change)(hvstoreimage::SuperOpt &);
        const char *remove;  // an artifact taken away after the layout
        bool opens;
        const char *message;
    } cases[] = {
        {"no header", [](auto &o) { o.with_header = false; }, "", false,
         "Failed to open super-block header file to know version."},
        {"no history", [](auto &) {}, "history", false, "Invalid super-block on-disk state"},
        {"journals replaced", [](auto &o) { o.link_ulog = o.link_clog = false; }, "", false,
         "cannot initialize super-block"},
        {"one journal replaced", [](auto &o) { o.link_clog = false; }, "", true, ""},
        {"newer version", [](auto &o) { o.version = 4; }, "", false,
         "Super-block upgrade is not supported from cli"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        hvstoreimage::make_store(root);
        hvstoreimage::SuperOpt opt;
        c.change(opt);
        hvstoreimage::make_super(root, opt);
        if (*c.remove)
            fs::remove(root + "/.super/" + c.remove);
        // A new capture per row, so a message logged for an earlier row cannot satisfy this one.
        hvtest::LogCapture cap;
        hv_ctx_t *ctx = open_store();
        EXPECT_EQ(ctx != nullptr, c.opens) << cap.text();
        if (*c.message) {
            EXPECT_TRUE(cap.has(c.message)) << cap.text();
        }
        // Needed on each pass because the next one deletes root. The refused rows also show that
        // closing after a failed open is allowed.
        hv_api_deinit();
    }
}

// A half-written .super.tmp beside a sound .super must not stop the open, which goes by .super and
// deletes the other folder with its contents.
TEST_F(CliStore, LeftoverUpgradeFolderIsRemoved)
{
    hvstoreimage::make_store(root);
    hvstoreimage::make_super(root);
    fs::create_directories(root + "/.super.tmp");
    hvtest::write_file(root + "/.super.tmp/header", "half-written");
    ASSERT_NE(open_store(), nullptr);
    EXPECT_FALSE(fs::exists(root + "/.super.tmp"));
}

// One call sets both marks, and a 0 argument means "keep the stored value". So (42, 0) leaves the
// second mark at 1, and (0, 7) leaves the first at 42. It follows that a mark cannot be set to 0
// this way.
TEST_F(CliStore, FallbackMarks)
{
    hvstoreimage::make_store(root);
    hvstoreimage::make_super(root);
    ASSERT_NE(open_store(), nullptr);
    ov_u64 o = 0, y = 0;
    ASSERT_EQ(hv_sb_get_fallback_txid(&o, &y), 0);
    EXPECT_EQ(o, 1u);
    EXPECT_EQ(y, 1u);

    ASSERT_EQ(hv_sb_set_fallback_txid(42, 0), 0);
    // Read the page back independently of the engine.
    auto page = hvstoreimage::read_page(root + "/.super/header");
    // 42 as a 64-bit little-endian number at byte 1128. This pins the position and byte order on
    // disk; the checks through hv_sbchdr_t would still pass if the field moved within the struct.
    const uint8_t want42[8] = {42, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(page.data() + 1128, want42, 8), 0);
    hv_sbchdr_t h = hvstoreimage::read_header(root);
    EXPECT_EQ(h.sbch_fb_yutxid, 1u);
    EXPECT_GT(h.sbch_gen, 1700000000000ULL);  // the stamp moved the stored generation
    EXPECT_GT(h.sbch_mtime.tv_sec, 1700000000);
    ASSERT_EQ(hv_sb_get_fallback_txid(&o, &y), 0);
    EXPECT_EQ(o, 42u);
    EXPECT_EQ(y, 1u);
    EXPECT_EQ(hv_gctx->hvt_hvgen, 1700000000000ULL);  // but not the run's generation

    ASSERT_EQ(hv_sb_set_fallback_txid(0, 7), 0);
    h = hvstoreimage::read_header(root);
    EXPECT_EQ(h.sbch_fb_outxid, 42u);
    EXPECT_EQ(h.sbch_fb_yutxid, 7u);
    // Everything outside the core header stays as the fixture wrote it.
    page = hvstoreimage::read_page(root + "/.super/header");
    // Two ranges are checked: from the end of the core header to byte 3072, and from the end of
    // hv_sbhdr_t to the end of the page. What lies between them is not compared.
    for (size_t i = sizeof(hv_sbchdr_t); i < 3072; i++)
        ASSERT_EQ(page[i], 0) << i;
    for (size_t i = sizeof(hv_sbhdr_t); i < HV_SB_PAGESZ; i++)
        ASSERT_EQ(page[i], 0) << i;
}

TEST_F(CliStore, Getters)
{
    hvstoreimage::make_store(root);
    hv_sbpflist_ent_t e{};
    e.pfle_pseq = 3;
    hvstoreimage::SuperOpt opt;
    opt.pseq = 9;
    opt.pinned = {e};
    hvstoreimage::make_super(root, opt);
    ASSERT_NE(open_store(), nullptr);
    // Starts at -1 so that the 0 expected below shows the getter writes err on success too.
    int err = -1;
    EXPECT_EQ(hv_sb_get_ver(hv_gctx->hvt_sbctx, &err), 3);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(hv_sb_get_pseq(hv_gctx->hvt_sbctx, &err), 9u);
    cfs_id_t id;
    // Filled with ones so that the null id expected below must have been written by the getter.
    memset(&id, 0xff, sizeof(id));
    EXPECT_EQ(hv_sb_get_pseed_version(hv_gctx->hvt_sbctx, &id), 0);
    EXPECT_TRUE(hv_cfs_id_is_null(&id));
    ov_u8 *pfl = nullptr;
    ASSERT_EQ(hv_sb_get_pflist(hv_gctx->hvt_sbctx, &pfl), 0);
    EXPECT_EQ(((hv_sbpflist_t *)pfl)->sbp_pfhdr.sbph_nent, 1u);
    EXPECT_EQ(((hv_sbpflist_t *)pfl)->sbp_entries[0].pfle_pseq, 3u);
    // The getter hands over an allocated buffer, which the caller must free.
    free(pfl);
    EXPECT_EQ(hv_sb_validate(hv_gctx->hvt_sbctx), 0);
}

// A pinned-folder list that is damaged (a length field that cannot describe
// it, another magic or version, a page of garbage) is a list that cannot be
// read: the store still opens, the list read fails cleanly with its page freed
// once, and the open's validation refuses what it cannot take.
TEST_F(CliStore, DamagedPinnedListIsUnreadableNotFatal)
{
    // rc is what reading the list returns, validate_rc what hv_sb_validate returns. They differ
    // for some rows: a bad length or version 0 fails the read but passes validation, while a wrong
    // magic, version 2 or garbage fails both.
    struct Case {
        const char *what;
        hvstoreimage::SuperOpt opt;
        bool garbage;
        int rc, validate_rc;
        const char *logged;
    };
    // Applies one setter to default options, so a row states only the field it damages.
    auto with = [](auto set) {
        hvstoreimage::SuperOpt o;
        set(o);
        return o;
    };
    const char *damaged = "Failed to read pflist from super-block: damaged page";
    const char *length = "Failed to read pflist from super-block: length";
    // A length under one page is refused by the length check with EINVAL. Two pages pass that
    // check but reach past the end of the file, so the read itself fails, with EIO.
    const Case cases[] = {
        {"length 0", with([](auto &o) { o.pfl_len = 0; }), false, EINVAL, 0, length},
        {"length 1", with([](auto &o) { o.pfl_len = 1; }), false, EINVAL, 0, length},
        {"length below a page", with([](auto &o) { o.pfl_len = HV_SB_PAGESZ - 1; }), false, EINVAL,
         0, length},
        {"length beyond the file", with([](auto &o) { o.pfl_len = 2 * HV_SB_PAGESZ; }), false, EIO,
         0, "Failed to read pflist from super-block"},
        {"length of the largest list", with([](auto &o) { o.pfl_len = HV_SB_PFL_MAXLEN; }), false,
         EINVAL, 0, length},
        {"length all ones", with([](auto &o) { o.pfl_len = ~0ULL; }), false, EINVAL, 0, length},
        {"magic", with([](auto &o) { o.pfl_magic = 0x53425047; }), false, EINVAL, EINVAL, damaged},
        {"version 0", with([](auto &o) { o.pfl_ver = 0; }), false, EINVAL, 0, damaged},
        {"version 2", with([](auto &o) { o.pfl_ver = 2; }), false, EINVAL, EINVAL, damaged},
        {"garbage", {}, true, EINVAL, EINVAL, damaged},
        {"sound", {}, false, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        hvstoreimage::make_store(root);
        hvstoreimage::make_super(root, c.opt);
        if (c.garbage)
            hvtest::write_file(root + "/.super/pflist", std::string(HV_SB_PAGESZ, '\xa5'));
        hvtest::LogCapture cap;
        ASSERT_NE(open_store(), nullptr) << cap.text();
        // Any non-null value will do, as it is not dereferenced: it proves that a failed read
        // resets the caller's pointer to null.
        ov_u8 *pfl = (ov_u8 *)&c;
        EXPECT_EQ(hv_sb_get_pflist(hv_gctx->hvt_sbctx, &pfl), c.rc);
        if (c.rc) {
            EXPECT_EQ(pfl, nullptr);
            EXPECT_TRUE(cap.has(c.logged)) << cap.text();
        } else {
            ASSERT_NE(pfl, nullptr);
            EXPECT_EQ(((hv_sbpflist_t *)pfl)->sbp_lchdr.sblch_len, HV_SB_PAGESZ);
            free(pfl);
        }
        EXPECT_EQ(hv_sb_validate(hv_gctx->hvt_sbctx), c.validate_rc);
        // Tears down both the store and the API context, as TearDown does, before the next row
        // lays out a new store.
        hv_api_deinit();
        hv_deinit_api_lctx();
    }
}

// ---- the bit clock ----

hv_sbchdr_t clock_at(int64_t anchor, int64_t now, std::initializer_list<int> slots = {0})
{
    // Slots are 300 seconds wide and counted from the anchor, sbch_batime, while sbch_mtime stands
    // for the present. Slot s is bit s % 8 of byte s / 8, so slot 17 is bit 1 of byte 2. Slot 0 is
    // set unless the caller passes its own list.
    hv_sbchdr_t h{};
    h.sbch_batime.tv_sec = anchor;
    h.sbch_mtime.tv_sec = now;
    for (int s : slots)
        h.sbch_bitclock[s / 8] |= (uint8_t)(1u << (s % 8));
    return h;
}

bool bit(const hv_sbchdr_t &h, int s) { return h.sbch_bitclock[s / 8] & (1u << (s % 8)); }

// Downtime is 300 seconds for each unset slot from slot 0 up to and including the one that holds
// the present. After the stamp at T+900, slots 0 and 3 are set and 1 and 2 are not, which gives
// 600.
TEST(BitClock, MarkCountAndSlide)
{
    const int64_t T = 1000000;
    // Stamp at T+900 sets slot 3; downtime counts slots 0..3.
    hv_sbchdr_t h = clock_at(T, T + 900);
    hv_sb_mark_bitclock(&h);
    EXPECT_TRUE(bit(h, 3));
    EXPECT_EQ(h.sbch_bitclock[0], 0x09);
    EXPECT_EQ(hv_getsb_downtime(&h), 600u);

    // The window is 8192 slots, 2457600 seconds. One second short of that, only slot 0 is set and
    // the other 8191 count as down. At exactly the window's length the whole window is reported
    // and slide becomes 1.
    struct Case {
        int64_t span;
        uint64_t down;
        int slide;
    } cases[] = {
        {0, 0, 0},  // slot 0 set: nothing down
        {299, 0, 0},
        {300, 300, 0},  // slot 1 unset
        {2457599, 2457600 - 300, 0},
        {2457600, 2457600, 1},
        {-5, 0, 0},  // clock set back before the anchor
    };
    for (const auto &c : cases) {
        hv_sbchdr_t x = clock_at(T, T + c.span);
        int slide = -1;
        EXPECT_EQ(hv_sb_do_get_cascaded_downtime(&x, &slide), c.down) << c.span;
        EXPECT_EQ(slide, c.slide) << c.span;
    }
}

// A slide drops whole bytes from the front and moves the anchor 2400 seconds for each, so a kept
// slot still means the same moment. From a span of 2460000, dropping one byte leaves 2457600,
// which is not yet below the window; dropping two leaves 2455200, which is slot 8184.
TEST(BitClock, SlideKeepsSlotsAndMovesTheAnchor)
{
    const int64_t T = 1000000;
    hv_sbchdr_t h = clock_at(T, T + 2460000, {0, 8, 17, 8000});
    hv_sb_mark_bitclock(&h);
    EXPECT_EQ(h.sbch_batime.tv_sec, T + 4800);  // two bytes dropped
    EXPECT_TRUE(bit(h, 17 - 16));               // slot 17 is now slot 1
    EXPECT_TRUE(bit(h, 8000 - 16));
    EXPECT_FALSE(bit(h, 0));    // old slots 0 and 8 fell off
    EXPECT_TRUE(bit(h, 8184));  // the stamp: bit 0 of the last byte
    EXPECT_LT(h.sbch_mtime.tv_sec - h.sbch_batime.tv_sec, HV_SB_CLOCK_WINDOW);

    // A year is 31536000 seconds, or 13140 bytes of clock. Dropping 12117 leaves 1023 bytes, a
    // span of 2455200, which is exactly the lower bound checked below. No old slot survives.
    hv_sbchdr_t year = clock_at(T, T + 365LL * 86400, {0, 5, 100});
    hv_sb_mark_bitclock(&year);
    for (int s = 0; s < HV_SB_CLOCK_SLOTS; s++)
        ASSERT_EQ(bit(year, s), s == 8184) << s;
    int64_t span = year.sbch_mtime.tv_sec - year.sbch_batime.tv_sec;
    EXPECT_LT(span, HV_SB_CLOCK_WINDOW);
    EXPECT_GE(span, HV_SB_CLOCK_WINDOW - HV_SB_BYTE_SECS);

    hv_sbchdr_t back = clock_at(T, T - 100, {});
    hv_sb_mark_bitclock(&back);  // nothing outside the clock is touched
    for (int i = 0; i < HV_SB_CLOCK_BYTES; i++)
        ASSERT_EQ(back.sbch_bitclock[i], 0);
}

// Stored times at the ends of their range: the span saturates instead of
// overflowing, and reads as a full window or as a clock set back.
TEST(BitClock, ExtremeStoredTimes)
{
    const int64_t lo = INT64_MIN, hi = INT64_MAX;
    // In these rows now - anchor does not fit in int64_t, often by very little: 0 - INT64_MIN is
    // one more than INT64_MAX. The exception is {0, lo}, whose difference is INT64_MIN itself.
    struct Case {
        int64_t anchor, now;
        bool full;  // else: before the anchor
    } cases[] = {
        {lo, hi, true},  {lo, 0, true},  {-2, hi, true},  {lo, 1, true},
        {hi, lo, false}, {0, lo, false}, {hi, -2, false}, {1, lo, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.anchor) + " " + std::to_string(c.now));
        hv_sbchdr_t h = clock_at(c.anchor, c.now, {0, 9});
        int slide = -1;
        EXPECT_EQ(hv_sb_do_get_cascaded_downtime(&h, &slide),
                  c.full ? (ov_u64)HV_SB_CLOCK_WINDOW : 0u);
        EXPECT_EQ(slide, c.full ? 1 : 0);
        hv_sb_mark_bitclock(&h);
        // A full window leaves only the new stamp. A time before the anchor leaves slots 0 and 9
        // as they were and adds none.
        for (int s = 0; s < HV_SB_CLOCK_SLOTS; s++)
            ASSERT_EQ(bit(h, s), c.full ? s == 8184 : (s == 0 || s == 9)) << s;
        if (c.full)
            EXPECT_GT(h.sbch_batime.tv_sec, c.anchor);  // moved on, not wrapped round
        else
            EXPECT_EQ(h.sbch_batime.tv_sec, c.anchor);
    }
}

TEST_F(CliStore, StoredClockSlidesWhenItsWindowIsFull)
{
    hvstoreimage::make_store(root);
    hvstoreimage::SuperOpt old;
    old.anchor_sec = 1000;  // the clock's window ran out long ago
    old.now_sec = 1000 + 2 * HV_SB_CLOCK_WINDOW;
    hvstoreimage::make_super(root, old);
    ASSERT_NE(open_store(), nullptr);
    int err = -1;
    // The answer describes the clock before its slide: it reports the full window, although the
    // header read next has already been moved on.
    EXPECT_EQ(hv_sb_get_cascaded_downtime(hv_gctx->hvt_sbctx, &err), (ov_u64)HV_SB_CLOCK_WINDOW);
    EXPECT_EQ(err, 0);
    hv_sbchdr_t h = hvstoreimage::read_header(root);
    EXPECT_LT(h.sbch_mtime.tv_sec - h.sbch_batime.tv_sec, HV_SB_CLOCK_WINDOW);
    EXPECT_TRUE(h.sbch_bitclock[HV_SB_CLOCK_BYTES - 1] & 1);
}

}  // namespace

namespace {

TEST_F(CliStore, ClockUpdaterStampsUntilItsPoolStops)
{
    hvstoreimage::make_store(root);
    hvstoreimage::make_super(root);
    ASSERT_NE(open_store(), nullptr);
    ASSERT_EQ(ov_init_tpool(), 0);
    hv_sched_tpool = ov_tpool_create("SCHEDULER", nullptr, nullptr, 0, 0, 1, 1);
    ASSERT_NE(hv_sched_tpool, nullptr);
    // Paused before the job is queued, so no worker can pick it up before the check that nothing
    // was stamped.
    ov_tpool_pause(hv_sched_tpool);
    ASSERT_EQ(ov_queue_work(hv_sched_tpool, nullptr, hv_sb_bitclock_updater, nullptr), 0);
    // Paused: the job waits and stamps nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(hvstoreimage::read_header(root).sbch_gen, 1700000000000ULL);
    ov_tpool_resume(hv_sched_tpool);
    // The stamp is written on a pool thread, so the header is polled instead of read once.
    EXPECT_TRUE(hvtest::eventually(
        [&] { return hvstoreimage::read_header(root).sbch_gen != 1700000000000ULL; }));
    // The pool has to go before TearDown closes the store that the job stamps, and before the log
    // is searched for the job's exit message.
    ov_destroy_tpool(hv_sched_tpool, OV_TP_STOP);  // must end the job's wait
    hv_sched_tpool = nullptr;
    EXPECT_TRUE(log.has("Bitclock updater started"));
    EXPECT_TRUE(log.has("Exiting bitclock updater."));
}

}  // namespace
