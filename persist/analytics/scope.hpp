// The read scope of the analytics: who is asking, what rows of the trace
// corpus they may see, and the cache digests that keep one caller's cached
// results away from another's.
//
// Kept beside the analytics so that it can later be folded into the shared
// read scope of the trace queries; the shapes (federation::CallerScope, the
// predicate text and its bind order) are the ones every lens read uses.
//
// Admission (resolve_read_scope), in order; the first failing directory call
// ends it with "caller admission resolution failed: {directory error}":
//   1. no caller key: Unauthenticated, the directory is not read;
//   2. the occurrence's identity binding; an unbound key is its own identity;
//   3. a binding whose occurrence is revoked for this key with effective_at
//      at or before now (one instant for the whole call) is ignored, so the
//      key falls back to itself; future revocations and other occurrences'
//      revocations change nothing;
//   4. the identity's active families and communities, as ascending sets
//      without duplicates (their order is the bind order).
//
// Predicate (sqlite_scope_clause), B = 'affiliations','species','biosphere','federation':
//   Unauthenticated  (S IN (B))
//   Authenticated    (S IN (B) OR (S = 'self' AND T = ?) OR FAMILY OR COMMUNITY)
//   group part       (S = 'family' AND T IN (?,?,...)), or (S = 'family' AND 1=0)
//                    when the set is empty (no placeholder); the same for community.
// The k-th "?" becomes "?{offset + k}", so the predicate's parameters follow
// the query's own. Binds: the identity, the family ids, the community ids.
// The predicate never joins the directory: it is set membership on the two
// columns, so a row with a group scope and a NULL target is never visible.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "persist/cache/result_cache.hpp"
#include "persist/federation/directory.hpp"
#include "persist/federation/read_scope.hpp"

namespace orvim::persist::analytics {

using federation::CallerScope;

Result<CallerScope, std::string> resolve_read_scope(federation::FederationDirectory& dir,
                                                    std::optional<std::string_view> caller_occurrence_key_id);

struct ScopeClause {
  std::string text;
  std::vector<std::string> binds;  // text values, in placeholder order
};

ScopeClause sqlite_scope_clause(const CallerScope& scope, std::string_view scope_column,
                                std::string_view target_column, int offset);

using Digest = std::array<std::uint8_t, 32>;

// scope_cache_digest: SHA-256 over "CallerScope:v4.0", 0x00, then 0x00 for an
// unauthenticated caller, or 0x01, the identity (u64 LE length, bytes) and
// each set (u64 LE count, then each id as length and bytes). The occurrence
// key itself does not enter: two occurrences of one identity share entries.
Digest scope_cache_digest(const CallerScope& scope);

// cache_key_digest: the result-cache key of a query. w = the bucket width in
// whole milliseconds (1 when 0). Digest: SHA-256 over "CacheKey:v4.0", 0x00,
// the label (u64 LE length, bytes), both digests, floor(min(a,b)/w),
// floor(max(a,b)/w) and w (i64 LE). The two bucket numbers go beside it.
cache::CacheKey cache_key_digest(std::string_view label, const Digest& filter_digest, const Digest& scope_digest,
                                 std::int64_t a_ms, std::int64_t b_ms, std::chrono::nanoseconds width);

}  // namespace orvim::persist::analytics
