// Engine configuration: byte sizes, cache modes, the environment/argument
// precedence, eviction settings per mode, disk-pressure settings and the data
// directory, as tables of cases with the exact refusal texts.
#include <gtest/gtest.h>

#include <map>

#include "persist/engine/config.hpp"

namespace orvim::persist::engine {
namespace {

constexpr std::uint64_t kMax = 18446744073709551615ULL;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view k) -> std::optional<std::string> {
    auto it = vars.find(std::string(k));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(EngineConfig, ParseByteSize) {
  struct Case {
    std::string in;
    std::optional<std::uint64_t> value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {"1024", 1024, ""},
      {"  42b  ", 42, ""},
      {"1.5 GiB", 1610612736ULL, ""},
      {"1.5GiB", 1610612736ULL, ""},
      {"1.5 gib", 1610612736ULL, ""},
      {"10 kb", 10000, ""},
      {"1 KiB", 1024, ""},
      {"2 m i b", 2097152, ""},
      {"3MB", 3000000, ""},
      {"1 tb", 1000000000000ULL, ""},
      {"1 TiB", 1099511627776ULL, ""},
      {"1 pb", 1000000000000000ULL, ""},
      {"1 pib", 1125899906842624ULL, ""},
      {"1gb", 1000000000ULL, ""},
      {"0.5", 0, ""},     // truncated
      {"2.9 b", 2, ""},   // truncated
      {".5 kb", 500, ""},
      {"7.", 7, ""},
      {"18446744073709551615", kMax, ""},
      {"18446744073709551616", kMax, ""},
      {"16384 pib", kMax, ""},  // 2^64: does not fit
      {"16383.99 pib", 18446732814710482944ULL, ""},
      {"99999999999999999999999 b", kMax, ""},
      {"", std::nullopt, "invalid byte size \"\": empty"},
      {"   ", std::nullopt, "invalid byte size \"   \": empty"},
      {"GiB", std::nullopt, "invalid byte size \"GiB\": no numeric component"},
      {"-5", std::nullopt, "invalid byte size \"-5\": no numeric component"},
      {"1.2.3", std::nullopt, "invalid byte size \"1.2.3\": numeric component not a number"},
      {". kb", std::nullopt, "invalid byte size \". kb\": numeric component not a number"},
      {std::string(400, '9') + ".0", std::nullopt,
       "invalid byte size \"" + std::string(400, '9') + ".0\": must be a finite non-negative number"},
      {"1.5 QB", std::nullopt, "invalid byte size \"1.5 QB\": unknown unit \"qb\""},
      {"1e5", std::nullopt, "invalid byte size \"1e5\": unknown unit \"e5\""},
      {"5 \"x\"", std::nullopt, "invalid byte size \"5 \\\"x\\\"\": unknown unit \"\\\"x\\\"\""},
  };
  for (const auto& c : cases) {
    auto r = parse_byte_size(c.in);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, *c.value) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message(), c.error) << c.in;
    }
  }
}

TEST(EngineConfig, ParseCacheModeAndDecimals) {
  EXPECT_EQ(parse_cache_mode("proxy"), (CacheMode{CacheModeKind::Proxy, 60, 104857600ULL}));
  EXPECT_EQ(parse_cache_mode("  Proxy \t"), (CacheMode{CacheModeKind::Proxy, 60, 104857600ULL}));
  EXPECT_EQ(parse_cache_mode("CACHE"), (CacheMode{CacheModeKind::Cache, 0, 10737418240ULL}));
  EXPECT_EQ(parse_cache_mode("server")->kind, CacheModeKind::Server);
  for (const char* bad : {"lru", "", "prox y", "proxies"}) EXPECT_EQ(parse_cache_mode(bad), std::nullopt) << bad;

  EXPECT_EQ(parse_decimal_u64("+45", 4294967295ULL), 45u);
  EXPECT_EQ(parse_decimal_u64("4294967295", 4294967295ULL), 4294967295ULL);
  for (const char* bad : {"4294967296", "", "+", "-1", " 5", "5s", "1.0"})
    EXPECT_EQ(parse_decimal_u64(bad, 4294967295ULL), std::nullopt) << bad;
}

