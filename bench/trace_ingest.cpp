// Trace ingest, the engine's main write path: a 100-trace batch (5
// components each), each trace hybrid-signed by a registered agent key,
// read, verified against the directory, scrub-signed and stored.
//
// On a SQLite file database:
//   BM_HybridVerifyOnly     the hybrid verification of the same 100 traces
//                           alone, one core (key decoded once): the ceiling
//                           ingest is measured against (the ingest runs
//                           report `of_verify_rate`, their rate over it);
//   BM_ScrubSignOnly        the engine signer's share (500 signatures);
//   BM_StoreWrite           the storage step alone (the 500 rows of a batch
//                           as ingest builds them, fresh keys each time);
//   BM_IngestBatch          whole ingests of separate batches from 1, 2, 4
//                           and 8 concurrent callers, no workers;
//   BM_IngestBatchWorkers   one batch at a time, its signature checks and
//                           scrub signatures shared by 1, 2, 4, 5 and 8
//                           threads (the caller and the runtime's workers);
//   BM_IngestBatchShared    whole ingests from 1, 2, 4 and 8 concurrent
//                           callers sharing one runtime with a worker per
//                           processor, as the engine runs them.
// On Postgres, when ORVIM_BENCH_POSTGRES_DSN (or ORVIM_TEST_POSTGRES_DSN)
// names a server: BM_StoreWritePostgres, and BM_IngestBatchPostgres from 1
// and 8 concurrent callers beside BM_IngestBatch's SQLite figures, and
// BM_IngestWritersPostgresVsSqlite, which prints the 8-writer ratio of the
// two back ends and Postgres' 1-to-8 scaling from one run, and
// BM_StoreWritersPostgres, the same 1-to-8 scaling of the storage step
// alone (the server's own share, which bounds ingest's), and
// BM_CopyWritersPostgres, the same rows copied in by libpq's COPY at 1 and
// 8 writers beside SQLite's whole ingest at 8 (what the server allows this
// machine, whatever the client does), in a database the run creates and
// drops.
//   BM_WriteFloorRaw        the write floor: the same rows written by the raw
//                           C API into the same schema, one transaction per
//                           batch, the same background checkpointer; the
//                           ingest runs after it report `of_write_floor`,
//                           their rate over its (goals: 0.8 with 4 cores,
//                           0.6 at 1 caller with 4 worker threads); a lone
//                           caller's runs also report
//                           `of_write_floor_median`, the floor's median
//                           batch time over theirs.
//   BM_IngestPairedWithFloor one caller with four workers and the floor
//                           taking turns batch by batch:
//                           `of_write_floor_paired`, the median of each
//                           round's floor time over its ingest time, the
//                           figure a loaded host moves least.
// Every batch is stored once (no run ingests a batch twice), so every
// iteration pays for its full write; each SQLite ingest run writes into an
// empty database of its own, as the floor does.
// ORVIM_BENCH_INGEST_ITERATIONS sets the batches per run (default 6).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "bench/bench_files.hpp"
#include "bench/bench_stats.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hybrid_signature.hpp"
#include "orvim-crypto/mldsa65.hpp"
#include "orvim-keyring/software_signer.hpp"
#include "persist/engine/runtime.hpp"
#include "persist/engine/scrubber.hpp"
#include "persist/store/postgres/client.hpp"
#include "persist/store/postgres/ingest_store.hpp"
#include "persist/store/sqlite/open.hpp"
#include "persist/store/sqlite/traces.hpp"
#include "persist/trace/batch.hpp"
#include "persist/trace/canonical.hpp"
#include "persist/trace/ingest.hpp"
#include "persist/trace/llm_call.hpp"
#include "persist/trace/records.hpp"
#include "persist/verify/canonical.hpp"

