// Output of the journal dump program: lines are built in memory with the
// few conversions the printers need (each gives exactly the text of the
// printf conversion named beside it) and handed to the output stream in one
// write per sector, so that a dump of a large journal costs one pass over it
// rather than one system call per line.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "ov_types.h"

namespace hvfmt {

// Time text of a journal time: what ov_strftime prints, "%a %b %d %Y
// %H:%M:%S.mmm +0000" in UTC, for every time the C library can break down,
// and the same form with the proleptic calendar's year for the few it cannot
// (so random bytes in a damaged sector print instead of crashing). Returns
// the text's length; `buf` holds at least 65 bytes.
size_t time_text(ov_s64 sec, ov_s64 nsec, char *buf);

class Out {
public:
    // `fp` may be null for a buffer that is only read back (tests).
    explicit Out(FILE *fp = nullptr);

    Out &lit(std::string_view s)
    {
        buf_.append(s);
        return *this;
    }
    Out &ch(char c)
    {
        buf_.push_back(c);
        return *this;
    }
    Out &nl() { return ch('\n'); }
    // "%08llx " : a line's offset and the blank after it.
    Out &off(ov_u64 v);
    Out &dec(ov_u64 v);     // %llu
    Out &sdec(ov_s64 v);    // %lld, %d
    Out &hex(ov_u64 v);     // %llx
    Out &hexup(ov_u64 v);   // %llX
    Out &althex(ov_u64 v);  // %#x: 0, or 0x and lower-case digits
    // %.*s: at most `max` bytes, ending early at a NUL.
    Out &text(const void *p, size_t max);
    Out &uuid(const void *id16);     // ov_uuid_unparse
    Out &sha512(const void *dig64);  // hv_sha512_tostr
    // "%lld.%lld (%s)" with the time text.
    Out &ts(ov_s64 sec, ov_s64 nsec);

    std::string_view str() const { return buf_; }
    void clear() { buf_.clear(); }
    // Hands the buffered text to the stream and empties the buffer. 0, or
    // the errno of a failed write, which every later flush returns too.
    int flush();
    int error() const { return err_; }

private:
    FILE *fp_;
    std::string buf_;
    int err_ = 0;
};

}  // namespace hvfmt
