// The read-scope predicate as the analytics and trace queries embed it: its
// text, the numbering of its placeholders after the query's own, its bind
// order; and the cache digests that keep callers apart.
#include <gtest/gtest.h>

#include "persist/analytics/scope.hpp"
#include "persist/store/scope_bind/scope_bind.hpp"

namespace orvim::persist::analytics {
namespace {

CallerScope authenticated(std::vector<std::string> families, std::vector<std::string> communities) {
  CallerScope s;
  s.authenticated = true;
  s.occurrence_key_id = "occ";
  s.identity_key_id = "id-1";
  s.family_key_ids = std::move(families);
  s.community_key_ids = std::move(communities);
  return s;
}

TEST(AnalyticsScope, ClauseTextNumberingAndBinds) {
  struct Case {
    const char* name;
    CallerScope scope;
    std::size_t offset;
    std::string text;
    std::vector<std::string> binds;
  };
  const Case cases[] = {
      {"unauthenticated", CallerScope{}, 3, "(S IN ('affiliations','species','biosphere','federation'))", {}},
      {"no groups", authenticated({}, {}), 0,
       "(S IN ('affiliations','species','biosphere','federation') OR (S = 'self' AND T = ?1) OR "
       "(S = 'family' AND 1=0) OR (S = 'community' AND 1=0))",
       {"id-1"}},
      {"two families after three filter parameters", authenticated({"fa", "fb"}, {}), 3,
       "(S IN ('affiliations','species','biosphere','federation') OR (S = 'self' AND T = ?4) OR "
       "(S = 'family' AND T IN (?5,?6)) OR (S = 'community' AND 1=0))",
       {"id-1", "fa", "fb"}},
      {"both groups", authenticated({"fa"}, {"ca", "cb"}), 1,
       "(S IN ('affiliations','species','biosphere','federation') OR (S = 'self' AND T = ?2) OR "
       "(S = 'family' AND T IN (?3)) OR (S = 'community' AND T IN (?4,?5)))",
       {"id-1", "fa", "ca", "cb"}},
  };
  for (const auto& c : cases) {
    const auto got = store::scope_bind::sqlite_scope_clause(c.scope, "S", "T", c.offset);
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.params, c.binds) << c.name;
  }
}

TEST(AnalyticsScope, CacheDigestsSeparateCallersButNotTheirOccurrences) {
  CallerScope a = authenticated({"fa"}, {});
  CallerScope b = a;
  b.occurrence_key_id = "another-device";
  EXPECT_EQ(scope_cache_digest(a), scope_cache_digest(b));
  b.family_key_ids = {"fb"};
  EXPECT_NE(scope_cache_digest(a), scope_cache_digest(b));
  EXPECT_NE(scope_cache_digest(a), scope_cache_digest(CallerScope{}));
  // A family id moved into the community set is another scope.
  EXPECT_NE(scope_cache_digest(authenticated({"x"}, {})), scope_cache_digest(authenticated({}, {"x"})));
  // The groups are sets: order and repeats of what is handed over do not count.
  EXPECT_EQ(scope_cache_digest(authenticated({"b", "a", "b"}, {"c", "c"})),
            scope_cache_digest(authenticated({"a", "b"}, {"c"})));

  const Digest f{};
  const auto k1 = cache_key_digest("op", f, scope_cache_digest(a), 61'000, 1'000, std::chrono::seconds(30));
  EXPECT_EQ(k1.start_bucket, 0);
  EXPECT_EQ(k1.end_bucket, 2);
  // Bounds in the same buckets share a key; another label does not.
  EXPECT_EQ(k1, cache_key_digest("op", f, scope_cache_digest(a), 1'500, 60'500, std::chrono::seconds(30)));
  EXPECT_NE(k1.digest, cache_key_digest("op2", f, scope_cache_digest(a), 1'000, 61'000, std::chrono::seconds(30)).digest);
  // Negative instants round toward minus infinity.
  EXPECT_EQ(cache_key_digest("op", f, f, -1, 0, std::chrono::seconds(30)).start_bucket, -1);
}

}  // namespace
}  // namespace orvim::persist::analytics
