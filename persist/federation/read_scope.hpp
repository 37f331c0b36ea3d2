// The read scope of a directory listing and the errors of the paged lists.
//
// resolve_caller_admission: no caller occurrence key gives the
// unauthenticated scope without reading anything. A key gives the
// authenticated scope: its identity key is the bound identity of the
// occurrence (when bound), else the key itself; then the identity's active
// families and communities, as sorted sets. A store that keeps no families or
// communities yet answers "none" for them (it holds no membership). Any other
// failing read ends the call: "caller admission resolution failed: {}".
//
// Visibility (applied by every paged listing, see the SQLite listings):
//   unauthenticated   rows of the broad cohorts: affiliations, species,
//                     biosphere, federation;
//   authenticated     also "self" rows about its identity, "family" rows about
//                     its active families, "community" rows about its active
//                     communities.
//   local-tier attestations are visible to their producer only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "persist/federation/directory.hpp"

namespace orvim::persist::federation {

struct CallerScope {
  bool authenticated = false;
  std::string occurrence_key_id;
  std::string identity_key_id;
  std::vector<std::string> family_key_ids;     // sorted
  std::vector<std::string> community_key_ids;  // sorted
};

Result<CallerScope, std::string> resolve_caller_admission(FederationDirectory& dir,
                                                          std::optional<std::string_view> caller_occurrence_key_id);

enum class ReadErrorKind : std::uint8_t { InvalidArgument, InvalidCursor, Backend };

struct ReadError {
  ReadErrorKind kind{};
  std::string message;
  // "read_invalid_argument", "read_invalid_cursor", "read_backend".
  std::string_view code() const;
};

inline constexpr std::int64_t kMaxPageLimit = 10000;

}  // namespace orvim::persist::federation
