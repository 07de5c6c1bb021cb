// Pending-change records: sizes, states, conversion, release, the ordered
// lists and their check, and the searches and tests over them.
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "hv_ctx.h"
#include "hv_datafs.h"
#include "hv_mimo.h"
#include "hv_mimo_previdx.h"
#include "hv_mimo_testutil.h"
#include "ov_fault.h"
#include "ov_utf8.h"

namespace {

using hvmimotest::id;
using hvmimotest::MimoTest;
using hvmimotest::Spec;

// Ties the length given to hv_mimo_get to the record length of the path entry it allocates, and
// checks that hv_mimo_dup gives its copy the same length and flags.
TEST(MimoRecord, EntrySizesFollowTheNameLength)
{
    struct {
        ov_size len;
        // The sizes fit 408 plus the name and its terminator rounded up to 8. Length 7 needs 8
        // bytes and stays at 416, length 8 needs 9, takes 16 and gives 424, and length 199 gives
        // 408 + 200 = 608. Length 5000 gets the same 616 as length 200, so an overlong request is
        // capped and not refused.
        ov_u64 size;
    } cases[] = {{0, 416}, {6, 416}, {7, 416}, {8, 424}, {199, 608}, {200, 616}, {5000, 616}};
    for (auto c : cases) {
        hv_mimo_t *m = hv_mimo_get(c.len);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->m_cfp->mp_reclen, c.size) << c.len;
        EXPECT_EQ(m->m_flags, HV_MIMO_ALLOCATED);
        hv_mimo_t *d = hv_mimo_dup(m);
        EXPECT_EQ(d->m_cfp->mp_reclen, c.size);
        EXPECT_EQ(d->m_flags, HV_MIMO_ALLOCATED);
        // The copy and the original are released separately, so the copy must own its path entry
        // and not share m's.
        hv_mimo_put(d);
        hv_mimo_put(m);
    }
    // Releasing a null record must be a no-op.
    hv_mimo_put(nullptr);
}

TEST(MimoRecord, AllocationFailureLeavesNothingAllocated)
{
    hv_mimo_t *m = hv_mimo_get(6);
    // Failing the first and then the second allocation covers both steps of building a record.
    // With nth 2 the first block has already been obtained when the failure comes, so the error
    // path has something to give back.
    for (ov_u64 nth : {1, 2}) {
        ov_fault_fail(OV_FAULT_ALLOC, nth, ENOMEM);
        EXPECT_EQ(hv_mimo_get(6), nullptr) << nth;
        // The fault is disarmed and armed again so that counting starts afresh for hv_mimo_dup;
        // otherwise nth would not refer to that call's own allocations.
        ov_fault_reset();
        ov_fault_fail(OV_FAULT_ALLOC, nth, ENOMEM);
        EXPECT_EQ(hv_mimo_dup(m), nullptr) << nth;
        ov_fault_reset();
    }
    hv_mimo_put(m);
}

// Covers records built over a path entry that the caller provides. Both live on the stack here, so
// neither goes to hv_mimo_put.
TEST(MimoRecord, CallerStorage)
{
    hv_mimo_t m;
    cfs_path_t cfp;
    // Filling the entry with 0xff makes the later zero in mp_flags proof that hv_mimo_make wrote
    // it; a zeroed entry would pass by accident.
    memset((void *)&cfp, 0xff, sizeof(cfp));
    hv_mimo_make(&m, &cfp);
    EXPECT_EQ(m.m_flags, HV_MIMO_CALLER_OWNED);
    EXPECT_EQ(cfp.mp_reclen, (ov_u64)HV_CFP_FIXED);
    EXPECT_EQ(cfp.mp_flags, 0u);
    // The second setup reuses the same pair: it must replace the caller-owned flag with 0 and the
    // fixed length with the maximum, not add to what the first call left.
    hv_mimo_make_full(&m, &cfp);
    EXPECT_EQ(m.m_flags, 0u);
    EXPECT_EQ(cfp.mp_reclen, (ov_u64)HV_CFP_MAXLEN);
}

