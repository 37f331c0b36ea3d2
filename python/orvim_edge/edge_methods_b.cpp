// The Edge method groups of the observing, fetching and identity methods
// (see the seam in py_edge.hpp), and the two handles the sending methods
// return. No observing, fetching or identity method is built in this file:
// each group adds nothing, so the class offers the sending, handler and
// lifecycle methods only until those method files replace this one.
//
// DurableHandle: one row of the durable outbound queue; acknowledged exactly
// when the row's status is `delivered`. `await_ack` polls every 50 ms until
// the deadline, the first query always made.
// SubscriptionHandle: one inline-text subscriber; its teardown (unsubscribe,
// the with block's exit or the finaliser, whichever comes first) removes the
// subscriber from the edge and joins its drainer with the interpreter
// released, so a drainer inside the callback can finish the call.
#include <chrono>
#include <limits>
#include <thread>

#include "edge/core/edge.hpp"
#include "persist/queue/edge_queue.hpp"
#include "python/orvim_edge/py_edge.hpp"
#include "python/orvim_edge/run_async.hpp"

namespace orvim::py::edge_mod {

void add_edge_methods_b(EdgeMethodGroup group, std::vector<PyMethodDef>& table) {
  (void)group;
  (void)table;
}

// Without the fetch methods the edge answers no content requests.
void attach_edge_services(edge::Edge& edge, const std::shared_ptr<persist::engine::SqliteBackend>& sqlite,
                          const std::shared_ptr<persist::federation::FederationDirectory>& directory) {
  (void)edge;
  (void)sqlite;
  (void)directory;
}

namespace {

inline constexpr std::uint64_t kAwaitAckPollIntervalMs = 50;

// --- DurableHandle ------------------------------------------------------------

struct Durable {
  std::string queue_id;
  std::string body_sha256;
  SharedSpawner spawner;
  std::shared_ptr<persist::queue::EdgeOutboundQueue> queue;
};

using AckAnswer = std::expected<bool, std::string>;

// One status query on the runtime: delivered or not, or the queue's error.
AckAnswer query_acknowledged(const Durable& d) {
  auto queue = d.queue;
  std::string id = d.queue_id;
  return run_async<AckAnswer>(*d.spawner, [queue, id]() -> AckAnswer {
    auto row = queue->outbound_status(id).run();
    if (!row) return std::unexpected(row.error().display());
    return *row && (*row)->status == persist::queue::OutboundStatus::Delivered;
  });
}

bool ack_or_raise(const AckAnswer& a) {
  if (!a) throw_py({ExcClass::RuntimeError, "outbound_status: " + a.error()});
  return *a;
}

PyObject* body_sha256(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    bind_fast("DurableHandle.body_sha256()", {}, nullptr, nargs, kw);
    return new_text(payload_of<Durable>(self).body_sha256).release();
  });
}

PyObject* is_acknowledged(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    bind_fast("DurableHandle.is_acknowledged()", {}, nullptr, nargs, kw);
    const Durable& d = payload_of<Durable>(self);
    const AckAnswer a = without_gil([&] { return query_acknowledged(d); });
    return new_bool(ack_or_raise(a)).release();
  });
}

constexpr Param kAwaitParams[] = {{"timeout_ms", true}};
PyObject* await_ack(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("DurableHandle.await_ack()", kAwaitParams, args, nargs, kw);
    const std::uint64_t timeout_ms = to_u64(a[0], "timeout_ms");
    const Durable& d = payload_of<Durable>(self);
    using Clock = std::chrono::steady_clock;
    // A deadline past what the clock holds never comes.
    const auto start = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
    const bool unbounded = timeout_ms >= static_cast<std::uint64_t>(room.count());
    const auto deadline =
        unbounded ? Clock::time_point::max() : start + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
    for (;;) {
      // One query and, when the answer is no and time is left, one pause,
      // without the interpreter; between them the interpreter runs its
      // signal handlers, so Ctrl-C ends a long wait (and nothing else).
      const std::optional<AckAnswer> r = without_gil([&]() -> std::optional<AckAnswer> {
        AckAnswer once = query_acknowledged(d);
        if (!once || *once) return once;
        if (Clock::now() >= deadline) return AckAnswer(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(kAwaitAckPollIntervalMs));
        return std::nullopt;
      });
      if (r) return new_bool(ack_or_raise(*r)).release();
      if (PyErr_CheckSignals() != 0) throw PyErrSet{};
    }
  });
}

PyObject* queue_id_getter(PyObject* self, void*) {
  return guard_call([&]() -> PyObject* { return new_text(payload_of<Durable>(self).queue_id).release(); });
}

}  // namespace

