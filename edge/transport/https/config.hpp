// Configuration of the HTTPS transport: the validated start-up arguments,
// the server and client records, and the limits that keep a hostile or slow
// peer from holding memory or connections.
//
// Invariants:
//   1. The inbound route is never open by accident: a server with neither a
//      bearer check nor mutual TLS refuses to start unless
//      `allow_unauthenticated` says so explicitly.
//   2. Every read the server does has a deadline (handshake, request, idle)
//      and a bounded buffer (headers, body).
//   3. Directory lookups made on behalf of a peer (bearer `kid`, client
//      certificate name) run on a bounded pool and give up at
//      `lookup_timeout`; a handshake or request never waits on one for ever.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "edge/core/error.hpp"

namespace orvim::edge {
class VerifyKeySource;
}

namespace orvim::edge::transport::https {

inline constexpr std::string_view kHttpTransportId = "http";
inline constexpr std::string_view kLogTarget = "orvim_edge::transport::http";
inline constexpr std::string_view kInboundPath = "/edge/inbound";

// An IPv4 or IPv6 address with a port, written "a.b.c.d:port" or
// "[v6]:port". Host names are not resolved.
struct SocketAddress {
  std::string ip;  // the address alone, without brackets
  std::uint16_t port = 0;
  bool v6 = false;

  // "127.0.0.1:8443" or "[::1]:8443".
  std::string text() const;
  // 0.0.0.0 or ::.
  bool unspecified() const;
};

// Parses `text` strictly; the error is the parser's message ("invalid
// socket address syntax").
Result<SocketAddress, std::string> parse_socket_address(std::string_view text);

struct HttpsInitParamsError {
  std::string message;
};

// The six HTTPS arguments of the edge's start-up, validated.
struct HttpsInitParams {
  std::optional<std::string> tls_cert_path;
  std::optional<std::string> tls_key_path;
  std::optional<Bytes> bearer_secret;  // only its presence matters
  SocketAddress listen_addr;
  bool mtls_required = false;
  bool dev_self_signed = false;
  // Serve the inbound route with neither check (HttpServerConfig's
  // allow_unauthenticated); not one of the parsed arguments, set after.
  bool allow_unauthenticated = false;

  // None without `listen_addr`; otherwise the checks in order: the
  // address parses ("https_listen_addr parse: {}"), development mode
  // excludes both paths ("conflicting TLS config: dev_self_signed and cert
  // paths cannot both be set"), otherwise both paths are needed
  // ("https_tls_cert_path and https_tls_key_path must both be set (got only
  // one)").
  static Result<std::optional<HttpsInitParams>, HttpsInitParamsError> parse(
      std::optional<std::string_view> listen_addr, std::optional<std::string_view> tls_cert_path,
      std::optional<std::string_view> tls_key_path, bool mtls_required, std::optional<ByteSpan> bearer_secret,
      bool dev_self_signed);
};

// The bearer-token check's settings.
struct BearerSettings {
  // When set, the token's `aud` must be present and equal.
  std::optional<std::string> audience;
  std::shared_ptr<VerifyKeySource> key_source;
  // Largest `exp - iat` accepted: a stolen long-lived token is worth less.
  std::int64_t max_lifetime_secs = 3600;
  // Clock skew allowed on `exp`, `nbf` and `iat`.
  std::int64_t leeway_secs = 60;
};

struct HttpLimits {
  std::size_t max_body_bytes = 8388608;
  std::size_t max_header_bytes = 16384;  // the whole header block, either protocol
  std::chrono::milliseconds handshake_timeout{10000};
  // From the first byte of a request (or the end of the previous one on a
  // kept-alive connection) to its last body byte.
  std::chrono::milliseconds request_timeout{30000};
  // An HTTP/2 connection with no open stream is closed after this long.
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds lookup_timeout{5000};
  std::uint32_t max_concurrent_streams = 64;
  // Connection slots (base/slot_table.hpp): at most max_connections at once,
  // at most max_connections_per_address from one address (an IPv6 /64), the
  // last new_address_reserve kept for addresses that hold none. At the cap a
  // newcomer displaces the oldest connection still in its TLS handshake.
  std::size_t max_connections = 512;
  std::size_t max_connections_per_address = 64;
  std::size_t new_address_reserve = 64;
  // The handshake deadline of a connection accepted while half the slots or
  // more are taken.
  std::chrono::milliseconds handshake_timeout_under_pressure{1000};
  // Request bodies held at once across all connections and streams
  // (body_budget.hpp); a request that finds it spent is answered 503
  // (HTTP/1.1) or refused (HTTP/2, REFUSED_STREAM) without its body read.
  std::size_t body_memory_budget = 64u << 20;
  // What one source address (IPv6 /64) and one authenticated key may each
  // hold of that budget at once; 0: a quarter of the budget, but never less
  // than one largest body (nor more than the budget).
  std::size_t body_memory_share = 0;
};

// The share in force for `limits` (see body_memory_share).
inline std::size_t body_share(const HttpLimits& limits) {
  if (limits.body_memory_share) return std::min(limits.body_memory_share, limits.body_memory_budget);
  return std::min(limits.body_memory_budget, std::max(limits.body_memory_budget / 4, limits.max_body_bytes));
}

// Overrides `limits` from the environment: ORVIM_HTTPS_MAX_CONNECTIONS,
// ORVIM_HTTPS_MAX_CONNECTIONS_PER_ADDRESS, ORVIM_HTTPS_NEW_ADDRESS_RESERVE
// (positive integers; the reserve may be 0 and must stay below the
// connection limit), ORVIM_HTTPS_BODY_MEMORY_BYTES and
// ORVIM_HTTPS_BODY_MEMORY_SHARE_BYTES (byte sizes above zero, read like the
// engine's size settings: "64MiB", "1048576"). Error: "{name}: {why}", the
// value shown.
Result<void, std::string> limits_from_environment(HttpLimits& limits);

struct HttpServerConfig {
  std::optional<std::string> tls_cert_path;  // none: client-only mode
  std::optional<std::string> tls_key_path;
  std::optional<std::string> client_ca_path;  // read only with mtls_required
  std::optional<BearerSettings> bearer;
  SocketAddress listen_addr;
  std::shared_ptr<VerifyKeySource> directory;  // resolves client-certificate names
  bool mtls_required = false;
  bool dev_self_signed = false;
  // Serve /edge/inbound without a bearer check or client certificate. Off
  // by default: an open route lets anyone fill the inbound channel.
  bool allow_unauthenticated = false;
  HttpLimits limits;
};

struct HttpsClientConfig {
  std::optional<std::string> ca_pool;      // PEM bundle trusted beside the system roots
  std::optional<std::string> client_cert;  // PEM chain offered to servers that ask
  std::optional<std::string> client_key;
  std::chrono::milliseconds request_timeout{0};  // zero: 30 seconds
  std::chrono::milliseconds idle_keepalive{30000};  // a pooled connection idle longer is closed
  std::size_t max_idle_per_origin = 8;
};

// The effective time limit of one outbound request.
inline std::chrono::milliseconds effective_request_timeout(const HttpsClientConfig& c) {
  return c.request_timeout.count() == 0 ? std::chrono::milliseconds(30000) : c.request_timeout;
}

}  // namespace orvim::edge::transport::https
