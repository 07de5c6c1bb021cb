/*
 * Expands printf-style templates over arguments whose kinds are known at run time. Format walks
 * the template, parses each placeholder into a Spec and passes it with the next argument to
 * format_one, which picks the output by verb and kind. Numbers mostly go through c_format, which
 * rebuilds a C conversion for snprintf; texts go through pad_text, which cuts and pads by
 * characters. A verb that does not suit the kind ends in bad_verb, so a mismatch shows up in the
 * text instead of failing the call.
 */
#include "hvfmt/hvfmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "ov_json.h"

namespace hvfmt {
namespace {

// One parsed placeholder. A width or prec of -1 means not given, which differs from 0: "%.0s" cuts
// a text to nothing, "%s" leaves it whole.
struct Spec {
    std::string flags;
    int width = -1;
    int prec = -1;
    char verb = 0;
    bool minus() const { return flags.find('-') != std::string::npos; }
    bool zero() const { return flags.find('0') != std::string::npos; }
};

const char *kind_name(Arg::Kind k)
{
    switch (k) {
    case Arg::Kind::Nil: return "<nil>";
    case Arg::Kind::Bool: return "bool";
    case Arg::Kind::Int: return "int";
    case Arg::Kind::Uint: return "uint";
    case Arg::Kind::Float: return "float64";
    case Arg::Kind::Str: return "string";
    case Arg::Kind::Ptr: return "ptr";
    }
    return "?";
}

size_t count_chars(std::string_view s)
{
    size_t n = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so counting the others counts
    // characters: C3 A9 is one.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80)
            n++;
    return n;
}

// The first `chars` characters of s.
std::string_view cut_chars(std::string_view s, size_t chars)
{
    size_t n = 0;
    for (size_t i = 0; i < s.size(); i++) {
        if (((unsigned char)s[i] & 0xC0) != 0x80) {
            // The cut falls at the start of the first character too many, so no multi-byte
            // sequence is split. For "aéb" and 2 characters, n reaches 2 before "b" at byte 3, and
            // the first 3 bytes are returned.
            if (n == chars)
                return s.substr(0, i);
            n++;
        }
    }
    return s;
}

void pad_text(std::string &out, std::string_view text, const Spec &sp)
{
    // Cutting comes before measuring, so the padding fits the shortened text: "%5.2s" of "abc"
    // gives three blanks and "ab".
    if (sp.prec >= 0)
        text = cut_chars(text, (size_t)sp.prec);
    size_t len = count_chars(text);
    // The comparison guards the unsigned subtraction, which would wrap for a text longer than the
    // width.
    size_t fill = (sp.width > 0 && (size_t)sp.width > len) ? (size_t)sp.width - len : 0;
    if (sp.minus()) {
        out.append(text);
        out.append(fill, ' ');
    } else {
        out.append(fill, sp.zero() ? '0' : ' ');
        out.append(text);
    }
}

// Builds a C conversion from the placeholder and formats one number with it.
template <class T>
std::string c_format(const Spec &sp, const char *length, char conv, T v)
{
    // A width of 5 with flag "0", length "ll" and conv 'd' gives "%05lld". The type of v must
    // agree with length and conv, since snprintf reads it by them.
    std::string cfmt = "%" + sp.flags;
    if (sp.width >= 0)
        cfmt += std::to_string(sp.width);
    if (sp.prec >= 0)
        cfmt += "." + std::to_string(sp.prec);
    cfmt += length;
    cfmt += conv;
    char small[128];
    int n = snprintf(small, sizeof(small), cfmt.c_str(), v);
    if (n < 0)
        return std::string();
    // snprintf returns the full length without the terminating null, so a result of exactly 128
    // does not fit and takes the second pass.
    if ((size_t)n < sizeof(small))
        return std::string(small, (size_t)n);
    std::string big((size_t)n + 1, '\0');
    snprintf(big.data(), big.size(), cfmt.c_str(), v);
    big.resize((size_t)n);
    return big;
}

std::string shortest_float(double f)
{
    // NaN and the infinities are spelled here because to_chars would write them as "nan" and
    // "inf".
    if (std::isnan(f))
        return "NaN";
    if (std::isinf(f))
        return f > 0 ? "+Inf" : "-Inf";
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double: 0.1
    // stays "0.1". It writes no terminating null, hence the end pointer.
    auto r = std::to_chars(buf, buf + sizeof(buf), f);
    return std::string(buf, r.ptr);
}

std::string hex_ptr(const void *p)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "0x%llx", (unsigned long long)(uintptr_t)p);
    return buf;
}

