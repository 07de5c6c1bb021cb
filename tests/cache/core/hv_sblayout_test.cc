// The full open of the superblock on real store folders: the fresh layout,
// the upgrade of older versions, the rebuild when the journals were
// replaced, the journal links and what an interrupted layout leaves.
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "hv_ctx.h"
#include "hv_journal.h"
#include "hv_jwrite.h"
#include "hv_logcapture.h"
#include "hv_storeimage.h"
#include "hv_super_api.h"
#include "hv_testutil.h"
#include "ov_fault.h"

namespace fs = std::filesystem;

namespace {

// The two lengths differ, so a clog with the ulog's length counts as a wrong size. They are also
// far smaller than the default journals, which keeps the many stores quick to build.
constexpr ov_u64 kUlogLen = 16 * HV_JOURNAL_SECTSZ;
constexpr ov_u64 kClogLen = 48 * HV_JOURNAL_SECTSZ;

// Every file and folder under root with its bytes; the lost+found link that
// making the engine context adds is left out.
std::map<std::string, std::string> snapshot(const std::string &root)
{
    // Holds names, contents and link targets but no inode numbers, modes or times, so a file
    // replaced by an equal copy compares as unchanged. Links are tested first, because
    // is_regular_file follows a link and would record the target's bytes instead.
    std::map<std::string, std::string> out;
    for (auto &e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root);
        if (e.is_symlink())
            out[rel] = "link:" + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            out[rel] = hvtest::read_file(e.path());
        else
            out[rel] = "dir";
    }
    out.erase("mdfs/lost+found");
    return out;
}

// Does not follow a symbolic link. If the call fails, the test is marked as failed but goes on
// with a zeroed struct.
struct stat stat_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Builds the number from its highest byte down, so the bytes 37 00 00 and so on give 0x37, or 55,
// whatever the host's byte order. The caller must leave eight bytes after the offset.
uint64_t le64(const std::vector<uint8_t> &page, size_t off)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | page[off + i];
    return v;
}

// Each n gives a different entry: pinned(3) has an identifier of sixteen 03 bytes if the
// identifier is that long, and sequence 103. Lost or swapped entries therefore show in a byte
// comparison.
hv_sbpflist_ent_t pinned(uint8_t n)
{
    hv_sbpflist_ent_t e{};
    memset(&e.pfle_id, n, sizeof(e.pfle_id));
    e.pfle_pseq = 100 + n;
    e.pfle_ptyp = 1;
    e.pfle_status = 2;
    return e;
}

// Gives each test a temporary store and the journal configurations, and lets it open the
// superblock as often as it needs. Each open() drops the previous engine context and builds a new
// one, so nothing carries over in memory and the result depends on what is on disk. The last
// context stays open for the test to inspect until the next open() or TearDown.
class SbOpen : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = dir.path() + "/store";
        hvstoreimage::make_store(root);
        // Entry 0 describes the ulog and entry 1 the clog; hv_sb_init receives the array in this
        // order.
        cfgs[0].jcfg_len = kUlogLen;
        cfgs[0].jcfg_hmagic = HV_ULOG_HDR_MAGIC;
        cfgs[0].jcfg_rmagic = HV_ULOG_REC_MAGIC;
        cfgs[1].jcfg_len = kClogLen;
        cfgs[1].jcfg_hmagic = HV_CLOG_HDR_MAGIC;
        cfgs[1].jcfg_rmagic = HV_CLOG_REC_MAGIC;
    }
    void TearDown() override
    {
        // Comes first, because a failed ASSERT can leave a callback or an armed crash point
        // behind. The callback's argument may be a local that is already gone, and closing the
        // context must not call it.
        ov_fault_reset();
        close_ctx();
    }
    // The engine context the full start-up has when it opens the superblock.
    void make_ctx()
    {
        // The calls below take no context argument. They work on the global hv_gctx, which this
        // allocation sets.
        hv_ctx_t *c = hv_ctx_alloc();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(hv_init_path_str_ctx(root.c_str()), 0);
        ASSERT_EQ(hv_init_mkdir_fd_ctx(), 0);
        c->hvt_sb_version = HV_SB_VERSION;
        c->hvt_sectsz = HV_JOURNAL_SECTSZ;
    }
    // Can be called at any time: without a context it does nothing, so open() may use it before
    // the first context exists.
    void close_ctx()
    {
        if (!hv_gctx)
            return;
        // After a failed open hvt_sbctx is null, so this call has to accept null as well.
        hv_sb_deinit(hv_gctx->hvt_sbctx, 0);
        // Cleared before the context is freed, so that nothing can reach the closed superblock
        // through it.
        hv_gctx->hvt_sbctx = nullptr;
        hv_ctx_free();
    }
    // One full open in a context of its own.
    int open(ov_u64 curevid = ~0ULL)
    {
        close_ctx();
        make_ctx();
        // Reset each time, so a version seen after the open was written by that open and not by an
        // earlier one.
        ver = 0;
        dl_pseed = 7;  // a value the open never writes
        return hv_sb_init(&hv_gctx->hvt_sbctx, cfgs, curevid, &ver, &dl_pseed);
    }
    // Reads the file again on each call, so the checks see what reached the store and not what the
    // context has in memory.
    std::vector<uint8_t> header() { return hvstoreimage::read_page(root + "/.super/header"); }
    // The result points into the page passed in, so that page must outlive it. A temporary page
    // lasts only to the end of the full expression.
    const hv_sbhdr_t &hdr(const std::vector<uint8_t> &page)
    {
        return *reinterpret_cast<const hv_sbhdr_t *>(page.data());
    }
    // The journals of mdfs are the ones .super links, and the header names
    // every artifact by its inode.
    void expect_linked()
    {
        for (const char *j : {"ulog", "clog"}) {
            SCOPED_TRACE(j);
            // An equal inode shows that both names are one file, and a link count of 2 that no
            // third name exists, such as one left in a temporary folder.
            struct stat m = stat_of(root + "/mdfs/" + j), s = stat_of(root + "/.super/" + j);
            EXPECT_EQ(m.st_ino, s.st_ino);
            EXPECT_EQ(m.st_nlink, 2u);
        }
        auto page = header();
        const char *names[] = {"header", "pflist", "history", "ulog", "clog"};
        // The header holds one 8-byte inode number per artifact from byte 3072, in the order of
        // names. The ulog is number 3 and is read at 3072 + 24 = 3096.
        for (int i = 0; i < HV_SB_NART; i++)
            EXPECT_EQ(le64(page, 3072 + 8 * i), stat_of(root + "/.super/" + names[i]).st_ino)
                << names[i];
        EXPECT_FALSE(fs::exists(root + "/.super.tmp"));
    }

    hvtest::TempDir dir;
    std::string root;
    hv_jcfg_t cfgs[2] = {};
    ov_u16 ver = 0;
    ov_u8 dl_pseed = 0;
    hvtest::LogCapture log;
};

