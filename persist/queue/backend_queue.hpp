// The outbound queue over whichever back end an engine opened: the one place
// that turns a `BackendDispatch` into the queue of its tag, for the Engine
// methods and the edge's queue object alike.
#pragma once

#include <memory>

#include "persist/engine/backend.hpp"
#include "persist/federation/directory.hpp"
#include "persist/queue/outbound.hpp"

namespace orvim::persist::queue {

// make_outbound_queue: the SQLite queue over the back end's connection (tag
// 1) or the Postgres queue over its pool (tag 0), verifying replies through
// `directory`. The queue holds counted references to the back end, so it
// stays usable while a caller holds it, whatever closes meanwhile.
// Failure (Backend): "outbound queue: no back end" when the tag's back end
// is missing.
OutboundResult<std::shared_ptr<OutboundQueue>> make_outbound_queue(
    const engine::BackendDispatch& backend, std::shared_ptr<federation::FederationDirectory> directory);

}  // namespace orvim::persist::queue
