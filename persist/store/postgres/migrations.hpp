// The embedded Postgres migrations and the run that applies them.
//
// The schema lives in `rododazaz` and its companion schemas
// (`rododazaz_derived`, `rododazaz_secrets`, `orvimgraph`, `dizadozed`); the
// history table is `rododazaz.orvim_persist_schema_history`, with the columns
// and checksums of the SQLite store's history (version, label, RFC 3339 time,
// SipHash-1-3 checksum), so both back ends judge a database the same way:
// a recorded version the list lacks is "missing", a recorded script whose
// label or checksum differs is "divergent", an unrecorded script at or below
// the highest recorded version is a gap, and each script runs in its own
// transaction together with its history row.
//
// The run uses one dedicated session (never a pooled one) and holds the
// session-level advisory lock `kMigrationLockId` from before it reads the
// history until after the last script, so engines opening one database at
// once apply each script exactly once: the second waits, then finds nothing
// left to do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "persist/store/postgres/client.hpp"
#include "persist/store/sqlite/migrations.hpp"

namespace orvim::persist::store::postgres {

inline constexpr std::size_t kPostgresMigrationCount = 99;
inline constexpr std::string_view kPostgresHistoryTable = "rododazaz.orvim_persist_schema_history";
// The advisory-lock key every process opening the store shares (the ASCII
// bytes of "orvimmig" read as a big-endian signed 64-bit number).
inline constexpr std::int64_t kMigrationLockId = 0x6f7276696d6d6967LL;

// The store-level migration failure: the SQLSTATE when the database reported
// the failure, and "{context}: [{sqlstate}] {text}" or "{context}: {text}".
// Its kind code is `store_migration`; it displays as "migration: {detail}".
struct PgMigrationError {
  std::optional<std::string> sqlstate;
  std::string detail;

  std::string_view code() const { return "store_migration"; }
  std::string message() const { return "migration: " + detail; }
};

// pg_error_detail: a client failure under `context`.
PgMigrationError pg_error_detail(std::string_view context, const PgError& error);

// A failure of the run itself: which rule refused (the SQLite runner's
// kinds) and, for a failed statement, the database error.
struct RunFailure {
  sqlite::MigrationErrorKind kind = sqlite::MigrationErrorKind::failed;
  std::string message;
  std::optional<PgError> cause;  // the client failure behind it, when there is one
};

// pg_error_detail_alt: a run failure under `context`; the SQLSTATE is the
// cause's, when the cause came from the server.
PgMigrationError pg_error_detail_alt(std::string_view context, const RunFailure& failure);

// The embedded scripts (kPostgresMigrationCount), freshly copied, in no particular order.
std::vector<sqlite::Migration> postgres_migration_list();

// Applies what `migrations` has beyond the history, on `conn`, holding the
// advisory lock for the whole run. Returns the report of the applied scripts.
Result<sqlite::MigrationRunReport, PgMigrationError> run_postgres_migrations(PgConnection& conn,
                                                                            std::vector<sqlite::Migration> migrations);

}  // namespace orvim::persist::store::postgres
