// The trace queries over rows written straight into a migrated store: each
// read runs and sees only its scope, a damaged row fails a listing as a whole
// with the read's label, and the erasures change what they say and nothing
// else. (The Python suite checks the values against a signed corpus; this
// file runs the same code under the sanitizers.)
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "persist/cache/result_cache.hpp"
#include "persist/store/sqlite/open.hpp"
#include "persist/store/sqlite/trace_queries.hpp"

namespace orvim::persist::store::sqlite {
namespace {

using trace::CallerScope;

// Builds a small corpus from SQL text and runs the trace reads and erasures over it through a
// shared connection. The row builder supplies the event statements, the store fixture executes
// them together with three LLM-call rows while it is constructed, and each test then owns a fresh
// in-memory database. Trace t1 is in the federation cohort and t2 is a self row aimed at 'me', so
// an empty scope and the scope for 'me' give different counts. Tests that touch the tables
// directly let go of the connection lock before they call a query on the same connection.
std::string event(int id, const std::string& trace, const std::string& type, const std::string& ts,
                  const std::string& payload, const std::string& scope, const std::string& target) {
  // The values are spliced in without escaping, so a quote inside one would break the statement.
  // The target is the one text value that gets no quotes here: callers pass the bare word NULL or
  // an already quoted 'me'.
  return "INSERT INTO trace_events (event_id, trace_id, thought_id, task_id, event_type, attempt_index, ts, "
         "agent_id_hash, trace_level, payload, signature, signing_key_id, signature_verified, schema_version, "
         "pii_scrubbed, verification_source, cohort_scope, cohort_target_id, deployment_domain) VALUES (" +
         std::to_string(id) + ", '" + trace + "', 'th', 'qa_en_1', '" + type + "', 0, '" + ts + "', 'agent', 'generic', '" +
         payload + "', 's', 'k', 1, '2.7.0', 0, 'persist', '" + scope + "', " + target + ", 'd');";
}

struct Store {
  GuardedConnection conn;
  cache::ResultCache cache;