TEST_F(SbOpen, EmptyStoreIsLaidOut)
{
    // Taken before the open, as a lower bound for the creation time.
    ov_timespec before;
    ov_clock_gettime(CLOCK_REALTIME, &before);
    ASSERT_EQ(open(55), 0) << log.text();
    EXPECT_TRUE(log.has("Laying out fresh super-block with version: 3 on disk")) << log.text();
    EXPECT_EQ(ver, 3);
    EXPECT_EQ(dl_pseed, 7);
    expect_linked();

    auto page = header();
    const uint8_t magic[8] = {0x45, 0x48, 0x42, 0x53, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(page.data(), magic, 8), 0);
    // The checks by byte offset pin the on-disk format. Moving a field in the struct would go
    // unnoticed by member access alone, but would fail here.
    EXPECT_EQ(page[16], 3);
    EXPECT_EQ(page[17], 0);
    // Reads eight bytes from 18 and keeps the low 16 bits, which are bytes 18 and 19.
    EXPECT_EQ(le64(page, 18) & 0xffff, 0u);  // artifact count left 0 by a layout
    EXPECT_EQ(le64(page, 1096), 2u);
    // The event id given to open().
    EXPECT_EQ(le64(page, 1104), 55u);
    EXPECT_EQ(le64(page, 1128), 1u);
    EXPECT_EQ(le64(page, 1136), 1u);
    const hv_sbchdr_t &c = hdr(page).sbh_core;
    EXPECT_GE(c.sbch_ctime.tv_sec, before.tv_sec);
    // A new clock is anchored at the creation time, to the nanosecond.
    EXPECT_EQ(c.sbch_ctime.tv_sec, c.sbch_batime.tv_sec);
    EXPECT_EQ(c.sbch_ctime.tv_nsec, c.sbch_batime.tv_nsec);
    EXPECT_TRUE(hv_cfs_id_is_null(&c.sbch_pseedver));
    // At creation no time has passed since the anchor, so the first slot is the one marked.
    EXPECT_EQ(c.sbch_bitclock[0] & 1, 1);
    for (size_t i = 1112; i < 1128; i++)
        ASSERT_EQ(page[i], 0) << i;
    // The gap between the core header and the inode numbers at 3072 must be zero, as must the rest
    // of the page after the header.
    for (size_t i = sizeof(hv_sbchdr_t); i < 3072; i++)
        ASSERT_EQ(page[i], 0) << i;
    for (size_t i = sizeof(hv_sbhdr_t); i < HV_SB_PAGESZ; i++)
        ASSERT_EQ(page[i], 0) << i;

    auto list = hvstoreimage::read_page(root + "/.super/pflist");
    const auto *l = reinterpret_cast<const hv_sbpflist_t *>(list.data());
    EXPECT_EQ(l->sbp_lchdr.sblch_magic, HV_SB_PFL_MAGIC);
    EXPECT_EQ(l->sbp_lchdr.sblch_len, (ov_u64)HV_SB_PAGESZ);
    // The list names the header's inode as well as its own, which ties it to this one superblock.
    EXPECT_EQ(l->sbp_lchdr.sblch_hinum, stat_of(root + "/.super/header").st_ino);
    EXPECT_EQ(l->sbp_lchdr.sblch_oinum, stat_of(root + "/.super/pflist").st_ino);
    EXPECT_EQ(l->sbp_pfhdr.sbph_esize, 32);
    EXPECT_EQ(l->sbp_pfhdr.sbph_nent, 0u);
    EXPECT_EQ(fs::file_size(root + "/.super/history"), 0u);

    // New journal files: empty, made through the umask with 0644.
    mode_t mask = umask(0);
    // The mask can be read only by setting it, so it is put back at once.
    umask(mask);
    for (const char *j : {"ulog", "clog"}) {
        struct stat st = stat_of(root + "/mdfs/" + j);
        EXPECT_EQ(st.st_size, 0);
        // With a mask of 022 this expects 0644, with 077 it expects 0600.
        EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask) << j;
    }
    for (const char *a : {"header", "pflist", "history"})
        EXPECT_EQ(stat_of(root + "/.super/" + a).st_mode & 0777, 0600 & ~mask) << a;

    // The open hands out a working context; a second open finds the same
    // superblock and only stamps it.
    EXPECT_EQ(hv_sb_get_pseq(hv_gctx->hvt_sbctx, nullptr), 2u);
    EXPECT_EQ(hv_sb_validate(hv_gctx->hvt_sbctx), 0);
    // A layout would publish a new header file, so an unchanged inode shows that the second open
    // kept the old one.
    auto ino = stat_of(root + "/.super/header").st_ino;
    hvtest::LogCapture again;
    ASSERT_EQ(open(), 0) << again.text();
    EXPECT_FALSE(again.has("Laying out")) << again.text();
    EXPECT_EQ(stat_of(root + "/.super/header").st_ino, ino);
    EXPECT_EQ(le64(header(), 1104), 55u);  // no event id given: kept
    EXPECT_EQ(dl_pseed, 7);
}

