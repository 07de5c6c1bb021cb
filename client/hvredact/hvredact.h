// The one list of secret names of the client, and how each secret is shown
// when a log line, an error text or a description must mention it.
//
// Header fields and JSON members are matched here and nowhere else: a new
// secret header or body member is added to the tables in hvredact.cc, and
// every printer (answer descriptions, HTTP log records, logged request
// bodies) follows.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hvredact {

// How a value is shown.
enum class Show {
    Plain,   // not a secret
    Prefix,  // a short prefix (see Prefix): enough to tell two apart
    Hidden,  // "..." only
};

// A short prefix of a secret, safe to log: at most a quarter of it and never
// more than 4 bytes (never cutting a UTF-8 character), then "..."; "" for "".
std::string Prefix(std::string_view secret);

// How the value of this header field is shown (names without regard to case):
// credentials and cookies hidden, lock tokens as a prefix.
Show ForHeader(std::string_view name);
// The value of this header as it may be logged.
std::string HeaderValue(std::string_view name, std::string_view value);

// A JSON member whose name (without regard to case) contains "token",
// "password", "passwd", "secret" or "authorization".
bool IsSecretKey(std::string_view key);
// Shortens in place every secret member at any depth: a text to its
// Prefix, any other value to "...".
void Json(nlohmann::ordered_json &j);

// The same for JSON text that may not parse (a line of an input file, a
// record's text): every value of a secret member is shortened in place, a
// text to its Prefix, any other value to "..."; everything else stays as it
// is. The text need not be whole: an unterminated secret is shortened too.
std::string JsonText(std::string_view text);

}  // namespace hvredact
