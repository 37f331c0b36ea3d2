// Engine methods that write and read federation keys: signed key records,
// the engine's own key, and lookups. A key write of this engine's own
// self-signed key starts its post-quantum completion (persist/keys).
#include "python/orvim_persist/engine_methods.hpp"

#include <algorithm>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "orvim-crypto/canonical_json.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/federation/records/key_record.hpp"
#include "persist/verify/canonical.hpp"
#include "persist/keys/pqc_completion.hpp"

namespace orvim::py::persist_mod {

namespace eng = orvim::persist::engine;
namespace fed = orvim::persist::federation;
namespace keys = orvim::persist::keys;

namespace {

// start_key_completion: after a successful key write, completes the row off
// the request path when this engine has a post-quantum half and the row is
// its own self-signed key (persist/keys decides; other rows stay pending).
void start_key_completion(EngineState& s, const std::shared_ptr<fed::FederationDirectory>& dir,
                          const fed::KeyRecord& k) {
  keys::cold_path_pqc_fill(*s.engine.runtime(), dir, s.engine.local_signer(), keys::PqcTable::Keys, k.key_id,
                           k.registration_envelope, k.scrub_signature_classical);
}

struct PutPublicKey {
  static constexpr const char* name = "put_public_key";
  static constexpr const char* doc =
      "put_public_key($self, signed_key_record_json)\n--\n\nStore a signed key record in the federation directory.";
  static constexpr Param params[] = {{"signed_key_record_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string text = to_text(a[0], "signed_key_record_json");
    check_open(s);
    auto rec = fed::SignedKeyRecord::deserialize_json_edge(text);
    if (!rec) throw_py({ExcClass::ValueError, "SignedKeyRecord JSON decode: " + rec.error().text()});
    auto dir = directory_of(s);
    auto r = without_gil([&] { return dir->put_public_key(*rec); });
    if (!r) throw_py(federation_error_to_pyerr(r.error()));
    start_key_completion(s, dir, rec->record);
    return none();
  }
};

struct LookupPublicKey {
  static constexpr const char* name = "lookup_public_key";
  static constexpr const char* doc =
      "lookup_public_key($self, key_id)\n--\n\nThe directory's key record for key_id as JSON text, or None.";
  static constexpr Param params[] = {{"key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string key_id = to_text(a[0], "key_id");
    check_open(s);
    auto dir = directory_of(s);
    auto r = without_gil([&] { return dir->lookup_public_key(key_id); });
    if (!r) throw_py(federation_error_to_pyerr(r.error()));
    if (!*r) return none();
    return new_text((*r)->write_json());
  }
};

struct RegisterSelfFederationKey {
  static constexpr const char* name = "register_self_federation_key";
  static constexpr const char* doc =
      "register_self_federation_key($self, identity_type, identity_ref, valid_until=None, "
      "registration_envelope_json=None, roles=None)\n--\n\nRegister this engine's local key in the federation "
      "directory as a self-signed row (hybrid when the local signer has its ML-DSA-65 half); returns the key id.";
  static constexpr Param params[] = {{"identity_type", true},
                                     {"identity_ref", true},
                                     {"valid_until", false},
                                     {"registration_envelope_json", false},
                                     {"roles", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string identity_type = to_text(a[0], "identity_type");
    std::string identity_ref = to_text(a[1], "identity_ref");
    auto valid_until = to_opt_text(a[2], "valid_until");
    auto env_text = to_opt_text(a[3], "registration_envelope_json");
    std::vector<std::string> roles;
    if (a.present(4)) roles = to_text_list(a[4], "roles");
    check_open(s);
    std::optional<UtcTime> until;
    if (valid_until) {
      auto t = parse_rfc3339(*valid_until);
      if (!t)
        throw_py({ExcClass::ValueError,
                  "valid_until must be ISO-8601 (got " + debug_quoted(*valid_until) + "): " + t.error().message});
      until = *t;
    }
    json::Value envelope = json::Value::object();
    if (env_text) {
      auto e = json::parse(*env_text);
      if (!e) throw_py({ExcClass::ValueError, "registration_envelope JSON decode: " + e.error().text()});
      envelope = std::move(*e);
    }
    const auto local = s.engine.local_signer();
    if (!local) throw_py(local_signer_error_to_pyerr(eng::LocalSignerError::no_local_signer()));
    auto dir = directory_of(s);
    auto r = without_gil([&]() -> Result<std::string, PyErrValue> {
      fed::KeyRecord k;
      k.key_id = local->derived_key_id();
      k.pubkey_ed25519_base64 = base64_encode(local->public_key());
      k.algorithm = "hybrid";
      k.identity_type = identity_type;
      k.identity_ref = identity_ref;
      k.valid_from = utc_now();
      k.valid_until = until;
      k.roles = roles;
      // The directory's key-write rule: the content hash is the SHA-256 of
      // the RFC 8785 envelope and the scrub signature covers those 32 hash
      // bytes, so a peer re-checks a row from the envelope alone.
      auto jcs = crypto::to_jcs_bytes(envelope);
      if (!jcs) return unexpected(PyErrValue{ExcClass::ValueError, "registration_envelope: " + jcs.error().message()});
      k.registration_envelope = envelope;
      const auto digest_arr = crypto::sha256(as_bytes(*jcs));
      k.original_content_hash = hex_encode(digest_arr);
      const std::string canonical(reinterpret_cast<const char*>(digest_arr.data()), digest_arr.size());
      Result<eng::HybridSignature, eng::LocalSignerError> hybrid = eng::HybridSignature{};
      if (local->pqc()) {
        hybrid = local->sign_hybrid(as_bytes(canonical));
      } else if (auto ed = local->sign_ed25519(as_bytes(canonical))) {
        hybrid->ed25519 = std::move(*ed);
      } else {
        hybrid = unexpected(ed.error());
      }
      if (!hybrid) return unexpected(local_signer_error_to_pyerr(hybrid.error()));
      k.scrub_signature_classical = base64_encode(hybrid->ed25519);
      if (local->pqc()) {
        k.scrub_signature_pqc = base64_encode(hybrid->ml_dsa_65);
        k.pubkey_ml_dsa_65_base64 = base64_encode(local->pqc()->public_key());
      }
      k.scrub_key_id = k.key_id;
      k.scrub_timestamp = utc_now();
      k.persist_row_hash = k.compute_persist_row_hash();
      auto put = dir->put_public_key(fed::SignedKeyRecord{k});
      if (!put) return unexpected(federation_error_to_pyerr(put.error()));
      return k.key_id;
    });
    if (!r) throw_py(r.error());
    return new_text(*r);
  }
};

}  // namespace

void add_directory_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<PutPublicKey>());
  t.push_back(method<LookupPublicKey>());
  t.push_back(method<RegisterSelfFederationKey>());
}

}  // namespace orvim::py::persist_mod
