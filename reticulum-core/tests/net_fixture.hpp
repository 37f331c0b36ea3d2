// An in-memory network of transports for tests and benchmarks: nodes joined
// by point-to-point wires, one fake clock for all, and a pump that carries
// every queued action to the far end of its wire.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "reticulum-core/destination/announce.hpp"
#include "reticulum-core/transport/memory_storage.hpp"
#include "reticulum-core/transport/transport.hpp"
#include "test_util.hpp"

namespace orvim::reticulum::testing {

struct Node {
  std::string name;
  std::unique_ptr<Transport> t;
  std::vector<TransportEvent> events;  // drained events, in order
  std::vector<std::pair<InterfaceId, Bytes>> received;  // frames seen, per interface
};

class Net {
 public:
  ManualClock clock{1'000'000};
  TestRandom rng{42};

  Node& add(const std::string& name, bool transport_enabled) {
    TransportConfig cfg;
    cfg.transport_enabled = transport_enabled;
    auto n = std::make_unique<Node>();
    n->name = name;
    n->t = std::make_unique<Transport>(cfg, clock, std::make_unique<MemoryStorage>(), Identity::generate(rng));
    nodes_.push_back(std::move(n));
    return *nodes_.back();
  }

  // Joins a's interface ia with b's interface ib.
  void wire(Node& a, InterfaceId ia, Node& b, InterfaceId ib) {
    ends_[{&a, ia}] = {&b, ib};
    ends_[{&b, ib}] = {&a, ia};
    a.t->interface_names[ia] = a.name + "->" + b.name;
    b.t->interface_names[ib] = b.name + "->" + a.name;
  }

  // Carries queued actions until every queue is empty (bounded rounds).
  void pump(int max_rounds = 32) {
    for (int round = 0; round < max_rounds; ++round) {
      bool moved = false;
      for (auto& n : nodes_) {
        std::vector<Action> acts = std::move(n->t->actions);
        n->t->actions.clear();
        for (TransportEvent& e : n->t->events) n->events.push_back(std::move(e));
        n->t->events.clear();
        for (Action& a : acts) {
          moved = true;
          if (auto* s = std::get_if<SendOnInterface>(&a)) {
            deliver(*n, s->interface, std::move(*s).packet());
          } else {
            auto& b = std::get<Broadcast>(a);
            for (const auto& [key, far] : ends_)
              if (key.first == n.get() && (!b.exclude || *b.exclude != key.second)) deliver(*n, key.second, b.data);
          }
        }
      }
      if (!moved) break;
    }
    for (auto& n : nodes_) {
      for (TransportEvent& e : n->t->events) n->events.push_back(std::move(e));
      n->t->events.clear();
    }
  }

  // Advances the clock and runs every node's periodic jobs, then pumps.
  void tick(std::uint64_t ms) {
    clock.advance(ms);
    for (auto& n : nodes_) n->t->run_periodic_jobs();
    pump();
  }

 private:
  void deliver(Node& from, InterfaceId iface, const Bytes& data) {
    auto it = ends_.find({&from, iface});
    if (it == ends_.end()) return;
    Node& to = *it->second.first;
    to.received.emplace_back(it->second.second, data);
    (void)to.t->handle_inbound(it->second.second, data);
  }

  std::vector<std::unique_ptr<Node>> nodes_;
  std::map<std::pair<Node*, InterfaceId>, std::pair<Node*, InterfaceId>> ends_;
};

template <class E>
std::vector<const E*> events_of(const Node& n) {
  std::vector<const E*> out;
  for (const auto& e : n.events)
    if (const auto* x = std::get_if<E>(&e)) out.push_back(x);
  return out;
}

}  // namespace orvim::reticulum::testing
