// Moderation duty holders; see moderation.hpp.
#include "persist/keys/moderation.hpp"

#include <algorithm>
#include <set>

#include "persist/federation/admission.hpp"
#include "persist/keys/walks.hpp"

namespace orvim::persist::keys {

using federation::DirResult;

// An empty id, an unknown community and a community without a qualifying member all give an empty
// list, so a caller cannot tell them apart. A member listed twice in the roster appears twice
// here.
DirResult<std::vector<std::string>> community_authority_roots(federation::FederationDirectory& dir,
                                                              std::string_view community_id) {
  if (community_id.empty()) return std::vector<std::string>{};
  auto c = dir.lookup_community(community_id);
  if (!c) return unexpected(c.error());
  std::vector<std::string> roots;
  if (!*c) return roots;
  // The protocol text must match exactly; under any other value every member is a root. With
  // members A (role "founder") and B (no role), "founder_only" yields A alone, since an absent
  // role never equals "founder"; otherwise both are returned.
  const bool founders_only = (*c)->consensus_protocol == "founder_only";
  for (const auto& m : (*c)->members)
    if (!founders_only || m.role == std::optional<std::string>("founder")) roots.push_back(m.key_id);
  return roots;
}

// One failed binding read discards the roots already gathered, so callers get the complete list or
// an error, never a partial list.
DirResult<std::vector<std::string>> owner_bound_authority_roots(federation::FederationDirectory& dir,
                                                                std::string_view community_id) {
  auto roots = community_authority_roots(dir, community_id);
  if (!roots) return unexpected(roots.error());
  std::vector<std::string> out;
  for (const auto& r : *roots) {
    auto bound = federation::is_owner_bound(dir, r);
    if (!bound) return unexpected(bound.error());
    if (*bound) out.push_back(r);
  }
  return out;
}

namespace {

// The listing and the single-key test both ask through here, so they share one depth bound and the
// same flags.
DirResult<bool> reaches(federation::FederationDirectory& dir, const std::string& root, std::string_view key_id,
                        std::string_view duty) {
  return federation::admission::resolve_delegated_scope(dir, root, duty, {std::string(key_id)}, kDutyReachDepth, true,
                                                        true);
}

std::vector<std::string> sorted(std::set<std::string> s) { return {s.begin(), s.end()}; }

// Upper-case digits are refused, not folded to lower case.
bool is_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

DirResult<std::vector<std::string>> moderators_of(federation::FederationDirectory& dir, std::string_view community_id,
                                                  std::string_view duty) {
  auto roots = owner_bound_authority_roots(dir, community_id);
  if (!roots) return unexpected(roots.error());
  std::set<std::string> out;
  for (const auto& root : *roots) {
    // The root enters before its graph is read: it needs no delegation to hold the duty, and an
    // edge leading back to it is skipped below.
    out.insert(root);
    // Candidates: every key the root's delegation graph touches within the
    // depth bound; the duty walk decides which of them it really reaches.
    auto graph = delegates_to_graph(dir, root, kDutyReachDepth);
    if (!graph) return unexpected(graph.error());
    for (const auto& e : graph->edges) {
      // Only accepted keys are remembered. If A's walk refuses C, C is tried again when it turns
      // up in root B's graph, because B may reach it with the duty.
      if (out.count(e.to_key)) continue;
      auto r = reaches(dir, root, e.to_key, duty);
      if (!r) return unexpected(r.error());
      if (*r) out.insert(e.to_key);
    }
  }
  return sorted(std::move(out));
}

DirResult<bool> is_named_moderator(federation::FederationDirectory& dir, std::string_view key_id,
                                   std::string_view community_id, std::string_view duty) {
  // Each root is tested for its owner binding only when its turn comes: the
  // first root that answers ends the search, so a read failing on a later
  // root cannot turn an answer already found into an error.
  auto roots = community_authority_roots(dir, community_id);
  if (!roots) return unexpected(roots.error());
  for (const auto& root : *roots) {
    auto bound = federation::is_owner_bound(dir, root);
    if (!bound) return unexpected(bound.error());
    // An unbound root gives nothing by itself, neither its own standing nor its delegations, but
    // the same key can still qualify through another root.
    if (!*bound) continue;
    if (root == key_id) return true;
    auto r = reaches(dir, root, key_id, duty);
    // A failed walk ends the search even if a later root would have matched, so an error means
    // undecided, not false.
    if (!r) return unexpected(r.error());
    if (*r) return true;
  }
  return false;
}

// Passing through a set also drops repeated roster entries.
DirResult<std::vector<std::string>> duty_holders_for_community(federation::FederationDirectory& dir,
                                                               std::string_view community_id) {
  auto roots = owner_bound_authority_roots(dir, community_id);
  if (!roots) return unexpected(roots.error());
  return sorted(std::set<std::string>(roots->begin(), roots->end()));
}

DirResult<std::vector<std::string>> duty_holders_for_content(federation::FederationDirectory& dir,
                                                             std::string_view content_sha256,
                                                             std::string_view community_id) {
  std::set<std::string> out;
  // A malformed digest is no error: the attestation read is skipped and the community's holders
  // are still returned.
  if (is_digest(content_sha256)) {
    auto bound = dir.attestations_binding_content(content_sha256);
    if (!bound) return unexpected(bound.error());
    // Subjects are added without an owner-binding test, unlike the roots; an attestation with no
    // subject list adds nothing.
    for (const auto& a : *bound)
      for (const auto& s : a.subject_key_ids.value_or(std::vector<std::string>{})) out.insert(s);
  }
  auto roots = owner_bound_authority_roots(dir, community_id);
  if (!roots) return unexpected(roots.error());
  // Subjects K3 and K1 with roots K1 and K2 give K1, K2, K3.
  out.insert(roots->begin(), roots->end());
  return sorted(std::move(out));
}

}  // namespace orvim::persist::keys
