// The superblock's pinned-folder list on fixture stores opened in
// command-line mode: session records, list rewrites, status updates, copies,
// lookups, the superblock information call, their failures and their locks.
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "hv_apictx.h"
#include "hv_ctx.h"
#include "hv_logcapture.h"
#include "hv_pin.h"
#include "hv_storeimage.h"
#include "hv_super_api.h"
#include "hv_testutil.h"
#include "ov_fault.h"

namespace {

const ov_u64 kGen = 1700000000000ULL;  // the fixture's generation

// The same number yields the same identifier, so a test can name a folder by its number, both when
// it fills a list and when it looks the folder up.
cfs_id_t folder(ov_u64 n)
{
    cfs_id_t id;
    hv_cfs_id_fill(&id, 0x5eed5eed00000000ULL, n);
    return id;
}

// Value-initialised, so the padding is zero; same_entry compares raw bytes and would otherwise
// trip over it.
hv_sbpflist_ent_t entry(ov_u64 n, ov_u64 pseq = 2, ov_u8 ptyp = 1, ov_u8 status = 1)
{
    hv_sbpflist_ent_t e{};
    e.pfle_id = folder(n);
    e.pfle_pseq = pseq;
    e.pfle_ptyp = ptyp;
    e.pfle_status = status;
    return e;
}

// Gives consecutive folders distinct types and statuses, so entries in the wrong slot are noticed:
// entries(100, 2, 3) is folders 100 and 101, both at pseq 3, with types 1 and 2 and statuses 10
// and 11.
std::vector<hv_sbpflist_ent_t> entries(ov_u64 first, int count, ov_u64 pseq = 2)
{
    std::vector<hv_sbpflist_ent_t> v;
    for (int i = 0; i < count; i++)
        v.push_back(entry(first + i, pseq, (ov_u8)(i + 1), (ov_u8)(10 + i)));
    return v;
}

using Pflc = std::unique_ptr<hv_pflc_t, void (*)(hv_pflc_t *)>;

// The capacity equals the size of `v`, so a list made here has no spare slots. An empty vector
// must still give a list object, not null. The check is an EXPECT because an ASSERT can't be used
// in a function that returns a value.
Pflc pflc_of(const std::vector<hv_sbpflist_ent_t> &v)
{
    Pflc lc(hv_pin_pflc_alloc((ov_s32)v.size()), hv_pin_pflc_deinit);
    EXPECT_NE(lc, nullptr);
    for (size_t i = 0; i < v.size(); i++)
        lc->plc_entries[i] = v[i];
    lc->plc_nent = (ov_s32)v.size();
    return lc;
}

hv_pfconfig_t config(const cfs_id_t &etag)
{
    hv_pfconfig_t c{};
    c.pfc_etag = etag;
    return c;
}

// Compares the padding as well as the fields, so both sides need known padding bytes.
bool same_entry(const hv_sbpflist_ent_t &a, const hv_sbpflist_ent_t &b)
{
    return memcmp(&a, &b, sizeof(a)) == 0;
}

// The writes and syncs that pass the fault seam, by descriptor.
struct Io {
    int kind;
    int fd;
    ov_soff off;
    ov_size len;
};

// Records calls only while the object lives. The callback holds the object's address, so an
// IoWatch must stay where it was built. The destructor resets the whole fault seam, which would
// also drop a fault armed in the meantime.
class IoWatch {
public:
    IoWatch() { ov_fault_set_callback(&IoWatch::seen, this); }
    ~IoWatch() { ov_fault_reset(); }
    std::vector<Io> calls(int kind) const
    {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<Io> out;
        for (const Io &io : calls_)
            if (io.kind == kind)
                out.push_back(io);
        return out;
    }

private:
    // Skips calls marked `after`, so that one write counts once in the tests that expect exact
    // numbers. The lock is needed because the seam may call from whichever thread does the I/O.
    static int seen(const ov_fault_call_t *call, void *arg)
    {
        auto *w = static_cast<IoWatch *>(arg);
        if (!call->after && (call->kind == OV_FAULT_WRITE || call->kind == OV_FAULT_SYNC)) {
            std::lock_guard<std::mutex> g(w->mu_);
            w->calls_.push_back({call->kind, call->fd, call->off, call->len});
        }
        return 0;
    }
    // Mutable because calls() is const and still has to lock.
    mutable std::mutex mu_;
    std::vector<Io> calls_;
};

class PinList : public ::testing::Test {
protected:
    // Only makes the store directory. Each test calls open() itself, so it can choose the
    // superblock contents first.
    void SetUp() override
    {
        root = dir.path() + "/store";
        hvstoreimage::make_store(root);
    }
    void TearDown() override
    {
        // Profiling and faults are switched off before the store closes, so a fault left armed by
        // a failed test can't hit the shutdown. Tests that loop over cases have already closed the
        // store by now, so hv_api_deinit() runs a second time here.
        ov_set_profile_level(0);
        ov_fault_reset();
        hv_api_deinit();
        hv_deinit_api_lctx();
    }
    // Lays out the superblock and opens the store; the test fails when it
    // cannot.
    void open(const hvstoreimage::SuperOpt &opt = {})
    {
        // The superblock files must exist before hv_cli_init() opens the store. A failed ASSERT in
        // this helper marks the test as failed but returns only from open(), not from the test
        // that called it.
        hvstoreimage::make_super(root, opt);
        ASSERT_NE(hv_cli_init(root.c_str(), "cloud.example", "wgid", "", nullptr), nullptr)
            << log.text();
    }
    // A fresh store in place of the last case's.
    void fs_reset()
    {
        // Deletes the files under the store, so the previous case must have called hv_api_deinit()
        // first.
        std::filesystem::remove_all(root);
        hvstoreimage::make_store(root);
    }
    // Looked up afresh on each call, because tests that loop over cases close and reopen the
    // store, and an old pointer would not survive that.
    hv_sbctx_t *sb() const { return hv_gctx->hvt_sbctx; }
    int fd(int art) const { return sb()->sbc_artfd[art]; }
    std::string header_path() const { return root + "/.super/header"; }
    std::string list_path() const { return root + "/.super/pflist"; }
    // Reads the file by its path, so the tests see what reached the file and not what the library
    // holds in memory.
    std::vector<uint8_t> list_bytes() const { return hvstoreimage::read_page(list_path()); }
    // The result points into `page`, so the vector must outlive it and must not be resized.
    const hv_sbpflist_t *list_of(const std::vector<uint8_t> &page) const
    {
        return reinterpret_cast<const hv_sbpflist_t *>(page.data());
    }

