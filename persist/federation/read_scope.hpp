// The read scope of a directory listing and the errors of the paged lists.
//
// resolve_caller_admission: the one read scope of every caller-scoped read
// (directory listings, trace queries, analytics), in order; the first failing
// directory call ends it with "caller admission resolution failed: {error}":
//   1. no caller key: unauthenticated, the directory is not read;
//   2. the occurrence's identity binding; an unbound key is its own identity;
//   3. a binding whose occurrence is revoked for this key with effective_at at
//      or before now (one instant for the whole call) is ignored, so the key
//      falls back to itself; future revocations and other occurrences'
//      revocations change nothing;
//   4. the identity's active families and communities, as ascending sets
//      without duplicates. A store that keeps no families or communities yet
//      ("not implemented") answers "none": that only narrows what is seen.
//
// Visibility (the predicate is store/scope_bind, one definition for both
// SQL dialects):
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

// ScopeRefused is for a row-level scope gate that refuses the caller; its
// message is the gate's reason.
enum class ReadErrorKind : std::uint8_t { InvalidArgument, InvalidCursor, Backend, ScopeRefused };

struct ReadError {
  ReadErrorKind kind{};
  std::string message;
  // "read_invalid_argument", "read_invalid_cursor", "read_backend",
  // "read_scope_refused".
  std::string_view code() const;
};

inline constexpr std::int64_t kMaxPageLimit = 10000;

}  // namespace orvim::persist::federation
