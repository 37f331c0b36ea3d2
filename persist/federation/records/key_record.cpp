// Reader, writer and row hash of KeyRecord and SignedKeyRecord.
#include "persist/federation/records/key_record.hpp"

#include "base/record.hpp"
#include "persist/federation/records/common.hpp"

namespace orvim::json {

using persist::federation::KeyRecord;
using persist::federation::SignedKeyRecord;

template <>
struct RecordTraits<KeyRecord> {
  static constexpr std::string_view name = "KeyRecord";
  static constexpr auto fields = std::tuple{
      field::required("key_id", &KeyRecord::key_id),
      field::required("pubkey_ed25519_base64", &KeyRecord::pubkey_ed25519_base64),
      field::optional("pubkey_ml_dsa_65_base64", &KeyRecord::pubkey_ml_dsa_65_base64),
      field::required("algorithm", &KeyRecord::algorithm),
      field::required("identity_type", &KeyRecord::identity_type),
      field::required("identity_ref", &KeyRecord::identity_ref),
      field::required("valid_from", &KeyRecord::valid_from),
      field::optional("valid_until", &KeyRecord::valid_until),
      field::required("registration_envelope", &KeyRecord::registration_envelope),
      field::required("original_content_hash", &KeyRecord::original_content_hash),
      field::required("scrub_signature_classical", &KeyRecord::scrub_signature_classical),
      field::optional("scrub_signature_pqc", &KeyRecord::scrub_signature_pqc),
      field::required("scrub_key_id", &KeyRecord::scrub_key_id),
      field::required("scrub_timestamp", &KeyRecord::scrub_timestamp),
      field::optional("pqc_completed_at", &KeyRecord::pqc_completed_at),
      field::required("persist_row_hash", &KeyRecord::persist_row_hash),
      field::defaulted("roles", &KeyRecord::roles),
      field::optional("attestation_evidence", &KeyRecord::attestation_evidence),
  };
};

template <>
struct RecordTraits<SignedKeyRecord> {
  static constexpr std::string_view name = "SignedKeyRecord";
  static constexpr auto fields = std::tuple{field::required("record", &SignedKeyRecord::record)};
};

}  // namespace orvim::json

namespace orvim::persist::federation {

Result<KeyRecord, JsonError> KeyRecord::deserialize_json_edge(std::string_view text) {
  return json::read_record<KeyRecord>(text);
}

json::Value KeyRecord::to_json_value() const {
  return ObjectWriter()
      .put("key_id", key_id)
      .put("pubkey_ed25519_base64", pubkey_ed25519_base64)
      .put("pubkey_ml_dsa_65_base64", pubkey_ml_dsa_65_base64)
      .put("algorithm", algorithm)
      .put("identity_type", identity_type)
      .put("identity_ref", identity_ref)
      .put("valid_from", valid_from)
      .put("valid_until", valid_until)
      .put("registration_envelope", registration_envelope)
      .put("original_content_hash", original_content_hash)
      .put("scrub_signature_classical", scrub_signature_classical)
      .put("scrub_signature_pqc", scrub_signature_pqc)
      .put("scrub_key_id", scrub_key_id)
      .put("scrub_timestamp", scrub_timestamp)
      .put("pqc_completed_at", pqc_completed_at)
      .put("persist_row_hash", persist_row_hash)
      .put("roles", roles)
      .put("attestation_evidence", attestation_evidence)
      .take();
}

std::string KeyRecord::write_json() const { return json::to_compact_string(to_json_value()); }

std::string KeyRecord::compute_persist_row_hash() const { return row_hash_of(to_json_value()); }

Result<SignedKeyRecord, JsonError> SignedKeyRecord::deserialize_json_edge(std::string_view text) {
  return json::read_record<SignedKeyRecord>(text);
}

json::Value SignedKeyRecord::to_json_value() const { return ObjectWriter().put("record", record.to_json_value()).take(); }

std::string SignedKeyRecord::write_json() const { return json::to_compact_string(to_json_value()); }

}  // namespace orvim::persist::federation
