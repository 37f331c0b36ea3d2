// Structured diagnostics of the protocol core.
//
// The core installs no collector: the host hands a sink and a minimum level,
// and every message is formatted only when it will be delivered, so a quiet
// node pays one branch per diagnostic. Targets name the module
// ("deziridaz_uzez::transport", ...); trace events carry their step name in
// the field `event` ("PKT_RX", "PATH_ADD", ...).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace orvim::reticulum {

enum class DiagLevel : std::uint8_t { Trace, Debug, Info, Warn, Error };

inline constexpr std::string_view kTargetTransport = "deziridaz_uzez::transport";
inline constexpr std::string_view kTargetAnnounceTrace = "deziridaz_uzez::transport::announce_trace";
inline constexpr std::string_view kTargetDestination = "deziridaz_uzez::destination";

struct DiagField {
  std::string name;
  std::string value;
};

struct DiagEvent {
  DiagLevel level = DiagLevel::Debug;
  std::string_view target;
  std::string message;
  std::vector<DiagField> fields;
};

using DiagSink = std::function<void(const DiagEvent&)>;

class Diagnostics {
 public:
  void set_sink(DiagSink sink, DiagLevel min_level = DiagLevel::Trace) {
    sink_ = std::move(sink);
    min_ = min_level;
  }
  bool enabled(DiagLevel l) const { return sink_ && l >= min_; }

  template <class... Args>
  void log(DiagLevel l, std::string_view target, fmt::format_string<Args...> f, Args&&... args) const {
    if (!enabled(l)) return;
    sink_(DiagEvent{l, target, fmt::format(f, std::forward<Args>(args)...), {}});
  }
  // A message with named fields; `fields` is built only when enabled, so
  // callers pass a callable returning the field list.
  template <class F>
  void log_fields(DiagLevel l, std::string_view target, std::string message, F&& fields) const {
    if (!enabled(l)) return;
    sink_(DiagEvent{l, target, std::move(message), fields()});
  }
  // A DEBUG trace event named `event` (upper case) on the transport target.
  template <class F>
  void trace_event(std::string_view event, F&& fields) const {
    if (!enabled(DiagLevel::Debug)) return;
    std::vector<DiagField> f = fields();
    f.insert(f.begin(), DiagField{"event", std::string(event)});
    sink_(DiagEvent{DiagLevel::Debug, kTargetTransport, std::string(event), std::move(f)});
  }

 private:
  DiagSink sink_;
  DiagLevel min_ = DiagLevel::Warn;
};

}  // namespace orvim::reticulum
