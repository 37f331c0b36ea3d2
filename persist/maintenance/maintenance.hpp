// The maintenance service: per-table retention policies and passes, archive
// of expired housekeeping rows, vacuum, and audit-chain pruning (reserved).
//
// Retention policies name any table the identifier rule accepts (`table`, or
// `schema.table` on Postgres) with the column that dates its rows; the pass
// splices both into its DELETE, which is why the rule is checked before a
// policy is stored and again before a stored one is used.
//
// On SQLite the dating columns hold time text in more than one spelling
// (RFC 3339 with "Z" or an offset, or SQLite's "YYYY-MM-DD HH:MM:SS.fff"),
// and the raw texts of two spellings do not sort as their instants do
// ("2026-03-09 23:00" sorts before "2026-03-09T12:00"), so a text comparison
// would delete rows younger than the minimum age. Rows are compared as
// instants instead (julianday of the stored text against julianday of the
// cutoff); a stored value that is not a time compares as NULL and is never
// deleted.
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
// check_policy: what set_retention refuses before it writes, in order: the
// identifier rule for the table and the column, then any number above
// 2^63-1 (the signed columns could not hold it): InvalidArgument
// "{field} out of range: {n}".
MaintResult<void> check_policy(std::string_view table_name, const RetentionPolicy& policy);
// check_policy_names: the identifier rule for a stored policy's table, then
// its column, before a pass splices them into SQL.
MaintResult<void> check_policy_names(const RetentionPolicyRow& row);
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
