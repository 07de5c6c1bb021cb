/*
 * Turns JSON text into values and converts single JSON values to numbers with strict type and
 * range checks. ParseJson reads the text and turns parser exceptions into error values;
 * DecodeStrInt and DecodeStrFloat pass its result to the detail decoders, which take a number
 * either bare or inside a string. Failures come back as errors, and the output is written only
 * once a conversion has succeeded.
 */
#include "hvtype/jsoncodec.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <sstream>

#include "hvfmt/hvfmt.h"

namespace hvtype {
namespace detail {

// Folds only A to Z, so bytes outside ASCII must match exactly and the result does not depend on
// the locale.
bool ascii_equal_fold(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = x - 'A' + 'a';
        if (y >= 'A' && y <= 'Z')
            y = y - 'A' + 'a';
        if (x != y)
            return false;
    }
    return true;
}

const char *kind_name(const Json &j)
{
    if (j.is_string())
        return "string";
    if (j.is_boolean())
        return "bool";
    if (j.is_number())
        return "number";
    if (j.is_array())
        return "array";
    if (j.is_object())
        return "object";
    return "null";
}

hverr::error type_error(const Json &j, std::string_view type, std::string_view key)
{
    // Only numbers show their value, as in "cannot unmarshal number 1.5 into field "size" of type
    // int64"; other kinds are named without their content.
    std::string val = j.is_number() ? " " + j.dump() : std::string();
    if (key.empty())
        return hverr::Errorf("json: cannot unmarshal %s%s into a value of type %s", kind_name(j),
                             val, type);
    return hverr::Errorf("json: cannot unmarshal %s%s into field %q of type %s", kind_name(j), val,
                         key, type);
}

hverr::error decode_int64(const Json &j, int64_t &out, std::string_view key)
{
    // The parser stores non-negative integers as unsigned, so this test must come first:
    // is_number_integer is also true for them, and get would wrap a value above the int64 maximum
    // instead of failing.
    if (j.is_number_unsigned()) {
        uint64_t u = j.get<uint64_t>();
        if (u > (uint64_t)std::numeric_limits<int64_t>::max())
            return type_error(j, "int64", key);
        out = (int64_t)u;
        return {};
    }
    if (j.is_number_integer()) {
        out = j.get<int64_t>();
        return {};
    }
    return type_error(j, "int64", key);
}

hverr::error decode_uint64(const Json &j, uint64_t &out, std::string_view key)
{
    if (j.is_number_unsigned()) {
        out = j.get<uint64_t>();
        return {};
    }
    // Negative integers and numbers written with a fraction or exponent, such as 3.0, are not held
    // as unsigned and end here.
    return type_error(j, "uint64", key);
}

hverr::error decode_double(const Json &j, double &out, std::string_view key)
{
    if (!j.is_number())
        return type_error(j, "float64", key);
    out = j.get<double>();
    return {};
}

namespace {

hverr::error num_error(std::string_view fn, std::string_view text, bool range)
{
    return hverr::Errorf("strconv.%s: parsing %q: %s", fn, text,
                         range ? "value out of range" : "invalid syntax");
}

// An optionally signed decimal integer, nothing else (no blanks).
hverr::error parse_int(std::string_view s, int64_t &out)
{
    std::string_view digits = s;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        neg = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return num_error("ParseInt", s, false);
    for (char c : digits)
        if (c < '0' || c > '9')
            return num_error("ParseInt", s, false);
    uint64_t mag = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    // The negative side reaches one further: 9223372036854775808 is refused, but with a minus sign
    // it is the smallest int64.
    const uint64_t limit = neg ? (uint64_t)std::numeric_limits<int64_t>::max() + 1
                               : (uint64_t)std::numeric_limits<int64_t>::max();
    // On overflow from_chars leaves mag at 0, so the error code has to be tested as well as the
    // limit.
    if (ec == std::errc::result_out_of_range || mag > limit)
        return num_error("ParseInt", s, true);
    if (ec != std::errc() || p != digits.data() + digits.size())
        return num_error("ParseInt", s, false);
    // Negating while still unsigned avoids signed overflow when mag is 2^63.
    out = neg ? (int64_t)(0 - mag) : (int64_t)mag;
    return {};
}

// A decimal or exponent floating-point number, optionally signed.
hverr::error parse_float(std::string_view s, double &out)
{
    std::string_view body = s;
    bool neg = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    // from_chars would itself accept a minus sign, "inf" and "nan"; requiring a digit or point
    // first refuses those and double signs such as "+-1".
    if (body.empty() || !((body[0] >= '0' && body[0] <= '9') || body[0] == '.'))
        return num_error("ParseFloat", s, false);
    for (char c : body) {
        const bool ok =
            (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        if (!ok)
            return num_error("ParseFloat", s, false);
    }
    double v = 0;
    auto [p, ec] =
        std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    // Syntax is judged before range: from_chars moves p past the whole number even when it is out
    // of range, so "1e999x" is invalid syntax while "1e999" is a range error.
    if (p != body.data() + body.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range))
        return num_error("ParseFloat", s, false);
    if (ec == std::errc::result_out_of_range || std::isinf(v))
        return num_error("ParseFloat", s, true);
    out = neg ? -v : v;
    return {};
}

}  // namespace

hverr::error decode_strint(const Json &j, StrInt &out)
{
    if (j.is_string()) {
        int64_t v = 0;
        if (hverr::error err = parse_int(j.get_ref<const std::string &>(), v))
            return err;
        out.v = v;
        return {};
    }
    // Null counts as success and leaves the caller's earlier value in place.
    if (j.is_null())
        return {};
    // The empty key makes a type error name just the type, since no field is known here.
    return decode_int64(j, out.v, "");
}

hverr::error decode_strfloat(const Json &j, StrFloat &out)
{
    if (j.is_string()) {
        double v = 0;
        if (hverr::error err = parse_float(j.get_ref<const std::string &>(), v))
            return err;
        out.v = v;
        return {};
    }
    if (j.is_null())
        return {};
    return decode_double(j, out.v, "");
}

}  // namespace detail

hverr::Result<Json> ParseJson(std::string_view text)
{
    // Empty or malformed text makes the extraction throw; the catch below turns that into an error
    // with a null value.
    std::istringstream in{std::string(text)};
    Json j;
    try {
        in >> j;  // one value; what follows is left unread
    } catch (const Json::exception &e) {
        return {Json(), hverr::Errorf("json: %s", e.what())};
    }
    return {std::move(j), {}};
}

hverr::error DecodeStrInt(std::string_view json_bytes, StrInt &out)
{
    auto [j, err] = ParseJson(json_bytes);
    if (err)
        return err;
    return detail::decode_strint(j, out);
}

hverr::error DecodeStrFloat(std::string_view json_bytes, StrFloat &out)
{
    auto [j, err] = ParseJson(json_bytes);
    if (err)
        return err;
    return detail::decode_strfloat(j, out);
}

}  // namespace hvtype
