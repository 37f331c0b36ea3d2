// Building, writing and reading EdgeEnvelope.
#include "edge/core/envelope.hpp"

#include <cstdlib>

#include "base/record.hpp"
#include "orvim-crypto/hash.hpp"
#include "orvim-crypto/primitives.hpp"

namespace orvim::edge {

namespace {

// Turns an EdgeEnvelope into JSON and back, and fills in new unsigned ones. Reading goes through
// EnvelopeWire, a record whose member types pick the FieldReader that checks each value;
// from_json_text then moves the results into the public struct. Writing takes one of two paths:
// to_json_text appends straight to a string, while json_value builds a tree, with or without the
// signatures. The body is held as text throughout, so the text path copies it in and only the tree
// path has to parse it. A new envelope member must be added to the wire record, its field list,
// the reader and both writers.
constexpr std::string_view kMessageTypeNames[kMessageTypeCount] = {
    "AccordEventsBatch",
    "BuildManifestPublication",
    "DSARRequest",
    "DSARResponse",
    "AttestationGossip",
    "PublicKeyRegistration",
    "FederationKeyDirectoryQuery",
    "ContributionSubmit",
    "VoteCast",
    "ExpertiseAttestationPublish",
    "ModerationEventPublish",
    "SlashingAttestationPublish",
    "ReconsiderationRequest",
    "DeferralRequest",
    "DeferralResponse",
    "FederationAnnouncement",
    "DeliveryAttestation",
    "DeliveryRefusalAttestation",
    "ContentFetch",
    "ContentBody",
    "ContentMiss",
    "BlobChunkFetch",
    "BlobChunkBody",
    "BlobChunkMiss",
    "StewardDirective",
    "InlineText",
    "GoalDeclaration",
    "GoalRetirement",
    "Withdraws",
    "FountainHoldingClaim",
};

// The exact characters of one JSON value, kept instead of a tree.
struct RawJsonText {
  std::string text;
};
// A type of its own, so that the FieldReader below, with its exact length check, is chosen for the
// nonce and the digest.
template <std::size_t N>
struct FixedBytes {
  std::array<std::uint8_t, N> bytes{};
};
// Wraps a scope so that reading it goes through the FieldReader that keeps repeated members;
// from_json_text takes the wrapper off again.
template <class T>
struct Scoped {
  T value;
};

// The reading side's copy of EdgeEnvelope. It differs only in the wrapped members: nonce, body,
// in_reply_to and the two scopes. The optionals stay empty when their member is absent from the
// input.
struct EnvelopeWire {
  SchemaVersion edge_schema_version{};
  std::string signing_key_id;
  std::string destination_key_id;
  MessageType message_type{};
  UtcTime sent_at;
  FixedBytes<16> nonce;
  RawJsonText body;
  std::string signature;
  std::optional<std::string> signature_pqc;
  std::optional<FixedBytes<32>> in_reply_to;
  std::optional<TestimonialWitness> testimonial_witness;
  std::optional<Scoped<KeyBoundaryScope>> key_boundary_scope;
  std::optional<Scoped<CohortScope>> cohort_scope;
};

// Bytes become a JSON array of numbers, not a hex or base64 string: 0x01 0xff gives [1,255].
// append_byte_array writes the same shape as text, and the two must agree, since one feeds the
// tree form and the other the text form.
json::Value byte_array(std::span<const std::uint8_t> bytes) {
  json::Value out = json::Value::array();
  for (auto b : bytes) out.as_array().push_back(json::Value::from_u64(b));
  return out;
}

void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    // to_string promotes the byte to int, so 65 is written as 65 and not as the letter A.
    out += std::to_string(bytes[i]);
  }
  out.push_back(']');
}

}  // namespace
}  // namespace orvim::edge

