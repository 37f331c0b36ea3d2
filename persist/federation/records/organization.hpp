// Organisation, org-membership and partner records with their wrappers.
//
// Organization, 15 fields (array form accepted from 12 elements on):
//   0 attestation_id  1 org_id  2 name  3 org_type            strings, required
//   4 parent_org_id  5 partner_id                              optional strings
//   6 status (string)  7 asserted_at (timestamp)               required
//   8 valid_until                                              optional timestamp
//   9 attesting_key_id (string)  10 signed_envelope (JSON)     required
//  11 ed25519_signature_base64 (string)                        required
//  12 mldsa65_signature_base64                                 optional string
//  13 withdrawn_at                                             optional timestamp
//  14 persist_row_hash (string)                                empty text when absent
//
// OrgMembership, 13 fields (array form accepted from 10 elements on):
//   0 attestation_id  1 user_id  2 org_id  3 role  4 status    strings, required
//   5 asserted_at (timestamp)                                  required
//   6 valid_until                                              optional timestamp
//   7 attesting_key_id  8 signed_envelope (JSON)               required
//   9 ed25519_signature_base64                                 required
//  10 mldsa65_signature_base64                                 optional string
//  11 withdrawn_at                                             optional timestamp
//  12 persist_row_hash                                         empty text when absent
//
// PartnerRecord, 17 fields (array form accepted from 15 elements on):
//   0 attestation_id 1 license_id 2 partner_id 3 org_id 4 license_type
//   5 max_autonomy_tier (strings)  6 requires_supervisor (boolean)
//   7 deployment_limit  8 offline_grace_hours (u32)  9 status (string)
//  10 revision (u64)  11 issued_at 12 expires_at 13 asserted_at (timestamps)
//  14 signed_envelope (JSON)                                   all required
//  15 withdrawn_at                                             optional timestamp
//  16 persist_row_hash                                         empty text when absent
//
// Wrappers: SignedOrganization {organization}, SignedOrgMembership
// {org_membership}, SignedPartnerRecord {partner_record, steward_signatures
// (list of ThresholdSignature, possibly empty, order and repeats kept),
// threshold (usize)}, every key required.
//
// Written form: declaration order, absent optional members left out. Row
// hash: that object without `persist_row_hash`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "orvim-verify-core/threshold.hpp"

namespace orvim::persist::federation {

struct Organization {
  std::string attestation_id;
  std::string org_id;
  std::string name;
  std::string org_type;
  std::optional<std::string> parent_org_id;
  std::optional<std::string> partner_id;
  std::string status;
  UtcTime asserted_at;
  std::optional<UtcTime> valid_until;
  std::string attesting_key_id;
  json::Value signed_envelope;
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
  std::optional<UtcTime> withdrawn_at;
  std::string persist_row_hash;

  static Result<Organization, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  std::string compute_persist_row_hash() const;
  friend bool operator==(const Organization&, const Organization&) = default;
};

struct SignedOrganization {
  Organization organization;

  static Result<SignedOrganization, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const SignedOrganization&, const SignedOrganization&) = default;
};

struct OrgMembership {
  std::string attestation_id;
  std::string user_id;
  std::string org_id;
  std::string role;
  std::string status;
  UtcTime asserted_at;
  std::optional<UtcTime> valid_until;
  std::string attesting_key_id;
  json::Value signed_envelope;
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
  std::optional<UtcTime> withdrawn_at;
  std::string persist_row_hash;

  static Result<OrgMembership, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  std::string compute_persist_row_hash() const;
  friend bool operator==(const OrgMembership&, const OrgMembership&) = default;
};

struct SignedOrgMembership {
  OrgMembership org_membership;

  static Result<SignedOrgMembership, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const SignedOrgMembership&, const SignedOrgMembership&) = default;
};

struct PartnerRecord {
  std::string attestation_id;
  std::string license_id;
  std::string partner_id;
  std::string org_id;
  std::string license_type;
  std::string max_autonomy_tier;
  bool requires_supervisor = false;
  std::uint32_t deployment_limit = 0;
  std::uint32_t offline_grace_hours = 0;
  std::string status;
  std::uint64_t revision = 0;
  UtcTime issued_at;
  UtcTime expires_at;
  UtcTime asserted_at;
  json::Value signed_envelope;
  std::optional<UtcTime> withdrawn_at;
  std::string persist_row_hash;

  static Result<PartnerRecord, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  std::string compute_persist_row_hash() const;
  friend bool operator==(const PartnerRecord&, const PartnerRecord&) = default;
};

struct SignedPartnerRecord {
  PartnerRecord partner_record;
  std::vector<verify::ThresholdSignature> steward_signatures;
  std::uint64_t threshold = 0;  // an unsigned machine word on the wire ("usize")

  static Result<SignedPartnerRecord, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const SignedPartnerRecord&, const SignedPartnerRecord&) = default;
};

// Reads one steward signature (object or array form) as the partner wrapper
// does; exposed for callers that receive signatures on their own.
Result<verify::ThresholdSignature, json::JsonError> read_steward_signature(std::string_view text);

}  // namespace orvim::persist::federation
