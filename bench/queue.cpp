// The durable outbound queue on a file database: one message's whole cycle
// (enqueue, claim, transport delivered, and for acknowledged messages the
// signed acknowledgement, checked against the destination's key), beside a
// raw autocommit SQLite insert of a row of the same size in the same run.
//
// The development machines are shared, so a yardstick measured in another
// benchmark minutes earlier says little. Each cycle benchmark therefore
// interleaves one raw insert (into its own file database) with every cycle
// and reports the ratio itself: `raw_inserts_per_cycle` (wall) and
// `raw_inserts_per_cycle_cpu` (thread CPU time), plus the yardstick's own
// `raw_insert_us`. The goal is a whole cycle at most 4 raw inserts.
//
// BM_QueueWriters runs the queue workload (enqueue, claim one, transport
// delivered) from 1 or 8 writer threads of one engine, on the SQLite file
// (one connection, as an engine holds it) and on Postgres (the engine's pool).
// The Postgres half runs when ORVIM_BENCH_POSTGRES_DSN (else
// ORVIM_TEST_POSTGRES_DSN) names a database the benchmark may write to; it
// adds two key rows ("bench-sender", "bench-dest") and removes the queue rows
// it made. Its counters split a writer's cycle: the mean wall time of each
// step and the writer's own CPU time per cycle.
//
// BM_QueueWritersPostgresVsSqlite is the comparison at 8 writers in one run:
// SQLite, Postgres, and the three Postgres statements run bare (one session
// per writer, no queue code) as the floor of the Postgres cycle, three rounds
// each, medians. `pg8_over_sqlite8` is the goal's ratio; `raw8_over_sqlite8`
// says how far any client of these statements could get on this server.

#include "bench/bench_files.hpp"
#include "bench/bench_stats.hpp"
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hash.hpp"
#include "orvim-crypto/mldsa65.hpp"
#include "persist/queue/ack_check.hpp"
#include "persist/store/postgres/backend.hpp"
#include "persist/store/postgres/queue.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "persist/store/sqlite/open.hpp"
#include "persist/store/sqlite/queue.hpp"
#include "persist/verify/canonical.hpp"

namespace {

namespace fs = std::filesystem;
namespace q = orvim::persist::queue;
namespace sq = orvim::persist::store::sqlite;
using orvim::Bytes;
using orvim::ByteSpan;

// The size of a small signed envelope, as queued and as inserted raw.
constexpr std::size_t kEnvelopeBytes = 1024;

using orvim::bench::bench_file;

struct Identity {
  std::string key_id;
  Bytes seed;
  orvim::crypto::MlDsa65KeyPair pq;
  std::pair<std::string, std::string> sign(ByteSpan m) const {
    Bytes ed = *orvim::crypto::ed25519_sign(seed, m);
    Bytes both(m.begin(), m.end());
    both.insert(both.end(), ed.begin(), ed.end());
    return {orvim::base64_encode(ed), orvim::base64_encode(orvim::crypto::mldsa65_sign(pq, both))};
  }
};

Identity identity(std::string id, std::uint8_t tag) {
  return {std::move(id), Bytes(32, tag), *orvim::crypto::mldsa65_keypair_from_seed(Bytes(32, tag ^ 0x5a))};
}

struct Bed {
  std::shared_ptr<sq::GuardedConnection> conn;
  std::unique_ptr<sq::SqliteOutboundQueue> queue;
  Identity sender = identity("sender-1", 2);
  Identity dest = identity("dest-1", 3);
  Bytes envelope = Bytes(kEnvelopeBytes, 'e');
  q::Sha256 digest{};
  Bytes ack;

