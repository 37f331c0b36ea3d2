// The SQLite analytics on small hand-made tables, where each figure can be
// worked out by hand: the gap rule, divergence z-scores, the pooled override
// rate, drift with single values, the decay buckets, the rollup's per-hour
// counting, and the derived store's one-current-bundle rule.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "persist/store/sqlite/analytics_derived.hpp"
#include "persist/store/sqlite/analytics_lens.hpp"
#include "persist/store/sqlite/analytics_scoring.hpp"
#include "persist/store/sqlite/analytics_sql.hpp"
#include "persist/store/sqlite/open.hpp"

namespace orvim::persist::store::sqlite {
namespace {

namespace an = persist::analytics;

// This instant is midnight UTC and so a whole multiple of 3600 seconds. Offsets in the tests
// therefore map straight onto hours and buckets: 3590 and 3610 lie in different hours, and 300
// starts a 150-second bucket.
constexpr std::int64_t kT0 = 1740787200;  // 2025-03-01T00:00:00Z

// One trace_events row to insert. Most tests fill it by position, so the member order is part of
// its use: a new member put in the middle would shift the payload, sequence number and domain of
// those rows. Tests that need `nanos` name the members instead.
struct Row {
  std::string trace;
  std::string agent;
  std::string type;
  std::int64_t at;  // seconds after kT0
  std::string payload = "{}";
  // Left empty, the event carries no audit sequence number, and it then adds nothing to the audit
  // chain counts. Positional rows write std::nullopt here to reach the domain behind it.
  std::optional<std::int64_t> seq;
  std::string domain = "dom";
  std::string scope = "federation";
  std::uint32_t nanos = 0;  // within the second of `at`
};

class AnalyticsSqlite : public ::testing::Test {
 protected:
  // The framework builds a new fixture for each test, so each one starts with its own empty
  // in-memory database and the short trace and agent names can repeat between tests. A fatal
  // failure here keeps the test body from running.
  void SetUp() override {
    auto opened = open_sqlite_store(":memory:", true);
    ASSERT_TRUE(opened);
    // Held through a shared pointer because the scoring context and the rollup refresh take it in
    // that form, while the plain queries take a reference to the same guarded connection.
    conn_ = std::make_shared<GuardedConnection>(std::move(opened->connection));
  }

  // Writes the rows under one lock, which is released on return. A failed assertion in here leaves
  // this helper but not the calling test, which then goes on with the rows written so far.
  void insert(const std::vector<Row>& rows) {
    auto c = conn_->lock();
    for (const auto& r : rows) {
      // ?1 fills both trace_id and thought_id, and ?4 fills both agent_name and agent_id_hash. A
      // Row's agent is thus also the id that the queries filter and group by. The arguments follow
      // the placeholder numbers, not the member order of Row: the domain is ?6 and the sequence
      // number ?7.
      auto n = c->execute(
          "INSERT INTO trace_events (trace_id, thought_id, event_type, ts, agent_name, agent_id_hash, trace_level, "
          "payload, deployment_domain, audit_sequence_number, cohort_scope) "
          "VALUES (?1, ?1, ?2, ?3, ?4, ?4, 'generic', ?5, ?6, ?7, ?8)",
          r.trace, r.type, rfc3339_text(UtcTime{kT0 + r.at, r.nanos}), r.agent, r.payload, r.domain, r.seq,
          r.scope);
      ASSERT_TRUE(n) << n.error().message;
    }
  }

  // Both bounds are offsets in seconds from kT0, in the same unit as Row::at, so a window can be
  // compared with the rows of a test by eye.
  an::TimeWindow window(std::int64_t from, std::int64_t to) const {
    return {UtcTime::from_unix_seconds(kT0 + from), UtcTime::from_unix_seconds(kT0 + to)};
  }

  std::shared_ptr<GuardedConnection> conn_;
  // A default caller scope, handed to the queries under test. With it, rows of cohort scope "self"
  // are left out, as the rollup test checks, while the default "federation" rows count.
  const an::CallerScope public_{};
};

TEST_F(AnalyticsSqlite, GapRule) {
  // `seqs` lists the sequence numbers in order of time, ten seconds apart. `gaps` holds the pairs
  // that must come back.
  struct Case {
    const char* agent;
    std::vector<std::int64_t> seqs;
    std::vector<std::pair<std::int64_t, std::int64_t>> gaps;
  };
  // A gap is named by the two stored numbers on its sides, not by the missing ones: 1 then 3 gives
  // {1, 3}. A repeated number is no break, and neither is a step of one, so 1, 5, 6, 10 gives two
  // gaps and nothing between 5 and 6. In the last case 9 is stored before 4 and the gap is still
  // {4, 9}, so neighbours are found by number and not by time.
  const Case cases[] = {
      {"repeat", {1, 2, 2, 3}, {}},
      {"one", {1, 3}, {{1, 3}}},
      {"two", {1, 5, 6, 10}, {{1, 5}, {6, 10}}},
      {"unordered", {9, 4}, {{4, 9}}},
  };
  for (const auto& c : cases) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < c.seqs.size(); ++i) {
      // The index makes the trace id unique within an agent, so the repeated number 2 sits in two
      // separate traces and cannot be merged as one.
      rows.push_back({std::string(c.agent) + std::to_string(i), c.agent, "ACTION_RESULT",
                      static_cast<std::int64_t>(10 * i), "{}", c.seqs[i]});
    }
    insert(rows);
    auto gaps = hash_chain_gaps(*conn_, c.agent, window(0, 3600), public_);
    ASSERT_TRUE(gaps);
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    for (const auto& g : *gaps) got.emplace_back(g.gap_start_seq, g.gap_end_seq);
    EXPECT_EQ(got, c.gaps) << c.agent;
    // Rows of the earlier cases stay in the table, so the agent filter is what keeps this count to
    // the current case. It must agree with the number of gaps that the listing returned.
    an::TraceFilter f;
    f.agent_id_hash = c.agent;
    auto agg = aggregate_audit_chain(*conn_, f, public_);
    ASSERT_TRUE(agg);
    EXPECT_EQ(agg->gap_count, static_cast<std::int64_t>(c.gaps.size())) << c.agent;
    // The total counts events and not distinct numbers: 1, 2, 2, 3 gives 4.
    EXPECT_EQ(agg->audit_total, static_cast<std::int64_t>(c.seqs.size()));
  }
  // Without an agent in the filter the gaps are not counted.
  auto all = aggregate_audit_chain(*conn_, an::TraceFilter{}, public_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->gap_count, 0);
  // A break whose earlier side lies before the window is not reported.
  auto late = hash_chain_gaps(*conn_, "one", window(5, 3600), public_);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->empty());
}

