// The debug form of a federation directory error, as log fields show it.
#pragma once

#include <string>

#include "persist/federation/error.hpp"

namespace orvim::persist::federation {

// The variant's name with its text quoted, as in
// Backend("peer_metadata_for query: no such table"); variants with several
// fields show their message as the text.
std::string debug_form(const FederationError& e);

}  // namespace orvim::persist::federation
