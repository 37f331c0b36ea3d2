// Filters and keyset cursors of the federation listings, read from the JSON
// texts the host passes, and written for the pages handed back.
//
// Filters (objects; every field optional, null is none, unknown keys
// skipped; an empty object selects everything):
//   AttestationFilter     subject_key_id, valid_at (timestamp), attestation_type,
//                         pqc_completed (bool), attested_key_id,
//                         dimension_prefixes (list of text), attesting_key_id,
//                         confidence_floor (number)
//   RevocationFilter      revoked_key_id, revoking_key_id, pqc_completed (bool)
//   FederationKeyFilter   agent_id_hash, revoked (bool), cohort_scope,
//                         algorithm, pqc_completed (bool)
//   FederationDirectoryFilter  granter_key?, grantee_key?, purpose?,
//                         include_revoked (bool, required)
//
// Cursors, members in the order written (and read in the array form):
//   FederationKeyCursor   version, last_valid_from, last_key_id
//   AttestationCursor     version, last_asserted_at, last_attestation_id
//   RevocationCursor      version, last_revoked_at, last_revocation_id
// Every member is required; the only version the listings accept is "v1",
// which the listing checks (the reader takes any text).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace orvim::persist::federation {

inline constexpr std::string_view kCursorVersionV1 = "v1";

struct AttestationFilter {
  std::optional<std::string> subject_key_id;
  std::optional<UtcTime> valid_at;
  std::optional<std::string> attestation_type;
  std::optional<bool> pqc_completed;
  std::optional<std::string> attested_key_id;
  std::optional<std::vector<std::string>> dimension_prefixes;
  std::optional<std::string> attesting_key_id;
  std::optional<double> confidence_floor;

  static Result<AttestationFilter, json::JsonError> deserialize_json(std::string_view text);
  friend bool operator==(const AttestationFilter&, const AttestationFilter&) = default;
};

struct RevocationFilter {
  std::optional<std::string> revoked_key_id;
  std::optional<std::string> revoking_key_id;
  std::optional<bool> pqc_completed;

  static Result<RevocationFilter, json::JsonError> deserialize_json(std::string_view text);
  friend bool operator==(const RevocationFilter&, const RevocationFilter&) = default;
};

struct FederationKeyFilter {
  std::optional<std::string> agent_id_hash;
  std::optional<bool> revoked;
  std::optional<std::string> cohort_scope;
  std::optional<std::string> algorithm;
  std::optional<bool> pqc_completed;

  static Result<FederationKeyFilter, json::JsonError> deserialize_json(std::string_view text);
  friend bool operator==(const FederationKeyFilter&, const FederationKeyFilter&) = default;
};

struct FederationDirectoryFilter {
  std::optional<std::string> granter_key;
  std::optional<std::string> grantee_key;
  std::optional<std::string> purpose;
  bool include_revoked = false;

  static Result<FederationDirectoryFilter, json::JsonError> deserialize_json(std::string_view text);
  friend bool operator==(const FederationDirectoryFilter&, const FederationDirectoryFilter&) = default;
};

struct FederationKeyCursor {
  std::string version;
  UtcTime last_valid_from;
  std::string last_key_id;

  static Result<FederationKeyCursor, json::JsonError> deserialize_json(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const FederationKeyCursor&, const FederationKeyCursor&) = default;
};

struct AttestationCursor {
  std::string version;
  UtcTime last_asserted_at;
  std::string last_attestation_id;

  static Result<AttestationCursor, json::JsonError> deserialize_json(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const AttestationCursor&, const AttestationCursor&) = default;
};

struct RevocationCursor {
  std::string version;
  UtcTime last_revoked_at;
  std::string last_revocation_id;

  static Result<RevocationCursor, json::JsonError> deserialize_json(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const RevocationCursor&, const RevocationCursor&) = default;
};

}  // namespace orvim::persist::federation
