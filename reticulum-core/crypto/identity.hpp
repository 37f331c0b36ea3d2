// Identities: an X25519 key pair for key agreement and an Ed25519 key pair for
// signatures, named by a 16-byte identity hash.
//
//   public key blob  (64): x25519_public (32) | ed25519 public key (32)
//   private key blob (64): x25519_private (32) | ed25519 seed (32)
//   identity hash    (16): SHA-256(public key blob)[0..16]
//   proof data       (96): packet hash (32) | Ed25519 signature of it (64)
//   encrypted data  (>=96): ephemeral X25519 public key (32) | token
//
// Secret keys live in SecretBytes, so dropping or replacing an identity wipes
// them; temporary seed copies are wiped as well.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "reticulum-core/clock.hpp"
#include "reticulum-core/packet/packet.hpp"

namespace orvim::reticulum {

using Key32 = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using RatchetId = std::array<std::uint8_t, 10>;

enum class IdentityError : std::uint8_t {
  InvalidKeyLength,
  InvalidSignature,
  DecryptionFailed,
  NoPrivateKey,
  EncryptionFailed,
};
std::string_view message(IdentityError e);
std::string_view kind_code(IdentityError e);

// One ratchet key pair of an IN destination.
struct RatchetEntry {
  SecretBytes private_key;  // 32 bytes, X25519 secret
  Key32 public_key{};
  std::uint64_t created_at_ms = 0;

  // Builds the entry of a 32-byte secret, deriving its public key.
  static RatchetEntry from_private(ByteSpan secret, std::uint64_t created_at_ms);
};

// First 10 bytes of SHA-256 of a ratchet public key.
RatchetId ratchet_id(ByteSpan ratchet_public_key);

// First 16 bytes of SHA-256(x25519_public | ed25519_public).
Hash16 identity_hash_from_keys(ByteSpan x25519_public, ByteSpan ed25519_public);

// True when `key` is the canonical 32-byte encoding of an Ed25519 curve
// point (RFC 8032, 5.1.3); received keys that are not are refused up front.
bool ed25519_public_key_valid(ByteSpan key);

struct DecryptResult {
  Bytes plaintext;
  std::optional<RatchetId> ratchet_id;  // set when a ratchet key opened it
};

class Identity {
 public:
  // Public-only identity. InvalidKeyLength when a key is not 32 bytes or the
  // Ed25519 key is not a curve point.
  static Result<Identity, IdentityError> from_public_keys(ByteSpan x25519_public, ByteSpan ed25519_public);
  static Result<Identity, IdentityError> from_public_key_bytes(ByteSpan blob);
  static Result<Identity, IdentityError> from_private_key_bytes(ByteSpan blob);
  // Draws 32 bytes for the X25519 secret, then 32 for the Ed25519 seed.
  static Identity generate(RandomSource& rng);

  const Hash16& hash() const { return hash_; }
  const Key32& x25519_public() const { return x25519_public_; }
  const Key32& ed25519_public() const { return ed25519_public_; }
  bool has_private_keys() const { return x25519_private_.has_value() && ed25519_seed_.has_value(); }
  bool can_sign() const { return ed25519_seed_.has_value(); }
  bool can_decrypt() const { return x25519_private_.has_value(); }

  std::array<std::uint8_t, 64> public_key_bytes() const;
  // NoPrivateKey unless both private keys are present.
  Result<SecretBytes, IdentityError> private_key_bytes() const;

  Result<Signature, IdentityError> sign(ByteSpan message) const;
  // True only for a 64-byte signature valid under the Ed25519 key.
  bool verify(ByteSpan message, ByteSpan signature) const;

  Result<Bytes, IdentityError> prove(const Hash32& packet_hash) const;
  bool validate_proof(ByteSpan proof, const Hash32& expected_hash) const;

  // Encrypts to this identity: to `ratchet_public` when given, else to its
  // own X25519 key. Output: ephemeral public key | token.
  Result<Bytes, IdentityError> encrypt(ByteSpan plaintext, RandomSource& rng,
                                       std::optional<ByteSpan> ratchet_public = std::nullopt) const;
  // Tries each ratchet in order, then (when allowed and present) the
  // identity's own key.
  Result<DecryptResult, IdentityError> decrypt(ByteSpan ciphertext, const std::vector<RatchetEntry>& ratchets,
                                               bool allow_identity_key) const;
  Result<Bytes, IdentityError> decrypt_with_key(ByteSpan x25519_private, ByteSpan ephemeral_public,
                                                ByteSpan token) const;

 private:
  Identity() = default;
  std::optional<SecretBytes> x25519_private_;
  Key32 x25519_public_{};
  std::optional<SecretBytes> ed25519_seed_;
  Key32 ed25519_public_{};
  Hash16 hash_{};
};

}  // namespace orvim::reticulum
