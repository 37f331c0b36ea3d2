// The analytics over the trace corpus on both back ends: the same rows give
// the same counts, audit-chain figures, gaps, divergence, override rates and
// drift on SQLite and on Postgres for every caller scope, and the figures are
// the ones worked out here by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <cmath>

#include "base/json.hpp"
#include "persist/store/postgres/analytics_derived.hpp"
#include "persist/store/postgres/analytics_lens.hpp"
#include "persist/store/postgres/analytics_scoring.hpp"
#include "persist/store/postgres/trace_queries.hpp"
#include "persist/store/sqlite/analytics_derived.hpp"
#include "persist/store/sqlite/analytics_scoring.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/migrations.hpp"
#include "persist/tests/postgres_support.hpp"

namespace orvim::persist::store {
namespace {

namespace pgt = postgres::testing;
namespace an = analytics;

struct Row {
  std::int64_t id;
  const char* trace;
  const char* agent;
  const char* name;
  int minute;  // 2026-03-01T12:MM:00Z
  const char* type;
  const char* payload;
  std::optional<std::int64_t> seq;
  const char* scope = "federation";
  const char* target = nullptr;
  const char* ts = nullptr;  // in place of the whole minute, when set
};

// Domain "d": agent a (renamed A1 -> A2, audit sequence 1 2 3 5 9, one
// overridden trace of three), agent b (two traces, one overridden by the
// number 1), agent s (its own scope only).
const Row kRows[] = {
    {1, "a1", "a", "A1", 1, "DMA_RESULTS", R"({"csdma_plausibility_score":0.5,"idma_k_eff":4})", 1},
    {12, "a1", "a", "A1", 9, "IDMA_RESULT", R"({"idma_k_eff":9})", std::nullopt},
    {2, "a1", "a", "A1", 2, "CONSCIENCE_RESULT", R"({"action_was_overridden":true})", 2},
    {3, "a2", "a", "A2", 3, "DMA_RESULTS", R"({"csdma_plausibility_score":0.25})", 3},
    {4, "a2", "a", "A2", 70, "DMA_RESULTS", R"({"csdma_plausibility_score":1})", 5},
    {5, "a3", "a", "A2", 75, "IDMA_RESULT", R"({"idma_k_eff":2.5})", 9},
    {6, "a3", "a", "A2", 76, "IDMA_RESULT", R"({"idma_k_eff":1.5,"csdma_plausibility_score":"x"})", std::nullopt},
    {7, "b1", "b", "B", 4, "DMA_RESULTS", R"({"csdma_plausibility_score":0.75})", std::nullopt},
    {8, "b1", "b", "B", 5, "CONSCIENCE_RESULT", R"({"action_was_overridden":1})", std::nullopt},
    {9, "b2", "b", "B", 6, "CONSCIENCE_RESULT", R"({"action_was_overridden":false})", std::nullopt},
    {10, "s1", "s", "S", 7, "DMA_RESULTS", R"({"csdma_plausibility_score":0.125})", 1, "self", "s"},
    {11, "s1", "s", "S", 8, "CONSCIENCE_RESULT", R"({"action_was_overridden":true})", 4, "self", "s"},
};

std::string at(int minute) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-03-01T%02d:%02d:00+00:00", 12 + minute / 60, minute % 60);
  return buf;
}

an::TimeWindow window(int from_minute, int to_minute) {
  return {*parse_rfc3339(at(from_minute)), *parse_rfc3339(at(to_minute))};
}

federation::CallerScope scope_of(const char* identity) {
  federation::CallerScope s;
  if (identity == nullptr) return s;
  s.authenticated = true;
  s.occurrence_key_id = s.identity_key_id = identity;
  return s;
}

class AnalyticsContract : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = pgt::server_dsn();
    if (!server) GTEST_SKIP() << pgt::kNoServer;
    auto c = sqlite::Connection::open(":memory:");
    ASSERT_TRUE(c);
    ASSERT_TRUE(sqlite::run_sqlite_migrations("sqlite", *c));
    ASSERT_TRUE(c->execute_batch("PRAGMA foreign_keys = ON"));  // as the engine opens its store
    lite_ = std::make_unique<sqlite::GuardedConnection>(std::move(*c));
    db_ = std::make_unique<pgt::ScratchDatabase>(*server);
    auto opened = postgres::open_postgres_store(db_->dsn());
    ASSERT_TRUE(opened) << opened.error().message;
    pg_ = opened->backend;
    for (const auto& r : kRows) insert(r);
  }

  // One event on both back ends.
  void insert(const Row& r) {
    const std::string cols =
        "(event_id, trace_id, thought_id, event_type, attempt_index, ts, agent_name, agent_id_hash, trace_level, "
        "payload, signature, signing_key_id, signature_verified, schema_version, pii_scrubbed, deployment_domain, "
        "audit_sequence_number, audit_signature, audit_entry_hash, cohort_scope, cohort_target_id)";
    auto l = lite_->lock();
    auto client = pg_->pool().get();
    ASSERT_TRUE(client);
    const std::optional<std::string> sig = r.seq ? std::optional<std::string>("sig") : std::nullopt;
    const std::optional<std::string> hash = r.seq && *r.seq != 5 ? std::optional<std::string>("h") : std::nullopt;
    const std::optional<std::string> target = r.target ? std::optional<std::string>(r.target) : std::nullopt;
    const std::string ts = r.ts ? std::string(r.ts) : at(r.minute);
    ASSERT_TRUE(l->execute("INSERT INTO trace_events " + cols +
                               " VALUES (?1, ?2, 'th', ?3, 0, ?4, ?5, ?6, 'generic', ?7, 's', 'k', 1, '2.7.0', 0, "
                               "'d', ?8, ?9, ?10, ?11, ?12)",
                           r.id, std::string(r.trace), std::string(r.type), ts, std::string(r.name),
                           std::string(r.agent), std::string(r.payload), r.seq, sig, hash, std::string(r.scope),
                           target));
    using P = postgres::PgParam;
    auto ins = (*client)->exec(
        "INSERT INTO rododazaz.trace_events " + cols +
            " VALUES ($1, $2, 'th', $3, 0, $4, $5, $6, 'generic', $7, 's', 'k', TRUE, '2.7.0', FALSE, 'd', $8, $9, "
            "$10, $11, $12)",
        {P::i64(r.id), P::text(r.trace), P::text(r.type), P::text(ts), P::text(r.name), P::text(r.agent),
         P::text(r.payload), r.seq ? P::i64(*r.seq) : P::null(), P::opt_text(sig), P::opt_text(hash),
         P::text(r.scope), P::opt_text(target)});
    ASSERT_TRUE(ins) << ins.error().message;
  }

  // Both back ends answer, alike; the shared text is returned.
  template <class A, class B>
  std::string same(const std::string& what, A lite, B pg) {
    auto a = lite(*lite_);
    auto b = pg(*pg_);
    EXPECT_TRUE(a) << what << ": " << (a ? "" : a.error().message);
    EXPECT_TRUE(b) << what << ": " << (b ? "" : b.error().message);
    if (!a || !b) return "";
    const std::string ta = text(*a);
    EXPECT_EQ(ta, text(*b)) << what;
    return ta;
  }
  static std::string text(std::int64_t n) { return std::to_string(n); }
  template <class T>
  static std::string text(const T& v) {
    return json::to_compact_string(an::to_value(v));
  }
  template <class T>
  static std::string text(const std::vector<T>& rows) {
    return an::to_array_text(rows);
  }

  std::unique_ptr<sqlite::GuardedConnection> lite_;
  std::unique_ptr<pgt::ScratchDatabase> db_;
  std::shared_ptr<postgres::PostgresBackend> pg_;
};

