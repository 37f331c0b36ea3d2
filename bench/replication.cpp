// Directory replication between two edges, each over its own SQLite file,
// linked by the in-process loopback transport.
//
// - BM_ReceiverAdmission: the receiver's own admission of the records
//   (parse + hybrid verify + store through put_attestation), the ceiling
//   replication can reach.
// - BM_ReplicateRecords: a fresh receiver starts replication with a source
//   holding the records and runs until it holds them all (summaries, diff,
//   deliveries of up to 8 MiB, admission of each record).
//   Compare items_per_second of the two: the goal is at least half.
// - BM_SteadyStateBytesPerRound: two edges that hold the same records; the
//   bytes both sides send per round once nothing is new, for directories of
//   several sizes, with compact summaries (the default) and with the plain
//   exchange that lists every record in each summary.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_files.hpp"
#include "edge/replication/edge_replication.hpp"
#include "edge/tests/edge_support.hpp"

namespace {

using namespace orvim;
using namespace orvim::edge;
using namespace orvim::edge::replication;
using persist::federation::testing::key_record;
using persist::federation::testing::Signer;
using transport::loopback::LoopbackHub;
using transport::loopback::LoopbackTransport;

struct Keys {
  Signer steward{"steward-1", 1};
  Signer a{"edge-a", 2};
  Signer b{"edge-b", 3};
};
Keys& keys() {
  static Keys k;
  return k;
}

// `n` signed attestations by edge-a about itself, made once.
const std::vector<persist::federation::Attestation>& records(std::size_t n) {
  static std::vector<persist::federation::Attestation> all;
  while (all.size() < n) {
    auto env = json::Value::object();
    env.set("dimension", json::Value::string("safety:v1"));
    env.set("n", json::Value::string(std::to_string(all.size())));
    // About edge-b: a node offers the records of its peers' keys.
    all.push_back(persist::federation::testing::attestation("att-" + std::to_string(all.size()), keys().a, "edge-b",
                                                            "scores", std::move(env)));
  }
  static std::vector<persist::federation::Attestation> out;
  out.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

class CountingTransport final : public EdgeTransport {
 public:
  explicit CountingTransport(std::shared_ptr<LoopbackTransport> inner) : inner_(std::move(inner)) {}
  std::string_view id() const override { return inner_->id(); }
  Result<SendOutcome, TransportError> send(std::string_view dest, ByteSpan bytes) override {
    bytes_.fetch_add(bytes.size());
    auto m = decode_replication_frame(bytes);
    if (m && m->type == replication::MessageType::Summary) summaries_.fetch_add(1);
    // A full loopback channel is back-pressure, not loss: wait for room.
    while (true) {
      auto r = inner_->send(dest, bytes);
      if (r || r.error().kind != TransportErrorKind::Io) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  Result<void, TransportError> listen(InboundSink sink) override { return inner_->listen(std::move(sink)); }
  void shutdown() { inner_->shutdown(); }
  std::uint64_t bytes() const { return bytes_.load(); }
  std::uint64_t summaries() const { return summaries_.load(); }

 private:
  std::shared_ptr<LoopbackTransport> inner_;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> summaries_{0};
};

struct Node {
  std::shared_ptr<persist::engine::SqliteBackend> backend;
  std::shared_ptr<persist::store::sqlite::directory::SqliteDirectory> dir;
  std::shared_ptr<CountingTransport> transport;
  std::shared_ptr<Edge> edge;
  std::shared_ptr<ReplicationRuntime> replication;

  Node(const std::string& file, const Signer& self, std::uint8_t tag, const std::shared_ptr<LoopbackHub>& hub) {
    auto opened = persist::store::sqlite::open_sqlite_store(bench::bench_file(file).string(), false);
    backend = std::make_shared<persist::engine::SqliteBackend>(std::move(opened->connection), false);
    dir = persist::federation::testing::open_directory(backend->connection());
    auto& k = keys();
    (void)dir->put_public_key(key_record(k.steward, "steward", k.steward));
    (void)dir->put_public_key(key_record(k.a, "agent", k.steward));
    (void)dir->put_public_key(key_record(k.b, "agent", k.steward));
    auto queue = *persist::queue::make_edge_outbound_queue(persist::engine::BackendKind::Sqlite, backend, dir);
    transport = std::make_shared<CountingTransport>(std::make_shared<LoopbackTransport>(hub, self.key_id));
    EdgeConfig config;
    config.inbound_channel_capacity = 4096;
    edge = *Edge::build(EdgeBuilder()
                            .with_config(config)
                            .with_directory(make_directory_key_source(dir))
                            .with_federation_directory(dir)
                            .with_outbound_queue(queue)
                            .with_local_signer(edge::testing::identity_of(self, tag))
                            .with_transport(transport));
    edge->start();
  }
  ~Node() {
    if (replication) replication->stop();
    transport->shutdown();
    edge->stop();
  }
  std::size_t held() {
    auto r = dir->list_attestations_by("edge-a");
    return r ? r->size() : 0;
  }
};

void BM_ReceiverAdmission(benchmark::State& state) {
  const auto& recs = records(static_cast<std::size_t>(state.range(0)));
  std::vector<std::string> wire;
  for (const auto& r : recs) wire.push_back(persist::federation::SignedAttestation{r}.write_json());
  for (auto _ : state) {
    state.PauseTiming();
    auto hub = std::make_shared<LoopbackHub>();
    auto node = std::make_unique<Node>("admit.db", keys().b, 3, hub);
    state.ResumeTiming();
    // What a receiver does with each delivered record, without the network.
    for (const auto& w : wire) {
      auto parsed = persist::federation::SignedAttestation::deserialize_json_edge(w);
      if (!parsed || !node->dir->put_attestation(parsed->attestation)) {
        state.SkipWithError("admission failed");
        return;
      }
    }
    state.PauseTiming();
    node.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

ReplicationOptions bench_options(bool compact) {
  ReplicationOptions o;
  o.cadence_override = std::chrono::milliseconds(50);
  o.round_timeout = std::chrono::seconds(10);
  o.compact_summaries = compact;
  o.economical_asks = compact;
  return o;
}

void BM_ReplicateRecords(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto& recs = records(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto hub = std::make_shared<LoopbackHub>();
    auto source = std::make_unique<Node>("source.db", keys().a, 2, hub);
    for (const auto& r : recs) (void)source->dir->put_attestation(r);
    auto sink = std::make_unique<Node>("sink.db", keys().b, 3, hub);
    source->replication = *ReplicationRuntime::start(source->dir, source->transport,
                                                     {{"edge-b", EnvelopeKind::Attestation}}, bench_options(true));
    source->edge->set_frame_handler(kFrameMagic, [rt = source->replication](const ListenerEvent& e) { rt->handle_frame(e); });
    state.ResumeTiming();
    auto rt = start_replication(*sink->edge, {{"edge-a", EnvelopeKind::Attestation}}, bench_options(true));
    sink->replication = *rt;
    // Records arrive in listing order: poll for the last one with one
    // indexed lookup (a full count would compete for the store), then count.
    const std::string last = recs.back().attestation_id;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto arrived = [&] {
      auto r = sink->dir->get_attestation(last);
      return r && r->has_value();
    };
    while (!arrived() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    state.PauseTiming();
    if (!arrived() || sink->held() < n) {
      state.SkipWithError("replication did not complete");
      break;
    }
    sink.reset();
    source.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SteadyStateBytesPerRound(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool compact = state.range(1) != 0;
  const auto& recs = records(n);
  auto hub = std::make_shared<LoopbackHub>();
  Node a("steady-a.db", keys().a, 2, hub);
  Node b("steady-b.db", keys().b, 3, hub);
  for (const auto& r : recs) {
    (void)a.dir->put_attestation(r);
    (void)b.dir->put_attestation(r);
  }
  a.replication = *start_replication(*a.edge, {{"edge-b", EnvelopeKind::Attestation}}, bench_options(compact));
  b.replication = *start_replication(*b.edge, {}, bench_options(compact));
  b.replication->register_peer("edge-a", EnvelopeKind::Attestation);
  // A few rounds to settle (each side learns the other's digest).
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  double per_round = 0;
  for (auto _ : state) {
    const auto bytes0 = a.transport->bytes() + b.transport->bytes();
    const auto rounds0 = a.transport->summaries();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto rounds = a.transport->summaries() - rounds0;
    const auto bytes = a.transport->bytes() + b.transport->bytes() - bytes0;
    per_round = rounds ? static_cast<double>(bytes) / static_cast<double>(rounds) : 0;
  }
  state.counters["bytes_per_round"] = per_round;
  state.counters["records"] = static_cast<double>(n);
}

// The frame codec on a Deliver of real records: bytes of frame per second.
void BM_DeliverFrameCodec(benchmark::State& state) {
  const bool decode = state.range(0) != 0;
  std::vector<Bytes> envelopes;
  for (const auto& r : records(100)) {
    const std::string w = persist::federation::SignedAttestation{r}.write_json();
    envelopes.emplace_back(w.begin(), w.end());
  }
  const auto m = ReplicationMessage::deliver(EnvelopeKind::Attestation, envelopes);
  const Bytes frame = encode_replication_frame(m, 1);
  for (auto _ : state) {
    if (decode) {
      auto back = decode_replication_frame(frame);
      benchmark::DoNotOptimize(back);
    } else {
      auto f = encode_replication_frame(m, 1);
      benchmark::DoNotOptimize(f);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}

}  // namespace

BENCHMARK(BM_DeliverFrameCodec)->Arg(0)->Arg(1)->ArgNames({"decode"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiverAdmission)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ReplicateRecords)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_SteadyStateBytesPerRound)
    ->ArgsProduct({{10, 100, 1000}, {1, 0}})
    ->ArgNames({"records", "compact"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK_MAIN();
