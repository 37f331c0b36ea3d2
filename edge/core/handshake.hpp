// Key-exchange handshake messages as the edge carries them, their binding
// to a directory-verified identity, and the claims of federation bearer
// tokens.
//
// The handshake records themselves (HybridHandshakeMsg,
// ClassicalHandshakeMsg) and their readers belong to the crypto library; a
// handshake authenticates neither side. The edge therefore never uses the
// key of a bare handshake: the initiator sends a HandshakeBinding beside it,
// hybrid-signed by its federation key over
//   {label, initiator_key_id, responder_key_id, handshake_sha256, issued_at}
// (persistence canonical form; Ed25519 over it, ML-DSA-65 over it followed
// by the Ed25519 signature), and the responder derives the session key only
// after the binding verifies against its directory: addressed to itself,
// naming exactly these handshake bytes, fresh, from a usable key, both
// signature halves valid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "edge/core/error.hpp"
#include "edge/core/identity.hpp"
#include "edge/core/inbound.hpp"
#include "orvim-crypto/kex.hpp"

namespace orvim::edge {

// Compact JSON bytes of a handshake (keys in field order, bytes as numbers).
std::string handshake_to_json(const crypto::HybridHandshakeMsg& m);
std::string handshake_to_json(const crypto::ClassicalHandshakeMsg& m);

struct FederationJwtClaims {
  std::string iss;
  std::string sub;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
  std::optional<std::string> aud;
  friend bool operator==(const FederationJwtClaims&, const FederationJwtClaims&) = default;
};

// Reads the decoded payload of a bearer token.
Result<FederationJwtClaims, json::JsonError> read_jwt_claims(ByteSpan payload);

struct HandshakeBinding {
  std::string initiator_key_id;
  std::string responder_key_id;
  std::string handshake_sha256;  // lower-case hex of the handshake's JSON bytes
  UtcTime issued_at;
  std::string signature;
  std::optional<std::string> signature_pqc;

  std::string to_json() const;
  static Result<HandshakeBinding, json::JsonError> from_json(std::string_view text);
  friend bool operator==(const HandshakeBinding&, const HandshakeBinding&) = default;
};

// Signs a binding of `handshake_json` to the responder with `identity`.
Result<HandshakeBinding, EdgeError> bind_handshake(const EdgeIdentity& identity, std::string responder_key_id,
                                                   std::string_view handshake_json, UtcTime now = utc_now());

// The responder's check, in order: addressed to `local_key_id` (Misrouted);
// names these bytes (ContentIntegrity); issued within `window_secs` of now
// (ReplayDetected); the initiator's key held and usable; both halves valid
// under the strict policy (SignatureInvalid / HybridPendingStrict).
Result<void, VerifyFailure> verify_handshake_binding(VerifyKeySource& keys, const HandshakeBinding& binding,
                                                     std::string_view handshake_json, std::string_view local_key_id,
                                                     UtcTime now, std::uint64_t window_secs = 300);

// The responder path: binding first, then the handshake read and the session
// key derived. Failures: Verify for the binding, Config "hybrid decode: {}"
// or "handshake respond: {}".
Result<SecretBytes, EdgeError> accept_hybrid_handshake(VerifyKeySource& keys, const HandshakeBinding& binding,
                                                       std::string_view handshake_json, std::string_view local_key_id,
                                                       ByteSpan own_x25519_secret, ByteSpan own_mlkem768_private,
                                                       ByteSpan own_mlkem768_public, UtcTime now = utc_now());

}  // namespace orvim::edge