TEST_F(AnalyticsContract, EveryAnalyticAgreesForEveryCallerWithTheHandFigures) {
  const std::pair<const char*, federation::CallerScope> scopes[] = {
      {"unauthenticated", scope_of(nullptr)}, {"agent s", scope_of("s")}, {"stranger", scope_of("z")}};
  an::TraceFilter all;
  an::TraceFilter agent_a;
  agent_a.agent_id_hash = "a";
  an::TraceFilter first_hour;
  first_hour.time_window = window(0, 60);
  const an::TraceFilter filters[] = {all, agent_a, first_hour};
  const auto day = window(0, 600);
  std::map<std::string, std::string> unauth;
  for (const auto& [who, scope] : scopes) {
    const std::string w = who;
    for (std::size_t i = 0; i < std::size(filters); ++i) {
      const auto& f = filters[i];
      const std::string tag = w + " filter " + std::to_string(i);
      for (auto kind : {sqlite::CountKind::Traces, sqlite::CountKind::Overrides, sqlite::CountKind::IdentityChanges}) {
        const std::string got = same(
            tag + " count " + std::to_string(static_cast<int>(kind)),
            [&](auto& c) { return sqlite::count(c, kind, f, scope); },
            [&](auto& b) { return postgres::pg_count(b, kind, f, scope); });
        unauth[tag + " count " + std::to_string(static_cast<int>(kind))] = got;
      }
      const std::string audit = same(
          tag + " audit", [&](auto& c) { return sqlite::aggregate_audit_chain(c, f, scope); },
          [&](auto& b) { return postgres::pg_aggregate_audit_chain(b, f, scope); });
      if (w == "unauthenticated") unauth[tag + " audit"] = audit;
    }
    unauth[w + " gaps"] = same(
        w + " gaps", [&](auto& c) { return sqlite::hash_chain_gaps(c, "a", day, scope); },
        [&](auto& b) { return postgres::pg_hash_chain_gaps(b, "a", day, scope); });
    for (auto metric : {an::DeviationMetric::CsdmaPlausibility, an::DeviationMetric::IdmaKEff,
                        an::DeviationMetric::ConscienceOverrideRate}) {
      // Postgres takes the mean and deviation in SQL, SQLite in code: the
      // z-scores agree to rounding, everything else exactly.
      auto a = sqlite::cross_agent_divergence(*lite_, scope, "d", day, metric);
      auto b = postgres::pg_cross_agent_divergence(*pg_, scope, "d", day, metric);
      ASSERT_TRUE(a && b) << w << " divergence";
      ASSERT_EQ(a->size(), b->size()) << w << " divergence";
      for (std::size_t i = 0; i < a->size(); ++i) {
        EXPECT_NEAR((*a)[i].z_score, (*b)[i].z_score, 1e-12) << w << " divergence";
        (*b)[i].z_score = (*a)[i].z_score;
      }
      EXPECT_EQ(text(*a), text(*b)) << w << " divergence";
      unauth[w + " divergence " + std::to_string(static_cast<int>(metric))] = text(*a);
    }
    unauth[w + " rates"] = same(
        w + " rates", [&](auto& c) { return sqlite::conscience_override_rates(c, scope, "d", day); },
        [&](auto& b) { return postgres::pg_conscience_override_rates(b, scope, "d", day); });
    unauth[w + " drift"] = same(
        w + " drift",
        [&](auto& c) { return sqlite::temporal_drift(c, scope, "a", window(0, 60), window(60, 120)); },
        [&](auto& b) { return postgres::pg_temporal_drift(b, scope, "a", window(0, 60), window(60, 120)); });
  }
  // Unauthenticated: traces a1 a2 a3 b1 b2; overridden a1 (true) and b1 (1);
  // a is A1 and A2, b is B: three names.
  EXPECT_EQ(unauth["unauthenticated filter 0 count 0"], "5");
  EXPECT_EQ(unauth["unauthenticated filter 0 count 1"], "2");
  EXPECT_EQ(unauth["unauthenticated filter 0 count 2"], "2");
  EXPECT_EQ(unauth["unauthenticated filter 1 count 2"], "1");
  // Agent a: sequences 1 2 3 5 9 (five), signed alike, 5 unhashed; gaps 3->5, 5->9.
  EXPECT_EQ(unauth["unauthenticated filter 1 audit"],
            R"({"audit_total":5,"audit_signed":5,"audit_hashed":4,"gap_count":2})");
  auto gaps = json::parse(unauth["unauthenticated gaps"]);
  ASSERT_EQ(gaps->as_array().size(), 2u);
  EXPECT_EQ(gaps->as_array()[1].find("gap_start_seq")->number_text(), "5");
  // The self-scoped agent s shows up only for itself (its 1 -> 4 is not a's).
  EXPECT_NE(unauth["agent s filter 0 count 0"], unauth["stranger filter 0 count 0"]);
  // Override rates: a 1/3, b 1/2; pooled 2/5.
  auto rates = json::parse(unauth["unauthenticated rates"]);
  ASSERT_EQ(rates->as_array().size(), 2u);
  EXPECT_EQ(rates->as_array()[0].find("agent_id_hash")->as_string(), "b");
  EXPECT_EQ(*rates->as_array()[0].find("domain_avg_rate")->to_double(), 0.4);
  // Drift of a: csdma 0.5, 0.25 then 1 (shift 0.625); k_eff of IDMA_RESULT
  // events only, 9 then 2.5, 1.5 (the text "x" is no number: left out).
  auto drift = json::parse(unauth["unauthenticated drift"]);
  ASSERT_EQ(drift->as_array().size(), 2u);
  EXPECT_EQ(*drift->as_array()[0].find("mean_shift")->to_double(), 0.625);
  EXPECT_EQ(*drift->as_array()[1].find("mean_shift")->to_double(), -7.0);
}