// Older superblocks are upgraded through .super.tmp and the exchange; what
// the header carries over and what the list becomes.
TEST_F(SbOpen, OlderVersionsAreUpgraded)
{
    // Times in the cases are counted back from here, so the elapsed time stays near 1000 seconds
    // however slow the run is.
    const int64_t now = time(nullptr);
    struct Case {
        const char *what;
        uint16_t version;
        // The marks stored in the old header, then the ones expected after the upgrade. Only 0/0
        // is replaced, by 1/1; in 0/5 the zero is kept because the other mark is set.
        uint64_t outxid, yutxid, want_out, want_yu;
        bool with_pflist;
        // The value ~0 means that no event id is given, and then the old header's 31 is kept. Any
        // other value used here replaces it.
        ov_u64 curevid, want_evid;
        uint32_t pfl_ver = 1;  // another: the old list is damaged
    } cases[] = {
        {"v2 marks 0/0", 2, 0, 0, 1, 1, true, 77, 77},
        {"v2 marks 0/5", 2, 0, 5, 0, 5, true, ~0ULL, 31},
        {"v2 list unreadable", 2, 3, 4, 3, 4, false, 78, 78},
        {"v2 list damaged", 2, 3, 4, 3, 4, true, 78, 78, 7},
        {"v1", 1, 1, 1, 1, 1, true, ~0ULL, 31},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The context of the previous case is still open on the files removed here. The next
        // open() closes it before it builds a new one.
        fs::remove_all(root);
        hvstoreimage::make_store(root);
        hvstoreimage::SuperOpt o;
        o.version = c.version;
        o.anchor_sec = now - 1000;  // the update falls in slot 3 of the kept clock
        o.ctime_sec = now - 5000;
        o.now_sec = now - 400;
        o.clock = {0x05, 0xa0, 0x33};
        o.pseq = 9;
        o.eventid = 31;
        memset(&o.pseedver, 0xab, sizeof(o.pseedver));
        o.fb_outxid = c.outxid;
        o.fb_yutxid = c.yutxid;
        o.with_pflist = c.with_pflist;
        o.pfl_ver = c.pfl_ver;
        o.pinned = {pinned(1), pinned(2), pinned(3)};
        hvstoreimage::make_super(root, o);
        auto old_ino = stat_of(root + "/.super/header").st_ino;

        hvtest::LogCapture cap;
        ASSERT_EQ(open(c.curevid), 0) << cap.text();
        EXPECT_TRUE(cap.has("Upgrading super-block from " + std::to_string(c.version) + " to 3"))
            << cap.text();
        EXPECT_EQ(ver, 3);
        EXPECT_EQ(dl_pseed, 7);
        expect_linked();
        // The header was written as a new file and exchanged in, not changed in place.
        EXPECT_NE(stat_of(root + "/.super/header").st_ino, old_ino);

        auto page = header();
        const hv_sbchdr_t &h = hdr(page).sbh_core;
        EXPECT_EQ(h.sbch_magic, HV_SB_MAGIC);
        EXPECT_EQ(h.sbch_ver, 3);
        // An upgrade writes the artifact count, while a fresh layout leaves it 0.
        EXPECT_EQ(h.sbch_artcnt, 5);
        // Creation time and clock anchor come from the old header; the modification time is new.
        EXPECT_EQ(h.sbch_ctime.tv_sec, now - 5000);
        EXPECT_EQ(h.sbch_batime.tv_sec, now - 1000);
        EXPECT_GE(h.sbch_mtime.tv_sec, now);
        // The generation is the modification time in milliseconds, so dividing by 1000 gives its
        // seconds.
        EXPECT_EQ(h.sbch_gen / 1000, (uint64_t)h.sbch_mtime.tv_sec);
        // The old clock, with the slot of the upgrade marked.
        uint8_t want[HV_SB_CLOCK_BYTES] = {0x05, 0xa0, 0x33};
        // Elapsed time since the kept anchor picks one bit: slot 3 is bit 3 of byte 0, which turns
        // 0x05 into 0x0d. The time is read back from the header, so a slow run cannot move the
        // expected bit.
        int64_t slot = (h.sbch_mtime.tv_sec - h.sbch_batime.tv_sec) / HV_SB_SLOT_SECS;
        want[slot / 8] |= (uint8_t)(1u << (slot % 8));
        EXPECT_EQ(memcmp(h.sbch_bitclock, want, sizeof(want)), 0);
        EXPECT_EQ(h.sbch_pseq, 9u);
        EXPECT_EQ(h.sbch_eventid, c.want_evid);
        cfs_id_t ab;
        memset(&ab, 0xab, sizeof(ab));
        EXPECT_EQ(memcmp(&h.sbch_pseedver, &ab, sizeof(ab)), 0);
        EXPECT_EQ(h.sbch_fb_outxid, c.want_out);
        EXPECT_EQ(h.sbch_fb_yutxid, c.want_yu);
        for (size_t i = sizeof(hv_sbhdr_t); i < HV_SB_PAGESZ; i++)
            ASSERT_EQ(page[i], 0) << i;

        auto list = hvstoreimage::read_page(root + "/.super/pflist");
        const auto *l = reinterpret_cast<const hv_sbpflist_t *>(list.data());
        EXPECT_EQ(l->sbp_lchdr.sblch_magic, HV_SB_PFL_MAGIC);
        EXPECT_EQ(l->sbp_lchdr.sblch_ver, 1u);
        EXPECT_EQ(l->sbp_lchdr.sblch_len, (ov_u64)HV_SB_PAGESZ);
        // The header has a new inode, so a list carried over unchanged would still name the old
        // one.
        EXPECT_EQ(l->sbp_lchdr.sblch_hinum, stat_of(root + "/.super/header").st_ino);
        EXPECT_EQ(l->sbp_lchdr.sblch_oinum, stat_of(root + "/.super/pflist").st_ino);
        EXPECT_EQ(l->sbp_pfhdr.sbph_esize, 32);
        // A list that could not be read is laid out empty.
        if (c.with_pflist && c.pfl_ver == 1) {
            // The entries must come through byte for byte and in their old order.
            ASSERT_EQ(l->sbp_pfhdr.sbph_nent, 3u);
            for (int i = 0; i < 3; i++) {
                hv_sbpflist_ent_t e = pinned((uint8_t)(i + 1));
                EXPECT_EQ(memcmp(&l->sbp_entries[i], &e, sizeof(e)), 0) << i;
            }
        } else {
            EXPECT_EQ(l->sbp_pfhdr.sbph_nent, 0u);
        }
        // The entries start at byte 1032 and take 32 bytes each. With three of them the zeros
        // begin at 1032 + 96 = 1128, with none at 1032.
        for (size_t i = 1032 + 32 * l->sbp_pfhdr.sbph_nent; i < HV_SB_PAGESZ; i++)
            ASSERT_EQ(list[i], 0) << i;
        EXPECT_EQ(hv_sb_get_pseq(hv_gctx->hvt_sbctx, nullptr), 9u);
    }
}