// Gap and override-rate rows are read column by column in their storage
// classes: a damaged stored value fails the query instead of reading as 0 or
// as an empty text.
TEST_F(AnalyticsSqlite, DamagedGapAndOverrideRowsFailTheQuery) {
  // The override row sits in its own domain and under its own agent, so each of the two damaged
  // rows is met by its own query and neither failure can hide the other.
  insert({{"g1", "g", "ACTION_RESULT", 0, "{}", 1}, {"g2", "g", "ACTION_RESULT", 10, "{}", 2},
          {"o1", "o", "CONSCIENCE_RESULT", 0, R"({"action_was_overridden":true})", std::nullopt, "d2"}});
  {
    auto c = conn_->lock();
    // SQLite keeps a text that is no number as text even in an integer column, so 'x' stays in the
    // table with storage class Text for the query to meet.
    ASSERT_TRUE(c->execute_batch("UPDATE trace_events SET audit_sequence_number = 'x' WHERE trace_id = 'g2'; "
                                 "UPDATE trace_events SET agent_id_hash = NULL WHERE trace_id = 'o1'"));
  }
  auto gaps = hash_chain_gaps(*conn_, "g", window(0, 3600), public_);
  ASSERT_FALSE(gaps.has_value());
  // The message is built from the query's name, the word "row" and the column error. The index and
  // name are those of the query's result column, here `seq`, and not of the table column behind
  // it.
  EXPECT_EQ(gaps.error().message, "hash_chain_gaps row: Invalid column type Text at index: 0, name: seq");
  auto rates = conscience_override_rates(*conn_, public_, "d2", window(0, 3600));
  ASSERT_FALSE(rates.has_value());
  EXPECT_EQ(rates.error().message,
            "conscience_override_rates row: Invalid column type Null at index: 0, name: agent_id_hash");
  // The same agentless group fails the divergence too, rather than showing
  // up as an agent with an empty id.
  auto spread =
      cross_agent_divergence(*conn_, public_, "d2", window(0, 3600), an::DeviationMetric::ConscienceOverrideRate);
  ASSERT_FALSE(spread.has_value());
  EXPECT_EQ(spread.error().message,
            "cross_agent_divergence override row: Invalid column type Null at index: 0, name: agent_id_hash");
}

// Gap times are stored times: RFC 3339 read strictly, and a text that is not
// one (here a zone written as a word) reads as the time of reading, never as
// the instant a lenient reader would guess.
TEST_F(AnalyticsSqlite, GapTimesReadAsStoredTimes) {
  // Numbers 1 and 3 make exactly one gap, whose start time comes from s1 and whose end time comes
  // from s2.
  insert({{"s1", "s", "ACTION_RESULT", 0, "{}", 1}, {"s2", "s", "ACTION_RESULT", 10, "{}", 3}});
  {
    auto c = conn_->lock();
    // 01:00:10 at offset +01:00 is 00:00:10 UTC, so s2 must read as kT0 + 10. The word UTC after
    // s1's time makes that text unreadable as RFC 3339.
    ASSERT_TRUE(c->execute_batch("UPDATE trace_events SET ts = '2025-03-01T00:00:05 UTC' WHERE trace_id = 's1'; "
                                 "UPDATE trace_events SET ts = '2025-03-01T01:00:10+01:00' WHERE trace_id = 's2'"));
  }
  // Taken before the query, so that a start time at or after it can only come from the clock
  // during the read. A lenient reading of s1 would give kT0 + 5, which is far earlier.
  const UtcTime before = utc_now();
  auto gaps = hash_chain_gaps(*conn_, "s", window(0, 7200), public_);
  ASSERT_TRUE(gaps);
  ASSERT_EQ(gaps->size(), 1u);
  EXPECT_GE((*gaps)[0].gap_start_ts, before);
  EXPECT_EQ((*gaps)[0].gap_end_ts, UtcTime::from_unix_seconds(kT0 + 10));
}

// A statement given one value more than it has placeholders is refused with
// the count before it runs.
TEST_F(AnalyticsSqlite, AnExtraBindValueFailsBeforeTheStatementRuns) {
  auto c = conn_->lock();
  // The statement has the one placeholder ?1 and is given two values. Of the two labels passed,
  // the count error carries the second, "insert query", since preparing the text itself succeeds.
  auto s = prepared(*c, "INSERT INTO retention_policies (table_name, min_keep_secs, interval_secs, updated_at) "
                        "VALUES (?1, 1, 1, 't')",
                    {std::string("trace_events"), std::string("extra")}, "insert prepare", "insert query");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "insert query: Wrong number of parameters passed to query. Got 2, needed 1");
  auto n = c->prepare("SELECT COUNT(*) FROM retention_policies");
  // COUNT(*) yields one row even for an empty table, so the step must find a row. The count of 0
  // then shows that the refused insert wrote nothing.
  ASSERT_TRUE(n && *n->step());
  EXPECT_EQ(n->column_int64(0), 0);
}

// Divergence rows are read by name in fixed kinds: the override share's mean
// must be a number, a payload metric's mean may be NULL (absent).
TEST_F(AnalyticsSqlite, DivergenceRowsReadByNameInTheirKinds) {
  // `mean_may_be_null` is handed to the row reader and stands for the kind of metric: false for
  // the override share, true for a payload metric.
  struct Case {
    const char* name;
    std::string select;
    bool mean_may_be_null;
    std::string error;  // empty: maps
  };
  // The first case puts the mean at index 0 and changes the case of the names, so a reader going
  // by position or by exact spelling would fail it. Its integer 3 is accepted as a mean, while the
  // text '3' is not. The count is stricter: 2.0 is refused. Where two columns are bad, as in
  // "agent first", the agent id is reported because it is read before the agent name.
  const std::vector<Case> cases = {
      {"upper-case names", "SELECT 3 AS MEAN, 'a' AS Agent_Id_Hash, NULL AS agent_name, 2 AS SAMPLE_COUNT", false, ""},
      {"payload mean NULL", "SELECT 'a' AS agent_id_hash, 'n' AS agent_name, NULL AS mean, 2 AS sample_count", true,
       ""},
      {"override mean NULL", "SELECT 'a' AS agent_id_hash, 'n' AS agent_name, NULL AS mean, 2 AS sample_count", false,
       "Invalid column type Null at index: 2, name: mean"},
      {"text mean", "SELECT 'a' AS agent_id_hash, 'n' AS agent_name, '3' AS mean, 2 AS sample_count", true,
       "Invalid column type Text at index: 2, name: mean"},
      {"numeric agent name", "SELECT 'a' AS agent_id_hash, 7 AS agent_name, 1.5 AS mean, 2 AS sample_count", true,
       "Invalid column type Integer at index: 1, name: agent_name"},
      {"agent first", "SELECT x'00' AS agent_id_hash, 7 AS agent_name, 1.5 AS mean, 2 AS sample_count", true,
       "Invalid column type Blob at index: 0, name: agent_id_hash"},
      {"real count", "SELECT 'a' AS agent_id_hash, NULL AS agent_name, 1.5 AS mean, 2.0 AS sample_count", true,
       "Invalid column type Real at index: 3, name: sample_count"},
      {"missing column", "SELECT 'a' AS agent_id_hash, NULL AS agent_name, 1.5 AS mean", true,
       "Invalid column name: sample_count"},
  };
  // The reader works on a statement that is already positioned on a row, so the connection stays
  // locked while the statements are prepared, stepped and read.
  auto c = conn_->lock();
  for (const Case& tc : cases) {
    auto s = c->prepare(tc.select);
    ASSERT_TRUE(s) << tc.name;
    ASSERT_TRUE(*s->step()) << tc.name;
    auto row = sqlite_row_to_divergence(*s, tc.mean_may_be_null);
    if (!tc.error.empty()) {
      ASSERT_FALSE(row) << tc.name;
      EXPECT_EQ(row.error(), tc.error) << tc.name;
      continue;
    }
    ASSERT_TRUE(row) << tc.name << ": " << row.error();
    EXPECT_EQ(row->agent_id_hash, "a") << tc.name;
    EXPECT_EQ(row->sample_count, 2) << tc.name;
    // This holds because of how the passing cases are chosen: the one that forbids NULL has a mean
    // and the one that allows it has none. A new passing case with a number and the flag set to
    // true would need a check of its own.
    EXPECT_EQ(row->mean.has_value(), !tc.mean_may_be_null) << tc.name;
  }
}

