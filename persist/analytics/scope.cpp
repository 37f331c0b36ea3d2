// Cache digests of the scoped reads; see scope.hpp.
#include "persist/analytics/scope.hpp"

#include <algorithm>
#include <limits>

#include "orvim-crypto/hash.hpp"

namespace orvim::persist::analytics {

namespace {

// Shifts fix the byte order as little-endian, so a digest does not depend on the host's
// endianness.
void put_u64(crypto::Sha256& h, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(ByteSpan(b, 8));
}

// The length goes in first to keep neighbouring texts apart: "ab", "c" and "a", "bc" hash
// differently.
void put_text(crypto::Sha256& h, std::string_view s) {
  put_u64(h, s.size());
  h.update(as_bytes(s));
}

// Rounds down where plain division truncates toward zero: -1 over 1000 gives -1, not 0, so times
// just before and after zero get different buckets. `b` must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

Digest scope_cache_digest(const CallerScope& scope) {
  crypto::Sha256 h;
  constexpr std::string_view tag = "CallerScope:v4.0";
  h.update(as_bytes(tag));
  const std::uint8_t zero = 0;
  h.update(ByteSpan(&zero, 1));
  const std::uint8_t auth = scope.authenticated ? 1 : 0;
  h.update(ByteSpan(&auth, 1));
  // Identity and groups are skipped for unauthenticated callers, so they all share one digest.
  if (scope.authenticated) {
    put_text(h, scope.identity_key_id);
    for (const auto* set : {&scope.family_key_ids, &scope.community_key_ids}) {
      // Sorting a copy makes the digest independent of the order of the ids.
      std::vector<std::string> sorted = *set;
      // The scope's groups are sets: one given twice is hashed once.
      std::sort(sorted.begin(), sorted.end());
      sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
      // The count marks where one set ends, so moving an id from family to community changes the
      // digest.
      put_u64(h, sorted.size());
      for (const auto& id : sorted) put_text(h, id);
    }
  }
  return h.finish();
}

cache::CacheKey cache_key_digest(std::string_view label, const Digest& filter_digest, const Digest& scope_digest,
                                 std::int64_t a_ms, std::int64_t b_ms, std::chrono::nanoseconds width) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(width).count();
  // A width under 1 ms truncates to 0, which would divide by zero below.
  const std::int64_t w = ms <= 0 ? 1 : static_cast<std::int64_t>(ms);
  cache::CacheKey key;
  // Swapped bounds give the same key: 2500 and 900 at width 1000 become buckets 0 and 2.
  key.start_bucket = floor_div(std::min(a_ms, b_ms), w);
  key.end_bucket = floor_div(std::max(a_ms, b_ms), w);
  crypto::Sha256 h;
  constexpr std::string_view tag = "CacheKey:v4.0";
  h.update(as_bytes(tag));
  const std::uint8_t zero = 0;
  h.update(ByteSpan(&zero, 1));
  put_text(h, label);
  // Digests need no length prefix, being always 32 bytes.
  h.update(ByteSpan(filter_digest.data(), filter_digest.size()));
  h.update(ByteSpan(scope_digest.data(), scope_digest.size()));
  put_u64(h, static_cast<std::uint64_t>(key.start_bucket));
  put_u64(h, static_cast<std::uint64_t>(key.end_bucket));
  // Equal bucket numbers cover different times at different widths, so the width is hashed too.
  put_u64(h, static_cast<std::uint64_t>(w));
  key.digest = h.finish();
  return key;
}

}  // namespace orvim::persist::analytics
