// A test-only module that makes what an embedding program would install on
// the engine: a trust gate, as a capsule laid out like the engine's
// "orvim_persist::trust_scoring" one, whose scores the test sets per key.
//
//   gate(threshold) -> capsule
//   set_score(capsule, key_id, score) -> None
// A key without a score is not found by the scorer.
#include <Python.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "python/orvim_persist/capsules.hpp"

namespace {

namespace fed = orvim::persist::federation;
using orvim::py::persist_mod::kTrustScoringCapsuleName;
using orvim::py::persist_mod::TrustScoringPayload;

class SetScores final : public fed::TrustScoring {
 public:
  orvim::Result<double, Error> score(std::string_view key_id, std::uint8_t) override {
    std::lock_guard lock(mu_);
    if (auto it = scores_.find(std::string(key_id)); it != scores_.end()) return it->second;
    return orvim::unexpected(Error{ErrorKind::KeyNotFound, std::string(key_id)});
  }
  void set(std::string key_id, double score) {
    std::lock_guard lock(mu_);
    scores_[std::move(key_id)] = score;
  }

 private:
  std::mutex mu_;
  std::map<std::string, double> scores_;
};

void release(PyObject* capsule) {
  delete static_cast<TrustScoringPayload*>(PyCapsule_GetPointer(capsule, kTrustScoringCapsuleName));
}

PyObject* gate(PyObject*, PyObject* args) {
  double threshold = 0;
  if (!PyArg_ParseTuple(args, "d", &threshold)) return nullptr;
  auto g = std::make_shared<fed::AdmissionGate>();
  g->scoring = std::make_shared<SetScores>();
  g->threshold = threshold;
  auto* payload = new TrustScoringPayload{std::move(g)};
  PyObject* capsule = PyCapsule_New(payload, kTrustScoringCapsuleName, release);
  if (capsule == nullptr) delete payload;
  return capsule;
}

PyObject* set_score(PyObject*, PyObject* args) {
  PyObject* capsule = nullptr;
  const char* key_id = nullptr;
  double score = 0;
  if (!PyArg_ParseTuple(args, "Osd", &capsule, &key_id, &score)) return nullptr;
  auto* payload = static_cast<TrustScoringPayload*>(PyCapsule_GetPointer(capsule, kTrustScoringCapsuleName));
  if (payload == nullptr) return nullptr;
  static_cast<SetScores&>(*payload->gate->scoring).set(key_id, score);
  Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"gate", gate, METH_VARARGS, "gate(threshold) -> a trust-scoring capsule"},
    {"set_score", set_score, METH_VARARGS, "set_score(capsule, key_id, score)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "trust_gate_fixture", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_trust_gate_fixture() { return PyModule_Create(&kModule); }
