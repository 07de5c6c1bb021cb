// The HTTP/1.1 client of the cloud client, over libcurl.
//
// This package is the one place that owns curl handles. A Transport keeps a
// pool of idle connections shared by every thread of the process and holds
// the connection settings: connect time-out, TCP keep-alive, idle pool sizes
// and lifetime, the proxy (set explicitly; the environment's proxy variables
// are never consulted), the trusted roots. A Client adds the whole-call time
// limit. Redirects are never followed: a 3xx answer comes back as it is.
// Requests go out as HTTP/1.1 with exactly the headers the caller gives
// (except a Content-Length entry: the framing comes from the body alone) plus
// Host, Content-Length or Transfer-Encoding, and (unless disabled, or the
// request names its own Accept-Encoding or a Range) "Accept-Encoding: gzip",
// whose answers are inflated here and lose their Content-Encoding and
// Content-Length headers. No "Expect: 100-continue", no default Accept,
// User-Agent or Content-Type.
//
// An answer is returned once its headers have arrived; its body is read on
// the caller's thread through Response::Body and must be closed (dropping
// the last reference closes it too). Reading it to the end keeps the
// connection for reuse; closing it early drops the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hverr/hverr.h"

namespace hvhttp {

// The end of a body.
extern const hverr::error ErrEOF;  // "EOF"
// A body that ended before its declared length, or a cut compressed stream.
extern const hverr::error ErrUnexpectedEOF;  // "unexpected EOF"
// A read after Close.
extern const hverr::error ErrBodyClosed;  // "http: read on closed response body"

// Header fields in the order they were added; names compare without regard
// to ASCII letter case.
class HeaderList {
public:
    using Entry = std::pair<std::string, std::string>;

    void Add(std::string name, std::string value);
    // Replaces every field of that name by one (at the first one's place).
    void Set(const std::string &name, std::string value);
    void Del(std::string_view name);
    // Continues the value of the last field (a folded header line).
    void AppendToLast(std::string_view more);
    bool Has(std::string_view name) const;
    // The first value of that name, or "".
    std::string Get(std::string_view name) const;
    std::vector<std::string> Values(std::string_view name) const;
    const std::vector<Entry> &Entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

private:
    std::vector<Entry> entries_;
};

bool EqualFold(std::string_view a, std::string_view b);

struct ReadResult {
    size_t n = 0;
    hverr::error err;  // ErrEOF at the end (n may be > 0 with it)
};

// A source of bytes: a request body, an answer body.
class Reader {
public:
    virtual ~Reader() = default;
    virtual ReadResult Read(std::span<char> buf) = 0;
};

// An answer body. Closing drops what was not read.
class ReadCloser : public Reader {
public:
    virtual void Close() = 0;
};

// Everything left in the reader, up to its end; the error of a failed read
// (the bytes read before it are returned with it).
hverr::Result<std::string> ReadAll(Reader &r);

// A reader over bytes held in memory.
class BytesReader : public ReadCloser {
public:
    explicit BytesReader(std::string data) : data_(std::move(data)) {}
    ReadResult Read(std::span<char> buf) override;
    void Close() override {}

private:
    std::string data_;
    size_t off_ = 0;
};

struct Request {
    std::string Method = "GET";
    std::string URL;
    HeaderList Header;
    // The body: Bytes when set, else BodyReader when set (ContentLength its
    // size, or -1 for a body of unknown length, sent chunked), else none.
    std::shared_ptr<std::string> Bytes;
    std::shared_ptr<Reader> BodyReader;
    int64_t ContentLength = 0;
};

struct Response {
    std::string Status;  // "200 OK"
    int StatusCode = 0;
    std::string Proto;  // "HTTP/1.1"
    HeaderList Header;
    int64_t ContentLength = -1;  // -1: not known
    bool Uncompressed = false;   // inflated here
    std::shared_ptr<ReadCloser> Body;
};

// The answer in a readable form for log lines ("&{Status:... Header:map[...]
// ...}"); values of headers that carry secrets are shortened or hidden.
std::string Describe(const Response &r);

// Why a request got no answer.
enum class NetCause : uint8_t {
    None,       // not a network error of this package
    EOF_,       // the connection was closed before an answer arrived
    ConnReset,  // the peer reset the connection (ECONNRESET)
    Address,    // the address could not be parsed or resolved
    Timeout,    // a time limit ran out
    TLS,        // the TLS handshake or the certificate check failed
    Other,
};
NetCause CauseOf(const hverr::error &err);

struct TransportConfig {
    std::chrono::milliseconds DialTimeout{30000};
    std::chrono::milliseconds KeepAlive{2000};        // TCP keep-alive idle and interval
    std::chrono::milliseconds IdleConnTimeout{5000};  // an idle connection is closed after this
    int MaxIdleConns = 64;
    int MaxIdleConnsPerHost = 64;
    std::chrono::milliseconds TLSHandshakeTimeout{120000};
    std::chrono::milliseconds ExpectContinueTimeout{1000};
    // "http://[user:password@]host:port"; empty: direct connections. Holds a
    // secret: never logged.
    std::string ProxyURL;
    // A file of trusted root certificates; empty: the system's.
    std::string CAFile;
    bool DisableCompression = false;
};

class Transport {
public:
    static std::shared_ptr<Transport> New(TransportConfig cfg);
    ~Transport();
    Transport(const Transport &) = delete;
    Transport &operator=(const Transport &) = delete;

    // The settings (the CA file as last set).
    TransportConfig Config() const;
    // Trust the roots of this file from now on (empty: the system's). Idle
    // connections made under the old roots are dropped.
    void SetCAFile(std::string path);

    // One exchange; `timeout` bounds the whole of it, body included (zero:
    // no bound). A request error is returned when no answer arrived.
    hverr::Result<std::shared_ptr<Response>> RoundTrip(const Request &req,
                                                       std::chrono::milliseconds timeout);

    size_t IdleConnections() const;
    // Connections opened so far (for tests of reuse).
    uint64_t ConnectionsOpened() const;

    struct Impl;

private:
    explicit Transport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

class Client {
public:
    Client(std::shared_ptr<Transport> transport, std::chrono::milliseconds timeout)
        : transport_(std::move(transport)), timeout_(timeout)
    {}
    hverr::Result<std::shared_ptr<Response>> Do(const Request &req) const
    {
        return transport_->RoundTrip(req, timeout_);
    }
    const std::shared_ptr<Transport> &transport() const { return transport_; }
    std::chrono::milliseconds Timeout() const { return timeout_; }

private:
    std::shared_ptr<Transport> transport_;
    std::chrono::milliseconds timeout_;
};

// Inflates a gzip stream (several members in a row are one stream).
class GzipDecoder {
public:
    GzipDecoder();
    ~GzipDecoder();
    GzipDecoder(const GzipDecoder &) = delete;
    GzipDecoder &operator=(const GzipDecoder &) = delete;
    // Appends the inflated bytes of `in` to `out`.
    hverr::error Write(std::string_view in, std::string &out);
    // At the end of the input: an error when a member was cut short.
    hverr::error Finish();

private:
    struct State;
    std::unique_ptr<State> st_;
};

// A reader that inflates the gzip stream of another.
class GzipReader : public Reader {
public:
    explicit GzipReader(Reader &in) : in_(in) {}
    ReadResult Read(std::span<char> buf) override;

private:
    Reader &in_;
    GzipDecoder dec_;
    std::string out_;
    size_t off_ = 0;
    hverr::error end_;  // set once the input ended
};

}  // namespace hvhttp