namespace {

using namespace orvim;
namespace tr = orvim::persist::trace;
namespace sq = orvim::persist::store::sqlite;
namespace pg = orvim::persist::store::postgres;

constexpr int kTraces = 100;

// Batches per run: 6, or ORVIM_BENCH_INGEST_ITERATIONS (1..1000) for longer
// runs under a profiler or on a noisy machine; 1 in CI's short mode
// (ORVIM_BENCH_SHORT set), which reports the ratios without gating on them.
int iterations_from_env() {
  const char* v = std::getenv("ORVIM_BENCH_INGEST_ITERATIONS");
  if (v == nullptr) return std::getenv("ORVIM_BENCH_SHORT") != nullptr ? 1 : 6;
  const int n = std::atoi(v);
  return n >= 1 && n <= 1000 ? n : 6;
}
const int kIterations = iterations_from_env();
const int kFloorIterations = std::max(10, kIterations * 3);
// Rounds of the paired run: a median of a few even in CI's short mode.
const int kPairedIterations = std::max(8, kIterations);

orvim::ByteSpan bytes_of(const std::string& s) {
  return orvim::ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::string env_dsn() {
  for (const char* name : {"ORVIM_BENCH_POSTGRES_DSN", "ORVIM_TEST_POSTGRES_DSN"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return "";
}

// A database of the run's own on the server `dsn` names, dropped at exit.
struct PgDatabase {
  std::string server;
  std::string name;
  std::string dsn;
  explicit PgDatabase(std::string s) : server(std::move(s)) {
    name = "orvim_bench_" + std::to_string(::getpid());
    auto admin = pg::PgConnection::connect(server);
    if (!admin || !admin->exec_script("CREATE DATABASE " + name)) return;
    const std::size_t scheme = server.find("://");
    const std::size_t query = server.find('?', scheme);
    const std::size_t slash = server.find('/', scheme + 3);
    dsn = server.substr(0, slash == std::string::npos || slash > query ? query : slash) + "/" + name;
    if (query != std::string::npos) dsn += server.substr(query);
  }
  ~PgDatabase() {
    if (dsn.empty()) return;
    auto admin = pg::PgConnection::connect(server);
    if (admin) (void)admin->exec_script("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  }
};

const char* kKeyRow =
    "INSERT INTO %federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
    "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ('agent-key-1', '$ED', "
    "'$PQ', 'hybrid', 'agent', 'agent-1', '2020-01-01T00:00:00+00:00', '{}', $HASH, 's', 'agent-key-1', "
    "'2020-01-01T00:00:00+00:00', 'h')";

std::string key_row(bool postgres, const std::string& ed, const std::string& pq) {
  std::string s = kKeyRow;
  auto put = [&s](const std::string& from, const std::string& to) { s.replace(s.find(from), from.size(), to); };
  put("%", postgres ? "rododazaz." : "");
  put("$ED", ed);
  put("$PQ", pq);
  put("$HASH", postgres ? "'\\x00'" : "x'00'");
  return s;
}

// A SQLite file database as the engine runs one (checkpoints off the write
// path), holding the agent's key row, and an ingest store over it.
struct IngestDb {
  std::unique_ptr<sq::GuardedConnection> conn;
  std::unique_ptr<sq::SqliteIngestStore> store;
};
IngestDb open_ingest_db(const std::string& name, const Bytes& ed_pub, const Bytes& pq_pub) {
  auto opened = sq::open_sqlite_store(orvim::bench::bench_file(name).string(), false);
  if (!opened) std::abort();
  IngestDb db;
  db.conn = std::make_unique<sq::GuardedConnection>(std::move(opened->connection));
  if (!db.conn->start_wal_checkpointer()) std::abort();
  if (!db.conn->lock()->execute_batch(key_row(false, base64_encode(ed_pub), base64_encode(pq_pub)))) std::abort();
  db.store = std::make_unique<sq::SqliteIngestStore>(*db.conn);
  return db;
}

struct Fixture {
  IngestDb sqlite;
  std::unique_ptr<PgDatabase> pg_db;
  std::shared_ptr<pg::PostgresBackend> pg_backend;
  std::unique_ptr<pg::PostgresIngestStore> pg_store;
  tr::IngestContext ctx;     // SQLite
  tr::IngestContext pg_ctx;  // Postgres (store unset without a server)
  Bytes seed = Bytes(32, 7);
  std::unique_ptr<crypto::MlDsa65KeyPair> pq;
  Bytes ed_pub;
  Bytes pq_pub;
  // Signed batches not yet ingested, and the traces of one batch with their
  // signed bytes for the verify-only run.
  std::vector<std::string> batches;
  std::atomic<std::size_t> next{0};
  std::vector<std::pair<std::string, crypto::HybridSignature>> verify_set;
  // The rows of one batch as ingest builds them, for the write-only runs.
  std::vector<tr::TraceEventRow> rows;
  std::vector<tr::TraceLlmCallRow> calls;
  std::atomic<int> write_round{0};

  std::string trace_json(int batch, int n, std::vector<std::pair<std::string, crypto::HybridSignature>>* keep) const {
    const std::string id = std::to_string(::getpid()) + "-" + std::to_string(batch) + "-" + std::to_string(n);
    std::string comps;
    const char* types[] = {"THOUGHT_START", "DMA_RESULTS", "ASPDMA_RESULT", "CONSCIENCE_RESULT", "ACTION_RESULT"};
    for (int c = 0; c < 5; ++c) {
      if (c) comps += ",";
      comps += R"({"component_type":"action","event_type":")" + std::string(types[c]) +
               R"(","timestamp":"2026-03-01T12:00:01.5Z","data":{"attempt_index":0,"summary":"The agent weighed )"
               R"(the request against its guidance and chose to answer","scores":[0.25,10.50,3],"step":)" +
               std::to_string(c) + "}}";
    }
    std::string t = R"({"trace_id":"trace-)" + id + R"(","thought_id":"thought-)" + id +
                    R"(","agent_id_hash":"agent-1","started_at":"2026-03-01T12:00:00.250Z",)"
                    R"("completed_at":"2026-03-01T12:00:03Z","trace_level":"generic","trace_schema_version":"2.7.0",)"
                    R"("components":[)" + comps + R"(],"signature_key_id":"agent-key-1","signature":"")";
    auto parsed = tr::read_complete_trace(t + "}");
    std::string message;
    persist::write_canonical_json_value(message, *tr::canonical_trace_value(*parsed));
    Bytes ed = *crypto::ed25519_sign(seed, bytes_of(message));
    Bytes both(message.begin(), message.end());
    both.insert(both.end(), ed.begin(), ed.end());
    Bytes ml = crypto::mldsa65_sign(*pq, both);
    if (keep != nullptr) {
      crypto::HybridSignature sig;
      sig.classical.signature = ed;
      sig.classical.public_key = ed_pub;
      sig.pqc.signature = ml;
      sig.pqc.public_key = pq_pub;
      keep->emplace_back(message, std::move(sig));
    }
    return t.substr(0, t.size() - std::string(R"("signature":"")").size()) + R"("signature":")" +
           base64_encode(ed) + R"(","signature_ml_dsa_65":")" + base64_encode(ml) + R"(","pubkey_ml_dsa_65":")" +
           base64_encode(pq_pub) + R"("})";
  }

