// The module `orvim_persist`: its definition with one execution slot, the
// routine `register` that fills it, the exception classes, and the two small
// classes `ScoringFactorStream` and `ReconsiderDosGuard`.
//
// Attributes, in the order `register` adds them (each also appended to
// `__all__`): Engine, ScoringFactorStream, ReconsiderDosGuard, __version__,
// SUPPORTED_SCHEMA_VERSIONS, LensQueryError, PersistError, NotFound,
// Conflict, Transient, Permanent, EngineConfigMismatch, EngineClosed,
// EngineUsedAcrossFork, reset_engine.
//
// Classes and exception classes are created once per process and shared by
// every module object (executing the module again gives a new module with
// the same class objects). The module keeps no per-module state.
#include "python/orvim_persist/engine_methods.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/json.hpp"
#include "base/log.hpp"
#include "orvim-verify-core/reconsider_guard.hpp"

namespace orvim::py::persist_mod {
namespace {

// --- exception classes ----------------------------------------------------------

struct ExcCells {
  // Each cell is null until its class is first asked for, then holds one reference that is kept
  // from then on. That is why the class objects stay the same when the module is executed again;
  // register_module gives each module a reference of its own through borrowed_new.
  PyObject* persist_error = nullptr;
  PyObject* lens_query_error = nullptr;
  PyObject* not_found = nullptr;
  PyObject* conflict = nullptr;
  PyObject* transient = nullptr;
  PyObject* permanent = nullptr;
  PyObject* config_mismatch = nullptr;
  PyObject* closed = nullptr;
  PyObject* across_fork = nullptr;
} g_exc;

// Creates an exception class or throws; it never returns null. A failed creation leaves a Python
// error pending, so that error is fetched, which also clears it, turned into text and carried on
// in a C++ runtime_error.
PyObject* new_exception(const char* full_name, PyObject* base) {
  PyObject* cls = PyErr_NewException(full_name, base, nullptr);
  if (cls == nullptr) {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    std::string text;
    if (v != nullptr) {
      Ref s = Ref::steal(PyObject_Str(v));
      if (s) text = to_text(s.get(), "exception");
    }
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    throw std::runtime_error("Failed to initialize new exception type. " + text);
  }
  return cls;
}

PyObject* persist_error() {
  if (g_exc.persist_error == nullptr) g_exc.persist_error = new_exception("orvim_persist.PersistError", PyExc_Exception);
  return g_exc.persist_error;
}

// Fills a cell on first use. The cell is passed by reference and assigned only after new_exception
// has returned, so a failure leaves it null and the next request tries again. Asking for NotFound
// first creates PersistError on the way, since the base must exist before the subclass; callers
// need not follow an order.
PyObject* exc_cell(PyObject*& cell, const char* full_name, bool under_persist) {
  if (cell == nullptr) cell = new_exception(full_name, under_persist ? persist_error() : PyExc_Exception);
  return cell;
}

// The switch lists the classes this module defines itself. Another ExcClass, ValueError or
// RuntimeError for example, gives null, which means "not one of ours" and sets no Python error. A
// new class needs a cell, a case here and an add call in register_module.
PyObject* module_class(ExcClass c) {
  switch (c) {
    case ExcClass::PersistError: return persist_error();
    case ExcClass::NotFound: return exc_cell(g_exc.not_found, "orvim_persist.NotFound", true);
    case ExcClass::Conflict: return exc_cell(g_exc.conflict, "orvim_persist.Conflict", true);
    case ExcClass::Transient: return exc_cell(g_exc.transient, "orvim_persist.Transient", true);
    case ExcClass::Permanent: return exc_cell(g_exc.permanent, "orvim_persist.Permanent", true);
    case ExcClass::EngineConfigMismatch:
      return exc_cell(g_exc.config_mismatch, "orvim_persist.EngineConfigMismatch", true);
    case ExcClass::EngineClosed: return exc_cell(g_exc.closed, "orvim_persist.EngineClosed", true);
    case ExcClass::EngineUsedAcrossFork:
      return exc_cell(g_exc.across_fork, "orvim_persist.EngineUsedAcrossFork", true);
    // The one class here besides PersistError itself that derives directly from Exception, so an
    // "except PersistError" does not catch it.
    case ExcClass::LensQueryError: return exc_cell(g_exc.lens_query_error, "orvim_persist.LensQueryError", false);
    default: return nullptr;
  }
}

// The form handed to set_module_class_lookup in module_exec. No exception leaves it; a class that
// cannot be created looks to the caller the same as one the module does not define.
PyObject* module_class_noexcept(ExcClass c) {
  try {
    return module_class(c);
  } catch (...) {
    return nullptr;
  }
}

// --- ScoringFactorStream ---------------------------------------------------------

// Replays rows computed eagerly by one blocking call; each `__anext__`
// returns an already-resolved asyncio future.
struct StreamObject {
  // PyObject_HEAD must stay first, because the functions below cast between PyObject and
  // StreamObject. The members are pointers and a plain number because tp_alloc returns zeroed raw
  // memory and runs no C++ constructor.
  PyObject_HEAD
  std::vector<std::string>* rows;
  std::string* summary;
  // Index of the next row to hand out; it only grows, up to rows->size(). Both iteration protocols
  // share it, so a row read by next() is not seen again by async for.
  std::size_t next;
};

PyObject* g_stream_type = nullptr;

// The type is read before the free, since self is gone after it. The last DECREF balances the
// reference that an instance takes on its heap type when it is allocated; without it the type's
// count would grow with every stream.
void stream_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<StreamObject*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  delete o->rows;
  delete o->summary;
  reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free))(self);
  Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

