// The overlay of pending changes on a folder's list: what a listing shows and
// what a name or an id resolves to.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_apictx.h"
#include "hv_mimo.h"
#include "hv_mimo_testutil.h"
#include "hv_testutil.h"
#include "ov_fault.h"

namespace {

using hvcfflimage::List;
using hvmimotest::id;
using hvmimotest::load_list;
using hvmimotest::MimoTest;
using hvmimotest::Spec;

using MimoApply = MimoTest;

// Visible names of a list, in record order.
std::vector<std::string> shown(const cfs_cffl_t *cf)
{
    std::vector<std::string> out;
    // Hidden entries stay in the record chain and carry HV_CFP_HIDDEN, so a walk must test the
    // flag. Comparing the raw chain would still show deleted names.
    for (cfs_path_t *e = hv_get_first_cfp(cf); e; e = hv_get_next_cfp(cf, e))
        if (!(e->mp_flags & HV_CFP_HIDDEN))
            out.push_back(e->mp_name);
    return out;
}

// The tests below rely on these ids and counts: a.txt is 1, b.txt is 2 and sub is 3, so a loaded
// list starts with cf_fcount 2 and cf_dcount 1. A pending change refers to a listed entry by using
// the same id.
List two_files()
{
    List l;
    l.records = {hvcfflimage::file("a.txt", 1), hvcfflimage::file("b.txt", 2),
                 hvcfflimage::dir("sub", 3)};
    return l;
}

// With a null list pointer the overlay makes a list of its own, stamped with the folder's id and
// name. The caller owns it and frees it with hv_free_cffl.
TEST_F(MimoApply, NoListAndNoChangesGivesAnEmptyList)
{
    cfs_cffl_t *cf = nullptr;
    const time_t before = time(nullptr);
    ASSERT_EQ(hv_apply_mimo(fb, &cf, 0), 0);
    ASSERT_NE(cf, nullptr);
    EXPECT_EQ(cf->cf_size, 1024u);
    EXPECT_EQ(cf->cf_hbsize, 1024u);
    EXPECT_EQ(cf->cf_version, 3u);
    EXPECT_EQ(hv_cfs_id_compare(&cf->cf_fid, &fb->fb_fid), 0);
    EXPECT_STREQ(cf->cfh_name, "dir");
    EXPECT_GE(cf->cf_atime.tv_sec, before);
    // time() reads the coarse clock, which can lag the stamp by a tick.
    struct timespec after;
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_LE(cf->cf_atime.tv_sec, after.tv_sec);
    EXPECT_TRUE(shown(cf).empty());
    hv_free_cffl(&cf);
}

TEST_F(MimoApply, CountedInTheCallersProfile)
{
    ASSERT_NE(hv_api_gctx, nullptr);
    // The test compares the difference, not the total, because other calls in the same context may
    // already have raised this counter.
    const ov_u64 before = hv_api_gctx->ctx_prof.hvp_ls.lsp_apply_mimo.pr_count;
    cfs_cffl_t *cf = nullptr;
    ASSERT_EQ(hv_apply_mimo(fb, &cf, 0), 0);
    EXPECT_EQ(hv_api_gctx->ctx_prof.hvp_ls.lsp_apply_mimo.pr_count, before + 1);
    hv_free_cffl(&cf);
}

// Two things are checked: the overlay hides the deleted entry in the list held in memory, and the
// file that list was read from keeps its bytes.
TEST_F(MimoApply, PendingDeleteHidesTheListedFile)
{
    // The folder's stored list, read as a listing reads it.
    hvcfflimage::Bytes stored = two_files().image();
    hvtest::TempDir dir;
    const std::string path = dir.path() + "/cffl";
    {
        // The inner block closes the stream before the file is opened again, because fwrite may
        // leave bytes in the stdio buffer until fclose.
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(stored.data(), 1, stored.size(), f), stored.size());
        fclose(f);
    }
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    cfs_cffl_t *cf = hv_fread_cffl(fd, hv_cffl_sectsz(), 1);
    close(fd);
    ASSERT_NE(cf, nullptr);

