// Readers, writers and row hash of the attestation records.
#include "persist/federation/records/attestation.hpp"

#include <utility>

#include "base/codec.hpp"
#include "base/record.hpp"
#include "persist/federation/records/common.hpp"

namespace orvim::json {

using persist::federation::Attestation;
using persist::federation::EmitAttestationInput;
using persist::federation::LocalAttestationInput;
using persist::federation::SignedAttestation;

// Reads and writes attestation records as JSON and computes the hash of a stored row. Reading goes
// through the field tables here, which json::read_record looks up by type, while writing goes
// through each type's to_json_value, so a field must be added in both places to survive a round
// trip. The two input types carry what a caller supplies; from_local_input turns the local one
// into a full row. The row hash is taken from the same tree that is written out, after two fields
// are dropped when they hold their federation value.
template <>
struct RecordTraits<Attestation> {
  static constexpr std::string_view name = "Attestation";
  // A text without cohort_scope or tier reads as a federation row, so these two must stay
  // defaulted for rows written without them to remain readable. The other defaulted field,
  // subject_key_ids, has no value of its own named here.
  static constexpr auto fields = std::tuple{
      field::required("attestation_id", &Attestation::attestation_id),
      field::required("attesting_key_id", &Attestation::attesting_key_id),
      field::required("attested_key_id", &Attestation::attested_key_id),
      field::required("attestation_type", &Attestation::attestation_type),
      field::optional("weight", &Attestation::weight),
      field::required("asserted_at", &Attestation::asserted_at),
      field::optional("expires_at", &Attestation::expires_at),
      field::required("attestation_envelope", &Attestation::attestation_envelope),
      field::required("original_content_hash", &Attestation::original_content_hash),
      field::required("scrub_signature_classical", &Attestation::scrub_signature_classical),
      field::optional("scrub_signature_pqc", &Attestation::scrub_signature_pqc),
      field::required("scrub_key_id", &Attestation::scrub_key_id),
      field::required("scrub_timestamp", &Attestation::scrub_timestamp),
      field::optional("pqc_completed_at", &Attestation::pqc_completed_at),
      field::required("persist_row_hash", &Attestation::persist_row_hash),
      field::defaulted("subject_key_ids", &Attestation::subject_key_ids),
      field::optional("withdraws_admission_rule", &Attestation::withdraws_admission_rule),
      field::defaulted("cohort_scope", &Attestation::cohort_scope, [] { return std::string("federation"); }),
      field::defaulted("tier", &Attestation::tier, [] { return std::string("federation"); }),
      field::optional("promoted_at", &Attestation::promoted_at),
  };
};

// Only a wrapper: the record sits whole under the one key "attestation", and its fields are read
// by the table above. Each table must be declared before the read_record call that uses it, as the
// language requires of explicit specialisations.
template <>
struct RecordTraits<SignedAttestation> {
  static constexpr std::string_view name = "SignedAttestation";
  static constexpr auto fields = std::tuple{field::required("attestation", &SignedAttestation::attestation)};
};

// The attesting key is required here, while the attested key may be left out and is filled in by
// from_local_input. A missing cohort_scope reads as "self", not "federation" as in the other
// tables, so a local record that names no scope gets the narrow one.
template <>
struct RecordTraits<LocalAttestationInput> {
  static constexpr std::string_view name = "LocalAttestationInput";
  static constexpr auto fields = std::tuple{
      field::required("attesting_key_id", &LocalAttestationInput::attesting_key_id),
      field::optional("attested_key_id", &LocalAttestationInput::attested_key_id),
      field::required("attestation_type", &LocalAttestationInput::attestation_type),
      field::optional("weight", &LocalAttestationInput::weight),
      field::optional("expires_at", &LocalAttestationInput::expires_at),
      field::required("attestation_envelope", &LocalAttestationInput::attestation_envelope),
      field::defaulted("subject_key_ids", &LocalAttestationInput::subject_key_ids),
      field::defaulted("cohort_scope", &LocalAttestationInput::cohort_scope, [] { return std::string("self"); }),
  };
};

// No attesting key, time or signature appears among these fields, so whoever emits the attestation
// has to supply them. A missing cohort_scope means "federation" here, the opposite of the local
// input.
template <>
struct RecordTraits<EmitAttestationInput> {
  static constexpr std::string_view name = "EmitAttestationInput";
  static constexpr auto fields = std::tuple{
      field::optional("attested_key_id", &EmitAttestationInput::attested_key_id),
      field::required("attestation_type", &EmitAttestationInput::attestation_type),
      field::required("attestation_envelope", &EmitAttestationInput::attestation_envelope),
      field::optional("weight", &EmitAttestationInput::weight),
      field::optional("expires_at", &EmitAttestationInput::expires_at),
      field::defaulted("cohort_scope", &EmitAttestationInput::cohort_scope,
                       [] { return std::string("federation"); }),
      field::defaulted("subject_key_ids", &EmitAttestationInput::subject_key_ids),
  };
};

}  // namespace orvim::json