TEST(MimoRecord, StateBits)
{
    cfs_path_t cfp{};
    // State n has its bit at bits[n - 1]; the values are not consecutive, so the bit can't be had
    // by shifting from the state number alone.
    const ov_u32 bits[] = {0x20, 0x40, 0x200, 0x400, 0x800, 0x1000};
    // Walks the 36 from/to pairs, including a state set onto itself. Setting a state has to clear
    // the old bit and leave HV_CFP_FILE alone: 2 to 5 turns FILE | 0x40 into FILE | 0x800.
    for (ov_u32 from = 1; from <= 6; from++)
        for (ov_u32 to = 1; to <= 6; to++) {
            cfp.mp_flags = HV_CFP_FILE | bits[from - 1];
            hv_mimo_set_cfp_state(&cfp, to);
            EXPECT_EQ(cfp.mp_flags, HV_CFP_FILE | bits[to - 1]) << from << "->" << to;
        }
    // Without HV_CFP_FILE beforehand the result is exactly 0x200, so setting a state doesn't bring
    // in the file bit either.
    cfp.mp_flags = HV_CFP_ST_SNS;
    hv_mimo_set_cfp_state(&cfp, 3);
    EXPECT_EQ(cfp.mp_flags, 0x200u);
    // States 0 and 7 lie just outside the range 1 to 6 and must stop at the assertion, as they
    // have no bit to set.
    EXPECT_DEATH(hv_mimo_set_cfp_state(&cfp, 0), "Assertion failed");
    EXPECT_DEATH(hv_mimo_set_cfp_state(&cfp, 7), "Assertion failed");
}

