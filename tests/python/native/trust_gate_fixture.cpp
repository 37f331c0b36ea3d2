// A test-only module that makes what an embedding program would install on
// the engine: a trust gate, as a capsule laid out like the engine's
// "orvim_persist::trust_scoring" one, whose scores the test sets per key.
//
//   gate(threshold) -> capsule
//   set_score(capsule, key_id, score) -> None
//   install(engine, threshold) -> capsule: the same, also installed on the
//     engine's back end, as an embedding program linked into the process
//     would install it
//   describe(capsule, key_id) -> (threshold, score or None)
// A key without a score is not found by the scorer.
#include <Python.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "persist/store/postgres/backend.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "python/orvim_persist/capsules.hpp"

namespace {

namespace fed = orvim::persist::federation;
using orvim::py::persist_mod::BackendPayload;
using orvim::py::persist_mod::DirectoryPayload;
using orvim::py::persist_mod::kFederationDirectoryCapsuleName;
using orvim::py::persist_mod::kOutboundQueueCapsuleName;
using orvim::py::persist_mod::kTrustScoringCapsuleName;
using orvim::py::persist_mod::TrustScoringPayload;

// Scores live in a map that set() fills and score() reads. Both take the same mutex, so a lookup
// can't see the map halfway through an insert.
class SetScores final : public fed::TrustScoring {
 public:
  orvim::Result<double, Error> score(std::string_view key_id, std::uint8_t) override {
    std::lock_guard lock(mu_);
    // The map compares std::string keys, so the view is copied into a string for the lookup.
    if (auto it = scores_.find(std::string(key_id)); it != scores_.end()) return it->second;
    // A missing key comes back as a KeyNotFound error carrying the key id, not as a score of 0, so
    // "no score" and "scored 0" stay distinct.
    return orvim::unexpected(Error{ErrorKind::KeyNotFound, std::string(key_id)});
  }
  void set(std::string key_id, double score) {
    std::lock_guard lock(mu_);
    // Inserts or overwrites: setting 0.2 and then 0.9 for one key leaves 0.9.
    scores_[std::move(key_id)] = score;
  }

 private:
  std::mutex mu_;
  std::map<std::string, double> scores_;
};

// Python runs this when the capsule's last reference goes. It drops the payload's share of the
// gate; other holders of the shared pointer keep the gate alive.
void release(PyObject* capsule) {
  delete static_cast<TrustScoringPayload*>(PyCapsule_GetPointer(capsule, kTrustScoringCapsuleName));
}

PyObject* gate_capsule(double threshold, std::shared_ptr<fed::AdmissionGate>* made = nullptr) {
  auto g = std::make_shared<fed::AdmissionGate>();
  g->scoring = std::make_shared<SetScores>();
  g->threshold = threshold;
  // Copy the pointer out before the next line moves g into the payload; after the move g is empty.
  if (made != nullptr) *made = g;
  auto* payload = new TrustScoringPayload{std::move(g)};
  PyObject* capsule = PyCapsule_New(payload, kTrustScoringCapsuleName, release);
  // Without a capsule there is no destructor to run, so the payload is freed here.
  if (capsule == nullptr) delete payload;
  return capsule;
}

PyObject* gate(PyObject*, PyObject* args) {
  double threshold = 0;
  if (!PyArg_ParseTuple(args, "d", &threshold)) return nullptr;
  return gate_capsule(threshold);
}

// A capsule's payload lives as long as the capsule: hold it while it is read.
struct Held {
  PyObject* capsule = nullptr;
  void* payload = nullptr;
  // If the method call or the name check fails, payload stays null and the Python error is left
  // set for the caller to return on.
  Held(PyObject* engine, const char* method, const char* name) {
    capsule = PyObject_CallMethod(engine, method, nullptr);
    if (capsule != nullptr) payload = PyCapsule_GetPointer(capsule, name);
  }
  ~Held() { Py_XDECREF(capsule); }
};

PyObject* install(PyObject*, PyObject* args) {
  PyObject* engine = nullptr;
  double threshold = 0;
  if (!PyArg_ParseTuple(args, "Od", &engine, &threshold)) return nullptr;
  const Held backend(engine, "outbound_queue_capsule", kOutboundQueueCapsuleName);
  if (backend.payload == nullptr) return nullptr;
  std::shared_ptr<fed::AdmissionGate> g;
  PyObject* capsule = gate_capsule(threshold, &g);
  if (capsule == nullptr) return nullptr;
  // A set postgres member decides the case: the gate goes on that back end and the directory is
  // never asked for. Otherwise the engine's directory must be a SqliteDirectory.
  if (auto& pg = static_cast<BackendPayload*>(backend.payload)->postgres) {
    pg->set_admission_gate(*g);
    return capsule;
  }
  const Held dir(engine, "federation_directory_capsule", kFederationDirectoryCapsuleName);
  auto* sqlite_dir = dir.payload == nullptr ? nullptr
                                            : dynamic_cast<orvim::persist::store::sqlite::directory::SqliteDirectory*>(
                                                  static_cast<DirectoryPayload*>(dir.payload)->directory.get());
  if (sqlite_dir == nullptr) {
    // Dropping the only reference runs release, which frees the payload.
    Py_DECREF(capsule);
    // sqlite_dir is null either because fetching the capsule failed, with an error already set, or
    // because the cast failed, which sets none. Only the second needs a message.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the engine's directory is not a SQLite directory");
    return nullptr;
  }
  sqlite_dir->set_admission_gate(*g);
  return capsule;
}

PyObject* describe(PyObject*, PyObject* args) {
  PyObject* capsule = nullptr;
  const char* key_id = nullptr;
  if (!PyArg_ParseTuple(args, "Os", &capsule, &key_id)) return nullptr;
  auto* payload = static_cast<TrustScoringPayload*>(PyCapsule_GetPointer(capsule, kTrustScoringCapsuleName));
  if (payload == nullptr) return nullptr;
  auto score = payload->gate->scoring->score(key_id, 0);
  // Both branches yield a new reference, which the "N" format below takes over; "O" would leak it.
  // With threshold 0.5 the result is (0.5, None) for an unscored key and (0.5, 0.8) once 0.8 is
  // set.
  PyObject* s = score ? PyFloat_FromDouble(*score) : Py_NewRef(Py_None);
  return Py_BuildValue("(dN)", payload->gate->threshold, s);
}

PyObject* set_score(PyObject*, PyObject* args) {
  PyObject* capsule = nullptr;
  const char* key_id = nullptr;
  double score = 0;
  if (!PyArg_ParseTuple(args, "Osd", &capsule, &key_id, &score)) return nullptr;
  auto* payload = static_cast<TrustScoringPayload*>(PyCapsule_GetPointer(capsule, kTrustScoringCapsuleName));
  if (payload == nullptr) return nullptr;
  // The cast is unchecked, so the capsule must come from gate() or install(), whose scorer is a
  // SetScores.
  static_cast<SetScores&>(*payload->gate->scoring).set(key_id, score);
  Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"gate", gate, METH_VARARGS, "gate(threshold) -> a trust-scoring capsule"},
    {"set_score", set_score, METH_VARARGS, "set_score(capsule, key_id, score)"},
    {"install", install, METH_VARARGS, "install(engine, threshold) -> the installed gate's capsule"},
    {"describe", describe, METH_VARARGS, "describe(capsule, key_id) -> (threshold, score or None)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "trust_gate_fixture", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_trust_gate_fixture() { return PyModule_Create(&kModule); }
