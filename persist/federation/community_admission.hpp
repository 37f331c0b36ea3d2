// The admission of a new community, written once for every back end: a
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

}  // namespace orvim::persist::federation
