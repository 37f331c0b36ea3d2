// The cache digests of the scoped reads (analytics and trace queries): they
// keep one caller's cached results away from another's and one time bucket's
// from another's. Who the caller is comes from
// federation::resolve_caller_admission; which rows they see, from the
// store/scope_bind predicate.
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
#include "persist/federation/read_scope.hpp"

namespace orvim::persist::analytics {

using federation::CallerScope;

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
