// Records, identifier rule and JSON texts of the
// maintenance service (see maintenance.hpp).
#include "persist/maintenance/maintenance.hpp"

#include <chrono>
#include <climits>

#include "persist/queue/outbound.hpp"

namespace orvim::persist::maintenance {

std::string_view kind_code(MaintenanceErrorKind k) {
  switch (k) {
    case MaintenanceErrorKind::Backend: return "maintenance_backend";
    case MaintenanceErrorKind::InvalidArgument: return "maintenance_invalid_argument";
    case MaintenanceErrorKind::Internal: return "maintenance_internal";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; it is
  // reported as internal, as display() does.
  return "maintenance_internal";
}

std::string MaintenanceError::display() const {
  switch (kind) {
    case MaintenanceErrorKind::Backend: return "backend: " + message;
    case MaintenanceErrorKind::InvalidArgument: return "invalid argument: " + message;
    case MaintenanceErrorKind::Internal: return "internal: " + message;
  }
  return "internal: " + message;
}

namespace {

// Compares character ranges directly, so the locale has no say. Digits are allowed except in first
// place: "t1" passes, "1t" and "T1" do not. The empty test must come first because p[0] is read
// next.
bool part_ok(std::string_view p) {
  if (p.empty()) return false;
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (!(p[0] == '_' || lower(p[0]))) return false;
  for (char c : p) {
    if (!(c == '_' || lower(c) || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

json::Value u64(std::uint64_t v) { return json::Value::from_u64(v); }

json::Value policy_value(const RetentionPolicy& p) {
  json::Value o = json::Value::object();
  o.set("min_keep_secs", u64(p.min_keep_secs));
  o.set("time_column", json::Value::string(p.time_column));
  if (p.pressure_trigger_bytes) o.set("pressure_trigger_bytes", u64(*p.pressure_trigger_bytes));
  if (p.pressure_target_bytes) o.set("pressure_target_bytes", u64(*p.pressure_target_bytes));
  o.set("interval_secs", u64(p.interval_secs));
  return o;
}

json::Value archive_value(const ArchiveReport& r) {
  json::Value per = json::Value::object();
  per.set("telemetry", u64(r.telemetry));
  per.set("secrets_access_log", u64(r.secrets_access_log));
  per.set("incidents", u64(r.incidents));
  per.set("federation_keys_expired", u64(r.federation_keys_expired));
  json::Value o = json::Value::object();
  o.set("per_module", std::move(per));
  o.set("total_removed", u64(r.total()));
  return o;
}

json::Value vacuum_value(const VacuumReport& r) {
  json::Value o = json::Value::object();
  o.set("dialect", json::Value::string(r.dialect));
  o.set("elapsed_ms", u64(r.elapsed_ms));
  return o;
}

}  // namespace

// Splits at the first dot only: "a.b.c" becomes "a" and "b.c", and the second fails because a dot
// is not an allowed character. ".t" and "t." fail on their empty part.
MaintResult<void> check_sql_identifier(std::string_view text) {
  const std::size_t dot = text.find('.');
  bool ok = false;
  if (dot == std::string_view::npos) {
    ok = part_ok(text);
  } else {
    ok = part_ok(text.substr(0, dot)) && part_ok(text.substr(dot + 1));  // a second dot fails the second part
  }
  if (ok) return {};
  std::string quoted;
  json::append_debug_quoted(text, quoted);
  return unexpected(MaintenanceError::invalid_argument("invalid SQL identifier " + quoted +
                                                       " (expected snake_case `table` or `schema.table`)"));
}

MaintResult<void> check_policy(std::string_view table_name, const RetentionPolicy& p) {
  if (auto ok = check_sql_identifier(table_name); !ok) return ok;
  if (auto ok = check_sql_identifier(p.time_column); !ok) return ok;
  // The two required numbers are wrapped in optionals so that one loop covers all four; absent
  // thresholds are skipped. The list order decides which field is named when several are too
  // large.
  for (auto [name, v] : {std::pair{"min_keep_secs", std::optional(p.min_keep_secs)},
                         std::pair{"pressure_trigger_bytes", p.pressure_trigger_bytes},
                         std::pair{"pressure_target_bytes", p.pressure_target_bytes},
                         std::pair{"interval_secs", std::optional(p.interval_secs)}}) {
    // 9223372036854775807 still passes; 9223372036854775808 is refused.
    if (v && *v > static_cast<std::uint64_t>(INT64_MAX)) {
      return unexpected(MaintenanceError::invalid_argument(std::string(name) + " out of range: " + std::to_string(*v)));
    }
  }
  return {};
}

// Checks names only; the numeric ranges are left to check_policy.
MaintResult<void> check_policy_names(const RetentionPolicyRow& row) {
  if (auto ok = check_sql_identifier(row.table_name); !ok) return ok;
  return check_sql_identifier(row.policy.time_column);
}

std::optional<UtcTime> retention_cutoff(UtcTime now, std::uint64_t min_keep_secs) {
  // Must come before the cast below: 2^64-1 would become -1 there, and negating it would put the
  // cutoff one second after now, making even fresh rows old enough to delete.
  if (min_keep_secs > static_cast<std::uint64_t>(queue::kMaxDurationSeconds)) return std::nullopt;
  return queue::add_seconds(now, -static_cast<std::int64_t>(min_keep_secs));
}

// A failed vacuum means the archive step is not run. A failed archive returns only its error, so
// the report of the vacuum that already ran is lost.
MaintResult<MaintenanceReport> run_maintain(MaintenanceService& service, UtcTime started_at) {
  MaintenanceReport rep;
  rep.started_at = started_at;
  // Elapsed time comes from the steady clock, so a change of the wall clock during the run does
  // not distort it; started_at is the caller's value and is only reported.
  const auto start = std::chrono::steady_clock::now();
  auto v = service.vacuum();
  if (!v) return unexpected(std::move(v.error()));
  rep.vacuum = std::move(*v);
  // The empty window leaves custom_seconds unset, which selects each module's default.
  auto a = service.archive_expired({});
  if (!a) return unexpected(std::move(a.error()));
  rep.archive = *a;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  rep.elapsed_ms = capped_ms(ns.count());
  return rep;
}

// A negative duration gives 0 and part milliseconds are dropped: 1999999 ns gives 1. The cap is
// tested in 64 bits before narrowing, so a very long run shows the maximum instead of wrapping to
// a small number.
std::uint32_t capped_ms(std::int64_t elapsed_ns) {
  if (elapsed_ns < 0) return 0;
  const std::int64_t ms = elapsed_ns / 1000000;
  return ms > 4294967295LL ? 4294967295U : static_cast<std::uint32_t>(ms);
}

std::string to_json(const RetentionPolicy& p) { return json::to_compact_string(policy_value(p)); }

// Rows keep the order of the vector, and an empty one gives an empty array.
std::string to_json(const std::vector<RetentionPolicyRow>& rows) {
  json::Value a = json::Value::array();
  for (const auto& r : rows) {
    json::Value o = json::Value::object();
    o.set("table_name", json::Value::string(r.table_name));
    o.set("policy", policy_value(r.policy));
    a.as_array().push_back(std::move(o));
  }
  return json::to_compact_string(a);
}

std::string to_json(const std::vector<RetentionReport>& reports) {
  json::Value a = json::Value::array();
  for (const auto& r : reports) {
    json::Value o = json::Value::object();
    o.set("table_name", json::Value::string(r.table_name));
    o.set("swept", json::Value::boolean(r.swept));
    o.set("rows_deleted", u64(r.rows_deleted));
    o.set("db_size_bytes", u64(r.db_size_bytes));
    o.set("exhausted", json::Value::boolean(r.exhausted));
    a.as_array().push_back(std::move(o));
  }
  return json::to_compact_string(a);
}

std::string to_json(const ArchiveReport& r) { return json::to_compact_string(archive_value(r)); }
std::string to_json(const VacuumReport& r) { return json::to_compact_string(vacuum_value(r)); }

std::string to_json(const PruneReport& r) {
  json::Value o = json::Value::object();
  o.set("entries_removed", u64(r.entries_removed));
  // The member is set even when there is no new anchor, unlike a policy's absent thresholds, so
  // readers can count on finding it.
  o.set("new_anchor_id", r.new_anchor_id ? json::Value::string(*r.new_anchor_id) : json::Value());
  return json::to_compact_string(o);
}

std::string to_json(const MaintenanceReport& r) {
  json::Value o = json::Value::object();
  o.set("vacuum", vacuum_value(r.vacuum));
  o.set("archive", archive_value(r.archive));
  o.set("started_at", json::Value::string(format_rfc3339(r.started_at, FracDigits::Auto, UtcSuffix::Z)));
  o.set("elapsed_ms", u64(r.elapsed_ms));
  return json::to_compact_string(o);
}

}  // namespace orvim::persist::maintenance