// The sweep's lists without their evaluation times.
std::string without_times(const sqlite::ScoringList& list) {
  auto copy = list;
  for (auto& a : copy) a.evaluated_at_unix_ms = 0;
  return an::to_array_text(copy);
}

TEST_F(AnalyticsContract, ScoringSweepAgreesOnTheRawAndTheFleetPath) {
  cache::ResultCache lite_cache;
  const sqlite::ScoringContext ctx{std::shared_ptr<sqlite::GuardedConnection>(lite_.get(), [](auto*) {}), &lite_cache,
                                   std::chrono::seconds(30)};
  const auto day = window(0, 600);
  struct Case {
    const char* name;
    std::vector<std::string> agents;
    std::optional<an::TimeWindow> baseline;
    federation::CallerScope scope;
    an::TimeWindow window;
  };
  const Case cases[] = {
      {"fleet (rollup figures)", {"a", "b", "nobody", "a"}, std::nullopt, scope_of(nullptr), day},
      // Windows apart: the back ends agree on drift only there (below).
      {"one agent with a baseline", {"a"}, window(0, 60), scope_of(nullptr), window(60, 600)},
      {"authenticated raw path", {"a", "s"}, std::nullopt, scope_of("s"), day},
      {"empty", {}, std::nullopt, scope_of(nullptr), day},
  };
  for (const auto& c : cases) {
    sqlite::ScoringList computed;
    for (int pass = 0; pass < 2; ++pass) {
      auto a = sqlite::aggregate_scoring_factors_batch(ctx, c.agents, c.window, c.baseline, c.scope);
      auto b = postgres::pg_aggregate_scoring_factors_batch(*pg_, std::chrono::seconds(30), c.agents, c.window,
                                                            c.baseline, c.scope);
      ASSERT_TRUE(a && b) << c.name;
      EXPECT_EQ(without_times(*a), without_times(*b)) << c.name << " pass " << pass;
      for (const auto& agg : *b) EXPECT_EQ(agg.cache_hit, pass == 1) << c.name;
      if (pass == 0) {
        computed = *b;
        continue;
      }
      // From the cache each agent comes once, with the figures computed at
      // its first place (the fleet path gives a repeated agent zeros).
      for (const auto& agg : *b) {
        const auto first = std::find_if(computed.begin(), computed.end(),
                                        [&](const auto& x) { return x.agent_id_hash == agg.agent_id_hash; });
        ASSERT_NE(first, computed.end()) << c.name;
        EXPECT_EQ(agg.trace_count, first->trace_count) << c.name << " " << agg.agent_id_hash;
      }
    }
  }
  // Overlapping windows: SQLite puts an event of both windows in the
  // baseline only, Postgres' aggregate counts it in both. a's plausibility
  // is 0.5 and 0.25 in the first hour, 1 at 13:10. SQLite: baseline {0.5,
  // 0.25}, comparison {1}: z = 0.625 / sqrt(0.03125 / 2) = 5. Postgres:
  // comparison {0.5, 0.25, 1}: z = (7/12 - 3/8) / sqrt(0.03125 / 2 + (7/48) / 3).
  auto lite_overlap = sqlite::aggregate_scoring_factors_batch(ctx, {"a"}, day, window(0, 60), scope_of(nullptr));
  auto pg_overlap = postgres::pg_aggregate_scoring_factors_batch(*pg_, std::chrono::seconds(30), {"a"}, day,
                                                                 window(0, 60), scope_of(nullptr));
  ASSERT_TRUE(lite_overlap && pg_overlap);
  EXPECT_DOUBLE_EQ(*lite_overlap->front().drift_z_score, 5.0);
  EXPECT_DOUBLE_EQ(*pg_overlap->front().drift_z_score,
                   (7.0 / 12 - 3.0 / 8) / std::sqrt(0.03125 / 2 + (7.0 / 48) / 3));
  // Hand figures. The fleet path counts traces per hour, as the rollup does:
  // a2 has events at 12:03 and 13:10, so a has 4 (a1, a2 twice, a3) there,
  // one overridden; b has 2. The raw path counts a's three traces, one name
  // change (A1 -> A2) and the two sequence gaps (3 -> 5 -> 9).
  auto fleet = postgres::pg_aggregate_scoring_factors_batch(*pg_, std::chrono::seconds(30), {"a", "b"}, day,
                                                            std::nullopt, scope_of(nullptr));
  ASSERT_TRUE(fleet);
  EXPECT_EQ((*fleet)[0].trace_count, 4);
  EXPECT_EQ((*fleet)[0].conscience_overrides, 1);
  EXPECT_EQ((*fleet)[1].trace_count, 2);
  auto one = postgres::pg_aggregate_scoring_factors_batch(*pg_, std::chrono::seconds(30), {"a"}, window(0, 120),
                                                          std::nullopt, scope_of(nullptr));
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[0].trace_count, 3);
  EXPECT_EQ((*one)[0].identity_changes, 1);
  EXPECT_EQ((*one)[0].audit_chain_gaps, 2);
}

