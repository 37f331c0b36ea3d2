// Stored trace events: enumerations and host-facing forms (event_row.hpp).
#include "persist/trace/event_row.hpp"

#include "persist/args/json_text.hpp"

namespace orvim::persist::trace {

// Gives the text forms of a stored event's verification source, time and payload, with both
// payload paths ending in the same JSON writer.
std::string_view as_str(VerificationSource source) {
  return source == VerificationSource::Edge ? "edge" : "persist";
}

std::optional<VerificationSource> parse_verification_source(std::string_view text) {
  if (text == "persist") return VerificationSource::Persist;
  if (text == "edge") return VerificationSource::Edge;
  return std::nullopt;
}

std::string event_ts_text(UtcTime ts) { return format_rfc3339(ts, FracDigits::Auto, UtcSuffix::PlusZero); }

std::string event_payload_text(const TraceEventRow& row) { return args::json_value_to_text(row.payload); }

Result<std::string, std::string> event_payload_text_checked(const TraceEventRow& row) {
  // Tests presence, not length: a stored text that is present but empty still goes to the parser.
  if (!row.stored_payload) return event_payload_text(row);
  auto v = json::parse(*row.stored_payload);
  if (!v) return unexpected(v.error().text());
  if (!v->is_object()) return std::string("{}");
  // Rewritten rather than returned as stored, so a deferred row's text has the same key order and
  // spacing as a parsed one.
  return args::json_value_to_text(*v);
}

}  // namespace orvim::persist::trace
