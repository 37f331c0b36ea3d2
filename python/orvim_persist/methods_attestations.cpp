// Engine methods over attestations and revocations: signed writes (with
// their post-quantum fill-in), local-tier writes and promotion, the emit
// ceremony under this node's own key, and the reads by key.
//
// Each runs its directory operation with the interpreter released and maps
// refusals through the federation error mapper (kind code as the message).
#include "python/orvim_persist/engine_methods.hpp"

#include "persist/engine/emit.hpp"
#include "persist/federation/records/attestation.hpp"
#include "persist/federation/records/revocation.hpp"
#include "persist/keys/pqc_completion.hpp"
#include "persist/keys/promotion.hpp"
#include "python/orvim_persist/directory_frame.hpp"

namespace orvim::py::persist_mod {

namespace fed = orvim::persist::federation;
namespace keys = orvim::persist::keys;
namespace eng = orvim::persist::engine;

namespace {

// --- signed writes ---------------------------------------------------------------

struct PutAttestation {
  // The five members name, doc, params, guarded and call form the shape that method<T>() is
  // instantiated with in add_attestation_methods, so every method struct here repeats them. The
  // structs hold no data; everything a call needs comes in through the engine state and the
  // arguments.
  static constexpr const char* name = "put_attestation";
  // CPython reads the text before the "--" line as the signature shown by help() and inspect, and
  // the rest as the docstring. If that layout is broken, the signature line turns into ordinary
  // doc text. The parameter names in it are written by hand and have to agree with params.
  static constexpr const char* doc =
      "put_attestation($self, signed_attestation_json)\n--\n\nAdmit and store a signed attestation.";
  static constexpr Param params[] = {{"signed_attestation_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // The argument is converted before check_open, so a wrong argument type is reported even on a
    // closed engine. The view owns no text; it is used only for the decode below, and the
    // directory call works on the decoded record instead.
    const std::string_view text = text_view(a[0], "signed_attestation_json");
    check_open(s);
    auto rec = fed::SignedAttestation::deserialize_json_edge(text);
    if (!rec) throw_py({ExcClass::ValueError, "SignedAttestation JSON decode: " + rec.error().text()});
    // The directory gets the inner attestation, not the signed wrapper. A refusal leaves the
    // method here as an exception, so the fill-in below runs only for a record that was accepted.
    on_directory(s, [&](fed::FederationDirectory& d) { return d.put_attestation(rec->attestation); });
    const auto& at = rec->attestation;
    // Runs after the store because the fill-in addresses the row by its id and table. It is given
    // the envelope and the classical signature of the same record, so all three must come from one
    // decoded object. The signer is handed over unchecked and may be empty, as emit shows.
    keys::cold_path_pqc_fill(*s.engine.runtime(), directory_of(s), s.engine.local_signer(), keys::PqcTable::Attestations,
                             at.attestation_id, at.attestation_envelope, at.scrub_signature_classical);
    return none();
  }
};

// Shared body of put_revocation and deregister_federation_key, which differ only in the name
// Python sees. A change here alters both, including the text of the decode error.
Ref put_signed_revocation(EngineState& s, const Args& a) {
  const std::string_view text = text_view(a[0], "signed_revocation_json");
  check_open(s);
  auto rec = fed::SignedRevocation::deserialize_json_edge(text);
  if (!rec) throw_py({ExcClass::ValueError, "SignedRevocation JSON decode: " + rec.error().text()});
  // Unlike the attestation path, the whole signed wrapper goes to the directory. As there, a
  // refusal ends the call before the fill-in is reached.
  on_directory(s, [&](fed::FederationDirectory& d) { return d.put_revocation(*rec); });
  const auto& r = rec->revocation;
  // The table tag must match the kind of record whose id is passed: Revocations goes with
  // revocation_id, just as Attestations goes with attestation_id in put_attestation.
  keys::cold_path_pqc_fill(*s.engine.runtime(), directory_of(s), s.engine.local_signer(), keys::PqcTable::Revocations,
                           r.revocation_id, r.revocation_envelope, r.scrub_signature_classical);
  return none();
}

struct PutRevocation {
  static constexpr const char* name = "put_revocation";
  static constexpr const char* doc =
      "put_revocation($self, signed_revocation_json)\n--\n\nAdmit and store a signed revocation.";
  static constexpr Param params[] = {{"signed_revocation_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) { return put_signed_revocation(s, a); }
};

// An alias of put_revocation: it does no check of its own that the revocation concerns a
// particular key, and whatever that method accepts or refuses, this one does too.
struct DeregisterFederationKey {
  static constexpr const char* name = "deregister_federation_key";
  static constexpr const char* doc =
      "deregister_federation_key($self, signed_revocation_json)\n--\n\nThe same as put_revocation: store the "
      "signed revocation that withdraws a key.";
  static constexpr Param params[] = {{"signed_revocation_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) { return put_signed_revocation(s, a); }
};

// --- local tier ------------------------------------------------------------------

Ref local_write(EngineState& s, const Args& a, bool replace) {
  const std::string_view text = text_view(a[0], "input_json");
  check_open(s);
  auto in = fed::LocalAttestationInput::deserialize_json(text);
  if (!in) throw_py({ExcClass::ValueError, "LocalAttestationInput JSON decode: " + in.error().text()});
  // The Python string is built outside the lambda because the lambda runs with the interpreter
  // released, where no Python object may be created. The same split holds for the other wrappers
  // around on_directory in these methods.
  return new_text(on_directory(s, [&](fed::FederationDirectory& d) {
    return replace ? d.upsert_local_attestation(*in) : d.insert_local_attestation(*in);
  }));
}

// Batch form of local_write. The array is decoded as a whole before the directory is touched, so
// one malformed element, say the third of five, raises ValueError with none of the five written.
Ref local_write_many(EngineState& s, const Args& a, bool replace) {
  const std::string_view text = text_view(a[0], "inputs_json");
  check_open(s);
  auto inputs = fed::LocalAttestationInput::list_from_json(text);
  if (!inputs) throw_py({ExcClass::ValueError, "Vec<LocalAttestationInput> JSON decode: " + inputs.error().text()});
  // The full list goes down in one directory call rather than one call per input, so how a refusal
  // midway affects the other rows is decided by the directory, not by this wrapper.
  return text_array(on_directory(s, [&](fed::FederationDirectory& d) {
    return replace ? d.upsert_local_attestation_many(*inputs) : d.insert_local_attestation_many(*inputs);
  }));
}

struct AttestationUpsertLocal {
  static constexpr const char* name = "attestation_upsert_local";
  static constexpr const char* doc =
      "attestation_upsert_local($self, input_json)\n--\n\nWrite an unsigned local-tier attestation, replacing the "
      "attester's local rows of the same dimension; returns its id.";
  static constexpr Param params[] = {{"input_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) { return local_write(s, a, true); }
};

struct AttestationInsertLocal {
  static constexpr const char* name = "attestation_insert_local";
  static constexpr const char* doc =
      "attestation_insert_local($self, input_json)\n--\n\nAppend an unsigned local-tier attestation; returns its id.";
  static constexpr Param params[] = {{"input_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) { return local_write(s, a, false); }
};

struct AttestationUpsertLocalMany {
  static constexpr const char* name = "attestation_upsert_local_many";
  static constexpr const char* doc =
      "attestation_upsert_local_many($self, inputs_json)\n--\n\nattestation_upsert_local for each input of a JSON "
      "array; returns the ids as a JSON array.";
  static constexpr Param params[] = {{"inputs_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) { return local_write_many(s, a, true); }
};

struct AttestationInsertLocalMany {
  static constexpr const char* name = "attestation_insert_local_many";
  static constexpr const char* doc =
      "attestation_insert_local_many($self, inputs_json)\n--\n\nattestation_insert_local for each input of a JSON "
      "array; returns the ids as a JSON array.";
  static constexpr Param params[] = {{"inputs_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) { return local_write_many(s, a, false); }
};

struct AttestationPromote {
  static constexpr const char* name = "attestation_promote";
  static constexpr const char* doc =
      "attestation_promote($self, attestation_id)\n--\n\nSign a local-tier attestation issued by this node's key "
      "and move it to the federation tier; False when it already is.";
  static constexpr Param params[] = {{"attestation_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // Copied into an owned string rather than viewed, because the id is still read inside the
    // directory call, while the interpreter is released.
    std::string id = to_text(a[0], "attestation_id");
    check_open(s);
    // The handle stays in this local until the directory call returns, since the lambda passes on
    // only the raw pointer from get(). There is no presence check here: with no local signer,
    // promote_local_attestation receives a null pointer.
    const auto local = s.engine.local_signer();
    return new_bool(
        on_directory(s, [&](fed::FederationDirectory& d) { return keys::promote_local_attestation(d, local.get(), id); }));
  }
};

// --- emit ceremony ---------------------------------------------------------------

constexpr std::string_view kEmitNeedsSigner =
    "emit_attestation requires a PQC-configured local signer (construct the engine with local_pqc_key_id + "
    "local_pqc_key_path)";

// Body of both emit methods. check_signer decides two things together: whether a missing signer is
// caught here, and which engine function does the emission. With true and no signer, the caller
// gets ValueError with kEmitNeedsSigner before the directory is used; with false, the null pointer
// travels on to emit_attestation_self and its refusal comes back through the error mapper.
Ref emit(EngineState& s, const Args& a, bool check_signer) {
  const std::string_view text = text_view(a[0], "input_json");
  check_open(s);
  auto in = fed::EmitAttestationInput::deserialize_json(text);
  if (!in) throw_py({ExcClass::ValueError, "EmitAttestationInput JSON decode: " + in.error().text()});
  const auto local = s.engine.local_signer();
  // Placed after the decode, so malformed JSON is reported first even when there is no signer.
  // Only the presence of the signer is tested.
  if (check_signer && !local) throw_py({ExcClass::ValueError, std::string(kEmitNeedsSigner)});
  return new_text(on_directory(s, [&](fed::FederationDirectory& d) {
    // Both branches must return the same type, because new_text takes the one result. The pointer
    // is borrowed from local, which outlives the call.
    return check_signer ? eng::emit_attestation(d, local.get(), *in) : eng::emit_attestation_self(d, local.get(), *in);
  }));
}

struct EmitAttestation {
  static constexpr const char* name = "emit_attestation";
  static constexpr const char* doc =
      "emit_attestation($self, input_json)\n--\n\nSign an attestation with this node's hybrid local signer and "
      "store it at the federation tier; returns its id.";
  static constexpr Param params[] = {{"input_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) { return emit(s, a, true); }
};

struct EmitAttestationSelf {
  static constexpr const char* name = "emit_attestation_self";
  static constexpr const char* doc =
      "emit_attestation_self($self, input_json)\n--\n\nemit_attestation with the engine's composed signer; a "
      "missing signer is refused by the emission.";
  static constexpr Param params[] = {{"input_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) { return emit(s, a, false); }
};

// --- reads by key ----------------------------------------------------------------

struct ListAttestationsBy {
  static constexpr const char* name = "list_attestations_by";
  static constexpr const char* doc =
      "list_attestations_by($self, attesting_key_id)\n--\n\nThe federation-tier attestations issued by a key, as a "
      "JSON array.";
  static constexpr Param params[] = {{"attesting_key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string key = to_text(a[0], "attesting_key_id");
    check_open(s);
    // Only the key is passed on, without limit or cursor, so the whole result is turned into one
    // JSON array. For a key with many attestations, the paged lists below keep the answer bounded.
    return json_array(on_directory(s, [&](fed::FederationDirectory& d) { return d.list_attestations_by(key); }));
  }
};

struct RevocationsFor {
  static constexpr const char* name = "revocations_for";
  static constexpr const char* doc =
      "revocations_for($self, revoked_key_id)\n--\n\nThe revocations of a key, as a JSON array.";
  static constexpr Param params[] = {{"revoked_key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string key = to_text(a[0], "revoked_key_id");
    check_open(s);
    // Looks up by the key that was revoked, not by the key that issued the revocation. The key
    // string is owned, for the same reason as in attestation_promote.
    return json_array(on_directory(s, [&](fed::FederationDirectory& d) { return d.revocations_for(key); }));
  }
};

// --- paged lists -------------------------------------------------------------------

struct ListAttestations {
  static constexpr const char* name = "list_attestations";
  static constexpr const char* doc =
      "list_attestations($self, filter_json, cursor_json, limit, caller_occurrence_key_id)\n--\n\nA page of "
      "attestations matching the filter that the caller may read, newest first; AttestationListPage JSON.";
  // All four are required here, unlike in list_attestations_for. The order matters, because
  // paged_call is handed the argument array itself and not the single values.
  static constexpr Param params[] = {
      {"filter_json", true}, {"cursor_json", true}, {"limit", true}, {"caller_occurrence_key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // The two template types choose what the filter and cursor JSON are decoded into, and the two
    // strings are the matching error prefixes, so each pair has to be changed together. The lambda
    // adds only the store call.
    return paged_call<fed::AttestationFilter, fed::AttestationCursor>(
        s, a, "AttestationFilter JSON decode: ", "AttestationCursor JSON decode: ",
        [](auto& store, const auto& filter, const auto& cursor, std::int64_t limit, const auto& scope) {
          return store.list_attestations_page(filter, cursor, limit, scope);
        });
  }
};

// Narrows list_attestations to one attested key. It cannot go through paged_call, because its
// first argument is a plain key id instead of filter JSON and the rest may be left out, so it
// converts the arguments itself and joins the common path at run_page.
struct ListAttestationsFor {
  static constexpr const char* name = "list_attestations_for";
  static constexpr const char* doc =
      "list_attestations_for($self, target_key_id, cursor_json=None, limit=100, caller_occurrence_key_id=None)\n--"
      "\n\nA page of the attestations about one key that the caller may read; AttestationListPage JSON.";
  // The flag false marks an argument the caller may omit; its slot in the argument array is then a
  // null pointer, which call has to allow for.
  static constexpr Param params[] = {
      {"target_key_id", true}, {"cursor_json", false}, {"limit", false}, {"caller_occurrence_key_id", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string target = to_text(a[0], "target_key_id");
    const std::optional<std::string_view> cursor_text = opt_text_view(a[1], "cursor_json");
    // An omitted limit becomes 100, and limit=25 gives 25. Only omission is caught by the null
    // test: an explicit None is a real object and goes to to_i64. No range is enforced here. The
    // default also appears in the doc text, so both need the same number.
    const std::int64_t limit = a[2] != nullptr ? to_i64(a[2], "limit") : 100;
    auto caller = to_opt_text(a[3], "caller_occurrence_key_id");
    check_open(s);
    // Decoded before run_page so that a bad cursor raises ValueError without any read. An omitted
    // cursor stays an empty optional.
    auto cursor = decode_opt_or_raise<fed::AttestationCursor>(cursor_text, "AttestationCursor JSON decode: ");
    fed::AttestationFilter filter;
    // The only field set; the others keep their defaults. The key id is therefore the one
    // condition this method adds, and the caller's scope is applied separately through run_page.
    filter.attested_key_id = target;
    // run_page takes the optional caller id and gives the lambda a CallerScope, which must be
    // passed on to the store for the page to be limited to what that caller may read. The lambda
    // captures the filter, cursor and limit by reference, so it must not outlive this call.
    return run_page(s, caller, [&](auto& store, const fed::CallerScope& scope) {
      // Same store call as list_attestations, with this method's own name as an extra last
      // argument that list_attestations leaves out.
      return store.list_attestations_page(filter, cursor, limit, scope, "list_attestations_for");
    });
  }
};

struct ListRevocations {
  static constexpr const char* name = "list_revocations";
  static constexpr const char* doc =
      "list_revocations($self, filter_json, cursor_json, limit, caller_occurrence_key_id)\n--\n\nA page of "
      "revocations matching the filter that the caller may read, newest first; RevocationListPage JSON.";
  static constexpr Param params[] = {
      {"filter_json", true}, {"cursor_json", true}, {"limit", true}, {"caller_occurrence_key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // Same path as list_attestations with the revocation types. Filter and cursor types are
    // distinct for the two lists, so a cursor has to be decoded with the type of the list it
    // belongs to.
    return paged_call<fed::RevocationFilter, fed::RevocationCursor>(
        s, a, "RevocationFilter JSON decode: ", "RevocationCursor JSON decode: ",
        [](auto& store, const auto& filter, const auto& cursor, std::int64_t limit, const auto& scope) {
          return store.list_revocations_page(filter, cursor, limit, scope);
        });
  }
};

}  // namespace

// Makes the structs above callable from Python; one without a line here still compiles but is not
// exposed. Entries are appended to the caller's vector, and the zeroed entry that CPython expects
// at the end of a method table is not added here, so further groups can follow.
void add_attestation_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<ListAttestations>());
  t.push_back(method<ListAttestationsFor>());
  t.push_back(method<ListRevocations>());
  t.push_back(method<PutAttestation>());
  t.push_back(method<AttestationUpsertLocal>());
  t.push_back(method<AttestationInsertLocal>());
  t.push_back(method<AttestationUpsertLocalMany>());
  t.push_back(method<AttestationInsertLocalMany>());
  t.push_back(method<AttestationPromote>());
  t.push_back(method<EmitAttestation>());
  t.push_back(method<EmitAttestationSelf>());
  t.push_back(method<ListAttestationsBy>());
  t.push_back(method<PutRevocation>());
  t.push_back(method<DeregisterFederationKey>());
  t.push_back(method<RevocationsFor>());
}

}  // namespace orvim::py::persist_mod
