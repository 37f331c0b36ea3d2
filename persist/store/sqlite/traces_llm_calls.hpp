// Reading stored LLM call rows on SQLite: the row decoder of the 26
// trace_llm_calls columns.
//
// Columns are read by name (ASCII case ignored, first match) in this order,
// the first failure being the row's error:
//   1. parent_event_type   required TEXT; a name outside the twelve event
//                          names reads UNKNOWN (no error)
//   2. status              required TEXT, one of the six status names, else
//                          "Conversion error from type Text at index: {i},
//                          unknown llm_call status: {text}"
//   3. parent_attempt_index, attempt_index   required INTEGER; outside
//                          0..4294967295 reads 0 (no error)
//   4. ts                  required TEXT, RFC 3339 to UTC (unreadable: now)
//   5. the rest by kind: texts as stored (trace_id, thought_id,
//      handler_name, service_name required), parent_event_id optional
//      INTEGER, duration_ms required REAL (an INTEGER reads as its value),
//      cost_usd optional REAL, the token, byte and count columns optional
//      INTEGER within the signed 32-bit range.
// Row errors are those of columns.hpp and trace_columns.hpp.
#pragma once

#include <string>

#include "base/error.hpp"
#include "persist/store/sqlite/statement.hpp"
#include "persist/trace/llm_call.hpp"

namespace orvim::persist::store::sqlite {

// The 26 columns the LLM call statements select, in table order.
inline constexpr const char* kLlmCallColumns =
    "trace_id, thought_id, task_id, parent_event_id, parent_event_type, parent_attempt_index, attempt_index, ts, "
    "duration_ms, handler_name, service_name, model, base_url, response_model, prompt_tokens, completion_tokens, "
    "prompt_bytes, completion_bytes, cost_usd, status, error_class, attempt_count, retry_count, prompt_hash, prompt, "
    "response_text";

Result<trace::TraceLlmCallRow, std::string> sqlite_row_to_llm_call(const Statement& row);

}  // namespace orvim::persist::store::sqlite
