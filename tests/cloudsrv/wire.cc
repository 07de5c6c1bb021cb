/*
 * Relays loopback connections between clients and a plain backend, records the requests and cuts
 * chosen answers short. accept_loop starts a thread per connection that runs serve, where two
 * Framers find the message boundaries in the bytes passing each way. Finished requests go into the
 * connection's ConnState queue, and each answer segment is matched to a WireFault by message
 * index. Front's mu_ guards its maps and lists, while ConnState has its own lock. Stop shuts the
 * sockets down to wake blocked threads and then joins them.
 */
#include "wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

namespace cloudsrv {
namespace {

bool equal_fold(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i]))
            return false;
    return true;
}

std::string header_of(const std::vector<std::pair<std::string, std::string>> &h,
                      std::string_view name)
{
    // The first match wins. A missing header and an empty one both give an empty string; HasHeader
    // tells them apart.
    for (const auto &[k, v] : h)
        if (equal_fold(k, name))
            return v;
    return std::string();
}

const char *refusal_reason(int status)
{
    // Covers the statuses a Framer refuses with; 400 takes the default.
    switch (status) {
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Bad Request";
    }
}

// Host byte order, or -1 on failure. For the socket to the backend this is the key in conns_, the
// same port the backend sees as its peer's.
int local_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

int peer_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

bool send_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        // send may take only a part, hence the loop. MSG_NOSIGNAL makes a broken connection an
        // error return instead of a SIGPIPE that would end the process.
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// The client side of one relayed connection: TLS or plain.
struct Peer {
    int fd = -1;
    SSL *ssl = nullptr;
    // Set by each of the methods that end the connection, so that a second ending does nothing and
    // serve does not send another TLS shutdown.
    bool closed = false;

    // Bytes OpenSSL has already decrypted. poll cannot see them, because the socket itself may be
    // empty.
    bool pending() const { return ssl && SSL_pending(ssl) > 0; }

    // > 0 bytes, 0 at the end, < 0 on an error.
    ssize_t read(char *buf, size_t n)
    {
        if (!ssl) {
            for (;;) {
                ssize_t r = ::recv(fd, buf, n, 0);
                if (r < 0 && errno == EINTR)
                    continue;
                return r;
            }
        }
        int r = SSL_read(ssl, buf, (int)n);
        if (r > 0)
            return r;
        int e = SSL_get_error(ssl, r);
        // Only a close_notify counts as a proper end; a connection that just drops gives -1.
        return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }

    bool write(const char *p, size_t n)
    {
        if (!ssl)
            return send_all(fd, p, n);
        // Zero bytes succeed without a TLS call, as happens for the empty segment that ends a
        // message without a body.
        while (n > 0) {
            int w = SSL_write(ssl, p, (int)n);
            if (w <= 0)
                return false;
            p += w;
            n -= (size_t)w;
        }
        return true;
    }

    // A clean end: TLS close_notify, then FIN.
    void close_clean()
    {
        if (closed)
            return;
        closed = true;
        if (ssl)
            SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_RDWR);
    }

    // Ends our side after a last answer, then reads and drops what the
    // client still sends (until it closes, goes quiet for 2 s or sent
    // `limit` more bytes), so that closing with unread bytes does not reset
    // the connection before the client read the answer.
    void close_after_answer(uint64_t limit)
    {
        if (closed)
            return;
        closed = true;
        if (ssl)
            SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_WR);
        struct timeval tv {
            2, 0
        };
        // The 2 s apply to each wait for data, not to the whole drain; `limit` bounds that by
        // bytes. Only the write side was shut above, so reading still works.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char buf[16384];
        for (uint64_t dropped = 0; dropped < limit;) {
            ssize_t n = read(buf, sizeof(buf));
            if (n <= 0)
                break;
            dropped += (uint64_t)n;
        }
    }

    // An abortive end: the kernel answers with RST and drops unsent bytes.
    // The descriptor is closed here; `forget` first takes it off the list
    // that Stop shuts down, so that a reused number is never touched.
    template <class Forget>
    void reset(Forget forget)
    {
        if (closed)
            return;
        closed = true;
        // Linger on with a time of 0 is what makes close send RST instead of FIN.
        struct linger l {
            1, 0
        };
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        forget(fd);
        ::close(fd);
        // Tells serve's cleanup that this descriptor is gone, so that it is not closed twice.
        fd = -1;
    }
};

}  // namespace

// ---- Recorded ----

std::string Recorded::Header(std::string_view name) const { return header_of(headers, name); }

