// Blob bodies: reading the input form, writing the output form (body.hpp).
//
// The input reader follows the JSON reader's conventions for an externally
// tagged union whose cases carry content: '{' opens it, the one key names the
// case, its value is read by the case's kind, and '}' must follow at once.
// A bare string is a case name without content, which neither case allows.
#include "persist/blob/body.hpp"

#include "base/codec.hpp"
#include "persist/args/json_text.hpp"

namespace orvim::persist::blob {
namespace {

using json::JsonError;
using json::JsonErrorCode;

constexpr std::string_view kInline = "inline";
constexpr std::string_view kExternal = "external";

// Carries no position. The reader path adds one with fix_position, and the value path returns it
// as it is.
JsonError unknown_case(std::string_view name) {
  return JsonError::custom("unknown variant `" + std::string(name) + "`, expected `inline` or `external`");
}

JsonError bare_case_name() { return JsonError::custom("invalid type: unit variant, expected newtype variant"); }

// Which case `name` names: 0 inline, 1 external, -1 neither.
int case_of(std::string_view name) {
  if (name == kInline) return 0;
  if (name == kExternal) return 1;
  return -1;
}

// Expects the cursor just after the colon. `out` is assigned only once the content has been read
// in full, so a failed read leaves it as it was. Inline text is stored undecoded, and bad base64
// goes unnoticed until to_blob_body.
Result<void, JsonError> read_case_content(json::Reader& r, int which, BlobBodyWire& out) {
  if (which == 0) {
    std::string text;
    if (auto e = json::detail::read_string(r, text); !e) return e;
    out.value = std::move(text);
    return {};
  }
  ExternalRef ref;
  if (auto e = json::read_record_into(r, ref); !e) return e;
  out.value = std::move(ref);
  return {};
}

}  // namespace

// Accepts one object with one known key and leaves the cursor just past its closing brace.
// Whatever follows is for the caller to read.
Result<void, JsonError> blob_body_from_json(json::Reader& r, BlobBodyWire& out) {
  const int b = r.parse_whitespace();
  if (b < 0) return unexpected(r.peek_error(JsonErrorCode::eof_while_parsing_value));
  std::string scratch;
  // Both outcomes here are errors, but the name is still parsed so that an unknown case is told
  // apart from a known one that lacks its content.
  if (b == '"') {
    r.eat();
    auto name = r.parse_str(scratch);
    if (!name) return unexpected(std::move(name.error()));
    if (case_of(*name) < 0) return unexpected(r.fix_position(unknown_case(*name)));
    return unexpected(r.fix_position(bare_case_name()));
  }
  if (b != '{') return unexpected(r.peek_error(JsonErrorCode::expected_some_value));
  // A successful enter() must be matched by the leave() below, or the nesting depth would stay
  // raised for the rest of the document. When enter() itself fails, the function returns without
  // leave().
  if (!r.enter()) return unexpected(r.peek_error(JsonErrorCode::recursion_limit_exceeded));
  r.eat();
  // Wrapped in a lambda so that its early returns, failures included, all pass through r.leave()
  // before the result is looked at.
  auto body = [&]() -> Result<void, JsonError> {
    const int k = r.parse_whitespace();
    if (k < 0) return unexpected(r.peek_error(JsonErrorCode::eof_while_parsing_value));
    if (k != '"') return unexpected(r.peek_invalid_type("variant identifier"));
    r.eat();
    auto name = r.parse_str(scratch);
    if (!name) return unexpected(std::move(name.error()));
    const int which = case_of(*name);
    if (which < 0) return unexpected(r.fix_position(unknown_case(*name)));
    if (auto c = r.parse_object_colon(); !c) return c;
    return read_case_content(r, which, out);
  }();
  r.leave();
  if (!body) return body;
  const int e = r.parse_whitespace();
  // Only '}' may follow the content. In {"inline":"QQ==","external":{}} the comma ends the read
  // with expected_some_value, and the second key is never looked at.
  if (e == '}') {
    r.eat();
    return {};
  }
  if (e < 0) return unexpected(r.error(JsonErrorCode::eof_while_parsing_object));
  return unexpected(r.error(JsonErrorCode::expected_some_value));
}

// Follows the same rules as blob_body_from_json on a parsed tree, but some messages differ: an
// empty object and one with two keys both get the "single key" text here.
Result<void, JsonError> blob_body_from_value(const json::Value& v, BlobBodyWire& out) {
  if (v.is_string()) {
    if (case_of(v.as_string()) < 0) return unexpected(unknown_case(v.as_string()));
    return unexpected(bare_case_name());
  }
  if (!v.is_object()) return unexpected(json::detail::invalid_type(v, "string or map"));
  const json::Object& obj = v.as_object();
  // Must come before obj[0] is used, since an empty object has no first member.
  if (obj.size() != 1) return unexpected(JsonError::custom("invalid value: map, expected map with a single key"));
  const int which = case_of(obj[0].key);
  if (which < 0) return unexpected(unknown_case(obj[0].key));
  if (which == 0) {
    std::string text;
    if (auto e = json::detail::string_from_value(obj[0].value, text); !e) return e;
    out.value = std::move(text);
    return {};
  }
  ExternalRef ref;
  if (auto e = json::record_from_value_into(obj[0].value, ref); !e) return e;
  out.value = std::move(ref);
  return {};
}

// Takes the wire body by value so that an external reference can be moved out instead of copied.
// Only inline text can fail here, and the result is never a chunk DAG.
Result<BlobBody, std::string> to_blob_body(BlobBodyWire wire) {
  if (auto* ref = std::get_if<ExternalRef>(&wire.value)) return BlobBody::external(std::move(*ref));
  auto bytes = base64_decode(std::get<std::string>(wire.value));
  if (!bytes) return unexpected(bytes.error().message);
  return BlobBody::inline_bytes(std::move(*bytes));
}

namespace {

// `null_media_type` decides how a missing media type is written: false leaves the key out, as the
// output form wants, and true writes an explicit null, as the input form does.
json::Value external_value(const ExternalRef& ref, bool null_media_type) {
  json::Object o;
  o.push_back({"uri", json::Value::string(ref.uri)});
  o.push_back({"size_bytes", json::Value::from_u64(ref.size_bytes)});
  if (ref.media_type) {
    o.push_back({"media_type", json::Value::string(*ref.media_type)});
  } else if (null_media_type) {
    o.push_back({"media_type", json::Value()});
  }
  return json::Value::object(std::move(o));
}

json::Value one_key(std::string_view key, json::Value v) {
  json::Object o;
  o.push_back({std::string(key), std::move(v)});
  return json::Value::object(std::move(o));
}

}  // namespace

// kind() is the variant's index, so the pointers dereferenced here are not null as long as
// BlobBodyKind lists its cases in the variant's order. Reordering one without the other would make
// these lines dereference null.
json::Value blob_body_value(const BlobBody& body) {
  switch (body.kind()) {
    case BlobBodyKind::Inline: return one_key(kInline, json::Value::string(base64_encode(*body.as_inline())));
    case BlobBodyKind::External: return one_key(kExternal, external_value(*body.as_external(), false));
    // Leaves the switch because the DAG needs more than one expression; everything below handles
    // this case alone.
    case BlobBodyKind::ChunkDag: break;
  }
  const ChunkManifest& m = *body.as_chunk_dag();
  json::Array chunks;
  chunks.reserve(m.chunks.size());
  for (const ChunkRef& c : m.chunks) {
    json::Object entry;
    entry.push_back({"sha", json::Value::string(hex_encode(ByteSpan(c.sha.data(), c.sha.size())))});
    entry.push_back({"size", json::Value::from_u64(c.size)});
    chunks.push_back(json::Value::object(std::move(entry)));
  }
  json::Object o;
  o.push_back({"v", json::Value::from_u64(m.v)});
  o.push_back({"total_size", json::Value::from_u64(m.total_size)});
  o.push_back({"chunks", json::Value::array(std::move(chunks))});
  return one_key("chunk_dag", json::Value::object(std::move(o)));
}

std::string blob_body_to_json(const BlobBody& body) { return args::json_value_to_text(blob_body_value(body)); }

// Inline text goes back exactly as received, without a decode and encode round trip, so even text
// that is not valid base64 is preserved.
json::Value blob_body_wire_value(const BlobBodyWire& wire) {
  if (const auto* text = std::get_if<std::string>(&wire.value)) return one_key(kInline, json::Value::string(*text));
  return one_key(kExternal, external_value(std::get<ExternalRef>(wire.value), true));
}

}  // namespace orvim::persist::blob
