/*
 * Checks how UTF-8 text is compared, folded, lowercased and cut to a byte limit, mostly through
 * tables of byte strings with their expected results. The same folding rules show up in several
 * places: what the code point table maps or leaves alone decides which pairs compare equal without
 * case, what lowercasing writes and what counts as lowercase already. Malformed bytes run through
 * the tables as well, since they must be kept and compared as they are. Tests share only constants
 * and a copying helper, so they can run in any order.
 */
#include "ov_utf8.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "hv_logcapture.h"
#include "ov_logging_common.h"

namespace {

// Copies a text into a heap block of exactly its size, so that a read past
// the terminator is caught by the address sanitizer.
std::unique_ptr<char[]> exact(const std::string &s)
{
    auto p = std::make_unique<char[]>(s.size() + 1);
    // c_str() is readable up to and including index size(), so the terminator comes along: "abc"
    // fills a block of four bytes.
    memcpy(p.get(), s.c_str(), s.size() + 1);
    return p;
}

// Escapes keep these bytes independent of the source file's encoding. Lengths matter below: this
// character takes two bytes, while its lowercase, i plus the dot above, takes three.
const std::string kCapDotI = "\xC4\xB0";             // U+0130
const std::string kDotAbove = "\xCC\x87";            // U+0307
const std::string kKelvin = "\xE2\x84\xAA";          // U+212A
const std::string kCherokeeA = "\xE1\x8E\xA0";       // U+13A0
const std::string kCherokeeSmallA = "\xEA\xAD\xB0";  // U+AB70
const std::string kCapSigma = "\xCE\xA3";            // U+03A3
const std::string kFinalSigma = "\xCF\x82";          // U+03C2
const std::string kSmallSigma = "\xCF\x83";          // U+03C3

// Both results say only equal (0) or different (1), with no ordering: "abc" against "abcd" gives 1
// from either side. A pair with 1 and then 0 differs in case alone.
struct CompareCase {
    const char *what;
    std::string a, b;
    int strcmp_result;
    int strcasecmp_result;
};

TEST(Utf8Compare, Table)
{
    const CompareCase cases[] = {
        {"same ASCII", "abc", "abc", 0, 0},
        {"case differs", "ABC", "abc", 1, 0},
        {"two empty texts", "", "", 0, 0},
        {"one more character", "abc", "abcd", 1, 1},
        {"one more character, other side", "abcd", "abc", 1, 1},
        {"empty against text", "", "a", 1, 1},
        {"different letters", "abc", "abd", 1, 1},
        {"capital dotted I against i + dot above", kCapDotI, "i" + kDotAbove, 1, 0},
        {"i + dot above against capital dotted I", "i" + kDotAbove, kCapDotI, 1, 0},
        {"capital dotted I against i", kCapDotI, "i", 1, 1},
        {"capital dotted I against I", kCapDotI, "I", 1, 1},
        {"capital dotted I against I + dot above", kCapDotI, "I" + kDotAbove, 1, 1},
        {"capital dotted I against itself", kCapDotI, kCapDotI, 0, 0},
        {"capital dotted I inside names", "x" + kCapDotI + "y", "Xi" + kDotAbove + "Y", 1, 0},
        {"capital dotted I, trailing dot above only", kCapDotI + "a", "i" + kDotAbove + kDotAbove,
         1, 1},
        {"Kelvin sign against k", kKelvin, "k", 1, 0},
        {"Kelvin sign against K", "1" + kKelvin + "2", "1K2", 1, 0},
        {"Cherokee capital against its newer small form", kCherokeeA, kCherokeeSmallA, 1, 1},
        {"Cherokee capital against itself", kCherokeeA, kCherokeeA, 0, 0},
        {"capital sigma against final sigma", kCapSigma, kFinalSigma, 1, 1},
        {"capital sigma against small sigma", kCapSigma, kSmallSigma, 1, 0},
        {"no normalisation", "\xC3\xA9", "e\xCC\x81", 1, 1},
        {"invalid byte against itself",
         "a\xFF"
         "b",
         "a\xFF"
         "b",
         0, 0},
        {"two different invalid bytes", "a\xFF", "a\xFE", 1, 1},
        {"invalid against the replacement character", "\xFF", "\xEF\xBF\xBD", 1, 1},
        {"overlong slash against slash", "\xC0\xAF", "/", 1, 1},
        {"cut sequence at the end", "ab\xE2\x84", "ab\xE2\x84", 0, 0},
        {"cut sequence against a shorter cut", "ab\xE2\x84", "ab\xE2", 1, 1},
        {"lone continuation bytes", "\x80\x81", "\x80\x81", 0, 0},
        {"cut sequence against ASCII", "\xE2", "k", 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Exact blocks matter most for cut sequences: "\xE2" fills two bytes with its terminator,
        // so trusting the three-byte length it announces would read outside the block.
        auto a = exact(c.a), b = exact(c.b);
        EXPECT_EQ(ov_utf8_strcmp(a.get(), b.get()), c.strcmp_result);
        EXPECT_EQ(ov_utf8_strcasecmp(a.get(), b.get()), c.strcasecmp_result);
    }
}

// Null equals nothing, not even another null, so a result of 0 also tells that both texts exist.
TEST(Utf8Compare, NullIsDifferent)
{
    EXPECT_EQ(ov_utf8_strcmp(nullptr, "a"), 1);
    EXPECT_EQ(ov_utf8_strcmp("a", nullptr), 1);
    EXPECT_EQ(ov_utf8_strcmp(nullptr, nullptr), 1);
    EXPECT_EQ(ov_utf8_strcasecmp(nullptr, "a"), 1);
    EXPECT_EQ(ov_utf8_strcasecmp("a", nullptr), 1);
    EXPECT_EQ(ov_utf8_strcasecmp(nullptr, nullptr), 1);
}

TEST(Utf8Fold, CodePoints)
{
    struct {
        // One input has a two-character result, packed into one number: U+0130 gives 0x69 (i) in
        // the upper 16 bits and 0x0307 in the lower. That lies above 0x10FFFF, so it cannot be
        // mistaken for a code point. Some of the unchanged inputs, such as U+0528, do have a
        // lowercase in current Unicode, so passing everything to ICU would break these rows.
        ov_u32 in, out;
    } cases[] = {
        {'A', 'a'},
        {'a', 'a'},
        {'1', '1'},
        {0x0130, 0x00690307},
        {0x212A, 'k'},
        {0x03A3, 0x03C3},
        {0x00C9, 0x00E9},
        {0x0410, 0x0430},
        {0x023A, 0x2C65},
        // Left unchanged: the first and last of each range, one inside.
        {0x037F, 0x037F},
        {0x0528, 0x0528},
        {0x052E, 0x052E},
        {0x13A0, 0x13A0},
        {0x13F5, 0x13F5},
        {0x1C90, 0x1C90},
        {0x1CBF, 0x1CBF},
        {0xA698, 0xA698},
        {0xA79E, 0xA79E},
        {0xA7AB, 0xA7AB},
        {0xA7AE, 0xA7AE},
        {0xA7B0, 0xA7B0},
        {0xA7B4, 0xA7B4},
        {0xA7B8, 0xA7B8},
        {0x104B0, 0x104B0},
        {0x104D3, 0x104D3},
        {0x10C80, 0x10C80},
        {0x10CB2, 0x10CB2},
        {0x118A0, 0x118A0},
        {0x118BF, 0x118BF},
        {0x16E40, 0x16E40},
        {0x16E5F, 0x16E5F},
        {0x1E900, 0x1E900},
        {0x1E921, 0x1E921},
        // Just outside a range the ICU mapping applies again.
        {0x1E922, 0x1E922},
        {0x0400, 0x0450},
        // Not scalar values: returned as they are.
        {0xD800, 0xD800},
        {0x110000, 0x110000},
        {0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ov_java_tolower(c.in), c.out) << std::hex << c.in;
}

TEST(Utf8Fold, TurkishIStep)
{
    std::string s = "i" + kDotAbove + "x";
    const char *p = s.c_str();
    EXPECT_EQ(ov_is_lower_turkish_i(&p), 1);
    // A match moves the pointer by one byte, past the i only; the two bytes of the dot above are
    // still ahead.
    EXPECT_EQ(p, s.c_str() + 1);
    const char *q = "ix";
    // Without a match the pointer must not move. The last case ends right after the i, where the
    // next byte is the terminator.
    EXPECT_EQ(ov_is_lower_turkish_i(&q), 0);
    EXPECT_STREQ(q, "ix");
    const char *r = "i";
    EXPECT_EQ(ov_is_lower_turkish_i(&r), 0);
}

// Input and output are separate texts because lowercasing can change the byte length in either
// direction.
struct LowerCase {
    const char *what;
    std::string in;
    std::string out;
};

TEST(Utf8ToLower, Table)
{
    const LowerCase cases[] = {
        {"empty", "", ""},
        {"ASCII", "Hello World/ABC.txt", "hello world/abc.txt"},
        {"capital dotted I grows", kCapDotI, "i" + kDotAbove},
        {"Kelvin shrinks", "T" + kKelvin, "tk"},
        {"capital A with stroke grows to three bytes", "\xC8\xBA", "\xE2\xB1\xA5"},
        {"Cherokee kept", kCherokeeA + "A", kCherokeeA + "a"},
        {"sigma", kCapSigma + kFinalSigma, kSmallSigma + kFinalSigma},
        {"invalid bytes kept",
         "A\xFF"
         "B\x80",
         "a\xFF"
         "b\x80"},
        {"cut sequence kept", "A\xE2\x84", "a\xE2\x84"},
        {"overlong kept",
         "\xC0\xAF"
         "Z",
         "\xC0\xAF"
         "z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto in = exact(c.in);
        // The size callers use: one and a half times the source and a byte.
        size_t sz = c.in.size() * 3 / 2 + 1;
        auto dst = std::make_unique<char[]>(sz);
        ov_string_tolower(dst.get(), in.get(), sz);
        EXPECT_EQ(std::string(dst.get()), c.out);
        // Lowercased output has to pass the lowercase check, kept Cherokee letters and malformed
        // bytes included, so the two functions must agree on every character.
        EXPECT_EQ(ov_is_strlower(dst.get()), 1);
    }
}

TEST(Utf8ToLower, ExactFit)
{
    char dst[4];
    // The fill leaves no zero byte in dst, so the terminator has to come from the call. Three
    // bytes of text and the terminator use all four.
    memset(dst, 'x', sizeof(dst));
    ov_string_tolower(dst, kCapDotI.c_str(), sizeof(dst));
    EXPECT_EQ(std::string(dst), "i" + kDotAbove);
}

TEST(Utf8ToLowerDeathTest, TooSmallDestinationIsFatal)
{
    // In this style the child process runs the test binary afresh instead of carrying on from a
    // plain fork, which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct {
        std::string src;
        size_t size;
        // A regular expression, hence the escaped parentheses and dot. The message names the
        // source text left over when room ran out: with size 3, "ABC" is used up and "DE" remains.
        // With size 5 only the terminator lacks room, so nothing is named and two spaces meet.
        const char *msg;
    } cases[] = {
        {kCapDotI, 3, "Insufficient storage \\(3\\) to convert  tolowercase\\."},
        {"ABCDE", 5, "Insufficient storage \\(5\\) to convert  tolowercase\\."},
        {"ABCDE", 3, "Insufficient storage \\(3\\) to convert DE tolowercase\\."},
        {"A", 0, "Insufficient storage \\(0\\) to convert  tolowercase\\."},
        {"", 0, "Insufficient storage \\(0\\) to convert  tolowercase\\."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.src);
        // The block runs in the child, and its log goes to stderr because that is the output the
        // pattern is matched against. dst is larger than every size passed, so the size argument
        // alone decides the outcome.
        EXPECT_DEATH(
            {
                ov_logfp = stderr;
                char dst[8];
                ov_string_tolower(dst, c.src.c_str(), c.size);
            },
            c.msg);
    }
}

TEST(Utf8IsLower, Table)
{
    // Text counts as lowercase when folding would leave it unchanged. That holds for null, empty
    // text, malformed bytes and the Cherokee capital, but not for the Kelvin sign, which folds to
    // k.
    EXPECT_EQ(ov_is_strlower(nullptr), 1);
    EXPECT_EQ(ov_is_strlower(""), 1);
    EXPECT_EQ(ov_is_strlower("abc/d.txt"), 1);
    EXPECT_EQ(ov_is_strlower(kCherokeeA.c_str()), 1);
    EXPECT_EQ(ov_is_strlower("\xFF\x80"), 1);
    EXPECT_EQ(ov_is_strlower(kKelvin.c_str()), 0);
    EXPECT_EQ(ov_is_strlower("abC"), 0);
}

TEST(Utf8IsLower, LogsTheFirstOffendingCodePoint)
{
    std::string name = "a" + kCapDotI + "B";
    int rc = 2;
    // The capture has to be in place before the call whose message it collects.
    hvtest::LogCapture cap;
    rc = ov_is_strlower(name.c_str());
    std::string log = cap.text();
    EXPECT_EQ(rc, 0);
    // The expected value appears in its packed form, 690307, as the folding function returns it.
    EXPECT_NE(log.find("path " + name + ", codepoint found 0130 expected 690307"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("found 42"), std::string::npos) << log;
}

// Well-formed texts cut at every limit: the cut is the last character
// boundary at or below the limit. Each text lists its boundaries by hand.
TEST(Utf8Cut, EveryLimitOfWellFormedTexts)
{
    struct {
        const char *what;
        std::string text;
        std::vector<size_t> bounds;  // every character boundary, 0 and the end included
    } cases[] = {
        {"ASCII", "abcd", {0, 1, 2, 3, 4}},
        {"empty", "", {0}},
        {"2-byte",
         "a\xC3\xA9"
         "b",
         {0, 1, 3, 4}},
        {"3-byte",
         "a\xE2\x82\xAC"
         "b",
         {0, 1, 4, 5}},
        {"4-byte",
         "a\xF0\x9F\x98\x80"
         "b",
         {0, 1, 5, 6}},
        {"4-byte first", "\xF0\x9F\x98\x80", {0, 4}},
        {"mixed, no ASCII", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9", {0, 2, 5, 9, 11}},
    };
    for (const auto &c : cases) {
        // Going two past the size also covers limits beyond the end, where the whole text is kept.
        for (size_t max = 0; max <= c.text.size() + 2; max++) {
            size_t want = 0;
            // Bounds are listed in ascending order, so the last one that fits wins. For the 3-byte
            // row {0, 1, 4, 5}, a limit of 3 gives 1 and a limit of 4 gives 4.
            for (size_t b : c.bounds)
                if (b <= max)
                    want = b;
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(max));
            // The view carries its length, while the pointer form must notice the terminator
            // itself; both have to give the same cut.
            EXPECT_EQ(ov_utf8_cut_len(std::string_view(c.text), max), want);
            EXPECT_EQ(ov_utf8_cut_len(c.text.c_str(), max), want);
        }
    }
}

// Malformed input: a byte that continues nothing within reach is a character
// of its own, a lead byte stands for the length it announces.
TEST(Utf8Cut, MalformedInput)
{
    struct {
        const char *what;
        std::string text;
        // In "a\xE2\x82" followed by b, limit 2 falls inside the three bytes that 0xE2 announces
        // from offset 1, so the cut drops back to 1. In "a\xE2" followed by bc, the byte at offset
        // 2 is ASCII and starts a character, so 2 stands.
        size_t max, want;
    } cases[] = {
        {"invalid byte at the limit",
         "ab\xFF"
         "cd",
         2, 2},
        {"invalid byte before the limit",
         "ab\xFF"
         "cd",
         3, 3},
        {"stray continuation after a whole character", "\xC3\xA9\x80\x80", 3, 3},
        {"lone continuation bytes", "\x80\x80\x80\x80\x80\x80", 4, 4},
        {"more than three continuation bytes", "a\xF0\x80\x80\x80\x80\x80", 5, 5},
        {"lead byte announcing more than follows",
         "a\xE2\x82"
         "b",
         2, 1},
        {"lead byte cut by the text's end", "a\xE2\x82", 2, 1},
        {"overlong 2-byte form counts as two bytes",
         "a\xC0\xAF"
         "b",
         2, 1},
        {"ASCII after a lead byte",
         "a\xE2"
         "bc",
         2, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ov_utf8_cut_len(std::string_view(c.text), c.max), c.want);
    }
}

TEST(Utf8Cut, CopyTerminatesAndReadsNoFurtherThanTheLimit)
{
    char dst[8];
    memset(dst, 'x', sizeof(dst));
    ov_utf8_copy_cut(dst, "ab\xE2\x82\xAC", 5);  // 4 bytes of room: the euro sign does not fit
    EXPECT_STREQ(dst, "ab");
    EXPECT_EQ(dst[3], 'x');  // the bytes after the terminator are left alone
    // The size includes the terminator: 6 leaves room for five bytes, exactly "ab" and the
    // three-byte euro sign. A size of 1, tried next, leaves room for the terminator alone.
    ov_utf8_copy_cut(dst, "ab\xE2\x82\xAC", 6);
    EXPECT_STREQ(dst, "ab\xE2\x82\xAC");
    ov_utf8_copy_cut(dst, "abc", 1);
    EXPECT_STREQ(dst, "");
    // Not terminated within the limit + 1 bytes: nothing beyond is read.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    // The byte at offset 3 may be read, since it tells whether a character starts there; 'd' does,
    // so all three bytes are kept.
    EXPECT_EQ(ov_utf8_cut_len(unterminated, 3), 3u);
}

}  // namespace
