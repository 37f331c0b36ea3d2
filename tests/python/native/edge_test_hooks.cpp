// A test-only module beside orvim_edge, for what the tests need to see and
// the module does not offer:
//
//   durable_delivery_stats(edge) -> dict: the receiving side of durable
//     delivery of an `orvim_edge.Edge`: "delivered_ids" (ids handed to the
//     handlers and kept), "in_flight" (messages being handled),
//     "duplicates_answered" and "duplicates_in_flight" (copies answered
//     without a second hand-over), "receipts_queued" and
//     "receipts_dropped_by_fault" (receipts dropped by fault injection).
#include <Python.h>

#include <cstdint>
#include <map>
#include <string>

#include "edge/core/edge.hpp"
#include "python/orvim_edge/py_edge.hpp"

namespace {

// The edge core behind `obj`, or null with TypeError set when `obj` is not
// an `orvim_edge.Edge`.
orvim::edge::Edge* edge_core(PyObject* obj) {
  PyObject* module = PyImport_ImportModule("orvim_edge");
  if (module == nullptr) return nullptr;
  PyObject* type = PyObject_GetAttrString(module, "Edge");
  Py_DECREF(module);
  if (type == nullptr) return nullptr;
  const int is_edge = PyObject_IsInstance(obj, type);
  Py_DECREF(type);
  if (is_edge < 0) return nullptr;
  if (is_edge == 0) {
    PyErr_SetString(PyExc_TypeError, "durable_delivery_stats() expects an orvim_edge.Edge");
    return nullptr;
  }
  auto* state = reinterpret_cast<orvim::py::edge_mod::PyEdge*>(obj)->state;
  return state ? state->edge.get() : nullptr;
}

bool put(PyObject* dict, const char* key, std::uint64_t value) {
  PyObject* v = PyLong_FromUnsignedLongLong(value);
  if (v == nullptr) return false;
  const int rc = PyDict_SetItemString(dict, key, v);
  Py_DECREF(v);
  return rc == 0;
}

PyObject* durable_delivery_stats(PyObject*, PyObject* args) {
  PyObject* obj = nullptr;
  if (!PyArg_ParseTuple(args, "O", &obj)) return nullptr;
  orvim::edge::Edge* e = edge_core(obj);
  if (e == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the Edge holds no edge core");
    return nullptr;
  }
  const orvim::edge::EdgeMetricsSnapshot m = e->metrics();
  const auto get = [](const std::map<std::string, std::uint64_t>& c, const char* k) {
    auto it = c.find(k);
    return it == c.end() ? std::uint64_t{0} : it->second;
  };
  PyObject* out = PyDict_New();
  if (out == nullptr) return nullptr;
  const bool ok = put(out, "delivered_ids", e->delivery_record().delivered_count()) &&
                  put(out, "in_flight", e->delivery_record().in_flight_count()) &&
                  put(out, "duplicates_answered", get(m.durable_duplicates_total, "answered")) &&
                  put(out, "duplicates_in_flight", get(m.durable_duplicates_total, "in_flight")) &&
                  put(out, "receipts_queued", get(m.durable_receipts_total, "queued")) &&
                  put(out, "receipts_dropped_by_fault", get(m.durable_receipts_total, "dropped_by_fault"));
  if (!ok) {
    Py_DECREF(out);
    return nullptr;
  }
  return out;
}

PyMethodDef kMethods[] = {
    {"durable_delivery_stats", durable_delivery_stats, METH_VARARGS,
     "durable_delivery_stats(edge) -> the receiving side of durable delivery, as a dict"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "edge_test_hooks", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_edge_test_hooks() { return PyModule_Create(&kModule); }
