// The edge slot; see edge_slot.hpp.
#include "edge/capi/edge_slot.hpp"

#include <mutex>
#include <shared_mutex>

namespace orvim::edge::capi {

namespace {

struct EdgeSlot {
  std::shared_mutex mu;
  std::weak_ptr<Edge> edge;
};

// Created on first use; never destroyed, so a C call racing process exit
// never meets a destroyed lock.
EdgeSlot& slot() {
  static auto* s = new EdgeSlot();
  return *s;
}

}  // namespace

CallResult<std::shared_ptr<Edge>> current_edge() {
  EdgeSlot& s = slot();
  std::shared_ptr<Edge> edge;
  {
    std::shared_lock lock(s.mu);
    edge = s.edge.lock();
  }
  if (!edge) return std::unexpected(fail(EdgeFfiError::NotInitialized));
  return edge;
}

void install_edge_slot(const std::shared_ptr<Edge>& edge) {
  EdgeSlot& s = slot();
  std::weak_ptr<Edge> old;
  {
    std::unique_lock lock(s.mu);
    old = std::exchange(s.edge, edge);
  }
  // The previous weak reference goes outside the lock.
}

}  // namespace orvim::edge::capi
