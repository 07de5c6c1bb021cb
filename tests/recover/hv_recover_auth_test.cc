// The credentials of a run: the command line, the appliance's configuration
// (a redis-server started here, a fake container engine on a Unix socket in
// the test's folder) and the prompt on a pseudo-terminal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hiredis.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cfsapi/cfsapi.h"
#include "hv_logcapture.h"
#include "hv_testutil.h"
#include "hvauth.h"
#include "hvlog/hvlog.h"
#include "hvrecsvc.h"
#include "testing.h"

namespace {

using hvrecover::ApplianceSettings;
using hvrecover::AuthInfo;

std::string base64(const std::string &in)
{
    // Each three input bytes, rounded up, give four characters, and EVP_EncodeBlock adds a NUL
    // that its result does not count. The 9 bytes of bob:pa:ss need 13 bytes here and are cut to
    // 12 below.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(in.data()),
                            static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string readAll(const std::string &path)
{
    // A file that cannot be opened gives an empty string, not an error. runPrompt relies on this
    // when the child wrote no result.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writeFile(const std::string &path, const std::string &data, mode_t mode = 0600)
{
    // The temporary stream closes at the end of this statement, so the data is written before the
    // mode changes. The mode is set explicitly because the umask and an existing file's mode would
    // otherwise decide it, and the token key file is refused when others can read it.
    std::ofstream(path, std::ios::binary) << data;
    chmod(path.c_str(), mode);
}

// A port nobody listens on (bound, then released).
int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks one; getsockname then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A redis-server on 127.0.0.1 at a free port, its files in a scratch folder.
class RedisServer {
public:
    explicit RedisServer(const std::string &dir) : port_(freePort())
    {
        pid_ = fork();
        if (pid_ == 0) {
            // The server's output goes to this log, which the fixture prints when the server does
            // not start.
            int log = open((dir + "/redis.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(log, 1);
            dup2(log, 2);
            const std::string port = std::to_string(port_);
            // The empty save rule and the disabled append-only file turn off both kinds of
            // persistence.
            execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1",
                   "--dir", dir.c_str(), "--save", "", "--appendonly", "no", (char *)nullptr);
            // Reached only when the program could not be started. _exit skips the exit handlers
            // and stream buffers that the child copied from the test process.
            _exit(127);
        }
        // Ready once it answers PING (at most 10 s of real time).
        for (int i = 0; i < 1000 && !ctx_; i++) {
            timeval tv{1, 0};
            redisContext *c = redisConnectWithTimeout("127.0.0.1", port_, tv);
            // A connection alone is not enough: it is kept only after a reply to PING. If no
            // attempt gets that far, ctx_ stays null and ok() reports failure.
            if (c && !c->err) {
                auto *r = static_cast<redisReply *>(redisCommand(c, "PING"));
                if (r) {
                    freeReplyObject(r);
                    ctx_ = c;
                    break;
                }
            }
            // A failed attempt also returns a context, which holds the error and must be freed
            // before the next try.
            if (c)
                redisFree(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~RedisServer()
    {
        if (ctx_)
            redisFree(ctx_);
        if (pid_ > 0) {
            // Waiting after the signal reaps the child and makes sure the server is gone before
            // its folder is removed.
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return ctx_ != nullptr; }
    int port() const { return port_; }
    void set(const std::string &key, const std::string &value)
    {
        // Each %b takes a pointer and a size_t length, so encrypted values with NUL bytes or
        // spaces are stored whole. The connection must exist, so ok() has to hold first.
        auto *r = static_cast<redisReply *>(
            redisCommand(ctx_, "SET %b %b", key.data(), key.size(), value.data(), value.size()));
        ASSERT_TRUE(r);
        freeReplyObject(r);
    }
    void del(const std::string &key)
    {
        auto *r = static_cast<redisReply *>(redisCommand(ctx_, "DEL %b", key.data(), key.size()));
        ASSERT_TRUE(r);
        freeReplyObject(r);
    }

private:
    int port_;
    pid_t pid_ = -1;
    redisContext *ctx_ = nullptr;
};

// A fake container engine: an HTTP server on a Unix socket answering every
// request with one status and body, recording the request lines.
class FakeEngine {
public:
    // The socket listens before the thread starts, so a client can connect as soon as the
    // constructor returns.
    FakeEngine(const std::string &path, int status, std::string body)
        : path_(path), status_(status), body_(std::move(body))
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        // Binding to an existing path fails, so a socket file left there has to go first.
        unlink(path.c_str());
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 8) != 0)
            ADD_FAILURE() << "cannot listen on " << path;
        // Started in the constructor's body, when all members exist, including the mutex and list
        // declared after the thread.
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeEngine()
    {
        // The order matters: shutdown wakes the thread blocked in accept, and the descriptor is
        // closed only after the join, so the thread never calls accept on a number that may
        // already belong to something else.
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    std::vector<std::string> lines()
    {
        // Returns a copy made under the lock, since the serving thread may still add lines.
        std::lock_guard<std::mutex> lk(mu_);
        return lines_;
    }

private:
    void serve()
    {
        while (!stop_) {
            int c = accept(fd_, nullptr, nullptr);
            // This is also the normal way out, once the destructor has shut the socket down.
            if (c < 0)
                return;
            std::string head;
            char buf[1024];
            // Reads up to the blank line that ends the headers; a request may arrive in several
            // pieces. A request body is not waited for, which suits the GET requests used here.
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                head.append(buf, static_cast<size_t>(n));
            }
            {
                // Recorded before the answer is sent, so a client that has its answer will find
                // its request in lines().
                std::lock_guard<std::mutex> lk(mu_);
                lines_.push_back(head.substr(0, head.find("\r\n")));
            }
            // The length comes from the body, and each connection carries one request, so the
            // client knows where the answer ends.
            std::string out = "HTTP/1.1 " + std::to_string(status_) +
                              " X\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                              body_;
            (void)!write(c, out.data(), out.size());
            close(c);
        }
    }

    std::string path_;
    int status_;
    std::string body_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

std::string inspection(const std::string &network, const std::string &ip)
{
    // The address sits under NetworkSettings, Networks and the network's name, so a test picks the
    // network to be found, or one to be passed over.
    return R"({"Id":"abc","NetworkSettings":{"Networks":{")" + network + R"(":{"IPAddress":")" +
           ip + R"("}}}})";
}

// AES-128-CTR with the test's own key material.
std::string encrypt(const std::string &plain, const uint8_t key[16], const uint8_t iv[16])
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // Counter mode adds no padding, so the output is as long as the input and no final step is
    // needed.
    std::string out(plain.size(), '\0');
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                      reinterpret_cast<const unsigned char *>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

std::string hex(const uint8_t *p, size_t n)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        // High half first, so 0x1e becomes 1e.
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Key and IV are known here so that the tests can write the same pair into the key file, as two
// lines of 32 hex digits, and encrypt tokens that the code must decrypt.
const uint8_t kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                          0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const uint8_t kIv[16] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                         0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
const std::string kToken = "0f3c9a52-7b1e-4c8d-9e2f-a1b2c3d4e5f6";  // 36 characters

TEST(Credentials, BasicAuthFromTheCommandLine)
{
    hvtest::TempDir dir;
    // The path is a global, so it is put back at the end for the tests that follow.
    const std::string saved = hvrecover::MachineIdPath;
    hvrecover::MachineIdPath = dir.path() + "/machine-id";
    // The line ends around the id are cut, but the space inside it stays.
    writeFile(hvrecover::MachineIdPath, "\n4c4c4544abc 1\n\n");
    auto [a, err] = hvrecover::buildAuthInfo("example.com", "bob:pa:ss");
    ASSERT_FALSE(err);
    EXPECT_EQ(a.BasicAuth, "BASIC " + base64("bob:pa:ss"));
    // A fixed text beside the computed one, so an error in the base64 helper cannot hide. The
    // password's own colon must survive the split into user and password.
    EXPECT_EQ(a.BasicAuth, "BASIC Ym9iOnBhOnNz");
    EXPECT_EQ(a.DeviceId, "HOVREL_RECOVERY_MACHINE_ID#4c4c4544abc 1");
    EXPECT_EQ(a.CfsUrl, "https://example.com");
    EXPECT_EQ(a.AuthToken, "");

    // Unreadable: the mock form, a fresh UUID every time.
    hvrecover::MachineIdPath = dir.path() + "/missing";
    AuthInfo m1 = hvrecover::buildBasicAuthInfo("d", "u", "p");
    AuthInfo m2 = hvrecover::buildBasicAuthInfo("d", "u", "p");
    const std::string prefix = "HOVREL_RECOVERY_MOCK_ID#";
    ASSERT_EQ(m1.DeviceId.substr(0, prefix.size()), prefix);
    // A UUID in its usual text form has 36 characters.
    EXPECT_EQ(m1.DeviceId.size(), prefix.size() + 36);
    EXPECT_NE(m1.DeviceId, m2.DeviceId);
    hvrecover::MachineIdPath = saved;
}

TEST(CredentialsDeathTest, UserWithoutAColonEndsThroughTheUsage)
{
    // The statement runs in a child process, so ending the program does not end the test run. Only
    // the exit status is judged; the empty pattern accepts any message.
    EXPECT_EXIT(hvrecover::buildAuthInfo("example.com", "bob", "hvrecover_old"),
                ::testing::ExitedWithCode(255), "");
}

// The prefix picks the base: 010 is octal and gives 8, 0o17 gives 8 + 7 = 15, and 0b101 gives 5. A
// prefix without digits or trailing letters is an error, and so is one more than the largest
// 64-bit value, which must not wrap to 0.
TEST(Credentials, UserIdsParseWithTheirPrefix)
{
    struct Case {
        const char *text;
        uint64_t want;
        bool ok;
    } cases[] = {
        {"16", 16, true},
        {"0x10", 16, true},
        {"010", 8, true},
        {"0o17", 15, true},
        {"0b101", 5, true},
        {"0", 0, true},
        {"abc", 0, false},
        {"", 0, false},
        {"0x", 0, false},
        {"18446744073709551615", UINT64_MAX, true},
        {"18446744073709551616", 0, false},
        {"12a", 0, false},
    };
    for (const Case &c : cases) {
        auto [v, err] = hvrecover::parseUserId(c.text);
        EXPECT_EQ(!err, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.want) << c.text;
        }
    }
}

