// The one table of secret names and how each secret is shown.
#include <gtest/gtest.h>

#include "hvhttp/hvhttp.h"
#include "hvlog/http_log.h"
#include "hvlog/hvlog.h"
#include "hvredact/hvredact.h"

namespace {

using hvredact::Show;

// A header name is matched whole and without regard to case: set-cookie is hidden like Cookie,
// while Authorization2, which merely begins with a secret name, is plain. So is an empty name.
TEST(Redact, HeaderTable)
{
    struct Case {
        const char *name;
        Show show;
    } cases[] = {
        {"Authorization", Show::Hidden},
        {"authorization", Show::Hidden},
        {"PROXY-AUTHORIZATION", Show::Hidden},
        {"Proxy-Authenticate", Show::Hidden},
        {"WWW-Authenticate", Show::Hidden},
        {"Cookie", Show::Hidden},
        {"set-cookie", Show::Hidden},
        {"X-Orvane-Lock-Token", Show::Prefix},
        {"x-orvane-lock-token", Show::Prefix},
        {"X-Orvane-Request-Id", Show::Plain},
        {"Content-Type", Show::Plain},
        {"Authorization2", Show::Plain},
        {"", Show::Plain},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hvredact::ForHeader(c.name), c.show) << c.name;
    // A hidden value is replaced as a whole, so neither the scheme word nor the length of the
    // credential shows.
    EXPECT_EQ(hvredact::HeaderValue("Authorization", "oauth oauth_token=abc"), "...");
    EXPECT_EQ(hvredact::HeaderValue("X-Orvane-Lock-Token", "0123456789abcdef"), "0123...");
    // An empty value stays empty instead of becoming "...", so a reader can tell an absent token
    // from a shortened one.
    EXPECT_EQ(hvredact::HeaderValue("X-Orvane-Lock-Token", ""), "");
    EXPECT_EQ(hvredact::HeaderValue("Range", "bytes=0-9"), "bytes=0-9");
}

TEST(Redact, PrefixKeepsAQuarterAtMostFourBytesAndWholeCharacters)
{
    // The kept length is the byte count divided by four, rounded down and capped at 4: 3 bytes
    // keep 0, 8 keep 2, and 20 would give 5 but stop at 4. The dots follow even when nothing is
    // kept, unless the input is empty.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"abc", "..."},
        {"abcdefgh", "ab..."},
        {"0123456789abcdefghij", "0123..."},
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9..."},  // never half a character
    };
    for (const Case &c : cases)
        EXPECT_EQ(hvredact::Prefix(c.in), c.out) << c.in;
    // RedactSecret must shorten a token just as Prefix does, or one token would look like two
    // different ones in the output.
    EXPECT_EQ(hvlog::RedactSecret("0123456789abcdefghij"),
              hvredact::Prefix("0123456789abcdefghij"));
}

TEST(Redact, BodyMembersAtAnyDepth)
{
    for (const char *k : {"token", "access_token", "lock_token", "Password", "proxy_passwd",
                          "client_secret", "Authorization"})
        EXPECT_TRUE(hvredact::IsSecretKey(k)) << k;
    for (const char *k : {"path", "entry_id", "tok", "pass", "author"})
        EXPECT_FALSE(hvredact::IsSecretKey(k)) << k;

    auto j = nlohmann::ordered_json::parse(
        R"({"path":"/a","lock_token":"lock-0123456789ab","nested":{"password":42,
            "list":[{"access_token":"abcdefghijklmnop","keep":"x"}]}})");
    // Json changes the value in place, through objects and arrays. The number 42 becomes the
    // string "...", while the 17-byte lock token keeps 17/4 = 4 bytes.
    hvredact::Json(j);
    EXPECT_EQ(j.dump(), R"({"path":"/a","lock_token":"lock...","nested":{"password":"...",)"
                        R"("list":[{"access_token":"abcd...","keep":"x"}]}})");
}

// The printers take their secret names from the table.
// Text that may not parse is shortened the same way, member by member.
TEST(Redact, JsonTextThatMayNotParse)
{
    // The quarter is counted on the raw text, escapes included: abc\"defghijklmnop is 18 bytes and
    // keeps 4, the last being the backslash. Spacing stays as it was, and a secret number becomes
    // bare dots without quotes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"lktoken":"abcdefghijklmnop","path":"/a"})", R"({"lktoken":"abcd...","path":"/a"})"},
        {R"({"path":"/token","n":1})", R"({"path":"/token","n":1})"},  // a value is no key
        {R"({ "Password" : "s3cretpass" , "x":[{"secret": 12345}]})",
         R"({ "Password" : "s3..." , "x":[{"secret": ...}]})"},
        {R"({"lktoken":"abc\"defghijklmnop"})", R"({"lktoken":"abc\..."})"},
        // Cut short, as a line that does not parse may be.
        {R"({"op":"X","lktoken":"abcdefghijklmnop)", R"({"op":"X","lktoken":"abcd...)"},
        {R"(syntax error; last read: '"lktoken":"abcdefghij')",
         R"(syntax error; last read: '"lktoken":"ab...)"},
        {R"({"lktoken":)", R"({"lktoken":)"},
        {"", ""},
    };
    for (const auto &[in, want] : cases)
        EXPECT_EQ(hvredact::JsonText(in), want) << in;
}

TEST(Redact, PrintersFollowTheTable)
{
    hvhttp::Response r;
    r.Status = "200 OK";
    r.StatusCode = 200;
    r.Proto = "HTTP/1.1";
    r.Header.Add("Cookie", "session=SECRET");
    r.Header.Add("Proxy-Authorization", "Basic SECRET");
    const std::string d = hvhttp::Describe(r);
    EXPECT_EQ(d.find("SECRET"), std::string::npos) << d;
    EXPECT_NE(d.find("Cookie:[...]"), std::string::npos) << d;

    hvlog::HttpLogMessage m;
    // The marker word starts at the sixth byte, beyond the four that a 22-byte token may show.
    m.LkToken = "lock-SECRET-0123456789";
    m.XlmRequest = nlohmann::ordered_json::parse(R"({"password":"SECRET-pw"})");
    const std::string line = m.Encode(hvlog::CallSite{"x.cc", 1});
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_NE(line.find(hvredact::HeaderValue("X-Orvane-Lock-Token", m.LkToken)), std::string::npos)
        << line;
}

}  // namespace
