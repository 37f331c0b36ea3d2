// The detection sink on both back ends, chosen as the edge's start-up
// chooses it (by the engine's back-end tag): the same event twice is one
// row, a rewrite under a used id is refused, and a subject the directory
// does not hold is named as such with nothing written.
#include <gtest/gtest.h>

#include "base/record.hpp"
#include "edge/core/detection_sink.hpp"
#include "edge/core/probe_observer.hpp"
#include "persist/federation/records/common.hpp"
#include "edge/tests/edge_support.hpp"
#include "persist/store/postgres/analytics_derived.hpp"
#include "persist/store/postgres/directory.hpp"
#include "persist/store/sqlite/analytics_derived.hpp"
#include "persist/tests/postgres_support.hpp"

namespace orvim::edge::testing {
namespace {

namespace pg = persist::store::postgres;
namespace sq = persist::store::sqlite;
using persist::engine::BackendKind;

// Each value makes one run of every TEST_P below; SetUp turns it into the BackendKind tag that
// make_detection_sink reads.
enum class Store { Sqlite, Postgres };

// After SetUp, dispatch_ carries a tag and the one back end that matches it, with the other
// pointer null. Tests write through a sink made from dispatch_ and check through stored(), which
// does not go through the sink.
class DetectionSinks : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    if (GetParam() == Store::Sqlite) {
      node_ = open_node_store(tmp_.file("d.db"), s_);
      dispatch_ = {BackendKind::Sqlite, node_.backend, nullptr};
      return;
    }
    // With no server configured the Postgres run is skipped, not failed. GTEST_SKIP returns from
    // SetUp here, and the test body does not run.
    const auto server = pg::testing::server_dsn();
    if (!server) GTEST_SKIP() << pg::testing::kNoServer;
    db_ = std::make_unique<pg::testing::ScratchDatabase>(*server);
    auto opened = pg::open_postgres_store(db_->dsn());
    ASSERT_TRUE(opened) << opened.error().message;
    auto dir = pg::PostgresDirectory::create(opened->backend);
    // The tests store events about b, and a sink refuses a subject its directory does not hold, so
    // these keys must be in place before any event is persisted.
    for (const Signer* k : {&s_.steward, &s_.a, &s_.b}) {
      auto put = dir->put_public_key(key_record(*k, k == &s_.steward ? "steward" : "agent", s_.steward));
      ASSERT_TRUE(put.has_value()) << put.error().message;
    }
    dispatch_ = {BackendKind::Postgres, nullptr, opened->backend};
  }

  // Reads the rows with the back end's own query. A failed read is reported as a test failure and
  // gives an empty list, so an error result is not dereferenced; a caller expecting no rows still
  // fails.
  std::vector<EdgeDetectionEvent> stored() {
    auto rows = GetParam() == Store::Sqlite ? sq::get_edge_detection_events(*node_.backend->connection(), {})
                                            : pg::pg_get_edge_detection_events(*dispatch_.postgres, {});
    EXPECT_TRUE(rows.has_value()) << rows.error().message;
    return rows ? *rows : std::vector<EdgeDetectionEvent>{};
  }

  // Id, time and hash are fixed, so two calls differ only in the subject. The hash is a literal,
  // not computed from the fields. The time has 5,000,000 ns, a whole number of microseconds, so it
  // compares equal after storage in Postgres.
  EdgeDetectionEvent event(std::string subject) const {
    return EdgeDetectionEvent{"6f1d2c3b-4a59-4e87-9c10-2b3a4c5d6e7f",
                              "default",
                              "unconsented_external_probe",
                              std::move(subject),
                              UtcTime{1'800'000'000, 5'000'000},
                              *json::parse("{\"a\":[2],\"b\":1}"),  // key order JSONB keeps
                              "warn",
                              "sig",
                              s_.a.key_id,
                              true,
                              "hash-1"};
  }

  // Members are destroyed in reverse order: dispatch_ lets go of its back end before db_ and node_
  // go, and tmp_, which gave the SQLite file its path, goes last.
  TempDir tmp_;
  Signers s_;
  Node node_;
  std::unique_ptr<pg::testing::ScratchDatabase> db_;
  persist::engine::BackendDispatch dispatch_;
};

TEST_P(DetectionSinks, StoreOnceAndRefuseARewriteUnderTheSameId) {
  auto sink = make_detection_sink(dispatch_);
  ASSERT_NE(sink, nullptr);
  const EdgeDetectionEvent e = event(s_.b.key_id);
  ASSERT_TRUE(sink->persist(e).has_value());
  // The repeat reports success as well; only the row count below shows that it added nothing.
  ASSERT_TRUE(sink->persist(e).has_value());
  auto other = e;
  // Only the hash differs from the stored event, so the refusal comes from the same id with
  // another hash.
  other.persist_row_hash = "hash-2";
  auto refused = sink->persist(other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "detection_conflict");
  EXPECT_EQ(refused.error().message,
            "detection_id 6f1d2c3b-4a59-4e87-9c10-2b3a4c5d6e7f already exists with different persist_row_hash");

  const auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].subject_key_id, s_.b.key_id);
  EXPECT_EQ(rows[0].observed_at, e.observed_at);
  EXPECT_EQ(json::to_compact_string(rows[0].evidence), json::to_compact_string(e.evidence));
  EXPECT_TRUE(rows[0].signature_verified);
  // The first write stands: the refused rewrite did not replace the hash.
  EXPECT_EQ(rows[0].persist_row_hash, "hash-1");
}