TEST(Credentials, DomainsMustBeHostNames)
{
    for (const char *good : {"example.com", "a.b-c.example.com:8443", "127.0.0.1:4431", "host"})
        EXPECT_TRUE(hvrecover::validDomain(good)) << good;
    for (const char *bad : {"", "exa mple.com", "example.com/path", "user@example.com",
                            "example.com:0", "example.com:99999", "-a.com", "a..b", "a.com\r"})
        EXPECT_FALSE(hvrecover::validDomain(bad)) << bad;
}

TEST(Credentials, PromptAnswersLoseTrailingLineEnds)
{
    EXPECT_EQ(hvrecover::trimLineEnd("example.com\r\n"), "example.com");
    EXPECT_EQ(hvrecover::trimLineEnd("bob\n"), "bob");
    // Only line ends are cut: a space may be the last character of a password.
    EXPECT_EQ(hvrecover::trimLineEnd("pa ss "), "pa ss ");
    EXPECT_EQ(hvrecover::trimLineEnd(""), "");
}

TEST(Credentials, TokenKeyFileIsChecked)
{
    hvtest::TempDir dir;
    ApplianceSettings s;
    s.tokenKeyFile = dir.path() + "/key";
    // The stored value decrypts to 50 bytes, 36 of token and 14 of trailing text.
    const std::string stored = encrypt(kToken + "trailing-bytes", kKey, kIv);
    // The first line is the key and the second the IV.
    writeFile(s.tokenKeyFile, hex(kKey, 16) + "\n" + hex(kIv, 16) + "\n");
    auto [t, err] = hvrecover::decryptAuthToken(stored, s);
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(t, kToken);  // only the first 36 bytes

    // Readable by others: refused, and nothing of the key in the error.
    chmod(s.tokenKeyFile.c_str(), 0644);
    auto [t2, err2] = hvrecover::decryptAuthToken(stored, s);
    EXPECT_TRUE(err2);
    // The refusal may name the file but must not repeat what it holds.
    EXPECT_EQ(err2.Error().find(hex(kKey, 16)), std::string::npos);
    chmod(s.tokenKeyFile.c_str(), 0600);

    // The mode is 0600 again here, so the refusal comes from the content.
    writeFile(s.tokenKeyFile, "not hex\n");
    EXPECT_TRUE(hvrecover::decryptAuthToken(stored, s).err);
    EXPECT_TRUE(hvrecover::decryptAuthToken(stored.substr(0, 35), s).err);
}

