// The Postgres schema's changes to the key of coded symbols: keyed by corpus
// kind for a while (symbols copied once per manifest of their content id,
// symbols without a manifest not carried), then by content id again, each
// symbol once, the copy of the first-admitted unit kept.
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

  // Back to one symbol set per content id: the blob unit was admitted first,
  // so its copy of symbol 0 wins over the later stream copy.
  ASSERT_TRUE(c.exec("UPDATE rododazaz.content_manifest SET admitted_at = NOW() - INTERVAL '1 hour' WHERE "
                     "corpus_kind = 'blob'")
                  .has_value());
  ASSERT_TRUE(c.exec_script("UPDATE rododazaz.content_symbols SET symbol_bytes = '\\x05' WHERE corpus_kind = "
                            "'trace' AND symbol_id = 1")
                  .has_value());
  auto rest = run_postgres_migrations(c, postgres_migration_list());
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  auto merged = c.exec(
      "SELECT content_id || '/' || symbol_id || '/' || retention_priority || '/' || encode(symbol_bytes, 'hex') AS r "
      "FROM rododazaz.content_symbols ORDER BY 1");
  ASSERT_TRUE(merged.has_value());
  got.clear();
  for (int i = 0; i < merged->rows(); ++i) got.push_back(*merged->row(i).text("r"));
  EXPECT_EQ(got, (std::vector<std::string>{"c1/0/1/01", "c1/1/2/02"}));
  auto key = c.exec(
      "SELECT string_agg(a.attname, ',' ORDER BY k.ord) AS cols FROM pg_constraint p CROSS JOIN LATERAL "
      "unnest(p.conkey) WITH ORDINALITY AS k(attnum, ord) JOIN pg_attribute a ON a.attrelid = p.conrelid AND "
      "a.attnum = k.attnum WHERE p.conname = 'content_symbols_pkey' AND p.conrelid = "
      "'rododazaz.content_symbols'::regclass");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key->row(0).text("cols"), "content_id,symbol_id");
  auto columns = c.exec(
      "SELECT count(*)::int4 AS n FROM information_schema.columns WHERE table_schema = 'rododazaz' AND table_name = "
      "'content_symbols'");
  ASSERT_TRUE(columns.has_value());
  EXPECT_EQ(*columns->row(0).i32("n"), 4);
  // A manifest inserted without an admission time takes the server's.
  EXPECT_TRUE(c.exec("INSERT INTO rododazaz.content_manifest (content_id, corpus_kind, manifest_version, n_source, "
                     "k_repair, symbol_size, original_content_length, min_viable_symbols, symbol_hashes, envelope, "
                     "signature, signature_ml_dsa_65, pqc_key_id) VALUES ('c2', 'x', 1, 1, 0, 1, 1, 1, '[]', '{}', "
                     "'s', 'p', 'k')")
                  .has_value());
}

}  // namespace
}  // namespace orvim::persist::store::postgres
