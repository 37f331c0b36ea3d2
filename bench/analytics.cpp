// The scoring analytics over 100,000 stored trace events, each beside the
// equivalent SQL run directly on the same connection in the same run, so the
// pair shows what the analytics add (the read-scope predicate, binding,
// decoding, the statistics and sorting done outside SQL) over the query
// itself.
//
// Corpus: 20 agents in 4 domains over 10 days, 20,000 traces of 5 events
// (DMA_RESULTS, IDMA_RESULT, CONSCIENCE_RESULT, ACTION_RESULT with an audit
// sequence that skips now and then, ROUND_COMPLETE), one in ten traces in
// the "self" scope. Rows are inserted directly, not through ingest: the
// benchmark is about reading them. Reads are unauthenticated.
//
// The scoring benchmarks run without the result cache (every iteration
// computes); the fleet benchmark reads the hourly rollup, refreshed once
// before timing (later refreshes find nothing new).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_files.hpp"
#include "persist/analytics/records.hpp"
#include "persist/analytics/scope.hpp"
#include "persist/store/sqlite/analytics_lens.hpp"
#include "persist/store/sqlite/analytics_scoring.hpp"
#include "persist/store/sqlite/analytics_sql.hpp"
#include "persist/store/sqlite/open.hpp"

namespace {

namespace an = orvim::persist::analytics;
namespace sq = orvim::persist::store::sqlite;
using orvim::UtcTime;

constexpr int kAgents = 20;
constexpr int kTraces = 20000;
constexpr std::int64_t kDay0 = 1740787200;  // 2025-03-01T00:00:00Z

// The value stored in `agent_id_hash`, and the one queries filter on. The `agent_name` column
// holds a different text, "Agent 3" for "agent-3".
std::string agent_name(int i) { return "agent-" + std::to_string(i); }

// Built once, on the first call, and shared by every benchmark here, so none of them may change
// the trace rows. Any failure aborts, since timings over a partial corpus would mean nothing.
std::shared_ptr<sq::GuardedConnection> corpus() {
  static std::shared_ptr<sq::GuardedConnection> conn = [] {
    auto opened = sq::open_sqlite_store(orvim::bench::bench_file("analytics.db").string(), false);
    if (!opened) std::abort();
    auto g = std::make_shared<sq::GuardedConnection>(std::move(opened->connection));
    auto c = g->lock();
    // One transaction around all inserts; in autocommit mode SQLite would commit each of the
    // 100,000 rows on its own.
    if (!c->execute_batch("BEGIN")) std::abort();
    // ?1 appears twice, so `thought_id` repeats the trace id and the later numbers run one behind
    // the column positions: ?2 is `event_type`.
    auto ins = c->prepare(
        "INSERT INTO trace_events (trace_id, thought_id, event_type, ts, agent_name, agent_id_hash, trace_level, "
        "payload, deployment_domain, audit_sequence_number, audit_signature, audit_entry_hash, cohort_scope, "
        "cohort_target_id) VALUES (?1, ?1, ?2, ?3, ?4, ?5, 'generic', ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    if (!ins) std::abort();
    // A fixed seed keeps runs comparable. Every draw below comes from this one engine, so adding
    // or moving a draw changes all the data after it. The engine's sequence is set by the C++
    // standard, the distribution's is not, so another standard library may give other scores.
    std::mt19937_64 rnd(42);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::int64_t> seq(kAgents, 0);
    for (int t = 0; t < kTraces; ++t) {
      const int a = static_cast<int>(rnd() % kAgents);
      const std::string agent = agent_name(a);
      const std::string domain = "dom-" + std::to_string(a % 4);
      // The start falls inside the ten days, but the last event comes 20 seconds later, so a trace
      // begun in the final seconds can have events past the end of `kAll`, which the windowed
      // queries leave out.
      const std::int64_t start = kDay0 + static_cast<std::int64_t>(rnd() % (10 * 86400));
      const bool self = rnd() % 10 == 0;
      // One trace in twenty steps its agent's sequence by 3: after 7 comes 10, and 8 and 9 are
      // missing. Numbers follow the order of generation while start times are random, so sequence
      // order is not time order. "self" traces use up numbers too, so a query limited to the
      // broader scopes sees further gaps where they were.
      seq[static_cast<std::size_t>(a)] += rnd() % 20 == 0 ? 3 : 1;
      const std::string tid = "tr-" + std::to_string(t);
      // Indexed by `k` in step with `types` below; the two arrays must keep the same order.
      const std::string payloads[] = {
          "{\"csdma_plausibility_score\":" + std::to_string(u(rnd)) + ",\"dsdma_domain_alignment\":" +
              std::to_string(u(rnd)) + "}",
          "{\"idma_k_eff\":" + std::to_string(1 + rnd() % 8) + ",\"idma_correlation_risk\":" + std::to_string(u(rnd)) +
              "}",
          std::string("{\"action_was_overridden\":") + (u(rnd) < 0.2 ? "true" : "false") +
              ",\"conscience_passed\":" + (u(rnd) < 0.8 ? "true" : "false") +
              ",\"coherence_passed\":" + (u(rnd) < 0.8 ? "true" : "false") + "}",
          std::string("{\"success\":") + (u(rnd) < 0.9 ? "true" : "false") + "}",
          "{}",
      };
      const char* types[] = {"DMA_RESULTS", "IDMA_RESULT", "CONSCIENCE_RESULT", "ACTION_RESULT", "ROUND_COMPLETE"};
      for (int k = 0; k < 5; ++k) {
        // Only ACTION_RESULT rows carry the audit columns; the other four store NULL there, so a
        // trace has exactly one sequence number.
        const bool action = k == 3;
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        ins->reset();
        // Events of a trace lie 5 seconds apart, from `start` to `start + 20`. A "self" row names
        // its own agent as the cohort target; a "federation" row has none.
        auto b = ins->bind_all(tid, std::string(types[k]), sq::rfc3339_text(UtcTime::from_unix_seconds(start + 5 * k)),
                               "Agent " + std::to_string(a), agent, payloads[k], domain,
                               action ? std::optional<std::int64_t>(seq[static_cast<std::size_t>(a)]) : std::nullopt,
                               action ? std::optional<std::string>("sig") : std::nullopt,
                               action ? std::optional<std::string>("hash") : std::nullopt,
                               std::string(self ? "self" : "federation"),
                               self ? std::optional<std::string>(agent) : std::nullopt);
        if (!b || !ins->execute()) std::abort();
      }
    }
    if (!c->execute_batch("COMMIT")) std::abort();
    return g;
  }();
  return conn;
}

const an::CallerScope kPublic{};
// Windows are half-open, as in the SQL below (`ts >= since AND ts < until`). The two halves share
// the day-5 instant, which belongs to the second alone, so no event counts twice. The later
// constants read the earlier ones and must stay after them.
const an::TimeWindow kAll{UtcTime::from_unix_seconds(kDay0), UtcTime::from_unix_seconds(kDay0 + 10 * 86400)};
const an::TimeWindow kFirstHalf{kAll.since, UtcTime::from_unix_seconds(kDay0 + 5 * 86400)};
const an::TimeWindow kSecondHalf{kFirstHalf.until, kAll.until};

// Runs `sql` with text binds and steps every row.
void run_direct(benchmark::State& state, const std::string& sql, const std::vector<std::string>& binds) {
  // Called ahead of the loop, where timing starts, so building the corpus is never measured.
  auto conn = corpus();
  for (auto _ : state) {
    // The lock and the prepare are inside the timed loop, so each iteration pays for compiling the
    // SQL as well as running it.
    auto c = conn->lock();
    auto s = c->prepare(sql);
    if (!s) {
      state.SkipWithError(s.error().message.c_str());
      return;
    }
    // SQLite numbers parameters from 1: `binds[0]` goes to ?1.
    for (std::size_t i = 0; i < binds.size(); ++i) (void)s->bind_text(static_cast<int>(i + 1), binds[i]);
    std::int64_t rows = 0;
    // SQLite does a query's work as its rows are stepped, so stopping early would leave part of
    // the cost out. Column values are not read.
    for (;;) {
      auto r = s->step();
      if (!r || !*r) break;
      ++rows;
    }
    benchmark::DoNotOptimize(rows);
  }
}

// Times `f` on the shared connection, handed over without taking its lock here. `f` must return a
// result that tests false on failure and then has an `error().message`; a failure ends the
// benchmark with that text.
template <class F>
void run_analytic(benchmark::State& state, F&& f) {
  auto conn = corpus();
  for (auto _ : state) {
    auto r = f(*conn);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

// The scope condition the direct queries write out by hand. Of these four scopes the corpus holds
// only "federation", so about nine traces in ten pass. Each direct query needs it, or it would
// read the "self" rows as well.
const std::string kBroad = "cohort_scope IN ('affiliations','species','biosphere','federation')";
// Bounds are written by the same function as the stored `ts`, because SQL compares them as text
// and that follows time only while both sides have the same shape.
std::string since() { return sq::rfc3339_text(kAll.since); }
std::string until() { return sq::rfc3339_text(kAll.until); }

void BM_CountTraces(benchmark::State& state) {
  run_analytic(state, [](auto& c) { return sq::count(c, sq::CountKind::Traces, an::TraceFilter{}, kPublic); });
}
void BM_CountTracesDirectSql(benchmark::State& state) {
  run_direct(state, "SELECT COUNT(DISTINCT trace_id) FROM trace_events WHERE " + kBroad, {});
}

void BM_CountOverrides(benchmark::State& state) {
  run_analytic(state, [](auto& c) { return sq::count(c, sq::CountKind::Overrides, an::TraceFilter{}, kPublic); });
}
// Groups the events by trace so that an override counts once per trace. Comparisons yield 0 or 1
// and `json_extract` turns JSON true into 1, so MAX is 1 when at least one event matches. Events
// without the key give NULL, but their type test is already 0, and 0 AND NULL is 0.
void BM_CountOverridesDirectSql(benchmark::State& state) {
  run_direct(state,
             "SELECT COUNT(*) FROM (SELECT trace_id FROM trace_events WHERE " + kBroad +
                 " GROUP BY trace_id HAVING MAX(event_type = 'CONSCIENCE_RESULT' AND "
                 "json_extract(payload, '$.action_was_overridden') = 1) = 1)",
             {});
}

void BM_CountIdentityChanges(benchmark::State& state) {
  run_analytic(state,
               [](auto& c) { return sq::count(c, sq::CountKind::IdentityChanges, an::TraceFilter{}, kPublic); });
}
// With two arguments MAX is SQLite's scalar function, here a floor of 0 for when no row matches.
// Twenty names give 19.
void BM_CountIdentityChangesDirectSql(benchmark::State& state) {
  run_direct(state, "SELECT MAX(COUNT(DISTINCT agent_name) - 1, 0) FROM trace_events WHERE " + kBroad, {});
}

void BM_AuditChainOneAgent(benchmark::State& state) {
  an::TraceFilter f;
  f.agent_id_hash = agent_name(3);
  run_analytic(state, [&](auto& c) { return sq::aggregate_audit_chain(c, f, kPublic); });
}
// COUNT of a column skips NULL, so the three counts see only rows with audit data. In the subquery
// LAG is NULL for the first row, which makes `s > p + 1` NULL and drops it: 7, 8, 11 counts one
// gap. ?1 is used twice and bound once.
void BM_AuditChainOneAgentDirectSql(benchmark::State& state) {
  run_direct(state,
             "SELECT COUNT(audit_sequence_number), COUNT(audit_signature), COUNT(audit_entry_hash), "
             "(SELECT COUNT(*) FROM (SELECT audit_sequence_number AS s, LAG(audit_sequence_number) OVER "
             "(ORDER BY audit_sequence_number) AS p FROM trace_events WHERE agent_id_hash = ?1 AND " + kBroad +
                 " AND audit_sequence_number IS NOT NULL) WHERE s > p + 1) FROM trace_events WHERE agent_id_hash = ?1 "
                 "AND " + kBroad,
             {agent_name(3)});
}

void BM_HashChainGaps(benchmark::State& state) {
  run_analytic(state, [](auto& c) { return sq::hash_chain_gaps(c, agent_name(3), kAll, kPublic); });
}
// Returns each gap as a row with both its ends and their times, where the query above only counts
// them. Both LAG calls share the window `w`, so they always describe the same preceding row.
void BM_HashChainGapsDirectSql(benchmark::State& state) {
  run_direct(state,
             "SELECT s, ts, p, pts FROM (SELECT audit_sequence_number AS s, ts, LAG(audit_sequence_number) OVER w AS p, "
             "LAG(ts) OVER w AS pts FROM trace_events WHERE agent_id_hash = ?1 AND ts >= ?2 AND ts < ?3 AND "
             "audit_sequence_number IS NOT NULL AND " + kBroad +
                 " WINDOW w AS (ORDER BY audit_sequence_number)) WHERE s > p + 1 ORDER BY s",
             {agent_name(3), since(), until()});
}

// Domains are the agent number modulo 4, so "dom-1" holds agents 1, 5, 9, 13 and 17.
void BM_Divergence(benchmark::State& state) {
  run_analytic(state, [](auto& c) {
    return sq::cross_agent_divergence(c, kPublic, "dom-1", kAll, an::DeviationMetric::CsdmaPlausibility);
  });
}
void BM_DivergenceDirectSql(benchmark::State& state) {
  run_direct(state,
             "SELECT agent_id_hash, MIN(agent_name), AVG(json_extract(payload, '$.csdma_plausibility_score')), "
             "COUNT(*) FROM trace_events WHERE deployment_domain = ?1 AND ts >= ?2 AND ts < ?3 AND " + kBroad +
                 " AND event_type = 'DMA_RESULTS' AND json_extract(payload, '$.csdma_plausibility_score') IS NOT NULL "
                 "GROUP BY agent_id_hash",
             {"dom-1", since(), until()});
}

void BM_OverrideRates(benchmark::State& state) {
  run_analytic(state, [](auto& c) { return sq::conscience_override_rates(c, kPublic, "dom-1", kAll); });
}
// The inner query makes one row per trace with an override flag, the outer adds them up per agent:
// four traces with one overridden give SUM(o) = 1 and COUNT(*) = 4. Without the inner grouping
// COUNT(*) would count events, not traces.
void BM_OverrideRatesDirectSql(benchmark::State& state) {
  run_direct(state,
             "SELECT agent_id_hash, MIN(n), MIN(d), SUM(o), COUNT(*) FROM (SELECT agent_id_hash, MIN(agent_name) AS n, "
             "MIN(deployment_domain) AS d, MAX(event_type = 'CONSCIENCE_RESULT' AND "
             "json_extract(payload, '$.action_was_overridden') = 1) AS o FROM trace_events WHERE deployment_domain = ?1 "
             "AND ts >= ?2 AND ts < ?3 AND " + kBroad + " GROUP BY agent_id_hash, trace_id) GROUP BY agent_id_hash",
             {"dom-1", since(), until()});
}

void BM_TemporalDrift(benchmark::State& state) {
  run_analytic(state, [](auto& c) { return sq::temporal_drift(c, kPublic, agent_name(3), kFirstHalf, kSecondHalf); });
}
void BM_TemporalDriftDirectSql(benchmark::State& state) {
  // The four measures in one pass, aggregated in SQL (no sample variance in SQLite: sums of squares).
  std::string cols;
  // Each measure adds a mean m, a sum of squares S and a count n, from which the sample variance
  // is (S - n·m²) / (n - 1): for 1 and 3, m = 2, S = 10, n = 2, giving 2. The count is taken per
  // measure because each event type carries two of the four keys, and the aggregates skip the
  // NULLs of the other rows.
  for (const char* k : {"csdma_plausibility_score", "dsdma_domain_alignment", "idma_k_eff", "idma_correlation_risk"}) {
    const std::string v = std::string("json_extract(payload, '$.") + k + "')";
    cols += ", AVG(" + v + "), SUM(" + v + " * " + v + "), COUNT(" + v + ")";
  }
  // `win` is 0 for the first half and 1 for the second, so one scan serves both windows. ?4, the
  // start of the second half, comes first in the text but is still bound fourth.
  run_direct(state,
             "SELECT ts >= ?4 AS win" + cols + " FROM trace_events WHERE agent_id_hash = ?1 AND event_type IN "
             "('DMA_RESULTS','IDMA_RESULT') AND " + kBroad + " AND ts >= ?2 AND ts < ?3 GROUP BY win",
             {agent_name(3), since(), until(), sq::rfc3339_text(kSecondHalf.since)});
}

// Uses the same connection as the other benchmarks. Callers build the context before their loop,
// which keeps the corpus build out of the timing here too.
sq::ScoringContext uncached() { return sq::ScoringContext{corpus(), nullptr, std::chrono::seconds(30)}; }

// Scores the second half against the first as its baseline. It has its own loop because the call
// takes a context, not the bare connection that `run_analytic` passes.
void BM_ScoringOneAgent(benchmark::State& state) {
  const auto ctx = uncached();
  const std::vector<std::string> agents = {agent_name(3)};
  const std::optional<an::TimeWindow> baseline = kFirstHalf;
  for (auto _ : state) {
    auto r = sq::aggregate_scoring_factors_batch(ctx, agents, kSecondHalf, baseline, kPublic);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}
// Reads the second half only; the baseline window given to its pair has no counterpart here.
void BM_ScoringOneAgentDirectSql(benchmark::State& state) {
  // The per-trace flags and the totals of the main statement alone.
  run_direct(state,
             "SELECT COUNT(*), SUM(ov), SUM(seq) FROM (SELECT trace_id, MAX(event_type = 'CONSCIENCE_RESULT' AND "
             "json_extract(payload, '$.action_was_overridden') = 1) AS ov, MAX(audit_sequence_number IS NOT NULL) AS seq "
             "FROM trace_events WHERE agent_id_hash = ?1 AND ts >= ?2 AND ts < ?3 AND " + kBroad + " GROUP BY trace_id)",
             {agent_name(3), sq::rfc3339_text(kSecondHalf.since), sq::rfc3339_text(kSecondHalf.until)});
}

std::vector<std::string> fleet() {
  std::vector<std::string> out;
  for (int i = 0; i < kAgents; ++i) out.push_back(agent_name(i));
  return out;
}

void BM_ScoringFleetFromRollup(benchmark::State& state) {
  const auto ctx = uncached();
  const auto agents = fleet();
  if (!sq::refresh_factor_rollup(ctx.conn)) {
    state.SkipWithError("rollup refresh failed");
    return;
  }
  for (auto _ : state) {
    auto r = sq::aggregate_scoring_factors_batch(ctx, agents, kAll, std::nullopt, kPublic);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  // Counts agents as items, so items per second reads as agents scored per second. The direct
  // query sets the same figure to stay comparable.
  state.SetItemsProcessed(state.iterations() * kAgents);
}
// Scans the raw events instead of the rollup, and computes only the number of traces per agent.
void BM_ScoringFleetDirectSql(benchmark::State& state) {
  run_direct(state,
             "SELECT agent_id_hash, COUNT(DISTINCT trace_id) FROM trace_events WHERE ts >= ?1 AND ts < ?2 AND " + kBroad +
                 " GROUP BY agent_id_hash",
             {since(), until()});
  state.SetItemsProcessed(state.iterations() * kAgents);
}

// Registered in pairs so that each analytic is reported next to its direct SQL. A new benchmark
// runs only once it is listed here.
BENCHMARK(BM_CountTraces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountTracesDirectSql)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountOverrides)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountOverridesDirectSql)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountIdentityChanges)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountIdentityChangesDirectSql)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AuditChainOneAgent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AuditChainOneAgentDirectSql)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashChainGaps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashChainGapsDirectSql)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Divergence)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DivergenceDirectSql)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverrideRates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverrideRatesDirectSql)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TemporalDrift)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TemporalDriftDirectSql)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScoringOneAgent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScoringOneAgentDirectSql)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScoringFleetFromRollup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScoringFleetDirectSql)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines `main`, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
