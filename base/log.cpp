// The one process-wide sink slot behind log.hpp.
#include "base/log.hpp"

#include <mutex>

#include <fmt/format.h>

namespace orvim::log {
namespace detail {
std::atomic<std::uint8_t> g_max_level{0};
}

namespace {

struct Registry {
  std::mutex mu;
  std::shared_ptr<const Sink> sink;  // guarded by mu
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

void set_sink(Sink sink, Level max_level) {
  auto& r = registry();
  std::shared_ptr<const Sink> old;
  {
    std::lock_guard lock(r.mu);
    old = std::move(r.sink);
    if (sink) {
      r.sink = std::make_shared<const Sink>(std::move(sink));
      detail::g_max_level.store(static_cast<std::uint8_t>(max_level), std::memory_order_relaxed);
    } else {
      detail::g_max_level.store(0, std::memory_order_relaxed);
    }
  }
  // `old` is released here, outside the lock: its destructor may run host code.
}

void clear_sink() { set_sink(Sink{}); }

namespace {

// The innermost recorded span open on this thread.
thread_local const SpanInfo* t_current_span = nullptr;

void deliver(const Event& e) {
  std::shared_ptr<const Sink> sink;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    sink = r.sink;
  }
  if (sink) (*sink)(e);
}

}  // namespace

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  if (!enabled(level)) return;
  deliver(Event{level, target, message, fields, t_current_span, SpanMark::None});
}

void Span::open(SpanInfo info) {
  info_ = std::move(info);
  info_.parent = t_current_span;
  t_current_span = &info_;
  recorded_ = true;
  deliver(Event{info_.level, info_.target, info_.name, info_.fields, &info_, SpanMark::Enter});
}

Span::~Span() {
  if (!recorded_) return;
  // The closing is told even when the sink has changed meanwhile, as long
  // as one still wants the level; the thread's span stack unwinds anyway.
  if (enabled(info_.level)) deliver(Event{info_.level, info_.target, info_.name, info_.fields, &info_, SpanMark::Exit});
  t_current_span = info_.parent;
}

Field field(std::string_view name, double value) { return {name, fmt::format("{}", value)}; }

namespace {

std::string redact_uri(std::string_view dsn, std::size_t scheme_end) {
  // scheme_end points just past "://". The userinfo ends at the last "@"
  // before the first "/", "?" or "#" of the authority.
  const std::size_t auth_end = dsn.find_first_of("/?#", scheme_end);
  const std::string_view authority =
      dsn.substr(scheme_end, auth_end == std::string_view::npos ? std::string_view::npos : auth_end - scheme_end);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(dsn);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(dsn);
  std::string out(dsn.substr(0, scheme_end + colon + 1));
  out += "***";
  out += dsn.substr(scheme_end + at);
  return out;
}

// Keyword/value form: redacts the value of every "password" keyword.
std::string redact_keywords(std::string_view dsn) {
  std::string out;
  std::size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < dsn.size()) {
    if (is_space(dsn[i])) {
      out += dsn[i++];
      continue;
    }
    const std::size_t key_start = i;
    while (i < dsn.size() && dsn[i] != '=' && !is_space(dsn[i])) ++i;
    const std::string_view key = dsn.substr(key_start, i - key_start);
    out += key;
    while (i < dsn.size() && is_space(dsn[i])) out += dsn[i++];
    if (i >= dsn.size() || dsn[i] != '=') continue;
    out += dsn[i++];
    while (i < dsn.size() && is_space(dsn[i])) out += dsn[i++];
    const std::size_t value_start = i;
    if (i < dsn.size() && dsn[i] == '\'') {
      ++i;
      while (i < dsn.size() && dsn[i] != '\'') i += (dsn[i] == '\\' && i + 1 < dsn.size()) ? 2 : 1;
      if (i < dsn.size()) ++i;
    } else {
      while (i < dsn.size() && !is_space(dsn[i])) i += (dsn[i] == '\\' && i + 1 < dsn.size()) ? 2 : 1;
    }
    if (key == "password") {
      out += "***";
    } else {
      out += dsn.substr(value_start, i - value_start);
    }
  }
  return out;
}

}  // namespace

std::string redact_dsn(std::string_view dsn) {
  const std::size_t sep = dsn.find("://");
  if (sep != std::string_view::npos && dsn.find('=') > sep) {
    // A URI may also carry "password=" as a query parameter.
    std::string out = redact_uri(dsn, sep + 3);
    const std::size_t q = out.find('?');
    if (q == std::string::npos) return out;
    std::string query = out.substr(q + 1);
    std::string result = out.substr(0, q + 1);
    std::size_t pos = 0;
    bool first = true;
    while (pos <= query.size()) {
      std::size_t amp = query.find('&', pos);
      if (amp == std::string::npos) amp = query.size();
      std::string_view param(query.data() + pos, amp - pos);
      if (!first) result += '&';
      first = false;
      if (param.starts_with("password=")) {
        result += "password=***";
      } else {
        result += param;
      }
      pos = amp + 1;
    }
    return result;
  }
  return redact_keywords(dsn);
}

}  // namespace orvim::log