TEST(MimoRecord, ConvertCopiesAndCutsOnACharacterBoundary)
{
    hv_mimo_t *src = hv_mimo_get(HV_CFP_NAMEMAX);
    // 45 ASCII bytes, then two-byte letters: the target's room of 48 bytes
    // (47 and the terminator) ends inside the second of them.
    std::string name = std::string(45, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9";
    strcpy(src->m_cfp->mp_name, name.c_str());
    src->m_cfp->mp_id = id(5);
    src->m_cfp->mp_size = 77;
    src->m_state = HV_MSTATE_LNS;
    src->m_ctyp = 3;
    src->m_altsize = 9;
    src->m_flags |= HV_MIMO_FROM_LIST | HV_MIMO_ALT_SET | HV_MIMO_TMPFILE;
    hv_mimo_t *dst = hv_mimo_get(6);  // 416 bytes: 48 for the name
    hv_mimo_convert(dst, src);
    // The record length describes the target's own storage, so it must survive the copy; taking
    // over the source's length would misstate the room behind the entry.
    EXPECT_EQ(dst->m_cfp->mp_reclen, 416u);
    // The 45 letters and the first two-byte letter make 47 bytes, which leaves exactly one for the
    // terminator. The next letter would be split, so it is dropped whole.
    EXPECT_EQ(std::string(dst->m_cfp->mp_name), std::string(45, 'a') + "\xc3\xa9");
    EXPECT_EQ(dst->m_cfp->mp_size, 77u);
    EXPECT_EQ(dst->m_state, (ov_u32)HV_MSTATE_LNS);
    EXPECT_EQ(dst->m_ctyp, 3u);
    EXPECT_EQ(dst->m_altsize, 9u);
    // The list and alternate-size flags travel with the data, but HV_MIMO_TMPFILE stays behind
    // with the source.
    EXPECT_EQ(dst->m_flags, HV_MIMO_ALLOCATED | HV_MIMO_FROM_LIST | HV_MIMO_ALT_SET);
    // The test set the source's m_state and not its entry flags, yet the target's entry carries
    // the matching state bit: conversion keeps the two in step.
    EXPECT_EQ(dst->m_cfp->mp_flags & HV_CFP_ST_MASK, (ov_u32)HV_CFP_ST_LNS);
    hv_mimo_put(dst);
    hv_mimo_put(src);
}

using MimoLists = MimoTest;

// HV_MIMO_PURGE_DATA makes hv_mimo_put remove the data file as well as free the record. The path
// is derived from the entry's id and revision, and the record's state picks the area to delete
// from.
TEST_F(MimoLists, PutDeletesTheDataFileOfItsState)
{
    // State 6 lives in the transient area as far as the release goes.
    hv_mimo_t *m = make({.name = "f", .gid = 3, .eid = 4, .state = HV_MSTATE_SNS});
    m->m_flags |= HV_MIMO_PURGE_DATA;
    char dpath[HV_DATAPATH_BUFSZ];
    // The path has to be worked out before the release, because the id and revision it is built
    // from belong to the record being freed.
    hv_datapath(dpath, &m->m_cfp->mp_id, &m->m_cfp->mp_rev);
    int tfd = hv_gctx->hvt_trans_fd;
    ASSERT_EQ(hv_datapath_create_folders(tfd, dpath, -1), 0);
    int fd = openat(tfd, dpath, O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    hv_mimo_put(m);
    struct stat st;
    EXPECT_NE(fstatat(tfd, dpath, &st, 0), 0);
}

// The folder keeps one chain of its records plus separate move-in and move-out lists. On the
// chain, txid ascends and move-outs precede move-ins of the same txid, so a name is vacated before
// it is taken again.
TEST_F(MimoLists, EqualTxidsPutMoveOutsFirstAndMoveInsLast)
{
    add({.name = "in5", .flags = HV_MIMO_CREATE, .txid = 5});
    add({.name = "out5", .flags = HV_MIMO_DELETE, .txid = 5});
    add({.name = "in3", .flags = HV_MIMO_CREATE, .txid = 3});
    add({.name = "out9", .flags = HV_MIMO_DELETE, .txid = 9});
    EXPECT_EQ(chain(), "+in3 -out5 +in5 -out9");
    // Among equals, a new move-out goes in front of the existing ones and a new move-in goes
    // behind them, hence newout5 before out5 but newin5 after in5.
    add({.name = "newout5", .flags = HV_MIMO_RENAME_OUT, .txid = 5});
    add({.name = "newin5", .flags = HV_MIMO_RENAME_IN, .txid = 5});
    EXPECT_EQ(chain(), "+in3 -newout5 -out5 +in5 +newin5 -out9");
    EXPECT_EQ(fb->fb_mimo.m_count, 6u);
    EXPECT_EQ(fb->fb_mvin.m_count, 3u);
    EXPECT_EQ(fb->fb_mvout.m_count, 3u);
    // Each list keeps txid order, a newcomer before members of its txid.
    hv_mimo_t *h = hv_mimohd_node(&fb->fb_mvout);
    EXPECT_STREQ(h->m_ftnext->m_cfp->mp_name, "newout5");
    // For move-ins this differs from the chain: the list reads in3, newin5, in5, while the chain
    // has in5 before newin5. Code that relies on the order of equal txids must know which list it
    // walks.
    h = hv_mimohd_node(&fb->fb_mvin);
    EXPECT_STREQ(h->m_ftnext->m_ftnext->m_cfp->mp_name, "newin5");
    // The lists are circular with the head acting as a node, so the walk ends on returning to the
    // head, not on a null pointer.
    for (hv_mimo_t *m = hv_mimohd_node(&fb->fb_mimo)->m_fnext; m != hv_mimohd_node(&fb->fb_mimo);
         m = m->m_fnext)
        hv_debug_validate_mimo_on_fbuf(fb, m);
}

TEST_F(MimoLists, AddAppendsAndRemoveUnlinks)
{
    hv_mimo_t *a = make({.name = "a", .flags = HV_MIMO_CREATE, .txid = 1});
    hv_mimo_t *b = make({.name = "b", .flags = HV_MIMO_DELETE, .txid = 2});
    // These two calls append without looking for a place, so the caller must pass records in txid
    // order, as 1 and then 2 here.
    hv_mimo_add_mvin(fb, a);
    hv_mimo_add_mvout(fb, b);
    EXPECT_EQ(chain(), "+a -b");
    // Removal takes the record off both the chain and its direction list and clears its links.
    // Ownership goes back to the caller, which is why the test releases a itself.
    hv_mimo_remove_mvin(fb, a);
    EXPECT_EQ(a->m_fnext, nullptr);
    EXPECT_EQ(a->m_ftprev, nullptr);
    EXPECT_EQ(chain(), "-b");
    EXPECT_EQ(fb->fb_mvin.m_count, 0u);
    // An empty list has its head pointing to itself, which is what lets circular walks stop at
    // once.
    EXPECT_EQ(fb->fb_mvin.m_ftnext, hv_mimohd_node(&fb->fb_mvin));
    hv_mimo_put(a);
}

TEST_F(MimoLists, ValidateCatchesWrongCountsAndStrangers)
{
    hv_mimo_t *a = add({.name = "a", .flags = HV_MIMO_CREATE, .txid = 1});
    add({.name = "b", .flags = HV_MIMO_CREATE, .txid = 2});
    hv_debug_validate_mimo_on_fbuf(fb, a);
    // A death test runs its statement in a child process, so the falsified count never reaches
    // this process and the next check starts from intact lists.
    EXPECT_DEATH(
        {
            fb->fb_mvin.m_count = 1;
            hv_debug_validate_mimo_on_fbuf(fb, a);
        },
        "Assertion failed");
    EXPECT_DEATH(
        {
            fb->fb_mimo.m_count = 3;
            hv_debug_validate_mimo_on_fbuf(fb, a);
        },
        "Assertion failed");
    EXPECT_DEATH(hv_debug_validate_mimo_on_fbuf(fb, nullptr), "Assertion failed");
    hv_fbuf_t *other = env.add(env.rootfb(), "other", 101);
    // The record is properly linked, but in another folder; the check must look for it on the
    // lists of the folder it was given.
    hv_mimo_t *s = add({.name = "s", .flags = HV_MIMO_CREATE, .txid = 1}, other);
    folders.push_back(other);
    EXPECT_DEATH(hv_debug_validate_mimo_on_fbuf(fb, s), "Assertion failed");
    // A move-out flagged as a move-in is not on the list its flags name.
    hv_mimo_t *o = add({.name = "o", .flags = HV_MIMO_DELETE, .txid = 3});
    EXPECT_DEATH(
        {
            o->m_flags |= HV_MIMO_CREATE;
            hv_debug_validate_mimo_on_fbuf(fb, o);
        },
        "Assertion failed");
}

// Merging empties the source folder's lists into the target's, keeping the chain order. The
// records are moved, not copied.
TEST_F(MimoLists, MergeMovesInOrder)
{
    hv_fbuf_t *src = env.add(env.rootfb(), "src", 102);
    folders.push_back(src);
    add({.name = "d2", .flags = HV_MIMO_CREATE, .txid = 2});
    add({.name = "d6", .flags = HV_MIMO_DELETE, .txid = 6});
    // The target already holds txid 6, yet the result is 0, so the return value speaks of the
    // source, which is empty.
    EXPECT_EQ(hv_mimo_merge(fb, src), 0u);
    EXPECT_EQ(chain(), "+d2 -d6");
    EXPECT_EQ(fb->fb_mimo.m_count, 2u);

    add({.name = "s1", .flags = HV_MIMO_DELETE, .txid = 1}, src);
    add({.name = "s4", .flags = HV_MIMO_CREATE, .txid = 4}, src);
    add({.name = "s6", .flags = HV_MIMO_CREATE, .txid = 6}, src);
    // Three records move and the result is 6, the highest txid among them rather than a count. At
    // txid 6 the source's move-in lands behind the target's move-out, following the usual rule for
    // equals.
    EXPECT_EQ(hv_mimo_merge(fb, src), 6u);
    EXPECT_EQ(chain(), "-s1 +d2 +s4 -d6 +s6");
    EXPECT_EQ(chain(src), "");
    EXPECT_EQ(src->fb_mimo.m_count + src->fb_mvin.m_count + src->fb_mvout.m_count, 0u);
    EXPECT_EQ(fb->fb_mvin.m_count, 3u);
}

// ---- searches --------------------------------------------------------------

using MimoFind = MimoTest;

TEST_F(MimoFind, Searches)
{
    // txid: 1 in A(1)   3 out A(1) rename   5 in A(1) "Été"   7 in B(2)   7 out B(2)   9 out C(3)
    hv_mimo_t *a1 = add({.name = "a.txt", .gid = 1, .eid = 11, .flags = HV_MIMO_CREATE, .txid = 1});
    hv_mimo_t *a3 =
        add({.name = "a.txt", .gid = 1, .eid = 11, .flags = HV_MIMO_RENAME_OUT, .txid = 3});
    hv_mimo_t *a5 = add(
        {.name = "\xc3\x89t\xc3\xa9", .gid = 1, .eid = 11, .flags = HV_MIMO_RENAME_IN, .txid = 5});
    hv_mimo_t *b7i = add({.name = "b", .gid = 2, .eid = 21, .flags = HV_MIMO_CREATE, .txid = 7});
    // Added after the move-in of txid 7 but placed before it on the chain; the expectations for
    // object 2 depend on that.
    hv_mimo_t *b7o = add({.name = "b", .gid = 2, .eid = 21, .flags = HV_MIMO_DELETE, .txid = 7});
    hv_mimo_t *c9 = add({.name = "C", .gid = 3, .eid = 31, .flags = HV_MIMO_DELETE, .txid = 9});
    EXPECT_EQ(chain(), "+a.txt -a.txt +Été -b +b -C");
    const cfs_id_t g1 = id(1), g2 = id(2), g9 = id(9);

    // For byid and byname, bound 0 means no limit and other bounds are inclusive: b7i is found
    // with 7 but not with 5. The next_byname searches are strict, so 7 misses b7i and 6 finds it.
    // A null start means the tail. The prev_mvout_byid search may return its starting record and
    // also answers with move-ins, as b7i shows, while the byname ones begin before the start.
    struct Case {
        const char *what;
        hv_mimo_t *got, *want;
    } cases[] = {
        {"next same object", hv_mimo_find_next(fb, a1), a3},
        {"next none", hv_mimo_find_next(fb, a5), nullptr},
        {"prev same object", hv_mimo_find_prev(fb, a5), a3},
        {"prev none", hv_mimo_find_prev(fb, a1), nullptr},
        {"next with id", hv_mimo_find_next_with_id(fb, a1, &g2), b7o},
        {"next mvout", hv_mimo_find_next_mvout(fb, a1), a3},
        {"next mvout none", hv_mimo_find_next_mvout(fb, a3), nullptr},
        {"prev mvout byid from itself", hv_mimo_find_prev_mvout_byid(fb, a3, &g1), a3},
        {"prev mvout byid from tail", hv_mimo_find_prev_mvout_byid(fb, nullptr, &g2), b7i},
        {"prev mvout byid none", hv_mimo_find_prev_mvout_byid(fb, nullptr, &g9), nullptr},
        {"next difftxid", hv_mimo_find_next_difftxid(fb, b7o), c9},
        {"next difftxid equal skipped", hv_mimo_find_next_difftxid(fb, a5), b7o},
        {"prev mvout byname", hv_mimo_find_prev_mvout_byname(fb, nullptr, "A.TXT"), a3},
        {"prev mvout byname before", hv_mimo_find_prev_mvout_byname(fb, a3, "a.txt"), nullptr},
        {"prev mvin byname", hv_mimo_find_prev_mvin_byname(fb, nullptr, "B"), b7i},
        {"prev mvin byname before", hv_mimo_find_prev_mvin_byname(fb, a5, "a.txt"), a1},
        {"next mvout byname", hv_mimo_find_next_mvout_byname(fb, a3), nullptr},
        {"mvout bytxid", hv_mimo_find_mvout_bytxid(fb, 7), b7o},
        {"mvin bytxid", hv_mimo_find_mvin_bytxid(fb, 7), b7i},
        {"mvin bytxid none", hv_mimo_find_mvin_bytxid(fb, 3), nullptr},
        {"byid bound 0", hv_mimo_find_byid(&fb->fb_mvin, &g2, 0), b7i},
        {"byid bound 5", hv_mimo_find_byid(&fb->fb_mvin, &g2, 5), nullptr},
        {"byid bound 7", hv_mimo_find_byid(&fb->fb_mvin, &g2, 7), b7i},
        {"mvin byid bound", hv_mimo_find_mvin_byid(fb, &g1, 4), a1},
        {"mvout byid", hv_mimo_find_mvout_byid(fb, &g1, 0), a3},
        {"byname bound", hv_mimo_find_mvout_byname(fb, "c", 8), nullptr},
        {"byname", hv_mimo_find_mvout_byname(fb, "c", 9), c9},
        {"byname non-ASCII fold", hv_mimo_find_mvin_byname(fb, "\xc3\xa9T\xc3\x89", 0), a5},
        {"byname differs", hv_mimo_find_mvin_byname(fb, "ete", 0), nullptr},
        {"next byname strictly after", hv_mimo_find_next_byname(&fb->fb_mvin, "b", 7), nullptr},
        {"next byname after", hv_mimo_find_next_byname(&fb->fb_mvin, "b", 6), b7i},
        {"next mvin byname", hv_mimo_find_next_mvin_byname(fb, a1), nullptr},
    };
    // The searches already ran while the table was being built, which is why the records had to be
    // in place first. Names match without regard to case, beyond ASCII too, but accents count:
    // "ete" doesn't find "Été".
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(MimoFind, Tests)
{
    // Object 1: created, renamed away, renamed back in.
    hv_mimo_t *a1 = add({.name = "a", .gid = 1, .flags = HV_MIMO_CREATE, .txid = 1});
    hv_mimo_t *a2 = add({.name = "a", .gid = 1, .flags = HV_MIMO_RENAME_OUT, .txid = 2});
    add({.name = "z", .gid = 1, .flags = HV_MIMO_RENAME_IN, .txid = 3});
    // Object 2: created, deleted, uploaded again.
    hv_mimo_t *b1 = add({.name = "b", .gid = 2, .flags = HV_MIMO_CREATE, .txid = 4});
    hv_mimo_t *b2 = add({.name = "b", .gid = 2, .flags = HV_MIMO_DELETE, .txid = 5});
    add({.name = "b", .gid = 2, .flags = HV_MIMO_CREATE, .txid = 6});
    // Object 3: created, updated, renamed out for good.
    hv_mimo_t *c1 = add({.name = "c", .gid = 3, .flags = HV_MIMO_CREATE, .txid = 7});
    hv_mimo_t *c2 = add({.name = "c", .gid = 3, .flags = HV_MIMO_CREATE, .txid = 8});
    hv_mimo_t *c3 = add({.name = "c", .gid = 3, .flags = HV_MIMO_RENAME_OUT, .txid = 9});

    // A non-null junk value shows that a later null was really written by the call.
    hv_mimo_t *out = (hv_mimo_t *)1;
    // The answer is no, but out still receives a2, the move-out that was found and proved to be a
    // rename. Callers must go by the return value, not by out.
    EXPECT_FALSE(hv_mimo_is_deleted(fb, a1, &out));
    EXPECT_EQ(out, a2);
    EXPECT_TRUE(hv_mimo_is_deleted(fb, b1, &out));
    EXPECT_EQ(out, b2);
    EXPECT_TRUE(hv_mimo_is_renamed(fb, a1, &out));
    EXPECT_EQ(out, a2);
    // Object 3 is renamed out at txid 9, but its upload at 8 comes between, so c1 doesn't count as
    // renamed. The moved-out test below does look past that upload and reports c3.
    EXPECT_FALSE(hv_mimo_is_renamed(fb, c1, &out));
    EXPECT_EQ(out, nullptr);
    // Comes back by a later rename: not moved out.
    out = (hv_mimo_t *)1;
    EXPECT_FALSE(hv_mimo_is_moved_out(fb, a1, &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(hv_mimo_is_moved_out(fb, c1, &out));
    EXPECT_EQ(out, c3);
    // A delete before the later upload: not updated.
    out = (hv_mimo_t *)1;
    EXPECT_FALSE(hv_mimo_is_updated(fb, b1, &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(hv_mimo_is_updated(fb, c1, &out));
    EXPECT_EQ(out, c2);

    const cfs_id_t g1 = id(1), g2 = id(2), g3 = id(3);
    // The bound is inclusive: the delete has txid 5, so 5 finds it and 4 doesn't. Object 1 fails
    // at any bound because its move-out is a rename.
    EXPECT_TRUE(hv_is_local_delete(fb, &g2, 5));
    EXPECT_FALSE(hv_is_local_delete(fb, &g2, 4));
    EXPECT_FALSE(hv_is_local_delete(fb, &g1, 100));
    hv_mimo_t copy;
    // Object 3 has two creates, and the copy comes from the older one, txid 7. It shares c1's path
    // entry instead of duplicating it, so it must not outlive c1 or be released as an owner.
    EXPECT_TRUE(hv_is_local_create(fb, &g3, 100, &copy));
    EXPECT_EQ(copy.m_utxid, 7u);
    EXPECT_EQ(copy.m_cfp, c1->m_cfp);
    EXPECT_FALSE(hv_is_local_create(fb, &g2, 3, nullptr));
    // Its move-in within the bound is an upload, not a create.
    b1->m_flags = (b1->m_flags & ~HV_MIMO_CREATE) | HV_MIMO_RENAME_IN;
    EXPECT_FALSE(hv_is_local_create(fb, &g2, 5, nullptr));
    // A null new name accepts any target. With a new name given, both halves must be within the
    // bound: the rename-out at 2 and the rename-in at 3.
    EXPECT_TRUE(hv_is_local_rename(fb, &g1, "A", nullptr, 2));
    EXPECT_TRUE(hv_is_local_rename(fb, &g1, "a", "Z", 3));
    // The rename-out qualifies, the rename-in is newer than the bound.
    EXPECT_FALSE(hv_is_local_rename(fb, &g1, "a", "z", 2));
    EXPECT_FALSE(hv_is_local_rename(fb, &g1, "a", nullptr, 1));
    EXPECT_FALSE(hv_is_local_rename(fb, &g1, "b", nullptr, 10));
    // A cancelled rename-out is ignored even though its name, id and bound still fit.
    a2->m_flags |= HV_MIMO_CANCELLED;
    EXPECT_FALSE(hv_is_local_rename(fb, &g1, "a", nullptr, 10));
}

// Divergence means that records with the same eid name different gids. Another eid, or a second
// record of the same pair such as the delete, is not enough; gid 2 with eid 50 is.
TEST_F(MimoFind, Divergence)
{
    const cfs_id_t v = id(50);
    EXPECT_FALSE(hv_mimo_find_divergence(fb, &v));
    add({.name = "a", .gid = 1, .eid = 50, .txid = 1});
    add({.name = "x", .gid = 9, .eid = 51, .txid = 2});
    EXPECT_FALSE(hv_mimo_find_divergence(fb, &v));
    add({.name = "a", .gid = 1, .eid = 50, .flags = HV_MIMO_DELETE, .txid = 3});
    EXPECT_FALSE(hv_mimo_find_divergence(fb, &v));
    add({.name = "b", .gid = 2, .eid = 50, .txid = 4});
    EXPECT_TRUE(hv_mimo_find_divergence(fb, &v));
}

// The index answers for every record what the chain walk answers. A gid of 0
// stands for the null id, which matches only another null id; names play no
// part, however they fold.
TEST_F(MimoFind, PrevIndexAnswersAsTheChainWalk)
{
    constexpr ov_u32 IN = HV_MIMO_CREATE, OUT = HV_MIMO_DELETE, RIN = HV_MIMO_RENAME_IN,
                     ROUT = HV_MIMO_RENAME_OUT, SUP = HV_MIMO_SUPERSEDED;
    struct Rec {
        const char *name;
        ov_u64 gid;
        ov_u32 flags;
        ov_u64 txid;
    };
    struct Case {
        const char *what;
        std::vector<Rec> recs;
        // Per record in `recs` order: the index in `recs` of its previous
        // record, -1 none.
        std::vector<int> want;
    } cases[] = {
        {"empty", {}, {}},
        {"one", {{"a", 1, IN, 1}}, {-1}},
        {"distinct objects", {{"a", 1, IN, 1}, {"b", 2, IN, 2}, {"c", 3, IN, 3}}, {-1, -1, -1}},
        {"upload continues upload",
         {{"a", 1, IN | SUP, 1}, {"b", 2, IN, 2}, {"a", 1, IN, 3}},
         {-1, -1, 0}},
        {"nearest of several",
         {{"a", 1, IN | SUP, 1}, {"a", 1, IN | SUP, 2}, {"x", 9, OUT, 3}, {"a", 1, IN, 4}},
         {-1, 0, -1, 1}},
        {"rename out and in of one txid",
         {{"f", 4, IN, 1}, {"f", 4, ROUT, 5}, {"g", 4, RIN, 5}, {"g", 4, OUT, 7}},
         {-1, 0, 1, 2}},
        {"inserted out of order", {{"a", 1, IN, 9}, {"a", 1, OUT, 3}, {"a", 1, IN, 5}}, {2, -1, 1}},
        {"same name other object", {{"A.TXT", 1, IN, 1}, {"a.txt", 2, IN, 2}}, {-1, -1}},
        {"case-folded name same object",
         {{"\xc3\x89t\xc3\xa9", 6, IN | SUP, 1}, {"\xc3\xa9T\xc3\x89", 6, ROUT, 2}},
         {-1, 0}},
        {"null ids match each other only",
         {{"n1", 0, OUT, 1}, {"a", 1, IN, 2}, {"n2", 0, OUT, 3}},
         {-1, -1, 0}},
    };
    ov_u64 inode = 200;
    // Each case gets a folder and an index of its own, so no chain or cached answer carries over
    // from the case before.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hv_fbuf_t *f = env.add(env.rootfb(), c.what, inode++);
        ASSERT_NE(f, nullptr);
        folders.push_back(f);
        std::vector<hv_mimo_t *> ms;
        for (const Rec &r : c.recs) {
            ms.push_back(add({.name = r.name, .gid = r.gid, .flags = r.flags, .txid = r.txid}, f));
            // The id is cleared once the record is linked, which is harmless because the chain is
            // ordered by txid and direction, and the index has not read it yet.
            if (r.gid == 0)
                memset(&ms.back()->m_cfp->mp_id, 0, sizeof(cfs_id_t));
        }
        hv_mimo_previdx idx;
        // Expectations follow insertion order, not chain order. In the out-of-order case txids 9,
        // 3, 5 chain as 3, 5, 9, so record 0 is preceded by record 2, record 2 by record 1, and
        // record 1 by nothing.
        for (size_t i = 0; i < ms.size(); i++) {
            hv_mimo_t *walk = hv_mimo_find_prev(f, ms[i]);
            EXPECT_EQ(walk, c.want[i] < 0 ? nullptr : ms[c.want[i]]) << i;
            EXPECT_EQ(idx.find_prev(f, ms[i]), walk) << i;
        }
    }
}

// Covers when the index's stored answers go stale: a changed record count is noticed by itself, a
// change that keeps the count needs forget(), and an unknown record falls back to the walk.
TEST_F(MimoFind, PrevIndexReadsAChainAgainWhenItChanged)
{
    hv_fbuf_t *other = env.add(env.rootfb(), "other", 101);
    folders.push_back(other);
    hv_mimo_t *a1 = add({.name = "a", .gid = 1, .txid = 1});
    hv_mimo_t *b2 = add({.name = "b", .gid = 2, .txid = 4});
    hv_mimo_t *a3 = add({.name = "a", .gid = 1, .flags = HV_MIMO_DELETE, .txid = 6});
    hv_mimo_t *o1 = add({.name = "a", .gid = 1, .txid = 7}, other);
    hv_mimo_previdx idx;
    EXPECT_EQ(idx.find_prev(fb, a3), a1);
    // Another folder's records of the same object are not earlier records.
    EXPECT_EQ(idx.find_prev(other, o1), nullptr);

    // Records added since the folder was read, one between a1 and a3: the
    // count tells.
    hv_mimo_t *a2 = add({.name = "a", .gid = 1, .flags = HV_MIMO_RENAME_IN, .txid = 3});
    hv_mimo_t *a5 = add({.name = "a", .gid = 1, .txid = 9});
    // The chain now reads a1, a2, b2, a3, a5, so the earlier answer a1 for a3 would be wrong.
    EXPECT_EQ(idx.find_prev(fb, a3), a2);
    EXPECT_EQ(idx.find_prev(fb, a5), a3);
    EXPECT_EQ(idx.find_prev(fb, a5), hv_mimo_find_prev(fb, a5));

    // A re-identified record leaves the count alone: forget() is the owner's
    // word that the chains changed.
    b2->m_cfp->mp_id = id(1);
    // Without this call the count would still be 5 and a3 would keep answering a2, although b2 at
    // txid 4 is now nearer.
    idx.forget();
    EXPECT_EQ(idx.find_prev(fb, a3), b2);
    EXPECT_EQ(idx.find_prev(fb, a3), hv_mimo_find_prev(fb, a3));
    EXPECT_EQ(idx.find_prev(fb, b2), a2);

    // A record the index never saw is asked of the walk.
    hv_mimo_t *loose = make({.name = "a", .gid = 1, .txid = 10});
    // The head's m_fprev is the tail, a5. The link goes one way: the record can walk back into the
    // chain, but nothing there points to it and the count is unchanged, so it can be released
    // without unlinking.
    loose->m_fprev = hv_mimohd_node(&fb->fb_mimo)->m_fprev;
    EXPECT_EQ(idx.find_prev(fb, loose), a5);
    hv_mimo_put(loose);
}

}  // namespace
