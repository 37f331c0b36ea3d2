// Fuzz target for the decomposition of traces into stored rows: any input
// read as a batch has each trace split into one event row per component and
// at most one LLM call row per component, or refused with a message; the
// same input read as one LLM call summary is read or refused with a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "persist/trace/batch.hpp"
#include "persist/trace/llm_call.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvim;
  using namespace orvim::persist::trace;
  if (auto v = json::parse(ByteSpan(data, size))) {
    auto s = read_llm_call_summary(*v);
    if (!s && s.error().empty()) std::abort();
  }
  auto batch = parse_batch_envelope(ByteSpan(data, size));
  if (!batch) return 0;
  for (const auto& e : batch->events) {
    auto rows = extract_llm_call_summaries(e.trace);
    if (!rows) {
      if (rows.error().message().empty()) std::abort();
      continue;
    }
    if (rows->events.size() != e.trace.components.size()) std::abort();
    std::size_t calls = 0;
    for (const auto& c : e.trace.components) calls += c.event_type == ReasoningEventType::LlmCall ? 1 : 0;
    if (rows->llm_calls.size() != calls) std::abort();
    for (const auto& l : rows->llm_calls) {
      if (l.event_index >= rows->events.size()) std::abort();
      if (rows->events[l.event_index].event_type != ReasoningEventType::LlmCall) std::abort();
    }
    for (const auto& r : rows->events) {
      if (r.attempt_index > kMaxAttemptIndex) std::abort();
    }
  }
  return 0;
}
