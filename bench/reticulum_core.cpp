// Mesh protocol core throughput: Transport::handle_inbound for a relayed
// 400-byte data packet, a local delivery, and an announce, on one core.
//
// Every iteration feeds a distinct packet (a counter in the payload), so the
// duplicate filter never short-cuts the work; queued actions and events are
// drained each iteration as the node would.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "reticulum-core/destination/announce.hpp"
#include "reticulum-core/transport/memory_storage.hpp"
#include "reticulum-core/transport/transport.hpp"

using namespace orvim;
using namespace orvim::reticulum;

namespace {

class BenchRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      s_ = s_ * 6364136223846793005ull + 1442695040888963407ull;
      b = static_cast<std::uint8_t>(s_ >> 56);
    }
  }

 private:
  std::uint64_t s_ = 12345;
};

std::unique_ptr<Transport> make_transport(const Clock& clock, RandomSource& rng, bool transport_enabled) {
  TransportConfig cfg;
  cfg.transport_enabled = transport_enabled;
  return std::make_unique<Transport>(cfg, clock, std::make_unique<MemoryStorage>(), Identity::generate(rng));
}

void stamp(Bytes& pkt, std::size_t at, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) pkt[at + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

// A 400-byte header-type-2 data packet addressed through the relay to a
// destination three hops away.
void BM_RelayData400(benchmark::State& state) {
  ManualClock clock(1'000'000);
  BenchRandom rng;
  auto t = make_transport(clock, rng, true);
  DestinationHash d;
  d.bytes[0] = 0xD0;
  Hash16 next{};
  next[0] = 0x11;
  t->storage->insert_path(d, PathEntry{{}, UINT64_MAX, 10, next, 3});
  Packet p;
  p.header_type = 1;
  p.transport_type = 1;
  p.transport_id = t->transport_id();
  p.destination_type = DestinationType::SINGLE;
  p.packet_type = PacketType::Data;
  p.destination_hash = d;
  p.payload.assign(400 - kHeader2Size, 0x5A);
  Bytes pkt = *packet_pack_to_vec(p);
  std::uint64_t n = 0;
  for (auto _ : state) {
    stamp(pkt, kHeader2Size, ++n);
    auto r = t->handle_inbound(11, pkt);
    benchmark::DoNotOptimize(r);
    t->actions.clear();
  }
  if (t->packets_forwarded != n) state.SkipWithError("packets were not relayed");
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_RelayData400);

// A 400-byte data packet for a destination registered on this node.
void BM_LocalDelivery400(benchmark::State& state) {
  ManualClock clock(1'000'000);
  BenchRandom rng;
  auto t = make_transport(clock, rng, false);
  DestinationHash d;
  d.bytes[0] = 0xE0;
  t->local_destinations.insert(d.bytes);
  Packet p;
  p.destination_type = DestinationType::SINGLE;
  p.packet_type = PacketType::Data;
  p.destination_hash = d;
  p.payload.assign(400 - kHeader1Size, 0x3C);
  Bytes pkt = *packet_pack_to_vec(p);
  std::uint64_t n = 0;
  for (auto _ : state) {
    stamp(pkt, kHeader1Size, ++n);
    auto r = t->handle_inbound(1, pkt);
    benchmark::DoNotOptimize(r);
    t->events.clear();
  }
  if (t->packets_dropped != 0) state.SkipWithError("packets were dropped");
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_LocalDelivery400);

// A valid announce of a destination the node has not heard yet: signature
// check, path update, rebroadcast scheduling and caching.
void BM_Announce(benchmark::State& state) {
  ManualClock clock(1'000'000);
  BenchRandom rng;
  std::vector<Bytes> announces;
  for (int i = 0; i < 2048; ++i) {
    auto dest = Destination::create(Identity::generate(rng), Direction::IN, DestinationType::SINGLE, "bench", {"a"});
    announces.push_back(*packet_pack_mtu(*dest->announce(std::nullopt, rng, clock.now_ms())));
  }
  auto t = make_transport(clock, rng, true);
  std::size_t i = 0;
  std::uint64_t accepted = 0;
  for (auto _ : state) {
    if (i == announces.size()) {
      state.PauseTiming();
      accepted += t->announces_accepted;
      t = make_transport(clock, rng, true);
      i = 0;
      state.ResumeTiming();
    }
    auto r = t->handle_inbound(1, announces[i++]);
    benchmark::DoNotOptimize(r);
    t->events.clear();
    t->actions.clear();
  }
  accepted += t->announces_accepted;
  if (accepted != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("announces were refused");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Announce);

}  // namespace

BENCHMARK_MAIN();