    add({.name = "a.txt", .gid = 1, .flags = HV_MIMO_DELETE | HV_MIMO_FROM_LIST, .txid = 3});
    ASSERT_EQ(hv_apply_mimo(fb, &cf, 0), 0);
    EXPECT_EQ(shown(cf), (std::vector<std::string>{"b.txt", "sub"}));
    // One of the two listed files is hidden, so the file count drops from 2 to 1, while the folder
    // count stays at 1.
    EXPECT_EQ(cf->cf_fcount, 1u);
    EXPECT_EQ(cf->cf_dcount, 1u);
    // The list is marked as extended although a delete appends no record. Hiding only flags the
    // entry, so the size still equals that of the stored image.
    EXPECT_TRUE(cf->cf_flags & HV_CFFL_EXTENDED);
    EXPECT_EQ(cf->cf_size, stored.size());
    hv_free_cffl(&cf);

    std::string now = hvtest::read_file(path);
    EXPECT_EQ(now, std::string(stored.begin(), stored.end()));
}

TEST_F(MimoApply, TemporaryFilesAreShownOnlyWhenAskedFor)
{
    for (int tmpfiles : {0, 1}) {
        SCOPED_TRACE(tmpfiles);
        cfs_cffl_t *cf = load_list(two_files());
        // Taken before the overlay runs, since each record it appends raises cf_size by its own
        // mp_reclen.
        const ov_u64 size = cf->cf_size;
        hv_mimo_t *t = add({.name = "~$tmp",
                            .gid = 9,
                            .flags = HV_MIMO_CREATE | HV_MIMO_TMPFILE,
                            .txid = 4,
                            .state = HV_MSTATE_LNS});
        hv_mimo_t *n = add({.name = "new.txt", .gid = 8, .flags = HV_MIMO_CREATE, .txid = 5});
        ASSERT_EQ(hv_apply_mimo(fb, &cf, tmpfiles), 0);
        std::vector<std::string> want{"a.txt", "b.txt", "sub"};
        // new.txt is appended in both rounds. The temporary file counts only in the second, so the
        // expected growth is one record length, then two.
        ov_u64 grown = n->m_cfp->mp_reclen;
        if (tmpfiles) {
            want.push_back("~$tmp");
            grown += t->m_cfp->mp_reclen;
        }
        // Appended records follow the listed ones in the order the changes were added, so the
        // temporary file comes before new.txt.
        want.push_back("new.txt");
        EXPECT_EQ(shown(cf), want);
        EXPECT_EQ(cf->cf_size, size + grown);
        // The two listed files plus new.txt give 3, and the temporary file makes it 4. The folder
        // sub is counted apart, in cf_dcount.
        EXPECT_EQ(cf->cf_fcount, tmpfiles ? 4u : 3u);
        cfs_path_t *last = hv_cffl_find_byname(cf, "new.txt", 1);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->mp_flags & HV_CFP_ST_MASK, (ov_u32)HV_CFP_ST_TRANSIENT);
        hv_free_cffl(&cf);
        // Both rounds use the same folder, so the first round's changes must go before the second
        // adds the same names again.
        drain(fb);
    }
    cfs_cffl_t *cf = nullptr;
    // When the sole pending change is a skipped temporary file, the new list keeps the 1024 bytes
    // of an empty one.
    add({.name = "~$only", .gid = 9, .flags = HV_MIMO_CREATE | HV_MIMO_TMPFILE, .txid = 4});
    log.text();
    ASSERT_EQ(hv_apply_mimo(fb, &cf, 0), 0);
    EXPECT_EQ(cf->cf_size, 1024u);
    EXPECT_NE(log.text().find("Skipping tmpfile ~$only from listing"), std::string::npos);
    hv_free_cffl(&cf);
}

