// The module `orvim_edge`: its definition with one execution slot and the
// step that registers its attributes, in this order: __version__,
// SUPPORTED_SCHEMA_VERSIONS, Edge, DurableHandle, SubscriptionHandle,
// init_edge_runtime, seal_av_chunk, open_av_chunk, seal_av_inner,
// seal_av_outer, federation_session_initiate, federation_session_respond,
// rns_destination_hash, CODEC_AV1_SVC, CODEC_JPEG_XS, CODEC_MDC,
// CODEC_OPAQUE, MLS_CIPHERSUITE_XWING_ID, plan_layered_by_policy,
// AvSession, RelayNode, StoreAndForward. The fault class of the entries
// (named `orvim_edge.FaultException`) is the binding layer's, not one of the
// module's attributes: hosts catch it as a BaseException.
//
// The module never imports `orvim_persist`: the shared core holds every
// component once, and the engine arrives only as an argument.
#include "python/orvim_edge/edge_module.hpp"
#include "python/orvim_edge/environment.hpp"
#include "python/orvim_edge/exit_stops.hpp"
#include "python/orvim_edge/handles.hpp"
#include "python/orvim_edge/py_edge.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "base/json.hpp"
#include "base/log.hpp"
#include "edge/av/sealed_chunk.hpp"

namespace orvim::py::edge_mod {

PyObject* fault_exception() {
  static PyObject* cls = nullptr;  // lives for the process
  if (cls == nullptr) {
    cls = PyErr_NewExceptionWithDoc(
        "orvim_edge.FaultException",
        "Raised when native code called from Python faults. Like SystemExit it derives from BaseException, so "
        "`except Exception` does not catch it; it normally propagates to the top and ends the interpreter.",
        PyExc_BaseException, nullptr);
  }
  return cls;
}

std::string take_exception_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  Ref s = v ? Ref::steal(PyObject_Str(v.get())) : Ref();
  Py_ssize_t n = 0;
  const char* c = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
  if (c == nullptr) {
    PyErr_Clear();
    return t ? type_name(t.get()) : std::string("<unprintable exception>");
  }
  return std::string(c, static_cast<std::size_t>(n));
}

void check_len(const std::string& b, std::size_t n, const char* name) {
  if (b.size() != n) {
    throw_py({ExcClass::ValueError,
              std::string(name) + ": expected " + std::to_string(n) + " bytes, got " + std::to_string(b.size())});
  }
}

std::uint8_t to_u8(PyObject* o, const char* param) {
  return static_cast<std::uint8_t>(to_uint(o, param, 255));
}

std::array<std::uint8_t, 3> to_layer(PyObject* o, const char* param) {
  if (!PyTuple_Check(o))
    throw_argument_error(PyExc_TypeError, param, "'" + type_name(o) + "' object cannot be converted to 'PyTuple'");
  if (PyTuple_Size(o) != 3) {
    throw_argument_error(PyExc_TypeError, param,
                         "expected tuple of length 3, but got tuple of length " + std::to_string(PyTuple_Size(o)));
  }
  std::array<std::uint8_t, 3> out{};
  for (Py_ssize_t i = 0; i < 3; ++i) out[static_cast<std::size_t>(i)] = to_u8(PyTuple_GetItem(o, i), param);
  return out;
}

PyMethodDef fast_def(const char* name, FastFn fn, const char* doc, int extra_flags) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
          METH_FASTCALL | METH_KEYWORDS | extra_flags, doc};
}

