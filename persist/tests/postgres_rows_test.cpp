// The Postgres row decoders of the trace corpus, the queue, retention
// policies, scope blobs and directory records, fed rows a real server produces. Each row is a
// SELECT of literal values named like the table's columns, so a damaged row
// (wrong SQL type, NULL where a value is needed, a value out of range, an
// infinite time, an unknown word) can be made without writing around the
// tables' constraints. Every case starts from a good row and changes one
// column (or two, to show which fault is reported first).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "persist/store/postgres/rows.hpp"
#include "persist/store/postgres/rows_groups.hpp"
#include "persist/store/postgres/rows_queue.hpp"
#include "persist/store/postgres/rows_trace.hpp"
#include "persist/store/postgres/trace_queries.hpp"
#include "persist/store/sqlite/analytics_sql.hpp"
#include "persist/trace/page_rules.hpp"
#include "persist/tests/postgres_support.hpp"

namespace orvim::persist::store::postgres {
namespace {

using Columns = std::vector<std::pair<std::string, std::string>>;

// A column change: the expression that replaces the good one, or nullopt to
// leave the column out of the row.
struct Change {
  // Must equal a column name of the good row exactly. A change whose name matches nothing is
  // passed over without an error, and the row then stays good, so a misspelt name in a damage case
  // shows up as a decode that unexpectedly succeeds.
  std::string column;
  // SQL text pasted into the select as it is, quotes and cast included. Leaving the column out is
  // not the same as NULL: the decoders report "no such column" for the first and "unexpected NULL"
  // for the second.
  std::optional<std::string> expr;
};

struct DamageCase {
  std::string name;
  std::vector<Change> changes;
  // Compared for equality in full, so a change to the wording of a decoder's error has to be made
  // here as well.
  std::string want;  // the decoder's error as "code: display" (or the text)
};

// Builds a one-row select with no FROM clause, walking the good columns in their order and
// replacing or dropping those that a change names. For example, good columns a = 1 and b = 2 with
// the change b to NULL::int give "SELECT 1 AS a, NULL::int AS b". If two changes name the same
// column, the last one wins.
std::string select_of(const Columns& good, const std::vector<Change>& changes) {
  std::string sql = "SELECT ";
  bool first = true;
  for (const auto& [column, expr] : good) {
    std::optional<std::string> e = expr;
    for (const Change& c : changes) {
      if (c.column == column) e = c.expr;
    }
    // A dropped column is skipped before the separator is written. The comma depends on the flag
    // and not on the position, because the very first column may be the one left out, as in the
    // calibration bundle case without its version.
    if (!e) continue;
    sql += (first ? "" : ", ") + *e + " AS " + column;
    first = false;
  }
  return sql;
}

// These overloads bring the decoders' different error types to one text, so that expect_damage can
// compare them all the same way. Overload resolution picks the form from the type of the decoder's
// error; a decoder with a new error type needs its own overload here before it can be used with
// expect_damage.
std::string shown(const sqlite::FountainStoreError& e) { return std::string(e.code()) + ": " + e.display(); }
// The read error's message does not carry the word "backend", so it is added here to give the same
// shape as the errors that have a display().
std::string shown(const trace::ReadError& e) { return std::string(e.code()) + ": backend: " + e.message; }
std::string shown(const queue::OutboundError& e) { return std::string(e.code()) + ": " + e.display(); }
std::string shown(const blob::BlobError& e) { return std::string(e.code()) + ": " + e.display(); }
// Nothing is added here, unlike for the read error: the federation message already begins with
// "backend: ", as the goal test's check on the bare message shows.
std::string shown(const federation::FederationError& e) { return std::string(e.code()) + ": " + e.message; }
// Retention policies and calibration bundles fail with a plain string that has no code, so their
// wanted texts start directly with the fault. The reference returned is to the argument and lasts
// only as long as the decoder's result does.
const std::string& shown(const std::string& e) { return e; }

// Gives each test its own connection and the two helpers that turn literal columns into a result
// and check failures. The rows are computed by the server from literals, so no migration has to
// run and nothing is left behind for another test.
class PostgresRows : public ::testing::Test {
 protected:
  // Both ways out, the skip without a server and the failed connection assertion, keep GoogleTest
  // from running the test body. That is why row_of can dereference conn_ without checking it.
  void SetUp() override {
    const auto dsn = testing::server_dsn();
    if (!dsn) GTEST_SKIP() << testing::kNoServer;
    auto c = PgConnection::connect(*dsn);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    conn_.emplace(std::move(*c));
  }

  // Sends the built select and returns its result, which holds exactly one row because the select
  // has no FROM clause. With no changes given it yields the good row. EXPECT is used because the
  // ASSERT macros can only return from a function that returns void.
  PgResult row_of(const Columns& good, const std::vector<Change>& changes = {}) {
    const std::string sql = select_of(good, changes);
    auto r = conn_->exec(sql);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message);
    EXPECT_EQ(r->rows(), 1);
    return std::move(*r);
  }

  // Runs every case through `decode` and checks the exact failure.
  template <class Decode>
  void expect_damage(const Columns& good, const std::vector<DamageCase>& cases, Decode decode) {
    for (const DamageCase& c : cases) {
      SCOPED_TRACE(c.name);
      const PgResult r = row_of(good, c.changes);
      auto v = decode(r.row(0));
      // A decode that succeeds has no error to show, so the assertion must come before the
      // comparison. It leaves expect_damage at the first such case, and the cases after it in the
      // list are not run; a wrong text, in contrast, is recorded and the loop goes on.
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(shown(v.error()), c.want);
    }
  }

