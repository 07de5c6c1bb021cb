/*
 * Finds the address and the credentials with which the program logs in to the cloud. getAuth asks
 * the container engine for the address of Redis, reads five configuration values there and
 * decrypts the stored token; if any step after the address lookup fails, it asks at the terminal
 * instead. buildAuthInfo takes the other way, from a domain and a "user:password" text, and shares
 * buildBasicAuthInfo with the prompt. The terminal settings and the echo flag are shared between
 * the prompt and RestoreTerminal, which may be called from elsewhere while the prompt waits.
 */
#include "hvauth.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <hiredis.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

#include "hvlog/hvlog.h"
#include "hvrecover.h"
#include "hvsys/hvsys.h"
#include "hvurl/hvurl.h"
#include "hvutil/hvutil.h"

namespace hvrecover {

// A variable, not a constant: buildBasicAuthInfo opens whatever path it holds at the time of the
// call.
std::string MachineIdPath = "/etc/machine-id";

namespace {

// The terminal as the password prompt found it, and whether its echo is off
// now: the signal watcher may put it back while the prompt waits. The
// terminal is saved before the flag is set.
termios savedTerminal{};
std::atomic<bool> echoOff{false};

// The build's key material, used when no key file is set. It must equal what
// the appliance encrypted its token with.
constexpr std::string_view kPassPhrase = "OrvaneHovrelTavikApplianceKey#01";
static_assert(kPassPhrase.size() == 32);
constexpr std::string_view kKeyLabel = "tavik";
constexpr int kKeyLabelRepeat = 8;
constexpr size_t kTokenLen = 36;

// The initial counter block for AES-CTR, used with the built-in key. Each byte is the low eight
// bits of the expression: i = 1 gives 0xC3 ^ 0x1D = 0xDE, and i = 9 gives 0xC3 ^ 0x105 = 0x1C6,
// cut to 0xC6.
std::array<uint8_t, 16> buildCounterBlock()
{
    std::array<uint8_t, 16> iv{};
    for (size_t i = 0; i < iv.size(); i++)
        iv[i] = static_cast<uint8_t>(0xC3 ^ (i * 0x1D));
    return iv;
}

std::string base64(std::string_view in)
{
    // Each started group of three bytes becomes four characters, and EVP_EncodeBlock adds a zero
    // byte, hence the + 1. Five bytes of input need 4 * 2 + 1 = 9; the call returns 8, and the
    // resize below drops the zero byte.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(in.data()),
                                  static_cast<int>(in.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

hverr::Result<std::string> readWholeFile(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {{}, hverr::SysError("open", path, errno)};
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Keeps errno before close, which may overwrite it.
            const int e = errno;
            close(fd);
            return {{}, hverr::SysError("read", path, e)};
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return {out, {}};
}

// Strips line feeds at both ends and keeps those inside. A text of nothing but line feeds moves b
// to the end, the second loop then stops at once, and the result is empty.
std::string trimLineFeeds(std::string s)
{
    size_t b = 0;
    while (b < s.size() && s[b] == '\n')
        b++;
    size_t e = s.size();
    while (e > b && s[e - 1] == '\n')
        e--;
    return s.substr(b, e - b);
}

struct KeyMaterial {
    // Raw bytes that may include zeros, so they are passed on by data() and never as a C string.
    std::string key;  // 16 bytes
    std::array<uint8_t, 16> iv{};
};

// Wants exactly 2 * n digits of either case, without blanks or prefix: "1aF0" with n = 2 gives
// 0x1A and 0xF0. On a bad digit the bytes before it are already in out, so the caller must not use
// out after false.
bool fromHex(std::string_view hex, uint8_t *out, size_t n)
{
    if (hex.size() != 2 * n)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned v = 0;
        for (size_t j = 0; j < 2; j++) {
            const char c = hex[2 * i + j];
            unsigned d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return false;
            v = v * 16 + d;
        }
        out[i] = static_cast<uint8_t>(v);
    }
    return true;
}

// The key file holds secrets: it must belong to root or to the running user
// and give nobody else any access.
hverr::Result<KeyMaterial> readKeyFile(const std::string &path)
{
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return {{}, hverr::SysError("open", path, errno)};
    struct stat st {};
    std::string text;
    // Asks about the open descriptor, not the path, so the checks below hold for the very file
    // that is read, even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        const int e = errno;
        close(fd);
        return {{}, hverr::SysError("stat", path, e)};
    }
    // The mask 077 covers every permission bit of group and others: modes 0600 and 0400 pass, 0640
    // does not.
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
        (st.st_mode & 077) != 0) {
        close(fd);
        return {{},
                hverr::Errorf("token key file %s must be a regular file readable by its "
                              "owner (root) only",
                              path)};
    }
    char buf[256];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // Two lines of 32 digits fit easily below this limit. It is tested before the append, so
        // text can grow to at most 1024 + 256 = 1280 bytes.
        if (n <= 0 || text.size() > 1024)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    KeyMaterial km;
    // Without a line feed nl is npos: the whole text then counts as the key line, the second line
    // stays empty, and fromHex refuses it for its length.
    const size_t nl = text.find('\n');
    std::string_view keyHex = std::string_view(text).substr(0, nl);
    std::string_view ivHex =
        nl == std::string::npos ? std::string_view() : std::string_view(text).substr(nl + 1);
    // Trailing blank lines are accepted. A third line with content stays in ivHex and fails the
    // length check.
    while (!ivHex.empty() && (ivHex.back() == '\n' || ivHex.back() == '\r'))
        ivHex.remove_suffix(1);
    if (!keyHex.empty() && keyHex.back() == '\r')
        keyHex.remove_suffix(1);
    // The string needs its 16 bytes before fromHex writes through data().
    km.key.resize(16);
    if (!fromHex(keyHex, reinterpret_cast<uint8_t *>(km.key.data()), 16) ||
        !fromHex(ivHex, km.iv.data(), 16))
        return {{}, hverr::Errorf("token key file %s: expected two lines of 32 hex digits", path)};
    return {km, {}};
}

// A configured key file replaces both the built-in key and the counter block. If it cannot be
// used, its error is returned and the built-in pair is not tried.
hverr::Result<KeyMaterial> keyMaterial(const ApplianceSettings &s)
{
    if (!s.tokenKeyFile.empty())
        return readKeyFile(s.tokenKeyFile);
    return {{getCipherKey(kKeyLabel), buildCounterBlock()}, {}};
}

// The write callback for libcurl, which aborts the transfer when the returned count differs from
// the bytes offered. The size is tested before the append, so the body may pass 1 MiB by one
// chunk.
size_t appendBody(char *p, size_t size, size_t n, void *ud)
{
    auto *out = static_cast<std::string *>(ud);
    if (out->size() > (1u << 20))
        return 0;  // an inspection answer is small; refuse anything huge
    out->append(p, size * n);
    return size * n;
}

struct RedisDeleter {
    void operator()(redisContext *c) const { redisFree(c); }
};
using RedisConn = std::unique_ptr<redisContext, RedisDeleter>;

// Accepts a host with or without the scheme and port: "cache:6380" gives host "cache" and port
// 6380, while plain "cache" takes the port from the settings.
hverr::Result<RedisConn> connectToRedis(const std::string &url, const ApplianceSettings &s)
{
    std::string_view rest = url;
    if (rest.substr(0, 8) == "redis://")
        rest.remove_prefix(8);
    std::string host(rest);
    int port = s.redisPort;
    if (size_t c = rest.rfind(':'); c != std::string_view::npos) {
        host = std::string(rest.substr(0, c));
        port = atoi(std::string(rest.substr(c + 1)).c_str());
    }
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us.
    timeval ct{s.connectTimeoutMs / 1000, (s.connectTimeoutMs % 1000) * 1000};
    RedisConn c(redisConnectWithTimeout(host.c_str(), port, ct));
    if (!c)
        return {{}, hverr::error::New("redis: cannot allocate a connection")};
    // hiredis returns null just when it cannot allocate; a refused or timed-out connection comes
    // back as a context with err set, so both tests are needed.
    if (c->err)
        return {{}, hverr::Errorf("redis: %s", std::string(c->errstr))};
    timeval rt{s.ioTimeoutMs / 1000, (s.ioTimeoutMs % 1000) * 1000};
    if (redisSetTimeout(c.get(), rt) != REDIS_OK)
        return {{}, hverr::error::New("redis: cannot set the time-out")};
    return {std::move(c), {}};
}

hverr::Result<std::string> getRedisVal(redisContext *c, const char *key)
{
    auto *r = static_cast<redisReply *>(redisCommand(c, "GET %s", key));
    // A null reply means that the connection itself failed. hiredis does not allow such a context
    // to be used again, so the caller has to give up on it.
    if (!r)
        return {{}, hverr::Errorf("redis: %s", std::string(c->errstr))};
    std::unique_ptr<redisReply, void (*)(void *)> hold(r, freeReplyObject);
    switch (r->type) {
    case REDIS_REPLY_NIL: return {{}, hverr::Errorf("WARNING: %s is not set in redis", key)};
    case REDIS_REPLY_STRING:
    // Built with the reply's length because the encrypted token may contain zero bytes. The copy
    // is made before hold frees the reply.
    case REDIS_REPLY_STATUS: return {std::string(r->str, r->len), {}};
    case REDIS_REPLY_ERROR: return {{}, hverr::Errorf("redis: %s", std::string(r->str, r->len))};
    default: return {{}, hverr::Errorf("redis: unexpected reply to GET %s", key)};
    }
}

// One line from fd, up to and including its line feed (at the end of input,
// what was read). Byte by byte, so that nothing behind the line is taken.
std::string readLine(int fd)
{
    std::string line;
    char c;
    for (;;) {
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        line.push_back(c);
        if (c == '\n')
            break;
    }
    return line;
}

// write goes around the stdio buffer, so pending output is flushed first to keep it ahead of the
// prompt. The loop handles partial writes.
void writeOut(std::string_view s)
{
    fflush(stdout);
    while (!s.empty()) {
        const ssize_t n = write(STDOUT_FILENO, s.data(), s.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        s.remove_prefix(static_cast<size_t>(n));
    }
}

// The prompt's answers, or why there are none. Only a terminal is asked:
// from a pipe or /dev/null the answers would be empty or never come, and
// the run would go on to ask the cloud at "https:///api".
hverr::Result<AuthInfo> promptForCredentials()
{
    if (!isatty(STDIN_FILENO))
        return {{},
                hverr::error::New("standard input is no terminal, so nobody can be asked for the "
                                  "domain, user and password: give them as -domain and -user "
                                  "name:password")};
    writeOut("Domain: ");
    std::string domain = trimLineEnd(readLine(STDIN_FILENO));
    writeOut("User: ");
    std::string user = trimLineEnd(readLine(STDIN_FILENO));

    // Echo goes off before the prompt is shown, so that nothing typed after
    // it can be echoed.
    if (tcgetattr(STDIN_FILENO, &savedTerminal) == 0) {
        termios quiet = savedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Set before the echo is switched off. In the other order, a signal between the two steps
        // would find the flag clear and leave the terminal without echo.
        echoOff.store(true);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    writeOut("Password: ");
    std::string password = trimLineEnd(readLine(STDIN_FILENO));
    RestoreTerminal();
    // The user's own Enter was not echoed, so the line is ended here.
    writeOut("\n");
    hverr::error err;
    // Reports one problem at a time, the first missing value in the order of the questions. The
    // domain's form is looked at once all three are present.
    if (domain.empty() || user.empty() || password.empty())
        err = hverr::Errorf("no %s was given at the prompt", domain.empty() ? "domain"
                                                             : user.empty() ? "user"
                                                                            : "password");
    else if (std::string why = DomainProblem(domain); !why.empty())
        err = hverr::Errorf("the domain given at the prompt %s", why);
    AuthInfo a;
    if (!err)
        a = buildBasicAuthInfo(domain, user, password);
    // Runs after an error too. OPENSSL_cleanse is used because a compiler may drop a plain memset
    // on a string that is about to be destroyed.
    OPENSSL_cleanse(password.data(), password.size());
    return {a, err};
}

}  // namespace

// The exchange lets one caller win: if the signal watcher and the prompt both get here, the
// settings are put back once. Without a prompt in progress it does nothing.
void RestoreTerminal()
{
    if (echoOff.exchange(false))
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
}

// Blanks at the end stay, since they may belong to a password.
std::string trimLineEnd(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// The device id is derived from the machine id file, so it stays the same from run to run; if the
// file cannot be read, each call makes up a new one.
AuthInfo buildBasicAuthInfo(const std::string &domain, const std::string &user,
                            const std::string &password)
{
    AuthInfo a;
    auto [content, err] = readWholeFile(MachineIdPath);
    if (!err)
        a.DeviceId = "HOVREL_RECOVERY_MACHINE_ID#" + trimLineFeeds(content);
    else
        a.DeviceId = "HOVREL_RECOVERY_MOCK_ID#" + hvutil::NewUUID();
    a.CfsUrl = "https://" + domain;
    a.BasicAuth = "BASIC " + base64(user + ":" + password);
    return a;
}

hverr::Result<AuthInfo> buildAuthInfo(const std::string &domain, const std::string &user,
                                      const char *argv0)
{
    // Splits at the first colon, so the password may contain more: "u:x:y" gives user "u" and
    // password "x:y". HvExit must not return, because colon + 1 would wrap to 0 and the whole text
    // would pass as the password.
    const size_t colon = user.find(':');
    if (colon == std::string::npos) {
        PrintUsage(argv0);
        hvsys::HvExit(255);
    }
    return {buildBasicAuthInfo(domain, user.substr(0, colon), user.substr(colon + 1)), {}};
}

// The name is encoded as a single path segment, so a slash or question mark in it cannot change
// which resource is asked for.
std::string getDockerContInfoUri(const std::string &container)
{
    return "http://localhost/v1.41/containers/" +
           hvurl::PercentEncode(container, hvurl::Escape::PathSegment) + "/json";
}

hverr::Result<std::string> GetContainerIP(const std::string &container, const ApplianceSettings &s)
{
    std::unique_ptr<CURL, void (*)(CURL *)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return {{}, hverr::error::New("container engine: cannot make a client")};
    const std::string url = getDockerContInfoUri(container);
    std::string body;
    CURL *h = curl.get();
    // The connection goes to this Unix socket; "localhost" in the URL merely fills the Host
    // header.
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, s.dockerSocket.c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Keeps proxy settings in the environment from applying to this local request.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connectTimeoutMs));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(s.ioTimeoutMs));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK)
        return {{}, hverr::Errorf("container engine: %s", std::string(curl_easy_strerror(rc)))};
    // The status is not looked at: an error answer lacks the members below.
    auto j = nlohmann::json::parse(body, nullptr, false);
    // Text that is no JSON parses to a discarded value instead of throwing. That is no object, so
    // the first round of the loop reports it as a missing NetworkSettings.
    const nlohmann::json *cur = &j;
    for (const char *key : {"NetworkSettings", "Networks", "tavik"}) {
        // The order matters: operator[] on a const object must not be given an absent key, so
        // contains comes first.
        if (!cur->is_object() || !cur->contains(key) || !(*cur)[key].is_object())
            return {
                {},
                hverr::Errorf("container engine: no %s in the inspection of %s", key, container)};
        cur = &(*cur)[key];
    }
    if (!cur->contains("IPAddress") || !(*cur)["IPAddress"].is_string())
        return {{},
                hverr::Errorf("container engine: no IPAddress in the inspection of %s", container)};
    return {(*cur)["IPAddress"].get<std::string>(), {}};
}

