// The coordination utilities: three static methods of `Engine` (callable on
// the class, no engine needed) that report the coordination constants, admit
// an observed region word and rank two competing revocation ballots.
#include "python/orvim_persist/engine_methods.hpp"

#include "base/json.hpp"
#include "persist/args/records.hpp"
#include "persist/federation/admission.hpp"
#include "persist/federation/records/cohort.hpp"

namespace orvim::py::persist_mod {

namespace fed = orvim::persist::federation;

namespace {

// Entry for a static method with parameters. In the fast-call convention args holds the positional
// values followed by the keyword values, nargs counts only the positional ones, and kwnames names
// the rest, so all three are needed to bind. The first parameter is unnamed because a static
// method receives no instance.
template <class M>
PyObject* static_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_call([&]() -> PyObject* {
    // Static inside a template, so each method builds its display name once, for example
    // "Engine.verify_coord_compare_for_merge()", for use in argument errors.
    static const std::string display = std::string("Engine.") + M::name + "()";
    const Args a = bind_fast(display, M::params, args, nargs, kwnames);
    // release() gives the reference up to the interpreter, which expects to own the returned
    // object.
    return M::call(a).release();
  });
}

// A utility without parameters takes the interpreter's no-argument call, as
// the instance methods without parameters do: the interpreter itself refuses
// any argument before the entry runs.
template <class M>
PyObject* static_noarg_entry(PyObject*, PyObject*) {
  return guard_call([&]() -> PyObject* { return M::call().release(); });
}

// Chooses entry and flags together, since the flags tell the interpreter which C signature to
// call; pairing them wrongly would be undefined behaviour. The cast goes through void (*)()
// because the fast-call signature differs from PyCFunction.
template <class M>
PyMethodDef static_method() {
  if constexpr (HasParams<M>) {
    return {M::name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&static_entry<M>)),
            METH_FASTCALL | METH_KEYWORDS | METH_STATIC, M::doc};
  } else {
    return {M::name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&static_noarg_entry<M>)),
            METH_NOARGS | METH_STATIC, M::doc};
  }
}

// Reports fixed values without an engine. Writes need 2 of 3 regions, so any two write quorums
// overlap in at least one region (2 + 2 - 3 = 1).
struct CoordConstants {
  static constexpr const char* name = "verify_coord_constants_json";
  static constexpr const char* doc =
      "verify_coord_constants_json()\n--\n\nThe coordination constants as compact JSON with sorted keys.";
  static Ref call() {
    json::Value o = json::Value::object();
    o.set("bounded_staleness_secs", json::Value::from_u64(300));
    o.set("n_regions", json::Value::from_u64(3));
    o.set("quorum_write_threshold", json::Value::from_u64(2));
    json::Value regions = json::Value::array();
    // The array keeps this order, because only object keys are sorted. Its length must stay equal
    // to n_regions above.
    for (const char* r : {"us", "eu", "apac"}) regions.as_array().push_back(json::Value::string(r));
    o.set("regions", std::move(regions));
    o.set("revocation_cache_ttl_secs", json::Value::from_u64(30));
    o.set("tau_normal_secs", json::Value::from_u64(60));
    o.set("tau_partial_secs", json::Value::from_u64(300));
    // Sorting makes the text independent of the order of the set calls.
    return new_text(json::to_compact_sorted_string(o));
  }
};

// Success is None and refusal is an exception, so there is no boolean for the caller to test. The
// decision is made by the federation check and not by the list in the constants above.
struct CoordCheckObservedRegion {
  static constexpr const char* name = "verify_coord_check_observed_region";
  static constexpr const char* doc =
      "verify_coord_check_observed_region(observed_region)\n--\n\nNone when the region is one of us, eu, apac; "
      "else ValueError federation_region_rejected.";
  static constexpr Param params[] = {{"observed_region", true}};
  static Ref call(const Args& a) {
    std::string region = to_text(a[0], "observed_region");
    if (auto ok = fed::check_observed_region(region); !ok) throw_py(federation_error_to_pyerr(ok.error()));
    return none();
  }
};

// Ballot a is decoded first, so when both are malformed the error concerns a.
struct CoordCompareForMerge {
  static constexpr const char* name = "verify_coord_compare_for_merge";
  static constexpr const char* doc =
      "verify_coord_compare_for_merge(a_json, b_json)\n--\n\n-1 when ballot a wins, 1 when b wins, 0 when equal: "
      "higher quorum weight, then later signed time, then the smaller canonical bytes hash.";
  static constexpr Param params[] = {{"a_json", true}, {"b_json", true}};
  static Ref call(const Args& a) {
    const std::string_view a_text = text_view(a[0], "a_json");
    const std::string_view b_text = text_view(a[1], "b_json");
    auto x = persist::args::decode_arg<persist::args::WireBallot>(persist::args::kBallotADecode, a_text);
    if (!x) throw_py({ExcClass::ValueError, std::move(x.error())});
    auto y = persist::args::decode_arg<persist::args::WireBallot>(persist::args::kBallotBDecode, b_text);
    if (!y) throw_py({ExcClass::ValueError, std::move(y.error())});
    // Later fields count only when the earlier ones are equal. Weight 3 beats weight 2 whatever
    // the times; at equal weight the later time wins; at equal time the smaller hash does.
    // Swapping the ballots flips the sign, so two nodes comparing them in opposite order choose
    // the same winner. Zero remains only when all three fields match.
    int r = 0;
    if (x->quorum_weight != y->quorum_weight) {
      r = x->quorum_weight > y->quorum_weight ? -1 : 1;
    } else if (x->signed_timestamp != y->signed_timestamp) {
      r = x->signed_timestamp > y->signed_timestamp ? -1 : 1;
    } else if (x->canonical_bytes_hash != y->canonical_bytes_hash) {
      r = x->canonical_bytes_hash < y->canonical_bytes_hash ? -1 : 1;
    }
    // The signed constructor is needed because -1 is a normal result.
    return new_int_signed(r);
  }
};

}  // namespace

// Uses static_method and not method, so these entries are registered without an engine argument.
void add_coord_methods(std::vector<PyMethodDef>& t) {
  t.push_back(static_method<CoordConstants>());
  t.push_back(static_method<CoordCheckObservedRegion>());
  t.push_back(static_method<CoordCompareForMerge>());
}

}  // namespace orvim::py::persist_mod
