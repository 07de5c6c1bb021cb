// The cloud file service client: the shared HTTP transports and their
// settings, and the API statistics of every call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hvapistats/apistats.h"
#include "hverr/hverr.h"
#include "hvhttp/hvhttp.h"
#include "hvtype/hvtype.h"

namespace cfsapi {

// Connection settings, whole seconds; built in and never changed at run time.
inline constexpr int64_t HVTimeout = 30;              // establishing a TCP connection
inline constexpr int64_t HVKeepAlive = 2;             // TCP keep-alive idle time
inline constexpr int64_t HVIdleConnTimeout = 5;       // an idle pooled connection is closed
inline constexpr int64_t HVMaxIdleConns = 64;         // idle connections, in all and per host
inline constexpr int64_t HVTLSHandshakeTimeout = 120;  // doubled for the sync transport
inline constexpr int64_t HVExpectContinueTimeout = 1;
// The whole-call limit of the clients.
inline constexpr int64_t HVClientTimeout = 600;

// The proxy of the transports; empty (no proxy) unless something fills it
// before the transports are built. Holds a secret (the proxy password).
extern hvtype::HvProxyServer HvClientProxy;

// The proxy URL "http://[user:password@]server", or "" for none. On a parse
// failure the error text names the server only, never the credentials.
hverr::Result<std::string> HvGetProxyURL();

// The settings of a transport, as createNewTransportStruct uses them.
hvhttp::TransportConfig TransportSettings(bool sync);

// A new transport: the settings above, the proxy of HvClientProxy (a proxy
// that cannot be set up gives the ERROR "Error setting up the proxy server
// address." and direct connections). Never fails.
std::shared_ptr<hvhttp::Transport> createNewTransportStruct(bool sync);

// The two transports of the process, built on first use and then shared by
// every call: the general one and the sync one (twice the TLS handshake
// limit).
const std::shared_ptr<hvhttp::Transport> &cfsTransport();
const std::shared_ptr<hvhttp::Transport> &cfsSyncTransport();

// Trust the roots of this CA file (PEM) on both shared transports from now
// on; empty: the system's roots. Certificate and host checks stay on.
void SetCABundle(const std::string &path);

// The API statistics of the client's calls.
apistats::StatsAPIList &cfsAPIList();

// A made-up upload answer, used in place of a real exchange only when the
// fault-injection event of uploads is armed (it never is in this system).
// Drains `body`, then answers 200 with a CFSCreateFileResponse carrying the
// request's "X-Sha512-Checksum" and fresh ids.
hverr::Result<std::shared_ptr<hvhttp::Response>> TfiFakeUploadFile(const hvhttp::Request &req,
                                                                   const std::string &localPath,
                                                                   const std::string &cloudPath,
                                                                   const std::string &uploadId,
                                                                   hvhttp::Reader &body);

}  // namespace cfsapi