  std::string batch_json(int b, std::vector<std::pair<std::string, crypto::HybridSignature>>* keep) const {
    std::string s = R"({"events":[)";
    for (int i = 0; i < kTraces; ++i) {
      if (i) s += ",";
      s += R"({"event_type":"complete_trace","trace_level":"generic","trace":)" + trace_json(b, i, keep) + "}";
    }
    return s + R"(],"batch_timestamp":"2026-03-01T12:00:05Z","consent_timestamp":"2026-03-01T11:00:00Z",)"
               R"("trace_level":"generic","trace_schema_version":"2.7.0"})";
  }

  // The SQLite context of one benchmark run (`run` names it): a database of
  // its own, empty but for the agent's key row, made by the run's first
  // thread to ask and kept to the end. Writes slow down as the table
  // grows, and the floor writes into a fresh file, so each run compared
  // with it starts from the same empty table, not from the rows of the
  // runs before it.
  tr::IngestContext sqlite_run(const std::string& run) {
    static std::mutex mu;
    static std::map<std::string, IngestDb> runs;
    std::lock_guard lock(mu);
    IngestDb& db = runs[run];
    if (!db.conn) db = open_ingest_db("ingest-" + run + ".db", ed_pub, pq_pub);
    tr::IngestContext out = ctx;
    out.store = db.store.get();
    return out;
  }

