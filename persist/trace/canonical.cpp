/*
 * Builds the JSON value that a trace signature covers and checks signatures against its bytes. The
 * trace's own schema version selects one of three shapes, and both verifiers go through that
 * choice. They then write the bytes differently: the Ed25519 check uses the built-in canonical
 * writer, the hybrid check the canonicalizer its caller passes. Shape and writer must both match
 * the signer's, since one differing byte fails the check. The digest function skips the version
 * choice and gives two of the shapes for any trace.
 */
#include "persist/trace/canonical.hpp"
#include "persist/trace/signature.hpp"

#include <utility>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/verify/canonical.hpp"

namespace orvim::persist::trace {
namespace {

json::Value text(const std::string& s) { return json::Value::string(s); }
json::Value name(std::string_view s) { return json::Value::string(std::string(s)); }

// Form A, plus `agent_id_hash` when `inherited` is given (form B).
json::Value component_form(const TraceComponent& c, const std::string* inherited) {
  json::Object o;
  o.push_back({"component_type", name(as_str(c.component_type))});
  o.push_back({"data", c.data.value});
  o.push_back({"event_type", name(as_str(c.event_type))});
  // The time enters as the text the trace holds, not as a re-formatted instant: "12:00:03Z" and
  // "12:00:03.000Z" name the same moment but are different bytes.
  o.push_back({"timestamp", text(c.timestamp.text)});
  // A component's own hash wins; the trace's hash only fills in when the component has none.
  if (inherited != nullptr) o.push_back({"agent_id_hash", text(c.agent_id_hash ? *c.agent_id_hash : *inherited)});
  return json::Value::object(std::move(o));
}

// Zero and false are not blank, so numbers and booleans survive stripping.
bool is_blank(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null: return true;
    case json::Kind::string: return v.as_string().empty();
    case json::Kind::array: return v.as_array().empty();
    case json::Kind::object: return v.as_object().empty();
    default: return false;
  }
}

// Removes blank members and elements inside `v`, children first. The
// recursion follows the nesting the reader allowed (under 128 levels).
void strip_blanks(json::Value& v) {
  if (v.is_array()) {
    json::Array& a = v.as_array();
    json::Array kept;
    kept.reserve(a.size());
    for (auto& e : a) {
      // Children go first because stripping can empty a container: in {"a":[null,""]} the array
      // becomes [], which is then blank itself, so "a" is dropped too. Testing before the
      // recursion would leave "a":[] behind.
      strip_blanks(e);
      if (!is_blank(e)) kept.push_back(std::move(e));
    }
    a = std::move(kept);
  } else if (v.is_object()) {
    json::Object& o = v.as_object();
    json::Object kept;
    kept.reserve(o.size());
    for (auto& m : o) {
      strip_blanks(m.value);
      if (!is_blank(m.value)) kept.push_back(std::move(m));
    }
    o = std::move(kept);
  }
}

json::Value nine_fields(const CompleteTrace& t, bool form_b) {
  json::Object o;
  o.push_back({"trace_id", text(t.trace_id)});
  o.push_back({"thought_id", text(t.thought_id)});
  // A missing task_id is written as null, not left out, so the member is present in every
  // nine-field value.
  o.push_back({"task_id", t.task_id ? text(*t.task_id) : json::Value()});
  o.push_back({"agent_id_hash", text(t.agent_id_hash)});
  o.push_back({"started_at", text(t.started_at.text)});
  o.push_back({"completed_at", text(t.completed_at.text)});
  o.push_back({"trace_level", to_json_value(t.trace_level)});
  o.push_back({"trace_schema_version", text(t.trace_schema_version)});
  json::Array components;
  components.reserve(t.components.size());
  for (const auto& c : t.components) components.push_back(component_form(c, form_b ? &t.agent_id_hash : nullptr));
  o.push_back({"components", json::Value::array(std::move(components))});
  return json::Value::object(std::move(o));
}

std::string canonical_bytes(const json::Value& v) {
  std::string out;
  out.reserve(256);
  write_canonical_json_value(out, v);
  return out;
}

}  // namespace

json::Value canonical_trace_9field(const CompleteTrace& trace) { return nine_fields(trace, false); }

json::Value canonical_trace_9field_with_profile(const CompleteTrace& trace) {
  json::Value v = nine_fields(trace, true);
  // The profile is optional here. Without one, the value still differs from the plain nine-field
  // shape through the agent_id_hash in each component.
  if (trace.deployment_profile) v.as_object().push_back({"deployment_profile", to_json_value(*trace.deployment_profile)});
  return v;
}

// Blanks are stripped in this shape alone; the nine-field shapes keep nulls and empty values
// inside component data.
json::Value canonical_trace_2field(const CompleteTrace& trace) {
  json::Array components;
  components.reserve(trace.components.size());
  for (const auto& c : trace.components) {
    json::Value form = to_json_value(c);
    strip_blanks(form);  // the component object itself stays, even when emptied
    components.push_back(std::move(form));
  }
  json::Object o;
  o.push_back({"components", json::Value::array(std::move(components))});
  o.push_back({"trace_level", to_json_value(trace.trace_level)});
  return json::Value::object(std::move(o));
}

