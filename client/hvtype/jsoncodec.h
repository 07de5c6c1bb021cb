// JSON reading and writing of the service's records.
//
// Each record declares its keys once, in order, as a table of member
// pointers (a Schema specialisation); writing and reading both follow that
// table. Writing puts the keys in table order and leaves out "omit" members
// that are empty (empty text, zero number, false flag, empty list, absent
// optional). Reading goes through the object's members in their order in
// the input: a member goes to the field of exactly its key, else to a field
// whose key differs only in ASCII letter case; unknown members are skipped;
// a later member for the same field overwrites an earlier one; null leaves a
// field as it is (an optional becomes absent, a list empty). A member of the
// wrong kind, or a number that does not fit, stops the reading with an
// error; fields read before it keep their new values.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "hverr/hverr.h"

namespace hvtype {

using Json = nlohmann::ordered_json;

// A signed integer that reads from a JSON number or from a JSON text that
// holds a decimal integer ("42", "-7", "+3"); written as a plain number.
struct StrInt {
    int64_t v = 0;
    StrInt() = default;
    StrInt(int64_t x) : v(x) {}
    operator int64_t() const { return v; }
};

// The same for a 64-bit floating-point number ("1700000000.25", "1e3").
struct StrFloat {
    double v = 0;
    StrFloat() = default;
    StrFloat(double x) : v(x) {}
    operator double() const { return v; }
};

// The reading of StrInt and StrFloat from the JSON bytes of one value. On
// failure the value is unchanged.
hverr::error DecodeStrInt(std::string_view json_bytes, StrInt &out);
hverr::error DecodeStrFloat(std::string_view json_bytes, StrFloat &out);

template <class R>
struct Schema;  // specialised by each record: static constexpr auto fields()

template <class R, class M>
struct Field {
    std::string_view key;
    M R::*member;
    bool omit;
};

template <class R, class M>
constexpr Field<R, M> F(std::string_view key, M R::*member)
{
    return {key, member, false};
}
template <class R, class M>
constexpr Field<R, M> Omit(std::string_view key, M R::*member)
{
    return {key, member, true};
}

namespace detail {

template <class T>
concept Record = requires
{
    Schema<T>::fields();
};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

bool ascii_equal_fold(std::string_view a, std::string_view b);
const char *kind_name(const Json &j);
hverr::error type_error(const Json &j, std::string_view type, std::string_view key);
hverr::error decode_int64(const Json &j, int64_t &out, std::string_view key);
hverr::error decode_uint64(const Json &j, uint64_t &out, std::string_view key);
hverr::error decode_double(const Json &j, double &out, std::string_view key);
hverr::error decode_strint(const Json &j, StrInt &out);
hverr::error decode_strfloat(const Json &j, StrFloat &out);

template <class T>
bool is_empty(const T &v)
{
    if constexpr (std::is_same_v<T, std::string>)
        return v.empty();
    else if constexpr (std::is_same_v<T, bool>)
        return !v;
    else if constexpr (std::is_arithmetic_v<T>)
        return v == 0;
    else if constexpr (std::is_same_v<T, StrInt> || std::is_same_v<T, StrFloat>)
        return v.v == 0;
    else if constexpr (is_vector<T>::value)
        return v.empty();
    else if constexpr (is_optional<T>::value)
        return !v.has_value();
    else
        return false;  // a nested record is never empty
}

template <class T>
Json encode_value(const T &v);

template <Record R>
Json encode_record(const R &r)
{
    Json j = Json::object();
    std::apply(
        [&](const auto &...f) {
            auto one = [&](const auto &fld) {
                const auto &m = r.*(fld.member);
                if (fld.omit && is_empty(m))
                    return;
                j[std::string(fld.key)] = encode_value(m);
            };
            (one(f), ...);
        },
        Schema<R>::fields());
    return j;
}

template <class T>
Json encode_value(const T &v)
{
    if constexpr (std::is_same_v<T, StrInt>)
        return Json(v.v);
    else if constexpr (std::is_same_v<T, StrFloat>)
        return Json(v.v);
    else if constexpr (is_vector<T>::value) {
        Json a = Json::array();
        for (const auto &e : v)
            a.push_back(encode_value(e));
        return a;
    } else if constexpr (is_optional<T>::value)
        return v ? encode_value(*v) : Json(nullptr);
    else if constexpr (Record<T>)
        return encode_record(v);
    else
        return Json(v);
}

template <class T>
hverr::error decode_value(const Json &j, T &out, std::string_view key);

template <Record R>
hverr::error decode_record(const Json &j, R &out)
{
    if (j.is_null())
        return {};
    if (!j.is_object())
        return type_error(j, "object", "");
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string &name = it.key();
        hverr::error err;
        bool matched = false;
        // An exact key first, then one that differs only in letter case.
        for (int pass = 0; pass < 2 && !matched; pass++) {
            std::apply(
                [&](const auto &...f) {
                    auto one = [&](const auto &fld) {
                        if (matched)
                            return;
                        const bool hit =
                            pass == 0 ? fld.key == name : ascii_equal_fold(fld.key, name);
                        if (!hit)
                            return;
                        matched = true;
                        err = decode_value(it.value(), out.*(fld.member), fld.key);
                    };
                    (one(f), ...);
                },
                Schema<R>::fields());
        }
        if (err)
            return err;
    }
    return {};
}

template <class T>
hverr::error decode_value(const Json &j, T &out, std::string_view key)
{
    if constexpr (std::is_same_v<T, StrInt>)
        return decode_strint(j, out);
    else if constexpr (std::is_same_v<T, StrFloat>)
        return decode_strfloat(j, out);
    else if constexpr (is_optional<T>::value) {
        if (j.is_null()) {
            out.reset();
            return {};
        }
        typename T::value_type v = out ? *out : typename T::value_type{};
        hverr::error err = decode_value(j, v, key);
        out = std::move(v);
        return err;
    } else if constexpr (is_vector<T>::value) {
        if (j.is_null()) {
            out.clear();
            return {};
        }
        if (!j.is_array())
            return type_error(j, "array", key);
        out.clear();
        for (const auto &e : j) {
            typename T::value_type v{};
            if (hverr::error err = decode_value(e, v, key))
                return err;
            out.push_back(std::move(v));
        }
        return {};
    } else if constexpr (Record<T>) {
        return decode_record(j, out);
    } else {
        if (j.is_null())
            return {};
        if constexpr (std::is_same_v<T, std::string>) {
            if (!j.is_string())
                return type_error(j, "string", key);
            out = j.get<std::string>();
            return {};
        } else if constexpr (std::is_same_v<T, bool>) {
            if (!j.is_boolean())
                return type_error(j, "bool", key);
            out = j.get<bool>();
            return {};
        } else if constexpr (std::is_floating_point_v<T>) {
            double d = 0;
            if (hverr::error err = decode_double(j, d, key))
                return err;
            out = (T)d;
            return {};
        } else if constexpr (std::is_signed_v<T>) {
            int64_t v = 0;
            if (hverr::error err = decode_int64(j, v, key))
                return err;
            if (v < (int64_t)std::numeric_limits<T>::min() ||
                v > (int64_t)std::numeric_limits<T>::max())
                return type_error(j, "integer of its size", key);
            out = (T)v;
            return {};
        } else {
            uint64_t v = 0;
            if (hverr::error err = decode_uint64(j, v, key))
                return err;
            if (v > (uint64_t)std::numeric_limits<T>::max())
                return type_error(j, "unsigned integer of its size", key);
            out = (T)v;
            return {};
        }
    }
}

}  // namespace detail

// The JSON object of a record, keys in order.
template <detail::Record R>
Json ToJson(const R &r)
{
    return detail::encode_record(r);
}

// The record's JSON text, without HTML escaping.
template <detail::Record R>
std::string Marshal(const R &r)
{
    return ToJson(r).dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <detail::Record R>
hverr::error FromJson(const Json &j, R &out)
{
    return detail::decode_record(j, out);
}

// Parses one JSON value at the start of `text` (what follows it is not
// read) and reads it into `out`.
hverr::Result<Json> ParseJson(std::string_view text);

template <detail::Record R>
hverr::error Unmarshal(std::string_view text, R &out)
{
    auto [j, err] = ParseJson(text);
    if (err)
        return err;
    return FromJson(j, out);
}

}  // namespace hvtype
