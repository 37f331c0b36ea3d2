// Identity occurrences (one device or process of an identity, bound to the
// identity's key) and their revocations, with the signed wrappers.
//
// IdentityOccurrence, 8 fields; the array form must hold all eight:
//   #  key                    kind                              if absent
//   0  identity_key_id        string                            required
//   1  occurrence_key_id      string                            required
//   2  device_class           string                            required
//   3  hardware_attestation   optional string                   none
//   4  asserted_at            timestamp                         required
//   5  valid_until            optional timestamp                none
//   6  encryption_pubkeys     optional record EncryptionPubkeys none
//   7  persist_row_hash       string                            required
//
// EncryptionPubkeys: 0 x25519_base64, 1 ml_kem_768_base64 (strings, required).
//
// IdentityOccurrenceRevocation, 7 fields; the array form must hold all seven:
//   0 identity_key_id  1 occurrence_key_id (strings)   required
//   2 revoked_at  3 effective_at (timestamps)          required
//   4 reason                                           optional string
//   5 witness_set (list of strings)                    empty list (null refused)
//   6 persist_row_hash                                 required
//
// Wrappers: SignedIdentityOccurrence {identity_occurrence},
// SignedIdentityOccurrenceRevocation {identity_occurrence_revocation}.
// Written form: declaration order, absent members left out. Row hash: that
// object without `persist_row_hash`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace orvim::persist::federation {

struct EncryptionPubkeys {
  std::string x25519_base64;
  std::string ml_kem_768_base64;

  static Result<EncryptionPubkeys, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  friend bool operator==(const EncryptionPubkeys&, const EncryptionPubkeys&) = default;
};

struct IdentityOccurrence {
  std::string identity_key_id;
  std::string occurrence_key_id;
  std::string device_class;
  std::optional<std::string> hardware_attestation;
  UtcTime asserted_at;
  std::optional<UtcTime> valid_until;
  std::optional<EncryptionPubkeys> encryption_pubkeys;
  std::string persist_row_hash;

  static Result<IdentityOccurrence, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  std::string compute_persist_row_hash() const;
  friend bool operator==(const IdentityOccurrence&, const IdentityOccurrence&) = default;
};

struct SignedIdentityOccurrence {
  IdentityOccurrence identity_occurrence;

  static Result<SignedIdentityOccurrence, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const SignedIdentityOccurrence&, const SignedIdentityOccurrence&) = default;
};

struct IdentityOccurrenceRevocation {
  std::string identity_key_id;
  std::string occurrence_key_id;
  UtcTime revoked_at;
  UtcTime effective_at;
  std::optional<std::string> reason;
  std::vector<std::string> witness_set;
  std::string persist_row_hash;

  static Result<IdentityOccurrenceRevocation, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  std::string compute_persist_row_hash() const;
  friend bool operator==(const IdentityOccurrenceRevocation&, const IdentityOccurrenceRevocation&) = default;
};

struct SignedIdentityOccurrenceRevocation {
  IdentityOccurrenceRevocation identity_occurrence_revocation;

  static Result<SignedIdentityOccurrenceRevocation, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const SignedIdentityOccurrenceRevocation&, const SignedIdentityOccurrenceRevocation&) = default;
};

}  // namespace orvim::persist::federation
