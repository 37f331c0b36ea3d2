// A test-only module beside orvim_persist, for what the tests need and the
// module does not offer:
//
//   provision_keyring_key(alias) -> bool: creates the keyring key for the
//     alias when it does not exist yet (the engine only opens keys); True
//     when it created one.
//   error_class(family, kind_code) -> str: the name of the exception class an
//     engine error of that family and kind raises, from the module's own
//     mapping table ("ValueError", "NotFound", ...).
#include <Python.h>

#include <string>

#include "orvim-keyring/factory.hpp"
#include "python/orvim_persist/errors.hpp"

namespace {

namespace pm = orvim::py::persist_mod;
using orvim::py::ExcClass;

const char* class_name(ExcClass c) {
  switch (c) {
    case ExcClass::ValueError: return "ValueError";
    case ExcClass::RuntimeError: return "RuntimeError";
    case ExcClass::TypeError: return "TypeError";
    case ExcClass::OverflowError: return "OverflowError";
    case ExcClass::PersistError: return "PersistError";
    case ExcClass::NotFound: return "NotFound";
    case ExcClass::Conflict: return "Conflict";
    case ExcClass::Transient: return "Transient";
    case ExcClass::Permanent: return "Permanent";
    case ExcClass::EngineConfigMismatch: return "EngineConfigMismatch";
    case ExcClass::EngineClosed: return "EngineClosed";
    case ExcClass::EngineUsedAcrossFork: return "EngineUsedAcrossFork";
    case ExcClass::LensQueryError: return "LensQueryError";
  }
  return "?";
}

PyObject* provision_keyring_key(PyObject*, PyObject* args) {
  const char* alias = nullptr;
  if (!PyArg_ParseTuple(args, "s", &alias)) return nullptr;
  std::string error;
  bool created = false;
  Py_BEGIN_ALLOW_THREADS
  auto signer = orvim::keyring::get_platform_signer(alias);
  if (!signer) {
    error = signer.error().message();
  } else if (auto exists = (*signer)->key_exists(); !exists) {
    error = exists.error().message();
  } else if (!*exists) {
    if (auto g = (*signer)->generate_key(); !g) {
      error = g.error().message();
    } else {
      created = true;
    }
  }
  Py_END_ALLOW_THREADS
  if (!error.empty()) {
    PyErr_SetString(PyExc_RuntimeError, ("orvim-keyring: " + error).c_str());
    return nullptr;
  }
  return PyBool_FromLong(created ? 1 : 0);
}

PyObject* error_class(PyObject*, PyObject* args) {
  const char* family = nullptr;
  const char* code = nullptr;
  if (!PyArg_ParseTuple(args, "ss", &family, &code)) return nullptr;
  auto f = pm::family_from_name(family);
  if (!f) {
    PyErr_SetString(PyExc_ValueError, (std::string("unknown error family \"") + family + "\"").c_str());
    return nullptr;
  }
  return PyUnicode_FromString(class_name(pm::kind_class(*f, code)));
}

PyMethodDef kMethods[] = {
    {"provision_keyring_key", provision_keyring_key, METH_VARARGS,
     "provision_keyring_key(alias) -> True when a key was created"},
    {"error_class", error_class, METH_VARARGS, "error_class(family, kind_code) -> exception class name"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "persist_test_hooks", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_persist_test_hooks() { return PyModule_Create(&kModule); }