TEST_F(MimoApply, FailedExtensionKeepsTheHiddenEntriesAndReportsTheError)
{
    cfs_cffl_t *cf = load_list(two_files());
    const ov_u64 size = cf->cf_size;
    add({.name = "b.txt", .gid = 2, .flags = HV_MIMO_DELETE | HV_MIMO_FROM_LIST, .txid = 1});
    add({.name = "new", .gid = 5, .flags = HV_MIMO_CREATE, .txid = 2});
    // The fault is armed only after the list and the changes exist, so it strikes an allocation of
    // the overlay and not one of the set-up.
    ov_fault_fail(OV_FAULT_ALLOC, 1, ENOMEM);
    EXPECT_EQ(hv_apply_mimo(fb, &cf, 0), ENOMEM);
    ov_fault_reset();
    // The list survives the error and still belongs to the caller. The delete of b.txt has taken
    // effect, which leaves one file, while the new entry is neither shown nor counted.
    ASSERT_NE(cf, nullptr);
    EXPECT_EQ(cf->cf_size, size);
    EXPECT_EQ(shown(cf), (std::vector<std::string>{"a.txt", "sub"}));
    EXPECT_EQ(cf->cf_fcount, 1u);
    EXPECT_NE(log.text().find("Failed to allocate"), std::string::npos);
    EXPECT_NE(log.text().find("while trying to to extend CFFL of"), std::string::npos);
    hv_free_cffl(&cf);
}

TEST_F(MimoApply, PushedFolderRenameOutHidesTheListedFolder)
{
    cfs_cffl_t *cf = load_list(two_files());
    hv_mimo_t *ro = add(
        {.name = "sub", .gid = 3, .flags = HV_MIMO_RENAME_OUT, .txid = 1, .cfpflags = HV_CFP_DIR});
    // The rename-out has neither HV_MIMO_FROM_LIST nor HV_MIMO_PUSHED_DIR_OUT yet, so it leaves
    // the listed folder visible. That is why the same list can be used again for the second pass.
    ASSERT_EQ(hv_apply_mimo(fb, &cf, 0), 0);
    EXPECT_EQ(cf->cf_dcount, 1u);  // neither from the list nor a pushed folder's
    ro->m_flags |= HV_MIMO_PUSHED_DIR_OUT;
    ASSERT_EQ(hv_apply_mimo(fb, &cf, 0), 0);
    EXPECT_EQ(cf->cf_dcount, 0u);
    EXPECT_EQ(shown(cf), (std::vector<std::string>{"a.txt", "b.txt"}));
    hv_free_cffl(&cf);
}

TEST_F(MimoApply, NewVersionReplacesTheListedEntryOnce)
{
    cfs_cffl_t *cf = load_list(two_files());
    // The change has the id of a.txt and a name that differs only in case. The old entry is hidden
    // and the new one appended at the end, so the file count goes from 2 to 1 and back to 2.
    hv_mimo_t *up = add({.name = "A.TXT",
                         .gid = 1,
                         .eid = 77,
                         .flags = HV_MIMO_CREATE,
                         .txid = 6,
                         .state = HV_MSTATE_UPDATED});
    up->m_flags |= HV_MIMO_EXISTING;
    up->m_lmtime = {1234, 5};
    ASSERT_EQ(hv_apply_mimo(fb, &cf, 0), 0);
    EXPECT_EQ(shown(cf), (std::vector<std::string>{"b.txt", "sub", "A.TXT"}));
    EXPECT_EQ(cf->cf_fcount, 2u);
    EXPECT_EQ(cf->cf_dcount, 1u);
    // The hidden a.txt is still in the chain. The time 1234, taken from the change's m_lmtime,
    // shows that the lookup found the appended A.TXT instead.
    cfs_path_t *e = hv_cffl_find_byname(cf, "a.txt", 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mp_cmtime.tv_sec, 1234);
    EXPECT_EQ(e->mp_flags & HV_CFP_ST_MASK, (ov_u32)HV_CFP_ST_UPDATED);
    hv_free_cffl(&cf);
}

TEST_F(MimoApply, SupersededMoveInsAreNotShown)
{
    cfs_cffl_t *cf = load_list(two_files());
    // Both changes carry id 5, as when a new file is renamed before its creation is done. The
    // superseded flag keeps c out, so the file appears once, under its latest name.
    hv_mimo_t *old = add({.name = "c", .gid = 5, .flags = HV_MIMO_CREATE, .txid = 1});
    old->m_flags |= HV_MIMO_SUPERSEDED;
    add({.name = "d", .gid = 5, .flags = HV_MIMO_RENAME_IN, .txid = 2});
    ASSERT_EQ(hv_apply_mimo(fb, &cf, 0), 0);
    EXPECT_EQ(shown(cf), (std::vector<std::string>{"a.txt", "b.txt", "sub", "d"}));
    hv_free_cffl(&cf);
}

