// Fuzz target for the trace queries' request records (filters, cursors,
// windows) and the QA task-id reader. The first byte picks the reader, the
// rest is the input. Properties:
//   1. Reading never misbehaves, and every refusal carries a position.
//   2. A window or cursor that reads is written back by the result writers
//      and reads again as the same value.
//   3. A QA task id that parses starts with "qa" and has a non-empty
//      lower-case language.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "persist/trace/query_records.hpp"

namespace {

using namespace orvim;                  // NOLINT: fuzz harness
using namespace orvim::persist::trace;  // NOLINT

template <class T>
bool refused_without_position(const Result<T, json::JsonError>& r) {
  return !r && r.error().line == 0;
}

template <class T, class Read, class Same>
void round_trip(const Result<T, json::JsonError>& r, Read read, Same same) {
  if (!r) return;
  auto again = read(json::to_compact_string(cursor_json(*r)));
  if (!again || !same(*r, *again)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 10) {
    case 0: {
      auto r = read_time_window(text);
      if (refused_without_position(r)) std::abort();
      if (r) {
        auto again = read_time_window(json::to_compact_string(orvim::persist::analytics::to_value(*r)));
        if (!again || !(*again == *r)) std::abort();
      }
      break;
    }
    case 1:
      if (refused_without_position(read_trace_filter(text))) std::abort();
      break;
    case 2: {
      auto r = read_trace_cursor(text);
      if (refused_without_position(r)) std::abort();
      round_trip(r, read_trace_cursor, [](const TraceCursor& a, const TraceCursor& b) {
        return a.version == b.version && a.last_started_at == b.last_started_at && a.last_trace_id == b.last_trace_id;
      });
      break;
    }
    case 3:
      if (refused_without_position(read_task_filter(text))) std::abort();
      break;
    case 4: {
      auto r = read_task_cursor(text);
      if (refused_without_position(r)) std::abort();
      round_trip(r, read_task_cursor, [](const TaskCursor& a, const TaskCursor& b) {
        return a.version == b.version && a.last_earliest_at == b.last_earliest_at && a.last_task_id == b.last_task_id;
      });
      break;
    }
    case 5:
      if (refused_without_position(read_llm_call_filter(text))) std::abort();
      break;
    case 6: {
      auto r = read_llm_call_cursor(text);
      if (refused_without_position(r)) std::abort();
      round_trip(r, read_llm_call_cursor, [](const LlmCallCursor& a, const LlmCallCursor& b) {
        return a.version == b.version && a.last_ts == b.last_ts && a.last_trace_id == b.last_trace_id &&
               a.last_attempt_index == b.last_attempt_index;
      });
      break;
    }
    case 7:
      if (refused_without_position(read_corpus_shape_filter(text))) std::abort();
      break;
    case 8: {
      auto r = read_repository_filter(text);
      if (refused_without_position(r)) std::abort();
      if (r) (void)r->cache_digest();
      break;
    }
    default: {
      if (auto qa = parse_qa_task_id(text)) {
        if (qa->language.empty()) std::abort();
        for (char c : qa->language)
          if (c < 'a' || c > 'z') std::abort();
        if (!text.starts_with("qa")) std::abort();
        (void)task_class_from_task_id(text);
      }
      break;
    }
  }
  return 0;
}