// The number of rows the stream started with, not the number left: take_row empties a string but
// keeps its place in the vector. After reading 2 of 5 rows, len() is still 5.
Py_ssize_t stream_len(PyObject* self) {
  return static_cast<Py_ssize_t>(reinterpret_cast<StreamObject*>(self)->rows->size());
}

// take_row: the next text, moved out so that its memory goes as soon as the
// host has it (a slow consumer holds only the texts it has not read yet).
std::string take_row(StreamObject* o) {
  std::string row = std::move((*o->rows)[o->next]);
  std::string().swap((*o->rows)[o->next]);
  ++o->next;
  return row;
}

// The stream is its own iterator for both iter() and aiter(), so a second loop goes on where the
// first one stopped and does not start again.
PyObject* stream_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

PyObject* stream_next(PyObject* self) {
  return guard_call([&]() -> PyObject* {
    auto* o = reinterpret_cast<StreamObject*>(self);
    if (o->next >= o->rows->size()) return nullptr;  // exhaustion: no error set
    return new_text(take_row(o)).release();
  });
}

// The end is signalled by raising StopAsyncIteration directly, not through a future. Before that
// the caller gets a future that already holds its row, so awaiting it does not have to wait for
// other work.
PyObject* stream_anext(PyObject* self) {
  return guard_call([&]() -> PyObject* {
    auto* o = reinterpret_cast<StreamObject*>(self);
    if (o->next >= o->rows->size()) {
      PyErr_SetNone(PyExc_StopAsyncIteration);
      return nullptr;
    }
    Ref asyncio = Ref::steal(check(PyImport_ImportModule("asyncio")));
    // The loop and the future are made before take_row, so a failure there, such as no event loop
    // in this thread, leaves the row in the stream for a later call.
    Ref loop = Ref::steal(check(PyObject_CallMethod(asyncio.get(), "get_event_loop", nullptr)));
    Ref fut = Ref::steal(check(PyObject_CallMethod(loop.get(), "create_future", nullptr)));
    Ref row = new_text(take_row(o));
    Ref r = Ref::steal(check(PyObject_CallMethod(fut.get(), "set_result", "O", row.get())));
    return fut.release();
  });
}


// Returns a copy of the text and leaves the cursor alone, so it may be called before, during and
// after the iteration, and more than once.
PyObject* stream_summary(PyObject* self, PyObject*) {
  return guard_call([&] { return new_text(*reinterpret_cast<StreamObject*>(self)->summary).release(); });
}

PyMethodDef kStreamMethods[] = {
    {"summary", stream_summary, METH_NOARGS, "summary($self)\n--\n\nThe stream's summary as JSON text."},
    {nullptr, nullptr, 0, nullptr},
};

// Only a placeholder: a type made from a spec whose name has no module
// warns (DeprecationWarning, an import error under `-W error`) unless its
// dictionary already holds `__module__`. stream_type replaces it at once.
PyObject* stream_module_placeholder(PyObject*, void*) { return PyUnicode_FromString("builtins"); }

