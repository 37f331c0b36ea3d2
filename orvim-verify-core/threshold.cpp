/*
 * Counts how many distinct roster members validly signed a message and compares that number with a
 * threshold. verify_threshold settles the two size errors first, then looks up each signature's
 * member and passes the pair to signature_counts for the cryptographic checks. A bad signature is
 * simply skipped, so the caller sees either the final count or a ThresholdError holding the
 * numbers its texts need.
 */
#include "orvim-verify-core/threshold.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/key_table.hpp"
#include "orvim-crypto/mldsa65.hpp"

namespace orvim::verify {

std::string_view to_string(MemberRole r) { return r == MemberRole::Founder ? "founder" : "member"; }

std::string_view kind_code(ThresholdErrorKind k) {
  switch (k) {
    case ThresholdErrorKind::ZeroThreshold: return "zero_threshold";
    case ThresholdErrorKind::ThresholdExceedsMembers: return "threshold_exceeds_members";
    case ThresholdErrorKind::Insufficient: return "insufficient";
  }
  return "unknown";
}

std::string ThresholdError::message() const {
  switch (kind) {
    case ThresholdErrorKind::ZeroThreshold: return "threshold of 0 is never accepted";
    case ThresholdErrorKind::ThresholdExceedsMembers:
      return fmt::format("threshold {} exceeds the trusted-member-set size {}", threshold, members);
    case ThresholdErrorKind::Insufficient:
      return fmt::format("insufficient distinct valid signatures: {} < threshold {}", valid, threshold);
  }
  return "threshold error";
}

std::string ThresholdError::debug() const {
  switch (kind) {
    case ThresholdErrorKind::ZeroThreshold: return "ZeroThreshold";
    case ThresholdErrorKind::ThresholdExceedsMembers:
      // Doubled braces are fmt's escape for literal ones; single ones would be read as a
      // placeholder.
      return fmt::format("ThresholdExceedsMembers {{ threshold: {}, members: {} }}", threshold, members);
    case ThresholdErrorKind::Insufficient:
      return fmt::format("Insufficient {{ valid: {}, threshold: {} }}", valid, threshold);
  }
  return "Unknown";
}

namespace {

// One signature against its roster entry; true only when every check passes.
bool signature_counts(ByteSpan message, const ThresholdMember& entry, const ThresholdSignature& sig,
                      bool accept_classical_only) {
  auto ed_key = base64_decode(entry.ed25519_public_key_base64);
  auto ed_sig = base64_decode(sig.ed25519_signature_base64);
  if (!ed_key || !ed_sig) return false;
  auto classical = crypto::verify_ed25519(*ed_key, message, *ed_sig);
  // The result has two layers, whether the check could run and whether the signature matched, and
  // both must be good.
  if (!classical || !*classical) return false;

  // This comes after the Ed25519 check, so the flag excuses only a missing ML-DSA signature. One
  // that is present must still verify, even when classical-only signatures are accepted.
  if (!sig.mldsa65_signature_base64) return accept_classical_only;
  if (!entry.mldsa65_public_key_base64) return false;
  auto pq_key = base64_decode(*entry.mldsa65_public_key_base64);
  auto pq_sig = base64_decode(*sig.mldsa65_signature_base64);
  if (!pq_key || !pq_sig) return false;
  // Signing over the message plus the Ed25519 signature ties the halves together: an ML-DSA
  // signature made beside another Ed25519 signature fails here.
  const Bytes bound = concat(message, *ed_sig);
  // A kept key is used when there is one; otherwise the decoded key bytes serve, with the same
  // input checked either way.
  const auto key = crypto::kept_mldsa65_key(*pq_key);
  auto pq = key ? key->verify(bound, *pq_sig) : crypto::mldsa65_verify(*pq_key, bound, *pq_sig);
  return pq && *pq;
}

}  // namespace

Result<std::size_t, ThresholdError> verify_threshold(ByteSpan message, std::span<const ThresholdMember> roster,
                                                     std::span<const ThresholdSignature> signatures,
                                                     std::size_t threshold, bool accept_classical_only) {
  if (threshold == 0) return unexpected(ThresholdError{ThresholdErrorKind::ZeroThreshold});
  if (roster.size() < threshold) {
    ThresholdError e{ThresholdErrorKind::ThresholdExceedsMembers};
    e.threshold = threshold;
    e.members = roster.size();
    return unexpected(e);
  }
  // The views point into signatures, which outlives this local list.
  std::vector<std::string_view> counted;
  for (const auto& sig : signatures) {
    // With threshold 2, two good signatures by one member leave the count at 1, and the call ends
    // as Insufficient with valid 1.
    if (std::find(counted.begin(), counted.end(), sig.member_id) != counted.end()) continue;
    auto entry = std::find_if(roster.begin(), roster.end(),
                              [&](const ThresholdMember& m) { return m.member_id == sig.member_id; });
    if (entry == roster.end()) continue;
    if (signature_counts(message, *entry, sig, accept_classical_only)) counted.push_back(sig.member_id);
  }
  if (counted.size() < threshold) {
    ThresholdError e{ThresholdErrorKind::Insufficient};
    e.valid = counted.size();
    e.threshold = threshold;
    return unexpected(e);
  }
  return counted.size();
}

}  // namespace orvim::verify
