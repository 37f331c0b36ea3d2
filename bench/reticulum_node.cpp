// Protocol node throughput between two nodes on an in-memory wire: resource
// transfer rate (bytes/s, reported as MB/s by the counter) and link
// establishments per second (three-packet handshake plus acceptance).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "reticulum-core/node/loopback.hpp"

using namespace orvim;
using namespace orvim::reticulum;

namespace {

bool sender_completed(const std::vector<NodeEvent>& events) {
  for (const auto& e : events)
    if (const auto* c = std::get_if<node_event::ResourceCompleted>(&e); c && c->is_sender) return true;
  return false;
}

void BM_ResourceTransfer(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const bool compressible = state.range(1) != 0;
  Bytes data(size);
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t i = 0; i < size; ++i) {
    if (compressible) {
      data[i] = static_cast<std::uint8_t>("the quick brown fox "[i % 20]);
    } else {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      data[i] = static_cast<std::uint8_t>(x);
    }
  }
  LoopbackPair pair(3);
  pair.latency_ms = 0;
  auto id = pair.establish();
  if (!id) std::abort();
  pair.b->set_resource_strategy(*id, resource_strategy::AcceptAll);
  for (auto _ : state) {
    pair.clear_events();
    auto r = pair.a->send_resource(*id, data, std::nullopt, compressible);
    if (!r) std::abort();
    pair.take(true, std::move(r->second));
    pair.pump();
    for (int guard = 0; !sender_completed(pair.a_events) && guard < 100000; ++guard) pair.tick(100);
    if (!sender_completed(pair.a_events)) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ResourceTransfer)->Args({1 << 20, 0})->Args({1 << 20, 1})->Args({4 << 20, 0})->Unit(benchmark::kMillisecond);

void BM_LinkEstablishment(benchmark::State& state) {
  LoopbackPair pair(4);
  pair.latency_ms = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto id = pair.establish();
    if (!id) std::abort();
    pair.take(true, pair.a->teardown_link(*id));
    pair.pump();
    pair.clear_events();
    ++n;
  }
  state.counters["links/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LinkEstablishment)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