// A getset entry with this name puts __module__ into the type's dictionary while PyType_FromSpec
// builds it, which is early enough to prevent the warning; an ordinary attribute could only be set
// afterwards.
PyGetSetDef kStreamGetSet[] = {
    {"__module__", stream_module_placeholder, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* stream_type() {
  if (g_stream_type != nullptr) return g_stream_type;
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
      {Py_tp_methods, kStreamMethods},
      {Py_tp_getset, kStreamGetSet},
      // `async for` reaches the protocol through these slots only: methods
      // named __aiter__/__anext__ in the method table would be visible as
      // attributes yet leave the slots empty.
      {Py_am_aiter, reinterpret_cast<void*>(stream_iter)},
      {Py_am_anext, reinterpret_cast<void*>(stream_anext)},
      {Py_tp_iter, reinterpret_cast<void*>(stream_iter)},
      {Py_tp_iternext, reinterpret_cast<void*>(stream_next)},
      {Py_sq_length, reinterpret_cast<void*>(stream_len)},
      {Py_tp_doc,
       const_cast<char*>("An asynchronous iterator over a completed scoring-factor stream: the aggregates were "
                         "computed eagerly and are replayed; each __anext__ returns an already-resolved asyncio "
                         "future holding the next aggregate as JSON text; StopAsyncIteration when drained.")},
      {0, nullptr},
  };
  // No module in the name: the type's full name is plain ScoringFactorStream.
  // Its `__module__` is "builtins", as for a builtin type of a plain name, so
  // that help() and pydoc, which read it from every class, work.
  static PyType_Spec spec = {"ScoringFactorStream", static_cast<int>(sizeof(StreamObject)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  PyObject* tp = PyType_FromSpec(&spec);
  if (tp == nullptr) return nullptr;
  PyObject* module = PyUnicode_FromString("builtins");
  // This overwrites the placeholder descriptor with a plain string. PyObject_SetAttrString takes
  // no ownership, hence the DECREF of module after it. A failure of either step drops the new type
  // and leaves g_stream_type null, so a later call starts over.
  const int set = module == nullptr ? -1 : PyObject_SetAttrString(tp, "__module__", module);
  Py_XDECREF(module);
  if (set != 0) {
    Py_DECREF(tp);
    return nullptr;
  }
  g_stream_type = tp;
  return g_stream_type;
}

}  // namespace

// Python code cannot call the type (DISALLOW_INSTANTIATION), so streams are made here through
// tp_alloc. Returns a new reference, or null with a Python error set when the type or the object
// cannot be made. The rows and the summary are taken by value and moved in, so a caller that moves
// them too causes no copy of the texts.
PyObject* new_scoring_factor_stream(std::vector<std::string> rows, std::string summary) {
  PyObject* tp = stream_type();
  if (tp == nullptr) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(tp), Py_tp_alloc));
  PyObject* o = alloc(reinterpret_cast<PyTypeObject*>(tp), 0);
  if (o == nullptr) return nullptr;
  auto* so = reinterpret_cast<StreamObject*>(o);
  so->rows = new std::vector<std::string>(std::move(rows));
  so->summary = new std::string(std::move(summary));
  so->next = 0;
  return o;
}

namespace {

// --- ReconsiderDosGuard -------------------------------------------------------------

struct GuardObject {
  // The three pointers are heap objects owned by this instance, for the same reason as in
  // StreamObject: tp_alloc constructs nothing. mu protects the other two, and with_guard is the
  // path by which the methods reach them.
  PyObject_HEAD
  std::mutex* mu;
  bool* poisoned;
  verify::ReconsiderDosGuard* guard;
};

PyObject* g_guard_type = nullptr;

// Takes no arguments: binding against an empty parameter list comes first, so a wrong call is
// refused before an object exists. When tp_alloc fails it has already set the Python error, and
// the null is passed on unchanged.
PyObject* guard_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_call([&]() -> PyObject* {
    bind_tuple("ReconsiderDosGuard.__new__()", std::span<const Param>(), args, kwargs);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* o = alloc(type, 0);
    if (o == nullptr) return nullptr;
    auto* g = reinterpret_cast<GuardObject*>(o);
    g->mu = new std::mutex();
    g->poisoned = new bool(false);
    g->guard = new verify::ReconsiderDosGuard();
    return o;
  });
}

void guard_dealloc(PyObject* self) {
  auto* g = reinterpret_cast<GuardObject*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  delete g->guard;
  delete g->poisoned;
  delete g->mu;
  reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free))(self);
  Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

// with_guard: runs `fn` on the inner guard under the instance's mutex; a
// fault inside poisons the instance for good.
template <class F>
auto with_guard(GuardObject* g, F&& fn) {
  // The lock is held over the poison test, fn and the setting of the flag, so a thread that waited
  // for it sees the flag a failed call has set. The mutex is not recursive, so fn must not call
  // with_guard on the same instance.
  std::lock_guard l(*g->mu);
  if (*g->poisoned) throw_py({ExcClass::RuntimeError, "ReconsiderDosGuard mutex poisoned"});
  try {
    return fn(*g->guard);
  } catch (...) {
    *g->poisoned = true;
    throw;
  }
}

