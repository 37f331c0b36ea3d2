// The `Engine` class: construction and the process singleton, the method
// frame, and the method table.
//
// Frame of a method with arguments (each `call` below follows it):
//   1. bind the arguments to the text signature (TypeError forms of the host);
//   2. convert each argument in signature order (the note names it);
//   3. closed and fork checks (`check_open`);
//   4. decode argument contents (ValueError with the method's label);
//   5. run the operation; storage-bound ones with the interpreter released;
//   6. map errors; convert the result.
// Guarded methods turn an internal fault into LensQueryError
// "internal_panic: {text}" after an ERROR event; unguarded ones leave it to
// the entry guard's panic exception.
#include "python/orvim_persist/engine_methods.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "orvim-crypto/canonical_json.hpp"
#include "orvim-crypto/hash.hpp"
#include "orvim-keyring/signer.hpp"
#include "persist/engine/disk_pressure.hpp"
#include "persist/verify/canonical.hpp"
#include "python/orvim_persist/engine_object.hpp"
#include "python/orvim_persist/scrubber_hook.hpp"

namespace orvim::py::persist_mod {

namespace eng = orvim::persist::engine;

namespace {

// The binding cell of the process's current engine, next to a core handle
// on that engine (the handle keeps the cell's address from being reused
// while it is remembered). Touched only with the interpreter held.
struct CurrentCell {
  std::optional<eng::Engine> engine;
  std::shared_ptr<BindingCell> cell;
};
CurrentCell& current() {
  static CurrentCell* c = new CurrentCell();  // never destroyed: Python refs inside
  return *c;
}

// forget_current: drops the remembered engine when it is `cell_ptr` (or any
// when null); the core handle is released without the interpreter since it
// may be the last one (runtime join).
void forget_current(const void* cell_ptr) {
  CurrentCell& c = current();
  if (!c.engine) return;
  if (cell_ptr != nullptr && c.engine->cell() != cell_ptr) return;
  std::optional<eng::Engine> drop = std::move(c.engine);
  c.engine.reset();
  std::shared_ptr<BindingCell> cell = std::move(c.cell);
  without_gil([&] { drop.reset(); });
  cell.reset();  // with the interpreter: it may hold Python references
}

PyObject* g_engine_type = nullptr;

EngineState& state_of(PyObject* self) { return *reinterpret_cast<EngineObject*>(self)->state; }

PyObject* wrap_state(PyObject* type, EngineState st) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyObject* o = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (o == nullptr) throw PyErrSet{};
  reinterpret_cast<EngineObject*>(o)->state = new EngineState(std::move(st));
  return o;
}

void engine_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<EngineObject*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  EngineState* st = std::exchange(obj->state, nullptr);
  if (st != nullptr) {
    // The last handle tears the engine down and joins the runtime's workers;
    // a task spawned there (through the executor capsule) may be waiting for
    // the interpreter, so let go of it meanwhile. The binding cell, which
    // holds Python references, goes after the interpreter is back.
    without_gil([&] { eng::Engine last = std::move(st->engine); });
    delete st;
  }
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

// --- construction -----------------------------------------------------------

constexpr Param kCtorParams[] = {
    {"dsn", true},
    {"signing_key_id", true},
    {"scrubber", false},
    {"local_key_id", false},
    {"local_key_path", false},
    {"local_pqc_key_id", false},
    {"local_pqc_key_path", false},
    {"pqc_sweep_on_init", false},
    {"replication_sweeper_enabled", false},
    {"cache_mode", false},
    {"max_cache_bytes", false},
    {"cache_ttl_seconds", false},
    {"disk_pressure", false},
};

// Reads the disk_pressure argument into the options. A refusal of its shape
// is kept there rather than raised: only a construction that builds a new
// engine reads its disk settings (an attaching one ignores them).
void read_disk_overrides(PyObject* d, eng::EngineOptions& o) {
  if (!PyDict_Check(d)) {
    o.disk_pressure_refusal = std::string(eng::kDiskPressureNotDict);
    return;
  }
  eng::DiskPressureOverrides out;
  Py_ssize_t pos = 0;
  PyObject *k = nullptr, *v = nullptr;
  while (PyDict_Next(d, &pos, &k, &v)) {
    // Only text keys are known; another key is shown by its type rather than
    // its repr, which would run the caller's code.
    if (!PyUnicode_Check(k)) {
      o.disk_pressure_refusal = eng::unknown_disk_pressure_key("of type " + type_name(k));
      return;
    }
    std::string key = to_text(k, "disk_pressure");
    if (PyUnicode_Check(v)) {
      std::string text = key == "monitor_path" ? to_path_text(v, "disk_pressure") : to_text(v, "disk_pressure");
      out.emplace_back(std::move(key), eng::OverrideValue::of_text(std::move(text)));
    } else if (PyLong_Check(v) && !PyBool_Check(v)) {
      const unsigned long long n = PyLong_AsUnsignedLongLong(v);
      if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        out.emplace_back(std::move(key), eng::OverrideValue::of_int(std::nullopt));
      } else {
        out.emplace_back(std::move(key), eng::OverrideValue::of_int(n));
      }
    } else {
      out.emplace_back(std::move(key), eng::OverrideValue::other());
    }
  }
  o.disk_pressure = std::move(out);
}

