// Migration 110 on Postgres: the hourly factor rollup's watermark is one row
// keyed by TRUE under the singleton check, and a partner record's steward
// threshold is a 32-bit integer; an upgraded database keeps its watermark
// and its thresholds.
#include <gtest/gtest.h>

#include "persist/store/postgres/migrations.hpp"
#include "persist/tests/postgres_support.hpp"

namespace orvim::persist::store::postgres {
namespace {

// Builds the schema as it stood before version 110, writes one recognisable value into each of the
// two tables, then runs the full migration list on the same connection. The catalog queries check
// the new shape and the two values check that the data came through; both are needed, since a
// table rebuilt empty would pass the first kind alone.
TEST(PostgresMigration110, WatermarkKeyedByTrueAndThresholdAs32BitsSurviveTheUpgrade) {
  auto server = testing::server_dsn();
  if (!server) GTEST_SKIP() << testing::kNoServer;
  testing::ScratchDatabase db(*server);
  auto c = db.connect();
  auto before = postgres_migration_list();
  std::erase_if(before, [](const auto& m) { return m.version >= 110; });
  ASSERT_TRUE(run_postgres_migrations(c, before).has_value());
  // An UPDATE that matches no row still succeeds, so this relies on the earlier migrations having
  // put a row in the table. If they had not, the count in the first check below would give it
  // away.
  ASSERT_TRUE(c.exec_script("UPDATE rododazaz.trace_events_factor_rollup_meta SET last_refreshed_ts = "
                            "'2026-03-01T13:16:00Z'")
                  .has_value());
  // The replica role switches off the foreign key triggers, so the made-up ids need no parent
  // rows. The threshold is 3 because the new column's default is 0, which would hide a lost value.
  ASSERT_TRUE(c.exec_script("SET session_replication_role = replica; INSERT INTO rododazaz.federation_partner_records "
                            "(attestation_id, license_id, partner_id, org_id, license_type, max_autonomy_tier, "
                            "requires_supervisor, deployment_limit, offline_grace_hours, status, revision, issued_at, "
                            "expires_at, asserted_at, signed_envelope, persist_row_hash, threshold) VALUES ('p1', 'l', "
                            "'p', 'o', 't', 'A1', false, 1, 1, 'active', 1, now(), now(), now(), '{}', 'h', 3)")
                  .has_value());

  auto rest = run_postgres_migrations(c, postgres_migration_list());
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  auto one = [&](const char* sql) -> std::string {
    auto r = c.exec(sql);
    EXPECT_TRUE(r.has_value()) << sql;
    if (!r || r->rows() != 1) return "<rows>";
    auto v = r->row(0).opt_text("v");
    return v && *v ? **v : "<null>";
  };
  // Formatting in UTC keeps the result independent of the session's time zone.
  EXPECT_EQ(one("SELECT count(*)::text || ' ' || bool_and(id)::text || ' ' || to_char(MAX(last_refreshed_ts) AT TIME "
                "ZONE 'UTC', 'HH24:MI') AS v FROM rododazaz.trace_events_factor_rollup_meta"),
            "1 true 13:16");
  EXPECT_EQ(one("SELECT data_type || ' ' || column_default AS v FROM information_schema.columns WHERE table_schema = "
                "'rododazaz' AND table_name = 'trace_events_factor_rollup_meta' AND column_name = 'id'"),
            "boolean true");
  EXPECT_EQ(one("SELECT string_agg(conname || ' ' || pg_get_constraintdef(oid), ', ' ORDER BY conname) AS v FROM "
                "pg_constraint WHERE conrelid = 'rododazaz.trace_events_factor_rollup_meta'::regclass"),
            "trace_events_factor_rollup_meta_pkey PRIMARY KEY (id), "
            "trace_events_factor_rollup_meta_singleton CHECK (id)");
  // FALSE is a free primary key value, so only the singleton check can refuse this row.
  EXPECT_FALSE(c.exec_script("INSERT INTO rododazaz.trace_events_factor_rollup_meta (id) VALUES (FALSE)").has_value());
  EXPECT_EQ(one("SELECT data_type || ' ' || column_default || ' ' || is_nullable AS v FROM information_schema.columns "
                "WHERE table_schema = 'rododazaz' AND table_name = 'federation_partner_records' AND column_name = "
                "'threshold'"),
            "integer 0 NO");
  EXPECT_EQ(one("SELECT threshold::text AS v FROM rododazaz.federation_partner_records"), "3");
}

}  // namespace
}  // namespace orvim::persist::store::postgres
