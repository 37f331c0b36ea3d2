// The rows one signed trace becomes before it is stored: one
// `TraceEventRow` per component and one `TraceLlmCallRow` per LLM_CALL
// component, whose `data` is an `LlmCallSummary`.
//
// LlmCallSummary keys (absent and null both give none for optional keys):
//   handler_name, service_name (strings, required); timestamp (RFC 3339,
//   converted to UTC); duration_ms (number, required, null refused); status
//   (LlmCallStatus, required); model, base_url, response_model (strings);
//   prompt_tokens, completion_tokens, prompt_bytes, completion_bytes (i32);
//   cost_usd (number); error_class (string); attempt_count, retry_count
//   (i32); attempt_index (u32, required); parent_event_type (event type
//   wire name, unknown names read UNKNOWN); parent_attempt_index (u32);
//   prompt_hash, prompt, response_text (strings).
// Integers take the number's text as a plain decimal integer of the width;
// a fraction, an exponent or a value outside the width is refused. Required
// keys are checked in the order handler_name, service_name, duration_ms,
// status, attempt_index; the first missing one is "missing field `{k}`".
//
// extract_llm_call_summaries(trace), per component in order:
//   1. attempt_index from data: absent -> 0, except under "2.7.9" (missing
//      field "attempt_index"); not a 64-bit integer -> field type mismatch
//      ("attempt_index", "integer", JSON kind found); negative -> negative
//      attempt index; above 1024 -> out of range (value, 1024).
//   2. cost totals for ACTION_RESULT only: llm_calls, tokens_total (i64 text
//      kept to its low 32 bits), cost_usd (finite number) else cost_cents/100.
//   3. step_point when a string.
//   4. LLM_CALL: the summary (failure -> malformed JSON with the reader's
//      text); under "2.7.9" parent_event_type then parent_attempt_index are
//      required ("data.parent_event_type", "data.parent_attempt_index");
//      otherwise they default to LLM_CALL and the component's attempt index.
// agent_name and cognitive_state are per trace: the first component whose
// data holds the key as a string. The first failure ends the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "persist/trace/event_row.hpp"
#include "persist/trace/records.hpp"
#include "persist/trace/schema_error.hpp"

namespace orvim::persist::trace {

enum class LlmCallStatus : std::uint8_t { Ok, Timeout, RateLimited, ModelNotAvailable, InstructorRetry, OtherError };

// "ok", "timeout", "rate_limited", "model_not_available", "instructor_retry",
// "other_error".
std::string_view as_str(LlmCallStatus status);
std::optional<LlmCallStatus> llm_call_status_from_name(std::string_view name);

struct LlmCallSummary {
  std::string handler_name;
  std::string service_name;
  std::optional<UtcTime> timestamp;
  double duration_ms = 0;
  LlmCallStatus status = LlmCallStatus::Ok;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> response_model;
  std::optional<std::int32_t> prompt_tokens;
  std::optional<std::int32_t> completion_tokens;
  std::optional<std::int32_t> prompt_bytes;
  std::optional<std::int32_t> completion_bytes;
  std::optional<double> cost_usd;
  std::optional<std::string> error_class;
  std::optional<std::int32_t> attempt_count;
  std::optional<std::int32_t> retry_count;
  std::uint32_t attempt_index = 0;
  std::optional<ReasoningEventType> parent_event_type;
  std::optional<std::uint32_t> parent_attempt_index;
  std::optional<std::string> prompt_hash;
  std::optional<std::string> prompt;
  std::optional<std::string> response_text;
  friend bool operator==(const LlmCallSummary&, const LlmCallSummary&) = default;
};

// The value of a JSON number written as a plain decimal integer (no
// fraction, no exponent) within 64 bits; none for anything else.
std::optional<std::int64_t> plain_i64(const json::Value& v);

// Reads a summary from a component's data; the error is the reader's text.
Result<LlmCallSummary, std::string> read_llm_call_summary(const json::Value& data);

struct TraceLlmCallRow {
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::optional<std::int64_t> parent_event_id;
  ReasoningEventType parent_event_type = ReasoningEventType::LlmCall;
  std::uint32_t parent_attempt_index = 0;
  std::uint32_t attempt_index = 0;
  UtcTime ts;
  double duration_ms = 0;
  std::string handler_name;
  std::string service_name;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> response_model;
  std::optional<std::int32_t> prompt_tokens;
  std::optional<std::int32_t> completion_tokens;
  std::optional<std::int32_t> prompt_bytes;
  std::optional<std::int32_t> completion_bytes;
  std::optional<double> cost_usd;
  LlmCallStatus status = LlmCallStatus::Ok;
  std::optional<std::string> error_class;
  std::optional<std::int32_t> attempt_count;
  std::optional<std::int32_t> retry_count;
  std::optional<std::string> prompt_hash;
  std::optional<std::string> prompt;
  std::optional<std::string> response_text;
  // Position of the LLM_CALL component's event row in the trace's event
  // list: ingest stores the call only when that event row is new.
  std::size_t event_index = 0;
  friend bool operator==(const TraceLlmCallRow&, const TraceLlmCallRow&) = default;
};

struct TraceRows {
  std::vector<TraceEventRow> events;
  std::vector<TraceLlmCallRow> llm_calls;
};

// The largest attempt index a component may carry.
inline constexpr std::uint32_t kMaxAttemptIndex = 1024;

Result<TraceRows, TraceSchemaError> extract_llm_call_summaries(const CompleteTrace& trace);

}  // namespace orvim::persist::trace