// A header page without the magic is not a superblock of its "version": it
// is refused as it is, never upgraded over.
TEST_F(SbOpen, AHeaderWithoutTheMagicIsRefusedNotUpgraded)
{
    hvstoreimage::SuperOpt o;
    // Version 1 is one that the open would upgrade, so only the magic can be the cause of the
    // refusal.
    o.version = 1;
    hvstoreimage::make_super(root, o);
    const std::string hp = root + "/.super/header";
    std::vector<uint8_t> page = hvstoreimage::read_page(hp);
    // Flipping every bit makes the byte differ from the right one whatever its value.
    page[0] ^= 0xff;
    {
        // Opening for both input and output overwrites without truncating. The end of the block
        // closes the stream, so the bytes are in the file before the open reads it.
        std::ofstream f(hp, std::ios::binary | std::ios::in | std::ios::out);
        f.write(reinterpret_cast<const char *>(page.data()), (std::streamsize)page.size());
    }
    const auto ino = stat_of(hp).st_ino;
    hvtest::LogCapture cap;
    EXPECT_EQ(open(), EINVAL);
    EXPECT_TRUE(cap.has("Invalid super-block header magic")) << cap.text();
    EXPECT_FALSE(cap.has("Upgrading super-block")) << cap.text();
    // Same file and same bytes: the refused header was neither replaced nor stamped.
    EXPECT_EQ(stat_of(hp).st_ino, ino);
    EXPECT_EQ(hvstoreimage::read_page(hp), page);
    EXPECT_FALSE(fs::exists(root + "/.super.tmp"));
}

