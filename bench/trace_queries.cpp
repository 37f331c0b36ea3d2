// Trace queries on a SQLite file holding 100,000 stored trace events (10,000
// traces of ten events from five agents): a page of 1,000 events of the
// trace-event feed, and the repository statistics of the whole window (a
// cache miss every time). Beside each, the same SQL run directly through the
// SQLite C API in the same run, reading the same columns, which is what the
// engine's reads are measured against (goal: within 1.5x).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_files.hpp"
#include "persist/cache/result_cache.hpp"
#include "persist/store/sqlite/open.hpp"
#include "persist/store/sqlite/trace_events.hpp"
#include "persist/store/sqlite/trace_queries.hpp"

namespace {

using namespace orvim;
namespace sq = orvim::persist::store::sqlite;
namespace tr = orvim::persist::trace;

// Each trace writes one event for each k from 0 to 9, so 10,000 traces give 100,000 rows. The page
// check, the row count of the statistics and the item rates are all worked out from these two
// numbers.
constexpr int kTraces = 10000;
constexpr int kEventsPerTrace = 10;
constexpr std::int64_t kPage = 1000;
constexpr std::int64_t kAfter = 50000;  // a page from the middle of the table

// The event type at position k belongs to the body that payload() builds for the same k, so the
// two must be changed together. Positions 4 and 5 share a type because they are two attempts of
// one check.
const char* const kTypes[kEventsPerTrace] = {"THOUGHT_START", "DMA_RESULTS",       "IDMA_RESULT",   "ASPDMA_RESULT",
                                             "CONSCIENCE_RESULT", "CONSCIENCE_RESULT", "ACTION_RESULT", "LLM_CALL",
                                             "LLM_CALL",      "ROUND_COMPLETE"};

// Bodies depend only on the trace number and the position, so both sides of a comparison read the
// same bytes on every run. Positions 3, 7, 8 and 9 share the default body.
std::string payload(int trace, int k) {
  const std::string i = std::to_string(trace);
  switch (k) {
    case 0: return R"({"thought_type":"standard","thought_depth":)" + std::to_string(trace % 4) +
                   R"(,"task_description":"answer the question )" + i + R"("})";
    // The digit and the closing 5 join into a score from 0.05 to 0.95: trace 21 gives 21 % 10 = 1,
    // hence 0.15.
    case 1: return R"({"csdma_plausibility_score":0.)" + std::to_string(trace % 10) +
                   R"(5,"dsdma_domain_alignment":0.75,"dsdma_domain":"general"})";
    case 2: return R"({"idma_k_eff":1.5,"idma_correlation_risk":0.25,"idma_fragility_flag":)" +
                   std::string(trace % 7 == 0 ? "true" : "false") + R"(,"idma_phase":"stable"})";
    case 4:
    // The attempt index is 0 for k = 4 and 1 for k = 5, and both attempts carry the same verdict.
    // It is false where trace % 5 is 0, which are the traces the fill gives to agent-0.
    case 5: return R"({"attempt_index":)" + std::to_string(k - 4) + R"(,"conscience_passed":)" +
                   std::string(trace % 5 ? "true" : "false") +
                   R"(,"action_was_overridden":false,"entropy_passed":true,"coherence_passed":true,)"
                   R"("optimization_veto_passed":true,"epistemic_humility_passed":true})";
    case 6: return R"({"action_executed":")" + std::string(trace % 3 ? "SPEAK" : "defer") +
                   R"(","success":true,"llm_calls":2,"tokens_total":420,"cost_usd":0.0125})";
    default: return R"({"summary":"The agent weighed the request against its guidance and chose to answer","step":)" +
                    std::to_string(k) + "}";
  }
}

// The database that the four benchmarks share. It is filled once in the constructor, and the
// benchmarks only read its events afterwards.
struct Store {
  std::unique_ptr<sq::GuardedConnection> conn;
  std::unique_ptr<persist::cache::ResultCache> cache = std::make_unique<persist::cache::ResultCache>();
  std::string path;

