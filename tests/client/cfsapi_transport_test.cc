// The shared transports' settings and proxy, and the made-up upload answer.
#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "cfsapi/cfsapi.h"
#include "hv_logcapture.h"
#include "hvlog/hvlog.h"

namespace {

using namespace std::chrono_literals;

// Restores the proxy record after each test.
class ProxyGuard {
public:
    // The whole record is copied on entry and put back by the destructor, so the restore also
    // happens when a failed ASSERT leaves the test early. Create the guard before the first
    // assignment to HvClientProxy; otherwise the changed value is what gets restored.
    ProxyGuard() : saved_(cfsapi::HvClientProxy) {}
    ~ProxyGuard() { cfsapi::HvClientProxy = saved_; }

private:
    hvtype::HvProxyServer saved_;
};

TEST(TransportSettings, SyncDoublesOnlyTheHandshakeLimit)
{
    const hvhttp::TransportConfig a = cfsapi::TransportSettings(false);
    const hvhttp::TransportConfig b = cfsapi::TransportSettings(true);
    EXPECT_EQ(a.TLSHandshakeTimeout, 120s);
    EXPECT_EQ(b.TLSHandshakeTimeout, 240s);
    // The loop covers the figures that must be equal for both kinds, so a change meant for the
    // sync transport that touches one of them fails here. Only the handshake limit differs: 120 s
    // doubled is 240 s.
    for (const auto *c : {&a, &b}) {
        EXPECT_EQ(c->DialTimeout, 30s);
        EXPECT_EQ(c->KeepAlive, 2s);
        EXPECT_EQ(c->IdleConnTimeout, 5s);
        EXPECT_EQ(c->MaxIdleConns, 64);
        EXPECT_EQ(c->MaxIdleConnsPerHost, 64);
        EXPECT_EQ(c->ExpectContinueTimeout, 1s);
        EXPECT_EQ(c->ProxyURL, "");
        EXPECT_FALSE(c->DisableCompression);
    }
    // The shared transports are built once, each with its own figures.
    EXPECT_EQ(cfsapi::cfsTransport(), cfsapi::cfsTransport());
    EXPECT_NE(cfsapi::cfsTransport(), cfsapi::cfsSyncTransport());
    EXPECT_EQ(cfsapi::cfsTransport()->Config().TLSHandshakeTimeout, 120s);
    EXPECT_EQ(cfsapi::cfsSyncTransport()->Config().TLSHandshakeTimeout, 240s);
    // The shared transport is expected to have no proxy, so the record must hold no server when
    // that transport is first built. Tests that set one have to put the old record back.
    EXPECT_EQ(cfsapi::cfsTransport()->Config().ProxyURL, "");
}

TEST(ProxyURL, BuiltFromTheSettingsWithoutLeakingCredentials)
{
    ProxyGuard guard;
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    struct Case {
        std::string server, user, passwd;
        std::string url;  // empty with an error expected: see err
        std::string err;
    } cases[] = {
        {"", "u", "p", "", ""},
        {"proxy.local:3128", "", "", "http://@proxy.local:3128", ""},
        {"proxy.local:3128", "ann", "", "http://@proxy.local:3128", ""},  // a user alone is unused
        // The stored password cannot be deciphered on this platform: empty.
        {"proxy.local:3128", "ann", "c2VjcmV0", "http://ann:@proxy.local:3128", ""},
        {"bad host:1", "ann", "c2VjcmV0", "", "invalid character \" \" in host name"},
        {"proxy.local:3128", "a nn", "c2VjcmV0", "", "invalid userinfo"},
        {"proxy.local:x1", "", "", "", "invalid port"},
    };
    for (const Case &c : cases) {
        cfsapi::HvClientProxy = {c.server, c.user, c.passwd};
        auto [url, err] = cfsapi::HvGetProxyURL();
        EXPECT_EQ(url, c.url) << c.server;
        if (c.err.empty()) {
            EXPECT_FALSE(err) << err.Error();
            continue;
        }
        ASSERT_TRUE(err) << c.server;
        EXPECT_NE(err.Error().find(c.err), std::string::npos) << err.Error();
        for (const std::string &secret : {c.user, c.passwd}) {
            // Searching for an empty string succeeds at position 0, so an empty user or password
            // would fail the check for every message. For "a nn" the error has to say that the
            // userinfo is invalid without quoting it.
            if (!secret.empty()) {
                EXPECT_EQ(err.Error().find(secret), std::string::npos) << err.Error();
            }
        }
    }
}

TEST(ProxyURL, ABadAddressLogsOneErrorPerTransportAndConnectsDirectly)
{
    ProxyGuard guard;
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    cfsapi::HvClientProxy = {"bad host:1", "proxyuser", "c2VjcmV0"};
    auto t1 = cfsapi::createNewTransportStruct(false);
    auto t2 = cfsapi::createNewTransportStruct(true);
    EXPECT_EQ(t1->Config().ProxyURL, "");
    EXPECT_EQ(t2->Config().ProxyURL, "");
    int errors = 0;
    // Records of other levels are passed over. Two transports are built from the same bad address,
    // so two ERROR records are due, one from each call. The checks after the loop search the
    // captured text at every level for the user and the stored password.
    for (const std::string &l : cap.lines()) {
        if (l.find("\"level\":\"ERROR\"") == std::string::npos)
            continue;
        errors++;
        EXPECT_NE(l.find("Error setting up the proxy server address."), std::string::npos) << l;
    }
    EXPECT_EQ(errors, 2);
    EXPECT_EQ(cap.text().find("proxyuser"), std::string::npos);
    EXPECT_EQ(cap.text().find("c2VjcmV0"), std::string::npos);

    cfsapi::HvClientProxy = {"127.0.0.1:3128", "", ""};
    // A transport built after the record is corrected gets the proxy, so the earlier failure does
    // not stick: the address is worked out again for each new transport.
    EXPECT_EQ(cfsapi::createNewTransportStruct(false)->Config().ProxyURL, "http://@127.0.0.1:3128");
}

// A body that counts what was taken from it.
class CountingReader : public hvhttp::Reader {
public:
    explicit CountingReader(size_t n) : left_(n) {}
    hvhttp::ReadResult Read(std::span<char> buf) override
    {
        // The end is reported together with the last bytes, not by a further empty read. With
        // 100000 bytes and a 32768-byte buffer, three reads give 98304 and the fourth gives 1696
        // with ErrEOF. The buffer itself is not written, since the test needs just the count in
        // `taken`.
        const size_t k = std::min(left_, buf.size());
        left_ -= k;
        taken += k;
        return {k, left_ == 0 ? hvhttp::ErrEOF : hverr::error()};
    }
    size_t taken = 0;

private:
    size_t left_;
};

TEST(FakeUpload, AnswersLikeAnUploadAfterDrainingTheBody)
{
    // This is the lower-case form of a random (version 4) UUID: the third group starts with 4 and
    // the fourth with 8, 9, a or b.
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    struct Case {
        std::string upload_id, checksum, cloud_path;
    } cases[] = {
        {"NA", "abc123", "/Shared/f.txt"},
        {"", "", ""},
        {"up-7", "", "/x"},
    };
    for (const Case &c : cases) {
        hvhttp::Request req;
        req.Header.Add("X-Sha512-Checksum", c.checksum);
        CountingReader body(100000);
        auto [resp, err] =
            cfsapi::TfiFakeUploadFile(req, "/proc/self/exe", c.cloud_path, c.upload_id, body);
        ASSERT_FALSE(err);
        EXPECT_EQ(body.taken, 100000u);
        EXPECT_EQ(resp->StatusCode, 200);
        const auto &h = resp->Header.Entries();
        // The size is asserted before the entries are indexed, and the names are compared by
        // position, so the order of the headers is part of what is fixed here. An empty checksum
        // still takes up its entry.
        ASSERT_EQ(h.size(), 6u);
        const char *names[] = {"X-Orvane-Chunk-Sha512-Checksum",
                               "Content-Type",
                               "X-Orvane-Request-Id",
                               "ETag",
                               "Last-Modified",
                               "X-Orvane-Upload-Id"};
        for (size_t i = 0; i < 6; i++)
            EXPECT_EQ(h[i].first, names[i]);
        EXPECT_EQ(h[0].second, c.checksum);
        EXPECT_EQ(h[1].second, "application/json; charset=utf-8");
        EXPECT_EQ(h[2].second, "fakeUploadFile");
        EXPECT_TRUE(std::regex_match(h[3].second, uuid)) << h[3].second;
        // The fraction of a second is optional and may not end in zero: ".12" matches and ".120"
        // does not. The pattern is open after the zone offset and its space, so any zone text may
        // follow.
        EXPECT_TRUE(std::regex_search(
            h[4].second,
            std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d(\\.\\d*[1-9])? [+-]\\d{4} ")))
            << h[4].second;
        // An empty upload id is replaced by a generated UUID, while a given one comes back as it
        // is, "NA" included.
        if (c.upload_id.empty()) {
            EXPECT_TRUE(std::regex_match(h[5].second, uuid)) << h[5].second;
        } else {
            EXPECT_EQ(h[5].second, c.upload_id);
        }

        hvtype::CFSCreateFileResponse cr;
        ASSERT_FALSE(hvtype::Unmarshal(hvhttp::ReadAll(*resp->Body).value, cr));
        EXPECT_EQ(cr.Checksum, c.checksum);
        EXPECT_EQ(cr.Path, c.cloud_path);
        EXPECT_TRUE(std::regex_match(cr.Group_id, uuid));
        EXPECT_TRUE(std::regex_match(cr.Entry_id, uuid));
        EXPECT_NE(cr.Group_id, cr.Entry_id);
        EXPECT_EQ(cr.ConflictResolutionPath, "");
    }
}

}  // namespace
