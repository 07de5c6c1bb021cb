/*
 * Builds text in a memory buffer and hands it to a C stream on request. The append calls of Out
 * return the object, so that they chain into a line, and nothing reaches the stream before
 * flush(). The first write failure is kept: later flushes drop their text and return the same
 * number. time_text() works out date and clock by arithmetic alone, so a seconds value out of a
 * damaged sector still gives text.
 */
#include "hv_fmtout.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "hv_id.h"
#include "ov_sys.h"

namespace hvfmt {

namespace {

// printf's "%0*lld": at least `width` characters, the sign counted, zeros
// between the sign and the digits.
char *put_padded(char *p, ov_s64 v, int width)
{
    // Negating in unsigned arithmetic also works for the smallest ov_s64, which has no positive
    // counterpart.
    ov_u64 mag = v < 0 ? 0 - (ov_u64)v : (ov_u64)v;
    char digits[24];
    char *end = std::to_chars(digits, digits + sizeof(digits), mag).ptr;
    int n = (int)(end - digits);
    if (v < 0) {
        *p++ = '-';
        width--;
    }
    // The sign has already used up one place: -5 at width 4 gives "-005".
    for (; n < width; width--)
        *p++ = '0';
    memcpy(p, digits, (size_t)n);
    return p + n;
}

}  // namespace

size_t time_text(ov_s64 sec, ov_s64 nsec, char *buf)
{
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    ov_s64 day = sec / 86400;
    ov_s64 sod = sec % 86400;
    // Division truncates towards zero, so a time before 1970 leaves a negative remainder: second
    // -1 becomes day -1, second 86399.
    if (sod < 0) {
        sod += 86400;
        day -= 1;
    }
    ov_s64 wday = (day + 4) % 7;  // 1 January 1970 was a Thursday
    if (wday < 0)
        wday += 7;
    // Days to a proleptic Gregorian date, in eras of 400 years from 1 March
    // of year 0.
    ov_s64 z = day + 719468;
    // Rounds down for negative z too. For 1 January 1970, z = 719468 gives era 4, doe 135080, yoe
    // 369 and doy 306; then mp 10 is January, mday is 1, and the year 1969 is raised to 1970
    // below.
    ov_s64 era = (z >= 0 ? z : z - 146096) / 146097;
    ov_s64 doe = z - era * 146097;
    ov_s64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    ov_s64 year = yoe + era * 400;
    ov_s64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    ov_s64 mp = (5 * doy + 2) / 153;
    ov_s64 mday = doy - (153 * mp + 2) / 5 + 1;
    ov_s64 mon = mp < 10 ? mp + 3 : mp - 9;
    // The computed year starts in March, so January and February still carry the number of the
    // year before.
    if (mon <= 2)
        year++;

    char *p = buf;
    memcpy(p, days[wday], 3);
    p[3] = ' ';
    memcpy(p + 4, months[mon - 1], 3);
    p[7] = ' ';
    p = put_padded(p + 8, mday, 2);
    *p++ = ' ';
    p = put_padded(p, year, 4);
    *p++ = ' ';
    p = put_padded(p, sod / 3600, 2);
    *p++ = ':';
    p = put_padded(p, sod / 60 % 60, 2);
    *p++ = ':';
    p = put_padded(p, sod % 60, 2);
    *p++ = '.';
    p = put_padded(p, nsec / 1000000, 3);
    // The seventh byte is the closing NUL, which the returned length leaves out.
    memcpy(p, " +0000", 7);
    return (size_t)(p + 6 - buf);
}

Out::Out(FILE *fp) : fp_(fp) { buf_.reserve(64 * 1024); }

Out &Out::off(ov_u64 v)
{
    char tmp[24];
    char *end = std::to_chars(tmp, tmp + sizeof(tmp), v, 16).ptr;
    size_t n = (size_t)(end - tmp);
    if (n < 8)
        buf_.append(8 - n, '0');
    buf_.append(tmp, n);
    buf_.push_back(' ');
    return *this;
}

Out &Out::dec(ov_u64 v)
{
    char tmp[24];
    char *end = std::to_chars(tmp, tmp + sizeof(tmp), v).ptr;
    buf_.append(tmp, (size_t)(end - tmp));
    return *this;
}

Out &Out::sdec(ov_s64 v)
{
    char tmp[24];
    char *end = std::to_chars(tmp, tmp + sizeof(tmp), v).ptr;
    buf_.append(tmp, (size_t)(end - tmp));
    return *this;
}

Out &Out::hex(ov_u64 v)
{
    char tmp[24];
    char *end = std::to_chars(tmp, tmp + sizeof(tmp), v, 16).ptr;
    buf_.append(tmp, (size_t)(end - tmp));
    return *this;
}

Out &Out::hexup(ov_u64 v)
{
    char tmp[24];
    char *end = std::to_chars(tmp, tmp + sizeof(tmp), v, 16).ptr;
    for (char *c = tmp; c < end; c++)
        if (*c >= 'a')
            *c = (char)(*c - 'a' + 'A');
    buf_.append(tmp, (size_t)(end - tmp));
    return *this;
}

Out &Out::althex(ov_u64 v)
{
    if (v != 0)
        buf_.append("0x");
    return hex(v);
}

Out &Out::text(const void *p, size_t max)
{
    // The search stops at `max`, so a field that fills its whole width needs no NUL.
    const auto *s = static_cast<const char *>(p);
    const void *nul = memchr(s, 0, max);
    buf_.append(s, nul ? (size_t)(static_cast<const char *>(nul) - s) : max);
    return *this;
}

Out &Out::uuid(const void *id16)
{
    ov_uuid_t id;
    memcpy(id, id16, sizeof(id));
    char tmp[40];
    ov_uuid_unparse(id, tmp);
    buf_.append(tmp);
    return *this;
}

Out &Out::sha512(const void *dig64)
{
    hv_sha512_t d;
    memcpy(&d, dig64, sizeof(d));
    char tmp[HV_SHA512_STRLEN + 1];
    buf_.append(hv_sha512_tostr(&d, tmp), HV_SHA512_STRLEN);
    return *this;
}

Out &Out::ts(ov_s64 sec, ov_s64 nsec)
{
    char tmp[80];
    sdec(sec).ch('.').sdec(nsec).lit(" (");
    buf_.append(tmp, time_text(sec, nsec, tmp));
    return ch(')');
}

int Out::flush()
{
    // Without a stream the text stays in the buffer for str(); with one that has failed it is
    // dropped, so the buffer does not keep growing.
    if (err_ || !fp_) {
        if (fp_)
            buf_.clear();
        return err_;
    }
    // EIO stands in when errno is 0, so that a short write is not returned as success.
    if (!buf_.empty() && fwrite(buf_.data(), 1, buf_.size(), fp_) != buf_.size())
        err_ = errno ? errno : EIO;
    buf_.clear();
    return err_;
}

}  // namespace hvfmt
