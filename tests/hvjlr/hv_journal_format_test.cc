// The journal file format at the byte: the header sector, the opening rules,
// how records spread over sectors, and the size and layout of every record
// type and version. Offsets are spelt out here by hand rather than taken
// from the layout header, so that a wrong layout shows.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "jlr_test_util.h"
#include "ov_sys.h"

namespace {

using hvjimage::Bytes;
using hvjimage::Journal;
using jlrtest::LogCapture;
using jlrtest::Opened;

// Builds the number from the highest byte down, so the host's byte order and alignment rules do
// not matter. For the bytes 05 00 and width 2, 00 is taken first, then 0 << 8 | 5 gives 5. `width`
// may be at most 8, and the caller answers for that many bytes being there.
ov_u64 le(const ov_u8 *p, int width)
{
    ov_u64 v = 0;
    for (int i = width - 1; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}
// None of these three helpers checks `off` against the size of the buffer.
ov_u64 le64(const Bytes &b, size_t off) { return le(b.data() + off, 8); }
ov_u64 le32(const Bytes &b, size_t off) { return le(b.data() + off, 4); }
ov_u64 le16(const Bytes &b, size_t off) { return le(b.data() + off, 2); }

// The range stops before `to`, and an empty range counts as zero. MultiSectorLayout needs that for
// full sectors, where 52 + 4044 = 4096 leaves no tail.
bool all_zero(const Bytes &b, size_t from, size_t to)
{
    for (size_t i = from; i < to; i++)
        if (b[i])
            return false;
    return true;
}

TEST(JournalHeader, SectorZeroBytes)
{
    struct Case {
        hv_jtype_t kind;
        const char *magic;
        const char *rmagic;
    } cases[] = {
        {HV_JOURNAL_TYPE_ULOG, "VHENAVRO", "DCRLNRJU"},
        {HV_JOURNAL_TYPE_CLOG, "ORVANEHV", "DCRLNRJC"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.magic);
        Journal j(c.kind, 8);
        j.header().hdr_gen = 7;
        j.header().hdr_itxid = 42;
        // Eight different bytes, so that a wrong width or byte order shows, which a small number
        // could hide.
        j.header().hdr_hvgen = 0x1122334455667788ULL;
        const Bytes &img = j.image();
        ASSERT_EQ(img.size(), 8u * 4096);
        EXPECT_EQ(std::string(img.begin(), img.begin() + 8), c.magic);
        EXPECT_EQ(std::string(img.begin() + 8, img.begin() + 16), c.rmagic);
        EXPECT_EQ(le64(img, 16), 8u * 4096);
        EXPECT_EQ(le32(img, 24), 7u);
        EXPECT_EQ(le64(img, 32), 42u);
        EXPECT_EQ(le16(img, 40), 5u);
        EXPECT_EQ(le64(img, 48), 0x1122334455667788ULL);
        // Bytes that belong to no field have to be zero: behind the 4-byte generation at 24,
        // behind the 2-byte version at 40, and from 56 to the end of the sector.
        EXPECT_TRUE(all_zero(img, 28, 32));
        EXPECT_TRUE(all_zero(img, 42, 48));
        EXPECT_TRUE(all_zero(img, 56, 4096));

        // Now the same numbers as the reader decodes them. A layout mistake shared by writer and
        // reader would pass here, but not in the byte checks above.
        Opened o(j);
        ASSERT_NE(o.get(), nullptr);
        EXPECT_EQ(o.get()->jlr_jtype, c.kind);
        const hv_jhdr_t h = o.get()->jlr_jhdr;
        EXPECT_EQ(h.hdr_len, 8u * 4096);
        EXPECT_EQ(h.hdr_gen, 7u);
        EXPECT_EQ(h.hdr_itxid, 42u);
        EXPECT_EQ(h.hdr_ver, 5u);
        EXPECT_EQ(h.hdr_hvgen, 0x1122334455667788ULL);
        // After opening, the reader stands at the first data sector. The all-ones offset below
        // means that no record has been read yet; no sector can have it.
        EXPECT_EQ(o.get()->jlr_poff, 4096u);
        EXPECT_EQ(o.get()->jlr_rec_poff, ~(ov_off)0);
    }
}

TEST(JournalHeader, HvgenOnlyFromVersionFive)
{
    // The image carries 77 in every case. For version 4 the reader has to give 0 instead, and
    // version 6 shows that a newer version is accepted. As RefusedFiles turns version 3 away, 4 is
    // the oldest that opens.
    struct Case {
        ov_u16 ver;
        ov_u64 want;
    } cases[] = {{4, 0}, {5, 77}, {6, 77}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ver);
        Journal j(HV_JOURNAL_TYPE_CLOG, 4);
        j.header().hdr_ver = c.ver;
        j.header().hdr_hvgen = 77;
        Opened o(j);
        ASSERT_NE(o.get(), nullptr);
        EXPECT_EQ(o.get()->jlr_jhdr.hdr_hvgen, c.want);
        EXPECT_EQ(o.get()->jlr_jhdr.hdr_ver, c.ver);
    }
}

// Every way an open is refused: the error number and the logged reason.
TEST(JournalOpen, RefusedFiles)
{
    // `name` selects the branch below that prepares the file. The kind asked for is DETECT save in
    // the two cases where a valid file of the other kind must be refused.
    struct Case {
        const char *name;
        hv_jtype_t kind;
        int err;
        const char *message;
    } cases[] = {
        {"directory", HV_JOURNAL_TYPE_DETECT, EINVAL, "Invalid journal file"},
        {"fifo", HV_JOURNAL_TYPE_DETECT, EINVAL, "Invalid journal file"},
        {"empty", HV_JOURNAL_TYPE_DETECT, EINVAL, "Invalid journal file"},
        {"short", HV_JOURNAL_TYPE_DETECT, EINVAL, "Invalid journal file"},
        {"says-2MiB", HV_JOURNAL_TYPE_DETECT, EINVAL, "Invalid journal file"},
        {"never-started", HV_JOURNAL_TYPE_DETECT, EINVAL, "Invalid journal file"},
        {"bad-magic", HV_JOURNAL_TYPE_DETECT, EINVAL, "Invalid journal magic"},
        {"record-magic-as-header", HV_JOURNAL_TYPE_DETECT, EINVAL, "Invalid journal magic"},
        {"version-3", HV_JOURNAL_TYPE_DETECT, EINVAL, "Invalid journal file"},
        {"version-0", HV_JOURNAL_TYPE_DETECT, EINVAL, "Invalid journal file"},
        {"clog-as-ulog", HV_JOURNAL_TYPE_ULOG, EINVAL, "Expected ulog header"},
        {"ulog-as-clog", HV_JOURNAL_TYPE_CLOG, EINVAL, "Expected clog header"},
        {"missing", HV_JOURNAL_TYPE_DETECT, ENOENT, "open failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hvtest::TempDir d;
        std::string path = d / "j";
        std::string n = c.name;
        Journal ul(HV_JOURNAL_TYPE_ULOG, 256);  // 1 MiB
        Journal cl(HV_JOURNAL_TYPE_CLOG, 4);
        if (n == "directory") {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        } else if (n == "fifo") {
            // Opening a FIFO for reading normally waits for a writer, and none comes here: if
            // hvj_open waited, the test would hang instead of failing.
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else if (n == "empty") {
            hvtest::write_file(path, "");
        } else if (n == "short") {
            const Bytes &img = ul.image();
            // One byte less than the header sector. All header fields are present, as they end at
            // 56, and the file is refused nevertheless.
            hvtest::write_file(path, std::string(img.begin(), img.begin() + 4095));
        } else if (n == "says-2MiB") {
            ul.header().hdr_len = 2 * 1048576;
            ASSERT_EQ(ul.save(path), 0);
        } else if (n == "never-started") {
            // Zeros in place of the header are reported as an invalid file, not as a bad magic
            // like the next two cases.
            hvtest::write_file(path, std::string(8192, '\0'));
        } else if (n == "bad-magic") {
            ul.header().hdr_magic = 0x0123456789abcdefULL;
            ASSERT_EQ(ul.save(path), 0);
        } else if (n == "record-magic-as-header") {
            ul.header().hdr_magic = HV_ULOG_REC_MAGIC;
            ASSERT_EQ(ul.save(path), 0);
        } else if (n == "version-3") {
            ul.header().hdr_ver = 3;
            ASSERT_EQ(ul.save(path), 0);
        } else if (n == "version-0") {
            ul.header().hdr_ver = 0;
            ASSERT_EQ(ul.save(path), 0);
        } else if (n == "clog-as-ulog") {
            ASSERT_EQ(cl.save(path), 0);
        } else if (n == "ulog-as-clog") {
            // No branch handles "missing": its path is not created, hence ENOENT.
            ASSERT_EQ(ul.save(path), 0);
        }
        LogCapture cap;
        hvj_errno = 0;
        hv_jlogread_t *jlr = hvj_open(path.c_str(), c.kind);
        EXPECT_EQ(jlr, nullptr);
        // Gets null when the open is refused as expected. Should the open succeed, the failed
        // check above does not end the test, and the reader is still closed.
        hvj_close(jlr);
        EXPECT_EQ(hvj_errno, c.err);
        EXPECT_NE(cap.text().find(c.message), std::string::npos) << cap.text();
    }
}

TEST(JournalOpen, KindDetectedOrChecked)
{
    // Whatever was asked for, jlr_jtype holds the kind found in the file; DETECT does not stay
    // there.
    struct Case {
        hv_jtype_t file;
        hv_jtype_t asked;
    } cases[] = {
        {HV_JOURNAL_TYPE_ULOG, HV_JOURNAL_TYPE_DETECT},
        {HV_JOURNAL_TYPE_CLOG, HV_JOURNAL_TYPE_DETECT},
        {HV_JOURNAL_TYPE_ULOG, HV_JOURNAL_TYPE_ULOG},
        {HV_JOURNAL_TYPE_CLOG, HV_JOURNAL_TYPE_CLOG},
    };
    for (const Case &c : cases) {
        Journal j(c.file, 4);
        Opened o(j, c.asked);
        ASSERT_NE(o.get(), nullptr);
        EXPECT_EQ(o.get()->jlr_jtype, c.file);
    }
}

TEST(RecordSectors, ExtraTypeHeaderCopies)
{
    // `len` is the data without the type header, `want` the number of sectors beyond the first,
    // each repeating that header. A sector has room for sect - 52 - hdr bytes, here 4096 - 52 -
    // 376 = 3668: so 3668 gives 0, 3669 gives 1 and 7337 gives 2.
    struct Case {
        ov_u64 len, hdr, sect;
        ov_u32 want;
    } cases[] = {
        {100, 376, 4096, 0},  {3668, 376, 4096, 0}, {3669, 376, 4096, 1},
        {7336, 376, 4096, 1}, {7337, 376, 4096, 2}, {3596, 448, 4096, 0},
        {3597, 448, 4096, 1}, {0, 0, 4096, 0},      {1584, 0, 1636, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hv_log_calc_ntyphdr(c.len, c.hdr, c.sect), c.want)
            << c.len << " " << c.hdr << " " << c.sect;
}

// An upload whose path data (NUL included) has `d` bytes.
Bytes upload_payload(size_t d)
{
    // The NUL makes up the last byte, so `d` must be at least 1; with 1 the path is empty.
    hvjimage::Op op = jlrtest::upload(std::string(d - 1, 'p'));
    // A cycle of letters instead of one letter: 3668 leaves 2 when divided by 26, so the second
    // sector's data begins with c, not a, and exchanged sectors show.
    for (size_t i = 0; i < op.path.size(); i++)
        op.path[i] = (char)('a' + i % 26);
    return hvjimage::op_payload(op);
}

TEST(RecordSectors, MultiSectorLayout)
{
    struct Case {
        size_t path_bytes;
        unsigned sectors;
    } cases[] = {{1, 1}, {3668, 1}, {3669, 2}, {7336, 2}, {7337, 3}, {11005, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path_bytes);
        Bytes payload = upload_payload(c.path_bytes);
        ASSERT_EQ(payload.size(), 376 + c.path_bytes);
        // 9, 4 and 3 differ, so that fields exchanged in the layout cannot go unnoticed.
        hvjimage::SectorHdr sh{HV_CLOG_REC_MAGIC, 9, 4, 3, HV_JREC_SRC_REPLAY};
        auto sectors = hvjimage::lay_record(payload, sh);
        ASSERT_EQ(sectors.size(), c.sectors);
        ov_u8 md5[16];
        ov_md5(payload.data(), payload.size(), md5);

        Bytes joined;
        for (unsigned i = 0; i < sectors.size(); i++) {
            const Bytes &s = sectors[i];
            ASSERT_EQ(s.size(), 4096u);
            EXPECT_EQ(le64(s, 0), HV_CLOG_REC_MAGIC);
            EXPECT_EQ(le64(s, 8), 9u);
            EXPECT_EQ(le64(s, 16), 4u);
            EXPECT_EQ(le32(s, 24), 3u);
            // Counts what follows the 52-byte sector header, the repeated type header included.
            // For 7337 path bytes the three sectors have 4044, 4044 and 376 + 1 = 377.
            ov_u64 len = le32(s, 28);
            EXPECT_EQ(s[32], i);
            EXPECT_EQ(s[33], c.sectors - 1);
            EXPECT_EQ(s[34], HV_JREC_SRC_REPLAY);
            EXPECT_EQ(s[35], 0);
            // The digest of the payload alone, in every sector.
            EXPECT_EQ(memcmp(s.data() + 36, md5, 16), 0);
            if (i + 1 < sectors.size()) {
                EXPECT_EQ(len, 4044u);
            }
            EXPECT_TRUE(all_zero(s, 52 + len, 4096));
            if (i == 0) {
                joined.insert(joined.end(), s.begin() + 52, s.begin() + 52 + len);
            } else {
                // Continuation: the 376-byte type header again, then data.
                EXPECT_TRUE(std::equal(s.begin() + 52, s.begin() + 52 + 376, payload.begin()));
                EXPECT_EQ(le32(s, 52), (ov_u64)HV_LOG_UPLOAD_FILE);
                joined.insert(joined.end(), s.begin() + 52 + 376, s.begin() + 52 + len);
            }
        }
        // For 7337 path bytes the parts are 4044 + 3668 + 1 = 7713, which is 376 + 7337. A type
        // header joined twice would make it longer.
        EXPECT_EQ(joined, payload);
    }
}

TEST(RecordSectors, StraddlesTheFileEnd)
{
    Journal j(HV_JOURNAL_TYPE_ULOG, 8);  // data sectors at 4096 .. 28672
    // Logical 20480 is file offset 24576. The record needs three sectors, and the one after 28672
    // goes to 4096, since offset 0 is the header's.
    j.set_loff(5 * 4096);                // the second-last data sector
    Bytes payload = upload_payload(7337);
    hvjimage::Placed p = j.append(payload);
    ASSERT_EQ(p.sectors, (std::vector<ov_off>{24576, 28672, 4096}));
    const Bytes &img = j.image();
    EXPECT_EQ(img[4096 + 32], 2);  // rhdr_seq of the wrapped sector
    EXPECT_EQ(img[4096 + 33], 2);
    EXPECT_EQ(le64(img, 4096 + 8), p.txid);

    // The transaction walk joins it from the end of the file and offset 4096.
    Opened o(j);
    ASSERT_NE(o.get(), nullptr);
    jlrtest::Iter it(o.get(), HVJ_ITER_TX_LOGICAL);
    ASSERT_NE(it.get(), nullptr);
    EXPECT_EQ(it.get()->jit_start_loff, 24576u);
    hv_jrechdr_t *r = hvj_iter_next(it.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(o.get()->jlr_rec_poff, 4096u);  // its last sector
    ASSERT_EQ(o.get()->jlr_rec_len, payload.size());
    // The joined payload lies in the reader's buffer behind a single sector header of 52 bytes.
    EXPECT_EQ(memcmp(o.get()->jlr_buf + 52, payload.data(), payload.size()), 0);
}

TEST(RecordSectors, LogicalOffsetsMapOntoTheCircle)
{
    // The circle has len - 4096 bytes, and the result is 4096 + loff % (len - 4096). For 1048576
    // the circle is 1044480 bytes, so 1040384 maps to 1044480, the last sector. Offsets within a
    // sector are kept: 5000 gives 9096.
    struct Case {
        ov_u64 loff, len, poff;
    } cases[] = {
        {0, 1048576, 4096},
        {1044480, 1048576, 4096},  // 255 sectors on: round to the first data sector
        {1040384, 1048576, 1044480},
        {5000, 1048576, 9096},
        {7, 4096, 4103},  // no data area: such a file is never valid
    };
    // In the last case the circle has zero bytes. The plain sum 7 + 4096 = 4103 is expected, so
    // the function must not divide by the circle's length there.
    for (const Case &c : cases)
        EXPECT_EQ(hv_journal_loff2poff(c.loff, c.len, 4096), c.poff) << c.loff;
}

// The size of every record type and version, and where its type, version,
// path lengths and path data lie.
TEST(RecordFormats, EveryTypeAndVersion)
{
    struct Case {
        ov_u32 type, ver;
        size_t hsz;
        size_t len_at;   // one-path records
        size_t slen_at;  // two-path records (0: one path)
        size_t dlen_at;
    } cases[] = {
        {1, 1, 224, 220, 0, 0},   {1, 2, 240, 220, 0, 0},   {1, 3, 256, 220, 0, 0},
        {1, 4, 272, 220, 0, 0},   {1, 5, 376, 324, 0, 0},   {10, 4, 272, 220, 0, 0},
        {10, 5, 376, 324, 0, 0},  {11, 4, 272, 220, 0, 0},  {11, 5, 376, 324, 0, 0},
        {12, 4, 272, 220, 0, 0},  {12, 5, 376, 324, 0, 0},  {2, 1, 140, 136, 0, 0},
        {2, 2, 200, 196, 0, 0},   {3, 1, 224, 220, 0, 0},   {3, 2, 240, 220, 0, 0},
        {3, 3, 344, 324, 0, 0},   {4, 1, 136, 132, 0, 0},   {4, 2, 192, 188, 0, 0},
        {5, 1, 244, 0, 236, 240}, {5, 2, 260, 0, 236, 240}, {5, 3, 276, 0, 252, 256},
        {5, 4, 448, 0, 424, 428}, {6, 1, 156, 0, 148, 152}, {6, 2, 216, 0, 208, 212},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " version " << c.ver);
        // The size is found in two ways that must agree: here from the numbers, and below by
        // hv_log_gethdrsz from the payload itself.
        EXPECT_EQ(hv_log_typhdr_size(c.type, c.ver), (int)c.hsz);
        hvjimage::Op op;
        op.type = c.type;
        op.version = c.ver;
        op.path = "/src";
        // Set for every type; the size check of hsz + 5 shows that one-path records leave it out.
        op.dpath = "/dest";
        Bytes p = hvjimage::op_payload(op);
        EXPECT_EQ(le32(p, 0), c.type);
        EXPECT_EQ(le32(p, 4), c.ver);
        EXPECT_EQ(hv_log_gethdrsz(p.data()), c.hsz);
        if (c.slen_at == 0) {
            ASSERT_EQ(p.size(), c.hsz + 5);
            EXPECT_EQ(le32(p, c.len_at), 5u);
            // The explicit length keeps the NUL in the comparison; a string made from the literal
            // alone would end before it.
            EXPECT_EQ(std::string((const char *)p.data() + c.hsz, 5), std::string("/src\0", 5));
        } else {
            ASSERT_EQ(p.size(), c.hsz + 11);
            EXPECT_EQ(le32(p, c.slen_at), 5u);
            EXPECT_EQ(le32(p, c.dlen_at), 6u);
            EXPECT_EQ(std::string((const char *)p.data() + c.hsz, 11),
                      std::string("/src\0/dest\0", 11));
        }
    }
}

TEST(RecordFormats, MetaRecords)
{
    hvjimage::Done d;
    d.txid = 11;
    d.otxid = 7;
    d.off = 8192;
    d.loff = 4096;
    Bytes done = hvjimage::done_payload(d);
    ASSERT_EQ(done.size(), 128u);
    EXPECT_EQ(le32(done, 0), 8u);
    EXPECT_EQ(le32(done, 4), 2u);
    EXPECT_EQ(le64(done, 96), 11u);
    EXPECT_EQ(le64(done, 104), 7u);
    EXPECT_EQ(le64(done, 112), 8192u);
    EXPECT_EQ(le64(done, 120), 4096u);
    // Version 1 is 8 bytes shorter: it ends at 120, where version 2 has `loff`.
    d.version = 1;
    EXPECT_EQ(hvjimage::done_payload(d).size(), 120u);

    hvjimage::PushDone pd;
    pd.txid = 5;
    pd.otxid = 3;
    pd.ptyp = 10;
    pd.ids[7] = hvjimage::test_id(0xabc);
    pd.req[1].id = "r1";
    pd.req[1].rcode = 0x6000;
    Bytes ph = hvjimage::pushdone_payload(pd);
    ASSERT_EQ(ph.size(), 1584u);
    EXPECT_EQ(le32(ph, 0), 7u);
    EXPECT_EQ(le32(ph, 4), 1u);
    // Ids of 16 bytes start at 96. This is the last byte of the eighth, 96 + 112 + 15 = 223, just
    // before the txid at 224, and it holds the low byte of 0xabc.
    EXPECT_EQ(ph[96 + 7 * 16 + 15], 0xbc);
    EXPECT_EQ(le64(ph, 224), 5u);
    EXPECT_EQ(le64(ph, 232), 3u);
    EXPECT_EQ(le32(ph, 240), 10u);
    // Requests start at 244 and take 268 bytes each, so five of them reach the record's end at
    // 1584. The comparison relies on a NUL after the text; the code follows at 264 within the
    // request.
    EXPECT_EQ(std::string((const char *)ph.data() + 244 + 268), "r1");
    EXPECT_EQ(le32(ph, 244 + 268 + 264), 0x6000u);

    hvjimage::Undo u;
    u.otxid = 9;
    u.err = 13;
    u.utyp = 4;
    u.reason = 3;
    Bytes ud = hvjimage::undo_payload(u);
    ASSERT_EQ(ud.size(), 120u);
    EXPECT_EQ(le32(ud, 0), 9u);
    EXPECT_EQ(le64(ud, 96), 9u);
    EXPECT_EQ(le32(ud, 104), 13u);
    EXPECT_EQ(le32(ud, 108), 4u);
    EXPECT_EQ(le32(ud, 112), 3u);

    // With a type header size of 0 there is nothing for a continuation to repeat, so these records
    // have to fit one sector. The largest takes 52 + 1584 = 1636 bytes.
    for (const Bytes *b : {&done, &ph, &ud}) {
        EXPECT_EQ(hv_log_gethdrsz(b->data()), 0u);
        EXPECT_EQ(hvjimage::sector_count(*b), 1u);
    }
}

TEST(RecordFormats, TypesAndVersionsNeverWritten)
{
    // Types 0 and 13 are outside the known ones; the other pairs are version 0 or one version past
    // the newest in EveryTypeAndVersion. The -1 keeps them apart from the 0 that hv_log_gethdrsz
    // gives for meta records.
    struct Case {
        ov_u32 type, ver;
    } cases[] = {{0, 1}, {13, 1}, {1, 0}, {1, 6}, {2, 3}, {3, 4}, {4, 3}, {5, 5}, {6, 3}};
    for (const Case &c : cases)
        EXPECT_EQ(hv_log_typhdr_size(c.type, c.ver), -1) << c.type << "/" << c.ver;
}

TEST(RecordFormats, PopulateTypeHeaderForACopy)
{
    Bytes p = upload_payload(7337);
    hv_log_typhdr_t th{};
    // Takes the length of the whole payload, whereas hv_log_calc_ntyphdr takes the data alone.
    // 7713 - 376 = 7337 bytes of data need three sectors, hence two extra copies.
    hv_clog_populate_typhdr(p.size(), 4096, p.data(), &th);
    EXPECT_EQ(th.typ_hdrsz, 376u);
    EXPECT_EQ(th.typ_nhdr, 2u);
}

TEST(RecordFormats, Names)
{
    EXPECT_STREQ(typstring[12], "DUPLOAD_FILE_VAIN");
    EXPECT_STREQ(typstring[2], "CREATE_FOLDER");
    EXPECT_STREQ(originstring[3], "HVWIN");
    // 6 % 6 is 0, so this checks the first entry of the table.
    EXPECT_STREQ(statestring[6 % 6], "INVALID");
    EXPECT_STREQ(ctypstring[2], "BFULL");
    EXPECT_STREQ(reasonstring[3], "XATTR_RENAME_FAIL");
}

}  // namespace
