// The Postgres schema's change to coded symbols keyed by corpus kind: a
// database made before it keeps its symbols, once per manifest of their
// content id, and symbols without a manifest are not carried.
#include <gtest/gtest.h>

#include "persist/store/postgres/migrations.hpp"
#include "persist/tests/postgres_support.hpp"

namespace orvim::persist::store::postgres {
namespace {

TEST(PostgresSymbolsByKind, AnUpgradeCarriesSymbolsPerManifest) {
  auto server = testing::server_dsn();
  if (!server) GTEST_SKIP() << testing::kNoServer;
  testing::ScratchDatabase db(*server);
  auto c = db.connect();
  auto before = postgres_migration_list();
  std::erase_if(before, [](const auto& m) { return m.version >= 90; });
  ASSERT_TRUE(run_postgres_migrations(c, before).has_value());
  const char* manifest =
      "INSERT INTO rododazaz.content_manifest (content_id, corpus_kind, manifest_version, n_source, k_repair, "
      "symbol_size, original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, "
      "signature_ml_dsa_65, pqc_key_id, admitted_at) VALUES ('c1', $1, 1, 2, 1, 4, 8, 2, '[]', '{}', 's', 'p', 'k', "
      "NOW())";
  for (const char* kind : {"trace", "blob"}) ASSERT_TRUE(c.exec(manifest, {PgParam::text(kind)}).has_value());
  ASSERT_TRUE(c.exec_script("INSERT INTO rododazaz.content_symbols VALUES ('c1', 0, 1, '\\x01'), ('c1', 1, 2, "
                            "'\\x02'), ('orphan', 0, 1, '\\x03')")
                  .has_value());

  auto upto = postgres_migration_list();
  std::erase_if(upto, [](const auto& m) { return m.version > 90; });
  auto after = run_postgres_migrations(c, upto);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->applied_count, 1u);
  auto rows = c.exec(
      "SELECT content_id || '/' || corpus_kind || '/' || symbol_id || '/' || retention_priority AS r "
      "FROM rododazaz.content_symbols ORDER BY 1");
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> got;
  for (int i = 0; i < rows->rows(); ++i) got.push_back(*rows->row(i).text("r"));
  EXPECT_EQ(got, (std::vector<std::string>{"c1/blob/0/1", "c1/blob/1/2", "c1/trace/0/1", "c1/trace/1/2"}));
  // The pair is the key now: the same symbol id under another kind is new,
  // under the same kind a duplicate.
  EXPECT_TRUE(c.exec_script("INSERT INTO rododazaz.content_symbols VALUES ('c1', 'stream', 0, 1, '\\x04')").has_value());
  auto dup = c.exec_script("INSERT INTO rododazaz.content_symbols VALUES ('c1', 'blob', 0, 1, '\\x04')");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().is_unique_violation());
}

}  // namespace
}  // namespace orvim::persist::store::postgres
