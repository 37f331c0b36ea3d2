// Two protocol nodes joined by an in-memory wire on one manual clock: the
// harness behind simulations, benchmarks and fuzz targets that need a real
// established link. Node a's interface 1 is wired to node b's interface 1;
// b registers one destination that accepts links.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "reticulum-core/clock.hpp"
#include "reticulum-core/node/protocol_node.hpp"

namespace orvim::reticulum {

class LoopbackPair {
 public:
  // Deterministic keys and randomness from `seed` (not secure: for tests,
  // benchmarks and fuzzing only). b's destination proves every packet
  // unless told otherwise.
  explicit LoopbackPair(std::uint64_t seed = 1, std::uint64_t max_resource_size = kDefaultMaxResourceSize,
                        ProofStrategy server_proofs = ProofStrategy::PROVE_ALL);
  ~LoopbackPair();

  ManualClock clock{10'000};
  std::unique_ptr<ProtocolNode> a;
  std::unique_ptr<ProtocolNode> b;
  std::vector<NodeEvent> a_events;
  std::vector<NodeEvent> b_events;
  DestinationHash server;
  std::optional<Identity> server_identity;
  std::uint64_t latency_ms = 5;
  // When set and true for a packet (to_b, bytes), the wire loses it.
  std::function<bool(bool, const Bytes&)> drop;
  std::uint64_t dropped = 0;

  // Queues an output of node a (from_a) or b onto the wire.
  void take(bool from_a, NodeOutput out);
  // Carries packets until the wire is empty (bounded).
  void pump(std::size_t max_packets = 10'000'000);
  // Advances the clock and runs both nodes' timers, then pumps.
  void tick(std::uint64_t ms);
  // Opens and accepts a link from a to b; the link id, or nothing when the
  // handshake did not complete.
  std::optional<LinkId> establish();
  void clear_events() {
    a_events.clear();
    b_events.clear();
  }

 private:
  std::deque<std::pair<bool, Bytes>> wire_;  // (to_b, bytes)
};

}  // namespace orvim::reticulum
