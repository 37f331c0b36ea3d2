/*
 * Builds the library's error values and turns them into codes and display texts. Each factory sets
 * the kind and the fields belonging to it, and message() later picks its fields by that kind, so a
 * change to one side needs the same change on the other. Fields that a kind does not use keep
 * their defaults.
 */
#include "orvim-verify-core/verify_error.hpp"

#include <fmt/format.h>

namespace orvim::verify {

// A new enumerator needs a case both here and in message(); without one it falls through to
// "unknown" here and to the bare detail there.
std::string_view kind_code(VerifyCoreErrorKind k) {
  switch (k) {
    case VerifyCoreErrorKind::Integrity: return "integrity";
    case VerifyCoreErrorKind::Crypto: return "crypto";
    case VerifyCoreErrorKind::SignatureVerification: return "signature_verification";
    case VerifyCoreErrorKind::HardwareAttestation: return "hardware_attestation";
    case VerifyCoreErrorKind::Configuration: return "configuration";
    case VerifyCoreErrorKind::Keyring: return "keyring";
    case VerifyCoreErrorKind::TransportEpochRollback: return "transport_epoch_rollback";
  }
  return "unknown";
}

std::string VerifyCoreError::message() const {
  switch (kind) {
    case VerifyCoreErrorKind::Integrity: return "Integrity check error: " + detail;
    // The text comes from the wrapped error, as from_crypto leaves detail empty.
    case VerifyCoreErrorKind::Crypto: return "Crypto error: " + crypto.message();
    case VerifyCoreErrorKind::SignatureVerification: return "Signature verification failed: " + detail;
    case VerifyCoreErrorKind::HardwareAttestation: return "Hardware attestation failed: " + detail;
    case VerifyCoreErrorKind::Configuration: return "Configuration error: " + detail;
    case VerifyCoreErrorKind::Keyring: return "Keyring error: " + detail;
    // For this kind detail holds the key id, not a sentence.
    case VerifyCoreErrorKind::TransportEpochRollback:
      return fmt::format("Transport-epoch rollback for key_id {}: envelope epoch {} is below highest seen {}", detail,
                         envelope_epoch, highest_seen);
  }
  return detail;
}

namespace {
// Leaves the crypto error and both epochs at their defaults, which matters because equality
// compares all fields.
VerifyCoreError with_detail(VerifyCoreErrorKind k, std::string detail) {
  VerifyCoreError e;
  e.kind = k;
  e.detail = std::move(detail);
  return e;
}
}  // namespace

VerifyCoreError VerifyCoreError::integrity(std::string d) { return with_detail(VerifyCoreErrorKind::Integrity, std::move(d)); }
VerifyCoreError VerifyCoreError::from_crypto(crypto::CryptoError c) {
  VerifyCoreError e;
  e.kind = VerifyCoreErrorKind::Crypto;
  e.crypto = std::move(c);
  return e;
}
VerifyCoreError VerifyCoreError::signature_verification(std::string d) {
  return with_detail(VerifyCoreErrorKind::SignatureVerification, std::move(d));
}
VerifyCoreError VerifyCoreError::hardware_attestation(std::string d) {
  return with_detail(VerifyCoreErrorKind::HardwareAttestation, std::move(d));
}
VerifyCoreError VerifyCoreError::configuration(std::string d) {
  return with_detail(VerifyCoreErrorKind::Configuration, std::move(d));
}
VerifyCoreError VerifyCoreError::keyring(std::string d) { return with_detail(VerifyCoreErrorKind::Keyring, std::move(d)); }
// The two epochs have the same type, so swapped arguments would compile and reverse the message.
// Key id k1 with 4 and 9 reads "Transport-epoch rollback for key_id k1: envelope epoch 4 is below
// highest seen 9". The numbers are stored without being compared.
VerifyCoreError VerifyCoreError::transport_epoch_rollback(std::string key_id, std::uint64_t envelope_epoch,
                                                          std::uint64_t highest_seen) {
  VerifyCoreError e = with_detail(VerifyCoreErrorKind::TransportEpochRollback, std::move(key_id));
  e.envelope_epoch = envelope_epoch;
  e.highest_seen = highest_seen;
  return e;
}

}  // namespace orvim::verify
