// The group rules written once for every back end. The admission of a new
// community: a
// well-formed consensus protocol; for a geographic community, an in-force
// location proof inside the constraint cell for every member; and, unless
// the community is substrate infrastructure, an owner binding for every
// member whose key is a node or an agent. Reads go through the directory
// interface; nothing is written here.
#pragma once

#include "persist/federation/directory.hpp"

namespace orvim::persist::federation {

DirResult<void> admit_community(FederationDirectory& dir, const Community& community);

// The consensus protocol check that families and communities share.
DirResult<void> check_consensus_protocol(std::string_view consensus_protocol);

// A removal from a community takes effect at once (the community's content
// key rotates with it): an `effective_at` more than 60 s after `now` is
// `InvalidArgument` "community membership revocation effective_at {} is
// future-dated (> now + 60s); ...". Exactly now + 60 s and any past time pass.
DirResult<void> check_community_removal_time(UtcTime effective_at, UtcTime now);

// One member appended to a stored group's roster, the part before the
// back end's compare-and-set write. An unknown group is `InvalidArgument`
// "add_{word}_member names unknown {key_column} {key}"; a key id already on
// the roster (whatever its join time or role) leaves nothing to write
// (none). Otherwise `group` holds the longer roster and its new row hash,
// and the result is the row hash it had: the write must find it unchanged,
// else the roster changed under the read (`roster_lost_update`).
template <class Group, class Member>
DirResult<std::optional<std::string>> append_to_roster(std::optional<Group>& group, const Member& member,
                                                       std::string_view word, std::string_view key_column,
                                                       std::string_view key) {
  if (!group) {
    return unexpected(FederationError::invalid_argument("add_" + std::string(word) + "_member names unknown " +
                                                        std::string(key_column) + " " + std::string(key)));
  }
  for (const auto& m : group->members)
    if (m.key_id == member.key_id) return std::optional<std::string>();
  std::string prior_hash = group->persist_row_hash;
  group->members.push_back(member);
  group->persist_row_hash = group->compute_persist_row_hash();
  return std::optional<std::string>(std::move(prior_hash));
}

// `Backend` "add_{word}_member on {key} lost a concurrent update (roster
// changed under the read); retry".
inline FederationError roster_lost_update(std::string_view word, std::string_view key) {
  return FederationError::backend("add_" + std::string(word) + "_member on " + std::string(key) +
                                  " lost a concurrent update (roster changed under the read); retry");
}

}  // namespace orvim::persist::federation
