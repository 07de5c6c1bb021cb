// printf-style formatting for the client's messages.
//
// The client's messages are written with printf placeholders, plus "%v": a
// value in its natural text form (an error as its text, a flag as true or
// false). Arguments are checked by type at run time instead of trusted, so a
// wrong placeholder prints a marker ("%!d(string=x)") rather than reading
// garbage; missing and extra arguments are marked the same way.
//
// Supported: %v %s %q %d %i %u %x %X %o %c %e %E %f %F %g %G %t %p %%, with
// the flags - + blank # 0, a width and a precision. C length modifiers
// (l, ll, z, h, j, t) are accepted and ignored. Widths and precisions of
// texts count characters (code points), not bytes.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace hvfmt {

// Anything with an Error() text method prints as that text.
template <class T>
concept HasErrorText = requires(const T &t)
{
    {
        t.Error()
        } -> std::convertible_to<std::string>;
};

// One argument, erased to the few kinds the formatter knows.
class Arg {
public:
    enum class Kind : uint8_t { Nil, Bool, Int, Uint, Float, Str, Ptr };

    Arg(std::nullptr_t) : kind_(Kind::Nil) {}
    Arg(bool v) : kind_(Kind::Bool), i_(v ? 1 : 0) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) Arg(T v)
    {
        if constexpr (std::is_signed_v<T>) {
            kind_ = Kind::Int;
            i_ = static_cast<int64_t>(v);
        } else {
            kind_ = Kind::Uint;
            u_ = static_cast<uint64_t>(v);
        }
    }
    template <class T>
    requires std::is_enum_v<T> Arg(T v) : Arg(static_cast<std::underlying_type_t<T>>(v)) {}
    Arg(double v) : kind_(Kind::Float), f_(v) {}
    Arg(float v) : kind_(Kind::Float), f_(v) {}
    Arg(const char *s) : kind_(s ? Kind::Str : Kind::Nil), s_(s ? s : "") {}
    Arg(char *s) : Arg(static_cast<const char *>(s)) {}
    Arg(std::string_view s) : kind_(Kind::Str), s_(s) {}
    Arg(const std::string &s) : kind_(Kind::Str), s_(s) {}
    template <class T>
    requires HasErrorText<T> Arg(const T &e) : kind_(Kind::Str), owned_(e.Error()) { s_ = owned_; }
    template <class T>
    requires(!std::same_as<std::remove_cv_t<T>, char>) Arg(T *p)
        : kind_(Kind::Ptr), p_(static_cast<const void *>(p))
    {}

    Arg(const Arg &o) : kind_(o.kind_), i_(o.i_), u_(o.u_), f_(o.f_), p_(o.p_), owned_(o.owned_)
    {
        s_ = o.s_.data() == o.owned_.data() ? std::string_view(owned_) : o.s_;
    }
    Arg &operator=(const Arg &) = delete;

    Kind kind() const { return kind_; }
    int64_t i() const { return i_; }
    uint64_t u() const { return u_; }
    double f() const { return f_; }
    std::string_view s() const { return s_; }
    const void *p() const { return p_; }

private:
    Kind kind_ = Kind::Nil;
    int64_t i_ = 0;
    uint64_t u_ = 0;
    double f_ = 0;
    std::string_view s_;
    const void *p_ = nullptr;
    std::string owned_;  // the text of an error argument
};

std::string Format(std::string_view fmt, std::span<const Arg> args);

template <class... A>
std::string Sprintf(std::string_view fmt, const A &...a)
{
    const std::array<Arg, sizeof...(A)> args{Arg(a)...};
    return Format(fmt, std::span<const Arg>(args.data(), args.size()));
}

}  // namespace hvfmt