namespace {

void add(PyObject* module, const char* name, PyObject* value /* new ref */) {
  if (value == nullptr) throw PyErrSet{};
  if (PyModule_AddObject(module, name, value) != 0) {
    Py_DECREF(value);
    throw PyErrSet{};
  }
}

PyObject* borrowed_new(PyObject* o) {
  Py_XINCREF(o);
  return o;
}

// The module functions' definitions, built once and kept for the process
// (function objects point into them).
struct FunctionDefs {
  std::vector<PyMethodDef> av;
  std::vector<PyMethodDef> session;
  PyMethodDef rns_hash;
  PyMethodDef plan;
  PyMethodDef init;
};
const FunctionDefs& function_defs() {
  static const FunctionDefs* defs = [] {
    auto* d = new FunctionDefs{};
    add_av_functions(d->av);
    add_session_functions(d->session);
    d->rns_hash = rns_destination_hash_def();
    d->plan = plan_layered_by_policy_def();
    d->init = init_edge_runtime_def();
    return d;
  }();
  return *defs;
}

void register_module(PyObject* m) {
  auto& defs = const_cast<FunctionDefs&>(function_defs());
  // Bound to the module and naming it, as a module's own functions are, so
  // that inspect and documentation tools find them in orvim_edge.
  Ref module_name = Ref::steal(check(PyModule_GetNameObject(m)));
  auto function = [&](PyMethodDef& def) { return PyCFunction_NewEx(&def, m, module_name.get()); };
  add(m, "__version__", PyUnicode_FromString("7.0.7"));
  {
    Ref versions = Ref::steal(check(PyList_New(0)));
    Ref v = new_text("1.0.0");
    if (PyList_Append(versions.get(), v.get()) != 0) throw PyErrSet{};
    add(m, "SUPPORTED_SCHEMA_VERSIONS", versions.release());
  }
  add(m, "Edge", borrowed_new(edge_type()));
  add(m, "DurableHandle", borrowed_new(durable_handle_type()));
  add(m, "SubscriptionHandle", borrowed_new(subscription_handle_type()));
  add(m, "VerifiedFeedSubscription", borrowed_new(verified_feed_subscription_type()));
  add(m, "NetworkEventSubscription", borrowed_new(network_event_subscription_type()));
  add(m, "ReplicationHandle", borrowed_new(replication_handle_type()));
  add(m, "init_edge_runtime", function(defs.init));
  for (PyMethodDef& d : defs.av) add(m, d.ml_name, function(d));
  for (PyMethodDef& d : defs.session) add(m, d.ml_name, function(d));
  add(m, "rns_destination_hash", function(defs.rns_hash));
  add(m, "CODEC_AV1_SVC", PyLong_FromLong(edge::av::kCodecAv1Svc));
  add(m, "CODEC_JPEG_XS", PyLong_FromLong(edge::av::kCodecJpegXs));
  add(m, "CODEC_MDC", PyLong_FromLong(edge::av::kCodecMdc));
  add(m, "CODEC_OPAQUE", PyLong_FromLong(edge::av::kCodecOpaque));
  add(m, "MLS_CIPHERSUITE_XWING_ID", PyLong_FromLong(0x004D));
  add(m, "plan_layered_by_policy", function(defs.plan));
  add(m, "AvSession", borrowed_new(av_session_type()));
  add(m, "RelayNode", borrowed_new(relay_node_type()));
  add(m, "StoreAndForward", borrowed_new(store_and_forward_type()));
}

// ORVIM_EDGE_LOG=error|warn|info|debug|trace sends the core's diagnostic
// events of that level and above to standard error, one line each; "off"
// leaves events off, and nothing is formatted. Unset, the edge's own
// warnings and errors are printed (a transport that stopped, an open
// inbound route, a raising handler): they are what whoever runs the edge
// must not miss. The sink has to be in place before any event, so the
// variable is read at import. A value it cannot read must not pass
// unnoticed, yet failing the import would take every other function of the
// module away over a log setting: the import warns (RuntimeWarning) and
// leaves events off, and init_edge_runtime refuses the value with
// ValueError.
// The stack level that points a warning raised while this module is being
// imported at the line that imports it: past the import machinery's own
// frames ("<frozen importlib._bootstrap>" and its kin), which say nothing to
// whoever reads the warning. 1 when the frames cannot be read.
Py_ssize_t importer_stack_level() {
  Ref sys = Ref::steal(PyImport_ImportModule("sys"));
  Ref getframe = sys ? Ref::steal(PyObject_GetAttrString(sys.get(), "_getframe")) : Ref();
  Ref frame = getframe ? Ref::steal(PyObject_CallNoArgs(getframe.get())) : Ref();
  Py_ssize_t level = 1;
  while (frame && frame.get() != Py_None) {
    Ref code = Ref::steal(PyObject_GetAttrString(frame.get(), "f_code"));
    Ref file = code ? Ref::steal(PyObject_GetAttrString(code.get(), "co_filename")) : Ref();
    const char* name = file ? PyUnicode_AsUTF8AndSize(file.get(), nullptr) : nullptr;
    if (name == nullptr || std::string_view(name).rfind("<frozen importlib", 0) != 0) break;
    ++level;
    frame = Ref::steal(PyObject_GetAttrString(frame.get(), "f_back"));
  }
  PyErr_Clear();  // a frame that could not be read only stops the walk
  return level;
}

bool install_log_sink_from_env() {
  const auto level = log_level_from_env();
  if (!level) {
    const std::string text = level.error() + "; diagnostic events stay off";
    return PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), importer_stack_level()) == 0;
  }
  if (*level) {
    install_stderr_log_sink(**level);
  } else if (std::getenv(std::string(kLogEnv).c_str()) == nullptr) {
    add_stderr_log_default(log::Level::Warn, "orvim_edge");
  }
  return true;
}

int module_exec(PyObject* m) {
  PyObject* fault = fault_exception();
  if (fault == nullptr) return -1;
  set_panic_exception(fault);
  PyObject* r = guard_call([&]() -> PyObject* {
    if (!PyModule_Check(m)) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyModule'", type_name(m).c_str());
      return nullptr;
    }
    install_exit_hook();
    // Registered after the hook above, so it runs first (atexit runs last
    // in, first out): the edges stop while every object is still usable.
    install_exit_stops();
    if (!install_log_sink_from_env()) throw PyErrSet{};  // the warning was turned into an error
    register_module(m);
    return none().release();
  });
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "orvim_edge",
    "The Orvim edge runtime for Python.\n\ninit_edge_runtime(engine, identity_path, ...) turns an open "
    "orvim_persist.Engine into a running Edge: signed texts over the Reticulum mesh and HTTPS, durable "
    "delivery with signed receipts, content and blob fetches, directory replication. Beside it: "
    "audio/video chunk sealing, federation session key agreement, Reticulum destination hashes, layer "
    "planning, group-keyed A/V sessions, relays and a store-and-forward queue.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace orvim::py::edge_mod

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_orvim_edge() {
  return PyModuleDef_Init(&orvim::py::edge_mod::kModuleDef);
}
