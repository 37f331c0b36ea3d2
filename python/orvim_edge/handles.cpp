// `DurableHandle` (one row of the durable outbound queue, and whether its
// recipient has acknowledged it) and `SubscriptionHandle` (one inline-text
// subscriber and its drainer thread).
//
// Acknowledgement test (both DurableHandle queries): one `outbound_status`
// on the engine's runtime; no row -> not acknowledged; a row -> acknowledged
// exactly when its status is `delivered` (`abandoned` is final and never
// counts); a queue error -> RuntimeError "outbound_status: {}".
//
// SubscriptionHandle teardown (unsubscribe, __exit__, finaliser), idempotent:
//   1. unregister the subscriber from the edge if the edge is still alive
//      (its channel closes; the drainer delivers what was queued, then ends);
//   2. take the drainer's join handle out of the slot;
//   3. join it with the interpreter released, so a drainer waiting for the
//      interpreter to run the callback can finish. On the drainer thread
//      itself (teardown from inside the callback) the thread cannot wait for
//      its own end: it is detached instead and ends on its own.
#include "python/orvim_edge/handles.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "edge/core/edge.hpp"
#include "persist/queue/edge_queue.hpp"
#include "python/orvim_edge/run_async.hpp"

namespace orvim::py::edge_mod {
namespace {

constexpr std::uint64_t kAwaitAckPollIntervalMs = 50;

struct Durable {
  std::string queue_id;
  std::string body_sha256;
  SharedSpawner spawner;
  std::shared_ptr<persist::queue::EdgeOutboundQueue> queue;
};

// One acknowledgement test; the caller has released the interpreter.
Result<bool, std::string> acknowledged(const Durable& d) {
  const SharedSpawner spawner = d.spawner;
  return run_async<Result<bool, std::string>>(
      *spawner, [queue = d.queue, id = d.queue_id]() -> Result<bool, std::string> {
        auto row = queue->outbound_status(id).run();
        if (!row) return unexpected("outbound_status: " + row.error().display());
        return row->has_value() && (*row)->status == persist::queue::OutboundStatus::Delivered;
      });
}

PyObject* ack_result(const Result<bool, std::string>& r) {
  if (!r) throw_py({ExcClass::RuntimeError, r.error()});
  return new_bool(*r).release();
}

PyObject* durable_queue_id(PyObject* self, void*) {
  return guard_call([&] { return new_text(payload_of<Durable>(self).queue_id).release(); });
}

PyObject* durable_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&] {
    (void)bind_fast("DurableHandle.body_sha256()", {}, args, nargs, kw);
    return new_text(payload_of<Durable>(self).body_sha256).release();
  });
}

PyObject* durable_is_ack(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&] {
    (void)bind_fast("DurableHandle.is_acknowledged()", {}, args, nargs, kw);
    const Durable& d = payload_of<Durable>(self);
    return ack_result(without_gil([&] { return acknowledged(d); }));
  });
}

constexpr Param kAwaitParams[] = {{"timeout_ms", true}};
PyObject* durable_await(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&] {
    const Args a = bind_fast("DurableHandle.await_ack()", kAwaitParams, args, nargs, kw);
    const std::uint64_t timeout_ms = to_u64(a[0], "timeout_ms");
    const Durable& d = payload_of<Durable>(self);
    using Clock = std::chrono::steady_clock;
    // A deadline past the clock's last point cannot be formed; refusing it
    // (like the interpreter's own timeouts) beats a wait that never ends.
    const auto start = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
    if (timeout_ms >= static_cast<std::uint64_t>(room.count())) {
      throw_argument_error(PyExc_OverflowError, "timeout_ms",
                           "must be within the monotonic clock's range, got " + std::to_string(timeout_ms));
    }
    const auto deadline = start + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
    for (;;) {
      // One query and, when the answer is no and time is left, one pause,
      // without the interpreter; between rounds the interpreter runs its
      // signal handlers, so Ctrl-C ends a long wait and nothing else.
      const auto r = without_gil([&]() -> std::optional<Result<bool, std::string>> {
        auto once = acknowledged(d);
        if (!once || *once) return once;
        if (Clock::now() >= deadline) return Result<bool, std::string>(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(kAwaitAckPollIntervalMs));
        return std::nullopt;
      });
      if (r) return ack_result(*r);
      if (PyErr_CheckSignals() != 0) throw PyErrSet{};
    }
  });
}

