// The debug form of a federation directory error, as log fields show it.
#pragma once

#include <string>

#include "persist/federation/error.hpp"

namespace orvim::persist::federation {

// The variant's name with its fields in declaration order, as in
// Backend("peer_metadata_for query: no such table"),
// TrustBelowThreshold { key_id: "k", score: 0.5, threshold: 1.0 } or
// WitnessAdmit(UnsupportedVersion { got: 2, supported: 1 }).
std::string debug_form(const FederationError& e);

}  // namespace orvim::persist::federation
