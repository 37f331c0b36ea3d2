// The Python class `Edge`: the object `init_edge_runtime` returns, its method
// table, its graceful close, its use as a context manager, and what dropping
// it releases.
//
// Close gives the shared-instance lease back (once: the slot's mutex is held
// across the release, so a second close or the finaliser finds the slot
// empty) and changes nothing else: the edge keeps running until the object
// goes. Dropping the object releases the lease if close did not, stops the
// durable delivery thread and the transports, and releases the edge core,
// all with the interpreter released (each of those waits for threads that
// may need the interpreter themselves), then the engine reference.
//
// While the object lives, its edge is listed to be stopped at exit
// (exit_stops.hpp): the lease given back, the transports, delivery and the
// edge core's threads stopped. The state stays, and a later drop releases
// it as usual.
#include "python/orvim_edge/py_edge.hpp"

#include <utility>

#include "base/log.hpp"
#include "edge/core/edge.hpp"
#include "edge/transport/https/https_transport.hpp"
#include "edge/transport/reticulum/transport.hpp"
#include "python/orvim_edge/durable_delivery.hpp"
#include "python/orvim_edge/edge_methods_a.hpp"
#include "python/orvim_edge/exit_stops.hpp"
#include "python/orvim_edge/run_async.hpp"
#include "python/orvim_edge/shared_instance.hpp"

namespace orvim::py::edge_mod {

EdgeState& edge_state(PyObject* self) { return *reinterpret_cast<PyEdge*>(self)->state; }
edge::Edge& edge_of(PyObject* self) { return *edge_state(self).edge; }
const std::shared_ptr<edge::Edge>& edge_ptr(PyObject* self) { return edge_state(self).edge; }
const SharedSpawner& spawner_of(PyObject* self) { return edge_state(self).spawner; }

namespace {

// Stops what runs on the edge's behalf so that releasing the edge core can
// join its threads: the listen loops return once their transport stops.
void stop_edge(EdgeState& st) {
  // The delivery threads are told first, so they take no new work; an
  // attempt still waiting on its link returns once the transports stop,
  // and only then are the threads joined.
  if (st.delivery) st.delivery->request_stop();
  if (st.edge) {
    st.edge->begin_stop();
    for (const auto& t : st.edge->transports()) {
      if (auto* r = dynamic_cast<edge::transport::reticulum::ReticulumTransport*>(t.get())) r->shutdown();
      if (auto* h = dynamic_cast<edge::transport::https::HttpsTransport*>(t.get())) h->shutdown();
    }
  }
  if (st.delivery) st.delivery->stop();
}

// Gives the shared-instance lease back if close did not; `on_drop` says the
// object's end (not close) gave it back.
void release_lease_if_held(EdgeState& st, bool on_drop) {
  std::lock_guard lock(st.cleanup_mu);
  if (!st.cleanup) return;
  LeaseCleanup c = std::move(*st.cleanup);
  st.cleanup.reset();
  release_lease(std::move(c), st.spawner, on_drop);
}

// What stopping at exit does to an edge whose object still lives.
void stop_at_exit(EdgeState& st) {
  release_lease_if_held(st, true);
  stop_edge(st);
  if (st.edge) st.edge->stop();
}

PyObject* crate_version(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    bind_fast("Edge.crate_version()", {}, args, nargs, kw);
    return new_text(kCrateVersion).release();
  });
}

PyObject* close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    bind_fast("Edge.close()", {}, args, nargs, kw);
    EdgeState& st = edge_state(self);
    without_gil([&] { release_lease_if_held(st, false); });
    return none().release();
  });
}

PyObject* enter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    bind_fast("Edge.__enter__()", {}, args, nargs, kw);
    return Ref::borrow(self).release();
  });
}

constexpr Param kExitParams[] = {{"_exc_type", false}, {"_exc_value", false}, {"_traceback", false}};
PyObject* exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    bind_fast("Edge.__exit__()", kExitParams, args, nargs, kw);
    Ref r = Ref::steal(close(self, nullptr, 0, nullptr));
    if (!r) throw PyErrSet{};
    return none().release();
  });
}

