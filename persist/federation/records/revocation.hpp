// The key-revocation record and its signed wrapper.
//
// Revocation, 15 fields; the array form must hold all of them (the last is
// required), with null for none at optional positions:
//   #  key                         kind                 if absent
//   0  revocation_id               string               required
//   1  revoked_key_id              string               required
//   2  revoking_key_id             string               required
//   3  reason                      optional string      none
//   4  revoked_at                  timestamp            required
//   5  effective_at                timestamp            required
//   6  revocation_envelope         JSON value           required (null is a value)
//   7  original_content_hash       string               required
//   8  scrub_signature_classical   string               required
//   9  scrub_signature_pqc         optional string      none
//  10  scrub_key_id                string               required
//  11  scrub_timestamp             timestamp            required
//  12  pqc_completed_at            optional timestamp   none
//  13  observed_region             string               "us" (null refused)
//  14  persist_row_hash            string               required
//
// SignedRevocation: one required key `revocation`.
//
// Written form: every field in this order, absent optional members left out.
// Row hash: that object without `persist_row_hash`, and without
// `observed_region` when it is "us" (its value when absent).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace orvim::persist::federation {

inline constexpr std::string_view kDefaultObservedRegion = "us";

struct Revocation {
  std::string revocation_id;
  std::string revoked_key_id;
  std::string revoking_key_id;
  std::optional<std::string> reason;
  UtcTime revoked_at;
  UtcTime effective_at;
  json::Value revocation_envelope;
  std::string original_content_hash;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  UtcTime scrub_timestamp;
  std::optional<UtcTime> pqc_completed_at;
  std::string observed_region = std::string(kDefaultObservedRegion);
  std::string persist_row_hash;

  static Result<Revocation, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  std::string compute_persist_row_hash() const;
  friend bool operator==(const Revocation&, const Revocation&) = default;
};

struct SignedRevocation {
  Revocation revocation;

  static Result<SignedRevocation, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const SignedRevocation&, const SignedRevocation&) = default;
};

}  // namespace orvim::persist::federation
