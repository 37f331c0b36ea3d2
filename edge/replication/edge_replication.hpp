// Starting replication on an edge: the runtime over the edge's federation
// directory, first transport and event bus, with the edge's inbound pump
// handing it every item that carries the replication magic.
#pragma once

#include <memory>
#include <vector>

#include "edge/core/edge.hpp"
#include "edge/replication/runtime.hpp"

namespace orvim::edge::replication {

// Starts a runtime for `pairs` and routes the edge's replication frames to
// it (replacing the route of an earlier start). The edge holds the runtime
// weakly: once the caller drops it, frames are dropped. A cadence of zero is
// refused.
Result<std::shared_ptr<ReplicationRuntime>, ReplicationError> start_replication(Edge& edge,
                                                                                std::vector<ReplicationPair> pairs,
                                                                                ReplicationOptions options = {});

}  // namespace orvim::edge::replication
