// Signed admission of derived records; see admission.hpp.
#include "persist/analytics/admission.hpp"

#include "base/codec.hpp"
#include "persist/engine/directory_verify.hpp"

namespace orvim::persist::analytics {

// Encodes the two signatures as base64 text and passes them, with the canonical bytes and key id,
// to the directory-backed verifier, then maps its outcome to success or a refusal.
Result<void, AdmissionRefusal> admit_signed(federation::FederationDirectory& dir,
                                            const std::vector<std::uint8_t>& canonical_bytes,
                                            const std::vector<std::uint8_t>& ed25519_sig,
                                            const std::vector<std::uint8_t>& ml_dsa_65_sig,
                                            const std::string& signing_key_id) {
  const std::string ed_b64 = base64_encode(ByteSpan(ed25519_sig.data(), ed25519_sig.size()));
  const std::string pq_b64 = base64_encode(ByteSpan(ml_dsa_65_sig.data(), ml_dsa_65_sig.size()));
  auto outcome = engine::verify_hybrid_with_directory_sqlite(
      dir, ByteSpan(canonical_bytes.data(), canonical_bytes.size()), signing_key_id, ed_b64,
      std::optional<std::string_view>(pq_b64), verify::HybridPolicy::strict());
  if (!outcome) {
    const verify::HybridVerifyError& e = outcome.error();
    AdmissionRefusal r{e.message, std::string(e.code()), {}};
    // The unknown signer is recognised by text inside the message, so rewording that message would
    // make the token fall back to the kind code.
    r.token = e.message.find("verify_unknown_key") != std::string::npos ? "verify_unknown_key" : r.kind;
    return unexpected(std::move(r));
  }
  // A verifier call can succeed without establishing both parts, so the outcome kind is checked
  // too; the empty text and kind mark this refusal for the caller.
  if (outcome->kind != verify::HybridOutcomeKind::HybridVerified) {
    return unexpected(AdmissionRefusal{{}, {}, "hybrid_verify_strict_required"});
  }
  return {};
}

}  // namespace orvim::persist::analytics