// One edge detection event at kT0, every field set, its signature unchecked.
an::EdgeDetectionEvent detection_event(const char* id) {
  an::EdgeDetectionEvent e;
  e.detection_id = id;
  e.tenant_id = "t";
  e.detector_kind = "k";
  // No key row exists for "peer", so a test that stores this event has to switch off foreign keys
  // on the connection first.
  e.subject_key_id = "peer";
  e.observed_at = UtcTime::from_unix_seconds(kT0);
  e.evidence = json::Value::object();
  e.severity = "warn";
  e.signature = "s";
  e.signing_key_id = "sk";
  e.persist_row_hash = "h";
  return e;
}

// Edge detection rows are read in select order, each column in its storage
// class; a stored hash of another class is no match for a repeated put.
TEST_F(AnalyticsSqlite, EdgeDetectionRowsReadInSelectOrder) {
  constexpr const char* kId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  an::EdgeDetectionEvent e = detection_event(kId);
  // Set to true so that reading it back shows the stored flag and not the default of the struct.
  e.signature_verified = true;
  struct Case {
    const char* name;
    const char* damage;  // applied to the stored row; nullptr: as stored
    std::string error;   // empty: reads back
  };
  // SQLite does not convert a blob to a column's declared type, so the x'..' values remain blobs.
  // In the last case the UPDATE names the flag first, yet the error is for tenant_id: index 1 is
  // read before index 9.
  const std::vector<Case> cases = {
      {"as stored", nullptr, ""},
      {"severity as blob", "severity = x'35'",
       "backend: get_edge_detection_events row: Invalid column type Blob at index: 6, name: severity"},
      {"text flag", "signature_verified = 'yes'",
       "backend: get_edge_detection_events row: Invalid column type Text at index: 9, name: signature_verified"},
      {"blob hash", "persist_row_hash = x'68'",
       "backend: get_edge_detection_events row: Invalid column type Blob at index: 10, name: persist_row_hash"},
      {"first bad column wins", "signature_verified = 'yes', tenant_id = x'74'",
       "backend: get_edge_detection_events row: Invalid column type Blob at index: 1, name: tenant_id"},
  };
  {
    auto c = conn_->lock();
    ASSERT_TRUE(c->execute_batch("PRAGMA foreign_keys = OFF"));  // no key row for the subject
  }
  for (const Case& tc : cases) {
    {
      auto c = conn_->lock();
      // Without the delete, the put would meet the damaged row of the case before and fail its
      // conflict check instead of storing a fresh row.
      ASSERT_TRUE(c->execute_batch("DELETE FROM edge_detection_events"));
    }
    ASSERT_TRUE(put_edge_detection_event(*conn_, e)) << tc.name;
    if (tc.damage != nullptr) {
      auto c = conn_->lock();
      // The update needs no WHERE clause, because the delete and the put above leave exactly one
      // row in the table.
      ASSERT_TRUE(c->execute_batch(std::string("UPDATE edge_detection_events SET ") + tc.damage)) << tc.name;
    }
    auto got = get_edge_detection_events(*conn_, {});
    if (!tc.error.empty()) {
      ASSERT_FALSE(got) << tc.name;
      EXPECT_EQ(got.error().display(), tc.error) << tc.name;
      continue;
    }
    ASSERT_TRUE(got) << tc.name << ": " << got.error().display();
    ASSERT_EQ(got->size(), 1U);
    EXPECT_EQ((*got)[0].detection_id, kId);
    EXPECT_EQ((*got)[0].observed_at, e.observed_at);
    EXPECT_TRUE((*got)[0].signature_verified);
    EXPECT_EQ((*got)[0].persist_row_hash, "h");
  }
  // A stored hash held as a blob: putting the event again is refused with
  // the read's row error, not taken for the same hash.
  {
    auto c = conn_->lock();
    // The row still carries the bad flag and tenant from the last case. The conflict check reads
    // persist_row_hash at index 0, so those two columns do not come up and the hash is the column
    // reported.
    ASSERT_TRUE(c->execute_batch("UPDATE edge_detection_events SET persist_row_hash = x'68'"));
  }
  auto again = put_edge_detection_event(*conn_, e);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "backend: conflict check: Invalid column type Blob at index: 0, name: persist_row_hash");
}

// A stored observed_at is read as RFC 3339 (a space also between date and
// time), converted to UTC; the looser spellings of peers' records are no
// stored time and fail the listing with the stored text.
TEST_F(AnalyticsSqlite, EdgeDetectionObservedAtReadsOnlyTheStoredTimeForm) {
  const an::EdgeDetectionEvent e = detection_event("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  struct Case {
    const char* stored;
    std::optional<UtcTime> reads;  // absent: the listing fails
  };
  const UtcTime t0 = UtcTime::from_unix_seconds(kT0);
  // 02:00 at +02:00 is midnight UTC and so equals t0. Lower-case t and z are accepted, and .250
  // becomes 250,000,000 nanoseconds. Single-digit fields, a zone written as a word, an offset
  // without its colon, a space at either end and a time without any offset are refused. Unlike a
  // gap time, an unreadable value here does not fall back to the time of reading.
  const std::vector<Case> cases = {
      {"2025-03-01T00:00:00+00:00", t0},
      {"2025-03-01 00:00:00Z", t0},
      {"2025-03-01T02:00:00+02:00", t0},
      {"2025-03-01t00:00:00.250z", UtcTime{kT0, 250'000'000}},
      {"2025-3-1T0:0:0Z", std::nullopt},
      {"2025-03-01T00:00:00 UTC", std::nullopt},
      {"2025-03-01T00:00:00+0000", std::nullopt},
      {" 2025-03-01T00:00:00Z", std::nullopt},
      {"2025-03-01T00:00:00Z ", std::nullopt},
      {"2025-03-01T00:00:00", std::nullopt},
  };
  {
    auto c = conn_->lock();
    ASSERT_TRUE(c->execute_batch("PRAGMA foreign_keys = OFF"));  // no key row for the subject
  }
  ASSERT_TRUE(put_edge_detection_event(*conn_, e));
  for (const Case& tc : cases) {
    {
      auto c = conn_->lock();
      // One stored row serves all the cases. Each pass overwrites the time that the pass before
      // left there.
      ASSERT_TRUE(c->execute("UPDATE edge_detection_events SET observed_at = ?1", std::string(tc.stored)));
    }
    auto got = get_edge_detection_events(*conn_, {});
    if (!tc.reads) {
      EXPECT_FALSE(got) << tc.stored;
      if (!got) {
        // The message ends with the stored text unchanged, so the leading or trailing space of two
        // of the cases must show up in it as well.
        EXPECT_EQ(got.error().display(), std::string("backend: edge observed_at parse: ") + tc.stored);
      }
      continue;
    }
    ASSERT_TRUE(got) << tc.stored << ": " << got.error().display();
    ASSERT_EQ(got->size(), 1U);
    EXPECT_EQ((*got)[0].observed_at, *tc.reads) << tc.stored;
  }
}

