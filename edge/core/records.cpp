// Writing and reading the witness and announce attestation records.
#include "edge/core/records.hpp"

namespace orvim::edge {

// Turns the witness and announce attestation records into JSON text and back. Both readers and the
// attestation's writer use the generic record code, driven by the RecordTraits field tables, while
// the witness has two hand-written writers that must keep naming the same four members.
json::Value TestimonialWitness::to_json_value() const {
  json::Value v = json::Value::object();
  v.set("kind", json::Value::string(kind));
  v.set("payload", payload);
  v.set("issuer_key_id", json::Value::string(issuer_key_id));
  v.set("issued_at", json::Value::string(format_rfc3339(issued_at)));
  return v;
}

void TestimonialWitness::write_json(std::string& out) const {
  out += "{\"kind\":";
  json::write_compact_string(kind, out);
  out += ",\"payload\":";
  json::write_compact_sorted(payload, out);
  out += ",\"issuer_key_id\":";
  json::write_compact_string(issuer_key_id, out);
  // The timestamp is put between literal quotes without escaping, since RFC 3339 text holds no
  // quote or backslash.
  out += ",\"issued_at\":\"";
  out += format_rfc3339(issued_at);
  out += "\"}";
}

Result<TestimonialWitness, json::JsonError> TestimonialWitness::from_json(std::string_view text) {
  return json::read_record<TestimonialWitness>(text);
}

std::string AnnounceAttestation::to_json() const { return json::write_record(*this); }

Result<AnnounceAttestation, json::JsonError> AnnounceAttestation::from_json(ByteSpan text) {
  return json::read_record<AnnounceAttestation>(text);
}

}  // namespace orvim::edge
