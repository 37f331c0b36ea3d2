// Engine methods over federation keys: signed key writes and the
// registration gate, the engine's own key, agent trace-signing keys, lookups,
// the rooting queries and the paged key listing. A key write of this
// engine's own self-signed key starts its post-quantum completion
// (persist/keys).
#include "python/orvim_persist/engine_methods.hpp"

#include "base/codec.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "orvim-crypto/canonical_json.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/federation/records/key_record.hpp"
#include "persist/federation/rooting.hpp"
#include "persist/keys/pqc_completion.hpp"
#include "persist/keys/registration.hpp"
#include "persist/keys/self_registration.hpp"
#include "persist/store/postgres/directory.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "python/orvim_persist/directory_frame.hpp"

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
  // The row's envelope and classical signature go along with its key id. No outcome is looked at
  // here, so the write made before this call stands whatever becomes of the completion.
  keys::cold_path_pqc_fill(*s.engine.runtime(), dir, s.engine.local_signer(), keys::PqcTable::Keys, k.key_id,
                           k.registration_envelope, k.scrub_signature_classical);
}

// The one argument of the signed key writes, decoded after the closed check.
std::optional<fed::SignedKeyRecord> signed_key_record_arg(EngineState& s, const Args& a) {
  // The view owns no characters, so the Python argument has to stay alive until the decode below
  // has built its own record.
  const std::string_view text = text_view(a[0], "signed_key_record_json");
  check_open(s);
  auto rec = fed::SignedKeyRecord::deserialize_json_edge(text);
  // This prefix is shared by put_public_key and register_federation_key, so the message names the
  // record type and not the method that was called.
  if (!rec) throw_py({ExcClass::ValueError, "SignedKeyRecord JSON decode: " + rec.error().text()});
  return std::move(*rec);
}

