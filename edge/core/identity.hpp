// The edge's signing identity and envelope signing.
//
// Both halves of the hybrid signature cover the envelope's canonical signing
// bytes (its persistence-canonical form without `signature` and
// `signature_pqc`): Ed25519 over those bytes, ML-DSA-65 over those bytes
// followed by the 64 raw Ed25519 signature bytes.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "edge/core/envelope.hpp"
#include "edge/core/error.hpp"
#include "orvim-keyring/signer.hpp"

namespace orvim::edge {

struct EdgeIdentity {
  std::string key_id;
  std::string secondary_key_id;
  std::shared_ptr<const keyring::HardwareSigner> signer;
  std::shared_ptr<const keyring::PqcSigner> pqc_signer;  // null: no post-quantum key
};

// Fills `signature` and, with a post-quantum signer, `signature_pqc`.
// Failures: Config "envelope to_value: {}", "canonicalize: {}"; Persist
// "classical sign: {}", "pqc sign: {}".
Result<void, EdgeError> sign_envelope(const EdgeIdentity& identity, EdgeEnvelope& envelope);

// The canonical signing bytes of an envelope (shared with verification).
Result<std::string, EdgeError> envelope_signing_bytes(const EdgeEnvelope& envelope);

namespace identity {

// (classical public key, optional ML-DSA-65 public key) as the signers give
// them. Persist "classical public_key: {}" / "pqc public_key: {}".
Result<std::pair<Bytes, std::optional<Bytes>>, EdgeError> federation_pubkeys(const EdgeIdentity& identity);

// First 16 bytes of SHA-256(classical key || post-quantum key when present).
std::array<std::uint8_t, 16> identity_hash(ByteSpan classical, std::optional<ByteSpan> pqc);

}  // namespace identity
}  // namespace orvim::edge
