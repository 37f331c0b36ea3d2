// Trace ingest, the engine's main write path: a 100-trace batch, each trace
// hybrid-signed by a registered agent key, read, verified against the
// directory, scrub-signed and stored on a SQLite file database. Beside it,
// the hybrid verification of the same 100 traces alone (key decoded once),
// the ceiling ingest is measured against. The threaded runs ingest separate
// batches at once, as concurrent ingest calls do on the engine's workers;
// each batch is stored once (no run ingests a batch twice), so every
// iteration pays for its full write. The worker runs ingest one batch at a
// time with its signature checks and scrub signatures spread over 1, 2, 4
// and 8 threads (the caller and the runtime's workers).
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hybrid_signature.hpp"
#include "orvim-crypto/mldsa65.hpp"
#include "orvim-keyring/software_signer.hpp"
#include "persist/engine/runtime.hpp"
#include "persist/engine/scrubber.hpp"
#include "persist/store/sqlite/open.hpp"
#include "persist/trace/canonical.hpp"
#include "persist/trace/ingest.hpp"
#include "persist/trace/records.hpp"
#include "persist/verify/canonical.hpp"

namespace {

using namespace orvim;
namespace tr = orvim::persist::trace;
namespace sq = orvim::persist::store::sqlite;

constexpr int kTraces = 100;
constexpr int kBatchesPerThread = 3;

orvim::ByteSpan bytes_of(const std::string& s) {
  return orvim::ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<sq::GuardedConnection> conn;
  tr::IngestContext ctx;
  Bytes seed = Bytes(32, 7);
  std::unique_ptr<crypto::MlDsa65KeyPair> pq;
  Bytes ed_pub;
  Bytes pq_pub;
  // Signed batches not yet ingested, and the traces of one batch with their
  // signed bytes for the verify-only run.
  std::vector<std::string> batches;
  std::atomic<std::size_t> next{0};
  std::vector<std::pair<std::string, crypto::HybridSignature>> verify_set;

  std::string trace_json(int batch, int n, bool keep_for_verify) {
    const std::string id = std::to_string(batch) + "-" + std::to_string(n);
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
    if (keep_for_verify) {
      crypto::HybridSignature sig;
      sig.classical.signature = ed;
      sig.classical.public_key = ed_pub;
      sig.pqc.signature = ml;
      sig.pqc.public_key = pq_pub;
      verify_set.emplace_back(message, std::move(sig));
    }
    return t.substr(0, t.size() - std::string(R"("signature":"")").size()) + R"("signature":")" +
           base64_encode(ed) + R"(","signature_ml_dsa_65":")" + base64_encode(ml) + R"("})";
  }

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("orvim-bench-ingest-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = sq::open_sqlite_store((dir / "ingest.db").string(), false);
    conn = std::make_unique<sq::GuardedConnection>(std::move(opened->connection));
    pq = std::make_unique<crypto::MlDsa65KeyPair>(std::move(*crypto::mldsa65_keypair_from_seed(Bytes(32, 9))));
    ed_pub = *crypto::ed25519_public_key(seed);
    pq_pub = crypto::mldsa65_public_key_bytes(*pq);
    {
      auto l = conn->lock();
      (void)l->execute_batch(
          "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
          "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
          "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ('agent-key-1', '" +
          base64_encode(ed_pub) + "', '" + base64_encode(pq_pub) +
          "', 'hybrid', 'agent', 'agent-1', '2020-01-01T00:00:00+00:00', '{}', x'00', 's', 'agent-key-1', "
          "'2020-01-01T00:00:00+00:00', 'h')");
    }
    auto signer = keyring::SoftwareEd25519Signer::create(dir / "keyring", "node-key");
    (void)(*signer)->generate_key();
    ctx.conn = conn.get();
    ctx.scrubber = std::make_shared<persist::engine::NullScrubber>();
    ctx.signer = *signer;
    ctx.signing_key_id = "node-key";
    // One for the verify-only set, then one per iteration of the runs below
    // (1 + 2 + 4 + 8 threads, then four worker counts).
    const int total = 1 + kBatchesPerThread * 15 + kBatchesPerThread * 4;
    for (int b = 0; b < total; ++b) {
      std::string s = R"({"events":[)";
      for (int i = 0; i < kTraces; ++i) {
        if (i) s += ",";
        s += R"({"event_type":"complete_trace","trace_level":"generic","trace":)" + trace_json(b, i, b == 0) + "}";
      }
      s += R"(],"batch_timestamp":"2026-03-01T12:00:05Z","consent_timestamp":"2026-03-01T11:00:00Z",)"
           R"("trace_level":"generic","trace_schema_version":"2.7.0"})";
      batches.push_back(std::move(s));
    }
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_HybridVerifyOnly(benchmark::State& state) {
  Fixture& f = fixture();
  auto key = crypto::HybridVerifyingKey::from_keys(f.ed_pub, f.pq_pub);
  for (auto _ : state) {
    for (const auto& [message, sig] : f.verify_set) {
      if (!key->verify(std::nullopt, bytes_of(message), sig)) state.SkipWithError("verify failed");
    }
  }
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

// Ingests one fresh prepared batch per iteration with `ctx`.
void ingest_fresh_batches(benchmark::State& state, Fixture& f, const tr::IngestContext& ctx) {
  for (auto _ : state) {
    const std::size_t i = f.next.fetch_add(1);
    if (i >= f.batches.size()) {
      state.SkipWithError("out of prepared batches");
      break;
    }
    auto s = tr::receive_and_persist(bytes_of(f.batches[i]), tr::VerifyMode::Full, ctx);
    if (!s || s->trace_events_inserted != kTraces * 5) state.SkipWithError(s ? "rows not stored" : s.error().display.c_str());
  }
  state.counters["traces_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kTraces, benchmark::Counter::kIsRate);
}

void BM_IngestBatch(benchmark::State& state) {
  Fixture& f = fixture();
  ingest_fresh_batches(state, f, f.ctx);
}
// Wall-clock time: with several threads the rate is the whole process's.
BENCHMARK(BM_IngestBatch)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kBatchesPerThread)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8);

// One batch at a time, its cryptography shared by range(0) threads.
void BM_IngestBatchWorkers(benchmark::State& state) {
  Fixture& f = fixture();
  const auto threads = static_cast<std::size_t>(state.range(0));
  tr::IngestContext ctx = f.ctx;
  if (threads > 1) ctx.runtime = *persist::engine::Runtime::create(threads - 1);
  ingest_fresh_batches(state, f, ctx);
}
BENCHMARK(BM_IngestBatchWorkers)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kBatchesPerThread)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8);

}  // namespace

BENCHMARK_MAIN();