  Fixture() {
    pq = std::make_unique<crypto::MlDsa65KeyPair>(std::move(*crypto::mldsa65_keypair_from_seed(Bytes(32, 9))));
    ed_pub = *crypto::ed25519_public_key(seed);
    pq_pub = crypto::mldsa65_public_key_bytes(*pq);
    sqlite = open_ingest_db("ingest.db", ed_pub, pq_pub);

    auto signer = keyring::SoftwareEd25519Signer::create(orvim::bench::bench_file("keyring"), "node-key");
    (void)(*signer)->generate_key();
    ctx.store = sqlite.store.get();
    ctx.scrubber = std::make_shared<persist::engine::NullScrubber>();
    ctx.signer = *signer;
    ctx.signing_key_id = "node-key";
    pg_ctx = ctx;
    pg_ctx.store = nullptr;
    if (const std::string server = env_dsn(); !server.empty()) {
      pg_db = std::make_unique<PgDatabase>(server);
      std::shared_ptr<pg::PostgresBackend> pg_opened;
      if (!pg_db->dsn.empty()) {
        if (auto o = pg::open_postgres_store(pg_db->dsn)) pg_opened = o->backend;
      }
      if (pg_opened) {
        auto c = pg_opened->pool().get();
        if (c && (*c)->exec_script(key_row(true, base64_encode(ed_pub), base64_encode(pq_pub)))) {
          pg_backend = pg_opened;
          pg_store = std::make_unique<pg::PostgresIngestStore>(pg_backend);
          pg_ctx.store = pg_store.get();
        }
      }
    }

    // One batch for the verify-only set and the write-only rows, then one
    // per iteration of the runs below: SQLite 1 + 2 + 4 + 8 callers without
    // and with a shared runtime, five thread counts, and one caller taking
    // turns with the floor; Postgres 1 + 8 callers, and SQLite's 8 beside the
    // COPY floor. Signed on every core.
    const int total = 1 + kIterations * 30 + kIterations * 5 + kPairedIterations + (pg_store ? kIterations * (9 + 17 + 8) : 0);
    batches.resize(static_cast<std::size_t>(total));
    batches[0] = batch_json(0, &verify_set);
    std::atomic<int> next_to_sign{1};
    std::vector<std::thread> signers;
    for (unsigned w = 0; w < std::max(1u, std::thread::hardware_concurrency()); ++w) {
      signers.emplace_back([&] {
        for (int b = next_to_sign++; b < total; b = next_to_sign++) batches[static_cast<std::size_t>(b)] = batch_json(b, nullptr);
      });
    }
    for (auto& t : signers) t.join();

    auto parsed = tr::parse_batch_envelope(bytes_of(batches[0]));
    for (const auto& e : parsed->events) {
      auto r = tr::extract_llm_call_summaries(e.trace);
      for (auto& row : r->events) {
        row.original_content_hash = "sha256:" + std::string(64, 'a');
        row.scrub_signature = base64_encode(Bytes(64, 5));
        row.scrub_key_id = "node-key";
        row.scrub_timestamp = UtcTime{1'772'366'405, 0};
        rows.push_back(std::move(row));
      }
    }
    next = 1;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The one-core verify-only rate of this run (traces per second), which the
// ingest runs after it report themselves against (`of_verify_rate`).
std::atomic<double> g_verify_rate{0};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_HybridVerifyOnly(benchmark::State& state) {
  Fixture& f = fixture();
  auto key = crypto::HybridVerifyingKey::from_keys(f.ed_pub, f.pq_pub);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const auto& [message, sig] : f.verify_set) {
      if (!key->verify(std::nullopt, bytes_of(message), sig)) state.SkipWithError("verify failed");
    }
  }
  g_verify_rate = static_cast<double>(state.iterations()) * kTraces / seconds_since(t0);
  state.counters["traces_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kTraces, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HybridVerifyOnly)->Unit(benchmark::kMillisecond)->Iterations(20);

// The engine signer's share of a batch: one scrub signature per component
// (5 per trace here), each over a few hundred bytes.
void BM_ScrubSignOnly(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string data = R"({"attempt_index":0,"scores":[0.25,10.50,3],"step":1,"summary":"The agent weighed the )"
                           R"(request against its guidance and chose to answer"})";
  for (auto _ : state) {
    for (int i = 0; i < kTraces * 5; ++i) {
      if (!f.ctx.signer->sign(bytes_of(data))) state.SkipWithError("sign failed");
    }
  }
  state.counters["traces_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kTraces, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScrubSignOnly)->Unit(benchmark::kMillisecond)->Iterations(10);

// The storage step alone: the batch's 500 rows under fresh trace ids.
void store_write(benchmark::State& state, tr::IngestStore* store) {
  Fixture& f = fixture();
  if (store == nullptr) {
    state.SkipWithError("no Postgres server: set ORVIM_BENCH_POSTGRES_DSN");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = f.rows;
    const std::string round = "w" + std::to_string(f.write_round++) + "-";
    for (auto& r : rows) r.trace_id = round + r.trace_id;
    state.ResumeTiming();
    auto w = store->insert_trace_batch(rows, f.calls);
    if (!w || w->trace_events_inserted != rows.size()) state.SkipWithError(w ? "rows not stored" : w.error().display().c_str());
  }
  state.counters["traces_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kTraces, benchmark::Counter::kIsRate);
}
void BM_StoreWrite(benchmark::State& state) { store_write(state, fixture().sqlite.store.get()); }
void BM_StoreWritePostgres(benchmark::State& state) { store_write(state, fixture().pg_store.get()); }
BENCHMARK(BM_StoreWrite)->Unit(benchmark::kMillisecond)->Iterations(10);

// The write floor: the rows one ingest of a batch stores, column for column
// (read back from a scratch store the batch was ingested into), written by
// the raw C API into a store of the same schema: one prepared statement,
// every value bound as stored, one transaction per batch, fresh trace ids
// each time, and the engine's background checkpointer with its policy.
// What ingest could reach if verification, signing and row building cost
// nothing and overlapped entirely with the write. The ingest runs report
// `of_write_floor`, their rate over this one.
struct FloorValue {
  int type = SQLITE_NULL;
  std::int64_t i = 0;
  double d = 0;
  std::string text;
};
struct FloorRows {
  std::vector<std::string> columns;
  std::vector<std::vector<FloorValue>> rows;  // trace_id first
};

FloorRows& floor_rows() {
  static FloorRows out = [] {
    Fixture& f = fixture();
    FloorRows r;
    auto opened = sq::open_sqlite_store(":memory:", true);
    sq::GuardedConnection scratch(std::move(opened->connection));
    tr::IngestContext ctx = f.ctx;
    sq::SqliteIngestStore store(scratch);
    ctx.store = &store;
    (void)scratch.lock()->execute_batch(key_row(false, base64_encode(f.ed_pub), base64_encode(f.pq_pub)));
    if (!tr::receive_and_persist(bytes_of(f.batches[0]), tr::VerifyMode::Full, ctx)) std::abort();
    auto c = scratch.lock();
    sqlite3* db = c->handle();
    sqlite3_stmt* st = nullptr;
    // Every column but the row id, trace_id first.
    sqlite3_prepare_v2(db, "SELECT * FROM trace_events ORDER BY event_id", -1, &st, nullptr);
    const int n = sqlite3_column_count(st);
    std::vector<int> order;
    for (int i = 0; i < n; ++i) {
      const std::string name = sqlite3_column_name(st, i);
      if (name == "event_id") continue;
      if (name == "trace_id") {
        order.insert(order.begin(), i);
        r.columns.insert(r.columns.begin(), name);
      } else {
        order.push_back(i);
        r.columns.push_back(name);
      }
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<FloorValue> row;
      for (int i : order) {
        FloorValue v;
        v.type = sqlite3_column_type(st, i);
        if (v.type == SQLITE_INTEGER) v.i = sqlite3_column_int64(st, i);
        if (v.type == SQLITE_FLOAT) v.d = sqlite3_column_double(st, i);
        if (v.type == SQLITE_TEXT || v.type == SQLITE_BLOB) {
          v.text.assign(static_cast<const char*>(sqlite3_column_blob(st, i)),
                        static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
        }
        row.push_back(std::move(v));
      }
      r.rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return r;
  }();
  return out;
}

std::atomic<double> g_floor_rate{0};
std::atomic<double> g_floor_median_s{0};  // the floor's median batch, in seconds

// The floor's writer: its own database, its checkpointer and its one
// prepared insert. Each batch gets fresh trace ids.
class FloorWriter {
 public:
  explicit FloorWriter(const std::string& file) : rows_(floor_rows()) {
    auto opened = sq::open_sqlite_store(orvim::bench::bench_file(file).string(), false);
    if (!opened) std::abort();
    conn_ = std::make_unique<sq::GuardedConnection>(std::move(opened->connection));
    if (!conn_->start_wal_checkpointer()) std::abort();
    std::string sql = "INSERT INTO trace_events (";
    std::string params;
    for (std::size_t i = 0; i < rows_.columns.size(); ++i) {
      sql += (i ? ", " : "") + rows_.columns[i];
      params += (i ? ", ?" : "?") + std::to_string(i + 1);
    }
    sql += ") VALUES (" + params + ")";
    auto c = conn_->lock();
    if (sqlite3_prepare_v3(c->handle(), sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr) != SQLITE_OK) {
      error_ = sqlite3_errmsg(c->handle());
    }
  }
  ~FloorWriter() { sqlite3_finalize(st_); }
  FloorWriter(const FloorWriter&) = delete;
  FloorWriter& operator=(const FloorWriter&) = delete;

  // One batch in one transaction; false (see error()) when SQLite refused.
  bool write_batch() {
    if (!error_.empty()) return false;
    const std::string prefix = "floor" + std::to_string(round_++) + "-";
    auto c = conn_->lock();
    sqlite3* db = c->handle();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& row : rows_.rows) {
      const std::string trace_id = prefix + row[0].text;
      sqlite3_bind_text(st_, 1, trace_id.data(), static_cast<int>(trace_id.size()), SQLITE_STATIC);
      for (std::size_t i = 1; i < row.size(); ++i) {
        const FloorValue& v = row[i];
        const int at = static_cast<int>(i + 1);
        switch (v.type) {
          case SQLITE_INTEGER: sqlite3_bind_int64(st_, at, v.i); break;
          case SQLITE_FLOAT: sqlite3_bind_double(st_, at, v.d); break;
          case SQLITE_TEXT: sqlite3_bind_text(st_, at, v.text.data(), static_cast<int>(v.text.size()), SQLITE_STATIC); break;
          case SQLITE_BLOB: sqlite3_bind_blob(st_, at, v.text.data(), static_cast<int>(v.text.size()), SQLITE_STATIC); break;
          default: sqlite3_bind_null(st_, at);
        }
      }
      if (sqlite3_step(st_) != SQLITE_DONE && error_.empty()) error_ = sqlite3_errmsg(db);
      sqlite3_reset(st_);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK && error_.empty()) error_ = sqlite3_errmsg(db);
    return error_.empty();
  }
  const std::string& error() const { return error_; }
  // write_batch with its time added to `batch_s`; a refusal marks the run
  // failed.
  bool write_timed(benchmark::State& state, std::vector<double>& batch_s) {
    const auto b0 = std::chrono::steady_clock::now();
    if (!write_batch()) {
      state.SkipWithError(error_.c_str());
      return false;
    }
    batch_s.push_back(seconds_since(b0));
    return true;
  }

 private:
  const FloorRows& rows_;
  std::unique_ptr<sq::GuardedConnection> conn_;
  sqlite3_stmt* st_ = nullptr;
  std::string error_;
  int round_ = 0;
};

void BM_WriteFloorRaw(benchmark::State& state) {
  FloorWriter floor("floor.db");
  std::vector<double> batch_s;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!floor.write_timed(state, batch_s)) break;
  }
  g_floor_rate = static_cast<double>(state.iterations()) * kTraces / seconds_since(t0);
  g_floor_median_s = orvim::bench::median_of(batch_s);
  state.counters["traces_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kTraces, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteFloorRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kFloorIterations);

BENCHMARK(BM_StoreWritePostgres)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// Ingests the next prepared batch with `ctx` and adds its time to
// `batch_s`; false (the run marked failed) when none is left or the batch
// was not stored whole.
bool ingest_next(benchmark::State& state, Fixture& f, const tr::IngestContext& ctx, std::vector<double>& batch_s) {
  const std::size_t i = f.next.fetch_add(1);
  if (i >= f.batches.size()) {
    state.SkipWithError("out of prepared batches");
    return false;
  }
  const auto b0 = std::chrono::steady_clock::now();
  auto s = tr::receive_and_persist(bytes_of(f.batches[i]), tr::VerifyMode::Full, ctx);
  batch_s.push_back(seconds_since(b0));
  if (!s || s->trace_events_inserted != kTraces * 5) {
    state.SkipWithError(s ? "rows not stored" : s.error().display.c_str());
    return false;
  }
  return true;
}

// Ingests one fresh prepared batch per iteration with `ctx`.
void ingest_fresh_batches(benchmark::State& state, Fixture& f, const tr::IngestContext& ctx) {
  if (ctx.store == nullptr) {
    state.SkipWithError("no Postgres server: set ORVIM_BENCH_POSTGRES_DSN");
    return;
  }
  std::vector<double> batch_s;
  for (auto _ : state) {
    if (!ingest_next(state, f, ctx, batch_s)) break;
  }
  // One caller: the floor's median batch over this run's, which a host's
  // passing stall in either run moves less than the mean rates.
  if (const double floor = g_floor_median_s.load(); floor > 0 && state.threads() == 1 && !batch_s.empty()) {
    state.counters["of_write_floor_median"] = floor / orvim::bench::median_of(batch_s);
  }
  state.counters["traces_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kTraces, benchmark::Counter::kIsRate);
  // traces_per_s over the verify-only rate (the goal: at least 0.8).
  if (const double v = g_verify_rate.load(); v > 0) {
    state.counters["of_verify_rate"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kTraces / v, benchmark::Counter::kIsRate);
  }
  // traces_per_s over the raw write floor's (the goals: at least 0.8 with
  // four cores, 0.6 for one caller with four worker threads).
  if (const double v = g_floor_rate.load(); v > 0) {
    state.counters["of_write_floor"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kTraces / v, benchmark::Counter::kIsRate);
  }
}

void BM_IngestBatch(benchmark::State& state) {
  Fixture& f = fixture();
  ingest_fresh_batches(state, f, f.sqlite_run("callers-" + std::to_string(state.threads())));
}
// Wall-clock time: with several threads the rate is the whole process's.
BENCHMARK(BM_IngestBatch)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kIterations)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8);

void BM_IngestBatchPostgres(benchmark::State& state) {
  Fixture& f = fixture();
  ingest_fresh_batches(state, f, f.pg_ctx);
}
BENCHMARK(BM_IngestBatchPostgres)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations)->Threads(1)->Threads(8);

// `writers` threads each ingesting `each` fresh batches with `ctx`; the
// whole run's rate in traces per second (wall clock), 0 on any failure.
double writers_rate(Fixture& f, const tr::IngestContext& ctx, int writers, int each) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  const auto t0 = std::chrono::steady_clock::now();
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&] {
      for (int b = 0; b < each; ++b) {
        const std::size_t i = f.next.fetch_add(1);
        if (i >= f.batches.size()) {
          ok = false;
          return;
        }
        auto s = tr::receive_and_persist(bytes_of(f.batches[i]), tr::VerifyMode::Full, ctx);
        if (!s || s->trace_events_inserted != kTraces * 5) ok = false;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = seconds_since(t0);
  return ok ? static_cast<double>(writers) * each * kTraces / secs : 0.0;
}

// The writer runs' counters, or the run marked failed when one of the
// rates is 0 (a writer's batch was not stored whole).
void report_writer_rates(benchmark::State& state, std::initializer_list<std::pair<const char*, double>> counters) {
  for (const auto& [name, value] : counters) {
    if (value == 0) {
      state.SkipWithError("a run failed to store its batches");
      return;
    }
  }
  for (const auto& [name, value] : counters) state.counters[name] = value;
}

// Postgres against SQLite with 8 concurrent writers, and Postgres from 1 to
// 8 writers, measured back to back in one run so the ratios share the
// machine's state: `pg8_over_sqlite8` (goal: at least 1.2) and
// `pg8_over_pg1` (goal: at least 4).
void BM_IngestWritersPostgresVsSqlite(benchmark::State& state) {
  Fixture& f = fixture();
  if (f.pg_ctx.store == nullptr) {
    state.SkipWithError("no Postgres server: set ORVIM_BENCH_POSTGRES_DSN");
    return;
  }
  double sqlite8 = 0, pg1 = 0, pg8 = 0;
  for (auto _ : state) {
    sqlite8 = writers_rate(f, f.ctx, 8, kIterations);
    pg1 = writers_rate(f, f.pg_ctx, 1, kIterations);
    pg8 = writers_rate(f, f.pg_ctx, 8, kIterations);
  }
  report_writer_rates(state, {{"sqlite8_traces_per_s", sqlite8},
                             {"pg1_traces_per_s", pg1},
                             {"pg8_traces_per_s", pg8},
                             {"pg8_over_sqlite8", sqlite8 > 0 ? pg8 / sqlite8 : 0},
                             {"pg8_over_pg1", pg1 > 0 ? pg8 / pg1 : 0}});
}
BENCHMARK(BM_IngestWritersPostgresVsSqlite)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The storage step alone on Postgres from 1 and from 8 concurrent writers
// (the batch's 500 rows under fresh trace ids, built before the clock
// starts): how far the server itself scales the write, with no verification
// or signing beside it. `store8_over_store1` bounds what ingest's
// pg8_over_pg1 can reach: ingest at 8 writers writes no faster than this,
// while its 1-writer batch also carries the client's work.
double store_writers_rate(Fixture& f, tr::IngestStore& store, int writers, int each) {
  std::vector<std::vector<tr::TraceEventRow>> sets;
  for (int i = 0; i < writers * each; ++i) {
    auto rows = f.rows;
    const std::string round = "sw" + std::to_string(f.write_round++) + "-";
    for (auto& r : rows) r.trace_id = round + r.trace_id;
    sets.push_back(std::move(rows));
  }
  std::atomic<bool> ok{true};
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  const auto t0 = std::chrono::steady_clock::now();
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&] {
      for (int i = next++; i < writers * each; i = next++) {
        auto r = store.insert_trace_batch(sets[static_cast<std::size_t>(i)], f.calls);
        if (!r || r->trace_events_inserted != f.rows.size()) ok = false;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = seconds_since(t0);
  return ok ? static_cast<double>(writers) * each * kTraces / secs : 0.0;
}

void BM_StoreWritersPostgres(benchmark::State& state) {
  Fixture& f = fixture();
  if (f.pg_store == nullptr) {
    state.SkipWithError("no Postgres server: set ORVIM_BENCH_POSTGRES_DSN");
    return;
  }
  double one = 0, eight = 0;
  for (auto _ : state) {
    one = store_writers_rate(f, *f.pg_store, 1, kIterations);
    eight = store_writers_rate(f, *f.pg_store, 8, kIterations);
  }
  report_writer_rates(state, {{"store1_traces_per_s", one},
                             {"store8_traces_per_s", eight},
                             {"store8_over_store1", one > 0 ? eight / one : 0}});
}
BENCHMARK(BM_StoreWritersPostgres)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The Postgres floor: the rows of a batch as the server itself stores them,
// copied in by libpq's COPY (the server's fastest way in, with no conflict
// handling and no statement to plan), one transaction per batch, on
// connections opened before the clock starts.
class CopyFloor {
 public:
  // Stores one batch through the store under a marked trace id and reads
  // it back as COPY text, trace id first; empty on any failure.
  static std::optional<CopyFloor> take(Fixture& f) {
    auto rows = f.rows;
    for (auto& r : rows) r.trace_id = kSource + r.trace_id;
    auto stored = f.pg_store->insert_trace_batch(rows, f.calls);
    if (!stored || stored->trace_events_inserted != rows.size()) return std::nullopt;
    Conn c(f.pg_db->dsn);
    if (!c.ok()) return std::nullopt;
    CopyFloor out;
    auto names = c.exec(
        "SELECT string_agg(quote_ident(attname), ',' ORDER BY attname <> 'trace_id', attnum) FROM pg_attribute "
        "WHERE attrelid = 'rododazaz.trace_events'::regclass AND attnum > 0 AND NOT attisdropped "
        "AND attname <> 'event_id'");
    if (PQresultStatus(names.get()) != PGRES_TUPLES_OK || PQntuples(names.get()) != 1) return std::nullopt;
    out.columns_ = PQgetvalue(names.get(), 0, 0);
    auto copy = c.exec("COPY (SELECT " + out.columns_ + " FROM rododazaz.trace_events WHERE trace_id LIKE '" +
                       kSource + "%' ORDER BY event_id) TO STDOUT");
    if (PQresultStatus(copy.get()) != PGRES_COPY_OUT) return std::nullopt;
    for (;;) {
      char* line = nullptr;
      const int n = PQgetCopyData(c.get(), &line, 0);
      if (n < 0) break;
      out.rows_.append(line, static_cast<std::size_t>(n));
      PQfreemem(line);
    }
    auto done = Result(PQgetResult(c.get()));
    if (PQresultStatus(done.get()) != PGRES_COMMAND_OK || out.rows_.empty()) return std::nullopt;
    return out;
  }

  // The COPY text of one more batch: the stored one under fresh trace ids.
  std::string next_batch(int round) const {
    const std::string prefix = "cp" + std::to_string(round) + "-";
    std::string out;
    out.reserve(rows_.size() + 500 * prefix.size());
    for (std::size_t at = 0; at < rows_.size();) {
      const std::size_t end = rows_.find('\n', at) + 1;
      out += prefix;
      out.append(rows_, at + kSource.size(), end - at - kSource.size());
      at = end;
    }
    return out;
  }

  // `writers` connections each copying `each` batches in, one transaction
  // each; the whole run's rate in traces per second, 0 on any failure.
  double rate(Fixture& f, int writers, int each) const {
    std::vector<std::string> batches;
    for (int i = 0; i < writers * each; ++i) batches.push_back(next_batch(f.write_round++));
    std::vector<std::unique_ptr<Conn>> conns;
    for (int w = 0; w < writers; ++w) {
      conns.push_back(std::make_unique<Conn>(f.pg_db->dsn));
      if (!conns.back()->ok()) return 0.0;
    }
    const std::string copy_in = "COPY rododazaz.trace_events (" + columns_ + ") FROM STDIN";
    std::atomic<bool> ok{true};
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    const auto t0 = std::chrono::steady_clock::now();
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        Conn& c = *conns[static_cast<std::size_t>(w)];
        for (int i = next++; i < writers * each; i = next++) {
          if (!c.copy_batch(copy_in, batches[static_cast<std::size_t>(i)], f.rows.size())) ok = false;
        }
      });
    }
    for (auto& t : threads) t.join();
    const double secs = seconds_since(t0);
    return ok ? static_cast<double>(writers) * each * kTraces / secs : 0.0;
  }

