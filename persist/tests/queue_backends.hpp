// The queue tests' store on either back end: the directory holding the four
// signers, the queue on a hand-moved clock, the maintenance service, and raw
// SQL for what the contract does not write itself. Postgres comes from
// ORVIM_TEST_POSTGRES_DSN, a database of its own per bed.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "persist/maintenance/maintenance.hpp"
#include "persist/store/postgres/directory.hpp"
#include "persist/store/postgres/maintenance.hpp"
#include "persist/store/postgres/queue.hpp"
#include "persist/store/sqlite/maintenance.hpp"
#include "persist/tests/postgres_support.hpp"
#include "persist/tests/queue_support.hpp"

namespace orvim::persist::queue::testing {

namespace pg = store::postgres;
namespace m = orvim::persist::maintenance;

enum class Backend { Sqlite, Postgres };

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

// One engine's store (see the file comment).
struct StoreBed {
  Backend kind = Backend::Sqlite;
  TempDir tmp;
  std::unique_ptr<pg::testing::ScratchDatabase> db;
  std::shared_ptr<store::sqlite::GuardedConnection> conn;
  std::shared_ptr<pg::PostgresBackend> pgb;
  std::optional<pg::PgConnection> admin;
  std::shared_ptr<federation::FederationDirectory> dir;
  std::shared_ptr<OutboundQueue> q;
  std::unique_ptr<m::MaintenanceService> svc;
  Signer steward{"steward-1", 1};
  Signer sender{"sender-1", 2};
  Signer dest{"dest-1", 3};
  Signer stranger{"stranger-1", 4};
  std::shared_ptr<std::atomic<std::int64_t>> now_ms = std::make_shared<std::atomic<std::int64_t>>(kT0.seconds * 1000);

  // Opens the store; false when the back end is not available here.
  bool open(Backend k, std::size_t pool_size = 8) {
    kind = k;
    auto clock = [c = now_ms] { return UtcTime::from_unix_millis(c->load()); };
    if (k == Backend::Sqlite) {
      conn = federation::testing::open_store(tmp.file("q.db"));
      dir = federation::testing::open_directory(conn);
      q = std::make_shared<SqliteOutboundQueue>(conn, dir, clock);
      svc = std::make_unique<store::sqlite::SqliteMaintenance>(conn, clock);
    } else {
      auto server = pg::testing::server_dsn();
      if (!server) return false;
      db = std::make_unique<pg::testing::ScratchDatabase>(*server);
      auto opened = pg::open_postgres_store(db->dsn(), pg::PoolOptions{pool_size, std::chrono::milliseconds(5000)});
      EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
      if (!opened) return false;
      pgb = opened->backend;
      admin.emplace(db->connect());
      dir = pg::PostgresDirectory::create(pgb);
      q = std::make_shared<pg::PostgresOutboundQueue>(pgb, dir, clock);
      svc = std::make_unique<pg::PostgresMaintenance>(pgb, clock);
    }
    if (k == Backend::Postgres) {
      // The queue takes a row's enqueue time from the table's default, the
      // server's clock; in this scratch database the default reads the
      // bed's clock instead, so ages follow advance_ms on both back ends.
      sql("CREATE TABLE rododazaz.bed_clock (t TIMESTAMPTZ NOT NULL); INSERT INTO rododazaz.bed_clock VALUES "
          "(now()); CREATE FUNCTION rododazaz.bed_now() RETURNS timestamptz LANGUAGE sql STABLE AS 'SELECT t FROM "
          "rododazaz.bed_clock'; ALTER TABLE rododazaz.edge_outbound_queue ALTER COLUMN enqueued_at SET DEFAULT "
          "rododazaz.bed_now()");
      set_now_ms(now_ms->load());
    }
    for (const Signer* s : {&steward, &sender, &dest, &stranger}) {
      auto put = dir->put_public_key(key_record(*s, s == &steward ? "steward" : "agent", steward));
      EXPECT_TRUE(put.has_value()) << (put ? "" : put.error().message);
    }
    return true;
  }

  // A table's name in this back end's SQL ("orvimgraph_telemetry_metrics" is
  // "orvimgraph.telemetry_metrics" on Postgres).
  std::string table(std::string_view name) const {
    if (kind == Backend::Sqlite) return std::string(name);
    static constexpr std::pair<std::string_view, std::string_view> kOwnSchema[] = {
        {"orvimgraph_telemetry_metrics", "orvimgraph.telemetry_metrics"},
        {"rododazaz_secrets_access_log", "rododazaz_secrets.access_log"},
        {"rododazaz_derived_detection_events", "rododazaz_derived.detection_events"},
        {"rododazaz_incident_records", "rododazaz.incident_records"},
    };
    for (const auto& [sqlite_name, postgres_name] : kOwnSchema) {
      if (name == sqlite_name) return std::string(postgres_name);
    }
    return "rododazaz." + std::string(name);
  }

  void sql(const std::string& text) {
    if (kind == Backend::Sqlite) {
      auto c = conn->lock();
      auto r = c->execute_batch(text);
      ASSERT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
    } else {
      auto r = admin->exec_script(text);
      ASSERT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
    }
  }

  std::int64_t count(std::string_view name) {
    const std::string text = "SELECT COUNT(*) AS n FROM " + table(name);
    if (kind == Backend::Sqlite) {
      auto c = conn->lock();
      auto s = c->prepare(text);
      EXPECT_TRUE(s && *s->step());
      return s->column_int64(0);
    }
    auto r = admin->exec(text);
    EXPECT_TRUE(r.has_value());
    return *r->row(0).i64("n");
  }

  UtcTime now() const { return UtcTime::from_unix_millis(now_ms->load()); }
  void advance_ms(std::int64_t ms) { set_now_ms(now_ms->load() + ms); }
  // Sets the bed's clock; on Postgres the server-side enqueue default too.
  // `server_offset_ms` puts the server's clock that far from the engine's.
  void set_now_ms(std::int64_t ms, std::int64_t server_offset_ms = 0) {
    now_ms->store(ms);
    if (kind == Backend::Postgres && admin) {
      sql("UPDATE rododazaz.bed_clock SET t = to_timestamp(" + std::to_string(ms + server_offset_ms) + " / 1000.0)");
    }
  }

  NewOutboundRow row(std::string body = "{\"text\":\"hi\"}", bool requires_ack = true) const {
    return durable_row(sender.key_id, dest.key_id, body, requires_ack, now());
  }
  std::string enqueue(std::string body = "{\"text\":\"hi\"}", bool requires_ack = true) {
    auto id = q->enqueue_outbound(row(std::move(body), requires_ack));
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().display());
    return id ? *id : std::string();
  }
  OutboundRow status(const std::string& id) {
    auto r = q->outbound_status(id);
    EXPECT_TRUE(r && *r) << id << (r ? "" : r.error().display());
    return (r && *r) ? **r : OutboundRow{};
  }
  void claim_and_deliver(const std::string& id) {
    ASSERT_TRUE(q->claim_pending_outbound(100, 30, "w").has_value());
    ASSERT_TRUE(q->mark_transport_delivered(id, "reticulum").has_value());
  }
  Bytes reply(const Signer& signer, const std::string& body) const {
    return reply_envelope(signer, dest.key_id, sender.key_id, digest_of(body));
  }
};

}  // namespace orvim::persist::queue::testing
