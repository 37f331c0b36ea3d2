// One stored trace event (a row of `trace_events`) as the store reads and
// writes it, and the host-facing forms of its time and payload.
//
// Fields in the table's column order (the three audit columns are not part
// of the record):
//
//   event_id (i64, the row id and the page cursor), trace_id, thought_id,
//   task_id?, step_point?, event_type, attempt_index (u32), ts (UTC),
//   agent_name?, agent_id_hash, cognitive_state?, trace_level, payload (a
//   JSON object), cost_llm_calls? (i32), cost_tokens? (i32), cost_usd?
//   (f64), signature, signing_key_id, signature_verified, schema_version,
//   pii_scrubbed, original_content_hash?, scrub_signature?, scrub_key_id?,
//   scrub_timestamp?, agent_role?, agent_template?, deployment_domain?,
//   deployment_type?, deployment_region?, deployment_trust_mode?,
//   verification_source, cohort_scope, cohort_target_id?,
//   signature_ml_dsa_65?, pubkey_ml_dsa_65?, pqc_key_id?
//
// (`?`: optional.) The payload is always an object: a stored payload that is
// another JSON value reads as {}.
//
// A read may defer the payload: the event feed hands most rows straight on
// to the host, so it keeps the stored text in `stored_payload` (unparsed;
// `payload` stays {}) and the host conversion reads it once, through
// event_payload_text_checked. Rows built any other way leave it empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "persist/trace/records.hpp"

namespace orvim::persist::trace {

// Who verified a stored event: this engine's ingest or an edge.
enum class VerificationSource : std::uint8_t { Persist, Edge };

// "persist" / "edge".
std::string_view as_str(VerificationSource source);
// parse_verification_source: exactly "persist" or "edge" (case-sensitive);
// none for anything else, the empty text included.
std::optional<VerificationSource> parse_verification_source(std::string_view text);

struct TraceEventRow {
  std::int64_t event_id = 0;
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::optional<std::string> step_point;
  ReasoningEventType event_type = ReasoningEventType::Unknown;
  std::uint32_t attempt_index = 0;
  UtcTime ts;
  std::optional<std::string> agent_name;
  std::string agent_id_hash;
  std::optional<std::string> cognitive_state;
  TraceLevel trace_level = TraceLevel::Generic;
  json::Value payload = json::Value::object();
  std::optional<std::int32_t> cost_llm_calls;
  std::optional<std::int32_t> cost_tokens;
  std::optional<double> cost_usd;
  std::string signature;
  std::string signing_key_id;
  bool signature_verified = false;
  std::string schema_version;
  bool pii_scrubbed = false;
  std::optional<std::string> original_content_hash;
  std::optional<std::string> scrub_signature;
  std::optional<std::string> scrub_key_id;
  std::optional<UtcTime> scrub_timestamp;
  std::optional<std::string> agent_role;
  std::optional<std::string> agent_template;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  std::optional<std::string> deployment_region;
  std::optional<std::string> deployment_trust_mode;
  VerificationSource verification_source = VerificationSource::Persist;
  std::string cohort_scope = "federation";
  std::optional<std::string> cohort_target_id;
  std::optional<std::string> signature_ml_dsa_65;
  std::optional<std::string> pubkey_ml_dsa_65;
  std::optional<std::string> pqc_key_id;
  std::optional<std::string> stored_payload;

  friend bool operator==(const TraceEventRow&, const TraceEventRow&) = default;
};

// event_ts_text: an event time for the host: RFC 3339 in UTC with the
// offset "+00:00" (never "Z") and a fraction only when it is not zero, 3, 6
// or 9 digits, the fewest that hold it: 2026-03-01T12:00:00+00:00,
// 2026-03-01T12:00:00.250+00:00.
std::string event_ts_text(UtcTime ts);

// event_payload_text: the payload as compact JSON text with its keys in
// ascending byte order at every level (numbers keep their digits).
// Reads `payload`; see event_payload_text_checked for rows read deferred.
std::string event_payload_text(const TraceEventRow& row);

// The same text for any row: from `stored_payload` when the read deferred
// it (one JSON document; an object is kept, anything else is {}), else from
// `payload`. A stored text that is not JSON fails with the JSON reader's text.
Result<std::string, std::string> event_payload_text_checked(const TraceEventRow& row);

}  // namespace orvim::persist::trace
