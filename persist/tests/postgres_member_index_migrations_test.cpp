// Migration 112 on Postgres: families are found by member through an index
// on the member list, on a database made before it and on a new one.
#include <gtest/gtest.h>

#include "persist/store/postgres/migrations.hpp"
#include "persist/tests/postgres_support.hpp"

namespace orvim::persist::store::postgres {
namespace {

// The definitions of the family table's indexes over `members`.
std::string member_indexes(PgConnection& c) {
  auto r = c.exec(
      "SELECT coalesce(string_agg(indexdef, E'\\n' ORDER BY indexname), '') AS v FROM pg_indexes "
      "WHERE schemaname = 'rododazaz' AND tablename = 'federation_families' AND indexdef LIKE '%(members)%'");
  EXPECT_TRUE(r.has_value());
  if (!r || r->rows() != 1) return "<rows>";
  auto v = r->row(0).text("v");
  return v ? *v : "<error>";
}

TEST(PostgresMigration112, FamilyMemberListIsIndexedFreshAndUpgraded) {
  auto server = testing::server_dsn();
  if (!server) GTEST_SKIP() << testing::kNoServer;
  const std::string expected =
      "CREATE INDEX federation_families_members_gin ON rododazaz.federation_families USING gin (members)";
  for (const bool upgraded : {false, true}) {
    SCOPED_TRACE(upgraded ? "upgraded" : "fresh");
    testing::ScratchDatabase db(*server);
    auto c = db.connect();
    if (upgraded) {
      auto before = postgres_migration_list();
      std::erase_if(before, [](const auto& m) { return m.version >= 112; });
      ASSERT_TRUE(run_postgres_migrations(c, before).has_value());
      EXPECT_EQ(member_indexes(c), "");
    }
    ASSERT_TRUE(run_postgres_migrations(c, postgres_migration_list()).has_value());
    EXPECT_EQ(member_indexes(c), expected);
  }
}

}  // namespace
}  // namespace orvim::persist::store::postgres