// Builds an object with a single key, the name of the rejection, whose value holds the fields of
// that kind. For an EventRateLimited with event_id "e1", active 5 and limit 5, the inner object is
// {"event_id":"e1","active":5,"limit":5}. A kind that matches none of the branches would give an
// empty inner object, so a new kind needs a branch here.
json::Value rejection_json(const verify::FilingRejection& r) {
  json::Value fields = json::Value::object();
  if (auto* e = std::get_if<verify::EventRateLimited>(&r)) {
    fields.set("event_id", json::Value::string(e->event_id));
    fields.set("active", json::Value::from_u64(e->active));
    fields.set("limit", json::Value::from_u64(e->limit));
  } else if (auto* b = std::get_if<verify::ActorBudgetExhausted>(&r)) {
    fields.set("requester_id", json::Value::string(b->requester_id));
    fields.set("used", json::Value::from_u64(b->used));
    fields.set("budget", json::Value::from_u64(b->budget));
    fields.set("window_ms", json::Value::from_u64(b->window_ms));
  } else if (auto* h = std::get_if<verify::HarassmentClusterDetected>(&r)) {
    fields.set("requester_id", json::Value::string(h->requester_id));
    fields.set("target_id", json::Value::string(h->target_id));
    fields.set("cluster_score", json::Value::from_double(h->cluster_score));
    fields.set("threshold", json::Value::from_double(h->threshold));
  }
  json::Value outer = json::Value::object();
  outer.set(std::string(verify::filing_rejection_name(r)), std::move(fields));
  return outer;
}

// The position of an entry is the index used on a in guard_admit, so event_id is a[0] and now_ms
// is a[3]; reordering the list without changing the function would mix up the arguments.
// kOutcomeParams relates to guard_record in the same way.
constexpr Param kAdmitParams[] = {{"event_id", true}, {"requester_id", true}, {"target_id", true}, {"now_ms", true}};
constexpr Param kOutcomeParams[] = {{"event_id", true}, {"requester_id", true}, {"outcome", true}};

PyObject* guard_admit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("ReconsiderDosGuard.admit_filing()", kAdmitParams, args, nargs, kw);
    // The conversions are done before the lock is taken. An exception inside with_guard poisons
    // the instance, so a bad argument must be refused out here, where it costs only this one call.
    const std::string ev = to_text(a[0], "event_id");
    const std::string req = to_text(a[1], "requester_id");
    const std::string tgt = to_text(a[2], "target_id");
    const std::uint64_t now = to_u64(a[3], "now_ms");
    auto* g = reinterpret_cast<GuardObject*>(self);
    const std::string text = with_guard(g, [&](verify::ReconsiderDosGuard& guard) {
      auto r = guard.admit_filing(ev, req, tgt, now);
      json::Value out = json::Value::object();
      // monostate means admitted, and then no "rejection" key is written. The JSON text is built
      // inside the lambda too, so an exception while building it also poisons the instance.
      if (std::holds_alternative<std::monostate>(r)) {
        out.set("admitted", json::Value::boolean(true));
      } else {
        out.set("admitted", json::Value::boolean(false));
        out.set("rejection", rejection_json(std::get<verify::FilingRejection>(r)));
      }
      return json::to_compact_string(out);
    });
    return new_text(text).release();
  });
}

PyObject* guard_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("ReconsiderDosGuard.record_outcome()", kOutcomeParams, args, nargs, kw);
    const std::string ev = to_text(a[0], "event_id");
    const std::string req = to_text(a[1], "requester_id");
    const std::string word = to_text(a[2], "outcome");
    verify::FilingOutcome outcome{};
    // The match is exact and case-sensitive. 'withdrawn' is recorded as Rejected, so the inner
    // guard cannot tell it from 'rejected'. Another word throws before with_guard, so it closes no
    // filing and does not poison the instance.
    if (word == "successful") {
      outcome = verify::FilingOutcome::Successful;
    } else if (word == "rejected" || word == "withdrawn") {
      outcome = verify::FilingOutcome::Rejected;
    } else {
      throw_py({ExcClass::ValueError,
                "outcome must be 'successful', 'rejected', or 'withdrawn', got " + debug_quoted(word)});
    }
    with_guard(reinterpret_cast<GuardObject*>(self),
               [&](verify::ReconsiderDosGuard& guard) { guard.record_outcome(ev, req, outcome); });
    return none().release();
  });
}

PyObject* guard_repr(PyObject*) { return PyUnicode_FromString("ReconsiderDosGuard()"); }

