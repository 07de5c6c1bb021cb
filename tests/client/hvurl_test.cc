/*
 * Runs tables of inputs through the hvurl functions and compares the results with exact strings,
 * so a change in escaping, ordering or error text shows up here. The functions that can fail hand
 * back a text or parsed value together with an error, and the loops choose their checks by whether
 * the row expects a refusal. Escaping comes first, because the joining tests rely on the same
 * rules: a component is percent-encoded before it becomes part of a URL. Nothing is shared between
 * the tests, so each can run alone.
 */
#include "hvurl/hvurl.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A single leading slash is dropped, so "/Shared/a b/" gives "Shared/a%20b/", while a lone "/" and
// a trailing slash stay. Segments that are exactly "." or ".." are refused, but names that merely
// contain dots, such as "..." or ".hidden", pass. An empty segment, as in "a//b", and an embedded
// NUL are refused too.
TEST(URLEncodePath, Table)
{
    struct {
        std::string in, out;  // out "" with refused true: an error
        // A separate flag is needed because an empty result is also a valid one: the empty path
        // encodes to "" without an error.
        bool refused;
    } cases[] = {
        {"", "", false},
        {"/", "/", false},
        {"/Shared/a b/", "Shared/a%20b/", false},
        {"a/b", "a/b", false},
        {"Q1: plans", "Q1%3A%20plans", false},
        {"a;b,c?d#e%f", "a%3Bb%2Cc%3Fd%23e%25f", false},
        {"keep-_.~$&+=@", "keep-_.~$&+=@", false},
        {"caf\xC3\xA9", "caf%C3%A9", false},
        {"...", "...", false},
        {".hidden/x.", ".hidden/x.", false},
        {"a/./b", "", true},
        {"a/../b", "", true},
        {"..", "", true},
        {"/./", "", true},
        {"a//b", "", true},
        {"//", "", true},
        {std::string("a\0b", 3), "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        auto [out, err] = hvurl::URLEncodePath(c.in);
        if (c.refused) {
            EXPECT_TRUE(err);
            // A refused path must give back no partial text, not even the segments before the bad
            // one.
            EXPECT_EQ(out, "");
        } else {
            EXPECT_FALSE(err) << err.Error();
            EXPECT_EQ(out, c.out);
        }
    }
}

// Works on one piece of text, not on a path, so in PathSegment mode a slash becomes "%2F", where
// URLEncodePath keeps it as a separator. The query set escapes more: "$", "@", "&", "=" and "+"
// stay as they are in a segment but not in a query.
TEST(PercentEncode, BothSets)
{
    using hvurl::Escape;
    struct {
        std::string in;
        Escape mode;
        std::string out;
    } cases[] = {
        {"a b", Escape::PathSegment, "a%20b"},
        {"a b", Escape::QueryComponent, "a+b"},
        {"b+c&d=e", Escape::PathSegment, "b+c&d=e"},
        {"b+c&d=e", Escape::QueryComponent, "b%2Bc%26d%3De"},
        {"Q1:~x$@", Escape::PathSegment, "Q1%3A~x$@"},
        {"Q1:~x$@", Escape::QueryComponent, "Q1%3A~x%24%40"},
        {std::string("\0\xff/", 3), Escape::PathSegment, "%00%FF%2F"},
        {"", Escape::QueryComponent, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(hvurl::PercentEncode(c.in, c.mode), c.out) << c.in;
        // Every row must also decode back to its input in the same mode. This holds for queries
        // because a literal plus is written "%2B", which leaves the bare "+" free to mean a space.
        EXPECT_EQ(hvurl::PercentDecode(c.out, c.mode), c.in) << c.out;
    }
    // Broken escapes stay as they are; "+" is a space in queries only.
    EXPECT_EQ(hvurl::PercentDecode("100%", Escape::QueryComponent), "100%");
    // An escape cut off by the end of the text is kept, so the decoder must check the remaining
    // length before it reads two digits.
    EXPECT_EQ(hvurl::PercentDecode("%4", Escape::QueryComponent), "%4");
    // After the bad "%zz" decoding goes on, and the "%41" behind it still becomes "A".
    EXPECT_EQ(hvurl::PercentDecode("%zz%41", Escape::QueryComponent), "%zzA");
    EXPECT_EQ(hvurl::PercentDecode("a+b", Escape::PathSegment), "a+b");
}

// The query already in the URL is decoded, merged with the map, sorted by key and encoded again.
// From "b=2&a=%41" plus b=1 comes "a=A&b=2&b=1": the old value of a key stays ahead of the added
// one instead of being replaced. A bare "flag" gains an "=", the empty piece between two "&"
// vanishes, and a fragment stays behind the query.
TEST(WithQuery, MergesSortsAndReencodes)
{
    struct {
        std::string url;
        std::map<std::string, std::string> params;
        std::string out;
    } cases[] = {
        {"https://h/p", {}, "https://h/p"},
        {"https://h/p", {{"z", "1"}, {"a", "b c&d"}}, "https://h/p?a=b+c%26d&z=1"},
        {"https://h/p?b=2&a=%41", {{"b", "1"}}, "https://h/p?a=A&b=2&b=1"},
        {"https://h/p?flag&&x=", {}, "https://h/p?flag=&x="},
        {"https://h/p?x=1#frag", {{"y", "2"}}, "https://h/p?x=1&y=2#frag"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hvurl::WithQuery(c.url, c.params), c.out) << c.url;
}

TEST(URLJoin, Table)
{
    struct {
        std::string base;
        std::vector<std::string> comps;
        // An empty text can stand for an error here because no successful join in the table yields
        // one. The base's query and fragment survive only in the row without components.
        std::string out;  // "" for an error
    } cases[] = {
        {"https://h/root/", {"fs/x"}, "https://h/root/fs/x"},
        {"https://h/root/", {"fs/", "Shared/x y"}, "https://h/fs/Shared/x%20y"},
        {"https://h/root/", {"fs", "Shared"}, "https://h/Shared"},
        {"https://h/root", {"fs/x"}, "https://h/fs/x"},
        {"https://h",
         {"api/v1/fs-content/", "/Shared/a.txt"},
         "https://h/api/v1/fs-content/Shared/a.txt"},
        {"https://h:8443",
         {"/api/v1/fs-content/ids/folder/", "0a0b"},
         "https://h:8443/api/v1/fs-content/ids/folder/0a0b"},
        {"https://h/",
         {"api/v1/fs/", "Q1: plans/notes"},
         "https://h/api/v1/fs/Q1%3A%20plans/notes"},
        {"https://h/", {"Q1: plans"}, "https://h/Q1%3A%20plans"},
        {"https://h/", {"http:/evil/x"}, "https://h/http%3A/evil/x"},
        {"https://h/", {"http://evil/x"}, ""},
        {"https://h/", {"//evil/x"}, ""},
        {"https://h/a?q=1#f", {}, "https://h/a?q=1#f"},
        {"https://h/a?q=1", {"b"}, "https://h/b"},
        {"https://h/a/b/../c/", {"d"}, "https://h/a/c/d"},
        {"HTTPS://h/", {"x"}, "https://h/x"},
        {"https://h/", {""}, "https://h/"},
        {"https://h/", {"api/", "../admin"}, ""},
        {"https://h/", {"api/", "a/../../admin"}, ""},
        {"https://h/", {"a//b"}, ""},
        {"https://h/", {std::string("a\0b", 3)}, ""},
        {"https://h/", {"."}, ""},
        {"https://h /", {"x"}, ""},
        {"https://h:port/", {"x"}, ""},
        {"https://h/%zz", {"x"}, ""},
        {"https://h/\x01", {"x"}, ""},
        {":nothing", {"x"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.base + " + " + std::to_string(c.comps.size()));
        auto [out, err] = hvurl::URLJoin(c.base, c.comps);
        if (c.out.empty()) {
            EXPECT_TRUE(err) << out;
            EXPECT_EQ(out, "");
        } else {
            EXPECT_FALSE(err) << err.Error();
            EXPECT_EQ(out, c.out);
        }
    }
}

TEST(URLBuild, SchemeDefaultsToHttp)
{
    // The component is joined to the bare host with a slash, while the next call, without
    // components, adds no trailing slash.
    EXPECT_EQ(hvurl::URLBuild("", "h", {"a"}).value, "http://h/a");
    EXPECT_EQ(hvurl::URLBuild("https", "example.test", {}).value, "https://example.test");
    // The host is checked even when there is nothing to join to it.
    EXPECT_TRUE(hvurl::URLBuild("https", "bad host", {}).err);
}

TEST(URLValidate, Table)
{
    struct {
        std::string url, error;  // "" for valid
    } cases[] = {
        {"https://h/x", ""},
        {"HTTPS://h/x", ""},
        {"http://127.0.0.1:8080", ""},
        {"ftp://h/x", "Invalid Scheme URL: ftp://h/x"},
        {"h/x", "Invalid Scheme URL: h/x"},
        {"https://h:x/", "parse \"https://h:x/\": invalid port \":x\" after host"},
        {"a:b/c:d", "Invalid Scheme URL: a:b/c:d"},
        {"x/a:b", "Invalid Scheme URL: x/a:b"},
        {"a:b", "Invalid Scheme URL: a:b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        hverr::error err = hvurl::URLValidate(c.url);
        // Mapping "no error" to "" lets one comparison cover valid rows and exact error texts
        // alike.
        EXPECT_EQ(err ? err.Error() : "", c.error);
    }
}

// The scheme comes back in lower case and the brackets of an IPv6 host are removed, so "[::1]:80"
// gives "::1" and "80". An "@" with nothing before it gives an empty userinfo, the same as no "@"
// at all.
TEST(URLParse, Table)
{
    struct {
        std::string url, scheme, userinfo, host, port, path, query, error;
    } cases[] = {
        {"HTTPS://sync-a.example.test:8443/api/v1?x=1", "https", "", "sync-a.example.test", "8443",
         "/api/v1", "x=1", ""},
        {"http://u:p@proxy:3128", "http", "u:p", "proxy", "3128", "", "", ""},
        {"http://@proxy", "http", "", "proxy", "", "", "", ""},
        {"http://[::1]:80/", "http", "", "::1", "80", "/", "", ""},
        {"http://a b@proxy", "", "", "", "", "", "", "invalid userinfo"},
        {"http://proxy:x", "", "", "", "", "", "", "invalid port"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        auto [p, err] = hvurl::URLParse(c.url);
        if (!c.error.empty()) {
            ASSERT_TRUE(err);
            // Only a part of the message is compared, so the wording around it may change.
            EXPECT_NE(err.Error().find(c.error), std::string::npos) << err.Error();
            // The parsed fields are not looked at after an error.
            continue;
        }
        ASSERT_FALSE(err) << err.Error();
        EXPECT_EQ(p.scheme, c.scheme);
        EXPECT_EQ(p.userinfo, c.userinfo);
        EXPECT_EQ(p.host, c.host);
        EXPECT_EQ(p.port, c.port);
        EXPECT_EQ(p.path, c.path);
        EXPECT_EQ(p.query, c.query);
    }
}

}  // namespace
