// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation
// with the system's fixed key forms.
//
// Key forms, in bytes:
//   private key      64    the FIPS 203 seeds d ‖ z; mlkem768_decapsulate
//                          rebuilds the expanded key on every call, an
//                          MlKem768DecapsulationKey keeps it for its life;
//                          neither hands the expanded form out
//   public key     1184    ByteEncode12(t̂) ‖ ρ
//   ciphertext     1088    ByteEncode10(u) ‖ ByteEncode4(v)
//   shared secret    32
//
// Invariants:
//   1. Decapsulation never reports a well-formed but wrong ciphertext: it
//      returns the implicit-rejection key J(z ‖ c) instead, chosen without a
//      branch on secret data.
//   2. No branch or memory index depends on d, z, m, the secret vector s or
//      the shared secret; only the public matrix sampling is data-dependent.
//   3. Key generation and encapsulation draw their randomness from the gated
//      random source and refuse while the RNG health gate is closed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "orvim-crypto/crypto_error.hpp"

namespace orvim::crypto {

inline constexpr std::size_t kMlKem768PrivateKeyLen = 64;
inline constexpr std::size_t kMlKem768PublicKeyLen = 1184;
inline constexpr std::size_t kMlKem768CiphertextLen = 1088;
inline constexpr std::size_t kMlKem768SharedSecretLen = 32;
inline constexpr std::size_t kMlKem768ExpandedPrivateKeyLen = 2400;

struct MlKem768KeyPair {
  SecretBytes private_key;  // 64 bytes: d ‖ z
  Bytes public_key;         // 1184 bytes
};

struct MlKem768Encapsulation {
  Bytes ciphertext;           // 1088 bytes
  SecretBytes shared_secret;  // 32 bytes
};

// mlkem768_generate_keypair draws d and then z (32 bytes each) from the
// gated random source and runs KeyGen_internal(d, z). Fails with
// RngHealthCheckFailed while the gate is closed, or with the random source's
// error.
Result<MlKem768KeyPair, CryptoError> mlkem768_generate_keypair();

// mlkem768_encapsulate checks the gate first, then the key's length
// (InvalidPublicKey "ML-KEM-768 pubkey wrong length (expected 1184, got N)")
// and its encoding (InvalidPublicKey "ML-KEM-768 pubkey invalid" when a
// coefficient is not below q), then draws m and runs Encaps_internal.
Result<MlKem768Encapsulation, CryptoError> mlkem768_encapsulate(ByteSpan public_key);

// mlkem768_decapsulate checks the private key's length (InvalidPrivateKey)
// before the ciphertext's (SerializationError), rebuilds the expanded key
// from d ‖ z and runs Decaps_internal. A wrong ciphertext of the right
// length gives the implicit-rejection secret, not an error.
Result<SecretBytes, CryptoError> mlkem768_decapsulate(ByteSpan private_key, ByteSpan ciphertext);

// A private key expanded once for many decapsulations (a long-lived
// key-agreement key): it keeps the matrix Â, t̂, ŝ, H(ek) and z, so a
// decapsulation is one decryption and one re-encryption, without the key
// generation that mlkem768_decapsulate repeats on every call. The secret
// parts are wiped when the key is released; the expanded key is never
// handed out. decapsulate() gives exactly what mlkem768_decapsulate gives
// for the same 64-byte key. Move-only; immutable, so one key may serve many
// threads at once.
class MlKem768DecapsulationKey {
 public:
  struct State;
  // InvalidPrivateKey "ML-KEM-768 privkey wrong length (expected 64, got N)".
  static Result<MlKem768DecapsulationKey, CryptoError> from_private_key(ByteSpan private_key);
  explicit MlKem768DecapsulationKey(std::unique_ptr<State> s) noexcept;
  MlKem768DecapsulationKey(MlKem768DecapsulationKey&&) noexcept;
  MlKem768DecapsulationKey& operator=(MlKem768DecapsulationKey&&) noexcept;
  MlKem768DecapsulationKey(const MlKem768DecapsulationKey&) = delete;
  MlKem768DecapsulationKey& operator=(const MlKem768DecapsulationKey&) = delete;
  ~MlKem768DecapsulationKey();

  // The 1184-byte encapsulation key.
  ByteSpan public_key() const noexcept;
  // SerializationError "ML-KEM-768 ciphertext wrong length (expected 1088,
  // got N)"; a wrong ciphertext of the right length gives the
  // implicit-rejection secret.
  Result<SecretBytes, CryptoError> decapsulate(ByteSpan ciphertext) const;

 private:
  std::unique_ptr<State> state_;
};

// The deterministic FIPS 203 entry points, for test vectors and for callers
// that manage their own randomness.
namespace mlkem768_internal {

struct ExpandedKeyPair {
  Bytes encapsulation_key;          // 1184 bytes
  SecretBytes decapsulation_key;    // 2400 bytes: dk_pke ‖ ek ‖ H(ek) ‖ z
};

// KeyGen_internal(d, z).
ExpandedKeyPair keygen(const std::array<std::uint8_t, 32>& d, const std::array<std::uint8_t, 32>& z);

// The encapsulation-key check: 1184 bytes whose 768 twelve-bit values are
// all below q.
bool encapsulation_key_valid(ByteSpan ek) noexcept;

// Encaps_internal(ek, m) after the same length and modulus checks (and
// errors) as mlkem768_encapsulate; no RNG gate, since m is given.
Result<MlKem768Encapsulation, CryptoError> encaps(ByteSpan ek, const std::array<std::uint8_t, 32>& m);

// Decaps with an expanded 2400-byte key, after the FIPS 203 input checks
// (ciphertext length, key length, and the hash of the embedded
// encapsulation key). Failures are SerializationError / InvalidPrivateKey.
Result<SecretBytes, CryptoError> decaps_expanded(ByteSpan dk, ByteSpan ciphertext);

}  // namespace mlkem768_internal

}  // namespace orvim::crypto