TEST(Credentials, BuiltInKeyMaterialIsACounterModeCipher)
{
    // Counter mode is its own inverse: what the build's key "decrypts" from a
    // text, it turns back into that text.
    ApplianceSettings s;
    const std::string plain = kToken + "0123456789ab";  // 48 bytes
    // The result is the first 36 bytes combined with the key stream. Doing it again combines them
    // with the same stream and cancels it, which works only if key, IV and starting position are
    // equal in both calls.
    auto [once, e1] = hvrecover::decryptAuthToken(plain, s);
    ASSERT_FALSE(e1);
    ASSERT_EQ(once.size(), 36u);
    EXPECT_NE(once, kToken);
    auto [twice, e2] = hvrecover::decryptAuthToken(once, s);
    ASSERT_FALSE(e2);
    EXPECT_EQ(twice, kToken);
    // AES-128 takes a 16-byte key, and another name must lead to another key.
    EXPECT_EQ(hvrecover::getCipherKey("tavik").size(), 16u);
    EXPECT_NE(hvrecover::getCipherKey("tavik"), hvrecover::getCipherKey("other"));
}

// Each test gets its own redis-server, filled with a complete and valid configuration, and
// settings that point at it. Tests then spoil one part or add a FakeEngine. Without one nothing
// listens on the engine socket, so the address comes from redisHost.
class Appliance : public ::testing::Test {
protected:
    void SetUp() override
    {
        redis = std::make_unique<RedisServer>(dir.path());
        // A fatal failure in SetUp skips the test body, so no test uses a server that is not
        // there.
        ASSERT_TRUE(redis->ok()) << "redis-server did not start: "
                                 << readAll(dir.path() + "/redis.log");
        s.dockerSocket = dir.path() + "/docker.sock";
        s.redisPort = redis->port();
        s.redisHost = "127.0.0.1";
        s.tokenKeyFile = dir.path() + "/key";
        s.connectTimeoutMs = 2000;
        s.ioTimeoutMs = 2000;
        writeFile(s.tokenKeyFile, hex(kKey, 16) + "\n" + hex(kIv, 16) + "\n");
        resetKeys();
    }
    void resetKeys()
    {
        // The part after the token's 36 characters must be dropped when it is read.
        redis->set("morlith_config_access_token", encrypt(kToken + "-extra-ignored", kKey, kIv));
        redis->set("morlith_config_domain", "example.com");
        redis->set("morlith_config_user", "alice");
        // Reads as 16, so the prefix must be understood on this path too.
        redis->set("morlith_config_user_id", "0x10");
        redis->set("morlith_config_tavik_device_id", "dev-42");
    }

