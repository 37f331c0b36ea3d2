// The one process-wide place where exported C calls find the running Edge.
// It holds only a weak reference: the edge lives as long as its owners (the
// host's Edge object among them), and a C call made before start-up or after
// the edge is gone fails cleanly with NotInitialized.
#pragma once

#include <memory>

#include "edge/capi/frame.hpp"

namespace orvim::edge {
class Edge;
}

namespace orvim::edge::capi {

// An owning reference to the installed edge while some owner still holds it.
CallResult<std::shared_ptr<Edge>> current_edge();

// Makes later calls reach `edge`; calls already running keep the edge they
// took. Called last by the edge's start-up.
void install_edge_slot(const std::shared_ptr<Edge>& edge);

}  // namespace orvim::edge::capi
