// The Edge methods of the sending and handler files, appended to the class's
// method table in its order by py_edge.cpp.
#pragma once

#include <vector>

#include "python/orvim_edge/py_edge.hpp"

namespace orvim::py::edge_mod {

// send_inline_text, send_durable_inline_text, resolve_default_scope,
// send_inline_text_with_outcome.
void add_edge_send_methods(std::vector<PyMethodDef>& table);
// register_inline_text_handler, inline_text_subscriber_count.
void add_edge_handler_methods(std::vector<PyMethodDef>& table);

// new_edge_object: the Python Edge owning `state` (consumed). When the object
// cannot be made, the state is released as a dropped edge would be.
PyObject* new_edge_object(std::unique_ptr<EdgeState> state);

// release_state: what dropping an Edge object does with its state: give the
// lease back (with the drop texts), stop the delivery thread and the
// transports, release the edge core and the spawner with the interpreter
// released, then the engine reference. Called with the interpreter held.
void release_state(std::unique_ptr<EdgeState> state);

inline constexpr const char* kCrateVersion = "7.0.7";

}  // namespace orvim::py::edge_mod