bool Recorded::HasHeader(std::string_view name) const
{
    // True for a header with an empty value too, which Header cannot show.
    for (const auto &[k, v] : headers)
        if (equal_fold(k, name))
            return true;
    return false;
}

std::vector<std::string> Recorded::HeaderNames() const
{
    std::vector<std::string> v;
    // Names keep their order and spelling as sent, and a repeated header appears repeatedly.
    for (const auto &[k, val] : headers)
        v.push_back(k);
    return v;
}

// ---- Framer ----

bool Framer::finish_head()
{
    // Parses the complete head kept in head_ and chooses the state that reads the body. False
    // means a header line without a colon, which Feed turns into a 400 for a request.
    cur_ = Message{};
    cur_.index = msg_;
    // A view into head_, so everything kept is copied into cur_ before head_ is cleared.
    std::string_view h = head_;
    size_t eol = h.find("\r\n");
    cur_.start_line = std::string(h.substr(0, eol));
    h = eol == std::string_view::npos ? std::string_view() : h.substr(eol + 2);
    while (!h.empty()) {
        eol = h.find("\r\n");
        std::string_view line = h.substr(0, eol);
        h = eol == std::string_view::npos ? std::string_view() : h.substr(eol + 2);
        if (line.empty())
            break;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return false;
        std::string_view v = line.substr(colon + 1);
        // Spaces and tabs are trimmed around the value only: "Host:  a " is stored as "Host" and
        // "a".
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
            v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
            v.remove_suffix(1);
        cur_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    }
    head_.clear();

    bool no_body = false;
    if (kind_ == Kind::Response) {
        size_t sp = cur_.start_line.find(' ');
        // Reads the number after the first space: "HTTP/1.1 204 No Content" gives 204.
        if (sp != std::string::npos)
            cur_.status = atoi(cur_.start_line.c_str() + sp + 1);
        // The oldest request still unanswered. Its method is needed because an answer to HEAD may
        // state a length and yet has no body.
        std::string method = methods_.empty() ? std::string() : methods_.front();
        // Neither the method queue nor msg_ moves on, so the interim answer shares its index with
        // the real one.
        if (cur_.status >= 100 && cur_.status < 200) {
            // An interim answer: the real one follows for the same request.
            st_ = State::Head;
            return true;
        }
        no_body = method == "HEAD" || cur_.status == 204 || cur_.status == 304;
    }
    const std::string te = header_of(cur_.headers, "Transfer-Encoding");
    const std::string cl = header_of(cur_.headers, "Content-Length");
    // The order sets the precedence: a status or method that forbids a body first, then chunked,
    // then the stated length. "No body" is expressed as Length with nothing left, which Feed ends
    // at once.
    if (no_body) {
        left_ = 0;
        st_ = State::Length;
    } else if (te.find("chunked") != std::string::npos) {
        st_ = State::ChunkSize;
        line_.clear();
    } else if (!cl.empty()) {
        left_ = strtoull(cl.c_str(), nullptr, 10);
        st_ = State::Length;
    } else if (kind_ == Kind::Response) {
        // An answer with neither header runs until the backend closes. A request without them has
        // no body.
        st_ = State::UntilClose;
    } else {
        left_ = 0;
        st_ = State::Length;
    }
    return true;
}

void Framer::end_message()
{
    // A finished request is queued with its body; a finished answer uses up the method that
    // finish_head looked at. Both directions advance msg_ once per message, so a request and its
    // answer get the same index.
    if (kind_ == Kind::Request)
        done_.push_back(std::move(cur_));
    else if (!methods_.empty())
        methods_.pop_front();
    cur_ = Message{};
    msg_++;
    st_ = State::Head;
}

