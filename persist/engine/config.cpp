// Parsing and precedence of the engine configuration (see config.hpp).
#include "persist/engine/config.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace orvim::persist::engine {
namespace {

// Turns environment variables and constructor arguments into the settings the engine runs on. Text
// passes through the small parsers for sizes, whole numbers and mode names; the two resolve
// functions then layer the sources, and the first malformed value they meet ends the call with an
// InvalidArgument error. The cache setting from resolve_cache_setting is what
// replication_config_for takes to derive eviction settings. Environment access goes through the
// EnvLookup handed in, so only process_env touches the real environment, and no state is kept
// between calls.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into the caller's text, not a copy, so the result must not outlive it. Text made
// only of blanks comes back empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Changes A to Z only, whatever the locale, so bytes of multi-byte UTF-8 characters pass through
// untouched.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct Unit {
  std::string_view name;
  std::uint64_t factor;
};
// Names are in lower case because parse_byte_size lower-cases the unit before comparing. The empty
// name lets a bare number count as bytes. "kb" is 1000 while "kib" is 1024.
constexpr std::array<Unit, 12> kUnits{{
    {"", 1},
    {"b", 1},
    {"kb", 1000ULL},
    {"mb", 1000000ULL},
    {"gb", 1000000000ULL},
    {"tb", 1000000000000ULL},
    {"pb", 1000000000000000ULL},
    {"kib", 1ULL << 10},
    {"mib", 1ULL << 20},
    {"gib", 1ULL << 30},
    {"tib", 1ULL << 40},
    {"pib", 1ULL << 50},
}};

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Plain char may be signed, and then bytes from 0x80 up would be negative and pass the c <
    // 0x20 test as control characters.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// --- byte sizes ---------------------------------------------------------

std::string ByteSizeError::message() const { return "invalid byte size " + debug_quote(input) + ": " + reason; }

// Splits the trimmed text at the first character that is neither digit nor point. "1.5 GiB" gives
// number "1.5" and unit "gib", hence 1610612736. A sign is not part of a number, so "-1" fails
// with "no numeric component", and "1e3" fails on the unit "e3".
Result<std::uint64_t, ByteSizeError> parse_byte_size(std::string_view text) {
  // Errors quote the text as given, blanks included, not the trimmed view.
  auto fail = [&](std::string reason) { return unexpected(ByteSizeError{std::string(text), std::move(reason)}); };
  const std::string_view s = trim(text);
  if (s.empty()) return fail("empty");

  std::size_t n = 0;
  while (n < s.size() && ((s[n] >= '0' && s[n] <= '9') || s[n] == '.')) ++n;
  const std::string_view number = s.substr(0, n);
  if (number.empty()) return fail("no numeric component");

  // Rejects "1.2.3" and "." before conversion; from_chars would stop early at the second point of
  // the first one.
  const auto points = std::count(number.begin(), number.end(), '.');
  const bool has_digit = std::any_of(number.begin(), number.end(), [](char c) { return c != '.'; });
  if (points > 1 || !has_digit) return fail("numeric component not a number");

  double value = 0.0;
  {
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A run of digits too long for a double reads as out of range: infinite.
    if (ec == std::errc::result_out_of_range) value = HUGE_VAL;
    else if (ec != std::errc{} || ptr != number.data() + number.size()) return fail("numeric component not a number");
  }
  // A digit run beyond the range of a double, such as 400 nines, is refused here, whereas a
  // shorter one that merely exceeds 64 bits is capped further down.
  if (!std::isfinite(value) || value < 0.0) return fail("must be a finite non-negative number");

  // Dropping blanks inside the unit makes "10 k b" the same as "10kb".
  std::string unit;
  for (char c : s.substr(n))
    if (!is_blank(c)) unit += ascii_lower(c);
  const auto it = std::find_if(kUnits.begin(), kUnits.end(), [&](const Unit& u) { return u.name == unit; });
  if (it == kUnits.end()) return fail("unknown unit " + debug_quote(unit));

  // Whole numbers are multiplied exactly; fractions go through the double.
  if (points == 0) {
    // A double holds only 53 bits exactly, so 9007199254740993 would lose its last digit on that
    // path.
    std::uint64_t whole = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), whole);
    if (ec == std::errc{} && ptr == number.data() + number.size()) {
      if (whole == 0) return 0;
      // Dividing the limit instead of multiplying first keeps the check itself from wrapping. For
      // "pib" the quotient is 16383, so 16383 PiB is exact and 16384 PiB, which is 2^64, is
      // capped.
      if (whole <= kUnboundedBudget / it->factor) return whole * it->factor;
      return kUnboundedBudget;
    }
    if (ec == std::errc::result_out_of_range) return kUnboundedBudget;
  }
  const double product = value * static_cast<double>(it->factor);
  // The literal is 2^64. Converting a double that large to a 64-bit integer is undefined, so the
  // test must come before the cast.
  if (!(product < 18446744073709551616.0)) return kUnboundedBudget;
  return static_cast<std::uint64_t>(product);
}