// The flags must fit the C signature: METH_FASTCALL | METH_KEYWORDS passes an argument array, a
// count and a tuple of keyword names. The cast through void (*)() keeps compilers from warning
// about the different function type, so a wrong signature would not be noticed at build time.
PyMethodDef kGuardMethods[] = {
    {"admit_filing", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guard_admit)),
     METH_FASTCALL | METH_KEYWORDS,
     "admit_filing($self, event_id, requester_id, target_id, now_ms)\n--\n\nAdmit or refuse a reconsideration "
     "filing; returns JSON {\"admitted\": ..., \"rejection\": {...}}."},
    {"record_outcome", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guard_record)),
     METH_FASTCALL | METH_KEYWORDS,
     "record_outcome($self, event_id, requester_id, outcome)\n--\n\nClose a filing: outcome is 'successful', "
     "'rejected' or 'withdrawn'."},
    {nullptr, nullptr, 0, nullptr},
};

// Unlike the stream type, this one can be called from Python, through guard_new, but without
// Py_TPFLAGS_BASETYPE it cannot be subclassed. The dotted name already supplies __module__, so no
// placeholder is needed. On failure the global stays null and the Python error is left for add to
// pass on.
PyObject* guard_type() {
  if (g_guard_type != nullptr) return g_guard_type;
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(guard_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(guard_dealloc)},
      {Py_tp_methods, kGuardMethods},
      {Py_tp_repr, reinterpret_cast<void*>(guard_repr)},
      {Py_tp_doc,
       const_cast<char*>("ReconsiderDosGuard()\n--\n\nA stateful guard holding per-event rate-limit counters, "
                         "per-actor rolling-window budget timestamps and per-(requester, target) harassment "
                         "cluster scores; one instance per defence domain. Calls from several threads are "
                         "serialised by an inner lock.")},
      {0, nullptr},
  };
  static PyType_Spec spec = {"orvim_persist.ReconsiderDosGuard", static_cast<int>(sizeof(GuardObject)), 0,
                             Py_TPFLAGS_DEFAULT, slots};
  g_guard_type = PyType_FromSpec(&spec);
  return g_guard_type;
}

// Has static storage because the function object made in register_module keeps a pointer to this
// definition and does not copy it.
PyMethodDef kResetDef = {"reset_engine", reset_engine_entry, METH_NOARGS,
                         "reset_engine()\n--\n\nClose and forget the process's engine, if any; the next Engine(...) "
                         "builds a fresh one."};
// --- register --------------------------------------------------------------------------

void add(PyObject* module, PyObject* all, const char* name, PyObject* value /* new ref */) {
  if (value == nullptr) throw PyErrSet{};
  // PyModule_AddObject takes over the reference only when it succeeds. On failure the reference
  // still belongs to this function and has to be dropped here.
  if (PyModule_AddObject(module, name, value) != 0) {
    Py_DECREF(value);
    throw PyErrSet{};
  }
  Ref n = new_text(name);
  if (PyList_Append(all, n.get()) != 0) throw std::runtime_error("could not append __name__ to __all__");
}

// add consumes a reference, while the cached types and classes must keep theirs; this makes the
// extra one. Without it, dropping a module could free a class that a global still points to. Null
// passes through for add to deal with.
PyObject* borrowed_new(PyObject* o) {
  Py_XINCREF(o);
  return o;
}

