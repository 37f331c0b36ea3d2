#include "persist/directory_registry/blackhole_match.hpp"

#include <algorithm>

namespace orvim::persist::directory_registry {

const federation::BlackholeRecord* blackhole_rule_in_force(std::span<const federation::BlackholeRecord> rules,
                                                           ByteSpan identity_hash, UtcTime now) {
  if (identity_hash.size() != federation::kBlackholeIdentityHashLen) return nullptr;
  for (const auto& r : rules) {
    if (!std::equal(r.identity_hash.begin(), r.identity_hash.end(), identity_hash.begin(), identity_hash.end()))
      continue;
    // The first rule for the identity decides: once it has lapsed, the
    // identity is free, whatever later rules for it say.
    if (r.until && *r.until <= now) return nullptr;
    return &r;
  }
  return nullptr;
}

}  // namespace orvim::persist::directory_registry
