// JSON form of signed tree heads and their witness records.
#include <tuple>

#include "base/record.hpp"
#include "base/time.hpp"
#include "orvim-crypto/hybrid_signature_json.hpp"
#include "orvim-crypto/json_bytes.hpp"
#include "orvim-verify-core/signed_tree_head.hpp"

namespace orvim::json {

// Ties each JSON key to the member it fills, for use by read_record. The order of entries matters
// as well as the names, because a record may also arrive as a plain array of values, so reordering
// them would change which value lands in which member.
template <>
struct RecordTraits<verify::WitnessConsistencyProof> {
  static constexpr std::string_view name = "WitnessConsistencyProof";
  static constexpr auto fields = std::tuple{
      field::required("prior_tree_size", &verify::WitnessConsistencyProof::prior_tree_size),
      field::required("prior_root_hash", &verify::WitnessConsistencyProof::prior_root_hash),
      field::required("consistency_path", &verify::WitnessConsistencyProof::consistency_path),
  };
};

// The consistency_proof member is itself a record, so its own traits are specialized above. A
// specialization has to be declared before anything instantiates the template for that type.
template <>
struct RecordTraits<verify::WitnessSignature> {
  static constexpr std::string_view name = "WitnessSignature";
  static constexpr auto fields = std::tuple{
      field::required("witness_id", &verify::WitnessSignature::witness_id),
      field::required("signature", &verify::WitnessSignature::signature),
      field::required("consistency_proof", &verify::WitnessSignature::consistency_proof),
  };
};

// All fields but the last are required. The witness list is defaulted, so a head without that key
// reads as one with no witnesses.
template <>
struct RecordTraits<verify::SignedTreeHead> {
  static constexpr std::string_view name = "SignedTreeHead";
  static constexpr auto fields = std::tuple{
      field::required("log_id", &verify::SignedTreeHead::log_id),
      field::required("tree_size", &verify::SignedTreeHead::tree_size),
      field::required("root_hash", &verify::SignedTreeHead::root_hash),
      field::required("timestamp", &verify::SignedTreeHead::timestamp),
      field::required("signature", &verify::SignedTreeHead::signature),
      field::defaulted("witness_signatures", &verify::SignedTreeHead::witness_signatures),
  };
};

}  // namespace orvim::json

namespace orvim::verify {

// The readers in this group hold no parsing rules of their own. What they accept follows from the
// traits above, so a change to a field table changes the reader too.
Result<SignedTreeHead, json::JsonError> signed_tree_head_from_json(std::string_view text) {
  return json::read_record<SignedTreeHead>(text);
}
Result<WitnessSignature, json::JsonError> witness_signature_from_json(std::string_view text) {
  return json::read_record<WitnessSignature>(text);
}
Result<WitnessConsistencyProof, json::JsonError> witness_consistency_proof_from_json(std::string_view text) {
  return json::read_record<WitnessConsistencyProof>(text);
}
// Reads the whole array in one call instead of splitting it and parsing each element, which would
// give error positions relative to a fragment.
Result<std::vector<WitnessSignature>, json::JsonError> witness_signatures_from_json(std::string_view text) {
  return json::read_record<std::vector<WitnessSignature>>(text);
}

// Builds the tree by hand from the inside out: path, proof, witness, then head. The field tables
// above serve the readers, so a field added there must also be added here, under the same key and
// in the same place, or a written head will no longer read back.
json::Value to_json_value(const SignedTreeHead& sth) {
  json::Value witnesses = json::Value::array();
  for (const auto& w : sth.witness_signatures) {
    json::Value path = json::Value::array();
    for (const auto& h : w.consistency_proof.consistency_path) path.as_array().push_back(json::byte_array(h));
    json::Value proof = json::Value::object();
    proof.set("prior_tree_size", json::Value::from_u64(w.consistency_proof.prior_tree_size));
    proof.set("prior_root_hash", json::byte_array(w.consistency_proof.prior_root_hash));
    // The path is moved in after it is complete; it is declared inside the loop, so each witness
    // starts with a new one.
    proof.set("consistency_path", std::move(path));
    json::Value o = json::Value::object();
    o.set("witness_id", json::Value::string(w.witness_id));
    o.set("signature", crypto::hybrid_signature_to_value(w.signature));
    o.set("consistency_proof", std::move(proof));
    witnesses.as_array().push_back(std::move(o));
  }
  json::Value o = json::Value::object();
  o.set("log_id", json::Value::string(sth.log_id));
  o.set("tree_size", json::Value::from_u64(sth.tree_size));
  o.set("root_hash", json::byte_array(sth.root_hash));
  o.set("timestamp", json::Value::string(format_rfc3339(sth.timestamp)));
  o.set("signature", crypto::hybrid_signature_to_value(sth.signature));
  // Written even when there are no witnesses, in which case it is an empty array, although the
  // reader would also accept a missing key.
  o.set("witness_signatures", std::move(witnesses));
  return o;
}

std::string to_json(const SignedTreeHead& sth) { return json::to_compact_string(to_json_value(sth)); }

}  // namespace orvim::verify