    // Declared before the server, so the folder is removed only after the server has stopped.
    hvtest::TempDir dir;
    std::unique_ptr<RedisServer> redis;
    ApplianceSettings s;
};

TEST_F(Appliance, ContainerAddressLeadsToRedis)
{
    FakeEngine engine(s.dockerSocket, 200, inspection("tavik", "127.0.0.1"));
    // Names under .invalid do not resolve, so wrongly taking the fallback would show in the
    // result.
    s.redisHost = "fallback.invalid";  // must not be used
    // The address carries no port; the connection takes it from redisPort in the settings.
    EXPECT_EQ(hvrecover::getRedisIp("tavik_redis_1", s), "redis://127.0.0.1");
    auto lines = engine.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "GET /v1.41/containers/tavik_redis_1/json HTTP/1.1");

    auto [cfg, err] = hvrecover::TVKGetCFSConfig(hvrecover::getRedisIp("tavik_redis_1", s), s);
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(cfg.token, kToken);
    EXPECT_EQ(cfg.cfsUrl, "https://example.com");
    EXPECT_EQ(cfg.user, "alice");
    EXPECT_EQ(cfg.userId, 16u);
    EXPECT_EQ(cfg.devId, "dev-42");

    // Capturing starts before getAuth, so the check below covers what it logs while it handles the
    // token.
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    auto [a, aerr] = hvrecover::getAuth("tavik_redis_1", s);
    ASSERT_FALSE(aerr);
    EXPECT_EQ(a.AuthToken, kToken);
    EXPECT_EQ(a.AuthToken.size(), 36u);
    EXPECT_EQ(a.DeviceId, "HOVREL_RECOVERY#dev-42");
    EXPECT_EQ(a.CfsUrl, "https://example.com");
    EXPECT_EQ(a.BasicAuth, "");
    EXPECT_FALSE(cap.has(kToken));
}

