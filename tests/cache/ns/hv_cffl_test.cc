/*
 * Builds folder-list images byte by byte with an independent image writer, feeds them to the
 * engine as files or in-memory buffers, and compares what the engine reads, writes, finds, prints
 * or rejects with known bytes and offsets. The fixture supplies an engine context, a temporary
 * store directory and a captured log, and most tests reach the store through its directory
 * descriptor. Corrupt lists are run in child processes, because a walk over one ends the process,
 * while the separate check only returns an error. Interrupted replacements are simulated by arming
 * a crash point, looking at what is left on disk, and then writing again with the fault cleared.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "hv_apictx.h"
#include "hv_cffl_api.h"
#include "hv_cfflimage.h"
#include "hv_ctx.h"
#include "hv_logcapture.h"
#include "hv_super.h"
#include "hv_testutil.h"
#include "hv_upkeep.h"
#include "ov_durable.h"
#include "ov_fault.h"
#include "ov_logging_common.h"

namespace fs = std::filesystem;
using hvcfflimage::Bytes;
using hvcfflimage::get_u32;
using hvcfflimage::get_u64;

namespace {

// Together with to_string this bridges the file helpers, which deal in strings, and the image
// writer, which deals in byte vectors. Both copy by range, so zero bytes inside an image survive
// the trip.
Bytes to_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

std::string to_string(const Bytes &b) { return std::string(b.begin(), b.end()); }

// A list image in an engine list buffer, as a whole read would leave it.
struct Loaded {
    // Owned by this object and released in the destructor. Pass a Loaded by reference: a copy
    // would hold the same pointer and release the buffer a second time.
    cfs_cffl_t *cf = nullptr;
    explicit Loaded(const Bytes &b)
    {
        // The buffer holds at least one 1024-byte header block, so header fields can be read even
        // when the image given is shorter than that.
        size_t n = b.size() < 1024 ? 1024 : b.size();
        cf = hv_zalloc_cffl_internal(n, 4096);
        memcpy(cf, b.data(), b.size());
    }
    ~Loaded() { hv_free_cffl(&cf); }
};

// Collects names in stored order and does not look at the flags, so hidden records are included.
// The names are copied into strings and stay valid after the list is freed.
std::vector<std::string> names_of(const cfs_cffl_t *cf)
{
    std::vector<std::string> out;
    for (cfs_path_t *p = hv_get_first_cfp(cf); p; p = hv_get_next_cfp(cf, p))
        out.push_back(p->mp_name);
    return out;
}

// The loop body is empty because stepping is the thing under test: moving to the first or next
// record is where a corrupt list stops the process.
void walk_all(const cfs_cffl_t *cf)
{
    for (cfs_path_t *p = hv_get_first_cfp(cf); p; p = hv_get_next_cfp(cf, p)) {
    }
}

// The list most tests start from. Its records take 376 bytes for "Sub", 376 for "Report" and 384
// for "notes.txt", so the image is 1024 + 1136 = 2160 bytes, and the offsets used by the damage
// table and the append tests depend on that. Changing a name or the order here shifts them.
hvcfflimage::List sample_list()
{
    hvcfflimage::List l;
    l.name = "Projects";
    l.fid = hvcfflimage::cloud_id(1);
    l.rev = hvcfflimage::cloud_id(2);
    l.btime = {1300000000, 5};
    l.rtime = {1700000000, 6};
    l.cmtime = {1600000000, 7};
    l.atime = {1700000100, 8};
    l.perms = HV_PERM_VIEWER;
    l.etag = "etag-1";
    l.records = {hvcfflimage::dir("Sub", 10), hvcfflimage::file("Report", 20, 1234),
                 hvcfflimage::file("notes.txt", 30, 5)};
    return l;
}

// Fixture with an engine context and a store in a temporary directory. TearDown runs before the
// members are destroyed, so the descriptor is closed while the directory still exists, and the
// log, declared first, outlives the directory.
class Cffl : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx = hv_ctx_alloc();
        ASSERT_NE(ctx, nullptr);
        // Version 3 is what new lists are stamped with and the highest version the walk accepts in
        // these tests. Tests that need another value change the context themselves.
        ctx->hvt_cffl_version = 3;
        // List buffers come out aligned to 4096, and the choice of open flags compares a buffer's
        // address with this sector size.
        ctx->hvt_sectsz = 4096;
        mdfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(mdfd, 0);
    }
    void TearDown() override
    {
        // Faults are cleared first, so a crash point left armed by a test that ended early cannot
        // reach the clean-up or the next test.
        ov_fault_reset();
        close(mdfd);
        // Runs after every test, although only the timing test sets up a thread context, so it has
        // to cope with there being none.
        hv_deinit_api_lctx();
        hv_ctx_free();
    }
    // An empty lost+found list in folder "lf" of the store, opened; -1 when
    // it could not be opened.
    int empty_lf()
    {
        // The caller owns the returned descriptor and closes it. Appends take this folder
        // descriptor, not a path, and look for a file named "cffl" in it.
        fs::create_directory(dir / "lf");
        hvcfflimage::List l;
        l.name = "lf";
        l.fid = hvcfflimage::local_id(5);
        hvtest::write_file(dir / "lf/cffl", to_string(l.image()));
        return open((dir / "lf").c_str(), O_RDONLY | O_DIRECTORY);
    }
    // Files in a folder of the store, other than its subfolders.
    std::vector<std::string> files_in(const std::string &rel)
    {
        std::vector<std::string> out;
        for (auto &e : fs::directory_iterator(dir / rel))
            if (e.is_regular_file())
                out.push_back(e.path().filename());
        // Directory iteration has no defined order, so the names are sorted to let callers compare
        // against a fixed vector.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Holds what the engine logs during one test. It keeps growing for the whole test, so a check
    // that nothing was logged has to compare the text before and after.
    hvtest::LogCapture log;
    hvtest::TempDir dir;
    hv_ctx_t *ctx = nullptr;
    // Descriptor of the store root. Paths such as "/a/b" are resolved below it, and "/" means the
    // root itself.
    int mdfd = -1;
};

// ---- the empty list of a new folder ---------------------------------------

TEST_F(Cffl, EmptyListOfANewFolderIsByteExact)
{
    // The expected header is assembled by hand at fixed offsets, then compared with both the
    // engine's file and the image writer's output. Agreement of all three ties the writer used by
    // the other tests to the real layout.
    fs::create_directory(dir / "docs");
    // A longer file left at the name must not survive under the new list.
    hvtest::write_file(dir / "docs/cffl", std::string(3000, 'x'));

    cfs_cffl_t *cf = hv_alloc_cffl("Docs", 1024);
    ASSERT_NE(cf, nullptr);
    // The address is a multiple of the context's sector size, although the list is only 1024 bytes
    // long.
    EXPECT_EQ((uintptr_t)cf % 4096, 0u);
    cf->cf_fid = hvcfflimage::cloud_id(7);
    ASSERT_EQ(hv_write_cffl_at(cf, mdfd, "docs", "cffl", O_RDWR | O_CREAT | O_SYNC), 0);

    Bytes got = to_bytes(hvtest::read_file(dir / "docs/cffl"));
    ASSERT_EQ(got.size(), 1024u);
    Bytes want(1024, 0);
    // Numbers are stored with the low byte first, so 1024 (0x0400) in the field at offset 8 shows
    // up as 0x04 at offset 9, and the size field at 56 likewise at 57.
    want[0] = 3;     // version
    want[9] = 0x04;  // header block 1024
    memcpy(&want[24], cf->cf_fid.id, 16);
    want[57] = 0x04;               // size 1024
    for (int i = 0; i < 8; i++) {  // access time, set by the init
        want[112 + i] = (uint8_t)((uint64_t)cf->cf_atime.tv_sec >> (8 * i));
        want[120 + i] = (uint8_t)((uint64_t)cf->cf_atime.tv_nsec >> (8 * i));
    }
    memcpy(&want[768], "Docs", 4);
    EXPECT_EQ(got, want);
    // A lower bound in late December 2019, which shows that the init took the time from the clock
    // and did not leave it at zero.
    EXPECT_GT(cf->cf_atime.tv_sec, 1577000000);

    // The image writer, knowing the layout on its own, agrees.
    hvcfflimage::List l;
    l.name = "Docs";
    l.fid = cf->cf_fid;
    l.atime = {cf->cf_atime.tv_sec, cf->cf_atime.tv_nsec};
    EXPECT_EQ(l.image(), want);

    struct stat st;
    ASSERT_EQ(stat((dir / "docs/cffl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The write goes through a temporary file, so the folder must hold the list alone once it has
    // succeeded.
    EXPECT_EQ(files_in("docs"), std::vector<std::string>{"cffl"});
    hv_validate_cffl(cf);
    // Freeing also clears the caller's pointer. That makes the second call harmless, and a null
    // argument is accepted as well.
    hv_free_cffl(&cf);
    EXPECT_EQ(cf, nullptr);
    hv_free_cffl(&cf);
    hv_free_cffl(nullptr);

    auto res = std::make_unique<hv_api_list_res_t>();
    res->hval_cffl = hv_alloc_cffl("a", 1024);
    res->hval_lcffl = hv_alloc_cffl("b", 2048);
    hv_free_listres(res.get());  // the leak checker sees both go
    EXPECT_EQ(res->hval_cffl, nullptr);
    EXPECT_EQ(res->hval_lcffl, nullptr);
    hv_free_listres(res.get());
}

// A list of exactly one header block gets a first-record offset of 0, and a larger one gets 1024.
// Names are kept to 255 bytes and cut between characters: 254 bytes plus a two-byte character
// would need 256, so the whole character is dropped, while 253 plus two fits exactly.
TEST_F(Cffl, InitSetsOffsetsAndCutsTheName)
{
    const std::string e_acute = "\xc3\xa9";
    struct Case {
        std::string name;
        ov_u64 size;
        ov_u64 cfpoff;
        std::string stored;
    } cases[] = {
        {"/", 1024, 0, "/"},
        {"big", 4096, 1024, "big"},
        {std::string(255, 'n'), 1024, 0, std::string(255, 'n')},
        {std::string(300, 'n'), 1024, 0, std::string(255, 'n')},
        // 254 bytes and a two-byte character: the character does not fit.
        {std::string(254, 'n') + e_acute, 2048, 1024, std::string(254, 'n')},
        {std::string(253, 'n') + e_acute, 1024, 0, std::string(253, 'n') + e_acute},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.size());
        // Sixteen bytes more than the list are filled with 0xee, so zeroing too little or too much
        // shows at the boundary.
        std::vector<uint8_t> buf(c.size + 16, 0xee);
        auto *cf = reinterpret_cast<cfs_cffl_t *>(buf.data());
        hv_init_cffl(cf, c.name.c_str(), c.size);
        EXPECT_EQ(cf->cf_cfpoff, c.cfpoff);
        EXPECT_EQ(cf->cf_size, c.size);
        EXPECT_EQ(cf->cf_version, 3u);
        EXPECT_EQ(std::string(cf->cfh_name), c.stored);
        EXPECT_EQ(buf[c.size - 1], 0);  // the whole buffer zeroed
        EXPECT_EQ(buf[c.size], 0xee);   // and nothing beyond it
        // Offset 0 is read as 1024, which equals the size of this list, so the walk has to report
        // no records and not read past the block.
        if (c.size == 1024) {
            EXPECT_EQ(hv_get_first_cfp(cf), nullptr);
        }
    }
}

// The version is read from the context when the list is allocated, so changing the context affects
// lists made afterwards.
TEST_F(Cffl, VersionComesFromTheEngineContext)
{
    ctx->hvt_cffl_version = 2;
    cfs_cffl_t *cf = hv_alloc_cffl("x", 1024);
    EXPECT_EQ(cf->cf_version, 2u);
    hv_free_cffl(&cf);
}

// ---- appending a record ---------------------------------------------------

TEST_F(Cffl, AppendFirstRecordToAnEmptyList)
{
    int dfd = empty_lf();
    ASSERT_GE(dfd, 0);

    // A one-record list is the easiest way to get a record with the right layout: with no hash
    // tables, the record starts right after the header, at offset 1024.
    hvcfflimage::List src;
    src.records = {hvcfflimage::file("report.pdf", 40, 999)};
    Bytes srcimg = src.image();
    const auto *rec = reinterpret_cast<const cfs_path_t *>(&srcimg[1024]);
    ASSERT_EQ(hv_append_cffl_cfp(dfd, rec, 0), 0);

    Bytes got = to_bytes(hvtest::read_file(dir / "lf/cffl"));
    const ov_u64 reclen = 368 + 16;  // "report.pdf" and its NUL raised to 8
    ASSERT_EQ(got.size(), 1024 + reclen);
    EXPECT_EQ(get_u64(got, 56), 1024 + reclen);  // cf_size
    // The empty list had 0 here. Appending the first record has to fill in the offset, and later
    // appends leave it as it is.
    EXPECT_EQ(get_u64(got, 144), 1024u);         // cf_cfpoff
    EXPECT_EQ(get_u32(got, 16), 0u);             // folders
    EXPECT_EQ(get_u32(got, 20), 1u);             // files
    // Record fields are checked at fixed offsets from the record start: flags at 0, id at 16, size
    // at 48, record length at 56 and name at 368.
    EXPECT_EQ(get_u32(got, 1024), (uint32_t)HV_CFP_FILE);
    EXPECT_EQ(get_u64(got, 1024 + 56), reclen);
    EXPECT_EQ(get_u64(got, 1024 + 48), 999u);
    EXPECT_EQ(0, memcmp(&got[1024 + 16], rec->mp_id.id, 16));
    EXPECT_STREQ((const char *)&got[1024 + 368], "report.pdf");
    EXPECT_EQ(files_in("lf"), std::vector<std::string>{"cffl"});  // no cffl.indiff, no temp

    // A folder named by its id: 36 characters, a 408-byte record.
    hvcfflimage::List src2;
    // The last argument of the append asks for the id text as the name, so "ignored" must not
    // appear. The text is 36 characters plus a NUL, 37 bytes raised to 40, giving 368 + 40 = 408.
    src2.records = {hvcfflimage::dir("ignored", 41)};
    Bytes img2 = src2.image();
    ASSERT_EQ(hv_append_cffl_cfp(dfd, reinterpret_cast<const cfs_path_t *>(&img2[1024]), 1), 0);
    got = to_bytes(hvtest::read_file(dir / "lf/cffl"));
    ASSERT_EQ(got.size(), 1024 + reclen + 408);
    EXPECT_EQ(get_u32(got, 16), 1u);
    EXPECT_EQ(get_u64(got, 144), 1024u);
    char idtext[37];
    hv_cfs_id_tostr(&src2.records[0].id, idtext);
    EXPECT_STREQ((const char *)&got[1024 + reclen + 368], idtext);

    // Walking the result proves that the second record starts exactly where the first one's length
    // says it ends.
    Loaded ld(got);
    EXPECT_EQ(names_of(ld.cf), (std::vector<std::string>{"report.pdf", idtext}));
    close(dfd);
}

// A file renamed inside lost+found comes to the list again under its new
// name: the version is listed once, under the name given last. Another
// version of the same file keeps its own record.
TEST_F(Cffl, AppendedVersionSupersedesTheRecordOfTheSameVersion)
{
    int dfd = empty_lf();
    ASSERT_GE(dfd, 0);

    hvcfflimage::List src;
    // All three share one file id. The first two also share the version id and differ only in the
    // case of the name, while the third is given a different version id below.
    src.records = {hvcfflimage::file("data.xlsx", 40), hvcfflimage::file("DATA.XLSX", 40),
                   hvcfflimage::file("DATA.XLSX", 40)};
    src.records[2].rev = hvcfflimage::cloud_id(77);  // a newer version of the file
    Bytes img = src.image();
    std::vector<const cfs_path_t *> recs;
    {
        // The walk needs an engine buffer that is gone after this block, so each record's offset
        // is applied to img, which lives until the end of the test. The saved pointers would
        // dangle if they pointed into ld.
        Loaded ld(img);
        for (cfs_path_t *p = hv_get_first_cfp(ld.cf); p; p = hv_get_next_cfp(ld.cf, p))
            recs.push_back(
                reinterpret_cast<const cfs_path_t *>(&img[(const char *)p - (const char *)ld.cf]));
    }
    ASSERT_EQ(recs.size(), 3u);
    // Reloads the file on each call and returns the records that are not hidden together with the
    // header's file count, so a superseded record must drop out of both.
    auto visible = [&] {
        Loaded ld(to_bytes(hvtest::read_file(dir / "lf/cffl")));
        std::vector<std::string> out;
        for (cfs_path_t *p = hv_get_first_cfp(ld.cf); p; p = hv_get_next_cfp(ld.cf, p))
            if (!(p->mp_flags & HV_CFP_HIDDEN))
                out.push_back(p->mp_name);
        return std::make_pair(out, (uint32_t)ld.cf->cf_fcount);
    };

    ASSERT_EQ(hv_append_cffl_cfp(dfd, recs[0], 0), 0);
    ASSERT_EQ(hv_append_cffl_cfp(dfd, recs[1], 0), 0);  // renamed: same id, same version
    auto [names, files] = visible();
    EXPECT_EQ(names, std::vector<std::string>{"DATA.XLSX"});
    EXPECT_EQ(files, 1u);

    ASSERT_EQ(hv_append_cffl_cfp(dfd, recs[2], 0), 0);  // another version: both listed
    // Assigns to the existing bindings, since names and files were already declared by the first
    // call.
    std::tie(names, files) = visible();
    EXPECT_EQ(names, (std::vector<std::string>{"DATA.XLSX", "DATA.XLSX"}));
    EXPECT_EQ(files, 2u);
    close(dfd);
}

// The list size in the header, not the file length, decides where the record goes. The file is
// 2160 + 100 bytes long and "new" needs 376, so the result must be 2536 bytes; appending at the
// end of the file would give 2636.
TEST_F(Cffl, AppendWritesAtTheListSizeAndDropsBytesBeyondIt)
{
    hvcfflimage::List l = sample_list();
    l.flags = HV_CFFL_LOCAL;
    Bytes img = l.image();
    Bytes file = img;
    file.insert(file.end(), 100, 0xab);  // bytes past cf_size
    hvtest::write_file(dir / "cffl", to_string(file));

    hvcfflimage::List src;
    src.records = {hvcfflimage::file("new", 50)};
    Bytes s = src.image();
    ASSERT_EQ(hv_append_cffl_cfp(mdfd, reinterpret_cast<const cfs_path_t *>(&s[1024]), 0), 0);

    Bytes got = to_bytes(hvtest::read_file(dir / "cffl"));
    ASSERT_EQ(got.size(), img.size() + 376);
    // The comparison starts at byte 64 because an append rewrites counts and the list size, which
    // lie below it. Everything from there to the old end must be untouched.
    EXPECT_TRUE(std::equal(img.begin() + 64, img.end(), got.begin() + 64));
    EXPECT_EQ(get_u64(got, 56), img.size() + 376);
    EXPECT_EQ(get_u32(got, 20), 3u);
    EXPECT_EQ(get_u64(got, 144), 1024u);  // kept: the list had records
    Loaded ld(got);
    EXPECT_EQ(names_of(ld.cf), (std::vector<std::string>{"Sub", "Report", "notes.txt", "new"}));
}

// An append either completes or changes nothing. A folder without a list gives ENOENT and a list
// cut short gives EIO, and in the second case the file is compared byte for byte afterwards.
TEST_F(Cffl, AppendFailuresLeaveTheListAlone)
{
    hvcfflimage::List src;
    src.records = {hvcfflimage::file("x", 50)};
    Bytes s = src.image();
    const auto *rec = reinterpret_cast<const cfs_path_t *>(&s[1024]);

    EXPECT_EQ(hv_append_cffl_cfp(mdfd, rec, 0), ENOENT);
    EXPECT_TRUE(log.has("lost+found subtree has a directory without CFFL."));

    // A list shorter than its header says cannot be extended.
    Bytes img = sample_list().image();
    // The header still claims 2160 bytes while 2150 remain, so the engine cannot take the old
    // records over in full.
    img.resize(img.size() - 10);
    hvtest::write_file(dir / "cffl", to_string(img));
    EXPECT_EQ(hv_append_cffl_cfp(mdfd, rec, 0), EIO);
    EXPECT_TRUE(log.has("Cannot read cffl header at lost+found or its descendant"));
    EXPECT_EQ(to_bytes(hvtest::read_file(dir / "cffl")), img);
}

// ---- reading --------------------------------------------------------------

TEST_F(Cffl, ReadsWholeAndHeaderOnly)
{
    fs::create_directories(dir / "a/b");
    Bytes img = sample_list().image();
    hvtest::write_file(dir / "a/b/cffl", to_string(img));
    hvcfflimage::List root;
    root.name = "/";
    root.fid = hvcfflimage::cloud_id(3);
    hvtest::write_file(dir / "cffl", to_string(root.image()));

    cfs_cffl_t *cf = nullptr;
    ASSERT_EQ(hv_get_cffl_from_disk(mdfd, "/a/b", &cf, "cffl"), 0);
    ASSERT_NE(cf, nullptr);
    EXPECT_EQ((uintptr_t)cf % 4096, 0u);
    // Compares just the image's own length, since the buffer behind it may be longer.
    EXPECT_EQ(0, memcmp(cf, img.data(), img.size()));
    EXPECT_EQ(names_of(cf), (std::vector<std::string>{"Sub", "Report", "notes.txt"}));
    hv_free_cffl(&cf);

    // The root's list is "cffl" in the store root: 1024 bytes, no records.
    ASSERT_EQ(hv_get_cffl_from_disk(mdfd, "/", &cf, "cffl"), 0);
    EXPECT_EQ(cf->cf_size, 1024u);
    EXPECT_EQ(hv_get_first_cfp(cf), nullptr);
    hv_free_cffl(&cf);

    int fd = open((dir / "a/b/cffl").c_str(), O_RDONLY);
    // The last argument 0 asks for the header alone. The buffer then holds no records even though
    // cf_size gives the full 2160 bytes, so a list read this way must not be walked.
    cf = hv_fread_cffl(fd, 512, 0);
    close(fd);
    ASSERT_NE(cf, nullptr);
    EXPECT_EQ(cf->cf_size, img.size());  // still the whole file's size
    EXPECT_STREQ(cf->cfh_name, "Projects");
    hv_free_cffl(&cf);

    // No such file: ENOENT, nothing logged.
    std::string before = log.text();
    // A missing file is an ordinary answer for this call, so it must stay silent; the listing call
    // further down does log the same error.
    EXPECT_EQ(hv_get_cffl_from_disk(mdfd, "/a", &cf, "cffl.indiff"), ENOENT);
    EXPECT_EQ(cf, nullptr);
    EXPECT_EQ(log.text(), before);

    // A successful listing sets bit 0x01 and keeps bits already there, so 0x10 becomes 0x11. A
    // failed one leaves the flags alone.
    int flags = 0x10;
    ASSERT_EQ(hv_list_cffl_from_disk(mdfd, "/a/b", &cf, &flags), 0);
    EXPECT_EQ(flags, 0x11);
    hv_free_cffl(&cf);
    flags = 0;
    EXPECT_EQ(hv_list_cffl_from_disk(mdfd, "/nope", &cf, &flags), ENOENT);
    EXPECT_EQ(flags, 0);
    EXPECT_TRUE(log.has("Could not read cffl from disk for /nope"));
}

// The header block is read first and then the number of bytes it claims. Running out of data in
// either stage gives EIO and a null list, each with its own message.
TEST_F(Cffl, ShortFilesFailTheReadWithAnError)
{
    struct Case {
        const char *what;
        size_t keep;     // bytes of the file kept
        ov_u64 cf_size;  // written into the header
        const char *message;
    } cases[] = {
        {"header says 4096, file holds 2048", 2048, 4096, "error reading 4096 bytes cffl from fd"},
        {"file shorter than a header block", 100, 1024, "error reading cffl header from fd"},
        {"empty file", 0, 1024, "error reading cffl header from fd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hvcfflimage::List l;
        l.fid = hvcfflimage::cloud_id(1);
        // Overrides the size the writer would compute, so the header can claim more than the file
        // holds.
        l.size = c.cf_size;
        Bytes img = l.image();
        img.resize(c.keep, 0);
        hvtest::write_file(dir / "cffl", to_string(img));
        // Starts as a junk non-null pointer, so the null check after the call proves that the
        // failure path resets the caller's pointer.
        cfs_cffl_t *cf = (cfs_cffl_t *)1;
        EXPECT_EQ(hv_get_cffl_from_disk(mdfd, "/", &cf, "cffl"), EIO);
        EXPECT_EQ(cf, nullptr);
        EXPECT_TRUE(log.has(c.message)) << log.text();
    }
}

TEST_F(Cffl, ReadAndWriteAreTimedIntoTheThreadContext)
{
    hvtest::write_file(dir / "cffl", to_string(sample_list().image()));
    cfs_cffl_t *cf = nullptr;
    // Without a context nothing is counted, and nothing breaks.
    ASSERT_EQ(hv_get_cffl_from_disk(mdfd, "/", &cf, "cffl"), 0);
    hv_free_cffl(&cf);

    hv_init_api_lctx("TEST", HV_CTX_API);
    hv_ls_prof_t &prof = hv_api_gctx->ctx_prof.hvp_ls;
    ASSERT_EQ(hv_get_cffl_from_disk(mdfd, "/", &cf, "cffl"), 0);
    hv_free_cffl(&cf);
    EXPECT_EQ(hv_get_cffl_from_disk(mdfd, "/x", &cf, "cffl"), ENOENT);
    // The failed read of "/x" is counted too, which makes two. This has to be checked before the
    // next read adds a third.
    EXPECT_EQ(prof.lsp_read_cffl.pr_count, 2u);
    ASSERT_EQ(hv_get_cffl_from_disk(mdfd, "/", &cf, "cffl"), 0);
    ASSERT_EQ(hv_write_cffl_at(cf, mdfd, nullptr, "copy", hv_cffl_oflags(cf)), 0);
    EXPECT_EQ(prof.lsp_fsync_cffl.pr_count, 1u);
    hv_free_cffl(&cf);
}

// ---- walking: the first record and corruption ------------------------------

TEST_F(Cffl, FirstRecordOffsetRule)
{
    // The stored offset is used only from version 3 on, and there 0 stands for 1024. It is also
    // ignored for the lost+found root, which is recognised by three things together: that exact
    // name, a local id, and no local flag. Each of the last three rows breaks one of these
    // conditions and gets the stored 2000.
    struct Case {
        const char *what;
        ov_u64 version;
        const char *name;
        bool local_id, local_flag;
        ov_u64 cfpoff;
        ov_u64 first;
    } cases[] = {
        {"v1 ignores cf_cfpoff", 1, "f", false, false, 2000, 1024},
        {"v2 ignores cf_cfpoff", 2, "f", false, false, 2000, 1024},
        {"v3 zero means 1024", 3, "f", false, false, 0, 1024},
        {"v3 uses cf_cfpoff", 3, "f", false, false, 2000, 2000},
        {"lost+found root", 3, "lost+found", true, false, 2000, 1024},
        {"lost+found with a cloud id", 3, "lost+found", false, false, 2000, 2000},
        {"local lost+found", 3, "lost+found", true, true, 2000, 2000},
        {"another name with a local id", 3, "lost+found2", true, false, 2000, 2000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hvcfflimage::List l;
        l.version = c.version;
        l.name = c.name;
        l.fid = c.local_id ? hvcfflimage::local_id(9) : hvcfflimage::cloud_id(9);
        l.flags = c.local_flag ? HV_CFFL_LOCAL : 0;
        l.cfpoff = c.cfpoff;
        l.records = {hvcfflimage::file("a", 1)};
        Loaded ld(l.image());
        EXPECT_EQ(hv_cffl_first_off(ld.cf), c.first);
        // Records are walked only where the offset comes out as 1024; the other rows check the
        // computed offset alone.
        if (c.first == 1024) {
            EXPECT_EQ(names_of(ld.cf), std::vector<std::string>{"a"});
        }
    }
}

// Two tables of three 48-byte entries sit between the header and the records. The second starts at
// 1024 + 144 = 1168 and the records at 1024 + 288 = 1312, so a walk that assumed 1024 would take
// table entries for records.
TEST_F(Cffl, HashTablesAreStepped)
{
    hvcfflimage::List l = sample_list();
    l.hash_tables = true;
    Bytes img = l.image();
    EXPECT_EQ(get_u64(img, 136), 1024u + 3 * 48);
    EXPECT_EQ(get_u64(img, 144), 1024u + 6 * 48);
    Loaded ld(img);
    EXPECT_EQ(names_of(ld.cf), (std::vector<std::string>{"Sub", "Report", "notes.txt"}));
    EXPECT_TRUE(hv_validate_cffl(ld.cf));
}

// Byte changes to the sample list, each of which must stop a walk.
struct Damage {
    const char *what;
    // Edits a fresh copy of the sample image in place. As a plain function pointer it accepts only
    // lambdas that capture nothing, so the offsets come from the constants below.
    void (*apply)(Bytes &);
    const char *death;  // what the process says when it stops
};

// Stores the value low byte first, as the header and record fields are laid out. There is no range
// check: off + 8 must not exceed the size of the image.
void set64(Bytes &b, size_t off, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        b[off + i] = (uint8_t)(v >> (8 * i));
}

// Where the first record starts and, after the 376 bytes of "Sub", the second. Adding 56 reaches a
// record's length field; in the header, 0 is the version, 56 the list size and 144 the
// first-record offset.
const ov_u64 kFirst = 1024;
const ov_u64 kSecond = 1024 + 376;  // "Sub" is a 376-byte record

// Each row breaks one rule. A length must cover the 368 fixed bytes and at least a terminated
// name, and must fit in what is left of the list. Adding offset and length is not enough to test
// that: 1400 + (2^64 - 101) wraps round to 1299, which looks as if it lay inside a 2160-byte list.
const Damage kDamage[] = {
    {"version 0", [](Bytes &b) { set64(b, 0, 0); }, "Assertion failed"},
    {"version 4", [](Bytes &b) { set64(b, 0, 4); }, "Assertion failed"},
    {"record beyond cf_size", [](Bytes &b) { set64(b, kSecond + 56, 4096); },
     "corrupt cffl for folder Projects:.*current entry:Report"},
    {"cf_size below the header block", [](Bytes &b) { set64(b, 56, 512); },
     "corrupt cffl for folder Projects"},
    {"record length 368", [](Bytes &b) { set64(b, kFirst + 56, 368); }, "corrupt cffl for folder"},
    {"record length 0", [](Bytes &b) { set64(b, kSecond + 56, 0); }, "corrupt cffl for folder"},
    {"fixed part crosses cf_size", [](Bytes &b) { set64(b, 56, kFirst + 100); },
     "corrupt cffl for folder"},
    {"first record inside the header", [](Bytes &b) { set64(b, 144, 512); },
     "corrupt cffl for folder"},
    {"first record beyond cf_size", [](Bytes &b) { set64(b, 144, 1 << 20); },
     "corrupt cffl for folder"},
    // Lengths and offsets that would carry an address past the end of memory
    // are caught as numbers, before any address is formed from them.
    {"record length near 2^64", [](Bytes &b) { set64(b, kSecond + 56, ~0ull - 100); },
     "corrupt cffl for folder Projects:.*current entry:Report"},
    {"record length 2^63", [](Bytes &b) { set64(b, kFirst + 56, 1ull << 63); },
     "corrupt cffl for folder Projects:.*current entry:Sub"},
    {"first record offset near 2^64", [](Bytes &b) { set64(b, 144, ~0ull - 500); },
     "corrupt cffl for folder Projects"},
    {"name without its terminator",
     [](Bytes &b) {
         // The last record's name fills it to the end of the list.
         size_t last = b.size() - 384;  // "notes.txt"
         // The last record starts at 2160 - 384 = 1776 and its name at 2144, so these 16 bytes
         // fill it exactly to the end of the list and leave no NUL for a string read to stop at.
         memset(&b[last + 368], 'z', 16);
     },
     "corrupt cffl for folder"},
};

using CfflDeathTest = Cffl;

// Runs each kind of damage through the check, a plain walk and a name search. The check must
// return EINVAL and a reason, and the other two must end the process with the same message, so
// that the check can be used to decide whether a walk may start.
TEST_F(CfflDeathTest, CorruptListsStopTheWalkAndFailTheCheck)
{
    const Bytes good = sample_list().image();
    {
        Loaded ld(good);
        // Starts as a non-null text so that the later null check shows a passing list clears the
        // reason.
        const char *why = "unset";
        EXPECT_EQ(hv_cffl_check(ld.cf, good.size(), &why), 0);
        EXPECT_EQ(why, nullptr);
    }
    for (const Damage &d : kDamage) {
        SCOPED_TRACE(d.what);
        Bytes b = good;
        d.apply(b);
        Loaded ld(b);
        const char *why = nullptr;
        EXPECT_EQ(hv_cffl_check(ld.cf, b.size() < 1024 ? 1024 : b.size(), &why), EINVAL);
        EXPECT_NE(why, nullptr);
        // The statement runs in a child process. Redirecting the log there lets the death matcher
        // see the message on stderr, and the parent's log capture is not disturbed.
        EXPECT_DEATH(
            {
                ov_logfp = stderr;
                walk_all(ld.cf);
            },
            d.death);
        // A name that matches nothing keeps the search from returning early on a good record ahead
        // of the damaged one.
        EXPECT_DEATH(
            {
                ov_logfp = stderr;
                hv_cffl_find_byname(ld.cf, "no such name", 1);
            },
            d.death);
    }
    // A list larger than its buffer fails the check only.
    Loaded ld(good);
    // The list itself is intact, but its 2160 bytes do not fit the stated 2159. The walk is given
    // no buffer size and so has no means of noticing this.
    EXPECT_EQ(hv_cffl_check(ld.cf, good.size() - 1, nullptr), EINVAL);
    EXPECT_EQ(hv_cffl_check(nullptr, 4096, nullptr), EINVAL);
}

TEST_F(Cffl, CorruptListFileIsReadThenStopsTheWalk)
{
    // Reading does not judge the contents. A claimed size of 700 is below the header block, yet
    // the read succeeds with a full block in the buffer, and it is the check or the walk that
    // turns the list down.
    Bytes b = sample_list().image();
    set64(b, 56, 700);  // cf_size below the header block, file is longer
    hvtest::write_file(dir / "cffl", to_string(b));
    cfs_cffl_t *cf = nullptr;
    ASSERT_EQ(hv_get_cffl_from_disk(mdfd, "/", &cf, "cffl"), 0);
    EXPECT_EQ(hv_cffl_check(cf, 1024, nullptr), EINVAL);
    EXPECT_DEATH(
        {
            ov_logfp = stderr;
            walk_all(cf);
        },
        "corrupt cffl for folder");
    hv_free_cffl(&cf);
}

// ---- searching --------------------------------------------------------------

TEST_F(Cffl, FindByNameAndById)
{
    hvcfflimage::List l = sample_list();
    // The hidden "dup" is stored ahead of the live one, so a search that ignored the flag would
    // return id 60 and not 61.
    hvcfflimage::Record hidden = hvcfflimage::file("dup", 60);
    hidden.flags |= HV_CFP_HIDDEN;
    hvcfflimage::Record live = hvcfflimage::file("dup", 61);
    hvcfflimage::Record upper = hvcfflimage::dir("\xc3\x84rger", 62);  // "Ärger"
    hvcfflimage::Record hidden_id = hvcfflimage::file("other", 30);    // same id as notes.txt
    hidden_id.flags |= HV_CFP_HIDDEN;
    // Placed at the very front so that a search by id meets this hidden record before the live
    // "notes.txt" with the same id.
    l.records.insert(l.records.begin(), hidden_id);
    l.records.push_back(hidden);
    l.records.push_back(live);
    l.records.push_back(upper);
    Loaded ld(l.image());
    const cfs_cffl_t *cf = ld.cf;

    // With canonical 0 the bytes must be equal; with 1 case is ignored, also outside ASCII, so the
    // bytes c3 a4 find c3 84. The whole name has to match, which is why "Repor" finds nothing, and
    // a name held only by a hidden record counts as absent.
    struct Case {
        const char *name;
        int canonical;
        const char *found;  // null: none
    } cases[] = {
        {"Report", 0, "Report"},      {"report", 1, "Report"}, {"report", 0, nullptr},
        {"REPORT", 1, "Report"},      {"dup", 0, "dup"},       {"\xc3\xa4rger", 1, "\xc3\x84rger"},
        {"\xc3\xa4rger", 0, nullptr}, {"other", 0, nullptr},   {"Repor", 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.canonical ? " canonical" : " exact"));
        cfs_path_t *p = hv_cffl_find_byname(cf, c.name, c.canonical);
        if (!c.found) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->mp_name, c.found);
        EXPECT_FALSE(p->mp_flags & HV_CFP_HIDDEN);
    }
    EXPECT_EQ(0, memcmp(hv_cffl_find_byname(cf, "dup", 0)->mp_id.id, live.id.id, 16));
    EXPECT_EQ(hv_cffl_find_byname(nullptr, "dup", 1), nullptr);

    // By id: the hidden record with notes.txt's id is passed over.
    cfs_id_t id = hvcfflimage::cloud_id(30);
    ASSERT_NE(hv_cffl_find_byid(cf, &id), nullptr);
    EXPECT_STREQ(hv_cffl_find_byid(cf, &id)->mp_name, "notes.txt");
    // The null id is not a wildcard: it finds nothing in this list, where no live record has a
    // null id.
    cfs_id_t absent = hvcfflimage::cloud_id(99), null_id{};
    EXPECT_EQ(hv_cffl_find_byid(cf, &absent), nullptr);
    EXPECT_EQ(hv_cffl_find_byid(cf, &null_id), nullptr);
    EXPECT_EQ(hv_cffl_find_byid(nullptr, &id), nullptr);

    // A null id matches the first live record whose id is null.
    hvcfflimage::List n;
    n.records = {hvcfflimage::file("a", 1), hvcfflimage::file("nullid", 2)};
    n.records[1].id = cfs_id_t{};
    Loaded nl(n.image());
    ASSERT_NE(hv_cffl_find_byid(nl.cf, &null_id), nullptr);
    EXPECT_STREQ(hv_cffl_find_byid(nl.cf, &null_id)->mp_name, "nullid");
}

// ---- records built by the engine ---------------------------------------------

TEST_F(Cffl, CloneSizesAndCutsNames)
{
    const std::string e = "\xc3\xa9";
    // One single-byte character followed by two-byte ones makes every pair start at an odd offset.
    // Keeping 244 bytes would split the pair at 243 and 244, so the clone has to stop at 243.
    std::string split_at_244 = "a";
    while (split_at_244.size() < 301)
        split_at_244 += e;  // a two-byte character occupies bytes 243 and 244
    // A record holds up to 244 name bytes. Its length is 368 plus the name and NUL raised to a
    // multiple of 8: 7 letters need 8 bytes and give 376, 8 letters need 9 and give 384, and 244
    // letters need 245, raised to 248, and give 616.
    struct Case {
        std::string name;
        int byid;
        ov_u64 reclen;
        std::string stored;  // empty: the id text
    } cases[] = {
        {"x", 0, 376, "x"},
        {std::string(7, 'n'), 0, 376, std::string(7, 'n')},
        {std::string(8, 'n'), 0, 384, std::string(8, 'n')},
        {std::string(244, 'n'), 0, 616, std::string(244, 'n')},
        {std::string(300, 'n'), 0, 616, std::string(244, 'n')},
        {split_at_244, 0, 616, split_at_244.substr(0, 243)},
        {"named by id", 1, 408, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.size());
        // The source record is a heap block of the same layout.
        std::vector<uint8_t> src(368 + c.name.size() + 1, 0);
        auto *s = reinterpret_cast<cfs_path_t *>(src.data());
        s->mp_flags = HV_CFP_FILE;
        s->mp_size = 77;
        s->mp_id = hvcfflimage::cloud_id(5);
        s->mp_rev = hvcfflimage::cloud_id(6);
        memcpy(s->mp_lastuser, "someone", 8);
        memcpy(src.data() + 368, c.name.c_str(), c.name.size() + 1);

        cfs_path_t *cl = hv_cfp_clone(s, c.byid);
        ASSERT_NE(cl, nullptr);
        EXPECT_EQ(cl->mp_reclen, c.reclen);
        // The length helper is passed the uncut name size, so it has to apply the same limit: 300
        // must give 616 just as 244 does.
        EXPECT_EQ(c.reclen, hv_cfp_reclen(c.byid ? 36 : c.name.size()));
        char idtext[37];
        EXPECT_EQ(std::string(cl->mp_name),
                  c.stored.empty() ? std::string(hv_cfs_id_tostr(&s->mp_id, idtext)) : c.stored);
        // The length field at bytes 56 to 63 is left out of both comparisons, because the source
        // has 0 there and the clone gets its own value. All other fixed bytes must be carried
        // over.
        EXPECT_EQ(0, memcmp(cl, s, 56));  // the fixed part up to mp_reclen
        EXPECT_EQ(0, memcmp((char *)cl + 64, (char *)s + 64, 368 - 64));
        hv_validate_cfp(cl);
        // The clone is a separate allocation that belongs to the caller.
        ov_free(cl);
    }
}

// The request context's type decides where the owner comes from: the client fields for an API
// request, the uid and user name for a file-system request. Other types, shown here by the pool
// type, fail an assertion.
TEST_F(Cffl, OwnerInformationFromTheRequestContext)
{
    hv_api_ctx_t c{};
    cfs_path_t rec{};
    c.ctx_type = HV_CTX_API;
    c.ctx_client.cl_userid = 0x1234567890ULL;
    memset(c.ctx_client.cl_username, 'u', sizeof(c.ctx_client.cl_username));  // unterminated
    hv_cfp_fill_owner_info_ctx(&rec, &c);
    // The record keeps only the low 32 bits of the user id, so 0x1234567890 becomes 0x34567890.
    // The user name has no NUL in its source array, so the copy has to stop at 63 characters and
    // add one.
    EXPECT_EQ(rec.mp_uid, 0x34567890u);
    EXPECT_EQ(std::string(rec.mp_username), std::string(63, 'u'));

    hv_api_ctx_t v{};
    v.ctx_type = HV_CTX_VFS;
    v.ctx_vfs.vfsct_uid = 501;
    v.ctx_vfs.vfsct_user = "smbuser";
    hv_cfp_fill_owner_info_ctx(&rec, &v);
    EXPECT_EQ(rec.mp_uid, 501u);
    EXPECT_STREQ(rec.mp_username, "smbuser");

    hv_api_ctx_t other{};
    other.ctx_type = HV_CTX_TPOOL;
    EXPECT_DEATH(hv_cfp_fill_owner_info_ctx(&rec, &other), "Assertion failed");
}

// ---- writing ----------------------------------------------------------------

TEST_F(Cffl, WriteNamesTheFileThreeWays)
{
    fs::create_directories(dir / "stage/sub");
    cfs_cffl_t *cf = hv_alloc_cffl("n", 1024);
    cf->cf_fid = hvcfflimage::cloud_id(1);
    int sfd = open((dir / "stage").c_str(), O_RDONLY | O_DIRECTORY);
    // With both given, path is a folder below the descriptor. With a null path the file goes
    // straight into the descriptor's folder, and with a null file name path itself ends in the
    // file to write. Giving neither is EINVAL, as checked below.
    struct Case {
        const char *path, *fname, *result;
    } cases[] = {
        {"sub", "cffl", "stage/sub/cffl"},
        {nullptr, "cffl.x.1", "stage/cffl.x.1"},
        {"staged.1", nullptr, "stage/staged.1"},
        {"sub/staged.2", nullptr, "stage/sub/staged.2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(hv_write_cffl_at(cf, sfd, c.path, c.fname, hv_cffl_oflags(cf)), 0);
        EXPECT_EQ(hvtest::read_file(dir / c.result).size(), 1024u);
    }
    EXPECT_EQ(files_in("stage/sub"), (std::vector<std::string>{"cffl", "staged.2"}));

    // The two failures happen at different stages and have separate messages: a missing folder
    // fails when it is opened, a bad descriptor when the file is created.
    EXPECT_EQ(hv_write_cffl_at(cf, sfd, "missing", "cffl", 0), ENOENT);
    EXPECT_TRUE(log.has("cannot openat folder missing for writing cffl"));
    EXPECT_EQ(hv_write_cffl_at(cf, -1, nullptr, "cffl", 0), EBADF);
    EXPECT_TRUE(log.has("cannot create cffl cffl"));
    EXPECT_EQ(hv_write_cffl_at(cf, sfd, nullptr, nullptr, 0), EINVAL);
    close(sfd);
    hv_free_cffl(&cf);
}

// O_SYNC is left out only when the buffer's address is a multiple of a known sector size. A buffer
// shifted by 8 bytes, or a sector size of 0, brings it back.
TEST_F(Cffl, OpenFlagsFollowTheBufferAlignment)
{
    cfs_cffl_t *aligned = hv_alloc_cffl("a", 1024);
    EXPECT_EQ(hv_cffl_oflags(aligned), O_CREAT | O_TRUNC | O_RDWR);
    auto *unaligned = reinterpret_cast<cfs_cffl_t *>(reinterpret_cast<char *>(aligned) + 8);
    EXPECT_EQ(hv_cffl_oflags(unaligned), O_CREAT | O_TRUNC | O_RDWR | O_SYNC);
    ctx->hvt_sectsz = 0;  // command-line mode: no sector size known
    EXPECT_EQ(hv_cffl_oflags(aligned), O_CREAT | O_TRUNC | O_RDWR | O_SYNC);
    // Released through the pointer that was allocated; the shifted one is only an address inside
    // the same block.
    hv_free_cffl(&aligned);
}

// ---- crash safety -------------------------------------------------------------

const ov_durable_step kSteps[] = {OV_DURABLE_CREATED, OV_DURABLE_PARTLY_WRITTEN,
                                  OV_DURABLE_WRITTEN, OV_DURABLE_SYNCED,
                                  OV_DURABLE_RENAMED, OV_DURABLE_DIRSYNCED};

// Stops a list replacement after each step, once for a plain write and once for an append, and
// inspects the folder as a restart would find it. The rename is the dividing line: before it the
// old list is intact, from it on the new one is complete.
TEST_F(Cffl, AStoppedReplacementLeavesTheOldListOrTheNewWhole)
{
    fs::create_directory(dir / "f");
    const Bytes old_list = sample_list().image();
    hvcfflimage::List nl = sample_list();
    nl.records.push_back(hvcfflimage::file("added", 70));
    const Bytes new_list = nl.image();
    Loaded newcf(new_list);

    hvcfflimage::List src;
    src.records = {hvcfflimage::file("appended", 80)};
    const Bytes rec = src.image();

    for (bool append : {false, true}) {
        for (ov_durable_step step : kSteps) {
            SCOPED_TRACE(std::string(append ? "append" : "write") + " step " +
                         std::to_string(step));
            // Stopped runs leave a temporary file behind, which would otherwise be counted among
            // the strays of the next step.
            for (auto &e : fs::directory_iterator(dir / "f"))
                fs::remove(e.path());
            hvtest::write_file(dir / "f/cffl", to_string(old_list));
            int dfd = open((dir / "f").c_str(), O_RDONLY | O_DIRECTORY);
            ov_crash_arm(ov_durable_crash_point(step), EIO);
            int rc =
                append
                    ? hv_append_cffl_cfp(dfd, reinterpret_cast<const cfs_path_t *>(&rec[1024]), 0)
                    : hv_write_cffl_at(newcf.cf, dfd, nullptr, "cffl", O_RDWR | O_CREAT | O_SYNC);
            // Disarmed before anything else is done, because the replacement at the end of the
            // loop has to run to completion.
            ov_fault_reset();
            // The error is returned even when the rename has already happened, so a caller cannot
            // conclude from EIO that the old list is still in place.
            EXPECT_EQ(rc, EIO);

            // What a restart would find: a whole list, old or new.
            ASSERT_TRUE(fs::exists(dir / "f/cffl"));
            Bytes got = to_bytes(hvtest::read_file(dir / "f/cffl"));
            // Relies on the step constants being numbered in the order in which the steps happen.
            const bool renamed = step >= OV_DURABLE_RENAMED;
            if (!renamed) {
                EXPECT_EQ(got, old_list);
            } else if (!append) {
                EXPECT_EQ(got, new_list);
            } else {
                // For an append there is no prepared image to compare with, so the result is
                // checked by its structure, its last name and its growth: 8 letters and a NUL
                // raised to 16, plus 368, is 384 bytes.
                Loaded ld(got);
                EXPECT_EQ(hv_cffl_check(ld.cf, got.size(), nullptr), 0);
                EXPECT_EQ(names_of(ld.cf).back(), "appended");
                EXPECT_EQ(got.size(), old_list.size() + 384);  // "appended"
            }
            // A temporary file left behind carries the one prefix the
            // start-up walk removes; nothing else lies beside the list.
            size_t strays = 0;
            for (const std::string &n : files_in("f")) {
                if (n == "cffl")
                    continue;
                strays++;
                EXPECT_EQ(n.rfind(HV_CFFL_TMP_PREFIX, 0), 0u) << n;
            }
            // Before the rename the temporary file is still there under its own name. The rename
            // turns it into the list, so from then on nothing is left over.
            EXPECT_EQ(strays, renamed ? 0u : 1u);
            // And the next replacement goes through.
            EXPECT_EQ(hv_write_cffl_at(newcf.cf, dfd, nullptr, "cffl", 0), 0);
            EXPECT_EQ(to_bytes(hvtest::read_file(dir / "f/cffl")), new_list);
            close(dfd);
        }
    }
}

// ---- validation ---------------------------------------------------------------

TEST_F(CfflDeathTest, ValidatorNamesTheBrokenRule)
{
    // Each row changes one valid list, and the expected text is part of the assertion that fails,
    // so renaming a variable in the validator means updating these strings. They are regular
    // expressions, hence the escaped bars.
    struct Case {
        const char *what;
        void (*apply)(hvcfflimage::List &);
        const char *death;  // null: the list passes
    } cases[] = {
        {"a well-formed cloud list", [](hvcfflimage::List &) {}, nullptr},
        {"a new local list",
         [](hvcfflimage::List &l) {
             // A list made locally has no cloud times yet, so all three may stay unset when the
             // local flag is present.
             l.flags = HV_CFFL_LOCAL;
             l.btime = l.rtime = l.cmtime = {};
             l.records.clear();
         },
         nullptr},
        {"old creation time",
         [](hvcfflimage::List &l) {
             l.btime = {1000, 0};
         },
         "btime_ok"},
        {"old refresh time",
         [](hvcfflimage::List &l) {
             // The limit differs by field: 1500000000 is too old for a refresh or access time,
             // while the sample's creation time of 1300000000 passes.
             l.rtime = {1500000000, 0};
         },
         "rtime_ok"},
        {"old access time",
         [](hvcfflimage::List &l) {
             l.atime = {1500000000, 0};
         },
         "atime_ok"},
        {"null folder id", [](hvcfflimage::List &l) { l.fid = cfs_id_t{}; }, "cf_fid"},
        {"slash in the name", [](hvcfflimage::List &l) { l.name = "a/b"; }, "name_ok"},
        {"empty name", [](hvcfflimage::List &l) { l.name = ""; }, "name_ok"},
        {"version above the engine's", [](hvcfflimage::List &l) { l.version = 4; }, "cf_version"},
        {"records without tables", [](hvcfflimage::List &l) { l.ihtoff = 0; }, "ihtoff_ok"},
        {"wrong dir count",
         [](hvcfflimage::List &l) {
             // The sample has one folder, so a claimed count of 2 disagrees with what the
             // validator counts on its walk.
             l.dcount = 2;
             l.hash_tables = false;
             l.flags = HV_CFFL_LOCAL;
         },
         "dirs == cf->cf_dcount"},
        {"file without a version id", [](hvcfflimage::List &l) { l.records[1].rev = cfs_id_t{}; },
         "dir \\|\\| has_rev"},
        {"folder with a size", [](hvcfflimage::List &l) { l.records[0].size = 5; }, "mp_size == 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hvcfflimage::List l = sample_list();
        // Set before the row's change is applied, so that a row can switch the tables off again. A
        // cloud list with records does not pass without them.
        l.hash_tables = true;
        c.apply(l);
        Loaded ld(l.image());
        // Passing rows run in this process, so a validator that wrongly objects ends the test
        // program and does not just fail one row.
        if (!c.death)
            EXPECT_TRUE(hv_validate_cffl(ld.cf));
        else
            EXPECT_DEATH(hv_validate_cffl(ld.cf), c.death);
    }

    hvtest::write_file(dir / "cffl", "x");
    // One name means a link count of 1. The hard link made next raises it to 2, above the expected
    // limit, and a missing file fails earlier, when its status is fetched.
    hv_validate_cffl_links(mdfd, "cffl", 1);
    ASSERT_EQ(link((dir / "cffl").c_str(), (dir / "cffl2").c_str()), 0);
    EXPECT_DEATH(hv_validate_cffl_links(mdfd, "cffl", 1), "st_nlink <= expected");
    EXPECT_DEATH(hv_validate_cffl_links(mdfd, "none", 1), "rc == 0");
}

// The three cloud times and their two exceptions: all three unset, or an
// unset creation time on a local list or one named lost+found. Both exceptions
// are decided by the creation time for all three.
TEST_F(CfflDeathTest, HeaderTimesAndTheirExceptions)
{
    const hvcfflimage::Time good_b = {1300000000, 0}, good_r = {1700000000, 0},
                            good_c = {1600000000, 0}, old = {1000, 0}, none = {};
    // The columns are the local flag, the list name, then creation, refresh and modification time.
    // When several times are wrong, the creation time is the one reported, as in the row with both
    // it and the refresh time unset.
    struct Case {
        const char *what;
        bool local;
        const char *name;
        hvcfflimage::Time b, r, c;
        const char *death;  // null: the header passes
    } cases[] = {
        {"cloud, all set", false, "Projects", good_b, good_r, good_c, nullptr},
        {"cloud, all unset", false, "Projects", none, none, none, nullptr},
        {"local, all unset", true, "Projects", none, none, none, nullptr},
        {"local, no creation time, old refresh", true, "Projects", none, old, good_c, nullptr},
        {"local, no creation time, old modification", true, "Projects", none, good_r, old, nullptr},
        {"local, no creation time, old others", true, "Projects", none, old, old, nullptr},
        {"lost+found, no creation time, old others", false, "lost+found", none, old, old, nullptr},
        {"local, no creation time, unset refresh", true, "Projects", none, none, good_c, nullptr},
        {"cloud, no creation time", false, "Projects", none, good_r, good_c, "btime_ok"},
        {"cloud, old creation time", false, "Projects", old, good_r, good_c, "btime_ok"},
        {"local, old creation time", true, "Projects", old, good_r, good_c, "btime_ok"},
        {"cloud, only the creation time unset", false, "Projects", none, none, good_c, "btime_ok"},
        // A creation time set takes the exceptions away from the others.
        {"local, old refresh", true, "Projects", good_b, old, good_c, "rtime_ok"},
        {"local, unset refresh", true, "Projects", good_b, none, good_c, "rtime_ok"},
        {"lost+found, unset refresh", false, "lost+found", good_b, none, good_c, "rtime_ok"},
        {"cloud, old refresh", false, "Projects", good_b, old, good_c, "rtime_ok"},
        {"local, old modification", true, "Projects", good_b, good_r, old, "cmtime_ok"},
        {"local, unset modification", true, "Projects", good_b, good_r, none, "cmtime_ok"},
        {"cloud, unset modification", false, "Projects", good_b, good_r, none, "cmtime_ok"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hvcfflimage::List l = sample_list();
        l.hash_tables = true;
        l.flags = c.local ? HV_CFFL_LOCAL : 0;
        // Local lists pass without hash tables, so these rows leave them out; cloud rows keep
        // them, or the validator would object to the missing tables and not to the times.
        if (c.local)
            l.hash_tables = false;
        l.name = c.name;
        l.btime = c.b;
        l.rtime = c.r;
        l.cmtime = c.c;
        Loaded ld(l.image());
        if (!c.death)
            EXPECT_TRUE(hv_validate_cffl(ld.cf));
        else
            EXPECT_DEATH(hv_validate_cffl(ld.cf), c.death);
    }
}

// ---- printing and name tables ---------------------------------------------------

TEST_F(Cffl, PrintsListsAndRecords)
{
    // The list printer writes its text to the log and puts only spacing on standard output, while
    // the single-record printers write to standard output. Both are captured, and each string is
    // looked for in the place it belongs.
    hvcfflimage::List l = sample_list();
    l.hash_tables = true;
    Loaded ld(l.image());
    testing::internal::CaptureStdout();
    hv_print_cffl(ld.cf, 1);
    // A null list must be accepted here.
    hv_print_cffl(nullptr, 1);
    std::string out = testing::internal::GetCapturedStdout();
    std::string text = log.text();
    // The first-record offset 1312 and the table offset 1168 follow from two tables of three
    // 48-byte entries after the 1024-byte header. In the refresh time, the part after the dot is
    // the plain nanosecond count, so 6 ns prints as ".6".
    for (const char *want :
         {"Version:3 Header-Block-Size:1024 Size:",
          "Dirs:1 Files:2 Cfp-Offset: 1312 Fht-Offset 1168", "Name:Projects Fid: ", "Etag: etag-1",
          "Last Refresh time: 1700000000.6 (", "State: cloud", "Permission: Viewer/RDONLY",
          "count  hashval   next prev cfp_offset", "FID/GID", "Uploaded By", "notes.txt",
          "Checksum:1-1-4194304-", "DIR"}) {
        EXPECT_NE(text.find(want), std::string::npos) << want;
    }
    EXPECT_NE(out.find("\n\n"), std::string::npos);  // the gap between the tables

    testing::internal::CaptureStdout();
    hv_print_cffl_finfo(ld.cf, "Report");
    hv_print_cffl_finfo(ld.cf, "report");  // exact names only: nothing
    hv_print_cffl_ffinfo(ld.cf, "Sub", 1, 1, 1);
    // The first switch controls the id column: with 0 the line goes from "FILE" straight to the
    // version id, while the call for "Sub" with 1 shows the id.
    hv_print_cffl_ffinfo(ld.cf, "Report", 0, 1, 1);
    out = testing::internal::GetCapturedStdout();
    char id[37], rev[37];
    hv_cfs_id_tostr(&l.records[1].id, id);
    hv_cfs_id_tostr(&l.records[1].rev, rev);
    EXPECT_NE(out.find(std::string(id) + " " + rev + " FILE     1234 0001         uploader "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Cfp Version: 0x0 Cfp perms = 0x0\nChecksum:1-1-4194304-"),
              std::string::npos);
    hv_cfs_id_tostr(&l.records[0].id, id);
    EXPECT_NE(out.find("  DIR " + std::string(id) + " \n"), std::string::npos) << out;
    EXPECT_NE(out.find(" FILE " + std::string(rev) + "    1234 Checksum:1-1-4194304-"),
              std::string::npos)
        << out;
    // Lower-case "report" was asked for and not found, so it must not be echoed anywhere in the
    // output.
    EXPECT_EQ(out.find("report"), std::string::npos);
}

// These helpers work on their arguments alone, so the test does without the fixture and runs with
// no engine context.
TEST(CfflNames, PermissionsPinsAndSkips)
{
    const char *perms[] = {"Invalid",     "Owner/Modify", "Full/RWD", "Editor/RW", "Viewer/RDONLY",
                           "Viewer Only", "Nav",          "None",     "Invalid"};
    // The index is the permission value. 0 is invalid, 1 to 7 have names, and 8 and the far value
    // 200 show that larger numbers fall back to "Invalid" and do not index past a table.
    for (int i = 0; i < 9; i++)
        EXPECT_STREQ(hv_print_permissions((ov_u8)i), perms[i]) << i;
    EXPECT_STREQ(hv_print_permissions(200), "Invalid");

    EXPECT_STREQ(hv_pftype2string(1), "PINNED");
    EXPECT_STREQ(hv_pftype2string(4), "PINNED");
    EXPECT_STREQ(hv_pftype2string(2), "PRE-SEEDED");
    EXPECT_STREQ(hv_pfstate2string(0), "INVALID");
    EXPECT_STREQ(hv_pfstate2string(9), "HV_PRESEEDING_IN_PROGRESS");
    EXPECT_STREQ(hv_pfstate2string(5), "HV_PRESEEDING_PARTIALLY_COMPLETED");
    EXPECT_STREQ(hv_pfstate2string(15), "HV_PRESEEDING_FAILED");

    hv_sbpflist_ent_t ents[3] = {};
    // A null current entry means the start of the array; otherwise the result is the entry right
    // after the one given. The array length is not passed, so the caller has to know where to
    // stop.
    EXPECT_EQ(hv_get_next_pfent(ents, nullptr), &ents[0]);
    EXPECT_EQ(hv_get_next_pfent(ents, &ents[1]), &ents[2]);

    // A path is skipped when the part after its last slash is exactly ".DS_Store" in any mix of
    // case. A trailing slash leaves that part empty, and a match in a parent folder does not
    // count, so both give 0.
    struct Case {
        const char *path;
        int skip;
    } cases[] = {
        {"/a/.DS_Store", 1},  {"/a/.ds_store", 1},
        {".DS_STORE", 1},     {"/x/.dS_sToRe", 1},
        {"/a/.DS_Store2", 0}, {"/a/.DS_Store/", 0},
        {"/a/x.DS_Store", 0}, {"/a/DS_Store", 0},
        {"/.DS_Store/b", 0},  {"", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hv_skip_nftw_path(c.path), c.skip) << c.path;
}

}  // namespace
