// Key grants: hand a 32-byte data-encryption key (DEK) to one recipient by
// encrypting it under a key-encryption key (KEK) that only the recipient's
// private keys can recompute.
//
//   v1  X25519 only               info "vusk-key-grant/v1"
//       KEK = HKDF-SHA256(ss_x25519, eph_pub ‖ recipient_pub, info, 32)
//   v2  X25519 + ML-KEM-768       info "vusk-key-grant/v2"
//       KEK = HKDF-SHA256(ss_x25519 ‖ ss_kem,
//                         eph_pub ‖ recipient_pub ‖ kem_ct (1088) ‖ recipient_kem_pub (1184), info, 32)
//
// ciphertext = AES-256-GCM(KEK, 12-byte random nonce, DEK), empty associated
// data: 32 encrypted bytes ‖ 16-byte tag. The labels keep grant keys apart
// from session keys made from the same material (see kex.hpp).
//
// Every failure to open (wrong recipient key, tampered ephemeral key, KEM
// ciphertext, nonce or ciphertext) is AeadTagMismatch; only malformed ML-KEM
// inputs are Crypto errors. Wrapping refuses an all-zero X25519 shared
// secret (a low-order recipient key, RFC 7748 section 6.1) as Crypto: a DEK
// sealed under it would be open to anyone. Unwrapping has nothing to protect
// there (the grant's maker knows its DEK), so a low-order ephemeral key is
// just one more way for a grant not to open.
//
// JSON envelopes (binary values in padded standard base64):
//   v1 {"algorithm": "x25519-aes256-gcm-hkdf-sha256", "ephemeral_public_key_b64",
//       "nonce_b64", "ciphertext_b64"}
//   v2 {"algorithm": "x25519-mlkem768-aes256-gcm-hkdf-sha256",
//       "ephemeral_x25519_public_key_b64", "ml_kem_ciphertext_b64", "nonce_b64", "ciphertext_b64"}
// Readers do not consult "algorithm".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "orvim-crypto/crypto_error.hpp"

namespace orvim::crypto {

inline constexpr std::string_view kKeyGrantInfoV1 = "vusk-key-grant/v1";
inline constexpr std::string_view kKeyGrantInfoV2 = "vusk-key-grant/v2";
inline constexpr std::string_view kKeyGrantAlgorithmV1 = "x25519-aes256-gcm-hkdf-sha256";
inline constexpr std::string_view kKeyGrantAlgorithmV2 = "x25519-mlkem768-aes256-gcm-hkdf-sha256";
inline constexpr std::size_t kDekLen = 32;

struct KeyGrantWrap {
  Bytes ephemeral_public_key;  // 32
  Bytes nonce;                 // 12
  Bytes ciphertext;            // 48
  friend bool operator==(const KeyGrantWrap&, const KeyGrantWrap&) = default;
};

struct KeyGrantWrapV2 {
  Bytes ephemeral_public_key;  // 32, X25519
  Bytes ml_kem_ciphertext;     // 1088
  Bytes nonce;                 // 12
  Bytes ciphertext;            // 48
  friend bool operator==(const KeyGrantWrapV2&, const KeyGrantWrapV2&) = default;
};

enum class KeyGrantErrorKind : std::uint8_t { Crypto, WrongDekLength, AeadTagMismatch };

std::string_view kind_code(KeyGrantErrorKind k);

struct KeyGrantError {
  KeyGrantErrorKind kind{};
  CryptoError crypto;         // Crypto
  std::size_t dek_length = 0;  // WrongDekLength

  std::string message() const;
  std::string_view code() const { return kind_code(kind); }
  friend bool operator==(const KeyGrantError&, const KeyGrantError&) = default;
};

Result<KeyGrantWrap, KeyGrantError> wrap_dek_v1(ByteSpan recipient_x25519_public, ByteSpan dek);
Result<SecretBytes, KeyGrantError> unwrap_dek_v1(ByteSpan recipient_x25519_secret, const KeyGrantWrap& wrap);

Result<KeyGrantWrapV2, KeyGrantError> wrap_dek_v2(ByteSpan recipient_x25519_public, ByteSpan recipient_mlkem768_public,
                                                  ByteSpan dek);
Result<SecretBytes, KeyGrantError> unwrap_dek_v2(ByteSpan recipient_x25519_secret, ByteSpan recipient_mlkem768_private,
                                                 ByteSpan recipient_mlkem768_public, const KeyGrantWrapV2& wrap);

// The KEK derivations.
Result<SecretBytes, CryptoError> derive_grant_kek_v1(ByteSpan x25519_shared, ByteSpan ephemeral_public,
                                                     ByteSpan recipient_x25519_public);
Result<SecretBytes, CryptoError> derive_grant_kek_v2(ByteSpan x25519_shared, ByteSpan mlkem_shared,
                                                     ByteSpan ephemeral_public, ByteSpan recipient_x25519_public,
                                                     ByteSpan mlkem_ciphertext, ByteSpan recipient_mlkem_public);

// JSON envelopes. Writers emit the keys in the documented order. Readers
// fail with "wrap_json: missing <key>" when a required key is absent or not
// a string; other failures are "wrap_json: " and the reason.
std::string wrap_to_json(const KeyGrantWrap& w);
std::string wrap_v2_to_json(const KeyGrantWrapV2& w);
Result<KeyGrantWrap, std::string> wrap_from_json(std::string_view text);
Result<KeyGrantWrapV2, std::string> wrap_v2_from_json(std::string_view text);

}  // namespace orvim::crypto
