/*
 * Decides which header fields and JSON members are secret and shortens their values for printing.
 * Header names must match a table entry whole, while a member name only has to contain one of the
 * listed parts. Json works on a parsed value and JsonText scans raw text, but both ask IsSecretKey
 * and both shorten texts with Prefix.
 */
#include "hvredact/hvredact.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "ov_utf8.h"

namespace hvredact {
namespace {

bool equal_fold(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many bytes from `b` as `a` has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               // The unsigned parameters matter: tolower is undefined for negative char values.
               return std::tolower(x) == std::tolower(y);
           });
}

// Header fields that carry secrets.
constexpr std::pair<std::string_view, Show> kHeaders[] = {
    {"Authorization", Show::Hidden},
    {"Proxy-Authorization", Show::Hidden},
    {"Proxy-Authenticate", Show::Hidden},
    {"Www-Authenticate", Show::Hidden},
    {"Cookie", Show::Hidden},
    {"Set-Cookie", Show::Hidden},
    {"X-Orvane-Lock-Token", Show::Prefix},
};

// Parts of JSON member names (lower case) that mark a secret.
constexpr std::string_view kBodyKeys[] = {"token", "password", "passwd", "secret", "authorization"};

}  // namespace

// The quarter is rounded down: 3 ASCII bytes give just "...", 10 keep 2, and 16 or more keep 4.
std::string Prefix(std::string_view secret)
{
    if (secret.empty())
        return std::string();
    // Never cut inside a multi-byte character.
    size_t keep = ov_utf8_cut_len(secret, std::min<size_t>(4, secret.size() / 4));
    return std::string(secret.substr(0, keep)) + "...";
}

Show ForHeader(std::string_view name)
{
    for (const auto &[n, show] : kHeaders)
        if (equal_fold(n, name))
            return show;
    return Show::Plain;
}

std::string HeaderValue(std::string_view name, std::string_view value)
{
    switch (ForHeader(name)) {
    case Show::Plain: return std::string(value);
    case Show::Prefix: return Prefix(value);
    // Shares the return below, so a hidden field shows "..." even when its value is empty.
    case Show::Hidden: break;
    }
    return "...";
}

bool IsSecretKey(std::string_view key)
{
    // The table is in lower case, so the name is lowered before the search. "LockToken" and
    // "token_count" both match through "token".
    std::string k(key);
    std::transform(k.begin(), k.end(), k.begin(),
                   [](unsigned char c) { return (char)std::tolower(c); });
    for (std::string_view s : kBodyKeys)
        if (k.find(s) != std::string::npos)
            return true;
    return false;
}

void Json(nlohmann::ordered_json &j)
{
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            // A secret member is replaced whole, so an object, array or null under such a name
            // becomes "..." and is not walked.
            if (IsSecretKey(it.key()))
                it.value() = it.value().is_string()
                                 ? Prefix(it.value().get_ref<const std::string &>())
                                 : std::string("...");
            else
                Json(it.value());
        }
    } else if (j.is_array()) {
        // Elements have no names of their own; a plain text in an array changes only when the
        // array itself sits under a secret name.
        for (auto &v : j)
            Json(v);
    }
}

namespace {

// The end of the JSON string whose opening quote is at `open`: the index
// just past its closing quote, or the text's size when it has none.
size_t string_end(std::string_view t, size_t open)
{
    for (size_t i = open + 1; i < t.size(); i++) {
        // Skips the escaped character, so the inner quote in "a\"b" does not end the string.
        if (t[i] == '\\')
            i++;
        else if (t[i] == '"')
            return i + 1;
    }
    return t.size();
}

size_t skip_space(std::string_view t, size_t i)
{
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r'))
        i++;
    return i;
}

}  // namespace

std::string JsonText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        const size_t end = string_end(text, i);
        // The name without its quotes: "token" at index 0 ends at 7, which leaves 5 bytes. The
        // test keeps the length from wrapping below zero when a lone quote ends the text.
        const std::string_view key = text.substr(i + 1, end > i + 1 ? end - i - 2 : 0);
        out.append(text.substr(i, end - i));
        i = end;
        size_t colon = skip_space(text, i);
        // A string is a member name only if a colon follows. Otherwise scanning resumes just after
        // it, so a text value that reads "token" changes nothing.
        if (colon >= text.size() || text[colon] != ':' || !IsSecretKey(key))
            continue;
        const size_t v = skip_space(text, colon + 1);
        out.append(text.substr(i, v - i));
        i = v;
        if (i >= text.size())
            break;
        if (text[i] == '"') {
            const size_t vend = string_end(text, i);
            // The size test keeps a lone opening quote at the end of the text from counting as its
            // own closing quote.
            const bool closed = vend - i >= 2 && text[vend - 1] == '"';
            out += '"';
            // "token":"abcdefgh" becomes "token":"ab...", and if the text stops before the closing
            // quote, none is added.
            out += Prefix(text.substr(i + 1, vend - i - 1 - (closed ? 1 : 0)));
            if (closed)
                out += '"';
            i = vend;
        } else {
            // A number or a literal: up to the next separator.
            while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']')
                i++;
            // The separator is left for the main loop to copy: "token": 123} becomes "token":
            // ...}.
            out += "...";
        }
    }
    return out;
}

}  // namespace hvredact
