// Resume files of chunked uploads and their manager: the file's bytes, block
// selection, reading, the manager's answers, expiry on the client clock, and
// concurrent recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "hv_logcapture.h"
#include "hv_testutil.h"
#include "hvattr/chunkattr.h"
#include "hvattr/chunkmgr.h"
#include "hvclock/hvclock.h"
#include "hvlog/hvlog.h"
#include "ov_fault.h"

namespace {

using hvattr::BlockOutcome;
using hvattr::ChunkAttr;
using hvattr::ChunkManager;
using std::chrono::seconds;

const std::string kPrefix = "attr.cfs_chunked_upload";
// The keys are lower-case ids of 36 characters, the form in which the manager prints an id back,
// so the expected file name is the prefix, a dot and the key unchanged.
const std::string K = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string K2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string K3 = "c9bf9e57-1685-4c89-bafb-ff5af830be8a";
constexpr int64_t kChunk = 10485760;
// The manual clock starts at this second, so an upload created before the clock moves expires at
// kStart + 86400 = 1700086400.
constexpr int64_t kStart = 1700000000;

// Returns the 64 raw digest bytes, not their hex text. That is exactly the size of one checksum
// slot in a resume file.
std::string sha512(std::string_view text)
{
    unsigned char md[SHA512_DIGEST_LENGTH];
    SHA512(reinterpret_cast<const unsigned char *>(text.data()), text.size(), md);
    return std::string(reinterpret_cast<char *>(md), sizeof(md));
}

// Checksums are compared as hex so that a failed check prints readable text. The loop variable is
// unsigned on purpose: with a signed char a byte of 0x80 or more would shift to a negative index
// into the digits.
std::string hex(std::string_view b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// The checksum the service would report for chunk n of upload `tag`.
std::string ck(int n, std::string_view tag = "")
{
    // The tag and number make each checksum distinct, so one that lands in the wrong slot or the
    // wrong upload's file shows up in a comparison.
    return sha512(std::string(tag) + "chunk " + std::to_string(n));
}

// The span only views the string, which must outlive it. A temporary as in bytes(ck(1)) lives
// until the end of the full expression, which covers the call it is passed to, but such a span
// must not be kept in a variable.
std::span<const uint8_t> bytes(const std::string &s)
{
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

// Sorted because directory iteration has no fixed order; callers compare the result with an exact
// list.
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> out;
    for (auto &e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Overwrites n bytes at `off` with the low bytes of v, least significant first, and does not
// extend the string, which must already hold off + n bytes. For example 0x78877887 with n = 4
// becomes 87 78 87 78.
void putLE(std::string &s, size_t off, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        s[off + i] = (char)((v >> (8 * i)) & 0xFF);
}

// A resume file laid out by hand: the header fields, then `blocks` blocks
// whose slot j of block b holds ck(64 b + j + 1) when `fill`.
std::string fileBytes(uint32_t version, int64_t chunkSize, int blocks, bool fill = true)
{
    // A header of 512 bytes is followed by blocks of 4096 bytes, each with 64 slots of 64 bytes,
    // so one block gives a file of 4608 bytes. Whatever is not set below stays zero.
    std::string s(512 + 4096 * blocks, '\0');
    putLE(s, 0, 0x78877887, 4);
    putLE(s, 4, version, 4);
    putLE(s, 16, (uint64_t)chunkSize, 8);
    putLE(s, 24, (uint64_t)(kStart + 86400), 8);
    std::memcpy(&s[33], "U1", 2);
    for (int b = 0; fill && b < blocks; b++)
        for (int j = 0; j < 64; j++)
            s.replace(512 + 4096 * b + 64 * j, 64, ck(64 * b + j + 1));
    return s;
}

// Member order matters, as members are destroyed in reverse: the scoped source goes before the
// clock it points to. The faults are process-wide, so TearDown disarms them even when an ASSERT
// has left the test body early; otherwise one could strike in the next test.
struct Fixture : ::testing::Test {
    hvtest::LogCapture cap{hvlog::SetOutputFd};
    hvclock::ManualClock clock{hvclock::Clock::time_point(seconds(kStart))};
    hvclock::ScopedSource use{&clock};
    hvtest::TempDir dir;
    std::string path(const std::string &key) const { return dir / (kPrefix + "." + key); }
    void TearDown() override { ov_fault_reset(); }
};

// Raises the debug level for one scope. The destructor puts the old level back, also when a failed
// ASSERT returns from the test early.
struct DebugLevel {
    int saved = hvlog::hvgo_debug_level.exchange(2);
    ~DebugLevel() { hvlog::hvgo_debug_level = saved; }
};

// ---- the file ----

using ResumeFile = Fixture;

TEST_F(ResumeFile, NewUploadLeavesTheGoldenBytes)
{
    ChunkManager m;
    ASSERT_FALSE(m.PreInit(kPrefix, false));
    m.PostInit(dir.path());
    const std::string s1 = ck(1);
    ASSERT_FALSE(m.CreateNewUpload("U1", kChunk, K, bytes(s1), true));

    // The expected file is spelled out here byte by byte, so that a change of the format cannot go
    // unnoticed. It holds 512 + 4096 = 4608 bytes although only one checksum is recorded, because
    // a block is written whole.
    std::string want(4608, '\0');
    const unsigned char head[] = {0x87, 0x78, 0x87, 0x78, 2, 0, 0, 0};
    std::memcpy(&want[0], head, sizeof(head));
    putLE(want, 16, 10485760, 8);
    putLE(want, 24, kStart + 86400, 8);
    want[33] = 'U';
    want[34] = '1';
    want[97] = 1;
    want.replace(512, 64, s1);
    EXPECT_EQ(hex(hvtest::read_file(path(K))), hex(want));

    struct stat st {};
    ASSERT_EQ(stat(path(K).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Made under another name and linked into place: nothing else is left.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{kPrefix + "." + K});
}

TEST_F(ResumeFile, KeysThatAreNotEntryIdsTouchNoFile)
{
    ChunkManager m;
    ASSERT_FALSE(m.PreInit(kPrefix, false));
    const std::string stage = dir / "stage";
    ASSERT_EQ(mkdir(stage.c_str(), 0700), 0);
    m.PostInit(stage);
    // A file beside the stage folder that a "lexically cleaned" key would reach.
    hvtest::write_file(dir / "victim", "keep");
    // With the prefix in front, the second key gives stage/prefix.x/../../victim, which cleans up
    // to the victim beside the stage folder. Three others have the right length of 36, so length
    // alone must not admit them. The last has a zero byte at index 8, where the first dash
    // belongs; code that stopped at it would see only the first eight characters.
    const std::string bad[] = {"../victim",
                               "x/../../victim",
                               "",
                               ".",
                               "..",
                               K + "/..",
                               "not-an-id-at-all-not-an-id-at-all-00",
                               K.substr(0, 35) + "/",
                               std::string(K.data(), 8) + std::string(1, '\0') + K.substr(9)};
    for (const std::string &key : bad) {
        SCOPED_TRACE(key);
        hverr::error err = m.CreateNewUpload("U1", kChunk, key, bytes(ck(1)), false);
        ASSERT_TRUE(err);
        EXPECT_NE(err.Error().find("is not an entry id"), std::string::npos) << err.Error();
        // Each entry point is tried, because each takes a key from its caller and has to refuse it
        // by itself. A removal returns nothing, so its check is the untouched victim file after
        // the loop.
        EXPECT_TRUE(m.UpdateChunkCompletionStatus(key, 2, bytes(ck(2))));
        EXPECT_TRUE(m.VerifyChunkUploaded(key, kChunk, 1).err);
        m.RemoveUploadIdByKey(key);
        EXPECT_EQ(std::get<0>(m.GetUploadIdIfExists(key)), "");
    }
    EXPECT_EQ(hvtest::read_file(dir / "victim"), "keep");
    EXPECT_TRUE(entries(stage).empty());

    // An id in capitals is the same id: its file carries the printed-back form.
    std::string upper = K;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    ASSERT_FALSE(m.CreateNewUpload("U1", kChunk, upper, bytes(ck(1)), false));
    EXPECT_EQ(entries(stage), std::vector<std::string>{kPrefix + "." + K});
    // Asked with the lower-case spelling, the manager finds the upload that was created in
    // capitals, so both spellings lead to one record.
    EXPECT_TRUE(m.VerifyChunkUploaded(K, kChunk, 1).value);
}

TEST_F(ResumeFile, FailedCreationLeavesNoFile)
{
    ChunkManager m;
    ASSERT_FALSE(m.PreInit(kPrefix, false));
    m.PostInit(dir.path());
    // `nth` counts the calls of that kind after arming: creation writes the header first and block
    // 0 second. A short write lets 50 bytes through and reports no errno, hence the different
    // texts.
    struct Case {
        ov_fault_kind kind;
        int nth;
        bool shortWrite;
        const char *text;  // in the error
    } cases[] = {
        {OV_FAULT_WRITE, 1, false, "No space left on device"},  // the header
        {OV_FAULT_WRITE, 2, false, "No space left on device"},  // block 0
        {OV_FAULT_WRITE, 1, true, "Wrote only 50 for header"},
        {OV_FAULT_WRITE, 2, true, "Wrote only 50 checksum buffer"},
        {OV_FAULT_SYNC, 1, false, "No space left on device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ov_fault_reset();
        if (c.shortWrite)
            ov_fault_short(c.kind, c.nth, 50);
        else
            ov_fault_fail(c.kind, c.nth, ENOSPC);
        hverr::error err = m.CreateNewUpload("U1", kChunk, K, bytes(ck(1)), false);
        ASSERT_TRUE(err);
        EXPECT_NE(err.Error().find(c.text), std::string::npos) << err.Error();
        // An empty folder rules out both a file under the final name and a leftover under the
        // temporary one.
        EXPECT_TRUE(entries(dir.path()).empty());
    }
    ov_fault_reset();
    // The same key works once the faults are gone. As a second creation over an existing file
    // fails with EEXIST, this also shows that the failed attempts left nothing in the way.
    EXPECT_FALSE(m.CreateNewUpload("U1", kChunk, K, bytes(ck(1)), false));
}

TEST_F(ResumeFile, BlockOffsetsAndGrowth)
{
    DebugLevel dbg;
    ChunkManager m;
    ASSERT_FALSE(m.PreInit(kPrefix, false));
    m.PostInit(dir.path());
    ASSERT_FALSE(m.CreateNewUpload("U1", kChunk, K, bytes(ck(1)), false));
    // Chunk numbers start at 1 and a block holds 64, so the block is (n - 1) / 64: chunk 64 is the
    // last of block 0 and chunk 65 the first of block 1.
    EXPECT_EQ(hvattr::chunkNum2Index(65), 1);
    EXPECT_EQ(hvattr::indexAndOffset2ChunkNum(1, 0), 65);

    // A slot lies at 512 + 64 * (n - 1): 4544 for chunk 64 and 4608 for chunk 65. Chunk 64 still
    // fits into block 0, while chunk 65 makes the file grow by a whole block to 512 + 2 * 4096 =
    // 8704 bytes.
    struct Case {
        int chunk;
        size_t offset;
        size_t sizeAfter;
    } cases[] = {{64, 4544, 4608}, {65, 4608, 8704}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chunk);
        ASSERT_FALSE(m.UpdateChunkCompletionStatus(K, c.chunk, bytes(ck(c.chunk))));
        const std::string f = hvtest::read_file(path(K));
        ASSERT_EQ(f.size(), c.sizeAfter);
        EXPECT_EQ(hex(f.substr(c.offset, 64)), hex(ck(c.chunk)));
        EXPECT_EQ(hv_chunk_attr_slot_off(c.chunk), (int64_t)c.offset);
    }

    // Chunk 130 first: block 2 is written whole, block 1 stays a hole.
    ASSERT_FALSE(m.CreateNewUpload("U2", kChunk, K2, bytes(ck(1)), false));
    ASSERT_FALSE(m.UpdateChunkCompletionStatus(K2, 130, bytes(ck(130))));
    std::string f = hvtest::read_file(path(K2));
    ASSERT_EQ(f.size(), 512u + 3 * 4096);
    EXPECT_EQ(f.substr(4608, 4096), std::string(4096, '\0'));
    // Chunk 130 has index 129 = 2 * 64 + 1, so it takes slot 1 of block 2.
    EXPECT_EQ(hex(f.substr(512 + 2 * 4096 + 64, 64)), hex(ck(130)));
    EXPECT_TRUE(cap.has("Extending attr file 0"));
    // Then chunk 70 comes from the file (block 1, zeros) and is written there.
    ASSERT_FALSE(m.UpdateChunkCompletionStatus(K2, 70, bytes(ck(70))));
    EXPECT_TRUE(cap.has("Retrieving from file 128")) << cap.text();
    f = hvtest::read_file(path(K2));
    // Chunk 70 has index 69 = 64 + 5, so it takes slot 5 of block 1.
    EXPECT_EQ(hex(f.substr(512 + 4096 + 5 * 64, 64)), hex(ck(70)));
    // The record holds one block at a time. Going back to block 1 must not harm block 2, which was
    // held before.
    EXPECT_EQ(hex(f.substr(512 + 2 * 4096 + 64, 64)), hex(ck(130)));
}

TEST_F(ResumeFile, BlockSelection)
{
    const std::string p = dir / "blocks";
    hvtest::write_file(p, fileBytes(2, kChunk, 4));
    const int fd = open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // `cur` is the block held in memory and `max` the highest block in use. Chunk 140 has block
    // 139 / 64 = 2 and is held; chunk 200 has block 3, above the maximum of 2. The file does
    // contain a block 3, so that row shows that the record's maximum decides and not the file's
    // size.
    struct Case {
        int64_t cur, max;
        int chunk;
        BlockOutcome want;
        int64_t curAfter;
    } cases[] = {
        {2, 2, 10, BlockOutcome::FromFile, 0},   // below the held block
        {2, 2, 140, BlockOutcome::Held, 2},      // in it
        {2, 2, 200, BlockOutcome::Beyond, 2},    // past the blocks in use
        {0, 2, 130, BlockOutcome::FromFile, 2},  // above the held block, in use
        {0, 0, 64, BlockOutcome::Held, 0},      {0, 0, 65, BlockOutcome::Beyond, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chunk);
        ChunkAttr a;
        a.chunkAttrFileName = p;
        a.chunkAttrCurBufIndex = c.cur;
        a.chunkAttrHeader.ChunkMaxIndexAllocated = c.max;
        // The buffer has to contain the block that chunkAttrCurBufIndex names. Otherwise the slot
        // check after a Held answer would look at the checksums of other chunks.
        const std::string held = hvtest::read_file(p).substr(512 + 4096 * c.cur, 4096);
        std::memcpy(a.chunkAttrCSumBuf.data(), held.data(), 4096);
        hvattr::BlockSelection s = hvattr::selectBlock(fd, a, c.chunk - 1);
        EXPECT_FALSE(s.err);
        EXPECT_EQ(s.outcome, c.want);
        EXPECT_EQ(a.chunkAttrCurBufIndex, c.curAfter);
        // After Beyond the buffer still holds the old block, so the slot at this position would
        // belong to another chunk and is not looked at.
        if (c.want != BlockOutcome::Beyond) {
            auto slot = hvattr::slotOf(a, c.chunk - 1);
            EXPECT_EQ(hex(std::string(slot.begin(), slot.end())), hex(ck(c.chunk)));
        }
    }

    // After a restart the record read back starts at block 0 and maximum 0:
    // chunk 70 lies beyond, although block 1 is in the file.
    ChunkAttr a;
    a.chunkAttrFileName = p;
    ASSERT_FALSE(hvattr::readAttrFile(fd, a));
    EXPECT_EQ(a.chunkAttrHeader.ChunkMaxIndexAllocated, 0);
    EXPECT_EQ(a.chunkAttrCurBufIndex, 0);
    EXPECT_EQ(hvattr::selectBlock(fd, a, 69).outcome, BlockOutcome::Beyond);

    // A failed read leaves the record as it was.
    ov_fault_fail(OV_FAULT_READ, 1, EIO);
    // With the maximum left at 0, chunk 70 would be Beyond and nothing would be read, so the armed
    // fault would not strike. Raising it to 3 makes the block count as in use and forces the read.
    a.chunkAttrHeader.ChunkMaxIndexAllocated = 3;
    hvattr::BlockSelection s = hvattr::selectBlock(fd, a, 69);
    EXPECT_EQ(s.outcome, BlockOutcome::FromFile);
    EXPECT_EQ(s.err.Errno(), EIO);
    EXPECT_EQ(a.chunkAttrCurBufIndex, 0);
    // The bytes must stay along with the index: a record that names block 0 over another block's
    // bytes would answer for the wrong chunks.
    EXPECT_EQ(hex(std::string(a.chunkAttrCSumBuf.begin(), a.chunkAttrCSumBuf.begin() + 64)),
              hex(ck(1)));
    ov_fault_reset();
    // readCkSumBuffer refuses a block the file does not hold whole.
    hverr::error err = hvattr::readCkSumBuffer(fd, a, 64 * 4);
    // Index 64 * 4 = 256 is the first of block 4, which would start at 512 + 4 * 4096 = 16896,
    // exactly the end of this file of four blocks.
    ASSERT_TRUE(err);
    EXPECT_NE(err.Error().find("Error reading file " + p + " err: "), std::string::npos);
    EXPECT_EQ(a.chunkAttrCurBufIndex, 0);
    close(fd);
}

TEST_F(ResumeFile, ReadingTable)
{
    // An empty file is reported as a magic mismatch, not as a short read. The last two rows have a
    // valid header and fail only at block 0: one file ends after 512 bytes, the other after 4000
    // of 4608. Version 1 is still accepted, with a note in the log.
    struct Case {
        const char *name;
        std::string content;
        const char *err;   // null: accepted
        const char *line;  // expected in the log
    } cases[] = {
        {"version 2", fileBytes(2, kChunk, 1), nullptr, nullptr},
        {"version 1", fileBytes(1, kChunk, 1), nullptr, "Found older attr file with format ver 1"},
        {"version 0", fileBytes(0, kChunk, 1), "Unknown header version 0", nullptr},
        {"version 3", fileBytes(3, kChunk, 1), "Unknown header version 3", nullptr},
        {"empty", "", "ChunkMagic mismatch, unknown file", nullptr},
        {"header only", fileBytes(2, kChunk, 0), "short read", "Error retrieving cksum buffer"},
        {"block 0 cut", fileBytes(2, kChunk, 1).substr(0, 4000), "short read",
         "Error retrieving cksum buffer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row captures its own log, so a line written for an earlier row cannot satisfy the
        // check for this one.
        hvtest::LogCapture local(hvlog::SetOutputFd);
        const std::string p = dir / "f";
        hvtest::write_file(p, c.content);
        const int fd = open(p.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ChunkAttr a;
        hverr::error err = hvattr::readAttrFile(fd, a);
        // Closed before the checks, since a failed ASSERT returns from the test and would leave
        // the descriptor open.
        close(fd);
        if (!c.err) {
            ASSERT_FALSE(err) << err.Error();
            EXPECT_EQ(a.chunkAttrHeader.ChunkSize, kChunk);
            EXPECT_EQ(hvattr::uploadIdText(a.chunkAttrHeader), "U1");
            EXPECT_EQ(hex(std::string(a.chunkAttrCSumBuf.begin(), a.chunkAttrCSumBuf.begin() + 64)),
                      hex(ck(1)));
        } else {
            ASSERT_TRUE(err);
            EXPECT_NE(err.Error().find(c.err), std::string::npos) << err.Error();
        }
        if (c.line) {
            EXPECT_TRUE(local.has(c.line)) << local.text();
            if (c.err) {
                EXPECT_TRUE(local.has("\"level\":\"ERROR\""));
                EXPECT_TRUE(local.has(err.Error())) << local.text();
            } else {
                EXPECT_TRUE(local.has("\"level\":\"INFO\""));
            }
        }
    }
}

// ---- the manager ----

using Manager = Fixture;

TEST_F(Manager, AnswersTable)
{
    ChunkManager m;
    ASSERT_FALSE(m.PreInit(kPrefix, false));
    m.PostInit(dir.path());
    ASSERT_FALSE(m.CreateNewUpload("U1", kChunk, K, bytes(ck(1)), false));

    // Zero is below the first chunk number and is an error, not a plain "not uploaded". The texts
    // of query and update differ in the case of their first letter, and both are pinned as they
    // are.
    auto q = m.VerifyChunkUploaded(K, kChunk, 0);
    EXPECT_FALSE(q.value);
    EXPECT_EQ(q.err.Error(), "Incorrect chunkNum 0");
    EXPECT_EQ(m.UpdateChunkCompletionStatus(K, 0, bytes(ck(1))).Error(), "incorrect chunkNum 0");

    q = m.VerifyChunkUploaded(K, kChunk, 1);
    EXPECT_TRUE(q.value);
    EXPECT_FALSE(q.err);
    // A checksum recorded for one chunk size says nothing about chunks cut to another, so the
    // answer is no, without an error.
    q = m.VerifyChunkUploaded(K, kChunk / 2, 1);  // another chunk size
    EXPECT_FALSE(q.value);
    EXPECT_FALSE(q.err);
    q = m.VerifyChunkUploaded(K, kChunk, 2);
    EXPECT_FALSE(q.value);
    EXPECT_FALSE(q.err);

    // A key with neither record nor file.
    q = m.VerifyChunkUploaded(K3, kChunk, 1);
    EXPECT_FALSE(q.value);
    EXPECT_FALSE(q.err);
    EXPECT_EQ(m.UpdateChunkCompletionStatus(K3, 1, bytes(ck(1))).Error(),
              "Key " + K3 + " not found");
    EXPECT_EQ(std::get<0>(m.GetUploadIdIfExists(K3)), "");
    // Its file alone does not make VerifyAllChunksUploaded load it.
    hvtest::write_file(path(K3), hvtest::read_file(path(K)));
    // The copied file is valid, so this refusal shows that the call looks at loaded records only.
    // VerifyChunkUploaded, by contrast, reads a record in from its file, as the restart test below
    // relies on.
    EXPECT_EQ(m.VerifyAllChunksUploaded(K3, 1).err.Error(), "Key " + K3 + " not found");

    // Chunks 1 and 3 recorded.
    ASSERT_FALSE(m.UpdateChunkCompletionStatus(K, 3, bytes(ck(3))));
    // Chunk 3 is present but 2 is not: the error names the gap, and no digest comes with it.
    auto all = m.VerifyAllChunksUploaded(K, 3);
    EXPECT_EQ(all.err.Error(), "2 chunk missing for " + K);
    EXPECT_EQ(all.value, "");
    ASSERT_FALSE(m.UpdateChunkCompletionStatus(K, 2, bytes(ck(2))));
    all = m.VerifyAllChunksUploaded(K, 3);
    ASSERT_FALSE(all.err) << all.err.Error();
    // The result is the digest over the joined hex texts of the chunk checksums in chunk order,
    // not over their raw bytes. Three chunks give 3 * 128 = 384 characters to hash.
    EXPECT_EQ(all.value, hex(sha512(hex(ck(1)) + hex(ck(2)) + hex(ck(3)))));
    // With a count of 0 no chunk can be missing, so the answer is the digest of empty input and
    // not an error.
    all = m.VerifyAllChunksUploaded(K, 0);
    ASSERT_FALSE(all.err);
    EXPECT_EQ(all.value, hex(sha512("")));

    // The upload to resume, read back from the file.
    auto [id, size, variable] = m.GetUploadIdIfExists(K);
    EXPECT_EQ(id, "U1");
    EXPECT_EQ(size, kChunk);
    EXPECT_FALSE(variable);
}

TEST_F(Manager, AcrossBlocksAndAfterARestart)
{
    {
        ChunkManager m;
        ASSERT_FALSE(m.PreInit(kPrefix, false));
        m.PostInit(dir.path());
        ASSERT_FALSE(m.CreateNewUpload("U1", kChunk, K, bytes(ck(1)), false));
        for (int n = 2; n <= 65; n++)
            ASSERT_FALSE(m.UpdateChunkCompletionStatus(K, n, bytes(ck(n))));
        // Recording chunk 65 left block 1 in memory, so this call has to fetch block 0 from the
        // file and then go on into block 1.
        auto all = m.VerifyAllChunksUploaded(K, 65);  // blocks 0 and 1
        ASSERT_FALSE(all.err) << all.err.Error();
        std::string joined;
        for (int n = 1; n <= 65; n++)
            joined += hex(ck(n));
        EXPECT_EQ(all.value, hex(sha512(joined)));
        // Chunk 66 falls into block 1, which is in use, but its slot there is still zero, and a
        // zero slot counts as missing.
        EXPECT_EQ(m.VerifyAllChunksUploaded(K, 66).err.Error(), "66 chunk missing for " + K);
        EXPECT_TRUE(m.VerifyChunkUploaded(K, kChunk, 65).value);
    }
    // A new process: the record is loaded at block 0, maximum 0.
    ChunkManager m;
    ASSERT_FALSE(m.PreInit(kPrefix, false));
    m.PostInit(dir.path());
    auto q = m.VerifyChunkUploaded(K, kChunk, 65);
    EXPECT_FALSE(q.value);  // sent again
    EXPECT_FALSE(q.err);
    // Chunk 64 is in block 0, which is read together with the header, so it is still known after
    // the restart.
    EXPECT_TRUE(m.VerifyChunkUploaded(K, kChunk, 64).value);
    // Recording chunk 66 writes block 1 afresh: chunk 65 is lost from the file.
    ASSERT_FALSE(m.UpdateChunkCompletionStatus(K, 66, bytes(ck(66))));
    // Offset 4608 = 512 + 64 * 64 is the slot of chunk 65. Its zeros make it the first chunk
    // reported missing below, ahead of the recorded chunk 66.
    EXPECT_EQ(hvtest::read_file(path(K)).substr(4608, 64), std::string(64, '\0'));
    EXPECT_EQ(m.VerifyAllChunksUploaded(K, 66).err.Error(), "65 chunk missing for " + K);
}

TEST_F(Manager, CreationOverAnExistingFileAndRemoval)
{
    ChunkManager m;
    ASSERT_FALSE(m.PreInit(kPrefix, false));
    m.PostInit(dir.path());
    hvtest::write_file(path(K), "left over");
    // Creation does not overwrite a file that is already there. It fails with EEXIST and clears
    // the leftover away, which is why the same call succeeds the second time.
    hverr::error err = m.CreateNewUpload("U1", kChunk, K, bytes(ck(1)), false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Errno(), EEXIST);
    EXPECT_TRUE(entries(dir.path()).empty());
    ASSERT_FALSE(m.CreateNewUpload("U1", kChunk, K, bytes(ck(1)), false));
    EXPECT_EQ(m.CreateNewUpload("U9", kChunk, K, bytes(ck(1)), false).Errno(), EEXIST);

    // An unknown key: one WARNING line, its file stays.
    hvtest::write_file(path(K2), "other");
    // The line count taken before the call gives the index of the one new line, so the checks
    // below cannot match an older one.
    const size_t before = cap.lines().size();
    m.RemoveUploadIdByKey(K2);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_NE(lines[before].find("\"level\":\"WARNING\""), std::string::npos);
    EXPECT_NE(lines[before].find("key:" + K2 + " does not exist"), std::string::npos);
    EXPECT_EQ(hvtest::read_file(path(K2)), "other");

    m.RemoveUploadIdByKey(K);
    EXPECT_TRUE(cap.has("Deleted attr file " + path(K)));
    EXPECT_FALSE(std::filesystem::exists(path(K)));
    // The removal has to drop the record as well as the file; a record left in memory would still
    // answer here.
    EXPECT_EQ(m.VerifyAllChunksUploaded(K, 1).err.Error(), "Key " + K + " not found");
}

TEST_F(Manager, BlockWriteAndReadFaults)
{
    ChunkManager m;
    ASSERT_FALSE(m.PreInit(kPrefix, false));
    m.PostInit(dir.path());
    ASSERT_FALSE(m.CreateNewUpload("U1", kChunk, K, bytes(ck(1)), false));

    // A short block write is an error; the slot reaches the file with the
    // next whole write of its block.
    ov_fault_short(OV_FAULT_WRITE, 1, 100);
    hverr::error err = m.UpdateChunkCompletionStatus(K, 2, bytes(ck(2)));
    EXPECT_EQ(err.Error(), "Wrote only 100 checksum buffer");
    EXPECT_TRUE(cap.has("Error writing cksum buffer " + K + " 1"));
    ov_fault_reset();
    ASSERT_FALSE(m.UpdateChunkCompletionStatus(K, 3, bytes(ck(3))));
    // Chunk 2 has its slot at 512 + 64. The update for chunk 3 brought it to the file, since the
    // held block still contained it.
    EXPECT_EQ(hex(hvtest::read_file(path(K)).substr(512 + 64, 64)), hex(ck(2)));

    // A failed block read, query and update alike.
    ASSERT_FALSE(m.UpdateChunkCompletionStatus(K, 130, bytes(ck(130))));
    // Recording chunk 130 moved the held block to 2, so chunks 2 and 4 both need block 0 from the
    // file. The fault covers two reads, one for the query and one for the update.
    ov_fault_fail(OV_FAULT_READ, 1, EIO, 2);
    auto q = m.VerifyChunkUploaded(K, kChunk, 2);
    EXPECT_FALSE(q.value);
    EXPECT_EQ(q.err.Errno(), EIO);
    EXPECT_TRUE(cap.has("Error retrieving cksum buffer " + K + " 1"));
    EXPECT_EQ(m.UpdateChunkCompletionStatus(K, 4, bytes(ck(4))).Errno(), EIO);
    ov_fault_reset();
    // Once reads work again both blocks answer correctly, so the failed reads did not spoil the
    // record.
    EXPECT_TRUE(m.VerifyChunkUploaded(K, kChunk, 2).value);
    EXPECT_TRUE(m.VerifyChunkUploaded(K, kChunk, 130).value);
}

// ---- expiry and the clock ----

bool exists(const std::string &p) { return std::filesystem::exists(p); }

struct Expiry : Fixture {
    ChunkManager m_;  // destroyed before the clock and the capture
};

TEST_F(Expiry, SweepOnTheHourAndAtWakeUpEndsWithThePool)
{
    const auto now = [&] {
        return std::chrono::duration_cast<seconds>(clock.Now().time_since_epoch()).count();
    };
    // A resume file of its own making, expiring at `expiry`, loaded into the
    // map when `load`.
    const auto place = [&](const std::string &key, int64_t expiry, bool load) {
        std::string f = fileBytes(2, kChunk, 1);
        putLE(f, 24, (uint64_t)expiry, 8);
        hvtest::write_file(path(key), f);
        // GetUploadIdIfExists is what brings the file into the map, and getting "U1" back proves
        // that it was accepted. Without `load` the file is only written and the result is true.
        return !load || std::get<0>(m_.GetUploadIdIfExists(key)) == "U1";
    };
    const std::string K4 = "16fd2706-8baf-433b-82eb-8c7fada847da";
    const std::string K5 = "886313e1-3b8a-4372-9b90-0c9aee199e5d";
    ASSERT_FALSE(m_.PreInit(kPrefix, false));  // the first sweep is due at kStart + 3600
    m_.PostInit(dir.path());
    ASSERT_FALSE(
        m_.CreateNewUpload("U1", kChunk, K, bytes(ck(1)), false));  // expires kStart + 86400
    ASSERT_TRUE(place(K2, kStart + 200000, true));
    ASSERT_TRUE(place(K3, kStart, false));  // never loaded

    clock.Advance(seconds(86401));  // K expired, K2 not
    // The sweep runs on a pool worker in its own time, so the test waits for the effect instead of
    // looking once. The same holds for the later sweeps.
    ASSERT_TRUE(hvtest::eventually([&] { return !exists(path(K)); }));
    EXPECT_TRUE(cap.has("Deleting expired UploadId " + K));
    EXPECT_TRUE(exists(path(K2)));
    // K3 expired long ago but was not loaded. It stays because a sweep goes through the records in
    // the map and not through the folder.
    EXPECT_TRUE(exists(path(K3)));
    EXPECT_EQ(m_.VerifyAllChunksUploaded(K, 1).err.Error(), "Key " + K + " not found");
    EXPECT_FALSE(m_.VerifyAllChunksUploaded(K2, 1).err);

    // The next sweep comes an hour after this one, not before.
    ASSERT_TRUE(place(K4, now() - 1, true));
    // The last sweep was at kStart + 86401, so the next is due at kStart + 90001. This step stops
    // one second short of it; K4 has already expired, so only the schedule keeps its file.
    clock.Advance(seconds(3599));
    // Gives a sweep that came too early real time to show. Without the pause the check could pass
    // merely because the worker had not run yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(exists(path(K4)));
    clock.Advance(seconds(1));
    ASSERT_TRUE(hvtest::eventually([&] { return !exists(path(K4)); }));
    EXPECT_TRUE(cap.has("Deleting expired UploadId " + K4));
    EXPECT_TRUE(exists(path(K2)));
    EXPECT_TRUE(exists(path(K3)));

    // A wake-up of the pool sweeps at once, without the clock moving.
    ASSERT_TRUE(place(K5, now() - 1, true));
    std::atomic<bool> ran{false};
    // The sweeping loop occupies the worker, so the job itself has to wait, but queueing it wakes
    // the loop. The job refers to `ran` by reference, so it must have run before the test returns;
    // destroying the pool below sees to that.
    ASSERT_FALSE(m_.Pool()->OVQueueWork(
        std::make_shared<tpool::FuncWorker>([&](tpool::ORVANEThreadPool &) { ran = true; })));
    ASSERT_TRUE(hvtest::eventually([&] { return !exists(path(K5)); }));
    EXPECT_TRUE(exists(path(K2)));

    // Destroying the pool ends the loop (drain waits for the worker), and the
    // job queued behind it runs then.
    m_.Pool()->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(m_.Pool()->ORVANEThreadPoolInfo().TPCurCount, 0);
    // The three are K, K4 and K5. K2 has not expired and K3 was not in the map.
    EXPECT_EQ(cap.count("Deleting expired UploadId"), 3u);
}

TEST_F(Expiry, StageFolderNeverSet)
{
    ChunkManager m;
    ASSERT_FALSE(m.PreInit(kPrefix, false));
    // Drops the sleeps recorded so far, so that the list below shows only the waiting done by the
    // next call.
    clock.ClearSleeps();
    auto [id, size, variable] = m.GetUploadIdIfExists(K);
    EXPECT_EQ(id, "");
    EXPECT_EQ(size, 0);
    EXPECT_FALSE(variable);
    // Without a stage folder the lookup waits 30 times for one second and then gives up with a
    // single warning. On the manual clock these sleeps return at once, so the test does not take
    // half a minute.
    EXPECT_EQ(clock.Sleeps(), std::vector<hvclock::Duration>(30, seconds(1)));
    EXPECT_EQ(cap.count("cmStageDir not available"), 1u);
    EXPECT_TRUE(cap.has("\"level\":\"WARNING\""));
    EXPECT_EQ(m.CreateNewUpload("U1", kChunk, K, bytes(ck(1)), false).Error(),
              "Could not construct attr filename");
}

// ---- many tasks ----

TEST(ChunkManagerThreads, RecordingWhileSweeping)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    hvclock::ManualClock clock{hvclock::Clock::time_point(seconds(kStart))};
    hvclock::ScopedSource use{&clock};
    hvtest::TempDir dir;
    ChunkManager m;
    ASSERT_FALSE(m.PreInit(kPrefix, false));
    m.PostInit(dir.path());
    const std::string expired = "16fd2706-8baf-433b-82eb-8c7fada847da";
    ASSERT_FALSE(m.CreateNewUpload("UX", kChunk, expired, bytes(ck(1, "x")), false));
    // The order matters: `expired` is created before the clock moves and the three keys after it.
    // Those expire at kStart + 86401 + 86400, so the sweeps below must leave them alone.
    clock.Advance(seconds(86401));  // `expired` is, and the first hour is over
    const std::vector<std::string> keys = {K, K2, K3};
    for (const std::string &k : keys)
        ASSERT_FALSE(m.CreateNewUpload("U", kChunk, k, bytes(ck(1, k)), false));

    constexpr int kThreads = 8, kChunks = 200;
    std::atomic<bool> stop{false};
    // Sweeps run for as long as the workers record, so the map is walked while its records are
    // being changed.
    std::thread sweeper([&] {
        while (!stop) {
            m.CleanupExpiredUploadIds();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++) {
        // `t` is copied because the loop changes it while the thread runs; the rest is captured by
        // reference and outlives the threads, which are joined below. Thread t records 200 - t,
        // 192 - t and so on, so each chunk from 2 to 200 belongs to exactly one thread. Going down
        // starts in block 3 and makes the threads fetch lower blocks again and again.
        workers.emplace_back([&, t] {
            // Threads 0-3 share K; the others take K2 and K3 in turns.
            for (int n = kChunks - t; n >= 2; n -= kThreads) {
                // For threads 4 to 7 an even n goes to K2 and an odd one to K3. The step of 8
                // keeps the parity, so each of these threads stays with one key.
                const std::string &k = t < 4 ? K : keys[1 + n % 2];
                EXPECT_FALSE(m.UpdateChunkCompletionStatus(k, n, bytes(ck(n, k))));
                (void)m.VerifyChunkUploaded(k, kChunk, n);
            }
        });
    }
    for (auto &w : workers)
        w.join();
    // Set only after the workers are done, so that the sweeping overlaps all of the recording.
    stop = true;
    sweeper.join();

    EXPECT_FALSE(exists(dir / (kPrefix + "." + expired)));
    for (const std::string &k : keys) {
        SCOPED_TRACE(k);
        const std::string f = hvtest::read_file(dir / (kPrefix + "." + k));
        std::string joined;
        int recorded = 0;
        for (int n = 1; n <= kChunks; n++) {
            const std::string slot = f.substr(hv_chunk_attr_slot_off(n), 64);
            // Repeats the distribution above backwards: (200 - n) % 8 is the thread that recorded
            // n. Chunk 198 gives 2 and belongs to K; chunk 196 gives 4 and, being even, belongs to
            // K2. Chunk 1 is in each file from its creation.
            const bool want =
                n == 1 || (k == K ? (kChunks - n) % kThreads < 4
                                  : (kChunks - n) % kThreads >= 4 && keys[1 + n % 2] == k);
            if (want) {
                EXPECT_EQ(hex(slot), hex(ck(n, k))) << n;
                recorded++;
            } else {
                // The slots of the other keys' chunks must be zero, so a checksum written to the
                // wrong file is found as well as a lost one.
                EXPECT_EQ(slot, std::string(64, '\0')) << n;
            }
        }
        // Guards against a condition above that is hardly ever true: K should have 101 recorded
        // chunks, K2 51 and K3 50.
        EXPECT_GT(recorded, 20);
    }
}

}  // namespace