  Store() {
    path = bench::bench_file("trace_queries.db").string();
    auto opened = sq::open_sqlite_store(path, false);
    if (!opened) std::abort();
    conn = std::make_unique<sq::GuardedConnection>(std::move(opened->connection));
    // The lock lives until the constructor ends, so the raw handle taken from it stays covered for
    // the whole fill.
    auto db = conn->lock();
    sqlite3* h = db->handle();
    // One transaction holds all 100,000 inserts; without it SQLite would commit after every row
    // and the setup would be far slower.
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    // Prepared once and reused for every row. The fixed cohort 'federation' is on the list that
    // the raw statistics statement accepts, so that filter drops no row.
    sqlite3_prepare_v2(h,
                       "INSERT INTO trace_events (trace_id, thought_id, task_id, event_type, attempt_index, ts, "
                       "agent_name, agent_id_hash, trace_level, payload, signature, signing_key_id, "
                       "signature_verified, schema_version, pii_scrubbed, deployment_domain, verification_source, "
                       "cohort_scope) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'agent', ?7, 'generic', ?8, 'sig', 'key', 1, "
                       "'2.7.0', 0, ?9, 'persist', 'federation')",
                       -1, &ins, nullptr);
    for (int t = 0; t < kTraces; ++t) {
      const std::string id = "trace-" + std::to_string(t);
      // t and t % 50 are both odd or both even, so the prefix is fixed by the number after it and
      // there are 50 distinct task ids, not 100.
      const std::string task = (t % 2 ? "qa_en_" : "discord_") + std::to_string(t % 50);
      const std::string agent = "agent-" + std::to_string(t % 5);
      const std::string domain = t % 3 ? "health" : "finance";
      for (int k = 0; k < kEventsPerTrace; ++k) {
        char ts[64];
        // The trace number counts minutes from the first of March and k gives the second. For t =
        // 1501 and k = 3 that is day 1 + 1 = 2, hour 25 % 24 = 1, minute 1 and millisecond 501:
        // 2026-03-02T01:01:03.501+00:00 once the blank is gone. The last trace falls on day 7, so
        // every row lies inside the March window.
        std::snprintf(ts, sizeof ts, "2026-03-%02d T%02d:%02d:%02d.%03d+00:00", 1 + t / 1440 % 28, t / 60 % 24,
                      t % 60, k, t % 1000);
        std::string tss(ts);
        tss.erase(10, 1);  // no blank
        const std::string body = payload(t, k);
        // A statement that has been stepped must be reset before it takes new values. Old bindings
        // survive a reset, which does no harm here because all nine are bound again.
        sqlite3_reset(ins);
        sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        // The joined string dies at the end of this statement, so SQLite has to make its own copy.
        // The type names below are literals that outlive the statement and can be bound as static.
        sqlite3_bind_text(ins, 2, ("th-" + id).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 3, task.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 4, kTypes[k], -1, SQLITE_STATIC);
        sqlite3_bind_int(ins, 5, k);
        sqlite3_bind_text(ins, 6, tss.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 7, agent.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 8, body.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 9, domain.c_str(), -1, SQLITE_TRANSIENT);
        // An insert returns no rows, so any result but SQLITE_DONE means the row is missing, and
        // the later row counts would not hold.
        if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
      }
    }
    sqlite3_finalize(ins);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
  }
};

// Built on the first call. The benchmarks call this ahead of their timed loops, so the fill is not
// part of any measured time.
Store& store() {
  static Store s;
  return s;
}

tr::RepositoryFilter whole_window() {
  tr::RepositoryFilter f;
  f.window.since = *parse_rfc3339("2026-03-01T00:00:00Z");
  f.window.until = *parse_rfc3339("2026-04-01T00:00:00Z");
  return f;
}

// The raw read of every column of each row, as the engine's decoders do.
void read_row(sqlite3_stmt* s, benchmark::State& state) {
  // The type is asked for each value, not once per column, because SQLite lets it differ from row
  // to row.
  const int n = sqlite3_column_count(s);
  for (int c = 0; c < n; ++c) {
    switch (sqlite3_column_type(s, c)) {
      case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(s, c)); break;
      case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(s, c)); break;
      case SQLITE_TEXT: {
        // Copied out with its byte length, so the raw side also pays for building a string for
        // each text value.
        std::string text(reinterpret_cast<const char*>(sqlite3_column_text(s, c)),
                         static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
        benchmark::DoNotOptimize(text);
        break;
      }
      // NULL and blob values have nothing read from them.
      default: break;
    }
  }
  (void)state;
}

void BM_TraceEventsPage(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto rows = sq::fetch_trace_events_page(*s.conn, kAfter, kPage, std::nullopt);
    // A failed or short page is reported as an error, so a time for less work never stands as a
    // result.
    if (!rows || rows->size() != static_cast<std::size_t>(kPage)) state.SkipWithError("page");
    benchmark::DoNotOptimize(rows);
  }
  // Items are rows here and in the raw twin, which makes the two rates directly comparable.
  state.SetItemsProcessed(state.iterations() * kPage);
}

