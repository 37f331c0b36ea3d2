// Structured diagnostic events of the engine core: a level, a target naming
// the component, a message and named fields. The library only emits; the
// host installs a sink (none by default, so events are dropped). Tests
// install a capturing sink to check what was reported.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvim::persist::engine {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

using EventSink = std::function<void(const Event&)>;

// set_event_sink replaces the process-wide sink (empty: drop events) and
// returns the previous one.
EventSink set_event_sink(EventSink sink);

// emit_event hands one event to the sink. Thread-safe.
void emit_event(Level level, std::string_view target, std::string_view message,
                std::initializer_list<std::pair<std::string_view, std::string>> fields = {});

inline constexpr std::string_view kEngineTarget = "orvim_persist::engine";

}  // namespace orvim::persist::engine
