// Host-facing cohort records: references to the groups a key belongs to, the
// version chain of a group, a roster revocation request and a ballot.
//
// GroupRef, written {cohort ("self" | "family" | "community"), group_key_id,
// name?, consensus_protocol?, founded_at?}, absent members left out; built
// from a Family or a Community.
// GroupVersion, written {cohort, group_key_id, version (u32), snapshot
// (the group record's JSON form at that version), authorization?,
// superseded_at?, is_current}.
// RevokeSpec (read): {effective_at (timestamp), reason?, witness_set?}.
// WireBallot (read): {quorum_weight (u8), canonical_bytes_hash (text),
// signed_timestamp (timestamp)}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "persist/federation/records/groups.hpp"

namespace orvim::persist::federation {

struct GroupRef {
  std::string cohort;
  std::string group_key_id;
  std::optional<std::string> name;
  std::optional<std::string> consensus_protocol;
  std::optional<UtcTime> founded_at;

  static GroupRef from_family(const Family& f);
  static GroupRef from_community(const Community& c);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const GroupRef&, const GroupRef&) = default;
};

struct GroupVersion {
  std::string cohort;  // "family" or "community"
  std::string group_key_id;
  std::uint32_t version = 0;
  json::Value snapshot;
  std::optional<json::Value> authorization;
  std::optional<UtcTime> superseded_at;
  bool is_current = false;

  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const GroupVersion&, const GroupVersion&) = default;
};

struct RevokeSpec {
  UtcTime effective_at;
  std::optional<std::string> reason;
  std::optional<std::vector<std::string>> witness_set;

  static Result<RevokeSpec, json::JsonError> deserialize_json(std::string_view text);
  friend bool operator==(const RevokeSpec&, const RevokeSpec&) = default;
};

struct WireBallot {
  std::uint8_t quorum_weight = 0;
  std::string canonical_bytes_hash;
  UtcTime signed_timestamp;

  static Result<WireBallot, json::JsonError> deserialize_json(std::string_view text);
  friend bool operator==(const WireBallot&, const WireBallot&) = default;
};

}  // namespace orvim::persist::federation
