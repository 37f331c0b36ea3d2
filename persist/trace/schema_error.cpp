/*
 * Builds the errors of trace batch reading and turns them into a stable code and a log text. Each
 * factory sets the kind plus the fields that kind uses and leaves the rest at their defaults. The
 * kind then drives two separate switches, one for the code and one for the message, so a new kind
 * needs a case in both as well as a factory that fills what its message reads.
 */
#include "persist/trace/schema_error.hpp"

#include "base/json.hpp"

namespace orvim::persist::trace {

// The returned view points at a string literal, so it stays valid after the error object is gone.
std::string_view kind_code(TraceSchemaErrorKind kind) {
  switch (kind) {
    case TraceSchemaErrorKind::MalformedJson: return "schema_malformed_json";
    case TraceSchemaErrorKind::UnsupportedSchemaVersion: return "schema_unsupported_version";
    case TraceSchemaErrorKind::UnknownTraceLevel: return "schema_unknown_trace_level";
    case TraceSchemaErrorKind::MissingField: return "schema_missing_field";
    case TraceSchemaErrorKind::FieldTypeMismatch: return "schema_field_type_mismatch";
    case TraceSchemaErrorKind::NegativeAttemptIndex: return "schema_negative_attempt_index";
    case TraceSchemaErrorKind::DataTooDeep: return "schema_data_too_deep";
    case TraceSchemaErrorKind::AttemptIndexOutOfRange: return "schema_attempt_index_out_of_range";
  }
  // Reached only when the kind holds a value outside the enumerators; without this return, control
  // would run off the end of a non-void function.
  return "schema_malformed_json";
}

using Kind = TraceSchemaErrorKind;

// Designated initializers must follow the field order of the struct, so reordering fields there
// breaks these factories.
TraceSchemaError TraceSchemaError::malformed_json(std::string reader_text) {
  return {.kind = Kind::MalformedJson, .text = std::move(reader_text)};
}
TraceSchemaError TraceSchemaError::unsupported_version(std::string version) {
  return {.kind = Kind::UnsupportedSchemaVersion, .text = std::move(version)};
}
TraceSchemaError TraceSchemaError::unknown_trace_level(std::string level) {
  return {.kind = Kind::UnknownTraceLevel, .text = std::move(level)};
}
TraceSchemaError TraceSchemaError::missing_field(std::string name) {
  return {.kind = Kind::MissingField, .text = std::move(name)};
}
TraceSchemaError TraceSchemaError::field_type_mismatch(std::string name, std::string expected, std::string got) {
  return {.kind = Kind::FieldTypeMismatch, .text = std::move(name), .expected = std::move(expected), .got = std::move(got)};
}
TraceSchemaError TraceSchemaError::negative_attempt_index(std::int64_t value) {
  return {.kind = Kind::NegativeAttemptIndex, .value = value};
}
TraceSchemaError TraceSchemaError::data_too_deep(std::uint64_t limit) {
  return {.kind = Kind::DataTooDeep, .limit = limit};
}
// The 32-bit limit widens into the 64-bit field without loss: value 5000000000 with limit
// 4294967295 reads "got 5000000000, max 4294967295".
TraceSchemaError TraceSchemaError::attempt_index_out_of_range(std::int64_t value, std::uint32_t limit) {
  return {.kind = Kind::AttemptIndexOutOfRange, .value = value, .limit = limit};
}

std::string TraceSchemaError::message() const {
  std::string m;
  switch (kind) {
    case TraceSchemaErrorKind::MalformedJson:
      m = "malformed JSON: ";
      m += text;
      break;
    case TraceSchemaErrorKind::UnsupportedSchemaVersion:
      m = "unsupported trace_schema_version: ";
      json::append_debug_quoted(text, m);
      m += "; supported = [";
      for (std::size_t i = 0; i < kSupportedSchemaVersions.size(); ++i) {
        // The separator goes before every entry but the first, so the list has no trailing comma.
        if (i) m += ", ";
        json::append_debug_quoted(kSupportedSchemaVersions[i], m);
      }
      m += "]";
      break;
    case TraceSchemaErrorKind::UnknownTraceLevel:
      m = "unknown trace_level: ";
      json::append_debug_quoted(text, m);
      break;
    case TraceSchemaErrorKind::MissingField:
      m = "missing required field: ";
      m += text;
      break;
    case TraceSchemaErrorKind::FieldTypeMismatch:
      m = "field " + text + " has wrong type in component data: expected " + expected + ", got " + got;
      break;
    case TraceSchemaErrorKind::NegativeAttemptIndex:
      m = "attempt_index must be non-negative, got " + std::to_string(value);
      break;
    case TraceSchemaErrorKind::DataTooDeep:
      m = "component data blob exceeds max depth (" + std::to_string(limit) + ")";
      break;
    case TraceSchemaErrorKind::AttemptIndexOutOfRange:
      m = "attempt_index out of range: got " + std::to_string(value) + ", max " + std::to_string(limit);
      break;
  }
  // Still empty if the kind matched no case.
  return m;
}

}  // namespace orvim::persist::trace
