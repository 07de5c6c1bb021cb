// The libcurl side of the transport.
//
// Connection reuse: libcurl keeps a finished transfer's connection in the
// cache of the multi handle that ran it, and a cache must not be used by two
// threads at once. So each pooled Conn is one easy handle with its own multi
// handle (cache size 1) and carries at most one live connection; a request
// takes an idle Conn last used for the same origin (else a fresh one) and
// gives it back when its body is finished. The pool keeps at most
// MaxIdleConns Conns (and MaxIdleConnsPerHost per origin) and closes those
// idle longer than IdleConnTimeout; libcurl's own age limit refuses to reuse
// a connection idle for longer, should a Conn be taken just at the limit.
//
// Every transfer runs on the calling thread through its Conn's multi handle,
// so the answer's headers can be returned before the body is read; the body
// is then pulled through the same handle as the caller reads. Received bytes
// wait in a buffer of bounded size (the transfer pauses when it is full).
//
// Time limits: libcurl's connect time-out covers name lookup, TCP connect and
// the TLS handshake together, so it is set to DialTimeout + TLSHandshakeTimeout.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

#include <curl/curl.h>

#include "hvfmt/hvfmt.h"
#include "hvhttp/hvhttp.h"
#include "hvredact/hvredact.h"

namespace hvhttp {

// Readers hand these sentinels back by value, and callers tell a normal end from a failure by
// comparing with ErrEOF, as ReadAll and Transfer::on_read do.
const hverr::error ErrEOF = hverr::error::Sentinel("EOF");
const hverr::error ErrUnexpectedEOF = hverr::error::Sentinel("unexpected EOF");
const hverr::error ErrBodyClosed = hverr::error::Sentinel("http: read on closed response body");

namespace {

constexpr size_t kMaxBuffered = 1 << 20;  // received bytes held before the transfer pauses

std::once_flag g_curl_once;

// libcurl's global set-up has to happen before the first easy handle is made and must not race
// with itself, so Transport::New goes through this guard however many transports are built.
void curl_init_once()
{
    std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The words returned here travel as the detail of a network error, and CauseOf maps them back to
// the enum. A word changed in one place must change in the other, or the cause degrades to Other.
const char *cause_name(NetCause c)
{
    switch (c) {
    case NetCause::EOF_: return "eof";
    case NetCause::ConnReset: return "connreset";
    case NetCause::Address: return "address";
    case NetCause::Timeout: return "timeout";
    case NetCause::TLS: return "tls";
    case NetCause::Other: return "other";
    case NetCause::None: break;
    }
    return "";
}

// "GET" → "Get", as request errors name their operation.
std::string op_name(std::string_view method)
{
    std::string s(method);
    for (size_t i = 0; i < s.size(); i++)
        s[i] = i == 0 ? (char)toupper((unsigned char)s[i]) : (char)tolower((unsigned char)s[i]);
    return s;
}

// Builds the one shape shared by the transport's network errors: operation, quoted URL, then the
// reason, with the errno and the cause word stored beside the text. A "GET" that got no answer
// reads as Get, the quoted URL, a colon and EOF.
hverr::error net_error(NetCause cause, int os_errno, std::string_view method, std::string_view url,
                       std::string_view detail)
{
    return hverr::error::WithErrno(hverr::Kind::Net, os_errno,
                                   hvfmt::Sprintf("%s %q: %s", op_name(method), url, detail),
                                   cause_name(cause));
}

// Rounds up, because these libcurl options take whole seconds: 1500 ms gives (1500 + 999) / 1000 =
// 2, and 0 ms gives 0, which is raised to 1.
long seconds_at_least_1(std::chrono::milliseconds ms)
{
    return std::max<long>(1, (long)((ms.count() + 999) / 1000));
}

// Gives the pool's key: the URL up to the first "/", "?" or "#" after the scheme, in lower case.
// The port is kept as written, so a URL that spells out the default port and one that omits it
// have different keys and do not share a Conn. Text without "://" is its own key, unchanged.
std::string origin_of(std::string_view url)
{
    size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return std::string(url);
    size_t host_end = url.find_first_of("/?#", scheme_end + 3);
    std::string o(url.substr(0, host_end));
    for (auto &c : o)
        c = (char)tolower((unsigned char)c);
    return o;
}

}  // namespace

// ---- headers ----

bool EqualFold(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // The casts matter: tolower is undefined for negative values, which a plain char above 127 can
    // be.
    for (size_t i = 0; i < a.size(); i++)
        if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i]))
            return false;
    return true;
}

void HeaderList::Add(std::string name, std::string value)
{
    entries_.emplace_back(std::move(name), std::move(value));
}