// Always returns a URL: if the lookup fails, the configured host takes the container's place and
// the reason goes to *why. On success *why is overwritten with an empty error.
std::string getRedisIp(const std::string &container, const ApplianceSettings &s, hverr::error *why)
{
    auto [ip, err] = GetContainerIP(container, s);
    if (why)
        *why = err;
    if (err)
        return "redis://" + s.redisHost;
    return "redis://" + ip;
}

// Returns a phrase that completes a sentence beginning with "the domain", or an empty text if
// nothing was found.
std::string DomainProblem(std::string_view domain)
{
    // The text itself is never shown: what stands before an "@" may be a
    // password.
    if (domain.find('@') != std::string_view::npos)
        return "holds an \"@\": give the host name alone, without a user name or password";
    if (domain.find("://") != std::string_view::npos)
        return "holds a scheme: give the host name alone, without \"https://\"";
    if (domain.find('/') != std::string_view::npos)
        return "holds a \"/\": give the host name alone, without a path";
    if (domain.empty())
        return "is empty";
    return "";
}

// Stricter than DomainProblem: labels of 1 to 63 letters, digits or hyphens, with no hyphen at
// either end, and an optional port. The static pattern is compiled once, at the first call.
bool validDomain(std::string_view domain)
{
    static const std::regex re(
        R"(^([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*(:[0-9]{1,5})?$)");
    if (domain.empty() || domain.size() > 259 ||
        !std::regex_match(domain.begin(), domain.end(), re))
        return false;
    // The pattern admits any port of up to five digits, so the range is checked here: "h:70000"
    // matches it but is refused.
    if (size_t c = domain.rfind(':'); c != std::string_view::npos) {
        const long port = atol(std::string(domain.substr(c + 1)).c_str());
        return port > 0 && port <= 65535;
    }
    return true;
}

