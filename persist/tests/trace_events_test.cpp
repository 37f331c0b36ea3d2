// Stored trace events on SQLite: the row decoder's column rules and error
// texts, the event page query, and the host forms of an event's time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/migrations.hpp"
#include "persist/store/sqlite/trace_events.hpp"

namespace orvim::persist::store::sqlite {
namespace {

// A trace_events table without column types or checks, so that a test can
// store any value in any column, as a damaged or hand-written database may.
constexpr const char* kLooseTable =
    "CREATE TABLE trace_events (event_id INTEGER PRIMARY KEY, trace_id, thought_id, task_id, step_point, "
    "event_type, attempt_index, ts, agent_name, agent_id_hash, cognitive_state, trace_level, payload, "
    "cost_llm_calls, cost_tokens, cost_usd, signature, signing_key_id, signature_verified, schema_version, "
    "pii_scrubbed, audit_sequence_number, audit_entry_hash, audit_signature, original_content_hash, "
    "scrub_signature, scrub_key_id, scrub_timestamp, agent_role, agent_template, deployment_domain, "
    "deployment_type, deployment_region, deployment_trust_mode, verification_source, cohort_scope, "
    "cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65, pqc_key_id)";

// The columns not named here stay NULL and the row still decodes, so they are the optional ones.
// The fixed event_id of 7 lets later tests check which row they read.
constexpr const char* kGoodRow =
    "INSERT INTO trace_events (event_id, trace_id, thought_id, event_type, attempt_index, ts, agent_id_hash, "
    "trace_level, payload, signature, signing_key_id, signature_verified, schema_version, pii_scrubbed, "
    "verification_source, cohort_scope) VALUES (7, 't', 'th', 'THOUGHT_START', 0, '2026-03-01T12:00:00Z', 'a', "
    "'generic', '{}', 's', 'k', 1, '2.7.0', 0, 'persist', 'federation')";

// Each call opens its own in-memory database, so a change made for one case can't reach another.
// The checks are EXPECT and not ASSERT because ASSERT returns without a value, which a function
// with a result can't do.
GuardedConnection loose_store() {
  auto c = Connection::open(":memory:");
  EXPECT_TRUE(c);
  EXPECT_TRUE(c->execute_batch(kLooseTable));
  EXPECT_TRUE(c->execute_batch(kGoodRow));
  return GuardedConnection(std::move(*c));
}

// The decoder's outcome for the good row with one column replaced by a SQL
// literal: "OK" or the row error's text.
std::string decode_with(const std::string& column, const std::string& literal, trace::TraceEventRow* out = nullptr) {
  // The declaration order matters: locals are destroyed in reverse, so the statement goes first,
  // then the lock, then the connection they both use.
  GuardedConnection g = loose_store();
  auto l = g.lock();
  // Both arguments are pasted in as SQL text, so a text value must bring its own quotes and any
  // expression will do: CAST(X'c328' AS TEXT) stores raw bytes as text, and event_id = event_id
  // changes nothing.
  EXPECT_TRUE(l->execute_batch("UPDATE trace_events SET " + column + " = " + literal));
  // An index in an error text is the column's position in this list, counted from 0: event_type is
  // 5 and payload is 12.
  auto stmt = l->prepare(std::string("SELECT ") + kTraceEventColumns + " FROM trace_events");
  EXPECT_TRUE(stmt);
  auto more = stmt->step();
  // The first half says that the step did not fail, the second that it found a row.
  EXPECT_TRUE(more && *more);
  auto r = sqlite_row_to_trace_event(*stmt);
  // On a row error `out` keeps what it held before, so callers check for "OK" before they read it.
  if (!r) return r.error();
  if (out) *out = std::move(*r);
  return "OK";
}

// A value of the wrong stored type gives "Invalid column type", and one of the right type but with
// refused content gives "Conversion error". The table's columns have no declared type, so SQLite
// keeps each literal as written: '3' in cost_usd stays Text and is refused, where a REAL column
// would have turned it into a number.
TEST(TraceEventRows, DecoderTable) {
  struct Case {
    const char* column;
    const char* literal;
    const char* expected;
  };
  // Names match exactly, including case and trailing blanks. attempt_index takes 0 to 4294967295,
  // the unsigned 32-bit range, while cost_tokens is signed 32-bit, so 2147483648 is one too many
  // and -2147483648 just fits. The bytes c3 28 are bad UTF-8 because 28 can't continue a sequence,
  // and ed a0 80 because it would encode a surrogate.
  const Case cases[] = {
      {"event_type", "'UNKNOWN'", "OK"},
      {"event_type", "'unknown'", "Conversion error from type Text at index: 5, unknown event_type: unknown"},
      {"event_type", "'LLM_CALL '", "Conversion error from type Text at index: 5, unknown event_type: LLM_CALL "},
      {"trace_level", "'Generic'", "Conversion error from type Text at index: 11, unknown trace_level: Generic"},
      {"attempt_index", "4294967295", "OK"},
      {"attempt_index", "4294967296",
       "Conversion error from type Integer at index: 6, attempt_index out of range: 4294967296"},
      {"attempt_index", "-1", "Conversion error from type Integer at index: 6, attempt_index out of range: -1"},
      {"attempt_index", "'0'", "Invalid column type Text at index: 6, name: attempt_index"},
      {"payload", "'{'", "Conversion error from type Text at index: 12, EOF while parsing an object at line 1 column 1"},
      {"payload", "NULL", "Invalid column type Null at index: 12, name: payload"},
      {"verification_source", "'EDGE'",
       "Conversion error from type Text at index: 34, unknown verification_source: EDGE"},
      {"verification_source", "'edge'", "OK"},
      {"cost_tokens", "2147483648", "Integer 2147483648 out of range at index 14"},
      {"cost_tokens", "-2147483648", "OK"},
      {"cost_usd", "'3'", "Invalid column type Text at index: 15, name: cost_usd"},
      {"event_id", "event_id", "OK"},
      {"signature", "NULL", "Invalid column type Null at index: 16, name: signature"},
      {"agent_id_hash", "5", "Invalid column type Integer at index: 9, name: agent_id_hash"},
      {"trace_id", "X'ff'", "Invalid column type Blob at index: 1, name: trace_id"},
      {"trace_id", "CAST(X'c328' AS TEXT)", "Conversion error from type Text at index: 1, invalid utf-8 sequence"},
      {"task_id", "CAST(X'eda080' AS TEXT)", "Conversion error from type Text at index: 3, invalid utf-8 sequence"},
      {"signature_verified", "1.0", "Invalid column type Real at index: 18, name: signature_verified"},
      {"cohort_scope", "NULL", "Invalid column type Null at index: 35, name: cohort_scope"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_with(c.column, c.literal), c.expected) << c.column << " = " << c.literal;
}

TEST(TraceEventRows, FirstFailureInFetchOrderWins) {
  // attempt_index is read before payload, both before the texts.
  GuardedConnection g = loose_store();
  auto l = g.lock();
  // Each of the three values is refused on its own. Reading by column position would report
  // trace_id at index 1, so the expected index 6 pins the fetch order.
  ASSERT_TRUE(l->execute_batch("UPDATE trace_events SET trace_id = NULL, payload = '[', attempt_index = -5"));
  auto stmt = l->prepare(std::string("SELECT ") + kTraceEventColumns + " FROM trace_events");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(sqlite_row_to_trace_event(*stmt).error(),
            "Conversion error from type Integer at index: 6, attempt_index out of range: -5");
}

TEST(TraceEventRows, ValuesAsStored) {
  trace::TraceEventRow r;
  // Keys come out sorted at every depth while array order stays. The number is above the signed
  // 64-bit maximum of 9223372036854775807, so its exact digits show that it passes through neither
  // that type nor a double.
  ASSERT_EQ(decode_with("payload", R"('{"b":[1,{"d":1,"c":2}],"a":12345678901234567890}')", &r), "OK");
  EXPECT_EQ(trace::event_payload_text(r), R"({"a":12345678901234567890,"b":[1,{"c":2,"d":1}]})");
  // Valid JSON that is not an object is accepted and reads as an empty object, unlike the broken
  // '{' in DecoderTable, which fails the row.
  for (const char* doc : {"'[1,2]'", "'null'", "'\"x\"'", "'  {}  '"}) {
    ASSERT_EQ(decode_with("payload", doc, &r), "OK") << doc;
    EXPECT_EQ(trace::event_payload_text(r), "{}") << doc;
  }
  // An integer in a cost column is widened to a real, though text that looks like a number is
  // refused.
  ASSERT_EQ(decode_with("cost_usd", "2", &r), "OK");
  EXPECT_EQ(r.cost_usd, 2.0);
  // A flag is stored as an integer and 5 counts as true. Each decode starts from a new good row,
  // so the checks that follow see that row's other values: pii_scrubbed 0, and NULL for
  // cost_tokens and task_id.
  ASSERT_EQ(decode_with("signature_verified", "5", &r), "OK");
  EXPECT_TRUE(r.signature_verified);
  EXPECT_FALSE(r.pii_scrubbed);
  EXPECT_FALSE(r.cost_tokens);
  EXPECT_FALSE(r.task_id);
  EXPECT_EQ(r.event_id, 7);
  EXPECT_EQ(r.cohort_scope, "federation");
  // The offset is applied and then dropped: 12:00 at +02:00 is 10:00 UTC, and the text is written
  // with +00:00.
  ASSERT_EQ(decode_with("scrub_timestamp", "'2024-05-01T12:00:00+02:00'", &r), "OK");
  ASSERT_TRUE(r.scrub_timestamp);
  EXPECT_EQ(trace::event_ts_text(*r.scrub_timestamp), "2024-05-01T10:00:00+00:00");
}

TEST(TraceEventRows, UnparsableTimeReadsAsNow) {
  trace::TraceEventRow r;
  // The decoder reads the clock itself, so the test can only bracket the result between two
  // readings of its own.
  const UtcTime before = utc_now();
  ASSERT_EQ(decode_with("ts", "'not a time'", &r), "OK");
  const UtcTime after = utc_now();
  EXPECT_LE(before, r.ts);
  EXPECT_LE(r.ts, after);
  ASSERT_EQ(decode_with("scrub_timestamp", "''", &r), "OK");
  ASSERT_TRUE(r.scrub_timestamp);  // present but unparsable: also now
  ASSERT_EQ(decode_with("ts", "'2024-05-01 12:00:00'", &r), "OK");  // no offset
  // A lower bound is enough here: had the 2024 text been accepted, the result would lie well
  // before `before`.
  EXPECT_LE(before, r.ts);
}

TEST(TraceEventRows, ColumnsAreFoundByNameInAnyCase) {
  GuardedConnection g = loose_store();
  auto l = g.lock();
  // pqc_key_id comes first, which shifts every position, and event_id is renamed to upper case, so
  // only a lookup by name that ignores case can work. The three audit columns are left out and the
  // row still decodes.
  auto stmt = l->prepare(
      "SELECT pqc_key_id, event_id AS EVENT_ID, trace_id, thought_id, task_id, step_point, event_type, "
      "attempt_index, ts, agent_name, agent_id_hash, cognitive_state, trace_level, payload, cost_llm_calls, "
      "cost_tokens, cost_usd, signature, signing_key_id, signature_verified, schema_version, pii_scrubbed, "
      "original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, agent_role, agent_template, "
      "deployment_domain, deployment_type, deployment_region, deployment_trust_mode, verification_source, "
      "cohort_scope, cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65 FROM trace_events");
  ASSERT_TRUE(stmt && *stmt->step());
  auto r = sqlite_row_to_trace_event(*stmt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->event_id, 7);

  // trace_id and other columns are absent too, but the error names verification_source, so that
  // one is looked up before them.
  auto missing = l->prepare("SELECT event_id, event_type, trace_level, attempt_index, payload, ts, scrub_timestamp, "
                            "signature_verified, pii_scrubbed FROM trace_events");
  ASSERT_TRUE(missing && *missing->step());
  EXPECT_EQ(sqlite_row_to_trace_event(*missing).error(), "Invalid column name: verification_source");
}

// Unlike the loose store, this fixture runs the real migrations. Google Test builds a new fixture
// for each test, so ids and rows start afresh.
class TracePage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(":memory:");
    ASSERT_TRUE(c);
    ASSERT_TRUE(run_sqlite_migrations("sqlite", *c)) << "migrations";
    conn_ = std::make_unique<GuardedConnection>(std::move(*c));
  }
  std::int64_t add(const std::string& agent) {
    // The lock is held until the return, so the row id read at the end belongs to this insert.
    auto l = conn_->lock();
    ++n_;
    auto r = l->execute(
        "INSERT INTO trace_events (trace_id, thought_id, event_type, attempt_index, ts, agent_id_hash, trace_level, "
        "payload, signature, signing_key_id, signature_verified, schema_version, pii_scrubbed) VALUES (?1, 'th', "
        "'THOUGHT_START', 0, '2026-03-01T12:00:00+00:00', ?2, 'generic', '{}', 's', 'k', 1, '2.7.0', 0)",
        "t" + std::to_string(n_), agent);
    EXPECT_TRUE(r);
    return l->last_insert_rowid();
  }
  std::vector<std::int64_t> ids(std::int64_t after, std::int64_t limit, std::optional<std::string> agent = {}) {
    auto page = fetch_trace_events_page(*conn_, after, limit, agent);
    // The message is evaluated only when the check fails, so error() is not read on a good page.
    // EXPECT lets the function go on after a failure, hence the second test of `page` below.
    EXPECT_TRUE(page) << page.error().display();
    std::vector<std::int64_t> out;
    if (page) {
      for (const auto& r : *page) out.push_back(r.event_id);
    }
    return out;
  }
  std::unique_ptr<GuardedConnection> conn_;
  int n_ = 0;
};

// The cursor is exclusive: a page starts after the given id, so passing the last id seen gives the
// next page, and the newest id gives an empty one.
TEST_F(TracePage, CursorLimitAndAgentFilter) {
  std::vector<std::int64_t> all;
  for (const char* agent : {"a", "b", "", "a", "b"}) all.push_back(add(agent));
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(ids(0, 2), (V{all[0], all[1]}));
  EXPECT_EQ(ids(all[1], 2), (V{all[2], all[3]}));
  EXPECT_EQ(ids(all[3], 2), (V{all[4]}));
  EXPECT_EQ(ids(all[4], 2), V{});
  EXPECT_EQ(ids(0, 0), V{});
  // A negative limit means no limit, as in SQLite's own LIMIT, while the limit of 0 above gives no
  // rows.
  EXPECT_EQ(ids(-100, -1), all);
  EXPECT_EQ(ids(0, 10, "b"), (V{all[1], all[4]}));
  EXPECT_EQ(ids(all[1], 10, "b"), (V{all[4]}));
  // An empty agent is a real filter that matches only the row stored with an empty agent; leaving
  // the argument out is what turns filtering off.
  EXPECT_EQ(ids(0, 10, ""), (V{all[2]}));
  EXPECT_EQ(ids(0, 10, "c"), V{});
}

TEST(TracePageErrors, StoreErrorTexts) {
  auto c = Connection::open(":memory:");
  ASSERT_TRUE(c);
  GuardedConnection g(std::move(*c));
  // No migrations ran on this database, so the query already fails when it is prepared.
  auto r = fetch_trace_events_page(g, 0, 10, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "store_backend");
  EXPECT_EQ(r.error().display(), "backend: prepare: no such table: trace_events");

  GuardedConnection loose = loose_store();
  {
    // The inner scope gives the lock back before the fetch, which is handed the guarded connection
    // and not the locked one.
    auto l = loose.lock();
    // Row 8 has NULL in every column but its id. The good row 7 comes before it, yet the whole
    // page fails instead of returning the rows decoded so far.
    ASSERT_TRUE(l->execute_batch("INSERT INTO trace_events (event_id) VALUES (8)"));
  }
  auto bad = fetch_trace_events_page(loose, 0, 10, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "backend: row map: Invalid column type Null at index: 5, name: event_type");
  EXPECT_EQ((FountainStoreError{FountainStoreErrorKind::NotImplemented, "x"}.display()), "not implemented: x");
  EXPECT_EQ((FountainStoreError{FountainStoreErrorKind::Migration, "x"}.code()), "store_migration");
}

TEST(TraceEventTime, HostFormUsesPlusZeroAndTheFewestDigits) {
  struct Case {
    UtcTime t;
    const char* text;
  };
  // The fraction has 0, 3, 6 or 9 digits, the shortest that loses nothing. 250000000 ns fits in
  // three as .250, while 120000 ns is 120 microseconds and needs six, .000120, keeping its last
  // zero.
  const Case cases[] = {
      {UtcTime{1772366400, 0}, "2026-03-01T12:00:00+00:00"},
      {UtcTime{1772366400, 250000000}, "2026-03-01T12:00:00.250+00:00"},
      {UtcTime{1772366400, 1000}, "2026-03-01T12:00:00.000001+00:00"},
      {UtcTime{1772366400, 1}, "2026-03-01T12:00:00.000000001+00:00"},
      {UtcTime{1772366400, 120000}, "2026-03-01T12:00:00.000120+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(trace::event_ts_text(c.t), c.text);
  // Sources are matched by exact case, and an unknown or empty name gives no value instead of a
  // default.
  EXPECT_EQ(trace::parse_verification_source("persist"), trace::VerificationSource::Persist);
  EXPECT_FALSE(trace::parse_verification_source("Persist"));
  EXPECT_FALSE(trace::parse_verification_source(""));
}

}  // namespace
}  // namespace orvim::persist::store::sqlite
