// The shared admission of communities; see community_admission.hpp.
#include "persist/federation/community_admission.hpp"

#include "persist/federation/admission.hpp"
#include "persist/registry/cohort.hpp"

namespace orvim::persist::federation {

namespace {

// Whether an identity_type text, split at every "," without trimming, holds
// `item` exactly (" node" is not the role "node").
bool has_item(std::string_view t, std::string_view item) {
  // Each round compares the text before the next comma, then cuts it off together with the comma.
  // For "agent,node" and "node", the first round rejects "agent" and the second finds "node" with
  // no comma left. The last item is compared before the loop gives up.
  while (true) {
    const auto comma = t.find(',');
    if (t.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) return false;
    t.remove_prefix(comma + 1);
  }
}

}  // namespace

DirResult<void> check_consensus_protocol(std::string_view consensus_protocol) {
  if (!registry::is_valid_consensus_protocol(consensus_protocol))
    return unexpected(FederationError::consensus_protocol_malformed(std::string(consensus_protocol)));
  return {};
}

DirResult<void> check_community_removal_time(UtcTime effective_at, UtcTime now) {
  constexpr std::int64_t kMaxFutureSecs = 60;
  // The nanoseconds are carried into the limit: with now at 100 s and 5 ns, a time of 160 s and 5
  // ns passes and 160 s and 6 ns is refused.
  if (effective_at > UtcTime{now.seconds + kMaxFutureSecs, now.nanos}) {
    return unexpected(FederationError::invalid_argument(
        "community membership revocation effective_at " + format_error_time(effective_at) + " is future-dated (> now + " +
        std::to_string(kMaxFutureSecs) + "s); community removal is immediate for forward-secrecy (SecReview F4)"));
  }
  return {};
}

DirResult<void> admit_community(FederationDirectory& dir, const Community& in) {
  if (auto ok = check_consensus_protocol(in.consensus_protocol); !ok) return ok;
  // Taken once, so the location proofs of all members are judged at the same instant.
  const UtcTime now = utc_now();
  if (auto cell = geographic_constraint_cell_id(in.policy_blob)) {
    for (const auto& m : in.members) {
      auto proofs = dir.list_location_proofs_for(m.key_id);
      if (!proofs) return unexpected(proofs.error());
      bool in_force = false;
      for (const auto& p : *proofs) {
        if (p.withdrawn_at) continue;
        // A proof whose validity ends exactly at now is already out of force; one without an end
        // stays in force until withdrawn.
        if (p.valid_until && !(*p.valid_until > now)) continue;
        if (h3_cell_is_within(p.cell_id, *cell)) {
          in_force = true;
          break;
        }
      }
      if (!in_force) {
        return unexpected(FederationError::invalid_argument(
            "geographic community member " + m.key_id +
            " has no in-force location_proof contained in the constraint cell " + *cell + " (QJT \u00a78.1.13.2)"));
      }
    }
  }
  // The policy blob alone does not exempt a community: its own registered key must also carry the
  // "substrate_persist" role. The exemption covers owner binding only, since the location rule has
  // run by now.
  bool exempt = false;
  if (in.policy_blob && in.policy_blob->is_object()) {
    const json::Value* sub = in.policy_blob->find("cohort_subkind");
    if (sub != nullptr && sub->is_string() && sub->as_string() == "infrastructure") {
      auto own = dir.lookup_public_key(in.community_key_id);
      if (!own) return unexpected(own.error());
      exempt = *own && has_item((*own)->identity_type, "substrate_persist");
    }
  }
  if (!exempt) {
    for (const auto& m : in.members) {
      auto key = dir.lookup_public_key(m.key_id);
      if (!key) return unexpected(key.error());
      // A member whose key is not registered has no known role and is passed over.
      if (!*key) continue;
      std::string_view role;
      // A key that is both node and agent is reported as "node"; the binding demanded is the same.
      if (has_item((*key)->identity_type, "node")) {
        role = "node";
      } else if (has_item((*key)->identity_type, "agent")) {
        role = "agent";
      } else {
        continue;
      }
      auto bound = is_owner_bound(dir, m.key_id);
      if (!bound) return unexpected(bound.error());
      if (!*bound)
        return unexpected(FederationError::unowned_community_member(in.community_key_id, m.key_id, role));
    }
  }
  return {};
}

}  // namespace orvim::persist::federation