  // Empty until SetUp has connected; the optional lets the fixture be constructed before there is
  // a connection to hold.
  std::optional<PgConnection> conn_;
};

// ---------------------------------------------------------------------------
// trace_events

const Columns kEvent = {
    {"event_id", "7::bigint"},
    {"trace_id", "'trace-1'"},
    {"thought_id", "'thought-1'"},
    {"task_id", "NULL::text"},
    {"step_point", "'perform_dmas'"},
    {"event_type", "'DMA_RESULTS'"},
    {"attempt_index", "2::int"},
    {"ts", "'2026-01-02T03:04:05.123456Z'::timestamptz"},
    {"agent_name", "NULL::text"},
    {"agent_id_hash", "'agent-a'"},
    {"cognitive_state", "NULL::text"},
    {"trace_level", "'detailed'"},
    {"payload", "'{\"b\": 1, \"a\": [true]}'::jsonb"},
    {"cost_llm_calls", "3::int"},
    {"cost_tokens", "NULL::int"},
    {"cost_usd", "0.25::float8"},
    {"signature", "'sig'"},
    {"signing_key_id", "'key-1'"},
    {"signature_verified", "true"},
    {"schema_version", "'2.7.0'"},
    {"pii_scrubbed", "false"},
    {"audit_sequence_number", "'not read'"},
    {"audit_entry_hash", "NULL::text"},
    {"audit_signature", "NULL::text"},
    {"original_content_hash", "NULL::text"},
    {"scrub_signature", "NULL::text"},
    {"scrub_key_id", "NULL::text"},
    {"scrub_timestamp", "NULL::timestamptz"},
    {"agent_role", "NULL::text"},
    {"agent_template", "NULL::text"},
    {"deployment_domain", "'ops'"},
    {"deployment_type", "NULL::text"},
    {"deployment_region", "NULL::text"},
    {"deployment_trust_mode", "NULL::text"},
    {"verification_source", "'edge'"},
    {"cohort_scope", "'federation'"},
    {"cohort_target_id", "NULL::text"},
    {"signature_ml_dsa_65", "NULL::text"},
    {"pubkey_ml_dsa_65", "NULL::text"},
    {"pqc_key_id", "NULL::text"},
};

// Covers the required columns, the three word columns that become enums, and NULL in optional
// columns. The good row holds text in audit_sequence_number on purpose: a decoder that began to
// read that column as a number would fail here.
TEST_F(PostgresRows, TraceEventsDecodeWhatTheyHold) {
  {
    const PgResult r = row_of(kEvent);
    auto e = pg_row_to_trace_event(r.row(0));
    ASSERT_TRUE(e.has_value()) << e.error().display();
    EXPECT_EQ(e->event_id, 7);
    EXPECT_EQ(e->event_type, trace::ReasoningEventType::DmaResults);
    EXPECT_EQ(e->trace_level, trace::TraceLevel::Detailed);
    EXPECT_EQ(e->verification_source, trace::VerificationSource::Edge);
    EXPECT_EQ(e->attempt_index, 2u);
    // The time is whole seconds since 1970 plus nanoseconds. 2026-01-01 is 1767225600; one day and
    // 3:04:05 more, 86400 + 11045, gives 1767323045, and .123456 s is 123456000 ns. Postgres keeps
    // microseconds, so the last three digits are zero.
    EXPECT_EQ(e->ts, (UtcTime{1767323045, 123456000}));
    // The row writes "b" before "a" and puts spaces in, but jsonb keeps neither the order of keys
    // nor the spacing. The comparison is therefore made on the compact text with its keys in
    // order.
    EXPECT_EQ(json::to_compact_string(e->payload), R"({"a":[true],"b":1})");
    EXPECT_EQ(e->cost_llm_calls, 3);
    // 0.25 has an exact binary form, so plain equality holds; a cost such as 0.1 would make the
    // check depend on how the value travels.
    EXPECT_EQ(e->cost_usd, 0.25);
    EXPECT_EQ(e->step_point, "perform_dmas");
    EXPECT_EQ(e->deployment_domain, "ops");
    // NULL in an optional column is an absent value and not an empty string. The same NULL in a
    // required column such as agent_id_hash fails the row, as the next test shows.
    EXPECT_FALSE(e->task_id.has_value());
    EXPECT_FALSE(e->scrub_timestamp.has_value());
  }
  // The catch-all event type is a name like the others; a payload that is
  // not an object reads as an empty one.
  const PgResult r = row_of(kEvent, {{"event_type", "'UNKNOWN'"}, {"payload", "'[1, 2]'::jsonb"}});
  auto e = pg_row_to_trace_event(r.row(0));
  ASSERT_TRUE(e.has_value()) << e.error().display();
  EXPECT_EQ(e->event_type, trace::ReasoningEventType::Unknown);
  EXPECT_EQ(json::to_compact_string(e->payload), "{}");
}

// Words are matched exactly, case included, integers must have the declared width, and a time must
// be a finite timestamptz. The last two cases carry two faults each and so fix the order of the
// checks, which callers see as the error they get.
TEST_F(PostgresRows, DamagedTraceEventsFailWithTheirFirstFault) {
  const std::string be = "store_backend: backend: ";
  // The oids in the wanted texts are Postgres' own type numbers: 20 is bigint, 23 integer and 25
  // text. A quoted literal without a cast leaves the server as text, which is why the good rows
  // can write their strings bare and why the uncast time is refused with oid 25.
  expect_damage(kEvent,
                {
                    {"event type in lower case", {{"event_type", "'dma_results'"}},
                     be + "unknown event_type in trace_events row: dma_results"},
                    {"level in another case", {{"trace_level", "'Detailed'"}}, be + "unknown trace_level: Detailed"},
                    {"source with a capital", {{"verification_source", "'Edge'"}},
                     be + "unknown verification_source in trace_events row: Edge"},
                    {"negative attempt", {{"attempt_index", "-1::int"}},
                     be + "attempt_index -1 negative — schema CHECK should have rejected"},
                    {"attempt as BIGINT", {{"attempt_index", "2::bigint"}},
                     be + "decode column attempt_index: column has type oid 20, not integer"},
                    {"NULL agent", {{"agent_id_hash", "NULL::text"}},
                     be + "decode column agent_id_hash: unexpected NULL"},
                    {"NULL payload", {{"payload", "NULL::jsonb"}}, be + "decode column payload: unexpected NULL"},
                    {"time as text", {{"ts", "'2026-01-02T03:04:05Z'"}},
                     be + "decode column ts: column has type oid 25, not timestamptz"},
                    {"infinite time", {{"ts", "'infinity'::timestamptz"}},
                     be + "decode column ts: infinite timestamp"},
                    {"infinite scrub time", {{"scrub_timestamp", "'-infinity'::timestamptz"}},
                     be + "decode column scrub_timestamp: infinite timestamp"},
                    {"missing column", {{"cohort_scope", std::nullopt}},
                     be + "decode column cohort_scope: no such column"},
                    // The words are checked before any other column: the
                    // event type wins over a bad level, a bad level over a
                    // missing id.
                    {"two bad words", {{"event_type", "'x'"}, {"trace_level", "'y'"}},
                     be + "unknown event_type in trace_events row: x"},
                    {"bad level and no id", {{"trace_level", "'y'"}, {"event_id", std::nullopt}},
                     be + "unknown trace_level: y"},
                },
                [](const PgRow& row) { return pg_row_to_trace_event(row); });
}

// ---------------------------------------------------------------------------
// trace_llm_calls

const Columns kCall = {
    {"trace_id", "'trace-1'"},
    {"thought_id", "'thought-1'"},
    {"task_id", "NULL::text"},
    {"parent_event_id", "7::bigint"},
    {"parent_event_type", "'LLM_CALL'"},
    {"parent_attempt_index", "1::int"},
    {"attempt_index", "4::int"},
    {"ts", "'2026-01-02T03:04:05Z'::timestamptz"},
    {"duration_ms", "12.5::float8"},
    {"handler_name", "'h'"},
    {"service_name", "'s'"},
    {"model", "'m'"},
    {"base_url", "NULL::text"},
    {"response_model", "NULL::text"},
    {"prompt_tokens", "100::int"},
    {"completion_tokens", "NULL::int"},
    {"prompt_bytes", "NULL::int"},
    {"completion_bytes", "NULL::int"},
    {"cost_usd", "NULL::float8"},
    {"status", "'rate_limited'"},
    {"error_class", "NULL::text"},
    {"attempt_count", "NULL::int"},
    {"retry_count", "NULL::int"},
    {"prompt_hash", "NULL::text"},
    {"prompt", "NULL::text"},
    {"response_text", "NULL::text"},
};

// The two attempt indexes hold different values, 1 for the parent event and 4 for the call, so a
// decoder that mixed up the two columns would fail here.
TEST_F(PostgresRows, LlmCallsDecodeWhatTheyHold) {
  const PgResult r = row_of(kCall);
  auto c = pg_row_to_llm_call(r.row(0));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->parent_event_type, trace::ReasoningEventType::LlmCall);
  EXPECT_EQ(c->status, trace::LlmCallStatus::RateLimited);
  EXPECT_EQ(c->parent_attempt_index, 1u);
  EXPECT_EQ(c->attempt_index, 4u);
  EXPECT_EQ(c->parent_event_id, 7);
  EXPECT_EQ(c->duration_ms, 12.5);
  EXPECT_EQ(c->prompt_tokens, 100);
  EXPECT_FALSE(c->completion_tokens.has_value());
}

TEST_F(PostgresRows, DamagedLlmCallsFailWithTheirFirstFault) {
  // The code is read_backend here, where the trace event decoder gives store_backend: the two
  // decoders return different error types although both read the trace corpus.
  const std::string be = "read_backend: backend: ";
  // An integer duration is refused even though every integer would fit a double, because the
  // decoder compares the column's type before it reads the value. A negative attempt is caught
  // after reading, since -1 is a valid SQL integer but the field is unsigned. Of the two words,
  // the parent's event type is checked before the status.
  expect_damage(kCall,
                {
                    {"parent type in lower case", {{"parent_event_type", "'llm_call'"}},
                     be + "unknown parent_event_type in trace_llm_calls: llm_call"},
                    {"status in upper case", {{"status", "'OK'"}}, be + "unknown llm_call status: OK"},
                    {"negative parent attempt", {{"parent_attempt_index", "-1::int"}},
                     be + "parent_attempt_index -1 negative"},
                    {"negative attempt", {{"attempt_index", "-1::int"}}, be + "attempt_index -1 negative"},
                    {"NULL parent attempt", {{"parent_attempt_index", "NULL::int"}},
                     be + "decode column parent_attempt_index: unexpected NULL"},
                    {"NULL status", {{"status", "NULL::text"}}, be + "decode column status: unexpected NULL"},
                    {"duration as INTEGER", {{"duration_ms", "12::int"}},
                     be + "decode column duration_ms: column has type oid 23, not double precision"},
                    {"infinite time", {{"ts", "'infinity'::timestamptz"}}, be + "decode column ts: infinite timestamp"},
                    {"bad parent type before bad status", {{"parent_event_type", "'x'"}, {"status", "'y'"}},
                     be + "unknown parent_event_type in trace_llm_calls: x"},
                },
                [](const PgRow& row) { return pg_row_to_llm_call(row); });
}

// ---------------------------------------------------------------------------
// Per-trace aggregates

const Columns kSummary = {
    {"trace_id", "'trace-1'"},
    {"thought_id", "'thought-1'"},
    {"task_id", "NULL::text"},
    {"agent_id_hash", "'agent-a'"},
    {"agent_name", "NULL::text"},
    {"agent_role", "NULL::text"},
    {"deployment_domain", "NULL::text"},
    {"deployment_type", "NULL::text"},
    {"started_at", "'2026-01-02T03:04:05Z'::timestamptz"},
    {"completed_at", "'2026-01-02T03:04:06Z'::timestamptz"},
    {"trace_level", "'full_traces'"},
    {"schema_version", "'2.7.0'"},
    {"signature_verified", "NULL::bool"},
    {"cognitive_state", "NULL::text"},
    {"thought_type", "NULL::text"},
    {"thought_depth", "2::int"},
    {"csdma_plausibility_score", "0.5::float8"},
    {"dsdma_domain_alignment", "NULL::float8"},
    {"dsdma_domain", "NULL::text"},
    {"idma_k_eff", "NULL::float8"},
    {"idma_correlation_risk", "NULL::float8"},
    {"idma_fragility_flag", "true"},
    {"idma_phase", "NULL::text"},
    {"conscience_passed", "NULL::bool"},
    {"action_was_overridden", "NULL::bool"},
    {"entropy_passed", "NULL::bool"},
    {"coherence_passed", "NULL::bool"},
    {"optimization_veto_passed", "NULL::bool"},
    {"epistemic_humility_passed", "NULL::bool"},
    {"selected_action", "'speak'"},
    {"action_success", "NULL::bool"},
    {"llm_calls", "NULL::int"},
    {"tokens_total", "NULL::int"},
    {"cost_usd", "NULL::float8"},
    {"_tg_task_id", "'grouping key, ignored'"},
};

