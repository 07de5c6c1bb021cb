// The credentials of a run: basic authentication from the command line, the
// appliance's cloud configuration (its Redis server, found through the
// container engine on its local socket, with the access token stored
// encrypted), or an interactive prompt when the appliance cannot be read.
//
// Everything here runs on the main thread during start-up. Passwords, tokens
// and the key material never reach a log line or an error text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "hverr/hverr.h"

namespace hvrecover {

// The credentials of a run. Either AuthToken or BasicAuth is set.
struct AuthInfo {
    std::string CfsUrl, DeviceId, AuthToken, BasicAuth;
};

// Where the appliance's configuration is found, and the key of its stored
// token. Read once at start-up (see ReadSettings).
struct ApplianceSettings {
    std::string dockerSocket = "/var/run/docker.sock";
    int redisPort = 6379;
    // The Redis host used when the container engine does not name one.
    std::string redisHost = "127.0.0.1";
    // A file (owner root or the running user, no access for others) holding
    // the token key and counter block as two lines of 32 hex digits; empty:
    // the build's own key material.
    std::string tokenKeyFile;
    // Limits on the container inspection and on each Redis step.
    int connectTimeoutMs = 5000;
    int ioTimeoutMs = 10000;
};

// Machine-id file of the host; a variable so that tests can point it
// elsewhere.
extern std::string MachineIdPath;

AuthInfo buildBasicAuthInfo(const std::string &domain, const std::string &user,
                            const std::string &password);
// Splits "name:password" at the first colon. An option without a colon ends
// the process through the usage (status 255).
hverr::Result<AuthInfo> buildAuthInfo(const std::string &domain, const std::string &user,
                                      const char *argv0 = "hvrecover_old");

// The appliance's configuration, or the prompt's answers when it cannot be
// read (the reason is logged). Fails when standard input is no terminal to
// prompt on, or an answer is empty or no domain.
hverr::Result<AuthInfo> getAuth(const std::string &container, const ApplianceSettings &s);

// Turns the terminal's echo back on if the password prompt turned it off and
// has not yet restored it: a run ended by a signal at that prompt must not
// leave the user's terminal silent. Only async-signal-safe calls.
void RestoreTerminal();

// The container engine's inspection of one container: its address on the
// "tavik" network.
std::string getDockerContInfoUri(const std::string &container);
hverr::Result<std::string> GetContainerIP(const std::string &container, const ApplianceSettings &s);
// "redis://<address>", or the fallback host when the container engine does
// not name one (`why`, when given, then says why it did not).
std::string getRedisIp(const std::string &container, const ApplianceSettings &s,
                       hverr::error *why = nullptr);

struct CFSConfig {
    std::string cfsUrl, devId, token, user, domain;
    uint64_t userId = 0;
};
hverr::Result<CFSConfig> TVKGetCFSConfig(const std::string &redisUrl, const ApplianceSettings &s);

// Why the domain given on the command line or at the prompt cannot be the
// service's host, or "": it holds a user name or password, a scheme or a
// path, or is empty. The domain's text is never part of the reason.
std::string DomainProblem(std::string_view domain);
// A domain the configuration may give: a host name or IPv4 address with an
// optional port.
bool validDomain(std::string_view domain);
// Parses an unsigned 64-bit number with a source-text prefix ("0x", "0o" or
// a leading "0", "0b", else decimal).
hverr::Result<uint64_t> parseUserId(std::string_view text);

// The first 36 bytes of the stored token, decrypted (AES-128-CTR) with the
// key material of the settings.
hverr::Result<std::string> decryptAuthToken(std::string_view stored, const ApplianceSettings &s);
// The 16-byte key derived from the build's pass phrase and `label`.
std::string getCipherKey(std::string_view label);

// The prompt's answers: one line, without its trailing line feed and
// carriage return.
std::string trimLineEnd(std::string s);

}  // namespace hvrecover