struct Subscription {
  std::weak_ptr<edge::Edge> edge;
  std::uint64_t id = 0;
  std::mutex drainer_mu;
  std::optional<std::thread> drainer;  // guarded by drainer_mu; taken by the first teardown

  // Steps 1 and 2; the returned thread still has to be joined.
  std::optional<std::thread> detach_from_edge() {
    if (auto e = edge.lock()) e->unregister_inline_text_subscriber(id);
    std::lock_guard l(drainer_mu);
    return std::exchange(drainer, std::nullopt);
  }
  static void finish(std::optional<std::thread> t) {
    if (!t || !t->joinable()) return;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
  // The finaliser's teardown (the interpreter is released around it).
  ~Subscription() { finish(detach_from_edge()); }
};

void teardown(PyObject* self) {
  Subscription& s = payload_of<Subscription>(self);
  std::optional<std::thread> t = s.detach_from_edge();
  if (t) without_gil([&] { Subscription::finish(std::move(t)); });
}

PyObject* sub_id(PyObject* self, void*) {
  return guard_call([&] { return new_int(payload_of<Subscription>(self).id).release(); });
}

PyObject* sub_unsubscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&] {
    (void)bind_fast("SubscriptionHandle.unsubscribe()", {}, args, nargs, kw);
    teardown(self);
    return none().release();
  });
}

PyObject* sub_enter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&] {
    (void)bind_fast("SubscriptionHandle.__enter__()", {}, args, nargs, kw);
    return Ref::borrow(self).release();
  });
}

constexpr Param kExitParams[] = {{"_exc_type", true}, {"_exc_value", true}, {"_traceback", true}};
PyObject* sub_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&] {
    (void)bind_fast("SubscriptionHandle.__exit__()", kExitParams, args, nargs, kw);
    teardown(self);
    return new_bool(false).release();
  });
}

[[noreturn]] void type_error(const std::string& text, const char* param) {
  throw_argument_error(PyExc_TypeError, param, text);
}

template <class B>
std::vector<std::pair<std::string, B>> pairs_of(PyObject* o, const char* param, B (*second)(PyObject*, const char*)) {
  if (PyUnicode_Check(o)) type_error("Can't extract `str` to `Vec`", param);
  if (!PySequence_Check(o)) type_error("'" + type_name(o) + "' object cannot be converted to 'Sequence'", param);
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    add_processing_note(param);
    throw PyErrSet{};
  }
  std::vector<std::pair<std::string, B>> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) {
      add_processing_note(param);
      throw PyErrSet{};
    }
    if (!PyTuple_Check(item.get())) {
      type_error("'" + type_name(item.get()) + "' object cannot be converted to 'PyTuple'", param);
    }
    if (PyTuple_Size(item.get()) != 2) {
      type_error("expected tuple of length 2, but got tuple of length " + std::to_string(PyTuple_Size(item.get())),
                 param);
    }
    out.emplace_back(to_text(PyTuple_GetItem(item.get(), 0), param), second(PyTuple_GetItem(item.get(), 1), param));
  }
  return out;
}

