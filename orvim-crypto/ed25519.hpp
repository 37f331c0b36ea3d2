// Ed25519 (RFC 8032, pure): key derivation from a 32-byte seed, signing and
// the strict verifier with its fixed error texts.
#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "orvim-crypto/crypto_error.hpp"

namespace orvim::crypto {

inline constexpr std::size_t kEd25519PublicKeyLen = 32;
inline constexpr std::size_t kEd25519SeedLen = 32;
inline constexpr std::size_t kEd25519SignatureLen = 64;

// ed25519_public_key derives the 32-byte public key of a 32-byte seed.
Result<Bytes, CryptoError> ed25519_public_key(ByteSpan seed);
// ed25519_sign signs `message` with a 32-byte seed; 64 bytes.
Result<Bytes, CryptoError> ed25519_sign(ByteSpan seed, ByteSpan message);
// ed25519_generate_seed draws a fresh seed from the gated random source.
Result<SecretBytes, CryptoError> ed25519_generate_seed();

// A signing key kept ready for repeated use: the public key is derived once
// instead of on every ed25519_sign call. Movable, not copyable; the key
// material is cleansed when the object is released. Signing from several
// threads at once is safe.
class Ed25519Signer {
 public:
  static Result<Ed25519Signer, CryptoError> from_seed(ByteSpan seed);
  Ed25519Signer(Ed25519Signer&&) noexcept = default;
  Ed25519Signer& operator=(Ed25519Signer&&) noexcept = default;
  Ed25519Signer(const Ed25519Signer&) = delete;
  Ed25519Signer& operator=(const Ed25519Signer&) = delete;
  ~Ed25519Signer() = default;

  const Bytes& public_key() const { return public_key_; }
  // 64 bytes; the same as ed25519_sign with the seed.
  Result<Bytes, CryptoError> sign(ByteSpan message) const;

 private:
  Ed25519Signer() = default;
  SecretBytes secret_key_;  // seed ‖ public key, 64 bytes
  Bytes public_key_;
};

// ed25519_point_decodes reports whether 32 bytes are the canonical encoding
// of a point on edwards25519 (RFC 8032 section 5.1.3: y below p, x
// recoverable, and no "negative zero" x). Other lengths give false.
bool ed25519_point_decodes(ByteSpan encoded);

// verify_ed25519: true (valid), false (well-formed but not valid) or an
// error for a key that is not 32 bytes or not a curve point, or a signature
// that is not 64 bytes.
// Verification is cofactorless with S required below the group order; no
// small-order check is made on the key or on R.
Result<bool, CryptoError> verify_ed25519(ByteSpan public_key, ByteSpan message, ByteSpan signature);
// verify_ed25519_strict: the same results, except that a key or an R of
// small order is never valid (false), for callers that must not accept a
// signature any message could carry.
Result<bool, CryptoError> verify_ed25519_strict(ByteSpan public_key, ByteSpan message, ByteSpan signature);

namespace detail {
// verify_ed25519 for a 32-byte key already known to decode (a cached
// verifying key): the same results, without the key checks.
Result<bool, CryptoError> verify_ed25519_decoded(ByteSpan public_key, ByteSpan message, ByteSpan signature);
}  // namespace detail

}  // namespace orvim::crypto
