// `StoreAndForward`: the edge core's bounded in-memory holding queue of
// envelope bytes for unreachable destinations, one per Python object. The
// work under its lock is short, so the methods keep the interpreter.
#include "edge/core/store_and_forward.hpp"

#include <memory>

#include "python/orvim_edge/edge_module.hpp"

namespace orvim::py::edge_mod {
namespace {

// Exposes the core's envelope queue to Python as a type whose instances each box one
// `edge::StoreAndForward`. Each method binds its arguments against a parameter table, converts
// them in signature order, calls the boxed store and turns the result into a new Python reference.
// That work runs inside `guard_call`, so a conversion error or a refusal by the store leaves it as
// a throw. `store_and_forward_type` ties these functions into the type object.
edge::StoreAndForward& store_of(PyObject* self) { return payload_of<edge::StoreAndForward>(self); }

constexpr Param kNewParams[] = {
    {"max_queued_per_destination", false}, {"max_total_bytes", false}, {"ttl_seconds", false}};

PyObject* saf_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_tuple("StoreAndForward()", kNewParams, args, kwargs);
    std::optional<std::uint32_t> per_dest;
    std::optional<std::uint64_t> total, ttl;
    // An omitted argument leaves its optional empty, which the core can tell from an explicit 0:
    // `StoreAndForward(ttl_seconds=60)` passes nullopt, nullopt, 60.
    if (a.present(0)) per_dest = to_u32(a[0], "max_queued_per_destination");
    if (a.present(1)) total = to_u64(a[1], "max_total_bytes");
    if (a.present(2)) ttl = to_u64(a[2], "ttl_seconds");
    return new_boxed(reinterpret_cast<PyObject*>(type),
                     std::make_unique<edge::StoreAndForward>(per_dest, total, ttl));
  });
}

constexpr Param kQueueParams[] = {{"dest", true}, {"envelope_bytes", true}};
PyObject* saf_queue(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("StoreAndForward.queue()", kQueueParams, args, nargs, kw);
    const std::string dest = to_text(a[0], "dest");
    // A named local, because the span passed to `queue` only points into this string, which must
    // outlive the call.
    const std::string bytes = to_bytes(a[1], "envelope_bytes");
    auto r = store_of(self).queue(dest, span_of(bytes));
    if (!r) throw_py({ExcClass::ValueError, r.error().display()});
    return none().release();
  });
}

constexpr Param kDrainParams[] = {{"dest", true}, {"limit", true}};
PyObject* saf_drain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("StoreAndForward.drain()", kDrainParams, args, nargs, kw);
    const std::string dest = to_text(a[0], "dest");
    const std::uint32_t limit = to_u32(a[1], "limit");
    auto drained = store_of(self).drain(dest, limit);
    // `list` owns the new list until `release()`, so a throw in the loop also drops the entries
    // appended so far.
    Ref list = Ref::steal(check(PyList_New(0)));
    for (const auto& e : drained) {
      Ref b = new_bytes(std::span<const std::uint8_t>(e.envelope_bytes));
      // `PyList_Append` takes its own reference, so `b` can drop its one at the end of each turn.
      // On failure Python's error is already set, hence `PyErrSet` carries no text.
      if (PyList_Append(list.get(), b.get()) != 0) throw PyErrSet{};
    }
    return list.release();
  });
}

constexpr Param kCountParams[] = {{"dest", true}};
PyObject* saf_pending(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("StoreAndForward.pending_count()", kCountParams, args, nargs, kw);
    return new_int(store_of(self).pending_count(to_text(a[0], "dest"))).release();
  });
}

}  // namespace

PyObject* store_and_forward_type() {
  // Built on the first call and kept for the process; callers borrow this one reference. A failed
  // build leaves null here, so the next call tries again.
  static PyObject* type = nullptr;
  if (type != nullptr) return type;
  // Static because the type's method descriptors keep pointing at these entries after creation.
  static PyMethodDef methods[] = {
      fast_def("queue", saf_queue,
               "queue($self, dest, envelope_bytes)\n--\n\nQueue a copy of the envelope bytes for `dest`, evicting "
               "the oldest envelopes over the limits."),
      fast_def("drain", saf_drain,
               "drain($self, dest, limit)\n--\n\nRemove and return up to `limit` envelopes of `dest`, oldest "
               "first."),
      fast_def("pending_count", saf_pending,
               "pending_count($self, dest)\n--\n\nNumber of envelopes held for `dest` (expired ones count until "
               "the next queue or drain)."),
      {nullptr, nullptr, 0, nullptr},
  };
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(saf_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&free_boxed<edge::StoreAndForward>)},
      {Py_tp_methods, methods},
      {Py_tp_doc,
       const_cast<char*>("StoreAndForward(max_queued_per_destination=None, max_total_bytes=None, ttl_seconds=None)"
                         "\n--\n\nA byte-bounded in-memory queue of envelopes for unreachable destinations.")},
      {0, nullptr},
  };
  // Without `Py_TPFLAGS_BASETYPE` Python code cannot subclass the type, so `self` has exactly the
  // `Boxed` layout sized here.
  static PyType_Spec spec = {"orvim_edge.StoreAndForward", static_cast<int>(sizeof(Boxed<edge::StoreAndForward>)), 0,
                             Py_TPFLAGS_DEFAULT, slots};
  type = PyType_FromSpec(&spec);
  return type;
}

}  // namespace orvim::py::edge_mod
