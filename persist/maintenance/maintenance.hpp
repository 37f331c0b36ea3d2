// The maintenance service: per-table retention policies and passes, archive
// of expired housekeeping rows, vacuum, and audit-chain pruning (reserved).
//
// Retention targets. A retention pass splices a policy's table and column
// into a DELETE, so what it may delete is fixed here, not by whoever stored
// the policy: only the append-only log tables below, each by one of its
// dating columns. Keys, revocations, attestations, the outbound queue and
// the policies themselves are never targets.
//
//   table                               dating columns (TEXT times)
//   trace_events                        ts
//   trace_llm_calls                     ts
//   edge_detection_events               observed_at
//   rododazaz_derived_detection_events  ts
//   orvimgraph_telemetry_metrics        observed_at, expires_at, created_at
//   rododazaz_secrets_access_log        created_at
//
// These columns hold time text in more than one spelling (RFC 3339 with "Z"
// or an offset, or SQLite's "YYYY-MM-DD HH:MM:SS.fff"), so rows are compared
// as instants (julianday of the stored text against julianday of the
// cutoff), never as raw text; a stored value that is not a time compares as
// NULL and is never deleted.
//
// Identifier rule (table and column names reach SQL text): one part, or two
// joined by one "."; each part non-empty, starting with "_" or a-z and
// continuing with "_", a-z or 0-9.
//
// Errors (MaintenanceError):
//   kind             code                            display
//   Backend          maintenance_backend             "backend: {}"
//   InvalidArgument  maintenance_invalid_argument    "invalid argument: {}"
//   Internal         maintenance_internal            "internal: {}"
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace orvim::persist::maintenance {

enum class MaintenanceErrorKind : std::uint8_t { Backend, InvalidArgument, Internal };
std::string_view kind_code(MaintenanceErrorKind k);

struct MaintenanceError {
  MaintenanceErrorKind kind = MaintenanceErrorKind::Backend;
  std::string message;
  std::string_view code() const { return kind_code(kind); }
  std::string display() const;
  static MaintenanceError backend(std::string_view label, std::string_view cause) {
    return {MaintenanceErrorKind::Backend, std::string(label) + ": " + std::string(cause)};
  }
  static MaintenanceError invalid_argument(std::string m) { return {MaintenanceErrorKind::InvalidArgument, std::move(m)}; }
};

template <class T>
using MaintResult = Result<T, MaintenanceError>;

struct RetentionPolicy {
  std::uint64_t min_keep_secs = 0;
  std::string time_column;
  std::optional<std::uint64_t> pressure_trigger_bytes;
  std::optional<std::uint64_t> pressure_target_bytes;
  std::uint64_t interval_secs = 86400;

  bool pressure_gated() const { return pressure_trigger_bytes && pressure_target_bytes; }
};

struct RetentionPolicyRow {
  std::string table_name;
  RetentionPolicy policy;
};

struct RetentionReport {
  std::string table_name;
  bool swept = false;
  std::uint64_t rows_deleted = 0;
  std::uint64_t db_size_bytes = 0;
  bool exhausted = false;
};

// Nullopt: each module's own default window; a value: that many seconds for all.
struct ArchiveWindow {
  std::optional<std::uint64_t> custom_seconds;
};

struct ArchiveReport {
  std::uint64_t telemetry = 0;
  std::uint64_t secrets_access_log = 0;
  std::uint64_t incidents = 0;
  std::uint64_t federation_keys_expired = 0;
  std::uint64_t total() const { return telemetry + secrets_access_log + incidents + federation_keys_expired; }
};

struct VacuumReport {
  std::string dialect;
  std::uint32_t elapsed_ms = 0;
};

struct PruneReport {
  std::uint64_t entries_removed = 0;
  std::optional<std::string> new_anchor_id;
};

struct MaintenanceReport {
  VacuumReport vacuum;
  ArchiveReport archive;
  UtcTime started_at;
  std::uint32_t elapsed_ms = 0;
};

// Default archive windows, in seconds.
inline constexpr std::uint64_t kSecretsAccessLogWindow = 2592000;  // 30 days
inline constexpr std::uint64_t kIncidentsWindow = 7776000;         // 90 days
inline constexpr std::uint64_t kExpiredKeysWindow = 15552000;      // 180 days

// check_sql_identifier: the rule above; the refusal is InvalidArgument
// "invalid SQL identifier \"{}\" (expected snake_case `table` or `schema.table`)".
MaintResult<void> check_sql_identifier(std::string_view text);
struct RetentionTarget {
  std::string_view table;
  std::string_view column;
  std::string_view postgres_table;  // where the table lives on Postgres
};
// retention_targets: the list above, in its order.
std::span<const RetentionTarget> retention_targets();
// is_retention_target: true for a (table, column) pair of the list above.
bool is_retention_target(std::string_view table, std::string_view column);
// check_retention_target: InvalidArgument "{table}.{column} is not a retention target".
MaintResult<void> check_retention_target(std::string_view table, std::string_view column);
// postgres_retention_table: the schema-qualified Postgres table of a target
// table name ("trace_events" -> "rododazaz.trace_events"); policies name
// their table the same way on both back ends. Nullopt for a non-target.
std::optional<std::string_view> postgres_retention_table(std::string_view table);

// check_policy: what set_retention refuses before it writes, in order: the
// identifier rule for the table and the column, the target list, then any
// number above 2^63-1 (the signed columns could not hold it):
// InvalidArgument "{field} out of range: {n}".
MaintResult<void> check_policy(std::string_view table_name, const RetentionPolicy& policy);
// check_stored_policy: whether a retention pass may act on a stored policy
// (identifier rule and target list); a refused one is skipped with a WARN
// event "retention policy skipped" (`table_name`, `error`) from `target`.
bool check_stored_policy(const RetentionPolicyRow& row, std::string_view event_target);
// retention_cutoff: now minus min_keep_secs, or nullopt when that cannot be
// represented (the policy then keeps every row).
std::optional<UtcTime> retention_cutoff(UtcTime now, std::uint64_t min_keep_secs);

// Milliseconds of a duration, capped at 4294967295.
std::uint32_t capped_ms(std::int64_t elapsed_ns);

// Compact JSON texts of the records (members in the documented order;
// absent thresholds are left out of a policy).
std::string to_json(const RetentionPolicy& p);
std::string to_json(const std::vector<RetentionPolicyRow>& rows);
std::string to_json(const std::vector<RetentionReport>& reports);
std::string to_json(const ArchiveReport& r);
std::string to_json(const VacuumReport& r);
std::string to_json(const PruneReport& r);
std::string to_json(const MaintenanceReport& r);

// The maintenance interface of a back end.
class MaintenanceService {
 public:
  virtual ~MaintenanceService() = default;
  virtual MaintResult<void> set_retention(std::string_view table_name, const RetentionPolicy& policy) = 0;
  virtual MaintResult<std::optional<RetentionPolicy>> get_retention(std::string_view table_name) = 0;
  virtual MaintResult<std::vector<RetentionPolicyRow>> list_retention() = 0;
  virtual MaintResult<std::vector<RetentionReport>> run_retention(UtcTime now) = 0;
  virtual MaintResult<ArchiveReport> archive_expired(const ArchiveWindow& window) = 0;
  virtual MaintResult<VacuumReport> vacuum() = 0;
  virtual MaintResult<MaintenanceReport> maintain() = 0;
  virtual MaintResult<PruneReport> prune_audit_chain(std::string_view tenant, UtcTime before) = 0;
};

// run_maintain: the body of `maintain` on any back end: vacuum, then archive
// with the default windows; the first failure is returned.
MaintResult<MaintenanceReport> run_maintain(MaintenanceService& service, UtcTime started_at);

}  // namespace orvim::persist::maintenance