PyObject* durable_handle_type() {
  static PyObject* type = nullptr;
  if (type != nullptr) return type;
  static PyMethodDef methods[] = {
      fast_def("body_sha256", body_sha256,
               "body_sha256($self)\n--\n\nThe SHA-256 of the queued envelope's body, 64 lower-case hex characters."),
      fast_def("is_acknowledged", is_acknowledged,
               "is_acknowledged($self)\n--\n\nWhether the recipient has acknowledged the entry (one status query)."),
      fast_def("await_ack", await_ack,
               "await_ack($self, timeout_ms)\n--\n\nPoll every 50 ms until acknowledged (True) or the timeout has "
               "passed (False)."),
      {nullptr, nullptr, 0, nullptr},
  };
  static PyGetSetDef getset[] = {
      {"queue_id", queue_id_getter, nullptr, "The entry's id in the durable outbound queue.", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&free_boxed<Durable, true>)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {Py_tp_doc, const_cast<char*>("One message in the durable outbound queue and its acknowledgement.")},
      {0, nullptr},
  };
  static PyType_Spec spec = {"orvim_edge.DurableHandle", static_cast<int>(sizeof(Boxed<Durable>)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  type = PyType_FromSpec(&spec);
  return type;
}

namespace {

// --- SubscriptionHandle ---------------------------------------------------------

struct Subscription {
  std::weak_ptr<edge::Edge> edge;
  std::uint64_t id = 0;
  std::mutex mu;
  std::thread drainer;  // guarded by mu; taken by the first teardown

  // Call without the interpreter.
  void teardown() {
    if (auto e = edge.lock()) e->unregister_inline_text_subscriber(id);
    std::thread t;
    {
      std::lock_guard l(mu);
      t = std::move(drainer);
    }
    if (!t.joinable()) return;
    // From inside its own callback the drainer cannot wait for itself: it
    // ends on its own once the closed channel is drained.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
      return;
    }
    t.join();
  }
  ~Subscription() { teardown(); }
};

PyObject* unsubscribe(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    bind_fast("SubscriptionHandle.unsubscribe()", {}, nullptr, nargs, kw);
    Subscription& s = payload_of<Subscription>(self);
    without_gil([&] { s.teardown(); });
    return none().release();
  });
}

PyObject* sub_enter(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    bind_fast("SubscriptionHandle.__enter__()", {}, nullptr, nargs, kw);
    return Ref::borrow(self).release();
  });
}

constexpr Param kSubExitParams[] = {{"_exc_type", true}, {"_exc_value", true}, {"_traceback", true}};
PyObject* sub_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    bind_fast("SubscriptionHandle.__exit__()", kSubExitParams, args, nargs, kw);
    Subscription& s = payload_of<Subscription>(self);
    without_gil([&] { s.teardown(); });
    return new_bool(false).release();
  });
}

PyObject* id_getter(PyObject* self, void*) {
  return guard_call([&]() -> PyObject* { return new_int(payload_of<Subscription>(self).id).release(); });
}

}  // namespace

PyObject* subscription_handle_type() {
  static PyObject* type = nullptr;
  if (type != nullptr) return type;
  static PyMethodDef methods[] = {
      fast_def("unsubscribe", unsubscribe,
               "unsubscribe($self)\n--\n\nRemove the subscriber and wait until its drainer thread has ended."),
      fast_def("__enter__", sub_enter, "__enter__($self)\n--\n\nReturn the handle itself."),
      fast_def("__exit__", sub_exit,
               "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\nUnsubscribe; returns False."),
      {nullptr, nullptr, 0, nullptr},
  };
  static PyGetSetDef getset[] = {
      {"id", id_getter, nullptr, "The subscriber id.", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static PyType_Slot slots[] = {
      // Teardown joins the drainer, which may wait for the interpreter.
      {Py_tp_dealloc, reinterpret_cast<void*>(&free_boxed<Subscription, true>)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {Py_tp_doc, const_cast<char*>("The registration of an inline-text handler.")},
      {0, nullptr},
  };
  static PyType_Spec spec = {"orvim_edge.SubscriptionHandle", static_cast<int>(sizeof(Boxed<Subscription>)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  type = PyType_FromSpec(&spec);
  return type;
}

PyObject* new_durable_handle(std::string queue_id, std::string body_sha256_hex, SharedSpawner spawner,
                             std::shared_ptr<persist::queue::EdgeOutboundQueue> queue) {
  auto d = std::make_unique<Durable>();
  d->queue_id = std::move(queue_id);
  d->body_sha256 = std::move(body_sha256_hex);
  d->spawner = std::move(spawner);
  d->queue = std::move(queue);
  PyObject* type = durable_handle_type();
  if (type == nullptr) {
    // The spawner's last reference may join the runtime's workers.
    without_gil([&] { d.reset(); });
    throw PyErrSet{};
  }
  return new_boxed(type, std::move(d));
}

PyObject* new_subscription_handle(std::weak_ptr<edge::Edge> edge, std::uint64_t id, std::thread drainer) {
  auto s = std::make_unique<Subscription>();
  s->edge = std::move(edge);
  s->id = id;
  s->drainer = std::move(drainer);
  PyObject* type = subscription_handle_type();
  if (type == nullptr) {
    without_gil([&] { s.reset(); });
    throw PyErrSet{};
  }
  return new_boxed(type, std::move(s));
}

}  // namespace orvim::py::edge_mod
