// Shared-instance election among the local processes that share one
// Reticulum node, the lease heartbeat of the winner, and the release of the
// lease on close or drop.
//
// Heartbeat thread: every 10 s (or at once on the stop signal) it renews the
// lease; a lease that comes back replaces the kept one and resets the error
// count; none means another process took it over (ERROR, end); an error is
// counted (WARN), and the sixth in a row ends the task (ERROR). The lease
// then ages out after the directory's staleness window.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "persist/federation/directory.hpp"
#include "python/orvim_edge/py_edge.hpp"

namespace orvim::py::edge_mod {

inline constexpr std::chrono::seconds kHeartbeatInterval{10};
inline constexpr int kHeartbeatMaxErrors = 6;

// The host name the lease records: $HOSTNAME, else $COMPUTERNAME, else
// "unknown".
std::string lease_hostname();

// Runs try_acquire_shared_instance on the engine's runtime, the interpreter
// released; the lease when this process won. RuntimeError
// "try_acquire_shared_instance({}): {}" on a directory error.
std::optional<persist::federation::SharedInstanceLease> elect_shared_instance(
    const SharedSpawner& spawner, const std::shared_ptr<persist::federation::FederationDirectory>& directory,
    const std::string& instance_name);

// Starts the heartbeat thread for `cleanup` (its stop signal is created).
void start_heartbeat(LeaseCleanup& cleanup, std::chrono::milliseconds interval = kHeartbeatInterval);

// Stops the heartbeat (signal, then join); the lease row stays.
void stop_heartbeat(LeaseCleanup& cleanup);

// Stops the heartbeat (signal, then join) and releases the lease through
// the runtime. Never raises: the outcome is logged, on close with the close
// texts and on drop with the drop texts. Call without the interpreter.
void release_lease(LeaseCleanup cleanup, const SharedSpawner& spawner, bool on_drop);

}  // namespace orvim::py::edge_mod