// The prefix chooses the base: "0x1F" is 31, "0b101" is 5, and both "0o17" and "017" are 15. A
// lone "0" stays decimal. "0x" without digits falls to the octal branch, where x is no digit, and
// is refused.
hverr::Result<uint64_t> parseUserId(std::string_view text)
{
    std::string_view digits = text;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O')) {
        base = 8;
        digits.remove_prefix(2);
    } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B')) {
        base = 2;
        digits.remove_prefix(2);
    } else if (digits.size() > 1 && digits[0] == '0') {
        base = 8;
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return {0, hverr::Errorf("invalid user id %q", std::string(text))};
    uint64_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'z')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z')
            d = c - 'A' + 10;
        else
            d = 99;
        if (d >= base)
            return {v, hverr::Errorf("invalid user id %q", std::string(text))};
        // Tests before multiplying, as the product could wrap. For 18446744073709551615 the last
        // step has v = 1844674407370955161 and d = 5, which equals the limit and passes; with d =
        // 6 the limit drops by one and the value is out of range.
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
            return {UINT64_MAX, hverr::Errorf("user id %q out of range", std::string(text))};
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    return {v, {}};
}

// Hashes the pass phrase, appends the label eight times to the digest, hashes again and keeps the
// first 16 bytes. With "tavik" the second input is 64 + 8 * 5 = 104 bytes. Changing the phrase,
// label or repeat count yields a key that no longer opens stored tokens.
std::string getCipherKey(std::string_view label)
{
    unsigned char d1[SHA512_DIGEST_LENGTH];
    SHA512(reinterpret_cast<const unsigned char *>(kPassPhrase.data()), kPassPhrase.size(), d1);
    std::string in(reinterpret_cast<const char *>(d1), sizeof d1);
    for (int i = 0; i < kKeyLabelRepeat; i++)
        in.append(label);
    unsigned char d2[SHA512_DIGEST_LENGTH];
    SHA512(reinterpret_cast<const unsigned char *>(in.data()), in.size(), d2);
    OPENSSL_cleanse(d1, sizeof d1);
    OPENSSL_cleanse(in.data(), in.size());
    std::string key(reinterpret_cast<const char *>(d2), 16);
    OPENSSL_cleanse(d2, sizeof d2);
    return key;
}