namespace orvim::persist::federation {

// The persist_row_hash in the text is taken as read and not compared with the contents; a caller
// that needs that check has to compare it with compute_persist_row_hash().
Result<Attestation, JsonError> Attestation::deserialize_json_edge(std::string_view text) {
  return json::read_record<Attestation>(text);
}

// Both the stored text and the row hash are built from this tree, so adding, renaming or removing
// a field here also changes what is hashed, and existing hashes may no longer match.
json::Value Attestation::to_json_value() const {
  return ObjectWriter()
      .put("attestation_id", attestation_id)
      .put("attesting_key_id", attesting_key_id)
      .put("attested_key_id", attested_key_id)
      .put("attestation_type", attestation_type)
      .put("weight", weight)
      .put("asserted_at", asserted_at)
      .put("expires_at", expires_at)
      .put_tree("attestation_envelope", attestation_envelope)
      .put("original_content_hash", original_content_hash)
      .put("scrub_signature_classical", scrub_signature_classical)
      .put("scrub_signature_pqc", scrub_signature_pqc)
      .put("scrub_key_id", scrub_key_id)
      .put("scrub_timestamp", scrub_timestamp)
      .put("pqc_completed_at", pqc_completed_at)
      .put("persist_row_hash", persist_row_hash)
      .put("subject_key_ids", subject_key_ids)
      .put("withdraws_admission_rule", withdraws_admission_rule)
      .put("cohort_scope", cohort_scope)
      .put("tier", tier)
      .put("promoted_at", promoted_at)
      .take();
}

// Writes cohort_scope and tier whatever they hold, so this text is not the exact input of the row
// hash, which may lack them.
std::string Attestation::write_json() const { return json::to_compact_string(to_json_value()); }

// Returns the hash without storing it in persist_row_hash; the caller assigns it, and should do so
// after the other fields are final, since they feed the tree.
std::string Attestation::compute_persist_row_hash() const {
  json::Value v = to_json_value();
  // Dropping the federation value makes a row that states it hash like one that never had the
  // field. Any other value stays in, so a row with tier "local" has its tier covered by the hash.
  // The test is on the value, not on whether the text read had the field.
  if (cohort_scope == kFederationScope) v.erase("cohort_scope");
  if (tier == kFederationScope) v.erase("tier");
  // The tree is a local copy, so the erasures above leave the record itself unchanged.
  return row_hash_of(std::move(v));
}

// Builds the row from copies of the input, with the id and time chosen by the caller. The
// signatures, original_content_hash and persist_row_hash are not set here and keep their initial
// values.
Attestation Attestation::from_local_input(const LocalAttestationInput& input, std::string id, UtcTime now) {
  Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = input.attesting_key_id;
  // With no attested key the attestation is about its own producer: attesting key "k" and no
  // attested key give a row with "k" in both fields.
  a.attested_key_id = input.attested_key_id.value_or(input.attesting_key_id);
  a.attestation_type = input.attestation_type;
  a.weight = input.weight;
  a.asserted_at = now;
  a.expires_at = input.expires_at;
  a.attestation_envelope = input.attestation_envelope;
  a.scrub_key_id = input.attesting_key_id;
  // The same instant as asserted_at, so the two times of a fresh local row agree exactly.
  a.scrub_timestamp = now;
  a.subject_key_ids = input.subject_key_ids;
  a.cohort_scope = input.cohort_scope;
  // Fixed here because the input has no tier field, so a submitted text cannot choose one. The
  // tier is independent of cohort_scope, which is copied from the input as it stands.
  a.tier = "local";
  return a;
}

Result<SignedAttestation, JsonError> SignedAttestation::deserialize_json_edge(std::string_view text) {
  return json::read_record<SignedAttestation>(text);
}

json::Value SignedAttestation::to_json_value() const {
  return ObjectWriter().put("attestation", attestation.to_json_value()).take();
}

std::string SignedAttestation::write_json() const { return json::to_compact_string(to_json_value()); }

Result<LocalAttestationInput, JsonError> LocalAttestationInput::deserialize_json(std::string_view text) {
  return json::read_record<LocalAttestationInput>(text);
}

// The result is either the whole list or one error, so a single unreadable element leaves the
// caller with no entries at all.
Result<std::vector<LocalAttestationInput>, JsonError> LocalAttestationInput::list_from_json(std::string_view text) {
  return json::read_record<std::vector<LocalAttestationInput>>(text);
}

json::Value LocalAttestationInput::to_json_value() const {
  return ObjectWriter()
      .put("attesting_key_id", attesting_key_id)
      .put("attested_key_id", attested_key_id)
      .put("attestation_type", attestation_type)
      .put("weight", weight)
      .put("expires_at", expires_at)
      .put_tree("attestation_envelope", attestation_envelope)
      .put("subject_key_ids", subject_key_ids)
      .put("cohort_scope", cohort_scope)
      .take();
}

std::string LocalAttestationInput::write_json() const { return json::to_compact_string(to_json_value()); }

// Sets only the type and the envelope. The scope is not assigned here but comes from the member's
// initial value in the struct, so changing that initial value changes what this builds.
EmitAttestationInput EmitAttestationInput::new_federation(std::string attestation_type, json::Value envelope) {
  EmitAttestationInput in;
  in.attestation_type = std::move(attestation_type);
  in.attestation_envelope = std::move(envelope);
  return in;
}

Result<EmitAttestationInput, JsonError> EmitAttestationInput::deserialize_json(std::string_view text) {
  return json::read_record<EmitAttestationInput>(text);
}

json::Value EmitAttestationInput::to_json_value() const {
  return ObjectWriter()
      .put("attested_key_id", attested_key_id)
      .put("attestation_type", attestation_type)
      .put_tree("attestation_envelope", attestation_envelope)
      .put("weight", weight)
      .put("expires_at", expires_at)
      .put("cohort_scope", cohort_scope)
      .put("subject_key_ids", subject_key_ids)
      .take();
}

std::string EmitAttestationInput::write_json() const { return json::to_compact_string(to_json_value()); }

// Builds the envelope {"evidence_refs": [digest in hex], "kind": "holds_bytes"}. The array type
// fixes the digest at 32 bytes, so no length check is needed, and at two hex digits per byte the
// single reference is 64 characters long.
json::Value build_holds_bytes_envelope(const std::array<std::uint8_t, 32>& digest) {
  json::Array refs;
  refs.push_back(json::Value::string(hex_encode(digest)));
  return ObjectWriter().put("evidence_refs", json::Value::array(std::move(refs))).put("kind", "holds_bytes").take();
}

}  // namespace orvim::persist::federation