 private:
  static inline const std::string kSource = "copysrc-";
  struct ResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
  };
  using Result = std::unique_ptr<PGresult, ResultFree>;
  class Conn {
   public:
    explicit Conn(const std::string& dsn) : c_(PQconnectdb(dsn.c_str())) {}
    ~Conn() { PQfinish(c_); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    bool ok() const { return c_ != nullptr && PQstatus(c_) == CONNECTION_OK; }
    PGconn* get() const { return c_; }
    Result exec(const std::string& sql) { return Result(PQexec(c_, sql.c_str())); }
    bool command(const char* sql) { return PQresultStatus(exec(sql).get()) == PGRES_COMMAND_OK; }
    bool copy_batch(const std::string& copy_in, const std::string& rows, std::size_t expected) {
      if (!command("BEGIN")) return false;
      if (PQresultStatus(exec(copy_in).get()) != PGRES_COPY_IN ||
          PQputCopyData(c_, rows.data(), static_cast<int>(rows.size())) != 1 || PQputCopyEnd(c_, nullptr) != 1) {
        (void)command("ROLLBACK");
        return false;
      }
      // The copy's one result, then the null that ends the command.
      bool copied = false;
      while (PGresult* r = PQgetResult(c_)) {
        Result res(r);
        copied = PQresultStatus(r) == PGRES_COMMAND_OK && std::string_view(PQcmdTuples(r)) == std::to_string(expected);
      }
      if (copied) return command("COMMIT");
      (void)command("ROLLBACK");
      return false;
    }

   private:
    PGconn* c_;
  };

  std::string columns_;
  std::string rows_;  // one line per row, each starting with kSource
};