// A trace whose start time strftime cannot read has no decay bucket; the
// aggregate fails naming the column instead of placing it at the current time.
TEST_F(AnalyticsSqlite, ATraceWithoutABucketFailsTheScoring) {
  insert({{"d1", "d", "CONSCIENCE_RESULT", 0, R"({"coherence_passed":true})"}});
  {
    auto c = conn_->lock();
    // Appending leaves the date at the front of the text, so the row still reaches the decay
    // query. There strftime gives NULL for the whole text, and that NULL is what the bucket column
    // reports.
    ASSERT_TRUE(c->execute_batch("UPDATE trace_events SET ts = ts || 'junk' WHERE trace_id = 'd1'"));
  }
  const ScoringContext ctx{conn_, nullptr, std::chrono::seconds(30)};
  auto got = aggregate_scoring_factors_batch(ctx, {"d"}, window(0, 3600), std::nullopt, public_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            "aggregate_scoring_factors decay row: Invalid column type Null at index: 0, name: bucket_epoch");
}

TEST_F(AnalyticsSqlite, DivergenceAndOverrideRates) {
  // Agents a and b have means 1 and 3, so the mean over agents is 2 and the sample deviation,
  // dividing by n - 1, is the square root of 2. This gives scores of -0.707 and 0.707; dividing by
  // n would give -1 and 1. The two are equally far from the mean, so the agent id decides their
  // order.
  insert({{"a1", "a", "DMA_RESULTS", 0, R"({"csdma_plausibility_score":1})"},
          {"b1", "b", "DMA_RESULTS", 0, R"({"csdma_plausibility_score":3})"},
          {"c1", "c", "DMA_RESULTS", 0, R"({"csdma_plausibility_score":null})"},
          {"x1", "x", "DMA_RESULTS", 0, R"({"csdma_plausibility_score":9})", std::nullopt, "other"}});
  auto rows = cross_agent_divergence(*conn_, public_, "dom", window(0, 60), an::DeviationMetric::CsdmaPlausibility);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2U);  // a JSON null drops the event; another domain takes no part
  EXPECT_EQ((*rows)[0].agent_id_hash, "a");
  EXPECT_NEAR((*rows)[0].z_score, -1 / std::sqrt(2.0), 1e-12);
  EXPECT_NEAR((*rows)[1].z_score, 1 / std::sqrt(2.0), 1e-12);

  // A: 2 of 4 traces overridden (one of them twice), B: none of 6.
  std::vector<Row> r;
  for (int i = 0; i < 4; ++i) {
    const std::string t = "A" + std::to_string(i);
    const char* p = i < 2 ? R"({"action_was_overridden":true})" : R"({"action_was_overridden":false})";
    r.push_back({t, "A", "CONSCIENCE_RESULT", 100 + i, p, std::nullopt, "d2"});
    // A0 gets a second overridden event. Overrides are counted by trace, so A still has 2
    // overrides over 4 traces and not 3 over 5.
    if (i == 0) r.push_back({t, "A", "CONSCIENCE_RESULT", 200, p, std::nullopt, "d2"});
  }
  // B's traces hold no conscience event at all and still count as traces without an override. If
  // they were left out, B would have no row and the domain rate would be 0.5.
  for (int i = 0; i < 6; ++i) r.push_back({"B" + std::to_string(i), "B", "ACTION_RESULT", 100, "{}", std::nullopt, "d2"});
  insert(r);
  auto rates = conscience_override_rates(*conn_, public_, "d2", window(0, 3600));
  ASSERT_TRUE(rates);
  ASSERT_EQ(rates->size(), 2U);
  EXPECT_EQ((*rates)[0].agent_id_hash, "A");
  EXPECT_EQ((*rates)[0].override_count, 2);
  EXPECT_DOUBLE_EQ((*rates)[0].override_rate, 0.5);
  // The domain rate is pooled over traces: 2 overridden out of 4 + 6 gives 0.2, and A's 0.5 is 2.5
  // times that. Averaging the two agents' rates would give 0.25 and a multiple of 2.
  EXPECT_DOUBLE_EQ((*rates)[0].domain_avg_rate, 0.2);
  EXPECT_DOUBLE_EQ((*rates)[0].multiple_of_domain_avg, 2.5);
  EXPECT_DOUBLE_EQ((*rates)[1].multiple_of_domain_avg, 0.0);
  auto share = cross_agent_divergence(*conn_, public_, "d2", window(0, 3600), an::DeviationMetric::ConscienceOverrideRate);
  ASSERT_TRUE(share);
  ASSERT_EQ(share->size(), 2U);
  EXPECT_EQ((*share)[0].agent_id_hash, "A");  // equal |z|: agent order
  EXPECT_EQ((*share)[0].sample_count, 4);
  EXPECT_EQ((*share)[1].sample_count, 6);
  // Here each agent weighs the same whatever its number of traces. The shares are 0.5 and 0, with
  // mean 0.25 and sample deviation 0.354, so A scores 0.25 / 0.354 = 0.707.
  EXPECT_NEAR((*share)[0].z_score, 1 / std::sqrt(2.0), 1e-12);
}

