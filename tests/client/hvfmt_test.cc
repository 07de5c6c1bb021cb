/*
 * Checks the text formatter and the error type used with it by comparing results with exact
 * strings. The formatter's cases sit in one table that is filled by calling Sprintf, and a loop
 * then compares each result with the wanted text. The second test builds errors from a message, a
 * format and an errno, then asks for their text, number and class.
 */
#include "hvfmt/hvfmt.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "hverr/hverr.h"

namespace {

using hvfmt::Sprintf;

struct Case {
    const char *what;
    std::string got;
    std::string want;
};

// The value 2 differs from the 0 a first enumerator gets by default, so printing "2" shows that
// the underlying number is used.
enum class Color { Red = 2 };

TEST(Sprintf, Table)
{
    std::string owned = "owned";
    const char *null_text = nullptr;
    // The Sprintf calls run while this array is built, before the first comparison. Widths count
    // characters, not bytes: "é" is two bytes but one character, so %7s puts six spaces before it.
    // With %12.12s the precision cuts and the width pads, so "x.go" gets eight spaces. A wrong
    // verb or argument count leaves a marker in the text, such as %!d(string=abc).
    const Case cases[] = {
        {"plain text", Sprintf("no placeholders"), "no placeholders"},
        {"percent", Sprintf("100%% sure"), "100% sure"},
        {"%v of an int", Sprintf("%v", 42), "42"},
        {"%v of a negative int64", Sprintf("%v", (int64_t)-7), "-7"},
        {"%v of a uint64", Sprintf("%v", UINT64_MAX), "18446744073709551615"},
        {"%v of a flag", Sprintf("%v %v", true, false), "true false"},
        {"%t of a flag", Sprintf("%t", true), "true"},
        {"%v of a double", Sprintf("%v", 1.5), "1.5"},
        {"%v of a text", Sprintf("%v", "abc"), "abc"},
        {"%v of a std::string", Sprintf("%v", owned), "owned"},
        {"%v of a null text", Sprintf("%v", null_text), "<nil>"},
        {"%v of an error", Sprintf("%v", hverr::error::New("boom")), "boom"},
        {"%v of no error", Sprintf("%v", hverr::error()), "<nil>"},
        {"%s of an error", Sprintf("[%s]", hverr::error::New("e")), "[e]"},
        {"%v of an enum", Sprintf("%v", Color::Red), "2"},
        {"%d", Sprintf("%d|%5d|%-5d|%05d", 3, 3, 3, 3), "3|    3|3    |00003"},
        {"C length modifiers ignored", Sprintf("%ld %llu %zu", 1L, 2ULL, (size_t)3), "1 2 3"},
        {"%x %X %o", Sprintf("%x %X %o %04x", 255, 255, 8, 0x130), "ff FF 10 0130"},
        {"%x of a text is hex", Sprintf("%x", std::string("\x01\xab", 2)), "01ab"},
        {"%s padding counts characters", Sprintf("[%-7s][%7s]", "INFO", "é"), "[INFO   ][      é]"},
        {"%12.12s cuts and pads", Sprintf("[%12.12s][%12.12s]", "a_long_file_name.go", "x.go"),
         "[a_long_file_][        x.go]"},
        {"precision never splits a character", Sprintf("%.2s", "\xC3\xA9\xC3\xA9\xC3\xA9"),
         "\xC3\xA9\xC3\xA9"},
        {"%.2f", Sprintf("%.2f seconds", 1.234), "1.23 seconds"},
        {"%f of an int", Sprintf("%.1f", 2), "2.0"},
        {"%e %g", Sprintf("%e %g", 1500.0, 0.5), "1.500000e+03 0.5"},
        {"%c", Sprintf("%c%c", 'A', 0x130), "A\xC4\xB0"},
        {"%q", Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
        {"%p", Sprintf("%p", (void *)0x1234), "0x1234"},
        {"%p of a null pointer", Sprintf("%v", (void *)nullptr), "<nil>"},
        {"missing argument", Sprintf("%d and %s", 1), "1 and %!s(MISSING)"},
        {"extra arguments", Sprintf("x", 1, "y"), "x%!(EXTRA int=1, string=y)"},
        {"wrong verb for a text", Sprintf("%d", "abc"), "%!d(string=abc)"},
        {"unknown verb", Sprintf("%y", 1), "%!y(int=1)"},
        {"verb missing at the end", Sprintf("50%"), "50%!(NOVERB)"},
        {"numeric width with %v", Sprintf("%3v|%-3v|", 7, 7), "  7|7  |"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Errors, TextsAndClassification)
{
    hverr::error plain = hverr::error::New("x");
    EXPECT_TRUE(plain);
    EXPECT_FALSE(hverr::error());
    EXPECT_EQ(plain.Errno(), 0);
    EXPECT_EQ(hverr::Errorf("n=%d", 5).Error(), "n=5");

    // Operation, path and errno text are joined into one message, while the number stays available
    // through Errno() and lets Is() match the error with ErrNotExist.
    hverr::error sys = hverr::SysError("open", "/x", ENOENT);
    EXPECT_EQ(sys.Error(), "open /x: No such file or directory");
    EXPECT_EQ(sys.Errno(), ENOENT);
    EXPECT_TRUE(hverr::Is(sys, hverr::ErrNotExist));
    EXPECT_FALSE(hverr::Is(sys, hverr::ErrExist));
    EXPECT_FALSE(hverr::Is(plain, hverr::ErrNotExist));
    EXPECT_TRUE(hverr::Is(hverr::ErrExist, hverr::ErrExist));
    EXPECT_FALSE(hverr::Is(hverr::error(), hverr::ErrExist));

    EXPECT_EQ(hverr::ErrnoText(ENOENT), "No such file or directory");
    // A number without a system text falls back to "errno" and the number itself.
    EXPECT_EQ(hverr::ErrnoText(99999), "errno 99999");
}

}  // namespace
