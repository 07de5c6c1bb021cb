// The shared transports, their settings and proxy, and the made-up upload.
#include <chrono>
#include <ctime>
#include <random>
#include <sys/stat.h>
#include <thread>

#include "cfsapi/cfsapi.h"
#include "hvclock/hvclock.h"
#include "hvlog/hvlog.h"
#include "hvsys/hvsys.h"
#include "hvurl/hvurl.h"
#include "hvutil/hvutil.h"

namespace cfsapi {

// Read when each shared transport is first built, so it has to be filled in before the first call
// to cfsTransport, cfsSyncTransport or SetCABundle; those transports do not see later changes.
hvtype::HvProxyServer HvClientProxy;

namespace {

std::chrono::milliseconds secs(int64_t s)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(hvutil::Sec2Duration(s));
}

// "2024-03-05 14:07:09.04 +0100 CET": a time in the local zone, the fraction
// without trailing zeros.
std::string local_time_text(const struct timespec &ts)
{
    struct tm tm;
    // The _r form fills the caller's struct instead of a static buffer shared between threads.
    localtime_r(&ts.tv_sec, &tm);
    char date[64];
    strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tm);
    std::string out = date;
    if (ts.tv_nsec != 0) {
        // The zero padding keeps the place value: 40000000 ns becomes "040000000", then "04" once
        // trimmed, giving ".04". Without it the result would read ".4".
        std::string frac = hvfmt::Sprintf("%09d", (int64_t)ts.tv_nsec);
        while (!frac.empty() && frac.back() == '0')
            frac.pop_back();
        out += "." + frac;
    }
    char zone[64];
    strftime(zone, sizeof(zone), " %z %Z", &tm);
    return out + zone;
}

}  // namespace

hverr::Result<std::string> HvGetProxyURL()
{
    const hvtype::HvProxyServer &p = HvClientProxy;
    // No proxy configured is not an error: the caller gets an empty URL.
    if (p.ProxyServer.empty())
        return {std::string(), {}};
    std::string creds;
    if (!p.ProxyPasswd.empty()) {
        // Its status is not consulted: a password that cannot be deciphered
        // is an empty one.
        auto [password, status] = hvsys::DecryptAccessToken(p.ProxyPasswd);
        (void)status;
        creds = p.ProxyUname + ":" + password;
    }
    std::string url = "http://" + creds + "@" + p.ProxyServer;
    auto [parts, err] = hvurl::URLParse(url);
    if (!err)
        return {std::move(url), {}};
    // The parse error quotes the URL it was given; say it again about the
    // address alone, so that no credential reaches a log or a caller.
    const std::string bare = "http://@" + p.ProxyServer;
    // If the address alone fails too, its own error is returned, which quotes nothing secret. If
    // it parses, the credentials were at fault, and the error below says so without showing them.
    if (auto [bp, berr] = hvurl::URLParse(bare); berr)
        return {std::string(), berr};
    return {std::string(), hverr::Errorf("parse %q: net/url: invalid userinfo", bare)};
}

hvhttp::TransportConfig TransportSettings(bool sync)
{
    hvhttp::TransportConfig c;
    c.DialTimeout = secs(HVTimeout);
    c.KeepAlive = secs(HVKeepAlive);
    c.IdleConnTimeout = secs(HVIdleConnTimeout);
    c.MaxIdleConns = (int)HVMaxIdleConns;
    // The same cap as the total, so a single host may fill the whole idle pool.
    c.MaxIdleConnsPerHost = (int)HVMaxIdleConns;
    // The one setting that differs between the two transports: sync gets twice the handshake time.
    c.TLSHandshakeTimeout = secs(sync ? 2 * HVTLSHandshakeTimeout : HVTLSHandshakeTimeout);
    c.ExpectContinueTimeout = secs(HVExpectContinueTimeout);
    return c;
}