TEST_F(Appliance, ContainerNameIsOnePathSegment)
{
    FakeEngine engine(s.dockerSocket, 200, inspection("tavik", "127.0.0.1"));
    (void)hvrecover::GetContainerIP("../../info?x=1", s);
    auto lines = engine.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The slashes and the question mark are encoded, so the name can neither climb to another path
    // nor start a query.
    EXPECT_EQ(lines[0], "GET /v1.41/containers/..%2F..%2Finfo%3Fx=1/json HTTP/1.1");
}

TEST_F(Appliance, AnswersWithoutTheNetworkGoToTheFallbackHost)
{
    s.redisHost = "fallback.invalid";
    {
        // A container on another network has an address, but not one to use. Each engine lives in
        // its own block so that the socket path is free for the next.
        FakeEngine engine(s.dockerSocket, 200, inspection("bridge", "10.1.2.3"));
        EXPECT_EQ(hvrecover::getRedisIp("c", s), "redis://fallback.invalid");
    }
    {
        FakeEngine engine(s.dockerSocket, 404, R"({"message":"No such container: c"})");
        EXPECT_EQ(hvrecover::getRedisIp("c", s), "redis://fallback.invalid");
    }
    {
        // The network is right but its address is a number, which must count as missing.
        FakeEngine engine(s.dockerSocket, 200,
                          R"({"NetworkSettings":{"Networks":{"tavik":{"IPAddress":7}}}})");
        EXPECT_EQ(hvrecover::getRedisIp("c", s), "redis://fallback.invalid");
    }
    // No engine at all; the fallback host then reaches the server.
    s.redisHost = "127.0.0.1";
    // The engine's socket file is gone, so the connection fails and the fallback host is used; it
    // now names the running server.
    EXPECT_EQ(hvrecover::getRedisIp("c", s), "redis://127.0.0.1");
    auto [a, err] = hvrecover::getAuth("c", s);
    ASSERT_FALSE(err);
    EXPECT_EQ(a.AuthToken, kToken);
}

TEST_F(Appliance, ConfigurationFaultsAreErrors)
{
    const std::string url = "redis://127.0.0.1";
    struct Case {
        const char *key;
        const char *value;  // null: the key is removed
        const char *want;   // part of the error text
    } cases[] = {
        {"morlith_config_user_id", nullptr, "WARNING: morlith_config_user_id is not set in redis"},
        {"morlith_config_user_id", "abc", "invalid user id"},
        {"morlith_config_domain", "evil.com/x?", "no host name"},
        {"morlith_config_domain", "example.com\r", "no host name"},
        {"morlith_config_access_token", "short", "too short"},
        {"morlith_config_tavik_device_id", nullptr, "morlith_config_tavik_device_id is not set"},
    };
    for (const Case &c : cases) {
        // Starts every case from a valid configuration, so the one changed key is the only
        // possible cause of the error.
        resetKeys();
        if (c.value)
            redis->set(c.key, c.value);
        else
            redis->del(c.key);
        auto [cfg, err] = hvrecover::TVKGetCFSConfig(url, s);
        ASSERT_TRUE(err) << c.key;
        EXPECT_NE(err.Error().find(c.want), std::string::npos) << err.Error();
        // The token is valid in most cases, yet a failed read must not hand it out.
        EXPECT_EQ(cfg.token, "");
    }
}

