// The reader's walks and searches over journal images laid down byte for
// byte: raw, logical and transaction walks, the first logical record of
// fresh, wrapped and restarted journals, and the four searches.
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jlr_test_util.h"

namespace {

using hvjimage::Journal;
using hvjimage::Placed;
using hvjimage::RecOpt;
using jlrtest::Iter;
using jlrtest::Opened;
using jlrtest::Step;
using jlrtest::txids;
using jlrtest::upload;
using jlrtest::walk;

using Ids = std::vector<ov_u64>;

// Gives the tests a record whose type differs from an upload's; the other fields keep the defaults
// of Op.
hvjimage::Op folder(std::string path)
{
    hvjimage::Op o;
    o.type = HV_LOG_CREATE_DIR;
    o.path = std::move(path);
    return o;
}

// An upload record taking `n` sectors.
hvjimage::Op long_upload(unsigned n)
{
    // A sector holds 4096 bytes less its 52-byte header and the 376-byte type header, so 3668
    // bytes of path data. One byte more than n - 1 full sectors forces the nth: for n = 3 that is
    // 2 * 3668 + 1 = 7337. `n` must be at least 1.
    size_t d = n == 1 ? 10 : 3668 * (n - 1) + 1;
    // The slash and the terminating NUL are the two bytes taken off `d`. The NUL comes last, so
    // for n above 1 it is the only data byte in the last sector.
    return upload("/" + std::string(d - 2, 'x'));
}

// The raw walk goes by file offset and pays no heed to generations. Each expected Step is offset,
// txid and sector number within the record, so id 4 shows twice, at 12288 with 0 and at 16384 with
// 1. The sector at 20480 is empty and ends the walk.
TEST(RawWalk, EverySectorInFileOrderUntilAnEmptyOne)
{
    Journal j(HV_JOURNAL_TYPE_ULOG, 8);
    j.header().hdr_gen = 2;
    j.add_op(upload("/a"));              // 4096, gen 2
    j.add_op(upload("/b"), {.gen = 1});  // 8192, an older generation
    j.add_op(long_upload(2));            // 12288, 16384
    Opened o(j);
    ASSERT_NE(o.get(), nullptr);
    Iter it(o.get(), HVJ_ITER_REC_RAW, 0);
    // A stale value, so that the 0 checked below proves that the walk itself cleared hvj_errno.
    hvj_errno = 99;
    std::vector<Step> got = walk(it.get());
    EXPECT_EQ(got, (std::vector<Step>{{4096, 2, 0}, {8192, 3, 0}, {12288, 4, 0}, {16384, 4, 1}}));
    EXPECT_EQ(hvj_errno, 0);
}

TEST(RawWalk, StartOffsets)
{
    struct Case {
        // Offsets 0 and 100 lie in the header sector and are moved up to 4096. The others are
        // taken as they come, even 5000, which is no sector boundary; 28672 is the last sector, 7
        // * 4096.
        ov_off open_at, first_read;
    } cases[] = {{0, 4096}, {100, 4096}, {4096, 4096}, {5000, 5000}, {28672, 28672}};
    Journal j(HV_JOURNAL_TYPE_CLOG, 8);
    // Seven records fill every data sector of the file, so no start offset meets an empty one.
    for (int i = 0; i < 7; i++)
        j.add_op(upload("/f" + std::to_string(i)));
    Opened o(j);
    ASSERT_NE(o.get(), nullptr);
    for (const Case &c : cases) {
        Iter it(o.get(), HVJ_ITER_REC_RAW, c.open_at);
        ASSERT_NE(it.get(), nullptr);
        // Only the offset of the read matters. The returned pointer goes unchecked because the
        // bytes at 5000 do not begin with a sector header.
        hvj_iter_next(it.get());
        EXPECT_EQ(o.get()->jlr_rec_poff, c.first_read) << c.open_at;
    }
    // Past the last whole sector there is nothing to read, and that is no error.
    Iter it(o.get(), HVJ_ITER_REC_RAW, 30000);
    // From 30000 a whole sector would reach to 34096, beyond the file's 32768 bytes. The 5 must be
    // gone afterwards, since null alone does not tell an ordinary end from a failure.
    hvj_errno = 5;
    EXPECT_EQ(hvj_iter_next(it.get()), nullptr);
    EXPECT_EQ(hvj_errno, 0);
}

// What ends a walk of the current contents, and that the logical walk gives
// every sector as stored (continuation sectors included).
TEST(LogicalWalk, EndsAtEmptyOrForeignSectors)
{
    // `logical` lists a txid once per sector, `tx` once per joined record; they differ just in the
    // case with a three-sector record.
    struct Case {
        const char *name;
        std::function<void(Journal &)> build;
        Ids logical;
        Ids tx;
    } cases[] = {
        {"empty sector",
         [](Journal &j) {
             j.add_op(upload("/a"));
             j.add_op(upload("/b"));
             // set_loff counts from the first data sector, so 3 * 4096 means file offset 16384. Id
             // 4 goes there and is out of reach behind the gap.
             j.set_loff(3 * 4096);  // leaves 12288 empty
             j.add_op(upload("/c"));
         },
         {2, 3},
         {2, 3}},
        {"older generation",
         [](Journal &j) {
             j.header().hdr_gen = 3;
             j.add_op(upload("/a"));
             j.add_op(upload("/b"));
             // Generation 2 under a header that says 3: the walk stops here, and id 5 behind it
             // stays unseen although its own generation matches.
             j.add_op(upload("/old"), {.gen = 2});
             j.add_op(upload("/c"));
         },
         {2, 3},
         {2, 3}},
        {"younger generation",
         [](Journal &j) {
             j.add_op(upload("/a"));
             // A generation above the header's ends the walk just as a lower one does; only an
             // equal one lets it go on.
             j.add_op(upload("/b"), {.gen = 9});
             j.add_op(upload("/c"));
         },
         {2},
         {2}},
        {"continuation sectors",
         [](Journal &j) {
             j.add_op(upload("/a"));
             j.add_op(long_upload(3));
             j.add_op(folder("/d"));
         },
         {2, 3, 3, 3, 4},
         {2, 3, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Journal j(HV_JOURNAL_TYPE_CLOG, 8);
        c.build(j);
        Opened o(j);
        ASSERT_NE(o.get(), nullptr);
        // Both iterators read through one reader and its buffer, so the first walk is finished
        // before the second iterator is made. hvj_errno is checked after each walk, as the next
        // one overwrites it.
        Iter lit(o.get(), HVJ_ITER_REC_LOGICAL);
        ASSERT_NE(lit.get(), nullptr);
        EXPECT_EQ(txids(walk(lit.get())), c.logical);
        EXPECT_EQ(hvj_errno, 0);
        Iter tit(o.get(), HVJ_ITER_TX_LOGICAL);
        ASSERT_NE(tit.get(), nullptr);
        EXPECT_EQ(txids(walk(tit.get())), c.tx);
        EXPECT_EQ(hvj_errno, 0);
    }
}

// Where the oldest record of the current generation is found.
TEST(LogicalWalk, FirstLogicalRecord)
{
    // Eight sectors leave seven for data, at 4096 to 28672, and ids start at 2. Where a first
    // record can be found, `start` is its offset in the file.
    struct Case {
        const char *name;
        std::function<void(Journal &)> build;
        std::optional<ov_off> start;  // none: no iterator
        Ids logical;
        Ids tx;
    } cases[] = {
        {"fresh",
         [](Journal &j) {
             for (int i = 0; i < 3; i++)
                 j.add_op(upload("/f"));
         },
         4096,
         {2, 3, 4},
         {2, 3, 4}},
        {"only empty sectors", [](Journal &) {}, std::nullopt, {}, {}},
        {"only an older generation",
         [](Journal &j) {
             // A journal restarted but not yet written to looks like this: the header is at
             // generation 4, the sectors are all older, and it counts as having no records.
             j.header().hdr_gen = 4;
             for (int i = 0; i < 3; i++)
                 j.add_op(upload("/f"), {.gen = 3});
         },
         std::nullopt,
         {},
         {}},
        {"wrapped",
         [](Journal &j) {
             // Ids 2 to 8 fill 4096 to 28672, then 9 and 10 overwrite 4096 and 8192. The oldest
             // survivor is 4 at 12288; the walk runs from there to the file end and on from 4096.
             for (int i = 0; i < 9; i++)  // 7 data sectors: ids 9 and 10 wrap
                 j.add_op(upload("/f"));
         },
         12288,
         {4, 5, 6, 7, 8, 9, 10},
         {4, 5, 6, 7, 8, 9, 10}},
        {"wrapped over a long record",
         [](Journal &j) {
             j.add_op(upload("/f"));      // 2 at 4096
             j.add_op(long_upload(2));    // 3 at 8192, 12288
             // Id 9 overwrites the first sector of 3 and strands the second. The logical walk
             // comes to that sector last, after the whole circle; the transaction walk ends before
             // it, and without an error.
             for (int i = 0; i < 6; i++)  // 4..7, then 8 and 9 at 4096 and 8192
                 j.add_op(upload("/f"));
         },
         // 12288 still holds the second sector of 3: not a record start.
         16384,
         {4, 5, 6, 7, 8, 9, 3},
         {4, 5, 6, 7, 8, 9}},
        {"written up to the file end",
         [](Journal &j) {
             // Two rounds of seven: ids 9 to 15 replace the first round entirely and end flush
             // with the file end, so the oldest record is at 4096 again, as in a fresh journal.
             for (int i = 0; i < 14; i++)
                 j.add_op(upload("/f"));
         },
         4096,
         {9, 10, 11, 12, 13, 14, 15},
         {9, 10, 11, 12, 13, 14, 15}},
        {"restarted after wrapping",
         [](Journal &j) {
             for (int i = 0; i < 9; i++)
                 j.add_op(upload("/f"));
             // Writing begins again at 4096. Ids 11 and 12 cover 4096 to 12288, and 16384 still
             // holds id 5 of generation 1, where the walks end.
             j.restart();  // generation 2 from id 11
             j.add_op(upload("/g"));
             j.add_op(long_upload(2));
         },
         4096,
         {11, 12, 12},
         {11, 12}},
        {"the generation's first sectors never written",
         [](Journal &j) {
             // Id 2 was to open the generation at 4096: its write failed
             // while the records behind it reached the disk.
             j.set_loff(4096);
             // Ids 3, 4 and 5 land at 8192, 12288 and 16384, and 4096 stays empty. Their
             // generation is right, but the search reports no start rather than pass id 3 off as
             // the first record.
             j.set_next_txid(3);
             for (int i = 0; i < 3; i++)
                 j.add_op(upload("/f"));
         },
         std::nullopt,
         {},
         {}},
        {"a record across the file end",
         [](Journal &j) {
             // The other two sectors lie at 4096 and 8192. Being continuations they cannot be the
             // start, although they come first in the file.
             j.set_loff(6 * 4096);  // the last sector
             j.add_op(long_upload(3));
         },
         28672,
         {2, 2, 2},
         {2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Journal j(HV_JOURNAL_TYPE_ULOG, 8);
        c.build(j);
        Opened o(j);
        ASSERT_NE(o.get(), nullptr);
        // Set before the iterator is made: without a start the result is null, and only the 0 that
        // replaces this value tells a journal without records from one that could not be read.
        hvj_errno = 99;
        Iter lit(o.get(), HVJ_ITER_REC_LOGICAL);
        if (!c.start) {
            EXPECT_EQ(lit.get(), nullptr);
            EXPECT_EQ(hvj_errno, 0);
            continue;
        }
        ASSERT_NE(lit.get(), nullptr);
        EXPECT_EQ(lit.get()->jit_start_loff, *c.start);
        // The end lies one file length after the start, header sector counted: 12288 + 32768 =
        // 45056 in the wrapped case. The start is counted from the beginning of the file, unlike
        // the argument of set_loff.
        EXPECT_EQ(lit.get()->jit_end_loff, *c.start + 8 * 4096);
        EXPECT_EQ(txids(walk(lit.get())), c.logical);
        Iter tit(o.get(), HVJ_ITER_TX_LOGICAL);
        ASSERT_NE(tit.get(), nullptr);
        EXPECT_EQ(txids(walk(tit.get())), c.tx);
        EXPECT_EQ(hvj_errno, 0);
    }
}

// Joining has to follow the circle past the file end and step over the header sector. The type
// headers repeated in the second and third sector are dropped, so the result equals the payload as
// it was before it was split.
TEST(TransactionWalk, ThreeSectorsFromTheLastSectorOfTheFile)
{
    Journal j(HV_JOURNAL_TYPE_CLOG, 8);
    j.set_loff(6 * 4096);
    hvjimage::Op op = long_upload(3);
    Placed p = j.add_op(op);
    ASSERT_EQ(p.sectors, (std::vector<ov_off>{28672, 4096, 8192}));
    Opened o(j);
    Iter it(o.get(), HVJ_ITER_TX_LOGICAL);
    ASSERT_NE(it.get(), nullptr);
    hv_jrechdr_t *r = hvj_iter_next(it.get());
    ASSERT_NE(r, nullptr);
    hvjimage::Bytes payload = hvjimage::op_payload(op);
    // Compared first and fatally, so that memcmp does not run past a shorter record. Both lengths
    // are 376 + 7337 = 7713.
    ASSERT_EQ(o.get()->jlr_rec_len, payload.size());
    EXPECT_EQ(memcmp(r->rhdr_data, payload.data(), payload.size()), 0);
    // After a joined record the reader's offset is that of the last sector read, not of the
    // record's start.
    EXPECT_EQ(o.get()->jlr_rec_poff, 8192u);
    EXPECT_EQ(hvj_iter_next(it.get()), nullptr);
    EXPECT_EQ(hvj_errno, 0);
}

// Records that cannot be joined or do not match their digest stop the
// transaction walk with an error; the logical walk still shows their sectors.
TEST(TransactionWalk, DamagedRecords)
{
    // `err` belongs to the transaction walk. The logical walk over the same image minds neither
    // digests nor missing sectors and has to end with 0.
    struct Case {
        const char *name;
        std::function<void(Journal &)> build;
        Ids tx;  // what the walk gives before it stops
        int err;
        size_t logical;  // sectors the logical walk gives
    } cases[] = {
        {"last sector never written",
         [](Journal &j) {
             j.add_op(upload("/a"));
             // Two of the three sectors reach the image, at 8192 and 12288. The walk finds 16384
             // empty where the third belongs.
             j.add_op(long_upload(3), {.keep = 2});
         },
         {2},
         HVJ_ETORN,
         3},
        {"continuation of another type",
         [](Journal &j) {
             j.add_op(upload("/a"));
             j.add_op(long_upload(2), {.keep = 1});
             // Logical 8192 is file offset 12288, where the second sector of id 3 belongs; the
             // folder record with id 4 takes that place.
             j.set_loff(2 * 4096);
             j.add_op(folder("/in-its-place"));
         },
         {2},
         HVJ_ETORN,
         3},
        {"continuation of another record",
         [](Journal &j) {
             j.add_op(long_upload(2), {.keep = 1});
             j.set_loff(4096);
             // Starts at 8192, where the continuation of id 2 is missing. Type and payload are the
             // same as those of id 2, so only the txid 7 and the sector number 0 give it away.
             j.add_op(long_upload(2), {.txid = 7});
         },
         {},
         HVJ_ETORN,
         3},
        {"digest mismatch",
         [](Journal &j) {
             j.add_op(upload("/a"));
             // The walk stops at the mismatch and does not skip it, so the intact id 4 is not
             // given.
             j.add_op(upload("/b"), {.bad_md5 = true});
             j.add_op(upload("/c"));
         },
         {2},
         HVJ_EBADREC,
         3},
        {"digest mismatch, two sectors",
         [](Journal &j) { j.add_op(long_upload(2), {.bad_md5 = true}); },
         {},
         HVJ_EBADREC,
         2},
        {"payload byte changed",
         [](Journal &j) {
             Placed p = j.add_op(long_upload(2));
             // The 52-byte sector header and the repeated type header of 376 bytes come before the
             // data byte. The digest covers the joined payload, so the change shows only once both
             // sectors are put together.
             j.sector(p.sectors[1])[52 + 376] ^= 1;  // its one data byte
         },
         {},
         HVJ_EBADREC,
         2},
        {"larger than the buffer",
         [](Journal &j) {
             // Shows that the walk works up to the oversized record. The limit concerns joining
             // alone, so the logical walk still gives 1 + 5 sectors.
             j.add_op(upload("/a"));
             // 376 + 17000 payload bytes in five sectors; the buffer holds 16332.
             j.add_op(upload("/" + std::string(16998, 'x')));
         },
         {2},
         HVJ_ETOOBIG,
         6},
        {"DONE claiming a second sector",
         [](Journal &j) {
             Placed p = j.add_op(upload("/a"));
             Placed d = j.add_done(p);
             // Byte 33 of the sector header counts the sectors beyond the first. The digest covers
             // the payload alone and still matches, so the error comes from the type: a DONE has
             // no type header for a continuation to repeat.
             j.sector(d.poff)[33] = 1;
         },
         {2},
         HVJ_EBADTYPE,
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Journal j(HV_JOURNAL_TYPE_CLOG, 8);
        c.build(j);
        Opened o(j);
        ASSERT_NE(o.get(), nullptr);
        Iter tit(o.get(), HVJ_ITER_TX_LOGICAL);
        ASSERT_NE(tit.get(), nullptr);
        EXPECT_EQ(txids(walk(tit.get())), c.tx);
        // Checked before the logical walk below, which ends well and leaves 0 here.
        EXPECT_EQ(hvj_errno, c.err);
        Iter lit(o.get(), HVJ_ITER_REC_LOGICAL);
        EXPECT_EQ(walk(lit.get()).size(), c.logical);
        EXPECT_EQ(hvj_errno, 0);
    }
}

TEST(Seek, OffsetsBeyondTheEndChangeNothing)
{
    Journal j(HV_JOURNAL_TYPE_CLOG, 8);
    for (int i = 0; i < 3; i++)
        j.add_op(upload("/f"));
    Opened o(j);
    Iter it(o.get(), HVJ_ITER_REC_RAW, 0);
    // 32769 is beyond the file's 32768 bytes, so the iterator stays at 4096, where it was opened.
    hvj_iter_seek(it.get(), 8 * 4096 + 1);
    EXPECT_EQ(it.get()->jit_cur_loff, 4096u);
    // Moves away from 4096 first, so that the seek to 0 below has a visible effect.
    hvj_iter_seek(it.get(), 8192);
    EXPECT_EQ(it.get()->jit_cur_loff, 8192u);
    hvj_iter_seek(it.get(), 0);  // never the header sector
    EXPECT_EQ(it.get()->jit_cur_loff, 4096u);
}

// A clog image and what the youngest-released search answers.
TEST(Searches, YoungestReleased)
{
    // A DONE names the released record by its file offset. The search goes by the youngest usable
    // DONE, returns the record it names and leaves the iterator behind that record. With no usable
    // DONE it returns null, and the iterator gives the journal from its oldest record, at 4096 in
    // these cases.
    struct Case {
        const char *name;
        std::function<void(Journal &)> build;
        std::optional<ov_u64> released;  // txid returned; none: null
        ov_off offset;
        Ids rest;            // the walk after the search
        // Zero means that nothing is passed over. It cannot be mistaken for a real offset, as the
        // header sector lies there.
        ov_off damaged = 0;  // a damaged DONE passed over, logged with its offset
    } cases[] = {
        {"no DONE",
         [](Journal &j) {
             j.add_op(upload("/a"));
             j.add_op(upload("/b"));
         },
         std::nullopt,
         4096,
         {2, 3}},
        {"one DONE",
         [](Journal &j) {
             j.add_op(upload("/a"));
             Placed b = j.add_op(upload("/b"));
             j.add_done(b);
             j.add_op(upload("/c"));
         },
         3,
         8192,
         {4, 5}},
        {"the last DONE wins",
         [](Journal &j) {
             Placed a = j.add_op(upload("/a"));
             Placed b = j.add_op(long_upload(2));
             j.add_done(b);
             // This DONE decides because it was written last, though it names 2 and the one before
             // it the younger 3. The walk then gives both sectors of 3 and the two DONE records, 4
             // and 5.
             j.add_done(a);
         },
         2,
         4096,
         {3, 3, 4, 5}},
        {"released record before the start of a wrapped journal",
         [](Journal &j) {
             for (int i = 0; i < 7; i++)
                 j.add_op(upload("/f"));         // 2..8 fill the circle
             Placed x = j.add_op(upload("/x"));  // 9 at 4096
             // The released record at 4096 lies below the start at 16384 in the file but after it
             // in the circle, so plain file offsets do not tell which is older.
             j.add_done(x);                      // 10 at 8192
             j.add_op(upload("/y"));             // 11 at 12288; oldest is 5 at 16384
         },
         // Only what follows the released record: 10, 11, and not round
         // again over 5 to 8.
         9,
         4096,
         {10, 11}},
        // A damaged DONE is passed over: an older one answers, or none.
        {"the only DONE not matching its digest",
         [](Journal &j) {
             Placed a = j.add_op(upload("/a"));
             j.add_done(a, {.bad_md5 = true});
         },
         std::nullopt,
         4096,
         {2, 3},
         8192},
        {"a younger DONE not matching its digest",
         [](Journal &j) {
             Placed a = j.add_op(upload("/a"));  // 2 at 4096
             Placed b = j.add_op(upload("/b"));  // 3
             j.add_done(a);                      // 4
             j.add_done(b, {.bad_md5 = true});   // 5 at 16384
             j.add_op(upload("/c"));             // 6
         },
         2,
         4096,
         {3, 4, 5, 6},
         16384},
        {"DONE naming the header sector",
         [](Journal &j) {
             j.add_op(upload("/a"));
             hvjimage::Done d;
             // The digest of this DONE matches, but offset 0 holds the journal header and no
             // record, so it is passed over like a damaged one.
             d.off = 0;
             j.add_done(d);
         },
         std::nullopt,
         4096,
         {2, 3},
         8192},
        {"DONE naming an offset inside a sector",
         [](Journal &j) {
             j.add_op(upload("/a"));
             Placed b = j.add_op(upload("/b"));  // 3 at 8192
             j.add_done(b);                      // 4
             hvjimage::Done d;
             // 8292 is no multiple of 4096. The older DONE, id 4, answers instead with record 3.
             d.off = 8192 + 100;
             j.add_done(d);  // 5 at 16384
         },
         3,
         8192,
         {4, 5},
         16384},
        {"DONE naming an offset past the file",
         [](Journal &j) {
             Placed a = j.add_op(upload("/a"));
             j.add_done(a);  // 3
             hvjimage::Done d;
             // 32768 is the file length and so the first offset outside; the last sector a DONE
             // could name is 28672.
             d.off = 8 * 4096;
             j.add_done(d);  // 4 at 12288
         },
         2,
         4096,
         {3, 4},
         12288},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Journal j(HV_JOURNAL_TYPE_CLOG, 8);
        c.build(j);
        Opened o(j);
        Iter it(o.get(), HVJ_ITER_REC_LOGICAL);
        ASSERT_NE(it.get(), nullptr);
        // Neither 12345 nor the 99 below is a right answer in any case, so the checks show that
        // the search sets both values, also when it returns null.
        ov_off off = 12345;
        hvj_errno = 99;
        jlrtest::LogCapture cap;
        hv_jrechdr_t *r = hvj_get_youngest_released(it.get(), &off);
        EXPECT_EQ(hvj_errno, 0);
        if (c.damaged) {
            EXPECT_EQ(cap.count("passed over"), 1u) << cap.text();
            // The blanks on both sides keep an offset from matching as part of a longer number.
            EXPECT_TRUE(cap.has(" at " + std::to_string(c.damaged) + " ")) << cap.text();
        } else {
            EXPECT_EQ(cap.count("passed over"), 0u) << cap.text();
        }
        if (c.released) {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->rhdr_txid, *c.released);
        } else {
            EXPECT_EQ(r, nullptr);
        }
        EXPECT_EQ(off, c.offset);
        // The search moved this same iterator; walking on shows where it was left.
        EXPECT_EQ(txids(walk(it.get())), c.rest);
    }
}

TEST(Searches, OldestUnpushed)
{
    // The search wants the oldest user record behind those that usable PUSHDONE and DONE markers
    // cover. `found` is its txid in this journal, not the otxid a PUSHDONE names. `rest` shows
    // that the iterator is left one sector after the start of the find.
    struct Case {
        const char *name;
        std::function<void(Journal &)> build;
        std::optional<ov_u64> found;  // txid; none: null with hvj_errno 0
        Ids rest;
        size_t damaged = 0;  // markers passed over
    } cases[] = {
        {"nothing pushed or released",
         [](Journal &j) {
             j.add_op(upload("/a"), {.otxid = 2});
             j.add_op(upload("/b"), {.otxid = 3});
         },
         2,
         {3}},
        {"the record after the released one",
         [](Journal &j) {
             Placed a = j.add_op(upload("/a"), {.otxid = 2});
             j.add_pushdone_for(a, 1);
             j.add_done(a);
             // Id 2 is followed by its PUSHDONE 3 and its DONE 4, so this record is 5, the first
             // user record behind the released one.
             j.add_op(upload("/b"), {.otxid = 3});
             j.add_op(upload("/c"), {.otxid = 4});
         },
         5,
         {6}},
        {"all but the last pushed",
         [](Journal &j) {
             Placed a = j.add_op(upload("/a"), {.otxid = 2});
             j.add_pushdone_for(a, 1);
             Placed b = j.add_op(upload("/b"), {.otxid = 3});
             j.add_pushdone_for(b, 1);
             // The pushed records are 2 and 4, their PUSHDONEs 3 and 5. The folder record is thus
             // 6 and the journal's last, which leaves nothing to walk.
             j.add_op(folder("/c"), {.otxid = 4});
         },
         6,
         {}},
        {"every record pushed",
         [](Journal &j) {
             Placed a = j.add_op(upload("/a"), {.otxid = 2});
             j.add_pushdone_for(a, 1);
             Placed b = j.add_op(upload("/b"), {.otxid = 3});
             j.add_pushdone_for(b, 1);
         },
         std::nullopt,
         {}},
        // A transaction the engine retired without a push says nothing of
        // how far the pushes went: the older one is still unpushed.
        {"the youngest retired, an older one unpushed",
         [](Journal &j) {
             j.add_op(upload("/a"), {.otxid = 2});
             Placed b = j.add_op(upload("/b"), {.otxid = 3});
             // If this counted as a push of 3, record 2 would be taken for pushed as well and the
             // search would find nothing.
             j.add_retired(b, HV_LOG_UPLOAD_FILE);
         },
         2,
         {3, 4}},
        {"only meta records",
         [](Journal &j) {
             hvjimage::PushDone pd;
             // Names a transaction that is not in the journal. A PUSHDONE is itself nothing to
             // push, so the search returns null.
             pd.otxid = 9;
             j.add_pushdone(pd);
         },
         std::nullopt,
         {}},
        {"a two-sector record",
         [](Journal &j) {
             Placed a = j.add_op(upload("/a"), {.otxid = 2});
             j.add_pushdone_for(a, 1);
             // The search returns with only the first sector of this record read, so txid 4 comes
             // once more in the walk, for the second sector.
             j.add_op(long_upload(2), {.otxid = 3});
             j.add_op(upload("/c"), {.otxid = 4});
         },
         4,
         {4, 5}},
        // Damaged markers are passed over: what older ones said stands, so
        // the answer lies earlier, never later.
        {"a damaged PUSHDONE",
         [](Journal &j) {
             Placed a = j.add_op(upload("/a"), {.otxid = 2});
             j.add_pushdone_for(a, 1);
             j.add_op(upload("/b"), {.otxid = 3});  // 4
             hvjimage::PushDone pd;
             pd.otxid = 3;
             // Were this marker believed, otxid 3 would count as pushed and the answer would be 6
             // instead of 4.
             j.add_pushdone(pd, {.bad_md5 = true});  // 5
             j.add_op(upload("/c"), {.otxid = 4});   // 6
         },
         4,
         {5, 6},
         1},
        {"a damaged DONE",
         [](Journal &j) {
             Placed a = j.add_op(upload("/a"), {.otxid = 2});
             j.add_pushdone_for(a, 1);
             j.add_done(a);                                    // 4
             Placed b = j.add_op(upload("/b"), {.otxid = 3});  // 5
             // Were this DONE believed, the answer would move on to 7. Without it DONE 4 stands,
             // and the first user record behind the released one is 5.
             j.add_done(b, {.bad_md5 = true});                 // 6
             j.add_op(upload("/c"), {.otxid = 4});             // 7
         },
         5,
         {6, 7},
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Journal j(HV_JOURNAL_TYPE_CLOG, 8);
        c.build(j);
        Opened o(j);
        Iter it(o.get(), HVJ_ITER_REC_LOGICAL);
        ASSERT_NE(it.get(), nullptr);
        hvj_errno = 99;
        jlrtest::LogCapture cap;
        hv_jrechdr_t *r = hvj_get_oldest_unpushed(it.get());
        EXPECT_EQ(hvj_errno, 0);
        EXPECT_EQ(cap.count("passed over"), c.damaged) << cap.text();
        if (!c.found) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->rhdr_txid, *c.found);
        // The find is handed out at its first sector, not at a continuation.
        EXPECT_EQ(r->rhdr_seq, 0);
        EXPECT_EQ(txids(walk(it.get())), c.rest);
    }
}

TEST(Searches, YoungestUserTransaction)
{
    // `build` gets the user log first and the cloud log second. `from_ulog` says which of them
    // must yield the record and has no meaning when `found` is empty.
    struct Case {
        const char *name;
        std::function<void(Journal &, Journal &)> build;
        std::optional<ov_u64> found;
        bool from_ulog;
    } cases[] = {
        {"UNDO and DONE are not user transactions",
         [](Journal &u, Journal &) {
             u.add_op(upload("/a"));
             Placed b = u.add_op(folder("/b"));
             u.add_done(b);
             hvjimage::Undo undo;
             // The UNDO names the folder record 3, and 3 is still the answer: the search skips the
             // UNDO itself and does not heed what it refers to.
             undo.otxid = b.txid;
             u.add_undo(undo);
         },
         3, true},
        {"a two-sector record",
         [](Journal &u, Journal &) {
             u.add_op(upload("/a"));
             u.add_op(long_upload(2));
         },
         3, true},
        {"from the cloud log when the user log has none",
         [](Journal &u, Journal &c) {
             hvjimage::Done d;
             // This DONE is the user log's only record. A search that took it for a transaction
             // would return txid 2 from there instead of 3 from the cloud log.
             d.off = 4096;
             u.add_done(d);
             c.add_op(upload("/a"));
             Placed b = c.add_op(upload("/b"));
             c.add_pushdone_for(b, 1);
         },
         3, false},
        {"none anywhere", [](Journal &, Journal &) {}, std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Journal u(HV_JOURNAL_TYPE_ULOG, 8);
        Journal cl(HV_JOURNAL_TYPE_CLOG, 8);
        c.build(u, cl);
        Opened ou(u), oc(cl);
        hvj_errno = 99;
        hv_jrechdr_t *r = hvj_get_youngest_usertx(ou.get(), oc.get());
        EXPECT_EQ(hvj_errno, 0);
        if (!c.found) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->rhdr_txid, *c.found);
        EXPECT_EQ(r->rhdr_seq, 0);
        // The result points at the current record of the reader that found it, so it lasts no
        // longer than that reader.
        EXPECT_EQ(r, (c.from_ulog ? ou.get() : oc.get())->jlr_jrec);
    }

    // Wrong arguments give null and EINVAL: first a user log in the place of the cloud log, then
    // no user log at all.
    Journal u(HV_JOURNAL_TYPE_ULOG, 4);
    Opened ou(u);
    EXPECT_EQ(hvj_get_youngest_usertx(ou.get(), ou.get()), nullptr);
    EXPECT_EQ(hvj_errno, EINVAL);
    EXPECT_EQ(hvj_get_youngest_usertx(nullptr, ou.get()), nullptr);
    EXPECT_EQ(hvj_errno, EINVAL);
}

TEST(Searches, YoungestPushed)
{
    // `want` is an otxid, hence the values from 20 on, which no txid in these journals reaches.
    // Zero stands for nothing known to be pushed.
    struct Case {
        const char *name;
        std::function<void(Journal &)> build;
        ov_u64 want;
    } cases[] = {
        {"pushed after the released one",
         [](Journal &j) {
             Placed a = j.add_op(upload("/a"), {.otxid = 20});
             j.add_pushdone_for(a, 1);
             j.add_done(a);
             Placed b = j.add_op(upload("/b"), {.otxid = 21});
             // The record released by the youngest DONE gives 20, and PUSHDONEs behind that DONE
             // raise the answer, here to 21. Otxid 22 has no PUSHDONE.
             j.add_pushdone_for(b, 1);
             j.add_op(upload("/c"), {.otxid = 22});
         },
         21},
        {"nothing pushed after the released one",
         [](Journal &j) {
             Placed a = j.add_op(upload("/a"), {.otxid = 20});
             j.add_done(a);
             j.add_op(upload("/b"), {.otxid = 21});
         },
         20},
        {"retired after the released one",
         [](Journal &j) {
             Placed a = j.add_op(upload("/a"), {.otxid = 20});
             j.add_done(a);
             Placed b = j.add_op(upload("/b"), {.otxid = 21});
             // Leaves a marker for 21, but retiring is no push, so the answer stays at the
             // released 20.
             j.add_retired(b, HV_LOG_UPLOAD_FILE);
         },
         20},
        // Without a DONE record nothing is known to be pushed.
        {"pushed, nothing released yet",
         [](Journal &j) {
             Placed a = j.add_op(upload("/a"), {.otxid = 30});
             j.add_pushdone_for(a, 1);
         },
         0},
        {"empty", [](Journal &) {}, 0},
        {"a damaged PUSHDONE after the released one",
         [](Journal &j) {
             Placed a = j.add_op(upload("/a"), {.otxid = 20});
             j.add_done(a);
             Placed b = j.add_op(upload("/b"), {.otxid = 21});
             j.add_pushdone_for(b, 1);
             j.add_op(upload("/c"), {.otxid = 22});
             hvjimage::PushDone pd;
             pd.otxid = 22;
             // If this counted, the answer would be 22; the intact PUSHDONE for 21 stands.
             j.add_pushdone(pd, {.bad_md5 = true});
         },
         21},
        {"the youngest DONE damaged",
         [](Journal &j) {
             Placed a = j.add_op(upload("/a"), {.otxid = 20});
             j.add_done(a);
             Placed b = j.add_op(upload("/b"), {.otxid = 21});
             j.add_done(b, {.bad_md5 = true});
         },
         20},
        {"the only DONE damaged",
         [](Journal &j) {
             Placed a = j.add_op(upload("/a"), {.otxid = 20});
             j.add_pushdone_for(a, 1);
             // The intact PUSHDONE before it is not enough: with no usable DONE the answer is 0.
             j.add_done(a, {.bad_md5 = true});
         },
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Journal j(HV_JOURNAL_TYPE_CLOG, 8);
        c.build(j);
        Opened o(j);
        // No case expects 99, so an expected 0 must have been written by the call.
        ov_u64 id = 99;
        EXPECT_EQ(hvj_get_youngest_pushed(o.get(), &id), 0);
        EXPECT_EQ(id, c.want);
    }
    // A user log is refused. The error is the return value itself here, and the output is set to 0
    // all the same.
    Journal u(HV_JOURNAL_TYPE_ULOG, 4);
    Opened ou(u);
    ov_u64 id = 99;
    EXPECT_EQ(hvj_get_youngest_pushed(ou.get(), &id), EINVAL);
    EXPECT_EQ(id, 0u);
}

// A read that fails mid-walk is reported, not taken for the end.
TEST(Reads, FileShrunkUnderTheReader)
{
    // The journal is opened and its start found while the file is whole. The truncation has to
    // come later, since a file shorter than its header says is refused on opening.
    Journal j(HV_JOURNAL_TYPE_CLOG, 8);
    for (int i = 0; i < 5; i++)
        j.add_op(upload("/f"));
    Opened o(j);
    ASSERT_NE(o.get(), nullptr);
    Iter it(o.get(), HVJ_ITER_REC_LOGICAL);
    ASSERT_NE(it.get(), nullptr);
    ASSERT_NE(hvj_iter_next(it.get()), nullptr);
    // Leaves 12388 bytes: the sectors at 4096 and 8192 are whole, and the one at 12288 has only
    // 100 bytes.
    ASSERT_EQ(truncate(o.path().c_str(), 3 * 4096 + 100), 0);
    jlrtest::LogCapture cap;
    EXPECT_NE(hvj_iter_next(it.get()), nullptr);  // 8192 is still whole
    // A finished walk returns null too, so only EIO in hvj_errno tells this failure from the end.
    EXPECT_EQ(hvj_iter_next(it.get()), nullptr);
    EXPECT_EQ(hvj_errno, EIO);
    EXPECT_NE(cap.text().find("Journal type 2 read failed at 12288"), std::string::npos)
        << cap.text();
}

}  // namespace
