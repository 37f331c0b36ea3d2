// The companion classes of `Edge` that observe, fetch and replicate, and the
// pieces their method files share: `DurableHandle`, `SubscriptionHandle`,
// `VerifiedFeedSubscription`, `NetworkEventSubscription`,
// `ReplicationHandle`, and the Edge method groups that hand them out.
//
// None of these classes can be instantiated from Python; each instance is
// made by one Edge method (or a sending method, through the factories
// declared in py_edge.hpp) and owns one native payload.
#pragma once

#include "python/orvim_edge/py_edge.hpp"

#include <memory>
#include <string>
#include <vector>

#include "edge/core/event_bus.hpp"
#include "edge/core/inbound.hpp"

namespace orvim::edge::replication {
class ReplicationRuntime;
}

namespace orvim::py::edge_mod {

// Class objects (borrowed; created on first use, shared by every import);
// those of DurableHandle and SubscriptionHandle are declared in py_edge.hpp.
PyObject* verified_feed_subscription_type();
PyObject* network_event_subscription_type();
PyObject* replication_handle_type();

// new_feed_subscription: a `VerifiedFeedSubscription` owning `receiver`.
PyObject* new_feed_subscription(edge::Broadcast<edge::VerifiedEnvelope>::Receiver receiver);
// new_network_event_subscription: a `NetworkEventSubscription` owning `receiver`.
PyObject* new_network_event_subscription(edge::EventBus::Receiver receiver);
// new_replication_handle: a `ReplicationHandle` over the running `runtime`,
// bound to the calling thread; its operations run on `spawner`'s runtime.
PyObject* new_replication_handle(std::shared_ptr<edge::replication::ReplicationRuntime> runtime,
                                 SharedSpawner spawner);

// The dict forms of the feeds (the interpreter is held).
Ref verified_feed_dict(const edge::VerifiedEnvelope& v);
Ref network_event_dict(const edge::NetworkEvent& e);

// A sequence (a str is refused, not split) of 2-tuples, (str, str) or
// (str, int); the binding layer's TypeError forms, naming `param`.
std::vector<std::pair<std::string, std::string>> to_text_pairs(PyObject* o, const char* param);
std::vector<std::pair<std::string, std::uint64_t>> to_text_u64_pairs(PyObject* o, const char* param);

// The Edge method groups, one adder per file.
void add_identity_methods(std::vector<PyMethodDef>& t);      // edge_identity.cpp (Identity)
void add_sas_methods(std::vector<PyMethodDef>& t);           // edge_identity.cpp (Sas)
void add_fetch_methods(std::vector<PyMethodDef>& t);         // edge_fetch.cpp (Fetch)
void add_reachability_methods(std::vector<PyMethodDef>& t);  // metrics.cpp (Reachability)
void add_feed_methods(std::vector<PyMethodDef>& t);          // edge_observe.cpp (Feed)
void add_observe_methods(std::vector<PyMethodDef>& t);       // edge_observe.cpp (Observe)
PyMethodDef metrics_snapshot_def();                          // metrics.cpp, within Observe
PyMethodDef start_replication_def();                         // replication_handle.cpp, within Observe

}  // namespace orvim::py::edge_mod
