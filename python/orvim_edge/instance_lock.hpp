// The start-up guard of `init_edge_runtime`: one edge per identity and per
// outbound queue (edge/core/instance_lock.hpp says what is locked and why).
#pragma once

#include "python/binding/binding.hpp"

#include <memory>
#include <string>

#include "python/orvim_edge/handoff.hpp"

namespace orvim::py::edge_mod {

// guard_edge_instance: takes the identity and queue locks with the
// interpreter released and returns them as one object to keep for the
// edge's life (dropping it releases them). `close()` leaves the edge
// running, so the locks stay until the Edge object itself goes. A refusal raises RuntimeError
// naming the files and the holding process ("edge files in use: ..."); a
// lock that cannot be taken at all raises RuntimeError with its cause.
std::shared_ptr<void> guard_edge_instance(const HandOff& h, const std::string& identity_path,
                                          const std::string& key_id, bool shared_instance);

}  // namespace orvim::py::edge_mod
