// The crypto library's error value: one kind per failure the library can
// report, each with its fixed display text. Other libraries wrap these and
// print `message()` after a prefix of their own, so the texts are part of the
// contract and must not change.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvim::crypto {

// Four-byte tag of a signing scheme family; the system's own is "ORV1".
using CryptoKind = std::array<std::uint8_t, 4>;
inline constexpr CryptoKind kCryptoKindOrv1{0x4F, 0x52, 0x56, 0x31};

enum class ClassicalAlgorithm : std::uint8_t { EcdsaP256 = 1, Ed25519 = 2, EcdsaP384 = 3 };
enum class PqcAlgorithm : std::uint8_t {
  MlDsa44 = 1,
  MlDsa65 = 2,
  MlDsa87 = 3,
  SlhDsaSha2_128s = 10,
  SlhDsaSha2_256s = 11
};
enum class SignatureMode : std::uint8_t { ClassicalOnly = 1, HybridRequired = 2, PqcOnly = 3 };

std::string_view to_string(ClassicalAlgorithm a);
std::string_view to_string(PqcAlgorithm a);
std::string_view to_string(SignatureMode m);
// "[79, 82, 86, 49]"
std::string to_string(const CryptoKind& k);

enum class CryptoErrorKind : std::uint8_t {
  InvalidSignature,
  VerificationFailed,
  ClassicalVerificationFailed,
  PqcVerificationFailed,
  InvalidPublicKey,
  InvalidPrivateKey,
  KeyGenerationFailed,
  SigningFailed,
  UnsupportedAlgorithm,
  InsufficientPqcSecurity,
  CryptoKindMismatch,
  MissingSignatureComponent,
  SerializationError,
  AesGcm,
  KdfParameter,
  Xchacha,
  Hpke,
  RngHealthCheckFailed,
};

std::string_view kind_code(CryptoErrorKind k);

// One error of the crypto library. `detail` is the text field of the variant
// (reason, algorithm name, component ...); `operation` is set for the AEAD
// and HPKE variants; `expected`/`actual` for CryptoKindMismatch.
struct CryptoError {
  CryptoErrorKind kind{};
  std::string detail;
  std::string operation;
  CryptoKind expected{};
  CryptoKind actual{};
  ClassicalAlgorithm classical{};
  PqcAlgorithm pqc{};

  // The fixed display text with its fields filled in.
  std::string message() const;
  std::string_view code() const { return kind_code(kind); }
  // Debug form naming the variant and its fields.
  std::string debug() const;

  static CryptoError invalid_signature(std::string reason);
  static CryptoError verification_failed();
  static CryptoError classical_verification_failed(ClassicalAlgorithm a);
  static CryptoError pqc_verification_failed(PqcAlgorithm a);
  static CryptoError invalid_public_key(std::string reason);
  static CryptoError invalid_private_key(std::string reason);
  static CryptoError key_generation_failed(std::string reason);
  static CryptoError signing_failed(std::string reason);
  static CryptoError unsupported_algorithm(std::string algorithm);
  static CryptoError insufficient_pqc_security(PqcAlgorithm a);
  static CryptoError crypto_kind_mismatch(CryptoKind expected, CryptoKind actual);
  static CryptoError missing_signature_component(std::string component);
  static CryptoError serialization(std::string text);
  static CryptoError aes_gcm(std::string operation, std::string reason);
  static CryptoError kdf_parameter(std::string text);
  static CryptoError xchacha(std::string operation, std::string reason);
  static CryptoError hpke(std::string operation, std::string reason);
  static CryptoError rng_health_check_failed(std::string text);

  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

}  // namespace orvim::crypto
