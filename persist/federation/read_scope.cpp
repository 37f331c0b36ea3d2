// Read scope resolution; see read_scope.hpp.
#include "persist/federation/read_scope.hpp"

#include <algorithm>

namespace orvim::persist::federation {

std::string_view ReadError::code() const {
  switch (kind) {
    case ReadErrorKind::InvalidArgument: return "read_invalid_argument";
    case ReadErrorKind::InvalidCursor: return "read_invalid_cursor";
    case ReadErrorKind::Backend: return "read_backend";
  }
  return "read_backend";
}

namespace {

// Memberships a store does not keep yet are no memberships at all.
template <class T>
Result<std::vector<T>, std::string> memberships(DirResult<std::vector<T>> r) {
  if (r) return std::move(*r);
  if (r.error().message.starts_with("backend: not implemented: ")) return std::vector<T>{};
  return unexpected("caller admission resolution failed: " + r.error().message);
}

}  // namespace

Result<CallerScope, std::string> resolve_caller_admission(FederationDirectory& dir,
                                                          std::optional<std::string_view> caller) {
  CallerScope scope;
  if (!caller) return scope;
  scope.authenticated = true;
  scope.occurrence_key_id = std::string(*caller);
  auto identity = dir.identity_key_for_occurrence(*caller);
  if (!identity) return unexpected("caller admission resolution failed: " + identity.error().message);
  scope.identity_key_id = identity->value_or(std::string(*caller));
  auto families = memberships(dir.list_families_for_member_active(scope.identity_key_id));
  if (!families) return unexpected(families.error());
  for (const auto& f : *families) scope.family_key_ids.push_back(f.family_key_id);
  auto communities = memberships(dir.list_communities_for_member_active(scope.identity_key_id));
  if (!communities) return unexpected(communities.error());
  for (const auto& c : *communities) scope.community_key_ids.push_back(c.community_key_id);
  std::sort(scope.family_key_ids.begin(), scope.family_key_ids.end());
  std::sort(scope.community_key_ids.begin(), scope.community_key_ids.end());
  return scope;
}

}  // namespace orvim::persist::federation