// The natural text of a value.
std::string natural(const Arg &a)
{
    switch (a.kind()) {
    case Arg::Kind::Nil: return "<nil>";
    case Arg::Kind::Bool: return a.i() ? "true" : "false";
    case Arg::Kind::Int: return std::to_string(a.i());
    case Arg::Kind::Uint: return std::to_string(a.u());
    case Arg::Kind::Float: return shortest_float(a.f());
    case Arg::Kind::Str: return std::string(a.s());
    case Arg::Kind::Ptr: return a.p() ? hex_ptr(a.p()) : "<nil>";
    }
    return std::string();
}

void bad_verb(std::string &out, char verb, const Arg &a)
{
    out += "%!";
    out += verb;
    out += '(';
    out += kind_name(a.kind());
    // Nil has no value to show, so "%d" gives "%!d(<nil>)" for it.
    if (a.kind() != Arg::Kind::Nil) {
        out += '=';
        out += natural(a);
    }
    out += ')';
}

void utf8_append(std::string &out, uint32_t c)
{
    // Surrogates and values past the last code point have no valid UTF-8 form and become U+FFFD.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = 0xFFFD;
    if (c < 0x80) {
        out += (char)c;
    } else if (c < 0x800) {
        out += (char)(0xC0 | (c >> 6));
        out += (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // For U+20AC the three bytes are E2, 82 and AC: the top 4 bits, then two groups of 6.
        out += (char)(0xE0 | (c >> 12));
        out += (char)(0x80 | ((c >> 6) & 0x3F));
        out += (char)(0x80 | (c & 0x3F));
    } else {
        out += (char)(0xF0 | (c >> 18));
        out += (char)(0x80 | ((c >> 12) & 0x3F));
        out += (char)(0x80 | ((c >> 6) & 0x3F));
        out += (char)(0x80 | (c & 0x3F));
    }
}

void format_one(std::string &out, const Spec &sp, const Arg &a)
{
    using K = Arg::Kind;
    const K k = a.kind();
    const bool integer = k == K::Int || k == K::Uint;
    switch (sp.verb) {
    case 'v':
    case 's':
        if ((k == K::Int || k == K::Uint || k == K::Float) && sp.verb == 'v' &&
            (sp.width >= 0 || !sp.flags.empty())) {
            // Numbers keep numeric padding ("%05v").
            if (k == K::Float) {
                // The float is already text here, so a precision must not cut its digits; it is
                // reset to -1.
                pad_text(out, shortest_float(a.f()), Spec{sp.flags, sp.width, -1, 's'});
                return;
            }
            out += k == K::Int
                       ? c_format(Spec{sp.flags, sp.width, -1, 'd'}, "ll", 'd', (long long)a.i())
                       : c_format(Spec{sp.flags, sp.width, -1, 'd'}, "ll", 'u',
                                  (unsigned long long)a.u());
            return;
        }
        pad_text(out, natural(a), sp);
        return;
    case 't':
        if (k != K::Bool)
            return bad_verb(out, sp.verb, a);
        pad_text(out, natural(a), sp);
        return;
    case 'q':
        if (k == K::Str) {
            // The precision is dropped because cutting the quoted text could lose its closing
            // quote.
            pad_text(out, "\"" + ov_json_escape(a.s()) + "\"", Spec{sp.flags, sp.width, -1, 's'});
            return;
        }
        if (integer) {
            std::string c = "'";
            utf8_append(c, (uint32_t)(k == K::Int ? a.i() : (int64_t)a.u()));
            c += "'";
            pad_text(out, c, sp);
            return;
        }
        return bad_verb(out, sp.verb, a);
    case 'd':
    case 'i':
    case 'u':
        if (k == K::Int) {
            out += c_format(sp, "ll", 'd', (long long)a.i());
        } else if (k == K::Uint) {
            out += c_format(sp, "ll", 'u', (unsigned long long)a.u());
        } else if (k == K::Bool) {
            // A flag prints as 1 or 0 here, the number Arg stored for it.
            out += c_format(sp, "ll", 'd', (long long)a.i());
        } else {
            bad_verb(out, sp.verb, a);
        }
        return;
    case 'x':
    case 'X':
    case 'o':
        if (k == K::Int) {
            // Negative numbers show their 64-bit two's complement: -1 under "%x" gives sixteen f.
            out += c_format(sp, "ll", sp.verb, (unsigned long long)a.i());
        } else if (k == K::Uint) {
            out += c_format(sp, "ll", sp.verb, (unsigned long long)a.u());
        } else if (k == K::Str && sp.verb != 'o') {
            const char *digits = sp.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
            std::string hex;
            // Each byte gives two digits, so "AZ" becomes "415a" under "%x". The unsigned type
            // keeps c >> 4 within the table.
            for (unsigned char c : a.s()) {
                hex += digits[c >> 4];
                hex += digits[c & 0xF];
            }
            pad_text(out, hex, Spec{sp.flags, sp.width, -1, 's'});
        } else if (k == K::Ptr && sp.verb != 'o') {
            out += c_format(sp, "ll", sp.verb, (unsigned long long)(uintptr_t)a.p());
        } else {
            bad_verb(out, sp.verb, a);
        }
        return;
    case 'c':
        if (!integer)
            return bad_verb(out, sp.verb, a);
        {
            std::string c;
            utf8_append(c, (uint32_t)(k == K::Int ? a.i() : (int64_t)a.u()));
            pad_text(out, c, Spec{sp.flags, sp.width, -1, 's'});
        }
        return;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G': {
        double v;
        if (k == K::Float)
            v = a.f();
        else if (k == K::Int)
            v = (double)a.i();
        else if (k == K::Uint)
            v = (double)a.u();
        else
            return bad_verb(out, sp.verb, a);
        // Integers were converted to double first, so "%f" of 3 gives "3.000000".
        out += c_format(sp, "", sp.verb, v);
        return;
    }
    case 'p':
        if (k != K::Ptr)
            return bad_verb(out, sp.verb, a);
        pad_text(out, hex_ptr(a.p()), sp);
        return;
    default: bad_verb(out, sp.verb, a); return;
    }
}

}  // namespace

