// Start-and-answer checks of the test server itself; its behaviour is
// otherwise covered by the client tests that use it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing.h"

namespace {

void add_hello(cloudsrv::CloudServer &srv)
{
    srv.Route("GET", "/hello/(.*)", [](const httplib::Request &, httplib::Response &res,
                                       const std::smatch &m) {
        res.set_content("hi " + m[1].str(), "text/plain");
    });
}

TEST(CloudServer, StartsOverTLSAndAnswers)
{
    auto srv = cloudsrv::StartForTest();
    ASSERT_TRUE(srv);
    add_hello(*srv);
    httplib::SSLClient cli("127.0.0.1", srv->Port());
    cli.set_ca_cert_path(srv->CAFile().c_str());
    cli.enable_server_certificate_verification(true);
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

}  // namespace
