/*
 * Brings a SQLite database to the newest schema by running the embedded scripts its history table
 * lacks, each in its own transaction. run_sqlite_migrations builds the list, run_migrations
 * compares it with the recorded history, and apply_next plans again under the write lock before it
 * runs and records a single script. Planning refuses a history that does not match the list:
 * recorded scripts must agree in label and checksum, and unrecorded ones must lie above the
 * highest recorded version. Changing a script that databases have already run therefore makes
 * their next run fail. The outcome becomes a report that can be appended to a timing log.
 */
#include "persist/store/sqlite/migrations.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "base/log.hpp"
#include "persist/store/sqlite/migration_scripts.hpp"

namespace orvim::persist::store::sqlite {

namespace {

constexpr std::string_view kMigrationLogTarget = "orvim_persist::store::sqlite";

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::steady_clock;

// b must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The four working words of SipHash. Each step of round() reads words the step before has just
// changed, so the order is fixed; any change here alters every checksum and makes recorded
// migrations look divergent.
struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

// Pads the version to at least three digits: 7 with label "init" gives "V007__init", while 1000
// gives "V1000__init". The buffer has room for any 32-bit int.
std::string version_name(int version, std::string_view label) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "V%03d__", version);
  return std::string(buf).append(label);
}

MigrationError error(MigrationErrorKind kind, std::string message) {
  return MigrationError{kind, std::move(message)};
}

// RFC 3339 UTC text of now, microsecond precision.
std::string utc_now_text() {
  using namespace std::chrono;
  const auto now = time_point_cast<microseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> hms{now - day};
  char buf[64];
  // Gives fixed-width text such as 2024-03-05T07:08:09.000120+00:00. It contains no quote, which
  // lets apply_next place it directly in a statement.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06lld+00:00",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<long long>(hms.subseconds().count()));
  return buf;
}

// The checksum is kept as decimal text because it is an unsigned 64-bit value, and SQLite's
// integers are signed and could not hold the upper half of that range.
struct HistoryRow {
  int version;
  std::string name;
  std::string checksum;
};

// Creates the history table if it is absent, so a new database reads as an empty history instead
// of failing.
Result<std::vector<HistoryRow>, MigrationError> read_history(Connection& conn) {
  const std::string create = "CREATE TABLE IF NOT EXISTS " + std::string(kSchemaHistoryTable) +
                             " (version int4 PRIMARY KEY, name VARCHAR(255), applied_on VARCHAR(255), "
                             "checksum VARCHAR(255));";
  if (auto made = conn.execute_batch(create); !made) {
    return unexpected(error(MigrationErrorKind::history, with_context("schema history", made.error())));
  }
  auto stmt = conn.prepare("SELECT version, name, applied_on, checksum FROM " +
                           std::string(kSchemaHistoryTable) + " ORDER BY version ASC");
  if (!stmt) return unexpected(error(MigrationErrorKind::history, with_context("schema history", stmt.error())));
  std::vector<HistoryRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return unexpected(error(MigrationErrorKind::history, with_context("schema history", row.error())));
    if (!*row) break;
    // Column 2, applied_on, is selected but not kept, so the checksum is at index 3.
    rows.push_back(HistoryRow{static_cast<int>(stmt->column_int64(0)), std::string(stmt->column_text(1)),
                              std::string(stmt->column_text(3))});
  }
  return rows;
}

// The returned pointers refer to elements of the caller's vector, which planning sorts in place.
// They hold only while that vector lives and is neither resized nor reordered.
Result<std::vector<const Migration*>, MigrationError> plan_from_history(Connection& conn,
                                                                        std::vector<Migration>& migrations,
                                                                        bool* history_empty = nullptr) {
  auto history = read_history(conn);
  if (!history) return unexpected(std::move(history.error()));
  if (history_empty != nullptr) *history_empty = history->empty();
  std::vector<HistoryEntry> entries;
  entries.reserve(history->size());
  for (HistoryRow& row : *history) entries.push_back(HistoryEntry{row.version, std::move(row.name), std::move(row.checksum)});
  return plan_migrations(migrations, entries);
}

