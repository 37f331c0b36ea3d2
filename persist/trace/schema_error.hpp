// The error of trace batch reading and of the checks on component data.
//
//   #  kind                     code                                message
//   0  MalformedJson            schema_malformed_json               "malformed JSON: {reader's text}"
//   1  UnsupportedSchemaVersion schema_unsupported_version          "unsupported trace_schema_version: {version:?}; supported = [\"2.7.0\", ...]"
//   2  UnknownTraceLevel        schema_unknown_trace_level          "unknown trace_level: {text:?}"
//   3  MissingField             schema_missing_field                "missing required field: {name}"
//   4  FieldTypeMismatch        schema_field_type_mismatch          "field {name} has wrong type in component data: expected {kind}, got {kind}"
//   5  NegativeAttemptIndex     schema_negative_attempt_index       "attempt_index must be non-negative, got {n}"
//   6  DataTooDeep              schema_data_too_deep                "component data blob exceeds max depth ({limit})"
//   7  AttemptIndexOutOfRange   schema_attempt_index_out_of_range   "attempt_index out of range: got {n}, max {limit}"
//
// {x:?}: the received text in double quotes with JSON-style escapes, so an
// empty or blank-padded version ("" or "3.0.0 ") reads unmistakably; the
// supported list is quoted the same way. The kind code is what the Python
// boundary raises; the message goes to the log.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvim::persist::trace {

// The trace schema versions a batch may declare, in the order in which the
// unsupported-version message and the module's SUPPORTED_SCHEMA_VERSIONS
// list them.
inline constexpr std::array<std::string_view, 4> kSupportedSchemaVersions = {"2.7.0", "2.7.9", "2.7.legacy",
                                                                              "3.0.0"};
// The version of a batch or trace that declares none.
inline constexpr std::string_view kLegacySchemaVersion = "2.7.legacy";

enum class TraceSchemaErrorKind : std::uint8_t {
  MalformedJson,
  UnsupportedSchemaVersion,
  UnknownTraceLevel,
  MissingField,
  FieldTypeMismatch,
  NegativeAttemptIndex,
  DataTooDeep,
  AttemptIndexOutOfRange,
};

// "schema_malformed_json" ... "schema_attempt_index_out_of_range".
std::string_view kind_code(TraceSchemaErrorKind kind);

struct TraceSchemaError {
  TraceSchemaErrorKind kind{};
  // MalformedJson: the reader's text; UnsupportedSchemaVersion: the version;
  // UnknownTraceLevel: the level text; MissingField and FieldTypeMismatch:
  // the field name.
  std::string text;
  std::string expected;  // FieldTypeMismatch: the wanted JSON kind
  std::string got;       // FieldTypeMismatch: the JSON kind found
  std::int64_t value = 0;   // NegativeAttemptIndex, AttemptIndexOutOfRange
  std::uint64_t limit = 0;  // DataTooDeep, AttemptIndexOutOfRange

  static TraceSchemaError malformed_json(std::string reader_text);
  static TraceSchemaError unsupported_version(std::string version);
  static TraceSchemaError unknown_trace_level(std::string level);
  static TraceSchemaError missing_field(std::string name);
  static TraceSchemaError field_type_mismatch(std::string name, std::string expected, std::string got);
  static TraceSchemaError negative_attempt_index(std::int64_t value);
  static TraceSchemaError data_too_deep(std::uint64_t limit);
  static TraceSchemaError attempt_index_out_of_range(std::int64_t value, std::uint32_t limit);

  std::string message() const;
  std::string_view code() const { return kind_code(kind); }
  friend bool operator==(const TraceSchemaError&, const TraceSchemaError&) = default;
};

}  // namespace orvim::persist::trace
