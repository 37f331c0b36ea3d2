// The Edge methods that open subscriptions: the verified-envelope feed and
// the six channels of the event bus. Each call opens a new receiver, which
// sees only what is published after it; the methods keep the interpreter.
#include "python/orvim_edge/handles.hpp"

#include "edge/core/edge.hpp"

namespace orvim::py::edge_mod {
namespace {

PyObject* subscribe_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&] {
    (void)bind_fast("Edge.subscribe_feed()", {}, args, nargs, kw);
    // The receiver exists from this call on, though the waiter thread that reads it starts only at
    // the first `__anext__`. The new object owns the receiver, and dropping the object
    // unsubscribes it.
    return new_feed_subscription(edge_of(self).subscribe_feed());
  });
}

// Named arrays, because a string literal cannot be a template argument while an array with static
// storage can.
constexpr char kAnnounces[] = "Edge.subscribe_announces()";
constexpr char kLinks[] = "Edge.subscribe_link_events()";
constexpr char kInterfaces[] = "Edge.subscribe_interface_events()";
constexpr char kPaths[] = "Edge.subscribe_path_events()";
constexpr char kResources[] = "Edge.subscribe_resource_events()";
constexpr char kAll[] = "Edge.subscribe_all()";

// A method table entry is a bare function pointer with no room for data of its own, so the channel
// opener and the display name are template arguments and each instantiation is a separate function
// of type FastFn.
template <edge::EventBus::Receiver (edge::EventBus::*Open)(), const char* Display>
PyObject* subscribe_events(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&] {
    (void)bind_fast(Display, {}, args, nargs, kw);
    // The inner parentheses are required, since a call binds tighter than `.*`. The receiver is
    // opened after bind_fast returns, so a call refused for its arguments subscribes nothing.
    return new_network_event_subscription((edge_of(self).event_bus().*Open)());
  });
}

}  // namespace

void add_feed_methods(std::vector<PyMethodDef>& t) {
  t.push_back(fast_def("subscribe_feed", subscribe_feed,
                       "subscribe_feed($self)\n--\n\nA new VerifiedFeedSubscription: one dict per envelope verified "
                       "after this call."));
}

// The Python name, the opener and the display name of an entry must be kept matching by hand: the
// openers share one type, so a swapped pair still compiles.
void add_observe_methods(std::vector<PyMethodDef>& t) {
  t.push_back(fast_def("subscribe_announces", subscribe_events<&edge::EventBus::subscribe_announces, kAnnounces>,
                       "subscribe_announces($self)\n--\n\nA new NetworkEventSubscription over announce events."));
  t.push_back(fast_def("subscribe_link_events", subscribe_events<&edge::EventBus::subscribe_links, kLinks>,
                       "subscribe_link_events($self)\n--\n\nA new NetworkEventSubscription over link events."));
  t.push_back(fast_def("subscribe_interface_events", subscribe_events<&edge::EventBus::subscribe_interfaces, kInterfaces>,
                       "subscribe_interface_events($self)\n--\n\nA new NetworkEventSubscription over interface "
                       "events."));
  t.push_back(fast_def("subscribe_path_events", subscribe_events<&edge::EventBus::subscribe_paths, kPaths>,
                       "subscribe_path_events($self)\n--\n\nA new NetworkEventSubscription over path events."));
  t.push_back(fast_def("subscribe_resource_events", subscribe_events<&edge::EventBus::subscribe_resources, kResources>,
                       "subscribe_resource_events($self)\n--\n\nA new NetworkEventSubscription over resource "
                       "events."));
  t.push_back(fast_def("subscribe_all", subscribe_events<&edge::EventBus::subscribe_all, kAll>,
                       "subscribe_all($self)\n--\n\nA new NetworkEventSubscription over every network event."));
  // Appended last because table order is attribute order.
  t.push_back(metrics_snapshot_def());
  t.push_back(start_replication_def());
}

}  // namespace orvim::py::edge_mod
