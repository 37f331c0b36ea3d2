// Kind codes and display texts of blob-store errors.
#include "persist/blob/error.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "base/json.hpp"

namespace orvim::persist::blob {
namespace {

// Shortest round-trip decimal form, never with an exponent: 1.0 prints as
// "1", 1e-7 as "0.0000001"; not-a-number as "NaN".
std::string num(double v) {
  // Handled first because to_chars would write "nan" in lower case.
  if (std::isnan(v)) return "NaN";
  std::array<char, 400> buf{};  // the widest finite double in fixed notation fits
  // With no precision given, to_chars writes the fewest digits that read back as the same value.
  // The largest double takes 309 digits and the smallest, 5e-324, takes 326 characters, so the
  // 400-byte buffer cannot overflow and the error code needs no test.
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  // to_chars writes no terminator, so the end of the text is taken from the returned pointer.
  return std::string(buf.data(), r.ptr);
}

}  // namespace

std::string_view kind_code(BlobErrorKind k) {
  switch (k) {
    case BlobErrorKind::HashMismatch: return "blob_hash_mismatch";
    case BlobErrorKind::InlineSizeExceeded: return "blob_inline_size_exceeded";
    case BlobErrorKind::InvalidArgument: return "blob_invalid_argument";
    case BlobErrorKind::AttestationEmissionFailed: return "blob_attestation_emission_failed";
    case BlobErrorKind::TrustBelowThreshold: return "blob_trust_below_threshold";
    case BlobErrorKind::HashMatchedKnownBad: return "blob_hash_matched_known_bad";
    case BlobErrorKind::RangeNotSatisfiable: return "blob_range_not_satisfiable";
    case BlobErrorKind::RangeSpansExternalChunk: return "blob_range_spans_external_chunk";
    case BlobErrorKind::NotGranted: return "blob_not_granted";
    case BlobErrorKind::NotHeld: return "blob_not_held";
    case BlobErrorKind::DiskPressureProxyRefused: return "blob_disk_pressure_proxy_refused";
    case BlobErrorKind::Backend: return "blob_backend";
  }
  // Reached only by a value without a case, such as 12 cast to the enum. A new enumerator needs a
  // case here and in display(), or it will be reported as a back-end error.
  return "blob_backend";
}

std::string BlobError::display() const {
  switch (kind) {
    // The meaning of `a` and `b` depends on the kind: here `a` is the expected digest and `b` the
    // computed one, the argument order of hash_mismatch().
    case BlobErrorKind::HashMismatch: return "blob hash mismatch: expected sha256=" + a + ", computed=" + b;
    case BlobErrorKind::InlineSizeExceeded:
      // `n` is the size and `m` the cap, so inline_size_exceeded(2000000, 1048576) prints "size
      // 2000000 exceeds deployment cap 1048576".
      return "inline blob size " + std::to_string(n) + " exceeds deployment cap " + std::to_string(m) +
             " bytes; use BlobBody::External for larger payloads";
    case BlobErrorKind::InvalidArgument: return "invalid argument: " + a;
    case BlobErrorKind::AttestationEmissionFailed: return "attestation emission failed: " + a;
    case BlobErrorKind::TrustBelowThreshold:
      return "trust score " + num(score) + " for key_id=" + a + " is below threshold " + num(threshold);
    case BlobErrorKind::HashMatchedKnownBad:
    {
      // The braces around this case keep `out` in a scope of its own, since a jump to a later case
      // may not pass its initialisation.
      std::string out = "hash matched known-bad database HashDatabaseId(";
      json::append_debug_quoted(a, out);
      return out + ") (score " + num(score) + " >= threshold " + num(threshold) + ")";
    }
    case BlobErrorKind::RangeNotSatisfiable:
      return "range start " + std::to_string(n) + " not satisfiable for blob of size " + std::to_string(m);
    case BlobErrorKind::RangeSpansExternalChunk:
      return "range spans an External chunk (sha256=" + a +
             "); persist cannot dereference it — fetch the chunk from its external ref directly";
    // The text names the viewer first, but the blob is in `a` and the viewer in `b`.
    case BlobErrorKind::NotGranted: return "viewer " + b + " holds no key_grant for blob " + a;
    case BlobErrorKind::NotHeld: return "blob " + a + " is not held by this substrate";
    case BlobErrorKind::DiskPressureProxyRefused:
      // Here too the order is reversed: `b` is the pressure tier and `a` the refused operation.
      return "disk pressure (" + b + "): refusing to " + a +
             " federation-proxied content; local + family content is unaffected — fetch from another holder";
    case BlobErrorKind::Backend: return "backend: " + a;
  }
  return "backend: " + a;
}

}  // namespace orvim::persist::blob