void register_module(PyObject* m) {
  Ref all = Ref::steal(check(PyList_New(0)));
  // The list is attached while still empty and then filled by add through the same object, so it
  // grows in the order of the calls below. The INCREF waits for success, since on failure nothing
  // has been stolen and the Ref alone must release the list.
  if (PyModule_AddObject(m, "__all__", all.get()) != 0) throw PyErrSet{};
  Py_INCREF(all.get());  // AddObject stole one reference
  add(m, all.get(), "Engine", borrowed_new(engine_type()));
  add(m, all.get(), "ScoringFactorStream", borrowed_new(stream_type()));
  add(m, all.get(), "ReconsiderDosGuard", borrowed_new(guard_type()));
  add(m, all.get(), "__version__", PyUnicode_FromString("10.1.2"));
  {
    Ref versions = Ref::steal(check(PyList_New(0)));
    for (const char* v : {"2.7.0", "2.7.9", "2.7.legacy", "3.0.0"}) {
      Ref s = new_text(v);
      if (PyList_Append(versions.get(), s.get()) != 0) throw PyErrSet{};
    }
    add(m, all.get(), "SUPPORTED_SCHEMA_VERSIONS", versions.release());
  }
  add(m, all.get(), "LensQueryError", borrowed_new(module_class(ExcClass::LensQueryError)));
  add(m, all.get(), "PersistError", borrowed_new(module_class(ExcClass::PersistError)));
  add(m, all.get(), "NotFound", borrowed_new(module_class(ExcClass::NotFound)));
  add(m, all.get(), "Conflict", borrowed_new(module_class(ExcClass::Conflict)));
  add(m, all.get(), "Transient", borrowed_new(module_class(ExcClass::Transient)));
  add(m, all.get(), "Permanent", borrowed_new(module_class(ExcClass::Permanent)));
  add(m, all.get(), "EngineConfigMismatch", borrowed_new(module_class(ExcClass::EngineConfigMismatch)));
  add(m, all.get(), "EngineClosed", borrowed_new(module_class(ExcClass::EngineClosed)));
  add(m, all.get(), "EngineUsedAcrossFork", borrowed_new(module_class(ExcClass::EngineUsedAcrossFork)));
  // Bound to the module and naming it, as a module's own functions are, so
  // that inspect and documentation tools find it in orvim_persist.
  Ref module_name = Ref::steal(check(PyModule_GetNameObject(m)));
  add(m, all.get(), "reset_engine", PyCFunction_NewEx(&kResetDef, m, module_name.get()));
}

std::string g_log_setting_error;  // written once, at import

// The engine's warnings (a database other users may read, a key on storage
// that does not survive a restart, the disk filling up, ...) and the details
// behind a refusal (the exception carries only its kind code) must reach
// whoever runs it, so importing the module sends the module's events of
// WARN and above to standard error, one line each. ORVIM_PERSIST_LOG=off
// silences them; error|warn|info|debug|trace sets the level; unset or empty
// keeps WARN. A sink for every component set up earlier (orvim_edge's
// ORVIM_EDGE_LOG) is kept; the edge module's own default goes on beside this
// one.
//
// Any other value is a mistake the user must hear about. The import does not
// fail for it: tools that only load the module (stub checks, help(), a
// program that re-exports it) would break for a setting they never use, and
// an import error would hide which variable is wrong. It keeps WARN, so no
// warning is lost, and every Engine(...) refuses with the variable's name.
void install_default_log_sink() {
  const char* raw = std::getenv("ORVIM_PERSIST_LOG");
  const std::string_view v(raw == nullptr ? "" : raw);
  if (v == "off") return;
  log::Level level = log::Level::Warn;
  if (!v.empty()) {
    // With "debug" the parsed level replaces Warn. With a word that does not parse, level stays
    // Warn and the sink is still added below, while the message waits in g_log_setting_error.
    if (auto l = log_level_from_text(v)) {
      level = *l;
    } else {
      g_log_setting_error = "ORVIM_PERSIST_LOG: unknown level " + debug_quoted(std::string(v)) +
                            " (expected off, error, warn, info, debug or trace; read when orvim_persist was imported)";
    }
  }
  add_stderr_log_default(level, kLogTarget);
}

}  // namespace

const std::string& log_setting_error() { return g_log_setting_error; }

