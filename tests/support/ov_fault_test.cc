// The fault seam driven through real callers: a failure the seam injects at
// the Nth call of a kind comes back from the caller as that errno, and never
// as success; short transfers are completed or reported; a crash point ends a
// forked child where it stands, leaving the old file or the new one whole.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "hv_apictx.h"
#include "hv_bmap.h"
#include "hv_cffl_api.h"
#include "hv_cfflimage.h"
#include "hv_ctx.h"
#include "hv_logcapture.h"
#include "hv_storeimage.h"
#include "hv_super_api.h"
#include "hv_testutil.h"
#include "ov_durable.h"
#include "ov_fault.h"
#include "ov_sys.h"

namespace fs = std::filesystem;

namespace {

// The enum value is the index into the table, so the order of the names must follow the order of
// ov_fault_kind.
const char *kind_name(ov_fault_kind k)
{
    static const char *const names[] = {"write", "sync",      "rename",      "xattr set",
                                        "read",  "xattr get", "xattr remove"};
    return names[k];
}

class Fault : public ::testing::Test {
protected:
    // Rules, callbacks, hooks and crash points are not tied to the fixture object; without the
    // reset they would reach into the next test.
    void TearDown() override { ov_fault_reset(); }
    hvtest::TempDir dir;
    hvtest::LogCapture log;
};

// ---- the seam itself ---------------------------------------------------------

TEST_F(Fault, OnlyTheNthCallOfTheKindFails)
{
    int fd = open((dir / "f").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    // With no count of times given, the rule covers a single call: write 1 passes, write 2 fails,
    // write 3 passes again.
    ov_fault_fail(OV_FAULT_WRITE, 2, ENOSPC);
    EXPECT_EQ(ov_write(fd, "a", 1), 1);
    EXPECT_EQ(ov_fsync(fd), 0);  // another kind is not counted
    errno = 0;
    EXPECT_EQ(ov_write(fd, "b", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(ov_write(fd, "c", 1), 1);
    // The refused call is counted as well, so a, b and c make three.
    EXPECT_EQ(ov_fault_count(OV_FAULT_WRITE), 3u);
    EXPECT_EQ(hvtest::read_file(dir / "f"), "ac");  // the failed call wrote nothing

    // times 0: every call from the Nth on.
    ov_fault_reset();
    ov_fault_fail(OV_FAULT_SYNC, 1, EIO, 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(ov_fdatasync(fd), -1);
    ov_fault_reset();
    EXPECT_EQ(ov_fdatasync(fd), 0);
    close(fd);
}

TEST_F(Fault, ThreadsShareOneCountPerKind)
{
    int fd = open((dir / "f").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    // Four threads make 100 writes each, 400 in all. Calls 150, 151 and 152 fail, whichever
    // threads happen to make them, so the total of failures is exact even though their owners
    // vary.
    ov_fault_fail(OV_FAULT_WRITE, 150, EIO, 3);
    std::atomic<int> failed{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; i++) {
                // Each write has its own offset from 0 to 399, so no two threads write the same
                // byte.
                if (ov_pwrite(fd, "x", 1, t * 100 + i) == 1)
                    continue;
                (errno == EIO ? failed : wrong)++;
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failed.load(), 3);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(ov_fault_count(OV_FAULT_WRITE), 400u);
    close(fd);
}

TEST_F(Fault, CallbackSeesCallsAndMayFailThem)
{
    struct Seen {
        std::vector<std::string> names;
        int fails = 0;
    } seen;
    // The callback runs twice for a call that goes ahead: before it, when a nonzero return refuses
    // the call with that errno, and after it, with the result filled in. A refused call gets no
    // second visit, which is why only the rename to `b` is recorded.
    ov_fault_set_callback(
        [](const ov_fault_call_t *c, void *arg) -> int {
            auto *s = static_cast<Seen *>(arg);
            if (c->kind != OV_FAULT_RENAME)
                return 0;
            if (!c->after)
                return std::string(c->name).ends_with("/refused") ? EXDEV : 0;
            s->names.push_back(std::string(c->path) + ">" + c->name + "=" +
                               std::to_string(c->result));
            return 0;
        },
        &seen);
    hvtest::write_file(dir / "a", "x");
    EXPECT_EQ(ov_rename((dir / "a").c_str(), (dir / "refused").c_str()), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(ov_rename((dir / "a").c_str(), (dir / "b").c_str()), 0);
    // The callback holds a pointer to `seen` on this stack frame, so it is removed before the
    // frame ends; TearDown would come too late for that.
    ov_fault_set_callback(nullptr, nullptr);
    ASSERT_EQ(seen.names.size(), 1u);  // a refused call never ran
    EXPECT_EQ(seen.names[0], dir / "a" + ">" + dir / "b" + "=0");
}

// Allocations fail by rule only: a callback that fails every call it sees
// is never asked about them.
TEST_F(Fault, AllocationsFailByRuleAndNeverThroughTheCallback)
{
    ov_fault_set_callback([](const ov_fault_call_t *, void *) -> int { return EIO; }, nullptr);
    void *p = ov_malloc(16);
    ASSERT_NE(p, nullptr);
    // A rule counts from the moment it is set. The malloc above is in the total of four checked
    // below but not in the rule's own count, so the realloc, third in total, is the rule's second
    // call.
    ov_fault_fail(OV_FAULT_ALLOC, 2, ENOMEM);
    void *q = ov_calloc(2, 8);  // the first counted allocation: allowed
    ASSERT_NE(q, nullptr);
    errno = 0;
    EXPECT_EQ(ov_realloc(p, 64), nullptr);  // the second fails and keeps p
    EXPECT_EQ(errno, ENOMEM);
    void *r = ov_malloc(8);  // the rule covered one call
    EXPECT_NE(r, nullptr);
    EXPECT_EQ(ov_fault_count(OV_FAULT_ALLOC), 4u);  // all four, counted while armed
    // A failed realloc does not release its block, so `p` is still owned here and has to be freed.
    ov_free(p);
    ov_free(q);
    ov_free(r);
}

TEST_F(Fault, CallbackSeesTheOffsetOfPositionedTransfers)
{
    std::vector<std::pair<ov_fault_kind, ov_soff>> seen;
    ov_fault_set_callback(
        [](const ov_fault_call_t *c, void *arg) -> int {
            // Only the visit before the call is recorded; taking both would list every transfer
            // twice.
            if (!c->after)
                static_cast<decltype(seen) *>(arg)->emplace_back(c->kind, c->off);
            return 0;
        },
        &seen);
    int fd = open((dir / "f").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    char b[4] = {};
    EXPECT_EQ(ov_pwrite(fd, "abcd", 4, 8192), 4);
    EXPECT_EQ(ov_write(fd, "ab", 2), 2);
    // The file ends at 8192 + 4 = 8196, so a read of 4 bytes from 8190 is a full one: two bytes of
    // the hole, then `ab`.
    EXPECT_EQ(ov_pread(fd, b, 4, 8190), 4);
    EXPECT_EQ(ov_fdatasync(fd), 0);
    ov_fault_set_callback(nullptr, nullptr);
    close(fd);
    // A call that carries no offset of its own, such as a plain write or a sync, is shown with -1.
    std::vector<std::pair<ov_fault_kind, ov_soff>> want = {
        {OV_FAULT_WRITE, 8192}, {OV_FAULT_WRITE, -1}, {OV_FAULT_READ, 8190}, {OV_FAULT_SYNC, -1}};
    EXPECT_EQ(seen, want);
}

// ---- failures reported by real callers ---------------------------------------

struct Case {
    const char *caller;
    ov_fault_kind kind;
    // Counted from 1 among calls of this kind only, starting where the run sets the rule.
    ov_u64 nth;
    int err;
};

// A caller run once under the rule; returns what it reported and checks what
// it left on disk.
using Run = std::function<int()>;

// The run sets the rule itself, so work done before that is not counted, and it returns the errno
// its caller reported, or 0. A rule that is never reached therefore shows up as 0 and fails the
// check. The reset at the end lets the checks that follow read the disk with no fault left over.
void expect_reported(const Case &c, const Run &setup_and_run)
{
    SCOPED_TRACE(std::string(c.caller) + ": " + kind_name(c.kind) + " #" + std::to_string(c.nth) +
                 " fails with " + strerror(c.err));
    int rc = setup_and_run();
    EXPECT_EQ(rc, c.err) << "the caller reported " << rc;
    ov_fault_reset();
}

TEST_F(Fault, DurableReplacementReportsEachFailure)
{
    const Case cases[] = {
        {"durable replace", OV_FAULT_WRITE, 1, ENOSPC},
        {"durable replace", OV_FAULT_WRITE, 2, EIO},
        {"durable replace", OV_FAULT_WRITE, 2, EDQUOT},
        {"durable replace", OV_FAULT_SYNC, 1, EIO},  // the file's data sync
        {"durable replace", OV_FAULT_SYNC, 2, EIO},  // the folder's sync
        {"durable replace", OV_FAULT_RENAME, 1, EROFS},
        {"durable replace", OV_FAULT_RENAME, 1, ENOSPC},
    };
    int dfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    for (const Case &c : cases) {
        // Written anew each round, because the case with the failed folder sync leaves the new
        // content in place.
        hvtest::write_file(dir / "f", "old content");
        expect_reported(c, [&] {
            // Failing write 2 needs a replacement that makes at least two writes, even for these
            // 12 bytes. If it made only one, the call would succeed and the case would fail.
            ov_fault_fail(c.kind, c.nth, c.err);
            return ov_durable_replace(dfd, "f", "new content!", 12, 0600, 0).err;
        });
        // Before the rename the old file stands; a failed folder sync comes
        // after it, when the new one stands (but is not known to be durable).
        bool renamed = c.kind == OV_FAULT_SYNC && c.nth == 2;
        EXPECT_EQ(hvtest::read_file(dir / "f"), renamed ? "new content!" : "old content");
        size_t n = 0;
        for (auto &e : fs::directory_iterator(dir.path()))
            n += e.path().filename() != "f";
        EXPECT_EQ(n, 0u) << "a temporary file was left";
    }
    close(dfd);
}

// The two kinds of helper report differently. The full writes return 0 or the errno itself, while
// the full read returns the number of bytes it got, or -1 with errno set.
TEST_F(Fault, WholeTransferHelpersReportFailuresAndShortReads)
{
    int fd = open((dir / "f").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    for (int err : {ENOSPC, EIO, EFBIG}) {
        expect_reported({"full write", OV_FAULT_WRITE, 1, err}, [&] {
            ov_fault_fail(OV_FAULT_WRITE, 1, err);
            return ov_pwrite_full(fd, "abcd", 4, 0);
        });
        expect_reported({"full write", OV_FAULT_WRITE, 1, err}, [&] {
            ov_fault_fail(OV_FAULT_WRITE, 1, err);
            return ov_write_full(fd, "abcd", 4);
        });
    }
    // The plain full write moves the file position but this one does not use it: the ten digits go
    // to offset 0 whatever the earlier calls did.
    ASSERT_EQ(ov_pwrite_full(fd, "0123456789", 10, 0), 0);
    char buf[32];
    for (int err : {EIO, EBADF}) {
        ov_fault_fail(OV_FAULT_READ, 1, err);
        errno = 0;
        EXPECT_EQ(ov_pread_full(fd, buf, 4, 0), -1);
        EXPECT_EQ(errno, err);
        ov_fault_reset();
    }
    // A read that meets the end of the file says how much it got.
    EXPECT_EQ(ov_pread_full(fd, buf, sizeof(buf), 4), 6);
    // The file is 10 bytes long, so reading from 4 gives 6. The buffer has no terminator, hence
    // the explicit length.
    EXPECT_EQ(std::string(buf, 6), "456789");
    // A read that starts exactly at the end gives 0 bytes, which is not an error.
    EXPECT_EQ(ov_pread_full(fd, buf, 4, 10), 0);
    close(fd);
}

TEST_F(Fault, ShortTransfersAreCompletedOrReported)
{
    int dfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    const std::string content(10000, 'n');
    hvtest::write_file(dir / "f", "old");

    // Each write moving a few bytes only: the replacement still writes all.
    ov_fault_short(OV_FAULT_WRITE, 1, 7);
    // Rules of one kind add up: call 1 moves at most 7 bytes, call 2 at most 1 and call 4 at most
    // 100, while no rule names call 3. The writer has to advance by what each call returned, not
    // by what it asked for.
    ov_fault_short(OV_FAULT_WRITE, 2, 1);
    ov_fault_short(OV_FAULT_WRITE, 4, 100);
    EXPECT_EQ(ov_durable_replace(dfd, "f", content.data(), content.size(), 0600, 0).err, 0);
    EXPECT_GT(ov_fault_count(OV_FAULT_WRITE), 2u);
    EXPECT_EQ(hvtest::read_file(dir / "f"), content);
    ov_fault_reset();

    // A short write followed by a full disk: an error, never half a file.
    ov_fault_short(OV_FAULT_WRITE, 1, 10);
    ov_fault_fail(OV_FAULT_WRITE, 2, ENOSPC);
    ov_durable_res_t r = ov_durable_replace(dfd, "f", "short", 5, 0600, 0);
    EXPECT_EQ(r.err, ENOSPC);
    // The file still holds the 10000 bytes from the replacement above, since the failed one never
    // reached its rename.
    EXPECT_EQ(hvtest::read_file(dir / "f"), content);
    ov_fault_reset();

    // A write that takes no bytes at all is an error too.
    int fd = open((dir / "g").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ov_fault_short(OV_FAULT_WRITE, 1, 0);
    // Zero bytes written sets no errno, so the helper has to supply one; treating it as progress
    // would repeat the same write without end.
    EXPECT_EQ(ov_write_full(fd, "abc", 3), EIO);
    ov_fault_reset();

    // Short reads are carried on with.
    ASSERT_EQ(ov_pwrite_full(fd, "0123456789", 10, 0), 0);
    ov_fault_short(OV_FAULT_READ, 1, 3);
    char buf[10];
    // The first call gives 3 bytes and the helper reads on from offset 3 for the other 7.
    EXPECT_EQ(ov_pread_full(fd, buf, 10, 0), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    close(fd);
    close(dfd);
}

// A store with a superblock, opened as the command line opens it.
class FaultStore : public Fault {
protected:
    void SetUp() override
    {
        // The store and its superblock have to be on disk before the init call, which opens them.
        root = dir / "store";
        hvstoreimage::make_store(root);
        hvstoreimage::make_super(root);
        ASSERT_NE(hv_cli_init(root.c_str(), "cloud.example", "wgid", "", nullptr), nullptr)
            << log.text();
    }
    void TearDown() override
    {
        // Faults are cleared first, so that closing the store does not run into a rule left by the
        // test.
        ov_fault_reset();
        hv_api_deinit();
        hv_deinit_api_lctx();
    }
    std::vector<uint8_t> header() { return hvstoreimage::read_page(root + "/.super/header"); }
    std::string root;
};

TEST_F(FaultStore, SuperblockHeaderUpdateReportsEachFailure)
{
    const Case cases[] = {
        {"superblock header update", OV_FAULT_READ, 1, EIO},
        {"superblock header update", OV_FAULT_WRITE, 1, EIO},
        {"superblock header update", OV_FAULT_WRITE, 1, ENOSPC},
        {"superblock header update", OV_FAULT_SYNC, 1, EIO},
    };
    for (const Case &c : cases) {
        // Taken again in each round, because a round whose sync fails may have changed the page.
        const std::vector<uint8_t> before = header();
        expect_reported(c, [&] {
            ov_fault_fail(c.kind, c.nth, c.err);
            return hv_sb_update_hdr(hv_gctx->hvt_sbctx, ~0ULL, 42, 0);
        });
        // The sync comes after the page is written, so when it fails the page may hold either
        // state and nothing is claimed about it.
        if (c.kind != OV_FAULT_SYNC) {
            EXPECT_EQ(header(), before) << "the page changed after a failed update";
        }
    }
    // The clock's slide goes through the same page calls.
    ov_fault_fail(OV_FAULT_READ, 1, EIO);
    int err = 0;
    // All bits set is the failure value here, and the errno comes back through the second
    // argument.
    EXPECT_EQ(hv_sb_get_cascaded_downtime(hv_gctx->hvt_sbctx, &err), ~0ULL);
    EXPECT_EQ(err, EIO);
    ov_fault_reset();
    // And with nothing injected the update goes through.
    EXPECT_EQ(hv_sb_update_hdr(hv_gctx->hvt_sbctx, ~0ULL, 42, 0), 0);
    EXPECT_EQ(hvstoreimage::read_header(root).sbch_fb_outxid, 42u);
}

TEST_F(FaultStore, AShortHeaderPageIsAnError)
{
    // The store is already open when its header is cut to half a page. A short read sets no errno,
    // so each call below must turn the missing bytes into EIO.
    ASSERT_EQ(truncate((root + "/.super/header").c_str(), HV_SB_PAGESZ / 2), 0);
    EXPECT_EQ(hv_sb_update_hdr(hv_gctx->hvt_sbctx, ~0ULL, 42, 0), EIO);
    EXPECT_EQ(hv_sb_validate(hv_gctx->hvt_sbctx), EIO);
    ov_u8 *page = nullptr;
    EXPECT_EQ(hv_sb_get_hdr(hv_gctx->hvt_sbctx, &page), EIO);
    // No page is handed out on failure, so there is nothing for the caller to release.
    EXPECT_EQ(page, nullptr);
}

TEST_F(Fault, FolderListWriteReportsEachFailure)
{
    hvcfflimage::List l;
    l.records = {hvcfflimage::file("a.txt", 1), hvcfflimage::file("b.txt", 2)};
    const hvcfflimage::Bytes img = l.image();
    // The buffer is at least 1024 bytes, so it can be larger than the image copied into it. The
    // size check at the end of the test shows that the image's length is written, not the
    // buffer's.
    cfs_cffl_t *cf = hv_zalloc_cffl_internal(img.size() < 1024 ? 1024 : img.size(), 4096);
    ASSERT_NE(cf, nullptr);
    memcpy(cf, img.data(), img.size());
    const Case cases[] = {
        {"folder-list write", OV_FAULT_WRITE, 1, ENOSPC},
        {"folder-list write", OV_FAULT_WRITE, 2, EIO},
        {"folder-list write", OV_FAULT_SYNC, 1, EIO},
        {"folder-list write", OV_FAULT_SYNC, 2, EIO},
        {"folder-list write", OV_FAULT_RENAME, 1, EROFS},
    };
    int dfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    for (const Case &c : cases) {
        hvtest::write_file(dir / "cffl", "old list");
        expect_reported(c, [&] {
            ov_fault_fail(c.kind, c.nth, c.err);
            return hv_write_cffl_at(cf, dfd, nullptr, "cffl", 0);
        });
        // The second sync follows the rename, so in that case the new list may already be in place
        // and the old one is not expected.
        if (c.kind != OV_FAULT_SYNC || c.nth != 2) {
            EXPECT_EQ(hvtest::read_file(dir / "cffl"), "old list");
        }
    }
    EXPECT_EQ(hv_write_cffl_at(cf, dfd, nullptr, "cffl", 0), 0);
    EXPECT_EQ(hvtest::read_file(dir / "cffl").size(), img.size());
    close(dfd);
    hv_free_cffl(&cf);
}

// listxattr fills the buffer with names that each end in a null byte, so every step is the name's
// length plus one: `user.a` moves the position from 0 to 7. An error gives -1, which skips the
// loop and returns an empty list.
std::vector<std::string> bmap_attrs(const std::string &path)
{
    std::vector<char> buf(65536);
    ssize_t n = listxattr(path.c_str(), buf.data(), buf.size());
    std::vector<std::string> out;
    for (ssize_t pos = 0; pos < n;) {
        std::string name(&buf[pos]);
        if (name.rfind("user.orvane.hv.bmap.", 0) == 0)
            out.push_back(name);
        pos += (ssize_t)name.size() + 1;
    }
    return out;
}

TEST_F(Fault, BitmapWriteReportsEachFailure)
{
    hvtest::TempDir shm(hvtest::tmpfs_base());
    ASSERT_EQ(hv_bmap_init(), 0);
    // Failing the 20th set lets 19 earlier ones through, so finding no attributes afterwards shows
    // that a half-made set is taken back.
    const Case cases[] = {
        {"bitmap write", OV_FAULT_XATTR_SET, 1, ENOSPC},
        {"bitmap write", OV_FAULT_XATTR_SET, 3, EIO},
        {"bitmap write", OV_FAULT_XATTR_SET, 20, E2BIG},
        {"bitmap write", OV_FAULT_SYNC, 1, EIO},
    };
    cfs_id_t g{}, e{}, cg{}, ce{};
    g.id[0] = 1, e.id[0] = 2, cg.id[0] = 3, ce.id[0] = 4;
    int i = 0;
    for (const Case &c : cases) {
        // Each case has a file of its own, so attributes left by one cannot be taken for those of
        // another.
        const std::string p = shm / ("data" + std::to_string(i++));
        hvtest::write_file(p, "");
        void *h = nullptr;
        expect_reported(c, [&] {
            ov_fault_fail(c.kind, c.nth, c.err);
            return hv_bmap_file_init(p.c_str(), &g, &e, &cg, &ce, 10 << 20, 0, true, &h);
        });
        // A failed creation gives no handle, so only the successful call below has one to put
        // back.
        EXPECT_EQ(h, nullptr);
        EXPECT_TRUE(bmap_attrs(p).empty()) << "a failed creation left attributes";
    }
    // Without faults the same call creates the whole set.
    const std::string p = shm / "whole";
    hvtest::write_file(p, "");
    void *h = nullptr;
    ASSERT_EQ(hv_bmap_file_init(p.c_str(), &g, &e, &cg, &ce, 10 << 20, 0, true, &h), 0);
    EXPECT_GT(bmap_attrs(p).size(), 4u);
    // The handle is given back before the bitmap code is shut down.
    hv_bmap_put_bcentry(h);
    hv_bmap_deinit(false);
}

// ---- crash points ------------------------------------------------------------

TEST_F(Fault, ACrashAtAnyPointLeavesTheOldOrTheNewFileWhole)
{
    const std::string old_content(6000, 'o'), new_content(9000, 'n');
    for (ov_durable_step step : {OV_DURABLE_CREATED, OV_DURABLE_PARTLY_WRITTEN, OV_DURABLE_WRITTEN,
                                 OV_DURABLE_SYNCED, OV_DURABLE_RENAMED, OV_DURABLE_DIRSYNCED}) {
        const char *point = ov_durable_crash_point(step);
        SCOPED_TRACE(point);
        hvtest::write_file(dir / "f", old_content);
        // Armed without an errno, a crash point ends the process with OV_CRASH_EXIT_STATUS, so the
        // replacement runs in a child and the parent looks at the disk afterwards.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Arming after the fork keeps the point out of the parent, which goes on to the next
            // step.
            ov_crash_arm(point);
            int dfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
            ov_durable_replace(dfd, "f", new_content.data(), new_content.size(), 0600, 0);
            // _exit skips destructors and exit handlers. A normal return would run the fixture's
            // cleanup in the child, on the folder the parent is about to read.
            _exit(0);  // not reached when the point stops the child
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), OV_CRASH_EXIT_STATUS) << "the child ran past the point";
        const std::string got = hvtest::read_file(dir / "f");
        EXPECT_TRUE(got == old_content || got == new_content) << got.size() << " bytes";
        // This relies on the order of the enum: the steps from OV_DURABLE_RENAMED on are those
        // where the new file stands.
        EXPECT_EQ(got == new_content, step >= OV_DURABLE_RENAMED);
        // A crash before the rename can leave a temporary file, which is removed to give the next
        // step a clean folder.
        for (auto &e : fs::directory_iterator(dir.path()))
            if (e.path().filename() != "f")
                fs::remove(e.path());
    }
}

TEST_F(Fault, AnUnarmedOrOtherPointDoesNotStop)
{
    // A point that does not stop evaluates to 0; one armed with an errno evaluates to that errno,
    // and its caller goes on running.
    EXPECT_EQ(OV_CRASH_POINT("durable.created"), 0);
    ov_crash_arm("somewhere.else", EINTR);
    EXPECT_EQ(OV_CRASH_POINT("durable.created"), 0);
    EXPECT_EQ(OV_CRASH_POINT("somewhere.else"), EINTR);
    // The third argument says which pass stops: the first goes through, the second gives EINTR.
    ov_crash_arm("twice", EINTR, 2);
    EXPECT_EQ(OV_CRASH_POINT("twice"), 0);
    EXPECT_EQ(OV_CRASH_POINT("twice"), EINTR);
}

TEST_F(Fault, PointHookSeesEveryPointBeforeTheArmedOne)
{
    std::vector<std::string> seen;
    ov_fault_set_point_hook(
        [](const char *point, void *arg) -> int {
            static_cast<std::vector<std::string> *>(arg)->push_back(point);
            // A nonzero return from the hook becomes the value of the point, even though that
            // point is not armed.
            return strcmp(point, "refused") == 0 ? EAGAIN : 0;
        },
        &seen);
    ov_crash_arm("armed", EINTR);
    EXPECT_EQ(OV_CRASH_POINT("passing"), 0);
    EXPECT_EQ(OV_CRASH_POINT("refused"), EAGAIN);
    EXPECT_EQ(OV_CRASH_POINT("armed"), EINTR);
    // The hook is asked about the armed point too, before that one takes effect.
    EXPECT_EQ(seen, (std::vector<std::string>{"passing", "refused", "armed"}));
    ov_fault_reset();
    // The reset removes the hook as well: the same point now gives 0 and the list stays at three
    // names.
    EXPECT_EQ(OV_CRASH_POINT("refused"), 0);
    EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
