// The body of a blob in memory, its JSON input form (what Python payloads
// carry) and its JSON output form (what the blob reads hand back).
//
// A body is one of three cases, in this order:
//
//   | kind     | holds                       | output form                                   |
//   |----------|-----------------------------|-----------------------------------------------|
//   | Inline   | the content bytes           | {"inline": "<standard base64, padded>"}       |
//   | External | an `ExternalRef`            | {"external": {"media_type"?, "size_bytes", "uri"}} |
//   | ChunkDag | a parsed `ChunkManifest`    | {"chunk_dag": {"chunks": [{"sha", "size"}], "total_size", "v"}} |
//
// The output text is written with every object's keys in ascending byte
// order and no whitespace (`json_value_to_text`); `media_type` appears only
// when present; a chunk's `sha` is 64 lower-case hex digits.
//
// Input form (`blob_body_from_json`): an object with exactly one key,
// "inline" (a string, the base64 text, decoded later by the consuming
// operation so that its own message names the method) or "external" (an
// `ExternalRef` record). A bare string, another key, a second key or an empty
// object is refused; the key's expectation text is "variant identifier".
// There is no input form of a chunk DAG.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/record.hpp"

namespace orvim::persist::blob {

// Content kept outside the store. Also a JSON record ("struct ExternalRef"):
// `uri` and `size_bytes` required, `media_type` optional (absent or null),
// but an array form must hold all three places.
struct ExternalRef {
  std::string uri;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> media_type;
  friend bool operator==(const ExternalRef&, const ExternalRef&) = default;
};

// One entry of a chunk-DAG manifest: the chunk's SHA-256 and its length.
struct ChunkRef {
  std::array<std::uint8_t, 32> sha{};
  std::uint32_t size = 0;
  friend bool operator==(const ChunkRef&, const ChunkRef&) = default;
};

// The manifest of a chunked blob: chunks in blob order.
struct ChunkManifest {
  std::uint32_t v = 1;
  std::uint64_t total_size = 0;
  std::vector<ChunkRef> chunks;
  friend bool operator==(const ChunkManifest&, const ChunkManifest&) = default;
};

enum class BlobBodyKind : std::uint8_t { Inline = 0, External = 1, ChunkDag = 2 };

struct BlobBody {
  std::variant<Bytes, ExternalRef, ChunkManifest> value;

  static BlobBody inline_bytes(Bytes bytes) { return BlobBody{std::move(bytes)}; }
  static BlobBody external(ExternalRef ref) { return BlobBody{std::move(ref)}; }
  static BlobBody chunk_dag(ChunkManifest manifest) { return BlobBody{std::move(manifest)}; }

  BlobBodyKind kind() const { return static_cast<BlobBodyKind>(value.index()); }
  // The case's content, or null when the body is another case.
  const Bytes* as_inline() const { return std::get_if<Bytes>(&value); }
  const ExternalRef* as_external() const { return std::get_if<ExternalRef>(&value); }
  const ChunkManifest* as_chunk_dag() const { return std::get_if<ChunkManifest>(&value); }

  friend bool operator==(const BlobBody&, const BlobBody&) = default;
};

// The body as a JSON payload carries it: inline content still as its base64
// text (index 0), or an external reference (index 1).
struct BlobBodyWire {
  std::variant<std::string, ExternalRef> value;

  bool is_inline() const { return value.index() == 0; }
  friend bool operator==(const BlobBodyWire&, const BlobBodyWire&) = default;
};

// blob_body_from_json: reads one body (input form) at the reader's cursor.
// Failure: the reader's error with its position ("unknown variant `x`,
// expected `inline` or `external`", "invalid type: unit variant, expected
// newtype variant" for a bare variant name, "expected value" for a second
// key or a value that is not an object, ...).
Result<void, json::JsonError> blob_body_from_json(json::Reader& r, BlobBodyWire& out);
// The same from an already parsed value (positionless messages).
Result<void, json::JsonError> blob_body_from_value(const json::Value& v, BlobBodyWire& out);

// to_blob_body: the in-memory body of a payload's body. Failure: the base64
// decoder's message for inline text that is not standard padded base64
// (callers prefix it, e.g. "put_blob_json inline base64 decode: {}").
Result<BlobBody, std::string> to_blob_body(BlobBodyWire wire);

// blob_body_value / blob_body_to_json: the output form as a value and as
// text. Our JSON writer cannot fail on a value, so there is no encode error.
json::Value blob_body_value(const BlobBody& body);
std::string blob_body_to_json(const BlobBody& body);

// The input form of a body (inline as text) as a value, so that a decoded
// payload can be written back.
json::Value blob_body_wire_value(const BlobBodyWire& wire);

}  // namespace orvim::persist::blob

namespace orvim::json {

template <>
struct RecordTraits<persist::blob::ExternalRef> {
  static constexpr std::string_view name = "ExternalRef";
  static constexpr auto fields = std::tuple{
      field::required("uri", &persist::blob::ExternalRef::uri),
      field::required("size_bytes", &persist::blob::ExternalRef::size_bytes),
      field::nullable("media_type", &persist::blob::ExternalRef::media_type),
  };
};

template <>
struct FieldReader<persist::blob::BlobBodyWire> {
  static Result<void, JsonError> read(Reader& r, persist::blob::BlobBodyWire& out) {
    return persist::blob::blob_body_from_json(r, out);
  }
  static Result<void, JsonError> from_value(const Value& v, persist::blob::BlobBodyWire& out) {
    return persist::blob::blob_body_from_value(v, out);
  }
};

template <>
struct FieldWriter<persist::blob::BlobBodyWire> {
  static Value to_value(const persist::blob::BlobBodyWire& w) { return persist::blob::blob_body_wire_value(w); }
};

}  // namespace orvim::json
