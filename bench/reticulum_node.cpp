// Protocol node throughput between two nodes on an in-memory wire: resource
// transfer rate (bytes/s, reported as MB/s by the counter), link
// establishments per second (three-packet handshake plus acceptance), and
// plain link packets in steady state (a minute of node time with every
// packet's receipt outstanding) and with 10 against 10,000 open links.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "reticulum-core/node/loopback.hpp"

using namespace orvim;
using namespace orvim::reticulum;

namespace {

// Seconds of CPU time of the calling thread. The steady-state ratios compare
// single node seconds of a few tenths of a second each; on a shared machine
// wall time also counts the time the thread waited for a core, which moved
// single runs by a factor of two, while CPU time keeps the cost of the
// work itself (cache misses included).
double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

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

// One node millisecond of plain link data from a to b: `per_ms` packets of
// 200 bytes (numbered by `n`), delivered, counted into `received`, and the
// nodes' timers run every 250 ms.
template <class Pair, class Id>
void link_traffic_ms(Pair& pair, const Id& id, int per_ms, int ms, std::uint64_t& n, std::uint64_t& received) {
  static thread_local Bytes payload(200, 0x5a);
  for (int k = 0; k < per_ms; ++k, ++n) {
    payload[0] = static_cast<std::uint8_t>(n);
    payload[1] = static_cast<std::uint8_t>(n >> 8);
    payload[2] = static_cast<std::uint8_t>(n >> 16);
    auto r = pair.a->send_link_data(id, payload);
    if (!r) std::abort();
    pair.take(true, std::move(r->second));
  }
  pair.pump();
  for (const auto& e : pair.b_events) received += std::holds_alternative<node_event::LinkDataReceived>(e);
  pair.clear_events();
  pair.clock.advance(1);
  if (ms % 250 == 0) {
    pair.take(true, pair.a->handle_timeout());
    pair.take(false, pair.b->handle_timeout());
  }
}

// Plain link data from a to b, whose destination proves nothing: every
// packet leaves a receipt that lives out its 30 s. Node time runs at 20,000
// packets per second; the rate in the first node second (no receipts yet)
// is compared with the rate in the 60th (600,000 receipts outstanding),
// both in CPU time of the benchmark's thread.
void BM_LinkPacketsSteadyState(benchmark::State& state) {
  constexpr int kPerMs = 20, kSeconds = 61;
  for (auto _ : state) {
    LoopbackPair pair(5, kDefaultMaxResourceSize, ProofStrategy::PROVE_NONE);
    pair.latency_ms = 0;
    auto id = pair.establish();
    if (!id) std::abort();
    std::uint64_t n = 0, received = 0;
    double first_s = 0, last_s = 0;
    for (int sec = 0; sec < kSeconds; ++sec) {
      const double t0 = thread_cpu_s();
      for (int ms = 0; ms < 1000; ++ms) {
        link_traffic_ms(pair, *id, kPerMs, ms, n, received);
      }
      const double s = thread_cpu_s() - t0;
      if (sec == 0) first_s = s;
      if (sec == kSeconds - 1) last_s = s;
    }
    if (received != n) state.SkipWithError("packets were lost");
    if (pair.a->link_receipts().size() < 500'000) state.SkipWithError("receipts did not accumulate");
    const double per_s = 1000.0 * kPerMs;
    state.counters["first_s_per_s"] = per_s / first_s;
    state.counters["minute_per_s"] = per_s / last_s;
    state.counters["minute_vs_first"] = first_s / last_s;
    state.counters["receipts"] = static_cast<double>(pair.a->link_receipts().size());
  }
}
BENCHMARK(BM_LinkPacketsSteadyState)->Iterations(1)->Unit(benchmark::kSecond);

// Per-frame cost against the number of open links: plain link packets on
// one link while 10 links are open, again after 9,990 more idle links were
// opened, and again once they are closed (all phases well inside the first
// keep-alive, so the idle links send nothing). Neither the received frames nor the timer ticks may
// look at every link, so the two rates should match: 10000_vs_10 near 1.
void BM_LinkPacketsOpenLinks(benchmark::State& state) {
  constexpr int kPerMs = 20, kMs = 1500;
  for (auto _ : state) {
    LoopbackPair pair(6, kDefaultMaxResourceSize, ProofStrategy::PROVE_NONE);
    pair.latency_ms = 0;
    auto id = pair.establish();
    if (!id) std::abort();
    auto open_until = [&](std::size_t n) {
      while (pair.a->links().size() < n)
        if (!pair.establish()) std::abort();
      pair.clear_events();
    };
    std::uint64_t n = 0, received = 0;
    auto phase = [&] {
      const double t0 = thread_cpu_s();
      for (int ms = 0; ms < kMs; ++ms) {
        link_traffic_ms(pair, *id, kPerMs, ms, n, received);
      }
      return static_cast<double>(kMs * kPerMs) / (thread_cpu_s() - t0);
    };
    // 10 links, 10,000, then 10 again: the tables every packet grows (the
    // duplicate filter, the receipts) are larger in each phase than in the
    // one before, so the middle phase is compared with the mean of the
    // other two.
    open_until(10);
    phase();  // warm-up: the tables reach their working size
    const double before = phase();
    open_until(10'000);
    const double many = phase();
    if (pair.a->links().size() != 10'000 || pair.b->links().size() != 10'000) state.SkipWithError("links closed");
    std::vector<LinkId> extra;
    for (const auto& kv : pair.a->links())
      if (kv.first != *id && extra.size() < 10'000 - 10) extra.push_back(kv.first);
    for (const LinkId& other : extra) pair.take(true, pair.a->teardown_link(other));
    pair.pump();
    pair.clear_events();
    const double after = phase();
    if (received != n) state.SkipWithError("packets were lost");
    const double few = (before + after) / 2;
    state.counters["10_links_per_s"] = few;
    state.counters["10000_links_per_s"] = many;
    state.counters["10000_vs_10"] = many / few;
    state.counters["10_after_vs_before"] = after / before;
  }
}
BENCHMARK(BM_LinkPacketsOpenLinks)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