// Writes the record straight through the directory's own put, without the gate that
// register_federation_key goes through, and then offers the row for post-quantum completion.
struct PutPublicKey {
  static constexpr const char* name = "put_public_key";
  static constexpr const char* doc =
      "put_public_key($self, signed_key_record_json)\n--\n\nStore a signed key record in the federation directory.";
  static constexpr Param params[] = {{"signed_key_record_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    auto rec = signed_key_record_arg(s, a);
    on_directory(s, [&](fed::FederationDirectory& d) { return d.put_public_key(*rec); });
    // This has to follow the write: a failed put leaves through on_directory as an exception, so
    // no completion is started for a row that was not stored.
    start_key_completion(s, directory_of(s), rec->record);
    return none();
  }
};

// Reads one record by its exact key id. An unknown id is an ordinary answer and not an error.
struct LookupPublicKey {
  static constexpr const char* name = "lookup_public_key";
  static constexpr const char* doc =
      "lookup_public_key($self, key_id)\n--\n\nThe directory's key record for key_id as JSON text, or None.";
  static constexpr Param params[] = {{"key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string key_id = to_text(a[0], "key_id");
    check_open(s);
    auto key = on_directory(s, [&](fed::FederationDirectory& d) { return d.lookup_public_key(key_id); });
    if (!key) return none();
    return new_text(key->write_json());
  }
};

// Builds, signs and stores the engine's own key row in one call. Arguments are converted first,
// then the open check, the date, the envelope and the signer are dealt with while the interpreter
// is held; hashing, signing and the store write run with it released. The caller supplies only the
// descriptive fields, while key id, public keys, hashes and signatures come from the local signer.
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
    const std::optional<std::string_view> env_text = opt_text_view(a[3], "registration_envelope_json");
    std::vector<std::string> roles;
    // When roles are left out the vector stays empty, and the row is stored and hashed with no
    // roles.
    if (a.present(4)) roles = to_text_list(a[4], "roles");
    check_open(s);
    // The date is parsed after the open check, so a closed engine is reported before a badly
    // written valid_until.
    const std::optional<UtcTime> until = parse_time_arg(valid_until, "valid_until");
    // Without an envelope argument an empty object is signed: its canonical form is the two bytes
    // `{}`, and the content hash is the SHA-256 of those.
    json::Value envelope = json::Value::object();
    if (env_text) {
      auto e = json::parse(*env_text);
      if (!e) throw_py({ExcClass::ValueError, "registration_envelope JSON decode: " + e.error().text()});
      envelope = std::move(*e);
    }
    const auto local = s.engine.local_signer();
    // Gives signer failures the same shape as a directory back-end failure, so they reach Python
    // through the same error mapping as the errors of the put below.
    auto backend = [](std::string_view context, const std::string& detail) {
      return federation_error_to_pyerr(fed::FederationError::backend(std::string(context) + detail));
    };
    // An engine without a local signer has no key to register, so the call ends here, before the
    // directory is fetched or a record begun.
    if (!local) throw_py(backend("register_self derive key_id: ", eng::LocalSignerError::no_local_signer().message));
    auto dir = directory_of(s);
    // The lambda runs without the interpreter and so must not touch Python objects. It works on
    // C++ values converted above and hands errors back as PyErrValue; they are raised only after
    // the interpreter has been taken again.
    auto r = without_gil([&]() -> Result<std::string, PyErrValue> {
      fed::KeyRecord k;
      k.key_id = local->derived_key_id();
      k.pubkey_ed25519_base64 = base64_encode(local->public_key());
      // The name is the same in both signing branches below. Whether the row really has its
      // post-quantum half shows in the ML-DSA-65 fields and in pqc_completed_at.
      k.algorithm = "hybrid";
      k.identity_type = identity_type;
      k.identity_ref = identity_ref;
      // One instant, cut to whole microseconds, is the row's validity start,
      // its signing time and (hybrid) its completion time.
      UtcTime now = utc_now();
      // For example, 123456789 nanoseconds leave a remainder of 789 and become 123456000.
      now.nanos -= now.nanos % 1000;
      k.valid_from = now;
      k.valid_until = until;
      k.roles = roles;
      // The directory's key-write rule: the content hash is the SHA-256 of
      // the RFC 8785 envelope and the scrub signature covers those 32 hash
      // bytes, so a peer re-checks a row from the envelope alone.
      auto jcs = crypto::to_jcs_bytes(envelope);
      // An envelope that parses as JSON can still have no canonical form; that is the caller's
      // input, hence a ValueError and not a back-end error.
      if (!jcs) return unexpected(PyErrValue{ExcClass::ValueError, "registration_envelope: " + jcs.error().message()});
      k.registration_envelope = envelope;
      const auto digest_arr = crypto::sha256(as_bytes(*jcs));
      // The row keeps the digest as 64 hex characters.
      k.original_content_hash = hex_encode(digest_arr);
      // What gets signed is the 32 raw digest bytes and not the hex text stored above; a signature
      // over the hex form would fail for a peer that checks the raw digest.
      const std::string canonical(reinterpret_cast<const char*>(digest_arr.data()), digest_arr.size());
      // With a post-quantum half both signatures come from one call over the same digest, and the
      // row is complete at once. Otherwise only the classical signature is filled in.
      if (local->pqc()) {
        auto hybrid = local->sign_hybrid(as_bytes(canonical));
        if (!hybrid) return unexpected(backend("register_self hybrid sign: ", hybrid.error().message));
        k.scrub_signature_classical = base64_encode(hybrid->ed25519);
        k.scrub_signature_pqc = base64_encode(hybrid->ml_dsa_65);
        k.pubkey_ml_dsa_65_base64 = base64_encode(local->pqc()->public_key());
        // Set in this branch alone, so a classical-only row carries no completion time.
        k.pqc_completed_at = now;
      } else {
        auto ed = local->sign_ed25519(as_bytes(canonical));
        if (!ed) return unexpected(backend("register_self classical sign: ", ed.error().message));
        k.scrub_signature_classical = base64_encode(*ed);
      }
      // Naming the row's own key as its signer is what makes the row self-signed.
      k.scrub_key_id = k.key_id;
      k.scrub_timestamp = now;
      // The row hash comes last, once the other fields have their final values; a field changed
      // after this line would no longer agree with the hash.
      k.persist_row_hash = k.compute_persist_row_hash();
      // Every start signs a fresh record; the same registration already
      // stored is kept as it is.
      auto put = keys::put_self_key_record(*dir, fed::SignedKeyRecord{k});
      // A refused or failed put is mapped here but raised outside the lambda, like the signing
      // errors.
      if (!put) return unexpected(federation_error_to_pyerr(put.error()));
      // The put was given a copy of `k`, so the key id is still intact here.
      return k.key_id;
    });
    if (!r) throw_py(r.error());
    return new_text(*r);
  }
};