// Blanks are not trimmed, so " 60" is refused while "+60" and "0060" both give 60.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text, std::uint64_t max) {
  // from_chars does not accept a leading plus, so it is removed first; a lone "+" is then empty
  // and refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || ptr != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

// --- cache mode -----------------------------------------------------------

std::string_view to_string(CacheModeKind k) {
  switch (k) {
    case CacheModeKind::Proxy: return "proxy";
    case CacheModeKind::Cache: return "cache";
    case CacheModeKind::Server: return "server";
  }
  return "server";
}

std::optional<CacheMode> parse_cache_mode(std::string_view text) {
  std::string t;
  for (char c : trim(text)) t += ascii_lower(c);
  if (t == "proxy") return CacheMode{CacheModeKind::Proxy, kProxyDefaultTtlSeconds, kProxyDefaultBudget};
  if (t == "cache") return CacheMode{CacheModeKind::Cache, 0, kCacheDefaultBudget};
  if (t == "server") return CacheMode{CacheModeKind::Server, 0, kUnboundedBudget};
  return std::nullopt;
}

// --- environment ----------------------------------------------------------

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise.
    const std::string key(name);
    const char* v = std::getenv(key.c_str());
    if (v == nullptr) return std::nullopt;
    std::string s(v);
    if (!is_valid_utf8(s)) return std::nullopt;
    return s;
  };
}

// --- cache setting ----------------------------------------------------------

namespace {

// The refusal of a malformed environment value: the variable's name, then
// what is wrong with its value. A typo must not quietly give another cache
// budget or other disk thresholds than the operator asked for.
EngineError env_refusal(std::string_view name, const std::string& what) {
  return EngineError::invalid_argument(std::string(name) + ": " + what);
}

// Three outcomes: an unset variable gives an empty optional, a well-formed one its value, and a
// malformed one an error naming the variable. Callers must test the Result before the optional
// inside it.
Result<std::optional<std::uint64_t>, EngineError> env_byte_size(std::string_view name, const std::optional<std::string>& v) {
  if (!v) return std::optional<std::uint64_t>{};
  auto b = parse_byte_size(*v);
  if (!b) return unexpected(env_refusal(name, b.error().message()));
  return std::optional<std::uint64_t>{*b};
}

Result<std::optional<std::uint64_t>, EngineError> env_seconds(std::string_view name, const std::optional<std::string>& v,
                                                             std::uint64_t max) {
  if (!v) return std::optional<std::uint64_t>{};
  auto n = parse_decimal_u64(*v, max);
  if (!n) {
    return unexpected(env_refusal(name, debug_quote(*v) + " is not a whole number of seconds (digits only, 0 to " +
                                            std::to_string(max) + ")"));
  }
  return std::optional<std::uint64_t>{*n};
}

}  // namespace

