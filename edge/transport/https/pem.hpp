// PEM certificate chains and private keys of the HTTPS transport, and the
// development self-signed pair.
//
// Sections of other kinds are skipped. Private keys are accepted as
//   "PRIVATE KEY"      PKCS#8 (RFC 5958), any algorithm OpenSSL knows
//   "RSA PRIVATE KEY"  PKCS#1 (RFC 8017)
//   "EC PRIVATE KEY"   SEC1 (RFC 5915)
// Encrypted keys are not supported (the server has no passphrase to ask for).
// Every failure is a Config transport error with a fixed prefix.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "edge/core/error.hpp"

namespace orvim::edge::transport::https {

// Largest certificate or key file read (a chain of a few certificates is
// far below this).
inline constexpr std::size_t kMaxPemFileBytes = 1 << 20;

// Every CERTIFICATE section of `path` as DER, in file order. Failures:
// "read cert chain {}: {}", "parse cert chain PEM: {}", "no certificates
// parsed from {}".
Result<std::vector<Bytes>, TransportError> read_cert_chain(const std::string& path);

struct PrivateKeyDer {
  std::string label;  // the PEM label the key came from
  SecretBytes der;
};

// The first private-key section of `path`. Failures: "read tls key {}: {}",
// "parse private key PEM: {}", "no private key found in {}".
Result<PrivateKeyDer, TransportError> read_private_key(const std::string& path);

// The same over bytes already in memory (fuzzing and the client identity).
Result<std::vector<Bytes>, TransportError> parse_cert_chain_pem(ByteSpan pem, const std::string& origin);
Result<PrivateKeyDer, TransportError> parse_private_key_pem(ByteSpan pem, const std::string& origin);

struct DevCertPair {
  std::string cert_path;
  std::string key_path;
};

// Mints a fresh Ed25519 key and a self-signed certificate with
// commonName = `key_id` and one subject alternative name, `host` (an IP
// entry when it parses as an address, a DNS entry otherwise), and writes
// "dev-self-signed-{key_id}-cert.pem" and "dev-self-signed-{key_id}-key.pem"
// (PKCS#8) into `dir`. The key file is created with mode 0600 from its first
// byte. Failures: "write dev cert {}: {}", "write dev key {}: {}", or the
// generator's text.
Result<DevCertPair, TransportError> mint_dev_self_signed_pair(const std::filesystem::path& dir,
                                                              std::string_view key_id, std::string_view host);

// The same certificate and files over a given Ed25519 key (its 32-byte
// seed) instead of a fresh one: an edge's federation key as a TLS identity
// (the client certificate of mutual TLS).
Result<DevCertPair, TransportError> mint_self_signed_pair_for_key(const std::filesystem::path& dir,
                                                                  std::string_view key_id, std::string_view host,
                                                                  ByteSpan ed25519_seed);

}  // namespace orvim::edge::transport::https
