/*
 * Builds the library's error values and turns them, and the algorithm enums, into text. The
 * factories fill a CryptoError through one local helper, and those that report an algorithm or a
 * kind mismatch then set typed fields as well. The kind later decides which of these fields
 * message() and debug() read, so a factory and the matching case in both formatters have to agree.
 * kind_code() looks at the kind alone and drops all detail.
 */
#include "orvim-crypto/crypto_error.hpp"

#include <fmt/format.h>

#include "base/json.hpp"

namespace orvim::crypto {

// The switch has no default, so a compiler with switch warnings on can point out a new enumerator
// without a case; the return after it covers values outside the enum. The view refers to a string
// literal and so stays valid for the whole run. The name ends up in message(), debug() and the
// detail field, so changing it here changes all three.
std::string_view to_string(ClassicalAlgorithm a) {
  switch (a) {
    case ClassicalAlgorithm::EcdsaP256: return "EcdsaP256";
    case ClassicalAlgorithm::Ed25519: return "Ed25519";
    case ClassicalAlgorithm::EcdsaP384: return "EcdsaP384";
  }
  return "unknown";
}

std::string_view to_string(PqcAlgorithm a) {
  switch (a) {
    case PqcAlgorithm::MlDsa44: return "MlDsa44";
    case PqcAlgorithm::MlDsa65: return "MlDsa65";
    case PqcAlgorithm::MlDsa87: return "MlDsa87";
    case PqcAlgorithm::SlhDsaSha2_128s: return "SlhDsaSha2_128s";
    case PqcAlgorithm::SlhDsaSha2_256s: return "SlhDsaSha2_256s";
  }
  return "unknown";
}

std::string_view to_string(SignatureMode m) {
  switch (m) {
    case SignatureMode::ClassicalOnly: return "ClassicalOnly";
    case SignatureMode::HybridRequired: return "HybridRequired";
    case SignatureMode::PqcOnly: return "PqcOnly";
  }
  return "unknown";
}

// Reads elements 0 to 3, so CryptoKind needs at least four. Both sides of a kind mismatch are
// printed in this form by message() and debug().
std::string to_string(const CryptoKind& k) { return fmt::format("[{}, {}, {}, {}]", k[0], k[1], k[2], k[3]); }

// The code depends on the kind only: two AesGcm errors with different operations both give
// "aes_gcm".
std::string_view kind_code(CryptoErrorKind k) {
  switch (k) {
    case CryptoErrorKind::InvalidSignature: return "invalid_signature";
    case CryptoErrorKind::VerificationFailed: return "verification_failed";
    case CryptoErrorKind::ClassicalVerificationFailed: return "classical_verification_failed";
    case CryptoErrorKind::PqcVerificationFailed: return "pqc_verification_failed";
    case CryptoErrorKind::InvalidPublicKey: return "invalid_public_key";
    case CryptoErrorKind::InvalidPrivateKey: return "invalid_private_key";
    case CryptoErrorKind::KeyGenerationFailed: return "key_generation_failed";
    case CryptoErrorKind::SigningFailed: return "signing_failed";
    case CryptoErrorKind::UnsupportedAlgorithm: return "unsupported_algorithm";
    case CryptoErrorKind::InsufficientPqcSecurity: return "insufficient_pqc_security";
    case CryptoErrorKind::CryptoKindMismatch: return "crypto_kind_mismatch";
    case CryptoErrorKind::MissingSignatureComponent: return "missing_signature_component";
    case CryptoErrorKind::SerializationError: return "serialization_error";
    case CryptoErrorKind::AesGcm: return "aes_gcm";
    case CryptoErrorKind::KdfParameter: return "kdf_parameter";
    case CryptoErrorKind::Xchacha: return "xchacha";
    case CryptoErrorKind::Hpke: return "hpke";
    case CryptoErrorKind::RngHealthCheckFailed: return "rng_health_check_failed";
  }
  return "unknown";
}

// The kind selects the fields that are read; the others are ignored, even when set. Detail and
// operation are passed as format arguments, so braces inside them are printed as they are, and
// unlike in debug() they are not quoted. For example, hpke("open", "bad tag") reads "HPKE open
// failed: bad tag".
std::string CryptoError::message() const {
  switch (kind) {
    case CryptoErrorKind::InvalidSignature: return fmt::format("Invalid signature: {}", detail);
    case CryptoErrorKind::VerificationFailed: return "Signature verification failed";
    case CryptoErrorKind::ClassicalVerificationFailed:
      return fmt::format("Classical signature verification failed: {}", to_string(classical));
    case CryptoErrorKind::PqcVerificationFailed:
      return fmt::format("PQC signature verification failed: {}", to_string(pqc));
    case CryptoErrorKind::InvalidPublicKey: return fmt::format("Invalid public key: {}", detail);
    case CryptoErrorKind::InvalidPrivateKey: return fmt::format("Invalid private key: {}", detail);
    case CryptoErrorKind::KeyGenerationFailed: return fmt::format("Key generation failed: {}", detail);
    case CryptoErrorKind::SigningFailed: return fmt::format("Signing failed: {}", detail);
    case CryptoErrorKind::UnsupportedAlgorithm: return fmt::format("Algorithm not supported: {}", detail);
    // The minimum named in the text is fixed wording, so it has to be edited by hand if the
    // requirement changes.
    case CryptoErrorKind::InsufficientPqcSecurity:
      return fmt::format("PQC algorithm {} does not meet minimum requirement (ML-DSA-65+)", to_string(pqc));
    case CryptoErrorKind::CryptoKindMismatch:
      return fmt::format("Crypto kind mismatch: expected {}, got {}", to_string(expected), to_string(actual));
    // Here detail is the name of the absent component, not a reason: "PQC" gives "Missing PQC
    // signature in hybrid mode".
    case CryptoErrorKind::MissingSignatureComponent: return fmt::format("Missing {} signature in hybrid mode", detail);
    case CryptoErrorKind::SerializationError: return fmt::format("Serialization error: {}", detail);
    case CryptoErrorKind::AesGcm: return fmt::format("AES-256-GCM {} failed: {}", operation, detail);
    case CryptoErrorKind::KdfParameter: return fmt::format("KDF parameter error: {}", detail);
    case CryptoErrorKind::Xchacha: return fmt::format("XChaCha20-Poly1305 {} failed: {}", operation, detail);
    case CryptoErrorKind::Hpke: return fmt::format("HPKE {} failed: {}", operation, detail);
    case CryptoErrorKind::RngHealthCheckFailed: return fmt::format("RNG health-check failed: {}", detail);
  }
  return "unknown crypto error";
}

// Writes the variant name followed by its fields. Free text goes through json::debug_quoted, while
// algorithm names and crypto kinds are printed bare. Cases built with fmt::format must double
// their literal braces; those joined with + use single ones, so moving a case from one style to
// the other means changing its braces.
std::string CryptoError::debug() const {
  switch (kind) {
    case CryptoErrorKind::InvalidSignature: return std::string("InvalidSignature { reason: ") + json::debug_quoted(detail) + " }";
    case CryptoErrorKind::VerificationFailed: return "VerificationFailed";
    case CryptoErrorKind::ClassicalVerificationFailed:
      return fmt::format("ClassicalVerificationFailed {{ algorithm: {} }}", to_string(classical));
    case CryptoErrorKind::PqcVerificationFailed:
      return fmt::format("PqcVerificationFailed {{ algorithm: {} }}", to_string(pqc));
    case CryptoErrorKind::InvalidPublicKey: return std::string("InvalidPublicKey { reason: ") + json::debug_quoted(detail) + " }";
    case CryptoErrorKind::InvalidPrivateKey: return std::string("InvalidPrivateKey { reason: ") + json::debug_quoted(detail) + " }";
    case CryptoErrorKind::KeyGenerationFailed: return std::string("KeyGenerationFailed { reason: ") + json::debug_quoted(detail) + " }";
    case CryptoErrorKind::SigningFailed: return std::string("SigningFailed { reason: ") + json::debug_quoted(detail) + " }";
    // The algorithm is quoted here, unlike in the cases that print an enum, because it is
    // caller-supplied text held in detail.
    case CryptoErrorKind::UnsupportedAlgorithm: return std::string("UnsupportedAlgorithm { algorithm: ") + json::debug_quoted(detail) + " }";
    case CryptoErrorKind::InsufficientPqcSecurity:
      return fmt::format("InsufficientPqcSecurity {{ algorithm: {} }}", to_string(pqc));
    case CryptoErrorKind::CryptoKindMismatch:
      return fmt::format("CryptoKindMismatch {{ expected: {}, actual: {} }}", to_string(expected), to_string(actual));
    case CryptoErrorKind::MissingSignatureComponent:
      return std::string("MissingSignatureComponent { component: ") + json::debug_quoted(detail) + " }";
    case CryptoErrorKind::SerializationError: return std::string("SerializationError(") + json::debug_quoted(detail) + ")";
    case CryptoErrorKind::AesGcm: return std::string("AesGcm { operation: ") + json::debug_quoted(operation) + ", reason: " + json::debug_quoted(detail) + " }";
    case CryptoErrorKind::KdfParameter: return std::string("KdfParameter(") + json::debug_quoted(detail) + ")";
    case CryptoErrorKind::Xchacha: return std::string("Xchacha { operation: ") + json::debug_quoted(operation) + ", reason: " + json::debug_quoted(detail) + " }";
    case CryptoErrorKind::Hpke: return std::string("Hpke { operation: ") + json::debug_quoted(operation) + ", reason: " + json::debug_quoted(detail) + " }";
    case CryptoErrorKind::RngHealthCheckFailed: return std::string("RngHealthCheckFailed(") + json::debug_quoted(detail) + ")";
  }
  return "Unknown";
}

namespace {
// Detail comes before the operation, the reverse of the factories that take both. The typed fields
// classical, pqc, expected and actual stay as default construction leaves them, so a factory whose
// kind prints one of them must set it afterwards.
CryptoError make(CryptoErrorKind k, std::string detail = {}, std::string op = {}) {
  CryptoError e;
  e.kind = k;
  e.detail = std::move(detail);
  e.operation = std::move(op);
  return e;
}
}  // namespace

CryptoError CryptoError::invalid_signature(std::string r) { return make(CryptoErrorKind::InvalidSignature, std::move(r)); }
CryptoError CryptoError::verification_failed() { return make(CryptoErrorKind::VerificationFailed); }
// Setting classical is essential: for this kind message() and debug() format that field and do not
// read the name stored in detail. The name is copied into a string because detail owns its text.
CryptoError CryptoError::classical_verification_failed(ClassicalAlgorithm a) {
  auto e = make(CryptoErrorKind::ClassicalVerificationFailed, std::string(to_string(a)));
  e.classical = a;
  return e;
}
CryptoError CryptoError::pqc_verification_failed(PqcAlgorithm a) {
  auto e = make(CryptoErrorKind::PqcVerificationFailed, std::string(to_string(a)));
  e.pqc = a;
  return e;
}
CryptoError CryptoError::invalid_public_key(std::string r) { return make(CryptoErrorKind::InvalidPublicKey, std::move(r)); }
CryptoError CryptoError::invalid_private_key(std::string r) { return make(CryptoErrorKind::InvalidPrivateKey, std::move(r)); }
CryptoError CryptoError::key_generation_failed(std::string r) { return make(CryptoErrorKind::KeyGenerationFailed, std::move(r)); }
CryptoError CryptoError::signing_failed(std::string r) { return make(CryptoErrorKind::SigningFailed, std::move(r)); }
// Takes text rather than an enum value, so an algorithm that has no enumerator can be reported
// too.
CryptoError CryptoError::unsupported_algorithm(std::string a) { return make(CryptoErrorKind::UnsupportedAlgorithm, std::move(a)); }
// Does not compare the algorithm with the minimum; the caller has already decided that it falls
// short.
CryptoError CryptoError::insufficient_pqc_security(PqcAlgorithm a) {
  auto e = make(CryptoErrorKind::InsufficientPqcSecurity, std::string(to_string(a)));
  e.pqc = a;
  return e;
}
// Both parameters have the same type, so swapped arguments compile and merely reverse the message.
// Detail stays empty, and the two kinds are found only in expected and actual.
CryptoError CryptoError::crypto_kind_mismatch(CryptoKind expected, CryptoKind actual) {
  auto e = make(CryptoErrorKind::CryptoKindMismatch);
  e.expected = expected;
  e.actual = actual;
  return e;
}
CryptoError CryptoError::missing_signature_component(std::string c) {
  return make(CryptoErrorKind::MissingSignatureComponent, std::move(c));
}
CryptoError CryptoError::serialization(std::string t) { return make(CryptoErrorKind::SerializationError, std::move(t)); }
// The arguments change places on the way to make(): aes_gcm("decrypt", "tag mismatch") stores "tag
// mismatch" as detail and "decrypt" as operation, giving "AES-256-GCM decrypt failed: tag
// mismatch". The xchacha and hpke factories do the same.
CryptoError CryptoError::aes_gcm(std::string op, std::string r) { return make(CryptoErrorKind::AesGcm, std::move(r), std::move(op)); }
CryptoError CryptoError::kdf_parameter(std::string t) { return make(CryptoErrorKind::KdfParameter, std::move(t)); }
CryptoError CryptoError::xchacha(std::string op, std::string r) { return make(CryptoErrorKind::Xchacha, std::move(r), std::move(op)); }
CryptoError CryptoError::hpke(std::string op, std::string r) { return make(CryptoErrorKind::Hpke, std::move(r), std::move(op)); }
CryptoError CryptoError::rng_health_check_failed(std::string t) {
  return make(CryptoErrorKind::RngHealthCheckFailed, std::move(t));
}

}  // namespace orvim::crypto