// Cuts `data` into segments by message and by head or body. The state lives in the members, so a
// head, a size line or a chunk may be split over calls at any byte. Offsets refer to this call's
// data alone.
std::vector<Framer::Segment> Framer::Feed(std::string_view data)
{
    std::vector<Segment> segs;
    size_t pos = 0;
    // Adds `len` bytes at pos and advances it. It must run before end_message, because the segment
    // takes the current msg_. A zero length is recorded only when it marks an end.
    auto emit = [&](size_t len, bool head, bool ends) {
        if (len == 0 && !ends)
            return;
        // Neighbouring pieces of one kind are merged until one ends: "5\r\nhello\r\n" comes in as
        // 3, 5 and 2 bytes and becomes one segment of 10.
        if (!segs.empty() && segs.back().msg == msg_ && segs.back().head == head &&
            !segs.back().ends && segs.back().off + segs.back().len == pos) {
            segs.back().len += len;
            segs.back().ends = ends;
        } else {
            segs.push_back(Segment{pos, len, msg_, head, ends});
        }
        pos += len;
    };
    const bool request = kind_ == Kind::Request;
    // A refused request ends the framing: what was cut so far is returned.
    auto refuse = [&](int status) {
        // A nonzero value stops the loop below, and on later calls as well.
        refused_ = status;
        head_.clear();
        line_.clear();
        cur_ = Message{};
    };
    while (pos < data.size() && !refused_) {
        std::string_view rest = data.substr(pos);
        switch (st_) {
        case State::Head: {
            // Look for the blank line across what was kept and what came.
            const size_t kept = head_.size();
            // Everything is appended, body bytes included, because the blank line may straddle two
            // reads; the excess is cut off below.
            head_.append(rest);
            size_t end = head_.find("\r\n\r\n");
            // With the end found, only the head counts against the limit; without it, all that was
            // gathered, so an endless head cannot grow past the limit.
            if (request && (end == std::string::npos ? head_.size() : end + 4) > limits_.max_head) {
                refuse(431);
                break;
            }
            if (end == std::string::npos) {
                emit(rest.size(), true, false);
                break;
            }
            // The part of the head that came with this call. With 10 bytes kept and the blank line
            // found at 14, the head is 18 bytes long and 8 of them are new.
            const size_t take = end + 4 - kept;
            head_.resize(end + 4);
            if (!finish_head() && request) {
                refuse(400);
                break;
            }
            // A stated length over the limit is refused before its body is read. Chunked bodies
            // state no total and are checked chunk by chunk.
            if (request && (st_ == State::Length && left_ > limits_.max_body)) {
                refuse(413);
                break;
            }
            emit(take, true, true);
            // An interim answer, or a message without a body, ends here.
            if (st_ == State::Length && left_ == 0) {
                // An empty body segment marks the end, so the message has an ending segment apart
                // from its head.
                emit(0, false, true);
                end_message();
            }
            break;
        }
        case State::Length: {
            // Compared in 64 bits, so a large left_ is not truncated first. Bytes past the body
            // stay for the next turn as a new head.
            const size_t n = (size_t)std::min<uint64_t>(left_, rest.size());
            // Only requests keep their body; an answer of any size passes through without being
            // stored.
            if (request)
                cur_.body.append(rest.substr(0, n));
            left_ -= n;
            emit(n, false, left_ == 0);
            if (left_ == 0)
                end_message();
            break;
        }
        case State::ChunkSize:
        case State::Trailer: {
            // Size lines and trailer lines are both gathered in line_ up to the newline, over
            // several calls if needed.
            size_t nl = rest.find('\n');
            const size_t n = nl == std::string_view::npos ? rest.size() : nl + 1;
            line_.append(rest.substr(0, n));
            if (request && line_.size() > limits_.max_head) {
                refuse(st_ == State::Trailer ? 431 : 400);
                break;
            }
            if (nl == std::string_view::npos) {
                emit(n, false, false);
                break;
            }
            std::string line = line_;
            line_.clear();
            // Without its line ending, the blank line that closes the trailers becomes empty,
            // which is the test below.
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            if (st_ == State::ChunkSize) {
                // Parsing stops at the first character that is not a hex digit, so "1a;x" gives
                // 26. Size 0 is the last chunk and leads to the trailers.
                left_ = strtoull(line.c_str(), nullptr, 16);
                st_ = left_ == 0 ? State::Trailer : State::ChunkData;
                emit(n, false, false);
            } else if (line.empty()) {
                emit(n, false, true);
                end_message();
            } else {
                emit(n, false, false);
            }
            break;
        }
        case State::ChunkData: {
            const size_t n = (size_t)std::min<uint64_t>(left_, rest.size());
            // Checked before the append, so the stored body never exceeds the limit.
            if (request && cur_.body.size() + n > limits_.max_body) {
                refuse(413);
                break;
            }
            if (request)
                cur_.body.append(rest.substr(0, n));
            left_ -= n;
            if (left_ == 0) {
                st_ = State::ChunkCRLF;
                // left_ now counts the CR and LF after the chunk, which may arrive in separate
                // reads.
                left_ = 2;
            }
            emit(n, false, false);
            break;
        }
        case State::ChunkCRLF: {
            const size_t n = (size_t)std::min<uint64_t>(left_, rest.size());
            left_ -= n;
            if (left_ == 0)
                st_ = State::ChunkSize;
            emit(n, false, false);
            break;
        }
        // No segment ever ends here; the end is the backend's close, which serve sees on its
        // socket.
        case State::UntilClose: emit(rest.size(), false, false); break;
        }
    }
    return segs;
}

