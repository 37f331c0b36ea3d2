// The verification library's error value.
//
// Every check of a data record in this library (canonical JSON, accord set
// rules, locale Merkle proofs, skill-import manifests) reports its failure as
// `Integrity` with a detail text; failures of the crypto primitives are
// wrapped unchanged as `Crypto`. Callers show `message()` behind their own
// prefix, so the texts below are part of the contract:
//
//   Integrity               "Integrity check error: {detail}"
//   Crypto                  "Crypto error: {CryptoError::message()}"
//   SignatureVerification   "Signature verification failed: {detail}"
//   HardwareAttestation     "Hardware attestation failed: {detail}"
//   Configuration           "Configuration error: {detail}"
//   Keyring                 "Keyring error: {detail}"
//   TransportEpochRollback  "Transport-epoch rollback for key_id {}: envelope
//                            epoch {} is below highest seen {}"
//
// The last five kinds are raised by no operation of this library; they exist
// so that callers can carry those failures in the same type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvim-crypto/crypto_error.hpp"

namespace orvim::verify {

enum class VerifyCoreErrorKind : std::uint8_t {
  Integrity,
  Crypto,
  SignatureVerification,
  HardwareAttestation,
  Configuration,
  Keyring,
  TransportEpochRollback,
};

std::string_view kind_code(VerifyCoreErrorKind k);

struct VerifyCoreError {
  VerifyCoreErrorKind kind{};
  std::string detail;        // detail text; the key id for TransportEpochRollback
  crypto::CryptoError crypto;  // set for Crypto only
  std::uint64_t envelope_epoch = 0;
  std::uint64_t highest_seen = 0;

  // The fixed display text with its fields filled in.
  std::string message() const;
  std::string_view code() const { return kind_code(kind); }

  static VerifyCoreError integrity(std::string detail);
  static VerifyCoreError from_crypto(crypto::CryptoError e);
  static VerifyCoreError signature_verification(std::string detail);
  static VerifyCoreError hardware_attestation(std::string detail);
  static VerifyCoreError configuration(std::string detail);
  static VerifyCoreError keyring(std::string detail);
  static VerifyCoreError transport_epoch_rollback(std::string key_id, std::uint64_t envelope_epoch,
                                                  std::uint64_t highest_seen);

  friend bool operator==(const VerifyCoreError&, const VerifyCoreError&) = default;
};

}  // namespace orvim::verify
