// Shared pieces of the `orvim_edge` module: its fault class, the fixed-size
// byte check every function uses, and the registration hooks of each file.
#pragma once

#include "python/binding/binding.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"

namespace orvim::py::edge_mod {

// The exception a native fault raises (a BaseException, like SystemExit):
// `orvim_edge.FaultException`. Created once per process.
PyObject* fault_exception();

// Text in double quotes with escapes, as the error texts quote user input.
using json::debug_quoted;

// The text of the exception in flight, str(exception), and clears it; the
// class name when it has no text form.
std::string take_exception_text();

inline ByteSpan span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Refuses a byte argument of another length than `n`:
// ValueError "{name}: expected {n} bytes, got {len}".
void check_len(const std::string& b, std::size_t n, const char* name);

template <std::size_t N>
std::array<std::uint8_t, N> fixed_bytes(const std::string& b, const char* name) {
  check_len(b, N, name);
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(b[i]);
  return out;
}

// An int 0..255 (OverflowError naming `param` outside).
std::uint8_t to_u8(PyObject* o, const char* param);

// A three-int layer tuple (spatial, temporal, quality), each 0..255.
std::array<std::uint8_t, 3> to_layer(PyObject* o, const char* param);

// A fast-call method definition for `fn`; `doc` starts with the text signature.
using FastFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyMethodDef fast_def(const char* name, FastFn fn, const char* doc, int extra_flags = 0);

// Module functions, appended to the module's table in attribute order by
// the registration step.
void add_av_functions(std::vector<PyMethodDef>& t);       // seal_av_*, open_av_chunk
void add_session_functions(std::vector<PyMethodDef>& t);  // federation_session_*
PyMethodDef rns_destination_hash_def();
PyMethodDef plan_layered_by_policy_def();

// Instances of the module's classes: the object header and one owned
// native payload, dropped with the instance.
template <class P>
struct Boxed {
  PyObject_HEAD
  P* payload;
};

template <class P>
P& payload_of(PyObject* self) {
  return *reinterpret_cast<Boxed<P>*>(self)->payload;
}

// new_boxed: a new instance of `type` (borrowed) owning `payload`.
template <class P>
PyObject* new_boxed(PyObject* type, std::unique_ptr<P> payload) {
  if (type == nullptr) throw PyErrSet{};
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  PyObject* self = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc))(tp, 0);
  if (self == nullptr) throw PyErrSet{};
  reinterpret_cast<Boxed<P>*>(self)->payload = payload.release();
  return self;
}

// free_boxed: the deallocation slot. With `kRelease` the payload is dropped
// with the interpreter released (its destructor joins threads).
template <class P, bool kRelease = false>
void free_boxed(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  P* payload = std::exchange(reinterpret_cast<Boxed<P>*>(self)->payload, nullptr);
  if constexpr (kRelease) {
    if (payload != nullptr) without_gil([payload] { delete payload; });
  } else {
    delete payload;
  }
  reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free))(self);
  Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

PyObject* store_and_forward_type();  // borrowed; created on first use
PyObject* av_session_type();
PyObject* relay_node_type();

}  // namespace orvim::py::edge_mod
