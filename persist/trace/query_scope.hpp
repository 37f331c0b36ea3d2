// The read scope of the trace queries and analytics (the "lens reads"): who
// the caller is, which stored trace rows it may see, and the digests that key
// a cached lens result to that scope.
//
// Resolution (`resolve_caller_admission`), nothing taken from the caller
// beyond its occurrence key id:
//   1. no key id: the unauthenticated scope; the directory is not read;
//   2. the time is taken once; the occurrence's binding is looked up;
//      unbound, the caller is its own identity;
//   3. bound: the identity's occurrence revocations are read; one naming this
//      occurrence (byte-wise) with effective_at at or before that time makes
//      the caller its own identity again (a revocation dated later, or of
//      another occurrence, changes nothing; valid_until is not consulted);
//   4. the identity's active families, then its active communities, as
//      sorted sets without repeats.
// The first directory failure ends it: "caller admission resolution failed:
// {}" with the directory error's text (the method raises it as ValueError).
//
// The predicate (`sqlite_scope_clause`), S the scope column, T the target:
//   unauthenticated  (S IN ('affiliations','species','biosphere','federation'))
//   authenticated    (S IN (...) OR (S = 'self' AND T = ?) OR
//                     (S = 'family' AND T IN (?,?)) OR (S = 'community' AND 1=0))
// an empty set giving "AND 1=0" with no placeholder; the k-th "?" is written
// "?{offset + k}"; binds: the identity, the families, the communities. Rows
// scoped self/family/community with a NULL target never match.
//
// Digests (SHA-256; lengths and counts u64 little-endian, integers i64
// little-endian):
//   scope  "CallerScope:v4.0" 0x00, then 0x00 (unauthenticated) or 0x01 and
//          len+identity, count+(len+id)* of the families, then of the
//          communities, each set sorted by the digest itself. The occurrence
//          key is not hashed: occurrences of one identity share entries.
//   key    "CacheKey:v4.0" 0x00, len+name, filter digest, scope digest,
//          start bucket, end bucket, width ms; the buckets are floor(lo / w)
//          and floor(hi / w) of the window's ends in Unix ms (lo <= hi), w the
//          width in ms (0 taken as 1, saturated at i64 max).
// A cached entry is thus never served to another scope or another pair of
// time buckets.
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

namespace orvim::persist::trace {

using federation::CallerScope;
using federation::ReadError;
using federation::ReadErrorKind;

// The error of step 1 of every lens read: the text is the whole message.
Result<CallerScope, std::string> resolve_caller_admission(federation::FederationDirectory& dir,
                                                          std::optional<std::string_view> caller_occurrence_key_id);

// A predicate text and its text bind values, in placeholder order.
struct ScopeClause {
  std::string text;
  std::vector<std::string> binds;
};

ScopeClause sqlite_scope_clause(const CallerScope& scope, std::string_view scope_column,
                                std::string_view target_column, std::size_t offset);

std::array<std::uint8_t, 32> caller_scope_cache_digest(const CallerScope& scope);

// cache_key_digest: see above; `width` is the cache's bucket width.
cache::CacheKey cache_key_digest(std::string_view query_name, const std::array<std::uint8_t, 32>& filter_digest,
                                 const std::array<std::uint8_t, 32>& scope_digest, std::int64_t window_start_ms,
                                 std::int64_t window_end_ms, std::chrono::nanoseconds width);

// ReadError builders.
inline ReadError read_invalid_argument(std::string message) {
  return ReadError{ReadErrorKind::InvalidArgument, std::move(message)};
}
inline ReadError read_invalid_cursor(std::string message) {
  return ReadError{ReadErrorKind::InvalidCursor, std::move(message)};
}
inline ReadError read_backend(std::string message) { return ReadError{ReadErrorKind::Backend, std::move(message)}; }

// The display text of the log event: "invalid argument: {}", "invalid
// cursor: {}", "backend: {}".
std::string read_error_display(const ReadError& e);

}  // namespace orvim::persist::trace
