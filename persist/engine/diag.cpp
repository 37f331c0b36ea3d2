// The process-wide event sink of the engine core.
#include "persist/engine/diag.hpp"

#include <memory>
#include <mutex>

namespace orvim::persist::engine {
namespace {
// Holds one event sink for the whole process: set_event_sink swaps it and returns the former one,
// and emit_event builds an event for the sink then installed, or drops it when there is none.
std::mutex& sink_mu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<const EventSink>& sink_slot() {
  static std::shared_ptr<const EventSink> slot;  // guarded by sink_mu()
  return slot;
}
}  // namespace

EventSink set_event_sink(EventSink sink) {
  std::lock_guard l(sink_mu());
  auto prev = sink_slot();
  sink_slot() = sink ? std::make_shared<const EventSink>(std::move(sink)) : nullptr;
  return prev ? *prev : EventSink{};
}

void emit_event(Level level, std::string_view target, std::string_view message,
                std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  // This copy keeps a sink alive if it is replaced mid-call; calling it unlocked lets it emit or
  // swap sinks without deadlock.
  std::shared_ptr<const EventSink> sink;
  {
    std::lock_guard l(sink_mu());
    sink = sink_slot();
  }
  if (!sink) return;
  Event e;
  e.level = level;
  e.target = std::string(target);
  e.message = std::string(message);
  for (const auto& [k, v] : fields) e.fields.emplace_back(std::string(k), v);
  (*sink)(e);
}

}  // namespace orvim::persist::engine