namespace orvim::json {

template <>
struct EnumNames<edge::SchemaVersion> {
  // The same spelling stands in kEnvelopeSchemaWire and in the literal that opens to_json_text.
  // All three must change together, or an envelope written here would not be read back.
  static constexpr std::string_view names[] = {"v1_0_0"};
};
template <>
struct EnumNames<edge::MessageType> {
  // Reading uses the table wire_name writes from, so the accepted and the written spellings cannot
  // drift apart.
  static constexpr std::span<const std::string_view> names{edge::kMessageTypeNames};
};

template <>
struct FieldReader<edge::RawJsonText> {
  static Result<void, JsonError> read(Reader& r, edge::RawJsonText& out) {
    // Skip leading blanks before noting the start, so the kept text begins at the value's first
    // character.
    r.parse_whitespace();
    const std::size_t start = r.offset();
    Value discard;
    // The value is parsed only to check it and to find where it ends; the tree is thrown away.
    // Spacing, member order and number spelling inside the value therefore survive: {"a": 1.0}
    // stays exactly that.
    if (auto e = detail::read_json_value(r, discard); !e) return e;
    out.text.assign(r.input().substr(start, r.offset() - start));
    return {};
  }
};

template <std::size_t N>
struct FieldReader<edge::FixedBytes<N>> {
  static Result<void, JsonError> read(Reader& r, edge::FixedBytes<N>& out) {
    std::vector<std::uint8_t> v;
    if (auto e = FieldReader<std::vector<std::uint8_t>>::read(r, v); !e) return e;
    // The length is checked before the copy because the target array is fixed: a nonce of 15
    // numbers is refused with "invalid length 15, expected 16 bytes", and a longer list would
    // otherwise be copied past the end.
    if (v.size() != N) {
      return unexpected(r.fix_position(JsonError::custom("invalid length " + std::to_string(v.size()) +
                                                        ", expected " + std::to_string(N) + " bytes")));
    }
    std::copy(v.begin(), v.end(), out.bytes.begin());
    return {};
  }
};

// A scope is read as a tree with every member kept: the scope reader
// refuses a repeated "kind" or field itself, which a keep-last tree would
// hide by silently taking the last one.
template <class T>
struct FieldReader<edge::Scoped<T>> {
  static Result<void, JsonError> read(Reader& r, edge::Scoped<T>& out) {
    auto v = r.parse_value(ReadOptions{.duplicates = DuplicateKeys::keep_all});
    if (!v) return unexpected(std::move(v.error()));
    auto s = T::from_json_value(*v);
    if (!s) return unexpected(r.fix_position(s.error()));
    out.value = std::move(*s);
    return {};
  }
};

template <>
struct RecordTraits<edge::EnvelopeWire> {
  using W = edge::EnvelopeWire;
  static constexpr std::string_view name = "EdgeEnvelope";
  // Same order as to_json_text writes. Everything up to signature must be present, so even an
  // envelope not yet signed carries the member, as an empty string.
  static constexpr auto fields = std::tuple{
      field::required("edge_schema_version", &W::edge_schema_version),
      field::required("signing_key_id", &W::signing_key_id),
      field::required("destination_key_id", &W::destination_key_id),
      field::required("message_type", &W::message_type),
      field::required("sent_at", &W::sent_at),
      field::required("nonce", &W::nonce),
      field::required("body", &W::body),
      field::required("signature", &W::signature),
      field::optional("signature_pqc", &W::signature_pqc),
      field::optional("in_reply_to", &W::in_reply_to),
      field::optional("testimonial_witness", &W::testimonial_witness),
      field::optional("key_boundary_scope", &W::key_boundary_scope),
      field::optional("cohort_scope", &W::cohort_scope),
  };
};

}  // namespace orvim::json

