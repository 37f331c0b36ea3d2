// Reader, writer and row hash of LocationProof and SignedLocationProof.
#include "persist/federation/records/location_proof.hpp"

#include "base/record.hpp"
#include "persist/federation/records/common.hpp"

namespace orvim::json {

using persist::federation::LocationProof;
using persist::federation::SignedLocationProof;

// Maps location proofs to and from JSON text. The RecordTraits field tables drive
// json::read_record, which the two deserialize_json_edge methods call, while writing goes through
// to_json_value, whose chain spells the same keys a second time. write_json and
// compute_persist_row_hash both start from that tree, so a field added or renamed has to change in
// the table and in the chain together.
template <>
struct RecordTraits<LocationProof> {
  static constexpr std::string_view name = "LocationProof";
  // Table order is also the array layout. The last entry, index 7, is required, so an array cannot
  // stop early and needs all 8 elements.
  static constexpr auto fields = std::tuple{
      field::required("subject_key_id", &LocationProof::subject_key_id),
      field::required("cell_id", &LocationProof::cell_id),
      field::required("cell_resolution", &LocationProof::cell_resolution),
      field::required("asserted_at", &LocationProof::asserted_at),
      field::optional("valid_until", &LocationProof::valid_until),
      field::optional("attestation_evidence", &LocationProof::attestation_evidence),
      field::optional("withdrawn_at", &LocationProof::withdrawn_at),
      field::required("persist_row_hash", &LocationProof::persist_row_hash),
  };
};

template <>
struct RecordTraits<SignedLocationProof> {
  static constexpr std::string_view name = "SignedLocationProof";
  static constexpr auto fields = std::tuple{field::required("location_proof", &SignedLocationProof::location_proof)};
};

}  // namespace orvim::json

namespace orvim::persist::federation {

Result<LocationProof, JsonError> LocationProof::deserialize_json_edge(std::string_view text) {
  return json::read_record<LocationProof>(text);
}

json::Value LocationProof::to_json_value() const {
  return ObjectWriter()
      .put("subject_key_id", subject_key_id)
      .put("cell_id", cell_id)
      .put("cell_resolution", cell_resolution)
      .put("asserted_at", asserted_at)
      .put("valid_until", valid_until)
      .put("attestation_evidence", attestation_evidence)
      .put("withdrawn_at", withdrawn_at)
      .put("persist_row_hash", persist_row_hash)
      .take();
}

std::string LocationProof::write_json() const { return json::to_compact_string(to_json_value()); }

// Returns the hash without storing it. After changing a member, the caller has to assign the
// result to persist_row_hash itself.
std::string LocationProof::compute_persist_row_hash() const { return row_hash_of(to_json_value()); }

Result<SignedLocationProof, JsonError> SignedLocationProof::deserialize_json_edge(std::string_view text) {
  return json::read_record<SignedLocationProof>(text);
}

// The nested proof is written whole, including its own persist_row_hash, because the reader
// requires that key.
json::Value SignedLocationProof::to_json_value() const {
  return ObjectWriter().put("location_proof", location_proof.to_json_value()).take();
}

std::string SignedLocationProof::write_json() const { return json::to_compact_string(to_json_value()); }

}  // namespace orvim::persist::federation