TEST_F(Appliance, SilentRedisTimesOut)
{
    // A listener that accepts and never answers.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // Nothing calls accept, but the kernel completes connections to a listening socket. The client
    // therefore connects and then waits for a reply, so the time limit on reading is tested, not
    // the one on connecting.
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    s.ioTimeoutMs = 200;
    auto [cfg, err] =
        hvrecover::TVKGetCFSConfig("redis://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), s);
    EXPECT_TRUE(err);
    close(fd);
}

// Runs getAuth in a child on a pseudo-terminal; types the answers when the
// prompts appear. Gives everything the terminal showed and the credentials
// the child wrote to `result`.
struct PromptRun {
    std::string screen;
    std::string result;
};
// Parent and child share only the terminal and the result file. Each script entry pairs a prompt
// with the answer to type, in the order the prompts are expected.
PromptRun runPrompt(const ApplianceSettings &s, const std::string &resultPath,
                    const std::vector<std::pair<std::string, std::string>> &script)
{
    PromptRun out;
    int master = -1;
    // The child gets the terminal as its standard input, output and error, and as its controlling
    // terminal.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // Carriage returns reach the program as typed.
        termios t{};
        tcgetattr(0, &t);
        // The terminal would otherwise turn each carriage return into a newline, and the trimming
        // of \r\n would go untested.
        t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
        tcsetattr(0, TCSANOW, &t);
        // Sends log lines to the terminal, so they appear in the screen text as well.
        hvlog::SetOutputFd(1);
        auto [a, err] = hvrecover::getAuth("tavik_redis_1", s);
        // The temporary stream is closed by the end of this statement, which _exit would not do.
        // The callers read the four lines in this order.
        std::ofstream(resultPath) << a.CfsUrl << "\n"
                                  << a.BasicAuth << "\n"
                                  << a.DeviceId << "\n"
                                  << a.AuthToken << "\n";
        _exit(err ? 1 : 0);
    }
    size_t step = 0;
    char buf[512];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        // Gives up after 20 seconds without output, so a child that hangs cannot hold the loop.
        if (poll(&p, 1, 20000) <= 0)
            break;
        ssize_t n = read(master, buf, sizeof buf);
        // Once the child has ended and its side of the terminal is closed, the read fails and the
        // loop ends.
        if (n <= 0)
            break;
        out.screen.append(buf, static_cast<size_t>(n));
        // An answer is typed only when its prompt is the last text on the screen, that is, when
        // the program is waiting there. After an answer the next prompt is not yet at the end, so
        // the loop goes back to reading.
        while (step < script.size() && out.screen.find(script[step].first) != std::string::npos &&
               out.screen.rfind(script[step].first) + script[step].first.size() ==
                   out.screen.size()) {
            (void)!write(master, script[step].second.data(), script[step].second.size());
            step++;
        }
    }
    // Closed before the wait, so a child still waiting at a prompt loses its terminal and does not
    // block waitpid.
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    out.result = readAll(resultPath);
    return out;
}

TEST_F(Appliance, UnreadableConfigurationAsksOnTheTerminal)
{
    // The key exists but is not a number, so reading the configuration fails and the prompts take
    // over.
    redis->set("morlith_config_user_id", "letters");
    const std::string password = "s3cr3t-Pw:x";
    PromptRun r = runPrompt(s, dir.path() + "/result",
                            {{"Domain: ", "example.org\r\n"},
                             {"User: ", "carol\r\n"},
                             {"Password: ", password + "\r\n"}});
    EXPECT_NE(r.screen.find("Redis is not running. Manual entry of recovery credentials required."),
              std::string::npos)
        << r.screen;
    EXPECT_LT(r.screen.find("Domain: "), r.screen.find("User: "));
    EXPECT_LT(r.screen.find("User: "), r.screen.find("Password: "));
    // Echo was off: the password never showed.
    EXPECT_EQ(r.screen.find(password), std::string::npos) << r.screen;
    // Looks for the first part alone as well, in case only a piece of the password was echoed.
    EXPECT_EQ(r.screen.find("s3cr3t"), std::string::npos);
    std::istringstream in(r.result);
    std::string url, basic, dev;
    std::getline(in, url);
    std::getline(in, basic);
    std::getline(in, dev);
    EXPECT_EQ(url, "https://example.org");
    // All three answers were typed with \r\n, so a carriage return left in place would change the
    // address or the encoded text. The password's colon must be kept too.
    EXPECT_EQ(basic, "BASIC " + base64("carol:" + password));
}

