// The project's local test server of the cloud file service.
//
// It listens on 127.0.0.1 only, on a port it picks (or the one given), over
// HTTPS with a certificate from a test CA made when it starts (plain HTTP on
// request, for debugging). It records every request as it arrived and takes
// a script of faults, each applied to the next requests that match it.
// Endpoints are routes: a method, a path pattern (ECMAScript regex over the
// decoded path) and a handler; the service's own routes are installed at
// start and tests may add their own.
//
// In a gtest test (see testing.h):
//     auto srv = cloudsrv::StartForTest();   // a test failure when it cannot start
//     ASSERT_TRUE(srv);
//     req.HvUrl = srv->BaseURL();            // "https://127.0.0.1:<port>"
//     cfsapi::SetCABundle(srv->CAFile());    // or a Transport's CAFile
//     ... srv->Requests() ...
#pragma once

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "locks.h"
#include "store.h"
#include "testca.h"
#include "wire.h"
#include "xlm.h"

namespace cloudsrv {

struct Options {
    bool tls = true;
    int port = 0;     // 0: any free port
    std::string dir;  // certificate files and data; empty: a temporary folder, removed at Stop
    bool require_auth = true;  // answer 401 to a request without Authorization
    // Longer heads are answered 431, larger bodies 413, and neither is held
    // whole; the defaults are far above what any test sends.
    Limits limits;
    // When not empty, a file (created or emptied, mode 0600) that gets one
    // line per request once it is answered: method, path (without the
    // query), status and the size of the request body in bytes. Header
    // values never go there: they carry the credentials.
    std::string request_log;
};

// One scripted fault. It applies to the next `times` requests that match
// (method and path prefix, each empty for any); first the delay, then the
// action.
struct Fault {
    enum class Action {
        None,                // only the delay; the request is then served as usual
        Status,              // answer `status` with `headers` and `body`, nothing else
        ResetBeforeHeaders,  // reset the connection before any byte of the answer
        CloseBeforeHeaders,  // close it cleanly before any byte of the answer
        ResetAfterHeaders,   // send the real answer's header block, then reset
        ShortBody,  // send the real answer's header block and `body_bytes` bytes, then close
    };
    std::string method;
    std::string path_prefix;
    // Header values the request must carry as well (each name with exactly
    // that value), so that one chunk of an upload can fail while the others
    // pass.
    std::vector<std::pair<std::string, std::string>> match_headers;
    // A further test of the request, made when the fault's other terms
    // match (under the server's fault lock: it may look at the store, never
    // add or clear faults), so that a fault can aim at the requests on one
    // object, whichever way they name it.
    std::function<bool(const Recorded &)> when;
    int times = 1;  // -1: every matching request from now on
    std::chrono::milliseconds delay{0};
    // When above 1, each matching request is held until this many have
    // arrived (at most `delay`, 10 s when that is 0), then goes on to its
    // action: a test can make sure that requests a client sends at once
    // are all taken before any of them is answered.
    int gather = 0;
    Action action = Action::None;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    size_t body_bytes = 0;

    struct Gathering;  // the arrivals of one gathering fault, shared by its copies
    std::shared_ptr<Gathering> gathering;

    // Answers `status` to `times` requests of `method` whose path starts
    // with `prefix`, with "{}" as the body (none for 204 and 304).
    static Fault Answer(std::string method, std::string prefix, int status, int times = 1)
    {
        Fault f;
        f.method = std::move(method);
        f.path_prefix = std::move(prefix);
        f.times = times;
        f.action = Action::Status;
        f.status = status;
        f.body = status == 204 || status == 304 ? "" : "{}";
        return f;
    }
};

class CloudServer {
public:
    // Starts the server; null with the reason in *err when it cannot.
    static std::unique_ptr<CloudServer> Start(const Options &opts, std::string *err);
    ~CloudServer();
    void Stop();

    int Port() const { return port_; }
    std::string BaseURL() const;
    const std::string &CAFile() const { return ca_.ca_file; }
    const std::string &Dir() const { return dir_; }

    void AddFault(Fault f);
    void ClearFaults();

    std::vector<Recorded> Requests() const;
    void ClearRequests();

    // A handler gets the request, the answer to fill and the match of its
    // pattern against the decoded path (captures from 1).
    using Handler =
        std::function<void(const httplib::Request &, httplib::Response &, const std::smatch &)>;
    // A route tried before those added earlier of the same method.
    void Route(const std::string &method, const std::string &pattern, Handler h);
    // A handler that also gets the request as it arrived: its body exactly
    // as sent (with any chunked coding removed), also for form bodies, which
    // the inner server would otherwise take apart itself.
    using RecordedHandler = std::function<void(const Recorded &, const httplib::Request &,
                                               httplib::Response &, const std::smatch &)>;
    void RouteRecorded(const std::string &method, const std::string &pattern, RecordedHandler h);

    // Relay threads held (running, or finished and not yet joined); the
    // finished ones are joined first.
    size_t HeldRelays() { return front_ ? front_->HeldRelays() : 0; }
    // Connections closed unserved because no relay thread could start.
    uint64_t RelayStartFailures() const { return front_ ? front_->RelayStartFailures() : 0; }
    // Replaces how relay threads are started, to test a start that fails.
    void SetRelaySpawn(Front::Spawn s) { front_->SetSpawn(std::move(s)); }

    // While set, a folder made by path, and a new file uploaded whole into a
    // folder given by its id, are kept under their name followed by
    // `suffix`, and the answer names that path (for a file, as the
    // conflict's resolution), as the service does when the name clashes
    // there. Empty: names are kept as asked.
    void KeepNewNamesApart(const std::string &suffix);

    // The folders and files the service routes answer from.
    Store &store() { return store_; }
    // The file locks the lock routes answer from (lock_routes.cc).
    LockTable &locks() { return locks_; }
    // The cross-client lock manager's locks (xlm_routes.cc).
    XlmTable &xlm() { return xlm_; }

private:
    CloudServer() = default;
    void dispatch(const httplib::Request &req, httplib::Response &res);
    void install_routes();
    void install_content_routes();  // ranged downloads and diff sync
    void install_lock_routes();     // file locks
    void install_xlm_routes();      // the cross-client lock manager
    void log_request(const Recorded &rec, int status);
    std::string clash_suffix() const;

    struct RouteEntry {
        std::string method;
        std::regex pattern;
        RecordedHandler handler;
    };

    Options opts_;
    std::string dir_;
    bool own_dir_ = false;
    TestCAFiles ca_;
    SSL_CTX *ctx_ = nullptr;
    int port_ = -1;
    httplib::Server http_;
    std::thread http_thread_;
    std::unique_ptr<Front> front_;
    Store store_;
    LockTable locks_;
    XlmTable xlm_;

    mutable std::mutex mu_;  // guards the members below
    std::vector<Recorded> records_;
    std::deque<Fault> faults_;
    std::vector<RouteEntry> routes_;  // newest first
    std::string clash_suffix_;
    bool stopped_ = false;

    std::mutex log_mu_;  // guards log_; taken alone, never with mu_
    FILE *log_ = nullptr;
};

}  // namespace cloudsrv
