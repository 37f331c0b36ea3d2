// Engine methods of post-quantum completion: the host's three checked
// attaches and the sweep over the rows still pending. The work is in
// persist/keys (pqc_completion): a supplied half is verified against the
// row's own signer before it is stored, a stored half is never replaced, and
// the sweep signs only this engine's own rows.
#include "python/orvim_persist/engine_methods.hpp"

#include "persist/keys/pqc_completion.hpp"
#include "python/orvim_persist/directory_frame.hpp"

namespace orvim::py::persist_mod {

namespace keys = orvim::persist::keys;
using Dir = orvim::persist::federation::FederationDirectory;

namespace {

// Raised for a missing signer as well as for a signer without a PQC half, so the text names both
// constructor arguments that supply one.
constexpr std::string_view kNoLocalPqcForSweep =
    "no local PQC key configured (pass local_pqc_key_id and local_pqc_key_path to the Engine constructor)";

// Builds the same three keys that run_pqc_sweep puts at the top level, so a host can read totals
// and single tables alike. The field is called signed_ because signed is a C++ keyword; Python
// sees the plain name.
Ref counts_dict(const keys::TableSweepCounts& c) {
  Ref d = new_dict();
  dict_set(d.get(), "scanned", new_int(c.scanned));
  dict_set(d.get(), "signed", new_int(c.signed_));
  dict_set(d.get(), "failed", new_int(c.failed));
  return d;
}

// Returns a report instead of raising for single rows: rows that could not be completed show up
// under failed. The top level holds the totals, and by_table splits them over the three federation
// tables.
struct RunPqcSweep {
  static constexpr const char* name = "run_pqc_sweep";
  static constexpr const char* doc =
      "run_pqc_sweep($self, batch_size=1000)\n--\n\nComplete up to batch_size hybrid-pending rows per table that "
      "this engine's own local key signed, with its ML-DSA-65 half; returns the counts.";
  static constexpr Param params[] = {{"batch_size", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // The limit holds per table, so the default of 1000 allows up to 3000 rows in one call. Zero
    // or a negative number is not refused here but passed to the sweep as it is.
    const std::int64_t batch = a[0] != nullptr ? to_i64(a[0], "batch_size") : 1000;
    check_open(s);
    const auto local = s.engine.local_signer();
    // Tested before the directory is opened, since without a local PQC key the sweep has nothing
    // to sign with.
    if (!local || !local->pqc()) throw_py({ExcClass::ValueError, std::string(kNoLocalPqcForSweep)});
    auto dir = directory_of(s);
    // Signing many rows takes time, so the GIL is released. The lambda touches no Python objects;
    // the dicts are built only after it has returned.
    const keys::PqcSweepReport rep = without_gil([&] { return keys::pqc_sweep(*dir, *local, batch); });
    Ref d = new_dict();
    dict_set(d.get(), "scanned", new_int(rep.scanned()));
    dict_set(d.get(), "signed", new_int(rep.signed_()));
    dict_set(d.get(), "failed", new_int(rep.failed()));
    Ref by = new_dict();
    dict_set(by.get(), "federation_keys", counts_dict(rep.keys));
    dict_set(by.get(), "federation_attestations", counts_dict(rep.attestations));
    dict_set(by.get(), "federation_revocations", counts_dict(rep.revocations));
    dict_set(d.get(), "by_table", std::move(by));
    return d;
  }
};

// The attaches pass their texts on as given; refusals go through the
// federation error mapper (on_directory).
struct AttachKeyPqcSignature {
  static constexpr const char* name = "attach_key_pqc_signature";
  static constexpr const char* doc =
      "attach_key_pqc_signature($self, key_id, pubkey_ml_dsa_65_base64, scrub_signature_pqc)\n--\n\n"
      "Attach an ML-DSA-65 public key and signature to a hybrid-pending key row, after checking that they "
      "verify with the row's classical signature.";
  static constexpr Param params[] = {{"key_id", true}, {"pubkey_ml_dsa_65_base64", true}, {"scrub_signature_pqc", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string id = to_text(a[0], "key_id");
    std::string pk = to_text(a[1], "pubkey_ml_dsa_65_base64");
    std::string sig = to_text(a[2], "scrub_signature_pqc");
    // All three texts have the same type, so swapping pk and sig would still compile; keep them in
    // the order the checked attach expects. A refusal leaves on_directory as a Python exception,
    // and None means the half was accepted.
    on_directory(s, [&](Dir& dir) { return keys::attach_key_pqc_checked(dir, id, pk, sig); });
    return none();
  }
};

// Takes no public key, unlike the attach for key rows: the signature is checked against the keys
// of the attestation's signer, so the caller cannot choose the key it is measured by.
struct AttachAttestationPqcSignature {
  static constexpr const char* name = "attach_attestation_pqc_signature";
  static constexpr const char* doc =
      "attach_attestation_pqc_signature($self, attestation_id, scrub_signature_pqc)\n--\n\n"
      "Attach an ML-DSA-65 signature to a hybrid-pending attestation, after checking it against the signer's keys.";
  static constexpr Param params[] = {{"attestation_id", true}, {"scrub_signature_pqc", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string id = to_text(a[0], "attestation_id");
    std::string sig = to_text(a[1], "scrub_signature_pqc");
    on_directory(s, [&](Dir& dir) { return keys::attach_attestation_pqc_checked(dir, id, sig); });
    return none();
  }
};

// Follows the attestation attach step by step, but the id is looked up among the revocations, so
// an id from the other table does not fit here.
struct AttachRevocationPqcSignature {
  static constexpr const char* name = "attach_revocation_pqc_signature";
  static constexpr const char* doc =
      "attach_revocation_pqc_signature($self, revocation_id, scrub_signature_pqc)\n--\n\n"
      "Attach an ML-DSA-65 signature to a hybrid-pending revocation, after checking it against the signer's keys.";
  static constexpr Param params[] = {{"revocation_id", true}, {"scrub_signature_pqc", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string id = to_text(a[0], "revocation_id");
    std::string sig = to_text(a[1], "scrub_signature_pqc");
    on_directory(s, [&](Dir& dir) { return keys::attach_revocation_pqc_checked(dir, id, sig); });
    return none();
  }
};

}  // namespace

// The method structs are local to this source, so this function is the one way for the module to
// reach them.
void add_pqc_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<AttachKeyPqcSignature>());
  t.push_back(method<AttachAttestationPqcSignature>());
  t.push_back(method<AttachRevocationPqcSignature>());
  t.push_back(method<RunPqcSweep>());
}

}  // namespace orvim::py::persist_mod
