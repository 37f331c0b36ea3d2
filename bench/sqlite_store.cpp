// The SQLite store's costs: opening a fresh file database end to end (the
// pragmas and all embedded migrations), 10,000 single-row inserts through
// the connection wrapper (in one transaction and in autocommit), and how
// several connections in one process scale with threads.
//
// The thread benchmarks give every thread its own connection on its own
// file, so SQLite's file locks never meet: what is left to contend for is
// what the library shares process-wide (its allocator statistics, when on).
// BM_PutPublicKey: a self-signed hybrid key record stored through the
// directory, each alternating with the same record put through its floor
// (BM_PutPublicKeyFloor alone), the puts taking turns at going first:
// libsodium's Ed25519 verify, the ML-DSA-65 verify with a key already
// expanded, and the raw C API's insert of the
// same row into the same schema in autocommit, both databases with the
// engine's background checkpointer. Its counter `put_over_floor` is the
// goal's ratio (at most 1.3); `put_over_expanding_floor` is the same with a
// floor that expands each new key's ML-DSA-65 matrix, as the put must.
// Items are rows. Compare items_per_second across thread counts; on a busy
// machine compare the CPU time per iteration instead (summed over the
// threads), which grows with contention even when the threads cannot all run.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <sodium.h>
#include <sqlite3.h>

#include <memory>
#include <vector>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "bench/bench_files.hpp"
#include "bench/bench_stats.hpp"
#include "orvim-crypto/canonical_json.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hash.hpp"
#include "orvim-crypto/mldsa65.hpp"
#include "persist/federation/directory.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "persist/store/sqlite/time_text.hpp"
#include "persist/store/sqlite/open.hpp"

namespace {

namespace fs = std::filesystem;
using orvim::persist::store::sqlite::Connection;
using orvim::persist::store::sqlite::GuardedConnection;
using orvim::persist::store::sqlite::format_column_time;
using orvim::persist::store::sqlite::open_sqlite_store;

constexpr int kRows = 10000;

using orvim::bench::bench_dir;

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


// Self-signed hybrid key records, one per put, made before any timing: 1500,
// or 200 in CI's short mode (ORVIM_BENCH_SHORT set).
const int kKeyPuts = std::getenv("ORVIM_BENCH_SHORT") != nullptr ? 200 : 1500;

struct KeyPut {
  orvim::persist::federation::SignedKeyRecord record;
  orvim::Bytes ed_pub, ed_sig, pq_sig, digest;
  std::unique_ptr<orvim::crypto::MlDsa65VerifyingKey> kept;  // the floor's expanded key
  std::string envelope, valid_from, scrub_ts, row_hash;
};

std::vector<KeyPut>& key_puts() {
  static std::vector<KeyPut> puts = [] {
    using namespace orvim;
    std::vector<KeyPut> out(static_cast<std::size_t>(kKeyPuts));
    std::vector<std::thread> makers;
    const unsigned ways = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned w = 0; w < ways; ++w) {
      makers.emplace_back([&out, w, ways] {
        for (std::size_t i = w; i < out.size(); i += ways) {
          KeyPut& p = out[i];
          Bytes seed(32, 0);
          for (int b = 0; b < 4; ++b) seed[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
          seed[31] = 1;
          auto pq = crypto::mldsa65_keypair_from_seed(seed);
          p.ed_pub = *crypto::ed25519_public_key(seed);
          const Bytes pq_pub = crypto::mldsa65_public_key_bytes(*pq);
          persist::federation::KeyRecord& k = p.record.record;
          k.key_id = "bench-key-" + std::to_string(::getpid()) + "-" + std::to_string(i);
          k.pubkey_ed25519_base64 = base64_encode(p.ed_pub);
          k.pubkey_ml_dsa_65_base64 = base64_encode(pq_pub);
          k.algorithm = "hybrid";
          k.identity_type = "agent";
          k.identity_ref = "agent-" + std::to_string(i);
          k.valid_from = UtcTime{1'767'225'600, 0};
          k.registration_envelope = json::Value::object();
          k.registration_envelope.set("key_id", json::Value::string(k.key_id));
          k.registration_envelope.set("pubkey_ed25519_base64", json::Value::string(k.pubkey_ed25519_base64));
          k.registration_envelope.set("identity_type", json::Value::string(k.identity_type));
          const std::string canonical = *crypto::to_jcs_bytes(k.registration_envelope);
          const auto d = crypto::sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()));
          p.digest.assign(d.begin(), d.end());
          k.original_content_hash = hex_encode(p.digest);
          p.ed_sig = *crypto::ed25519_sign(seed, p.digest);
          Bytes both = p.digest;
          both.insert(both.end(), p.ed_sig.begin(), p.ed_sig.end());
          p.pq_sig = crypto::mldsa65_sign(*pq, both);
          k.scrub_signature_classical = base64_encode(p.ed_sig);
          k.scrub_signature_pqc = base64_encode(p.pq_sig);
          k.scrub_key_id = k.key_id;
          k.scrub_timestamp = UtcTime{1'767'225'600, 0};
          p.kept = std::make_unique<crypto::MlDsa65VerifyingKey>(std::move(*crypto::MlDsa65VerifyingKey::from_bytes(pq_pub)));
          p.envelope = json::to_compact_string(k.registration_envelope);
          p.valid_from = format_column_time(k.valid_from);
          p.scrub_ts = format_column_time(k.scrub_timestamp);
          p.row_hash = k.compute_persist_row_hash();
        }
      });
    }
    for (auto& t : makers) t.join();
    return out;
  }();
  return puts;
}

std::shared_ptr<GuardedConnection> checkpointed_store(const fs::path& file) {
  auto conn = std::make_shared<GuardedConnection>(fresh_store(file));
  if (!conn->start_wal_checkpointer()) std::abort();
  return conn;
}

// The floor's put of one record: both verifies and the raw insert.
class FloorPut {
 public:
  explicit FloorPut(const fs::path& file) : file_(file), conn_(checkpointed_store(file)) {
    auto c = conn_->lock();
    sqlite3_prepare_v3(c->handle(),
                       "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
                       "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
                       "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
                       "persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
                       -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr);
  }
  ~FloorPut() {
    sqlite3_finalize(st_);
    conn_.reset();
    remove_database(file_);
  }
  // With `expand`, the ML-DSA-65 key is expanded from its bytes for this
  // put, as it must be for a key seen for the first time.
  bool put(const KeyPut& p, bool expand = false) {
    const auto& k = p.record.record;
    if (crypto_sign_verify_detached(p.ed_sig.data(), p.digest.data(), p.digest.size(), p.ed_pub.data()) != 0) return false;
    if (expand) {
      auto key = orvim::crypto::MlDsa65VerifyingKey::from_bytes(p.kept->bytes());
      if (!key || !key->verify_concat(p.digest, p.ed_sig, p.pq_sig).value_or(false)) return false;
    } else if (!p.kept->verify_concat(p.digest, p.ed_sig, p.pq_sig).value_or(false)) {
      return false;
    }
    auto c = conn_->lock();
    text(1, k.key_id);
    text(2, k.pubkey_ed25519_base64);
    text(3, *k.pubkey_ml_dsa_65_base64);
    text(4, k.algorithm);
    text(5, k.identity_type);
    text(6, k.identity_ref);
    text(7, p.valid_from);
    text(8, p.envelope);
    sqlite3_bind_blob(st_, 9, p.digest.data(), static_cast<int>(p.digest.size()), SQLITE_STATIC);
    text(10, k.scrub_signature_classical);
    text(11, *k.scrub_signature_pqc);
    text(12, k.scrub_key_id);
    text(13, p.scrub_ts);
    text(14, p.row_hash);
    const bool ok = sqlite3_step(st_) == SQLITE_DONE;
    sqlite3_reset(st_);
    return ok;
  }