// Overwrites the first entry of that name in place, so its position in the list is kept, then
// removes later duplicates. With entries A, B, a, setting "A" leaves the new A followed by B.
void HeaderList::Set(const std::string &name, std::string value)
{
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry &e) { return EqualFold(e.first, name); });
    if (it == entries_.end()) {
        Add(name, std::move(value));
        return;
    }
    it->second = std::move(value);
    const size_t keep = (size_t)(it - entries_.begin());
    // Walking from the back keeps the indices still to be visited valid after an erase. The
    // position is held as an index because erasing invalidates iterators behind the erased entry.
    for (size_t i = entries_.size(); i-- > keep + 1;)
        if (EqualFold(entries_[i].first, name))
            entries_.erase(entries_.begin() + (ptrdiff_t)i);
}

// Serves folded header lines: on_header calls it to extend the value of the field parsed just
// before. On an empty list it does nothing.
void HeaderList::AppendToLast(std::string_view more)
{
    if (!entries_.empty())
        entries_.back().second += more;
}

void HeaderList::Del(std::string_view name)
{
    std::erase_if(entries_, [&](const Entry &e) { return EqualFold(e.first, name); });
}

bool HeaderList::Has(std::string_view name) const
{
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry &e) { return EqualFold(e.first, name); });
}

// Returns the first match. A missing name and a present but empty value both give an empty string,
// so use Has where the difference matters, as Start does for the default headers.
std::string HeaderList::Get(std::string_view name) const
{
    for (const auto &e : entries_)
        if (EqualFold(e.first, name))
            return e.second;
    return std::string();
}

std::vector<std::string> HeaderList::Values(std::string_view name) const
{
    std::vector<std::string> v;
    for (const auto &e : entries_)
        if (EqualFold(e.first, name))
            v.push_back(e.second);
    return v;
}

// ---- readers ----

hverr::Result<std::string> ReadAll(Reader &r)
{
    std::string out;
    char buf[32 * 1024];
    for (;;) {
        ReadResult rr = r.Read(buf);
        // The bytes are taken before the error is looked at, since a reader may deliver its last
        // bytes and ErrEOF in the same result, as BytesReader does.
        out.append(buf, rr.n);
        if (rr.err == ErrEOF)
            return {std::move(out), {}};
        if (rr.err)
            return {std::move(out), rr.err};
    }
}

// Reports ErrEOF together with the last bytes, not on a further call: 10 bytes read through a
// 4-byte buffer come as 4, 4, then 2 with ErrEOF. Empty data gives 0 and ErrEOF at once.
ReadResult BytesReader::Read(std::span<char> buf)
{
    size_t n = std::min(buf.size(), data_.size() - off_);
    memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return {n, off_ == data_.size() ? ErrEOF : hverr::error()};
}

// The inverse of cause_name for errors of kind Net. Other kinds and a nil error give None; a Net
// error with an unknown detail gives Other.
NetCause CauseOf(const hverr::error &err)
{
    if (!err || err.kind() != hverr::Kind::Net)
        return NetCause::None;
    const std::string &d = err.detail();
    if (d == "eof")
        return NetCause::EOF_;
    if (d == "connreset")
        return NetCause::ConnReset;
    if (d == "address")
        return NetCause::Address;
    if (d == "timeout")
        return NetCause::Timeout;
    if (d == "tls")
        return NetCause::TLS;
    return NetCause::Other;
}

// Builds a one-line form for logs and messages, with the header part looking like map[A:[1 2]
// B:[3]]. Names that differ in case are separate keys here, unlike in HeaderList lookups.
std::string Describe(const Response &r)
{
    // Header names sorted, values of one name together, as a map prints.
    std::map<std::string, std::vector<std::string>> m;
    for (const auto &[k, v] : r.Header.Entries()) {
        // Values go through hvredact before they enter the text, so a new way of printing headers
        // should take the same path and not read v directly.
        m[k].push_back(hvredact::HeaderValue(k, v));
    }
    std::string h = "map[";
    bool first = true;
    for (const auto &[k, vs] : m) {
        if (!first)
            h += ' ';
        first = false;
        h += k + ":[";
        for (size_t i = 0; i < vs.size(); i++)
            h += (i ? " " : "") + vs[i];
        h += ']';
    }
    h += ']';
    return hvfmt::Sprintf("&{Status:%s StatusCode:%d Proto:%s Header:%s ContentLength:%d "
                          "Uncompressed:%t}",
                          r.Status, r.StatusCode, r.Proto, h, r.ContentLength, r.Uncompressed);
}

// ---- the pool ----