// One walk of the list builds the index; each pending change then looks
// itself up once, so the work grows with list plus changes, not their product.
TEST_F(MimoApply, OneWalkOfTheListForManyChanges)
{
    List l;
    for (int i = 0; i < 10000; i++)
        l.records.push_back(hvcfflimage::file("f" + std::to_string(i), 1000 + i));
    cfs_cffl_t *cf = load_list(l);
    // Every tenth file is deleted: i = 1 gives f10 with id 1010, and i = 999 gives f9990 with id
    // 10990. Each delete matches a listed record by both name and id.
    for (int i = 0; i < 1000; i++)
        add({.name = "f" + std::to_string(i * 10),
             .gid = (ov_u64)(1000 + i * 10),
             .flags = HV_MIMO_DELETE | HV_MIMO_FROM_LIST,
             .txid = (ov_u64)i + 1});
    ASSERT_EQ(hv_apply_mimo(fb, &cf, 0), 0);
    // The sum is 11000 visits. Searching the list anew for each change could take up to 10000 *
    // 1000, or ten million.
    EXPECT_EQ(hv_apply_mimo_visits, 10000u + 1000u);
    EXPECT_EQ(cf->cf_fcount, 9000u);
    EXPECT_EQ(shown(cf).size(), 9000u);
    EXPECT_EQ(hv_cffl_find_byname(cf, "f10", 1), nullptr);
    EXPECT_NE(hv_cffl_find_byname(cf, "f11", 1), nullptr);
    hv_free_cffl(&cf);
}

// ---- lookups -------------------------------------------------------------------

TEST_F(MimoApply, NameLookupFollowsTheNewestChange)
{
    cfs_cffl_t *cf = load_list(two_files());
    // The changes added below have txids 3 and 4, both above this reference.
    fb->fb_reftxid = 2;
    // hv_apply_mimo is not run in this test: the lookup itself weighs the pending changes against
    // the plain list. A null result record asks only whether the name exists, and case is ignored.
    EXPECT_EQ(hv_find_applied_mimo_byname(fb, nullptr, cf, "A.txt", 0), 0);
    EXPECT_EQ(hv_find_applied_mimo_byname(fb, nullptr, cf, "zzz", 0), ENOENT);

    add({.name = "a.txt",
         .gid = 1,
         .flags = HV_MIMO_RENAME_OUT | HV_MIMO_FROM_LIST,
         .txid = 3,
         .state = HV_MSTATE_DCFS});
    // The list still holds a.txt, but the pending rename-out overrides it.
    EXPECT_EQ(hv_find_applied_mimo_byname(fb, nullptr, cf, "a.txt", 0), ENOENT);

    // A new file takes the freed name under another id. Its txid 4 is newer than the rename-out's
    // 3, so the name resolves to id 9 and not to the listed id 1.
    hv_mimo_t *cr = add({.name = "a.txt", .gid = 9, .flags = HV_MIMO_CREATE, .txid = 4});
    hv_mimo_t res;
    cfs_path_t entry;
    hv_mimo_make(&res, &entry);
    ASSERT_EQ(hv_find_applied_mimo_byname(fb, &res, cf, "a.txt", 0), 0);
    const cfs_id_t g9 = id(9);
    EXPECT_EQ(hv_cfs_id_compare(&entry.mp_id, &g9), 0);
    // m_from leads from the caller's copy back to the pending record that answered.
    EXPECT_EQ(res.m_from, cr);
    EXPECT_EQ(entry.mp_reclen, (ov_u64)HV_CFP_FIXED);
    EXPECT_EQ(res.m_state, (ov_u32)HV_MSTATE_TRANSIENT);
    EXPECT_EQ(entry.mp_flags & HV_CFP_ST_MASK, (ov_u32)HV_CFP_ST_TRANSIENT);
    hv_free_cffl(&cf);
}

