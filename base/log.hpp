// Diagnostic events.
//
// The libraries emit events; they never decide where events go. A host (the
// Python module, a test, a command-line tool) installs at most one sink, and
// may swap or remove it at any time from any thread. With no sink installed
// an event costs one relaxed atomic load: `ORVIM_LOG` checks `enabled()`
// before it evaluates any field, so nothing is formatted or allocated.
//
// An event:
//   level    error, warn, info, debug or trace
//   target   the emitting module as a path, e.g. "orvim_persist::store::sqlite"
//   message  a fixed text
//   fields   named values, already rendered as text
//
// Invariants:
//   1. A sink is called outside the registry lock, so it may log or swap the
//      sink itself; a sink replaced while it runs stays alive until its call
//      returns.
//   2. Secrets never reach a sink through this interface: `field()` refuses
//      `SecretBytes` at compile time, and connection strings go through
//      `redact_dsn()` first.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/secret.hpp"

namespace orvim::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Field {
  std::string_view name;
  std::string value;
};

// A span: a named stretch of work on one thread (see `Span` below).
struct SpanInfo {
  Level level;
  std::string_view target;
  std::string_view name;
  std::vector<Field> fields;
  const SpanInfo* parent;  // the span it opened inside, or null
};

// What an event tells about spans: a plain event, or the opening or closing
// of the span it names.
enum class SpanMark : std::uint8_t { None, Enter, Exit };

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  // The innermost recorded span open on the emitting thread (for Enter and
  // Exit, the span itself); follow `parent` outwards. Null outside spans.
  const SpanInfo* span;
  SpanMark mark;
};

// Called once per event, possibly from several threads at once; the event
// and its views are valid only during the call.
using Sink = std::function<void(const Event&)>;

// Installs `sink` (replacing any other) passing events at `max_level` and
// more severe. An empty function removes the sink. Thread-safe.
void set_sink(Sink sink, Level max_level = Level::Trace);
void clear_sink();

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;  // 0 when no sink is installed
}

// True when an installed sink wants events of this level.
inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// Hands one event to the sink, if one is installed and wants the level.
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});
inline void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

// Span: opened by construction, closed by destruction, on one thread. When
// the sink wants its level, opening hands the sink an event marked Enter
// (message the span's name, fields the span's) and closing one marked Exit;
// every event emitted on the thread in between names it in `Event::span`.
// Otherwise nothing is recorded and `make_fields` is never called, so an
// unwatched span costs one atomic load. Spans nest; they cannot move.
//   log::Span s(log::Level::Info, target, "edge.send", [&] { return std::vector<log::Field>{...}; });
class Span {
 public:
  template <class MakeFields>
  Span(Level level, std::string_view target, std::string_view name, MakeFields&& make_fields) {
    if (enabled(level)) open(SpanInfo{level, target, name, make_fields(), nullptr});
  }
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  bool recorded() const { return recorded_; }

 private:
  void open(SpanInfo info);
  SpanInfo info_{};
  bool recorded_ = false;
};

// Field constructors for the common value types.
inline Field field(std::string_view name, std::string_view value) { return {name, std::string(value)}; }
inline Field field(std::string_view name, const std::string& value) { return {name, value}; }
inline Field field(std::string_view name, const char* value) { return {name, value ? value : ""}; }
inline Field field(std::string_view name, bool value) { return {name, value ? "true" : "false"}; }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Field field(std::string_view name, T value) {
  return {name, std::to_string(value)};
}
Field field(std::string_view name, double value);
// Secrets have no text form; this overload exists to make the mistake a
// compile error instead of a leak.
Field field(std::string_view name, const SecretBytes& value) = delete;

// Replaces the password of a connection string with "***":
//   URI form      scheme://user:password@host/...  -> scheme://user:***@host/...
//   keyword form  host=h password=secret dbname=d  -> host=h password=*** dbname=d
//                 (quoted values such as password='a b' included)
// A string holding no password comes back unchanged.
std::string redact_dsn(std::string_view dsn);

}  // namespace orvim::log

// Emits an event, evaluating the field expressions only when a sink wants it.
//   ORVIM_LOG(Warn, "orvim_keyring::storage", "blob rejected", field("alias", alias));
#define ORVIM_LOG(level, target, message, ...)                                                    \
  do {                                                                                            \
    if (::orvim::log::enabled(::orvim::log::Level::level)) {                                      \
      using ::orvim::log::field;                                                                  \
      ::orvim::log::emit(::orvim::log::Level::level, (target), (message), {__VA_ARGS__});         \
    }                                                                                             \
  } while (0)