std::string Format(std::string_view fmt, std::span<const Arg> args)
{
    std::string out;
    out.reserve(fmt.size() + 16 * args.size());
    size_t next = 0;
    for (size_t i = 0; i < fmt.size();) {
        char c = fmt[i];
        if (c != '%') {
            size_t j = fmt.find('%', i);
            if (j == std::string_view::npos)
                j = fmt.size();
            out.append(fmt.substr(i, j - i));
            i = j;
            continue;
        }
        i++;
        Spec sp;
        // A leading 0 is taken as a flag before the width is read: "%05d" has flag "0" and width
        // 5.
        while (i < fmt.size() && std::string_view("-+ #0").find(fmt[i]) != std::string_view::npos)
            sp.flags += fmt[i++];
        if (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
            sp.width = 0;
            while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9')
                sp.width = sp.width * 10 + (fmt[i++] - '0');
        }
        if (i < fmt.size() && fmt[i] == '.') {
            i++;
            // A dot without digits means precision 0.
            sp.prec = 0;
            while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9')
                sp.prec = sp.prec * 10 + (fmt[i++] - '0');
        }
        while (i < fmt.size() && std::string_view("hlLjz").find(fmt[i]) != std::string_view::npos)
            i++;
        // The template ended inside a placeholder, as in "50%". Breaking out still lets unused
        // arguments be reported below.
        if (i >= fmt.size()) {
            out += "%!(NOVERB)";
            break;
        }
        sp.verb = fmt[i++];
        // "%%" is settled before the argument check, so it uses up no argument.
        if (sp.verb == '%') {
            out += '%';
            continue;
        }
        if (next >= args.size()) {
            out += "%!";
            out += sp.verb;
            out += "(MISSING)";
            continue;
        }
        format_one(out, sp, args[next++]);
    }
    // Leftover arguments are listed with kind and value: "a" with 1 and "b" gives "a%!(EXTRA
    // int=1, string=b)".
    if (next < args.size()) {
        out += "%!(EXTRA ";
        for (size_t j = next; j < args.size(); j++) {
            if (j > next)
                out += ", ";
            out += kind_name(args[j].kind());
            if (args[j].kind() != Arg::Kind::Nil) {
                out += '=';
                out += natural(args[j]);
            }
        }
        out += ')';
    }
    return out;
}

}  // namespace hvfmt