// Columns of one repository sample, under the short names its select gives them, such as
// plausibility. The casts on the NULLs matter for a faithful row: a bare NULL would leave the
// server as a text column and not as the double or boolean the real select returns.
const Columns kSample = {
    {"deployment_domain", "NULL::text"}, {"agent_id_hash", "'agent-a'"},
    {"plausibility", "0.75::float8"},    {"alignment", "NULL::float8"},
    {"conscience_passed", "true"},       {"action_was_overridden", "NULL::bool"},
    {"entropy_passed", "NULL::bool"},    {"coherence_passed", "NULL::bool"},
    {"optimization_veto_passed", "NULL::bool"}, {"epistemic_humility_passed", "NULL::bool"},
    {"selected_action", "NULL::text"},   {"action_success", "false"},
    {"fragility_flag", "NULL::bool"},    {"fragility_phase", "NULL::text"},
};

// The summary and the sample are both built from grouped events, so most of their columns may be
// NULL. The extra _tg_task_id column of the summary row shows that a column the decoder does not
// ask for does no harm.
TEST_F(PostgresRows, AggregateRowsDecodeWhatTheyHold) {
  const PgResult r = row_of(kSummary);
  auto s = pg_row_to_trace_summary(r.row(0));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->trace_level, trace::TraceLevel::FullTraces);
  EXPECT_FALSE(s->signature_verified);  // NULL reads false
  EXPECT_EQ(s->thought_depth, 2);
  EXPECT_EQ(s->csdma_plausibility_score, 0.5);
  EXPECT_EQ(s->idma_fragility_flag, true);
  EXPECT_EQ(s->selected_action, "speak");
  // One second after the start time of the good row, so that started_at read in its place would
  // not pass.
  EXPECT_EQ(s->completed_at, (UtcTime{1767323046, 0}));

  const PgResult sr = row_of(kSample);
  auto sample = pg_row_to_repository_sample(sr.row(0));
  ASSERT_TRUE(sample.has_value()) << sample.error().message;
  EXPECT_EQ(sample->agent_id_hash, "agent-a");
  EXPECT_EQ(sample->plausibility, 0.75);
  EXPECT_EQ(sample->conscience_passed, true);
  // Comparing with false is stricter than testing for a falsy value: an optional that is empty
  // does not equal false. The flag must have been read from the row, whereas fragility_flag below
  // must be absent because its column is NULL.
  EXPECT_EQ(sample->action_success, false);
  EXPECT_FALSE(sample->deployment_domain.has_value());
  EXPECT_FALSE(sample->fragility_flag.has_value());
}