PyObject* engine_new_impl(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Args a = bind_tuple("Engine.__new__()", kCtorParams, args, kwargs);
  eng::EngineOptions o;
  o.dsn = to_path_text(a[0], "dsn");
  o.signing_key_id = to_text(a[1], "signing_key_id");
  PyObject* scrubber = a[2];
  o.local_key_id = to_opt_text(a[3], "local_key_id");
  o.local_key_path = to_opt_path_text(a[4], "local_key_path");
  o.local_pqc_key_id = to_opt_text(a[5], "local_pqc_key_id");
  o.local_pqc_key_path = to_opt_path_text(a[6], "local_pqc_key_path");
  if (a[7] != nullptr) o.pqc_sweep_on_init = to_bool(a[7], "pqc_sweep_on_init");
  if (a[8] != nullptr) o.replication_sweeper_enabled = to_bool(a[8], "replication_sweeper_enabled");
  o.cache.cache_mode = to_opt_text(a[9], "cache_mode");
  o.cache.max_cache_bytes = to_opt_text(a[10], "max_cache_bytes");
  if (a.present(11)) o.cache.cache_ttl_seconds = to_u32(a[11], "cache_ttl_seconds");
  if (a.present(12)) read_disk_overrides(a[12], o);
  if (!log_setting_error().empty()) throw_py({ExcClass::ValueError, log_setting_error()});

  // The construction mutex is waited for and held with the interpreter
  // released, so a second constructor or reset_engine on another thread
  // can never deadlock against us on the interpreter lock.
  bool built = false;
  auto opened = without_gil([&] { return eng::Engine::open(std::move(o), &built); });
  if (!opened) throw_py(engine_error_to_pyerr(opened.error()));

  // The scrubber is the building call's. Two constructors racing may take
  // the interpreter back in either order, so the binding cell is made by
  // whichever comes first; the builder then installs its scrubber in it.
  CurrentCell& c = current();
  std::shared_ptr<BindingCell> cell;
  if (c.engine && c.engine->cell() == opened->cell()) {
    cell = c.cell;
  } else {
    forget_current(nullptr);
    cell = std::make_shared<BindingCell>();
    cell->scrubber = std::make_shared<persist::engine::NullScrubber>();
    c.engine = *opened;
    c.cell = cell;
  }
  if (built && scrubber != nullptr && scrubber != Py_None) cell->scrubber = std::make_shared<ScrubberHook>(scrubber);
  return wrap_state(reinterpret_cast<PyObject*>(type), EngineState{std::move(*opened), std::move(cell)});
}

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_call([&] { return engine_new_impl(type, args, kwargs); });
}

// --- read-only attributes ---------------------------------------------------

PyObject* get_is_closed(PyObject* self, void*) {
  return guard_call([&] { return new_bool(state_of(self).engine.is_closed()).release(); });
}
PyObject* get_consumer_count(PyObject* self, void*) {
  return guard_call([&] {
    auto& cell = *state_of(self).cell;
    std::lock_guard l(cell.mu);
    return new_int(cell.consumers.size()).release();
  });
}
PyObject* get_subscription_count(PyObject* self, void*) {
  return guard_call([&] {
    auto& cell = *state_of(self).cell;
    std::lock_guard l(cell.mu);
    return new_int(cell.subscriptions.size()).release();
  });
}

PyGetSetDef kGetSet[] = {
    {"is_closed", get_is_closed, nullptr, "True once the engine has been closed (on any handle) or reset.", nullptr},
    {"consumer_count", get_consumer_count, nullptr, "Number of registered consumers.", nullptr},
    {"subscription_count", get_subscription_count, nullptr, "Number of live change-feed subscriptions.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kEngineDoc =
    "Engine(dsn, signing_key_id, scrubber=None, local_key_id=None, local_key_path=None, local_pqc_key_id=None, "
    "local_pqc_key_path=None, pqc_sweep_on_init=True, replication_sweeper_enabled=True, cache_mode=None, "
    "max_cache_bytes=None, cache_ttl_seconds=None, disk_pressure=None)\n--\n\n"
    "The process-singleton handle to the persistence pipeline. The asynchronous runtime and the back end are "
    "built once per process; constructing Engine(...) again with the same configuration returns a cheap handle "
    "on the existing engine, a different configuration raises EngineConfigMismatch. close() tears down "
    "deterministically; a closed engine raises EngineClosed; use across fork() raises EngineUsedAcrossFork.";

}  // namespace

void check_open(const EngineState& s) {
  auto r = s.engine.check();
  if (!r) throw_py(engine_error_to_pyerr(r.error()));
}

std::shared_ptr<persist::federation::FederationDirectory> directory_of(EngineState& s) {
  return s.engine.directory();
}

PyObject* wrap_engine_state(EngineState st) { return wrap_state(engine_type(), std::move(st)); }

void forget_engine_cell(const void* cell_ptr) { forget_current(cell_ptr); }

PyObject* engine_type() {
  if (g_engine_type != nullptr) return g_engine_type;
  static std::vector<PyMethodDef> methods = engine_method_table();
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(engine_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
      {Py_tp_methods, methods.data()},
      {Py_tp_getset, kGetSet},
      {Py_tp_doc, const_cast<char*>(kEngineDoc)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"orvim_persist.Engine", static_cast<int>(sizeof(EngineObject)), 0, Py_TPFLAGS_DEFAULT,
                             slots};
  g_engine_type = PyType_FromSpec(&spec);
  return g_engine_type;
}

PyObject* reset_engine_entry(PyObject*, PyObject*) {
  return guard_call([&]() -> PyObject* {
    // Forget the binding cell of the engine being reset, not whatever is
    // current once the interpreter is back: a constructor on another thread
    // may have built the next engine meanwhile.
    const CurrentCell& c = current();
    const void* resetting = c.engine ? c.engine->cell() : nullptr;
    without_gil([] { eng::Engine::reset_engine(); });
    if (resetting != nullptr) forget_current(resetting);
    return none().release();
  });
}

}  // namespace orvim::py::persist_mod
