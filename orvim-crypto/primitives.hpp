// The crypto library's bottom layer: thin wrappers that fix sizes, encodings
// and message texts around published primitives (AES-256-GCM, HKDF-SHA256,
// X25519) and the process-wide RNG health gate.
//
// All functions are free, stateless and thread-safe. Byte arguments are
// borrowed; results are owned. Secret outputs come back as SecretBytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "orvim-crypto/crypto_error.hpp"

namespace orvim::crypto {

inline constexpr std::size_t kAesGcmKeyLen = 32;
inline constexpr std::size_t kAesGcmNonceLen = 12;
inline constexpr std::size_t kAesGcmTagLen = 16;
inline constexpr std::size_t kX25519Len = 32;
inline constexpr std::size_t kHkdfSha256MaxLen = 255 * 32;

// One process-wide byte, 0 at start. The value 2 means the OS random source
// failed its start-up health test; every gated draw then refuses.
std::atomic<std::uint8_t>& rng_health_state();

// aes256_gcm_seal returns ciphertext ‖ 16-byte tag (no nonce), with empty
// associated data. The caller owns nonce uniqueness. A key that is not 32
// bytes fails with AesGcm("encrypt", "AES-256-GCM key initialization
// failed"); a nonce that is not 12 bytes with AesGcm("encrypt", "AES-256-GCM
// seal failed").
Result<Bytes, CryptoError> aes256_gcm_seal(ByteSpan key, ByteSpan nonce, ByteSpan plaintext);
// aes256_gcm_open authenticates and decrypts ciphertext ‖ tag; no plaintext
// is released on failure. Every failure but a bad key length (an input
// under 16 bytes, a tag that does not verify, a nonce that is not 12 bytes)
// is AesGcm("decrypt", "AES-256-GCM open failed (tag mismatch or malformed
// ciphertext)").
Result<Bytes, CryptoError> aes256_gcm_open(ByteSpan key, ByteSpan nonce, ByteSpan sealed);
// Same two with associated data, for callers whose formats bind a header.
Result<Bytes, CryptoError> aes256_gcm_seal_aad(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext);
Result<Bytes, CryptoError> aes256_gcm_open_aad(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan sealed);

// hkdf_sha256 derives exactly `length` bytes (at most 8160); an empty salt
// means 32 zero bytes, as RFC 5869 says for an absent salt.
Result<SecretBytes, CryptoError> hkdf_sha256(ByteSpan ikm, ByteSpan salt, ByteSpan info, std::size_t length);

// os_rng_fill_checked fills `out` from the OS entropy source (getentropy in
// pieces of at most 256 bytes) after checking the health gate, which comes
// first, also for an empty buffer. An OS failure is SerializationError
// "OsRng fill: {}" with the OS error text.
Result<void, CryptoError> os_rng_fill_checked(std::span<std::uint8_t> out);
Result<Bytes, CryptoError> os_random_bytes(std::size_t n);
// drbg_fill_checked fills `out` from OpenSSL's generator in user space (a
// CTR-DRBG per thread, NIST SP 800-90A, seeded from the OS source and
// reseeded by OpenSSL on its schedule and after a fork), after the same
// health gate. For the many small draws of a packet path (IVs, salts,
// nonces, ephemeral keys), where one system call per draw cost more than
// the draw; draws of up to 128 bytes come from a per-thread block of its
// output, wiped as it is handed out and refilled after a fork. A failure is
// SerializationError "DRBG fill: {}" with OpenSSL's reason.
Result<void, CryptoError> drbg_fill_checked(std::span<std::uint8_t> out);

struct X25519KeyPair {
  SecretBytes secret;  // 32 bytes, as drawn (clamped at use)
  Bytes public_key;    // 32 bytes
};
struct X25519Agreement {
  Bytes ephemeral_public_key;  // 32 bytes
  SecretBytes shared_secret;   // 32 bytes
};

// Both gated, with the refusal text "OS RNG failed the SP 800-90B startup
// health-check; refusing X25519 keygen". x25519_ephemeral_agree then wants a
// 32-byte peer key (else InvalidPublicKey "X25519 public key must be 32
// bytes, got {}"); its ephemeral secret never leaves the call.
Result<X25519KeyPair, CryptoError> x25519_generate_keypair();
Result<X25519Agreement, CryptoError> x25519_ephemeral_agree(ByteSpan peer_public_key);
// Plain RFC 7748 functions. Inputs must be 32 bytes; other lengths give an
// all-zero result (callers check lengths before calling). No peer key is
// rejected: a small-order peer key gives the all-zero secret RFC 7748
// computes, and a caller that needs contributory behaviour checks for it.
Bytes x25519_public_key(ByteSpan secret);
SecretBytes x25519_shared_secret(ByteSpan secret, ByteSpan peer_public_key);

}  // namespace orvim::crypto
