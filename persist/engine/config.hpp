// Engine configuration from constructor arguments and ORVIM_* environment
// variables: byte sizes, the cache mode with its budget and time to live, the
// eviction settings that follow from it, the disk-pressure thresholds, and the
// data directory.
//
// Byte size grammar (`parse_byte_size`):
//
//   size   := blank* number blank* unit? blank*
//   number := [0-9.]+            read as a decimal fraction
//   unit   := b | kb | mb | gb | tb | pb | kib | mib | gib | tib | pib
//             (case-insensitive; blanks inside the unit are dropped)
//
//   value = number × unit, truncated; 18446744073709551615 when it does not
//   fit in 64 bits. Refusals: "invalid byte size \"{input}\": {reason}" with
//   reason "empty", "no numeric component", "numeric component not a
//   number", "must be a finite non-negative number" or "unknown unit \"{u}\"".
//
// Precedence rules:
//   1. Cache: the environment gives a first setting, the constructor
//      arguments win over it.
//   2. Disk pressure: defaults, then the `disk_pressure` overrides, then the
//      environment, which wins.
//
// A variable that is set must be well formed, even where the mode or an
// argument leaves its value unused: a malformed one refuses the
// construction (InvalidArgument) with "{VARIABLE}: {what is wrong}", so a
// typo never quietly gives a 10 GiB cache or other disk thresholds. Byte
// sizes give "{VARIABLE}: invalid byte size \"{input}\": {reason}".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "persist/engine/engine_error.hpp"