namespace orvim::edge {

// The enumerator's value is the index into the table, so the table must keep the enum's order:
// VoteCast is 8 and entry 8 is "VoteCast". There is no range check; t must be a declared
// enumerator.
std::string_view wire_name(MessageType t) { return kMessageTypeNames[static_cast<std::size_t>(t)]; }

// Exact, case-sensitive match over the table; an unknown name gives nullopt, not a default type.
std::optional<MessageType> message_type_from_wire(std::string_view name) {
  for (std::size_t i = 0; i < kMessageTypeCount; ++i) {
    if (kMessageTypeNames[i] == name) return static_cast<MessageType>(i);
  }
  return std::nullopt;
}

json::Value ResponseHint::to_json_value() const {
  json::Value v = json::Value::object();
  // An absent limit leaves the member out, which keeps it distinct from a limit of 0.
  // prefer_chunked is written even when false.
  if (max_body_bytes) v.set("max_body_bytes", json::Value::from_u64(*max_body_bytes));
  v.set("prefer_chunked", json::Value::boolean(prefer_chunked));
  return v;
}

json::Value InlineTextBody::to_json_value() const {
  json::Value v = json::Value::object();
  if (durable_id) v.set("durable_id", json::Value::string(*durable_id));
  v.set("text", json::Value::string(text));
  return v;
}

json::Value ContentFetchBody::to_json_value() const {
  json::Value v = json::Value::object();
  v.set("sha256", json::Value::string(sha256));
  if (response_hint) v.set("response_hint", response_hint->to_json_value());
  return v;
}

json::Value BlobChunkFetchBody::to_json_value() const {
  json::Value v = json::Value::object();
  v.set("blob_sha256", json::Value::string(blob_sha256));
  v.set("chunk_sha256", json::Value::string(chunk_sha256));
  if (response_hint) v.set("response_hint", response_hint->to_json_value());
  return v;
}

Nonce random_nonce() {
  Nonce n{};
  // Without a secure random source no nonce can be trusted: stop the process.
  if (!crypto::drbg_fill_checked(n)) std::abort();
  // Byte 6 keeps its low four bits and gets version 4 in the high four: 0xab becomes 0x4b. Byte 8
  // keeps six bits and gets the variant bits 10: 0xff becomes 0xbf. The other 122 bits stay
  // random.
  n[6] = static_cast<std::uint8_t>((n[6] & 0x0f) | 0x40);
  n[8] = static_cast<std::uint8_t>((n[8] & 0x3f) | 0x80);
  return n;
}

Result<EdgeEnvelope, EdgeError> EdgeEnvelope::make_unsigned_from_value(MessageType type, std::string signing_key_id,
                                                                        std::string destination_key_id,
                                                                        const json::Value& body,
                                                                        std::optional<Digest32> in_reply_to) {
  EdgeEnvelope env;
  env.body.reserve(128);
  // Members are written in sorted order, whatever order to_json_value set them in: a
  // ContentFetchBody with a hint comes out with response_hint before sha256. This text is final,
  // as body_sha256 and to_json_text both work on these characters.
  json::write_compact_sorted(body, env.body);
  env.body.shrink_to_fit();
  env.signing_key_id = std::move(signing_key_id);
  env.destination_key_id = std::move(destination_key_id);
  env.message_type = type;
  // Time and nonce are taken anew on each call, so two calls with the same arguments give
  // different envelopes. The signature is left empty for the caller to fill.
  env.sent_at = utc_now();
  env.nonce = random_nonce();
  env.in_reply_to = in_reply_to;
  return env;
}

Result<json::Value, json::JsonError> EdgeEnvelope::to_json_value() const { return json_value(true); }

Result<json::Value, json::JsonError> EdgeEnvelope::to_json_value_unsigned() const { return json_value(false); }

Result<json::Value, json::JsonError> EdgeEnvelope::json_value(bool with_signatures) const {
  // The body is the one step that can fail, so it is parsed first and its error returned before
  // any tree is built.
  auto parsed_body = json::parse(body);
  if (!parsed_body) return unexpected(parsed_body.error());
  json::Value v = json::Value::object();
  v.set("edge_schema_version", json::Value::string(std::string(kEnvelopeSchemaWire)));
  v.set("signing_key_id", json::Value::string(signing_key_id));
  v.set("destination_key_id", json::Value::string(destination_key_id));
  v.set("message_type", json::Value::string(std::string(wire_name(message_type))));
  v.set("sent_at", json::Value::string(format_rfc3339(sent_at)));
  v.set("nonce", byte_array(nonce));
  v.set("body", std::move(*parsed_body));
  // Signatures cannot cover themselves, so the unsigned form leaves both out. The optional members
  // below are in both forms when set, and an absent one is left out and not written as null, which
  // would change the signed bytes.
  if (with_signatures) {
    v.set("signature", json::Value::string(signature));
    if (signature_pqc) v.set("signature_pqc", json::Value::string(*signature_pqc));
  }
  if (in_reply_to) v.set("in_reply_to", byte_array(*in_reply_to));
  if (testimonial_witness) v.set("testimonial_witness", testimonial_witness->to_json_value());
  if (key_boundary_scope) v.set("key_boundary_scope", key_boundary_scope->to_json_value());
  if (cohort_scope) v.set("cohort_scope", cohort_scope->to_json_value());
  return v;
}

std::string EdgeEnvelope::to_json_text() const {
  std::string out;
  // Only a size estimate, with 256 for names, ids and punctuation; the string still grows if the
  // optional members need more.
  out.reserve(body.size() + signature.size() + (signature_pqc ? signature_pqc->size() : 0) + 256);
  out += "{\"edge_schema_version\":\"v1_0_0\",\"signing_key_id\":";
  json::write_compact_string(signing_key_id, out);
  out += ",\"destination_key_id\":";
  json::write_compact_string(destination_key_id, out);
  out += ",\"message_type\":\"";
  out += wire_name(message_type);
  out += "\",\"sent_at\":\"";
  out += format_rfc3339(sent_at);
  out += "\",\"nonce\":";
  append_byte_array(out, nonce);
  out += ",\"body\":";
  // Copied in without a check or escaping, so body must already be one complete JSON value.
  // Parsing and rewriting it here could change its characters and with them the digest from
  // body_sha256.
  out += body;
  out += ",\"signature\":";
  json::write_compact_string(signature, out);
  if (signature_pqc) {
    out += ",\"signature_pqc\":";
    json::write_compact_string(*signature_pqc, out);
  }
  if (in_reply_to) {
    out += ",\"in_reply_to\":";
    append_byte_array(out, *in_reply_to);
  }
  if (testimonial_witness) {
    out += ",\"testimonial_witness\":";
    testimonial_witness->write_json(out);
  }
  if (key_boundary_scope) {
    out += ",\"key_boundary_scope\":";
    json::write_compact(key_boundary_scope->to_json_value(), out);
  }
  if (cohort_scope) {
    out += ",\"cohort_scope\":";
    json::write_compact(cohort_scope->to_json_value(), out);
  }
  out.push_back('}');
  return out;
}

Result<EdgeEnvelope, json::JsonError> EdgeEnvelope::from_json_text(std::string_view text) {
  // Nothing is copied into an envelope until the whole text has been read, so a failure never
  // yields a half-filled one.
  auto wire = json::read_record<EnvelopeWire>(text, kEnvelopeReadDepth);
  if (!wire) return unexpected(wire.error());
  EdgeEnvelope env;
  env.edge_schema_version = wire->edge_schema_version;
  env.signing_key_id = std::move(wire->signing_key_id);
  env.destination_key_id = std::move(wire->destination_key_id);
  env.message_type = wire->message_type;
  env.sent_at = wire->sent_at;
  env.nonce = wire->nonce.bytes;
  env.body = std::move(wire->body.text);
  env.signature = std::move(wire->signature);
  env.signature_pqc = std::move(wire->signature_pqc);
  // The wrapped members are unwrapped only when present; an absent one leaves the envelope's
  // optional empty.
  if (wire->in_reply_to) env.in_reply_to = wire->in_reply_to->bytes;
  env.testimonial_witness = std::move(wire->testimonial_witness);
  if (wire->key_boundary_scope) env.key_boundary_scope = std::move(wire->key_boundary_scope->value);
  if (wire->cohort_scope) env.cohort_scope = std::move(wire->cohort_scope->value);
  return env;
}

Digest32 EdgeEnvelope::body_sha256() const {
  // Hashes the held characters, not the JSON meaning: {"a":1} and {"a": 1} have different digests.
  // The digest is thus stable only while body is passed on unchanged.
  auto d = crypto::sha256(as_bytes(body));
  Digest32 out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

}  // namespace orvim::edge