  static Connection open() {
    // An in-memory SQLite database lives as long as its connection, so the migrated connection
    // itself is moved out; opening ":memory:" again would give an empty database.
    auto s = open_sqlite_store(":memory:", true);
    // EXPECT, not ASSERT: the ASSERT macros return without a value, which neither this function
    // nor the constructor allows.
    EXPECT_TRUE(s);
    return std::move(s->connection);
  }
  Store() : conn(open()) {
    auto db = conn.lock();
    // The third call row has no parent event and a cost of 8.0, far above the other two, so
    // counting it by mistake would show in the results.
    const std::string rows =
        event(1, "t1", "THOUGHT_START", "2025-01-01T00:00:00+00:00", R"({"thought_depth":2})", "federation", "NULL") +
        event(2, "t1", "LLM_CALL", "2025-01-01T00:00:01+00:00", "{}", "federation", "NULL") +
        event(3, "t2", "DMA_RESULTS", "2025-01-01T00:00:02+00:00", R"({"csdma_plausibility_score":0.5})", "self",
              "'me'") +
        event(4, "t2", "LLM_CALL", "2025-01-01T00:00:03+00:00", "{}", "self", "'me'") +
        "INSERT INTO trace_llm_calls (trace_id, thought_id, parent_event_id, parent_event_type, parent_attempt_index, "
        "attempt_index, ts, duration_ms, handler_name, service_name, model, cost_usd, status) VALUES "
        "('t1', 'th', 2, 'LLM_CALL', 0, 0, '2025-01-01T00:00:01+00:00', 1.5, 'h', 's', 'm', 0.25, 'ok'),"
        "('t2', 'th', 4, 'LLM_CALL', 0, 0, '2025-01-01T00:00:03+00:00', 1.5, 'h', 's', 'm', 0.5, 'timeout'),"
        "('t1', 'th', NULL, 'LLM_CALL', 0, 1, '2025-01-01T00:00:04+00:00', 1.5, 'h', 's', 'm', 8.0, 'ok');";
    EXPECT_TRUE(db->execute_batch(rows));
  }
};

// Both key ids are 'me', the value stored as cohort_target_id on t2, so this caller reaches t2 as
// well as the federation trace.
CallerScope me() {
  CallerScope s;
  s.authenticated = true;
  s.occurrence_key_id = s.identity_key_id = "me";
  return s;
}

// The error is read only when the result failed; the caller then gets a default JSON value.
json::Value parsed(const Result<std::string, trace::ReadError>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *json::parse(*r) : json::Value();
}

TEST(TraceQueriesStore, EveryReadSeesItsScope) {
  Store st;
  // One store serves both scopes in turn, and the reads must leave it unchanged for the second
  // round.
  for (const auto& [scope, traces, calls] :
       {std::tuple{CallerScope{}, 1, 1}, std::tuple{me(), 2, 2}}) {
    auto page = parsed(list_trace_summaries(st.conn, scope, {}, std::nullopt, 10));
    EXPECT_EQ(page.find("items")->as_array().size(), static_cast<std::size_t>(traces));
    auto llm = parsed(list_llm_calls(st.conn, scope, {}, std::nullopt, 10));
    // The call without a parent event (parent_event_id NULL) is never listed.
    EXPECT_EQ(llm.find("items")->as_array().size(), static_cast<std::size_t>(calls));
    // t1 has two call rows but the empty scope counts 1: the parentless row stays out of the
    // totals too, while the timed-out call of t2 is counted for 'me'.
    auto costs = parsed(aggregate_llm_costs(st.conn, scope, {}));
    EXPECT_EQ(costs.find("totals")->find("call_count")->to_i64(), calls);
    // Both traces carry task id qa_en_1, so they fall into one item; that is why element 0 holds
    // one or two traces depending on the scope.
    auto tasks = parsed(list_tasks(st.conn, scope, {}, std::nullopt, 10));
    EXPECT_EQ(tasks.find("items")->as_array()[0].find("traces")->as_array().size(), static_cast<std::size_t>(traces));
    trace::CorpusShapeFilter shape;
    shape.time_window = {*parse_rfc3339("2025-01-01T00:00:00Z"), *parse_rfc3339("2025-01-02T00:00:00Z")};
    EXPECT_EQ(parsed(corpus_shape(st.conn, scope, shape)).find("total_traces")->to_i64(), traces);
    EXPECT_TRUE(aggregate_scrub_stats(st.conn, scope, shape.time_window));
    trace::RepositoryFilter repo;
    repo.window = shape.time_window;
    // Both rounds use the same cache and the same filter, so a result kept for the empty scope
    // must not answer the caller 'me', who expects 2.
    auto stats = parsed(get_repository_statistics(st.conn, scope, repo,
                                                  ResultCacheRef{st.cache, std::chrono::seconds(30),
                                                                 std::chrono::seconds(3600)}));
    EXPECT_EQ(stats.find("sample_count")->to_i64(), traces);
    // A trace outside the scope is no error: the read succeeds with an empty optional, just as if
    // there were nothing to show.
    auto detail = get_trace_detail(st.conn, scope, "t2");
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->has_value(), traces == 2);
  }
}

TEST(TraceQueriesStore, DamagedRowFailsTheListingWithItsLabel) {
  Store st;
  {
    auto db = st.conn.lock();
    // Level names are matched with their case, so 'Generic' does not convert. The block ends the
    // lock before the listing runs.
    ASSERT_TRUE(db->execute_batch("UPDATE trace_events SET trace_level = 'Generic' WHERE trace_id = 't1'"));
  }
  auto page = list_trace_summaries(st.conn, CallerScope{}, {}, std::nullopt, 10);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().code(), "read_backend");
  EXPECT_TRUE(page.error().message.starts_with("list_trace_summaries row: Conversion error from type Text"))
      << page.error().message;
  // The single-trace read reports the same damage under its own name and with "query" where the
  // listing says "row".
  auto one = get_trace_summary(st.conn, CallerScope{}, "t1");
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().message.starts_with("get_trace_summary query: ")) << one.error().message;
}

