// Migration 114 on Postgres: a stream tree head's witness cosignatures are a
// JSONB column defaulting to an empty list, on a fresh database and on one
// whose heads were stored as text; an upgraded database keeps every list,
// and a stored text that is not JSON is kept as a JSON string.
#include <gtest/gtest.h>

#include "persist/store/postgres/migrations.hpp"
#include "persist/tests/postgres_support.hpp"

namespace orvim::persist::store::postgres {
namespace {

std::string one(PgConnection& c, const std::string& sql) {
  auto r = c.exec(sql);
  EXPECT_TRUE(r.has_value()) << sql;
  if (!r || r->rows() != 1) return "<rows>";
  auto v = r->row(0).opt_text("v");
  return v && *v ? **v : "<null>";
}

constexpr const char* kColumn =
    "SELECT data_type || ' ' || column_default AS v FROM information_schema.columns WHERE table_schema = "
    "'rododazaz' AND table_name = 'federation_stream_sth' AND column_name = 'witness_signatures'";

TEST(PostgresMigration114, TreeHeadWitnessesAreJsonFreshAndUpgraded) {
  auto server = testing::server_dsn();
  if (!server) GTEST_SKIP() << testing::kNoServer;
  // What a head stored as text holds, and the JSON value it becomes.
  const struct {
    std::string stream, stored, value;
  } rows[] = {
      {"s-empty", "[]", "[]"},
      {"s-listed", R"([{"witness_id":"w1","consistency_proof":{"prior_tree_size":2}}])",
       R"([{"witness_id": "w1", "consistency_proof": {"prior_tree_size": 2}}])"},
      {"s-damaged", "not json", R"("not json")"},
  };
  for (const bool upgraded : {false, true}) {
    SCOPED_TRACE(upgraded ? "upgraded" : "fresh");
    testing::ScratchDatabase db(*server);
    auto c = db.connect();
    if (upgraded) {
      auto before = postgres_migration_list();
      std::erase_if(before, [](const auto& m) { return m.version >= 114; });
      ASSERT_TRUE(run_postgres_migrations(c, before).has_value());
      EXPECT_EQ(one(c, kColumn), "text '[]'::text");
      for (const auto& r : rows) {
        auto put = c.exec(
            "INSERT INTO rododazaz.federation_stream_sth (stream_id, tree_size, root_hash, signed_at, "
            "producer_key_id, signature_blob, witness_signatures) VALUES ($1, 1, decode(repeat('00', 32), 'hex'), "
            "now(), 'k', '\\x7b7d', $2)",
            {PgParam::text(r.stream), PgParam::text(r.stored)});
        ASSERT_TRUE(put.has_value()) << put.error().message;
      }
    }
    auto rest = run_postgres_migrations(c, postgres_migration_list());
    ASSERT_TRUE(rest.has_value()) << rest.error().message();
    EXPECT_EQ(one(c, kColumn), "jsonb '[]'::jsonb");
    EXPECT_EQ(one(c, "SELECT count(*)::text AS v FROM rododazaz.federation_stream_sth"), upgraded ? "3" : "0");
    if (upgraded) {
      for (const auto& r : rows) {
        EXPECT_EQ(one(c, "SELECT witness_signatures::text AS v FROM rododazaz.federation_stream_sth WHERE stream_id = '" +
                             r.stream + "'"),
                  r.value)
            << r.stream;
      }
    }
  }
}

}  // namespace
}  // namespace orvim::persist::store::postgres
