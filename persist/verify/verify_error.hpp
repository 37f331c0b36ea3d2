// The persistence verification module's error: canonical forms, trace
// signature verification and ingest verification all report through it.
//
//   | kind                       | code                                | message                                             |
//   |----------------------------|-------------------------------------|-----------------------------------------------------|
//   | SignatureMismatch          | verify_signature_mismatch           | "signature mismatch"                                |
//   | CanonicalizationInternal   | verify_canonicalization_internal    | "canonicalization byte-equivalence violated: {}"    |
//   | UnknownKey                 | verify_unknown_key                  | "unknown signing key id: {}"                        |
//   | InvalidSignature           | verify_invalid_signature            | "invalid signature encoding: {}"                    |
//   | Internal                   | verify_internal                     | "internal: {}"                                      |
//   | UnsupportedSchemaVersion   | verify_unsupported_schema_version   | "unsupported schema version for verify dispatch: {}"|
//   | HybridRequired             | verify_hybrid_required              | "hybrid required: classical-only trace rejected at admission (trace-tier hard cut)" |
//   | HybridFailed               | verify_hybrid_failed                | "hybrid verify failed: {}"                          |
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvim::persist {

enum class VerifyErrorKind : std::uint8_t {
  SignatureMismatch,
  CanonicalizationInternal,
  UnknownKey,
  InvalidSignature,
  Internal,
  UnsupportedSchemaVersion,
  HybridRequired,
  HybridFailed,
};

std::string_view kind_code(VerifyErrorKind kind);

struct VerifyError {
  VerifyErrorKind kind{};
  std::string detail;  // the text in the message's placeholder, if it has one

  // The fixed message with `detail` filled in.
  std::string message() const;
  std::string_view code() const { return kind_code(kind); }

  static VerifyError make(VerifyErrorKind kind, std::string detail = {}) { return VerifyError{kind, std::move(detail)}; }
  friend bool operator==(const VerifyError&, const VerifyError&) = default;
};

}  // namespace orvim::persist
