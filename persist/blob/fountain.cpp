// Fountain-coded content records (fountain.hpp).
#include "persist/blob/fountain.hpp"

#include "persist/verify/canonical.hpp"

namespace orvim::persist::blob {
namespace {

// Turns fountain manifests and symbols into JSON, builds the message a manifest's signature
// covers, and reads stored symbol hashes back. The full manifest and the signing bytes both start
// from signed_members, so the two cannot disagree on the signed part. Hash order is kept in both
// directions.
json::Value hashes_value(const std::vector<std::string>& hashes) {
  json::Array a;
  a.reserve(hashes.size());
  for (const auto& h : hashes) a.push_back(json::Value::string(h));
  return json::Value::array(std::move(a));
}

// The members both the signing form and the full object carry.
json::Object signed_members(const FountainManifestV1& m) {
  // Adding, dropping or renaming a member here changes the signing bytes, so signatures made over
  // the earlier form stop verifying.
  json::Object o;
  o.push_back({"content_id", json::Value::string(m.content_id)});
  o.push_back({"corpus_kind", json::Value::string(m.corpus_kind)});
  o.push_back({"envelope", m.envelope});
  o.push_back({"k_repair", json::Value::from_u64(m.k_repair)});
  o.push_back({"manifest_version", json::Value::from_u64(m.manifest_version)});
  o.push_back({"min_viable_symbols", json::Value::from_u64(m.min_viable_symbols)});
  o.push_back({"n_source", json::Value::from_u64(m.n_source)});
  o.push_back({"original_content_length", json::Value::from_u64(m.original_content_length)});
  o.push_back({"symbol_hashes", hashes_value(m.symbol_hashes)});
  o.push_back({"symbol_size", json::Value::from_u64(m.symbol_size)});
  return o;
}

}  // namespace

// Adds the three unsigned members to the signed ones; they must stay out of signed_members, since
// a signature cannot cover itself.
json::Value FountainManifestV1::to_json_value() const {
  json::Value v = json::Value::object(signed_members(*this));
  v.set("pqc_key_id", json::Value::string(pqc_key_id));
  v.set("signature", json::Value::string(signature));
  v.set("signature_ml_dsa_65", json::Value::string(signature_ml_dsa_65));
  return v;
}

json::Value FountainSymbolV1::to_json_value() const {
  json::Array bytes;
  bytes.reserve(symbol_bytes.size());
  // Each byte becomes a number: the bytes 0 and 255 give [0,255].
  for (std::uint8_t b : symbol_bytes) bytes.push_back(json::Value::from_u64(b));
  json::Object o;
  o.push_back({"content_id", json::Value::string(content_id)});
  o.push_back({"retention_priority", json::Value::from_u64(retention_priority)});
  o.push_back({"symbol_bytes", json::Value::array(std::move(bytes))});
  o.push_back({"symbol_id", json::Value::from_u64(symbol_id)});
  return json::Value::object(std::move(o));
}

std::string fountain_manifest_signing_bytes(const FountainManifestV1& m) {
  std::string out;
  write_canonical_json_value(out, json::Value::object(signed_members(m)));
  return out;
}

Result<std::vector<std::string>, std::string> collect_symbol_hashes(const json::Value& stored) {
  if (!stored.is_array()) return unexpected(std::string("symbol_hashes not a JSON array"));
  std::vector<std::string> out;
  out.reserve(stored.as_array().size());
  // All or nothing: one bad element discards the strings gathered so far, while an empty array
  // gives an empty list.
  for (const auto& e : stored.as_array()) {
    if (!e.is_string()) return unexpected(std::string("symbol_hashes element not a string"));
    out.push_back(e.as_string());
  }
  return out;
}

}  // namespace orvim::persist::blob