TEST(EngineConfig, CacheSettingFromEnvironmentAndArguments) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    CacheArguments args;
    std::optional<CacheMode> want;
    std::string error;
  };
  using K = CacheModeKind;
  const std::vector<Case> cases = {
      {"nothing set", {}, {}, std::nullopt, ""},
      {"env mode proxy", {{"ORVIM_PERSIST_CACHE_MODE", "proxy"}}, {}, CacheMode{K::Proxy, 60, 104857600ULL}, ""},
      {"env bytes alone means cache", {{"ORVIM_PERSIST_CACHE_BYTES", "1 GiB"}}, {}, CacheMode{K::Cache, 0, 1073741824ULL}, ""},
      {"env ttl alone means server", {{"ORVIM_PERSIST_CACHE_TTL_SECONDS", "5"}}, {}, CacheMode{K::Server, 0, kMax}, ""},
      {"env proxy ttl and bytes",
       {{"ORVIM_PERSIST_CACHE_MODE", "proxy"}, {"ORVIM_PERSIST_CACHE_TTL_SECONDS", "+45"}, {"ORVIM_PERSIST_CACHE_BYTES", "10mb"}},
       {}, CacheMode{K::Proxy, 45, 10000000ULL}, ""},
      // A malformed variable refuses the construction, naming the variable,
      // also where the mode or an argument would leave its value unused.
      {"env bad ttl refused",
       {{"ORVIM_PERSIST_CACHE_MODE", "proxy"}, {"ORVIM_PERSIST_CACHE_TTL_SECONDS", "4294967296"}}, {}, std::nullopt,
       "ORVIM_PERSIST_CACHE_TTL_SECONDS: \"4294967296\" is not a whole number of seconds (digits only, 0 to "
       "4294967295)"},
      {"env bad ttl refused outside proxy", {{"ORVIM_PERSIST_CACHE_MODE", "cache"}, {"ORVIM_PERSIST_CACHE_TTL_SECONDS", "1m"}},
       {}, std::nullopt,
       "ORVIM_PERSIST_CACHE_TTL_SECONDS: \"1m\" is not a whole number of seconds (digits only, 0 to 4294967295)"},
      {"env bad bytes refused", {{"ORVIM_PERSIST_CACHE_MODE", "cache"}, {"ORVIM_PERSIST_CACHE_BYTES", "lots"}}, {},
       std::nullopt, "ORVIM_PERSIST_CACHE_BYTES: invalid byte size \"lots\": no numeric component"},
      {"env bad bytes alone refused, no 10 GiB cache", {{"ORVIM_PERSIST_CACHE_BYTES", "10 GB?"}}, {}, std::nullopt,
       "ORVIM_PERSIST_CACHE_BYTES: invalid byte size \"10 GB?\": unknown unit \"gb?\""},
      {"env bad bytes refused in server mode", {{"ORVIM_PERSIST_CACHE_MODE", "server"}, {"ORVIM_PERSIST_CACHE_BYTES", ""}},
       {}, std::nullopt, "ORVIM_PERSIST_CACHE_BYTES: invalid byte size \"\": empty"},
      {"env bad mode refused", {{"ORVIM_PERSIST_CACHE_MODE", "lru"}, {"ORVIM_PERSIST_CACHE_BYTES", "1gb"}}, {},
       std::nullopt, "ORVIM_PERSIST_CACHE_MODE: invalid cache mode \"lru\" (expected proxy|cache|server)"},
      {"env bad mode refused under an argument mode", {{"ORVIM_PERSIST_CACHE_MODE", "chache"}},
       {"cache", std::nullopt, std::nullopt}, std::nullopt,
       "ORVIM_PERSIST_CACHE_MODE: invalid cache mode \"chache\" (expected proxy|cache|server)"},
      {"env ttl ignored outside proxy", {{"ORVIM_PERSIST_CACHE_MODE", "cache"}, {"ORVIM_PERSIST_CACHE_TTL_SECONDS", "9"}}, {},
       CacheMode{K::Cache, 0, 10737418240ULL}, ""},
      {"argument mode replaces env", {{"ORVIM_PERSIST_CACHE_MODE", "proxy"}, {"ORVIM_PERSIST_CACHE_BYTES", "1mb"}},
       {"Cache", std::nullopt, std::nullopt}, CacheMode{K::Cache, 0, 10737418240ULL}, ""},
      {"argument ttl in proxy", {}, {"proxy", std::nullopt, 45}, CacheMode{K::Proxy, 45, 104857600ULL}, ""},
      {"argument ttl outside proxy has no effect", {}, {"cache", std::nullopt, 45}, CacheMode{K::Cache, 0, 10737418240ULL}, ""},
      {"argument bytes alone turns cache on", {}, {std::nullopt, "1.5 GiB", std::nullopt}, CacheMode{K::Cache, 0, 1610612736ULL}, ""},
      {"argument bytes in proxy", {}, {"proxy", "5mb", std::nullopt}, CacheMode{K::Proxy, 60, 5000000ULL}, ""},
      {"argument bytes ignored in server", {}, {"server", "5mb", std::nullopt}, CacheMode{K::Server, 0, kMax}, ""},
      {"bad argument mode", {}, {"lru", std::nullopt, std::nullopt}, std::nullopt,
       "invalid cache_mode \"lru\" (expected proxy|cache|server)"},
      {"bad argument mode keeps spelling", {}, {" LRU ", std::nullopt, std::nullopt}, std::nullopt,
       "invalid cache_mode \" LRU \" (expected proxy|cache|server)"},
      {"bad argument bytes", {}, {std::nullopt, "1.5 QB", std::nullopt}, std::nullopt,
       "max_cache_bytes: invalid byte size \"1.5 QB\": unknown unit \"qb\""},
  };
  for (const auto& c : cases) {
    auto r = resolve_cache_setting(env_of(c.env), c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind, EngineErrorKind::InvalidArgument) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

TEST(EngineConfig, EvictionSettingsPerMode) {
  using K = CacheModeKind;
  struct Case {
    std::optional<CacheMode> mode;
    std::int64_t interval_s;
    std::uint64_t budget;
    double utilization;
    double half_life;
  };
  const std::vector<Case> cases = {
      {CacheMode{K::Proxy, 45, 104857600ULL}, 30, 104857600ULL, 0.5, 0.5},
      {CacheMode{K::Proxy, 0, 104857600ULL}, 1, 104857600ULL, 0.5, 0.5},
      {CacheMode{K::Proxy, 7, 1000}, 7, 1000, 0.5, 0.5},
      {CacheMode{K::Cache, 0, 10737418240ULL}, 60, 10737418240ULL, 0.92, 30},
      {CacheMode{K::Server, 0, kMax}, 300, kMax, 0.92, 90},
      {std::nullopt, 60, kMax, 0.92, 30},
  };
  for (const auto& c : cases) {
    const auto r = replication_config_for(c.mode);
    EXPECT_EQ(r.sweep_interval.count(), c.interval_s);
    EXPECT_EQ(r.storage_budget_bytes, c.budget);
    EXPECT_DOUBLE_EQ(r.steady_state_utilization, c.utilization);
    EXPECT_DOUBLE_EQ(r.access_half_life_days, c.half_life);
  }
}

TEST(EngineConfig, DiskPressureSettings) {
  // Nothing configured: no monitor at all.
  auto none = resolve_disk_pressure(env_of({}), std::nullopt, "/cwd");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // An empty override dict turns the monitor on with defaults.
  auto defaults = resolve_disk_pressure(env_of({}), DiskPressureOverrides{}, "/cwd");
  ASSERT_TRUE(defaults && defaults->has_value());
  EXPECT_EQ((*defaults)->monitor_path, "/cwd");
  EXPECT_EQ((*defaults)->thresholds, DiskThresholds{});
  EXPECT_EQ((*defaults)->thresholds.warn_free_bytes, 2147483648ULL);
  EXPECT_EQ((*defaults)->thresholds.host_at_risk_bytes, 209715200ULL);
  EXPECT_EQ((*defaults)->poll_interval.count(), 30);

  // Any disk variable alone turns it on; the data directory is the path.
  auto by_env = resolve_disk_pressure(
      env_of({{"ORVIM_PERSIST_DISK_POLL_INTERVAL", "+7"}, {"ORVIM_DATA_DIR", "/data"}}), std::nullopt, "");
  ASSERT_TRUE(by_env && by_env->has_value());
  EXPECT_EQ((*by_env)->monitor_path, "/data");
  EXPECT_EQ((*by_env)->poll_interval.count(), 7);
  // An interval of centuries is cut to a year, from either source: the
  // poller's millisecond timer cannot hold 2^63 - 1 seconds.
  auto long_env = resolve_disk_pressure(env_of({{"ORVIM_PERSIST_DISK_POLL_INTERVAL", "9223372036854775807"}}),
                                        std::nullopt, "/cwd");
  ASSERT_TRUE(long_env && long_env->has_value());
  EXPECT_EQ(static_cast<std::uint64_t>((*long_env)->poll_interval.count()), kMaxDiskPollIntervalSeconds);
  const std::uint64_t centuries[] = {kMaxDiskPollIntervalSeconds + 1, 9223372036854775807ULL, 18446744073709551615ULL};
  for (const std::uint64_t ov : centuries) {
    auto long_ov = resolve_disk_pressure(env_of({}), DiskPressureOverrides{{"poll_interval", OverrideValue::of_int(ov)}},
                                         "/cwd");
    ASSERT_TRUE(long_ov && long_ov->has_value());
    EXPECT_EQ(static_cast<std::uint64_t>((*long_ov)->poll_interval.count()), kMaxDiskPollIntervalSeconds) << ov;
  }
  auto blank_dir = resolve_disk_pressure(env_of({{"ORVIM_PERSIST_DISK_WARN_BYTES", "3gib"}, {"ORVIM_DATA_DIR", "  "}}),
                                         std::nullopt, "");
  ASSERT_TRUE(blank_dir && blank_dir->has_value());
  EXPECT_EQ((*blank_dir)->monitor_path, ".");
  EXPECT_EQ((*blank_dir)->thresholds.warn_free_bytes, 3221225472ULL);

  // Overrides, then the environment wins.
  DiskPressureOverrides ov = {
      {"warn_free_bytes", OverrideValue::of_text("3GiB")},
      {"crit_free_bytes", OverrideValue::of_int(5000)},
      {"poll_interval", OverrideValue::of_text("often")},
      {"monitor_path", OverrideValue::of_text("/mnt/blobs")},
  };
  auto merged = resolve_disk_pressure(env_of({{"ORVIM_PERSIST_DISK_CRIT_BYTES", "1 mb"}}), ov, "/cwd");
  ASSERT_TRUE(merged && merged->has_value());
  EXPECT_EQ((*merged)->thresholds.warn_free_bytes, 3221225472ULL);
  EXPECT_EQ((*merged)->thresholds.crit_free_bytes, 1000000ULL);
  EXPECT_EQ((*merged)->poll_interval.count(), 30);
  EXPECT_EQ((*merged)->monitor_path, "/mnt/blobs");

  struct Bad {
    DiskPressureOverrides ov;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {{{"stop_free_bytes", OverrideValue::of_text("lots")}},
       "disk_pressure.stop_free_bytes: invalid byte size \"lots\": no numeric component"},
      {{{"host_at_risk_bytes", OverrideValue::other()}}, "disk_pressure.host_at_risk_bytes must be a byte string or int"},
      {{{"warn_free_bytes", OverrideValue::of_int(std::nullopt)}}, "disk_pressure.warn_free_bytes must be a byte string or int"},
  };
  for (const auto& b : bad) {
    auto r = resolve_disk_pressure(env_of({}), b.ov, "/cwd");
    ASSERT_FALSE(r.has_value()) << b.error;
    EXPECT_EQ(r.error().message, b.error);
    EXPECT_EQ(r.error().kind, EngineErrorKind::InvalidArgument);
  }
}

TEST(EngineConfig, DiskPressureRefusesMalformedVariablesAndUnknownKeys) {
  const std::string accepted =
      " (accepted: warn_free_bytes, crit_free_bytes, stop_free_bytes, host_at_risk_bytes, poll_interval, monitor_path)";
  struct Bad {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<DiskPressureOverrides> ov;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {"warn bytes", {{"ORVIM_PERSIST_DISK_WARN_BYTES", "lots"}}, std::nullopt,
       "ORVIM_PERSIST_DISK_WARN_BYTES: invalid byte size \"lots\": no numeric component"},
      {"crit bytes", {{"ORVIM_PERSIST_DISK_CRIT_BYTES", "1 gigs"}}, std::nullopt,
       "ORVIM_PERSIST_DISK_CRIT_BYTES: invalid byte size \"1 gigs\": unknown unit \"gigs\""},
      {"stop bytes beside a good one", {{"ORVIM_PERSIST_DISK_WARN_BYTES", "3gb"}, {"ORVIM_PERSIST_DISK_STOP_BYTES", "-1"}},
       std::nullopt, "ORVIM_PERSIST_DISK_STOP_BYTES: invalid byte size \"-1\": no numeric component"},
      {"host at risk bytes", {{"ORVIM_PERSIST_DISK_HOST_AT_RISK_BYTES", "1..5mb"}}, DiskPressureOverrides{},
       "ORVIM_PERSIST_DISK_HOST_AT_RISK_BYTES: invalid byte size \"1..5mb\": numeric component not a number"},
      {"poll interval", {{"ORVIM_PERSIST_DISK_POLL_INTERVAL", "30s"}}, std::nullopt,
       "ORVIM_PERSIST_DISK_POLL_INTERVAL: \"30s\" is not a whole number of seconds (digits only, 0 to "
       "9223372036854775807)"},
      {"misspelt key", {}, DiskPressureOverrides{{"warn_bytes", OverrideValue::of_text("3GiB")}},
       "disk_pressure: unknown key \"warn_bytes\"" + accepted},
      {"unknown key after good ones", {},
       DiskPressureOverrides{{"crit_free_bytes", OverrideValue::of_int(5)}, {"Poll_Interval", OverrideValue::of_int(9)}},
       "disk_pressure: unknown key \"Poll_Interval\"" + accepted},
  };
  for (const auto& b : bad) {
    auto r = resolve_disk_pressure(env_of(b.env), b.ov, "/cwd");
    ASSERT_FALSE(r.has_value()) << b.name;
    EXPECT_EQ(r.error().message, b.error) << b.name;
    EXPECT_EQ(r.error().kind, EngineErrorKind::InvalidArgument) << b.name;
  }
}

TEST(EngineConfig, DataDirectoryNeverFallsBackToTmp) {
  EXPECT_EQ(data_dir(env_of({{"ORVIM_DATA_DIR", "/srv/orvim"}, {"HOME", "/home/a"}})), "/srv/orvim");
  EXPECT_EQ(data_dir(env_of({{"ORVIM_DATA_DIR", " "}, {"HOME", "/home/a"}})), "/home/a/.local/share/orvim");
  EXPECT_EQ(data_dir(env_of({{"XDG_DATA_HOME", "/x"}, {"HOME", "/home/a"}})), "/x/orvim");
  EXPECT_EQ(data_dir(env_of({{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/a"}})), "/home/a/.local/share/orvim");
  EXPECT_EQ(data_dir(env_of({})), ".");
}

TEST(EngineConfig, DebugQuoteEscapes) {
  EXPECT_EQ(debug_quote("plain"), "\"plain\"");
  EXPECT_EQ(debug_quote("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u{1}\"");
}

}  // namespace
}  // namespace orvim::persist::engine
