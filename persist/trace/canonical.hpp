// The canonical trace forms an agent signs, and their digests.
//
// A trace's signature covers no JSON text as sent but a value rebuilt from
// the parsed record; three wire generations sign three shapes (objects, so
// member order is irrelevant: the canonical writer sorts):
//
//   shape                 versions           members
//   9-field               "2.7.0"            trace_id, thought_id, task_id (null
//                                            when absent), agent_id_hash,
//                                            started_at, completed_at, trace_level,
//                                            trace_schema_version, components (A)
//   9-field with profile  "2.7.9", "3.0.0"   the same with components (B), plus
//                                            deployment_profile when present
//   2-field               "2.7.legacy"       components (C), trace_level
//
// Component forms, one object per component in the trace's order:
//   A  component_type, data, event_type, timestamp (the component's own
//      agent_id_hash left out)
//   B  A plus agent_id_hash: the component's, else the trace's
//   C  the component's record form with its blanks removed: recursively,
//      children first, every member and element that is null, "", [] or {}
//      goes, so a container left empty goes in turn; the component object
//      itself always stays, even as {}.
//
// Timestamps are the texts as received; enumerations their wire names.
#pragma once

#include <cstddef>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "persist/trace/records.hpp"
#include "persist/verify/canonical.hpp"
#include "persist/verify/hybrid_verify.hpp"
#include "persist/verify/verify_error.hpp"

namespace orvim::persist::trace {

json::Value canonical_trace_9field(const CompleteTrace& trace);
json::Value canonical_trace_9field_with_profile(const CompleteTrace& trace);
json::Value canonical_trace_2field(const CompleteTrace& trace);

// The shape for the trace's trace_schema_version (exact match); any other
// text, the empty one included, is UnsupportedSchemaVersion carrying it.
Result<json::Value, VerifyError> canonical_trace_value(const CompleteTrace& trace);

// The 9-field and the 2-field shapes in the persistence canonical form,
// whatever the trace's version, each with the lower-case hex SHA-256 of its
// bytes: what ingest diagnostics and `debug_canonicalize` show.
struct TraceCanonicalDigests {
  std::string canonical_9field_bytes;
  std::string canonical_9field_sha256;
  std::string canonical_2field_bytes;
  std::string canonical_2field_sha256;
};
TraceCanonicalDigests trace_canonical_digests(const CompleteTrace& trace);

// The SHA-256 of `data` as 64 lower-case hex characters.
std::string sha256_hex(ByteSpan data);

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
