// In-memory two-node harness; see loopback.hpp.
#include "reticulum-core/node/loopback.hpp"

#include "reticulum-core/transport/memory_storage.hpp"

namespace orvim::reticulum {

namespace {

// SplitMix64: reproducible bytes for harness use only.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t s) : s_(s) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      // The state steps once per output byte and only the low 8 bits of the mix are kept, so
      // filling 32 bytes takes 32 steps. Splitting a fill into smaller ones yields the same bytes.
      std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      b = static_cast<std::uint8_t>(z ^ (z >> 31));
    }
  }

 private:
  std::uint64_t s_;
};

std::unique_ptr<ProtocolNode> build(const Clock& clock, std::uint64_t seed, std::uint64_t max_resource) {
  ProtocolNodeBuilder builder;
  builder.max_resource_size = max_resource;
  // The identity draws from its own generator, so key generation does not shift the random stream
  // the node receives.
  SeededRandom id_rng(seed * 7919);
  builder.set_identity(Identity::generate(id_rng));
  return builder.build(clock, std::make_unique<MemoryStorage>(), std::make_unique<SeededRandom>(seed));
}

}  // namespace

LoopbackPair::LoopbackPair(std::uint64_t seed, std::uint64_t max_resource_size, ProofStrategy server_proofs) {
  // Odd and even node seeds keep the two nodes apart: seed 1 gives 3 and 4, seed 2 gives 5 and 6.
  a = build(clock, seed * 2 + 1, kDefaultMaxResourceSize);
  b = build(clock, seed * 2 + 2, max_resource_size);
  SeededRandom rng(seed * 104729 + 3);
  Identity id = Identity::generate(rng);
  // The copy is made through the private key bytes before id is moved into the destination;
  // establish() later needs its public key.
  server_identity = *Identity::from_private_key_bytes(id.private_key_bytes()->view());
  auto d = Destination::create(std::move(id), Direction::IN, DestinationType::SINGLE, "loopback", {"server"});
  d->set_accepts_links(true);
  d->set_proof_strategy(server_proofs);
  server = d->hash();
  b->register_destination(std::move(*d));
}

LoopbackPair::~LoopbackPair() = default;

void LoopbackPair::take(bool from_a, NodeOutput out) {
  // The sender flag doubles as the to_b flag, since whatever a sends is bound for b.
  for (auto& act : out.actions)
    wire_.emplace_back(from_a, take_packet(act));
  auto& sink = from_a ? a_events : b_events;
  for (auto& e : out.events) sink.push_back(std::move(e));
}

void LoopbackPair::pump(std::size_t max_packets) {
  // Replies join the back of the queue and are carried by the same loop. Dropped packets use up
  // the limit too, but do not advance the clock.
  for (std::size_t i = 0; i < max_packets && !wire_.empty(); ++i) {
    auto [to_b, data] = std::move(wire_.front());
    wire_.pop_front();
    if (drop && drop(to_b, data)) {
      ++dropped;
      continue;
    }
    clock.advance(latency_ms);
    if (to_b) {
      take(false, b->handle_packet(1, data));
    } else {
      take(true, a->handle_packet(1, data));
    }
  }
}

void LoopbackPair::tick(std::uint64_t ms) {
  clock.advance(ms);
  // Both timers run at the same clock time, before any packet they produce is delivered.
  take(true, a->handle_timeout());
  take(false, b->handle_timeout());
  pump();
}

std::optional<LinkId> LoopbackPair::establish() {
  auto r = a->open_link(server, server_identity->ed25519_public());
  const LinkId id = r.link_id;
  take(true, std::move(r.output));
  pump();
  // The first pump must have brought the request to b before it can accept; the second carries the
  // rest of the handshake.
  auto acc = b->accept_link(id);
  if (!acc) return std::nullopt;
  take(false, std::move(*acc));
  pump();
  const Link* la = a->find_link(id);
  const Link* lb = b->find_link(id);
  if (!la || !lb || la->state != LinkState::Active || lb->state != LinkState::Active) return std::nullopt;
  return id;
}

}  // namespace orvim::reticulum