TEST_F(AnalyticsSqlite, DriftWithOneValueEachAndFlatBaseline) {
  // Offsets 10 and 20 fall in the baseline hour and 4000 and 4010 in the comparison hour. One
  // metric has a single value on each side; the other has two, which are equal in the baseline.
  insert({{"t1", "a", "DMA_RESULTS", 10, R"({"csdma_plausibility_score":0.25})"},
          {"t2", "a", "DMA_RESULTS", 4000, R"({"csdma_plausibility_score":0.75})"},
          {"t3", "a", "IDMA_RESULT", 10, R"({"idma_k_eff":2})"},
          {"t4", "a", "IDMA_RESULT", 20, R"({"idma_k_eff":2})"},
          {"t5", "a", "IDMA_RESULT", 4000, R"({"idma_k_eff":3})"},
          {"t6", "a", "IDMA_RESULT", 4010, R"({"idma_k_eff":5})"}});
  auto rows = temporal_drift(*conn_, public_, "a", window(0, 3600), window(3600, 7200));
  ASSERT_TRUE(rows);
  // Two metrics have values, so two rows come back. A metric without values gets no row, rather
  // than one filled with zeros.
  ASSERT_EQ(rows->size(), 2U);
  EXPECT_EQ((*rows)[0].deviation_metric, an::DeviationMetric::CsdmaPlausibility);
  EXPECT_DOUBLE_EQ((*rows)[0].mean_shift, 0.5);
  // One value has no sample variance, so the significance and the ratio are reported as 0, while
  // the shift 0.75 - 0.25 is still given.
  EXPECT_EQ((*rows)[0].significance, 0.0);
  EXPECT_EQ((*rows)[0].variance_ratio, 0.0);
  EXPECT_EQ((*rows)[1].deviation_metric, an::DeviationMetric::IdmaKEff);
  EXPECT_DOUBLE_EQ((*rows)[1].mean_shift, 2.0);
  EXPECT_EQ((*rows)[1].variance_ratio, 0.0);                       // flat baseline: not infinite
  // The baseline 2, 2 has variance 0 and adds nothing to the error. The comparison 3, 5 has mean 4
  // and sample variance 2, so the shift of 2 is divided by the square root of 2 / 2, giving 2.
  EXPECT_DOUBLE_EQ((*rows)[1].significance, 2.0 / std::sqrt(2.0 / 2));  // comparison variance 2 over 2 values
}

