// The Python `Edge` object (`PyEdge`): what it holds, how the method files
// reach the running edge through it, and the seam through which each method
// family adds its entries to the one method table of the class.
//
// Layout (fixed for the object's life once `init_edge_runtime` made it):
//   PyEdge { PyObject_HEAD; EdgeState* state; }
//   EdgeState:
//     edge      the shared edge core; the C interface's slot holds only a
//               weak reference to the same edge
//     spawner   the engine's task spawner, shared: a spawner record over the
//               engine's runtime that holds its own runtime reference, so it
//               stays valid whatever order the engine, this object and the
//               handles made from it go in
//     engine    the persistence `Engine` object given to init_edge_runtime
//     cleanup   behind `cleanup_mu`: the shared-instance lease record when
//               this process won the election, else empty
//
// Threads: every method may run on any Python thread at the same time; the
// state is immutable apart from the cleanup slot, which its mutex guards.
//
// This header is stable: later changes only add declarations.
#pragma once

#include "python/orvim_edge/edge_module.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "persist/engine/backend.hpp"
#include "persist/engine/runtime.hpp"
#include "persist/federation/directory.hpp"

namespace orvim::edge {
class Edge;
}
namespace orvim::persist::queue {
class EdgeOutboundQueue;
}

namespace orvim::py::edge_mod {

// The heartbeat's one-shot stop signal: resolved when sent, and also when
// the sending side (the cleanup record) is dropped without sending.
struct HeartbeatStop {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  void send() {
    {
      std::lock_guard l(mu);
      stopped = true;
    }
    cv.notify_all();
  }
};

// What `close` (or the finaliser) needs to give the shared-instance lease
// back: present only when this process holds the lease.
struct LeaseCleanup {
  std::shared_ptr<HeartbeatStop> heartbeat_stop;  // null when no heartbeat runs
  std::shared_ptr<persist::federation::FederationDirectory> directory;
  std::string instance_name;
  persist::federation::SharedInstanceLease lease;  // the holder identity
  std::thread heartbeat;                           // joined once stopped; not joinable without one
};

// A task-spawner record owned by reference counting; the last owner gives
// the record's runtime reference back (never on a worker of that runtime).
using SharedSpawner = std::shared_ptr<const persist::engine::AsyncExecutor>;

class DurableDelivery;  // durable_delivery.hpp

struct EdgeState {
  std::shared_ptr<edge::Edge> edge;
  SharedSpawner spawner;
  Ref engine;  // the persistence Engine object
  std::mutex cleanup_mu;
  std::optional<LeaseCleanup> cleanup;  // guarded by cleanup_mu
  // The thread that hands queued durable sends to the transport; stopped
  // before the edge is released.
  std::shared_ptr<DurableDelivery> delivery;
  // What must live as long as the edge (the development certificate's
  // directory, say).
  std::vector<std::shared_ptr<void>> keep_alive;
};

struct PyEdge {
  PyObject_HEAD
  EdgeState* state;
};

// The class object `orvim_edge.Edge` (borrowed; created on first use).
PyObject* edge_type();

// Accessors for method files. `self` is an instance of `edge_type()` (the
// method table guarantees it); the state outlives every method call.
EdgeState& edge_state(PyObject* self);
edge::Edge& edge_of(PyObject* self);
const std::shared_ptr<edge::Edge>& edge_ptr(PyObject* self);
// The spawner for `run_async(*spawner_of(self), ...)`; copy the pointer into
// an object that outlives the call.
const SharedSpawner& spawner_of(PyObject* self);

// --- the method-table seam ------------------------------------------------
//
// The class's method table is built once, in this order:
//   crate_version, close, __enter__, __exit__, engine,
//   [Identity]      transport_identity_pubkeys, reticulum_dest_hash_hex, signer_key_id,
//                   resolve_peer_kex_pubkeys, list_transport_destinations_for
//   send_inline_text, send_durable_inline_text, resolve_default_scope,
//   send_inline_text_with_outcome, register_inline_text_handler, inline_text_subscriber_count,
//   [Reachability]  peer_reachability
//   [Fetch]         fetch_content, fetch_blob_swarm
//   [Feed]          subscribe_feed
//   [Sas]           peer_sas, peer_sas_digits
//   [Observe]       subscribe_announces, subscribe_link_events, subscribe_interface_events,
//                   subscribe_path_events, subscribe_resource_events, subscribe_all,
//                   metrics_snapshot, start_replication
// Each bracketed group is appended by `add_edge_methods_b(group, table)`,
// defined by the observing/fetching/identity method files. The entries must
// live for the process (the type points into the table).
enum class EdgeMethodGroup : std::uint8_t { Identity, Reachability, Fetch, Feed, Sas, Observe };
void add_edge_methods_b(EdgeMethodGroup group, std::vector<PyMethodDef>& table);

// --- the companion handles the sending methods return ---------------------
//
// Defined with the handle classes. Each returns a new reference or throws
// PyErrSet.
//
// new_durable_handle: a `DurableHandle` on queue row `queue_id`, whose body
// digest is `body_sha256_hex` (64 lowercase hex), queried through `queue` on
// the runtime of `spawner`.
PyObject* new_durable_handle(std::string queue_id, std::string body_sha256_hex, SharedSpawner spawner,
                             std::shared_ptr<persist::queue::EdgeOutboundQueue> queue);
// new_subscription_handle: a `SubscriptionHandle` on inline-text subscriber
// `id` of `edge` (held weakly), owning the join handle of its drainer. When
// the handle cannot be made it tears the subscriber down itself (unregisters
// it and joins the drainer) before it throws.
PyObject* new_subscription_handle(std::weak_ptr<edge::Edge> edge, std::uint64_t id, std::thread drainer);
// The two classes (borrowed; created on first use), for the module's
// attributes.
PyObject* durable_handle_type();
PyObject* subscription_handle_type();

// The module function `init_edge_runtime`.
PyMethodDef init_edge_runtime_def();

// attach_edge_services: what the edge offers its peers beyond taking
// envelopes in (answers to content and blob-chunk requests from the engine's
// blob store, say), attached by init_edge_runtime once the edge core is
// built and before it starts listening, over either back end. Defined
// with the fetch methods; must not throw.
void attach_edge_services(edge::Edge& edge, const persist::engine::BackendDispatch& backend,
                          const std::shared_ptr<persist::federation::FederationDirectory>& directory);

}  // namespace orvim::py::edge_mod