TEST(TraceQueriesStore, ErasureRemovesWhatItNamesOnly) {
  Store st;
  {
    auto db = st.conn.lock();
    ASSERT_TRUE(db->execute_batch(
        "INSERT INTO rododazaz_derived_detection_events (detection_id, trace_id, body_sha256, detector, severity, "
        "cohort_cell, conformity_variant, conformity_payload, tessaly_version, ratchet_calibration_version, "
        "canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts) VALUES ('d', 't2', zeroblob(32), 'x', "
        "'info', '{}', 'numeric', '{}', 'v', 1, x'01', zeroblob(64), zeroblob(3309), 'k', '2025-01-01T00:00:00Z')"));
  }
  // The rows are signed with 'k', so another key matches nothing: the call succeeds with a count
  // of 0, and the 4 events erased below show that nothing had gone.
  auto per_key = delete_traces_for_agent(st.conn, "agent", "other-key", true);
  ASSERT_TRUE(per_key);
  EXPECT_EQ(per_key->trace_events_deleted, 0u);
  auto full = delete_traces_for_agent_id_hash(st.conn, "agent");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->trace_events, 4u);
  EXPECT_EQ(full->trace_llm_calls, 3u);
  EXPECT_EQ(full->detection_events_tombstoned, 1u);
  auto db = st.conn.lock();
  // The detection row outlives its trace: trace_id is cleared and erased_at set, but the detector
  // stays. The two calls together leave one trace_erasure record.
  auto left = db->prepare(
      "SELECT (SELECT COUNT(*) FROM rododazaz_derived_detection_events WHERE trace_id IS NULL AND erased_at IS NOT "
      "NULL AND detector = 'x'), (SELECT COUNT(*) FROM hard_case_events WHERE kind = 'trace_erasure')");
  ASSERT_TRUE(left);
  ASSERT_TRUE(left->step());
  EXPECT_EQ(left->column_int64(0), 1);
  EXPECT_EQ(left->column_int64(1), 1);
}

// A trace id that is not UTF-8 TEXT fails the erasure with the row error in
// its usual form (storage class or conversion, position, column name), and
// nothing is erased.
TEST(TraceQueriesStore, ErasureOfADamagedTraceIdFailsWithTheRowError) {
  // X'7431' holds the bytes of "t1" but as a BLOB, so the storage class is refused. The cast keeps
  // the bytes 74 ff as TEXT, and ff cannot occur in UTF-8, so the conversion is refused.
  const struct {
    const char* stored;
    const char* error;
  } cases[] = {
      {"X'7431'", "Invalid column type Blob at index: 0, name: trace_id"},
      {"CAST(X'74ff' AS TEXT)", "Conversion error from type Text at index: 0, invalid utf-8 sequence"},
  };
  for (const auto& c : cases) {
    Store st;
    // The lock is a temporary that ends with this statement, before the erasure needs the
    // connection.
    ASSERT_TRUE(st.conn.lock()->execute_batch(std::string("UPDATE trace_events SET trace_id = ") + c.stored +
                                              " WHERE trace_id = 't1'"));
    auto full = delete_traces_for_agent_id_hash(st.conn, "agent");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().detail, std::string("erasure tx: ") + c.error);
    // The key has to be 'k' here: one that matched no rows would never reach the damaged id.
    auto per_key = delete_traces_for_agent(st.conn, "agent", "k", false);
    ASSERT_FALSE(per_key);
    EXPECT_EQ(per_key.error().detail, std::string("dsar tx: ") + c.error);
    auto db = st.conn.lock();
    auto left = db->prepare("SELECT COUNT(*) FROM trace_events");
    ASSERT_TRUE(left && left->step());
    // The two intact t2 events belong to the same agent and are still there, so a failure keeps
    // the readable rows as well.
    EXPECT_EQ(left->column_int64(0), 4);
  }
}

TEST(TraceQueriesStore, ReadErrorKindsCarryTheirCodesAndTexts) {
  using K = trace::ReadErrorKind;
  // The message holds just the reason; the display form puts the kind in front of it. That is why
  // the listing test above finds its label at the very start of the message.
  const struct {
    K kind;
    const char* code;
    const char* display;
  } cases[] = {
      {K::InvalidArgument, "read_invalid_argument", "invalid argument: why"},
      {K::InvalidCursor, "read_invalid_cursor", "invalid cursor: why"},
      {K::Backend, "read_backend", "backend: why"},
      {K::ScopeRefused, "read_scope_refused", "scope refused: why"},
  };
  for (const auto& c : cases) {
    const trace::ReadError e{c.kind, "why"};
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(trace::read_display(e), c.display);
  }
}

}  // namespace
}  // namespace orvim::persist::store::sqlite