// The rollup rows of both back ends, one text per row: hour, agent, scope,
// then the trace counts (all, overridden, sequenced, signed, conscience
// failed, fragile).
constexpr const char* kRollupColumns =
    " || ' ' || agent_id_hash || ' ' || cohort_scope || ' ' || trace_count || ' ' || override_trace_count || ' ' || "
    "audit_seq_trace_count || ' ' || audit_sig_trace_count || ' ' || conscience_fail_trace_count || ' ' || "
    "fragility_trace_count AS r";

std::vector<std::string> pg_rollup(postgres::PostgresBackend& pg) {
  auto client = pg.pool().get();
  EXPECT_TRUE(client);
  auto r = (*client)->exec("SELECT to_char(bucket_start AT TIME ZONE 'UTC', 'HH24')" + std::string(kRollupColumns) +
                           " FROM rododazaz.trace_events_factor_rollup_1h ORDER BY 1");
  EXPECT_TRUE(r) << r.error().message;
  std::vector<std::string> out;
  for (int i = 0; r && i < r->rows(); ++i) out.push_back(*r->row(i).text("r"));
  return out;
}

std::vector<std::string> lite_rollup(sqlite::GuardedConnection& lite) {
  auto c = lite.lock();
  auto s = c->prepare("SELECT substr(bucket_start, 12, 2)" + std::string(kRollupColumns) +
                      " FROM trace_events_factor_rollup_1h ORDER BY 1");
  EXPECT_TRUE(s);
  std::vector<std::string> out;
  while (s) {
    auto row = s->step();
    if (!row || !*row) break;
    out.emplace_back(s->column_text(0));
  }
  return out;
}

std::string pg_one(postgres::PostgresBackend& pg, const std::string& sql) {
  auto client = pg.pool().get();
  EXPECT_TRUE(client);
  auto r = (*client)->exec(sql);
  EXPECT_TRUE(r) << sql << ": " << r.error().message;
  if (!r || r->rows() == 0) return "<none>";
  auto v = r->row(0).opt_text("v");
  return v && *v ? **v : "<null>";
}