// Builds the setting in two layers. With only the bytes variable at "5gb" the result is cache mode
// with 5000000000 bytes; adding the argument cache_mode="proxy" replaces that whole setting,
// giving proxy mode with 60 s and 100 MiB.
Result<std::optional<CacheMode>, EngineError> resolve_cache_setting(const EnvLookup& env, const CacheArguments& args) {
  std::optional<CacheMode> setting;

  // Every variable that is set is read and must be well formed, also where
  // the mode or an argument makes its value unused.
  const auto env_mode = env(kEnvCacheMode);
  const auto env_bytes = env(kEnvCacheBytes);
  const auto env_ttl = env(kEnvCacheTtl);
  std::optional<CacheMode> mode_from_env;
  if (env_mode) {
    mode_from_env = parse_cache_mode(*env_mode);
    if (!mode_from_env) {
      return unexpected(
          env_refusal(kEnvCacheMode, "invalid cache mode " + debug_quote(*env_mode) + " (expected proxy|cache|server)"));
    }
  }
  auto budget = env_byte_size(kEnvCacheBytes, env_bytes);
  if (!budget) return unexpected(std::move(budget.error()));
  auto ttl = env_seconds(kEnvCacheTtl, env_ttl, 4294967295ULL);
  if (!ttl) return unexpected(std::move(ttl.error()));

  if (env_mode || env_bytes || env_ttl) {
    // Without a mode variable, a byte budget implies cache mode and a lone TTL implies server
    // mode. Both literals are names parse_cache_mode accepts, so the dereference has a value.
    CacheMode m = mode_from_env ? *mode_from_env : *parse_cache_mode(env_bytes ? "cache" : "server");
    // The cast loses nothing because env_seconds was given the 32-bit maximum as its limit.
    if (*ttl && m.kind == CacheModeKind::Proxy) m.ttl_seconds = static_cast<std::uint32_t>(**ttl);
    if (*budget && m.kind != CacheModeKind::Server) m.budget_bytes = **budget;
    setting = m;
  }

  if (args.cache_mode) {
    auto m = parse_cache_mode(*args.cache_mode);
    if (!m) {
      return unexpected(EngineError::invalid_argument("invalid cache_mode " + debug_quote(*args.cache_mode) +
                                                      " (expected proxy|cache|server)"));
    }
    setting = m;
  }
  // Must follow the mode argument, since the TTL applies to the mode finally chosen; in other
  // modes it is ignored.
  if (args.cache_ttl_seconds && setting && setting->kind == CacheModeKind::Proxy) {
    setting->ttl_seconds = *args.cache_ttl_seconds;
  }
  // The size is parsed even in server mode, where it is unused, so a malformed one is refused
  // there too. With no setting so far, a size alone selects cache mode.
  if (args.max_cache_bytes) {
    auto b = parse_byte_size(*args.max_cache_bytes);
    if (!b) return unexpected(EngineError::invalid_argument("max_cache_bytes: " + b.error().message()));
    if (!setting) {
      setting = CacheMode{CacheModeKind::Cache, 0, *b};
    } else if (setting->kind != CacheModeKind::Server) {
      setting->budget_bytes = *b;
    }
  }
  return setting;
}

// Fields a case does not assign keep the defaults of ReplicationConfig; server mode thus stays at
// the unbounded budget.
ReplicationConfig replication_config_for(const std::optional<CacheMode>& mode) {
  ReplicationConfig c;
  if (!mode) return c;  // 60 s, unbounded, 0.92, 30 days
  switch (mode->kind) {
    case CacheModeKind::Proxy:
      // Sweeps follow the TTL within 1 to 30 s: a TTL of 10 gives 10, the default 60 gives 30, and
      // 0 gives 1.
      c.sweep_interval = std::chrono::seconds(std::clamp<std::uint32_t>(mode->ttl_seconds, 1, 30));
      c.storage_budget_bytes = mode->budget_bytes;
      c.steady_state_utilization = 0.5;
      c.access_half_life_days = 0.5;
      break;
    case CacheModeKind::Cache:
      c.sweep_interval = std::chrono::seconds(60);
      c.storage_budget_bytes = mode->budget_bytes;
      break;
    case CacheModeKind::Server:
      c.sweep_interval = std::chrono::seconds(300);
      c.access_half_life_days = 90.0;
      break;
  }
  return c;
}

// --- disk pressure --------------------------------------------------------

