// Engine methods of the local blob store: the cache's usage, one eviction
// pass, and the local identity aggregate (whose content keys the blob store
// keeps).
//
// Blob-store errors map through `blob_error_to_pyerr` (errors.hpp).
#include "python/orvim_persist/engine_methods.hpp"

#include "persist/blob/error.hpp"
#include "python/orvim_persist/errors.hpp"

namespace orvim::py::persist_mod {
namespace {

namespace blob = orvim::persist::blob;

struct SweepEvictionsOnce {
  static constexpr const char* name = "sweep_evictions_once";
  static constexpr const char* doc =
      "sweep_evictions_once($self)\n--\n\nOne eviction pass now: while the blob cache is above budget x "
      "steady_state_utilization, evict the coldest blobs (withdrawing this node's holdings of them). Returns the "
      "number of rows evicted.";
  static constexpr bool guarded = false;
  static Ref call(EngineState& s) {
    check_open(s);
    auto r = blocking([&] { return s.engine.sweep_evictions_once(); });
    if (!r) throw_py(blob_error_to_pyerr(r.error()));
    return new_int(*r);
  }
};

struct CacheUsageBytes {
  static constexpr const char* name = "cache_usage_bytes";
  static constexpr const char* doc = "cache_usage_bytes($self)\n--\n\nThe total bytes of the local blob cache.";
  static constexpr bool guarded = false;
  static Ref call(EngineState& s) {
    check_open(s);
    auto r = blocking([&] { return s.engine.cache_usage_bytes(); });
    if (!r) throw_py(blob_error_to_pyerr(r.error()));
    return new_int(*r);
  }
};

struct LocalIdentityAggregate {
  static constexpr const char* name = "local_identity_aggregate";
  static constexpr const char* doc =
      "local_identity_aggregate($self, transport_x25519_b64=None, transport_ed25519_b64=None)\n--\n\n"
      "LocalIdentityAggregate JSON: the local signing keys, the optional transport keys (both or neither) and the "
      "node's content key-encapsulation keys, with the identity hash over all six key slots.";
  static constexpr Param params[] = {{"transport_x25519_b64", false}, {"transport_ed25519_b64", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::optional<std::string> x = to_opt_text(a[0], "transport_x25519_b64");
    const std::optional<std::string> ed = to_opt_text(a[1], "transport_ed25519_b64");
    check_open(s);
    if (!s.engine.local_signer()) {
      throw_py({ExcClass::ValueError,
                "local_identity_aggregate: no local signing key configured (the signing role is mandatory — pass "
                "local_key_id + local_key_path to the Engine constructor)"});
    }
    auto r = blocking([&] { return s.engine.local_identity_aggregate(x, ed); });
    if (!r) {
      if (r.error().from_local_signer) {
        if (log::enabled(log::Level::Warn))
          log::emit(log::Level::Warn, kLogTarget, "local signer error", {log::field("error", r.error().message)});
        throw_py({ExcClass::RuntimeError, r.error().message});
      }
      throw_py(blob_error_to_pyerr(blob::BlobError::backend(r.error().message)));
    }
    return new_text(r->to_json());
  }
};

}  // namespace

void add_blob_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<SweepEvictionsOnce>());
  t.push_back(method<CacheUsageBytes>());
  t.push_back(method<LocalIdentityAggregate>());
}

}  // namespace orvim::py::persist_mod
