// Reading the verification library's records from JSON text with the
// reader's exact messages. A record is read either from an object (members
// in any order, unknown members skipped whatever their value, a repeated
// member "duplicate field `x`", after the object each absent required member
// "missing field `x`" in declaration order) or from an array of the field
// values in declaration order (too few: "invalid length N, expected struct
// X with K elements"; too many: "trailing characters"). Any other value is
// "invalid type: <found>, expected struct X". Every message ends with
// " at line L column C" where reading stopped.
//
// read_record drives the shape; the caller's `read_field(index)` reads one
// field's value at the cursor into its record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"

namespace orvim::verify::jrec {

using json::JsonError;
using json::Reader;

struct FieldSpec {
  std::string_view name;
  bool required = true;
};

struct RecordSpec {
  std::string_view name;             // "SkillImportManifest"
  std::span<const FieldSpec> fields;  // declaration order
  // Elements the array form must hold at least (the rest may be left out);
  // the default, all fields.
  std::optional<std::size_t> min_array_len;
};

using FieldReader = std::function<Result<void, JsonError>(Reader&, std::size_t index)>;

Result<void, JsonError> read_record(Reader& r, const RecordSpec& spec, const FieldReader& read_field);

// Field value readers. Each reports "invalid type: ..., expected <what>".
Result<std::string, JsonError> read_string(Reader& r);
// null gives nullopt.
Result<std::optional<std::string>, JsonError> read_optional_string(Reader& r);
Result<std::vector<std::string>, JsonError> read_string_seq(Reader& r);
Result<bool, JsonError> read_bool(Reader& r);
// A non-negative integer that fits 64 bits ("invalid type ..., expected u64").
Result<std::uint64_t, JsonError> read_u64(Reader& r);
// An array of integers 0..255; with `exact_len`, exactly that many
// ("invalid length N, expected an array of length K").
Result<std::vector<std::uint8_t>, JsonError> read_byte_array(Reader& r, std::optional<std::size_t> exact_len = {});
// An array of elements read by `element`.
Result<void, JsonError> read_seq(Reader& r, const std::function<Result<void, JsonError>(Reader&)>& element);

// Reads a whole text with `read_value` and requires only whitespace after it.
template <class T>
Result<T, JsonError> read_whole(std::string_view text, const std::function<Result<T, JsonError>(Reader&)>& read_value) {
  Reader r(text);
  auto v = read_value(r);
  if (!v) return v;
  if (auto e = r.end(); !e) return unexpected(std::move(e.error()));
  return v;
}

}  // namespace orvim::verify::jrec
