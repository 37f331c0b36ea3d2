// The embedded SQLite migrations and the runner that applies them.
//
// A database's schema state is its history table `orvim_persist_schema_history`:
//
//   | column     | type                | content                                   |
//   |------------|---------------------|-------------------------------------------|
//   | version    | int4, PRIMARY KEY   | the script's version                      |
//   | name       | VARCHAR(255)        | the script's label (text after "__")      |
//   | applied_on | VARCHAR(255)        | RFC 3339 UTC time the script was applied  |
//   | checksum   | VARCHAR(255)        | the script's checksum, unsigned decimal   |
//
// A run on one connection:
//   1. creates the history table if absent and reads it in ascending version;
//   2. refuses a history row whose version no script has ("missing") or whose
//      script differs in label or checksum ("divergent"), and a list with two
//      scripts of one version ("repeated");
//   3. takes the highest recorded version as current (-1 when empty) and
//      refuses an unrecorded script at or below it: a gap is never filled
//      later, because the scripts above it were written assuming it ran;
//   4. applies every unrecorded script above current in ascending version,
//      each in its own transaction together with its history row, committed
//      before the next starts. A failing script rolls back alone: the scripts
//      before it stay applied, and the next run resumes at the failed one.
// Two INFO events (target "orvim_persist::store::sqlite") note how a run
// began: "schema history table is empty, going to apply all migrations" on
// a database without history, "no migrations to apply" on one that is up
// to date.
//
// Checksum of a script: SipHash-1-3 with both keys zero over the label's
// bytes, one 0xFF byte, the version as a 4-byte little-endian signed integer,
// the SQL text's bytes and one 0xFF byte. Any change of label, version or
// text (comments included) changes it, which is why a shipped script is
// never edited: a change of shape ships as a new script.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace orvim::persist::store::sqlite {

inline constexpr std::string_view kSchemaHistoryTable = "orvim_persist_schema_history";
inline constexpr std::size_t kSqliteMigrationCount = 88;

// One script with owned text.
struct Migration {
  int version = 0;
  std::string label;
  std::string sql;

  // "V" + the version in three zero-padded digits + "__" + the label.
  std::string name() const;
  std::uint64_t checksum() const;
};

// SipHash-1-3 of `data` under the 128-bit key (k0, k1).
std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0 = 0, std::uint64_t k1 = 0);
std::uint64_t migration_checksum(std::string_view label, int version, std::string_view sql);

// The kSqliteMigrationCount embedded scripts, freshly copied, in no particular order (the
// runner sorts them).
std::vector<Migration> sqlite_migration_list();

// Stops the process, with the runner's text on standard error, when an
// embedded script's version or label is malformed: a defect of the build,
// not of the data. Used for both back ends' lists.
void require_well_formed_script_name(int version, std::string_view label);

enum class MigrationErrorKind {
  history,    // the history table could not be created or read
  missing,    // "migration {} is missing from the filesystem"
  divergent,  // "applied migration {} is different than filesystem one {}"
  repeated,   // "migration {} is repeated, migration versions must be unique"
  gap,        // an unrecorded script at or below the current version
  failed,     // a script's statements or its history row failed; rolled back
};

// Every kind is the store's migration failure.
std::string_view kind_code(MigrationErrorKind kind);

using MigrationError = orvim::ErrorValue<MigrationErrorKind>;

// One row of a schema history, as the planning step needs it.
struct HistoryEntry {
  int version = 0;
  std::string label;
  std::string checksum;
};

// plan_migrations: steps 2 and 3 of a run, shared by both back ends' runners.
// Sorts `migrations` by version and returns the scripts to apply (pointers
// into `migrations`, ascending), or the refusal: repeated, missing,
// divergent or gap.
Result<std::vector<const Migration*>, MigrationError> plan_migrations(std::vector<Migration>& migrations,
                                                                     const std::vector<HistoryEntry>& history);

struct AppliedMigration {
  int version = 0;
  std::string label;
  std::chrono::microseconds elapsed{0};  // the script's transaction, commit included
};

// Applies what `migrations` has beyond the database's history (see above).
// Returns the scripts applied by this run, in order.
Result<std::vector<AppliedMigration>, MigrationError> run_migrations(Connection& conn,
                                                                     std::vector<Migration> migrations);

struct MigrationRunReport {
  std::string backend;           // the label the caller passed, "sqlite" for the store
  std::string applied_versions;  // "1,3,4": plain decimal, "," without blanks; empty when none
  std::size_t applied_count = 0;
  std::chrono::microseconds elapsed{0};  // building the list through the end of the run
  std::vector<AppliedMigration> applied;
};

// The report of a run that applied `applied` in `elapsed`.
MigrationRunReport migration_report(std::string_view backend, std::vector<AppliedMigration> applied,
                                    std::chrono::microseconds elapsed);

// Builds the embedded list and runs it on `conn`, timing the whole.
Result<MigrationRunReport, MigrationError> run_sqlite_migrations(std::string_view backend,
                                                                 Connection& conn);

// The environment variable naming the timing log; "{pid}" in its value is
// replaced by the process id.
inline constexpr const char* kMigrationTimingLogEnv = "ORVIM_PERSIST_MIGRATION_TIMING_LOG";

// The log line for `report` written at `unix_ms`, without the newline:
// {"unix_ms":..,"backend":"..","total_wall_us":..,"applied_count":..,"applied_versions":".."}
std::string migration_timing_line(const MigrationRunReport& report, std::int64_t unix_ms);

// When ORVIM_PERSIST_MIGRATION_TIMING_LOG is set, appends the report's line
// to that file. Timing is diagnostics: a log that cannot be written is
// skipped and never fails the open. Returns whether a line was written.
bool write_migration_timing_log(const MigrationRunReport& report);

}  // namespace orvim::persist::store::sqlite
