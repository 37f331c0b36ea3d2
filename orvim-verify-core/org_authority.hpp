// Two admission rules of the federation directory that rest on signed JSON
// records:
//
// - Role-gated records: a key may write for an organization only while it
//   holds an active org-membership grant of a sufficient role there, and
//   every grant on the way to a root steward carries a valid hybrid signature
//   by the key that attested it, each intermediate attester itself holding an
//   active org_admin grant in the same organization (resolve_org_authority).
// - Quorum-gated records: a partner record needs enough founder stewards to
//   cosign the RFC 8785 bytes of its signed envelope
//   (verify_partner_record_steward_quorum).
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
#include "orvim-verify-core/verify_error.hpp"

namespace orvim::verify {

// One signed org record as handed in.
struct SignedEnvelopeRecord {
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
  json::Value signed_envelope;
};

enum class OrgRole : std::uint8_t { OrgAdmin, KeyManager, Operator, Viewer };

// "org_admin", "key_manager", "operator", "viewer"; nullopt for anything else.
std::optional<OrgRole> parse_org_role(std::string_view text);

// The grant read from a record's signed_envelope.
struct OrgMembershipView {
  std::string user_id;
  std::string org_id;
  std::string attesting_key_id;
  bool active = false;
  OrgRole role{};
  const SignedEnvelopeRecord* source = nullptr;
};

// nullopt when the envelope is not an object or lacks a string user_id,
// org_id, attesting_key_id or status, or a known role.
std::optional<OrgMembershipView> org_membership_view(const SignedEnvelopeRecord& record);

enum class OrgAuthorityReason : std::uint8_t { Authorized, NoQualifyingGrant, ChainNotAnchored };

struct OrgAuthorityDecision {
  bool authorized = false;
  OrgAuthorityReason reason = OrgAuthorityReason::NoQualifyingGrant;
  friend bool operator==(const OrgAuthorityDecision&, const OrgAuthorityDecision&) = default;
};

// "Authorized", "NoQualifyingGrant", "ChainNotAnchored".
std::string_view to_string(OrgAuthorityReason r);

// Never fails: malformed records, unknown keys, bad signatures and cycles end
// as NoQualifyingGrant or ChainNotAnchored.
OrgAuthorityDecision resolve_org_authority(std::string_view actor_key_id, std::string_view org_id, OrgRole required,
                                           std::span<const SignedEnvelopeRecord> records,
                                           std::span<const ThresholdMember> directory,
                                           std::span<const std::string> root_stewards);

// Whether `grant` reaches a root steward; `visited` (attesting keys already
// walked) bounds the walk and is extended in place.
bool grant_chain_anchored(const OrgMembershipView& grant, std::string_view org_id,
                          std::span<const OrgMembershipView> views, std::span<const ThresholdMember> directory,
                          std::span<const std::string> root_stewards, std::vector<std::string>& visited);

// verify_threshold over the roster's founder entries only.
Result<std::size_t, ThresholdError> verify_founder_quorum(ByteSpan message, std::span<const ThresholdMember> roster,
                                                          std::span<const ThresholdSignature> signatures,
                                                          std::size_t threshold);

// The signer count, the canonicalization error, or the Integrity error
// "partner_record steward quorum not met: {ThresholdError message}".
Result<std::size_t, VerifyCoreError> verify_partner_record_steward_quorum(const json::Value& signed_document,
                                                                          std::span<const ThresholdMember> roster,
                                                                          std::span<const ThresholdSignature> signatures,
                                                                          std::size_t threshold);

}  // namespace orvim::verify
