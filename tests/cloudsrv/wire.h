// The wire side of the test server.
//
// Clients connect to the Front, which terminates TLS (or takes plain TCP),
// records every request exactly as it came (header fields in their order
// and spelling, the body with any chunked coding removed), and relays the
// bytes to the HTTP server behind it over a loopback connection of its own.
// Answers come back the same way, so the Front can cut a connection at an
// exact point of an answer: before its first byte, right after its header
// block, or after some bytes of its body.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

namespace cloudsrv {

// One request as it arrived.
struct Recorded {
    std::string method;
    std::string target;                                        // path and query as sent
    std::string path;                                          // the target before any "?"
    std::string query;                                         // after the "?", as sent
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::string body;
    int client_port = 0;  // the client's port: one value per connection
    size_t index = 0;     // its place on its connection, from 0

    // The first value of a header (name without regard to case), or "".
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
    // The header names in order.
    std::vector<std::string> HeaderNames() const;
};

// How to cut a connection while relaying an answer.
enum class WireCut : uint8_t {
    None,
    ResetBeforeHeaders,  // reset (RST) before any byte of the answer
    CloseBeforeHeaders,  // close cleanly before any byte of the answer
    ResetAfterHeaders,   // relay the header block, then reset
    ShortBody,           // relay the header block and some body bytes, then close
};

struct WireFault {
    WireCut cut = WireCut::None;
    size_t body_bytes = 0;  // ShortBody: body bytes relayed before the close
};

// What the Front accepts of one request before it refuses it.
struct Limits {
    size_t max_head = 64 * 1024;       // request line and header block; else 431
    uint64_t max_body = 256ull << 20;  // a request body, declared or chunked; else 413
};

// Splits one direction of an HTTP/1.1 stream into messages.
class Framer {
public:
    enum class Kind { Request, Response };
    struct Segment {
        size_t off = 0, len = 0;
        size_t msg = 0;     // index of the message it belongs to
        bool head = false;  // part of the header block (else of the body)
        bool ends = false;  // ends the header block (head) or the message (body)
    };
    struct Message {
        size_t index = 0;
        std::string start_line;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;  // requests only, de-chunked
        int status = 0;    // responses only
    };

    explicit Framer(Kind k, Limits limits = {}) : kind_(k), limits_(limits) {}
    // Cuts `data` into segments (in order, covering it exactly); finished
    // requests can then be taken with Done(). Once a request is refused,
    // nothing more is taken.
    std::vector<Segment> Feed(std::string_view data);
    // Requests only: 0, or the status a refused request is to be answered
    // with (400 malformed, 413 body too large, 431 head too large).
    int Refused() const { return refused_; }
    std::deque<Message> &Done() { return done_; }
    // For responses: the method of the request each answer belongs to
    // (an answer to HEAD has no body).
    void PushRequestMethod(std::string m) { methods_.push_back(std::move(m)); }

private:
    enum class State { Head, Length, ChunkSize, ChunkData, ChunkCRLF, Trailer, UntilClose };
    bool finish_head();  // parses head_; false on a malformed head
    void end_message();

    Kind kind_;
    Limits limits_;
    int refused_ = 0;
    State st_ = State::Head;
    size_t msg_ = 0;
    std::string head_;
    std::string line_;  // a chunk-size or trailer line being read
    uint64_t left_ = 0;
    Message cur_;
    std::deque<Message> done_;
    std::deque<std::string> methods_;
};

// Per-connection state shared between the relay and the request handlers.
struct ConnState {
    std::mutex mu;                     // guards the members below
    std::deque<Recorded> arrived;      // finished requests not yet handled
    std::map<size_t, WireFault> cuts;  // by request index
    int client_port = 0;

    bool TakeNext(Recorded *out);
    void SetCut(size_t index, WireFault f);
    WireFault CutFor(size_t index);
};

class Front {
public:
    // Starts the thread of one relay; throws std::system_error when it cannot.
    using Spawn = std::function<std::thread(std::function<void()>)>;

    // ctx null: plain TCP. Relays to 127.0.0.1:backend_port.
    Front(SSL_CTX *ctx, int backend_port, Limits limits = {});
    ~Front();
    // Listens on 127.0.0.1:port (0 picks one); returns the port, or -1.
    int Listen(int port);
    void Start();
    void Stop();
    // The connection whose relay socket has this local port (the remote port
    // the backend sees), or null.
    std::shared_ptr<ConnState> Lookup(int backend_side_port);

    // Relay threads held: running, or finished and not yet joined. Joins the
    // finished ones first.
    size_t HeldRelays();
    // Connections closed unserved because their relay thread did not start.
    uint64_t RelayStartFailures() const { return start_failures_.load(); }
    // Replaces how relay threads are started (tests of a failing start).
    void SetSpawn(Spawn s);

private:
    void accept_loop();
    void serve(int cfd);
    void reap();  // joins the relays that finished

    SSL_CTX *ctx_;
    int backend_port_;
    Limits limits_;
    std::atomic<uint64_t> start_failures_{0};
    int lfd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mu_;  // guards the members below
    std::map<int, std::shared_ptr<ConnState>> conns_;
    // Every relay thread until it is joined: joined when the next connection
    // comes (or HeldRelays is asked) after it finished, the rest at Stop, so
    // a long run does not pile up finished threads.
    std::map<uint64_t, std::thread> relays_;
    std::vector<uint64_t> finished_;  // relays that ended, not yet joined
    uint64_t next_relay_ = 0;
    Spawn spawn_;
    std::vector<int> live_fds_;  // sockets to shut down on Stop
};

}  // namespace cloudsrv