// The factor rollup: the first refresh fills it from the whole table, later
// ones fold only the tail from the hour before the watermark's hour (and the
// hours of late events), a refresh that finds the lock held changes nothing,
// and the fleet sweep reads the table (the raw path once the table is gone).
TEST_F(AnalyticsContract, FactorRollupFillsThenFoldsOnlyTheNewTail) {
  const auto lite = std::shared_ptr<sqlite::GuardedConnection>(lite_.get(), [](auto*) {});
  auto refresh = [&] {
    auto a = sqlite::refresh_factor_rollup(lite);
    auto b = postgres::pg_refresh_factor_rollup(*pg_);
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_TRUE(b) << b.error().message;
  };
  const std::string watermark =
      "SELECT to_char(last_refreshed_ts AT TIME ZONE 'UTC', 'HH24:MI') AS v FROM "
      "rododazaz.trace_events_factor_rollup_meta";
  EXPECT_EQ(pg_one(*pg_, watermark), "<null>");
  EXPECT_TRUE(pg_rollup(*pg_).empty());

  // First refresh: every event but s's own-scope ones. a2 spans 12:03 and
  // 13:10, so it counts in both hours; b1's override is the number 1.
  refresh();
  const std::vector<std::string> first = {"12 a federation 2 1 2 2 0 0", "12 b federation 2 1 0 0 0 0",
                                          "13 a federation 2 0 2 2 0 0"};
  EXPECT_EQ(pg_rollup(*pg_), first);
  EXPECT_EQ(lite_rollup(*lite_), first);
  EXPECT_EQ(pg_one(*pg_, watermark), "13:16");
  // Postgres sums the measures per event, JSON numbers only: a's 13:00 hour
  // has plausibility 1 (the text "x" is none) and k_eff 2.5 + 1.5.
  EXPECT_EQ(pg_one(*pg_, "SELECT csdma_sum || ' ' || csdma_n || ' ' || k_eff_sum || ' ' || k_eff_n AS v FROM "
                         "rododazaz.trace_events_factor_rollup_1h WHERE bucket_start = '2026-03-01T13:00:00Z'"),
            "1 1 4 2");

  // A tail at 15:05: a failed conscience check with a fragility flag, a
  // community event (folded, not read by the sweep) and a self one (never).
  insert({13, "c1", "c", "C", 185, "CONSCIENCE_RESULT", R"({"conscience_passed":false,"idma_fragility_flag":true})",
          20});
  insert({14, "c2", "c", "C", 186, "DMA_RESULTS", "{}", std::nullopt, "community"});
  insert({15, "c3", "c", "C", 187, "DMA_RESULTS", "{}", std::nullopt, "self", "c"});
  refresh();
  EXPECT_EQ(pg_one(*pg_, watermark), "15:07");
  // Mark a's 12:00 row: the next lower bound is 14:00, so a refresh that
  // re-folded it would put its count back.
  ASSERT_TRUE(lite_->lock()->execute_batch(
      "UPDATE trace_events_factor_rollup_1h SET trace_count = 99 WHERE agent_id_hash = 'a' AND bucket_start LIKE "
      "'%T12:%'"));
  EXPECT_EQ(pg_one(*pg_, "UPDATE rododazaz.trace_events_factor_rollup_1h SET trace_count = 99 WHERE agent_id_hash "
                         "= 'a' AND bucket_start = '2026-03-01T12:00:00Z' RETURNING 'ok' AS v"),
            "ok");
  insert({16, "c4", "c", "C", 200, "DMA_RESULTS", "{}", 21});

  // Another session holds the lock: this refresh neither waits nor folds.
  auto other = postgres::PgConnection::connect(db_->dsn());
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec_script("BEGIN"));
  ASSERT_TRUE(other->exec("SELECT pg_advisory_xact_lock($1)", {postgres::PgParam::i64(postgres::kFactorRollupLockId)}));
  auto skipped = postgres::pg_refresh_factor_rollup(*pg_);
  ASSERT_TRUE(skipped) << skipped.error().message;
  EXPECT_EQ(pg_one(*pg_, watermark), "15:07");
  ASSERT_TRUE(other->exec_script("ROLLBACK"));

  refresh();
  const std::vector<std::string> tail = {"12 a federation 99 1 2 2 0 0", "12 b federation 2 1 0 0 0 0",
                                         "13 a federation 2 0 2 2 0 0", "15 c community 1 0 0 0 0 0",
                                         "15 c federation 2 0 2 2 1 1"};
  EXPECT_EQ(pg_rollup(*pg_), tail);
  EXPECT_EQ(lite_rollup(*lite_), tail);
  EXPECT_EQ(pg_one(*pg_, watermark), "15:20");

  // The fleet sweep reads the table (a's marked 99 + 2), alike on both.
  cache::ResultCache lite_cache;
  const sqlite::ScoringContext ctx{lite, &lite_cache, std::chrono::seconds(30)};
  auto sweep = [&](const an::TimeWindow& w) {
    return postgres::pg_aggregate_scoring_factors_batch(*pg_, std::chrono::seconds(30), {"a", "c", "c"}, w,
                                                        std::nullopt, scope_of(nullptr));
  };
  auto lite_read = sqlite::aggregate_scoring_factors_batch(ctx, {"a", "c", "c"}, window(0, 600), std::nullopt,
                                                           scope_of(nullptr));
  auto pg_read = sweep(window(0, 600));
  ASSERT_TRUE(lite_read && pg_read);
  EXPECT_EQ(without_times(*lite_read), without_times(*pg_read));
  EXPECT_EQ((*pg_read)[0].trace_count, 101);
  EXPECT_EQ((*pg_read)[1].trace_count, 2);
  EXPECT_EQ((*pg_read)[1].audit_chain_total, 2);
  EXPECT_EQ((*pg_read)[2].trace_count, 0);  // the repeated agent

  // A late event, older than the lower bound, still reaches its hour: a's
  // 12:00 row is re-folded from its events (a1, a2 and the new a4).
  insert({17, "a4", "a", "A2", 30, "DMA_RESULTS", "{}", std::nullopt});
  auto lite_late = sqlite::aggregate_scoring_factors_batch(ctx, {"a", "c"}, window(0, 600), std::nullopt,
                                                           scope_of(nullptr));
  auto pg_late = postgres::pg_aggregate_scoring_factors_batch(*pg_, std::chrono::seconds(30), {"a", "c"},
                                                              window(0, 600), std::nullopt, scope_of(nullptr));
  ASSERT_TRUE(lite_late && pg_late);
  EXPECT_EQ(without_times(*lite_late), without_times(*pg_late));
  EXPECT_EQ((*pg_late)[0].trace_count, 5);
  EXPECT_EQ(pg_rollup(*pg_).front(), "12 a federation 3 1 2 2 0 0");

  // The table dropped by hand: every agent on the raw path (a's four traces
  // once each, and its name change).
  {
    auto client = pg_->pool().get();
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->exec_script("DROP TABLE rododazaz.trace_events_factor_rollup_1h"));
  }
  auto raw = sweep(window(0, 601));
  ASSERT_TRUE(raw) << raw.error().message;
  EXPECT_EQ((*raw)[0].trace_count, 4);
  EXPECT_EQ((*raw)[0].identity_changes, 1);
}

// A recovery's latency on Postgres is the server's difference of the two
// instants, to the microsecond; SQLite cuts its text times to whole
// milliseconds (0.999 here).
TEST_F(AnalyticsContract, PostgresRecoveryLatencyKeepsMicroseconds) {
  auto client = pg_->pool().get();
  ASSERT_TRUE(client);
  auto ins = (*client)->exec(
      "INSERT INTO rododazaz.trace_events (event_id, trace_id, thought_id, event_type, attempt_index, ts, agent_name, "
      "agent_id_hash, trace_level, payload, signature, signing_key_id, signature_verified, schema_version, "
      "pii_scrubbed, deployment_domain, cohort_scope) VALUES "
      "(101, 'r1', 'th', 'CONSCIENCE_RESULT', 0, '2026-03-01T12:20:00.0009Z', 'R', 'r', 'generic', "
      "'{\"action_was_overridden\":true}', 's', 'k', TRUE, '2.7.0', FALSE, 'd', 'federation'), "
      "(102, 'r2', 'th', 'CONSCIENCE_RESULT', 0, '2026-03-01T12:20:01.0001Z', 'R', 'r', 'generic', "
      "'{\"coherence_passed\":true}', 's', 'k', TRUE, '2.7.0', FALSE, 'd', 'federation')",
      {});
  ASSERT_TRUE(ins) << ins.error().message;
  auto got = postgres::pg_aggregate_scoring_factors_batch(*pg_, std::chrono::seconds(30), {"r"}, window(0, 120),
                                                          std::nullopt, scope_of("r"));
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->front().recovery_events.size(), 1U);
  EXPECT_NEAR(got->front().recovery_events[0].recovery_latency_seconds, 0.9992, 1e-9);
}

