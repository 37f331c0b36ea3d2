// Read scope resolution; see read_scope.hpp.
#include "persist/federation/read_scope.hpp"

#include <algorithm>

namespace orvim::persist::federation {

// Works out whose rows a caller may read, and names the codes of read errors. The caller's key is
// first mapped to an identity, and families and communities are then looked up for that identity,
// so the mapping must be settled before either list is read. Apart from memberships a store does
// not keep, a directory failure ends the resolution with a text instead of a partial scope.
std::string_view ReadError::code() const {
  switch (kind) {
    case ReadErrorKind::InvalidArgument: return "read_invalid_argument";
    case ReadErrorKind::InvalidCursor: return "read_invalid_cursor";
    case ReadErrorKind::Backend: return "read_backend";
    case ReadErrorKind::ScopeRefused: return "read_scope_refused";
  }
  return "read_backend";
}

namespace {

std::string failed(const FederationError& e) { return "caller admission resolution failed: " + e.message; }

// Memberships a store does not keep yet are no memberships at all.
template <class T>
Result<std::vector<T>, std::string> memberships(DirResult<std::vector<T>> r) {
  if (r) return std::move(*r);
  // The case is recognised by the start of the message text, so rewording that text would make
  // resolution fail on such a store instead of giving an empty list.
  if (r.error().message.starts_with("backend: not implemented: ")) return std::vector<T>{};
  return unexpected(failed(r.error()));
}

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

Result<CallerScope, std::string> resolve_caller_admission(FederationDirectory& dir,
                                                          std::optional<std::string_view> caller) {
  CallerScope scope;
  if (!caller) return scope;
  const UtcTime now = utc_now();
  scope.authenticated = true;
  scope.occurrence_key_id = std::string(*caller);
  // Provisional: the key stands for itself until a binding that is still in force replaces it
  // below.
  scope.identity_key_id = scope.occurrence_key_id;
  auto binding = dir.lookup_identity_for_occurrence(*caller);
  if (!binding) return unexpected(failed(binding.error()));
  if (*binding) {
    const std::string identity = (*binding)->identity_key_id;
    auto revocations = dir.list_identity_occurrence_revocations_for(identity);
    if (!revocations) return unexpected(failed(revocations.error()));
    // The list covers the whole identity, so both the key and the time must match: if keys a and b
    // share an identity and only b is revoked, a keeps the identity.
    const bool revoked = std::any_of(revocations->begin(), revocations->end(), [&](const auto& r) {
      return r.occurrence_key_id == *caller && r.effective_at <= now;
    });
    if (!revoked) scope.identity_key_id = identity;
  }
  auto families = memberships(dir.list_families_for_member_active(scope.identity_key_id));
  if (!families) return unexpected(families.error());
  for (const auto& f : *families) scope.family_key_ids.push_back(f.family_key_id);
  auto communities = memberships(dir.list_communities_for_member_active(scope.identity_key_id));
  if (!communities) return unexpected(communities.error());
  for (const auto& c : *communities) scope.community_key_ids.push_back(c.community_key_id);
  // Sorted only after both lists are complete, because the directory's order is not relied on and
  // std::unique drops only neighbouring duplicates.
  sort_unique(scope.family_key_ids);
  sort_unique(scope.community_key_ids);
  return scope;
}

}  // namespace orvim::persist::federation
