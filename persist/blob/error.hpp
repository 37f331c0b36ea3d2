// The blob store's error value: twelve kinds, each with a stable kind code
// (the text the host sees) and a display text for the logs.
//
//   kind                          code                                display
//   HashMismatch                  blob_hash_mismatch                  "blob hash mismatch: expected sha256={}, computed={}"
//   InlineSizeExceeded            blob_inline_size_exceeded           "inline blob size {} exceeds deployment cap {} bytes; use BlobBody::External for larger payloads"
//   InvalidArgument               blob_invalid_argument               "invalid argument: {}"
//   AttestationEmissionFailed     blob_attestation_emission_failed    "attestation emission failed: {}"
//   TrustBelowThreshold           blob_trust_below_threshold          "trust score {} for key_id={} is below threshold {}"
//   HashMatchedKnownBad           blob_hash_matched_known_bad         "hash matched known-bad database HashDatabaseId(\"{}\") (score {} >= threshold {})"
//   RangeNotSatisfiable           blob_range_not_satisfiable          "range start {} not satisfiable for blob of size {}"
//   RangeSpansExternalChunk       blob_range_spans_external_chunk     "range spans an External chunk (sha256={}); persist cannot dereference it — fetch the chunk from its external ref directly"
//   NotGranted                    blob_not_granted                    "viewer {} holds no key_grant for blob {}"
//   NotHeld                       blob_not_held                       "blob {} is not held by this substrate"
//   DiskPressureProxyRefused      blob_disk_pressure_proxy_refused    "disk pressure ({}): refusing to {} federation-proxied content; local + family content is unaffected — fetch from another holder"
//   Backend                       blob_backend                        "backend: {}"
//
// Numbers print in their shortest round-trip decimal form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvim::persist::blob {

enum class BlobErrorKind : std::uint8_t {
  HashMismatch = 0,
  InlineSizeExceeded = 1,
  InvalidArgument = 2,
  AttestationEmissionFailed = 3,
  TrustBelowThreshold = 4,
  HashMatchedKnownBad = 5,
  RangeNotSatisfiable = 6,
  RangeSpansExternalChunk = 7,
  NotGranted = 8,
  NotHeld = 9,
  DiskPressureProxyRefused = 10,
  Backend = 11,
};

std::string_view kind_code(BlobErrorKind k);

struct BlobError {
  BlobErrorKind kind = BlobErrorKind::Backend;
  // The kind's fields: texts `a`, `b` (expected/computed, message, key id,
  // database, chunk, blob/viewer, operation/tier), unsigned numbers `n`, `m`
  // (size/cap, start/size) and floats `score`, `threshold`.
  std::string a, b;
  std::uint64_t n = 0, m = 0;
  double score = 0, threshold = 0;

  std::string_view code() const { return kind_code(kind); }
  // display: the kind's text of the table above.
  std::string display() const;

  friend bool operator==(const BlobError&, const BlobError&) = default;

  static BlobError backend(std::string message) { return {BlobErrorKind::Backend, std::move(message)}; }
  static BlobError invalid_argument(std::string message) {
    return {BlobErrorKind::InvalidArgument, std::move(message)};
  }
  static BlobError attestation_emission_failed(std::string message) {
    return {BlobErrorKind::AttestationEmissionFailed, std::move(message)};
  }
  static BlobError hash_mismatch(std::string expected, std::string computed) {
    return {BlobErrorKind::HashMismatch, std::move(expected), std::move(computed)};
  }
  static BlobError inline_size_exceeded(std::uint64_t size, std::uint64_t cap) {
    return {BlobErrorKind::InlineSizeExceeded, {}, {}, size, cap};
  }
  static BlobError not_held(std::string blob_hex) { return {BlobErrorKind::NotHeld, std::move(blob_hex)}; }
};

}  // namespace orvim::persist::blob