// A trace's start is taken to whole seconds before it is bucketed: the
// nearest second on Postgres, truncated on SQLite. A one-hour window has
// 150-second buckets; a start 0.4 s before the 12:02:30 edge is nearer that
// second, so Postgres counts the trace in the bucket that starts there.
TEST_F(AnalyticsContract, DecayBucketOfAStartJustBelowAnEdge) {
  cache::ResultCache lite_cache;
  const sqlite::ScoringContext ctx{std::shared_ptr<sqlite::GuardedConnection>(lite_.get(), [](auto*) {}), &lite_cache,
                                   std::chrono::seconds(30)};
  struct Case {
    const char* agent;
    const char* ts;
    const char* pg_bucket;
    const char* lite_bucket;
  };
  const Case cases[] = {
      {"e1", "2026-03-01T12:02:29.6+00:00", "2026-03-01T12:02:30Z", "2026-03-01T12:00:00Z"},
      {"e2", "2026-03-01T12:02:29.4+00:00", "2026-03-01T12:00:00Z", "2026-03-01T12:00:00Z"},
      {"e3", "2026-03-01T12:02:30+00:00", "2026-03-01T12:02:30Z", "2026-03-01T12:02:30Z"},
  };
  std::int64_t id = 200;
  for (const auto& c : cases) {
    insert(Row{id++, c.agent, c.agent, "E", 0, "CONSCIENCE_RESULT", R"({"coherence_passed":true})", std::nullopt,
               "federation", nullptr, c.ts});
    auto lite = sqlite::aggregate_scoring_factors_batch(ctx, {c.agent}, window(0, 60), std::nullopt,
                                                        scope_of(nullptr));
    auto pg = postgres::pg_aggregate_scoring_factors_batch(*pg_, std::chrono::seconds(30), {c.agent}, window(0, 60),
                                                           std::nullopt, scope_of(nullptr));
    ASSERT_TRUE(lite && pg) << c.ts;
    const auto& lp = lite->front().coherence_decay_series;
    const auto& pp = pg->front().coherence_decay_series;
    ASSERT_EQ(lp.size(), 1U) << c.ts;
    ASSERT_EQ(pp.size(), 1U) << c.ts;
    EXPECT_EQ(lp[0].at, *parse_rfc3339(c.lite_bucket)) << c.ts;
    EXPECT_EQ(pp[0].at, *parse_rfc3339(c.pg_bucket)) << c.ts;
    EXPECT_EQ(pp[0].coherence_passed_count, 1) << c.ts;
  }
}

// Sweeps that use the pool more than once (a baseline window's drift query;
// the fleet path's probe, refresh and read) run side by side, more of them
// than the pool has sessions: every one finishes, none waits for a session
// that another sweep holds.
TEST_F(AnalyticsContract, MoreConcurrentSweepsThanPoolSessionsAllFinish) {
  auto opened = postgres::open_postgres_store(db_->dsn(), postgres::PoolOptions{2, std::chrono::milliseconds(3000)});
  ASSERT_TRUE(opened) << opened.error().message;
  postgres::PostgresBackend& pg = *opened->backend;
  constexpr int kSweeps = 6;
  std::atomic<int> ready{0};
  std::vector<std::string> failures(kSweeps);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSweeps; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kSweeps) std::this_thread::yield();
      // A window of its own: no sweep is answered from another's cache entry.
      const bool fleet = i % 2 == 0;
      const std::vector<std::string> agents = fleet ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"a"};
      const auto baseline = fleet ? std::nullopt : std::optional<an::TimeWindow>(window(0, 60));
      auto got = postgres::pg_aggregate_scoring_factors_batch(pg, std::chrono::seconds(30), agents, window(0, 600 + i),
                                                              baseline, scope_of(nullptr));
      if (!got) failures[i] = got.error().message;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kSweeps; ++i) EXPECT_EQ(failures[i], "") << "sweep " << i;
}

an::DetectionEvent detection(std::uint8_t n, const char* trace, std::uint8_t content) {
  an::DetectionEvent e;
  e.detection_id = *an::parse_uuid("00000000-0000-4000-8000-0000000000" + std::string(n < 16 ? "0" : "") +
                                   [&] { char b[3]; std::snprintf(b, sizeof b, "%x", n); return std::string(b); }());
  e.trace_id = trace;
  e.body_sha256.assign(32, n);
  e.detector = n % 2 ? "odd" : "even";
  e.severity = an::DetectionSeverity::Warning;
  e.cohort_cell = *json::parse(R"({"cell":[1,2]})");
  e.conformity_payload = *json::parse(R"({"score":0.5})");
  e.tessaly_version = "1.0";
  e.ratchet_calibration_version = 3;
  e.canonical_bytes.assign(40, content);
  e.ed25519_sig.assign(64, 1);
  e.ml_dsa_65_sig.assign(3309, 2);
  e.signing_key_id = "k";
  e.ts = *parse_rfc3339(at(n));
  return e;
}

an::CalibrationBundle bundle(std::int32_t version, bool current, std::uint8_t content) {
  an::CalibrationBundle b;
  b.ratchet_calibration_version = version;
  b.projection_version = "p1";
  b.calibrated_at = *parse_rfc3339(at(version));
  b.calibration_corpus_sha256 = "ab";
  b.calibration_corpus_n = 10;
  b.sample_size_gate = 5;
  b.manifold_threshold_global.value = 0.1f;
  b.projection_metadata = *json::parse(R"({"m":1})");
  b.cohort_centroids = *json::parse("[]");
  b.is_current = current;
  b.canonical_bytes.assign(20, content);
  b.ed25519_sig.assign(64, 1);
  b.ml_dsa_65_sig.assign(3309, 2);
  b.signing_key_id = "k";
  b.inserted_at = *parse_rfc3339(at(version + 1));
  return b;
}