// Applies the next migration the history lacks, or nothing when it lacks
// none. Another process opening the same file may be migrating it at this
// moment: the history is read again under the write lock, so each migration
// runs exactly once whoever gets there first.
Result<std::optional<AppliedMigration>, MigrationError> apply_next(Connection& conn,
                                                                   std::vector<Migration>& migrations) {
  // Started before the write lock is requested, so a migration's duration includes any wait for
  // another writer as well as the planning.
  const auto start = steady_clock::now();
  auto tx = conn.begin_immediate();
  if (!tx) return unexpected(error(MigrationErrorKind::history, with_context("schema history", tx.error())));
  auto queued = plan_from_history(conn, migrations);
  if (!queued) return unexpected(std::move(queued.error()));
  if (queued->empty()) return std::optional<AppliedMigration>();  // tx rolls back: nothing was changed
  // Only the lowest queued version is applied per call. The next call plans afresh, so it also
  // notices what another process has applied in the meantime.
  const Migration& m = *queued->front();
  auto failed = [&](const SqliteError& e) {
    return unexpected(error(MigrationErrorKind::failed, "migration " + m.name() + " failed: " + e.message));
  };
  // The script shares its transaction with the history row written below, so either both are
  // stored or neither is. A script must therefore not begin or commit a transaction of its own.
  if (auto ran = conn.execute_batch(m.sql); !ran) return failed(ran.error());  // tx rolls back
  // Labels hold only letters, digits and underscores, so the values can sit
  // in the statement text without quoting trouble.
  const std::string record = "INSERT INTO " + std::string(kSchemaHistoryTable) +
                             " (version, name, applied_on, checksum) VALUES (" + std::to_string(m.version) +
                             ", '" + m.label + "', '" + utc_now_text() + "', '" +
                             std::to_string(m.checksum()) + "')";
  if (auto recorded = conn.execute_batch(record); !recorded) return failed(recorded.error());
  if (auto committed = tx->commit(); !committed) return failed(committed.error());
  return std::optional<AppliedMigration>(
      AppliedMigration{m.version, m.label, duration_cast<microseconds>(steady_clock::now() - start)});
}

// Upper case is refused too: "add_index2" passes, "Add_index" and "add-index" do not.
bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

// SipHash with one round per 8-byte block and three closing rounds. The result is stored in
// databases, so it must stay the same on every machine and in every later build.
std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0, std::uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  // The number of bytes in whole blocks: for 20 bytes this is 16, so the loop takes two blocks and
  // the last 4 bytes go into the closing word.
  const std::size_t full = data.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    // Reads each block with its lowest byte first by going from byte 7 down to 0, which makes the
    // result independent of the host's byte order.
    for (int b = 7; b >= 0; --b) m = (m << 8) | data[i + static_cast<std::size_t>(b)];
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The top byte holds the length modulo 256 and the at most 7 leftover bytes fill the places
  // below, so they cannot overlap. This word is mixed in even when nothing is left over or the
  // input is empty.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  for (std::size_t i = full; i < data.size(); ++i) {
    last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - full));
  }
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Hashes the label, a 0xff byte, the version as four bytes, the SQL and another 0xff; the 6 in the
// reserve is those two markers plus the version. Valid UTF-8 never contains 0xff, so the end of
// each text is unambiguous. Order and markers must not change, or every recorded checksum stops
// matching.
std::uint64_t migration_checksum(std::string_view label, int version, std::string_view sql) {
  std::vector<std::uint8_t> input;
  input.reserve(label.size() + sql.size() + 6);
  input.insert(input.end(), label.begin(), label.end());
  input.push_back(0xff);
  const auto v = static_cast<std::uint32_t>(version);
  // Lowest byte first: version 258 is added as 2, 1, 0, 0.
  for (int i = 0; i < 4; ++i) input.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  input.insert(input.end(), sql.begin(), sql.end());
  input.push_back(0xff);
  return siphash13(input);
}

std::string Migration::name() const { return version_name(version, label); }

std::uint64_t Migration::checksum() const { return migration_checksum(label, version, sql); }

