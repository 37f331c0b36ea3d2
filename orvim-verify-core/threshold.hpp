// Threshold quorum: the one counting rule behind accord membership changes,
// partner steward quorums and org-membership grant chains.
//
// `verify_threshold` counts the distinct roster members whose hybrid
// signature over the message is valid: Ed25519 over M, and ML-DSA-65 (empty
// context) over M || the 64-byte Ed25519 signature. Rules:
//   (1) threshold 0 and a roster shorter than the threshold fail before any
//       signature is looked at;
//   (2) a member counts once; it is marked counted only by a signature that
//       passed every check, so a later signature of a member whose earlier
//       one failed is still tried;
//   (3) signatures by non-members, undecodable base64 and failed checks
//       never fail the call, they only do not count;
//   (4) the first roster entry with a member id supplies its keys.
//
// JSON forms (reader in threshold_json.cpp): each record is an object with
// the member names below, or an array of the values in this field order.
// Base64 is RFC 4648 section 4 with canonical "=" padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace orvim::verify {

enum class MemberRole : std::uint8_t { Founder, Member };

// "founder" / "member".
std::string_view to_string(MemberRole r);

// One seat of a roster or one entry of a pinned key directory. Field order
// (also the array form's order): member_id, ed25519_public_key_base64,
// mldsa65_public_key_base64, role.
struct ThresholdMember {
  std::string member_id;
  std::string ed25519_public_key_base64;
  std::optional<std::string> mldsa65_public_key_base64;
  std::optional<MemberRole> role;
  friend bool operator==(const ThresholdMember&, const ThresholdMember&) = default;
};

// One member's signature over a message.
struct ThresholdSignature {
  std::string member_id;
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
  friend bool operator==(const ThresholdSignature&, const ThresholdSignature&) = default;
};

enum class ThresholdErrorKind : std::uint8_t { ZeroThreshold, ThresholdExceedsMembers, Insufficient };

std::string_view kind_code(ThresholdErrorKind k);

struct ThresholdError {
  ThresholdErrorKind kind{};
  std::uint64_t threshold = 0;
  std::uint64_t members = 0;  // ThresholdExceedsMembers
  std::uint64_t valid = 0;    // Insufficient

  // "threshold of 0 is never accepted", "threshold {} exceeds the
  // trusted-member-set size {}", "insufficient distinct valid signatures: {} < threshold {}".
  std::string message() const;
  // "ZeroThreshold", "ThresholdExceedsMembers { threshold: 5, members: 3 }",
  // "Insufficient { valid: 1, threshold: 2 }".
  std::string debug() const;
  std::string_view code() const { return kind_code(kind); }
  friend bool operator==(const ThresholdError&, const ThresholdError&) = default;
};

// verify_threshold returns the number of distinct valid signers (which may
// exceed the threshold) or the first failing rule.
Result<std::size_t, ThresholdError> verify_threshold(ByteSpan message, std::span<const ThresholdMember> roster,
                                                     std::span<const ThresholdSignature> signatures,
                                                     std::size_t threshold, bool accept_classical_only);

// Other callers know the rule by this name; same function.
inline Result<std::size_t, ThresholdError> verify_threshold_quorum(ByteSpan message,
                                                                   std::span<const ThresholdMember> roster,
                                                                   std::span<const ThresholdSignature> signatures,
                                                                   std::size_t threshold, bool accept_classical_only) {
  return verify_threshold(message, roster, signatures, threshold, accept_classical_only);
}

// JSON forms. Readers take one record (object or array form) or a JSON array
// of records; errors carry the reader's message and position.
Result<ThresholdMember, json::JsonError> threshold_member_from_json(std::string_view text);
Result<ThresholdSignature, json::JsonError> threshold_signature_from_json(std::string_view text);
Result<std::vector<ThresholdMember>, json::JsonError> threshold_members_from_json(std::string_view text);
Result<std::vector<ThresholdSignature>, json::JsonError> threshold_signatures_from_json(std::string_view text);
// {"member_id", "ed25519_signature_base64", "mldsa65_signature_base64" only when present}.
json::Value to_json_value(const ThresholdSignature& s);
std::string to_json(const ThresholdSignature& s);
std::string to_json(std::span<const ThresholdSignature> s);

}  // namespace orvim::verify
