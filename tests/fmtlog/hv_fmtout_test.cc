// The dump program's conversions against the printf conversions and the
// support library's time, identifier and digest texts they stand for.
#include "hv_fmtout.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "hv_id.h"
#include "ov_platform.h"
#include "ov_sys.h"

namespace {

// Checks the output buffer's conversions against references computed in the same process: pf()
// formats through vsnprintf, and strftime_of() asks the support library. Tables cover the
// boundaries, and generators with fixed seeds add many more values that are the same in each run.
// For the extreme 64-bit times the expected text is written out instead. The last test follows the
// buffer into a stream and checks that a write error stays with it.
std::string pf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string pf(const char *fmt, ...)
{
    char b[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(b, sizeof(b), fmt, ap);
    va_end(ap);
    return b;
}

std::string strftime_of(ov_s64 sec, ov_s64 nsec)
{
    ov_timespec ts;
    ts.tv_sec = sec;
    ts.tv_nsec = nsec;
    char b[80];
    ov_strftime(&ts, b);
    return b;
}

std::string time_text_of(ov_s64 sec, ov_s64 nsec)
{
    char b[80];
    size_t n = hvfmt::time_text(sec, nsec, b);
    // The returned length must match the terminated text, so it counts the characters without the
    // NUL.
    EXPECT_EQ(n, strlen(b));
    return std::string(b, n);
}

TEST(FmtOut, NumbersAsPrintfWritesThem)
{
    // The values sit around changes in width: 0xfffffff has seven digits and is padded to
    // 0fffffff, 0x10000000 fills the eight, and larger ones widen the field. Values with the top
    // bit set turn negative in the signed conversions.
    const ov_u64 values[] = {0,
                             1,
                             9,
                             10,
                             0xff,
                             0x1000,
                             0xfffffff,
                             0x10000000,
                             0x7fffffffffffffffULL,
                             0x8000000000000000ULL,
                             ~0ULL,
                             1234567890123ULL};
    for (ov_u64 v : values) {
        SCOPED_TRACE(v);
        // Each conversion gets a fresh buffer, and the text is copied out before that buffer goes
        // out of scope.
        auto got = [](auto fn) {
            hvfmt::Out o;
            fn(o);
            return std::string(o.str());
        };
        EXPECT_EQ(got([&](hvfmt::Out &o) { o.off(v); }), pf("%08llx ", (unsigned long long)v));
        EXPECT_EQ(got([&](hvfmt::Out &o) { o.dec(v); }), pf("%llu", (unsigned long long)v));
        EXPECT_EQ(got([&](hvfmt::Out &o) { o.sdec((ov_s64)v); }), pf("%lld", (long long)v));
        EXPECT_EQ(got([&](hvfmt::Out &o) { o.hex(v); }), pf("%llx", (unsigned long long)v));
        EXPECT_EQ(got([&](hvfmt::Out &o) { o.hexup(v); }), pf("%llX", (unsigned long long)v));
        // The cast keeps the low 32 bits, so 1234567890123 prints as 0x71fb04cb. A zero prints as
        // plain 0, since %#x adds no prefix to it.
        EXPECT_EQ(got([&](hvfmt::Out &o) { o.althex((ov_u32)v); }), pf("%#x", (unsigned)v));
        EXPECT_EQ(got([&](hvfmt::Out &o) { o.sdec((ov_s32)v); }), pf("%d", (int)v));
    }
}

TEST(FmtOut, BoundedText)
{
    const struct {
        const char *what;
        std::string bytes;
        size_t max;
        std::string want;
    } cases[] = {
        {"stops at NUL", std::string("abc\0def", 7), 7, "abc"},
        {"stops at the bound", "abcdef", 4, "abcd"},
        {"empty", std::string("\0x", 2), 2, ""},
        {"zero bound", "abc", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The block is exactly as long as the bytes and has no NUL added, so a memory checker can
        // notice a read past the bound.
        auto heap = std::make_unique<char[]>(c.bytes.size());
        memcpy(heap.get(), c.bytes.data(), c.bytes.size());
        hvfmt::Out o;
        o.text(heap.get(), c.max);
        EXPECT_EQ(o.str(), c.want);
        EXPECT_EQ(o.str(), pf("%.*s", (int)c.max, heap.get()));
    }
}

TEST(FmtOut, IdentifiersAndDigests)
{
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200; i++) {
        ov_uuid_t id;
        hv_sha512_t d;
        for (auto &b : id)
            b = (unsigned char)rng();
        for (auto &b : d.sha)
            b = (ov_u8)rng();
        char want_id[40], want_sha[HV_SHA512_STRLEN + 1];
        ov_uuid_unparse(id, want_id);
        hv_sha512_tostr(&d, want_sha);
        hvfmt::Out o;
        o.uuid(id).ch('|').sha512(&d);
        EXPECT_EQ(o.str(), std::string(want_id) + "|" + want_sha);
    }
}

TEST(FmtOut, TimeTextAsTheSupportLibraryWritesIt)
{
    // The -1 row needs rounding towards the earlier day, not towards zero. Milliseconds are
    // nanoseconds divided by 1000000 and padded to three characters, the sign included, so
    // -5000000 shows as -05.
    const struct {
        ov_s64 sec, nsec;
        const char *want;  // null: only compared with ov_strftime
    } cases[] = {
        {0, 500000000, "Thu Jan 01 1970 00:00:00.500 +0000"},
        {1700000000, 250000000, "Tue Nov 14 2023 22:13:20.250 +0000"},
        {1709647629, 42000000, "Tue Mar 05 2024 14:07:09.042 +0000"},
        {951782400, 0, "Tue Feb 29 2000 00:00:00.000 +0000"},
        {-1, 0, "Wed Dec 31 1969 23:59:59.000 +0000"},
        {-86400LL * 365 * 2000, 0, nullptr},
        {253402300799LL, 999999999, "Fri Dec 31 9999 23:59:59.999 +0000"},
        {253402300800LL, 0, "Sat Jan 01 10000 00:00:00.000 +0000"},
        {-62135596800LL, 0, "Mon Jan 01 0001 00:00:00.000 +0000"},
        {-62167219200LL, 0, nullptr},  // year 0
        {-62198755200LL, 0, nullptr},  // year -1
        {-70000000000LL, 0, nullptr},
        {4102444800LL, 5, nullptr},
        {1, -5000000, "Thu Jan 01 1970 00:00:01.-05 +0000"},
        {1, 5000000000LL, nullptr},
        {1, -1, nullptr},
        {67767976233316799LL, 0, nullptr},  // about the largest year gmtime takes
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sec);
        if (c.want) {
            EXPECT_EQ(time_text_of(c.sec, c.nsec), c.want);
        }
        EXPECT_EQ(time_text_of(c.sec, c.nsec), strftime_of(c.sec, c.nsec));
    }
    std::mt19937_64 rng(99);
    for (int i = 0; i < 20000; i++) {
        // Seconds span about 3168 years on either side of 1970. Nanoseconds run from -500000000 to
        // 1499999999, so values outside a normal second are compared on both sides.
        ov_s64 sec = (ov_s64)(rng() % 200000000000ULL) - 100000000000LL;
        ov_s64 nsec = (ov_s64)(rng() % 2000000000ULL) - 500000000;
        ASSERT_EQ(time_text_of(sec, nsec), strftime_of(sec, nsec)) << sec << " " << nsec;
    }
}

TEST(FmtOut, TimesTheCLibraryCannotBreakDown)
{
    // The form stays the same, with the proleptic calendar's year.
    EXPECT_EQ(time_text_of(LLONG_MAX, LLONG_MAX),
              "Sun Dec 04 292277026596 15:30:07.9223372036854 +0000");
    // The fraction is again nanoseconds divided by 1000000, cut towards zero, here with thirteen
    // digits and a sign.
    EXPECT_EQ(time_text_of(LLONG_MIN, LLONG_MIN),
              "Sun Jan 27 -292277022657 08:29:52.-9223372036854 +0000");
}

TEST(FmtOut, TimestampLine)
{
    hvfmt::Out o;
    o.ts(1700000000, 250000000);
    EXPECT_EQ(o.str(), "1700000000.250000000 (Tue Nov 14 2023 22:13:20.250 +0000)");
    o.clear();
    o.ts(1700000009, 5);
    // The first part prints the nanoseconds without leading zeros: 5 appears as .5 and means 5
    // nanoseconds, while the bracket shows 000 milliseconds.
    EXPECT_EQ(o.str(), "1700000009.5 (Tue Nov 14 2023 22:13:29.000 +0000)");
}

TEST(FmtOut, FlushWritesAndKeepsTheFirstError)
{
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    hvfmt::Out o(fp);
    o.lit("one\n");
    EXPECT_EQ(o.flush(), 0);
    EXPECT_TRUE(o.str().empty());
    o.lit("two\n");
    EXPECT_EQ(o.flush(), 0);
    fflush(fp);
    rewind(fp);
    char b[16] = {};
    // Two lines of four bytes make 8, so each flush wrote its own text once. Reading one byte less
    // than the array leaves its final zero as terminator.
    EXPECT_EQ(fread(b, 1, sizeof(b) - 1, fp), 8u);
    EXPECT_STREQ(b, "one\ntwo\n");
    fclose(fp);

    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Without a stdio buffer the write reaches the device inside flush(), so the error appears
    // there and not first at fclose.
    setvbuf(full, nullptr, _IONBF, 0);
    hvfmt::Out f(full);
    f.lit("x\n");
    EXPECT_EQ(f.flush(), ENOSPC);
    f.lit("y\n");
    // The second text meets an error already recorded, and flush() must go on reporting it.
    EXPECT_EQ(f.flush(), ENOSPC);
    EXPECT_EQ(f.error(), ENOSPC);
    fclose(full);
}

}  // namespace
