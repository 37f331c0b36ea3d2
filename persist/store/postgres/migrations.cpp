/*
 * Brings one Postgres session up to the embedded schema and reports failures as store-level text.
 * The run takes the advisory lock, reads the history table, lets the planner shared with the
 * SQLite store decide what is due, and applies each due script in its own transaction. Inside the
 * run a failure travels as a RunFailure, which keeps the client error so that its SQLSTATE can
 * decide about a retry; the outer function converts it to PgMigrationError after the lock is
 * released.
 */
#include "persist/store/postgres/migrations.hpp"

#include <chrono>

#include "base/time.hpp"
#include "persist/store/postgres/migration_scripts.hpp"
#include "persist/store/postgres/pool.hpp"

namespace orvim::persist::store::postgres {

namespace {

using sqlite::Migration;
using sqlite::MigrationErrorKind;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::steady_clock;

// Leaves the cause empty, so such a failure is never retried by run_locked and its final text
// carries no bracketed SQLSTATE.
RunFailure refuse(MigrationErrorKind kind, std::string message) { return RunFailure{kind, std::move(message), {}}; }

// Braced initialisers are evaluated left to right, so the text is built from `e` before `e` is
// moved into the cause.
RunFailure client_failure(MigrationErrorKind kind, std::string context, PgError e) {
  return RunFailure{kind, with_context(context, e), std::move(e)};
}

// Creates the schema and the history table first, so a new database yields an empty history
// instead of an error. Call it only with the advisory lock held, or another migrator could add
// rows after the read.
Result<std::vector<sqlite::HistoryEntry>, RunFailure> read_history(PgConnection& conn) {
  const std::string create = "CREATE SCHEMA IF NOT EXISTS rododazaz; CREATE TABLE IF NOT EXISTS " +
                             std::string(kPostgresHistoryTable) +
                             " (version int4 PRIMARY KEY, name VARCHAR(255), applied_on VARCHAR(255), "
                             "checksum VARCHAR(255))";
  if (auto made = conn.exec_script(create); !made) {
    return unexpected(client_failure(MigrationErrorKind::history, "schema history", std::move(made.error())));
  }
  auto rows = conn.exec("SELECT version, name, checksum FROM " + std::string(kPostgresHistoryTable) +
                        " ORDER BY version ASC");
  if (!rows) return unexpected(client_failure(MigrationErrorKind::history, "schema history", std::move(rows.error())));
  std::vector<sqlite::HistoryEntry> out;
  for (int i = 0; i < rows->rows(); ++i) {
    const PgRow row = rows->row(i);
    auto version = row.i32("version");
    auto name = row.opt_text("name");
    auto checksum = row.opt_text("checksum");
    // Only a column that fails to decode stops here. A NULL name or checksum passes and becomes an
    // empty string below, for the planner to compare.
    if (!version || !name || !checksum) {
      const std::string& why = !version ? version.error() : !name ? name.error() : checksum.error();
      return unexpected(refuse(MigrationErrorKind::history, "schema history: " + why));
    }
    out.push_back(sqlite::HistoryEntry{*version, name->value_or(""), checksum->value_or("")});
  }
  return out;
}

// The script and its history row commit together, so neither can exist without the other. An early
// return drops `tx`, which rolls both back. `conn` must arrive outside a transaction: otherwise
// begin and commit do nothing and the scripts would not commit one by one.
Result<void, RunFailure> apply_one(PgConnection& conn, const Migration& m) {
  const std::string context = "migration " + m.name() + " failed";
  auto tx = PgTransaction::begin(conn);
  if (!tx) return unexpected(client_failure(MigrationErrorKind::failed, context, std::move(tx.error())));
  if (auto ran = conn.exec_script(m.sql); !ran) {
    return unexpected(client_failure(MigrationErrorKind::failed, context, std::move(ran.error())));
  }
  auto recorded = conn.exec("INSERT INTO " + std::string(kPostgresHistoryTable) +
                                " (version, name, applied_on, checksum) VALUES ($1, $2, $3, $4)",
                            {PgParam::i64(m.version), PgParam::text(m.label),
                             PgParam::text(format_rfc3339(utc_now(), FracDigits::Micros, UtcSuffix::PlusZero)),
                             PgParam::text(std::to_string(m.checksum()))});
  if (!recorded) return unexpected(client_failure(MigrationErrorKind::failed, context, std::move(recorded.error())));
  // commit gives up the transaction before it sends COMMIT, so a failed COMMIT is not followed by
  // a ROLLBACK from the destructor.
  if (auto done = tx->commit(); !done) {
    return unexpected(client_failure(MigrationErrorKind::failed, context, std::move(done.error())));
  }
  return {};
}

// A server-wide object (a role) created by a migrator of another database
// between this script's check and its own CREATE.
bool created_elsewhere(const RunFailure& failure) {
  // 23505 is unique_violation and 42710 is duplicate_object; a lost race over a role can surface
  // as either. The test sees the state, not the object, so a script that always fails with one of
  // them is rerun as well before its error is reported.
  if (!failure.cause || !failure.cause->sqlstate) return false;
  const std::string& state = *failure.cause->sqlstate;
  return state == "23505" || state == "42710";
}

Result<std::vector<sqlite::AppliedMigration>, RunFailure> run_locked(PgConnection& conn,
                                                                    std::vector<Migration>& migrations) {
  // A list with a repeated version is refused before the database is read.
  if (auto early = sqlite::plan_migrations(migrations, {}); !early) {
    return unexpected(refuse(early.error().kind, early.error().message));
  }
  auto history = read_history(conn);
  if (!history) return unexpected(std::move(history.error()));
  // Judged against the real history before the first script runs, so a refused history leaves the
  // schema scripts unapplied.
  auto queued = sqlite::plan_migrations(migrations, *history);
  if (!queued) return unexpected(refuse(queued.error().kind, queued.error().message));
  std::vector<sqlite::AppliedMigration> applied;
  for (const Migration* m : *queued) {
    // Taken once, before the first attempt, so the reported time of a script includes its retries.
    const auto start = steady_clock::now();
    auto done = apply_one(conn, *m);
    // Roles belong to the whole server while the advisory lock guards one
    // database: migrators of two databases can both find a role missing and
    // both create it, and the later one fails on the duplicate. The script
    // rolled back whole, so running it again (now finding the role) is safe.
    for (int retry = 0; !done && retry < 3 && created_elsewhere(done.error()); ++retry) {
      // At most three reruns, four attempts in all; a failure with another SQLSTATE ends the loop
      // at once.
      done = apply_one(conn, *m);
    }
    // Stops at the first failure. Scripts committed earlier in the run keep their history rows, so
    // the next run continues after them.
    if (!done) return unexpected(std::move(done.error()));
    applied.push_back({m->version, m->label, duration_cast<microseconds>(steady_clock::now() - start)});
  }
  return applied;
}

}  // namespace

PgMigrationError pg_error_detail(std::string_view context, const PgError& error) {
  if (error.sqlstate) {
    return PgMigrationError{error.sqlstate, std::string(context) + ": [" + *error.sqlstate + "] " + error.message};
  }
  return PgMigrationError{std::nullopt, std::string(context) + ": " + error.message};
}

// For a syntax error in a script under the context "migrations" the text starts "migrations:
// [42601] ", followed by the failure's message.
PgMigrationError pg_error_detail_alt(std::string_view context, const RunFailure& failure) {
  if (failure.cause && failure.cause->sqlstate) {
    return PgMigrationError{failure.cause->sqlstate,
                            std::string(context) + ": [" + *failure.cause->sqlstate + "] " + failure.message};
  }
  return PgMigrationError{std::nullopt, std::string(context) + ": " + failure.message};
}

std::vector<Migration> postgres_migration_list() {
  std::vector<Migration> list;
  list.reserve(kPostgresMigrationCount);
  // A new version range has to be added to this list as well as declared in the header, or its
  // scripts are not part of the run.
  for (auto part : {detail::scripts_v001_v019(), detail::scripts_v020_v045(), detail::scripts_v046_v069(),
                    detail::scripts_v070_v089(), detail::scripts_v090_v109(), detail::scripts_v110_v129()}) {
    for (const EmbeddedScript& s : part) {
      sqlite::require_well_formed_script_name(s.version, s.label);
      list.push_back(Migration{s.version, std::string(s.label), std::string(s.sql)});
    }
  }
  return list;
}

// `migrations` is taken by value because run_locked hands it on as a non-const reference; the
// caller's list stays as it was.
Result<sqlite::MigrationRunReport, PgMigrationError> run_postgres_migrations(PgConnection& conn,
                                                                            std::vector<Migration> migrations) {
  const auto start = steady_clock::now();
  // Blocks until the lock is free, and `start` is already taken, so the total time in the report
  // includes the wait.
  if (auto locked = conn.exec("SELECT pg_advisory_lock($1)", {PgParam::i64(kMigrationLockId)}); !locked) {
    return unexpected(pg_error_detail("acquire advisory lock", locked.error()));
  }
  // Its result is kept rather than returned, so the unlock below runs on failure too. The lock
  // belongs to the session, not to a transaction, and would otherwise stay held while `conn`
  // lives.
  auto applied = run_locked(conn, migrations);
  // Released whatever the outcome; a session that died has lost the lock
  // with the connection anyway.
  (void)conn.exec("SELECT pg_advisory_unlock($1)", {PgParam::i64(kMigrationLockId)});
  if (!applied) return unexpected(pg_error_detail_alt("migrations", applied.error()));
  return sqlite::migration_report("postgres", std::move(*applied),
                                  duration_cast<microseconds>(steady_clock::now() - start));
}

}  // namespace orvim::persist::store::postgres