namespace orvim::persist::engine {

inline constexpr std::uint64_t kUnboundedBudget = std::numeric_limits<std::uint64_t>::max();

// debug_quote writes `s` double-quoted with backslash escapes for quotes,
// backslashes and control characters, so odd input stays readable and cannot
// forge message structure.
std::string debug_quote(std::string_view s);

// --- byte sizes ---------------------------------------------------------

struct ByteSizeError {
  std::string input;
  std::string reason;
  // "invalid byte size {input quoted}: {reason}"
  std::string message() const;
};

Result<std::uint64_t, ByteSizeError> parse_byte_size(std::string_view text);

// parse_decimal_seconds: decimal digits with an optional leading "+", at most
// `max`; nullopt for anything else.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text, std::uint64_t max);

// --- cache mode -----------------------------------------------------------

enum class CacheModeKind : std::uint8_t { Proxy, Cache, Server };
std::string_view to_string(CacheModeKind k);

struct CacheMode {
  CacheModeKind kind = CacheModeKind::Server;
  std::uint32_t ttl_seconds = 0;               // meaningful in proxy mode only
  std::uint64_t budget_bytes = kUnboundedBudget;  // proxy and cache modes
  friend bool operator==(const CacheMode&, const CacheMode&) = default;
};

inline constexpr std::uint32_t kProxyDefaultTtlSeconds = 60;
inline constexpr std::uint64_t kProxyDefaultBudget = 104857600;    // 100 MiB
inline constexpr std::uint64_t kCacheDefaultBudget = 10737418240;  // 10 GiB

// parse_cache_mode: "proxy", "cache" or "server" after trimming blanks and
// lower-casing ASCII letters, with that mode's defaults; nullopt otherwise.
std::optional<CacheMode> parse_cache_mode(std::string_view text);

// --- environment ----------------------------------------------------------

// Returns a variable's value, or nullopt when unset (a value that is not
// valid UTF-8 counts as unset).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// process_env reads the real environment.
EnvLookup process_env();

inline constexpr std::string_view kEnvDataDir = "ORVIM_DATA_DIR";
inline constexpr std::string_view kEnvCacheMode = "ORVIM_PERSIST_CACHE_MODE";
inline constexpr std::string_view kEnvCacheBytes = "ORVIM_PERSIST_CACHE_BYTES";
inline constexpr std::string_view kEnvCacheTtl = "ORVIM_PERSIST_CACHE_TTL_SECONDS";
inline constexpr std::string_view kEnvDiskWarn = "ORVIM_PERSIST_DISK_WARN_BYTES";
inline constexpr std::string_view kEnvDiskCrit = "ORVIM_PERSIST_DISK_CRIT_BYTES";
inline constexpr std::string_view kEnvDiskStop = "ORVIM_PERSIST_DISK_STOP_BYTES";
inline constexpr std::string_view kEnvDiskHostAtRisk = "ORVIM_PERSIST_DISK_HOST_AT_RISK_BYTES";
inline constexpr std::string_view kEnvDiskPollInterval = "ORVIM_PERSIST_DISK_POLL_INTERVAL";
inline constexpr std::string_view kEnvKeyringPathOk = "ORVIM_PERSIST_KEYRING_PATH_OK";
inline constexpr std::string_view kEnvMigrationTimingLog = "ORVIM_PERSIST_MIGRATION_TIMING_LOG";

// --- cache setting and eviction -------------------------------------------

struct CacheArguments {
  std::optional<std::string> cache_mode;
  std::optional<std::string> max_cache_bytes;
  std::optional<std::uint32_t> cache_ttl_seconds;
};

// resolve_cache_setting: the environment setting overridden by the
// arguments; nullopt when neither sets anything. Refusals (InvalidArgument):
// "invalid cache_mode {quoted} (expected proxy|cache|server)",
// "max_cache_bytes: {byte size error}", and for the environment
// "ORVIM_PERSIST_CACHE_MODE: invalid cache mode {quoted} (expected
// proxy|cache|server)", "ORVIM_PERSIST_CACHE_BYTES: {byte size error}",
// "ORVIM_PERSIST_CACHE_TTL_SECONDS: {quoted} is not a whole number of
// seconds (digits only, 0 to 4294967295)".
Result<std::optional<CacheMode>, EngineError> resolve_cache_setting(const EnvLookup& env,
                                                                    const CacheArguments& args);

// The engine's shared replication configuration. Replaced as a whole, never
// changed in place, so a task that took a copy keeps a consistent view.
struct ReplicationConfig {
  double trust_threshold = 0.0;
  std::uint64_t storage_budget_bytes = kUnboundedBudget;  // max: no sweeper
  double steady_state_utilization = 0.92;
  std::chrono::seconds sweep_interval{60};
  double access_half_life_days = 30.0;
  friend bool operator==(const ReplicationConfig&, const ReplicationConfig&) = default;
};

// replication_config_for: the eviction settings that a cache setting gives.
ReplicationConfig replication_config_for(const std::optional<CacheMode>& mode);

// --- disk pressure --------------------------------------------------------

struct DiskThresholds {
  std::uint64_t warn_free_bytes = 2147483648ULL;    // 2 GiB
  std::uint64_t crit_free_bytes = 1073741824ULL;    // 1 GiB
  std::uint64_t stop_free_bytes = 524288000ULL;     // 500 MiB
  std::uint64_t host_at_risk_bytes = 209715200ULL;  // 200 MiB
  friend bool operator==(const DiskThresholds&, const DiskThresholds&) = default;
};

// The longest disk poll interval: a year. Longer ones are cut to it, because
// the poller's timer counts in milliseconds and the steady clock in
// nanoseconds, where an interval of centuries overflows.
inline constexpr std::uint64_t kMaxDiskPollIntervalSeconds = 365ULL * 24 * 3600;

struct DiskPressureConfig {
  std::string monitor_path;
  DiskThresholds thresholds;
  std::chrono::seconds poll_interval{30};
};

// One value of the `disk_pressure` overrides as the host gave it.
struct OverrideValue {
  enum class Type : std::uint8_t { Text, Integer, Other };
  Type type = Type::Other;
  std::string text;                      // Type::Text
  std::optional<std::uint64_t> integer;  // Type::Integer; nullopt: outside 0..2^64-1
  static OverrideValue of_text(std::string s) { return {Type::Text, std::move(s), std::nullopt}; }
  static OverrideValue of_int(std::optional<std::uint64_t> v) { return {Type::Integer, {}, v}; }
  static OverrideValue other() { return {}; }
};
using DiskPressureOverrides = std::vector<std::pair<std::string, OverrideValue>>;

// The refusal for a `disk_pressure` argument that is not a mapping; the host
// binding hands it in as EngineOptions::disk_pressure_refusal.
inline constexpr std::string_view kDiskPressureNotDict = "disk_pressure must be a dict of overrides";

// resolve_disk_pressure: nullopt (no monitor) when no disk variable is set
// and `overrides` is nullopt. `cwd` is the process's current directory (or
// empty when unknown). Refusals (InvalidArgument): "disk_pressure.{key}:
// {byte size error}", "disk_pressure.{key} must be a byte string or int",
// the unknown-key text below, "{ORVIM_PERSIST_DISK_*_BYTES}: {byte size
// error}" and "ORVIM_PERSIST_DISK_POLL_INTERVAL: {quoted} is not a whole
// number of seconds (digits only, 0 to {max})". A poll interval that is not
// an int in `overrides` is still left at its default.
Result<std::optional<DiskPressureConfig>, EngineError> resolve_disk_pressure(
    const EnvLookup& env, const std::optional<DiskPressureOverrides>& overrides, std::string_view cwd);

// The refusal of a `disk_pressure` key the engine does not know, with the
// accepted keys: "disk_pressure: unknown key {shown_key} (accepted: ...)".
// `shown_key` is the key as the caller should see it (quoted text, or the
// host's rendering of a key that is not text).
std::string unknown_disk_pressure_key(std::string_view shown_key);

// --- data directory -------------------------------------------------------

// data_dir: ORVIM_DATA_DIR when set and not blank ("" when set to the empty
// text: the working directory); otherwise $XDG_DATA_HOME/orvim, else
// $HOME/.local/share/orvim, else "." — a per-user location, never a shared
// temporary directory.
std::string data_dir(const EnvLookup& env);

}  // namespace orvim::persist::engine