// The trace level of a summary fails with a JSON parser's text, unlike the level of a trace event,
// because it is decoded as a quoted JSON string. The sample has no word column, so only its SQL
// types can be wrong.
TEST_F(PostgresRows, DamagedAggregateRowsFailWithTheirFirstFault) {
  const std::string be = "read_backend: backend: ";
  expect_damage(
      kSummary,
      {
          {"unknown level", {{"trace_level", "'verbose'"}},
           be + "trace_level decode: unknown variant `verbose`, expected one of `generic`, `detailed`, `full_traces` "
                "at line 1 column 9"},
          // The level is read as a JSON string: a text that cannot stand
          // inside one fails as JSON, and a quote ends the string early.
          {"level with a line break", {{"trace_level", "E'full\\n_traces'"}},
           be + "trace_level decode: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
          {"level with a quote", {{"trace_level", "'gen\"eric'"}},
           be + "trace_level decode: unknown variant `gen`, expected one of `generic`, `detailed`, `full_traces` "
                "at line 1 column 5"},
          {"NULL start", {{"started_at", "NULL::timestamptz"}}, be + "decode column started_at: unexpected NULL"},
          {"infinite end", {{"completed_at", "'infinity'::timestamptz"}},
           be + "decode column completed_at: infinite timestamp"},
          {"depth as BIGINT", {{"thought_depth", "2::bigint"}},
           be + "decode column thought_depth: column has type oid 20, not integer"},
          {"NULL agent", {{"agent_id_hash", "NULL::text"}}, be + "decode column agent_id_hash: unexpected NULL"},
          {"level read before the id", {{"trace_level", "'x'"}, {"trace_id", std::nullopt}},
           be + "trace_level decode: unknown variant `x`, expected one of `generic`, `detailed`, `full_traces` at line "
                "1 column 3"},
      },
      [](const PgRow& row) { return pg_row_to_trace_summary(row); });
  // No conversion is tried: the integer 1 is not taken for true, and a text column is refused by
  // its type before its content is looked at.
  expect_damage(kSample,
                {
                    {"score as text", {{"plausibility", "'high'"}},
                     be + "decode column plausibility: column has type oid 25, not double precision"},
                    {"flag as INTEGER", {{"fragility_flag", "1::int"}},
                     be + "decode column fragility_flag: column has type oid 23, not boolean"},
                },
                [](const PgRow& row) { return pg_row_to_repository_sample(row); });
}

// ---------------------------------------------------------------------------
// calibration_bundles

const Columns kBundle = {
    {"ratchet_calibration_version", "3::int"},
    {"projection_version", "'p1'"},
    {"calibrated_at", "'2026-01-02T03:04:05Z'::timestamptz"},
    {"calibration_corpus_sha256", "'ab'"},
    {"calibration_corpus_n", "40::int"},
    {"sample_size_gate", "10::int"},
    {"manifold_threshold_global", "0.1::real::float8"},
    {"projection_metadata", "'{}'::jsonb"},
    {"cohort_centroids", "'[1.5]'::jsonb"},
    {"is_current", "true"},
    {"canonical_bytes", "'\\x0102'::bytea"},
    {"ed25519_sig", "'\\x03'::bytea"},
    {"ml_dsa_65_sig", "'\\x04'::bytea"},
    {"signing_key_id", "'key-1'"},
    {"inserted_at", "'2026-01-02T03:04:06Z'::timestamptz"},
};

// The error of this decoder is a plain text that gives the column's position as well as its name.
// Positions count from zero in the order of the good row above, so moving a column there or in the
// decoder changes the wanted numbers.
TEST_F(PostgresRows, CalibrationBundlesDecodeOrNameTheColumnPosition) {
  {
    const PgResult r = row_of(kBundle);
    auto b = pg_row_to_calibration_bundle(r.row(0));
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_EQ(b->ratchet_calibration_version, 3);
    // The REAL comes back as the same 32-bit value, not a rounded double.
    EXPECT_EQ(b->manifold_threshold_global.value, 0.1f);
    // The doubled backslash is C++ escaping; the server sees the hex form \x0102 and returns the
    // two bytes 1 and 2.
    EXPECT_EQ(b->canonical_bytes, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(json::to_compact_string(b->cohort_centroids), "[1.5]");
    EXPECT_TRUE(b->is_current);
  }
  // Counting from zero, calibration_corpus_n is 4, is_current is 9 and inserted_at, the last of
  // the fifteen columns, is 14. The position stands in front of the same column error that the
  // other decoders produce.
  expect_damage(kBundle,
                {
                    {"NULL flag", {{"is_current", "NULL::bool"}},
                     "error retrieving column 9: decode column is_current: unexpected NULL"},
                    {"count as BIGINT", {{"calibration_corpus_n", "40::bigint"}},
                     "error retrieving column 4: decode column calibration_corpus_n: column has type oid 20, not integer"},
                    {"infinite insert time", {{"inserted_at", "'infinity'::timestamptz"}},
                     "error retrieving column 14: decode column inserted_at: infinite timestamp"},
                    {"first column missing", {{"ratchet_calibration_version", std::nullopt}},
                     "error retrieving column 0: decode column ratchet_calibration_version: no such column"},
                },
                [](const PgRow& row) { return pg_row_to_calibration_bundle(row); });
}

// ---------------------------------------------------------------------------
// edge_outbound_queue

Columns queue_row() {
  // A row that waits for an acknowledgement while requires_ack is false: the decoder reads the
  // columns one by one and does not check them against each other. The digest is built with repeat
  // so that its length, 32 bytes from 64 hex digits, can be changed by a single number in the
  // damage cases.
  return {
      {"queue_id", "'4b7f1c2e-0000-4000-8000-000000000001'"},
      {"sender_key_id", "'sender'"},
      {"destination_key_id", "'dest'"},
      {"message_type", "'probe'"},
      {"edge_schema_version", "'1'"},
      {"envelope_bytes", "'\\x7b7d'::bytea"},
      {"body_sha256", "decode(repeat('ab', 32), 'hex')"},
      {"body_size_bytes", "2::int"},
      {"status", "'awaiting_ack'"},
      {"enqueued_at", "'2026-01-02T03:04:05Z'::timestamptz"},
      {"next_attempt_after", "'2026-01-02T03:04:05Z'::timestamptz"},
      {"last_attempt_at", "NULL::timestamptz"},
      {"transport_delivered_at", "NULL::timestamptz"},
      {"delivered_at", "NULL::timestamptz"},
      {"abandoned_at", "NULL::timestamptz"},
      {"abandoned_reason", "NULL::text"},
      {"attempt_count", "1::int"},
      {"max_attempts", "5::int"},
      {"ttl_seconds", "86400::bigint"},
      {"last_error_class", "NULL::text"},
      {"last_error_detail", "NULL::text"},
      {"last_transport", "NULL::text"},
      {"requires_ack", "false"},
      {"ack_timeout_seconds", "NULL::bigint"},
      {"ack_envelope_bytes", "NULL::bytea"},
      {"ack_received_at", "NULL::timestamptz"},
      {"claimed_until", "NULL::timestamptz"},
      {"claimed_by", "NULL::text"},
  };
}

// The first row leaves the optional columns NULL; the second one is abandoned, to have a reason to
// read.
TEST_F(PostgresRows, QueueRowsDecodeWhatTheyHold) {
  {
    const PgResult r = row_of(queue_row());
    auto q = pg_row_to_outbound_row(r.row(0));
    ASSERT_TRUE(q.has_value()) << q.error().display();
    EXPECT_EQ(q->status, queue::OutboundStatus::AwaitingAck);
    EXPECT_FALSE(q->abandoned_reason.has_value());
    // Checking the first and the last byte shows that the whole digest was copied into the fixed
    // array and not only its beginning.
    EXPECT_EQ(q->body_sha256[0], 0xab);
    EXPECT_EQ(q->body_sha256[31], 0xab);
    EXPECT_EQ(q->queue_id, "4b7f1c2e-0000-4000-8000-000000000001");
    EXPECT_FALSE(q->requires_ack);
    EXPECT_FALSE(q->ack_timeout_seconds.has_value());
    EXPECT_FALSE(q->ack_envelope_bytes.has_value());
    EXPECT_FALSE(q->ack_received_at.has_value());
  }
  // The three columns change together because in the real table an abandoned row must have both
  // its time and its reason. The decoder itself looks at the reason whatever the status is.
  const PgResult r = row_of(queue_row(), {{"status", "'abandoned'"},
                                          {"abandoned_reason", "'operator_cancel'"},
                                          {"abandoned_at", "'2026-01-02T03:04:06Z'::timestamptz"}});
  auto q = pg_row_to_outbound_row(r.row(0));
  ASSERT_TRUE(q.has_value()) << q.error().display();
  EXPECT_EQ(q->abandoned_reason, queue::AbandonReason::OperatorCancel);
}

// Fixes the exact words, the digest length and the order of the checks for queue rows. The
// statuses and reasons are compared with case, so a row written as Pending is an error and is not
// read as pending.
TEST_F(PostgresRows, DamagedQueueRowsFailWithTheirFirstFault) {
  const std::string be = "outbound_backend: backend: ";
  // The unknown reason is reported although the good row's status is awaiting_ack, so the word is
  // checked on every row where it is not NULL. In the case with two faults the digest is a single
  // byte and would fail on its length, but the status is checked first.
  expect_damage(queue_row(),
                {
                    {"status in another case", {{"status", "'Pending'"}},
                     be + "unknown status in edge_outbound_queue: Pending"},
                    {"unknown reason", {{"abandoned_reason", "'cancelled'"}}, be + "unknown abandoned_reason: cancelled"},
                    {"short digest", {{"body_sha256", "decode(repeat('ab', 31), 'hex')"}},
                     be + "body_sha256 wrong length: 31 (expected 32)"},
                    {"status before digest", {{"status", "'x'"}, {"body_sha256", "'\\x00'::bytea"}},
                     be + "unknown status in edge_outbound_queue: x"},
                    {"NULL id", {{"queue_id", "NULL::text"}}, be + "decode column queue_id: unexpected NULL"},
                    {"size as BIGINT", {{"body_size_bytes", "2::bigint"}},
                     be + "decode column body_size_bytes: column has type oid 20, not integer"},
                    {"infinite deadline", {{"next_attempt_after", "'infinity'::timestamptz"}},
                     be + "decode column next_attempt_after: infinite timestamp"},
                    {"NULL flag", {{"requires_ack", "NULL::bool"}}, be + "decode column requires_ack: unexpected NULL"},
                },
                [](const PgRow& row) { return pg_row_to_outbound_row(row); });
}

// ---------------------------------------------------------------------------
// retention_policies and federation_scope_blobs

const Columns kPolicy = {
    {"table_name", "'trace_events'"},
    {"time_column", "'ts'"},
    {"min_keep_secs", "-5::bigint"},
    {"pressure_trigger_bytes", "NULL::bigint"},
    {"pressure_target_bytes", "-1::bigint"},
    {"interval_secs", "3600::bigint"},
};

// The nonce is 24 bytes and the tag 16, the exact lengths the decoder asks for. The ciphertext is
// empty and the epoch negative on purpose: both are accepted, the first as it is and the second as
// 0.
const Columns kScopeBlob = {
    {"symbol_index", "20::int"},
    {"nonce", "decode(repeat('01', 24), 'hex')"},
    {"ciphertext", "'\\x'::bytea"},
    {"tag", "decode(repeat('02', 16), 'hex')"},
    {"group_dek_epoch", "-3::bigint"},
};

// The target table's fields are unsigned while SQL's bigint is signed, so a negative number
// becomes 0 here and does not wrap to a huge one. With a minimum keep time of -5 seconds, wrapping
// would give a period that practically never ends.
TEST_F(PostgresRows, PoliciesAndScopeBlobsClampWhatIsBelowZero) {
  const PgResult r = row_of(kPolicy);
  auto p = pg_row_to_retention_policy(r.row(0));
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->min_keep_secs, 0u);
  EXPECT_EQ(p->time_column, "ts");
  // NULL and a negative number part ways: the NULL trigger stays absent, while the target of -1
  // becomes a present 0.
  EXPECT_FALSE(p->pressure_trigger_bytes.has_value());
  EXPECT_EQ(p->pressure_target_bytes, 0u);
  EXPECT_EQ(p->interval_secs, 3600u);

  const PgResult br = row_of(kScopeBlob);
  auto b = pg_row_to_scope_blob(br.row(0));
  ASSERT_TRUE(b.has_value()) << b.error().display();
  EXPECT_EQ(b->symbol_index, 20);
  // The last index of the 24-byte nonce, and below it the last of the 16-byte tag, show that both
  // arrays are filled to their end.
  EXPECT_EQ(b->nonce[23], 1);
  EXPECT_EQ(b->tag[15], 2);
  // An empty bytea is a value and gives an empty ciphertext; a NULL one fails the row, as the
  // damage cases show.
  EXPECT_TRUE(b->ciphertext.empty());
  EXPECT_EQ(b->group_dek_epoch, 0u);
}

// Negative numbers are clamped, but NULL and a wrong SQL type are still errors. The policy texts
// have no prefix because that decoder returns a bare string, while the scope blob has an error
// type with a code.
TEST_F(PostgresRows, DamagedPoliciesAndScopeBlobsFail) {
  expect_damage(kPolicy,
                {
                    {"NULL interval", {{"interval_secs", "NULL::bigint"}},
                     "decode column interval_secs: unexpected NULL"},
                    {"keep as text", {{"min_keep_secs", "'1d'"}},
                     "decode column min_keep_secs: column has type oid 25, not bigint"},
                },
                [](const PgRow& row) { return pg_row_to_retention_policy(row); });
  const std::string be = "blob_backend: backend: ";
  // The symbol index is not clamped like the epoch: it must fit 16 bits, 0 to 65535, so both 70000
  // and -1 fail. A clamped index would name a different symbol without anyone noticing. The last
  // three cases show that index, nonce and tag are each checked for their content before the later
  // columns are read.
  expect_damage(kScopeBlob,
                {
                    {"index above 16 bits", {{"symbol_index", "70000::int"}},
                     be + "federation_scope_blobs.symbol_index out of u16 range: 70000"},
                    {"negative index", {{"symbol_index", "-1::int"}},
                     be + "federation_scope_blobs.symbol_index out of u16 range: -1"},
                    {"short nonce", {{"nonce", "decode(repeat('01', 12), 'hex')"}},
                     be + "federation_scope_blobs.nonce is 12 bytes, expected 24"},
                    {"long tag", {{"tag", "decode(repeat('02', 17), 'hex')"}},
                     be + "federation_scope_blobs.tag is 17 bytes, expected 16"},
                    {"NULL ciphertext", {{"ciphertext", "NULL::bytea"}},
                     be + "decode column ciphertext: unexpected NULL"},
                    {"epoch as text", {{"group_dek_epoch", "'0'"}},
                     be + "decode column group_dek_epoch: column has type oid 25, not bigint"},
                    // Columns are checked as they are read.
                    {"index out of range before a NULL ciphertext",
                     {{"symbol_index", "70000::int"}, {"ciphertext", "NULL::bytea"}},
                     be + "federation_scope_blobs.symbol_index out of u16 range: 70000"},
                    {"short nonce before a NULL tag",
                     {{"nonce", "decode(repeat('01', 12), 'hex')"}, {"tag", "NULL::bytea"}},
                     be + "federation_scope_blobs.nonce is 12 bytes, expected 24"},
                    {"long tag before an epoch of another type",
                     {{"tag", "decode(repeat('02', 17), 'hex')"}, {"group_dek_epoch", "'0'"}},
                     be + "federation_scope_blobs.tag is 17 bytes, expected 16"},
                },
                [](const PgRow& row) { return pg_row_to_scope_blob(row); });
}

// ---------------------------------------------------------------------------
// Directory rows: trust grants, goals, partner records, location proofs,
// groups and membership revocations.

const Columns kTrust = {
    {"key_id", "'key-1'"},
    {"trust_type", "'partnered'"},
    {"trust_relationship", "'registry'"},
    {"trust_domains", "'{}'::text[]"},
    {"trusted_by", "'steward'"},
    {"trusted_at", "'2026-01-02T03:04:05Z'::timestamptz"},
    {"expires_at", "NULL::timestamptz"},
};

// A trust row needs two known words and a grantor. The grantor column may be NULL in SQL, but the
// selects that feed this decoder are expected to filter such rows out, so a NULL that arrives here
// is reported as a broken contract and not as an ordinary unexpected NULL.
TEST_F(PostgresRows, TrustRowsCheckTheirWordsAndGrantor) {
  {
    const PgResult r = row_of(kTrust);
    auto t = pg_row_to_trust_row(r.row(0));
    ASSERT_TRUE(t.has_value()) << t.error().message;
    EXPECT_EQ(t->trust_type, federation::TrustType::Partnered);
    ASSERT_TRUE(t->trust_domains.has_value());  // an empty array is a list, not absent
    EXPECT_TRUE(t->trust_domains->empty());
    // A NULL array, unlike the empty one above, leaves the domains absent. A caller that treated
    // the two alike would lose the difference between a list with nothing in it and no list.
    const PgResult direct = row_of(kTrust, {{"trust_relationship", "'direct'"}, {"trust_domains", "NULL::text[]"}});
    auto d = pg_row_to_trust_row(direct.row(0));
    ASSERT_TRUE(d.has_value()) << d.error().message;
    EXPECT_FALSE(d->trust_domains.has_value());
  }
  const std::string be = "federation_backend: backend: ";
  // The word direct is accepted in the row above and Direct is refused here, so the match is on
  // case too. The type is checked before the grantor, which decides the error for the row that has
  // both faults.
  expect_damage(kTrust,
                {
                    {"type with a capital", {{"trust_type", "'Temporary'"}}, be + "unknown trust_type: Temporary"},
                    {"unknown relationship", {{"trust_relationship", "'Direct'"}},
                     be + "unknown trust_relationship: Direct"},
                    {"no grantor", {{"trusted_by", "NULL::text"}},
                     be + "pg_row_to_trust_row: trusted_by IS NULL — filter contract violated"},
                    {"bad type before no grantor", {{"trust_type", "'x'"}, {"trusted_by", "NULL::text"}},
                     be + "unknown trust_type: x"},
                    {"NULL grant time", {{"trusted_at", "NULL::timestamptz"}},
                     be + "decode column trusted_at: unexpected NULL"},
                },
                [](const PgRow& row) { return pg_row_to_trust_row(row); });
}

// A key whose second, post-quantum half is still missing: its public key, signature and completion
// time are all NULL, and the row must decode all the same.
const Columns kKey = {
    {"key_id", "'key-1'"},
    {"pubkey_ed25519_base64", "'ed'"},
    {"pubkey_ml_dsa_65_base64", "NULL::text"},
    {"algorithm", "'hybrid'"},
    {"identity_type", "'agent'"},
    {"identity_ref", "'a'"},
    {"valid_from", "'2026-01-02T03:04:05Z'::timestamptz"},
    {"valid_until", "NULL::timestamptz"},
    {"registration_envelope", "'{}'::jsonb"},
    {"original_content_hash", "'\\x00ff'::bytea"},
    {"scrub_signature_classical", "'s'"},
    {"scrub_signature_pqc", "NULL::text"},
    {"scrub_key_id", "'key-1'"},
    {"scrub_timestamp", "'2026-01-02T03:04:05Z'::timestamptz"},
    {"pqc_completed_at", "NULL::timestamptz"},
    {"persist_row_hash", "'h'"},
    {"roles", "'{steward}'::text[]"},
    {"attestation_evidence", "'{\"k\":1}'::jsonb"},
};

// A key row's roles and evidence never fail it: whatever cannot be read
// there (NULL, another SQL type, the column left out of the select) gives
// no roles and no evidence.
TEST_F(PostgresRows, KeyRowsReadRolesAndEvidenceLeniently) {
  {
    const PgResult r = row_of(kKey);
    auto k = pg_row_to_key_record(r.row(0));
    ASSERT_TRUE(k.has_value()) << k.error().message;
    // The hash is stored as bytes and handed out as lower-case hex text. The leading zero byte is
    // there to catch a conversion that drops leading zeros and would give "ff".
    EXPECT_EQ(k->original_content_hash, "00ff");
    EXPECT_EQ(k->roles, (std::vector<std::string>{"steward"}));
    ASSERT_TRUE(k->attestation_evidence.has_value());
    // True for the inner expression if at least one of the three is present, so the check passes
    // only when all of them are absent.
    EXPECT_FALSE(k->pubkey_ml_dsa_65_base64 || k->scrub_signature_pqc || k->pqc_completed_at);
  }
  const std::vector<std::vector<Change>> lenient = {
      {{"roles", "NULL::text[]"}, {"attestation_evidence", "NULL::jsonb"}},
      {{"roles", "'steward'::text"}, {"attestation_evidence", "42"}},
      {{"roles", std::nullopt}, {"attestation_evidence", std::nullopt}},
  };
  // The three rows are NULLs, columns of the wrong type (a plain text for the array, an integer
  // for the JSON) and columns left out of the select. None of them may leave a partly read value
  // behind.
  for (const auto& changes : lenient) {
    const PgResult r = row_of(kKey, changes);
    auto k = pg_row_to_key_record(r.row(0));
    ASSERT_TRUE(k.has_value()) << k.error().message;
    EXPECT_TRUE(k->roles.empty());
    EXPECT_FALSE(k->attestation_evidence.has_value());
  }
  const std::string be = "federation_backend: backend: ";
  // Leniency ends with those two columns: the rest of the row is required as usual. The content
  // hash is the tenth column of the select but is decoded before key_id, so its wrong type is what
  // gets reported when the id is NULL as well.
  expect_damage(kKey,
                {
                    {"NULL scrub time", {{"scrub_timestamp", "NULL::timestamptz"}},
                     be + "decode column scrub_timestamp: unexpected NULL"},
                    {"hash first", {{"original_content_hash", "'x'::text"}, {"key_id", "NULL::text"}},
                     be + "decode column original_content_hash: column has type oid 25, not bytea"},
                },
                [](const PgRow& row) { return pg_row_to_key_record(row); });
}

// The id is a real uuid column here, not a text like the queue's id, because the decoder takes it
// as a uuid. The deliberation is an SQL NULL in the good row; the test also tries a JSON null and
// an incomplete object in its place.
const Columns kGoal = {
    {"goal_id", "'6f1e2d3c-4b5a-4978-8877-665544332211'::uuid"},
    {"declared_by_key_id", "'key-1'"},
    {"declared_at", "'2026-01-02T03:04:05Z'::timestamptz"},
    {"goal_text", "'keep the lights on'"},
    {"scope_kind", "'cohort'"},
    {"scope_cohort_id", "'com-1'"},
    {"meta_dimension", "'justice'"},
    {"meta_rationale", "'fair shares'"},
    {"meta_deliberation", "NULL::jsonb"},
    {"retired_at", "NULL::timestamptz"},
};

// The scope is spread over two columns, a kind and a cohort id, and the decoder joins them into
// one value. The id is required for the kind cohort only, so a NULL id is an error that depends on
// another column.
TEST_F(PostgresRows, GoalRowsCheckTheirScopeAndDimension) {
  {
    const PgResult r = row_of(kGoal);
    auto g = pg_row_to_goal(r.row(0));
    ASSERT_TRUE(g.has_value()) << g.error().message;
    EXPECT_EQ(g->scope, federation::GoalScope::cohort("com-1"));
    EXPECT_EQ(g->goal_id.to_string(), "6f1e2d3c-4b5a-4978-8877-665544332211");
    // A federation goal ignores a cohort id; a stored JSON null is no reference.
    const PgResult f = row_of(kGoal, {{"scope_kind", "'federation'"}, {"meta_deliberation", "'null'::jsonb"}});
    auto fg = pg_row_to_goal(f.row(0));
    ASSERT_TRUE(fg.has_value()) << fg.error().message;
    EXPECT_EQ(fg->scope, federation::GoalScope::federation());
    EXPECT_FALSE(fg->meta_goal_alignment.deliberation_ref.has_value());
  }
  const std::string be = "federation_backend: backend: ";
  // The good row is a cohort goal, so taking away the id alone is enough to break it. The kind is
  // checked before the dimension, as the row with both words wrong shows.
  expect_damage(kGoal,
                {
                    {"unknown scope", {{"scope_kind", "'Cohort'"}}, be + "unknown scope_kind: Cohort"},
                    {"cohort without id", {{"scope_cohort_id", "NULL::text"}},
                     be + "scope_kind=cohort but scope_cohort_id IS NULL (CHECK bypass?)"},
                    {"dimension with a capital", {{"meta_dimension", "'Justice'"}},
                     be + "unknown meta_dimension: Justice"},
                    {"scope before dimension", {{"scope_kind", "'x'"}, {"meta_dimension", "'y'"}},
                     be + "unknown scope_kind: x"},
                    {"NULL declaration time", {{"declared_at", "NULL::timestamptz"}},
                     be + "decode column declared_at: unexpected NULL"},
                },
                [](const PgRow& row) { return pg_row_to_goal(row); });
  // An object that is not a complete reference fails the row, where a JSON null reads as no
  // reference. Only the start of the message is compared, since the rest comes from the
  // reference's own decoder. The text has no federation_backend in front because the message is
  // read directly and not through shown().
  const PgResult r = row_of(kGoal, {{"meta_deliberation", "'{\"artifact_type\": \"accord\"}'::jsonb"}});
  auto g = pg_row_to_goal(r.row(0));
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(g.error().message.starts_with("backend: deliberation_ref decode: ")) << g.error().message;
}

// The limit of 4000000000 lies above the largest signed 32-bit number, 2147483647, but below the
// unsigned one, 4294967295. It therefore shows that the bigint is narrowed to an unsigned field
// and does not pass through a signed one.
const Columns kPartner = {
    {"attestation_id", "'att-1'"},
    {"license_id", "'lic-1'"},
    {"partner_id", "'partner-1'"},
    {"org_id", "'org-1'"},
    {"license_type", "'standard'"},
    {"max_autonomy_tier", "'A2'"},
    {"requires_supervisor", "true"},
    {"deployment_limit", "4000000000::bigint"},
    {"offline_grace_hours", "72::bigint"},
    {"status", "'active'"},
    {"revision", "3::bigint"},
    {"issued_at", "'2026-01-01T00:00:00Z'::timestamptz"},
    {"expires_at", "'2027-01-01T00:00:00Z'::timestamptz"},
    {"asserted_at", "'2026-01-01T00:00:00Z'::timestamptz"},
    {"signed_envelope", "'{}'::jsonb"},
    {"withdrawn_at", "NULL::timestamptz"},
    {"persist_row_hash", "'h'"},
    {"steward_signatures", "'[]'::jsonb"},
    {"threshold", "0::integer"},
};

// The integers of a partner record narrow to their fields instead of failing
// the row: the write path never stores anything wider.
TEST_F(PostgresRows, PartnerIntegersNarrowToTheirFields) {
  struct Case {
    std::string name;
    std::vector<Change> changes;
    std::uint32_t limit, grace;
    // The wanted threshold is held in 64 bits so that sign extension would be seen: -2 must come
    // out as 4294967294, which is 2^32 - 2, and not as 2^64 - 2.
    std::uint64_t revision, threshold;
  };
  // Narrowing keeps the low 32 bits of the limit and the grace: 2^32 leaves 0, 2^32 + 1 leaves 1,
  // and -1 has all bits set and gives 4294967295. The revision has 64 bits on both sides, so its
  // -1 becomes 2^64 - 1. A limit of 0 or a very large one can thus come from a row that was
  // written around the normal path.
  const Case cases[] = {
      {"as written", {}, 4'000'000'000u, 72, 3, 0},
      {"limit of 2^32", {{"deployment_limit", "4294967296::bigint"}}, 0, 72, 3, 0},
      {"grace beyond 32 bits", {{"offline_grace_hours", "4294967297::bigint"}}, 4'000'000'000u, 1, 3, 0},
      {"negative limit", {{"deployment_limit", "-1::bigint"}}, 4'294'967'295u, 72, 3, 0},
      {"negative revision", {{"revision", "-1::bigint"}}, 4'000'000'000u, 72, 18'446'744'073'709'551'615u, 0},
      // The threshold is a 32-bit count: its 32 bits are copied as they are.
      {"threshold copied", {{"threshold", "-2::integer"}}, 4'000'000'000u, 72, 3, 4'294'967'294u},
  };
  // Every case checks all four numbers, so a change to one column is also shown to leave the other
  // three alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PgResult r = row_of(kPartner, c.changes);
    auto s = pg_row_to_signed_partner_record(r.row(0));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_TRUE(s->steward_signatures.empty());
    EXPECT_EQ(s->threshold, c.threshold);
    EXPECT_EQ(s->partner_record.deployment_limit, c.limit);
    EXPECT_EQ(s->partner_record.offline_grace_hours, c.grace);
    EXPECT_EQ(s->partner_record.revision, c.revision);
  }
  const std::string be = "federation_backend: backend: ";
  // Only the size of a number is forgiven. A wrong SQL type, a missing column and signatures that
  // are JSON but not a list still fail the row.
  expect_damage(kPartner,
                {
                    {"signatures not a list", {{"steward_signatures", "'{}'::jsonb"}},
                     be + "deserialize steward signatures: invalid type: expected a sequence"},
                    {"limit as text", {{"deployment_limit", "'1'"}},
                     be + "decode column deployment_limit: column has type oid 25, not bigint"},
                    {"no revision", {{"revision", std::nullopt}}, be + "decode column revision: no such column"},
                },
                [](const PgRow& row) { return pg_row_to_signed_partner_record(row); });
}

// The resolution is a smallint, the narrowest integer type Postgres has, while the field in memory
// is a single unsigned byte; the test below covers the values that do not fit.
const Columns kProof = {
    {"subject_key_id", "'key-1'"},
    {"cell_id", "'8f2830828052d25'"},
    {"cell_resolution", "15::smallint"},
    {"asserted_at", "'2026-01-01T00:00:00Z'::timestamptz"},
    {"valid_until", "NULL::timestamptz"},
    {"attestation_evidence", "NULL::bytea"},
    {"withdrawn_at", "NULL::timestamptz"},
    {"persist_row_hash", "'h'"},
};

// The decoder does not check the range but keeps the low 8 bits: 257 is 256 + 1 and leaves 1, and
// -1 has all bits set and leaves 255. A caller that needs a valid resolution has to check it, as
// the row decodes without an error.
TEST_F(PostgresRows, LocationProofResolutionKeepsItsLowByte) {
  const std::pair<const char*, std::uint8_t> cases[] = {{"15::smallint", 15}, {"0::smallint", 0},
                                                        {"257::smallint", 1}, {"-1::smallint", 255}};
  for (const auto& [expr, want] : cases) {
    SCOPED_TRACE(expr);
    const PgResult r = row_of(kProof, {{"cell_resolution", expr}});
    auto p = pg_row_to_location_proof(r.row(0));
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_EQ(p->cell_resolution, want);
  }
}

// Shares the column names witness_set and persist_row_hash with the occurrence revocation below.
// The damage cases for both rows rely on this, since a change to a name that the row does not have
// would do nothing.
const Columns kFamilyRevocation = {
    {"family_key_id", "'fam-1'"},
    {"removed_identity_key_id", "'key-2'"},
    {"removed_at", "'2026-01-01T00:00:00Z'::timestamptz"},
    {"effective_at", "'2026-01-01T00:00:00Z'::timestamptz"},
    {"reason", "NULL::text"},
    {"witness_set", "'[\"alice\"]'::jsonb"},
    {"persist_row_hash", "'h'"},
};

// Its witness list is empty, which is a valid list; the test decodes this row unchanged to show
// that no witnesses is not an error for the decoder.
const Columns kOccurrenceRevocation = {
    {"identity_key_id", "'key-1'"},
    {"occurrence_key_id", "'occ-1'"},
    {"revoked_at", "'2026-01-01T00:00:00Z'::timestamptz"},
    {"effective_at", "'2026-01-01T00:00:00Z'::timestamptz"},
    {"reason", "NULL::text"},
    {"witness_set", "'[]'::jsonb"},
    {"persist_row_hash", "'h'"},
};

const Columns kFamily = {
    {"family_key_id", "'fam-1'"},
    {"family_name", "'Fam'"},
    {"members", "'[]'::jsonb"},
    {"founded_at", "'2026-01-01T00:00:00Z'::timestamptz"},
    {"consensus_protocol", "'majority'"},
    {"consensus_protocol_entrenched", "false"},
    {"persist_row_hash", "'h'"},
};

// The JSON columns of group rows fail at their own column with the same
// texts on every decoder that reads a witness set.
TEST_F(PostgresRows, GroupRowsFailAtTheirJsonColumns) {
  const std::string be = "federation_backend: backend: ";
  // One list of cases serves two decoders, so their texts cannot drift apart unnoticed. The
  // elements are checked as well as the outer type: a single number among the strings fails the
  // whole set and is not skipped. The last case fixes that the set is decoded before the row hash
  // is read.
  const std::vector<DamageCase> witnesses = {
      {"a number among the witnesses", {{"witness_set", "'[\"a\", 1]'::jsonb"}},
       be + "witness_set deserialize: invalid type: expected a string"},
      {"witnesses not a list", {{"witness_set", "'{}'::jsonb"}},
       be + "witness_set deserialize: invalid type: expected a sequence"},
      {"bad witnesses before a missing hash", {{"witness_set", "'1'::jsonb"}, {"persist_row_hash", std::nullopt}},
       be + "witness_set deserialize: invalid type: expected a sequence"},
  };
  expect_damage(kFamilyRevocation, witnesses,
                [](const PgRow& row) { return pg_row_to_family_membership_revocation(row); });
  expect_damage(kOccurrenceRevocation, witnesses,
                [](const PgRow& row) { return pg_row_to_identity_occurrence_revocation(row); });
  // A family's members go through the same kind of check under another column name. The object
  // given here would be one plausible member, but without the surrounding list it is refused.
  expect_damage(kFamily,
                {{"members not a list", {{"members", "'{\"key_id\": \"x\"}'::jsonb"}},
                  be + "members deserialize: invalid type: expected a sequence"}},
                [](const PgRow& row) { return pg_row_to_family(row); });
  const PgResult r = row_of(kOccurrenceRevocation);
  auto o = pg_row_to_identity_occurrence_revocation(r.row(0));
  ASSERT_TRUE(o.has_value()) << o.error().message;
  EXPECT_TRUE(o->witness_set.empty());
}

// The good row has neither an updated_at nor a persist_row_hash column, so what the decoder puts
// in those two fields does not come from the select.
const Columns kPeer = {
    {"key_id", "'key-1'"},
    {"alias", "NULL::text"},
    {"trust", "'trusted'"},
    {"notes", "'met once'"},
    {"policy_blob", "'null'::jsonb"},
    {"transport_identity", "NULL::text"},
    {"removed_at", "NULL::timestamptz"},
    {"inserted_at", "'2026-01-01T00:00:00Z'::timestamptz"},
};

// One decoder serves selects of different widths: an insertion time left
// out or unreadable takes the caller's value, a removal time given by the
// caller replaces the column, and a stored removal time that does not read
// fails the row (read as "not removed" it would bring a removed peer back).
TEST_F(PostgresRows, PeerMetadataRowsTakeTheCallersStampsForWhatTheSelectLeavesOut) {
  // The caller's stamp differs from the stored times in its seconds and also has a fraction of a
  // quarter second, which none of them has, so a check can tell which source a field was filled
  // from.
  const UtcTime u{1'780'000'000, 250'000'000};
  const UtcTime stored{1'767'225'600, 0};  // 2026-01-01
  {
    const PgResult r = row_of(kPeer);
    // The second argument is a removal time that overrides the column, here not given, and the
    // third is the stamp used for times the row does not supply.
    auto p = pg_row_to_peer_metadata(r.row(0), std::nullopt, u);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_EQ(p->trust, federation::TrustClass::Trusted);
    ASSERT_TRUE(p->policy_blob.has_value());  // a stored JSON null is a value
    EXPECT_TRUE(p->policy_blob->is_null());
    EXPECT_EQ(p->inserted_at, stored);
    // The update time is the caller's stamp even though inserted_at was read from the row; the two
    // are filled independently. The row hash below stays empty, as the select has none, and that
    // is not an error.
    EXPECT_EQ(p->updated_at, u);
    EXPECT_FALSE(p->removed_at);
    EXPECT_TRUE(p->persist_row_hash.empty());
  }
  struct Shape {
    const char* name;
    std::vector<Change> changes;
    // What the caller passes as the removal time. When it has a value the removed_at column is not
    // decoded at all, which is why a column of the wrong type passes in that shape and fails in
    // the last damage case below.
    std::optional<UtcTime> removed_override;
    UtcTime inserted;
    std::optional<UtcTime> removed;
  };
  // Each shape changes one column and names the insertion and removal time that must come out. The
  // stored removal, 2026-02-01, is 31 days after the stored insertion: 1767225600 + 31 * 86400 =
  // 1769904000. A missing removed_at reads as not removed, so a select that leaves it out must
  // either filter removed peers or pass the time itself.
  const Shape shapes[] = {
      {"no inserted_at", {{"inserted_at", std::nullopt}}, std::nullopt, u, std::nullopt},
      {"no removed_at", {{"removed_at", std::nullopt}}, std::nullopt, stored, std::nullopt},
      {"stored removal", {{"removed_at", "'2026-02-01T00:00:00Z'::timestamptz"}}, std::nullopt, stored,
       UtcTime{1'769'904'000, 0}},
      {"removal given over a bad column", {{"removed_at", "'x'::text"}}, u, stored, u},
      // An insertion time that is there but does not read is the caller's too.
      {"NULL insertion time", {{"inserted_at", "NULL::timestamptz"}}, std::nullopt, u, std::nullopt},
      {"insertion time of another type", {{"inserted_at", "'x'::text"}}, std::nullopt, u, std::nullopt},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const PgResult r = row_of(kPeer, s.changes);
    auto p = pg_row_to_peer_metadata(r.row(0), s.removed_override, u);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_EQ(p->inserted_at, s.inserted);
    EXPECT_EQ(p->removed_at, s.removed);
  }
  const std::string be = "federation_backend: backend: ";
  // The trust word is checked before the times: the second case reports the word, and its NULL
  // insertion time would not have been a fault anyway. The last case has no removal time from the
  // caller, so the column must be read and its wrong type fails the row. The lambda captures the
  // stamp because expect_damage calls a decoder with the row alone.
  expect_damage(kPeer,
                {
                    {"a trust word around the CHECK", {{"trust", "'revoked'"}},
                     be + "federation_peer_metadata.trust has unrecognized value revoked (CHECK constraint bypass "
                          "\xE2\x80\x94 direct SQL write?)"},
                    {"bad trust before a NULL insertion time",
                     {{"trust", "'Trusted'"}, {"inserted_at", "NULL::timestamptz"}},
                     be + "federation_peer_metadata.trust has unrecognized value Trusted (CHECK constraint bypass "
                          "\xE2\x80\x94 direct SQL write?)"},
                    {"removal time that does not read", {{"removed_at", "'x'::text"}},
                     be + "decode column removed_at: column has type oid 25, not timestamptz"},
                },
                [&](const PgRow& row) { return pg_row_to_peer_metadata(row, std::nullopt, u); });
}

// ---------------------------------------------------------------------------
// The filters that go with the trace rows: exact texts and bind values (no
// server needed). B is the broad part of the read-scope predicate.

std::vector<std::string> values_of(const ReadQuery& q) {
  // Lists the bound values in placeholder order, so that the first entry belongs to $1. A bound
  // NULL is shown as the word NULL, which keeps its place in the list and with it the numbering of
  // the values after it.
  std::vector<std::string> out;
  for (const PgParam& p : q.params) out.push_back(p.is_null() ? "NULL" : p.value());
  return out;
}

// This predicate is for grouped traces, so it tests MAX(task_id) and not the bare column. The
// backslash makes the underscore literal: qa\_% matches qa_7 but not qab7, which an unescaped
// underscore would let through. The brackets around the whole are needed because the classes are
// joined by OR and the caller may add AND conditions.
TEST(PostgresFilters, TaskClassPredicateWrapsEachClassAndTheWhole) {
  using trace::TaskClass;
  // A discord task that contains wakeup is left to the ritual class, and the ritual class in turn
  // leaves out ids that begin with real_user_, as the last check shows.
  EXPECT_EQ(pg_task_class_predicate({TaskClass::Discord}),
            R"(((MAX(task_id) LIKE 'discord\_%' AND POSITION('wakeup' IN MAX(task_id)) = 0)))");
  // A class listed twice contributes twice, in list order.
  EXPECT_EQ(pg_task_class_predicate({TaskClass::RealUserCli, TaskClass::QaEval, TaskClass::RealUserCli}),
            R"(((MAX(task_id) LIKE 'real\_user\_cli\_%') OR )"
            R"((MAX(task_id) LIKE 'qa\_%' OR MAX(task_id) LIKE 'qa-eval%') OR )"
            R"((MAX(task_id) LIKE 'real\_user\_cli\_%')))");
  EXPECT_EQ(pg_task_class_predicate({TaskClass::WakeupRitual}),
            R"(((POSITION('wakeup' IN MAX(task_id)) > 0 AND MAX(task_id) NOT LIKE 'real\_user\_%')))");
}

// The task page's per-event conditions, derived from the SQLite twin: LIKE
// without the ESCAPE clause (backslash is Postgres' default), POSITION for
// instr, and the exclusions of "other" all kept.
TEST(PostgresFilters, TaskPagePredicateIsTheSqliteTextInPostgresForm) {
  using trace::TaskClass;
  // Here the conditions are on the bare task_id of single events, and the discord and wakeup
  // classes do not exclude each other as they do in the grouped form. LIKE is anchored at the
  // start, so real_user_discord_1 does not match discord\_% and "other" has to exclude that prefix
  // separately.
  const std::pair<TaskClass, std::string> cases[] = {
      {TaskClass::QaEval, R"((task_id LIKE 'qa\_%' OR task_id LIKE 'qa-eval%'))"},
      {TaskClass::Discord, R"(task_id LIKE 'discord\_%')"},
      {TaskClass::RealUserApi, R"(task_id LIKE 'real\_user\_api\_%')"},
      {TaskClass::WakeupRitual, "POSITION('wakeup' IN task_id) > 0"},
      {TaskClass::Other,
       R"((task_id NOT LIKE 'qa\_%' AND task_id NOT LIKE 'qa-eval%' AND task_id NOT LIKE 'discord\_%' AND )"
       R"(task_id NOT LIKE 'real\_user\_discord\_%' AND task_id NOT LIKE 'real\_user\_cli\_%' AND )"
       R"(task_id NOT LIKE 'real\_user\_api\_%' AND POSITION('wakeup' IN task_id) = 0))"},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(pg_task_page_predicate(c), want) << trace::as_str(c);
}

// The text and the values are checked together because they only work as a pair: a condition moved
// without its value would leave a valid statement that compares the wrong things. The read-scope
// condition is always present in a trace filter, while an LLM call filter with nothing set
// produces no WHERE at all.
TEST(PostgresFilters, TraceAndLlmCallFiltersNumberTheirValuesInFieldOrder) {
  // The cohorts that an unauthenticated caller may read. The scopes self, family and community are
  // missing from it and are only reachable through the extra branches added for an authenticated
  // caller.
  const std::string b = "cohort_scope IN ('affiliations','species','biosphere','federation')";
  // One hour, from 2026-01-01 00:00 to 01:00 UTC. The window includes its start and excludes its
  // end, so neighbouring windows do not count an event twice.
  const UtcTime since{1767225600, 0}, until{1767229200, 0};
  federation::CallerScope anyone;
  federation::CallerScope member;
  // Has an identity and one community but no family, so one row of the table shows both the branch
  // with a bound list and the branch for an empty one.
  member.authenticated = true;
  member.identity_key_id = "I";
  member.community_key_ids = {"c1"};
  federation::CallerScope alone;
  alone.authenticated = true;
  alone.identity_key_id = "I";

  analytics::TraceFilter empty;
  analytics::TraceFilter by_name;
  by_name.time_window = analytics::TimeWindow{since, until};
  by_name.agent_name = "A";
  analytics::TraceFilter verified;
  verified.signature_verified = true;
  analytics::TraceFilter three;
  three.time_window = analytics::TimeWindow{since, until};
  three.trace_level = analytics::TraceLevelName::FullTraces;
  three.agent_id_hash = "h";
  struct Case {
    const char* name;
    // The filter and the scope are held by reference, so the objects declared above have to
    // outlive the table of cases.
    const analytics::TraceFilter& filter;
    const federation::CallerScope& scope;
    std::string text;
    std::vector<std::string> values;
  };
  // A group list with entries is bound as one array value, {"c1"}, and compared with ANY. An empty
  // list becomes 1=0, which is never true, so the branch stays in the text but grants nothing and
  // takes no placeholder. That is why the last case ends at $5 with the caller's identity: two
  // window bounds, agent, level, then the scope.
  const Case cases[] = {
      {"empty filter, unauthenticated", empty, anyone, "WHERE (" + b + ")", {}},
      {"window and name", by_name, anyone, "WHERE ts >= $1 AND ts < $2 AND agent_name = $3 AND (" + b + ")",
       {"2026-01-01T00:00:00+00:00", "2026-01-01T01:00:00+00:00", "A"}},
      {"verified, a community member", verified, member,
       "WHERE signature_verified = $1 AND (" + b +
           " OR (cohort_scope = 'self' AND cohort_target_id = $2) OR (cohort_scope = 'family' AND 1=0) OR "
           "(cohort_scope = 'community' AND cohort_target_id = ANY($3)))",
       {"true", "I", "{\"c1\"}"}},
      // Fields bind in their order, whatever order they were set in; the
      // scope's own value comes last.
      {"window, agent and level, no groups", three, alone,
       "WHERE ts >= $1 AND ts < $2 AND agent_id_hash = $3 AND trace_level = $4 AND (" + b +
           " OR (cohort_scope = 'self' AND cohort_target_id = $5) OR (cohort_scope = 'family' AND 1=0) OR "
           "(cohort_scope = 'community' AND 1=0))",
       {"2026-01-01T00:00:00+00:00", "2026-01-01T01:00:00+00:00", "h", "full_traces", "I"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadQuery q = pg_trace_filter_where(c.filter, c.scope);
    EXPECT_EQ(q.where(), c.text);
    EXPECT_EQ(values_of(q), c.values);
  }

  trace::LlmCallFilter none;
  EXPECT_EQ(pg_llm_call_filter_where(none).where(), "");
  EXPECT_TRUE(pg_llm_call_filter_where(none).params.empty());
  trace::LlmCallFilter model;
  model.model = "m";
  EXPECT_EQ(pg_llm_call_filter_where(model).where(), "WHERE lc.model = $1");
  // Set after the model and yet bound before it: the agent name takes $1 and the model moves from
  // $1 to $2. The name is a column of the event, alias e, and the other two belong to the call,
  // alias lc, so a statement using this filter has to join both.
  model.agent_name = "A";
  model.status = trace::LlmCallStatus::ModelNotAvailable;
  const ReadQuery q = pg_llm_call_filter_where(model);
  EXPECT_EQ(q.where(), "WHERE e.agent_name = $1 AND lc.model = $2 AND lc.status = $3");
  EXPECT_EQ(values_of(q), (std::vector<std::string>{"A", "m", "model_not_available"}));
}

// The paged listings of both back ends come from one rule: the Postgres
// statement tail is the SQLite one with "$n" for "?n", byte-order collation
// on the text keys and the INT cast of the attempt index, and it binds as
// many values.
TEST(PostgresFilters, ListingPagesAreTheSqliteRuleInPostgresForm) {
  // Turns Postgres text into SQLite text by removing what only Postgres needs and changing the
  // placeholder sign: k COLLATE "C" < $3::int becomes k < ?3. The collation is removed with its
  // leading space, so no double space is left to spoil the comparison. It works on a copy, and
  // each pass of the inner loop shortens the text, so the search ends.
  auto as_sqlite = [](std::string pg) {
    for (std::string_view gone : {R"( COLLATE "C")", "::int"}) {
      for (auto at = pg.find(gone); at != std::string::npos; at = pg.find(gone)) pg.erase(at, gone.size());
    }
    for (char& ch : pg)
      if (ch == '$') ch = '?';
    return pg;
  };
  const UtcTime since{1767225600, 0}, until{1767229200, 0};
  federation::CallerScope member;
  member.authenticated = true;
  member.identity_key_id = "I";  // no groups: the two dialects' set forms differ

  analytics::TraceFilter tf;
  tf.time_window = analytics::TimeWindow{since, until};
  tf.agent_name = "A";
  tf.signature_verified = false;
  tf.cognitive_state = "work";
  trace::TaskFilter kf;
  kf.time_window = analytics::TimeWindow{since, until};
  kf.deployment_domain = "d";
  trace::LlmCallFilter lf;
  lf.agent_id_hash = "h";
  lf.status = trace::LlmCallStatus::Ok;
  // The first page and a later one are both compared, since a cursor adds its own condition and
  // values behind those of the filter and so shifts the numbering of what follows.
  for (bool with_cursor : {false, true}) {
    SCOPED_TRACE(with_cursor ? "with cursor" : "first page");
    auto tc = with_cursor ? std::optional(trace::TraceCursor{"v1", since, "t-9"}) : std::nullopt;
    auto kc = with_cursor ? std::optional(trace::TaskCursor{"v1", since, "task-9"}) : std::nullopt;
    // Calls need the attempt index as a further key, since several calls can share a time and a
    // trace; the other two listings go by time and id alone.
    auto lc = with_cursor ? std::optional(trace::LlmCallCursor{"v1", since, "t-9", 3}) : std::nullopt;
    {
      // Each listing starts from a fresh pair of queries, because the filter and the page add
      // their values to the query they are given. The filter must run before the page on both
      // sides, or the placeholder numbers would no longer agree.
      ReadQuery pg;
      sqlite::SqliteQuery sq;
      trace::page_rule::trace_where(pg, tf, member);
      trace::page_rule::trace_where(sq, tf, member);
      EXPECT_EQ(as_sqlite(trace::page_rule::trace_page(pg, tc, 50)), trace::page_rule::trace_page(sq, tc, 50));
      // Equal text does not prove that each placeholder got a value, so the number of bound values
      // is compared as well, after the page has added its own.
      EXPECT_EQ(pg.params.size(), sq.binds.size());
    }
    {
      ReadQuery pg;
      sqlite::SqliteQuery sq;
      trace::page_rule::task_where(pg, kf, member);
      trace::page_rule::task_where(sq, kf, member);
      EXPECT_EQ(as_sqlite(trace::page_rule::task_page(pg, kc, 50)), trace::page_rule::task_page(sq, kc, 50));
      EXPECT_EQ(pg.params.size(), sq.binds.size());
    }
    {
      ReadQuery pg;
      sqlite::SqliteQuery sq;
      trace::page_rule::llm_call_where(pg, lf, member);
      trace::page_rule::llm_call_where(sq, lf, member);
      EXPECT_EQ(as_sqlite(trace::page_rule::llm_call_page(pg, lc, 50)), trace::page_rule::llm_call_page(sq, lc, 50));
      EXPECT_EQ(pg.params.size(), sq.binds.size());
    }
  }
}

}  // namespace
}  // namespace orvim::persist::store::postgres
