// The result cache: time to live, least-recently-used eviction under the
// byte budget, replacement, and separation of result kinds and types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "persist/cache/result_cache.hpp"

namespace orvim::persist::cache {
namespace {

using namespace std::chrono_literals;

CacheKey key(std::uint8_t b, std::int64_t start = 0, std::int64_t end = 0) {
  CacheKey k;
  k.digest.fill(b);
  k.start_bucket = start;
  k.end_bucket = end;
  return k;
}

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  ResultCache::Clock fn() {
    return [this] { return now; };
  }
};

TEST(EngineResultCache, TimeToLiveCountsHitsMissesAndExpiry) {
  FakeClock clock;
  ResultCache c(1000, clock.fn());
  EXPECT_EQ(c.get<std::string>(ResultKind::RepositoryStats, key(1), 30s), nullptr);
  auto stored = c.insert(ResultKind::RepositoryStats, key(1), std::string("stats"), 10);
  EXPECT_EQ(*stored, "stats");
  clock.now += 29s;
  auto hit = c.get<std::string>(ResultKind::RepositoryStats, key(1), 30s);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(*hit, "stats");
  clock.now += 1s;  // exactly the time to live: expired
  EXPECT_EQ(c.get<std::string>(ResultKind::RepositoryStats, key(1), 30s), nullptr);
  const auto s = c.stats();
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.misses, 2u);
  EXPECT_EQ(s.expired, 1u);
  EXPECT_EQ(s.entries, 0u);
  EXPECT_EQ(s.bytes, 0u);
  EXPECT_EQ(*hit, "stats");  // a caller keeps its value after expiry
}

TEST(EngineResultCache, BudgetEvictsLeastRecentlyUsed) {
  ResultCache c(100);
  c.insert(ResultKind::Scoring, key(1), 1, 40);
  c.insert(ResultKind::Scoring, key(2), 2, 40);
  ASSERT_NE(c.get<int>(ResultKind::Scoring, key(1), 1h), nullptr);  // 1 is now most recent
  c.insert(ResultKind::Scoring, key(3), 3, 40);                      // evicts 2
  EXPECT_NE(c.get<int>(ResultKind::Scoring, key(1), 1h), nullptr);
  EXPECT_EQ(c.get<int>(ResultKind::Scoring, key(2), 1h), nullptr);
  EXPECT_NE(c.get<int>(ResultKind::Scoring, key(3), 1h), nullptr);
  EXPECT_EQ(c.stats().evictions, 1u);
  EXPECT_EQ(c.stats().bytes, 80u);

  // Replacing a key releases its old charge.
  c.insert(ResultKind::Scoring, key(3), 33, 10);
  EXPECT_EQ(*c.get<int>(ResultKind::Scoring, key(3), 1h), 33);
  EXPECT_EQ(c.stats().bytes, 50u);
  // A value costlier than the whole budget is handed back but not kept.
  auto big = c.insert(ResultKind::Scoring, key(4), 4, 101);
  EXPECT_EQ(*big, 4);
  EXPECT_EQ(c.get<int>(ResultKind::Scoring, key(4), 1h), nullptr);
  EXPECT_EQ(c.stats().entries, 2u);
}

TEST(EngineResultCache, KindsBucketsAndTypesNeverMix) {
  ResultCache c;
  c.insert(ResultKind::RepositoryStats, key(7, 1, 2), std::string("repo"), 1);
  EXPECT_EQ(c.get<std::string>(ResultKind::Scoring, key(7, 1, 2), 1h), nullptr);
  EXPECT_EQ(c.get<std::string>(ResultKind::RepositoryStats, key(7, 1, 3), 1h), nullptr);
  EXPECT_EQ(c.get<std::vector<int>>(ResultKind::RepositoryStats, key(7, 1, 2), 1h), nullptr);
  EXPECT_NE(c.get<std::string>(ResultKind::RepositoryStats, key(7, 1, 2), 1h), nullptr);
  c.clear();
  EXPECT_EQ(c.stats().entries, 0u);
}

}  // namespace
}  // namespace orvim::persist::cache