namespace {

int module_exec(PyObject* m) {
  // The lookup is installed before the steps that can fail, so that it is in place for errors
  // raised while the module is still being set up.
  set_module_class_lookup(module_class_noexcept);
  // guard_call deals in objects while an exec slot deals in int. None stands for success here and
  // is released again; null becomes -1, with the Python error left set for the import to raise.
  PyObject* r = guard_call([&]() -> PyObject* {
    if (m == nullptr) {
      if (PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      return nullptr;
    }
    if (!PyModule_Check(m)) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyModule'", type_name(m).c_str());
      return nullptr;
    }
    install_exit_hook();
    install_default_log_sink();
    register_module(m);
    return none().release();
  });
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return 0;
}

// With an exec slot the import has two phases: PyInit_orvim_persist only returns the definition,
// then the import machinery creates the module object and calls module_exec on it.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "orvim_persist",
    "The standalone entry point of the persistence engine's Python module. Initialisation only delegates to "
    "register, so a combined distribution that re-exports the module shows the identical surface from one source.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

// The order in which Engine's members appear in the class (what
// `vars(Engine)` and the generated documentation show): the methods with
// arguments, those without, then the static ones. A member not listed
// (a diagnostic) goes last.
constexpr std::string_view kEngineMemberOrder[] = {
    "close", "set_trust_threshold", "set_storage_budget_bytes", "register_consumer", "substrate_owner",
    "deregister_consumer", "subscribe", "unsubscribe", "publish_change", "sign", "canonicalize_envelope",
    "validate_envelope_canonical_form", "local_sign", "local_identity_aggregate", "local_pqc_sign",
    "debug_canonicalize", "register_public_key", "receive_and_persist", "put_public_key",
    "register_federation_key", "register_self_federation_key", "lookup_public_key", "root_binding",
    "provenance_chain", "lookup_keys_for_identity", "put_attestation", "attestation_upsert_local",
    "attestation_insert_local", "attestation_upsert_local_many", "attestation_insert_local_many",
    "attestation_promote", "emit_attestation", "emit_attestation_self", "grant_delegation", "owner_bind",
    "add_moderator", "revoke_delegation", "remove_moderator", "file_moderation", "list_attestations_by",
    "put_revocation", "deregister_federation_key", "revocations_for", "put_organization", "put_org_membership",
    "put_partner_record", "list_organizations_for", "list_org_memberships_for", "list_partner_records_for",
    "list_organizations_since", "list_org_memberships_since", "list_partner_records_since",
    "list_signed_partner_records_since", "attach_key_pqc_signature", "attach_attestation_pqc_signature",
    "attach_revocation_pqc_signature", "add_peer_record_json", "remove_peer_record", "update_peer_alias",
    "update_peer_trust", "update_peer_notes", "update_peer_policy", "peer_metadata_for_json",
    "blackhole_upsert", "blackhole_remove", "blackhole_record_hit", "blackhole_prune_expired_iso",
    "put_blob_json", "store_blob_local_json", "put_blob_chunks_json", "put_blob_chunk", "seal_stream",
    "put_stream_sth", "latest_stream_sth", "stream_inclusion_proof", "stream_consistency_proof",
    "put_delivery_receipt", "list_delivery_receipts_for", "put_identity_occurrence_json",
    "list_identity_occurrences_for_json", "lookup_identity_for_occurrence_json", "put_family_json",
    "lookup_family_json", "list_families_for_member_json", "lookup_community_json",
    "list_communities_for_member_json", "list_families_for_member_active_json",
    "list_communities_for_member_active_json", "list_family_membership_revocations_for_json",
    "list_community_membership_revocations_for_json", "is_named_moderator_json", "is_owner_bound_json",
    "duty_holders_for_community_json", "duty_holders_for_content_json", "get_blob_json",
    "serve_blob_to_peer_json", "get_blob_range", "put_scope_blob", "get_scope_blob", "has_blob_json",
    "list_holders_json", "list_local_holders_json", "list_held_by_json", "evict_actor_json", "put_blob_signing",
    "federation_grant_trust", "federation_revoke_trust", "federation_lookup_trust",
    "federation_list_trusted_keys", "dizadozed_put_goal_json", "dizadozed_get_goal_json",
    "dizadozed_list_goals_json", "dizadozed_retire_goal_json", "run_pqc_sweep", "delete_traces_for_agent",
    "delete_traces_for_agent_id_hash", "fetch_trace_events_page", "put_fountain_content",
    "evict_fountain_content_to_tier", "evict_fountain_content_hard_delete", "list_held_fountain_content",
    "get_fountain_content", "put_aggregated_tier", "get_aggregation", "list_aggregations_at_level",
    "descend_aggregated_sources", "evict_aggregated_tier", "verify_hybrid", "verify_trace",
    "verify_hybrid_via_directory", "canonicalize_envelope_for_signing", "body_sha256",
    "verify_signed_key_record", "verify_signed_attestation", "verify_signed_revocation", "enqueue_outbound",
    "claim_pending_outbound", "mark_transport_delivered", "mark_transport_failed", "mark_replay_resolved",
    "match_ack_to_outbound", "mark_ack_received", "outbound_status", "list_outbound", "cancel_outbound",
    "replay_abandoned", "put_detection_event", "put_edge_detection_event", "get_detection_events",
    "get_edge_detection_events", "put_calibration_bundle", "get_calibration_bundle_by_version",
    "list_trace_summaries", "get_trace_summary", "get_trace_detail", "list_tasks", "list_llm_calls",
    "aggregate_llm_costs", "get_repository_statistics", "corpus_shape", "aggregate_scrub_stats",
    "list_federation_keys", "list_attestations", "list_attestations_for", "list_revocations",
    "cross_agent_divergence", "temporal_drift", "hash_chain_gaps", "conscience_override_rates",
    "aggregate_scoring_factors", "aggregate_scoring_factors_batch", "aggregate_scoring_factors_stream",
    "count_traces", "count_overrides", "count_identity_changes", "aggregate_audit_chain",
    "federation_directory_query", "delegates_to_graph", "active_community_members_json",
    "active_family_members_json", "cohort_active_members_json", "cohort_active_member_keys_json",
    "cohort_lookup_group_json", "cohort_groups_of_json", "cohort_add_member", "cohort_revoke_member",
    "cohort_swap_member", "cohort_supersede_group", "cohort_group_history", "cohort_group_at",
    "cohort_build_membership_change_envelope", "cohort_verify_membership_quorum",
    "cohort_supersede_group_with_quorum", "moderators_of_json", "owner_bindings_of_json",
    "owner_binding_chain_json", "reachable_under_scope", "reachable_under_scope_with_reasons",
    "delegations_to_json", "add_community_member", "maintenance_archive_expired",
    "maintenance_prune_audit_chain", "set_retention", "get_retention", "run_retention",
    "wrap_dek_for_recipient_b64", "unwrap_dek_b64", "wrap_dek_for_recipient_v2_b64", "unwrap_dek_v2_b64",
    "initiate_hybrid_kex_b64", "respond_hybrid_kex_b64", "initiate_classical_kex_b64",
    "respond_classical_kex_b64", "locale_leaf_hash_hex", "verify_locale_inclusion_json",
    "locale_merkle_root_hex", "verify_skill_import_manifest_b64", "sweep_evictions_once", "cache_usage_bytes",
    "cache_budget_bytes", "disk_pressure_state", "engine_handle", "list_consumers", "list_subscriptions",
    "keyring_path", "keyring_storage_kind", "public_key_b64", "local_public_key_b64", "local_key_id",
    "local_pqc_public_key_b64", "local_pqc_key_id", "blackhole_list_json", "sweep_ack_timeouts",
    "sweep_ttl_expired", "sweep_expired_claims", "get_current_calibration_bundle", "maintenance_vacuum",
    "maintain", "list_retention", "federation_directory_capsule", "outbound_queue_capsule",
    "keyring_signer_capsule", "runtime_handle_capsule", "executor_capsule", "blob_storage_capsule",
    "local_signer_capsule", "trust_scoring_capsule", "verify_coord_constants_json",
    "verify_coord_check_observed_region", "verify_coord_compare_for_merge",
};

// Position of a name in the list, or the list's length if it is absent: "close" gives 0, "sign"
// gives 9. An unlisted name therefore ranks behind each listed one and level with other unlisted
// ones. name must not be null, as a string_view is built from it.
std::size_t member_rank(const char* name) {
  const std::string_view n(name);
  for (std::size_t i = 0; i < std::size(kEngineMemberOrder); ++i)
    if (kEngineMemberOrder[i] == n) return i;
  return std::size(kEngineMemberOrder);
}

}  // namespace