TEST_P(DetectionSinks, AnUnknownSubjectIsAStoreRefusalAndNothingIsWritten) {
  auto sink = make_detection_sink(dispatch_);
  ASSERT_NE(sink, nullptr);
  auto refused = sink->persist(event("nobody-1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "detection_backend");
  // rfind with position 0 tests for a prefix; the text after it is left open.
  EXPECT_EQ(refused.error().message.rfind("insert edge_detection_events: ", 0), 0u) << refused.error().message;
  EXPECT_TRUE(stored().empty());
  // The refusal left nothing behind that blocks the same id for a known
  // subject.
  EXPECT_TRUE(sink->persist(event(s_.b.key_id)).has_value());
  EXPECT_EQ(stored().size(), 1u);
}

TEST_P(DetectionSinks, NoSinkWithoutTheTaggedBackEnd) {
  persist::engine::BackendDispatch missing = dispatch_;
  missing.sqlite = nullptr;
  missing.postgres = nullptr;
  EXPECT_EQ(make_detection_sink(missing), nullptr);
  // The tag decides, not whichever back end happens to be present.
  persist::engine::BackendDispatch crossed = dispatch_;
  // The tag is flipped while the pointers stay. In the Sqlite run it says Postgres, whose pointer
  // is null, so no sink is made although a SQLite back end is there.
  crossed.kind = GetParam() == Store::Sqlite ? BackendKind::Postgres : BackendKind::Sqlite;
  EXPECT_EQ(make_detection_sink(crossed), nullptr);
}

// What the probe-pattern observer writes is stored as written on both back
// ends: read back, the row still hashes to its persist_row_hash (the
// observation time is kept to the microsecond Postgres stores).
TEST_P(DetectionSinks, ObserverEventsReadBackUnchanged) {
  auto sink = make_detection_sink(dispatch_);
  ASSERT_NE(sink, nullptr);
  ProbePatternObserver observer("default", s_.a.key_id, {{"site", "lab"}}, ProbeObserverSettings{}, true, sink,
                                identity_of(s_.a, 2, false));
  std::vector<EdgeDetectionEvent> made;
  // Ten equal refusals at one instant must give one event in total, whichever call returns it.
  for (int i = 0; i < 10; ++i) {
    PeerObservation o;
    o.subject_key_id = s_.b.key_id;
    o.outcome = PeerOutcome::Refused;
    o.reason = "signature_invalid";
    o.transport_id = "loopback";
    for (auto& e : observer.observe(o, UtcTime{1'800'000'000, 123'456'789})) made.push_back(std::move(e));
  }
  ASSERT_EQ(made.size(), 1u);
  // The write is awaited through the observer's count, since reading the rows straight after
  // observe() could come before it.
  ASSERT_TRUE(eventually([&] { return observer.stats().written == 1; }));
  const auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  const EdgeDetectionEvent& r = rows[0];
  EXPECT_EQ(r.detection_id, made[0].detection_id);
  EXPECT_EQ(r.detector_kind, "unconsented_external_probe");
  EXPECT_EQ(r.severity, "block");
  // 123,456,789 ns is cut down to 123,456,000 ns, not rounded up to 123,457,000.
  EXPECT_EQ(r.observed_at, (UtcTime{1'800'000'000, 123'456'000}));
  EXPECT_EQ(r.signature, made[0].signature);
  EXPECT_TRUE(r.signature_verified);
  EXPECT_EQ(r.persist_row_hash, made[0].persist_row_hash);
  // Here the hash is computed again from the row as read, so a hashed field changed by storage
  // would show even if no check above names it.
  EXPECT_EQ(persist::federation::row_hash_of(json::record_to_value(r)), r.persist_row_hash);
}

// The generator's text becomes the end of each test name, such as
// Backends/DetectionSinks.NoSinkWithoutTheTaggedBackEnd/Sqlite, and must differ for each value.
INSTANTIATE_TEST_SUITE_P(Backends, DetectionSinks, ::testing::Values(Store::Sqlite, Store::Postgres),
                         [](const auto& p) { return p.param == Store::Sqlite ? "Sqlite" : "Postgres"; });

}  // namespace
}  // namespace orvim::edge::testing