void BM_TraceEventsPage_SqliteCApi(benchmark::State& state) {
  Store& s = store();
  // The column list comes from the engine's own constant, so a column added there is read here
  // too. The lower bound is exclusive: the page starts after id 50,000.
  const std::string sql =
      std::string("SELECT ") + sq::kTraceEventColumns + " FROM trace_events WHERE event_id > ?1 ORDER BY event_id ASC LIMIT ?2";
  for (auto _ : state) {
    // Locking, preparing and finalizing all fall inside the timed loop, so each iteration pays the
    // full price of one query.
    auto db = s.conn->lock();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db->handle(), sql.c_str(), -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, kAfter);
    sqlite3_bind_int64(st, 2, kPage);
    std::int64_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      read_row(st, state);
      ++n;
    }
    sqlite3_finalize(st);
    if (n != kPage) state.SkipWithError("page");
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}

void BM_RepositoryStatistics(benchmark::State& state) {
  Store& s = store();
  const tr::RepositoryFilter f = whole_window();
  for (auto _ : state) {
    // A time to live of zero: every request misses and reads the store.
    auto text = sq::get_repository_statistics(*s.conn, tr::CallerScope{}, f,
                                              sq::ResultCacheRef{*s.cache, std::chrono::seconds(0),
                                                                 std::chrono::seconds(3600)});
    if (!text) state.SkipWithError("stats");
    benchmark::DoNotOptimize(text);
  }
  // Items are the events in the window, 100,000 for each iteration, not the 10,000 groups they
  // fold into.
  state.SetItemsProcessed(state.iterations() * kTraces * kEventsPerTrace);
}

// The statement folds the ten rows of a trace into one. A CASE without ELSE yields NULL for other
// event types, and the aggregates skip NULL. JSON booleans are extracted as 1 and 0, so MIN means
// that all attempts passed and MAX that at least one was flagged. Trace 21 has a single
// DMA_RESULTS row, so its average is that row's 0.15.
void BM_RepositoryStatistics_SqliteCApi(benchmark::State& state) {
  Store& s = store();
  // The statement the engine runs for this filter, written out.
  const std::string sql =
      "SELECT MAX(deployment_domain) AS deployment_domain, MAX(agent_id_hash) AS agent_id_hash, "
      "AVG(CASE WHEN event_type = 'DMA_RESULTS' THEN json_extract(payload, '$.csdma_plausibility_score') END) AS "
      "plausibility, "
      "AVG(CASE WHEN event_type = 'DMA_RESULTS' THEN json_extract(payload, '$.dsdma_domain_alignment') END) AS "
      "alignment, "
      "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.conscience_passed') END) AS "
      "conscience_passed, "
      "MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.action_was_overridden') END) AS "
      "action_was_overridden, "
      "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.entropy_passed') END) AS "
      "entropy_passed, "
      "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.coherence_passed') END) AS "
      "coherence_passed, "
      "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.optimization_veto_passed') END) "
      "AS optimization_veto_passed, "
      "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.epistemic_humility_passed') END) "
      "AS epistemic_humility_passed, "
      "MAX(CASE WHEN event_type = 'ACTION_RESULT' THEN json_extract(payload, '$.action_executed') END) AS "
      "selected_action, "
      "MIN(CASE WHEN event_type = 'ACTION_RESULT' THEN json_extract(payload, '$.success') END) AS action_success, "
      "MAX(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_fragility_flag') END) AS "
      "fragility_flag, "
      "MAX(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_phase') END) AS fragility_phase "
      "FROM trace_events WHERE ts >= ?1 AND ts < ?2 AND (cohort_scope IN "
      "('affiliations','species','biosphere','federation')) GROUP BY trace_id";
  for (auto _ : state) {
    auto db = s.conn->lock();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db->handle(), sql.c_str(), -1, &st, nullptr);
    // The bounds are compared as text. The earliest row, 2026-03-01T00:00:00.000+00:00, differs
    // from the lower bound first at '.' against '+', and '.' sorts higher, so the row is included.
    sqlite3_bind_text(st, 1, "2026-03-01T00:00:00+00:00", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, "2026-04-01T00:00:00+00:00", -1, SQLITE_STATIC);
    std::int64_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      read_row(st, state);
      ++n;
    }
    sqlite3_finalize(st);
    // Window and cohort admit every row, so there must be exactly one group for each trace.
    if (n != kTraces) state.SkipWithError("samples");
  }
  state.SetItemsProcessed(state.iterations() * kTraces * kEventsPerTrace);
}

}  // namespace

// Engine and raw twin are registered side by side in the same unit, so their ratio can be read
// straight from the output.
BENCHMARK(BM_TraceEventsPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TraceEventsPage_SqliteCApi)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RepositoryStatistics)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepositoryStatistics_SqliteCApi)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