hverr::Result<std::string> decryptAuthToken(std::string_view stored, const ApplianceSettings &s)
{
    // A shorter value cannot hold a token; nothing beyond it is read.
    if (stored.size() < kTokenLen)
        return {{}, hverr::Errorf("stored token too short: %d bytes", stored.size())};
    auto [km, kerr] = keyMaterial(s);
    if (kerr)
        return {{}, kerr};
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)> ctx(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
    std::string out(kTokenLen, '\0');
    int n = 0, fin = 0;
    // The chain stops at the first failure, so a null context is never used. CTR mode needs no
    // padding: 36 bytes in give 36 out, being two full blocks and 4 bytes of a third.
    const bool ok = ctx &&
                    EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr,
                                       reinterpret_cast<const unsigned char *>(km.key.data()),
                                       km.iv.data()) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &n,
                                      reinterpret_cast<const unsigned char *>(stored.data()),
                                      static_cast<int>(kTokenLen)) == 1 &&
                    EVP_DecryptFinal_ex(
                        ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + n, &fin) == 1;
    OPENSSL_cleanse(km.key.data(), km.key.size());
    if (!ok || static_cast<size_t>(n + fin) != kTokenLen)
        return {{}, hverr::error::New("token decryption failed")};
    return {out, {}};
}

hverr::Result<CFSConfig> TVKGetCFSConfig(const std::string &redisUrl, const ApplianceSettings &s)
{
    auto [conn, cerr] = connectToRedis(redisUrl, s);
    if (cerr)
        return {{}, cerr};
    // The order is fixed: vals is read by index below, from 0 for the token to 4 for the device
    // id. One missing key fails the whole lookup.
    static constexpr const char *kKeys[] = {"morlith_config_access_token", "morlith_config_domain",
                                            "morlith_config_user", "morlith_config_user_id",
                                            "morlith_config_tavik_device_id"};
    std::string vals[5];
    for (size_t i = 0; i < 5; i++) {
        auto [v, err] = getRedisVal(conn.get(), kKeys[i]);
        if (err)
            return {{}, err};
        vals[i] = std::move(v);
    }
    CFSConfig out;
    auto [token, terr] = decryptAuthToken(vals[0], s);
    if (terr)
        return {{}, terr};
    // Checked before the domain becomes part of the URL that goes with the token.
    if (!validDomain(vals[1]))
        return {{}, hverr::error::New("the configured domain is no host name")};
    auto [url, uerr] = hvurl::URLBuild("https", vals[1], {});
    if (uerr)
        return {{}, uerr};
    auto [uid, perr] = parseUserId(vals[3]);
    // Stored before the error test, so after a failed parse the result holds the partial or capped
    // number and nothing else. getAuth ignores it in that case.
    out.userId = uid;
    if (perr)
        return {out, perr};
    out.cfsUrl = url;
    out.domain = vals[1];
    out.token = token;
    out.user = vals[2];
    out.devId = vals[4];
    return {out, {}};
}

