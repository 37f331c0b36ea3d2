// The SQLite store's costs: opening a fresh file database end to end (the
// pragmas and all embedded migrations), 10,000 single-row inserts through
// the connection wrapper (in one transaction and in autocommit), and how
// several connections in one process scale with threads.
//
// The thread benchmarks give every thread its own connection on its own
// file, so SQLite's file locks never meet: what is left to contend for is
// what the library shares process-wide (its allocator statistics, when on).
// Items are rows. Compare items_per_second across thread counts; on a busy
// machine compare the CPU time per iteration instead (summed over the
// threads), which grows with contention even when the threads cannot all run.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/open.hpp"

namespace {

namespace fs = std::filesystem;
using orvim::persist::store::sqlite::Connection;
using orvim::persist::store::sqlite::open_sqlite_store;

constexpr int kRows = 10000;

fs::path bench_dir() {
  static const fs::path dir = [] {
    fs::path p = fs::temp_directory_path() / ("orvim-bench-sqlite-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return dir;
}

void remove_database(const fs::path& file) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix, ec);
}

void BM_OpenFreshFileDatabase(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    const fs::path file = bench_dir() / ("fresh-" + std::to_string(n++) + ".db");
    auto opened = open_sqlite_store(file.string(), false);
    if (!opened) {
      state.SkipWithError(opened.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(opened->migrations.applied_count);
    state.PauseTiming();
    { auto closing = std::move(*opened); }
    remove_database(file);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenFreshFileDatabase)->Unit(benchmark::kMillisecond);

// A store with the full schema; rows go into hard_case_events, a narrow
// table with a text primary key and two indexes.
Connection fresh_store(const fs::path& file) {
  remove_database(file);
  auto opened = open_sqlite_store(file.string(), false);
  if (!opened) std::abort();
  return std::move(opened->connection);
}

constexpr const char* kInsert =
    "INSERT INTO hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, emitted_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

bool insert_row(Connection& conn, int round, int i) {
  const std::string id = "ev-" + std::to_string(round) + "-" + std::to_string(i);
  return conn
      .execute(kInsert, id, "consent_sla_breach", "key-abcdefghij", nullptr, "{\"window\":1}",
               "2026-03-01T12:00:00+00:00")
      .has_value();
}

void BM_Insert10kOneTransaction(benchmark::State& state) {
  const fs::path file = bench_dir() / "insert-tx.db";
  Connection conn = fresh_store(file);
  int round = 0;
  for (auto _ : state) {
    auto tx = conn.begin();
    for (int i = 0; i < kRows; ++i) {
      if (!insert_row(conn, round, i)) state.SkipWithError("insert failed");
    }
    if (!tx || !tx->commit()) state.SkipWithError("commit failed");
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  remove_database(file);
}
BENCHMARK(BM_Insert10kOneTransaction)->Unit(benchmark::kMillisecond);

void BM_Insert10kAutocommit(benchmark::State& state) {
  const fs::path file = bench_dir() / "insert-auto.db";
  Connection conn = fresh_store(file);
  int round = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRows; ++i) {
      if (!insert_row(conn, round, i)) state.SkipWithError("insert failed");
    }
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  remove_database(file);
}
BENCHMARK(BM_Insert10kAutocommit)->Unit(benchmark::kMillisecond);

fs::path thread_file(const char* name, const benchmark::State& state) {
  return bench_dir() / (std::string(name) + "-" + std::to_string(state.threads()) + "-" +
                        std::to_string(state.thread_index()) + ".db");
}

// One thread's own connection on its own small table.
Connection thread_store(const fs::path& file) {
  remove_database(file);
  auto opened = Connection::open(file.string());
  if (!opened || !opened->apply_pragmas() ||
      !opened->execute_batch("CREATE TABLE t(id TEXT PRIMARY KEY, kind TEXT NOT NULL, detail TEXT)")) {
    std::abort();
  }
  return std::move(*opened);
}

constexpr int kBatch = 100;

// Each iteration: one transaction of 100 single-row inserts.
void BM_InsertConnectionPerThread(benchmark::State& state) {
  const fs::path file = thread_file("threads-insert", state);
  Connection conn = thread_store(file);
  std::int64_t next = 0;
  for (auto _ : state) {
    auto tx = conn.begin();
    for (int i = 0; i < kBatch; ++i) {
      const std::string id = "row-" + std::to_string(next++);
      if (!conn.execute("INSERT INTO t(id, kind, detail) VALUES (?1, ?2, ?3)", id, "consent_sla_breach",
                        "{\"window\":1}")) {
        state.SkipWithError("insert failed");
      }
    }
    if (!tx || !tx->commit()) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  { auto closing = std::move(conn); }
  remove_database(file);
}
BENCHMARK(BM_InsertConnectionPerThread)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Each iteration: 100 primary-key lookups in a table of 10,000 rows.
void BM_LookupConnectionPerThread(benchmark::State& state) {
  constexpr int kTableRows = 10000;
  const fs::path file = thread_file("threads-lookup", state);
  Connection conn = thread_store(file);
  {
    auto tx = conn.begin();
    for (int i = 0; i < kTableRows; ++i) {
      if (!conn.execute("INSERT INTO t(id, kind, detail) VALUES (?1, 'k', 'd')", "row-" + std::to_string(i))) {
        std::abort();
      }
    }
    if (!tx || !tx->commit()) std::abort();
  }
  std::uint32_t x = 0x9e3779b9u + static_cast<std::uint32_t>(state.thread_index());
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      x = x * 1664525u + 1013904223u;
      const std::string id = "row-" + std::to_string(x % kTableRows);
      auto stmt = conn.prepare_cached("SELECT detail FROM t WHERE id = ?1");
      if (!stmt || !(*stmt)->bind_all(id)) state.SkipWithError("prepare failed");
      auto row = (*stmt)->step();
      if (!row || !*row) state.SkipWithError("lookup failed");
      benchmark::DoNotOptimize((*stmt)->column_text(0).size());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  { auto closing = std::move(conn); }
  remove_database(file);
}
BENCHMARK(BM_LookupConnectionPerThread)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
