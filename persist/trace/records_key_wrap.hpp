// Reading key-wrap JSON envelopes back into the data-encryption key they
// carry, for the host that holds the recipient's private keys as text.
//
// Envelopes (members found by name; any other member, "algorithm" included,
// is ignored; a member counts only when its value is a JSON string):
//
//   | form | members read, in lookup order                                        |
//   |------|-----------------------------------------------------------------------|
//   | v1   | ephemeral_public_key_b64 (32), nonce_b64 (12), ciphertext_b64          |
//   | v2   | ephemeral_x25519_public_key_b64 (32), ml_kem_ciphertext_b64, nonce_b64 |
//   |      | (12), ciphertext_b64                                                   |
//
// Every binary value is standard base64 with padding. The checks run in a
// fixed order and the first failure ends the call: first the recipient's key
// texts, then the envelope's JSON, then which members are present, then each
// member's decoding and length. Only when all pass is the key-grant unwrap
// run, once. So argument faults (`Argument`, the host's ValueError) never
// reveal anything about the decryption, and every decryption failure
// (`Unwrap`, the host's RuntimeError) happened with well-formed input.
//
// Private key material is held in wiping buffers from the moment it is
// decoded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace orvim::persist::trace {

struct KeyWrapError {
  enum class Kind : std::uint8_t {
    Argument,  // an argument or envelope member that cannot be read
    Unwrap,    // the key-grant unwrap refused well-formed input
  };
  Kind kind{};
  std::string message;
  friend bool operator==(const KeyWrapError&, const KeyWrapError&) = default;
};

// decode_b64_key32 decodes `text` as padded standard base64 holding exactly
// 32 bytes. Failures: "{name} b64 decode: {why}", "{name} must be 32 bytes,
// got {n}".
Result<SecretBytes, KeyWrapError> decode_b64_key32(std::string_view text, std::string_view name);

// unwrap_dek_json_v1 recovers the DEK of a classical (X25519) envelope and
// returns it as padded standard base64 (44 characters).
Result<std::string, KeyWrapError> unwrap_dek_json_v1(std::string_view recipient_x25519_priv_b64,
                                                     std::string_view wrap_json);

// unwrap_dek_json_v2 recovers the DEK of a hybrid (X25519 + ML-KEM-768)
// envelope. The ML-KEM seed and public key have no length rule here; the
// unwrap refuses a seed other than 64 bytes (an `Unwrap` failure).
Result<std::string, KeyWrapError> unwrap_dek_json_v2(std::string_view recipient_x25519_priv_b64,
                                                     std::string_view recipient_ml_kem_priv_b64,
                                                     std::string_view recipient_ml_kem_pub_b64,
                                                     std::string_view wrap_json);

}  // namespace orvim::persist::trace
