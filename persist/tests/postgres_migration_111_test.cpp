// Migration 111 on Postgres: the outbound queue's thirteen constraints carry
// the names of their rules, on a fresh database and on one whose table was
// made with the generated names; an upgraded database keeps its rows, and a
// refused row names the rule it broke.
#include <gtest/gtest.h>

#include "persist/store/postgres/migrations.hpp"
#include "persist/tests/postgres_support.hpp"

namespace orvim::persist::store::postgres {
namespace {

// Every constraint of the queue table with its definition, by name.
constexpr const char* kConstraints =
    "SELECT string_agg(conname || ' ' || pg_get_constraintdef(oid), E'\\n' ORDER BY conname) AS v FROM pg_constraint "
    "WHERE conrelid = 'rododazaz.edge_outbound_queue'::regclass";

constexpr const char* kNamed =
    "abandoned_implies_abandoned_at CHECK (((status = 'abandoned'::text) = ((abandoned_at IS NOT NULL) AND "
    "(abandoned_reason IS NOT NULL))))\n"
    "abandoned_reason_must_be_known CHECK (((abandoned_reason IS NULL) OR (abandoned_reason = ANY "
    "(ARRAY['max_attempts'::text, 'ttl_expired'::text, 'operator_cancel'::text]))))\n"
    "ack_envelope_implies_ack_received CHECK (((ack_envelope_bytes IS NOT NULL) = (ack_received_at IS NOT NULL)))\n"
    "ack_received_implies_requires_ack CHECK (((ack_received_at IS NULL) OR requires_ack))\n"
    "ack_timeout_required_when_requires_ack CHECK (((NOT requires_ack) OR ((ack_timeout_seconds IS NOT NULL) AND "
    "(ack_timeout_seconds > 0))))\n"
    "body_sha256_correct_length CHECK ((octet_length(body_sha256) = 32))\n"
    "body_size_bounded CHECK (((body_size_bytes >= 1) AND (body_size_bytes <= 8388608)))\n"
    "delivered_implies_delivered_at CHECK (((status = 'delivered'::text) = (delivered_at IS NOT NULL)))\n"
    "destination_key_must_exist FOREIGN KEY (destination_key_id) REFERENCES rododazaz.federation_keys(key_id)\n"
    "edge_outbound_queue_pkey PRIMARY KEY (queue_id)\n"
    "max_attempts_positive CHECK ((max_attempts > 0))\n"
    "sender_key_must_exist FOREIGN KEY (sender_key_id) REFERENCES rododazaz.federation_keys(key_id)\n"
    "status_must_be_known CHECK ((status = ANY (ARRAY['pending'::text, 'sending'::text, 'awaiting_ack'::text, "
    "'delivered'::text, 'abandoned'::text])))\n"
    "ttl_seconds_positive CHECK ((ttl_seconds > 0))";

std::string one(PgConnection& c, const char* sql) {
  auto r = c.exec(sql);
  EXPECT_TRUE(r.has_value()) << sql;
  if (!r || r->rows() != 1) return "<rows>";
  auto v = r->row(0).opt_text("v");
  return v && *v ? **v : "<null>";
}

TEST(PostgresMigration111, QueueConstraintsCarryTheirRulesNamesFreshAndUpgraded) {
  auto server = testing::server_dsn();
  if (!server) GTEST_SKIP() << testing::kNoServer;
  for (const bool upgraded : {false, true}) {
    SCOPED_TRACE(upgraded ? "upgraded" : "fresh");
    testing::ScratchDatabase db(*server);
    auto c = db.connect();
    if (upgraded) {
      auto before = postgres_migration_list();
      std::erase_if(before, [](const auto& m) { return m.version >= 111; });
      ASSERT_TRUE(run_postgres_migrations(c, before).has_value());
      // The generated names the earlier scripts left behind.
      EXPECT_NE(one(c, kConstraints).find("edge_outbound_queue_check4 CHECK"), std::string::npos);
      // Generated names are not what the rename goes by: a table whose
      // suffixes came out otherwise is named all the same.
      ASSERT_TRUE(c.exec_script("ALTER TABLE rododazaz.edge_outbound_queue RENAME CONSTRAINT edge_outbound_queue_check "
                                "TO edge_outbound_queue_check9; ALTER TABLE rododazaz.edge_outbound_queue RENAME "
                                "CONSTRAINT edge_outbound_queue_status_check TO edge_outbound_queue_check")
                      .has_value());
      // A queued row (its keys left out: the foreign keys are not what is
      // under test here).
      ASSERT_TRUE(c.exec_script("SET session_replication_role = replica; INSERT INTO rododazaz.edge_outbound_queue "
                                "(queue_id, sender_key_id, destination_key_id, message_type, edge_schema_version, "
                                "envelope_bytes, body_sha256, body_size_bytes, status, next_attempt_after, "
                                "max_attempts, ttl_seconds, requires_ack) VALUES "
                                "('00000000-0000-4000-8000-000000000001', 'k', 'k', 'm', '1', '\\x00', "
                                "decode(repeat('00', 32), 'hex'), 1, 'pending', now(), 1, 1, false)")
                      .has_value());
      ASSERT_TRUE(c.exec_script("SET session_replication_role = DEFAULT").has_value());
    }
    auto rest = run_postgres_migrations(c, postgres_migration_list());
    ASSERT_TRUE(rest.has_value()) << rest.error().message();
    EXPECT_EQ(one(c, kConstraints), kNamed);
    EXPECT_EQ(one(c, "SELECT count(*)::text AS v FROM rododazaz.edge_outbound_queue"), upgraded ? "1" : "0");

    // The server names the broken rule in its refusal (the checks come
    // before the foreign keys, so no key need exist).
    auto refused = c.exec_script(
        "INSERT INTO rododazaz.edge_outbound_queue (sender_key_id, destination_key_id, message_type, "
        "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, next_attempt_after, max_attempts, "
        "ttl_seconds, requires_ack) VALUES ('k', 'k', 'm', '1', '\\x00', decode(repeat('00', 32), 'hex'), 1, "
        "'pending', now(), 1, 1, true)");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().constraint.value_or(""), "ack_timeout_required_when_requires_ack");
  }
}

}  // namespace
}  // namespace orvim::persist::store::postgres
