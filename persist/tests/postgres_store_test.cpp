// The Postgres store internals against a real server: the client's typed
// reads and bound parameters, the migrations and their advisory lock, the
// pool and its checkout retries, and the open path's error texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "persist/store/postgres/backend.hpp"
#include "persist/store/postgres/migrations.hpp"
#include "persist/store/postgres/pool.hpp"
#include "persist/tests/postgres_support.hpp"

namespace orvim::persist::store::postgres {
namespace {

using testing::ScratchDatabase;

class PostgresStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dsn = testing::server_dsn();
    if (!dsn) GTEST_SKIP() << testing::kNoServer;
    db_ = std::make_unique<ScratchDatabase>(*dsn);
  }
  std::unique_ptr<ScratchDatabase> db_;
};

std::int64_t count(PgConnection& c, const std::string& sql) {
  auto r = c.exec(sql);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r->row(0).i64("n") : -1;
}

// Brings a scratch database's schema to `last`, the state an older release
// left behind, so that a test can store rows before running the rest.
bool migrate_through(PgConnection& c, int last) {
  auto list = postgres_migration_list();
  std::erase_if(list, [last](const auto& m) { return m.version > last; });
  auto r = run_postgres_migrations(c, list);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r.has_value();
}

TEST_F(PostgresStore, ParametersAndTypedReadsRoundTripExactly) {
  auto c = db_->connect();
  const std::vector<std::string> items = {"plain", "with,comma", "quote\"d", "back\\slash", "", "{braces}", "NULL"};
  const UtcTime t{1'767'225'600, 123'456'000};
  json::Value doc = json::Value::object();
  doc.set("a", json::Value::string("x"));
  auto r = c.exec(
      "SELECT $1::text[] AS arr, $2::timestamptz AS t, $3::jsonb AS j, $4::bytea AS b, $5::bigint AS big, "
      "$6::float8 AS f, $7::boolean AS flag, NULL::bigint AS nothing, 70000::int4 AS i4, 300::int2 AS i2",
      {PgParam::text_array(items), PgParam::time(t), PgParam::json(doc), PgParam::bytes(Bytes{0, 1, 0xff}),
       PgParam::i64(-9'007'199'254'740'993LL), PgParam::f64(0.1), PgParam::boolean(true)});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const PgRow row = r->row(0);
  EXPECT_EQ(*row.opt_text_array("arr"), items);
  EXPECT_EQ(*row.time("t"), t);
  EXPECT_EQ(json::to_compact_string(*row.json("j")), R"({"a":"x"})");
  EXPECT_EQ(*row.bytes("b"), (Bytes{0, 1, 0xff}));
  EXPECT_EQ(*row.i64("big"), -9'007'199'254'740'993LL);
  EXPECT_EQ(*row.f64("f"), 0.1);
  EXPECT_TRUE(*row.boolean("flag"));
  EXPECT_FALSE(*row.opt_i64("nothing"));
  EXPECT_EQ(*row.i64("i4"), 70000);  // widening is exact

  // Failures name the column; nothing is narrowed or guessed.
  struct Case {
    const char* name;
    Result<std::int64_t, std::string> got;
    const char* text;
  };
  const auto as64 = [](auto v) -> Result<std::int64_t, std::string> {
    if (!v) return unexpected(v.error());
    return static_cast<std::int64_t>(*v);
  };
  const Case cases[] = {
      {"bigint into 32 bits", as64(row.i32("big")), "decode column big: column has type oid 20, not integer"},
      {"int4 into 16 bits", as64(row.i16("i4")), "decode column i4: column has type oid 23, not smallint"},
      {"NULL where required", as64(row.i64("nothing")),
       "decode column nothing: unexpected NULL"},
      {"missing column", as64(row.i64("absent")), "decode column absent: no such column"},
      {"text as integer", as64(row.i64("arr")), "decode column arr: column has type oid 1009, not bigint"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(k.got.has_value());
    EXPECT_EQ(k.got.error(), k.text);
  }
}

TEST(PostgresArrays, BinaryTextArraysDecodeOnlyWhenWhole) {
  auto arr = [](std::initializer_list<int> words, std::string tail = "") {
    std::string out;
    for (int w : words) {
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((static_cast<std::uint32_t>(w) >> s) & 0xff));
    }
    return out + tail;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::vector<std::string>> want;
    const char* error;
  };
  const Case cases[] = {
      {"empty", arr({0, 0, 25}), std::vector<std::string>{}, ""},
      {"two", arr({1, 0, 25, 2, 1, 1}, "a") + arr({2}, "bc"), std::vector<std::string>{"a", "bc"}, ""},
      {"short header", arr({1, 0}), std::nullopt, "truncated array header"},
      {"two dimensions", arr({2, 0, 25, 1, 1, 1, 1}), std::nullopt, "array is not one-dimensional"},
      {"NULL element", arr({1, 1, 25, 1, 1, -1}), std::nullopt, "NULL array element"},
      {"length past the end", arr({1, 0, 25, 1, 1, 5}, "ab"), std::nullopt, "truncated array element"},
      {"trailing bytes", arr({1, 0, 25, 1, 1, 1}, "ab"), std::nullopt, "trailing bytes after the array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_binary_text_array(c.bytes);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(PostgresStore, ConstraintFailuresCarryTheirSqlstate) {
  auto c = db_->connect();
  ASSERT_TRUE(c.exec_script("CREATE TABLE p (id int PRIMARY KEY, v int CHECK (v > 0));"
                            "CREATE TABLE ch (p int REFERENCES p(id))")
                  .has_value());
  struct Case {
    const char* sql;
    std::string_view state;
  };
  const Case cases[] = {{"INSERT INTO ch VALUES (7)", kSqlstateForeignKey},
                        {"INSERT INTO p VALUES (1, -1)", kSqlstateCheck},
                        {"INSERT INTO p VALUES (NULL, 1)", kSqlstateNotNull}};
  for (const auto& k : cases) {
    auto r = c.exec(k.sql);
    ASSERT_FALSE(r.has_value()) << k.sql;
    EXPECT_EQ(r.error().sqlstate, std::string(k.state)) << r.error().message;
  }
  ASSERT_TRUE(c.exec("INSERT INTO p VALUES (1, 1)").has_value());
  auto dup = c.exec("INSERT INTO p VALUES (1, 1)");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().is_unique_violation());
  EXPECT_FALSE(dup.error().is_foreign_key());
}

// Cached statements in a pipeline are prepared once per session, inside
// the pipeline that first sends them, and run prepared from then on; a
// preparation that fails is its statement's failure and leaves nothing
// behind, and one made in a transaction that later fails is still there.
TEST_F(PostgresStore, PipelinesPrepareCachedStatementsOncePerSession) {
  auto c = db_->connect();
  ASSERT_TRUE(c.exec_script("CREATE TABLE t (id int PRIMARY KEY, v text)").has_value());
  const std::string insert = "INSERT INTO t (id, v) VALUES ($1, $2) RETURNING id";
  auto row = [&](int id) { return PgStatement{insert, {PgParam::i64(id), PgParam::text("v")}, true}; };
  auto prepared = [&] { return count(c, "SELECT count(*) AS n FROM pg_prepared_statements"); };

  // The same text twice in the first pipeline: one preparation.
  auto first = c.exec_pipeline({PgStatement{"START TRANSACTION", {}}, row(1), row(2), PgStatement{"COMMIT", {}}});
  ASSERT_TRUE(first.has_value()) << first.error().error.message;
  ASSERT_EQ(first->size(), 4u);
  EXPECT_EQ(*(*first)[1].row(0).i64("id"), 1);
  EXPECT_EQ(*(*first)[2].row(0).i64("id"), 2);
  EXPECT_EQ(prepared(), 1);

  // A text the server refuses to prepare fails at its own index, every
  // time (it is never taken for prepared), and the session goes on.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto bad = c.exec_pipeline({row(10 + attempt), PgStatement{"SELEC 1", {}, true}, row(20 + attempt)});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().index, 1u);
    EXPECT_EQ(bad.error().error.sqlstate, std::optional<std::string>("42601")) << bad.error().error.message;
  }
  EXPECT_EQ(count(c, "SELECT count(*) AS n FROM t"), 2);  // each failed pipeline was one implicit transaction

  // Prepared in a transaction that fails afterwards (a duplicate key): the
  // preparation outlives the rollback and the next pipeline runs it.
  const std::string other = "INSERT INTO t (id, v) VALUES ($1, 'w')";
  auto fails = c.exec_pipeline({PgStatement{"START TRANSACTION", {}}, PgStatement{other, {PgParam::i64(3)}, true},
                                row(1), PgStatement{"COMMIT", {}}});
  ASSERT_FALSE(fails.has_value());
  EXPECT_EQ(fails.error().index, 2u);
  ASSERT_TRUE(c.exec_script("ROLLBACK").has_value());
  EXPECT_EQ(prepared(), 2);
  auto again = c.exec_pipeline({PgStatement{other, {PgParam::i64(3)}, true}, row(4)});
  ASSERT_TRUE(again.has_value()) << again.error().error.message;
  EXPECT_EQ(*(*again)[1].row(0).i64("id"), 4);
  EXPECT_EQ(prepared(), 2);
  EXPECT_EQ(count(c, "SELECT count(*) AS n FROM t"), 4);
}

// COPY takes every value back exactly as a bound parameter gives it: the
// field escapes leave no text able to end its field or its row, or to read
// as NULL. A copy the server refuses reports its SQLSTATE, stores nothing,
// and leaves the session ready for the next statement.
TEST_F(PostgresStore, CopiedRowsReadBackAsTheirParameters) {
  auto c = db_->connect();
  ASSERT_TRUE(c.exec_script("CREATE TABLE t (id int PRIMARY KEY, s text, j jsonb, b bytea, f float8, at timestamptz)")
                  .has_value());
  json::Value doc = json::Value::object();
  doc.set("k", json::Value::string("tab\there\nline\\back\r\\N"));
  const std::vector<std::vector<PgParam>> rows = {
      {PgParam::i64(1), PgParam::text("tab\there"), PgParam::json(doc), PgParam::bytes(Bytes{0, '\\', '\t', 0xff}),
       PgParam::f64(0.1 + 0.2), PgParam::time(UtcTime{1'767'225'600, 123'456'000})},
      {PgParam::i64(2), PgParam::text("\\N"), PgParam::null(), PgParam::bytes(Bytes{}), PgParam::f64(-1e-300),
       PgParam::null()},
      {PgParam::i64(3), PgParam::text("line\nbreak\r\\\\.\n"), PgParam::json(json::Value::array()), PgParam::null(),
       PgParam::null(), PgParam::time(UtcTime{0, 0})},
      {PgParam::i64(4), PgParam::text(""), PgParam::null(), PgParam::null(), PgParam::null(), PgParam::null()},
  };
  std::string data;
  for (const auto& r : rows) {
    for (std::size_t j = 0; j < r.size(); ++j) {
      if (j > 0) data += '\t';
      append_copy_field(data, r[j]);
    }
    data += '\n';
  }
  auto copied = c.copy_in("COPY t (id, s, j, b, f, at) FROM STDIN", data);
  ASSERT_TRUE(copied.has_value()) << copied.error().message;
  EXPECT_EQ(*copied, rows.size());
  // Each stored row equals the same values bound as parameters.
  for (const auto& r : rows) {
    auto same = c.exec(
        "SELECT count(*) AS n FROM t WHERE id = $1 AND s IS NOT DISTINCT FROM $2 AND j IS NOT DISTINCT FROM "
        "$3::jsonb AND b IS NOT DISTINCT FROM $4::bytea AND f IS NOT DISTINCT FROM $5::float8 AND at IS NOT "
        "DISTINCT FROM $6::timestamptz",
        r);
    ASSERT_TRUE(same.has_value()) << same.error().message;
    EXPECT_EQ(*same->row(0).i64("n"), 1) << "row " << r[0].value();
  }

  // A key already stored: the copy fails whole, inside the caller's
  // transaction, and the session goes on.
  ASSERT_TRUE(c.exec_script("START TRANSACTION").has_value());
  auto dup = c.copy_in("COPY t (id, s) FROM STDIN", "9\tnew\n1\tagain\n");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().is_unique_violation()) << dup.error().message;
  EXPECT_TRUE(c.in_transaction());
  ASSERT_TRUE(c.exec_script("ROLLBACK").has_value());
  EXPECT_TRUE(c.healthy());
  // A statement that is no COPY fails as such, and so does bad data.
  EXPECT_FALSE(c.copy_in("SELECT 1", "").has_value());
  auto bad = c.copy_in("COPY t (id, s) FROM STDIN", "x\ty\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().sqlstate, std::optional<std::string>("22P02")) << bad.error().message;
  EXPECT_TRUE(c.healthy());
  EXPECT_EQ(count(c, "SELECT count(*) AS n FROM t"), 4);
}

TEST_F(PostgresStore, MigrationsReachTheSchemaOnceAndRefuseDivergence) {
  auto c = db_->connect();
  auto first = run_postgres_migrations(c, postgres_migration_list());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->applied_count, kPostgresMigrationCount);
  EXPECT_EQ(first->backend, "postgres");
  EXPECT_EQ(count(c, "SELECT count(*) AS n FROM rododazaz.orvim_persist_schema_history"),
            static_cast<std::int64_t>(kPostgresMigrationCount));
  EXPECT_EQ(count(c, "SELECT count(*) AS n FROM information_schema.tables WHERE table_schema IN ('rododazaz', "
                     "'rododazaz_derived', 'rododazaz_secrets', 'orvimgraph', 'dizadozed') AND table_name <> "
                     "'orvim_persist_schema_history'"),
            90);
  // The SQLite-only versions are absent, the Postgres-only ones present.
  EXPECT_EQ(count(c, "SELECT count(*) AS n FROM rododazaz.orvim_persist_schema_history WHERE version IN (23, 40)"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) AS n FROM rododazaz.orvim_persist_schema_history WHERE version IN "
                     "(5, 8, 9, 18, 79, 82)"),
            6);

  auto again = run_postgres_migrations(c, postgres_migration_list());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->applied_count, 0u);

  ASSERT_TRUE(c.exec("UPDATE rododazaz.orvim_persist_schema_history SET checksum = '1' WHERE version = 50")
                  .has_value());
  auto divergent = run_postgres_migrations(c, postgres_migration_list());
  ASSERT_FALSE(divergent.has_value());
  EXPECT_EQ(divergent.error().message(),
            "migration: migrations: applied migration V050__goals is different than filesystem one V050__goals");
  EXPECT_FALSE(divergent.error().sqlstate);
  // The lock was released on the failure path: another session takes it at once.
  auto other = db_->connect();
  auto got = other.exec("SELECT pg_try_advisory_lock($1) AS l", {PgParam::i64(kMigrationLockId)});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got->row(0).boolean("l"));
}

// A stored witness's admission time is the server's: a fresh schema and an
// upgraded one both give the column its default, and witnesses stored before
// the upgrade keep the time they were stored with.
TEST_F(PostgresStore, WitnessAdmissionTimeIsTheServers) {
  auto c = db_->connect();
  ASSERT_TRUE(migrate_through(c, 107));
  const std::string insert =
      "INSERT INTO rododazaz.wholeness_witness_corpus (peer_id, epoch_id, observed_at_unix_ms, claim_namespaces, "
      "merkle_root, leaf_count, witness_version, signature, signature_ml_dsa_65, pqc_key_id";
  ASSERT_TRUE(c.exec_script(insert +
                            ", admitted_at) VALUES ('p', 1, 10, '[\"a\"]', 'r', 1, 1, 's', 'q', 'k', "
                            "'2026-01-01T00:00:00Z')")
                  .has_value());
  auto rest = run_postgres_migrations(c, postgres_migration_list());
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  EXPECT_EQ(count(c, "SELECT count(*) AS n FROM rododazaz.wholeness_witness_corpus WHERE peer_id = 'p' AND "
                     "admitted_at = '2026-01-01T00:00:00Z'"),
            1);
  ASSERT_TRUE(c.exec_script(insert + ") VALUES ('p', 2, 20, '[]', 'r', 1, 1, 's', 'q', 'k')").has_value());
  EXPECT_EQ(count(c, "SELECT count(*) AS n FROM rododazaz.wholeness_witness_corpus WHERE epoch_id = 2 AND "
                     "admitted_at > now() - interval '1 hour'"),
            1);

  ScratchDatabase fresh_db(*testing::server_dsn());
  auto fresh = fresh_db.connect();
  ASSERT_TRUE(run_postgres_migrations(fresh, postgres_migration_list()).has_value());
  for (auto* conn : {&c, &fresh}) {
    EXPECT_EQ(count(*conn, "SELECT count(*) AS n FROM information_schema.columns WHERE table_schema = 'rododazaz' "
                           "AND table_name = 'wholeness_witness_corpus' AND column_name = 'admitted_at' AND "
                           "column_default = 'now()' AND is_nullable = 'NO'"),
              1);
  }
}

// A scope-blob symbol's times are the server's and the table says what it
// holds, on a fresh schema and an upgraded one alike; symbols stored before
// the upgrade keep every column as it was.
TEST_F(PostgresStore, ScopeBlobTimesAreTheServersAndTheTableIsDescribed) {
  auto c = db_->connect();
  ASSERT_TRUE(migrate_through(c, 108));
  const std::string row_text =
      "SELECT string_agg(concat_ws('|', encode(record_id, 'hex'), symbol_index, encode(nonce, 'hex'), "
      "encode(ciphertext, 'hex'), encode(tag, 'hex'), group_dek_epoch, admitted_at, last_accessed_at), ';' ORDER BY "
      "symbol_index) AS t FROM rododazaz.federation_scope_blobs";
  ASSERT_TRUE(c.exec_script("INSERT INTO rododazaz.federation_scope_blobs (record_id, symbol_index, nonce, ciphertext, "
                            "tag, group_dek_epoch, admitted_at, last_accessed_at) VALUES ('\\x01', 0, '\\x02', '', "
                            "'\\x03', 7, '2026-01-01T00:00:00Z', '2026-01-02T00:00:00Z'), ('\\x01', 1, '\\x04', "
                            "'\\x05', '\\x06', 0, '2026-01-03T00:00:00Z', '2026-01-03T00:00:00Z')")
                  .has_value());
  auto before = c.exec(row_text);
  ASSERT_TRUE(before.has_value()) << before.error().message;
  auto rest = run_postgres_migrations(c, postgres_migration_list());
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  auto after = c.exec(row_text);
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ(*after->row(0).text("t"), *before->row(0).text("t"));

  ScratchDatabase fresh_db(*testing::server_dsn());
  auto fresh = fresh_db.connect();
  ASSERT_TRUE(run_postgres_migrations(fresh, postgres_migration_list()).has_value());
  for (auto* conn : {&c, &fresh}) {
    EXPECT_EQ(count(*conn, "SELECT count(*) AS n FROM information_schema.columns WHERE table_schema = 'rododazaz' "
                           "AND table_name = 'federation_scope_blobs' AND column_name IN ('admitted_at', "
                           "'last_accessed_at') AND column_default = 'now()' AND is_nullable = 'NO' AND data_type = "
                           "'timestamp with time zone'"),
              2);
    auto comment = conn->exec("SELECT obj_description('rododazaz.federation_scope_blobs'::regclass, 'pg_class') AS t");
    ASSERT_TRUE(comment.has_value()) << comment.error().message;
    auto text = comment->row(0).opt_text("t");
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, std::optional<std::string>(
                  "Symbols of caller-encrypted records, stored opaque: one row per (record_id, symbol_index), holding "
                  "the XChaCha20-Poly1305 nonce, ciphertext and tag as given and the community key epoch they were "
                  "sealed under; the first write of a key wins. Reads refresh last_accessed_at."));
    // A symbol stored without its times takes both from the server.
    ASSERT_TRUE(conn->exec_script("INSERT INTO rododazaz.federation_scope_blobs (record_id, symbol_index, nonce, "
                                  "ciphertext, tag, group_dek_epoch) VALUES ('\\x09', 0, '\\x02', '', '\\x03', 1)")
                    .has_value());
    EXPECT_EQ(count(*conn, "SELECT count(*) AS n FROM rododazaz.federation_scope_blobs WHERE record_id = '\\x09' "
                           "AND admitted_at = last_accessed_at AND admitted_at > now() - interval '1 hour'"),
              1);
  }
}

TEST_F(PostgresStore, AFailingScriptRollsBackAloneWithItsSqlstate) {
  auto c = db_->connect();
  auto list = postgres_migration_list();
  for (auto& m : list) {
    if (m.version == 50) m.sql += "\nSELECT 1/0;";
  }
  auto r = run_postgres_migrations(c, list);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().sqlstate, std::string("22012"));
  EXPECT_EQ(r.error().message().rfind("migration: migrations: [22012] migration V050__goals failed: ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(count(c, "SELECT max(version)::bigint AS n FROM rododazaz.orvim_persist_schema_history"), 49);
  EXPECT_EQ(count(c, "SELECT count(*) AS n FROM information_schema.tables WHERE table_schema = 'rododazaz' AND "
                     "table_name = 'goals'"),
            0);
  // The next run resumes at the failed script.
  auto resumed = run_postgres_migrations(c, postgres_migration_list());
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
  EXPECT_EQ(resumed->applied.front().version, 50);
}

// Rows stored before the edge detection id became a UUID, LLM calls stored
// before the ingest linked them to their event, and blobs stored with a
// JSON region list come through the migrations: no edge event is lost, each
// call whose event can be told apart is linked to it, regions keep their
// names.
TEST_F(PostgresStore, MigrationsCarryOldRowsForward) {
  auto c = db_->connect();
  ASSERT_TRUE(migrate_through(c, 100));
  // Foreign keys are not what this test is about.
  ASSERT_TRUE(c.exec_script("SET session_replication_role = replica").has_value());
  ASSERT_TRUE(c.exec_script(
                   "INSERT INTO rododazaz.edge_detection_events (detection_id, tenant_id, detector_kind, "
                   "subject_key_id, observed_at, evidence, severity, signature, signing_key_id, persist_row_hash) "
                   "VALUES ('e1', 't', 'old_kind', 'k', now(), '{}', 'loud', 's', 'k', 'h1'), "
                   "('{0AF6F1D2-98C1-4E4C-8B9A-3C3D0E2F1A77}', 't', 'excessive_recursion', 'k', now(), '{}', "
                   "'warn', 's', 'k', 'h2')")
                  .has_value());
  const char* event_row =
      "INSERT INTO rododazaz.trace_events (event_id, trace_id, thought_id, event_type, attempt_index, ts, "
      "agent_id_hash, trace_level, payload, signature, signing_key_id, signature_verified, schema_version, "
      "pii_scrubbed) VALUES ";
  ASSERT_TRUE(c.exec_script(std::string(event_row) +
                            "(11, 'a', 'th', 'LLM_CALL', 0, '2026-01-01T00:00:01Z', 'h', 'generic', '{}', 's', 'k', "
                            "true, '1', false), "
                            "(12, 'a', 'th', 'LLM_CALL', 1, '2026-01-01T00:00:02Z', 'h', 'generic', '{}', 's', 'k', "
                            "true, '1', false), "
                            "(13, 'b', 'th', 'LLM_CALL', 0, '2026-01-01T00:00:03Z', 'h', 'generic', '{}', 's', 'k', "
                            "true, '1', false), "
                            "(14, 'b', 'th', 'ACTION_RESULT', 0, '2026-01-01T00:00:03Z', 'h', 'generic', '{}', 's', "
                            "'k', true, '1', false)")
                  .has_value());
  // a/exact: same time as event 12; b/alone: b's only LLM_CALL row;
  // a/ambiguous: no exact time and two candidates; a/linked: already set.
  ASSERT_TRUE(c.exec_script(
                   "INSERT INTO rododazaz.trace_llm_calls (trace_id, thought_id, parent_event_id, ts, handler_name, "
                   "service_name) VALUES ('a', 'th', NULL, '2026-01-01T00:00:02Z', 'exact', 's'), "
                   "('b', 'th', NULL, '2026-01-01T00:00:09Z', 'alone', 's'), "
                   "('a', 'th', NULL, '2026-01-01T00:00:09Z', 'ambiguous', 's'), "
                   "('a', 'th', 99, '2026-01-01T00:00:02Z', 'linked', 's')")
                  .has_value());
  ASSERT_TRUE(c.exec_script("INSERT INTO rododazaz.federation_blobs (sha256, storage_kind, bytes_inline, size_bytes, "
                            "regions_held) VALUES (decode(repeat('ab', 32), 'hex'), 'inline', '\\x01', 1, "
                            "'[\"eu\", \"us\"]'), (decode(repeat('cd', 32), 'hex'), 'inline', '\\x02', 1, '{}')")
                  .has_value());
  ASSERT_TRUE(c.exec_script("SET session_replication_role = DEFAULT").has_value());

  auto rest = run_postgres_migrations(c, postgres_migration_list());
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  auto ids = c.exec("SELECT detection_id::text AS id FROM rododazaz.edge_detection_events ORDER BY persist_row_hash");
  ASSERT_TRUE(ids.has_value());
  ASSERT_EQ(ids->rows(), 2);
  // A text id that is not a UUID lives on under the UUID of its MD5.
  EXPECT_EQ(*ids->row(0).text("id"), *c.exec("SELECT md5('e1')::uuid::text AS id")->row(0).text("id"));
  EXPECT_EQ(*ids->row(1).text("id"), "0af6f1d2-98c1-4e4c-8b9a-3c3d0e2f1a77");
  // New rows must name a known detector kind and severity; old ones stay.
  auto bad = c.exec(
      "INSERT INTO rododazaz.edge_detection_events (detection_id, tenant_id, detector_kind, subject_key_id, "
      "observed_at, evidence, severity, signature, signing_key_id, persist_row_hash) SELECT gen_random_uuid(), "
      "tenant_id, 'old_kind', subject_key_id, observed_at, evidence, 'warn', signature, signing_key_id, 'h3' FROM "
      "rododazaz.edge_detection_events LIMIT 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is_check_violation()) << bad.error().message;

  auto regions = c.exec("SELECT array_to_string(regions_held, ',') AS r FROM rododazaz.federation_blobs ORDER BY sha256");
  ASSERT_TRUE(regions.has_value());
  ASSERT_EQ(regions->rows(), 2);
  EXPECT_EQ(*regions->row(0).text("r"), "eu,us");
  EXPECT_EQ(*regions->row(1).text("r"), "");  // not an array: no regions
  EXPECT_EQ(count(c, "SELECT count(*) AS n FROM pg_constraint WHERE conname = "
                     "'federation_blobs_storage_kind_columns_match' AND conrelid = 'rododazaz.federation_blobs'::regclass"),
            1);

  auto calls = c.exec("SELECT handler_name, parent_event_id FROM rododazaz.trace_llm_calls ORDER BY handler_name");
  ASSERT_TRUE(calls.has_value());
  const std::pair<const char*, std::optional<std::int64_t>> want[] = {
      {"alone", 13}, {"ambiguous", std::nullopt}, {"exact", 12}, {"linked", 99}};
  ASSERT_EQ(calls->rows(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(*calls->row(i).text("handler_name"), want[i].first);
    EXPECT_EQ(*calls->row(i).opt_i64("parent_event_id"), want[i].second) << want[i].first;
  }
}

TEST_F(PostgresStore, ConcurrentOpensApplyEveryScriptOnce) {
  std::vector<std::thread> threads;
  std::vector<std::optional<std::string>> failures(4);
  std::atomic<std::size_t> applied{0};
  for (std::size_t i = 0; i < failures.size(); ++i) {
    threads.emplace_back([&, i] {
      auto opened = open_postgres_store(db_->dsn(), PoolOptions{2, std::chrono::milliseconds(2000)});
      if (!opened) {
        failures[i] = opened.error().message;
        return;
      }
      applied += opened->migrations.applied_count;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_FALSE(f) << *f;
  EXPECT_EQ(applied.load(), kPostgresMigrationCount);
}

// Roles are server-wide while the migration lock is per database: migrators
// of several databases that all find a role missing must all still succeed.
TEST(PostgresMigrations, MigratorsOfManyDatabasesCreatingOneRoleAllSucceed) {
  auto server = testing::server_dsn();
  if (!server) GTEST_SKIP() << testing::kNoServer;
  const std::string role = "orvim_t_role_" + std::to_string(::getpid()) + "_" + std::to_string(std::random_device{}() % 100000);
  // The sleep holds every migrator between its check and its commit, so all
  // of them find the role missing and all but one collide on it.
  const std::string script = "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '" + role +
                             "') THEN CREATE ROLE " + role + " NOLOGIN; END IF; END $$; SELECT pg_sleep(0.3);";
  std::vector<std::unique_ptr<ScratchDatabase>> dbs;
  for (int i = 0; i < 4; ++i) dbs.push_back(std::make_unique<ScratchDatabase>(*server));
  std::vector<std::optional<std::string>> failures(dbs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < dbs.size(); ++i) {
    threads.emplace_back([&, i] {
      auto c = PgConnection::connect(dbs[i]->dsn());
      if (!c) {
        failures[i] = c.error().message;
        return;
      }
      auto r = run_postgres_migrations(*c, {sqlite::Migration{1, "shared_role", script}});
      if (!r) failures[i] = r.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_FALSE(f) << *f;
  dbs.clear();
  if (auto admin = PgConnection::connect(*server)) (void)admin->exec_script("DROP ROLE IF EXISTS " + role);
}

TEST_F(PostgresStore, PoolHandsNestedCallsTheirCallersSessionAndBoundsTheRest) {
  auto pool = PgPool::create(db_->dsn(), PoolOptions{2, std::chrono::milliseconds(200)});
  {
    auto outer = pool->get();
    ASSERT_TRUE(outer.has_value()) << outer.error();
    auto nested = pool->get();  // same thread: the caller's session, never a wait
    ASSERT_TRUE(nested.has_value());
    EXPECT_TRUE(nested->nested());
    EXPECT_EQ(&**nested, &**outer);
    // A nested transaction leaves the outcome to the outermost holder.
    auto tx = PgTransaction::begin(**outer);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*outer)->exec_script("CREATE TABLE t (v int)").has_value());
    {
      auto inner = PgTransaction::begin(**nested);
      ASSERT_TRUE(inner.has_value());
      ASSERT_TRUE((*nested)->exec("INSERT INTO t VALUES (1)").has_value());
      ASSERT_TRUE(inner->commit().has_value());
    }
    EXPECT_TRUE((*outer)->in_transaction());
    ASSERT_TRUE(tx->commit().has_value());
  }
  EXPECT_EQ(pool->open_count(), 1u);

  // Both sessions leased by other threads: the third caller waits, then fails
  // after the store's four attempts and their pauses.
  std::vector<std::thread> holders;
  std::atomic<int> leased{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([&] {
      auto c = pool->get();
      ASSERT_TRUE(c.has_value());
      ++leased;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  }
  while (leased < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::chrono::milliseconds> pauses;
  auto r = pg_acquire_client(*pool, [&](std::chrono::milliseconds d) { pauses.push_back(d); });
  release = true;
  for (auto& h : holders) h.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "backend: pool get (after 4 attempts): timed out waiting for a free connection after 200 ms");
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(50),
                                                            std::chrono::milliseconds(100),
                                                            std::chrono::milliseconds(150)}));
  EXPECT_TRUE(pg_acquire_client(*pool).has_value());  // sessions came back
}

TEST_F(PostgresStore, PoolReplacesSessionsTheServerClosed) {
  auto pool = PgPool::create(db_->dsn(), PoolOptions{1, std::chrono::milliseconds(500)});
  {
    auto c = pool->get();
    ASSERT_TRUE(c.has_value());
  }
  // The server ends every session of the database (as a restart does).
  auto admin = db_->connect();
  ASSERT_TRUE(admin.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1 AND pid <> "
                         "pg_backend_pid()",
                         {PgParam::text(db_->name())})
                  .has_value());
  // pg_terminate_backend only signals: wait until the sessions are gone, so
  // the pool's idle session has been closed by the server when it is taken.
  const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count(admin, "SELECT count(*) AS n FROM pg_stat_activity WHERE datname = '" + db_->name() +
                          "' AND pid <> pg_backend_pid()") != 0 &&
         std::chrono::steady_clock::now() < gone_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto c = pg_acquire_client(*pool);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto r = (*c)->exec("SELECT 1::bigint AS n");
  ASSERT_TRUE(r.has_value()) << r.error().message;
}

// A server with fewer connection slots than the pool's size refuses the
// sessions past them. A caller refused a new session while the pool's own
// session is leased waits for that one to come back; with nothing of the
// pool out, or nothing back in time, it gets the server's refusal.
TEST_F(PostgresStore, PoolRefusedANewSessionWaitsForItsOwn) {
  const std::string refusal = "connection to server failed: FATAL:  sorry, too many clients already";
  struct Case {
    const char* name;
    bool lease_one;                               // another thread holds the one session the server allows
    std::optional<std::chrono::milliseconds> hold;  // how long it holds it (none: past the wait)
    bool served;
  };
  const Case cases[] = {
      {"the leased session comes back", true, std::chrono::milliseconds(150), true},
      {"nothing of the pool is out", false, std::nullopt, false},
      {"the leased session stays out past the wait", true, std::nullopt, false},
  };
  // Long beside the 150 ms hold, so that a loaded host's late threads still
  // see the leased session back within it.
  const auto wait = std::chrono::milliseconds(2000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One slot: the first session connects, every later one is refused.
    auto slots = std::make_shared<std::atomic<int>>(c.lease_one ? 1 : 0);
    auto pool = PgPool::create_with(
        [dsn = db_->dsn(), slots, refusal]() -> Result<PgConnection, PgError> {
          if (slots->fetch_sub(1) <= 0) return unexpected(PgError{std::string("53300"), refusal});
          return PgConnection::connect(dsn);
        },
        PoolOptions{4, wait});
    std::atomic<bool> leased{false};
    std::atomic<bool> release{false};
    std::thread holder;
    if (c.lease_one) {
      holder = std::thread([&] {
        auto s = pool->get();
        ASSERT_TRUE(s.has_value()) << s.error();
        leased = true;
        const auto until = std::chrono::steady_clock::now() + c.hold.value_or(std::chrono::seconds(30));
        while (!release && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      });
      while (!leased) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto got = pool->get();
    const auto took = std::chrono::steady_clock::now() - t0;
    release = true;
    if (holder.joinable()) holder.join();
    ASSERT_EQ(got.has_value(), c.served) << (got ? "" : got.error());
    if (c.served) {
      auto r = (*got)->exec("SELECT 1::bigint AS n");
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(pool->open_count(), 1u);
    } else {
      EXPECT_EQ(got.error(), refusal);
      // Nothing out: at once; a session out: after the wait, not for the
      // holder's 30 s.
      EXPECT_LT(took, c.lease_one ? wait + std::chrono::seconds(5) : wait / 2);
      if (c.lease_one) {
        EXPECT_GE(took, wait);
      }
    }
  }
}

TEST_F(PostgresStore, OpenFailuresNeverShowThePassword) {
  const std::string secret = "hunter2-do-not-show";
  // The server refusing the server's user with a wrong password, and an
  // address nobody listens on. The database does not exist either, so the
  // server refuses also where it asks for no password (trust
  // authentication), and the DSN may come with or without a password.
  const std::string wrong =
      testing::with_password(testing::with_database(*testing::server_dsn(), "no_such_database"), secret);
  for (const std::string& target : {wrong, "postgresql://orvim:" + secret + "@127.0.0.1:1/db?connect_timeout=2",
                                    "host=127.0.0.1 port=1 user=orvim password=" + secret + " dbname=app"}) {
    auto r = open_postgres_store(target);
    ASSERT_FALSE(r.has_value()) << target;
    EXPECT_EQ(r.error().message.rfind("dedicated connect: ", 0), 0u) << r.error().message;
    EXPECT_EQ(r.error().message.find(secret), std::string::npos) << r.error().message;
  }
}

// Needs no server: a DSN libpq cannot read fails before any connection, and
// an address nobody listens on fails at the first one. libpq quotes a URI it
// cannot read whole, so the password as written must be taken out of it.
TEST(PostgresOpen, EachFailureNamesItsStepAndNeverShowsThePassword) {
  const std::string secret = "hunter2-do-not-show";
  struct Case {
    std::string dsn;
    std::string prefix;
  } cases[] = {
      {"postgresql://orvim:" + secret + "@[::1/db", "dsn parse: "},
      {"postgres://orvim:" + secret + "@[::1:5432/db?connect_timeout=2", "dsn parse: "},
      {"postgresql://orvim:" + secret + "@localhost/db?no_such_option=1", "dsn parse: "},
      {"host=127.0.0.1 password='" + secret, "dsn parse: "},
      {"host=127.0.0.1 password = " + secret + " no_such_option=1", "dsn parse: "},
      {"postgresql://orvim:" + secret + "@127.0.0.1:1/db?connect_timeout=2", "dedicated connect: "},
  };
  for (const auto& c : cases) {
    auto r = open_postgres_store(c.dsn);
    ASSERT_FALSE(r.has_value()) << c.dsn;
    EXPECT_EQ(r.error().kind, "store_backend") << c.dsn;
    EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << c.dsn << " -> " << r.error().message;
    EXPECT_GT(r.error().message.size(), c.prefix.size()) << c.dsn;
    EXPECT_EQ(r.error().message.find(secret), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace orvim::persist::store::postgres
