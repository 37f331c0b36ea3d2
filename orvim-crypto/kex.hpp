// One-message key exchange between federation nodes. The initiator knows the
// responder's long-term key-agreement public keys, sends one handshake
// message, and both sides derive the same 32-byte session key:
//
// | suite (message `algorithm`)            | IKM                 | HKDF info                    |
// |----------------------------------------|---------------------|------------------------------|
// | hybrid-x25519-mlkem768-hkdf-sha256-v1  | ss_x25519 ‖ ss_kem  | "ORVIM-FED-KEX-V1"           |
// | classical-x25519-hkdf-sha256-v1        | ss_x25519           | "ORVIM-FED-KEX-V1-CLASSICAL" |
//
// salt (no length prefixes):
//   hybrid:    ephemeral X25519 pub (32) ‖ responder X25519 pub (32)
//              ‖ ML-KEM-768 ciphertext (1088) ‖ responder ML-KEM-768 pub (1184)
//   classical: ephemeral X25519 pub (32) ‖ responder X25519 pub (32)
//
// The hybrid key stays secret while either X25519 or ML-KEM-768 holds. The
// exchange authenticates neither side. An all-zero X25519 shared secret (a
// low-order public key, RFC 7748 section 6.1) is refused on both sides:
// honest peers never produce one, and accepting it would let the key rest on
// ML-KEM alone (hybrid) or on nothing (classical).
//
// JSON form of the messages: an object with the keys in field order,
// "x25519_ephemeral_pub" an array of exactly 32 integers 0-255 and
// "mlkem768_ciphertext" an array of integers 0-255; readers also take an
// array of the values in field order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "orvim-crypto/crypto_error.hpp"
#include "orvim-crypto/mlkem768.hpp"

namespace orvim::crypto {

inline constexpr std::string_view kHybridKexAlgorithm = "hybrid-x25519-mlkem768-hkdf-sha256-v1";
inline constexpr std::string_view kClassicalKexAlgorithm = "classical-x25519-hkdf-sha256-v1";
inline constexpr std::string_view kHybridKexInfo = "ORVIM-FED-KEX-V1";
inline constexpr std::string_view kClassicalKexInfo = "ORVIM-FED-KEX-V1-CLASSICAL";
inline constexpr std::size_t kSessionKeyLen = 32;

struct HybridHandshakeMsg {
  std::string algorithm;
  std::array<std::uint8_t, 32> x25519_ephemeral_pub{};
  Bytes mlkem768_ciphertext;
  friend bool operator==(const HybridHandshakeMsg&, const HybridHandshakeMsg&) = default;
};

struct ClassicalHandshakeMsg {
  std::string algorithm;
  std::array<std::uint8_t, 32> x25519_ephemeral_pub{};
  friend bool operator==(const ClassicalHandshakeMsg&, const ClassicalHandshakeMsg&) = default;
};

enum class HybridKexErrorKind : std::uint8_t { Crypto, AlgorithmMismatch };

std::string_view kind_code(HybridKexErrorKind k);

struct HybridKexError {
  HybridKexErrorKind kind{};
  CryptoError crypto;    // Crypto
  std::string observed;  // AlgorithmMismatch
  std::string expected;  // AlgorithmMismatch