TEST_F(MimoApply, NameLookupOfAListedEntry)
{
    List l = two_files();
    // Index 1 is b.txt. These values come back below as m_lmtime and m_altsize, which shows that
    // the answer was filled from the listed entry.
    l.records[1].cmtime = {99, 1};
    l.records[1].size = 4321;
    cfs_cffl_t *cf = load_list(l);

    // Caller-owned: the fixed part only.
    hv_mimo_t res;
    cfs_path_t entry;
    hv_mimo_make(&res, &entry);
    ASSERT_EQ(hv_find_applied_mimo_byname(fb, &res, cf, "B.TXT", 0), 0);
    EXPECT_EQ(entry.mp_reclen, (ov_u64)HV_CFP_FIXED);
    EXPECT_EQ(res.m_ctyp, (ov_u32)HV_MCTYP_FROM_LIST);
    EXPECT_TRUE(res.m_flags & HV_MIMO_FROM_LIST);
    EXPECT_EQ(res.m_altsize, 4321u);
    EXPECT_EQ(res.m_lmtime.tv_sec, 99);
    EXPECT_EQ(entry.mp_flags & HV_CFP_ST_MASK, (ov_u32)HV_CFP_ST_DCFS);

    // A full record keeps its size and gets the name; a lookup record takes
    // the flags and a txid of at least 1.
    hv_mimo_t *full = hv_mimo_get(10);
    full->m_flags |= HV_MIMO_LOOKUP;
    ASSERT_EQ(hv_find_applied_mimo_byname(fb, full, cf, "b.txt", 0), 0);
    EXPECT_EQ(full->m_cfp->mp_reclen, 424u);
    EXPECT_STREQ(full->m_cfp->mp_name, "b.txt");
    EXPECT_EQ(full->m_utxid, 1u);
    EXPECT_EQ(hv_cfs_id_compare(&full->m_pfid, &fb->fb_fid), 0);
    // This record came from hv_mimo_get and has to be given back, unlike res, which lies on the
    // stack with its entry.
    hv_mimo_put(full);

    // Temporary files answer only when allowed.
    add({.name = "~t", .gid = 40, .flags = HV_MIMO_CREATE | HV_MIMO_TMPFILE, .txid = 9});
    EXPECT_EQ(hv_find_applied_mimo_byname(fb, nullptr, cf, "~t", 0), ENOENT);
    EXPECT_EQ(hv_find_applied_mimo_byname(fb, nullptr, cf, "~t", 1), 0);
    hv_free_cffl(&cf);
}

TEST_F(MimoApply, IdLookup)
{
    cfs_cffl_t *cf = load_list(two_files());
    const cfs_id_t g1 = id(1), g2 = id(2), g7 = id(7);
    hv_mimo_t res;
    cfs_path_t entry;
    hv_mimo_make(&res, &entry);
    ASSERT_EQ(hv_find_applied_mimo_byid(fb, &res, cf, &g2), 0);
    EXPECT_EQ(hv_cfs_id_compare(&entry.mp_id, &g2), 0);
    EXPECT_EQ(entry.mp_reclen, (ov_u64)HV_CFP_FIXED);
    EXPECT_TRUE(res.m_flags & HV_MIMO_FROM_LIST);
    EXPECT_EQ(hv_find_applied_mimo_byid(fb, nullptr, cf, &g7), ENOENT);

    add({.name = "a.txt", .gid = 1, .flags = HV_MIMO_DELETE | HV_MIMO_FROM_LIST, .txid = 3});
    // As with names, a pending delete overrides the entry that the list still holds for this id.
    EXPECT_EQ(hv_find_applied_mimo_byid(fb, nullptr, cf, &g1), ENOENT);
    // The same id returns under a new name with a later txid, so the newest change decides and the
    // id resolves again.
    hv_mimo_t *back = add({.name = "a2.txt", .gid = 1, .flags = HV_MIMO_RENAME_IN, .txid = 4});
    // The record is set up afresh because the first lookup left its own results in it, among them
    // HV_MIMO_FROM_LIST.
    hv_mimo_make(&res, &entry);
    ASSERT_EQ(hv_find_applied_mimo_byid(fb, &res, cf, &g1), 0);
    EXPECT_EQ(res.m_from, back);
    hv_free_cffl(&cf);
}

}  // namespace