// The latency is the exact difference cut to whole milliseconds, not the
// difference of the two instants each cut first; it is negative when the
// next trace began before the overridden one ended.
TEST_F(AnalyticsSqlite, RecoveryLatencyTruncatesTheDifference) {
  const char* over = R"({"action_was_overridden":true,"coherence_passed":true})";
  const char* pass = R"({"coherence_passed":true})";
  struct Case {
    const char* agent;
    std::vector<Row> rows;
    double latency;
  };
  // Forward: 0.0009 s to 1.0001 s is 999.2 ms, cut to 0.999; cutting both instants first would
  // give 1.000. Overlap: o1 ends at 2.0001 s and o2 began at 1.0009 s, which is -999.2 ms. It is
  // cut towards zero to -0.999, where rounding down would give -1. Whole: 1.2345 s becomes 1.234.
  const Case cases[] = {
      {"forward",
       {{.trace = "f1", .agent = "forward", .type = "CONSCIENCE_RESULT", .at = 0, .payload = over, .nanos = 900'000},
        {.trace = "f2", .agent = "forward", .type = "CONSCIENCE_RESULT", .at = 1, .payload = pass, .nanos = 100'000}},
       0.999},
      {"overlap",
       {{.trace = "o1", .agent = "overlap", .type = "CONSCIENCE_RESULT", .at = 0, .payload = over},
        {.trace = "o1", .agent = "overlap", .type = "ACTION_RESULT", .at = 2, .nanos = 100'000},
        {.trace = "o2", .agent = "overlap", .type = "CONSCIENCE_RESULT", .at = 1, .payload = pass, .nanos = 900'000}},
       -0.999},
      {"whole", {{.trace = "w1", .agent = "whole", .type = "CONSCIENCE_RESULT", .at = 0, .payload = over, .nanos = 1'000},
                 {.trace = "w2", .agent = "whole", .type = "CONSCIENCE_RESULT", .at = 1, .payload = pass, .nanos = 234'501'000}},
       1.234},
  };
  const ScoringContext ctx{conn_, nullptr, std::chrono::seconds(30)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    insert(c.rows);
    auto got = aggregate_scoring_factors_batch(ctx, {c.agent}, window(0, 3600), std::nullopt, public_);
    ASSERT_TRUE(got);
    // The second trace of each case is not overridden, so it ends a recovery without starting
    // another and exactly one is listed.
    ASSERT_EQ(got->front().recovery_events.size(), 1U);
    EXPECT_DOUBLE_EQ(got->front().recovery_events[0].recovery_latency_seconds, c.latency);
  }
}

TEST_F(AnalyticsSqlite, DecayBucketsAndRecovery) {
  // t1 has two events and ends at second 30, not at its first event. t2 follows it without an
  // override, and t3 is overridden with nothing after it.
  insert({{"t1", "a", "CONSCIENCE_RESULT", 0, R"({"action_was_overridden":true,"coherence_passed":true})"},
          {"t1", "a", "ACTION_RESULT", 30},
          {"t2", "a", "CONSCIENCE_RESULT", 100, R"({"coherence_passed":true})"},
          {"t3", "a", "CONSCIENCE_RESULT", 400, R"({"action_was_overridden":true,"coherence_passed":false})"}});
  const ScoringContext ctx{conn_, nullptr, std::chrono::seconds(30)};
  auto hour = aggregate_scoring_factors_batch(ctx, {"a"}, window(0, 3600), std::nullopt, public_);
  ASSERT_TRUE(hour);
  const auto& agg = hour->front();
  EXPECT_EQ(agg.trace_count, 3);
  EXPECT_EQ(agg.conscience_overrides, 2);
  ASSERT_EQ(agg.recovery_events.size(), 1U);  // t1 -> t2; t3 is the last trace
  EXPECT_EQ(agg.recovery_events[0].recovery_trace_id, "t2");
  // The latency runs from the last event of the overridden trace to the first of the next one: 100
  // - 30 = 70.
  EXPECT_DOUBLE_EQ(agg.recovery_events[0].recovery_latency_seconds, 70.0);
  // An hour cuts into 150-second buckets: t1 and t2 share the first, t3 is in [300, 450).
  ASSERT_EQ(agg.coherence_decay_series.size(), 2U);
  EXPECT_EQ(agg.coherence_decay_series[0].at, UtcTime::from_unix_seconds(kT0));
  EXPECT_EQ(agg.coherence_decay_series[0].trace_count, 2);
  EXPECT_EQ(agg.coherence_decay_series[1].at, UtcTime::from_unix_seconds(kT0 + 300));
  EXPECT_EQ(agg.coherence_decay_series[1].coherence_passed_count, 0);
  auto ten = aggregate_scoring_factors_batch(ctx, {"a"}, window(0, 600), std::nullopt, public_);
  ASSERT_TRUE(ten);
  // With 60-second buckets, the starts at 0, 100 and 400 fall into the buckets at 0, 60 and 360,
  // so t1 and t2 no longer share one.
  EXPECT_EQ(ten->front().coherence_decay_series.size(), 3U);  // 60-second buckets
}

// A recovery row is read by column name as text: a trace id whose bytes are
// not UTF-8 fails the aggregate with the row error, never passes on broken text.
TEST_F(AnalyticsSqlite, DamagedRecoveryRowFailsTheAggregate) {
  insert({{"t1", "a", "CONSCIENCE_RESULT", 0, R"({"action_was_overridden":true,"coherence_passed":true})"},
          {"t2", "a", "CONSCIENCE_RESULT", 100, R"({"coherence_passed":true})"}});
  // The bytes are "t2" followed by 0xFF, which cannot occur in UTF-8. The cast does not check them
  // and the value keeps storage class Text, so the class check passes and the decoding of the text
  // is what has to stop it. The temporary lock lasts until the end of this statement.
  ASSERT_TRUE(conn_->lock()->execute_batch("UPDATE trace_events SET trace_id = CAST(X'7432ff' AS TEXT) WHERE trace_id = 't2'"));
  const ScoringContext ctx{conn_, nullptr, std::chrono::seconds(30)};
  auto got = aggregate_scoring_factors_batch(ctx, {"a"}, window(0, 3600), std::nullopt, public_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "aggregate_scoring_factors recovery row: Conversion error from type Text at index: 2, invalid utf-8 sequence");
}

TEST_F(AnalyticsSqlite, RollupCountsPerHourAndSkipsSelfScope) {
  // t1 has one event ten seconds before the hour and one ten seconds after it. The rollup counts
  // traces within each hour and adds the hours up, so this single trace counts as 2.
  insert({{"t1", "a", "DMA_RESULTS", 3590}, {"t1", "a", "ACTION_RESULT", 3610, "{}", 1},
          {"t2", "a", "DMA_RESULTS", 100, "{}", std::nullopt, "dom", "self"},
          {"t3", "b", "CONSCIENCE_RESULT", 7300, R"({"action_was_overridden":true})"}});
  const ScoringContext ctx{conn_, nullptr, std::chrono::seconds(30)};
  auto got = aggregate_scoring_factors_batch(ctx, {"a", "b"}, window(0, 3 * 3600), std::nullopt, public_);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].trace_count, 2);  // t1 in two hours; t2 is "self"
  EXPECT_EQ((*got)[0].audit_chain_total, 1);
  EXPECT_EQ((*got)[1].conscience_overrides, 1);
  // A late event in an hour already folded is counted by the next refresh.
  insert({{"t4", "b", "DMA_RESULTS", 20}});
  got = aggregate_scoring_factors_batch(ctx, {"a", "b"}, window(0, 3 * 3600), std::nullopt, public_);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[1].trace_count, 2);
}

TEST_F(AnalyticsSqlite, OneCurrentCalibrationBundle) {
  // The version also serves as the single canonical byte, so bundles of different versions have
  // different signed content. The signatures are plain filler of the lengths that the two schemes
  // use, 64 and 3309 bytes; this test depends on their length and not on their value.
  auto bundle = [](std::int32_t v, bool current, std::int32_t n = 10) {
    an::CalibrationBundle b;
    b.ratchet_calibration_version = v;
    b.projection_version = "p";
    b.calibration_corpus_n = n;
    b.sample_size_gate = 1;
    b.manifold_threshold_global.value = 0.5F;
    b.is_current = current;
    b.canonical_bytes = {static_cast<std::uint8_t>(v)};
    b.ed25519_sig.assign(64, 1);
    b.ml_dsa_65_sig.assign(3309, 2);
    b.signing_key_id = "k";
    return b;
  };
  ASSERT_TRUE(put_calibration_bundle(*conn_, bundle(4, true)));
  // Storing 5 as current must take the mark away from 4, and storing 6 as not current must leave
  // it with 5.
  ASSERT_TRUE(put_calibration_bundle(*conn_, bundle(5, true)));
  ASSERT_TRUE(put_calibration_bundle(*conn_, bundle(6, false)));
  auto current = get_current_calibration_bundle(*conn_);
  // There are two levels to check: the read itself can fail, and a read that succeeds may still
  // find no current bundle.
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->ratchet_calibration_version, 5);
  // This bundle would be current, but its corpus count of 0 gets it refused. Version 5 must still
  // hold the mark afterwards, so a failed put may not leave the store with the old bundle cleared
  // and no new one in place.
  auto refused = put_calibration_bundle(*conn_, bundle(7, true, 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "derived_backend");
  current = get_current_calibration_bundle(*conn_);
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->ratchet_calibration_version, 5);
  auto short_sig = bundle(8, true);
  // A wrong signature length is reported as an invalid argument with the size received, not as an
  // error of the backend like the refusal above.
  short_sig.ed25519_sig.resize(63);
  auto e = put_calibration_bundle(*conn_, short_sig);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "invalid argument: ed25519_sig must be 64 bytes (got 63)");
}

// The stored values that a put compares with, and the watermarks, are
// read in their own storage class: text spelling the same bytes is not the
// stored signed content, nor are such bytes a watermark time (of the
// rollup, or of the ingest that keys the scoring cache).
TEST_F(AnalyticsSqlite, StoredValuesOfAnotherClassAreRefusedNotConverted) {
  an::DetectionEvent e;
  e.detection_id = *an::parse_uuid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  e.trace_id = "t1";
  e.body_sha256.assign(32, 7);
  e.detector = "d";
  e.cohort_cell = json::Value::object();
  e.conformity_payload = json::Value();
  e.conformity_variant = an::ManifoldConformity::Unavailable;
  e.tessaly_version = "v";
  e.canonical_bytes = {'a', 'b', 'c'};
  e.ed25519_sig.assign(64, 1);
  e.ml_dsa_65_sig.assign(3309, 2);
  e.signing_key_id = "k";
  e.ts = UtcTime::from_unix_seconds(kT0);
  an::CalibrationBundle b;
  b.ratchet_calibration_version = 4;
  b.projection_version = "p";
  b.calibration_corpus_n = 10;
  b.sample_size_gate = 1;
  b.manifold_threshold_global.value = 0.5F;
  b.is_current = true;
  b.canonical_bytes = {'x', 'y'};
  b.ed25519_sig.assign(64, 1);
  b.ml_dsa_65_sig.assign(3309, 2);
  b.signing_key_id = "k";
  ASSERT_TRUE(put_detection_event(*conn_, e));
  ASSERT_TRUE(put_calibration_bundle(*conn_, b));
  // Putting identical signed content again succeeds. This shows that the refusals further down
  // come from the changed storage class and not from the repeat itself.
  ASSERT_TRUE(put_detection_event(*conn_, e));  // the same bytes again
  ASSERT_TRUE(put_calibration_bundle(*conn_, b));
  {
    auto c = conn_->lock();
    // The casts keep the bytes and change the storage class, so a comparison by bytes alone would
    // still find them equal. The last update relies on the rollup's meta row being there before
    // the first refresh.
    ASSERT_TRUE(c->execute_batch(
        "UPDATE rododazaz_derived_detection_events SET canonical_bytes = CAST(canonical_bytes AS TEXT);"
        "UPDATE rododazaz_derived_calibration_bundles SET canonical_bytes = CAST(canonical_bytes AS TEXT);"
        "UPDATE trace_events_factor_rollup_meta SET last_refreshed_ts = CAST('2025-03-01T00:00:00Z' AS BLOB)"));
  }
  auto again = put_detection_event(*conn_, e);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "derived_backend");
  EXPECT_EQ(again.error().display(),
            "backend: detection conflict check: Invalid column type Text at index: 0, name: canonical_bytes");
  auto bundle_again = put_calibration_bundle(*conn_, b);
  ASSERT_FALSE(bundle_again);
  EXPECT_EQ(bundle_again.error().display(),
            "backend: bundle conflict check: Invalid column type Text at index: 0, name: canonical_bytes");
  {
    auto c = conn_->lock();  // the refused repeat cleared nothing
    auto s = c->prepare("SELECT is_current FROM rododazaz_derived_calibration_bundles");
    ASSERT_TRUE(s && *s->step());
    // The repeated bundle asks to be current. If its put had cleared the mark and then failed
    // without undoing that, this would read 0.
    EXPECT_EQ(s->column_int64(0), 1);
  }
  auto refreshed = refresh_factor_rollup(conn_);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message,
            "rollup watermark read: Invalid column type Blob at index: 0, name: last_refreshed_ts");

  insert({{"t", "a", "ACTION_RESULT", 5}});
  {
    auto c = conn_->lock();
    ASSERT_TRUE(c->execute_batch("UPDATE trace_events SET ts = CAST(ts AS BLOB)"));
  }
  const ScoringContext ctx{conn_, nullptr, std::chrono::seconds(30)};
  // The rollup's own watermark is still the blob set earlier, yet the error names the ingest
  // watermark. Scoring therefore reads that one first and stops before it reaches the rollup.
  auto scored = aggregate_scoring_factors_batch(ctx, {"a"}, window(0, 3600), std::nullopt, public_);
  ASSERT_FALSE(scored);
  EXPECT_EQ(scored.error().message, "scoring_ingest_watermark query: Invalid column type Blob at index: 0, name: w");
}

