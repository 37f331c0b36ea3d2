// The signature checks of a trace: the classical (Ed25519-only) check and
// the hybrid check over the canonical trace bytes (canonical.hpp), and the
// choice of canonical form by the trace's schema version.
#pragma once

#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "persist/trace/records.hpp"
#include "persist/verify/canonical.hpp"
#include "persist/verify/hybrid_verify.hpp"
#include "persist/verify/verify_error.hpp"

namespace orvim::persist::trace {

// Whether a schema version's major number is above 2: the text before the
// first "." must be an unsigned 32-bit decimal (a leading "+" allowed,
// nothing else) greater than 2. No ".", an empty part, a sign "-", a
// non-digit or an overflow give false. Traces whose major is above 2 are
// signed over RFC 8785 bytes, older ones over the persistence form.
bool schema_major_above_2(std::string_view version);

// Classical (Ed25519-only) check of a trace's `signature` against a 32-byte
// public key, in this order:
//   1. the signature text decodes as standard base64 (padding required),
//      else as base64url without padding, else as base64url with padding;
//      when all three fail, InvalidSignature with the last decoder's text;
//   2. it is 64 bytes, else InvalidSignature "expected 64-byte signature,
//      got {n}";
//   3. the shape for the trace's version (UnsupportedSchemaVersion);
//   4. an info event `federation_canonical_match_total` (wire, trace_id);
//   5. strict Ed25519 (small-order keys and R refused) over the shape in
//      the persistence form, whatever the version: SignatureMismatch when
//      it does not hold.
Result<void, VerifyError> verify_trace_signature(const CompleteTrace& trace, ByteSpan ed25519_public_key);

// Hybrid check of a trace: its shape written with `canonicalizer`, then
// verify_hybrid with `signature`, `signature_ml_dsa_65`, the caller's
// Ed25519 key (standard base64), the trace's `pubkey_ml_dsa_65`, `policy`
// and no row age. A shape that cannot be built or written is Crypto
// "crypto: canonicalize: {verify error's message}".
Result<verify::HybridOutcome, verify::HybridVerifyError> verify_trace_hybrid(const CompleteTrace& trace,
                                                                            const Canonicalizer& canonicalizer,
                                                                            std::string_view ed25519_pubkey_b64,
                                                                            const verify::HybridPolicy& policy);

}  // namespace orvim::persist::trace