  // "hybrid_kex crypto: {}" / "hybrid_kex algorithm mismatch: observed {}, expected {}".
  std::string message() const;
  std::string_view code() const { return kind_code(kind); }
  friend bool operator==(const HybridKexError&, const HybridKexError&) = default;
};

template <class Msg>
struct KexInitiation {
  Msg message;
  SecretBytes session_key;  // 32 bytes
};

// initiate_hybrid_kex: fresh X25519 agreement and ML-KEM-768 encapsulation to
// the responder's keys. Fails (Crypto) on the RNG gate, a bad X25519 key or
// a bad ML-KEM-768 public key.
Result<KexInitiation<HybridHandshakeMsg>, HybridKexError> initiate_hybrid_kex(ByteSpan responder_x25519_public,
                                                                              ByteSpan responder_mlkem768_public);
// respond_hybrid_kex: checks the algorithm first (byte for byte), then
// derives with the responder's own keys. A tampered ciphertext or a wrong
// own public key gives a different key, not an error (ML-KEM implicit
// rejection).
Result<SecretBytes, HybridKexError> respond_hybrid_kex(ByteSpan own_x25519_secret, ByteSpan own_mlkem768_private,
                                                       ByteSpan own_mlkem768_public, const HybridHandshakeMsg& msg);
// The same for a responder that keeps its ML-KEM-768 key expanded (its
// public key is the key object's own): the same session key, without
// re-expanding the private key on every handshake.
Result<SecretBytes, HybridKexError> respond_hybrid_kex(ByteSpan own_x25519_secret,
                                                       const MlKem768DecapsulationKey& own_mlkem768,
                                                       const HybridHandshakeMsg& msg);

Result<KexInitiation<ClassicalHandshakeMsg>, HybridKexError> initiate_classical_kex(ByteSpan responder_x25519_public);
Result<SecretBytes, HybridKexError> respond_classical_kex(ByteSpan own_x25519_secret, const ClassicalHandshakeMsg& msg);

// The hybrid combiner: HKDF-SHA256 over x25519_shared || mlkem_shared, salted
// with the ephemeral key, the peer's X25519 key, the ML-KEM ciphertext and the
// peer's ML-KEM key in that order. The session key and the key grants use it
// with their own labels and lengths.
Result<SecretBytes, CryptoError> hybrid_hkdf(ByteSpan x25519_shared, ByteSpan mlkem_shared, ByteSpan ephemeral_public,
                                             ByteSpan peer_x25519_public, ByteSpan mlkem_ciphertext,
                                             ByteSpan peer_mlkem_public, ByteSpan info, std::size_t length);

// The two session-key derivations.
Result<SecretBytes, CryptoError> derive_hybrid_session_key(ByteSpan x25519_shared, ByteSpan mlkem_shared,
                                                           ByteSpan ephemeral_public, ByteSpan responder_x25519_public,
                                                           ByteSpan mlkem_ciphertext, ByteSpan responder_mlkem_public);
Result<SecretBytes, CryptoError> derive_classical_session_key(ByteSpan x25519_shared, ByteSpan ephemeral_public,
                                                              ByteSpan responder_x25519_public);

// x25519_shared_is_zero: constant-time test for the all-zero shared secret.
bool x25519_shared_is_zero(ByteSpan shared) noexcept;
// The CryptoError reported for it.
CryptoError x25519_low_order_error();

// JSON forms of the messages (readers: object or array form, messages of
// the record reader, "struct HybridHandshakeMsg with 3 elements" ...).
json::Value to_json_value(const HybridHandshakeMsg& m);
json::Value to_json_value(const ClassicalHandshakeMsg& m);
Result<HybridHandshakeMsg, json::JsonError> hybrid_handshake_from_json(std::string_view text);
Result<ClassicalHandshakeMsg, json::JsonError> classical_handshake_from_json(std::string_view text);

// The base64 forms the persistence engine exchanges with its host: keys
// "algorithm", "x25519_ephemeral_pub_b64" and (hybrid) "mlkem768_ciphertext_b64",
// padded standard base64, all required.
struct HybridHandshakeMsgB64 {
  std::string algorithm;
  std::string x25519_ephemeral_pub_b64;
  std::string mlkem768_ciphertext_b64;
  friend bool operator==(const HybridHandshakeMsgB64&, const HybridHandshakeMsgB64&) = default;
};
struct ClassicalHandshakeMsgB64 {
  std::string algorithm;
  std::string x25519_ephemeral_pub_b64;
  friend bool operator==(const ClassicalHandshakeMsgB64&, const ClassicalHandshakeMsgB64&) = default;
};
Result<HybridHandshakeMsgB64, json::JsonError> hybrid_handshake_b64_from_json(std::string_view text);
Result<ClassicalHandshakeMsgB64, json::JsonError> classical_handshake_b64_from_json(std::string_view text);
json::Value to_json_value(const HybridHandshakeMsgB64& m);
json::Value to_json_value(const ClassicalHandshakeMsgB64& m);
HybridHandshakeMsgB64 to_b64(const HybridHandshakeMsg& m);
ClassicalHandshakeMsgB64 to_b64(const ClassicalHandshakeMsg& m);
// Decoding fails with the base64 decoder's message, or "x25519_ephemeral_pub_b64
// must decode to 32 bytes, got {}".
Result<HybridHandshakeMsg, std::string> from_b64(const HybridHandshakeMsgB64& m);
Result<ClassicalHandshakeMsg, std::string> from_b64(const ClassicalHandshakeMsgB64& m);

}  // namespace orvim::crypto