TEST_F(Appliance, UnsetKeyAsksOnTheTerminal)
{
    // A missing key leads to the same prompts as an unreadable one; here the answers end with a
    // plain newline.
    redis->del("morlith_config_user_id");
    PromptRun r =
        runPrompt(s, dir.path() + "/result",
                  {{"Domain: ", "d.example\n"}, {"User: ", "u\n"}, {"Password: ", "p\n"}});
    EXPECT_NE(r.screen.find("Manual entry of recovery credentials required."), std::string::npos);
    EXPECT_NE(r.result.find("BASIC " + base64("u:p")), std::string::npos) << r.result;
}

// The credentials reach the wire: the oauth header with the decrypted token,
// or the basic text; a token wins over basic credentials.
TEST_F(Appliance, RequestsCarryTheCredentials)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    auto srv = cloudsrv::StartForTest();
    ASSERT_TRUE(srv);
    // The client must trust the test server's certificate. The setting outlives this test, so it
    // is cleared at the end.
    cfsapi::SetCABundle(srv->CAFile());
    cfsapi::HvActionSource = "HOVREL_RECOVERY";
    const std::string domain = "127.0.0.1:" + std::to_string(srv->Port());
    // Must be stored before getAuth runs, since that is where the address of the requests comes
    // from.
    redis->set("morlith_config_domain", domain);
    FakeEngine engine(s.dockerSocket, 200, inspection("tavik", "127.0.0.1"));
    auto [a, err] = hvrecover::getAuth("tavik_redis_1", s);
    ASSERT_FALSE(err);
    ASSERT_EQ(a.CfsUrl, srv->BaseURL());

    hvrecinfo::HVRecoveryInfo rec;
    rec.Username = "alice";
    rec.DstPath = "/Made";
    rec.OpTime = 1700000000.0;
    // Both kinds of credentials are passed on purpose; the header checked below shows that the
    // token is used.
    auto svc = hvrecinfo::NewHvRecoverAuthInfo(a.AuthToken, "BASIC shouldnotbeused",
                                               "RECOVERY_THREAD_POOL", nullptr, nullptr, nullptr,
                                               nullptr, "/nowhere", a.CfsUrl, a.DeviceId);
    hvtype::CFSResponse r = svc->CreateFolder(rec);
    EXPECT_FALSE(r.HvError) << r.ErrorMsg();
    auto reqs = srv->Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].Header("Authorization"), cfsapi::CFSBuildOauthHeader(kToken, "2.0"));
    EXPECT_EQ(reqs[0].Header("Orvane-Client-Id"), "HOVREL_RECOVERY#dev-42");

    // Empties the list so that the first request seen below belongs to the second service.
    srv->ClearRequests();
    const std::string saved = hvrecover::MachineIdPath;
    hvrecover::MachineIdPath = dir.path() + "/machine-id";
    writeFile(hvrecover::MachineIdPath, "m-1234\n");
    AuthInfo b = hvrecover::buildAuthInfo(domain, "bob:pa:ss").value;
    hvrecover::MachineIdPath = saved;
    // AuthToken is empty for command-line credentials, so the basic text goes into the header.
    auto bsvc = hvrecinfo::NewHvRecoverAuthInfo(b.AuthToken, b.BasicAuth, "RECOVERY_THREAD_POOL",
                                                nullptr, nullptr, nullptr, nullptr, "/nowhere",
                                                b.CfsUrl, b.DeviceId);
    // A new name, because the first service has already created /Made on this server.
    rec.DstPath = "/Made2";
    r = bsvc->CreateFolder(rec);
    EXPECT_FALSE(r.HvError) << r.ErrorMsg();
    reqs = srv->Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].Header("Authorization"), "BASIC " + base64("bob:pa:ss"));
    EXPECT_EQ(reqs[0].Header("Orvane-Client-Id"), "HOVREL_RECOVERY_MACHINE_ID#m-1234");
    EXPECT_FALSE(cap.has(kToken));
    // The encoded form gives the password away as easily as plain text, so it must stay out of the
    // log too.
    EXPECT_FALSE(cap.has(base64("bob:pa:ss")));
    cfsapi::SetCABundle("");
}

}  // namespace
