// The client-certificate rule of mutual TLS: a client is admitted when its
// certificate's subject name is a federation key id and its public key is
// exactly the Ed25519 key the directory holds for that id. Certificate
// authorities, dates and extensions play no part; the TLS handshake itself
// proves possession of the private key.
//
// Rule, first failure decides:
//   1. the certificate parses as X.509 DER          "x509 parse: {}"
//   2. a name: the first commonName that reads as a string, else the first
//      emailAddress                                  "no CN RDN in subject"
//   3. the key algorithm is Ed25519 (1.3.101.112)    "client cert SPKI algorithm {} is not Ed25519 (1.3.101.112)"
//   4. the key is 32 bytes                           "client cert Ed25519 SPKI key length {} != 32"
//   (1-4 are reported as "federation cn parse: {}")
//   5. the directory lookup of the name, bounded by the lookup deadline:
//      "directory error: {}", "client cert CN={} not in federation_keys
//      directory", "client cert CN={} SPKI does not match
//      federation_keys.pubkey_ed25519_base64", or accept.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace orvim::edge {
class VerifyKeySource;
}

namespace orvim::edge::transport::https {

class LookupPool;

struct ClientCertName {
  std::string name;
  std::array<std::uint8_t, 32> public_key{};
};

// Steps 1 to 4 (without the "federation cn parse: " prefix).
Result<ClientCertName, std::string> parse_federation_client_cert(ByteSpan der);

class FederationCnVerifier {
 public:
  // `pool` must outlive the verifier.
  FederationCnVerifier(std::shared_ptr<VerifyKeySource> keys, std::optional<std::vector<Bytes>> ca_pool_certs,
                       LookupPool& pool, std::chrono::milliseconds lookup_timeout)
      : keys_(std::move(keys)), ca_pool_certs_(std::move(ca_pool_certs)), pool_(pool), timeout_(lookup_timeout) {}

  // The whole rule on an end-entity certificate; blocks the caller for at
  // most the lookup deadline. Returns the admitted name.
  Result<std::string, std::string> verify_client_certificate(ByteSpan der) const;

  // "FederationCnVerifier { ca_pool_certs: None }" or "... Some(<n> certificates) }".
  std::string debug_form() const;

 private:
  std::shared_ptr<VerifyKeySource> keys_;
  std::optional<std::vector<Bytes>> ca_pool_certs_;  // kept for inspection only
  LookupPool& pool_;
  std::chrono::milliseconds timeout_;
};

}  // namespace orvim::edge::transport::https