// A stop just before the publishing rename or exchange leaves the store as it
// was, plus .super.tmp; the next open removes it and finishes the job.
TEST_F(SbOpen, StopBeforePublishingLeavesTheOldSuperblock)
{
    struct Case {
        const char *what;
        const char *point;
        // Without a superblock the open makes a layout, with the version 2 one an upgrade. Each
        // has its own crash point just before the new folder takes its place.
        bool with_super;
        const char *done;
    } cases[] = {
        {"fresh layout", HV_SB_CRASH_LAYOUT_RENAME, false, "Laying out fresh super-block"},
        {"upgrade", HV_SB_CRASH_UPGRADE_EXCHANGE, true, "Upgrading super-block from 2 to 3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        hvstoreimage::make_store(root);
        hvstoreimage::SuperOpt o;
        o.version = 2;
        o.pinned = {pinned(4)};
        if (c.with_super)
            hvstoreimage::make_super(root, o);
        auto before = c.with_super ? snapshot(root + "/.super") : decltype(snapshot(root)){};

        // With an error number the armed point makes the open fail with that error. Without one,
        // as in CrashBeforeTheExchange, it ends the process.
        ov_crash_arm(c.point, EIO);
        hvtest::LogCapture cap;
        EXPECT_EQ(open(), EIO) << cap.text();
        EXPECT_EQ(hv_gctx->hvt_sbctx, nullptr);
        // Disarmed here, or the second open below could stop at the same point.
        ov_fault_reset();
        // The new superblock was already written when the stop came; only its publishing is
        // missing.
        EXPECT_TRUE(fs::exists(root + "/.super.tmp"));
        EXPECT_TRUE(fs::exists(root + "/.super.tmp/header"));
        // After an interrupted layout there is still no .super at all, rather than a partial one.
        EXPECT_EQ(fs::exists(root + "/.super"), c.with_super);
        if (c.with_super) {
            EXPECT_EQ(snapshot(root + "/.super"), before);
        }

        // A separate capture, so the message must come from this open and not from the interrupted
        // one.
        hvtest::LogCapture next;
        ASSERT_EQ(open(), 0) << next.text();
        EXPECT_TRUE(next.has(c.done)) << next.text();
        EXPECT_EQ(ver, 3);
        expect_linked();
        EXPECT_EQ(hdr(header()).sbh_core.sbch_ver, 3);
    }
}

// The upgrade stops the process where it fails; the stop before the
// exchange, as a real crash, leaves the old superblock whole.
TEST_F(SbOpen, CrashBeforeTheExchange)
{
    hvstoreimage::SuperOpt o;
    o.version = 2;
    hvstoreimage::make_super(root, o);
    auto before = snapshot(root + "/.super");
    // The open runs in a child that exits at the crash point. The parent then looks at the folders
    // the child left on disk and carries on with an open of its own.
    EXPECT_EXIT(
        {
            ov_crash_arm(HV_SB_CRASH_UPGRADE_EXCHANGE);
            open();
        },
        ::testing::ExitedWithCode(OV_CRASH_EXIT_STATUS), "");
    EXPECT_EQ(snapshot(root + "/.super"), before);
    EXPECT_TRUE(fs::exists(root + "/.super.tmp"));
    ASSERT_EQ(open(), 0) << log.text();
    expect_linked();
}

// Version 3 and the link counts of its journals.
TEST_F(SbOpen, JournalLinkStates)
{
    struct Case {
        const char *what;
        // Says for each journal whether the name in .super and the one in mdfs are the same file.
        // An unlinked pair stands for a journal that was replaced in mdfs.
        bool link_ulog, link_clog;
        uint16_t version;
        int rc;
        // Expected dl_pseed. It becomes 1 only when both journals were replaced; 7 is the
        // untouched start value from open().
        ov_u8 dl_pseed;
        const char *message;
        bool drop_header = false;
        uint64_t pfl_magic = HV_SB_PFL_MAGIC;
    } cases[] = {
        {"both linked", true, true, 3, 0, 7, ""},
        // A damaged list fails the open's validation: an error, not an abort.
        {"list damaged", true, true, 3, EINVAL, 7, "Super-block validation failed", false, 0x47},
        {"header missing", true, true, 3, EINVAL, 7, "Invalid super-block on-disk state", true},
        {"both replaced", false, false, 3, 0, 1, "Upgrading super-block from 3 to 3"},
        {"clog replaced", true, false, 3, EINVAL, 7, "Invalid super-block on-disk state"},
        {"ulog replaced", false, true, 3, EINVAL, 7, "Invalid super-block on-disk state"},
        {"newer version", true, true, 4, EINVAL, 7, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        hvstoreimage::make_store(root);
        hvstoreimage::SuperOpt o;
        o.version = c.version;
        o.link_ulog = c.link_ulog;
        o.link_clog = c.link_clog;
        o.pseq = 12;
        o.pinned = {pinned(5), pinned(6)};
        o.pfl_magic = c.pfl_magic;
        hvstoreimage::make_super(root, o);
        if (c.drop_header)
            fs::remove(root + "/.super/header");
        // Taken after the header is removed, so the comparison below starts from the damaged
        // store.
        auto before = snapshot(root);

        hvtest::LogCapture cap;
        EXPECT_EQ(open(), c.rc) << cap.text();
        EXPECT_EQ(dl_pseed, c.dl_pseed);
        if (*c.message) {
            EXPECT_TRUE(cap.has(c.message)) << cap.text();
        }
        if (c.rc != 0) {
            // A failed open hands out no superblock, so there is nothing further to check in this
            // case.
            EXPECT_EQ(hv_gctx->hvt_sbctx, nullptr);
            EXPECT_EQ(snapshot(root), before);  // nothing written
            continue;
        }
        EXPECT_EQ(ver, 3);
        expect_linked();
        auto page = header();
        // The sequence number survives the rebuild as well as the plain open.
        EXPECT_EQ(hdr(page).sbh_core.sbch_pseq, 12u);
        EXPECT_GT(hdr(page).sbh_core.sbch_gen, 1700000000000ULL);  // stamped
        ov_u8 *pfl = nullptr;
        // Hands out a heap copy of the list that the caller frees. Both entries must be there,
        // also after the rebuild.
        ASSERT_EQ(hv_sb_get_pflist(hv_gctx->hvt_sbctx, &pfl), 0);
        EXPECT_EQ(((hv_sbpflist_t *)pfl)->sbp_pfhdr.sbph_nent, 2u);
        free(pfl);
    }
}

// The journals found in mdfs when a superblock is laid out.
TEST_F(SbOpen, JournalsFoundInMdfs)
{
    using hvstoreimage::write_journal;
    const std::string ulog = root + "/mdfs/ulog", clog = root + "/mdfs/clog";
    struct Case {
        const char *what;
        void (*make)(const std::string &ulog, const std::string &clog);
        // Expected sizes after the open. A journal that was there keeps its size and a missing one
        // is made empty, since the layout does not fill journals. The clog of three sectors with
        // foreign magics is accepted because the ulog beside it is empty.
        ov_u64 ulog_size, clog_size;
    } cases[] = {
        {"none", [](auto &, auto &) {}, 0, 0},
        {"only ulog",
         [](auto &u, auto &) { write_journal(u, kUlogLen, HV_ULOG_HDR_MAGIC, HV_ULOG_REC_MAGIC); },
         kUlogLen, 0},
        {"empty ulog, clog of any size and magic",
         [](auto &u, auto &c) {
             write_journal(u, 0, 0, 0);
             write_journal(c, 3 * HV_JOURNAL_SECTSZ, 0x1234, 0x5678);
         },
         0, 3 * HV_JOURNAL_SECTSZ},
        {"ulog never started, empty clog",
         [](auto &u, auto &c) {
             write_journal(u, kUlogLen, 0, 0);
             write_journal(c, 0, 0, 0);
         },
         kUlogLen, 0},
        {"both started",
         [](auto &u, auto &c) {
             write_journal(u, kUlogLen, HV_ULOG_HDR_MAGIC, HV_ULOG_REC_MAGIC);
             write_journal(c, kClogLen, HV_CLOG_HDR_MAGIC, HV_CLOG_REC_MAGIC);
         },
         kUlogLen, kClogLen},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        hvstoreimage::make_store(root);
        c.make(ulog, clog);
        // Kept from before the open, to show that the ulog is linked and not copied or rewritten.
        std::string ubytes = fs::exists(ulog) ? hvtest::read_file(ulog) : "";
        // Zero marks a ulog that did not exist, which skips the comparison below.
        ino_t uino = fs::exists(ulog) ? stat_of(ulog).st_ino : 0;
        hvtest::LogCapture cap;
        ASSERT_EQ(open(), 0) << cap.text();
        expect_linked();
        EXPECT_EQ(fs::file_size(ulog), c.ulog_size);
        EXPECT_EQ(fs::file_size(clog), c.clog_size);
        if (uino) {
            EXPECT_EQ(stat_of(ulog).st_ino, uino);  // linked as it was
            EXPECT_EQ(hvtest::read_file(ulog), ubytes);
        }
        auto page = header();
        // The inodes in the header are those of the files in mdfs.
        EXPECT_EQ(hdr(page).sbh_uinum, stat_of(ulog).st_ino);
        EXPECT_EQ(hdr(page).sbh_cinum, stat_of(clog).st_ino);
    }
}

// A journal that does not match its configuration stops the process.
TEST_F(SbOpen, JournalsThatDoNotMatchStopTheProcess)
{
    using hvstoreimage::write_journal;
    const std::string ulog = root + "/mdfs/ulog", clog = root + "/mdfs/clog";
    struct Case {
        const char *what;
        // Length, header magic and record magic, first for the ulog and then for the clog. The
        // ulog of the first case has 17 sectors instead of 16; the clog of the second has 16
        // instead of 48. Where the clog is at fault the ulog is a valid started one, as the clog
        // is not checked beside an empty ulog.
        ov_u64 ulen, uh, ur, clen, ch, cr;
        const char *death;
    } cases[] = {
        {"ulog size", kUlogLen + HV_JOURNAL_SECTSZ, 0, 0, 0, 0, 0,
         "ulog has invalid size. Super-block initialization failed."},
        {"clog size", kUlogLen, HV_ULOG_HDR_MAGIC, HV_ULOG_REC_MAGIC, kUlogLen, HV_CLOG_HDR_MAGIC,
         HV_CLOG_REC_MAGIC, "clog has invalid size. Super-block initialization failed."},
        {"ulog magics", kUlogLen, HV_CLOG_HDR_MAGIC, HV_CLOG_REC_MAGIC, 0, 0, 0,
         "Assertion failed"},
        {"clog record magic", kUlogLen, HV_ULOG_HDR_MAGIC, HV_ULOG_REC_MAGIC, kClogLen,
         HV_CLOG_HDR_MAGIC, HV_ULOG_REC_MAGIC, "Assertion failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        hvstoreimage::make_store(root);
        write_journal(ulog, c.ulen, c.uh, c.ur);
        write_journal(clog, c.clen, c.ch, c.cr);
        // The message is matched against the child's stderr, so the log is sent there first. The
        // redirection stays in the child.
        EXPECT_DEATH(
            {
                ov_logfp = stderr;
                open();
            },
            c.death);
        // The process stopped before anything was published.
        EXPECT_FALSE(fs::exists(root + "/.super"));
        // The same journals found by an upgrade stop it before the exchange.
        hvstoreimage::SuperOpt o;
        o.version = 2;
        hvstoreimage::make_super(root, o);
        auto before = snapshot(root + "/.super");
        EXPECT_DEATH(
            {
                ov_logfp = stderr;
                open();
            },
            c.death);
        // The upgrade checks the journals before the exchange, so the old superblock keeps its
        // names and bytes.
        EXPECT_EQ(snapshot(root + "/.super"), before);
    }
}

// The syncs and renames the open makes, named relative to the store.
struct Calls {
    // Must be a path without symbolic links, like the ones the kernel reports for open files.
    std::string root;
    std::vector<std::string> seen;
    // A plain function for the fault hook, so the object arrives through arg. It returns 0 each
    // time, which lets the observed call go ahead.
    static int record(const ov_fault_call_t *call, void *arg)
    {
        auto *self = (Calls *)arg;
        // The hook runs both before and after a call; skipping the second keeps one entry per
        // call.
        if (call->after)
            return 0;
        auto rel = [&](std::string p) {
            // The store folder itself becomes ".", which is why the expected lists end in "sync
            // .".
            std::string r = fs::relative(p, self->root);
            return r;
        };
        // A sync is known only by its descriptor, so its name is read from the link in
        // /proc/self/fd. A rename brings its path along.
        if (call->kind == OV_FAULT_SYNC)
            self->seen.push_back(
                "sync " + rel(fs::read_symlink("/proc/self/fd/" + std::to_string(call->fd))));
        else if (call->kind == OV_FAULT_RENAME)
            self->seen.push_back("rename " + rel(call->path));
        return 0;
    }
    // Whether `want` occurs in this order among the calls seen.
    bool in_order(const std::vector<std::string> &want) const
    {
        // Counts how many wanted entries were met so far, and other calls may lie between them.
        // For the wanted a, c and the seen a, b, c the count goes 1, 1, 2, which is a match.
        size_t i = 0;
        for (const std::string &s : seen)
            if (i < want.size() && s == want[i])
                i++;
        return i == want.size();
    }
    // One call per line, for the message of a failed check.
    std::string text() const
    {
        std::string t;
        for (const std::string &s : seen)
            t += s + "\n";
        return t;
    }
};

// New names are synced in their folders before the new superblock is
// published, and the store folder after: a crash cannot keep one journal
// link or journal file without the rest.
TEST_F(SbOpen, NamesAreDurableAroundThePublishingRename)
{
    struct Case {
        const char *what;
        int version;  // 0: no superblock yet
        // The header is synced before its folder, the folder before the rename and the store
        // folder last. The two cases that make journal files also sync mdfs before publishing. The
        // rename is listed as .super.tmp for a layout and as .super for an exchange.
        std::vector<std::string> want;
    } cases[] = {
        {"fresh layout",
         0,
         {"sync mdfs", "sync .super.tmp/header", "sync .super.tmp", "rename .super.tmp", "sync ."}},
        {"upgrade", 2, {"sync .super.tmp/header", "sync .super.tmp", "rename .super", "sync ."}},
        {"rebuild after new journals",
         3,
         {"sync mdfs", "sync .super.tmp/header", "sync .super.tmp", "rename .super", "sync ."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        hvstoreimage::make_store(root);
        if (c.version) {
            hvstoreimage::SuperOpt o;
            o.version = (uint16_t)c.version;
            // Version 3 gets unlinked journals, the state that leads to a rebuild. Version 2 keeps
            // its links and is upgraded for its age.
            o.link_ulog = o.link_clog = c.version != 3;
            hvstoreimage::make_super(root, o);
            if (c.version == 3)
                fs::remove(root + "/mdfs/clog");  // made anew by the rebuild
        }
        // The hook keeps a pointer to this local object, so it is removed again before the end of
        // the loop body.
        Calls calls{fs::canonical(root), {}};
        ov_fault_set_callback(Calls::record, &calls);
        ASSERT_EQ(open(), 0) << log.text();
        ov_fault_reset();
        EXPECT_TRUE(calls.in_order(c.want)) << calls.text();
        expect_linked();
    }
}

// What an interrupted layout or upgrade left goes before the open looks at
// .super, whichever open it is.
TEST_F(SbOpen, LeftoverTemporaryFolderIsRemovedFirst)
{
    struct Case {
        const char *what;
        bool with_super;
        // Chooses hv_sb_cli_init, which takes neither journal configurations nor an event id.
        bool cli;
    } cases[] = {
        {"no superblock yet", false, false},
        {"current superblock", true, false},
        {"command-line open", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        hvstoreimage::make_store(root);
        if (c.with_super)
            hvstoreimage::make_super(root);
        hvstoreimage::make_leftover_tmp(root);
        hvtest::LogCapture cap;
        if (c.cli) {
            // These are the steps that open() does by itself; this path calls the other entry
            // point and so needs them here.
            close_ctx();
            make_ctx();
            ASSERT_EQ(hv_sb_cli_init(&hv_gctx->hvt_sbctx, &ver), 0) << cap.text();
        } else {
            ASSERT_EQ(open(), 0) << cap.text();
        }
        EXPECT_FALSE(fs::exists(root + "/.super.tmp"));
        // Also checks that the cleanup did not touch the journals, which have to keep both names.
        expect_linked();
    }
}

}  // namespace

namespace {

// A new store as the full start-up brings it up: the superblock is laid out
// with empty journal files linked into it, the store generation is read once
// after the open's stamp, and the journaling start-up then fills those same
// files (the links must survive) and starts both journals.
TEST_F(SbOpen, EmptyStoreBringsUpTheSuperblockAndBothJournals)
{
    // The pool is started before the journaling system and stopped after it, at the end of the
    // test.
    ASSERT_EQ(ov_init_tpool(), 0);
    hv_jcfg_t defaults[HV_JOURNAL_NJOURNALS];
    hv_journal_default_cfgs(defaults);
    // Replaces the small test lengths of SetUp. Both start-up steps must get the same
    // configuration, or the superblock would be checked against other sizes than the journals are
    // filled to.
    memcpy(cfgs, defaults, sizeof(cfgs));
    ASSERT_EQ(open(), 0) << log.text();
    ASSERT_EQ(ver, 3);
    EXPECT_EQ(dl_pseed, 7);  // untouched
    EXPECT_TRUE(log.has("Laying out fresh super-block with version: 3 on disk"));
    expect_linked();
    int err = 0;
    // Stored in the context before the journals start, because each journal writes this generation
    // into its header, as checked below.
    hv_gctx->hvt_hvgen = hv_sb_get_hvgen(hv_gctx->hvt_sbctx, &err);
    ASSERT_EQ(err, 0);
    ASSERT_NE(hv_gctx->hvt_hvgen, 0u);

    hv_idmap_t *idmap = nullptr;
    ASSERT_EQ(hv_journaling_system_init(defaults, &idmap), 0) << log.text();
    EXPECT_EQ(idmap, nullptr);  // nothing was replayed
    // The journals were filled in place: a new file under the same name would have broken the link
    // to .super.
    expect_linked();
    // The empty files have grown to their configured sizes, 1 MiB for the ulog and 128 MiB for the
    // clog.
    EXPECT_EQ(fs::file_size(root + "/mdfs/ulog"), 1048576u);
    EXPECT_EQ(fs::file_size(root + "/mdfs/clog"), 134217728u);
    hv_journal_t *u = hv_gctx->hvt_logs[HV_JOURNAL_ULOG], *c = hv_gctx->hvt_logs[HV_JOURNAL_CLOG];
    ASSERT_NE(u, nullptr);
    ASSERT_NE(c, nullptr);
    // Both journals start out alike: first generation, first transaction id 2 and the store
    // generation read above.
    for (hv_journal_t *j : {u, c}) {
        EXPECT_EQ(j->joe_hdr.hdr_gen, 1u);
        EXPECT_EQ(j->joe_hdr.hdr_itxid, 2u);
        EXPECT_EQ(j->joe_hdr.hdr_hvgen, hv_gctx->hvt_hvgen);
    }
    EXPECT_EQ(c->joe_replayleft, 446u);
    EXPECT_TRUE(log.has("Starting clog gen: 1 hvgen: " + std::to_string(hv_gctx->hvt_hvgen) +
                        " itxid: 2 left: 28225 donelag: 0"))
        << log.text();

    // The context must not keep pointers to journals that the next call takes down. TearDown still
    // closes the superblock and frees this context afterwards.
    hv_gctx->hvt_logs[0] = hv_gctx->hvt_logs[1] = nullptr;
    hv_journaling_system_deinit();
    EXPECT_EQ(hvj_gjctx, nullptr);
    ov_deinit_tpool(OV_TP_DRAIN);
}

}  // namespace
