// Engine methods that state delegations and moderation facts under this
// node's own key: each builds one attestation and hands it to the engine's
// emission, which signs it with both halves of the local signer and stores it
// through the directory's admission rules (community authority, owner
// binding, node-agency gate, moderate duty are decided there).
//
// An appointment is a plain scoped delegation: the community it is made for
// is not written into it, so the duty it carries holds wherever the
// appointing key is an authority root.
#include "python/orvim_persist/engine_methods.hpp"

#include "base/json.hpp"
#include "persist/engine/emit.hpp"
#include "persist/federation/admission.hpp"

namespace orvim::py::persist_mod {

namespace fed = orvim::persist::federation;
namespace eng = orvim::persist::engine;

namespace {

// Raised by run_emit, so the methods of this file share one text for a missing signer.
constexpr std::string_view kCeremonyNeedsSigner =
    "this emit ceremony requires a PQC-configured local signer (construct the engine with local_pqc_key_id + "
    "local_pqc_key_path)";

// Runs one emission with the local signer; refusals through the federation
// error mapper.
template <class Fn>
Ref run_emit(EngineState& s, Fn fn) {
  // Common frame of all six methods: closed check, signer check, then the directory, so nothing is
  // emitted when either check fails. Arguments have been converted by the caller beforehand, which
  // means a wrong type is reported even on a closed engine.
  check_open(s);
  // Held by value so that the signer stays alive while the interpreter is released. The callback
  // receives only a raw pointer, which is valid for the duration of the call and must not be kept.
  const auto local = s.engine.local_signer();
  if (!local) throw_py({ExcClass::ValueError, std::string(kCeremonyNeedsSigner)});
  auto dir = directory_of(s);
  // The callback runs without the interpreter lock and must not touch Python objects. That is why
  // each method first copies its arguments into C++ strings and vectors, which the lambdas capture
  // by reference; those locals outlive the call.
  auto r = without_gil([&] { return fn(*dir, local.get()); });
  if (!r) throw_py(federation_error_to_pyerr(r.error()));
  // The successful value is the id of the new attestation, which a caller keeps in order to
  // withdraw the delegation later.
  return new_text(*r);
}

// A scope list must be a sequence of str, never a bare str.
std::vector<std::string> scope_list(PyObject* o, const char* param) { return to_text_list(o, param); }

// The most general of the three delegating methods: the scopes and the deputisation flag both come
// from the caller. The flag is a required argument, so whether the delegate may pass the scopes on
// is stated on each call and not defaulted.
struct GrantDelegation {
  static constexpr const char* name = "grant_delegation";
  static constexpr const char* doc =
      "grant_delegation($self, delegate_key_id, scopes, sub_delegation)\n--\n\nDelegate the given scope tokens to "
      "a key, with an explicit deputisation flag; returns the attestation id.";
  static constexpr Param params[] = {{"delegate_key_id", true}, {"scopes", true}, {"sub_delegation", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string delegate = to_text(a[0], "delegate_key_id");
    std::vector<std::string> scopes = scope_list(a[1], "scopes");
    const bool sub = to_bool(a[2], "sub_delegation");
    return run_emit(s, [&](fed::FederationDirectory& dir, const eng::LocalSigner* signer) {
      return eng::emit_delegation(dir, signer, delegate, scopes, sub);
    });
  }
};

// The same emission as grant_delegation with the deputisation flag fixed to false, so the bound
// key cannot pass the scopes on. The scope texts are forwarded as given; no infra: prefix is
// tested in this method.
struct OwnerBind {
  static constexpr const char* name = "owner_bind";
  static constexpr const char* doc =
      "owner_bind($self, node_or_agent_key_id, infra_scopes)\n--\n\nOwner-bind a node or agent occurrence by "
      "granting it infra: scopes (never sub-delegable); returns the attestation id.";
  static constexpr Param params[] = {{"node_or_agent_key_id", true}, {"infra_scopes", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string key = to_text(a[0], "node_or_agent_key_id");
    std::vector<std::string> scopes = scope_list(a[1], "infra_scopes");
    return run_emit(s, [&](fed::FederationDirectory& dir, const eng::LocalSigner* signer) {
      return eng::emit_delegation(dir, signer, key, scopes, false);
    });
  }
};

// An appointment is a delegation whose scope list holds the duty as its only entry, so several
// duties take several calls and each one yields its own attestation id.
struct AddModerator {
  static constexpr const char* name = "add_moderator";
  static constexpr const char* doc =
      "add_moderator($self, community_id, moderator_key_id, duty)\n--\n\nAppoint a moderator for one duty in one "
      "community; returns the attestation id.";
  static constexpr Param params[] = {{"community_id", true}, {"moderator_key_id", true}, {"duty", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    (void)to_text(a[0], "community_id");
    std::string moderator = to_text(a[1], "moderator_key_id");
    std::string duty = to_text(a[2], "duty");
    return run_emit(s, [&](fed::FederationDirectory& dir, const eng::LocalSigner* signer) {
      // The braces build the one-element scope list. The final true lets the moderator delegate
      // the duty further, the opposite of owner_bind.
      return eng::emit_delegation(dir, signer, moderator, {duty}, true);
    });
  }
};

// Emits a new withdrawal that names the earlier attestation, so the id returned is that of the
// withdrawal and not of the delegation. The target is the id that grant_delegation or owner_bind
// returned.
struct RevokeDelegation {
  static constexpr const char* name = "revoke_delegation";
  static constexpr const char* doc =
      "revoke_delegation($self, target_attestation_id, delegate_key_id)\n--\n\nWithdraw a delegation this node "
      "granted; returns the attestation id of the withdrawal.";
  static constexpr Param params[] = {{"target_attestation_id", true}, {"delegate_key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string target = to_text(a[0], "target_attestation_id");
    std::string delegate = to_text(a[1], "delegate_key_id");
    return run_emit(s, [&](fed::FederationDirectory& dir, const eng::LocalSigner* signer) {
      return eng::emit_withdraws(dir, signer, target, delegate);
    });
  }
};

// Performs the same emission as revoke_delegation. The target id selects what is withdrawn, so it
// should be the one add_moderator returned; the community and the duty are only converted as text
// and do not narrow the selection.
struct RemoveModerator {
  static constexpr const char* name = "remove_moderator";
  static constexpr const char* doc =
      "remove_moderator($self, community_id, target_attestation_id, moderator_key_id, duty)\n--\n\nWithdraw a "
      "moderator appointment; returns the attestation id of the withdrawal.";
  static constexpr Param params[] = {
      {"community_id", true}, {"target_attestation_id", true}, {"moderator_key_id", true}, {"duty", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    (void)to_text(a[0], "community_id");
    std::string target = to_text(a[1], "target_attestation_id");
    std::string moderator = to_text(a[2], "moderator_key_id");
    (void)to_text(a[3], "duty");
    return run_emit(s, [&](fed::FederationDirectory& dir, const eng::LocalSigner* signer) {
      return eng::emit_withdraws(dir, signer, target, moderator);
    });
  }
};

// Builds its attestation by hand, since a report is a score about content and not a delegation.
// The content digest and the community are written into the envelope as given, without a format
// check here. The duty is only converted as text and does not enter the envelope.
struct FileModeration {
  static constexpr const char* name = "file_moderation";
  static constexpr const char* doc =
      "file_moderation($self, content_sha256, community_id, duty, allegation_type)\n--\n\nFile a moderation "
      "report over content in a community; returns the attestation id.";
  static constexpr Param params[] = {
      {"content_sha256", true}, {"community_id", true}, {"duty", true}, {"allegation_type", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string content = to_text(a[0], "content_sha256");
    std::string community = to_text(a[1], "community_id");
    (void)to_text(a[2], "duty");
    std::string allegation = to_text(a[3], "allegation_type");
    return run_emit(s, [&](fed::FederationDirectory& dir, const eng::LocalSigner* signer) {
      json::Value env = json::Value::object();
      env.set("kind", json::Value::string("scores"));
      // The allegation becomes part of the dimension name: "spam" gives "moderation:spam". Reports
      // with different allegation types therefore fall under different dimensions.
      env.set("dimension", json::Value::string("moderation:" + allegation));
      // Score and confidence are the same for each report filed here; the caller has no say in
      // them.
      env.set("score", json::Value::from_double(1.0));
      env.set("confidence", json::Value::from_double(0.9));
      env.set("content_sha256", json::Value::string(content));
      env.set("community_id", json::Value::string(community));
      // The type "scores" is given twice, in the envelope's kind and as the attestation type, and
      // the two must be changed together. The envelope is moved, so it cannot be used after this
      // call.
      return eng::emit_attestation(dir, signer, fed::EmitAttestationInput::new_federation("scores", std::move(env)));
    });
  }
};

}  // namespace

// Registers instance methods, in contrast to the static coordination ones, because each of them
// needs the engine's signer and directory.
void add_delegation_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<GrantDelegation>());
  t.push_back(method<OwnerBind>());
  t.push_back(method<AddModerator>());
  t.push_back(method<RevokeDelegation>());
  t.push_back(method<RemoveModerator>());
  t.push_back(method<FileModeration>());
}

}  // namespace orvim::py::persist_mod