// Registers a key in the accord key table of the concrete store, not as a federation record. That
// table is not reached through the FederationDirectory interface, so the call has to find out
// which back end the engine runs on.
struct RegisterPublicKey {
  static constexpr const char* name = "register_public_key";
  static constexpr const char* doc =
      "register_public_key($self, signature_key_id, public_key_b64, algorithm=None, description=None, "
      "expires_at=None, added_by=None)\n--\n\nRegister an agent's trace-signing key; returns the registration "
      "result (registered, already_registered or rotation_collision).";
  static constexpr Param params[] = {{"signature_key_id", true}, {"public_key_b64", true}, {"algorithm", false},
                                     {"description", false},     {"expires_at", false},     {"added_by", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string key_id = to_text(a[0], "signature_key_id");
    std::string pub = to_text(a[1], "public_key_b64");
    // A caller who leaves the algorithm out gets "Ed25519".
    std::string algorithm = to_opt_text(a[2], "algorithm").value_or("Ed25519");
    auto description = to_opt_text(a[3], "description");
    auto expires_text = to_opt_text(a[4], "expires_at");
    auto added_by = to_opt_text(a[5], "added_by");
    check_open(s);
    const std::optional<UtcTime> expires = parse_time_arg(expires_text, "expires_at");
    // These views point into `description` and `added_by`, which live until the call returns, so
    // they stay valid during the store call. An argument left out remains nullopt and does not
    // turn into an empty text.
    std::optional<std::string_view> desc_v, added_v;
    if (description) desc_v = *description;
    if (added_by) added_v = *added_by;
    // Both back ends keep the table; their outcomes have the same shape.
    auto answer = [&](auto& store) {
      // Only the store call runs with the interpreter released; the dict below is built with it
      // held again.
      auto r = without_gil(
          [&] { return store.register_accord_public_key(key_id, pub, algorithm, desc_v, expires, added_v); });
      // Only a failed store call raises. The outcomes named in the docstring are returned as the
      // `status` entry, so a Python caller has to inspect it to notice a collision.
      if (!r) throw_py({ExcClass::RuntimeError, "register: " + r.error().message});
      Ref d = new_dict();
      dict_set(d.get(), "status", new_text(r->status));
      dict_set(d.get(), "key_id", new_text(key_id));
      // The entry is left out altogether when the store gives no fingerprint, so callers must not
      // expect the key in each answer.
      if (r->existing_fingerprint) dict_set(d.get(), "existing_key_fingerprint", new_text(*r->existing_fingerprint));
      return d;
    };
    // SQLite is tried first through its own accessor. Only when that yields nothing is the general
    // directory cast to the Postgres type.
    if (auto sqlite_store = s.engine.sqlite_directory()) return answer(*sqlite_store);
    auto pg_store = std::dynamic_pointer_cast<persist::store::postgres::PostgresDirectory>(s.engine.directory());
    // The cast gives null for a directory of another type; this turns that case into an error
    // before the pointer is used.
    if (!pg_store) throw_py({ExcClass::RuntimeError, "register: this back end keeps no accord key table"});
    return answer(*pg_store);
  }
};

// Takes the same JSON as put_public_key but hands the record to the gate in persist/keys, which
// does the checking and the write. It starts no post-quantum completion, since the gate already
// asks for the complete hybrid signature.
struct RegisterFederationKey {
  static constexpr const char* name = "register_federation_key";
  static constexpr const char* doc =
      "register_federation_key($self, signed_key_record_json)\n--\n\nRegister a signed key record through the "
      "registration gate: its complete hybrid signature must verify against its signer.";
  static constexpr Param params[] = {{"signed_key_record_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    auto rec = signed_key_record_arg(s, a);
    on_directory(s, [&](fed::FederationDirectory& d) { return keys::register_federation_key(d, *rec); });
    return none();
  }
};

// Searches by identity reference and not by key id, so several records may come back. Unlike
// lookup_public_key it has no None answer.
struct LookupKeysForIdentity {
  static constexpr const char* name = "lookup_keys_for_identity";
  static constexpr const char* doc =
      "lookup_keys_for_identity($self, identity_ref)\n--\n\nThe key records of an identity reference as a JSON "
      "array.";
  static constexpr Param params[] = {{"identity_ref", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string ref = to_text(a[0], "identity_ref");
    check_open(s);
    return json_array(on_directory(s, [&](fed::FederationDirectory& d) { return d.lookup_keys_for_identity(ref); }));
  }
};

// Reports its finding as a value: a claim that does not hold comes back inside the verdict JSON,
// and no exception is raised for it here. Callers must read the verdict and not take a normal
// return as approval.
struct RootBinding {
  static constexpr const char* name = "root_binding";
  static constexpr const char* doc =
      "root_binding($self, key_id, claimed_pubkey_ed25519_base64)\n--\n\nCheck a claimed key binding against its "
      "provenance chain up to a steward bootstrap; returns the RootingVerdict JSON.";
  static constexpr Param params[] = {{"key_id", true}, {"claimed_pubkey_ed25519_base64", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string key_id = to_text(a[0], "key_id");
    std::string claimed = to_text(a[1], "claimed_pubkey_ed25519_base64");
    check_open(s);
    auto dir = directory_of(s);
    // The verdict is a plain value and not a result with an error side, so without_gil is used
    // directly and there is nothing to map.
    const fed::RootingVerdict v = without_gil([&] { return fed::root_binding(*dir, key_id, claimed); });
    return new_text(json::to_compact_string(v.to_json_value()));
  }
};

// Walks the same kind of chain as root_binding but returns the records themselves and judges no
// claimed public key.
struct ProvenanceChainMethod {
  static constexpr const char* name = "provenance_chain";
  static constexpr const char* doc =
      "provenance_chain($self, key_id)\n--\n\nThe chain of key records from key_id up to its self-signed root, as "
      "JSON.";
  static constexpr Param params[] = {{"key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string key_id = to_text(a[0], "key_id");
    check_open(s);
    auto dir = directory_of(s);
    auto r = without_gil([&] { return fed::provenance_chain(*dir, key_id); });
    // Unlike root_binding this can fail. Only the kind of the error reaches Python, under a query
    // error class and not as a ValueError.
    if (!r) throw_py({ExcClass::LensQueryError, "provenance_chain: " + r.error().kind()});
    return new_text(json::to_compact_string(r->to_json_value()));
  }
};

// Leaves argument conversion, decoding and result writing to paged_call and supplies just the
// store query. The two prefixes let a caller tell a bad filter from a bad cursor.
struct ListFederationKeys {
  static constexpr const char* name = "list_federation_keys";
  static constexpr const char* doc =
      "list_federation_keys($self, filter_json, cursor_json, limit, caller_occurrence_key_id)\n--\n\nA page of "
      "federation keys matching the filter that the caller may read, newest first; FederationKeyListPage JSON.";
  static constexpr Param params[] = {
      {"filter_json", true}, {"cursor_json", true}, {"limit", true}, {"caller_occurrence_key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    return paged_call<fed::FederationKeyFilter, fed::FederationKeyCursor>(
        s, a, "FederationKeyFilter JSON decode: ", "FederationKeyCursor JSON decode: ",
        [](auto& store, const auto& filter, const auto& cursor, std::int64_t limit, const auto& scope) {
          // The caller's scope goes into the query itself, so the limit counts rows after the
          // scope is applied and the page needs no filtering afterwards.
          return store.list_federation_keys_page(filter, cursor, limit, scope);
        });
  }
};

}  // namespace

// A method struct becomes visible to Python only through its entry here, under the struct's `name`
// and not its C++ name. The table entries keep pointers to the name and doc texts, so those must
// have static storage, as the constexpr literals do.
void add_directory_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<ListFederationKeys>());
  t.push_back(method<RegisterPublicKey>());
  t.push_back(method<RegisterFederationKey>());
  t.push_back(method<LookupKeysForIdentity>());
  t.push_back(method<RootBinding>());
  t.push_back(method<ProvenanceChainMethod>());
  t.push_back(method<PutPublicKey>());
  t.push_back(method<LookupPublicKey>());
  t.push_back(method<RegisterSelfFederationKey>());
}

}  // namespace orvim::py::persist_mod
