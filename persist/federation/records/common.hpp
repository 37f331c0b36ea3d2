// Shared pieces of the federation directory records: how a record's fields
// become JSON members, and the row hash over the persistence canonical form.
//
// Writing (every record's `to_json_value` / `write_json`):
//   1. Members in the record's declaration order; an absent optional field is
//      left out (never written as null).
//   2. Texts as JSON strings; instants as RFC 3339 UTC text with "Z" and the
//      fewest fraction digits (0, 3, 6 or 9) that hold the value exactly;
//      counts as integers; floats by the shortest round-trip rule; byte lists
//      as arrays of integers 0-255; JSON-value fields (envelopes, policies,
//      evidence: `put_tree`) with every object's members in ascending key
//      byte order, whatever order they were held in; nested records as their
//      own objects, in their own declaration order.
//   3. Floats: shortest round-trip digits, plain notation with at least one
//      fraction digit when the decimal exponent is in [-5, 15], otherwise an
//      "e" exponent without a plus sign (1e16, 1.5e-7); NaN and infinities as
//      null. (The canonical form behind row hashes writes the sign, 1e+16.)
//
// Row hash (`compute_persist_row_hash`):
//   lower-case hex of SHA-256 over the persistence canonical text of the
//   record's JSON value with its `persist_row_hash` member removed. So the
//   hash never depends on the record's own stored hash. Records may leave
//   out further members (their default values) before hashing; each record
//   says which.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace orvim::persist::federation {

using json::JsonError;

// RFC 3339 text of an instant as the records write it ("2026-03-01T08:00:00Z",
// "2026-03-01T08:00:00.123Z").
std::string time_text(UtcTime t);

// Builds a record's JSON object member by member, in call order.
class ObjectWriter {
 public:
  ObjectWriter() : value_(json::Value::object()) {}

  ObjectWriter& put(std::string_view key, std::string_view text);
  ObjectWriter& put(std::string_view key, const std::string& text) { return put(key, std::string_view(text)); }
  ObjectWriter& put(std::string_view key, const char* text) { return put(key, std::string_view(text)); }
  ObjectWriter& put(std::string_view key, bool b);
  ObjectWriter& put(std::string_view key, std::uint64_t n);
  ObjectWriter& put(std::string_view key, std::int64_t n);
  ObjectWriter& put(std::string_view key, std::uint32_t n) { return put(key, std::uint64_t{n}); }
  ObjectWriter& put(std::string_view key, std::uint8_t n) { return put(key, std::uint64_t{n}); }
  ObjectWriter& put(std::string_view key, double d);
  ObjectWriter& put(std::string_view key, UtcTime t);
  ObjectWriter& put(std::string_view key, json::Value v);
  ObjectWriter& put(std::string_view key, const std::vector<std::string>& texts);
  ObjectWriter& put(std::string_view key, const Bytes& bytes);

  // Leaves the member out when the value is absent.
  template <class T>
  ObjectWriter& put(std::string_view key, const std::optional<T>& v) {
    if (v) put(key, *v);
    return *this;
  }

  // A JSON-value field: a tree ordered by its keys. A value taken from a
  // caller as given, or read from a Postgres JSONB column (shorter keys
  // first), reads the same as one stored sorted. (`put` with a json::Value
  // keeps the order it is given: it also carries nested records.)
  ObjectWriter& put_tree(std::string_view key, json::Value v);
  ObjectWriter& put_tree(std::string_view key, const std::optional<json::Value>& v) {
    if (v) put_tree(key, *v);
    return *this;
  }

  json::Value take() { return std::move(value_); }

 private:
  json::Value value_;
};

// SHA-256 lower-case hex of the persistence canonical text of `value` after
// its top-level `persist_row_hash` member is removed.
std::string row_hash_of(json::Value value);

}  // namespace orvim::persist::federation
