// TLS settings of the HTTPS transport's server and client (OpenSSL through
// Asio). Internal: included only by the transport's own .cpp files and tests.
//
// Both sides: TLS 1.2 and 1.3 only, OpenSSL's default suites, groups and
// signature algorithms, no compression, no renegotiation.
// Server: names no application protocol (ALPN) in the handshake; the
// protocol spoken is chosen from the client's first bytes, the HTTP/2
// connection preface selecting HTTP/2; with mutual TLS
// every handshake must present a certificate that FederationCnVerifier admits.
// Client: system roots plus the optional CA pool, ALPN "http/1.1", peer
// verification with the host name (or IP address) of the URL.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>

#include "base/error.hpp"
#include "edge/core/error.hpp"
#include "edge/transport/https/cn_verifier.hpp"
#include "edge/transport/https/config.hpp"

namespace orvim::edge::transport::https {

class LookupPool;

struct ServerTls {
  std::shared_ptr<boost::asio::ssl::context> context;
  std::shared_ptr<FederationCnVerifier> verifier;  // set with mtls_required
};

// Installs OpenSSL's default provider set once per process.
void ensure_crypto_provider();

// Reads the chain and key and builds the server context (Config errors with
// the readers' texts, the mutual-TLS key-source text, or OpenSSL's text).
// `pool` serves the client-certificate lookups and must outlive the result.
Result<ServerTls, TransportError> build_server_tls(const HttpServerConfig& config, LookupPool& pool);

Result<std::shared_ptr<boost::asio::ssl::context>, TransportError> build_client_tls(const HttpsClientConfig& config);

}  // namespace orvim::edge::transport::https
