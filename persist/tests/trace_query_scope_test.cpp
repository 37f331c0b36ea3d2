// The lens reads' scope and cache-key digests (shared with the analytics),
// pinned by byte strings written out here by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/codec.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/trace/query_scope.hpp"

namespace orvim::persist::trace {
namespace {

using namespace std::chrono_literals;

CallerScope authed(std::string identity, std::vector<std::string> families, std::vector<std::string> communities) {
  CallerScope s;
  s.authenticated = true;
  s.occurrence_key_id = "occ-" + identity;
  s.identity_key_id = std::move(identity);
  s.family_key_ids = std::move(families);
  s.community_key_ids = std::move(communities);
  return s;
}

std::string le64(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

std::array<std::uint8_t, 32> sha(const std::string& bytes) { return crypto::sha256(as_bytes(bytes)); }

TEST(TraceQueryScope, ScopeDigestWorkedExamples) {
  // Unauthenticated: exactly 18 bytes.
  EXPECT_EQ(scope_cache_digest(CallerScope{}), sha(std::string("CallerScope:v4.0") + '\0' + '\0'));
  // Empty identity, no groups: the tag, 0x00, 0x01 and 24 zero bytes.
  EXPECT_EQ(scope_cache_digest(authed("", {}, {})),
            sha(std::string("CallerScope:v4.0") + '\0' + '\x01' + std::string(24, '\0')));
  // Identity "id", families {a, ab} (handed over unsorted), community {c}.
  const std::string want = std::string("CallerScope:v4.0") + '\0' + '\x01' + le64(2) + "id" + le64(2) + le64(1) + "a" +
                           le64(2) + "ab" + le64(1) + le64(1) + "c";
  EXPECT_EQ(scope_cache_digest(authed("id", {"ab", "a"}, {"c"})), sha(want));
  EXPECT_EQ(scope_cache_digest(authed("id", {"a", "ab"}, {"c"})), sha(want));
  // The occurrence key does not enter; moving a group between sets does.
  CallerScope other = authed("id", {"a", "ab"}, {"c"});
  other.occurrence_key_id = "another-device";
  EXPECT_EQ(scope_cache_digest(other), sha(want));
  EXPECT_NE(scope_cache_digest(authed("id", {"a", "ab", "c"}, {})), sha(want));
}

TEST(TraceQueryScope, CacheKeyWorkedExamples) {
  std::array<std::uint8_t, 32> filter{};
  filter.fill(0x11);
  std::array<std::uint8_t, 32> scope{};
  scope.fill(0x22);
  const std::string fd(filter.begin(), filter.end());
  const std::string sd(scope.begin(), scope.end());
  auto expect = [&](std::string_view name, std::int64_t lo_bucket, std::int64_t hi_bucket, std::int64_t w) {
    return sha(std::string("CacheKey:v4.0") + '\0' + le64(name.size()) + std::string(name) + fd + sd +
               le64(static_cast<std::uint64_t>(lo_bucket)) + le64(static_cast<std::uint64_t>(hi_bucket)) +
               le64(static_cast<std::uint64_t>(w)));
  };
  // 300 s buckets: 0 and 299,999 ms in bucket 0, 300,000 ms in bucket 1.
  auto k = cache_key_digest("get_repository_statistics:v4.0", filter, scope, 0, 299'999, 300s);
  EXPECT_EQ(k.start_bucket, 0);
  EXPECT_EQ(k.end_bucket, 0);
  EXPECT_EQ(k.digest, expect("get_repository_statistics:v4.0", 0, 0, 300'000));
  k = cache_key_digest("q", filter, scope, 300'000, 1'000, 300s);  // swapped ends hash as sorted
  EXPECT_EQ(k.start_bucket, 0);
  EXPECT_EQ(k.end_bucket, 1);
  EXPECT_EQ(k.digest, expect("q", 0, 1, 300'000));
  // Width 0 is 1 ms; -1 ms lies in bucket -1.
  k = cache_key_digest("q", filter, scope, -1, 5, 0s);
  EXPECT_EQ(k.start_bucket, -1);
  EXPECT_EQ(k.end_bucket, 5);
  EXPECT_EQ(k.digest, expect("q", -1, 5, 1));
  // Bounds inside the same buckets share a key; another width does not.
  EXPECT_EQ(cache_key_digest("q", filter, scope, 10, 20, 3600s), cache_key_digest("q", filter, scope, 11, 30, 3600s));
  EXPECT_NE(cache_key_digest("q", filter, scope, 10, 20, 3600s).digest,
            cache_key_digest("q", filter, scope, 10, 20, 1800s).digest);
  // The name is length-prefixed: "ab" + digest never equals "ab\x11" + digest.
  EXPECT_NE(cache_key_digest("ab", filter, scope, 0, 1, 1s).digest,
            cache_key_digest("ab\x11", filter, scope, 0, 1, 1s).digest);
}

}  // namespace
}  // namespace orvim::persist::trace
