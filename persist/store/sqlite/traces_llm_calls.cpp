/*
 * Decodes one stored LLM call row into a TraceLlmCallRow. A single TraceColumnReader wraps the
 * statement's row, and each field is read through it by column name, so the select list may change
 * order without touching this code. A read that fails ends the decode, and the caller gets the
 * error text instead of a partly filled row.
 */
#include "persist/store/sqlite/traces_llm_calls.hpp"

#include "persist/store/sqlite/trace_columns.hpp"

namespace orvim::persist::store::sqlite {
namespace {

// Attempt indexes of stored calls are display data: a value outside the
// unsigned 32-bit range reads 0 rather than failing the listing.
Result<std::uint32_t, std::string> lenient_u32(const TraceColumnReader& c, std::string_view name) {
  // Only the range is forgiven: a failed read is still returned as an error. A stored -1 or
  // 4294967296 does not fit and becomes 0, which callers cannot tell from a stored 0.
  auto v = c.integer(name);
  if (!v) return unexpected(std::move(v.error()));
  return checked_narrow<std::uint32_t>(*v).value_or(0);
}

}  // namespace

// The order of the reads decides which error is reported: a row bad in both status and trace_id
// reports status, although trace_id comes first in the table.
Result<trace::TraceLlmCallRow, std::string> sqlite_row_to_llm_call(const Statement& row) {
  const TraceColumnReader c(row);
  trace::TraceLlmCallRow r;
  std::string parent;
  ORVIM_ROW_TRY(parent, c.text("parent_event_type"));
  r.parent_event_type = trace::reasoning_event_type_from_name(parent).value_or(trace::ReasoningEventType::Unknown);
  {
    // The index is looked up separately because the error for an unknown name has to carry the
    // column's position.
    auto i = c.index("status");
    if (!i) return unexpected(std::move(i.error()));
    auto t = c.text_at(*i, "status");
    if (!t) return unexpected(std::move(t.error()));
    auto s = trace::llm_call_status_from_name(*t);
    if (!s) return unexpected(ColumnReader::conversion("Text", *i, "unknown llm_call status: " + std::string(*t)));
    r.status = *s;
  }
  ORVIM_ROW_TRY(r.parent_attempt_index, lenient_u32(c, "parent_attempt_index"));
  ORVIM_ROW_TRY(r.attempt_index, lenient_u32(c, "attempt_index"));
  ORVIM_ROW_TRY(r.ts, c.time("ts"));
  ORVIM_ROW_TRY(r.trace_id, c.text("trace_id"));
  ORVIM_ROW_TRY(r.thought_id, c.text("thought_id"));
  ORVIM_ROW_TRY(r.task_id, c.opt_text("task_id"));
  ORVIM_ROW_TRY(r.parent_event_id, c.opt_int("parent_event_id"));
  std::optional<double> duration;
  ORVIM_ROW_TRY(duration, c.opt_real("duration_ms"));
  // An empty optional means NULL here, which a required column turns into a type error. Taking *i
  // unchecked relies on opt_real having already found the column.
  if (!duration) {
    auto i = c.index("duration_ms");
    return unexpected(c.type_error(*i, "duration_ms"));
  }
  r.duration_ms = *duration;
  ORVIM_ROW_TRY(r.handler_name, c.text("handler_name"));
  ORVIM_ROW_TRY(r.service_name, c.text("service_name"));
  ORVIM_ROW_TRY(r.model, c.opt_text("model"));
  ORVIM_ROW_TRY(r.base_url, c.opt_text("base_url"));
  ORVIM_ROW_TRY(r.response_model, c.opt_text("response_model"));
  ORVIM_ROW_TRY(r.prompt_tokens, c.opt_i32("prompt_tokens"));
  ORVIM_ROW_TRY(r.completion_tokens, c.opt_i32("completion_tokens"));
  ORVIM_ROW_TRY(r.prompt_bytes, c.opt_i32("prompt_bytes"));
  ORVIM_ROW_TRY(r.completion_bytes, c.opt_i32("completion_bytes"));
  ORVIM_ROW_TRY(r.cost_usd, c.opt_real("cost_usd"));
  ORVIM_ROW_TRY(r.error_class, c.opt_text("error_class"));
  ORVIM_ROW_TRY(r.attempt_count, c.opt_i32("attempt_count"));
  ORVIM_ROW_TRY(r.retry_count, c.opt_i32("retry_count"));
  ORVIM_ROW_TRY(r.prompt_hash, c.opt_text("prompt_hash"));
  ORVIM_ROW_TRY(r.prompt, c.opt_text("prompt"));
  ORVIM_ROW_TRY(r.response_text, c.opt_text("response_text"));
  return r;
}

#undef ORVIM_ROW_TRY

}  // namespace orvim::persist::store::sqlite
