// The entry functions (trampolines) of `Engine` methods and the helpers the
// method files share. A method is a struct:
//
//   struct Sign {
//     static constexpr const char* name = "sign";
//     static constexpr const char* doc = "sign($self, message)\n--\n\n...";
//     static constexpr Param params[] = {{"message", true}};   // omit for no-argument methods
//     static constexpr bool guarded = true;                      // internal-fault guard
//     static Ref call(EngineState& s, const Args& a);            // or call(EngineState&) without params
//   };
//
// and one line in the table: `method<Sign>()`.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "persist/engine/runtime.hpp"
#include "python/orvim_persist/engine_object.hpp"

namespace orvim::py::persist_mod {

// The fixed tag that starts the LensQueryError of a caught internal fault.
inline constexpr std::string_view kInternalPanicTag = "internal_panic";

std::vector<PyMethodDef> engine_method_table();

// The refusal of a malformed ORVIM_PERSIST_LOG read at import ("" when the
// value was fine); Engine(...) raises it as ValueError.
const std::string& log_setting_error();
PyObject* wrap_engine_state(EngineState st);
void forget_engine_cell(const void* cell_ptr);

// run_guarded: runs `fn`; an internal fault (any C++ exception other than a
// set Python error or running out of memory) becomes LensQueryError
// "internal_panic: {text}" after an ERROR event with the field `panic`.
// Running out of memory is no fault of ours: the entry guard raises
// MemoryError for it.
template <class F>
Ref run_guarded(F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const PyErrSet&) {
    throw;
  } catch (const abi::__forced_unwind&) {
    throw;  // the interpreter is ending this thread: not a fault
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::length_error&) {
    throw;
  } catch (...) {
    const std::string text = fault_text(std::current_exception());
    log::emit(log::Level::Error, kLogTarget, "binding guard caught an internal panic", {log::field("panic", text)});
    throw_py({ExcClass::LensQueryError, std::string(kInternalPanicTag) + ": " + text});
  }
}

// blocking: runs a storage- or signer-bound operation on this thread with the
// interpreter released. Refused (an internal fault) on a runtime thread,
// where waiting could starve the workers the operation needs.
template <class F>
decltype(auto) blocking(F&& fn) {
  if (orvim::persist::engine::Runtime::in_runtime_context())
    throw orvim::persist::engine::RuntimeMisuse("block_on: the calling thread is already inside a runtime context");
  return without_gil(std::forward<F>(fn));
}

template <class M>
concept HasParams = requires { M::params; };

template <class M>
PyObject* fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_call([&]() -> PyObject* {
    static const std::string display = std::string("Engine.") + M::name + "()";
    const Args a = bind_fast(display, M::params, args, nargs, kwnames);
    EngineState& s = *reinterpret_cast<EngineObject*>(self)->state;
    if constexpr (M::guarded) {
      return run_guarded([&] { return M::call(s, a); }).release();
    } else {
      return M::call(s, a).release();
    }
  });
}

template <class M>
PyObject* noarg_entry(PyObject* self, PyObject*) {
  return guard_call([&]() -> PyObject* {
    EngineState& s = *reinterpret_cast<EngineObject*>(self)->state;
    if constexpr (M::guarded) {
      return run_guarded([&] { return M::call(s); }).release();
    } else {
      return M::call(s).release();
    }
  });
}

template <class M>
PyMethodDef method() {
  if constexpr (HasParams<M>) {
    return {M::name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_entry<M>)),
            METH_FASTCALL | METH_KEYWORDS, M::doc};
  } else {
    return {M::name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&noarg_entry<M>)), METH_NOARGS,
            M::doc};
  }
}

// Method groups, each in its own file.
void add_lifecycle_methods(std::vector<PyMethodDef>& t);   // close, engine_handle, budget, disk pressure
void add_registry_methods(std::vector<PyMethodDef>& t);    // consumers and the change feed
void add_capsule_methods(std::vector<PyMethodDef>& t);     // hand-off capsules
void add_signing_methods(std::vector<PyMethodDef>& t);     // signing identities
void add_canonical_methods(std::vector<PyMethodDef>& t);   // canonical forms and digests
void add_verify_methods(std::vector<PyMethodDef>& t);      // hybrid verification
void add_directory_methods(std::vector<PyMethodDef>& t);   // federation key writes and reads
void add_pqc_methods(std::vector<PyMethodDef>& t);         // post-quantum completion
void add_attestation_methods(std::vector<PyMethodDef>& t); // attestations and revocations
void add_delegation_methods(std::vector<PyMethodDef>& t);  // delegation and moderation emissions
void add_walk_methods(std::vector<PyMethodDef>& t);        // delegation walks and graph queries
void add_key_methods(std::vector<PyMethodDef>& t);         // key grants, key exchange, locale Merkle checks
void add_coord_methods(std::vector<PyMethodDef>& t);       // static coordination utilities
void add_blob_methods(std::vector<PyMethodDef>& t);        // local blob cache, eviction, identity aggregate
void add_trace_methods(std::vector<PyMethodDef>& t);       // trace-event pages
void add_diagnostic_methods(std::vector<PyMethodDef>& t);  // canonical trace diagnostics
void add_queue_methods(std::vector<PyMethodDef>& t);       // the durable outbound queue
void add_maintenance_methods(std::vector<PyMethodDef>& t); // retention, archive, vacuum
void add_stream_methods(std::vector<PyMethodDef>& t);      // chunked blobs, live streams, tree heads, receipts
void add_org_registry_methods(std::vector<PyMethodDef>& t); // organisations, memberships, partner records
void add_group_methods(std::vector<PyMethodDef>& t);       // families, communities, cohorts
void add_analytics_methods(std::vector<PyMethodDef>& t);   // scoring analytics, detections, calibration
void add_query_methods(std::vector<PyMethodDef>& t);       // trace queries and erasure

// Helpers shared by method files.
// new_scoring_factor_stream: a ScoringFactorStream replaying `rows` (JSON
// texts) with `summary`; a new reference, or null with an error set.
PyObject* new_scoring_factor_stream(std::vector<std::string> rows, std::string summary);
using json::debug_quoted;

}  // namespace orvim::py::persist_mod