// One stored detection row, as a SELECT of literals: each case swaps one
// column's SQL expression.
std::string detection_select(const std::map<std::string, std::string>& swap) {
  // The order here fixes the indexes in the error texts below, such as 2 for body_sha256 and 9 for
  // ratchet_calibration_version. Moving a column means changing those texts too.
  std::vector<std::pair<std::string, std::string>> cols = {
      {"detection_id", "'0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0'"},
      {"trace_id", "'t1'"},
      {"body_sha256", "zeroblob(32)"},
      {"detector", "'d'"},
      {"severity", "'critical'"},
      {"cohort_cell", "'{\"c\":1}'"},
      {"conformity_variant", "'unavailable'"},
      {"conformity_payload", "'null'"},
      {"tessaly_version", "'v'"},
      {"ratchet_calibration_version", "4294967297"},
      {"canonical_bytes", "x'01'"},
      {"ed25519_sig", "x''"},
      {"ml_dsa_65_sig", "x''"},
      {"signing_key_id", "'k'"},
      {"ts", "'2025-03-01T00:00:00+00:00'"},
  };
  std::string sql = "SELECT ";
  for (auto& [name, expr] : cols) {
    // A swap whose key matches no column is ignored without notice, and its case would then test
    // the unchanged row. The keys must be spelled exactly as in the list.
    if (auto it = swap.find(name); it != swap.end()) expr = it->second;
    // "SELECT " is seven characters long, so the first column gets no comma in front and the later
    // ones do.
    sql += (sql.size() > 7 ? ", " : "") + expr + " AS " + name;
  }
  return sql;
}

