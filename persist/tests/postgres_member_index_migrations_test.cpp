// Migrations 112 and 113 on Postgres: families and communities are found by
// member through an index on their member lists, on a database made before
// the migration and on a new one.
#include <gtest/gtest.h>

#include "persist/store/postgres/migrations.hpp"
#include "persist/tests/postgres_support.hpp"

namespace orvim::persist::store::postgres {
namespace {

// The definitions of a table's indexes over `members`.
std::string member_indexes(PgConnection& c, const std::string& table) {
  auto r = c.exec(
      "SELECT coalesce(string_agg(indexdef, E'\\n' ORDER BY indexname), '') AS v FROM pg_indexes "
      "WHERE schemaname = 'rododazaz' AND tablename = '" +
      table + "' AND indexdef LIKE '%(members)%'");
  EXPECT_TRUE(r.has_value());
  if (!r || r->rows() != 1) return "<rows>";
  auto v = r->row(0).text("v");
  return v ? *v : "<error>";
}

TEST(PostgresMemberIndexMigrations, MemberListsAreIndexedFreshAndUpgraded) {
  auto server = testing::server_dsn();
  if (!server) GTEST_SKIP() << testing::kNoServer;
  struct Case {
    int version;
    std::string table;
  };
  for (const Case& t : {Case{112, "federation_families"}, Case{113, "federation_communities"}}) {
    const std::string expected =
        "CREATE INDEX " + t.table + "_members_gin ON rododazaz." + t.table + " USING gin (members)";
    for (const bool upgraded : {false, true}) {
      SCOPED_TRACE(t.table + (upgraded ? " upgraded" : " fresh"));
      testing::ScratchDatabase db(*server);
      auto c = db.connect();
      if (upgraded) {
        auto before = postgres_migration_list();
        std::erase_if(before, [&](const auto& m) { return m.version >= t.version; });
        ASSERT_TRUE(run_postgres_migrations(c, before).has_value());
        EXPECT_EQ(member_indexes(c, t.table), "");
      }
      ASSERT_TRUE(run_postgres_migrations(c, postgres_migration_list()).has_value());
      EXPECT_EQ(member_indexes(c, t.table), expected);
    }
  }
}

}  // namespace
}  // namespace orvim::persist::store::postgres