// The order of the add_ calls matters only between members that kEngineMemberOrder does not list.
// The returned vector must stay alive and unchanged while a type made from it exists, because
// CPython's method descriptors keep pointers to the PyMethodDef entries.
std::vector<PyMethodDef> engine_method_table() {
  std::vector<PyMethodDef> t;
  add_lifecycle_methods(t);
  add_registry_methods(t);
  add_signing_methods(t);
  add_canonical_methods(t);
  add_verify_methods(t);
  add_directory_methods(t);
  add_pqc_methods(t);
  add_attestation_methods(t);
  add_delegation_methods(t);
  add_walk_methods(t);
  add_key_methods(t);
  add_coord_methods(t);
  add_blob_methods(t);
  add_stream_methods(t);
  add_trace_methods(t);
  add_diagnostic_methods(t);
  add_queue_methods(t);
  add_maintenance_methods(t);
  add_org_registry_methods(t);
  add_group_methods(t);
  add_analytics_methods(t);
  add_query_methods(t);
  add_capsule_methods(t);
  // stable_sort keeps members of equal rank, such as the unlisted ones, in the order in which they
  // were added; a plain sort would be free to shuffle them.
  std::stable_sort(t.begin(), t.end(),
                   [](const PyMethodDef& a, const PyMethodDef& b) { return member_rank(a.ml_name) < member_rank(b.ml_name); });
  // The null entry ends the table for CPython. It has to be added after the sort: member_rank
  // would otherwise build a string_view from its null name.
  t.push_back({nullptr, nullptr, 0, nullptr});
  return t;
}

}  // namespace orvim::py::persist_mod

// The import system looks this symbol up by name, PyInit_ plus the module's name, so it needs C
// linkage and must stay visible even when a build hides symbols by default.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_orvim_persist() {
  return PyModuleDef_Init(&orvim::py::persist_mod::kModuleDef);
}