// A bad name is a mistake in the embedded list and not a condition of the database, so the process
// stops instead of returning an error. Version 0 or an empty label ends here; the version is
// tested first, so only one fault is printed.
void require_well_formed_script_name(int version, std::string_view label) {
  const char* fault = version <= 0           ? "migration version must be a valid integer"
                      : !valid_label(label) ? "migration name must be in the format V{number}__{name}"
                                            : nullptr;
  if (fault == nullptr) return;
  std::fprintf(stderr, "%s\n", fault);
  std::abort();
}

// Every script is checked before it enters the list. The order of the parts does not affect the
// outcome, because plan_migrations sorts by version.
std::vector<Migration> sqlite_migration_list() {
  std::vector<Migration> list;
  list.reserve(kSqliteMigrationCount);
  for (auto part : {detail::scripts_v001_v019(), detail::scripts_v020_v045(), detail::scripts_v046_v069(),
                    detail::scripts_v070_v089(), detail::scripts_v090_v109()}) {
    for (const EmbeddedScript& s : part) {
      require_well_formed_script_name(s.version, s.label);
      list.push_back(Migration{s.version, std::string(s.label), std::string(s.sql)});
    }
  }
  return list;
}

// Every kind shares one code; callers that need the difference must look at the kind itself.
std::string_view kind_code(MigrationErrorKind) { return "store_migration"; }

// Sorting comes first, because the pointers taken afterwards would refer to the wrong migrations
// if elements moved later. The result is in ascending version order, which apply_next relies on
// when it takes the front.
Result<std::vector<const Migration*>, MigrationError> plan_migrations(std::vector<Migration>& migrations,
                                                                     const std::vector<HistoryEntry>& history) {
  std::sort(migrations.begin(), migrations.end(),
             [](const Migration& a, const Migration& b) { return a.version < b.version; });
  // After the sort equal versions are neighbours, so comparing each entry with the one before
  // finds every repeat.
  for (std::size_t i = 1; i < migrations.size(); ++i) {
    if (migrations[i].version == migrations[i - 1].version) {
      return unexpected(error(MigrationErrorKind::repeated, "migration " + migrations[i].name() +
                                                                " is repeated, migration versions must be unique"));
    }
  }

  std::map<int, const Migration*> by_version;
  for (const Migration& m : migrations) by_version.emplace(m.version, &m);

  // Lower than any version the embedded list accepts, so with an empty history nothing counts as a
  // gap and everything is queued.
  int current = -1;
  std::map<int, bool> recorded;
  for (const HistoryEntry& row : history) {
    const auto it = by_version.find(row.version);
    const std::string applied_name = version_name(row.version, row.label);
    // The database records a migration this list does not have, for example after a newer build
    // has opened it. Going on could run against a schema this program does not know.
    if (it == by_version.end()) {
      return unexpected(
          error(MigrationErrorKind::missing, "migration " + applied_name + " is missing from the filesystem"));
    }
    const Migration& m = *it->second;
    if (m.label != row.label || std::to_string(m.checksum()) != row.checksum) {
      return unexpected(error(MigrationErrorKind::divergent, "applied migration " + applied_name +
                                                                 " is different than filesystem one " + m.name()));
    }
    recorded[row.version] = true;
    current = std::max(current, row.version);
  }

  std::vector<const Migration*> queued;
  for (const Migration& m : migrations) {
    if (recorded.contains(m.version)) continue;
    // Running an older script on top of newer ones is refused. With scripts 1 to 5 and history 1,
    // 2, 4, script 3 is a gap, as 3 is below 4; with history 1, 2, scripts 3, 4 and 5 are queued.
    if (m.version <= current) {
      return unexpected(error(MigrationErrorKind::gap, "migration " + m.name() +
                                                           " is missing from the schema history, which is "
                                                           "already at version " +
                                                           std::to_string(current)));
    }
    queued.push_back(&m);
  }
  return queued;
}