struct Conn {
    CURL *easy = nullptr;
    CURLM *multi = nullptr;
    std::string origin;
    std::chrono::steady_clock::time_point idle_since;

    // Either handle may be null when libcurl cannot allocate. Start checks for that before using
    // them, and release discards such a Conn instead of pooling it.
    Conn()
    {
        easy = curl_easy_init();
        multi = curl_multi_init();
        if (multi)
            curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
    }
    ~Conn()
    {
        // The multi handle owns the cached connection and closes it.
        if (multi)
            curl_multi_cleanup(multi);
        if (easy)
            curl_easy_cleanup(easy);
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
};

// The state shared by a Transport and its running Transfers. Both hold it by shared_ptr, so a
// response body can still be read, and its Conn given back, after the Transport itself is gone.
struct Transport::Impl {
    TransportConfig cfg;                     // CAFile guarded by mu
    mutable std::mutex mu;                   // guards idle and cfg.CAFile
    std::deque<std::unique_ptr<Conn>> idle;  // oldest first
    // Atomic because transfers add to it from their own threads without taking mu.
    std::atomic<uint64_t> opened{0};

    // Idle Conns past their time, taken out under mu; closed by the caller
    // outside it (closing may talk to the peer).
    std::vector<std::unique_ptr<Conn>> expired_locked(std::chrono::steady_clock::time_point now)
    {
        std::vector<std::unique_ptr<Conn>> out;
        for (auto it = idle.begin(); it != idle.end();) {
            // The limit itself counts as expired: with a limit of 90 s, a Conn idle for exactly 90
            // s is taken out.
            if (now - (*it)->idle_since >= cfg.IdleConnTimeout) {
                out.push_back(std::move(*it));
                it = idle.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

    // Gives the caller sole ownership of a Conn until release takes it back, which is what keeps a
    // multi handle on one thread at a time. Expired Conns are removed before the search, so none
    // of them can be picked.
    std::unique_ptr<Conn> acquire(const std::string &origin)
    {
        std::unique_ptr<Conn> got;
        std::vector<std::unique_ptr<Conn>> drop;
        {
            std::lock_guard lk(mu);
            drop = expired_locked(std::chrono::steady_clock::now());
            // Searches from the newest end: the Conn used last has the most idle time left and is
            // the least likely to have been closed by the peer.
            for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
                if ((*it)->origin == origin) {
                    got = std::move(*it);
                    // A reverse iterator's base() points one element past the one it names, so
                    // next(it).base() is the forward iterator of the match itself. The loop must
                    // stop after the erase, since the iterators are no longer valid.
                    idle.erase(std::next(it).base());
                    break;
                }
            }
        }
        // Closes the expired connections now, with mu already released, so that other threads do
        // not wait for it.
        drop.clear();
        if (!got) {
            got = std::make_unique<Conn>();
            got->origin = origin;
        }
        return got;
    }

    // Puts a Conn back and then trims the pool, oldest first. The new Conn is counted too, so with
    // a limit of 0 it is closed straight away.
    void release(std::unique_ptr<Conn> c)
    {
        if (!c || !c->easy || !c->multi)
            return;
        // Declared outside the locked block so that its Conns are destroyed after the lock is
        // gone; moving it inside would close connections while holding mu.
        std::vector<std::unique_ptr<Conn>> drop;
        {
            std::lock_guard lk(mu);
            // The time is read under mu, so Conns are appended in the order of their idle_since
            // and the deque stays sorted by age.
            const auto now = std::chrono::steady_clock::now();
            drop = expired_locked(now);
            c->idle_since = now;
            // A copy is needed because c is moved into the deque on the next line, while the
            // per-origin count below still needs its origin.
            const std::string origin = c->origin;
            idle.push_back(std::move(c));
            int same = 0;
            for (const auto &x : idle)
                same += x->origin == origin;
            // Removes from the front until the origin is within its limit. With a limit of 2 and
            // three Conns of this origin, same starts at 3, the oldest one goes, and same is 2,
            // which ends the loop.
            for (auto it = idle.begin(); same > cfg.MaxIdleConnsPerHost && it != idle.end();) {
                if ((*it)->origin == origin) {
                    drop.push_back(std::move(*it));
                    it = idle.erase(it);
                    same--;
                } else {
                    ++it;
                }
            }
            // A negative MaxIdleConns is treated as 0. Without the max, the condition would stay
            // true for an empty deque and front() would be called on nothing.
            while ((int)idle.size() > std::max(0, cfg.MaxIdleConns)) {
                drop.push_back(std::move(idle.front()));
                idle.pop_front();
            }
        }
    }
};

// ---- one exchange ----

namespace {

// One request and its answer, and afterwards the answer's body. Start drives it until the final
// headers are in; Read then drives the same transfer on demand; reaching the end, Close or
// destruction gives the Conn back. The callbacks run on the calling thread, inside step or
// curl_easy_pause, so the fields need no lock. libcurl holds a pointer to this object while the
// transfer is attached.
class Transfer final : public ReadCloser {
public:
    Transfer(std::shared_ptr<Transport::Impl> tr, std::unique_ptr<Conn> conn)
        : tr_(std::move(tr)), conn_(std::move(conn))
    {}
    ~Transfer() override { Close(); }

    // Sends the request and waits for the answer's headers.
    hverr::Result<std::shared_ptr<Response>> Start(const Request &req, const TransportConfig &cfg,
                                                   std::chrono::milliseconds timeout);
    ReadResult Read(std::span<char> buf) override;
    void Close() override;

private:
    static size_t on_header(char *p, size_t size, size_t n, void *ud);
    static size_t on_write(char *p, size_t size, size_t n, void *ud);
    static size_t on_read(char *p, size_t size, size_t n, void *ud);
    static int on_seek(void *ud, curl_off_t off, int origin);

    void step();           // one perform and a look at finished transfers
    void wait_activity();  // until the socket has something or 200 ms pass
    void count_connects();
    void release_conn();  // ends the transfer and gives the connection back
    // Received, already decoded bytes that the caller has not taken yet; buf_ before off_ has been
    // consumed.
    size_t pending() const { return buf_.size() - off_; }
    // Needs conn_ for the errno, so it must be called before release_conn.
    hverr::error final_error();

    std::shared_ptr<Transport::Impl> tr_;
    std::unique_ptr<Conn> conn_;
    curl_slist *slist_ = nullptr;
    char errbuf_[CURL_ERROR_SIZE] = {0};
    bool added_ = false;
    bool closed_ = false;
    // Set once libcurl reports the transfer finished or the multi handle fails. Bytes may still
    // wait in buf_ at that point, so this alone does not mean the body has been read.
    bool done_ = false;
    bool counted_ = false;
    CURLcode result_ = CURLE_OK;
    std::string method_, url_;

    // answer
    std::shared_ptr<Response> resp_;
    int status_ = 0;
    bool headers_done_ = false;
    bool want_gzip_ = false;
    std::unique_ptr<GzipDecoder> gz_;
    hverr::error gz_err_;
    hverr::error end_;  // how the body ended, once it did
    std::string buf_;
    size_t off_ = 0;
    bool paused_ = false;

    // request body
    std::shared_ptr<std::string> bytes_;
    std::shared_ptr<Reader> reader_;
    size_t bytes_off_ = 0;
    // Remembered so that the reader is not called again after it has reported its end.
    bool reader_eof_ = false;
    hverr::error body_err_;
};

// Called with one header line at a time. It fills resp_ and sets headers_done_, which is what ends
// the loop in Start. Returning anything but len would make libcurl abort, so lines that cannot be
// parsed are skipped by returning len as well.
size_t Transfer::on_header(char *p, size_t size, size_t n, void *ud)
{
    auto *t = static_cast<Transfer *>(ud);
    const size_t len = size * n;
    if (!t->resp_ || t->headers_done_)
        return len;  // trailers after a chunked body are not kept
    std::string_view line(p, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    Response &r = *t->resp_;
    if (line.substr(0, 5) == "HTTP/") {
        // A new status line: an interim answer's fields are dropped.
        r.Header = HeaderList();
        // For "HTTP/1.1 200 OK" the space is at 8: Proto becomes "HTTP/1.1", Status "200 OK" and
        // the code 200. Without a space, Proto is the whole line, Status is empty and the code is
        // 0.
        size_t sp = line.find(' ');
        r.Proto = std::string(line.substr(0, sp));
        std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
        r.Status = std::string(rest);
        t->status_ = 0;
        for (char c : rest.substr(0, 3))
            if (c >= '0' && c <= '9')
                t->status_ = t->status_ * 10 + (c - '0');
        r.StatusCode = t->status_;
        return len;
    }
    if (line.empty()) {
        // An empty line ends a header block, but not always the answer's: after a 100 the real
        // status line is still to come, so waiting goes on. 101 counts as final although it is
        // below 200, as no further status line follows it.
        if (t->status_ >= 200 || t->status_ == 101) {
            t->headers_done_ = true;
            const std::string cl = r.Header.Get("Content-Length");
            r.ContentLength = -1;
            // Only plain digits are accepted, and at most 18 of them, which fit in 64 bits, so
            // stoll can neither throw nor see a sign. Anything else leaves the length at -1,
            // meaning unknown.
            if (!cl.empty() && cl.find_first_not_of("0123456789") == std::string::npos &&
                cl.size() < 19)
                r.ContentLength = std::stoll(cl);
            // Decoding happens only where the transport itself asked for gzip. The two headers
            // describe the compressed bytes and would be wrong for what Read returns, so they are
            // removed and the length becomes unknown. If the caller asked for gzip, the body and
            // headers stay as received.
            if (t->want_gzip_ && EqualFold(r.Header.Get("Content-Encoding"), "gzip")) {
                r.Header.Del("Content-Encoding");
                r.Header.Del("Content-Length");
                r.ContentLength = -1;
                r.Uncompressed = true;
                t->gz_ = std::make_unique<GzipDecoder>();
            }
        }
        return len;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !r.Header.empty()) {
        // A folded continuation line.
        std::string_view v = line;
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
            v.remove_prefix(1);
        r.Header.AppendToLast(" " + std::string(v));
        return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return len;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    r.Header.Add(std::string(name), std::string(value));
    return len;
}

// Takes body bytes from libcurl into buf_, through the gzip decoder if there is one. The limit is
// checked before a chunk is added, so the buffer can pass it by that chunk: with 1,048,575 bytes
// pending, a 16,384-byte chunk is still accepted, and the next call pauses.
size_t Transfer::on_write(char *p, size_t size, size_t n, void *ud)
{
    auto *t = static_cast<Transfer *>(ud);
    const size_t len = size * n;
    if (t->pending() >= kMaxBuffered) {
        t->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;  // the same bytes come again after the resume
    }
    if (t->off_ > 0 && t->off_ == t->buf_.size()) {
        t->buf_.clear();
        t->off_ = 0;
    }
    if (t->gz_) {
        if (hverr::error err = t->gz_->Write(std::string_view(p, len), t->buf_)) {
            // Kept because libcurl will report just CURLE_WRITE_ERROR; final_error uses this to
            // return the decoder's own reason.
            t->gz_err_ = err;
            return 0;  // ends the transfer with a write error
        }
        return len;
    }
    t->buf_.append(p, len);
    return len;
}

// Supplies the request body. A return of 0 tells libcurl that the body is finished, which shapes
// the handling of readers below.
size_t Transfer::on_read(char *p, size_t size, size_t n, void *ud)
{
    auto *t = static_cast<Transfer *>(ud);
    const size_t len = size * n;
    if (t->bytes_) {
        const size_t k = std::min(len, t->bytes_->size() - t->bytes_off_);
        memcpy(p, t->bytes_->data() + t->bytes_off_, k);
        t->bytes_off_ += k;
        return k;
    }
    if (!t->reader_ || t->reader_eof_)
        return 0;
    // A reader may return no bytes and no error. Passing that 0 on would end the body early, so it
    // is asked again until it gives bytes, an end or an error.
    for (;;) {
        ReadResult r = t->reader_->Read(std::span<char>(p, len));
        if (r.err == ErrEOF) {
            t->reader_eof_ = true;
            // The last bytes may come along with ErrEOF. They are sent now, and the following call
            // returns 0 through reader_eof_.
            return r.n;
        }
        if (r.err) {
            t->body_err_ = r.err;
            return CURL_READFUNC_ABORT;
        }
        if (r.n > 0)
            return r.n;
    }
}

// libcurl rewinds the body when it has to send the request again, for example after a reused
// connection turned out to be dead. That works for a body held in memory; a Reader cannot be
// rewound, so it is refused.
int Transfer::on_seek(void *ud, curl_off_t off, int origin)
{
    auto *t = static_cast<Transfer *>(ud);
    if (t->bytes_ && origin == SEEK_SET && off >= 0 && (size_t)off <= t->bytes_->size()) {
        t->bytes_off_ = (size_t)off;
        return CURL_SEEKFUNC_OK;
    }
    return CURL_SEEKFUNC_CANTSEEK;
}

// Lets libcurl do what it can without blocking; the header, write and read callbacks are called
// from here. A failure of the multi handle itself yields no finished message, so it is turned into
// a finished transfer with its text in errbuf_, or the loops in Start and Read would wait forever.
void Transfer::step()
{
    int running = 0;
    CURLMcode mc = curl_multi_perform(conn_->multi, &running);
    if (mc != CURLM_OK && mc != CURLM_CALL_MULTI_PERFORM) {
        done_ = true;
        result_ = CURLE_FAILED_INIT;
        snprintf(errbuf_, sizeof(errbuf_), "%s", curl_multi_strerror(mc));
        return;
    }
    int left = 0;
    while (CURLMsg *m = curl_multi_info_read(conn_->multi, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == conn_->easy) {
            done_ = true;
            result_ = m->data.result;
        }
    }
    if (done_)
        count_connects();
}

// Adds the connections this transfer opened, which is 0 when a cached one was reused. It is called
// both when the transfer finishes and when it is released early, and counted_ keeps the two from
// adding twice.
void Transfer::count_connects()
{
    if (counted_ || !conn_)
        return;
    counted_ = true;
    long made = 0;
    if (curl_easy_getinfo(conn_->easy, CURLINFO_NUM_CONNECTS, &made) == CURLE_OK && made > 0)
        tr_->opened += (uint64_t)made;
}

// curl_multi_poll also sleeps while there is no socket to watch yet, so the callers' loops do not
// spin.
void Transfer::wait_activity() { curl_multi_poll(conn_->multi, nullptr, 0, 200, nullptr); }

hverr::Result<std::shared_ptr<Response>>
Transfer::Start(const Request &req, const TransportConfig &cfg, std::chrono::milliseconds timeout)
{
    method_ = req.Method.empty() ? "GET" : req.Method;
    url_ = req.URL;
    // Must exist before the first step, since on_header ignores lines while resp_ is null.
    resp_ = std::make_shared<Response>();
    if (!conn_->easy || !conn_->multi)
        return {nullptr,
                net_error(NetCause::Other, ENOMEM, method_, url_, "cannot allocate a transfer")};
    CURL *e = conn_->easy;
    // The handle may come from the pool with the method, body and header list of an earlier
    // request; without the reset these would leak into this one.
    curl_easy_reset(e);  // options only; the multi handle keeps the connection

    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    // Keeps libcurl from using signals for time-outs, which is not workable in a program with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
    // Redirects are handed to the caller as ordinary answers.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Stops libcurl from resolving "/../" and "/./" in the path, so the server sees the path as
    // the caller wrote it.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    // An empty proxy text makes libcurl ignore the proxy variables of the
    // environment as well.
    curl_easy_setopt(e, CURLOPT_PROXY, cfg.ProxyURL.c_str());
    // Without this, the proxy's reply to CONNECT would reach on_header as well, and its 200 and
    // empty line would be taken for the end of the real answer's headers.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     (long)(cfg.DialTimeout + cfg.TLSHandshakeTimeout).count());
    // Covers the whole transfer, including the time the caller takes to read the body. 0 means no
    // limit, and negative values are turned into 0.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, (long)std::max<int64_t>(0, timeout.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, seconds_at_least_1(cfg.KeepAlive));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, seconds_at_least_1(cfg.KeepAlive));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, seconds_at_least_1(cfg.IdleConnTimeout));
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, (long)cfg.ExpectContinueTimeout.count());
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!cfg.CAFile.empty())
        curl_easy_setopt(e, CURLOPT_CAINFO, cfg.CAFile.c_str());
    // libcurl passes the body on undecoded, so that gz_ is the one place where decompression
    // happens.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

    // Body and method.
    const bool has_body = req.Bytes != nullptr || req.BodyReader != nullptr;
    if (has_body) {
        bytes_ = req.Bytes;
        if (!bytes_)
            reader_ = req.BodyReader;
        // Bytes wins over BodyReader and sets its own length, whatever ContentLength says. For a
        // reader the caller's ContentLength is used, and a negative one becomes -1, size unknown.
        const curl_off_t size =
            bytes_ ? (curl_off_t)bytes_->size() : (req.ContentLength >= 0 ? req.ContentLength : -1);
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
        curl_easy_setopt(e, CURLOPT_READDATA, this);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
        // The POST option supplies the body handling; CUSTOMREQUEST then replaces just the method
        // word on the request line, so a PUT is sent as a POST under another name.
        if (method_ != "POST")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
    } else if (method_ == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method_ == "HEAD") {
        // Tells libcurl not to expect a body. Changing just the method word to HEAD would leave it
        // waiting for the bytes that Content-Length announces.
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
        // These announce an empty body with "Content-Length: 0".
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)0);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
        if (method_ != "POST")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }

    // Headers: the caller's, in order; then the removal of libcurl's own
    // defaults the caller did not set.
    for (const auto &[k, v] : req.Header.Entries()) {
        // The body's framing is the transport's own (from the body and
        // ContentLength): a caller's Content-Length entry is never sent, so
        // it can neither contradict a chunked body nor cut one short.
        if (EqualFold(k, "Content-Length"))
            continue;
        if (v.empty()) {
            if (EqualFold(k, "User-Agent"))
                continue;  // an empty User-Agent means none at all
            // In libcurl's list syntax "Name;" sends the header with an empty value, while "Name:"
            // removes it.
            slist_ = curl_slist_append(slist_, (k + ";").c_str());
        } else {
            slist_ = curl_slist_append(slist_, (k + ": " + v).c_str());
        }
    }
    // A name with nothing after the colon suppresses libcurl's own header: the catch-all Accept,
    // the Expect it may add to larger bodies, and the form Content-Type it gives a POST.
    if (!req.Header.Has("Accept"))
        slist_ = curl_slist_append(slist_, "Accept:");
    if (!req.Header.Has("Expect"))
        slist_ = curl_slist_append(slist_, "Expect:");
    if (!req.Header.Has("Content-Type"))
        slist_ = curl_slist_append(slist_, "Content-Type:");
    // A caller who sets Accept-Encoding gets the bytes as sent. A range of a compressed body could
    // not be decoded by itself, and a HEAD answer has no body to decode.
    want_gzip_ = !cfg.DisableCompression && !req.Header.Has("Accept-Encoding") &&
                 !req.Header.Has("Range") && method_ != "HEAD";
    if (want_gzip_)
        slist_ = curl_slist_append(slist_, "Accept-Encoding: gzip");
    // libcurl does not copy the list, so slist_ has to live until the handle is removed;
    // release_conn frees it after that.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, slist_);

    if (curl_multi_add_handle(conn_->multi, e) != CURLM_OK)
        return {nullptr, net_error(NetCause::Other, 0, method_, url_, "cannot start a transfer")};
    added_ = true;
    for (;;) {
        step();
        // Stops at the headers, not at the end of the body. Body bytes that came in the same step
        // already wait in buf_, and a failure after the headers is left for Read to report.
        if (headers_done_ || done_)
            break;
        wait_activity();
    }
    if (!headers_done_) {
        // The error is built before Close, which gives conn_ away. A transfer that finished
        // without an error but also without final headers is reported as EOF.
        hverr::error err = final_error();
        if (!err)
            err = net_error(NetCause::EOF_, 0, method_, url_, "EOF");
        Close();
        return {nullptr, err};
    }
    // The answer owns this transfer (as its body), not the other way round.
    std::shared_ptr<Response> r = std::move(resp_);
    return {r, {}};
}

// Turns libcurl's result into this package's errors, giving no error for a clean finish. Errors
// recorded by the callbacks come first, because libcurl knows only that a callback stopped the
// transfer. After that, the same code can mean different things before and after the headers, so
// the two phases are handled apart.
hverr::error Transfer::final_error()
{
    if (result_ == CURLE_OK)
        return {};
    if (body_err_)
        return body_err_;
    if (result_ == CURLE_WRITE_ERROR && gz_err_)
        return gz_err_;
    long os = 0;
    curl_easy_getinfo(conn_->easy, CURLINFO_OS_ERRNO, &os);
    const std::string text = errbuf_[0] ? std::string(errbuf_) : curl_easy_strerror(result_);
    auto has = [&](const char *s) { return text.find(s) != std::string::npos; };
    if (headers_done_) {
        // The answer began; its body was cut.
        if (result_ == CURLE_PARTIAL_FILE)
            return ErrUnexpectedEOF;
        if (os == ECONNRESET || has("reset by peer"))
            return net_error(NetCause::ConnReset, ECONNRESET, method_, url_,
                             "read: connection reset by peer");
        if (result_ == CURLE_OPERATION_TIMEDOUT)
            return net_error(NetCause::Timeout, ETIMEDOUT, method_, url_, text);
        return net_error(NetCause::Other, (int)os, method_, url_, text);
    }
    switch (result_) {
    case CURLE_GOT_NOTHING: return net_error(NetCause::EOF_, 0, method_, url_, "EOF");
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        // A reset is recognised by errno or by the message text, since the errno may be missing;
        // the result carries ECONNRESET in both cases.
        if (os == ECONNRESET || has("reset by peer"))
            return net_error(NetCause::ConnReset, ECONNRESET, method_, url_,
                             "read: connection reset by peer");
        if (has("unexpected eof") || has("Connection closed") || has("connection was closed"))
            return net_error(NetCause::EOF_, 0, method_, url_, "EOF");
        return net_error(NetCause::Other, (int)os, method_, url_, text);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_URL_MALFORMAT: return net_error(NetCause::Address, (int)os, method_, url_, text);
    case CURLE_OPERATION_TIMEDOUT:
        return net_error(NetCause::Timeout, ETIMEDOUT, method_, url_, text);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: return net_error(NetCause::TLS, (int)os, method_, url_, text);
    default: return net_error(NetCause::Other, (int)os, method_, url_, text);
    }
}

// Returns buffered bytes first and drives the transfer only when there are none. An error that
// comes after some data is therefore seen once that data has been read.
ReadResult Transfer::Read(std::span<char> out)
{
    if (closed_)
        return {0, ErrBodyClosed};
    for (;;) {
        if (pending() > 0) {
            const size_t n = std::min(out.size(), pending());
            memcpy(out.data(), buf_.data() + off_, n);
            off_ += n;
            if (off_ == buf_.size()) {
                buf_.clear();
                off_ = 0;
            }
            return {n, {}};
        }
        if (done_) {
            // The end: the connection goes back to the pool at once.
            if (!end_) {
                end_ = final_error();
                // The decoder is asked about its end only if the transfer itself was clean, so a
                // cut connection is reported as such and not as a gzip error.
                if (!end_ && gz_)
                    end_ = gz_->Finish();
                if (!end_)
                    end_ = ErrEOF;
                release_conn();
            }
            return {0, end_};
        }
        if (paused_) {
            // Cleared before the call, because curl_easy_pause may run on_write at once and set it
            // again; clearing it afterwards would lose that pause and leave the transfer stuck.
            paused_ = false;
            curl_easy_pause(conn_->easy, CURLPAUSE_CONT);  // may deliver bytes at once
            continue;
        }
        step();
        if (pending() == 0 && !done_)
            wait_activity();
    }
}

// May be called repeatedly, after the end of the body, and again from the destructor. Unread bytes
// are dropped, and later reads give ErrBodyClosed.
void Transfer::Close()
{
    if (closed_)
        return;
    closed_ = true;
    release_conn();
    buf_.clear();
    off_ = 0;
}

// The order matters: the connections are counted while conn_ is still held, the easy handle is
// detached before the header list it uses is freed, and the Conn goes back last. A second call
// finds nothing left to do.
void Transfer::release_conn()
{
    count_connects();
    if (added_) {
        // An unfinished transfer is aborted here and its connection closed.
        curl_multi_remove_handle(conn_->multi, conn_->easy);
        added_ = false;
    }
    if (slist_) {
        curl_slist_free_all(slist_);
        slist_ = nullptr;
    }
    if (conn_) {
        // The pooled handle outlives this object, so it must not keep a pointer to errbuf_.
        curl_easy_setopt(conn_->easy, CURLOPT_ERRORBUFFER, nullptr);
        tr_->release(std::move(conn_));
    }
}

}  // namespace

// ---- Transport ----

std::shared_ptr<Transport> Transport::New(TransportConfig cfg)
{
    curl_init_once();
    auto impl = std::make_shared<Impl>();
    impl->cfg = std::move(cfg);
    return std::shared_ptr<Transport>(new Transport(std::move(impl)));
}

Transport::~Transport() = default;

TransportConfig Transport::Config() const
{
    std::lock_guard lk(impl_->mu);
    return impl_->cfg;
}

// Idle connections made their handshakes under the former CA file, so they are taken out of the
// pool and later requests have to connect anew. drop is declared before the lock's block, so they
// are closed after mu is released.
void Transport::SetCAFile(std::string path)
{
    std::deque<std::unique_ptr<Conn>> drop;
    {
        std::lock_guard lk(impl_->mu);
        impl_->cfg.CAFile = std::move(path);
        drop.swap(impl_->idle);
    }
}

hverr::Result<std::shared_ptr<Response>> Transport::RoundTrip(const Request &req,
                                                              std::chrono::milliseconds timeout)
{
    // Works on a copy, so a SetCAFile on another thread cannot change the strings while Start
    // reads them.
    TransportConfig cfg = Config();
    auto t = std::make_shared<Transfer>(impl_, impl_->acquire(origin_of(req.URL)));
    auto [resp, err] = t->Start(req, cfg, timeout);
    // On failure t is the last owner of the transfer, and its destructor gives back whatever Start
    // left open.
    if (err)
        return {nullptr, err};
    // From here on the answer keeps the transfer, and with it the Conn, until the body is read to
    // its end, closed or dropped.
    resp->Body = t;
    return {resp, {}};
}

// Counts the Conns in the pool as it stands. Expired ones are included until the next acquire or
// release takes them out.
size_t Transport::IdleConnections() const
{
    std::lock_guard lk(impl_->mu);
    return impl_->idle.size();
}

uint64_t Transport::ConnectionsOpened() const { return impl_->opened.load(); }

}  // namespace hvhttp