// ---- ConnState ----

bool ConnState::TakeNext(Recorded *out)
{
    std::lock_guard lk(mu);
    // Does not wait: false means that no finished request is queued right now.
    if (arrived.empty())
        return false;
    *out = std::move(arrived.front());
    arrived.pop_front();
    return true;
}

void ConnState::SetCut(size_t index, WireFault f)
{
    std::lock_guard lk(mu);
    // A second call for the same index replaces the first. serve asks again for each segment, so a
    // cut applies from the next segment on.
    cuts[index] = f;
}

WireFault ConnState::CutFor(size_t index)
{
    std::lock_guard lk(mu);
    auto it = cuts.find(index);
    // The entry stays in the map, because one answer can span many segments and each of them has
    // to find it.
    return it == cuts.end() ? WireFault{} : it->second;
}

// ---- Front ----

Front::Front(SSL_CTX *ctx, int backend_port, Limits limits)
    : ctx_(ctx), backend_port_(backend_port), limits_(limits),
      spawn_([](std::function<void()> f) { return std::thread(std::move(f)); })
{}

// Destroying a std::thread that is still joinable terminates the program, so the threads are
// joined first.
Front::~Front() { Stop(); }

// Returns the bound port, or -1. With port 0 the kernel picks a free one, which is why the result
// is read back from the socket.
int Front::Listen(int port)
{
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd_ < 0)
        return -1;
    int one = 1;
    // Lets a port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        ::listen(lfd_, 128) != 0) {
        ::close(lfd_);
        lfd_ = -1;
        return -1;
    }
    return local_port(lfd_);
}

void Front::Start()
{
    acceptor_ = std::thread([this] { accept_loop(); });
}

void Front::Stop()
{
    // The exchange lets one call through, so the destructor does nothing after an explicit Stop.
    if (stopping_.exchange(true))
        return;
    // Shutdown wakes the blocked accept4. The descriptor is closed only after the join, so its
    // number cannot be reused while the acceptor still works with it.
    if (lfd_ >= 0)
        ::shutdown(lfd_, SHUT_RDWR);
    if (acceptor_.joinable())
        acceptor_.join();
    if (lfd_ >= 0) {
        ::close(lfd_);
        lfd_ = -1;
    }
    std::map<uint64_t, std::thread> relays;
    {
        std::lock_guard lk(mu_);
        // Shut down but not closed: each relay closes its own descriptors once its loop ends.
        for (int fd : live_fds_)
            ::shutdown(fd, SHUT_RDWR);
        // Taken out under the lock and joined after its release, because a relay needs mu_ to
        // finish and would otherwise wait forever.
        relays.swap(relays_);
        finished_.clear();
    }
    for (auto &[id, t] : relays)
        t.join();
}

void Front::reap()
{
    // Threads are moved out under the lock and joined outside it, so that no other user of mu_
    // waits for a join.
    std::vector<std::thread> done;
    {
        std::lock_guard lk(mu_);
        for (uint64_t id : finished_) {
            auto it = relays_.find(id);
            if (it != relays_.end()) {
                done.push_back(std::move(it->second));
                relays_.erase(it);
            }
        }
        finished_.clear();
    }
    for (auto &t : done)
        t.join();  // the relay has only its return left to do
}

size_t Front::HeldRelays()
{
    // Joins finished relays first, so that the count leaves them out.
    reap();
    std::lock_guard lk(mu_);
    return relays_.size();
}

void Front::SetSpawn(Spawn s)
{
    // accept_loop calls spawn_ under the same lock, so it cannot be swapped during a call.
    std::lock_guard lk(mu_);
    spawn_ = std::move(s);
}

std::shared_ptr<ConnState> Front::Lookup(int backend_side_port)
{
    std::lock_guard lk(mu_);
    // Keyed by the port from which the relay connected to the backend. The result is null once
    // that relay has cleaned up.
    auto it = conns_.find(backend_side_port);
    return it == conns_.end() ? nullptr : it->second;
}