  explicit Bed(const std::string& name) {
    auto opened = sq::open_sqlite_store(bench_file(name).string(), false);
    if (!opened) std::abort();
    conn = std::make_shared<sq::GuardedConnection>(std::move(opened->connection));
    // As the engine runs a file database: checkpoints off the write path.
    if (!conn->start_wal_checkpointer()) std::abort();
    {
      auto c = conn->lock();
      for (const Identity* who : {&sender, &dest}) {
        const std::string ed = orvim::base64_encode(*orvim::crypto::ed25519_public_key(who->seed));
        const std::string pq = orvim::base64_encode(orvim::crypto::mldsa65_public_key_bytes(who->pq));
        auto r = c->execute(
            "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
            "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
            "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES (?1, ?2, ?3, "
            "'hybrid', 'agent', ?1, '2026-01-01T00:00:00+00:00', '{}', x'00', 'x', ?1, "
            "'2026-01-01T00:00:00+00:00', '')",
            who->key_id, ed, pq);
        if (!r) std::abort();
      }
    }
    auto dir = sq::directory::SqliteDirectory::create(conn);
    queue = std::make_unique<sq::SqliteOutboundQueue>(conn, dir);
    const auto d = orvim::crypto::sha256(envelope);
    std::copy(d.begin(), d.end(), digest.begin());

    orvim::json::Value env = orvim::json::Value::object();
    env.set("edge_schema_version", orvim::json::Value::string("v1_0_0"));
    env.set("signing_key_id", orvim::json::Value::string(dest.key_id));
    env.set("destination_key_id", orvim::json::Value::string(sender.key_id));
    env.set("message_type", orvim::json::Value::string("DeliveryAttestation"));
    env.set("sent_at", orvim::json::Value::string("2026-03-01T12:00:01Z"));
    env.set("body", orvim::json::Value::object());
    orvim::json::Value irt = orvim::json::Value::array();
    for (auto b : digest) irt.as_array().push_back(orvim::json::Value::from_i64(b));
    env.set("in_reply_to", std::move(irt));
    const std::string signing = *orvim::persist::canonicalize_envelope_for_signing(env);
    auto [ed, pq] = dest.sign(orvim::as_bytes(signing));
    env.set("signature", orvim::json::Value::string(ed));
    env.set("signature_pqc", orvim::json::Value::string(pq));
    const std::string text = orvim::json::to_compact_string(env);
    ack.assign(text.begin(), text.end());
  }

  q::NewOutboundRow row(bool requires_ack) const {
    q::NewOutboundRow r;
    r.sender_key_id = sender.key_id;
    r.destination_key_id = dest.key_id;
    r.message_type = "InlineText";
    r.edge_schema_version = "1.0.0";
    r.envelope_bytes = envelope;
    r.body_sha256 = digest;
    r.body_size_bytes = static_cast<std::int32_t>(envelope.size());
    r.requires_ack = requires_ack;
    r.max_attempts = 20;
    r.ttl_seconds = 86400;
    r.next_attempt_after = orvim::UtcTime{0, 0};
    if (requires_ack) r.ack_timeout_seconds = 60;
    return r;
  }
};

// The yardstick: autocommit inserts of a row of the same size into a
// one-index table on its own file database.
class RawInserts {
 public:
  explicit RawInserts(const std::string& name) {
    auto opened = sq::open_sqlite_store(bench_file(name).string(), false);
    if (!opened) std::abort();
    conn_ = std::make_unique<sq::Connection>(std::move(opened->connection));
    if (!conn_->execute_batch("CREATE TABLE raw_rows (id TEXT PRIMARY KEY, payload BLOB NOT NULL)")) std::abort();
  }
  bool insert() {
    return conn_->execute("INSERT INTO raw_rows (id, payload) VALUES (?1, ?2)", std::to_string(n_++), payload_)
        .has_value();
  }