// Takes the list by value because planning reorders it and hands out pointers into it. If a
// migration fails, those before it stay committed, and a later run continues from there.
Result<std::vector<AppliedMigration>, MigrationError> run_migrations(Connection& conn,
                                                                     std::vector<Migration> migrations) {
  // A list with a repeated version is refused before the database is read
  // (with no history, that is the only refusal planning can give).
  if (auto early = plan_migrations(migrations, {}); !early) return unexpected(std::move(early.error()));
  // A database already at the latest version is only read: no write lock.
  bool history_empty = false;
  auto queued = plan_from_history(conn, migrations, &history_empty);
  if (!queued) return unexpected(std::move(queued.error()));
  // The run's two progress notes, for an operator reading the open's events.
  if (history_empty) {
    log::emit(log::Level::Info, kMigrationLogTarget, "schema history table is empty, going to apply all migrations");
  }
  std::vector<AppliedMigration> applied;
  if (queued->empty()) {
    log::emit(log::Level::Info, kMigrationLogTarget, "no migrations to apply");
    return applied;
  }
  // Only an upper estimate from this first plan: if another process applies some of the queued
  // migrations first, fewer are listed here.
  applied.reserve(queued->size());
  for (;;) {
    auto next = apply_next(conn, migrations);
    if (!next) return unexpected(std::move(next.error()));
    if (!*next) break;
    applied.push_back(std::move(**next));
  }
  return applied;
}

// The elapsed time covers building the list and planning as well as the scripts, so it can exceed
// the sum of the single durations.
Result<MigrationRunReport, MigrationError> run_sqlite_migrations(std::string_view backend, Connection& conn) {
  const auto start = steady_clock::now();
  auto applied = run_migrations(conn, sqlite_migration_list());
  if (!applied) return unexpected(std::move(applied.error()));
  return migration_report(backend, std::move(*applied), duration_cast<microseconds>(steady_clock::now() - start));
}

MigrationRunReport migration_report(std::string_view backend, std::vector<AppliedMigration> applied,
                                    std::chrono::microseconds elapsed) {
  MigrationRunReport report;
  report.elapsed = elapsed;
  report.backend = std::string(backend);
  report.applied_count = applied.size();
  // Joins the versions without a trailing comma: 3 and 4 give "3,4". The count and this text are
  // taken before the vector is moved into the report, after which it must not be read.
  for (const AppliedMigration& m : applied) {
    if (!report.applied_versions.empty()) report.applied_versions.push_back(',');
    report.applied_versions.append(std::to_string(m.version));
  }
  report.applied = std::move(applied);
  return report;
}

// Returns one JSON object without a line end; write_migration_timing_log adds the newline.
std::string migration_timing_line(const MigrationRunReport& report, std::int64_t unix_ms) {
  // The back-end label and the version list hold only letters, digits and
  // commas, so they need no JSON escaping.
  return "{\"unix_ms\":" + std::to_string(unix_ms) + ",\"backend\":\"" + report.backend +
         "\",\"total_wall_us\":" + std::to_string(report.elapsed.count()) +
         ",\"applied_count\":" + std::to_string(report.applied_count) + ",\"applied_versions\":\"" +
         report.applied_versions + "\"}";
}

// Returns false when the variable is unset or empty as well as when opening, writing or closing
// fails, so false alone does not mean an error.
bool write_migration_timing_log(const MigrationRunReport& report) {
  const char* value = std::getenv(kMigrationTimingLogEnv);
  if (value == nullptr || *value == '\0') return false;
  std::string path(value);
  const std::string pid = std::to_string(::getpid());
  // Replaces each {pid}, 5 characters long, and resumes after the inserted digits: with process
  // 42, "run-{pid}.log" becomes "run-42.log". Processes sharing one setting can so write separate
  // files.
  for (std::size_t at = path.find("{pid}"); at != std::string::npos; at = path.find("{pid}", at + pid.size())) {
    path.replace(at, 5, pid);
  }
  const auto unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const std::string line = migration_timing_line(report, unix_ms) + "\n";
  // Append mode keeps the lines of earlier runs.
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  // fclose comes first in the test so that the file is closed even after a short write. Its result
  // matters too, since buffered data may fail to reach the disk only at this point.
  return std::fclose(f) == 0 && ok;
}

}  // namespace orvim::persist::store::sqlite