Result<std::optional<DiskPressureConfig>, EngineError> resolve_disk_pressure(
    const EnvLookup& env, const std::optional<DiskPressureOverrides>& overrides, std::string_view cwd) {
  // Pairing each variable with a pointer to member lets one table drive both the early check and
  // the late assignment, with env_values sharing its index order.
  struct EnvThreshold {
    std::string_view name;
    std::uint64_t DiskThresholds::*slot;
  };
  constexpr EnvThreshold kEnvThresholds[] = {
      {kEnvDiskWarn, &DiskThresholds::warn_free_bytes},
      {kEnvDiskCrit, &DiskThresholds::crit_free_bytes},
      {kEnvDiskStop, &DiskThresholds::stop_free_bytes},
      {kEnvDiskHostAtRisk, &DiskThresholds::host_at_risk_bytes},
  };
  // Read and check every variable first: a malformed one refuses the
  // construction whatever else is configured.
  bool any_env = false;
  std::optional<std::uint64_t> env_values[std::size(kEnvThresholds)];
  for (std::size_t i = 0; i < std::size(kEnvThresholds); ++i) {
    const auto v = env(kEnvThresholds[i].name);
    any_env = any_env || v.has_value();
    auto b = env_byte_size(kEnvThresholds[i].name, v);
    if (!b) return unexpected(std::move(b.error()));
    env_values[i] = *b;
  }
  const auto poll_text = env(kEnvDiskPollInterval);
  auto poll = env_seconds(kEnvDiskPollInterval, poll_text,
                          static_cast<std::uint64_t>(std::chrono::seconds::max().count()));
  if (!poll) return unexpected(std::move(poll.error()));
  // The data directory variable does not count here: setting it alone starts no monitor.
  if (!any_env && !poll_text && !overrides) return std::optional<DiskPressureConfig>{};

  DiskPressureConfig cfg;
  const auto dir = env(kEnvDataDir);
  // An empty or blank value falls through to the current directory.
  if (dir && !trim(*dir).empty()) cfg.monitor_path = *dir;
  else if (!cwd.empty()) cfg.monitor_path = std::string(cwd);
  else cfg.monitor_path = ".";

  // Returns a pointer into cfg, or null when the key is no threshold, which leaves the caller to
  // try the other keys.
  auto threshold_slot = [&](std::string_view key) -> std::uint64_t* {
    if (key == "warn_free_bytes") return &cfg.thresholds.warn_free_bytes;
    if (key == "crit_free_bytes") return &cfg.thresholds.crit_free_bytes;
    if (key == "stop_free_bytes") return &cfg.thresholds.stop_free_bytes;
    if (key == "host_at_risk_bytes") return &cfg.thresholds.host_at_risk_bytes;
    return nullptr;
  };

  if (overrides) {
    // Entries apply in order, so a repeated key keeps its last value.
    for (const auto& [key, val] : *overrides) {
      if (auto* slot = threshold_slot(key)) {
        if (val.type == OverrideValue::Type::Text) {
          auto b = parse_byte_size(val.text);
          if (!b) return unexpected(EngineError::invalid_argument("disk_pressure." + key + ": " + b.error().message()));
          *slot = *b;
        } else if (val.type == OverrideValue::Type::Integer && val.integer) {
          *slot = *val.integer;
        } else {
          return unexpected(EngineError::invalid_argument("disk_pressure." + key + " must be a byte string or int"));
        }
      } else if (key == "poll_interval") {
        if (val.type == OverrideValue::Type::Integer && val.integer) {
          cfg.poll_interval =
              std::chrono::seconds(static_cast<std::int64_t>(std::min(*val.integer, kMaxDiskPollIntervalSeconds)));
        }
      } else if (key == "monitor_path") {
        if (val.type == OverrideValue::Type::Text) cfg.monitor_path = val.text;
      } else {
        // A misspelt key (warn_bytes for warn_free_bytes) would otherwise
        // leave the default threshold in force without a word.
        return unexpected(EngineError::invalid_argument(unknown_disk_pressure_key(debug_quote(key))));
      }
    }
  }

  // Runs after the overrides so that the environment wins; unset variables leave the slot alone.
  for (std::size_t i = 0; i < std::size(kEnvThresholds); ++i) {
    if (env_values[i]) cfg.thresholds.*kEnvThresholds[i].slot = *env_values[i];
  }
  // Cut before conversion: 3153600000 seconds, a hundred years, becomes 31536000.
  if (*poll) cfg.poll_interval = std::chrono::seconds(static_cast<std::int64_t>(std::min(**poll, kMaxDiskPollIntervalSeconds)));
  return std::optional<DiskPressureConfig>{std::move(cfg)};
}

// The list of accepted keys must be kept in step with the keys resolve_disk_pressure compares
// against.
std::string unknown_disk_pressure_key(std::string_view shown_key) {
  return "disk_pressure: unknown key " + std::string(shown_key) +
         " (accepted: warn_free_bytes, crit_free_bytes, stop_free_bytes, host_at_risk_bytes, poll_interval, "
         "monitor_path)";
}

// --- data directory -------------------------------------------------------

std::string data_dir(const EnvLookup& env) {
  if (auto d = env(kEnvDataDir)) {
    if (d->empty()) return {};  // the working directory, named by no folder at all
    if (!trim(*d).empty()) return *d;
  }
  // A relative XDG_DATA_HOME is passed over in favour of HOME, so the result does not depend on
  // the working directory.
  if (auto x = env("XDG_DATA_HOME"); x && !trim(*x).empty() && x->front() == '/') return *x + "/orvim";
  if (auto h = env("HOME"); h && !trim(*h).empty()) return *h + "/.local/share/orvim";
  return ".";
}

// A kind that matches no case is reported as "engine_backend".
std::string_view kind_code(EngineErrorKind k) {
  switch (k) {
    case EngineErrorKind::InvalidArgument: return "engine_invalid_argument";
    case EngineErrorKind::Backend: return "engine_backend";
    case EngineErrorKind::ConfigMismatch: return "engine_config_mismatch";
    case EngineErrorKind::Closed: return "engine_closed";
    case EngineErrorKind::UsedAcrossFork: return "engine_used_across_fork";
  }
  return "engine_backend";
}

}  // namespace orvim::persist::engine
