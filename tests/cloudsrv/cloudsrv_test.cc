// Start-and-answer checks of the test server itself; its behaviour is
// otherwise covered by the client tests that use it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "hv_testutil.h"
#include "testing.h"

namespace {

void add_hello(cloudsrv::CloudServer &srv)
{
    srv.Route("GET", "/hello/(.*)",
              [](const httplib::Request &, httplib::Response &res, const std::smatch &m) {
                  res.set_content("hi " + m[1].str(), "text/plain");
              });
}

// The library's 5 s read limit is shorter than a handshake takes under
// ThreadSanitizer on a loaded machine; these cases check answers, not speed.
void trust_test_server(httplib::SSLClient &cli, const cloudsrv::CloudServer &srv)
{
    cli.set_ca_cert_path(srv.CAFile().c_str());
    cli.enable_server_certificate_verification(true);
    cli.set_connection_timeout(120);
    cli.set_read_timeout(120);
    cli.set_write_timeout(120);
}

TEST(CloudServer, StartsOverTLSAndAnswers)
{
    auto srv = cloudsrv::StartForTest();
    ASSERT_TRUE(srv);
    add_hello(*srv);
    httplib::SSLClient cli("127.0.0.1", srv->Port());
    trust_test_server(cli, *srv);
    auto res = cli.Get("/hello/you", {{"Authorization", "x"}});
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "hi you");
    ASSERT_EQ(srv->Requests().size(), 1u);
    EXPECT_EQ(srv->Requests()[0].target, "/hello/you");
}

TEST(CloudServer, RecordsHeadersInTheirOrderOverPlainHTTP)
{
    cloudsrv::Options plain;
    plain.tls = false;
    auto srv = cloudsrv::StartForTest(plain);
    ASSERT_TRUE(srv);
    add_hello(*srv);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)srv->Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    const std::string req = "POST /hello/x?b=2&a=1 HTTP/1.1\r\nHost: h\r\nZ-First: 1\r\n"
                            "Authorization: t\r\nA-Last: 3\r\nTransfer-Encoding: chunked\r\n"
                            "Connection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
    ASSERT_EQ(write(fd, req.data(), req.size()), (ssize_t)req.size());
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        answer.append(buf, (size_t)n);
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer;  // no POST route
    auto reqs = srv->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/hello/x");
    EXPECT_EQ(reqs[0].query, "b=2&a=1");
    EXPECT_EQ(reqs[0].body, "abcde");
    EXPECT_EQ(reqs[0].HeaderNames(),
              (std::vector<std::string>{"Host", "Z-First", "Authorization", "A-Last",
                                        "Transfer-Encoding", "Connection"}));
}

// One plain connection: sends `req` whole (as far as the server takes it),
// then reads the answer to the end.
std::string exchange(int port, const std::string &req)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return "(no connection)";
    }
    for (size_t off = 0; off < req.size();) {
        ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            break;  // the server stopped taking it; its answer is still read
        off += (size_t)n;
    }
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        answer.append(buf, (size_t)n);
    close(fd);
    return answer;
}

std::unique_ptr<cloudsrv::CloudServer> plain_server(cloudsrv::Limits limits = {})
{
    cloudsrv::Options o;
    o.tls = false;
    o.require_auth = false;
    o.limits = limits;
    auto srv = cloudsrv::StartForTest(o);
    if (srv)
        add_hello(*srv);
    return srv;
}

const std::string kHello = "GET /hello/x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

// The connected TCP sockets this process holds, other than `except`.
std::vector<int> connected_tcp_fds(int except)
{
    std::vector<int> out;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(e.path().filename().string());
        sockaddr_storage peer{};
        socklen_t len = sizeof(peer);
        int type = 0;
        socklen_t tlen = sizeof(type);
        if (fd == except || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 ||
            type != SOCK_STREAM ||
            getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 ||
            peer.ss_family != AF_INET)
            continue;
        out.push_back(fd);
    }
    return out;
}