TEST_F(AnalyticsContract, DerivedRecordsAreWrittenOnceAndReadAlike) {
  auto put_both = [&](const an::DetectionEvent& e) {
    auto a = sqlite::put_detection_event(*lite_, e);
    auto b = postgres::pg_put_detection_event(*pg_, e);
    EXPECT_EQ(a.has_value(), b.has_value());
    if (!a && !b) {
      EXPECT_EQ(a.error().code(), b.error().code());
      // Back-end failures name each store's own step; the rest read alike.
      if (a.error().kind != an::DerivedErrorKind::Backend) {
        EXPECT_EQ(a.error().display(), b.error().display());
      }
      return std::string(a.error().code());
    }
    return std::string("ok");
  };
  EXPECT_EQ(put_both(detection(1, "a1", 7)), "ok");
  EXPECT_EQ(put_both(detection(1, "a1", 7)), "ok");  // the same content again
  EXPECT_EQ(put_both(detection(1, "a1", 8)), "derived_conflict");
  EXPECT_EQ(put_both(detection(2, "b1", 7)), "ok");
  EXPECT_EQ(put_both(detection(3, "a2", 7)), "ok");
  auto short_hash = detection(4, "a1", 7);
  short_hash.body_sha256.pop_back();
  EXPECT_EQ(put_both(short_hash), "derived_invalid_argument");

  auto listed = [&](const args::EventFilterJson& f) {
    auto a = sqlite::get_detection_events(*lite_, f);
    auto b = postgres::pg_get_detection_events(*pg_, f);
    EXPECT_TRUE(a && b);
    if (!a || !b) return std::string();
    EXPECT_EQ(an::to_array_text(*a), an::to_array_text(*b));
    std::string ids;
    for (const auto& e : *a) ids += e.trace_id + " ";
    return ids;
  };
  EXPECT_EQ(listed({}), "a2 b1 a1 ");  // newest first
  EXPECT_EQ(listed({std::string("a1"), std::nullopt, std::nullopt}), "a1 ");
  EXPECT_EQ(listed({std::nullopt, std::string("odd"), std::nullopt}), "a2 a1 ");
  EXPECT_EQ(listed({std::nullopt, std::nullopt, *parse_rfc3339(at(2))}), "a2 b1 ");

  // Erasing agent a tombstones its two events on both; they leave the
  // listing, and a repeat of a tombstoned id stays refused.
  auto ea = sqlite::delete_traces_for_agent_id_hash(*lite_, "a");
  auto eb = postgres::pg_delete_traces_for_agent_id_hash(*pg_, "a");
  ASSERT_TRUE(ea && eb);
  EXPECT_EQ(ea->detection_events_tombstoned, 2u);
  EXPECT_EQ(eb->detection_events_tombstoned, 2u);
  EXPECT_EQ(listed({}), "b1 ");
  EXPECT_EQ(put_both(detection(1, "a1", 7)), "derived_backend");
  EXPECT_EQ(sqlite::put_detection_event(*lite_, detection(1, "a1", 7)).error().message,
            "detection conflict check: stored canonical_bytes is NULL (erased)");
  EXPECT_EQ(postgres::pg_put_detection_event(*pg_, detection(1, "a1", 7)).error().message,
            "conflict check: stored canonical_bytes is NULL (erased)");

  // Calibration bundles: one current at a time; a conflicting repeat leaves
  // the mark where it was.
  for (const auto& b : {bundle(1, true, 1), bundle(2, true, 2), bundle(3, false, 3)}) {
    ASSERT_TRUE(sqlite::put_calibration_bundle(*lite_, b));
    ASSERT_TRUE(postgres::pg_put_calibration_bundle(*pg_, b));
  }
  auto clash_a = sqlite::put_calibration_bundle(*lite_, bundle(1, true, 9));
  auto clash_b = postgres::pg_put_calibration_bundle(*pg_, bundle(1, true, 9));
  ASSERT_FALSE(clash_a);
  ASSERT_FALSE(clash_b);
  EXPECT_EQ(clash_a.error().display(), clash_b.error().display());
  auto current_a = sqlite::get_current_calibration_bundle(*lite_);
  auto current_b = postgres::pg_get_current_calibration_bundle(*pg_);
  ASSERT_TRUE(current_a && current_b && *current_a && *current_b);
  EXPECT_EQ((*current_b)->ratchet_calibration_version, 2);
  EXPECT_EQ(json::to_compact_string(an::to_value(**current_a)), json::to_compact_string(an::to_value(**current_b)));
  for (std::int32_t v : {1, 3, 4}) {
    auto a = sqlite::get_calibration_bundle_by_version(*lite_, v);
    auto b = postgres::pg_get_calibration_bundle_by_version(*pg_, v);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->has_value(), b->has_value());
    if (*a) {
      EXPECT_EQ(json::to_compact_string(an::to_value(**a)), json::to_compact_string(an::to_value(**b)));
    }
  }

  // Edge events name a registered key; an unknown one is refused on both.
  an::EdgeDetectionEvent edge;
  edge.detection_id = "e1";
  edge.tenant_id = "t";
  edge.detector_kind = "k";
  edge.subject_key_id = "nobody";
  edge.observed_at = *parse_rfc3339(at(1));
  edge.evidence = json::Value::object();
  edge.severity = "info";
  edge.signature = "s";
  edge.signing_key_id = "k";
  edge.persist_row_hash = "h";
  // Postgres keeps the id as a UUID and refuses other text, with the
  // parser's reason, before its foreign key is ever consulted; SQLite
  // stores any text (and so reaches its foreign key).
  const std::pair<const char*, const char*> not_uuids[] = {
      {"e1", "invalid length: expected 32, 36, 38 or 45 characters, found 2"},
      {"0af6f1d2-98c1-4e4c-8b9a-3c3d0e2f1a7g", "invalid character at position 35"},
  };
  for (const auto& [id, reason] : not_uuids) {
    edge.detection_id = id;
    auto refused = postgres::pg_put_edge_detection_event(*pg_, edge);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, an::DerivedErrorKind::InvalidArgument);
    EXPECT_EQ(refused.error().message,
              "detection_id must be a UUID (got " + std::string(id) + "): " + std::string(reason));
    EXPECT_EQ(sqlite::put_edge_detection_event(*lite_, edge).error().kind, an::DerivedErrorKind::Backend);
  }
  edge.detection_id = "{0AF6F1D2-98C1-4E4C-8B9A-3C3D0E2F1A77}";
  auto ua = sqlite::put_edge_detection_event(*lite_, edge);
  auto ub = postgres::pg_put_edge_detection_event(*pg_, edge);
  EXPECT_FALSE(ua);
  EXPECT_FALSE(ub);
  EXPECT_TRUE(postgres::pg_get_edge_detection_events(*pg_, {})->empty());
}