PyObject* engine(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    bind_fast("Edge.engine()", {}, args, nargs, kw);
    const Ref& e = edge_state(self).engine;
    if (!e) {
      throw_py({ExcClass::RuntimeError,
                "PyEdge::engine() — no engine bound on this handle (the for_test() test-only constructor was used)"});
    }
    return Ref::borrow(e.get()).release();
  });
}

void edge_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  std::unique_ptr<EdgeState> st(std::exchange(reinterpret_cast<PyEdge*>(self)->state, nullptr));
  if (st) release_state(std::move(st));
  reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free))(self);
  Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

std::vector<PyMethodDef>& method_table() {
  static std::vector<PyMethodDef>* table = [] {
    auto* t = new std::vector<PyMethodDef>{
        fast_def("crate_version", crate_version,
                 "crate_version()\n--\n\nThe edge runtime's version text, \"7.0.7\".", METH_STATIC),
        fast_def("close", close,
                 "close($self)\n--\n\nGive the shared-instance lease back (once) and stop its heartbeat. The edge "
                 "keeps running; every other method stays usable."),
        fast_def("__enter__", enter, "__enter__($self)\n--\n\nReturn the edge itself."),
        fast_def("__exit__", exit,
                 "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\nCall close(); an "
                 "exception raised in the with block propagates."),
        fast_def("engine", engine, "engine($self)\n--\n\nThe persistence Engine given to init_edge_runtime."),
    };
    add_edge_methods_b(EdgeMethodGroup::Identity, *t);
    add_edge_send_methods(*t);
    add_edge_handler_methods(*t);
    add_edge_methods_b(EdgeMethodGroup::Reachability, *t);
    add_edge_methods_b(EdgeMethodGroup::Fetch, *t);
    add_edge_methods_b(EdgeMethodGroup::Feed, *t);
    add_edge_methods_b(EdgeMethodGroup::Sas, *t);
    add_edge_methods_b(EdgeMethodGroup::Observe, *t);
    t->push_back({nullptr, nullptr, 0, nullptr});
    return t;
  }();
  return *table;
}

}  // namespace

void release_state(std::unique_ptr<EdgeState> st) {
  without_gil([&] {
    remove_exit_stop(st.get());
    release_lease_if_held(*st, true);
    stop_edge(*st);
    st->delivery.reset();
    st->edge.reset();
    st->keep_alive.clear();
    st->spawner.reset();
  });
  st.reset();  // the engine reference, with the interpreter held
}

PyObject* edge_type() {
  static PyObject* type = nullptr;
  if (type != nullptr) return type;
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&edge_dealloc)},
      {Py_tp_methods, method_table().data()},
      {Py_tp_doc, const_cast<char*>("The running edge: sending, handlers, fetches, subscriptions, replication and "
                                    "close. Made only by init_edge_runtime.")},
      {0, nullptr},
  };
  static PyType_Spec spec = {"orvim_edge.Edge", static_cast<int>(sizeof(PyEdge)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  type = PyType_FromSpec(&spec);
  return type;
}

PyObject* new_edge_object(std::unique_ptr<EdgeState> state) {
  PyObject* type = edge_type();
  PyObject* self = nullptr;
  if (type != nullptr) {
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    self = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc))(tp, 0);
  }
  if (self == nullptr) {
    // Keep the allocation failure while the state goes as a dropped edge's would.
    PyObject *t = nullptr, *v = nullptr, *b = nullptr;
    PyErr_Fetch(&t, &v, &b);
    release_state(std::move(state));
    PyErr_Restore(t, v, b);
    throw PyErrSet{};
  }
  EdgeState* st = state.release();
  reinterpret_cast<PyEdge*>(self)->state = st;
  without_gil([&] { add_exit_stop(st, [st] { stop_at_exit(*st); }); });
  return self;
}

}  // namespace orvim::py::edge_mod
