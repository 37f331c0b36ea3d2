// Mesh protocol core throughput: Transport::handle_inbound for a relayed
// 400-byte data packet, a local delivery, and an announce, on one core; and
// the relay in steady state (every table at its bound, minutes of node time
// with the periodic jobs) against the in-memory floor of the same work.
// Also the byte-stream deframers (HDLC for TCP, KISS for serial radios) over a
// stream of 400-byte packets, read in 4 KiB chunks as a socket delivers them,
// and over one resource part of a quarter megabyte.
//
// Every iteration feeds a distinct packet (a counter in the payload), so the
// duplicate filter never short-cuts the work; queued actions and events are
// drained each iteration as the node would.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "reticulum-core/destination/announce.hpp"
#include "reticulum-core/packet/framing.hpp"
#include "reticulum-core/transport/flat_table.hpp"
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

// A 400-byte header-type-2 data packet addressed through the relay to `d`,
// for which the relay learns a path three hops away via `next`.
Bytes relayed_packet(Transport& t, const DestinationHash& d, const Hash16& next) {
  t.storage->insert_path(d, PathEntry{{}, UINT64_MAX, 10, next, 3});
  Packet p;
  p.header_type = 1;
  p.transport_type = 1;
  p.transport_id = t.transport_id();
  p.destination_type = DestinationType::SINGLE;
  p.packet_type = PacketType::Data;
  p.destination_hash = d;
  p.payload.assign(400 - kHeader2Size, 0x5A);
  return *packet_pack_to_vec(p);
}

// The relayed packet of a fresh relay, one destination.
void BM_RelayData400(benchmark::State& state) {
  ManualClock clock(1'000'000);
  BenchRandom rng;
  auto t = make_transport(clock, rng, true);
  DestinationHash d;
  d.bytes[0] = 0xD0;
  Hash16 next{};
  next[0] = 0x11;
  Bytes pkt = relayed_packet(*t, d, next);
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

// Relaying in steady state, in one run with its floor:
//  - the relay: 4096 destinations three hops away; the reverse table (1M),
//    the link table (250k) and the duplicate filter (two generations of
//    500k) start full and stay full; node time runs at 100,000 packets per
//    second with the periodic jobs once a node second, and the node's
//    next-deadline read follows every packet as in the node's output;
//  - the floor: for the same packets, the packet hash, a duplicate check in
//    a hash set of 1M hashes, a path lookup and a copy of the packet.
// Counters: fresh_per_s (the first 200k packets), steady_per_s (the last
// 1M of 6M, about a minute of node time), floor_per_s, and the ratios
// steady_vs_fresh and steady_vs_floor. The steady packets and the floor's
// run in ten alternating rounds of 100k each.
void BM_RelaySteadyState(benchmark::State& state) {
  using Clk = std::chrono::steady_clock;
  constexpr std::size_t kDests = 4096;
  constexpr std::uint64_t kTotal = 6'000'000, kFresh = 200'000, kSteady = 1'000'000, kRounds = 10;
  for (auto _ : state) {
    ManualClock clock(1'000'000);
    BenchRandom rng;
    auto t = make_transport(clock, rng, true);
    std::vector<Bytes> pkts;
    for (std::size_t i = 0; i < kDests; ++i) {
      DestinationHash d;
      rng.fill(d.bytes);
      Hash16 next{};
      rng.fill(next);
      pkts.push_back(relayed_packet(*t, d, next));
    }
    for (std::size_t i = 0; i < kReverseTableBound; ++i) {
      Hash16 h;
      rng.fill(h);
      t->storage->insert_reverse_entry(h, ReverseEntry{clock.now_ms(), 11, 10});
    }
    for (std::size_t i = 0; i < kLinkTableBound; ++i) {
      Hash16 h;
      rng.fill(h);
      LinkTableEntry e;
      e.timestamp_ms = clock.now_ms();
      e.validated = true;
      t->storage->insert_link_table_entry(LinkId(h), std::move(e));
    }
    for (std::size_t i = 0; i < kDefaultPacketHashLimit; ++i) {
      Hash32 h;
      rng.fill(h);
      t->storage->add_packet_hash(h);
    }

    std::uint64_t n = 0, deadline_sum = 0;
    auto relay = [&](std::uint64_t count) {
      const auto t0 = Clk::now();
      for (std::uint64_t k = 0; k < count; ++k, ++n) {
        Bytes& pkt = pkts[n % kDests];
        stamp(pkt, kHeader2Size, n);
        auto r = t->handle_inbound(11, pkt);
        benchmark::DoNotOptimize(r);
        t->actions.clear();
        deadline_sum += t->next_deadline().value_or(0);
        if (n % 100 == 99) clock.advance(1);
        if (n % 100'000 == 99'999) t->run_periodic_jobs();
      }
      return std::chrono::duration<double>(Clk::now() - t0).count();
    };
    const double fresh_s = relay(kFresh);
    relay(kTotal - kFresh - kSteady);

    // The floor over the same packet shapes.
    FlatSet<Hash32> seen;
    for (std::size_t i = 0; i < kDefaultPacketHashLimit; ++i) {
      Hash32 h;
      rng.fill(h);
      seen.try_emplace(h);
    }
    FlatMap<Hash16, PathEntry> paths;
    for (const Bytes& pkt : pkts) {
      Hash16 d;
      std::copy_n(pkt.begin() + 18, 16, d.begin());
      paths.insert_or_assign(d, PathEntry{{}, UINT64_MAX, 10, std::nullopt, 3});
    }
    std::uint64_t hits = 0, f = 0;
    auto floor_run = [&](std::uint64_t count) {
      const auto f0 = Clk::now();
      for (std::uint64_t k = 0; k < count; ++k, ++f) {
        Bytes& pkt = pkts[f % kDests];
        stamp(pkt, kHeader2Size, kTotal + f);
        const Hash32 h = Packet::hash(pkt);
        hits += seen.contains(h);
        Hash16 d;
        std::copy_n(pkt.begin() + 18, 16, d.begin());
        hits += paths.find(d) != nullptr;
        Bytes copy(pkt.begin(), pkt.end());
        benchmark::DoNotOptimize(copy.data());
      }
      return std::chrono::duration<double>(Clk::now() - f0).count();
    };
    // The last packets of the relay and the floor alternate in rounds, so
    // a change of machine load falls on both sides of the ratio alike.
    double steady_s = 0, floor_s = 0;
    for (std::uint64_t round = 0; round < kRounds; ++round) {
      steady_s += relay(kSteady / kRounds);
      floor_s += floor_run(kSteady / kRounds);
    }
    benchmark::DoNotOptimize(deadline_sum);
    if (t->packets_forwarded != kTotal) state.SkipWithError("packets were not relayed");
    if (t->storage->reverse_entry_count() < kReverseTableBound * 9 / 10) state.SkipWithError("reverse table not full");
    if (hits != kSteady) state.SkipWithError("floor lookups missed");

    const double fresh = kFresh / fresh_s, steady = kSteady / steady_s, floor = kSteady / floor_s;
    state.counters["fresh_per_s"] = fresh;
    state.counters["steady_per_s"] = steady;
    state.counters["floor_per_s"] = floor;
    state.counters["steady_vs_fresh"] = steady / fresh;
    state.counters["steady_vs_floor"] = steady / floor;
  }
}
BENCHMARK(BM_RelaySteadyState)->Iterations(1)->Unit(benchmark::kSecond);

// 256 framed packets of 400 random bytes (so escapes occur at their natural
// rate, about 1 in 128 bytes), decoded in 4 KiB reads.
template <typename Encode, typename Decode>
void deframe_stream(benchmark::State& state, Encode encode, Decode decode) {
  BenchRandom rng;
  Bytes stream, frame, payload(400);
  for (int i = 0; i < 256; ++i) {
    rng.fill(payload);
    encode(payload, frame);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  std::size_t frames = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += 4096) {
      const ByteSpan chunk(stream.data() + at, std::min<std::size_t>(4096, stream.size() - at));
      frames += decode(chunk);
    }
  }
  benchmark::DoNotOptimize(frames);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 256));
}

