// Accord membership change: an accord group (a family or a community, a
// roster of member keys under a rule "quorum:M/N") changes its roster only
// by an envelope that a strict majority of the *current* roster has
// cosigned over its RFC 8785 bytes.
//
// Envelope (built by build_membership_change):
//   family_key_id                  the group's, or "humanity-accord"
//   family_name                    the group's, or ""
//   members                        [{key_id, role: "member" | "founder"}], new roster
//   consensus_protocol             given, or "quorum:{N/2+1}/{N}"
//   consensus_protocol_entrenched  bool
//   supersedes                     {prior_member_key_ids: the group's key ids in
//                                   roster order, prior_consensus_protocol}
// `supersedes` binds the change to the roster it replaces, so signatures
// gathered for one change cannot be replayed against a later roster.
//
// verify_membership_change checks, failing at the first problem: the new
// roster (distinct ids, a strict-majority rule whose N is its size, every
// member pinned in the caller's key directory with keys of its own), the
// kept family_key_id, that an entrenched rule stays entrenched, the
// supersedes binding, the current roster, and last the threshold quorum of
// the current roster under the current rule.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "orvim-verify-core/threshold.hpp"

namespace orvim::verify {

enum class AccordErrorKind : std::uint8_t {
  Malformed,
  DuplicateRosterKey,
  FounderKeyReuse,
  QuorumNotMet,
  QuorumRejected,
  Canonicalize,
  NoPinnedEntry,
  NotStrictMajority,
};

std::string_view kind_code(AccordErrorKind k);

struct AccordError {
  AccordErrorKind kind{};
  std::string text;  // Malformed/QuorumRejected/Canonicalize text, or the key/member id
  std::uint64_t first = 0;   // QuorumNotMet valid; NotStrictMajority M
  std::uint64_t second = 0;  // QuorumNotMet need; NotStrictMajority N

  std::string message() const;
  std::string_view code() const { return kind_code(kind); }
  friend bool operator==(const AccordError&, const AccordError&) = default;
};

// The `key_id` of every entry of `members`, in order.
Result<std::vector<std::string>, AccordError> member_key_ids(const json::Value& object);
// The M of the object's "quorum:M/N" after the shape, count and majority checks.
Result<std::uint64_t, AccordError> parse_consensus_quorum(const json::Value& object);
// The first directory entry of each key id, in order.
Result<std::vector<ThresholdMember>, AccordError> resolve_pinned_members(std::span<const std::string> key_ids,
                                                                         std::span<const ThresholdMember> directory);
// Refuses an entry whose Ed25519 (or ML-DSA-65) key text an earlier entry holds.
Result<void, AccordError> check_one_key_one_seat(std::span<const ThresholdMember> entries);
// The validated, pinned roster of a group.
Result<std::vector<ThresholdMember>, AccordError> resolve_group_roster(const json::Value& group,
                                                                       std::span<const ThresholdMember> directory);

// build_membership_change: the envelope replacing `group`'s roster by
// `new_key_ids` (role "member" when `as_member`, else "founder"). Never fails.
json::Value build_membership_change(const json::Value& group, std::span<const std::string> new_key_ids, bool as_member,
                                    bool entrenched, std::optional<std::string_view> consensus_protocol);

Result<void, AccordError> verify_membership_change(const json::Value& group, const json::Value& envelope,
                                                   std::span<const ThresholdSignature> signatures,
                                                   std::span<const ThresholdMember> directory);

}  // namespace orvim::verify