std::shared_ptr<hvhttp::Transport> createNewTransportStruct(bool sync)
{
    hvhttp::TransportConfig cfg = TransportSettings(sync);
    auto [proxy, err] = HvGetProxyURL();
    // A bad proxy setting does not stop the start-up: the error is logged, ProxyURL keeps its
    // default and the transport is still made.
    if (err)
        hvlog::LogErrorMsg(err, "Error setting up the proxy server address.");
    else
        cfg.ProxyURL = std::move(proxy);
    return hvhttp::Transport::New(std::move(cfg));
}

const std::shared_ptr<hvhttp::Transport> &cfsTransport()
{
    // Built once, on the first call; C++ makes threads that arrive meanwhile wait for the
    // initialisation to finish.
    static const std::shared_ptr<hvhttp::Transport> t = createNewTransportStruct(false);
    return t;
}

const std::shared_ptr<hvhttp::Transport> &cfsSyncTransport()
{
    static const std::shared_ptr<hvhttp::Transport> t = createNewTransportStruct(true);
    return t;
}

void SetCABundle(const std::string &path)
{
    // Builds both transports if nothing has used them yet, which also fixes their proxy.
    cfsTransport()->SetCAFile(path);
    cfsSyncTransport()->SetCAFile(path);
}

apistats::StatsAPIList &cfsAPIList()
{
    // The lambda runs once, so the bucket list is in place before a caller gets the reference. As
    // the object is not deleted, code running during static destruction can still use it.
    static apistats::StatsAPIList *list = [] {
        auto *l = new apistats::StatsAPIList();  // lives for the process
        l->StatsAPIBucketList = apistats::StatsInitAPIBucket();
        return l;
    }();
    return *list;
}

// Stands in for a real upload without touching the network: it drains the body, then answers 200
// with a JSON record and headers made up from the request, the local file and fresh UUIDs.
hverr::Result<std::shared_ptr<hvhttp::Response>>
TfiFakeUploadFile(const hvhttp::Request &req, const std::string &localPath,
                  const std::string &cloudPath, const std::string &uploadId, hvhttp::Reader &body)
{
    char buf[4096];
    for (;;) {
        hvhttp::ReadResult r = body.Read(buf);
        if (r.err)
            break;  // the end, or a failed read: either ends the reading
    }
    // Echoed from the request rather than computed from the bytes read, so the answer agrees with
    // whatever the caller declared.
    const std::string checksum = req.Header.Get("X-Sha512-Checksum");
    hvtype::CFSCreateFileResponse cr;
    cr.Checksum = checksum;
    cr.Group_id = hvutil::NewUUID();
    cr.Entry_id = hvutil::NewUUID();
    cr.Path = cloudPath;

    auto resp = std::make_shared<hvhttp::Response>();
    resp->StatusCode = 200;
    resp->ContentLength = 0;
    resp->Body = std::make_shared<hvhttp::BytesReader>(hvtype::Marshal(cr));
    std::string lastModified;
    struct stat st;
    // When the file cannot be examined, Last-Modified is still added, with an empty value.
    if (::stat(localPath.c_str(), &st) == 0)
        lastModified = local_time_text(st.st_mtim);
    resp->Header.Add("X-Orvane-Chunk-Sha512-Checksum", checksum);
    resp->Header.Add("Content-Type", "application/json; charset=utf-8");
    resp->Header.Add("X-Orvane-Request-Id", "fakeUploadFile");
    resp->Header.Add("ETag", hvutil::NewUUID());
    resp->Header.Add("Last-Modified", lastModified);
    // A given id is kept, so the chunks of one upload stay under the same id; an empty one gets a
    // new UUID.
    resp->Header.Add("X-Orvane-Upload-Id", uploadId.empty() ? hvutil::NewUUID() : uploadId);

    // One generator per thread, seeded on first use, so concurrent uploads need no lock.
    thread_local std::mt19937 rng{std::random_device{}()};
    const int r = std::uniform_int_distribution<int>(0, 9)(rng);
    // Both bounds of the distribution are inclusive, so the pause is 2 to 11 ms.
    hvclock::Sleep(std::chrono::milliseconds(2 + r));
    return {resp, {}};
}

}  // namespace cfsapi
