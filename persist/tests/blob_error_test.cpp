// Blob-store error kinds: every code and display text, one table.
#include <gtest/gtest.h>

#include <cmath>

#include "persist/blob/error.hpp"

namespace orvim::persist::blob {
namespace {

// Pins the stable code and the full display text of blob errors, so a change to either shows up as
// a failed comparison. The first test walks a table whose row position doubles as the expected
// enumerator value, which ties the table to the enum's declaration order. The second feeds the
// same formatter awkward numbers and an identifier that needs escaping.
TEST(BlobError, CodesAndDisplayTexts) {
  using K = BlobErrorKind;
  struct Case {
    BlobError e;
    std::string code, display;
  };
  // Rows must stay in enum order, so a new kind needs its row at the matching position. Rows
  // without a factory fill the aggregate by position: kind, two strings, two integers, then two
  // doubles. RangeNotSatisfiable, for example, leaves both strings empty and passes 10 and 4 as
  // start and size.
  const std::vector<Case> cases = {
      {BlobError::hash_mismatch("aa", "bb"), "blob_hash_mismatch", "blob hash mismatch: expected sha256=aa, computed=bb"},
      {BlobError::inline_size_exceeded(1048577, 1048576), "blob_inline_size_exceeded",
       "inline blob size 1048577 exceeds deployment cap 1048576 bytes; use BlobBody::External for larger payloads"},
      {BlobError::invalid_argument("range_start > range_end"), "blob_invalid_argument",
       "invalid argument: range_start > range_end"},
      {BlobError::attestation_emission_failed("sign"), "blob_attestation_emission_failed",
       "attestation emission failed: sign"},
      {BlobError{K::TrustBelowThreshold, "k-1", {}, 0, 0, 0.25, 1.0}, "blob_trust_below_threshold",
       "trust score 0.25 for key_id=k-1 is below threshold 1"},
      {BlobError{K::HashMatchedKnownBad, "csam-db", {}, 0, 0, 0.97, 0.9}, "blob_hash_matched_known_bad",
       "hash matched known-bad database HashDatabaseId(\"csam-db\") (score 0.97 >= threshold 0.9)"},
      {BlobError{K::RangeNotSatisfiable, {}, {}, 10, 4}, "blob_range_not_satisfiable",
       "range start 10 not satisfiable for blob of size 4"},
      {BlobError{K::RangeSpansExternalChunk, "cc"}, "blob_range_spans_external_chunk",
       "range spans an External chunk (sha256=cc); persist cannot dereference it — fetch the chunk from its "
       "external ref directly"},
      {BlobError{K::NotGranted, "blob-1", "viewer-1"}, "blob_not_granted", "viewer viewer-1 holds no key_grant for blob blob-1"},
      {BlobError::not_held("dd"), "blob_not_held", "blob dd is not held by this substrate"},
      {BlobError{K::DiskPressureProxyRefused, "serve", "stop"}, "blob_disk_pressure_proxy_refused",
       "disk pressure (stop): refusing to serve federation-proxied content; local + family content is unaffected — "
       "fetch from another holder"},
      {BlobError::backend("cache_usage_bytes: disk I/O error"), "blob_backend",
       "backend: cache_usage_bytes: disk I/O error"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Row 0 has to be hash_mismatch with value 0, row 1 inline_size_exceeded with value 1, and so
    // on. Inserting an enumerator in the middle shifts the later rows and fails here.
    EXPECT_EQ(static_cast<std::size_t>(c.e.kind), i);  // discriminant order
    EXPECT_EQ(c.e.code(), c.code);
    EXPECT_EQ(c.e.display(), c.display);
  }
}

// Scores and thresholds print in plain decimal (never with an exponent), and
// the database identifier in its quoted debug form.
TEST(BlobError, NumbersAndIdentifiersInMessages) {
  using K = BlobErrorKind;
  // The inputs sit where default floating-point formatting tends to switch to an exponent: 1e-7
  // must come out as 0.0000001 and 1e21 as a 1 with 21 zeros. A whole number such as 1 prints
  // without a decimal point, and a quote or newline inside the identifier is escaped.
  struct Case {
    BlobError e;
    std::string display;
  } cases[] = {
      {BlobError{K::TrustBelowThreshold, "k", {}, 0, 0, 1e-7, 1e21},
       "trust score 0.0000001 for key_id=k is below threshold 1000000000000000000000"},
      {BlobError{K::TrustBelowThreshold, "k", {}, 0, 0, std::nan(""), 0.5},
       "trust score NaN for key_id=k is below threshold 0.5"},
      {BlobError{K::HashMatchedKnownBad, "db \"x\"\n", {}, 0, 0, 2.5e-5, 1},
       "hash matched known-bad database HashDatabaseId(\"db \\\"x\\\"\\n\") (score 0.000025 >= threshold 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.display);
}

}  // namespace
}  // namespace orvim::persist::blob
