// The federation key record (a key's registration) and its signed wrapper.
//
// KeyRecord, 18 fields; the array form gives the values in this order:
//   #  key                        kind                 if absent
//   0  key_id                     string               required
//   1  pubkey_ed25519_base64      string               required
//   2  pubkey_ml_dsa_65_base64    optional string      none
//   3  algorithm                  string               required
//   4  identity_type              string               required
//   5  identity_ref               string               required
//   6  valid_from                 timestamp            required
//   7  valid_until                optional timestamp   none
//   8  registration_envelope      JSON value           required (null is a value)
//   9  original_content_hash      string               required
//  10  scrub_signature_classical  string               required
//  11  scrub_signature_pqc        optional string      none
//  12  scrub_key_id               string               required
//  13  scrub_timestamp            timestamp            required
//  14  pqc_completed_at           optional timestamp   none
//  15  persist_row_hash           string               required
//  16  roles                      list of strings      empty list (null refused)
//  17  attestation_evidence       optional JSON value  none (null gives none)
//
// SignedKeyRecord: one required key `record`.
//
// Written form: members in this order, absent optional members left out,
// `roles` always written. The row hash covers that object without
// `persist_row_hash`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace orvim::persist::federation {

struct KeyRecord {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> pubkey_ml_dsa_65_base64;
  std::string algorithm;
  std::string identity_type;
  std::string identity_ref;
  UtcTime valid_from;
  std::optional<UtcTime> valid_until;
  json::Value registration_envelope;
  std::string original_content_hash;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  UtcTime scrub_timestamp;
  std::optional<UtcTime> pqc_completed_at;
  std::string persist_row_hash;
  std::vector<std::string> roles;
  std::optional<json::Value> attestation_evidence;

  // Reads one whole JSON text holding a KeyRecord (object or array form).
  static Result<KeyRecord, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  // Never fails: every field has a JSON form.
  std::string compute_persist_row_hash() const;

  friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};

struct SignedKeyRecord {
  KeyRecord record;

  static Result<SignedKeyRecord, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;

  friend bool operator==(const SignedKeyRecord&, const SignedKeyRecord&) = default;
};

}  // namespace orvim::persist::federation
