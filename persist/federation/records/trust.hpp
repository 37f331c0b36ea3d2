// Trust grants on federation keys, the stored trust columns of a key, and
// the filter of trusted-key listings.
//
// TrustGrant (host input, read strictly; array form in this order):
//   0 key (string)  1 trust_type  2 trust_relationship     required
//   3 trusted_by (string)                                  required
//   4 trust_domains (list of strings)                      none (null is none)
//   5 expires_at (timestamp)                               none
// trust_type is one of "temporary", "partnered", "anonymous";
// trust_relationship one of "direct", "registry"; another word is refused
// with "unknown variant `{}`, expected one of ...".
//
// TrustRow (result): written as {key, trust_type, trust_relationship,
// trust_domains?, trusted_by, trusted_at, expires_at?}; the stored key id is
// written under the member name `key`.
//
// TrustFilter: trust_type, trust_relationship, domain (texts, null or
// absent), include_expired (boolean, false when absent).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace orvim::persist::federation {

enum class TrustType : std::uint8_t { Temporary, Partnered, Anonymous };
enum class TrustRelationship : std::uint8_t { Direct, Registry };

// "temporary" / "partnered" / "anonymous"; "direct" / "registry".
std::string_view to_string(TrustType t);
std::string_view to_string(TrustRelationship r);
std::optional<TrustType> trust_type_from_name(std::string_view name);
std::optional<TrustRelationship> trust_relationship_from_name(std::string_view name);

struct TrustGrant {
  std::string key;
  TrustType trust_type = TrustType::Temporary;
  TrustRelationship trust_relationship = TrustRelationship::Direct;
  std::string trusted_by;
  std::optional<std::vector<std::string>> trust_domains;
  std::optional<UtcTime> expires_at;

  static Result<TrustGrant, json::JsonError> deserialize_json(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const TrustGrant&, const TrustGrant&) = default;
};

struct TrustRow {
  std::string key_id;
  TrustType trust_type = TrustType::Temporary;
  TrustRelationship trust_relationship = TrustRelationship::Direct;
  std::optional<std::vector<std::string>> trust_domains;
  std::string trusted_by;
  UtcTime trusted_at;
  std::optional<UtcTime> expires_at;

  // Reads the written form ({"key": ...}).
  static Result<TrustRow, json::JsonError> deserialize_json(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const TrustRow&, const TrustRow&) = default;
};

struct TrustFilter {
  std::optional<std::string> trust_type;
  std::optional<std::string> trust_relationship;
  std::optional<std::string> domain;
  bool include_expired = false;

  static Result<TrustFilter, json::JsonError> deserialize_json(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const TrustFilter&, const TrustFilter&) = default;
};

}  // namespace orvim::persist::federation
