// The record printers against the lines the record formats call for, every
// record type and version, written out here position by position.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "fmtlog_test_util.h"
#include "hv_fmtlog.h"
#include "hv_jimage.h"

namespace {

using fmttest::Lines;
using fmttest::operator+;
using fmttest::tid;
using hvjimage::Journal;
using hvjimage::Op;
using hvjimage::test_id;

// Builds journals in memory, prints single sectors and compares the text with expected lines given
// as (payload position, text) pairs. full_op() supplies the values that the shared line constants
// spell out, so a change to one needs the same change in the other. A payload starts 52 bytes into
// its sector, and lines_at() adds that to each position. For input the builder does not produce by
// itself, tests overwrite type, version, length or text bytes in a finished sector. The later
// tests turn to paths over several sectors, oversized lengths and random bytes.
const char *const kOpTs = "ts 1700000000.250000000 (Tue Nov 14 2023 22:13:20.250 +0000)";
// 999999999 nanoseconds show as .999 in the bracket: the milliseconds are cut, not rounded up into
// the next second.
const char *const kLmtime = "lmtime 1600000000.999999999 (Sun Sep 13 2020 12:26:40.999 +0000)";

std::string sha_text()
{
    // The digest bytes are 0 to 63 in order, as full_op() sets them, so the text runs from 000102
    // to 3f. A byte printed out of place would show at once.
    std::string s;
    char b[3];
    for (int i = 0; i < 64; i++) {
        snprintf(b, sizeof(b), "%02x", i);
        s += b;
    }
    return s;
}

// Every field set, each id distinct.
Op full_op(ov_u32 type, ov_u32 version)
{
    // Distinct ids make a swapped pair of fields visible. Both paths have 8 characters and are
    // stored with their NUL, which is where the 9 in the expected pathlen, spathlen and dpathlen
    // comes from.
    Op o;
    o.type = type;
    o.version = version;
    o.origin = 2;  // SMB
    o.appname = "editor";
    o.drvid = test_id(0xd);
    o.userid = 1001;
    o.username = "alice";
    o.optime = {1700000000, 250000000};
    o.pfid = test_id(1);
    o.dpfid = test_id(2);
    o.gid = test_id(3);
    o.eid = test_id(4);
    o.fid = test_id(5);
    o.altgid = test_id(6);
    o.alteid = test_id(7);
    o.altsize = 8192;
    o.dgid = test_id(9);
    o.ngid = test_id(0xa);
    o.neid = test_id(0xb);
    o.naltgid = test_id(0xc);
    o.nalteid = test_id(0xe);
    o.naltsize = 12288;
    for (int i = 0; i < 64; i++)
        o.sha512.sha[i] = (ov_u8)i;
    o.size = 4096;
    o.state = 3;  // CLOUD
    o.ctyp = 2;   // BFULL
    o.count = 1;
    o.pveid = test_id(0xf);
    o.lktoken = test_id(0x10);
    o.lmodtime = {1600000000, 999999999};
    o.path = "/a/b.txt";
    o.dpath = "/c/d.txt";
    return o;
}

// The older common header: its time stands at 80 and takes 16 bytes, so the fields of the type
// begin at 96. ver is only the number to print; the caller chooses the layout by choosing this
// function or cmn_v2.
Lines cmn_v1(const char *type, int ver)
{
    return {
        {0, std::string("type ") + type + " recver " + std::to_string(ver) + " user 1001:alice"},
        {80, kOpTs}};
}

// The longer common header adds origin, process name and drive id. That moves the time to 136 and
// the first field of the type to 152.
Lines cmn_v2(const char *type, int ver)
{
    return {{0, std::string("type ") + type + " recver " + std::to_string(ver) +
                    " user 1001:alice origin SMB procname editor"},
            {48, "drive-id " + tid(0xd)},
            {136, kOpTs}};
}

// Upload 1 and delete file 1 up to and including the file size line.
const Lines kUfV1Fields = {{96, "pfid " + tid(1)},
                           {112, "gid " + tid(3)},
                           {128, "entry-id " + tid(4)},
                           {144, "checksum " + sha_text()},
                           {208, "filesize 4096 state CLOUD pathlen 9"}};

// Each position is the previous one plus the size of what was printed: 16 for an id or a time, 64
// for the checksum. The alteid line covers an id and an 8-byte size, so 216 is followed by 240,
// and the filesize line covers 24 bytes, from 304 to 328.
const Lines kUfV5 = {{152, "pfid " + tid(1)},
                     {168, "gid " + tid(3)},
                     {184, "entry-id " + tid(4)},
                     {200, "altgid " + tid(6)},
                     {216, "alteid " + tid(7) + " altsize 8192"},
                     {240, "checksum " + sha_text()},
                     {304, "filesize 4096 state CLOUD ctyp BFULL pathlen 9"},
                     {328, "preveid " + tid(0xf)},
                     {344, kLmtime},
                     {360, "lktoken " + tid(0x10)},
                     {376, "fullpath /a/b.txt"}};

// This is computed from kUfV1Fields while the program starts up, so that constant has to be
// defined above it. The + is the one brought in from fmttest by name: Lines is a std::vector, and
// lookup by argument type would not find it.
const Lines kUfV4 = kUfV1Fields + Lines{{224, "preveid " + tid(0xf)},
                                        {240, kLmtime},
                                        {256, "lktoken " + tid(0x10)},
                                        {272, "fullpath /a/b.txt"}};

// The rename fields shared by versions 1 and 2. The filesize line at 224 covers 20 bytes, so
// version 1 has its source path at 244 and version 2 puts the lktoken there first.
const Lines kRfV1Fields = {
    {96, "spfid " + tid(1)},         {112, "dpfid " + tid(2)},
    {128, "gid " + tid(3)},          {144, "entry-id " + tid(4)},
    {160, "checksum " + sha_text()}, {224, "filesize 4096 state CLOUD spathlen 9 dpathlen 9"}};

// type and version are the numbers stored in the record. lines holds the payload only; the sector
// header line is built in the test from the sector itself.
struct VersionCase {
    const char *what;
    ov_u32 type;
    ov_u32 version;
    Lines lines;
};

TEST(RecordPrinters, EveryTypeAndVersion)
{
    // Two paths follow each other without a gap: in rename 1 the source at 244 takes 9 bytes with
    // its NUL, so the destination is at 253. In rename 4 the same step leads from 448 to 457.
    // Types 10, 11 and 12 reuse the upload layouts and differ only in the printed name.
    const VersionCase cases[] = {
        {"upload 1", 1, 1,
         cmn_v1("UPLOAD_FILE", 1) + kUfV1Fields + Lines{{224, "fullpath /a/b.txt"}}},
        {"upload 2", 1, 2,
         cmn_v1("UPLOAD_FILE", 2) + kUfV1Fields +
             Lines{{224, "preveid " + tid(0xf)}, {240, "fullpath /a/b.txt"}}},
        {"upload 3", 1, 3,
         cmn_v1("UPLOAD_FILE", 3) + kUfV1Fields +
             Lines{{224, "preveid " + tid(0xf)}, {240, kLmtime}, {256, "fullpath /a/b.txt"}}},
        {"upload 4", 1, 4, cmn_v1("UPLOAD_FILE", 4) + kUfV4},
        {"upload 5", 1, 5, cmn_v2("UPLOAD_FILE", 5) + kUfV5},
        {"delta upload 4", 10, 4, cmn_v1("DUPLOAD_FILE", 4) + kUfV4},
        {"delta upload 5", 10, 5, cmn_v2("DUPLOAD_FILE", 5) + kUfV5},
        {"vain upload 4", 11, 4, cmn_v1("UPLOAD_FILE_VAIN", 4) + kUfV4},
        {"vain upload 5", 11, 5, cmn_v2("UPLOAD_FILE_VAIN", 5) + kUfV5},
        {"vain delta upload 5", 12, 5, cmn_v2("DUPLOAD_FILE_VAIN", 5) + kUfV5},
        {"create folder 1", 2, 1,
         cmn_v1("CREATE_FOLDER", 1) + Lines{{96, "pfid " + tid(1)},
                                            {112, "fid " + tid(5)},
                                            {128, "count 1"},
                                            {136, "pathlen 9"},
                                            {140, "fullpath /a/b.txt"}}},
        {"create folder 2", 2, 2,
         cmn_v2("CREATE_FOLDER", 2) + Lines{{152, "pfid " + tid(1)},
                                            {168, "fid " + tid(5)},
                                            {184, "count 1"},
                                            {196, "pathlen 9"},
                                            {200, "fullpath /a/b.txt"}}},
        {"delete file 1", 3, 1,
         cmn_v1("DELETE_FILE", 1) + kUfV1Fields + Lines{{224, "fullpath /a/b.txt"}}},
        {"delete file 2", 3, 2,
         cmn_v1("DELETE_FILE", 2) + kUfV1Fields +
             Lines{{224, "lktoken " + tid(0x10)}, {240, "fullpath /a/b.txt"}}},
        {"delete file 3", 3, 3,
         cmn_v2("DELETE_FILE", 3) + Lines{{152, "pfid " + tid(1)},
                                          {168, "gid " + tid(3)},
                                          {184, "entry-id " + tid(4)},
                                          {200, "altgid " + tid(6)},
                                          {216, "alteid " + tid(7) + " altsize 8192"},
                                          {240, "checksum " + sha_text()},
                                          {304, "filesize 4096 state CLOUD ctyp BFULL pathlen 9"},
                                          {328, "lktoken " + tid(0x10)},
                                          {344, "fullpath /a/b.txt"}}},
        {"delete folder 1", 4, 1,
         cmn_v1("DELETE_FOLDER", 1) + Lines{{96, "pfid " + tid(1)},
                                            {112, "fid " + tid(5)},
                                            {132, "state CLOUD pathlen 9"},
                                            {136, "fullpath /a/b.txt"}}},
        {"delete folder 2", 4, 2,
         cmn_v2("DELETE_FOLDER", 2) + Lines{{152, "pfid " + tid(1)},
                                            {168, "fid " + tid(5)},
                                            {188, "state CLOUD pathlen 9"},
                                            {192, "fullpath /a/b.txt"}}},
        {"rename file 1", 5, 1,
         cmn_v1("RENAME_FILE", 1) + kRfV1Fields +
             Lines{{244, "srcpath /a/b.txt"}, {253, "dstpath /c/d.txt"}}},
        {"rename file 2", 5, 2,
         cmn_v1("RENAME_FILE", 2) + kRfV1Fields +
             Lines{{244, "lktoken " + tid(0x10)},
                   {260, "srcpath /a/b.txt"},
                   {269, "dstpath /c/d.txt"}}},
        {"rename file 3", 5, 3,
         cmn_v1("RENAME_FILE", 3) + Lines{{96, "spfid " + tid(1)},
                                          {112, "dpfid " + tid(2)},
                                          {128, "gid " + tid(3)},
                                          {144, "entry-id " + tid(4)},
                                          {160, "dgid " + tid(9)},
                                          {176, "checksum " + sha_text()},
                                          {240, "filesize 4096 state CLOUD spathlen 9 dpathlen 9"},
                                          {260, "lktoken " + tid(0x10)},
                                          {276, "srcpath /a/b.txt"},
                                          {285, "dstpath /c/d.txt"}}},
        {"rename file 4", 5, 4,
         cmn_v2("RENAME_FILE", 4) +
             Lines{{152, "spfid " + tid(1)},
                   {168, "dpfid " + tid(2)},
                   {184, "gid " + tid(3)},
                   {200, "entry-id " + tid(4)},
                   {216, "altgid " + tid(6)},
                   {232, "alteid " + tid(7) + " altsize 8192"},
                   {256, "dgid " + tid(9)},
                   {272, "ngid " + tid(0xa)},
                   {288, "neid " + tid(0xb)},
                   {304, "naltgid " + tid(0xc)},
                   {320, "nalteid " + tid(0xe) + " naltsize 12288"},
                   {344, "checksum " + sha_text()},
                   {408, "filesize 4096 state CLOUD ctyp BFULL spathlen 9 dpathlen 9"},
                   {432, "lktoken " + tid(0x10)},
                   {448, "srcpath /a/b.txt"},
                   {457, "dstpath /c/d.txt"}}},
        {"rename folder 1", 6, 1,
         cmn_v1("RENAME_FOLDER", 1) + Lines{{96, "spfid " + tid(1)},
                                            {112, "dpfid " + tid(2)},
                                            {128, "fid " + tid(5)},
                                            {144, "state CLOUD spathlen 9 dpathlen 9"},
                                            {156, "srcpath /a/b.txt"},
                                            {165, "dstpath /c/d.txt"}}},
        {"rename folder 2", 6, 2,
         cmn_v2("RENAME_FOLDER", 2) + Lines{{152, "spfid " + tid(1)},
                                            {168, "dpfid " + tid(2)},
                                            {184, "fid " + tid(5)},
                                            {200, "state CLOUD spathlen 9 dpathlen 9"},
                                            {216, "srcpath /a/b.txt"},
                                            {225, "dstpath /c/d.txt"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Journal j(HV_JOURNAL_TYPE_ULOG, 8);
        // A fixed id lets the expected header line carry a literal 40. It appears twice there,
        // since a user-log record's own id is also its user-log id.
        j.set_next_txid(40);
        auto placed = j.add_op(full_op(c.type, c.version));
        // The short paths fit into one sector, which is why the header line can expect seq 0/0.
        ASSERT_EQ(placed.sectors.size(), 1u);
        const ov_u64 S = (ov_u64)placed.poff;
        std::string got = fmttest::printed(j.sector(S).data(), S);
        // The sector header line: all its fields, the user-log id included.
        hv_jrechdr_t h;
        // Copying avoids assuming that the sector bytes are aligned for the struct. Digest and
        // length are taken from the sector, so this test checks how they are printed and not
        // whether they are right.
        memcpy(&h, j.sector(S).data(), sizeof(h));
        ov_u64 md[2];
        memcpy(md, h.rhdr_md5sum, sizeof(md));
        char hdr[200];
        snprintf(
            hdr, sizeof(hdr),
            "%08llx Magic %llX id %llu oid %llu gen %d md5 %llx-%llx len %d seq %d/%d src %d\n",
            (unsigned long long)S, (unsigned long long)HV_ULOG_REC_MAGIC, 40ULL, 40ULL, 1,
            (unsigned long long)md[0], (unsigned long long)md[1], (int)h.rhdr_len, 0, 0, 1);
        // Comparing the complete text also catches an extra line, a missing line or a changed
        // order.
        EXPECT_EQ(got, hdr + fmttest::lines_at(S + 52, c.lines));
    }
}

// Versions never written: the common header the version would have, then
// one line that names the version.
TEST(RecordPrinters, UnknownVersions)
{
    // base_version is the version the sector is really built with, and it fixes the common header
    // that the bytes have. version is stamped over it afterwards. Upload 6 is built as 5 and so
    // has the longer header; upload 0 is built as 1 and has the shorter one.
    const struct {
        const char *what;
        ov_u32 type, base_version, version;
        Lines lines;
    } cases[] = {
        {"upload 6", 1, 5, 6, cmn_v2("UPLOAD_FILE", 6) + Lines{{0, "unknown record version 6"}}},
        {"upload 0", 1, 1, 0, cmn_v1("UPLOAD_FILE", 0) + Lines{{0, "unknown record version 0"}}},
        {"delta upload 3", 10, 3, 3,
         cmn_v1("DUPLOAD_FILE", 3) + Lines{{0, "unknown record version 3"}}},
        {"vain upload 1", 11, 1, 1,
         cmn_v1("UPLOAD_FILE_VAIN", 1) + Lines{{0, "unknown record version 1"}}},
        {"rename folder 3", 6, 2, 3,
         cmn_v2("RENAME_FOLDER", 3) + Lines{{0, "unknown record version 3"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Journal j(HV_JOURNAL_TYPE_ULOG, 8);
        // Written as a known type and version, then relabelled.
        auto placed = j.add_op(full_op(c.type < 10 ? c.type : 1, c.base_version));
        auto sec = j.sector(placed.poff);
        // Type and version are the first two 4-byte values of the payload, at bytes 52 and 56 of
        // the sector. The checksum in the sector header is not renewed, and payload_lines() leaves
        // out the line that shows it.
        memcpy(sec.data() + 52, &c.type, 4);
        memcpy(sec.data() + 56, &c.version, 4);
        std::string got = fmttest::payload_lines(fmttest::printed(sec.data(), placed.poff));
        // The line naming the version carries position 0, the start of the payload, although it is
        // printed after lines with higher positions.
        EXPECT_EQ(got, fmttest::lines_at(placed.poff + 52, c.lines));
    }
}

TEST(RecordPrinters, NamesAreLookedUpModuloTheirTables)
{
    Op o = full_op(HV_LOG_UPLOAD_FILE, 5);
    // The three values lie at or beyond the end of their tables, so an index used without the
    // modulo would read outside them.
    o.state = 6;   // 6 modulo 6: INVALID
    o.ctyp = 5;    // 5 modulo 4: PARTIAL
    o.origin = 8;  // 8 modulo 5: HVWIN
    Journal j(HV_JOURNAL_TYPE_ULOG, 8);
    auto placed = j.add_op(o);
    std::string got = fmttest::printed(j.sector(placed.poff).data(), placed.poff);
    EXPECT_NE(got.find("filesize 4096 state INVALID ctyp PARTIAL pathlen 9\n"), std::string::npos)
        << got;
    EXPECT_NE(got.find(" origin HVWIN procname editor\n"), std::string::npos) << got;
}

TEST(RecordPrinters, DoneAndUndo)
{
    Journal j(HV_JOURNAL_TYPE_CLOG, 8);
    hvjimage::Done d1;
    // loff is set for version 1 as well, but only the version 2 line shows it; that is the
    // difference between the two forms.
    d1.txid = 5, d1.otxid = 6, d1.off = 8192, d1.loff = 4096, d1.version = 1;
    d1.time = {1700000000, 250000000};
    hvjimage::Done d2 = d1;
    d2.version = 2;
    // Its version is left at the default, which the expected line shows to be 2.
    hvjimage::Done d0;  // all zero: printed as it is
    d0.time = d1.time;
    hvjimage::Undo u;
    u.userid = 1001;
    u.time = {1700000000, 250000000};
    u.otxid = 7;
    u.utyp = HV_LOG_DELETE_DIR;
    u.reason = 2;
    hvjimage::Undo u_mod = u;
    u_mod.utyp = 13;   // 13 modulo 13: INVALID
    u_mod.reason = 5;  // 5 modulo 4: XATTR_FAIL
    // The rows add their records to the same journal while the table is being built. It has seven
    // data sectors, so many more rows would wrap round and overwrite records that the loop has yet
    // to print.
    const struct {
        const char *what;
        hvjimage::Placed placed;
        Lines lines;
    } cases[] = {
        {"DONE 1",
         j.add_done(d1),
         {{0, "type DONE recver 1"}, {80, kOpTs}, {0, "txid 5 otxid 6 off 8192"}}},
        {"DONE 2",
         j.add_done(d2),
         {{0, "type DONE recver 2"}, {80, kOpTs}, {0, "txid 5 otxid 6 off 8192 loff 4096"}}},
        {"DONE of zeros",
         j.add_done(d0),
         {{0, "type DONE recver 2"}, {80, kOpTs}, {0, "txid 0 otxid 0 off 0 loff 0"}}},
        {"UNDO",
         j.add_undo(u),
         {{0, "type UNDO recver 1"},
          {80, kOpTs},
          {0, "otxid 7 undotype DELETE_FOLDER reason RENAME_FAIL"}}},
        {"UNDO names modulo",
         j.add_undo(u_mod),
         {{0, "type UNDO recver 1"},
          {80, kOpTs},
          {0, "otxid 7 undotype INVALID reason XATTR_FAIL"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const ov_u64 S = (ov_u64)c.placed.poff;
        std::string got = fmttest::printed(j.sector(S).data(), S);
        // No user-log id on the sector line of DONE, PUSHDONE and UNDO.
        EXPECT_EQ(got.substr(0, got.find('\n')).find(" oid "), std::string::npos) << got;
        // The search text has gen directly after the id, so it also proves that no other field
        // stands between them.
        EXPECT_NE(got.find(" id " + std::to_string(c.placed.txid) + " gen 1 md5 "),
                  std::string::npos)
            << got;
        EXPECT_EQ(fmttest::payload_lines(got), fmttest::lines_at(S + 52, c.lines));
    }
}

// The padded label of a PUSHDONE id line.
std::string pd(const char *label, ov_u64 id)
{
    // The label is padded to 12 characters and followed by a space. A longer one, such as "new
    // parent-fid" with 14, is not cut and simply pushes the id to the right.
    char b[32];
    snprintf(b, sizeof(b), "%-12s ", label);
    return b + tid(id);
}

// Each pair gives a label and a slot number. Slot i lies at 96 + 16 * i and holds test_id(0x20 +
// i): slot 5 is at 176 with an id ending in 25. Eight slots end at 224, where the txid line
// begins.
Lines pd_ids(std::initializer_list<std::pair<const char *, int>> ids)
{
    Lines out;
    for (auto [label, i] : ids)
        out.push_back({96 + 16 * (ov_u64)i, pd(label, 0x20 + (ov_u64)i)});
    return out;
}

TEST(RecordPrinters, PushdoneByPushType)
{
    // Request slots are 268 bytes apart: a 256-byte id and three 4-byte codes. An empty id prints
    // as None, a status of 0xffffffff prints as -1, and rcode is in hex with a prefix unless it is
    // 0.
    const Lines reqs = {{244, "req req-1 status 201 overr 0 rcode 0"},
                        {244 + 268, "req None status 0 overr 0 rcode 0x6000"},
                        {244 + 2 * 268, "req req-3 status -1 overr 3 rcode 0x5001"}};
    // Slots 4 to 7 change meaning with the push type: slot 4 is a gid for files and a fid for
    // folders. An unknown push type replaces the id lines by one message at position 0, and the
    // txid line and the requests still follow.
    const struct {
        const char *what;
        ov_u32 ptyp;
        // False blanks slot 2, and the "new parent-fid" line must then disappear. It matters only
        // for upload and create folder; the other types do not print that slot in either case.
        bool new_parent;
        Lines ids;
        const char *name;
    } cases[] = {
        {"upload, new parent", 1, true,
         pd_ids({{"pfid", 0},
                 {"new parent-fid", 2},
                 {"old gid", 4},
                 {"old entry-id", 5},
                 {"new gid", 6},
                 {"new entry-id", 7}}),
         "UPLOAD_FILE"},
        {"upload", 1, false,
         pd_ids({{"pfid", 0},
                 {"old gid", 4},
                 {"old entry-id", 5},
                 {"new gid", 6},
                 {"new entry-id", 7}}),
         "UPLOAD_FILE"},
        {"vain delta upload", 12, false,
         pd_ids({{"pfid", 0},
                 {"old gid", 4},
                 {"old entry-id", 5},
                 {"new gid", 6},
                 {"new entry-id", 7}}),
         "DUPLOAD_FILE_VAIN"},
        {"create folder, new parent", 2, true,
         pd_ids({{"pfid", 0}, {"new parent-fid", 2}, {"old fid", 4}, {"new fid", 6}}),
         "CREATE_FOLDER"},
        {"create folder", 2, false, pd_ids({{"pfid", 0}, {"old fid", 4}, {"new fid", 6}}),
         "CREATE_FOLDER"},
        {"delete file", 3, true, pd_ids({{"pfid", 0}, {"gid", 4}, {"entry-id", 5}}), "DELETE_FILE"},
        {"delete folder", 4, true, pd_ids({{"pfid", 0}, {"fid", 4}}), "DELETE_FOLDER"},
        {"rename file", 5, true,
         pd_ids({{"spfid", 0}, {"dpfid", 1}, {"new dpfid", 3}, {"gid", 4}, {"entry-id", 5}}),
         "RENAME_FILE"},
        {"rename folder", 6, true,
         pd_ids({{"spfid", 0}, {"dpfid", 1}, {"new dpfid", 3}, {"fid", 4}, {"new fid", 6}}),
         "RENAME_FOLDER"},
        {"DONE is no push type", 8, true, {{0, "Invalid push type"}}, "DONE"},
        {"type 0", 0, true, {{0, "Invalid push type"}}, "INVALID"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        hvjimage::PushDone p;
        p.userid = 1001;
        p.username = "alice";
        p.time = {1700000000, 250000000};
        // Each slot is filled, including those a push type does not use, so a slot printed by
        // mistake shows up as an extra line.
        for (int i = 0; i < HV_LOG_NPDIDS; i++)
            p.ids[i] = test_id(0x20 + (ov_u64)i);
        if (!c.new_parent)
            p.ids[2] = cfs_id_t{};
        // txid and otxid differ, so that printing one in place of the other would be noticed.
        p.txid = 77;
        p.otxid = 55;
        p.ptyp = c.ptyp;
        p.req[0] = {"req-1", 201, 0, 0};
        p.req[1] = {"", 0, 0, 0x6000};  // no id but a result: printed
        p.req[2] = {"req-3", 0xffffffff, 3, 0x5001};
        p.req[3] = {"", 0, 0, 0};         // the end of the list
        p.req[4] = {"req-5", 200, 0, 0};  // never reached
        Journal j(HV_JOURNAL_TYPE_CLOG, 8);
        auto placed = j.add_pushdone(p);
        const ov_u64 S = (ov_u64)placed.poff;
        Lines want = cmn_v1("PUSHDONE", 1) + c.ids +
                     Lines{{224, std::string("txid 77 otxid 55 pushtype ") + c.name}} + reqs;
        EXPECT_EQ(fmttest::payload_lines(fmttest::printed(j.sector(S).data(), S)),
                  fmttest::lines_at(S + 52, want));
    }
}

TEST(RecordPrinters, PushdoneRequestsEndAtTheFirstEmptySlot)
{
    // The list ends at the first slot whose id is empty and whose rcode is 0. A status alone does
    // not keep it going, as the row with 404 shows, while a nonzero rcode does, as the retired row
    // shows.
    const struct {
        const char *what;
        std::vector<hvjimage::Req> reqs;
        size_t printed;
    } cases[] = {
        {"none", {}, 0},
        {"first empty with code 0", {{"", 0, 0, 0}, {"req-2", 1, 1, 1}}, 0},
        {"empty id, status only", {{"", 404, 0, 0}, {"req-2", 1, 1, 1}}, 0},
        {"retired without a push: no id, its code", {{"", 0, 0, HV_LOG_PD_RETIRED}}, 1},
        {"all five",
         {{"a", 1, 0, 0}, {"b", 1, 0, 0}, {"c", 1, 0, 0}, {"d", 1, 0, 0}, {"e", 1, 0, 0}},
         5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        hvjimage::PushDone p;
        // Delete folder prints just two id lines, which keeps the output short; the count below
        // looks only at the request lines.
        p.ptyp = HV_LOG_DELETE_DIR;
        for (size_t i = 0; i < c.reqs.size(); i++)
            p.req[i] = c.reqs[i];
        Journal j(HV_JOURNAL_TYPE_CLOG, 8);
        auto placed = j.add_pushdone(p);
        std::string got = fmttest::printed(j.sector(placed.poff).data(), placed.poff);
        size_t n = 0;
        // The blank in front of "req" is the one after the offset, so each request line counts
        // once.
        for (size_t pos = got.find(" req "); pos != std::string::npos;
             pos = got.find(" req ", pos + 1))
            n++;
        EXPECT_EQ(n, c.printed) << got;
    }
    // A request id of the full 256 bytes, without a terminator, prints whole
    // and no further.
    hvjimage::PushDone p;
    p.ptyp = HV_LOG_DELETE_DIR;
    Journal j(HV_JOURNAL_TYPE_CLOG, 8);
    auto placed = j.add_pushdone(p);
    auto sec = j.sector(placed.poff);
    // offsetof counts from the start of the payload, so the 52 bytes of the sector header are
    // added.
    const size_t req0 = 52 + offsetof(hv_log_phdr_t, ph_req);
    // The id fills its field up to the last byte and the codes behind it stay 0. The slot is now
    // printed although its rcode is 0, because its id is no longer empty.
    memset(sec.data() + req0, 'r', HV_CFSREQ_IDLEN);
    std::string got = fmttest::printed(sec.data(), placed.poff);
    EXPECT_NE(got.find(" req " + std::string(HV_CFSREQ_IDLEN, 'r') + " status 0 overr 0 rcode 0\n"),
              std::string::npos)
        << got;
}

TEST(RecordPrinters, JournalHeaderLine)
{
    // The length of 32768 is the 8 sectors of 4096 bytes that the journal is created with.
    const struct {
        const char *what;
        hv_jtype_t kind;
        ov_u16 ver;
        const char *want;
    } cases[] = {
        {"user log", HV_JOURNAL_TYPE_ULOG, 5,
         "00000000 Magic 4F5256414E454856 Rmagic 554A524E4C524344 len 32768 hvgen 9 gen 3 itxid 17 ver 5\n"},
        {"cloud log", HV_JOURNAL_TYPE_CLOG, 5,
         "00000000 Magic 5648454E4156524F Rmagic 434A524E4C524344 len 32768 hvgen 9 gen 3 itxid 17 ver 5\n"},
        // A version-4 header has no store generation.
        {"version 4", HV_JOURNAL_TYPE_CLOG, 4,
         "00000000 Magic 5648454E4156524F Rmagic 434A524E4C524344 len 32768 hvgen 0 gen 3 itxid 17 ver 4\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Journal j(c.kind, 8);
        // The generation is set to 9 for the version 4 row too, yet 0 is expected there. The
        // header is changed before save(), so the values come back through the file and
        // hvj_open().
        j.header().hdr_hvgen = 9;
        j.header().hdr_gen = 3;
        j.header().hdr_itxid = 17;
        j.header().hdr_ver = c.ver;
        // Kind and version in the name keep the rows from using the same file.
        std::string path = std::string(testing::TempDir()) + "/hdr-" + std::to_string(c.kind) +
                           "-" + std::to_string(c.ver);
        ASSERT_EQ(j.save(path), 0);
        // The kind is left to be detected, so the open must accept both logs without being told
        // which one it gets.
        hv_jlogread_t *jlr = hvj_open(path.c_str(), HV_JOURNAL_TYPE_DETECT);
        ASSERT_NE(jlr, nullptr);
        hvfmt::Out out;
        print_header(out, jlr);
        EXPECT_EQ(out.str(), c.want);
        hvj_close(jlr);
        unlink(path.c_str());
    }
}

// The part of a path a line is expected to show: `n` bytes from `start`,
// cut at the first NUL.
std::string seg(const std::string &s, size_t start, size_t n)
{
    // The range may include the stored NUL, which is never printed: 3596 bytes that end in the NUL
    // give 3595 characters. Without a NUL, find returns npos and the whole part is kept.
    std::string part = s.substr(start, n);
    return part.substr(0, part.find('\0'));
}

// The length counts the NUL, so path_of(5000, 'a') returns 4999 characters. The letters repeat
// every seven, so text that is off by a few bytes does not match. Starting at 'a' gives a to g and
// at 'k' gives k to q, which keeps source and destination apart.
std::string path_of(size_t len_with_nul, char c)
{
    std::string p = "/";
    while (p.size() < len_with_nul - 1)
        p += (char)(c + p.size() % 7);
    return p;
}

TEST(RecordPrinters, PathsAcrossSectors)
{
    // (label, position in the path data, which path, first byte, bytes)
    struct Want {
        const char *label;
        // Counted from the first byte after the type's header, not from the start of the payload.
        size_t rel;
        int which;  // 0 first path, 1 second
        size_t start, n;
    };
    // Paths share the room without padding. In the second row the first sector takes 100 bytes of
    // source and 3496 of destination, 3596 in all, and leaves 1504 of the 5000 for the next. In
    // the first row the source fills the sector exactly, so the destination opens the second one
    // under its plain label.
    const struct {
        const char *what;
        ov_u32 type;
        size_t l1, l2;  // lengths with the NUL
        // This is the payload size of 4044 less the header of the type: 4044 - 448 = 3596 for a
        // rename and 4044 - 376 = 3668 for an upload. A change to a header's size means new
        // numbers in the rows of that type.
        size_t q;       // path bytes per sector of this type
        std::vector<std::vector<Want>> sectors;
    } cases[] = {
        {"source ends exactly at the end of the first sector",
         5,
         3596,
         10,
         3596,
         {{{"srcpath", 0, 0, 0, 3596}}, {{"dstpath", 0, 1, 0, 10}}}},
        {"destination starts in the first sector and continues",
         5,
         100,
         5000,
         3596,
         {{{"srcpath", 0, 0, 0, 100}, {"dstpath", 100, 1, 0, 3496}},
          {{"dstpath-cont", 0, 1, 3496, 1504}}}},
        {"source continues, destination after it",
         5,
         5000,
         20,
         3596,
         {{{"srcpath", 0, 0, 0, 3596}},
          {{"srcpath-cont", 0, 0, 3596, 1404}, {"dstpath", 1404, 1, 0, 20}}}},
        {"rename folder over three sectors",
         6,
         4000,
         4000,
         3828,
         {{{"srcpath", 0, 0, 0, 3828}},
          {{"srcpath-cont", 0, 0, 3828, 172}, {"dstpath", 172, 1, 0, 3656}},
          {{"dstpath-cont", 0, 1, 3656, 344}}}},
        {"upload over three sectors",
         1,
         8000,
         0,
         3668,
         {{{"fullpath", 0, 0, 0, 3668}},
          {{"fullpath-cont", 0, 0, 3668, 3668}},
          {{"fullpath-cont", 0, 0, 7336, 664}}}},
        {"create folder over two sectors",
         2,
         3900,
         0,
         3844,
         {{{"fullpath", 0, 0, 0, 3844}}, {{"fullpath-cont", 0, 0, 3844, 56}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Version 0 leaves the choice to the builder, and the sizes in the table match the newest
        // layout of each type.
        Op o = full_op(c.type, 0);
        o.path = path_of(c.l1, 'a');
        if (c.l2)
            o.dpath = path_of(c.l2, 'k');
        // The NUL is stored and counted, so it is added here to make the start and length values
        // of the table line up.
        const std::string p1 = o.path + '\0', p2 = o.dpath + '\0';
        Journal j(HV_JOURNAL_TYPE_ULOG, 8);
        auto placed = j.add_op(o);
        ASSERT_EQ(placed.sectors.size(), c.sectors.size());
        // The header size follows from q, so the path data begins at payload position h in each
        // sector, including the continuation sectors.
        const size_t h = HV_JREC_DATASZ - c.q;
        for (size_t k = 0; k < c.sectors.size(); k++) {
            SCOPED_TRACE("sector " + std::to_string(k));
            const ov_u64 S = (ov_u64)placed.sectors[k];
            std::string got = fmttest::printed(j.sector(S).data(), S);
            // The same common header and fields in every sector, as the
            // first sector has them.
            std::string first =
                fmttest::printed(j.sector(placed.sectors[0]).data(), placed.sectors[0]);
            // Reduces a dump to what must be the same in all sectors of a record. The sector
            // header line, the path lines and the offsets, eight digits and a blank, are dropped
            // because they differ from sector to sector.
            auto body = [](const std::string &s) {
                std::string out;
                for (size_t pos = s.find('\n') + 1; pos < s.size();) {
                    size_t nl = s.find('\n', pos);
                    std::string text = s.substr(pos + 9, nl - pos - 9);  // without the offset
                    // Testing the beginning of the text covers the "-cont" labels as well.
                    if (text.rfind("fullpath", 0) != 0 && text.rfind("srcpath", 0) != 0 &&
                        text.rfind("dstpath", 0) != 0)
                        out += text + "\n";
                    pos = nl + 1;
                }
                return out;
            };
            EXPECT_EQ(body(got), body(first));
            std::string paths;
            for (const Want &w : c.sectors[k])
                paths +=
                    fmttest::line_at(S + 52 + h + w.rel, std::string(w.label) + " " +
                                                             seg(w.which ? p2 : p1, w.start, w.n));
            // Compares the end of the output, so the path lines must also come last. The min keeps
            // the start position from going below zero when the output is shorter than expected;
            // the test then fails with a readable difference.
            const std::string tail = got.substr(got.size() - std::min(got.size(), paths.size()));
            EXPECT_EQ(tail, paths);
        }
    }
}

TEST(RecordPrinters, ContinuationWithoutPathBytesPrintsNoPath)
{
    // A two-sector upload whose stored length leaves nothing for the second.
    Op o = full_op(HV_LOG_UPLOAD_FILE, 5);
    // 5000 bytes put 3668 into the first sector and 1332 into the second.
    o.path = path_of(5000, 'a');
    Journal j(HV_JOURNAL_TYPE_ULOG, 8);
    auto placed = j.add_op(o);
    ASSERT_EQ(placed.sectors.size(), 2u);
    auto sec = j.sector(placed.sectors[1]);
    // With a total of 100 the second sector's share would be 100 - 3668, which is below zero.
    // Taken as an unsigned number it would be a huge count.
    const ov_u32 len = 100;
    memcpy(sec.data() + 52 + offsetof(hv_log_ufhdr_t, uf_len), &len, 4);
    std::string got = fmttest::printed(sec.data(), placed.sectors[1]);
    EXPECT_EQ(got.find("path-cont"), std::string::npos) << got;
    // The search starts before the final newline and so finds the one in front of the last line.
    // Adding 10 skips that newline, the eight digits and the blank. The last line must be the
    // lktoken, the field just before the path.
    EXPECT_EQ(got.substr(got.rfind('\n', got.size() - 2) + 10, 8), "lktoken ") << got;
}

TEST(RecordPrinters, LengthsNeverReachBeyondTheSector)
{
    // The limits are the payload size less the header: 4044 - 376 = 3668 for upload 5 and 4044 -
    // 244 = 3800 for rename 1. Upload 1 needs no changed length to print up to the end of the
    // sector, since its text is expected to run on until a NUL or that end.
    const struct {
        const char *what;
        ov_u32 type, version;
        // Payload positions of the 4-byte lengths to overwrite.
        std::vector<size_t> huge_fields;
        size_t longest;  // the longest run of path bytes that may print
    } cases[] = {
        {"upload 1, text without terminator", 1, 1, {}, HV_JREC_DATASZ - 224},
        {"upload 5, huge length", 1, 5, {offsetof(hv_log_ufhdr_t, uf_len)}, HV_JREC_DATASZ - 376},
        {"rename 1, huge source length",
         5,
         1,
         {offsetof(hv_log_rfhdr_v1_t, rf_slen)},
         HV_JREC_DATASZ - 244},
        // The 9-byte source, then the rest of the sector as destination.
        {"rename 1, huge destination length",
         5,
         1,
         {offsetof(hv_log_rfhdr_v1_t, rf_dlen)},
         HV_JREC_DATASZ - 244 - 9},
        {"rename 4, huge lengths",
         5,
         4,
         {offsetof(hv_log_rfhdr_t, rf_slen), offsetof(hv_log_rfhdr_t, rf_dlen)},
         HV_JREC_DATASZ - 448},
        {"rename folder 2, huge destination",
         6,
         2,
         {offsetof(hv_log_rdhdr_t, rd_dlen)},
         HV_JREC_DATASZ - 216 - 9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Journal j(HV_JOURNAL_TYPE_ULOG, 8);
        auto placed = j.add_op(full_op(c.type, c.version));
        // A sector-sized heap copy: the address sanitizer catches any read
        // past it.
        auto sec = std::make_unique<ov_u8[]>(HV_JOURNAL_SECTSZ);
        memcpy(sec.get(), j.sector(placed.poff).data(), HV_JOURNAL_SECTSZ);
        // The size depends on both type and version, so the fill starts exactly at the first path
        // byte of each layout.
        const int h = hv_log_typhdr_size(c.type, c.version);
        // Path data all 'x' to the sector's end; stored lengths as written
        // (9 bytes each) unless made huge.
        memset(sec.get() + 52 + h, 'x', HV_JREC_DATASZ - h);
        for (size_t f : c.huge_fields) {
            // As a signed number this is -16, and adding 16 or more wraps it round to a small
            // value in 32 bits. A bound computed carelessly from it would therefore let the read
            // go too far.
            const ov_u32 huge = 0xfffffff0;
            memcpy(sec.get() + 52 + f, &huge, 4);
        }
        std::string got = fmttest::printed(sec.get(), placed.poff);
        size_t longest = 0, run = 0;
        for (char ch : got) {
            // Counts unbroken runs, so a label and offset between source and destination separate
            // the two. With both lengths huge the source takes all the room and nothing is left
            // for the destination.
            run = ch == 'x' ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        // Equality checks both directions: a shorter run would mean that path bytes inside the
        // sector were lost.
        EXPECT_EQ(longest, c.longest) << got;
    }
}

TEST(RecordPrinters, RandomBytes)
{
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937_64 rng(12345);
    auto sec = std::make_unique<ov_u8[]>(HV_JOURNAL_SECTSZ);
    auto fill = [&] {
        // The sector size is a multiple of 8, so the last copy ends exactly at the end of the
        // block.
        for (size_t i = 0; i < HV_JOURNAL_SECTSZ; i += 8) {
            ov_u64 v = rng();
            memcpy(sec.get() + i, &v, 8);
        }
    };
    // A type outside 1 to 12: the sector line, then "type INVALID" alone.
    fill();
    const ov_u32 bad_type = 0xdeadbeef;
    memcpy(sec.get() + 52, &bad_type, 4);
    std::string got = fmttest::printed(sec.get(), 0x5000);
    std::string second = got.substr(got.find('\n') + 1);
    // 0x5000 plus 52, hex 34, is 0x5034. A type out of range gets INVALID and is not reduced
    // modulo the table, as state, ctyp and origin are, and no field is printed after it.
    EXPECT_EQ(second, "00005034 type INVALID\n");
    EXPECT_EQ(got.rfind("00005000 Magic ", 0), 0u) << got;

    // Any type and version, any field values: every line starts with its
    // offset and the printer stays inside the sector.
    const std::regex line_re("[0-9a-f]{8,} [^\n]*");
    for (int i = 0; i < 3000; i++) {
        fill();
        // Types run from 0 to 13 and versions from 0 to 6, which includes values on both sides of
        // the known ones. The 98 pairs repeat about 30 times in 3000 rounds, each time with new
        // bytes.
        const ov_u32 type = (ov_u32)(i % 14), ver = (ov_u32)(i / 14 % 7);
        memcpy(sec.get() + 52, &type, 4);
        memcpy(sec.get() + 56, &ver, 4);
        std::string out = fmttest::printed(sec.get(), 0x3000);
        for (size_t pos = 0; pos < out.size();) {
            size_t nl = out.find('\n', pos);
            // The output must end with a newline, so a record cut off in the middle of a line
            // fails here.
            ASSERT_NE(nl, std::string::npos);
            // Random bytes may carry newlines inside a printed text; only
            // the first line of each record is checked strictly.
            if (pos == 0) {
                ASSERT_TRUE(std::regex_match(out.substr(pos, nl - pos), line_re)) << out;
            }
            pos = nl + 1;
        }
    }
}

}  // namespace
