// `rns_destination_hash` (the 16-byte Reticulum destination hash of a name
// and a pair of public keys) and `plan_layered_by_policy` (which
// participants a chunk layer reaches). Both compute on the calling thread.
#include "python/orvim_edge/edge_module.hpp"
#include "reticulum-core/crypto/identity.hpp"
#include "reticulum-core/destination/destination.hpp"

namespace orvim::py::edge_mod {
namespace {

// Two stateless functions for Python: each converts its arguments, computes a result from them
// alone and keeps nothing between calls. One builds an identity from two raw public keys and
// combines its hash with the hash of a name; the other keeps the participants whose three policy
// limits all cover a given layer. Bad input is thrown as a C++ exception inside guard_call. The
// two def functions at the end wrap them as method table entries.
constexpr std::string_view identity_error_name(reticulum::IdentityError e) {
  switch (e) {
    case reticulum::IdentityError::InvalidKeyLength: return "InvalidKeyLength";
    case reticulum::IdentityError::InvalidSignature: return "InvalidSignature";
    case reticulum::IdentityError::DecryptionFailed: return "DecryptionFailed";
    case reticulum::IdentityError::NoPrivateKey: return "NoPrivateKey";
    case reticulum::IdentityError::EncryptionFailed: return "EncryptionFailed";
  }
  return "Unknown";
}

constexpr Param kHashParams[] = {{"app_name", true}, {"aspects", true}, {"x25519_pub", true}, {"ed25519_pub", true}};
PyObject* destination_hash(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("rns_destination_hash()", kHashParams, args, nargs, kw);
    const std::string app = to_text(a[0], "app_name");
    const std::string x = to_bytes(a[2], "x25519_pub");
    const std::string ed = to_bytes(a[3], "ed25519_pub");
    check_len(x, 32, "x25519_pub");
    check_len(ed, 32, "ed25519_pub");
    // The X25519 key goes first, then the Ed25519 key. Both are exactly 32 bytes here, yet
    // building the identity can still fail, and that becomes a ValueError naming the cause.
    auto identity = reticulum::Identity::from_public_keys(span_of(x), span_of(ed));
    if (!identity) {
      throw_py({ExcClass::ValueError, "identity: " + std::string(identity_error_name(identity.error()))});
    }
    // Converted after the keys, so a call with both a short key and bad aspects reports the key.
    const std::vector<std::string> aspects = to_text_list(a[1], "aspects");
    const auto hash = reticulum::destination_hash(reticulum::name_hash(app, aspects), identity->hash());
    return new_bytes(hash.view()).release();
  });
}

// Each component is its own inclusive ceiling; this is not a lexicographic comparison. Policy {2,
// 1, 0} admits layer {2, 0, 0} but refuses {0, 2, 0}, because 2 > 1 in the second place.
bool admits(const std::array<std::uint8_t, 3>& policy, const std::array<std::uint8_t, 3>& layer) {
  return layer[0] <= policy[0] && layer[1] <= policy[1] && layer[2] <= policy[2];
}

constexpr Param kPlanParams[] = {{"participants_with_policy", true}, {"chunk_layer", true}};
PyObject* plan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("plan_layered_by_policy()", kPlanParams, args, nargs, kw);
    constexpr const char* kList = "participants_with_policy";
    PyObject* seq = a[0];
    // A Python str is itself a sequence, so without the first test it would be walked character by
    // character.
    if (PyUnicode_Check(seq) || !PySequence_Check(seq))
      throw_argument_error(PyExc_TypeError, kList, "'" + type_name(seq) + "' object cannot be converted to 'Sequence'");
    const Py_ssize_t n = PySequence_Size(seq);
    if (n < 0) throw PyErrSet{};
    std::vector<std::pair<std::string, std::array<std::uint8_t, 3>>> entries;
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item = Ref::steal(check(PySequence_GetItem(seq, i)));
      if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 2) {
        throw_argument_error(PyExc_TypeError, kList,
                             "expected a (key_id, (spatial, temporal, quality)) tuple, got '" +
                                 type_name(item.get()) + "'");
      }
      // PyTuple_GetItem returns borrowed references, which stay valid because item holds the tuple
      // during both conversions.
      entries.emplace_back(to_text(PyTuple_GetItem(item.get(), 0), kList),
                           to_layer(PyTuple_GetItem(item.get(), 1), kList));
    }
    // Every entry has been converted by now, so one malformed entry fails the whole call, even if
    // its policy would have been refused. Duplicate key ids are kept, and an empty input gives an
    // empty list.
    const auto layer = to_layer(a[1], "chunk_layer");
    Ref out = Ref::steal(check(PyList_New(0)));
    for (const auto& [key_id, policy] : entries) {
      if (!admits(policy, layer)) continue;
      Ref s = new_text(key_id);
      if (PyList_Append(out.get(), s.get()) != 0) throw PyErrSet{};
    }
    return out.release();
  });
}

}  // namespace

PyMethodDef rns_destination_hash_def() {
  return fast_def("rns_destination_hash", destination_hash,
                  "rns_destination_hash(app_name, aspects, x25519_pub, ed25519_pub)\n--\n\nThe 16-byte Reticulum "
                  "destination hash of the name (app_name and aspects joined by dots) and the two public keys.");
}

PyMethodDef plan_layered_by_policy_def() {
  return fast_def("plan_layered_by_policy", plan,
                  "plan_layered_by_policy(participants_with_policy, chunk_layer)\n--\n\nThe key ids, in input "
                  "order, whose (max_spatial, max_temporal, max_quality) policy admits the chunk layer.");
}

}  // namespace orvim::py::edge_mod