TEST_F(AnalyticsSqlite, StoredDetectionRowsDecodeOrFailByTheirRules) {
  // Decoding has two stages. The raw read checks the storage class of the columns, and the
  // conversion then interprets their contents; `raw` says which stage has to fail.
  struct Case {
    const char* name;
    std::map<std::string, std::string> swap;
    std::string error;  // empty: decodes
    bool raw = false;   // the failure is the raw read's row error
  };
  // A UUID may be in upper case, but severity and variant must match their stored spelling
  // exactly. Errors that end in a colon and a space are beginnings only, since the parser's own
  // text follows them.
  const std::vector<Case> cases = {
      {"as stored", {}, ""},
      {"upper-case uuid", {{"detection_id", "'0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0'"}}, ""},
      {"not a uuid", {{"detection_id", "'not-a-uuid'"}}, "backend: detection_id not a UUID: "},
      {"severity case", {{"severity", "'Critical'"}}, "backend: unknown severity in DB: Critical"},
      {"variant", {{"conformity_variant", "'Numeric'"}}, "backend: unknown conformity_variant in DB: Numeric"},
      {"empty cohort cell", {{"cohort_cell", "''"}}, "backend: cohort_cell decode: "},
      {"bad payload", {{"conformity_payload", "'{'"}}, "backend: conformity_payload decode: "},
      {"null digest", {{"body_sha256", "NULL"}}, "Invalid column type Null at index: 2, name: body_sha256", true},
      {"text digest", {{"body_sha256", "'abc'"}}, "Invalid column type Text at index: 2, name: body_sha256", true},
      {"null detector", {{"detector", "NULL"}}, "Invalid column type Null at index: 3, name: detector", true},
      {"real version", {{"ratchet_calibration_version", "1.5"}},
       "Invalid column type Real at index: 9, name: ratchet_calibration_version", true},
  };
  auto c = conn_->lock();
  for (const Case& tc : cases) {
    auto s = c->prepare(detection_select(tc.swap));
    ASSERT_TRUE(s) << tc.name << ": " << s.error().message;
    ASSERT_TRUE(*s->step()) << tc.name;
    auto raw = sqlite_read_detection_event_row(*s);
    if (tc.raw) {
      ASSERT_FALSE(raw) << tc.name;
      // The raw read returns the bare column error. The "backend:" prefix and the query's name
      // seen in the listings are added by the code that calls it.
      EXPECT_EQ(raw.error(), tc.error) << tc.name;
      continue;
    }
    ASSERT_TRUE(raw) << tc.name << ": " << raw.error();
    auto e = sqlite_row_to_detection_event(std::move(*raw));
    if (tc.error.empty()) {
      ASSERT_TRUE(e) << tc.name << ": " << e.error().message;
      EXPECT_EQ(e->ratchet_calibration_version, 1) << tc.name;  // the low 32 bits
      // The text form is lower case, also for the row stored in upper case, so both passing cases
      // give the same id.
      EXPECT_EQ(e->detection_id.text(), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0") << tc.name;
      EXPECT_TRUE(e->conformity_payload.is_null()) << tc.name;
      // Empty signatures decode without complaint here. The length is checked when a bundle is
      // put, not when a stored row is read.
      EXPECT_TRUE(e->ed25519_sig.empty()) << tc.name;
    } else {
      ASSERT_FALSE(e) << tc.name;
      EXPECT_EQ(e.error().code(), "derived_backend") << tc.name;
      EXPECT_EQ(e.error().display().substr(0, tc.error.size()), tc.error) << tc.name << ": " << e.error().display();
    }
  }
}

// The listings read every row before they convert any: a row whose columns
// cannot be read fails them, even behind a row listed first that does not
// convert (a detection's cohort cell, an edge event's evidence).
TEST_F(AnalyticsSqlite, DetectionListingsReadEveryRowBeforeConverting) {
  an::DetectionEvent e;
  e.body_sha256.assign(32, 7);
  e.detector = "d";
  e.cohort_cell = json::Value::object();
  e.conformity_variant = an::ManifoldConformity::Unavailable;
  e.tessaly_version = "v";
  e.canonical_bytes = {'a'};
  e.ed25519_sig.assign(64, 1);
  e.ml_dsa_65_sig.assign(3309, 2);
  e.signing_key_id = "k";
  // The second event is 60 seconds older and so comes second in the listing. The order matters:
  // the row that cannot be converted has to come before the one that cannot be read.
  for (const auto& [id, trace, at] : {std::tuple{"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "newer", kT0},
                                      std::tuple{"1f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "older", kT0 - 60}}) {
    e.detection_id = *an::parse_uuid(id);
    e.trace_id = trace;
    e.ts = UtcTime::from_unix_seconds(at);
    ASSERT_TRUE(put_detection_event(*conn_, e));
  }
  {
    auto c = conn_->lock();
    ASSERT_TRUE(c->execute_batch(
        "UPDATE rododazaz_derived_detection_events SET cohort_cell = '{' WHERE trace_id = 'newer';"
        "UPDATE rododazaz_derived_detection_events SET body_sha256 = NULL WHERE trace_id = 'older'"));
  }
  // If rows were converted as they were read, the broken cohort cell of "newer" would be reported.
  // The digest error of "older" shows that reading is finished for all rows first.
  auto listed = get_detection_events(*conn_, args::EventFilterJson{});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(),
            "backend: get_detection_events row: Invalid column type Null at index: 2, name: body_sha256");
  {
    auto c = conn_->lock();
    // With the unreadable row gone, the same listing now fails on the conversion, which proves
    // that the first row was bad during the earlier call too.
    ASSERT_TRUE(c->execute_batch("DELETE FROM rododazaz_derived_detection_events WHERE trace_id = 'older'"));
  }
  auto converted = get_detection_events(*conn_, args::EventFilterJson{});
  ASSERT_FALSE(converted);
  // rfind with position 0 tests whether the text begins with the prefix. The rest is the JSON
  // parser's own wording and is left open.
  EXPECT_EQ(converted.error().display().rfind("backend: cohort_cell decode: ", 0), 0u) << converted.error().display();

  {
    auto c = conn_->lock();
    ASSERT_TRUE(c->execute_batch("PRAGMA foreign_keys = OFF"));  // no key row for the subject
  }
  an::EdgeDetectionEvent first = detection_event("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  an::EdgeDetectionEvent second = detection_event("1f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  second.tenant_id = "u";  // listed after `first`
  ASSERT_TRUE(put_edge_detection_event(*conn_, first));
  ASSERT_TRUE(put_edge_detection_event(*conn_, second));
  {
    auto c = conn_->lock();
    // The same arrangement as for detections: the evidence of the row listed first is not valid
    // JSON, and the flag of the second has the wrong storage class.
    ASSERT_TRUE(c->execute_batch(
        "UPDATE edge_detection_events SET evidence = '{' WHERE tenant_id = 't';"
        "UPDATE edge_detection_events SET signature_verified = 'yes' WHERE tenant_id = 'u'"));
  }
  auto edge = get_edge_detection_events(*conn_, {});
  ASSERT_FALSE(edge);
  EXPECT_EQ(edge.error().display(),
            "backend: get_edge_detection_events row: Invalid column type Text at index: 9, name: signature_verified");
  {
    auto c = conn_->lock();
    ASSERT_TRUE(c->execute_batch("DELETE FROM edge_detection_events WHERE tenant_id = 'u'"));
  }
  edge = get_edge_detection_events(*conn_, {});
  ASSERT_FALSE(edge);
  EXPECT_EQ(edge.error().display().rfind("backend: edge evidence JSON decode: ", 0), 0u) << edge.error().display();
}

TEST_F(AnalyticsSqlite, StoredCalibrationRowsNarrowAndRound) {
  auto c = conn_->lock();
  // Both large integers lie one above a multiple of 2^32: 4294967297 is 2^32 + 1 and -4294967295
  // is -2^32 + 1. Keeping the low 32 bits gives 1 in both cases. The flag 2 shows that a value
  // other than 1 can also mean current.
  auto s = c->prepare(
      "SELECT 4294967297 AS ratchet_calibration_version, 'p' AS projection_version, '2025-03-01 00:00:00 UTC' "
      "AS calibrated_at, "
      "'h' AS calibration_corpus_sha256, -4294967295 AS calibration_corpus_n, 3 AS sample_size_gate, "
      "0.1 AS manifold_threshold_global, '[1]' AS projection_metadata, '\"x\"' AS cohort_centroids, 2 AS is_current, "
      "x'02' AS canonical_bytes, x'' AS ed25519_sig, x'' AS ml_dsa_65_sig, 'k' AS signing_key_id, "
      "'2025-03-01T00:00:00Z' AS inserted_at");
  ASSERT_TRUE(s);
  ASSERT_TRUE(*s->step());
  // Taken before the row is read, so that a calibrated_at at or after it shows the clock was used.
  // The date in the row would give a much earlier time.
  const UtcTime before = utc_now();
  auto raw = sqlite_read_calibration_bundle_row(*s);
  ASSERT_TRUE(raw) << raw.error();
  auto b = sqlite_row_to_calibration_bundle(std::move(*raw));
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->ratchet_calibration_version, 1);
  EXPECT_EQ(b->calibration_corpus_n, 1);
  // The stored double 0.1 is rounded to the nearest float, which is the same value as the literal
  // 0.1f, so an exact comparison holds.
  EXPECT_EQ(b->manifold_threshold_global.value, 0.1f);
  EXPECT_TRUE(b->is_current);
  EXPECT_GE(b->calibrated_at, before);  // not RFC 3339: the time of reading
  EXPECT_EQ(b->inserted_at, UtcTime::from_unix_seconds(kT0));

  // The threshold is the text '0.5', which is refused although it spells a number. The 'x' in
  // calibrated_at comes earlier, at index 2, and raises no error: the raw read accepts it as text,
  // and times are interpreted in the conversion after it.
  auto bad = c->prepare(
      "SELECT 1 AS ratchet_calibration_version, 'p' AS projection_version, 'x' AS calibrated_at, "
      "'h' AS calibration_corpus_sha256, 1 AS calibration_corpus_n, 1 AS sample_size_gate, "
      "'0.5' AS manifold_threshold_global, '{}' AS projection_metadata, '{}' AS cohort_centroids, 0 AS is_current, "
      "x'' AS canonical_bytes, x'' AS ed25519_sig, x'' AS ml_dsa_65_sig, 'k' AS signing_key_id, 'x' AS inserted_at");
  ASSERT_TRUE(bad);
  ASSERT_TRUE(*bad->step());
  auto text_real = sqlite_read_calibration_bundle_row(*bad);
  ASSERT_FALSE(text_real);
  EXPECT_EQ(text_real.error(), "Invalid column type Text at index: 6, name: manifold_threshold_global");
}

}  // namespace
}  // namespace orvim::persist::store::sqlite