PyObject* make_type(PyType_Spec& spec) {
  PyObject* t = PyType_FromSpec(&spec);
  if (t == nullptr) throw PyErrSet{};
  return t;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> to_text_pairs(PyObject* o, const char* param) {
  return pairs_of<std::string>(o, param, &to_text);
}

std::vector<std::pair<std::string, std::uint64_t>> to_text_u64_pairs(PyObject* o, const char* param) {
  return pairs_of<std::uint64_t>(o, param, &to_u64);
}

PyObject* durable_handle_type() {
  static PyObject* type = nullptr;
  if (type != nullptr) return type;
  static PyMethodDef methods[] = {
      fast_def("is_acknowledged", durable_is_ack,
               "is_acknowledged($self)\n--\n\nWhether the recipient has acknowledged the message (one status "
               "query)."),
      fast_def("body_sha256", durable_body,
               "body_sha256($self)\n--\n\nSHA-256 of the envelope body, 64 lowercase hex characters: the key the "
               "recipient's acknowledgement is matched by."),
      fast_def("await_ack", durable_await,
               "await_ack($self, timeout_ms)\n--\n\nPoll the status every 50 ms until the message is acknowledged "
               "(True) or `timeout_ms` has passed (False). The first query is made at once."),
      {nullptr, nullptr, 0, nullptr},
  };
  static PyGetSetDef getset[] = {
      {"queue_id", durable_queue_id, nullptr, "The entry's id in the durable outbound queue.", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&free_boxed<Durable>)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {Py_tp_doc, const_cast<char*>("One message in the durable outbound queue; reports and awaits its "
                                    "acknowledgement.")},
      {0, nullptr},
  };
  static PyType_Spec spec = {"orvim_edge.DurableHandle", static_cast<int>(sizeof(Boxed<Durable>)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  type = make_type(spec);
  return type;
}

PyObject* subscription_handle_type() {
  static PyObject* type = nullptr;
  if (type != nullptr) return type;
  static PyMethodDef methods[] = {
      fast_def("unsubscribe", sub_unsubscribe,
               "unsubscribe($self)\n--\n\nRemove the subscriber and wait until its drainer thread has delivered "
               "what was queued and ended. A second call does nothing."),
      fast_def("__enter__", sub_enter, "__enter__($self)\n--\n\nThe handle itself."),
      fast_def("__exit__", sub_exit,
               "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\nUnsubscribe; an exception of the block "
               "propagates."),
      {nullptr, nullptr, 0, nullptr},
  };
  static PyGetSetDef getset[] = {
      {"id", sub_id, nullptr, "The subscriber id.", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&free_boxed<Subscription, true>)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {Py_tp_doc, const_cast<char*>("Registration of an inline-text handler; unsubscribes, also as a context "
                                    "manager and when dropped.")},
      {0, nullptr},
  };
  static PyType_Spec spec = {"orvim_edge.SubscriptionHandle", static_cast<int>(sizeof(Boxed<Subscription>)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  type = make_type(spec);
  return type;
}

PyObject* new_durable_handle(std::string queue_id, std::string body_sha256_hex, SharedSpawner spawner,
                             std::shared_ptr<persist::queue::EdgeOutboundQueue> queue) {
  auto d = std::make_unique<Durable>();
  d->queue_id = std::move(queue_id);
  d->body_sha256 = std::move(body_sha256_hex);
  d->spawner = std::move(spawner);
  d->queue = std::move(queue);
  return new_boxed(durable_handle_type(), std::move(d));
}

PyObject* new_subscription_handle(std::weak_ptr<edge::Edge> edge, std::uint64_t id, std::thread drainer) {
  auto s = std::make_unique<Subscription>();
  s->edge = std::move(edge);
  s->id = id;
  s->drainer.emplace(std::move(drainer));
  // Not made: the subscriber is torn down here rather than left running.
  const auto give_up = [&] { without_gil([&] { s.reset(); }); };
  PyObject* type = nullptr;
  try {
    type = subscription_handle_type();
  } catch (const PyErrSet&) {
    give_up();
    throw;
  }
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  PyObject* self = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc))(tp, 0);
  if (self == nullptr) {
    give_up();
    throw PyErrSet{};
  }
  reinterpret_cast<Boxed<Subscription>*>(self)->payload = s.release();
  return self;
}

}  // namespace orvim::py::edge_mod
