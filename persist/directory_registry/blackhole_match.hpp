// How the deny-list is read at the edge: a rule names a 16-byte Reticulum
// identity hash (never a destination hash, which an identity can mint at
// will), and it matches only while it is in force: a rule without `until`
// is permanent, one whose `until` is at or before now no longer matches
// (pruning removes it later; until then it must not keep refusing).
#pragma once

#include <span>

#include "base/bytes.hpp"
#include "base/time.hpp"
#include "persist/federation/directory.hpp"

namespace orvim::persist::directory_registry {

// The first rule for `identity_hash` when it is in force at `now`, or null
// (also when that first rule has lapsed).
const federation::BlackholeRecord* blackhole_rule_in_force(std::span<const federation::BlackholeRecord> rules,
                                                           ByteSpan identity_hash, UtcTime now);

}  // namespace orvim::persist::directory_registry