void BM_HdlcDeframe400(benchmark::State& state) {
  HdlcDeframer d = hdlc_deframer_new();
  deframe_stream(state, [](ByteSpan p, Bytes& out) { hdlc_encode(p, out); },
                 [&](ByteSpan c) { return hdlc_decode(d, c).size(); });
}
BENCHMARK(BM_HdlcDeframe400);

void BM_KissDeframe400(benchmark::State& state) {
  KissDeframer d = kiss_deframer_new(kDefaultMaxFrame);
  deframe_stream(state, [](ByteSpan p, Bytes& out) { kiss_encode(0x00, p, out); },
                 [&](ByteSpan c) { return kiss_decode(d, c).size(); });
}
BENCHMARK(BM_KissDeframe400);

// One resource part as a TCP link carries it (a quarter megabyte of
// ciphertext, so about one byte in 128 is escaped): framed, and deframed
// from 64 KiB reads as the TCP interface reads a socket.
Bytes random_part() {
  BenchRandom rng;
  Bytes part(256 * 1024);
  rng.fill(part);
  return part;
}

void BM_HdlcEncodePart(benchmark::State& state) {
  const Bytes part = random_part();
  Bytes frame;
  for (auto _ : state) {
    hdlc_encode(part, frame);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * part.size()));
}
BENCHMARK(BM_HdlcEncodePart);

void BM_HdlcDeframePart(benchmark::State& state) {
  const Bytes part = random_part();
  Bytes frame;
  hdlc_encode(part, frame);
  HdlcDeframer d = hdlc_deframer_new(part.size() + 64);
  std::size_t got = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < frame.size(); at += 64 * 1024) {
      const ByteSpan chunk(frame.data() + at, std::min<std::size_t>(64 * 1024, frame.size() - at));
      for (auto& f : hdlc_decode(d, chunk)) got += f.size();
    }
  }
  if (got != state.iterations() * part.size()) state.SkipWithError("frame lost");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * part.size()));
}
BENCHMARK(BM_HdlcDeframePart);


}  // namespace

BENCHMARK_MAIN();