 private:
  void text(int at, const std::string& v) {
    sqlite3_bind_text(st_, at, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
  fs::path file_;
  std::shared_ptr<GuardedConnection> conn_;
  sqlite3_stmt* st_ = nullptr;
};

void BM_PutPublicKeyFloor(benchmark::State& state) {
  auto& puts = key_puts();
  FloorPut floor(bench_dir() / "put-key-floor.db");
  std::size_t i = 0;
  for (auto _ : state) {
    if (!floor.put(puts[i++ % puts.size()])) state.SkipWithError("floor put failed");
  }
}
BENCHMARK(BM_PutPublicKeyFloor)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(kKeyPuts);

// Each iteration puts one record through the directory and the same record
// through the floor and the expanding floor (into databases of their own),
// timing each, so that a loaded machine's noise falls on all alike:
// `put_over_floor` is the ratio of the summed times. The three take turns at
// going first: the first to touch a record reads its ~10 KB of key and
// signature texts from memory and the others find them in cache, which
// measured 0.05-0.07 of the ratio when the put always went first.
void BM_PutPublicKey(benchmark::State& state) {
  auto& puts = key_puts();
  const fs::path file = bench_dir() / "put-key.db";
  auto conn = checkpointed_store(file);
  auto dir = orvim::persist::store::sqlite::directory::SqliteDirectory::create(conn);
  FloorPut floor(bench_dir() / "put-key-floor-side.db");
  FloorPut expanding(bench_dir() / "put-key-floor-expanding.db");
  std::size_t i = 0;
  double seconds[3] = {};  // the put, the floor, the expanding floor
  std::vector<double> each[3];
  for (auto& v : each) v.reserve(static_cast<std::size_t>(kKeyPuts));
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const KeyPut& p = puts[i % puts.size()];
    const std::size_t first = i % 3;
    ++i;
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t which = (first + k) % 3;
      const auto t0 = clock::now();
      bool ok = true;
      std::string refusal;
      if (which == 0) {
        auto put = dir->put_public_key(p.record);
        if (!put) ok = false, refusal = put.error().message;
      } else {
        ok = which == 1 ? floor.put(p) : expanding.put(p, true);
        if (!ok) refusal = "floor put failed";
      }
      const double took = std::chrono::duration<double>(clock::now() - t0).count();
      seconds[which] += took;
      each[which].push_back(took);
      if (!ok) state.SkipWithError(refusal.c_str());
    }
  }
  const double put_s = seconds[0];
  const double floor_s = seconds[1];
  const double expanding_s = seconds[2];
  const auto n = static_cast<double>(state.iterations());
  state.counters["put_us"] = put_s / n * 1e6;
  state.counters["floor_us"] = floor_s / n * 1e6;
  state.counters["put_over_floor"] = put_s / floor_s;
  // Against a floor that expands the new key's ML-DSA-65 matrix too.
  state.counters["put_over_expanding_floor"] = put_s / expanding_s;
  // The ratio of the median puts: it leaves out the checkpointer's passes
  // and other programs' preemptions, which land on a few puts each, so it
  // stays steady on a busy machine where the ratio of sums does not.
  if (!each[0].empty()) {
    state.counters["put_over_floor_median"] = orvim::bench::median_of(each[0]) / orvim::bench::median_of(each[1]);
  }
  dir.reset();
  conn.reset();
  remove_database(file);
}
BENCHMARK(BM_PutPublicKey)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(kKeyPuts);

}  // namespace

BENCHMARK_MAIN();
