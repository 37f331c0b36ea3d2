// The maintenance service on a SQLite file: retention policies and passes
// (any snake_case table, times compared as instants), archive of expired
// rows (never a key something still names), vacuum and the umbrella.
#include <gtest/gtest.h>

#include <set>

#include "base/log.hpp"
#include "persist/maintenance/maintenance.hpp"
#include "persist/store/sqlite/maintenance.hpp"
#include "persist/tests/queue_support.hpp"

namespace orvim::persist::queue::testing {
namespace {

namespace m = orvim::persist::maintenance;
using store::sqlite::SqliteMaintenance;

// Inserts one row into `table` with `time_column` = `when`, every other
// required column filled with a distinct placeholder (checks and foreign
// keys off: the test cares about which rows a pass removes, not their content).
void insert_row(store::sqlite::Connection& c, const std::string& table, const std::string& time_column,
                const std::string& when) {
  // Kept across calls, so placeholders differ between rows and tables too, and columns with a
  // unique constraint don't collide.
  static int serial = 0;
  auto info = c.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(info->bind_all(table).has_value());
  std::string cols, vals;
  while (*info->step()) {
    const std::string name(info->column_text(0));
    std::string type(info->column_text(1));
    // A column must be filled only if it is NOT NULL and has no default; a null dflt_value means
    // none was declared.
    const bool required = info->column_int64(2) != 0 && info->is_null(3);
    // SQLite numbers an INTEGER primary key by itself, so such a column is left out of the insert.
    const bool rowid = info->column_int64(4) != 0 && type == "INTEGER";
    std::string value;
    // Tested before the skip below, so the dating column is written even where it is nullable or
    // has a default. The text is spliced in unescaped: `when` must not contain a single quote.
    if (name == time_column) {
      value = "'" + when + "'";
    } else if (rowid || !(required || info->column_int64(4) != 0)) {
      continue;
    } else if (type.find("INT") != std::string::npos || type.find("REAL") != std::string::npos) {
      value = std::to_string(++serial);
    } else if (type == "BLOB") {
      value = "x'00'";
    } else {
      value = "'v" + std::to_string(++serial) + "'";
    }
    cols += (cols.empty() ? "" : ", ") + name;
    vals += (vals.empty() ? "" : ", ") + value;
  }
  auto r = c.execute_batch("PRAGMA ignore_check_constraints = ON; PRAGMA foreign_keys = OFF; INSERT INTO " + table +
                           " (" + cols + ") VALUES (" + vals +
                           "); PRAGMA foreign_keys = ON; PRAGMA ignore_check_constraints = OFF;");
  ASSERT_TRUE(r.has_value()) << table << ": " << (r ? "" : r.error().message);
}

std::int64_t count(store::sqlite::Connection& c, const std::string& table) {
  auto s = c.prepare("SELECT COUNT(*) FROM " + table);
  EXPECT_TRUE(s && *s->step());
  return s->column_int64(0);
}

// The log tables and dating columns retention is mostly set on; their times
// are stored in more than one spelling.
struct RetentionTarget {
  std::string_view table;
  std::string_view column;
};
// orvimgraph_telemetry_metrics is listed three times, once for each of its dating columns, so code
// that fills every table has to drop repeated names.
constexpr RetentionTarget kLogTables[] = {
    {"trace_events", "ts"},
    {"trace_llm_calls", "ts"},
    {"edge_detection_events", "observed_at"},
    {"rododazaz_derived_detection_events", "ts"},
    {"orvimgraph_telemetry_metrics", "observed_at"},
    {"orvimgraph_telemetry_metrics", "expires_at"},
    {"orvimgraph_telemetry_metrics", "created_at"},
    {"rododazaz_secrets_access_log", "created_at"},
};

// The pass's now: 2026-03-10T12:00:00Z; policies keep one day.
constexpr UtcTime kNow{1773144000, 0};

// Rows per table: two expired in two spellings, one exactly at the cutoff
// (kept: the comparison is strict), one young, one whose time is not a time.
void fill(store::sqlite::Connection& c, const RetentionTarget& t) {
  const std::string table(t.table), column(t.column);
  // The cutoff is 2026-03-09T12:00:00Z. The second time misses it by half a second and goes; the
  // third equals it and stays. Compared as text with a cutoff ending in Z, the third would sort
  // lower, since '+' comes before 'Z', and would be lost.
  for (const char* when : {"2026-03-08T12:00:00Z", "2026-03-09 11:59:59.500", "2026-03-09T12:00:00+00:00",
                           "2026-03-10T11:00:00.123456789+00:00", "not a time"}) {
    insert_row(c, table, column, when);
  }
}

// Each table and column pair gets a database file of its own. All the log tables are filled with
// equally old rows, but only one has a policy, so a sweep that strayed into another table would
// show in the counts.
TEST(Retention, APressureGatedPassDeletesExactlyTheExpiredRowsOfItsTable) {
  for (const auto& target : kLogTables) {
    SCOPED_TRACE(std::string(target.table) + "." + std::string(target.column));
    TempDir tmp;
    QueueBed b(tmp.file("retention.db"));
    // Every target table once: the case's table dated by the case's column.
    std::set<std::string> tables;
    {
      // The lock is held for this block only; the service works on the same guarded connection
      // afterwards.
      auto c = b.conn->lock();
      fill(*c, target);
      // Entered first so that the loop passes over this table. In the expires_at case of
      // orvimgraph_telemetry_metrics, the observed_at and created_at entries are then skipped, and
      // the table holds 5 rows, not 15.
      tables.insert(std::string(target.table));
      for (const auto& t : kLogTables) {
        if (tables.insert(std::string(t.table)).second) fill(*c, t);
      }
    }
    SqliteMaintenance svc(b.conn);
    // Keeps 86400 s, with a pressure trigger and a pressure target of 1 byte each: any database is
    // over the trigger, so the sweep is certain to run, and none can shrink to the target.
    m::RetentionPolicy p{86400, std::string(target.column), 1, 1, 3600};
    ASSERT_TRUE(svc.set_retention(target.table, p).has_value());
    auto reports = svc.run_retention(kNow);
    ASSERT_TRUE(reports.has_value()) << reports.error().display();
    ASSERT_EQ(reports->size(), 1u);
    const auto& r = reports->front();
    EXPECT_TRUE(r.swept);
    EXPECT_EQ(r.rows_deleted, 2u);
    EXPECT_GT(r.db_size_bytes, 0u);
    EXPECT_TRUE(r.exhausted);  // a DELETE leaves free pages: still above a 1-byte target
    auto c = b.conn->lock();
    // Five rows less the two expired leaves 3, the unparseable time among them; the other tables
    // keep all 5.
    for (const auto& t : tables) EXPECT_EQ(count(*c, t), t == target.table ? 3 : 5) << t;
    EXPECT_EQ(count(*c, "federation_keys"), 4);
  }
}

// Policies are checked when set and stored one per table name. The test first shows that refused
// ones leave nothing behind, then reads accepted ones back singly and as a list.
TEST(Retention, PoliciesAreCheckedStoredAndReadBack) {
  QueueBed b;
  SqliteMaintenance svc(b.conn);
  const m::RetentionPolicy flat{60, "ts", std::nullopt, std::nullopt, 86400};
  struct Refused {
    const char* table;
    const char* column;
    const char* text;
  };
  // Each case spoils either the table or the column and keeps the other valid, so the name quoted
  // in the message shows which one was refused. Both go through the same rule and give the same
  // wording.
  const Refused refused[] = {
      {"Trace_events", "ts",
       "invalid SQL identifier \"Trace_events\" (expected snake_case `table` or `schema.table`)"},
      {"a.b.c", "ts", "invalid SQL identifier \"a.b.c\" (expected snake_case `table` or `schema.table`)"},
      {"", "ts", "invalid SQL identifier \"\" (expected snake_case `table` or `schema.table`)"},
      {"1abc", "ts", "invalid SQL identifier \"1abc\" (expected snake_case `table` or `schema.table`)"},
      {"trace_events", "ts; DROP TABLE x",
       "invalid SQL identifier \"ts; DROP TABLE x\" (expected snake_case `table` or `schema.table`)"},
      {"trace_events.", "ts", "invalid SQL identifier \"trace_events.\" (expected snake_case `table` or `schema.table`)"},
      {".trace_events", "ts", "invalid SQL identifier \".trace_events\" (expected snake_case `table` or `schema.table`)"},
      {"trace-events", "ts", "invalid SQL identifier \"trace-events\" (expected snake_case `table` or `schema.table`)"},
      {"trace_events", "caf\u00e9", "invalid SQL identifier \"caf\u00e9\" (expected snake_case `table` or `schema.table`)"},
  };
  for (const auto& r : refused) {
    m::RetentionPolicy p = flat;
    p.time_column = r.column;
    auto got = svc.set_retention(r.table, p);
    ASSERT_FALSE(got.has_value()) << r.table;
    EXPECT_EQ(got.error().code(), "maintenance_invalid_argument");
    EXPECT_EQ(got.error().message, r.text);
  }
  EXPECT_TRUE(m::check_sql_identifier("main.trace_events").has_value());
  EXPECT_TRUE(m::check_sql_identifier("_x1").has_value());
  EXPECT_TRUE(svc.list_retention()->empty());

  // Set in reverse name order, so the listing below shows that rows come back sorted by table name
  // and not by insertion.
  ASSERT_TRUE(svc.set_retention("trace_llm_calls", {5, "ts", 10, 5, 7}).has_value());
  ASSERT_TRUE(svc.set_retention("trace_events", {5, "ts", 10, std::nullopt, 7}).has_value());
  // A threshold that was not set is left out of the JSON; it is not written as null.
  EXPECT_EQ(m::to_json(**svc.get_retention("trace_events")),
            R"({"min_keep_secs":5,"time_column":"ts","pressure_trigger_bytes":10,"interval_secs":7})");
  ASSERT_TRUE(svc.set_retention("trace_events", flat).has_value());  // replaces wholesale
  EXPECT_EQ(m::to_json(**svc.get_retention("trace_events")),
            R"({"min_keep_secs":60,"time_column":"ts","interval_secs":86400})");
  // An unknown table is not an error: the call succeeds and the optional inside it is empty.
  EXPECT_FALSE(svc.get_retention("nothing")->has_value());
  EXPECT_EQ(m::to_json(*svc.list_retention()),
            R"([{"table_name":"trace_events","policy":{"min_keep_secs":60,"time_column":"ts","interval_secs":86400}},)"
            R"({"table_name":"trace_llm_calls","policy":{"min_keep_secs":5,"time_column":"ts",)"
            R"("pressure_trigger_bytes":10,"pressure_target_bytes":5,"interval_secs":7}}])");
  m::RetentionPolicy huge = flat;
  // 2^63 is one more than the largest signed 64-bit integer, which is the widest integer a SQLite
  // column holds.
  huge.min_keep_secs = 1ULL << 63;
  EXPECT_EQ(svc.set_retention("trace_events", huge).error().code(), "maintenance_invalid_argument");

  // Negative stored numbers read as 0.
  b.raw("UPDATE retention_policies SET min_keep_secs = -5, interval_secs = -1 WHERE table_name = 'trace_events'");
  const auto read = **svc.get_retention("trace_events");
  EXPECT_EQ(read.min_keep_secs, 0u);
  EXPECT_EQ(read.interval_secs, 0u);

  // Any table the rule accepts may carry a policy, in either form.
  ASSERT_TRUE(svc.set_retention("main.federation_keys", {1, "valid_until", std::nullopt, std::nullopt, 1}).has_value());
  ASSERT_TRUE(svc.set_retention("edge_outbound_queue", {1, "enqueued_at", std::nullopt, std::nullopt, 1}).has_value());
  std::vector<std::string> names;
  const auto listed = svc.list_retention();
  ASSERT_TRUE(listed.has_value());
  for (const auto& row : *listed) names.push_back(row.table_name);
  // A name is listed as it was given: the "main." prefix is kept and takes part in the sort.
  EXPECT_EQ(names, (std::vector<std::string>{"edge_outbound_queue", "main.federation_keys", "trace_events",
                                             "trace_llm_calls"}));
}

// Three policies meet one pass: one gated off by size, one with a lone threshold, and one with an
// unacceptable name. The reports, the row counts and the captured log together show what happened
// to each.
TEST(Retention, PassRulesGatingAndSkippedPolicies) {
  QueueBed b;
  SqliteMaintenance svc(b.conn);
  // With no policies stored, a pass succeeds with an empty report.
  EXPECT_TRUE(svc.run_retention(kNow)->empty());
  {
    auto c = b.conn->lock();
    fill(*c, RetentionTarget{"trace_events", "ts"});
    fill(*c, RetentionTarget{"trace_llm_calls", "ts"});
  }
  // Gated one byte below the size: no sweep. A policy written around the
  // service with a name the identifier rule refuses: skipped silently.
  std::uint64_t size = 0;
  {
    // Size is pages times page size, read after the fills. The pass is expected to report exactly
    // this figure, so the policy rows written next must fit in pages the database already has;
    // filling more tables after this point would break the test.
    auto c = b.conn->lock();
    auto pc = c->prepare("SELECT (SELECT page_count FROM pragma_page_count) * (SELECT page_size FROM pragma_page_size)");
    ASSERT_TRUE(pc && *pc->step());
    size = static_cast<std::uint64_t>(pc->column_int64(0));
  }
  ASSERT_TRUE(svc.set_retention("trace_events", {86400, "ts", size + 1, 0, 60}).has_value());
  ASSERT_TRUE(svc.set_retention("trace_llm_calls", {86400, "ts", size, std::nullopt, 60}).has_value());
  // SQLite matches table names without regard to case, so running this policy would reach the real
  // federation_keys. The count of 4 at the end shows that it was not run.
  b.raw("INSERT INTO retention_policies VALUES ('Federation_keys', 'valid_until', 0, NULL, NULL, 1, 'x')");
  std::vector<std::string> warned;
  // The sink holds `warned` by reference, so it is cleared right after the pass, before an
  // assertion can leave the test and destroy the vector.
  log::set_sink([&](const log::Event& e) { warned.emplace_back(e.message); }, log::Level::Warn);
  auto reports = svc.run_retention(kNow);
  log::clear_sink();
  ASSERT_TRUE(reports.has_value());
  // Two reports for three stored policies: a skipped one gets no report, while a gated one is
  // reported with swept false.
  ASSERT_EQ(reports->size(), 2u);
  EXPECT_EQ((*reports)[0].table_name, "trace_events");
  EXPECT_FALSE((*reports)[0].swept);
  EXPECT_EQ((*reports)[0].db_size_bytes, size);
  EXPECT_EQ((*reports)[1].table_name, "trace_llm_calls");
  EXPECT_TRUE((*reports)[1].swept);  // one threshold only: flat
  // Without a target there is nothing to fall short of, so a flat sweep is not exhausted.
  EXPECT_FALSE((*reports)[1].exhausted);
  EXPECT_EQ((*reports)[1].rows_deleted, 2u);
  EXPECT_TRUE(warned.empty());
  auto c = b.conn->lock();
  EXPECT_EQ(count(*c, "trace_events"), 5);
  EXPECT_EQ(count(*c, "federation_keys"), 4);
}

// Ages are set relative to the real clock, because archive_expired takes no time argument and a
// fixed date would drift across the window. Rows are placed on both sides of the default window,
// and all the keys are made equally old.
TEST(Archive, DefaultWindowsAndKeysThatOthersStillName) {
  TempDir tmp;
  QueueBed b(tmp.file("archive.db"));
  SqliteMaintenance svc(b.conn);
  const std::string empty = R"({"per_module":{"telemetry":0,"secrets_access_log":0,"incidents":0,)"
                            R"("federation_keys_expired":0},"total_removed":0})";
  EXPECT_EQ(m::to_json(*svc.archive_expired({})), empty);

  b.enqueue("a");  // the queue names the sender and the destination
  b.raw("UPDATE federation_keys SET valid_until = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-200 days')");
  {
    auto c = b.conn->lock();
    // The date here is a placeholder: insert_row quotes its time, so it can't take an SQL
    // expression. The UPDATE that follows sets the real age, and needs no WHERE while this is the
    // only row.
    insert_row(*c, "rododazaz_secrets_access_log", "created_at", "2000-01-01 00:00:00");
    auto r = c->execute_batch(
        "UPDATE rododazaz_secrets_access_log SET created_at = strftime('%Y-%m-%d %H:%M:%f', 'now', '-31 days');");
    ASSERT_TRUE(r.has_value());
    // Added only after the first UPDATE, which would otherwise have dated both rows. The next
    // UPDATE picks this one out by its higher rowid.
    insert_row(*c, "rododazaz_secrets_access_log", "created_at", "2000-01-01 00:00:00");
    r = c->execute_batch(
        "UPDATE rododazaz_secrets_access_log SET created_at = strftime('%Y-%m-%d %H:%M:%f', 'now', '-29 days') "
        "WHERE rowid = (SELECT MAX(rowid) FROM rododazaz_secrets_access_log);");
    ASSERT_TRUE(r.has_value());
  }
  auto rep = svc.archive_expired({});
  ASSERT_TRUE(rep.has_value()) << rep.error().display();
  // The row of 31 days goes and the one of 29 days stays, so the default window lies between them.
  EXPECT_EQ(rep->secrets_access_log, 1u);
  // Only the stranger goes: the steward signed the others' records, the
  // sender and destination are named by the queue row.
  EXPECT_EQ(rep->federation_keys_expired, 1u);
  EXPECT_FALSE(b.dir->lookup_public_key(b.stranger.key_id)->has_value());
  EXPECT_TRUE(b.dir->lookup_public_key(b.sender.key_id)->has_value());

  auto v = svc.vacuum();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->dialect, "sqlite");
  // The umbrella runs the archive and the vacuum, so its elapsed time covers the vacuum's. The
  // archive part removes nothing: the pass above took all that was eligible, and the expired keys
  // still in the directory are still named.
  auto all = svc.maintain();
  ASSERT_TRUE(all.has_value());
  EXPECT_GE(all->elapsed_ms, all->vacuum.elapsed_ms);
  EXPECT_EQ(all->archive.total(), 0u);
  EXPECT_EQ(m::to_json(*svc.prune_audit_chain("t", kNow)), R"({"entries_removed":0,"new_anchor_id":null})");
}

}  // namespace
}  // namespace orvim::persist::queue::testing