    hvtest::TempDir dir;
    std::string root;
    hvtest::LogCapture log;
};

// ---- recording a session ----

TEST_F(PinList, SessionRecordOnlyWhenAskedOrTheConfigurationChanged)
{
    const cfs_id_t nul{}, e = folder(0xe1), f = folder(0xf1);
    // `stored` is the version in the header before the call and `etag` the one the configuration
    // brings. A record is expected if the two differ or if either flag is set.
    struct Case {
        const char *what;
        cfs_id_t stored, etag;
        ov_u8 dl_pseed, update;
        bool records;
    } cases[] = {
        {"same version", e, e, 0, 0, false},     {"both null", nul, nul, 0, 0, false},
        {"first version", nul, e, 0, 0, true},   {"version dropped", e, nul, 0, 0, true},
        {"other version", e, f, 0, 0, true},     {"after a rebuild", e, e, 1, 0, true},
        {"list update asked", e, e, 0, 1, true},
    };
    const auto pinned = entries(100, 2, 3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs_reset();
        hvstoreimage::SuperOpt opt;
        opt.pseedver = c.stored;
        open(opt);
        auto hdr_before = hvstoreimage::read_page(header_path());
        auto list_before = list_bytes();
        // The modification time is kept besides the bytes, since a rewrite with identical contents
        // would pass a comparison of bytes alone.
        struct stat st_before;
        ASSERT_EQ(stat(header_path().c_str(), &st_before), 0);
        auto lc = pflc_of(pinned);
        hv_pfconfig_t cfg = config(c.etag);
        IoWatch io;
        ASSERT_EQ(hv_sb_mark_pin_session(sb(), 77, &cfg, lc.get(), c.dl_pseed, c.update), 0);

        // A session record is never synced here.
        EXPECT_TRUE(io.calls(OV_FAULT_SYNC).empty());
        auto writes = io.calls(OV_FAULT_WRITE);
        if (!c.records) {
            EXPECT_TRUE(writes.empty());
            EXPECT_EQ(hvstoreimage::read_page(header_path()), hdr_before);
            EXPECT_EQ(list_bytes(), list_before);
            struct stat st;
            ASSERT_EQ(stat(header_path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
            EXPECT_EQ(st.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
        } else {
            // A record is two whole-page writes at offset 0, the header first and the list second.
            // The order matters to the failure cases further down, which pick a write by its
            // position.
            ASSERT_EQ(writes.size(), 2u);
            EXPECT_EQ(writes[0].fd, fd(HV_SB_HEADER));
            EXPECT_EQ(writes[1].fd, fd(HV_SB_PFLIST));
            for (const Io &w : writes) {
                EXPECT_EQ(w.off, 0);
                EXPECT_EQ(w.len, (ov_size)HV_SB_PAGESZ);
            }
            hv_sbchdr_t h = hvstoreimage::read_header(root);
            // The default fixture starts the counter at 2 and one record adds one, hence 3.
            EXPECT_EQ(h.sbch_pseq, 3u);  // the header's own counter, not pinning's 77
            EXPECT_EQ(memcmp(&h.sbch_pseedver, &c.etag, sizeof(cfs_id_t)), 0);
            EXPECT_EQ(h.sbch_gen, kGen);
            // The fixture's time in seconds, which is kGen divided by 1000; a later value shows
            // that the record stamped the header.
            EXPECT_GT(h.sbch_mtime.tv_sec, 1700000000);
            // The fixture's clock is years old: the stamp slid it and marked
            // the last slot.
            EXPECT_TRUE(h.sbch_bitclock[HV_SB_CLOCK_BYTES - 1] & 1);
            EXPECT_GT(h.sbch_batime.tv_sec, 1700000000);
            auto page = list_bytes();
            const hv_sbpflist_t *l = list_of(page);
            ASSERT_EQ(l->sbp_pfhdr.sbph_nent, 2u);
            EXPECT_TRUE(same_entry(l->sbp_entries[0], pinned[0]));
            EXPECT_TRUE(same_entry(l->sbp_entries[1], pinned[1]));
            EXPECT_EQ(l->sbp_lchdr.sblch_len, (ov_u64)HV_SB_PAGESZ);
            // Nothing but the session fields and the stamp changed.
            auto hdr = hvstoreimage::read_page(header_path());
            // Starts after the header structure, whose fields are checked one by one above, and
            // covers the rest of the page byte by byte.
            for (size_t i = sizeof(hv_sbchdr_t); i < HV_SB_PAGESZ; i++)
                ASSERT_EQ(hdr[i], hdr_before[i]) << i;
        }
        // Closes the store before the next round's fs_reset() deletes its files.
        hv_api_deinit();
    }
}

// ---- rewriting the list and one status ----

TEST_F(PinList, RewriteKeepsTheBytesOfFormerSlots)
{
    hvstoreimage::SuperOpt opt;
    // Five entries are stored and three replace them, so slots 3 and 4 fall out of use and show
    // whether their old bytes stay.
    opt.pinned = entries(1, 5);
    open(opt);
    auto before = list_bytes();
    const auto next = entries(50, 3, 4);
    auto lc = pflc_of(next);
    IoWatch io;
    ASSERT_EQ(hv_sb_update_pflist_all(sb(), lc.get()), 0);
    auto after = list_bytes();
    const hv_sbpflist_t *l = list_of(after);
    EXPECT_EQ(l->sbp_pfhdr.sbph_nent, 3u);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(same_entry(l->sbp_entries[i], next[i])) << i;
    EXPECT_TRUE(same_entry(l->sbp_entries[3], opt.pinned[3]));
    EXPECT_TRUE(same_entry(l->sbp_entries[4], opt.pinned[4]));
    // Only the count and the three entries moved.
    for (size_t i = 0; i < HV_SB_PAGESZ; i++) {
        // The entry count is the four bytes from 268. Entries start at 1032 and take 32 bytes
        // each, so three of them cover bytes 1032 to 1127.
        bool count = i >= 268 && i < 272;
        bool rewritten = i >= 1032 && i < 1032 + 3 * 32;
        if (!count && !rewritten) {
            ASSERT_EQ(after[i], before[i]) << i;
        }
    }
    // Durable on return: the write is followed by a sync of the list.
    auto writes = io.calls(OV_FAULT_WRITE), syncs = io.calls(OV_FAULT_SYNC);
    // Exactly one write, to the list: unlike a session record, a rewrite of the list does not
    // touch the header.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].fd, fd(HV_SB_PFLIST));
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0].fd, fd(HV_SB_PFLIST));

    // An empty list clears the count and nothing else.
    auto none = pflc_of({});
    ASSERT_EQ(hv_sb_update_pflist_all(sb(), none.get()), 0);
    auto empty = list_bytes();
    EXPECT_EQ(list_of(empty)->sbp_pfhdr.sbph_nent, 0u);
    // The comparison starts at the first entry, so it covers all slots, including the three that
    // have just gone out of use.
    EXPECT_EQ(memcmp(empty.data() + 1032, after.data() + 1032, HV_SB_PAGESZ - 1032), 0);
}

TEST_F(PinList, StatusOfOneFolder)
{
    hvstoreimage::SuperOpt opt;
    opt.pinned = entries(1, 3);
    opt.pinned.push_back(entry(2, 9, 7, 3));  // a second entry of folder 2 is never reached
    open(opt);
    struct Case {
        const char *what;
        cfs_id_t fid;
        int changed;  // index of the entry that changes, -1 for none
    } cases[] = {
        {"listed folder", folder(2), 1},
        {"first entry", folder(1), 0},
        {"unlisted folder", folder(99), -1},
        {"null identifier", cfs_id_t{}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Read again for each case, because the earlier cases have already changed a status in the
        // same store.
        auto before = list_bytes();
        IoWatch io;
        ASSERT_EQ(hv_sb_update_pflist_single(sb(), &c.fid, 42), 0);
        auto after = list_bytes();
        for (size_t i = 0; i < HV_SB_PAGESZ; i++) {
            // The status is byte 25 of an entry. For the entry at index 1 that is 1032 + 32 + 25 =
            // 1089, and no other byte of the page may differ.
            bool status = c.changed >= 0 && i == 1032 + 32 * (size_t)c.changed + 25;
            if (!status) {
                ASSERT_EQ(after[i], before[i]) << i;
            }
        }
        if (c.changed >= 0) {
            EXPECT_EQ(list_of(after)->sbp_entries[c.changed].pfle_status, 42);
            EXPECT_EQ(io.calls(OV_FAULT_WRITE).size(), 1u);
            EXPECT_EQ(io.calls(OV_FAULT_SYNC).size(), 1u);
        } else {
            // A folder that isn't in the list is no error: the call returns 0 and leaves the page
            // unwritten.
            EXPECT_TRUE(io.calls(OV_FAULT_WRITE).empty());
        }
    }
}

// ---- copies and lookups ----

TEST_F(PinList, EmptyList)
{
    open();
    hv_pflc_t *lc = nullptr;
    // A null context stands for the open store here, and an empty list still yields an object that
    // the caller has to release.
    ASSERT_EQ(hv_sb_pflc_from_pflist(nullptr, &lc), 0);
    ASSERT_NE(lc, nullptr);
    EXPECT_EQ(lc->plc_ncap, 0);
    EXPECT_EQ(lc->plc_nent, 0);
    hv_pin_pflc_deinit(lc);

    cfs_id_t any = folder(1), nul{};
    // The null identifier is tried as well, because it would match a zeroed slot if the search
    // went beyond the stored count.
    for (const cfs_id_t *fid : {&any, &nul}) {
        // Starts as a non-null address that is no entry, so the null check below proves that the
        // call itself cleared the pointer.
        hv_sbpflist_ent_t *e = (hv_sbpflist_ent_t *)&lc;
        EXPECT_EQ(hv_sb_getpfent(fid, &e), ENOENT);
        EXPECT_EQ(e, nullptr);
    }
}

TEST_F(PinList, CopyAndLookups)
{
    hvstoreimage::SuperOpt opt;
    opt.pinned = entries(1, 3, 5);
    opt.pinned[2].pfle_pad[0] = 0xee;  // padding on disk is not handed on
    open(opt);
    hv_pflc_t *lc = nullptr;
    ASSERT_EQ(hv_sb_pflc_from_pflist(sb(), &lc), 0);
    // The copy belongs to the caller. The guard releases it even if an ASSERT below leaves the
    // test early.
    Pflc owned(lc, hv_pin_pflc_deinit);
    ASSERT_EQ(lc->plc_ncap, 3);
    ASSERT_EQ(lc->plc_nent, 3);
    // The copy of the whole list matches the stored entries byte for byte, including the 0xee in
    // the padding of the last one.
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(same_entry(lc->plc_entries[i], opt.pinned[i])) << i;

    hv_sbpflist_ent_t *e = nullptr;
    ASSERT_EQ(hv_sb_getpfent(&opt.pinned[2].pfle_id, &e), 0);
    // The lookup of a single entry differs from the list copy: it returns the fields with the
    // padding zeroed.
    hv_sbpflist_ent_t want = opt.pinned[2];
    want.pfle_pad[0] = 0;
    EXPECT_TRUE(same_entry(*e, want));
    // A found entry is a separate allocation that the caller frees; the same holds for an entry
    // found in a copy.
    ov_free(e);
    e = (hv_sbpflist_ent_t *)&lc;
    cfs_id_t absent = folder(77);
    EXPECT_EQ(hv_sb_getpfent(&absent, &e), ENOENT);
    EXPECT_EQ(e, nullptr);

    // From a copy: the entry's state, without its identifier.
    ASSERT_EQ(hv_sb_getpfent_from_pflc(&opt.pinned[1].pfle_id, lc, &e), 0);
    hv_sbpflist_ent_t state{};
    state.pfle_pseq = opt.pinned[1].pfle_pseq;
    state.pfle_ptyp = opt.pinned[1].pfle_ptyp;
    state.pfle_status = opt.pinned[1].pfle_status;
    EXPECT_TRUE(same_entry(*e, state));
    ov_free(e);
    e = (hv_sbpflist_ent_t *)&lc;
    EXPECT_EQ(hv_sb_getpfent_from_pflc(&absent, lc, &e), ENOENT);
    EXPECT_EQ(e, nullptr);
    // Only the entries in use are searched.
    lc->plc_nent = 1;
    EXPECT_EQ(hv_sb_getpfent_from_pflc(&opt.pinned[1].pfle_id, lc, &e), ENOENT);
}

TEST_F(PinList, CopyNeedsAVersionWithAList)
{
    open();
    // Changes the process-wide version, which is put back at the end so that the store closes with
    // the version it was opened with.
    hv_gctx->hvt_sb_version = 1;
    hv_pflc_t *lc = (hv_pflc_t *)&root;
    // This refusal comes before the output pointer is touched, whereas a failed read or a damaged
    // page sets it to null. A caller must therefore go by the return code before it uses or frees
    // the pointer.
    EXPECT_EQ(hv_sb_pflc_from_pflist(sb(), &lc), ENOENT);
    EXPECT_EQ(lc, (hv_pflc_t *)&root);  // untouched
    hv_gctx->hvt_sb_version = HV_SB_VERSION;
}

// One page holds 95 entries: a longer list is refused before anything is
// written, and a stored count above 95 is read as 95.
TEST_F(PinList, NoMoreThanOnePageOfEntries)
{
    open();
    // The limit follows from the layout: 4096 - 1032 leaves 3064 bytes, which is 95 entries of 32
    // bytes with 24 bytes over.
    auto full = pflc_of(entries(1, HV_SB_PFL_NENT_MAX));
    auto over = pflc_of(entries(1, HV_SB_PFL_NENT_MAX + 1));
    hv_pfconfig_t cfg = config(folder(0xe1));
    auto hdr_before = hvstoreimage::read_page(header_path());
    {
        IoWatch io;
        EXPECT_EQ(hv_sb_update_pflist_all(sb(), over.get()), EINVAL);
        // Both flags are set so that a record is due for certain; the refusal can then only come
        // from the length of the list.
        EXPECT_EQ(hv_sb_mark_pin_session(sb(), 3, &cfg, over.get(), 1, 1), EINVAL);
        EXPECT_TRUE(io.calls(OV_FAULT_WRITE).empty());
    }
    EXPECT_TRUE(log.has("does not fit the super-block page")) << log.text();
    // The header is normally written first, so an unchanged header shows that the length is
    // checked before either page is written.
    EXPECT_EQ(hvstoreimage::read_page(header_path()), hdr_before);

    ASSERT_EQ(hv_sb_mark_pin_session(sb(), 3, &cfg, full.get(), 1, 0), 0);
    struct stat st;
    ASSERT_EQ(stat(list_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, HV_SB_PAGESZ);  // nothing written past the page
    auto page = list_bytes();
    EXPECT_EQ(list_of(page)->sbp_pfhdr.sbph_nent, (ov_u32)HV_SB_PFL_NENT_MAX);
    EXPECT_TRUE(same_entry(list_of(page)->sbp_entries[94], full->plc_entries[94]));

    // A count that reaches beyond the page.
    page[268] = 200;
    hvtest::write_file(list_path(), std::string(page.begin(), page.end()));
    hv_pflc_t *lc = nullptr;
    ASSERT_EQ(hv_sb_pflc_from_pflist(sb(), &lc), 0);
    EXPECT_EQ(lc->plc_nent, HV_SB_PFL_NENT_MAX);
    hv_pin_pflc_deinit(lc);
    hv_sbpflist_ent_t *e = nullptr;
    // Entry 94 is the last one on the page and must still be found when the count is cut down to
    // 95.
    ASSERT_EQ(hv_sb_getpfent(&full->plc_entries[94].pfle_id, &e), 0);
    ov_free(e);
    EXPECT_TRUE(log.has("pflist announces 200 entries")) << log.text();
}

// ---- the superblock information call ----

TEST_F(PinList, SuperblockInformation)
{
    hvstoreimage::SuperOpt opt;
    opt.pinned = entries(1, 2, 4);
    opt.pseq = 6;
    open(opt);
    hv_api_ctx_t caller{};
    // The request id is set so that the test can see it carried from the caller's context into the
    // API's own context.
    snprintf(caller.ctx_hovrel.hv_reqid, sizeof(caller.ctx_hovrel.hv_reqid), "%s", "caller#1");
    hv_sbhdr_t *hdr = nullptr;
    hv_sbchdr_t *core = nullptr;
    hv_sbpflist_t *pfl = nullptr;
    hv_sbpflist_ent_t *ents = nullptr;
    ASSERT_EQ(hv_api_get_sbinfo(&caller, &hdr, &core, &pfl, &ents), 0);
    EXPECT_EQ(hv_api_gctx, &hv_api_lctx);
    EXPECT_EQ(hv_api_lctx.ctx_type, HV_CTX_API);
    EXPECT_STREQ(hv_api_lctx.ctx_hovrel.hv_reqid, "caller#1");

    // `core` is another view of the buffer behind `hdr`, which is why only `hdr`, `pfl` and `ents`
    // are freed below; freeing `core` too would free the same memory twice.
    EXPECT_EQ((void *)hdr, (void *)core);  // one buffer
    auto hpage = hvstoreimage::read_page(header_path());
    auto lpage = list_bytes();
    EXPECT_EQ(memcmp(hdr, hpage.data(), HV_SB_PAGESZ), 0);
    EXPECT_EQ(core->sbch_pseq, 6u);
    EXPECT_EQ(memcmp(pfl, lpage.data(), HV_SB_PAGESZ), 0);
    for (int i = 0; i < 2; i++)
        EXPECT_TRUE(same_entry(ents[i], opt.pinned[i])) << i;
    ov_free(hdr);
    ov_free(pfl);
    ov_free(ents);

    // No superblock version: nothing handed out.
    hv_gctx->hvt_sb_version = 0;
    // Only `hdr` is cleared and checked. The other pointers still hold the addresses freed above
    // and must not be used again.
    hdr = nullptr;
    EXPECT_EQ(hv_api_get_sbinfo(&caller, &hdr, &core, &pfl, &ents), ENOENT);
    EXPECT_EQ(hdr, nullptr);
    hv_gctx->hvt_sb_version = HV_SB_VERSION;
}

// ---- failures ----

TEST_F(PinList, FailuresReportTheirErrno)
{
    const cfs_id_t f2 = folder(2);
    hv_pfconfig_t cfg = config(folder(0xe1));
    hvstoreimage::SuperOpt opt;
    opt.pinned = entries(1, 3);
    const auto want = entries(30, 2, 3);
    auto lc = pflc_of(want);
    hv_pflc_t *next = lc.get();
    struct Case {
        const char *what;
        std::function<int()> op;
        // Arms a fault on the n-th call of one kind, counted from the moment it is armed. In a
        // session record, read 1 and write 1 are the header's, and read 2 and write 2 the list's.
        // A short read sets no errno, so EIO is expected for it.
        std::function<void()> fault;
        int rc;
        const char *message;
        // True in two cases. When the header write of a session fails, the list is written all the
        // same and the header's error is returned. When the sync of a rewrite fails, the new page
        // has already been written.
        bool list_written;  // the list page was still written
    } cases[] = {
        {"session: header read short",
         [&] { return hv_sb_mark_pin_session(sb(), 3, &cfg, next, 1, 0); },
         [] { ov_fault_short(OV_FAULT_READ, 1, 0); }, EIO,
         "pread() on super-block header file failed", false},
        {"session: header write fails",
         [&] { return hv_sb_mark_pin_session(sb(), 3, &cfg, next, 1, 0); },
         [] { ov_fault_fail(OV_FAULT_WRITE, 1, ENOSPC); }, ENOSPC,
         "pwrite() on super-block header file failed", true},
        {"session: list read short",
         [&] { return hv_sb_mark_pin_session(sb(), 3, &cfg, next, 1, 0); },
         [] { ov_fault_short(OV_FAULT_READ, 2, 0); }, EIO, "pread() on super-block pflist failed",
         false},
        {"session: list write fails",
         [&] { return hv_sb_mark_pin_session(sb(), 3, &cfg, next, 1, 0); },
         [] { ov_fault_fail(OV_FAULT_WRITE, 2, EIO); }, EIO,
         "pwrite() on super-block pflist file failed", false},
        {"rewrite: read fails", [&] { return hv_sb_update_pflist_all(sb(), next); },
         [] { ov_fault_fail(OV_FAULT_READ, 1, EIO); }, EIO,
         "pread() on pre-seed folder list file failed", false},
        {"rewrite: read short", [&] { return hv_sb_update_pflist_all(sb(), next); },
         [] { ov_fault_short(OV_FAULT_READ, 1, 0); }, EIO,
         "pread() on pre-seed folder list file failed", false},
        {"rewrite: write fails", [&] { return hv_sb_update_pflist_all(sb(), next); },
         [] { ov_fault_fail(OV_FAULT_WRITE, 1, ENOSPC); }, ENOSPC,
         "pwrite() failed on pre-seed pflist update", false},
        {"rewrite: sync fails", [&] { return hv_sb_update_pflist_all(sb(), next); },
         [] { ov_fault_fail(OV_FAULT_SYNC, 1, EIO); }, EIO,
         "fsync() on super-block pflist file failed", true},
        {"status: read short", [&] { return hv_sb_update_pflist_single(sb(), &f2, 9); },
         [] { ov_fault_short(OV_FAULT_READ, 1, 0); }, EIO,
         "pread() on pre-seed folder list file failed", false},
        {"status: write fails", [&] { return hv_sb_update_pflist_single(sb(), &f2, 9); },
         [] { ov_fault_fail(OV_FAULT_WRITE, 1, EROFS); }, EROFS,
         "pwrite() failed on pre-seed pflist update", false},
        {"copy: read short",
         [&] {
             hv_pflc_t *lc = nullptr;
             int rc = hv_sb_pflc_from_pflist(sb(), &lc);
             EXPECT_EQ(lc, nullptr);
             return rc;
         },
         [] { ov_fault_short(OV_FAULT_READ, 1, 0); }, EIO, "Failed to read pflist from super-block",
         false},
        {"lookup: read fails",
         [&] {
             hv_sbpflist_ent_t *e = nullptr;
             int rc = hv_sb_getpfent(&f2, &e);
             EXPECT_EQ(e, nullptr);
             return rc;
         },
         [] { ov_fault_fail(OV_FAULT_READ, 1, EBADF); }, EBADF,
         "Failed to read pflist from super-block", false},
        {"information: header read short",
         [&] {
             hv_sbhdr_t *h = nullptr;
             hv_sbchdr_t *c = nullptr;
             hv_sbpflist_t *l = nullptr;
             hv_sbpflist_ent_t *e = nullptr;
             int rc = hv_api_get_sbinfo(&hv_api_lctx, &h, &c, &l, &e);
             EXPECT_TRUE(!h && !c && !l && !e);
             return rc;
         },
         [] { ov_fault_short(OV_FAULT_READ, 1, 0); }, EIO, "Failed to read super-block header file",
         false},
        {"information: list read fails",
         [&] {
             hv_sbhdr_t *h = nullptr;
             hv_sbchdr_t *c = nullptr;
             hv_sbpflist_t *l = nullptr;
             hv_sbpflist_ent_t *e = nullptr;
             int rc = hv_api_get_sbinfo(&hv_api_lctx, &h, &c, &l, &e);
             // The header has been read by the time the list read fails, yet none of the four
             // pointers may be handed out.
             EXPECT_TRUE(!h && !c && !l && !e);
             return rc;
         },
         [] { ov_fault_fail(OV_FAULT_READ, 2, EIO); }, EIO,
         "Failed to read pflist from super-block", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs_reset();
        open(opt);
        // A new capture for each case, so that a message from an earlier case or from opening the
        // store can't satisfy the search.
        hvtest::LogCapture cap;
        // Armed only after open(), whose own reads and writes would otherwise use up the count.
        c.fault();
        EXPECT_EQ(c.op(), c.rc);
        ov_fault_reset();
        char tag[16];
        // The code is padded to three digits, so ENOSPC, 28 on Linux, is searched as "ERR:028".
        // The tag and the message must stand on the same line.
        snprintf(tag, sizeof(tag), "ERR:%03d", c.rc);
        bool found = false;
        for (const std::string &line : cap.lines())
            found |=
                line.find(tag) != std::string::npos && line.find(c.message) != std::string::npos;
        EXPECT_TRUE(found) << cap.text();
        auto page = list_bytes();
        // Slot 0 held folder 1 and the new list starts with folder 30, so this slot alone tells
        // whether the new page was written.
        EXPECT_EQ(same_entry(list_of(page)->sbp_entries[0], want[0]), c.list_written);
        hv_api_deinit();
    }
}

// A list page that is damaged on disk (another magic or version, a page of
// garbage) fails every operation that reads it with EINVAL and one ERROR line
// saying what the page holds; nothing is handed out and nothing is written
// over the page. A live process meets it as an error, not an abort.
TEST_F(PinList, DamagedListPageIsAnErrorOfTheList)
{
    struct Case {
        const char *what;
        // The magic starts at byte 0 and the version at byte 24. The first three cases change a
        // single byte and leave the rest of the page valid.
        size_t off;
        std::string bytes;  // written at `off`; the whole page when off is 0 and size 4096
    } cases[] = {{"magic", 0, std::string(1, '\x47')},
                 {"version 0", 24, std::string(1, '\0')},
                 {"version 2", 24, std::string(1, '\2')},
                 {"garbage", 0, std::string(HV_SB_PAGESZ, '\xa5')}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs_reset();
        hvstoreimage::SuperOpt so;
        so.pinned = entries(1, 2);
        open(so);
        auto page = list_bytes();
        std::copy(c.bytes.begin(), c.bytes.end(), page.begin() + (long)c.off);
        hvtest::write_file(list_path(), std::string(page.begin(), page.end()));
        const cfs_id_t f = folder(1);
        // A list that would fit, so EINVAL from the rewrite comes from the damaged page and not
        // from the length check.
        auto lc = pflc_of(entries(5, 1));
        // Both outputs start as non-null addresses, so a null afterwards shows that the failing
        // call cleared them.
        hv_sbpflist_ent_t *e = (hv_sbpflist_ent_t *)&c;
        hv_pflc_t *copy = (hv_pflc_t *)&c;
        hvtest::LogCapture cap;
        EXPECT_EQ(hv_sb_getpfent(&f, &e), EINVAL);
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(hv_sb_pflc_from_pflist(sb(), &copy), EINVAL);
        EXPECT_EQ(copy, nullptr);
        EXPECT_EQ(hv_sb_update_pflist_single(sb(), &f, 9), EINVAL);
        EXPECT_EQ(hv_sb_update_pflist_all(sb(), lc.get()), EINVAL);
        // Four operations ran, and each must log the damage exactly once.
        EXPECT_EQ(cap.count("Failed to read pflist from super-block: damaged page"), 4u)
            << cap.text();
        EXPECT_EQ(list_bytes(), page);
        hv_api_deinit();
    }
}

// ---- locks ----

// A thread that holds the list and then wants the header (the way round that
// the session record must never wait) meets a session record that has taken
// the header: the record lets go of it, and both finish.
TEST_F(PinList, SessionRecordBacksOffFromAListHolder)
{
    open();
    auto lc = pflc_of(entries(1, 2));
    hv_pfconfig_t cfg = config(folder(0xe1));
    ov_rwlock_t *header = &sb()->sbc_artlk[HV_SB_HEADER];
    ov_rwlock_t *list = &sb()->sbc_artlk[HV_SB_PFLIST];
    // With lock timing on, every acquisition stamps the lock: the holder sees
    // when the record has taken the header.
    ov_set_profile_level(3);
    const int rounds = 20;
    for (int r = 0; r < rounds; r++) {
        // 0: the holder is not ready; 1: it has the list and has noted the header's stamp; 2: it
        // saw the record take the header; 3: it has finished and released the list.
        std::atomic<int> stage{0};
        int holder_rc = -1, rec_rc = -1;
        std::thread holder([&] {
            ov_rwlock_excl(list);
            // Sampled before stage 1 lets the record start, so a later change of the stamp can
            // only come from the record.
            ov_timespec seen = ov_lock_acquired_at(&header->lck_stat);
            stage = 1;
            while (stage == 1) {
                ov_timespec now = ov_lock_acquired_at(&header->lck_stat);
                if (now.tv_sec != seen.tv_sec || now.tv_nsec != seen.tv_nsec)
                    stage = 2;
            }
            // The critical step: it asks for the header while holding the list. If the record kept
            // the header while waiting for the list, neither thread could go on.
            holder_rc = hv_sb_update_hdr(sb(), ~0ULL, 0, 0);
            ov_rwunlock(list);
            stage = 3;
        });
        // The record may start only once the list is held; otherwise it could take both locks
        // unopposed and the round would test nothing.
        while (stage == 0) {
        }
        // The rebuild flag is set because the version matches from the second round on, and the
        // call would then record nothing.
        std::thread rec([&] { rec_rc = hv_sb_mark_pin_session(sb(), 0, &cfg, lc.get(), 1, 0); });
        if (!hvtest::eventually([&] { return stage == 3; })) {
            // Both threads wait for each other for good: nothing to join.
            ADD_FAILURE() << "the list holder never got the header (stage " << stage << ")";
            std::abort();
        }
        holder.join();
        rec.join();
        ASSERT_EQ(holder_rc, 0);
        ASSERT_EQ(rec_rc, 0);
    }
    // Each round adds one for the session record. The holder's header update, called with ~0,
    // leaves the counter alone.
    EXPECT_EQ(hvstoreimage::read_header(root).sbch_pseq, 2u + rounds);
}

// Every operation on the list at once, on several threads.
TEST_F(PinList, ConcurrentUse)
{
    hvstoreimage::SuperOpt opt;
    opt.pinned = entries(1, 4);
    open(opt);
    const int rounds = 40;
    hv_pfconfig_t cfg = config(folder(0xe1));
    // The same four folders as in the fixture, only with another pseq. Whichever writer comes
    // last, the list has four entries, so the lookups must succeed at every moment.
    auto lc = pflc_of(entries(1, 4, 7));
    std::vector<std::thread> threads;
    // One slot per thread, read only after the joins, so the counters need no lock.
    std::vector<int> failures(5, 0);
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; i++)
            failures[0] += hv_sb_mark_pin_session(sb(), 0, &cfg, lc.get(), 0, 1) != 0;
    });
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; i++)
            failures[1] += hv_sb_update_pflist_all(sb(), lc.get()) != 0;
    });
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; i++) {
            // Cycles through the listed folders: i = 0 to 3 gives 1 to 4, and i = 4 starts again
            // at 1.
            cfs_id_t f = folder(1 + i % 4);
            failures[2] += hv_sb_update_pflist_single(sb(), &f, (ov_u8)i) != 0;
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; i++) {
            cfs_id_t f = folder(1 + i % 4);
            hv_sbpflist_ent_t *e = nullptr;
            failures[3] += hv_sb_getpfent(&f, &e) != 0;
            ov_free(e);
            hv_pflc_t *copy = nullptr;
            failures[3] += hv_sb_pflc_from_pflist(nullptr, &copy) != 0;
            // A copy with another count would mean that it was taken in the middle of a write.
            failures[3] += copy == nullptr || copy->plc_nent != 4;
            hv_pin_pflc_deinit(copy);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; i++)
            failures[4] += hv_sb_update_hdr(sb(), ~0ULL, 0, 0) != 0;
    });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures, std::vector<int>(5, 0));
    // The 40 forced session records take the counter from 2 to 42. A smaller number would mean
    // that a header update running at the same time had overwritten one of them.
    EXPECT_EQ(hvstoreimage::read_header(root).sbch_pseq, 2u + rounds);
    auto page = list_bytes();
    EXPECT_EQ(list_of(page)->sbp_pfhdr.sbph_nent, 4u);
    EXPECT_EQ(list_of(page)->sbp_lchdr.sblch_magic, HV_SB_PFL_MAGIC);
}

}  // namespace