hverr::Result<AuthInfo> getAuth(const std::string &container, const ApplianceSettings &s)
{
    hverr::error engineErr;
    const std::string redisUrl = getRedisIp(container, s, &engineErr);
    auto [cfg, err] = TVKGetCFSConfig(redisUrl, s);
    // The values are matched to the members of AuthInfo by position, so reordering that struct
    // would silently mix them up. The last is empty because the token is used.
    if (!err)
        return {{cfg.cfsUrl, "HOVREL_RECOVERY#" + cfg.devId, cfg.token, ""}, {}};
    hvlog::Info("Redis is not running. Manual entry of recovery credentials required.");
    // Why, on a line of its own: a missing container engine, a Redis server
    // that cannot be reached, a key file others may read and a key not set
    // each need a different remedy.
    std::string why;
    // A failed address lookup is mentioned just when the fallback host failed as well; if that
    // host answered, the run goes on without a word about it.
    if (engineErr)
        why = hvfmt::Sprintf("the container engine at %s named no address of %s (%s), so %s was "
                             "tried; ",
                             s.dockerSocket, container, engineErr.Error(), redisUrl);
    hvlog::Info("The appliance's configuration could not be read: %s%s", why, err.Error());
    return promptForCredentials();
}

}  // namespace hvrecover