// A failing statement of the derived reads and writes on Postgres names
// its step: the table is renamed away for the call.
TEST_F(AnalyticsContract, PostgresDerivedFailuresNameTheirStep) {
  auto rename = [&](const std::string& from, const std::string& to) {
    auto client = pg_->pool().get();
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->exec("ALTER TABLE " + from + " RENAME TO " + to));
  };
  auto message = [](const auto& r) { return r ? std::string("succeeded") : r.error().message; };
  struct Case {
    const char* table;
    std::function<std::string()> call;
    const char* prefix;
  };
  const Case cases[] = {
      {"rododazaz_derived.detection_events", [&] { return message(postgres::pg_get_detection_events(*pg_, {})); },
       "select detection_events: "},
      {"rododazaz.edge_detection_events", [&] { return message(postgres::pg_get_edge_detection_events(*pg_, {})); },
       "select edge_detection_events: "},
      {"rododazaz_derived.calibration_bundles",
       [&] { return message(postgres::pg_get_current_calibration_bundle(*pg_)); }, "select current bundle: "},
      {"rododazaz_derived.calibration_bundles",
       [&] { return message(postgres::pg_get_calibration_bundle_by_version(*pg_, 1)); }, "select bundle by version: "},
      {"rododazaz_derived.calibration_bundles",
       [&] { return message(postgres::pg_put_calibration_bundle(*pg_, bundle(1, false, 1))); },
       "insert calibration_bundles: "},
  };
  const auto day = window(0, 600);
  const auto scope = scope_of(nullptr);
  an::TraceFilter agent_a;
  agent_a.agent_id_hash = "a";
  auto lens = [&](auto call) { return std::function<std::string()>([&, call] { return message(call()); }); };
  const Case lens_cases[] = {
      {"rododazaz.trace_events",
       lens([&] { return postgres::pg_count(*pg_, sqlite::CountKind::Traces, agent_a, scope); }), "count_traces: "},
      {"rododazaz.trace_events",
       lens([&] { return postgres::pg_count(*pg_, sqlite::CountKind::Overrides, agent_a, scope); }),
       "count_overrides: "},
      {"rododazaz.trace_events", lens([&] { return postgres::pg_aggregate_audit_chain(*pg_, agent_a, scope); }),
       "aggregate_audit_chain totals: "},
      {"rododazaz.trace_events", lens([&] { return postgres::pg_hash_chain_gaps(*pg_, "a", day, scope); }),
       "hash_chain_gaps: "},
      {"rododazaz.trace_events",
       lens([&] {
         return postgres::pg_cross_agent_divergence(*pg_, scope, "d", day, an::DeviationMetric::IdmaKEff);
       }),
       "cross_agent_divergence: "},
      {"rododazaz.trace_events",
       lens([&] {
         return postgres::pg_cross_agent_divergence(*pg_, scope, "d", day,
                                                    an::DeviationMetric::ConscienceOverrideRate);
       }),
       "cross_agent_divergence override: "},
      {"rododazaz.trace_events", lens([&] { return postgres::pg_conscience_override_rates(*pg_, scope, "d", day); }),
       "conscience_override_rates: "},
      {"rododazaz.trace_events",
       lens([&] { return postgres::pg_temporal_drift(*pg_, scope, "a", window(0, 60), window(60, 120)); }),
       "temporal_drift query: "},
      {"rododazaz.trace_events",
       lens([&] {
         return postgres::pg_aggregate_scoring_factors_batch(*pg_, std::chrono::seconds(30), {"a"}, day,
                                                             std::nullopt, scope);
       }),
       "scoring_ingest_watermark: "},
      {"rododazaz.trace_events_factor_rollup_meta",
       lens([&] {
         return postgres::pg_aggregate_scoring_factors_batch(*pg_, std::chrono::seconds(30), {"a", "b"}, day,
                                                             std::nullopt, scope);
       }),
       "rollup watermark read: "},
  };
  std::vector<const Case*> all;
  for (const auto& c : cases) all.push_back(&c);
  for (const auto& c : lens_cases) all.push_back(&c);
  for (const Case* cp : all) {
    const Case& c = *cp;
    const std::string table = c.table;
    const std::string bare = table.substr(table.find('.') + 1);
    rename(table, "moved_away");
    const std::string got = c.call();
    rename(table.substr(0, table.find('.') + 1) + "moved_away", bare);
    EXPECT_TRUE(got.starts_with(c.prefix)) << table << ": " << got;
  }
}

}  // namespace
}  // namespace orvim::persist::store
