// The events of one kind among a node's output events, for tests that look
// for an announce heard, a link established or a packet delivered.
#pragma once

#include <variant>
#include <vector>

#include "reticulum-core/node/node_event.hpp"

namespace orvim::reticulum::testing {

template <class E>
std::vector<const E*> of(const std::vector<NodeEvent>& events) {
  std::vector<const E*> out;
  for (const auto& e : events)
    if (const E* v = std::get_if<E>(&e)) out.push_back(v);
  return out;
}

}  // namespace orvim::reticulum::testing
