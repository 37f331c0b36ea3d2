// The local identity aggregate: every public key this node answers to, in one
// record with a hash that commits to all of them.
//
// JSON form (members in this order; an absent key is null):
//   aggregate_version            "LocalIdentityAggregate:v1.0"
//   key_id, pqc_key_id           the local signer's key ids
//   ed25519_pubkey_b64           signing key (standard base64, padded)
//   ml_dsa_65_pubkey_b64         post-quantum signing key, or null
//   reticulum_x25519_pubkey_b64  caller's transport keys, or null
//   reticulum_ed25519_pubkey_b64
//   content_x25519_pubkey_b64    content key-encapsulation keys
//   content_ml_kem_768_pubkey_b64
//   did_key                      "did:key:z" + base58btc(0xED 0x01 ‖ ed25519 key)
//   identity_hash                lower-case hex SHA-256, below
//   evaluated_at_unix_ms         integer
//
// Identity hash input (all lengths unsigned 64-bit little-endian):
//   len ‖ "LocalIdentityAggregate:v1.0"
//   then for each slot "sign.ed25519", "sign.ml_dsa_65", "ret.x25519",
//   "ret.ed25519", "kem.x25519", "kem.ml_kem_768" in this order:
//     len ‖ slot name ‖ 0x00 (absent) | 0x01 ‖ len ‖ key bytes
// Every field is length-prefixed, so no two different sets of keys can hash
// the same input.
//
// Transport key refusals (reported as blob-store back-end failures):
//   "local_identity_aggregate: RET-transport pubkeys are both-or-neither (got
//    exactly one of transport_x25519_b64 / transport_ed25519_b64)"
//   "local_identity_aggregate: {transport x25519|transport ed25519} base64: {}"
//   "local_identity_aggregate: {…} is {n} bytes, expected 32"
//   "local_identity_aggregate: RET-transport x25519 equals the content-KEM
//    x25519 — cross-protocol key reuse (QJT §5.6.8.8.2 / #71-C4)"
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "persist/engine/backend.hpp"

namespace orvim::persist::engine {

class LocalSigner;

inline constexpr std::string_view kLocalIdentityAggregateVersion = "LocalIdentityAggregate:v1.0";

struct TransportKeys {
  Bytes x25519;
  Bytes ed25519;
};

// check_transport_keys: both absent gives nullopt; both present and valid
// gives the decoded keys; otherwise the refusal text above.
Result<std::optional<TransportKeys>, std::string> check_transport_keys(const std::optional<std::string>& x25519_b64,
                                                                      const std::optional<std::string>& ed25519_b64,
                                                                      ByteSpan content_x25519);

struct LocalIdentityAggregate {
  std::string key_id;
  std::optional<std::string> pqc_key_id;
  Bytes ed25519;
  std::optional<Bytes> ml_dsa_65;
  std::optional<Bytes> reticulum_x25519;
  std::optional<Bytes> reticulum_ed25519;
  Bytes content_x25519;
  Bytes content_ml_kem_768;
  std::int64_t evaluated_at_unix_ms = 0;

  std::string did_key() const;
  std::string identity_hash() const;
  std::string to_json() const;
};

// The node's content key-encapsulation public keys, as the blob store keeps
// them (created on first use, then stable).
struct ContentKemPublicKeys {
  Bytes x25519;
  Bytes ml_kem_768;
};
using ContentKemLoader = std::function<Result<ContentKemPublicKeys, std::string>()>;
// ContentKemSource: the loader for a given store back end (the engine's
// seam); the failure text is a blob-store back-end detail.
using ContentKemSource = std::function<Result<ContentKemPublicKeys, std::string>(const BackendDispatch&)>;

struct AggregateError {
  bool from_local_signer = false;  // true: a local signer failure; false: a blob-store back-end failure
  std::string message;
};

// build_local_identity_aggregate, in order: the local ML-DSA-65 key (absent
// without the half), the content KEM keys from `load_content_kem`, the
// transport key checks, the clock `now_unix_ms`, the record.
Result<LocalIdentityAggregate, AggregateError> build_local_identity_aggregate(
    const LocalSigner& signer, const ContentKemLoader& load_content_kem,
    const std::optional<std::string>& transport_x25519_b64, const std::optional<std::string>& transport_ed25519_b64,
    const std::function<std::int64_t()>& now_unix_ms);

// base58btc (Bitcoin alphabet) of `data`, leading zero bytes as '1'.
std::string base58btc_encode(ByteSpan data);

}  // namespace orvim::persist::engine