// What the server allows this machine: SQLite's whole ingest at 8 writers,
// then the Postgres floor at 1 and at 8 writers, back to back in one run.
// `copy8_over_sqlite8` bounds what Postgres ingest can reach against SQLite
// (goal: 1.2) and `copy8_over_copy1` its 1-to-8 scaling (goal: 4), whatever
// the client does; `store8_over_copy8` is how near the store's own write
// comes to the floor at 8 writers. Run it by itself: after the other
// Postgres runs of this program (tens of thousands of rows on the server)
// the floor has come out at a quarter to a half of its rate alone.
void BM_CopyWritersPostgres(benchmark::State& state) {
  Fixture& f = fixture();
  if (f.pg_store == nullptr) {
    state.SkipWithError("no Postgres server: set ORVIM_BENCH_POSTGRES_DSN");
    return;
  }
  auto floor = CopyFloor::take(f);
  if (!floor) {
    state.SkipWithError("could not read a stored batch back as COPY text");
    return;
  }
  double sqlite8 = 0, copy1 = 0, copy8 = 0, store8 = 0;
  for (auto _ : state) {
    sqlite8 = writers_rate(f, f.sqlite_run("copy-floor-8"), 8, kIterations);
    copy1 = floor->rate(f, 1, kIterations);
    copy8 = floor->rate(f, 8, kIterations);
    store8 = store_writers_rate(f, *f.pg_store, 8, kIterations);
  }
  report_writer_rates(state, {{"sqlite8_traces_per_s", sqlite8},
                             {"copy1_traces_per_s", copy1},
                             {"copy8_traces_per_s", copy8},
                             {"copy8_over_sqlite8", sqlite8 > 0 ? copy8 / sqlite8 : 0},
                             {"copy8_over_copy1", copy1 > 0 ? copy8 / copy1 : 0},
                             {"store8_over_copy8", copy8 > 0 ? store8 / copy8 : 0}});
}
BENCHMARK(BM_CopyWritersPostgres)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// One batch at a time, its cryptography shared by range(0) threads.
void BM_IngestBatchWorkers(benchmark::State& state) {
  Fixture& f = fixture();
  const auto threads = static_cast<std::size_t>(state.range(0));
  tr::IngestContext ctx = f.sqlite_run("workers-" + std::to_string(threads));
  if (threads > 1) ctx.runtime = *persist::engine::Runtime::create(threads - 1);
  ingest_fresh_batches(state, f, ctx);
}
BENCHMARK(BM_IngestBatchWorkers)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kIterations)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(5)  // the caller and four workers
    ->Arg(8);