// Every socket of the server's, its front's and its inner server's alike,
// sends small writes at once: with Nagle's rule on any of them, each answer
// on a kept-alive connection waits for the peer's delayed acknowledgement.
TEST(CloudServer, EverySocketItHoldsSendsWithoutDelay)
{
    auto srv = plain_server();
    ASSERT_TRUE(srv);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)srv->Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    const std::string req = "GET /hello/x HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_EQ(write(fd, req.data(), req.size()), (ssize_t)req.size());
    std::string answer;
    char buf[4096];
    while (answer.find("hi x") == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof(buf));
        ASSERT_GT(n, 0) << answer;
        answer.append(buf, (size_t)n);
    }
    // The connection is kept alive: the front's socket, its relay's socket
    // to the inner server and the inner server's socket are all open now.
    std::vector<int> fds = connected_tcp_fds(fd);
    EXPECT_GE(fds.size(), 3u);
    for (int s : fds) {
        int on = 0;
        socklen_t len = sizeof(on);
        ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
        sockaddr_in local{};
        socklen_t llen = sizeof(local);
        getsockname(s, reinterpret_cast<sockaddr *>(&local), &llen);
        EXPECT_NE(on, 0) << "the socket on local port " << ntohs(local.sin_port);
    }
    close(fd);
}

// Every finished connection's relay thread is joined, not kept until Stop.
TEST(CloudServer, FinishedRelaysAreJoined)
{
    auto srv = plain_server();
    ASSERT_TRUE(srv);
    const int n = 300;
    for (int i = 0; i < n; i++)
        ASSERT_EQ(exchange(srv->Port(), kHello).rfind("HTTP/1.1 200", 0), 0u) << i;
    EXPECT_EQ(srv->Requests().size(), (size_t)n);
    // The last relays may still be finishing; none of the others is held.
    size_t held = srv->HeldRelays();
    for (int i = 0; i < 1000 && held > 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        held = srv->HeldRelays();
    }
    EXPECT_EQ(held, 0u);
}