void Front::accept_loop()
{
    while (!stopping_.load()) {
        int cfd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) {
            // ECONNABORTED means that this client gave up before it was accepted, which says
            // nothing about the listener.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;  // the listener was shut down
        }
        // Runs before mu_ is taken below, since it locks mu_ itself. Finished threads are thus
        // collected with each new connection.
        reap();
        std::lock_guard lk(mu_);
        // Tested under the lock that Stop holds while it walks live_fds_: either Stop finds this
        // connection listed, or this test sees the flag.
        if (stopping_.load()) {
            ::close(cfd);
            return;
        }
        const uint64_t id = next_relay_++;
        try {
            // Started under the lock, so the relay's own finishing step
            // (which takes it) comes after its entry exists.
            relays_.emplace(id, spawn_([this, cfd, id] {
                                serve(cfd);
                                std::lock_guard done(mu_);
                                finished_.push_back(id);
                            }));
        } catch (const std::system_error &e) {
            // Out of threads (or memory for one): this connection goes
            // unserved, the server keeps accepting.
            start_failures_++;
            fprintf(stderr, "hvcloudsrv: cannot start a relay thread (%s); connection closed\n",
                    e.what());
            ::close(cfd);
            continue;
        }
        // Still under the lock, so the new relay's `forget` cannot run before its descriptor is on
        // the list.
        live_fds_.push_back(cfd);
    }
}

