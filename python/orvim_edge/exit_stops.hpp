// What this module runs in the background and must end before the process
// does. The interpreter does not promise to collect every object before the
// process exits: one in a reference cycle (a handler whose closure reaches
// the edge through its module's globals, as a script's handler does) or one
// a daemon thread still holds is never deallocated. Its threads (the node's,
// delivery, acknowledgement, replication rounds) would then run on through
// the C runtime's exit, into the static objects it is destroying.
//
// So each such object lists a stop here while it lives, and every listed
// stop runs, the last listed first, when the interpreter begins to exit and,
// for a host that calls C exit() without finalising, from the C runtime's
// exit handlers. A stop must not need the interpreter and must leave its
// object usable for a later drop; it runs at most once.
#pragma once

#include <functional>

namespace orvim::py::edge_mod {

// Lists `stop` under `key` (an address that stays unique while listed).
// Call without the interpreter held.
void add_exit_stop(const void* key, std::function<void()> stop);

// Unlists `key`; when the stops at exit are running, waits until they have
// ended. Call without the interpreter held.
void remove_exit_stop(const void* key);

// Registers the hook with the interpreter's `atexit`. Call once per module
// execution, with the interpreter held; throws PyErrSet when the
// interpreter refuses.
void install_exit_stops();

}  // namespace orvim::py::edge_mod