// A gathering fault holds the first request until the second has arrived.
TEST(CloudServer, AGatheringFaultHoldsRequestsUntilAllHaveArrived)
{
    auto srv = plain_server();
    ASSERT_TRUE(srv);
    std::mutex mu;
    std::vector<size_t> seen;  // requests on record when each was answered
    srv->Route("GET", "/seen/(.*)",
               [&](const httplib::Request &, httplib::Response &res, const std::smatch &) {
                   std::lock_guard lk(mu);
                   seen.push_back(srv->Requests().size());
                   res.set_content("ok", "text/plain");
               });
    cloudsrv::Fault f;
    f.path_prefix = "/seen/";
    f.times = 2;
    f.gather = 2;
    f.delay = std::chrono::seconds(60);
    srv->AddFault(f);
    const std::string req = "GET /seen/x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    std::string first;
    std::thread t([&] { first = exchange(srv->Port(), req); });
    while (srv->Requests().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string second = exchange(srv->Port(), req);
    t.join();
    EXPECT_EQ(first.rfind("HTTP/1.1 200", 0), 0u) << first;
    EXPECT_EQ(second.rfind("HTTP/1.1 200", 0), 0u) << second;
    // Both were answered with both on record: the first waited.
    EXPECT_EQ(seen, (std::vector<size_t>{2, 2}));
}

// A fault with a further test passes the requests it declines and takes
// only the one it accepts, however many came before.
TEST(CloudServer, AFaultAimedByItsTestSkipsTheRequestsItDeclines)
{
    auto srv = plain_server();
    ASSERT_TRUE(srv);
    add_hello(*srv);
    cloudsrv::Fault f = cloudsrv::Fault::Answer("GET", "/hello/", 503, 1);
    f.when = [](const cloudsrv::Recorded &r) { return r.path == "/hello/b"; };
    srv->AddFault(f);
    auto get = [&](const std::string &name) {
        return exchange(srv->Port(),
                        "GET /hello/" + name + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    };
    const std::string a = get("a"), b = get("b"), again = get("b");
    EXPECT_EQ(a.rfind("HTTP/1.1 200", 0), 0u) << a;
    EXPECT_EQ(b.rfind("HTTP/1.1 503", 0), 0u) << b;
    // Taken once, as its count says.
    EXPECT_EQ(again.rfind("HTTP/1.1 200", 0), 0u) << again;
}

// A relay thread that cannot start costs that one connection, not the server.
TEST(CloudServer, ARelayThreadThatCannotStartClosesOnlyItsConnection)
{
    auto srv = plain_server();
    ASSERT_TRUE(srv);
    std::atomic<int> fail{1};
    srv->SetRelaySpawn([&fail](std::function<void()> f) {
        if (fail.fetch_sub(1) > 0)
            throw std::system_error(EAGAIN, std::generic_category(), "thread");
        return std::thread(std::move(f));
    });
    EXPECT_EQ(exchange(srv->Port(), kHello), "");  // closed unanswered
    EXPECT_EQ(srv->RelayStartFailures(), 1u);
    EXPECT_EQ(exchange(srv->Port(), kHello).rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(srv->Requests().size(), 1u);
}

TEST(CloudServer, RefusesHeadsAndBodiesOverItsLimits)
{
    cloudsrv::Limits limits;
    limits.max_body = 1 << 20;
    auto srv = plain_server(limits);
    ASSERT_TRUE(srv);
    srv->Route("POST", "/up",
               [](const httplib::Request &req, httplib::Response &res, const std::smatch &) {
                   res.set_content(std::to_string(req.body.size()), "text/plain");
               });
    auto chunked = [](size_t total) {
        std::string r = "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                        "Connection: close\r\n\r\n";
        const std::string chunk(64 * 1024, 'b');
        for (size_t sent = 0; sent < total; sent += chunk.size())
            r += "10000\r\n" + chunk + "\r\n";
        return r + "0\r\n\r\n";
    };
    struct Case {
        const char *name;
        std::string req;
        std::string status_line;  // the answer begins with it
        bool recorded;
    } cases[] = {
        {"head over 64 KiB",
         "GET /hello/x HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 ", false},
        {"head without an end", "GET /hello/x HTTP/1.1\r\n" + std::string(200000, 'h'),
         "HTTP/1.1 431 ", false},
        {"chunked body over the cap", chunked(2 << 20), "HTTP/1.1 413 ", false},
        {"declared body over the cap",
         "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 2097152\r\n\r\n", "HTTP/1.1 413 ", false},
        {"chunked body under the cap", chunked(512 * 1024), "HTTP/1.1 200 ", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        srv->ClearRequests();
        const std::string answer = exchange(srv->Port(), c.req);
        EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer.substr(0, 200);
        EXPECT_EQ(srv->Requests().size(), c.recorded ? 1u : 0u);
    }
    EXPECT_EQ(srv->Requests()[0].body.size(), 512u * 1024);
    // Still serving.
    EXPECT_EQ(exchange(srv->Port(), kHello).rfind("HTTP/1.1 200", 0), 0u);
}

// A new file uploaded into a folder by its id, and a folder made by path,
// are kept under another name while the option is set, and the answer says
// so; a file the folder holds takes a new version under its own name.
// Lookups go through an index of each folder's children by folded name:
// every change of a name or a parent keeps it the nodes' own.
TEST(Store, LookupsFollowEveryChangeOfNameAndParent)
{
    cloudsrv::Store st;
    const auto a = st.MakeFolder("/A"), b = st.MakeFolder("/B");
    ASSERT_EQ(a.status, 201);
    ASSERT_EQ(st.MakeFolder("/A/Sub").status, 201);
    ASSERT_EQ(st.PutFile("/A/Sub/f.txt", "1").status, 201);
    ASSERT_EQ(st.PutFile("/a/SUB/F.TXT", "2").status, 200);  // one name, any case
    EXPECT_EQ(st.MakeFolder("/a").status, 409);
    EXPECT_EQ(st.Find("/A/Sub/f.txt")->data, "2");

    // A rename and a move: found only at the new place, under any case.
    const auto sub = st.Find("/A/Sub");
    ASSERT_EQ(st.Move(sub->id, true, b.node.id, "Moved").status, 200);
    EXPECT_FALSE(st.Find("/A/Sub"));
    EXPECT_EQ(st.Find("/b/moved/F.txt")->data, "2");
    EXPECT_EQ(st.Children(a.node.id).size(), 0u);
    ASSERT_EQ(st.Children(b.node.id).size(), 1u);
    // A rename to another case of the same name is no clash with itself.
    ASSERT_EQ(st.Move(sub->id, true, b.node.id, "MOVED").status, 200);
    EXPECT_EQ(st.Find("/B/moved")->name, "MOVED");

    // A new folder id: the children follow it.
    std::string newId;
    ASSERT_EQ(st.ReplaceFolderId("/B/MOVED", &newId), 200);
    EXPECT_EQ(st.Find("/B/Moved/f.txt")->parent, newId);
    EXPECT_EQ(st.Children(newId).size(), 1u);

    // A removed folder takes its subtree: its names are free again.
    ASSERT_EQ(st.Remove(b.node.id, true), 200);
    EXPECT_FALSE(st.Find("/B/Moved/f.txt"));
    EXPECT_TRUE(st.Children(newId).empty());
    EXPECT_EQ(st.MakeFolder("/b").status, 201);
    EXPECT_EQ(st.PutFile("/b/f.txt", "3").status, 201);
}

TEST(CloudServer, KeepsNewNamesApartWhenAsked)
{
    auto srv = plain_server();
    ASSERT_TRUE(srv);
    const auto dir = srv->store().MakeFolder("/d");
    ASSERT_EQ(dir.status, 201);
    ASSERT_EQ(srv->store().PutFile("/d/old", "v1").status, 201);
    srv->KeepNewNamesApart(".kept");
    auto post = [&](const std::string &name, const std::string &data) {
        const std::string body =
            "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--B--\r\n";
        return exchange(srv->Port(),
                        "POST /api/v1/fs-content/ids/folder/" + dir.node.id +
                            " HTTP/1.1\r\nHost: h\r\nAuthorization: t\r\nContent-Type: "
                            "multipart/form-data; boundary=B\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    };
    const std::string made = post("new", "n");
    EXPECT_EQ(made.rfind("HTTP/1.1 201 ", 0), 0u) << made;
    EXPECT_NE(made.find("\"conflict_resolution_path\":\"/d/new.kept\""), std::string::npos) << made;
    EXPECT_FALSE(srv->store().Find("/d/new"));
    ASSERT_TRUE(srv->store().Find("/d/new.kept"));
    EXPECT_EQ(srv->store().Find("/d/new.kept")->data, "n");

    const std::string updated = post("old", "v2");
    EXPECT_EQ(updated.find("conflict_resolution_path"), std::string::npos) << updated;
    EXPECT_EQ(srv->store().Find("/d/old")->data, "v2");

    const std::string body = R"({"action":"add_folder"})";
    const std::string folder = exchange(
        srv->Port(), "POST /api/v1/fs/d/sub HTTP/1.1\r\nHost: h\r\nAuthorization: t\r\n"
                     "Content-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_NE(folder.find("\"path\":\"/d/sub.kept\""), std::string::npos) << folder;
    EXPECT_FALSE(srv->store().Find("/d/sub"));
    EXPECT_TRUE(srv->store().Find("/d/sub.kept"));

    srv->KeepNewNamesApart("");
    EXPECT_EQ(post("plain", "p").find("conflict_resolution_path"), std::string::npos);
    EXPECT_TRUE(srv->store().Find("/d/plain"));
}

TEST(CloudServer, TheUploadRouteReadsTheFormItself)
{
    auto srv = plain_server();
    ASSERT_TRUE(srv);
    auto post = [](const std::string &content_type, const std::string &body) {
        return "POST /api/v1/fs-content/up.bin HTTP/1.1\r\nHost: h\r\nAuthorization: t\r\n"
               "Content-Type: " +
               content_type + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    };
    auto part = [](const std::string &disposition, const std::string &data) {
        return "--B\r\nContent-Disposition: form-data; " + disposition +
               "\r\nContent-Type: application/octet-stream\r\n\r\n" + data;
    };
    const std::string form = "multipart/form-data; boundary=B";
    struct Case {
        const char *name;
        std::string req;
        const char *status_line;
    } cases[] = {
        {"one file part, its name quoted",
         post(form, part("name=\"file\"; filename=\"a\\\"b.bin\"", "line\r\n-- B data") +
                        "\r\n--B--\r\n"),
         "HTTP/1.1 201 "},
        {"two parts",
         post(form, part("name=\"file\"; filename=\"a\"", "1") + "\r\n" +
                        part("name=\"file\"; filename=\"b\"", "2") + "\r\n--B--\r\n"),
         "HTTP/1.1 400 "},
        {"another field", post(form, part("name=\"data\"; filename=\"a\"", "1") + "\r\n--B--\r\n"),
         "HTTP/1.1 400 "},
        {"no closing boundary", post(form, part("name=\"file\"; filename=\"a\"", "1")),
         "HTTP/1.1 400 "},
        {"not a form", post("application/octet-stream", "raw"), "HTTP/1.1 400 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = exchange(srv->Port(), c.req);
        EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer.substr(0, 300);
    }
    auto stored = srv->store().Find("/up.bin");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->data, "line\r\n-- B data");
}

// The request log: one line per answered request, in the order answered;
// neither the credentials nor the query reach it.
TEST(CloudServer, RequestLogKeepsNoCredentials)
{
    hvtest::TempDir dir;
    cloudsrv::Options opts;
    opts.request_log = dir / "requests.log";
    auto srv = cloudsrv::StartForTest(opts);
    ASSERT_TRUE(srv);
    add_hello(*srv);
    httplib::SSLClient cli("127.0.0.1", srv->Port());
    trust_test_server(cli, *srv);
    // "demo:s3cret-pw", base64-encoded.
    const std::string basic = "Basic ZGVtbzpzM2NyZXQtcHc=";
    const std::string bearer = "Bearer tok-9f8e7d6c5b4a";
    auto a = cli.Get("/hello/you?token=q-5ecret", {{"Authorization", basic}});
    ASSERT_TRUE(a) << httplib::to_string(a.error());
    EXPECT_EQ(a->status, 200);
    const std::string body = R"({"action":"add_folder"})";
    auto b = cli.Post("/api/v1/fs/Plans", {{"Authorization", bearer}}, body, "application/json");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 201);
    auto c = cli.Get("/hello/anyone");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status, 401);
    srv->Stop();

    const std::string log = hvtest::read_file(opts.request_log);
    EXPECT_EQ(log, "GET /hello/you 200 0\n"
                   "POST /api/v1/fs/Plans 201 " +
                       std::to_string(body.size()) +
                       "\n"
                       "GET /hello/anyone 401 0\n");
    for (const std::string &secret :
         {basic, bearer, std::string("ZGVtbzpzM2NyZXQtcHc="), std::string("s3cret"),
          std::string("tok-9f8e7d6c5b4a"), std::string("q-5ecret"), std::string("Authorization")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    struct stat st;
    ASSERT_EQ(stat(opts.request_log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CloudServer, RequestLogThatCannotBeOpenedStopsTheStart)
{
    hvtest::TempDir dir;
    cloudsrv::Options opts;
    opts.request_log = dir / "missing/requests.log";
    std::string err;
    EXPECT_FALSE(cloudsrv::CloudServer::Start(opts, &err));
    EXPECT_NE(err.find("request log"), std::string::npos) << err;
}

}  // namespace