void Front::serve(int cfd)
{
    // Shared, so that whoever got it from Lookup can go on using it after the relay ends.
    auto st = std::make_shared<ConnState>();
    st->client_port = peer_port(cfd);
    Peer peer;
    peer.fd = cfd;
    int bfd = -1;
    int bport = -1;
    // Takes mu_, so it must be called without it.
    auto forget = [&](int fd) {
        std::lock_guard lk(mu_);
        std::erase(live_fds_, fd);
    };

    int one = 1;
    setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (ctx_) {
        struct timeval tv {
            10, 0
        };  // a client that never finishes the handshake
        setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        peer.ssl = SSL_new(ctx_);
        SSL_set_fd(peer.ssl, cfd);
        if (SSL_accept(peer.ssl) != 1) {
            ERR_clear_error();
            goto done;
        }
        struct timeval none {
            0, 0
        };
        // Zero removes the time limit again; after the handshake a connection may stay idle.
        setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
    }
    bfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)backend_port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bfd < 0 || ::connect(bfd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
            goto done;
    }
    setsockopt(bfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    bport = local_port(bfd);
    {
        // Registered before any request byte reaches the backend, so a lookup by port during a
        // request finds the entry. The stop test shares the lock with Stop's walk over live_fds_.
        std::lock_guard lk(mu_);
        if (stopping_.load())
            goto done;
        conns_[bport] = st;
        live_fds_.push_back(bfd);
    }

    {
        // The block keeps these variables out of the scope of the label, because goto may not jump
        // past an initialised variable into its scope.
        Framer requests(Framer::Kind::Request, limits_);
        Framer answers(Framer::Kind::Response);
        size_t short_left = 0;  // ShortBody bytes still to relay for the current answer
        // Matches no message, so the first ShortBody segment loads short_left.
        size_t short_msg = (size_t)-1;
        std::vector<char> buf(64 * 1024);
        bool end = false;
        while (!end && !stopping_.load()) {
            pollfd p[2] = {{peer.fd, POLLIN, 0}, {bfd, POLLIN, 0}};
            // Waits at most 200 ms so that stopping_ is tested regularly, and not at all while
            // decrypted bytes are ready.
            int timeout = peer.pending() ? 0 : 200;
            int pr = ::poll(p, 2, timeout);
            if (pr < 0 && errno != EINTR)
                break;
            // A hangup or error also leads to a read, whose result then ends the loop.
            if (peer.pending() || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = peer.read(buf.data(), buf.size());
                if (n <= 0)
                    break;  // the client went away
                std::string_view data(buf.data(), (size_t)n);
                // The segments are not used in this direction: the bytes go on as one piece, and
                // only finished requests and a refusal matter.
                requests.Feed(data);
                if (const int status = requests.Refused()) {
                    // Held no further: answer here, never relay it, and end
                    // the connection.
                    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " +
                                               refusal_reason(status) +
                                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                    peer.write(answer.data(), answer.size());
                    peer.close_after_answer(limits_.max_body + limits_.max_head);
                    break;
                }
                // Recording comes before the bytes are sent on. The backend thus finds the request
                // already queued, and `answers` knows the method before the answer can arrive.
                auto &done = requests.Done();
                while (!done.empty()) {
                    Framer::Message m = std::move(done.front());
                    done.pop_front();
                    Recorded r;
                    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target has 10 -
                    // 3 - 1 = 6 characters; the path is "/a" and the query "x=1".
                    size_t sp1 = m.start_line.find(' ');
                    size_t sp2 = m.start_line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
                    r.method = m.start_line.substr(0, sp1);
                    if (sp1 != std::string::npos)
                        r.target = m.start_line.substr(sp1 + 1, sp2 - sp1 - 1);
                    size_t q = r.target.find('?');
                    r.path = r.target.substr(0, q);
                    r.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
                    r.headers = std::move(m.headers);
                    r.body = std::move(m.body);
                    r.client_port = st->client_port;
                    r.index = m.index;
                    answers.PushRequestMethod(r.method);
                    std::lock_guard lk(st->mu);
                    st->arrived.push_back(std::move(r));
                }
                if (!send_all(bfd, data.data(), data.size()))
                    break;
            }
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::recv(bfd, buf.data(), buf.size(), 0);
                if (n <= 0) {
                    // Also the proper end for an answer that has no length of its own.
                    peer.close_clean();  // the server ended the connection
                    break;
                }
                std::string_view data(buf.data(), (size_t)n);
                // One read may hold the end of one answer and the start of the next, so the fault
                // is looked up for each segment.
                for (const auto &seg : answers.Feed(data)) {
                    std::string_view bytes = data.substr(seg.off, seg.len);
                    WireFault f = st->CutFor(seg.msg);
                    switch (f.cut) {
                    case WireCut::None: end = !peer.write(bytes.data(), bytes.size()); break;
                    // Acts on the first segment of the answer, before any of its bytes are
                    // written, as does the clean close below.
                    case WireCut::ResetBeforeHeaders:
                        peer.reset(forget);
                        end = true;
                        break;
                    case WireCut::CloseBeforeHeaders:
                        peer.close_clean();
                        end = true;
                        break;
                    case WireCut::ResetAfterHeaders:
                        if (seg.head) {
                            end = !peer.write(bytes.data(), bytes.size());
                            // A head may come in several reads; the reset waits for the piece that
                            // completes it.
                            if (!end && seg.ends) {
                                peer.reset(forget);
                                end = true;
                            }
                        } else {
                            peer.reset(forget);
                            end = true;
                        }
                        break;
                    case WireCut::ShortBody:
                        // The allowance is loaded once per answer and then shared by its body
                        // segments.
                        if (short_msg != seg.msg) {
                            short_msg = seg.msg;
                            short_left = f.body_bytes;
                        }
                        if (seg.head) {
                            end = !peer.write(bytes.data(), bytes.size());
                            // With an allowance of 0 the connection closes right after the
                            // complete head.
                            if (!end && seg.ends && short_left == 0) {
                                peer.close_clean();
                                end = true;
                            }
                        } else {
                            // With 10 bytes allowed and segments of 6 and 8, it writes 6, then 4,
                            // and closes. The count is of bytes on the wire, so chunk sizes and
                            // line ends use it up too. A body that stays below the allowance
                            // passes whole, and the connection goes on.
                            const size_t k = std::min(short_left, bytes.size());
                            end = !peer.write(bytes.data(), k);
                            short_left -= k;
                            if (!end && short_left == 0) {
                                peer.close_clean();
                                end = true;
                            }
                        }
                        break;
                    }
                    // Leaves the segment loop, so nothing more is written to a connection that was
                    // cut; `end` then stops the outer loop.
                    if (end)
                        break;
                }
            }
        }
    }

done:
    // The entry goes before bfd is closed. Once the port is free, another relay may get the same
    // number, and a late erase would remove its entry.
    if (bport >= 0) {
        std::lock_guard lk(mu_);
        conns_.erase(bport);
    }
    if (bfd >= 0) {
        // Off the list before the close, so that Stop never shuts down a number that is already in
        // use again.
        forget(bfd);
        ::close(bfd);
    }
    // Left out when one of the endings above has already shut TLS down or closed the descriptor.
    if (peer.ssl && !peer.closed)
        SSL_shutdown(peer.ssl);
    // SSL_free leaves a descriptor given by SSL_set_fd open, so it is closed separately below.
    if (peer.ssl)
        SSL_free(peer.ssl);
    // Still -1 after a reset, which closed the descriptor itself.
    if (peer.fd >= 0) {
        forget(peer.fd);
        ::close(peer.fd);
    }
}

}  // namespace cloudsrv
