// Emitting attestations, delegations and withdrawals under the local key.
#include "persist/engine/emit.hpp"

#include <array>

#include "base/codec.hpp"
#include "base/random.hpp"
#include "orvim-crypto/canonical_json.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/federation/admission.hpp"

namespace orvim::persist::engine {

// Signs an envelope under the local key and stores it as an attestation. Both public emits run the
// same path: check the signer, canonicalize the envelope, sign those bytes, then build the row and
// put it in the directory. The canonical bytes tie the steps together, because the signature and
// the content hash must cover the same string. Delegations and withdrawals only prepare an input
// and go through the general emit. Nothing is written until signing has succeeded, so a failure
// before that leaves the directory untouched.
Result<std::string, federation::FederationError> canonicalize_emit_envelope(const json::Value& envelope) {
  auto bytes = crypto::to_jcs_bytes(envelope);
  if (!bytes) {
    return unexpected(federation::FederationError::backend(
        "emit_attestation canonicalize: canonicalization byte-equivalence violated: jcs (rfc 8785): " +
        bytes.error().message()));
  }
  return std::move(*bytes);
}

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (!os_random_fill(b)) {
    // The OS source failing is not recoverable here; an id from a broken
    // source must never be handed out.
    std::abort();
  }
  // The high four bits of byte 6 carry the version and the top two bits of byte 8 the variant; the
  // other 122 bits stay random. For example, 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8
  // becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string h = hex_encode(b);
  // The 32 hex digits are cut into groups of 8, 4, 4, 4 and 12.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

Result<std::string, federation::FederationError> store_emitted_attestation(
    federation::FederationDirectory& directory, const std::string& signer_key_id, std::string_view canonical_bytes,
    const HybridSignature& signature, const federation::EmitAttestationInput& input, UtcTime now) {
  // The caller must pass the bytes that `signature` was made over and the key id of the signer
  // that made it. Neither is checked here, so a mismatch would be stored as a row whose signature
  // does not fit its hash.
  federation::Attestation a;
  a.attestation_id = new_uuid_v4();
  a.attesting_key_id = signer_key_id;
  a.scrub_key_id = signer_key_id;
  // Without a named subject the signer attests about itself.
  a.attested_key_id = input.attested_key_id.value_or(signer_key_id);
  a.attestation_type = input.attestation_type;
  a.weight = input.weight;
  a.expires_at = input.expires_at;
  a.attestation_envelope = input.attestation_envelope;
  // An empty list, never "no list": the row stores an array either way and
  // reads back as an empty list, which is what every copy of it hashes.
  a.subject_key_ids = input.subject_key_ids;
  // One clock value fills all three times, so the row never shows its signature completed before
  // it was asserted.
  a.asserted_at = now;
  a.scrub_timestamp = now;
  a.pqc_completed_at = now;
  // Hashed from the canonical bytes, not from the envelope object, so key order or spacing in the
  // input cannot change the digest.
  a.original_content_hash = hex_encode(crypto::sha256(as_bytes(canonical_bytes)));
  a.scrub_signature_classical = base64_encode(signature.ed25519);
  a.scrub_signature_pqc = base64_encode(signature.ml_dsa_65);
  a.persist_row_hash.clear();
  // The input's cohort is optional by being empty; the tier below is fixed and cannot be chosen by
  // the caller.
  a.cohort_scope = input.cohort_scope.empty() ? std::string("federation") : input.cohort_scope;
  a.tier = "federation";
  if (auto put = directory.put_attestation(a); !put) return unexpected(std::move(put.error()));
  return a.attestation_id;
}

namespace {

// The shared steps of both emits; they differ only in how a missing signer
// and a failed signature are worded.
template <class NoSigner, class SignFailure>
Result<std::string, federation::FederationError> emit_with(federation::FederationDirectory& directory,
                                                           const LocalSigner* signer,
                                                           const federation::EmitAttestationInput& input,
                                                           NoSigner no_signer, SignFailure sign_failure) {
  // Tested before any use of the pointer. The standard no-signer text goes through the caller's
  // wording function, which lets each emit report it in its own terms.
  if (signer == nullptr) return unexpected(no_signer(LocalSignerError::no_local_signer().message));
  const std::string signer_key_id = signer->derived_key_id();
  auto bytes = canonicalize_emit_envelope(input.attestation_envelope);
  if (!bytes) return unexpected(std::move(bytes.error()));
  // The local `bytes` is signed here and passed on below for hashing. Canonicalizing a second time
  // instead would make the match depend on two runs agreeing.
  auto sig = signer->sign_hybrid(as_bytes(*bytes));
  if (!sig) return unexpected(sign_failure(sig.error().message));
  // The clock is read after signing, so the completion time is not earlier than the signature.
  return store_emitted_attestation(directory, signer_key_id, *bytes, *sig, input, utc_now());
}

}  // namespace

Result<std::string, federation::FederationError> emit_attestation(federation::FederationDirectory& directory,
                                                                  const LocalSigner* signer,
                                                                  const federation::EmitAttestationInput& input) {
  auto sign_failure = [](std::string_view why) {
    return federation::FederationError::backend(
        "emit_attestation sign_hybrid: " + std::string(why) +
        " — a conformant federation-tier emit requires a hybrid (Ed25519 + ML-DSA-65) signer (CC 5.3.2.4.3.1)");
  };
  // The same wording serves both cases: here a null signer reads as a failed sign step.
  return emit_with(directory, signer, input, sign_failure, sign_failure);
}

Result<std::string, federation::FederationError> emit_attestation_self(federation::FederationDirectory& directory,
                                                                       const LocalSigner* signer,
                                                                       const federation::EmitAttestationInput& input) {
  // A null signer is reported as a failure to derive the key id, the first step that needs one,
  // and without the hint about hybrid signers.
  auto no_signer = [](std::string_view why) {
    return federation::FederationError::backend("emit_attestation_self derive key_id: " + std::string(why));
  };
  auto sign_failure = [](std::string_view why) {
    return federation::FederationError::backend(
        "emit_attestation_self sign_hybrid: " + std::string(why) +
        " — a conformant federation-tier emit requires a composed hybrid (Ed25519 + ML-DSA-65) signer (CC "
        "5.3.2.4.3.1)");
  };
  return emit_with(directory, signer, input, no_signer, sign_failure);
}

json::Value withdraws_envelope_json(std::string_view attestation_id, std::string_view attestation_type) {
  json::Value env = json::Value::object();
  // The order of these calls does not affect the signature, as RFC 8785 sorts the keys before the
  // bytes are signed.
  env.set("kind", json::Value::string("withdraws"));
  env.set("references_attestation_id", json::Value::string(std::string(attestation_id)));
  env.set("references_attestation_type", json::Value::string(std::string(attestation_type)));
  return env;
}

Result<std::string, federation::FederationError> emit_delegation(federation::FederationDirectory& directory,
                                                                 const LocalSigner* signer,
                                                                 std::string_view delegate_key_id,
                                                                 const std::vector<std::string>& scope,
                                                                 bool sub_delegation) {
  auto input = federation::EmitAttestationInput::new_federation(
      "delegates_to", federation::delegates_to_envelope(delegate_key_id, scope, sub_delegation));
  // The delegate must be set here as well as in the envelope; otherwise the row would fall back to
  // the signer as its attested key.
  input.attested_key_id = std::string(delegate_key_id);
  return emit_attestation(directory, signer, input);
}

Result<std::string, federation::FederationError> emit_withdraws(federation::FederationDirectory& directory,
                                                                const LocalSigner* signer,
                                                                std::string_view attestation_id,
                                                                std::string_view attested_key_id) {
  // The engine withdraws only its own delegations this way.
  auto input = federation::EmitAttestationInput::new_federation(
      "withdraws", withdraws_envelope_json(attestation_id, "delegates_to"));
  // Taken from the caller as given, so it should be the key that the withdrawn delegation was
  // about.
  input.attested_key_id = std::string(attested_key_id);
  return emit_attestation(directory, signer, input);
}

}  // namespace orvim::persist::engine