// Concurrent callers sharing the one runtime, which spreads each caller's
// cryptography over the same workers.
void BM_IngestBatchShared(benchmark::State& state) {
  Fixture& f = fixture();
  static const std::shared_ptr<persist::engine::Runtime> shared = *persist::engine::Runtime::create(0);
  tr::IngestContext ctx = f.sqlite_run("shared-" + std::to_string(state.threads()));
  ctx.runtime = shared;
  ingest_fresh_batches(state, f, ctx);
}
BENCHMARK(BM_IngestBatchShared)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kIterations)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8);

// One caller with four workers and the floor taking turns: each round the
// floor writes a batch and then the caller ingests a fresh one, each into a
// database of its own that grows as the other's does. The median of the
// rounds' ratios, `of_write_floor_paired`, is what a host's load (which
// moves by the second) leaves alone; the ratio of two separate runs moves
// with it. (Four callers are left to the rates above: taking turns would
// start their four checks together each round, where a steady stream of
// batches overlaps one caller's checks with another's write.)
void BM_IngestPairedWithFloor(benchmark::State& state) {
  Fixture& f = fixture();
  FloorWriter floor("paired-floor.db");
  tr::IngestContext ctx = f.sqlite_run("paired");
  ctx.runtime = *persist::engine::Runtime::create(4);
  std::vector<double> ratios, floor_s, ingest_s;
  for (auto _ : state) {
    if (!floor.write_timed(state, floor_s) || !ingest_next(state, f, ctx, ingest_s)) break;
    ratios.push_back(floor_s.back() / ingest_s.back());
  }
  if (ratios.empty()) return;
  state.counters["of_write_floor_paired"] = orvim::bench::median_of(ratios);
  state.counters["floor_ms"] = orvim::bench::median_of(floor_s) * 1e3;
  state.counters["ingest_ms"] = orvim::bench::median_of(ingest_s) * 1e3;
}
BENCHMARK(BM_IngestPairedWithFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kPairedIterations);

}  // namespace

BENCHMARK_MAIN();
