// The HTTP transport against the local test server (HTTPS with a test CA).
#include "hvhttp/hvhttp.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "raw_listener.h"
#include "testing.h"

namespace {

using namespace std::chrono_literals;
using hvhttp::NetCause;

// A limit, not a wait: an exchange with the local server ends in
// milliseconds, but a sanitizer build on a loaded machine can take seconds.
constexpr auto kRoundTrip = 60s;

// Builds n reproducible letters, so client and server can each compute the same body. The step of
// 7 alone would repeat every 26 bytes; i / 251 shifts the sequence by one more letter after each
// 251 bytes, which makes lost or moved blocks easier to notice. Index 0 gives 'a', index 1 'h',
// index 4 'c' (28 % 26 = 2), and index 251 'q' (1758 % 26 = 16) instead of 'p'.
std::string pattern_bytes(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Returns an object with 400 small entries. The comma goes before each entry except the first, so
// none trails at the end. The text is very repetitive and therefore compresses well, which the
// gzip test relies on.
std::string json_text()
{
    std::string s = "{\"items\":[";
    for (int i = 0; i < 400; i++)
        s += (i ? "," : "") + std::string("{\"name\":\"file-") + std::to_string(i) + "\"}";
    return s + "]}";
}

// GoogleTest builds a new fixture object for each test, so changes a test makes to cfg end with
// that test. The fixture shares its short name with the class under test, which is why the latter
// is written hvhttp::Transport throughout.
class Transport : public ::testing::Test {
protected:
    void SetUp() override
    {
        srv = cloudsrv::StartForTest();
        // A fatal failure here keeps the test body from running, and the return keeps the lines
        // below from using a null server.
        ASSERT_TRUE(srv);
        srv->Route("GET", "/echo",
                   [](const httplib::Request &, httplib::Response &res, const std::smatch &) {
                       res.set_content("ok", "text/plain");
                   });
        // The wanted size is captured from the path: /big/70000 answers with pattern_bytes(70000),
        // which the client can recompute and compare.
        srv->Route("GET", "/big/([0-9]+)",
                   [](const httplib::Request &, httplib::Response &res, const std::smatch &m) {
                       res.set_content(pattern_bytes(std::stoul(m[1].str())),
                                       "application/octet-stream");
                   });
        srv->Route("GET", "/json",
                   [](const httplib::Request &, httplib::Response &res, const std::smatch &) {
                       res.set_content(json_text(), "application/json");
                   });
        // The target /echo exists, so a client that followed the redirect would show 200 and "ok"
        // instead of 301 and "moved".
        srv->Route("GET", "/moved",
                   [](const httplib::Request &, httplib::Response &res, const std::smatch &) {
                       res.status = 301;
                       res.set_header("Location", "/echo");
                       res.set_content("moved", "text/plain");
                   });
        // Answers with the number of body bytes received, so the client can check an upload from
        // the reply alone.
        srv->Route("POST", "/sink",
                   [](const httplib::Request &req, httplib::Response &res, const std::smatch &) {
                       res.set_content(std::to_string(req.body.size()), "text/plain");
                   });
        cfg.CAFile = srv->CAFile();
    }

    // Makes a new transport from the present cfg on each call. Change cfg before calling it, and
    // keep the returned pointer when a test looks at connection reuse or counts.
    std::shared_ptr<hvhttp::Transport> transport() { return hvhttp::Transport::New(cfg); }

    // Leaves the method at its default; tests that upload set "POST" afterwards. Authorization is
    // added first, so it comes before any header a test adds, and the header order test depends on
    // that.
    hvhttp::Request get(const std::string &path)
    {
        hvhttp::Request r;
        r.URL = srv->BaseURL() + path;
        r.Header.Add("Authorization", "test");
        return r;
    }

    std::unique_ptr<cloudsrv::CloudServer> srv;
    hvhttp::TransportConfig cfg;
};

TEST_F(Transport, TrustsTheTestCAOnlyThroughTheCAFile)
{
    auto [resp, err] = transport()->RoundTrip(get("/echo"), kRoundTrip);
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(resp->StatusCode, 200);
    EXPECT_EQ(resp->Status, "200 OK");
    EXPECT_EQ(hvhttp::ReadAll(*resp->Body).value, "ok");

    hvhttp::TransportConfig system_roots = cfg;
    system_roots.CAFile.clear();
    auto [resp2, err2] = hvhttp::Transport::New(system_roots)->RoundTrip(get("/echo"), kRoundTrip);
    ASSERT_TRUE(err2);
    EXPECT_EQ(hvhttp::CauseOf(err2), NetCause::TLS) << err2.Error();
    // rfind with position 0 can match only at the very start, so a result of 0 means the message
    // begins with the method and the quoted URL.
    EXPECT_EQ(err2.Error().rfind("Get \"" + srv->BaseURL() + "/echo\": ", 0), 0u) << err2.Error();

    // Trusting it later works too, and the roots can be taken away again.
    auto t = hvhttp::Transport::New(system_roots);
    t->SetCAFile(srv->CAFile());
    EXPECT_FALSE(t->RoundTrip(get("/echo"), kRoundTrip).err);
    // The change reaches an existing transport: the call before it succeeded and the next one must
    // fail, so trust given earlier does not carry over.
    t->SetCAFile("");
    EXPECT_TRUE(t->RoundTrip(get("/echo"), kRoundTrip).err);
}

TEST_F(Transport, IgnoresTheEnvironmentsProxyAndUsesTheConfiguredOne)
{
    // A proxy that refuses every tunnel.
    hvclienttest::RawListener proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    const std::string purl = "http://127.0.0.1:" + std::to_string(proxy.port());
    const char *vars[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
    // The last argument 1 overwrites a value already present, so the test does not depend on the
    // environment it is started in.
    for (const char *v : vars)
        setenv(v, purl.c_str(), 1);
    auto [resp, err] = transport()->RoundTrip(get("/echo"), kRoundTrip);
    // Cleared before the assertions, because a failing ASSERT returns at once and would leave the
    // variables set for later tests in the same process.
    for (const char *v : vars)
        unsetenv(v);
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(resp->StatusCode, 200);
    // A successful answer alone would not prove enough; the empty list shows that the proxy was
    // never asked.
    EXPECT_TRUE(proxy.heads().empty());

    hvhttp::TransportConfig via = cfg;
    via.ProxyURL = purl;
    auto [resp2, err2] = hvhttp::Transport::New(via)->RoundTrip(get("/echo"), kRoundTrip);
    EXPECT_TRUE(err2);
    // The target is HTTPS, so the proxy is asked for a tunnel with CONNECT, host and port, not for
    // the URL. Its 403 ends the call with an error and is not handed over as the server's answer.
    // Exactly one request head also shows that the refusal is not retried.
    ASSERT_EQ(proxy.heads().size(), 1u);
    EXPECT_EQ(proxy.heads()[0].rfind("CONNECT 127.0.0.1:" + std::to_string(srv->Port()), 0), 0u)
        << proxy.heads()[0];
}

TEST_F(Transport, SendsOnlyTheCallersHeadersInTheirOrder)
{
    hvhttp::Request r = get("/echo");
    r.Header.Add("User-Agent", "");  // empty: no User-Agent at all
    r.Header.Add("Z-First", "1");
    r.Header.Add("A-Second", "2");
    r.Header.Add("Last-Modified", "");  // empty but present
    auto [resp, err] = transport()->RoundTrip(r, kRoundTrip);
    ASSERT_FALSE(err) << err.Error();
    resp->Body->Close();

    hvhttp::Request post = get("/sink");
    post.Method = "POST";
    // 3 << 20 is 3145728 bytes. The same number is expected in the reply, in Content-Length and in
    // the recorded body size.
    post.Bytes = std::make_shared<std::string>(pattern_bytes(3 << 20));  // big enough for Expect
    auto [presp, perr] = transport()->RoundTrip(post, kRoundTrip);
    ASSERT_FALSE(perr) << perr.Error();
    EXPECT_EQ(hvhttp::ReadAll(*presp->Body).value, std::to_string(3 << 20));

    auto reqs = srv->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Host comes first, then Authorization from get(), then the caller's entries as added, and
    // last the Accept-Encoding that the transport adds itself. User-Agent is missing because its
    // empty value suppresses it, while the empty Last-Modified is still sent.
    EXPECT_EQ(reqs[0].HeaderNames(),
              (std::vector<std::string>{"Host", "Authorization", "Z-First", "A-Second",
                                        "Last-Modified", "Accept-Encoding"}));
    EXPECT_EQ(reqs[0].Header("Last-Modified"), "");
    EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip");
    EXPECT_EQ(reqs[1].Header("Content-Length"), std::to_string(3 << 20));
    // These are headers an HTTP library may add by itself to an upload; none was set on this
    // request, so none may arrive.
    for (const char *absent : {"User-Agent", "Accept", "Expect", "Content-Type"})
        EXPECT_FALSE(reqs[1].HasHeader(absent)) << absent;
    EXPECT_EQ(reqs[1].body.size(), (size_t)3 << 20);
}

TEST_F(Transport, SendsABodyOfUnknownLengthChunked)
{
    hvhttp::Request post = get("/sink");
    post.Method = "POST";
    post.BodyReader = std::make_shared<hvhttp::BytesReader>(pattern_bytes(100000));
    // -1 marks the length as unknown. The transport then cannot announce a Content-Length and has
    // to send the body in chunks.
    post.ContentLength = -1;
    auto [resp, err] = transport()->RoundTrip(post, kRoundTrip);
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(hvhttp::ReadAll(*resp->Body).value, "100000");
    auto reqs = srv->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("Transfer-Encoding"), "chunked");
    // Comparing the content, not only the size, also catches chunks that arrive in the wrong
    // order.
    EXPECT_EQ(reqs[0].body, pattern_bytes(100000));
}

TEST_F(Transport, TheBodyAloneFramesTheRequest)
{
    // A caller's Content-Length entry is never sent: a chunked body goes out
    // without one, a body of bytes with its true length only.
    struct Case {
        const char *name;
        bool chunked;
    } cases[] = {{"unknown length", true}, {"bytes", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Forgets the request of the previous round; otherwise the second round would find two and
        // fail the size check below.
        srv->ClearRequests();
        hvhttp::Request post = get("/sink");
        post.Method = "POST";
        // Deliberately wrong: the body has 5000 bytes. If the 7 were sent, the server would see a
        // false length or two different ones.
        post.Header.Add("Content-Length", "7");
        if (c.chunked) {
            post.BodyReader = std::make_shared<hvhttp::BytesReader>(pattern_bytes(5000));
            post.ContentLength = -1;
        } else {
            post.Bytes = std::make_shared<std::string>(pattern_bytes(5000));
        }
        auto [resp, err] = transport()->RoundTrip(post, kRoundTrip);
        ASSERT_FALSE(err) << err.Error();
        EXPECT_EQ(hvhttp::ReadAll(*resp->Body).value, "5000");
        auto reqs = srv->Requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].Header("Transfer-Encoding"), c.chunked ? "chunked" : "");
        // Collects every Content-Length, in any letter case, because looking up a single value
        // could hide a second entry. A leaked 7 next to the true length would give two elements
        // instead of one.
        std::vector<std::string> lengths;
        for (const auto &[k, v] : reqs[0].headers)
            if (hvhttp::EqualFold(k, "Content-Length"))
                lengths.push_back(v);
        EXPECT_EQ(lengths,
                  c.chunked ? std::vector<std::string>{} : std::vector<std::string>{"5000"});
        EXPECT_EQ(reqs[0].body, pattern_bytes(5000));
    }
}

TEST_F(Transport, DoesNotFollowRedirects)
{
    auto [resp, err] = transport()->RoundTrip(get("/moved"), kRoundTrip);
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(resp->StatusCode, 301);
    EXPECT_EQ(resp->Header.Get("location"), "/echo");
    EXPECT_EQ(hvhttp::ReadAll(*resp->Body).value, "moved");
    // A single recorded request proves that the redirect target was not fetched behind the
    // caller's back.
    EXPECT_EQ(srv->Requests().size(), 1u);
}

TEST_F(Transport, ReusesConnectionsAndDropsIdleOnes)
{
    // Has to be set before transport() builds the object from cfg.
    cfg.IdleConnTimeout = 300ms;
    auto t = transport();
    for (int i = 0; i < 3; i++) {
        auto [resp, err] = t->RoundTrip(get("/echo"), kRoundTrip);
        ASSERT_FALSE(err) << err.Error();
        // Reading to the end is what frees the connection for the next round. Without it the count
        // of one below would not hold.
        EXPECT_EQ(hvhttp::ReadAll(*resp->Body).value, "ok");
    }
    EXPECT_EQ(t->ConnectionsOpened(), 1u);
    EXPECT_EQ(t->IdleConnections(), 1u);
    // Twice the idle limit, so the waiting connection has expired by the next call and a second
    // one must be opened.
    std::this_thread::sleep_for(600ms);
    auto [resp, err] = t->RoundTrip(get("/echo"), kRoundTrip);
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(hvhttp::ReadAll(*resp->Body).value, "ok");
    EXPECT_EQ(t->ConnectionsOpened(), 2u);

    auto reqs = srv->Requests();
    ASSERT_EQ(reqs.size(), 4u);
    // The server's view of the same fact: requests 0 to 2 came from one client port, and request
    // 3, after the pause, from another.
    EXPECT_EQ(reqs[0].client_port, reqs[2].client_port);
    EXPECT_NE(reqs[2].client_port, reqs[3].client_port);

    // A body closed before its end takes its connection with it.
    auto [big, berr] = t->RoundTrip(get("/big/3000000"), kRoundTrip);
    ASSERT_FALSE(berr) << berr.Error();
    char buf[100];
    // Takes 100 of 3000000 bytes, so the close below happens with nearly the whole body still
    // outstanding.
    EXPECT_EQ(big->Body->Read(buf).n, sizeof(buf));
    big->Body->Close();
    EXPECT_EQ(big->Body->Read(buf).err, hvhttp::ErrBodyClosed);
    EXPECT_FALSE(t->RoundTrip(get("/echo"), kRoundTrip).err);
    // The second connection carried the large answer and was given up with it, so the last call
    // needed a third.
    EXPECT_EQ(t->ConnectionsOpened(), 3u);
}

TEST_F(Transport, StreamsALargeBody)
{
    auto [resp, err] = transport()->RoundTrip(get("/big/5000000"), 30s);
    ASSERT_FALSE(err) << err.Error();
    // The length is known here because the body was not inflated; an inflated answer reports -1
    // instead.
    EXPECT_EQ(resp->ContentLength, 5000000);
    auto [body, rerr] = hvhttp::ReadAll(*resp->Body);
    EXPECT_FALSE(rerr);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of five million
    // characters.
    EXPECT_TRUE(body == pattern_bytes(5000000));
}

TEST_F(Transport, InflatesGzipAnswersItAskedFor)
{
    auto [resp, err] = transport()->RoundTrip(get("/json"), kRoundTrip);
    ASSERT_FALSE(err) << err.Error();
    // Once the transport has inflated the body, the answer must no longer describe the compressed
    // form. Content-Encoding is removed and the length becomes -1, since a length given by the
    // server would count compressed bytes.
    EXPECT_TRUE(resp->Uncompressed);
    EXPECT_FALSE(resp->Header.Has("Content-Encoding"));
    EXPECT_EQ(resp->ContentLength, -1);
    EXPECT_EQ(hvhttp::ReadAll(*resp->Body).value, json_text());

    // A request that names its own encoding gets the stream as it came.
    hvhttp::Request own = get("/json");
    own.Header.Add("Accept-Encoding", "gzip");
    auto [raw, rerr] = transport()->RoundTrip(own, kRoundTrip);
    ASSERT_FALSE(rerr) << rerr.Error();
    EXPECT_FALSE(raw->Uncompressed);
    EXPECT_EQ(raw->Header.Get("Content-Encoding"), "gzip");
    hvhttp::GzipReader gz(*raw->Body);
    EXPECT_EQ(hvhttp::ReadAll(gz).value, json_text());

    // Affects only the transport() call below. No encoding is offered there, so the text arrives
    // plain and Uncompressed stays false.
    cfg.DisableCompression = true;
    auto [plain, perr] = transport()->RoundTrip(get("/json"), kRoundTrip);
    ASSERT_FALSE(perr) << perr.Error();
    EXPECT_FALSE(plain->Uncompressed);
    EXPECT_EQ(hvhttp::ReadAll(*plain->Body).value, json_text());
    EXPECT_FALSE(srv->Requests().back().HasHeader("Accept-Encoding"));
}

TEST_F(Transport, TellsTheCausesOfBrokenConnections)
{
    using A = cloudsrv::Fault::Action;
    // The first two faults strike before the headers, so RoundTrip itself fails with a cause. The
    // other two strike later: RoundTrip succeeds and the error appears only while the body is
    // read.
    struct Case {
        A action;
        NetCause send_cause;  // None: the answer arrives
        bool body_fails;
    } cases[] = {
        {A::ResetBeforeHeaders, NetCause::ConnReset, false},
        {A::CloseBeforeHeaders, NetCause::EOF_, false},
        {A::ResetAfterHeaders, NetCause::None, true},
        {A::ShortBody, NetCause::None, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((int)c.action);
        cloudsrv::Fault f;
        f.action = c.action;
        f.body_bytes = 1000;
        // Added before the call it is meant to break.
        srv->AddFault(f);
        auto [resp, err] = transport()->RoundTrip(get("/big/500000"), kRoundTrip);
        EXPECT_EQ(hvhttp::CauseOf(err), c.send_cause) << err.Error();
        if (c.send_cause != NetCause::None)
            continue;
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->StatusCode, 200);
        auto [body, rerr] = hvhttp::ReadAll(*resp->Body);
        EXPECT_TRUE(rerr);
        // The cut body has an exact outcome: the 1000 bytes set above arrive out of 500000, then
        // ErrUnexpectedEOF. After a reset only an error is required, not a certain number of
        // bytes.
        if (c.action == A::ShortBody) {
            EXPECT_EQ(rerr, hvhttp::ErrUnexpectedEOF) << rerr.Error();
            EXPECT_EQ(body.size(), 1000u);
        }
    }
}

TEST_F(Transport, BoundsTheWholeCall)
{
    cloudsrv::Fault slow;
    slow.delay = 1500ms;
    srv->AddFault(slow);
    const auto t0 = std::chrono::steady_clock::now();
    auto [resp, err] = transport()->RoundTrip(get("/echo"), 300ms);
    EXPECT_EQ(hvhttp::CauseOf(err), NetCause::Timeout) << err.Error();
    // Less than the 1500 ms delay, so the call must have ended by its own limit of 300 ms and not
    // by waiting for the late answer.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1400ms);
}

TEST_F(Transport, TheConnectLimitCoversTheTLSHandshake)
{
    // The TCP connection itself succeeds, so the time can only be spent waiting for the TLS
    // handshake.
    hvclienttest::RawListener silent;  // accepts, never answers the handshake
    cfg.DialTimeout = 200ms;
    cfg.TLSHandshakeTimeout = 200ms;
    hvhttp::Request r;
    r.URL = "https://127.0.0.1:" + std::to_string(silent.port()) + "/x";
    const auto t0 = std::chrono::steady_clock::now();
    auto [resp, err] = transport()->RoundTrip(r, 0ms);
    EXPECT_EQ(hvhttp::CauseOf(err), NetCause::Timeout) << err.Error();
    // Far above the two limits of 200 ms to allow for a loaded machine, yet small enough to notice
    // a call that hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(Transport, ServesManyThreadsAtOnce)
{
    auto t = transport();
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; i++) {
        // Each thread has one exchange open at a time and reads it to the end before the next, so
        // six connections are enough for all 48 calls. Even rounds fetch 70000 bytes and odd ones
        // the short answer.
        threads.emplace_back([&] {
            for (int j = 0; j < 8; j++) {
                auto [resp, err] = t->RoundTrip(get(j % 2 ? "/echo" : "/big/70000"), 20s);
                // A failed call is not counted, so any failure leaves the total below 48.
                if (err)
                    continue;
                auto [body, rerr] = hvhttp::ReadAll(*resp->Body);
                ok += !rerr && resp->StatusCode == 200;
            }
        });
    }
    // Joining first makes the counters final and keeps the captured locals alive until the last
    // thread has ended.
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(ok.load(), 48);
    EXPECT_LE(t->ConnectionsOpened(), 6u);
    EXPECT_LE(t->IdleConnections(), 6u);
}

TEST(Header, KeepsOrderAndIgnoresCase)
{
    hvhttp::HeaderList h;
    h.Add("B", "1");
    h.Add("a", "2");
    h.Add("b", "3");
    EXPECT_EQ(h.Get("A"), "2");
    EXPECT_EQ(h.Values("b"), (std::vector<std::string>{"1", "3"}));
    // Replaces all entries of that name with one at the first one's place: B=1, a=2, b=3 becomes
    // B=9, a=2.
    h.Set("B", "9");
    ASSERT_EQ(h.Entries().size(), 2u);
    EXPECT_EQ(h.Entries()[0], (hvhttp::HeaderList::Entry{"B", "9"}));
    h.Del("A");
    EXPECT_FALSE(h.Has("a"));
}

TEST(Describe, HidesSecretsOfTheAnswer)
{
    hvhttp::Response r;
    r.Status = "423 Locked";
    r.StatusCode = 423;
    r.Proto = "HTTP/1.1";
    r.Header.Add("X-Orvane-Lock-Token", "0123456789abcdef");
    r.Header.Add("Set-Cookie", "session=abcdef");
    r.Header.Add("Content-Length", "0");
    // Names are printed in sorted order although they were added in another. The token keeps four
    // characters and the cookie none. ContentLength shows -1 because the field of the response was
    // never set; the header's 0 is not copied into it.
    const std::string d = hvhttp::Describe(r);
    EXPECT_EQ(d, "&{Status:423 Locked StatusCode:423 Proto:HTTP/1.1 Header:map[Content-Length:[0] "
                 "Set-Cookie:[...] X-Orvane-Lock-Token:[0123...]] ContentLength:-1 "
                 "Uncompressed:false}");
}

TEST(Gzip, RefusesDamagedAndCutStreams)
{
    // "hello" compressed, two members in a row.
    const unsigned char member[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
                                    0x03, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x86,
                                    0xa6, 0x10, 0x36, 0x05, 0x00, 0x00, 0x00};
    // The size is passed explicitly because the data contains zero bytes, at which a plain C
    // string would end.
    const std::string one(reinterpret_cast<const char *>(member), sizeof(member));
    struct Case {
        std::string in;
        std::string out;
        bool fails;
    } cases[] = {
        {one, "hello", false},
        {one + one, "hellohello", false},
        {"", "", false},
        {one.substr(0, 15), "", true},            // cut short
        {"not gzip at all", "", true},            // no gzip header
        {one.substr(0, 20) + "XXXXX", "", true},  // bad checksum
    };
    for (const Case &c : cases) {
        hvhttp::BytesReader in(c.in);
        hvhttp::GzipReader gz(in);
        auto [out, err] = hvhttp::ReadAll(gz);
        EXPECT_EQ((bool)err, c.fails) << c.in.size() << " " << err.Error();
        // Output is compared only for good streams, because some text may already have been
        // produced before the damage was found.
        if (!c.fails) {
            EXPECT_EQ(out, c.out);
        }
    }
}

}  // namespace
