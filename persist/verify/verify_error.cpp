// Texts and kind codes of the persistence verification error.
#include "persist/verify/verify_error.hpp"

namespace orvim::persist {

// Gives a persistence verification error its two texts, a fixed code and a readable message. Both
// come from switches over the same kind, so a new kind needs a case in each; without one it would
// report "verify_internal" and its bare detail.
std::string_view kind_code(VerifyErrorKind kind) {
  switch (kind) {
    case VerifyErrorKind::SignatureMismatch: return "verify_signature_mismatch";
    case VerifyErrorKind::CanonicalizationInternal: return "verify_canonicalization_internal";
    case VerifyErrorKind::UnknownKey: return "verify_unknown_key";
    case VerifyErrorKind::InvalidSignature: return "verify_invalid_signature";
    case VerifyErrorKind::Internal: return "verify_internal";
    case VerifyErrorKind::UnsupportedSchemaVersion: return "verify_unsupported_schema_version";
    case VerifyErrorKind::HybridRequired: return "verify_hybrid_required";
    case VerifyErrorKind::HybridFailed: return "verify_hybrid_failed";
  }
  return "verify_internal";
}

// SignatureMismatch and HybridRequired have complete texts and drop `detail`; the other kinds
// append it, so UnknownKey with detail "k1" reads "unknown signing key id: k1", and an empty
// detail leaves the text ending after the colon and space.
std::string VerifyError::message() const {
  switch (kind) {
    case VerifyErrorKind::SignatureMismatch: return "signature mismatch";
    case VerifyErrorKind::CanonicalizationInternal: return "canonicalization byte-equivalence violated: " + detail;
    case VerifyErrorKind::UnknownKey: return "unknown signing key id: " + detail;
    case VerifyErrorKind::InvalidSignature: return "invalid signature encoding: " + detail;
    case VerifyErrorKind::Internal: return "internal: " + detail;
    case VerifyErrorKind::UnsupportedSchemaVersion: return "unsupported schema version for verify dispatch: " + detail;
    case VerifyErrorKind::HybridRequired:
      return "hybrid required: classical-only trace rejected at admission (trace-tier hard cut)";
    case VerifyErrorKind::HybridFailed: return "hybrid verify failed: " + detail;
  }
  return detail;
}

}  // namespace orvim::persist