// Versions are compared as whole strings, so an unlisted one such as "2.7.1" is an error and never
// falls back to a near match.
Result<json::Value, VerifyError> canonical_trace_value(const CompleteTrace& trace) {
  const std::string& v = trace.trace_schema_version;
  if (v == "2.7.0") return canonical_trace_9field(trace);
  if (v == "2.7.9" || v == "3.0.0") return canonical_trace_9field_with_profile(trace);
  if (v == "2.7.legacy") return canonical_trace_2field(trace);
  return unexpected(VerifyError::make(VerifyErrorKind::UnsupportedSchemaVersion, v));
}

TraceCanonicalDigests trace_canonical_digests(const CompleteTrace& trace) {
  TraceCanonicalDigests d;
  d.canonical_9field_bytes = canonical_bytes(canonical_trace_9field(trace));
  d.canonical_9field_sha256 = sha256_hex(as_bytes(d.canonical_9field_bytes));
  d.canonical_2field_bytes = canonical_bytes(canonical_trace_2field(trace));
  d.canonical_2field_sha256 = sha256_hex(as_bytes(d.canonical_2field_bytes));
  return d;
}

std::string sha256_hex(ByteSpan data) { return hex_encode(crypto::sha256(data)); }

// Compares the major part as a number: "3.0.0", "+3.1" and "10.0" give true, while "2.7.9", "3"
// (no dot) and ".5" give false.
bool schema_major_above_2(std::string_view version) {
  const std::size_t dot = version.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view major = version.substr(0, dot);
  if (!major.empty() && major.front() == '+') major.remove_prefix(1);
  if (major.empty()) return false;
  std::uint64_t value = 0;
  for (char c : major) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after every digit, so the value is at most 32 bits wide before the next
    // multiplication and cannot wrap. "4294967296.0" therefore gives false.
    if (value > 0xFFFFFFFFu) return false;
  }
  return value > 2;
}

Result<void, VerifyError> verify_trace_signature(const CompleteTrace& trace, ByteSpan ed25519_public_key) {
  // Agents in the field send the signature in either base64 alphabet.
  auto sig = base64_decode(trace.signature);
  // Each further decoding runs only if the one before failed, so the error reported below is that
  // of the last attempt.
  if (!sig) sig = base64url_decode_unpadded(trace.signature);
  if (!sig) sig = base64url_decode_padded(trace.signature);
  if (!sig) return unexpected(VerifyError::make(VerifyErrorKind::InvalidSignature, sig.error().message));
  if (sig->size() != 64) {
    return unexpected(VerifyError::make(VerifyErrorKind::InvalidSignature,
                                        "expected 64-byte signature, got " + std::to_string(sig->size())));
  }
  auto shape = canonical_trace_value(trace);
  if (!shape) return unexpected(std::move(shape.error()));
  ORVIM_LOG(Info, "federation_canonical_match", "federation_canonical_match_total",
            field("wire", trace.trace_schema_version), field("trace_id", trace.trace_id));
  std::string bytes;
  bytes.reserve(256);
  write_canonical_json_value(bytes, *shape);
  auto holds = crypto::verify_ed25519_strict(ed25519_public_key, as_bytes(bytes), *sig);
  // A check that could not run and one that ran and said no give the same SignatureMismatch.
  if (!holds || !*holds) return unexpected(VerifyError::make(VerifyErrorKind::SignatureMismatch));
  return {};
}

Result<verify::HybridOutcome, verify::HybridVerifyError> verify_trace_hybrid(const CompleteTrace& trace,
                                                                            const Canonicalizer& canonicalizer,
                                                                            std::string_view ed25519_pubkey_b64,
                                                                            const verify::HybridPolicy& policy) {
  auto canonicalize_failed = [](const VerifyError& e) {
    return unexpected(verify::HybridVerifyError{verify::HybridVerifyErrorKind::Crypto, "crypto: canonicalize: " + e.message()});
  };
  auto shape = canonical_trace_value(trace);
  if (!shape) return canonicalize_failed(shape.error());
  auto bytes = canonicalizer.canonicalize_value(*shape);
  if (!bytes) return canonicalize_failed(bytes.error());
  // These views point into the trace's own strings, which must outlive the call. An absent
  // signature or key is passed on as nullopt, not as empty text.
  std::optional<std::string_view> pq_sig;
  if (trace.signature_ml_dsa_65) pq_sig = *trace.signature_ml_dsa_65;
  std::optional<std::string_view> pq_key;
  if (trace.pubkey_ml_dsa_65) pq_key = *trace.pubkey_ml_dsa_65;
  return verify::verify_hybrid(as_bytes(*bytes), trace.signature, pq_sig, ed25519_pubkey_b64, pq_key, policy);
}

}  // namespace orvim::persist::trace