 private:
  std::unique_ptr<sq::Connection> conn_;
  Bytes payload_ = Bytes(kEnvelopeBytes, 'e');
  std::int64_t n_ = 0;
};

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Times `cycle` and one raw insert alternately; the benchmark's own time is
// the cycle's (manual time), the counters carry the comparison.
template <class Cycle>
void cycles_beside_raw_inserts(benchmark::State& state, const std::string& raw_name, Cycle&& cycle) {
  RawInserts raw(raw_name);
  double cycle_wall = 0, cycle_cpu = 0, raw_wall = 0, raw_cpu = 0;
  for (auto _ : state) {
    const double w0 = wall_seconds(), c0 = thread_cpu_seconds();
    const bool ok = cycle();
    const double w1 = wall_seconds(), c1 = thread_cpu_seconds();
    if (!ok || !raw.insert()) {
      state.SkipWithError("cycle failed");
      break;
    }
    const double w2 = wall_seconds(), c2 = thread_cpu_seconds();
    state.SetIterationTime(w1 - w0);
    cycle_wall += w1 - w0;
    cycle_cpu += c1 - c0;
    raw_wall += w2 - w1;
    raw_cpu += c2 - c1;
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0 || raw_wall <= 0 || raw_cpu <= 0) return;
  state.counters["raw_insert_us"] = raw_wall / n * 1e6;
  state.counters["raw_insert_cpu_us"] = raw_cpu / n * 1e6;
  state.counters["cycle_cpu_us"] = cycle_cpu / n * 1e6;
  state.counters["raw_inserts_per_cycle"] = cycle_wall / raw_wall;
  state.counters["raw_inserts_per_cycle_cpu"] = cycle_cpu / raw_cpu;
  state.SetItemsProcessed(state.iterations());
}

// Enqueue, claim one, transport delivered (no acknowledgement needed).
void BM_QueueCycleDelivered(benchmark::State& state) {
  Bed b("delivered.db");
  const q::NewOutboundRow row = b.row(false);
  cycles_beside_raw_inserts(state, "raw-delivered.db", [&] {
    auto id = b.queue->enqueue_outbound(row);
    auto claimed = b.queue->claim_pending_outbound(1, 30, "bench");
    return id && claimed && claimed->size() == 1 && b.queue->mark_transport_delivered(*id, "tcp");
  });
}
BENCHMARK(BM_QueueCycleDelivered)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The durable send's cycle, the "enqueue + claim + ack": enqueue,
// claim, delivered, then the receiver's acknowledgement, hybrid-verified
// against the destination's key and stored.
void BM_QueueCycleAcknowledged(benchmark::State& state) {
  Bed b("acked.db");
  const q::NewOutboundRow row = b.row(true);
  cycles_beside_raw_inserts(state, "raw-acked.db", [&] {
    auto id = b.queue->enqueue_outbound(row);
    auto claimed = b.queue->claim_pending_outbound(1, 30, "bench");
    return id && claimed && claimed->size() == 1 && b.queue->mark_transport_delivered(*id, "tcp") &&
           b.queue->mark_ack_received(*id, b.ack);
  });
}
BENCHMARK(BM_QueueCycleAcknowledged)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The acknowledgement's signature work alone, with no database: the parse,
// the canonical signing bytes and both halves verified against the key
// decoded once. The floor under the acknowledged cycle's extra cost.
void BM_AckSignatureCheckOnly(benchmark::State& state) {
  Bed b("sigonly.db");
  const std::string ed = orvim::base64_encode(*orvim::crypto::ed25519_public_key(b.dest.seed));
  const std::string pq = orvim::base64_encode(orvim::crypto::mldsa65_public_key_bytes(b.dest.pq));
  for (auto _ : state) {
    auto reply = q::parse_reply_envelope(b.ack);
    auto key = q::decoded_directory_key(ed, pq);
    if (!reply || !key || !q::reply_signature_holds(*key, *reply)) {
      state.SkipWithError("check failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AckSignatureCheckOnly)->Unit(benchmark::kMicrosecond);

// The yardstick on its own, for reading beside older results.
void BM_RawAutocommitInsert(benchmark::State& state) {
  RawInserts raw("raw.db");
  for (auto _ : state) {
    if (!raw.insert()) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawAutocommitInsert)->Unit(benchmark::kMicrosecond);

// --- Throughput at 1 and 8 concurrent writers, both back ends ---

namespace pg = orvim::persist::store::postgres;

constexpr int kCyclesPerWriter = 200;

std::optional<std::string> postgres_dsn() {
  for (const char* name : {"ORVIM_BENCH_POSTGRES_DSN", "ORVIM_TEST_POSTGRES_DSN"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return std::string(v);
  }
  return std::nullopt;
}

// The engine's queue on Postgres, with the bench's two keys registered.
struct PgBed {
  std::shared_ptr<pg::PostgresBackend> backend;
  std::shared_ptr<q::OutboundQueue> queue;

  static std::unique_ptr<PgBed> open(const std::string& dsn) {
    auto opened = pg::open_postgres_store(dsn, pg::PoolOptions{16, std::chrono::milliseconds(5000)});
    if (!opened) return nullptr;
    auto bed = std::make_unique<PgBed>();
    bed->backend = opened->backend;
    auto c = bed->backend->pool().get();
    if (!c) return nullptr;
    for (const char* id : {"bench-sender", "bench-dest"}) {
      auto r = (*c)->exec(
          "INSERT INTO rododazaz.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
          "identity_ref, valid_from, registration_envelope, original_content_hash, scrub_signature_classical, "
          "scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ($1, 'x', 'hybrid', 'agent', $1, now(), '{}', "
          "'\\x00', 'x', $1, now(), '') ON CONFLICT (key_id) DO NOTHING",
          {pg::PgParam::text(id)});
      if (!r) return nullptr;
    }
    bed->queue = std::make_shared<pg::PostgresOutboundQueue>(bed->backend, nullptr);
    return bed;
  }
  ~PgBed() {
    if (auto c = backend->pool().get()) {
      (void)(*c)->exec("DELETE FROM rododazaz.edge_outbound_queue WHERE sender_key_id = 'bench-sender'");
    }
  }
};

// `writers` threads each run kCyclesPerWriter cycles of enqueue, claim one,
// delivered; the iteration's time is the wall time until the last finishes.
// A claim may take another writer's row (the queue is shared): what counts
// is cycles delivered per second.
// Wall time spent in each step, summed over every writer (nanoseconds).
struct StepTimes {
  std::atomic<std::int64_t> enqueue{0}, claim{0}, delivered{0};
  std::atomic<std::int64_t> writer_cpu{0};  // the writers' own CPU time (the client's share of the work)
};

bool run_writers(q::OutboundQueue& queue, const q::NewOutboundRow& row, int writers, std::int64_t& delivered,
                 StepTimes& steps) {
  std::atomic<bool> failed{false};
  std::atomic<std::int64_t> done{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      const std::string worker = "bench-" + std::to_string(w);
      using Clock = std::chrono::steady_clock;
      auto ns = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
      };
      const double cpu0 = thread_cpu_seconds();
      for (int i = 0; i < kCyclesPerWriter && !failed; ++i) {
        const auto t0 = Clock::now();
        auto id = queue.enqueue_outbound(row);
        const auto t1 = Clock::now();
        auto claimed = queue.claim_pending_outbound(1, 30, worker);
        const auto t2 = Clock::now();
        if (!id || !claimed) {
          failed = true;
          return;
        }
        for (const auto& r : *claimed) {
          if (!queue.mark_transport_delivered(r.queue_id, "tcp")) failed = true;
          ++done;
        }
        const auto t3 = Clock::now();
        steps.enqueue += ns(t0, t1);
        steps.claim += ns(t1, t2);
        steps.delivered += ns(t2, t3);
      }
      steps.writer_cpu += static_cast<std::int64_t>((thread_cpu_seconds() - cpu0) * 1e9);
    });
  }
  for (auto& t : threads) t.join();
  // Rows a claim passed over (locked by another writer at that moment).
  for (;;) {
    auto rest = queue.claim_pending_outbound(64, 30, "bench-drain");
    if (!rest) return false;
    if (rest->empty()) break;
    for (const auto& r : *rest) {
      if (!queue.mark_transport_delivered(r.queue_id, "tcp")) return false;
      ++done;
    }
  }
  delivered += done;
  return !failed;
}

// Args: back end (0 Postgres, 1 SQLite), writers.
void BM_QueueWriters(benchmark::State& state) {
  const bool sqlite = state.range(0) == 1;
  const int writers = static_cast<int>(state.range(1));
  std::unique_ptr<Bed> lite;
  std::unique_ptr<PgBed> post;
  q::OutboundQueue* queue = nullptr;
  q::NewOutboundRow row;
  if (sqlite) {
    lite = std::make_unique<Bed>("writers.db");
    queue = lite->queue.get();
    row = lite->row(false);
  } else {
    auto dsn = postgres_dsn();
    if (!dsn) {
      state.SkipWithError("no Postgres: set ORVIM_BENCH_POSTGRES_DSN");
      return;
    }
    post = PgBed::open(*dsn);
    if (!post) {
      state.SkipWithError("Postgres open failed");
      return;
    }
    queue = post->queue.get();
    Bed shape("pg-shape.db");
    row = shape.row(false);
    row.sender_key_id = "bench-sender";
    row.destination_key_id = "bench-dest";
  }
  std::int64_t delivered = 0;
  StepTimes steps;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!run_writers(*queue, row, writers, delivered, steps)) {
      state.SkipWithError("cycle failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(delivered);
  // Where a writer's cycle goes: the mean wall time of each step.
  const double cycles = static_cast<double>(state.iterations()) * writers * kCyclesPerWriter;
  if (cycles > 0) {
    state.counters["enqueue_us"] = static_cast<double>(steps.enqueue.load()) / cycles * 1e-3;
    state.counters["claim_us"] = static_cast<double>(steps.claim.load()) / cycles * 1e-3;
    state.counters["delivered_us"] = static_cast<double>(steps.delivered.load()) / cycles * 1e-3;
    state.counters["writer_cpu_us"] = static_cast<double>(steps.writer_cpu.load()) / cycles * 1e-3;
  }
  state.SetLabel(std::string(sqlite ? "sqlite" : "postgres") + ", " + std::to_string(writers) + " writers");
}
BENCHMARK(BM_QueueWriters)
    ->ArgsProduct({{1, 0}, {1, 8}})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The three statements of the Postgres cycle run bare: one session per
// writer (no pool), prepared, with the queue's own texts and parameters, and
// nothing decoded beyond the claimed ids. What the server and the wire cost
// with no queue code around them: the floor of the Postgres cycle.
double raw_statement_rate(const std::string& dsn, const q::NewOutboundRow& row, int writers,
                          std::atomic<std::int64_t>& writer_cpu_ns) {
  std::vector<std::optional<pg::PgConnection>> sessions(static_cast<std::size_t>(writers));
  for (auto& s : sessions) {
    auto c = pg::PgConnection::connect(dsn);
    if (!c) return 0;
    s.emplace(std::move(*c));
  }
  const orvim::UtcTime epoch{0, 0};
  std::atomic<bool> ok{true};
  std::atomic<std::int64_t> done{0};
  std::vector<std::thread> threads;
  const auto t0 = std::chrono::steady_clock::now();
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      pg::PgConnection& c = *sessions[static_cast<std::size_t>(w)];
      const std::string worker = "raw-" + std::to_string(w);
      const double cpu0 = thread_cpu_seconds();
      struct AddCpu {
        std::atomic<std::int64_t>& sum;
        double from;
        ~AddCpu() { sum += static_cast<std::int64_t>((thread_cpu_seconds() - from) * 1e9); }
      } add_cpu{writer_cpu_ns, cpu0};
      for (int i = 0; i < kCyclesPerWriter && ok; ++i) {
        orvim::UtcTime now = orvim::utc_now();
        now.nanos -= now.nanos % 1000;
        const orvim::UtcTime lease{now.seconds + 30, now.nanos};
        auto id = c.exec_cached(
            pg::queue_sql::kEnqueue,
            {pg::PgParam::text(row.sender_key_id), pg::PgParam::text(row.destination_key_id),
             pg::PgParam::text(row.message_type), pg::PgParam::text(row.edge_schema_version),
             pg::PgParam::bytes(row.envelope_bytes), pg::PgParam::bytes(ByteSpan(row.body_sha256.data(), 32)),
             pg::PgParam::i64(row.body_size_bytes), pg::PgParam::time(now), pg::PgParam::time(epoch),
             pg::PgParam::i64(row.max_attempts), pg::PgParam::i64(row.ttl_seconds),
             pg::PgParam::boolean(row.requires_ack), pg::PgParam::null()});
        auto claimed = c.exec_cached(pg::queue_sql::kClaim, {pg::PgParam::time(now), pg::PgParam::i64(1),
                                                              pg::PgParam::time(lease), pg::PgParam::text(worker)});
        if (!id || !claimed) {
          ok = false;
          return;
        }
        for (int r = 0; r < claimed->rows(); ++r) {
          auto qid = claimed->row(r).text("queue_id");
          if (!qid || !c.exec_cached(pg::queue_sql::kDelivered, {pg::PgParam::time(now), pg::PgParam::text("tcp"),
                                                                 pg::PgParam::text(*qid)})) {
            ok = false;
          }
          ++done;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Rows a claim passed over, delivered outside the timing.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto rest = sessions[0]->exec(
      "UPDATE rododazaz.edge_outbound_queue SET status = 'delivered', delivered_at = now(), claimed_until = NULL, "
      "claimed_by = NULL WHERE sender_key_id = $1 AND status IN ('pending', 'sending')",
      {pg::PgParam::text(row.sender_key_id)});
  if (!ok || !rest) return 0;
  return static_cast<double>(done.load()) / secs;
}

// The comparison in one run: SQLite and Postgres at 8 writers, back
// to back, three rounds each, plus the bare statements' floor on Postgres.
// `pg8_over_sqlite8` is the goal's ratio (at least 1.2); `raw8_over_sqlite8`
// is the most any client could reach with these three statements on this
// server; `pg8_over_raw8` is how close the queue comes to its statements.
// The `*_us` counters split a Postgres cycle (one writer's wall time per
// step, and the writer's own CPU time per cycle).
void BM_QueueWritersPostgresVsSqlite(benchmark::State& state) {
  constexpr int kWriters = 8;
  constexpr int kRounds = 3;
  auto dsn = postgres_dsn();
  if (!dsn) {
    state.SkipWithError("no Postgres: set ORVIM_BENCH_POSTGRES_DSN");
    return;
  }
  Bed lite("writers-vs.db");
  auto post = PgBed::open(*dsn);
  if (!post) {
    state.SkipWithError("Postgres open failed");
    return;
  }
  const q::NewOutboundRow lite_row = lite.row(false);
  q::NewOutboundRow pg_row = lite_row;
  pg_row.sender_key_id = "bench-sender";
  pg_row.destination_key_id = "bench-dest";
  auto rate = [](q::OutboundQueue& queue, const q::NewOutboundRow& row, StepTimes& steps) {
    std::int64_t delivered = 0;
    const auto t0 = std::chrono::steady_clock::now();
    if (!run_writers(queue, row, kWriters, delivered, steps)) return 0.0;
    return static_cast<double>(delivered) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> sqlite8, pg8, raw8;
  StepTimes lite_steps, pg_steps;
  std::atomic<std::int64_t> raw_cpu{0};
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      sqlite8.push_back(rate(*lite.queue, lite_row, lite_steps));
      pg8.push_back(rate(*post->queue, pg_row, pg_steps));
      raw8.push_back(raw_statement_rate(*dsn, pg_row, kWriters, raw_cpu));
    }
  }
  using orvim::bench::median_of;
  const double s = median_of(sqlite8), p = median_of(pg8), r = median_of(raw8);
  if (s == 0 || p == 0 || r == 0 || std::min({*std::min_element(sqlite8.begin(), sqlite8.end()),
                                               *std::min_element(pg8.begin(), pg8.end()),
                                               *std::min_element(raw8.begin(), raw8.end())}) == 0) {
    state.SkipWithError("a cycle failed");
    return;
  }
  state.counters["sqlite8_cycles_per_s"] = s;
  state.counters["pg8_cycles_per_s"] = p;
  state.counters["raw8_cycles_per_s"] = r;
  state.counters["pg8_over_sqlite8"] = p / s;
  state.counters["raw8_over_sqlite8"] = r / s;
  state.counters["pg8_over_raw8"] = p / r;
  const double cycles = static_cast<double>(state.iterations()) * kRounds * kWriters * kCyclesPerWriter;
  state.counters["pg_enqueue_us"] = static_cast<double>(pg_steps.enqueue.load()) / cycles * 1e-3;
  state.counters["pg_claim_us"] = static_cast<double>(pg_steps.claim.load()) / cycles * 1e-3;
  state.counters["pg_delivered_us"] = static_cast<double>(pg_steps.delivered.load()) / cycles * 1e-3;
  state.counters["pg_writer_cpu_us"] = static_cast<double>(pg_steps.writer_cpu.load()) / cycles * 1e-3;
  state.counters["raw_writer_cpu_us"] = static_cast<double>(raw_cpu.load()) / cycles * 1e-3;
  state.counters["sqlite_writer_cpu_us"] = static_cast<double>(lite_steps.writer_cpu.load()) / cycles * 1e-3;
}
BENCHMARK(BM_QueueWritersPostgresVsSqlite)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
