/*
 * Decides whether a key may act for an organization, and whether enough founders signed a
 * document. For the first, signed records become membership views, and each view that could
 * qualify the actor is followed from attester to attester until a root steward is reached or no
 * route is left. The views point back into the caller's records, because the walk needs the
 * original envelope and signatures to verify each step. For the second, the document is
 * canonicalized and its signatures are counted against a roster cut down to founders. Both paths
 * end in verify_threshold, and neither keeps state between calls.
 */
#include "orvim-verify-core/org_authority.hpp"

#include <algorithm>

#include "orvim-crypto/canonical_json.hpp"

namespace orvim::verify {

std::optional<OrgRole> parse_org_role(std::string_view text) {
  if (text == "org_admin") return OrgRole::OrgAdmin;
  if (text == "key_manager") return OrgRole::KeyManager;
  if (text == "operator") return OrgRole::Operator;
  if (text == "viewer") return OrgRole::Viewer;
  return std::nullopt;
}

// The switch has no default, so a compiler that warns on unhandled enumerators will point here
// when a reason is added. The fallback covers values outside the enumeration.
std::string_view to_string(OrgAuthorityReason r) {
  switch (r) {
    case OrgAuthorityReason::Authorized: return "Authorized";
    case OrgAuthorityReason::NoQualifyingGrant: return "NoQualifyingGrant";
    case OrgAuthorityReason::ChainNotAnchored: return "ChainNotAnchored";
  }
  return "Unknown";
}

// The view copies the strings but keeps the address of the record, so the record must stay in
// place for as long as the view is used.
std::optional<OrgMembershipView> org_membership_view(const SignedEnvelopeRecord& record) {
  const json::Value& env = record.signed_envelope;
  if (!env.is_object()) return std::nullopt;
  // Gives a pointer into the envelope, or nullptr when the key is absent or holds something other
  // than a string. This lets the single test below cover both cases.
  auto text = [&](std::string_view key) -> const json::String* {
    const json::Value* v = env.find(key);
    return (v != nullptr && v->is_string()) ? &v->as_string() : nullptr;
  };
  const json::String *user = text("user_id"), *org = text("org_id"), *attester = text("attesting_key_id"),
                    *status = text("status"), *role_text = text("role");
  if (!user || !org || !attester || !status || !role_text) return std::nullopt;
  auto role = parse_org_role(*role_text);
  if (!role) return std::nullopt;
  // A status other than exactly "active" still yields a view, only an inactive one. The callers
  // then skip it when they look for usable grants.
  return OrgMembershipView{*user, *org, *attester, *status == "active", *role, &record};
}

// Depth-first search towards a root steward. Suppose K1's grant is attested by K2, and K2's
// org_admin grant by root R: the first call verifies K2's signature, records K2 and finds K2's
// grant; the second verifies R's signature and returns true. The grant's own user, role and active
// flag are not tested here, so the caller must have chosen a suitable grant.
bool grant_chain_anchored(const OrgMembershipView& grant, std::string_view org_id,
                          std::span<const OrgMembershipView> views, std::span<const ThresholdMember> directory,
                          std::span<const std::string> root_stewards, std::vector<std::string>& visited) {
  if (grant.source == nullptr) return false;
  auto bytes = crypto::to_jcs_bytes(grant.source->signed_envelope);
  if (!bytes) return false;
  // The attester must be in the directory even when it is a root steward, since the entry found
  // here is what the signature is checked against.
  auto entry = std::find_if(directory.begin(), directory.end(),
                            [&](const ThresholdMember& m) { return m.member_id == grant.attesting_key_id; });
  if (entry == directory.end()) return false;
  // A roster of one member with a threshold of 1 means that only the named attester can satisfy
  // the check.
  const ThresholdMember roster[] = {*entry};
  const ThresholdSignature sig[] = {ThresholdSignature{grant.attesting_key_id, grant.source->ed25519_signature_base64,
                                                       grant.source->mldsa65_signature_base64}};
  if (!verify_threshold(as_bytes(*bytes), roster, sig, 1, false)) return false;

  const std::string& attester = grant.attesting_key_id;
  if (std::find(root_stewards.begin(), root_stewards.end(), attester) != root_stewards.end()) return true;
  // Ends cycles. If K1 and K2 attest each other, the walk records K2, then K1, then meets K2 again
  // and gives up on that branch. The list is shared by all branches of a walk, so each attester's
  // grants are expanded at most once.
  if (std::find(visited.begin(), visited.end(), attester) != visited.end()) return false;
  visited.push_back(attester);
  for (const auto& h : views) {
    // An intermediate attester needs org_admin whatever role was first asked for, and it must hold
    // it in this same organization.
    if (h.user_id == attester && h.org_id == org_id && h.active && h.role == OrgRole::OrgAdmin &&
        grant_chain_anchored(h, org_id, views, directory, root_stewards, visited))
      return true;
  }
  return false;
}

OrgAuthorityDecision resolve_org_authority(std::string_view actor_key_id, std::string_view org_id, OrgRole required,
                                           std::span<const SignedEnvelopeRecord> records,
                                           std::span<const ThresholdMember> directory,
                                           std::span<const std::string> root_stewards) {
  std::vector<OrgMembershipView> views;
  for (const auto& r : records)
    if (auto v = org_membership_view(r)) views.push_back(std::move(*v));
  OrgAuthorityDecision decision;  // not authorized, NoQualifyingGrant
  for (const auto& v : views) {
    // Roles are not ranked: for a required Operator, an operator or org_admin grant qualifies but
    // a key_manager grant does not.
    const bool candidate = v.user_id == actor_key_id && v.org_id == org_id && v.active &&
                           (v.role == OrgRole::OrgAdmin || v.role == required);
    if (!candidate) continue;
    std::vector<std::string> visited;
    if (grant_chain_anchored(v, org_id, views, directory, root_stewards, visited))
      return OrgAuthorityDecision{true, OrgAuthorityReason::Authorized};
    // Remembers that a matching grant existed, while the loop goes on because a later candidate
    // may still be anchored.
    decision.reason = OrgAuthorityReason::ChainNotAnchored;
  }
  return decision;
}

Result<std::size_t, ThresholdError> verify_founder_quorum(ByteSpan message, std::span<const ThresholdMember> roster,
                                                          std::span<const ThresholdSignature> signatures,
                                                          std::size_t threshold) {
  // Other members are removed before counting, so a signature can count towards the threshold only
  // through a founder entry.
  std::vector<ThresholdMember> founders;
  for (const auto& m : roster)
    if (m.role == MemberRole::Founder) founders.push_back(m);
  return verify_threshold(message, founders, signatures, threshold, false);
}

Result<std::size_t, VerifyCoreError> verify_partner_record_steward_quorum(const json::Value& signed_document,
                                                                          std::span<const ThresholdMember> roster,
                                                                          std::span<const ThresholdSignature> signatures,
                                                                          std::size_t threshold) {
  auto bytes = crypto::to_jcs_bytes(signed_document);
  if (!bytes) return unexpected(VerifyCoreError::integrity(bytes.error().detail));
  auto count = verify_founder_quorum(as_bytes(*bytes), roster, signatures, threshold);
  if (!count)
    return unexpected(VerifyCoreError::integrity("partner_record steward quorum not met: " + count.error().message()));
  return *count;
}

}  // namespace orvim::verify
