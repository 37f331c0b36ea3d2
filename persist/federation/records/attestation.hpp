// The attestation record, its signed wrapper, and the inputs from which the
// node builds its own attestations.
//
// Attestation, 20 fields; the array form gives the values in this order and
// may stop after `persist_row_hash` (#14):
//   #  key                         kind                     if absent
//   0  attestation_id              string                   required
//   1  attesting_key_id            string                   required
//   2  attested_key_id             string                   required
//   3  attestation_type            string                   required
//   4  weight                      optional number (f64)    none
//   5  asserted_at                 timestamp                required
//   6  expires_at                  optional timestamp       none
//   7  attestation_envelope        JSON value               required (null is a value)
//   8  original_content_hash       string                   required
//   9  scrub_signature_classical   string                   required
//  10  scrub_signature_pqc         optional string          none
//  11  scrub_key_id                string                   required
//  12  scrub_timestamp             timestamp                required
//  13  pqc_completed_at            optional timestamp       none
//  14  persist_row_hash            string                   required
//  15  subject_key_ids             list of strings          no list (null refused)
//  16  withdraws_admission_rule    optional u8              none
//  17  cohort_scope                string                   "federation" (null refused)
//  18  tier                        string                   "federation" (null refused)
//  19  promoted_at                 optional timestamp       none
//
// `subject_key_ids` keeps "no list" apart from an empty list.
//
// Written form: every field in this order, absent optional members left out.
// Row hash: that object without `persist_row_hash`, and also without
// `cohort_scope` and `tier` when either is "federation" (the value a reader
// gives when the key is absent), so records written before those fields
// existed keep their hashes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace orvim::persist::federation {

inline constexpr std::string_view kFederationScope = "federation";

// The input of a local-tier attestation write. JSON object (or array in this
// order); `attested_key_id` absent means the attester itself.
struct LocalAttestationInput {
  std::string attesting_key_id;
  std::optional<std::string> attested_key_id;
  std::string attestation_type;
  std::optional<double> weight;
  std::optional<UtcTime> expires_at;
  json::Value attestation_envelope;
  std::vector<std::string> subject_key_ids;  // empty when absent
  std::string cohort_scope = "self";         // "self" when absent

  static Result<LocalAttestationInput, json::JsonError> deserialize_json(std::string_view text);
  // A batch: one JSON array of inputs, read in one pass so that an error's
  // line and column point into `text` itself.
  static Result<std::vector<LocalAttestationInput>, json::JsonError> list_from_json(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const LocalAttestationInput&, const LocalAttestationInput&) = default;
};

// The input of a federation attestation the node emits under its own key.
struct EmitAttestationInput {
  std::optional<std::string> attested_key_id;
  std::string attestation_type;
  json::Value attestation_envelope;
  std::optional<double> weight;
  std::optional<UtcTime> expires_at;
  std::string cohort_scope = std::string(kFederationScope);  // "federation" when absent
  std::vector<std::string> subject_key_ids;                   // empty when absent

  // Type and envelope given; cohort "federation", nothing else set.
  static EmitAttestationInput new_federation(std::string attestation_type, json::Value envelope);
  static Result<EmitAttestationInput, json::JsonError> deserialize_json(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const EmitAttestationInput&, const EmitAttestationInput&) = default;
};

struct Attestation {
  std::string attestation_id;
  std::string attesting_key_id;
  std::string attested_key_id;
  std::string attestation_type;
  std::optional<double> weight;
  UtcTime asserted_at;
  std::optional<UtcTime> expires_at;
  json::Value attestation_envelope;
  std::string original_content_hash;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  UtcTime scrub_timestamp;
  std::optional<UtcTime> pqc_completed_at;
  std::string persist_row_hash;
  std::optional<std::vector<std::string>> subject_key_ids;
  std::optional<std::uint8_t> withdraws_admission_rule;
  std::string cohort_scope = std::string(kFederationScope);
  std::string tier = std::string(kFederationScope);
  std::optional<UtcTime> promoted_at;

  static Result<Attestation, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  std::string compute_persist_row_hash() const;

  // The local-tier record built from a local input: tier "local", the given
  // id and instant (as `asserted_at` and `scrub_timestamp`), the attester as
  // `scrub_key_id` and, when the input names none, as `attested_key_id`;
  // empty content hash, classical signature and row hash; nothing post-quantum,
  // no admission-rule withdrawal, no promotion.
  static Attestation from_local_input(const LocalAttestationInput& input, std::string attestation_id, UtcTime now);

  friend bool operator==(const Attestation&, const Attestation&) = default;
};

struct SignedAttestation {
  Attestation attestation;

  static Result<SignedAttestation, json::JsonError> deserialize_json_edge(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const SignedAttestation&, const SignedAttestation&) = default;
};

// The envelope of a "holds these bytes" attestation:
// {"evidence_refs":["<64 lower-case hex digits>"],"kind":"holds_bytes"}.
json::Value build_holds_bytes_envelope(const std::array<std::uint8_t, 32>& digest);

}  // namespace orvim::persist::federation
