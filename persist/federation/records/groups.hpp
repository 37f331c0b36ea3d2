// Families and communities (named groups of identities with a roster),
// their roster entries, the membership revocations that remove one identity
// from a roster, and their signed wrappers.
//
// Family, 7 fields; the array form must hold all seven:
//   0 family_key_id  1 family_name (strings)           required
//   2 members (list of FamilyMember, roster order)     required
//   3 founded_at (timestamp)  4 consensus_protocol     required
//   5 consensus_protocol_entrenched (boolean)          false (null refused)
//   6 persist_row_hash                                 required
//
// Community, 7 fields; the array form must hold all seven:
//   0 community_key_id  1 community_name               required
//   2 members (list of CommunityMember)                required
//   3 founded_at  4 consensus_protocol                 required
//   5 policy_blob (optional JSON value; null is none)  none
//   6 persist_row_hash                                 required
//
// FamilyMember / CommunityMember / RosterMember: 0 key_id, 1 joined_at
// (required), 2 role (optional string): an array of two is complete.
//
// FamilyMembershipRevocation / CommunityMembershipRevocation, 7 fields:
//   0 family_key_id | community_key_id  1 removed_identity_key_id  required
//   2 removed_at  3 effective_at (timestamps)                       required
//   4 reason (optional string)                                      none
//   5 witness_set (list of strings)                                 empty list
//   6 persist_row_hash                                              required
//
// Wrappers: SignedFamily {family}, SignedFamilyMembershipRevocation
// {family_membership_revocation}, SignedCommunity {community},
// SignedCommunityMembershipRevocation {community_membership_revocation}.
//
// Written form: declaration order; a member's `role` and a community's
// `policy_blob` left out when absent. Row hash: that object without
// `persist_row_hash` (a stored version number is no field and never hashed).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace orvim::persist::federation {

// A roster entry as the host sends and receives it.
struct RosterMember {
  std::string key_id;
  UtcTime joined_at;
  std::optional<std::string> role;

  static Result<RosterMember, json::JsonError> deserialize_json(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const RosterMember&, const RosterMember&) = default;
};

struct FamilyMember {
  std::string key_id;
  UtcTime joined_at;
  std::optional<std::string> role;

  static Result<FamilyMember, json::JsonError> deserialize_json_edge(std::string_view text);
  // A whole roster: one JSON array of members (the stored `members` text).
  static Result<std::vector<FamilyMember>, json::JsonError> list_from_json(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const FamilyMember&, const FamilyMember&) = default;
};

struct CommunityMember {
  std::string key_id;
  UtcTime joined_at;
  std::optional<std::string> role;

  static Result<CommunityMember, json::JsonError> deserialize_json_edge(std::string_view text);
  // A whole roster: one JSON array of members (the stored `members` text).
  static Result<std::vector<CommunityMember>, json::JsonError> list_from_json(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const CommunityMember&, const CommunityMember&) = default;
};

struct Family {
  std::string family_key_id;
  std::string family_name;
  std::vector<FamilyMember> members;
  UtcTime founded_at;
  std::string consensus_protocol;
  bool consensus_protocol_entrenched = false;
  std::string persist_row_hash;

  static Result<Family, json::JsonError> deserialize_json_edge(std::string_view text);
  // The same rules over an already parsed tree (object or array form);
  // messages carry no position.
  static Result<Family, json::JsonError> from_json_value(const json::Value& v);
  json::Value to_json_value() const;
  std::string write_json() const;
  std::string compute_persist_row_hash() const;
  friend bool operator==(const Family&, const Family&) = default;
};

struct Community {
  std::string community_key_id;
  std::string community_name;
  std::vector<CommunityMember> members;
  UtcTime founded_at;
  std::string consensus_protocol;
  std::optional<json::Value> policy_blob;
  std::string persist_row_hash;

  static Result<Community, json::JsonError> deserialize_json_edge(std::string_view text);
  static Result<Community, json::JsonError> from_json_value(const json::Value& v);
  json::Value to_json_value() const;
  std::string write_json() const;
  std::string compute_persist_row_hash() const;
  friend bool operator==(const Community&, const Community&) = default;
};

struct FamilyMembershipRevocation {
  std::string family_key_id;
  std::string removed_identity_key_id;
  UtcTime removed_at;
  UtcTime effective_at;
  std::optional<std::string> reason;
  std::vector<std::string> witness_set;
  std::string persist_row_hash;

  static Result<FamilyMembershipRevocation, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  std::string compute_persist_row_hash() const;
  friend bool operator==(const FamilyMembershipRevocation&, const FamilyMembershipRevocation&) = default;
};

struct CommunityMembershipRevocation {
  std::string community_key_id;
  std::string removed_identity_key_id;
  UtcTime removed_at;
  UtcTime effective_at;
  std::optional<std::string> reason;
  std::vector<std::string> witness_set;
  std::string persist_row_hash;

  static Result<CommunityMembershipRevocation, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  std::string compute_persist_row_hash() const;
  friend bool operator==(const CommunityMembershipRevocation&, const CommunityMembershipRevocation&) = default;
};

struct SignedFamily {
  Family family;
  static Result<SignedFamily, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const SignedFamily&, const SignedFamily&) = default;
};

struct SignedCommunity {
  Community community;
  static Result<SignedCommunity, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const SignedCommunity&, const SignedCommunity&) = default;
};

struct SignedFamilyMembershipRevocation {
  FamilyMembershipRevocation family_membership_revocation;
  static Result<SignedFamilyMembershipRevocation, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const SignedFamilyMembershipRevocation&, const SignedFamilyMembershipRevocation&) = default;
};

struct SignedCommunityMembershipRevocation {
  CommunityMembershipRevocation community_membership_revocation;
  static Result<SignedCommunityMembershipRevocation, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const SignedCommunityMembershipRevocation&,
                         const SignedCommunityMembershipRevocation&) = default;
};

// Compact JSON arrays of records, in the given order.
std::string families_to_json(std::span<const Family> families);
std::string communities_to_json(std::span<const Community> communities);

}  // namespace orvim::persist::federation
