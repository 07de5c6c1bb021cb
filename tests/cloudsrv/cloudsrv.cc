/*
 * Runs an HTTP test server in two layers: a front that takes the client's connections, with TLS if
 * asked, and relays them to an httplib server on loopback. Start brings the inner server up first,
 * because the front needs its port, and Stop shuts the front down first. Each request reaches
 * dispatch, which records it, applies the first matching fault and then looks for a route. Tests
 * change faults and routes and read the records while requests run, so mu_ guards them and
 * dispatch works on copies; the log file has its own lock.
 */
#include <algorithm>
#include "cloudsrv.h"

#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <unistd.h>

#include <openssl/err.h>
#include <uuid/uuid.h>

namespace cloudsrv {
namespace {

std::string new_uuid()
{
    uuid_t u;
    uuid_generate_random(u);
    char text[37];
    uuid_unparse_lower(u, text);
    return text;
}

// Judges by the first byte alone, without parsing: a body that starts with a space before its
// brace is sent as plain bytes.
std::string content_type_for(const std::string &body)
{
    if (!body.empty() && (body[0] == '{' || body[0] == '['))
        return "application/json; charset=utf-8";
    return "application/octet-stream";
}

}  // namespace

// On failure it fills *err and returns null. The half-built server is then destroyed through Stop,
// which skips the parts that were not made yet.
std::unique_ptr<CloudServer> CloudServer::Start(const Options &opts, std::string *err)
{
    // A peer that goes away must not end the process through a write.
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<CloudServer> s(new CloudServer());
    s->opts_ = opts;
    if (opts.dir.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/hvcloudsrv.XXXXXX";
        // mkdtemp replaces the X's in place, so the string holds the real name afterwards.
        // own_dir_ is set once this has worked, and Stop then removes the folder; a folder given
        // by the caller is left alone.
        if (!mkdtemp(tmpl.data())) {
            *err = "cannot make a temporary folder";
            return nullptr;
        }
        s->dir_ = tmpl;
        s->own_dir_ = true;
    } else {
        s->dir_ = opts.dir;
        std::error_code ec;
        std::filesystem::create_directories(s->dir_, ec);
    }

    if (opts.tls) {
        if (!MakeTestCA(s->dir_, &s->ca_, err))
            return nullptr;
        s->ctx_ = SSL_CTX_new(TLS_server_method());
        if (!s->ctx_ || SSL_CTX_set_min_proto_version(s->ctx_, TLS1_2_VERSION) != 1 ||
            SSL_CTX_use_certificate_file(s->ctx_, s->ca_.cert_file.c_str(), SSL_FILETYPE_PEM) !=
                1 ||
            SSL_CTX_use_PrivateKey_file(s->ctx_, s->ca_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            *err = "cannot set up TLS";
            // OpenSSL queues errors per thread, and one left here could be taken for the failure
            // of a later call on this thread.
            ERR_clear_error();
            return nullptr;
        }
    }

    if (!opts.request_log.empty()) {
        const int fd =
            open(opts.request_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || !(s->log_ = fdopen(fd, "w"))) {
            // If fdopen fails, the descriptor still belongs to this code; once it succeeds, fclose
            // in Stop closes both.
            if (fd >= 0)
                close(fd);
            *err = "cannot open the request log " + opts.request_log;
            return nullptr;
        }
    }

    CloudServer *self = s.get();
    auto handler = [self](const httplib::Request &req, httplib::Response &res) {
        self->dispatch(req, res);
    };
    // Every path goes to dispatch, which does its own routing, so routes can change while the
    // server runs. httplib hands HEAD requests to the GET handlers.
    s->http_.Get(".*", handler);
    s->http_.Post(".*", handler);
    s->http_.Put(".*", handler);
    s->http_.Patch(".*", handler);
    s->http_.Delete(".*", handler);
    s->http_.Options(".*", handler);
    s->http_.set_keep_alive_max_count(1000000);
    s->http_.set_keep_alive_timeout(60);
    s->http_.set_read_timeout(60);
    s->http_.set_write_timeout(60);
    s->http_.set_payload_max_length(opts.limits.max_body);
    // httplib keeps a thread on a connection for as long as it is kept alive, and a delayed fault
    // holds one too, so this bounds how many connections are served at once.
    s->http_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // The inner server writes an answer's head and body apart; under Nagle's
    // rule the body then waits for the relay's delayed acknowledgement, about
    // 40 ms on every kept-alive request. Its listening socket passes the
    // option on to every socket it accepts.
    s->http_.set_tcp_nodelay(true);
    // Binding is separate from listening, so the port is known before the thread starts.
    const int backend = s->http_.bind_to_any_port("127.0.0.1");
    if (backend <= 0) {
        *err = "cannot bind the inner server";
        return nullptr;
    }
    s->http_thread_ = std::thread([self] { self->http_.listen_after_bind(); });
    // The inner server's stop() does nothing until its loop is running: a
    // server stopped right after starting would otherwise accept for ever.
    for (int i = 0; !s->http_.is_running(); i++) {
        // Gives up after 10000 sleeps of 1 ms, about ten seconds or a little more.
        if (i == 10000) {
            *err = "the inner server did not start";
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    s->front_ = std::make_unique<Front>(s->ctx_, backend, opts.limits);
    // Opens the port now, so that its number is known and a failure can still be returned. Serving
    // begins with Start below, after the routes are in, so no client meets a half-filled table.
    s->port_ = s->front_->Listen(opts.port);
    if (s->port_ <= 0) {
        *err = "cannot listen on 127.0.0.1:" + std::to_string(opts.port);
        return nullptr;  // the destructor stops the inner server
    }
    s->install_routes();
    s->install_content_routes();
    s->install_lock_routes();
    s->install_xlm_routes();
    s->front_->Start();
    return s;
}

CloudServer::~CloudServer() { Stop(); }

// May be called more than once: the first caller does the work and later ones return at once, as
// the destructor does after an explicit Stop.
void CloudServer::Stop()
{
    {
        std::lock_guard lk(mu_);
        if (stopped_)
            return;
        stopped_ = true;
    }
    // The front goes first so that nothing more is relayed to a server that is shutting down. It
    // is null if Start failed before making it.
    if (front_)
        front_->Stop();
    http_.stop();
    if (http_thread_.joinable())
        http_thread_.join();
    // The front was given this context, so it is freed after the front has stopped.
    if (ctx_) {
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }
    {
        std::lock_guard lk(log_mu_);
        if (log_) {
            fclose(log_);
            log_ = nullptr;
        }
    }
    if (own_dir_) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string CloudServer::BaseURL() const
{
    return std::string(opts_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// The meeting point of requests held by one fault. It is shared by pointer because dispatch works
// on a copy of the fault: all copies must count in the same place, even after the fault has left
// the list.
struct Fault::Gathering {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;  // guarded by mu
};

// A gather of 0 or 1 needs no meeting point. Faults are tried in the order they were added.
void CloudServer::AddFault(Fault f)
{
    if (f.gather > 1)
        f.gathering = std::make_shared<Fault::Gathering>();
    std::lock_guard lk(mu_);
    faults_.push_back(std::move(f));
}

// A request that has already picked its fault keeps its copy and carries it out.
void CloudServer::ClearFaults()
{
    std::lock_guard lk(mu_);
    faults_.clear();
}

void CloudServer::KeepNewNamesApart(const std::string &suffix)
{
    std::lock_guard lk(mu_);
    clash_suffix_ = suffix;
}

std::string CloudServer::clash_suffix() const
{
    std::lock_guard lk(mu_);
    return clash_suffix_;
}

// Returns a copy, so the caller can walk through it while further requests are recorded.
std::vector<Recorded> CloudServer::Requests() const
{
    std::lock_guard lk(mu_);
    return records_;
}

void CloudServer::ClearRequests()
{
    std::lock_guard lk(mu_);
    records_.clear();
}

void CloudServer::Route(const std::string &method, const std::string &pattern, Handler h)
{
    RouteRecorded(method, pattern,
                  [h = std::move(h)](const Recorded &, const httplib::Request &req,
                                     httplib::Response &res,
                                     const std::smatch &m) { h(req, res, m); });
}

// New routes go to the front of the list and the first match wins, so a later route overrides an
// earlier one. The pattern has to match the whole path, not a part of it.
void CloudServer::RouteRecorded(const std::string &method, const std::string &pattern,
                                RecordedHandler h)
{
    std::lock_guard lk(mu_);
    routes_.insert(routes_.begin(), RouteEntry{method, std::regex(pattern), std::move(h)});
}

void CloudServer::log_request(const Recorded &rec, int status)
{
    std::lock_guard lk(log_mu_);
    // There is no file if no log was asked for or Stop has closed it.
    if (!log_)
        return;
    // A line at a time and flushed, so that a reader sees every answered
    // request while the server runs.
    fprintf(log_, "%s %s %d %zu\n", rec.method.c_str(), rec.path.c_str(), status, rec.body.size());
    fflush(log_);
}

void CloudServer::dispatch(const httplib::Request &req, httplib::Response &res)
{
    Recorded rec;
    // The port at the other end of the inner connection tells which front connection this request
    // came through; TakeNext then yields what the front recorded for it.
    auto conn = front_->Lookup(req.remote_port);
    if (!conn || !conn->TakeNext(&rec)) {
        // Not relayed by the front (cannot happen in normal use): keep what
        // the inner server saw, header order aside.
        rec.method = req.method;
        rec.target = req.target;
        // Without a question mark find gives npos and the whole target is kept; "/a?b=1" gives
        // "/a".
        rec.path = req.target.substr(0, req.target.find('?'));
        for (const auto &[k, v] : req.headers)
            rec.headers.emplace_back(k, v);
        rec.body = req.body;
    }

    // Written when the answer is settled, on every way out.
    struct LogOnExit {
        CloudServer *srv;
        const Recorded &rec;
        const httplib::Response &res;
        // A handler that leaves the status unset is answered 200 by the
        // inner server.
        ~LogOnExit() { srv->log_request(rec, res.status == -1 ? 200 : res.status); }
    } log_on_exit{this, rec, res};

    std::optional<Fault> fault;
    std::vector<RouteEntry> routes;
    {
        // Recording, choosing a fault and counting it down happen under one lock, so two requests
        // cannot both use up a fault's last turn. The lock is released before any wait or handler.
        std::lock_guard lk(mu_);
        records_.push_back(rec);
        for (auto it = faults_.begin(); it != faults_.end(); ++it) {
            // An empty method fits every method. The path is compared as a plain prefix, so
            // "/files" also fits "/files2".
            if ((!it->method.empty() && it->method != rec.method) ||
                rec.path.compare(0, it->path_prefix.size(), it->path_prefix) != 0)
                continue;
            if (!std::all_of(it->match_headers.begin(), it->match_headers.end(),
                             [&](const auto &h) {
                                 return rec.HasHeader(h.first) && rec.Header(h.first) == h.second;
                             }))
                continue;
            // Runs with mu_ held, so it must not wait for another request.
            if (it->when && !it->when(rec))
                continue;
            // Copied before the erase destroys the entry. With times at 2, the second match brings
            // it to 0 and removes it; a fault added with times at 0 is never counted down and
            // stays.
            fault = *it;
            if (it->times > 0 && --it->times == 0)
                faults_.erase(it);
            break;
        }
        routes = routes_;
    }
    // Set before any early return, so injected failures and refusals carry an id too.
    res.set_header("X-Orvane-Request-Id", new_uuid());

    if (fault) {
        // Holds each request until enough have arrived. Here the delay is the longest wait, not a
        // fixed sleep, with ten seconds if none is set. The count is never reset, so requests
        // after the full number pass at once.
        if (fault->gathering) {
            Fault::Gathering &g = *fault->gathering;
            std::unique_lock lk(g.mu);
            g.arrived++;
            g.cv.notify_all();
            g.cv.wait_for(lk, fault->delay.count() > 0 ? fault->delay : std::chrono::seconds(10),
                          [&] { return g.arrived >= fault->gather; });
        } else if (fault->delay.count() > 0) {
            std::this_thread::sleep_for(fault->delay);
        }
        // Only leaves a note for the front, under the request's index on its connection; the front
        // makes the cut when it relays the answer. Without a front connection nothing is cut.
        auto cut = [&](WireCut c) {
            if (conn)
                conn->SetCut(rec.index, WireFault{c, fault->body_bytes});
        };
        switch (fault->action) {
        // No failure of its own: after the delay or the gathering the request is served normally.
        case Fault::Action::None: break;
        case Fault::Action::Status:
            res.status = fault->status;
            for (const auto &[k, v] : fault->headers)
                res.set_header(k, v);
            if (!fault->body.empty())
                res.set_content(fault->body, content_type_for(fault->body));
            return;
        case Fault::Action::ResetBeforeHeaders:
            cut(WireCut::ResetBeforeHeaders);
            // No route runs, so the request changes nothing on the server. The status ends up in
            // the log, while the client's connection is cut before any headers.
            res.status = 500;
            return;
        case Fault::Action::CloseBeforeHeaders:
            cut(WireCut::CloseBeforeHeaders);
            res.status = 500;
            return;
        // Unlike the cases above, this one and the next go on to the route: the request takes full
        // effect and just its answer is damaged on the way back.
        case Fault::Action::ResetAfterHeaders: cut(WireCut::ResetAfterHeaders); break;
        case Fault::Action::ShortBody: cut(WireCut::ShortBody); break;
        }
    }

    // Checked after the faults, so a fault can also hit a request without this header.
    if (opts_.require_auth && !rec.HasHeader("Authorization")) {
        res.status = 401;
        res.set_content("{\"code\":\"UNAUTHORIZED\"}", "application/json; charset=utf-8");
        return;
    }
    // HEAD uses the GET routes; httplib leaves the body out of the answer.
    const std::string method = rec.method == "HEAD" ? "GET" : rec.method;
    for (const auto &r : routes) {
        // The match results point into req.path, so they are valid for as long as the request is.
        std::smatch m;
        if (r.method != method || !std::regex_match(req.path, m, r.pattern))
            continue;
        r.handler(rec, req, res, m);
        return;
    }
    res.status = 404;
    res.set_content("{\"code\":\"NOT_FOUND\"}", "application/json; charset=utf-8");
}

}  // namespace cloudsrv
