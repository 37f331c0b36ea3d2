// Starting replication on an edge.
#include "edge/replication/edge_replication.hpp"

namespace orvim::edge::replication {

// Starts the runtime and then routes frames to it, in that order.
Result<std::shared_ptr<ReplicationRuntime>, ReplicationError> start_replication(Edge& edge,
                                                                                std::vector<ReplicationPair> pairs,
                                                                                ReplicationOptions options) {
  auto rt = ReplicationRuntime::start(edge.federation_directory(), edge.first_transport(), std::move(pairs), options,
                                      edge.event_bus_handle());
  // A failed start returns before the handler is set, so an earlier route stays.
  if (!rt) return rt;
  std::weak_ptr<ReplicationRuntime> weak = *rt;
  edge.set_frame_handler(kFrameMagic, [weak](const ListenerEvent& event) {
    // The lock holds the runtime for the length of the call.
    if (auto runtime = weak.lock()) runtime->handle_frame(event);
  });
  return rt;
}

}  // namespace orvim::edge::replication
