// Shared-instance leases: election between two directory handles on one
// database file and between two processes racing for the same names, the
// version rules of heartbeat and release, and transport destinations.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "persist/tests/directory_support.hpp"

namespace orvim::persist::federation {
namespace {

// A fresh database path in a directory removed when the test ends.
struct TempDb {
  std::filesystem::path dir;
  std::string path;
  explicit TempDb(const char* tag)
      : dir(std::filesystem::temp_directory_path() / ("orvim-lease-" + std::to_string(::getpid()) + "-" + tag)) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    path = (dir / "node.db").string();
  }
  ~TempDb() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The staleness threshold of an acquisition: now minus the window, 30 s
// without a usable window, and no takeover at all for a window that reaches
// back before any heartbeat could have been written.
TEST(RegistryLeases, StalenessThresholdFollowsTheWindow) {
  const UtcTime now{1'767'225'600, 250'000'000};
  struct Case {
    const char* name;
    std::optional<DirDuration> window;
    UtcTime want;
  };
  const Case cases[] = {
      {"default", std::nullopt, {now.seconds - 30, 250'000'000}},
      {"zero", DirDuration{0, 0}, now},
      {"borrows a second", DirDuration{10, 500'000'000}, {now.seconds - 11, 750'000'000}},
      {"a century", DirDuration{100ull * 365 * 86400, 0}, {0, 0}},
      {"largest in i64 milliseconds", DirDuration{9'223'372'036'854'775, 807'000'000}, {0, 0}},
      {"beyond i64 milliseconds", DirDuration{9'223'372'036'854'775, 808'000'000}, {now.seconds - 30, 250'000'000}},
      {"far beyond", DirDuration{UINT64_MAX, 0}, {now.seconds - 30, 250'000'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lease_stale_threshold(now, c.window), c.want);
  }
}

TEST(RegistryLeases, TwoHandlesOnOneFileElectOneHolder) {
  const TempDb db("handles");
  const std::string& path = db.path;
  auto a = testing::open_directory(testing::open_store(path));
  auto b = testing::open_directory(testing::open_store(path));

  auto first = a->try_acquire_shared_instance("edge", 100, "host-a", std::nullopt);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->lease_version, 1);
  EXPECT_EQ((*first)->acquired_at, (*first)->last_heartbeat_at);
  // Fresh lease: neither the other handle nor the holder itself acquires.
  auto other = b->try_acquire_shared_instance("edge", 200, "host-b", std::nullopt);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  auto again = a->try_acquire_shared_instance("edge", 100, "host-a", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto beat = a->heartbeat_shared_instance(**first);
  ASSERT_TRUE(beat && *beat);
  EXPECT_GE((*beat)->last_heartbeat_at, (*first)->last_heartbeat_at);

  // With a zero window the lease is stale at once: b takes it over.
  auto taken = b->try_acquire_shared_instance("edge", 200, "host-b", DirDuration{0, 0});
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->lease_version, 2);
  EXPECT_EQ((*taken)->owner_pid, 200);
  // The former holder's version no longer refreshes or releases anything.
  auto lost = a->heartbeat_shared_instance(**first);
  ASSERT_TRUE(lost);
  EXPECT_FALSE(*lost);
  ASSERT_TRUE(a->release_shared_instance_lease(**first));
  auto still = a->lookup_shared_instance_lease("edge");
  ASSERT_TRUE(still && *still);
  EXPECT_EQ(**still, **taken);
  ASSERT_TRUE(b->release_shared_instance_lease(**taken));
  auto gone = a->lookup_shared_instance_lease("edge");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST(RegistryLeases, TwoProcessesNeverBothHoldALease) {
  const TempDb db("procs");
  const std::string& path = db.path;
  testing::open_store(path);  // created and migrated before the race
  constexpr int kNames = 40;
  int go[2], results[2][2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t pids[2];
  for (int p = 0; p < 2; ++p) {
    ASSERT_EQ(::pipe(results[p]), 0);
    pids[p] = ::fork();
    ASSERT_GE(pids[p], 0);
    if (pids[p] == 0) {
      auto opened = store::sqlite::open_sqlite_store(path, false);
      if (!opened) ::_exit(2);
      auto dir = store::sqlite::directory::SqliteDirectory::create(
          std::make_shared<store::sqlite::GuardedConnection>(std::move(opened->connection)));
      char c;
      if (::read(go[0], &c, 1) != 1) ::_exit(3);
      std::array<char, kNames> won{};
      for (int i = 0; i < kNames; ++i) {
        auto r = dir->try_acquire_shared_instance("inst-" + std::to_string(i), 1000 + p, "host", std::nullopt);
        won[i] = !r ? 'E' : (*r ? '1' : '0');
      }
      if (::write(results[p][1], won.data(), won.size()) != kNames) ::_exit(4);
      ::_exit(0);
    }
    ::close(results[p][1]);
  }
  const char start[2] = {'g', 'g'};
  ASSERT_EQ(::write(go[1], start, 2), 2);
  std::array<std::array<char, kNames>, 2> won{};
  for (int p = 0; p < 2; ++p) {
    ASSERT_EQ(::read(results[p][0], won[p].data(), kNames), kNames);
    int status = 0;
    ASSERT_EQ(::waitpid(pids[p], &status, 0), pids[p]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto dir = testing::open_directory(testing::open_store(path));
  for (int i = 0; i < kNames; ++i) {
    EXPECT_NE(won[0][i], 'E');
    EXPECT_NE(won[1][i], 'E');
    EXPECT_EQ((won[0][i] == '1') + (won[1][i] == '1'), 1) << "instance " << i;
    auto held = dir->lookup_shared_instance_lease("inst-" + std::to_string(i));
    ASSERT_TRUE(held && *held);
    EXPECT_EQ((*held)->owner_pid, won[0][i] == '1' ? 1000 : 1001);
    EXPECT_EQ((*held)->lease_version, 1);
  }
}

TEST(RegistryLeases, StoredPidBeyond32BitsFailsTheRead) {
  auto conn = testing::open_store();
  auto dir = testing::open_directory(conn);
  ASSERT_TRUE(conn->lock()->execute_batch(
      "INSERT INTO shared_instance_leases (instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at) "
      "VALUES ('edge', 4294967296, 'h', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')"));
  auto lease = dir->lookup_shared_instance_lease("edge");
  ASSERT_FALSE(lease);
  EXPECT_NE(lease.error().message.find("Integer 4294967296 out of range at index 1"), std::string::npos)
      << lease.error().message;
  EXPECT_FALSE(*dir->lookup_shared_instance_lease("other"));  // no row: no lease
}

TEST(RegistryLeases, TransportDestinations) {
  auto dir = testing::open_directory();
  const testing::Signer occ("occ-1", 9);
  ASSERT_TRUE(dir->put_public_key(testing::key_record(occ, "occurrence", occ)));
  const UtcTime t = testing::t0();
  TransportDestination d{"occ-1", "reticulum", "b2", t, UtcTime{t.seconds + 5, 0}};
  ASSERT_TRUE(dir->put_transport_destination(d));
  ASSERT_TRUE(dir->put_transport_destination({"occ-1", "reticulum", "a1", t, std::nullopt}));
  ASSERT_TRUE(dir->put_transport_destination({"occ-1", "reticulum", "b2", UtcTime{t.seconds + 9, 0}, std::nullopt}));
  auto listed = dir->list_transport_destinations_for("occ-1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].destination, "a1");
  EXPECT_EQ((*listed)[1].asserted_at.seconds, t.seconds + 9);
  EXPECT_FALSE((*listed)[1].last_seen_at);  // a repeated put overwrites it
  auto unknown = dir->put_transport_destination({"never-seen", "reticulum", "x", t, std::nullopt});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, FederationErrorKind::Backend);
  EXPECT_EQ(dir->remove_transport_destination("occ-1", "reticulum", "a1"), DirResult<bool>(true));
  EXPECT_EQ(dir->remove_transport_destination("occ-1", "reticulum", "a1"), DirResult<bool>(false));
}

// Stored times that do not parse: a destination's asserted_at reads as the
// time of reading, as every directory time does, while its last_seen_at
// reads as absent (no sighting is made up); a lease's acquired_at without an
// offset reads as the time of reading.
TEST(RegistryLeases, StoredTimesThatDoNotParse) {
  auto conn = testing::open_store();
  auto dir = testing::open_directory(conn);
  const testing::Signer occ("occ-1", 9);
  ASSERT_TRUE(dir->put_public_key(testing::key_record(occ, "occurrence", occ)));
  const UtcTime t = testing::t0();
  ASSERT_TRUE(dir->put_transport_destination({"occ-1", "reticulum", "b2", t, UtcTime{t.seconds + 5, 0}}));
  ASSERT_TRUE(conn->lock()->execute_batch(
      "UPDATE transport_destinations SET asserted_at = 'no date', last_seen_at = 'no date'; "
      "INSERT INTO shared_instance_leases (instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at) "
      "VALUES ('edge', 7, 'h', '2025-01-01 00:00:00', '2025-01-01T00:00:00Z')"));
  const UtcTime before = utc_now();
  auto listed = dir->list_transport_destinations_for("occ-1");
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_GE((*listed)[0].asserted_at, before);
  EXPECT_FALSE((*listed)[0].last_seen_at.has_value());
  auto lease = dir->lookup_shared_instance_lease("edge");
  ASSERT_TRUE(lease && *lease) << (lease ? "" : lease.error().message);
  EXPECT_GE((*lease)->acquired_at, before);
  EXPECT_EQ((*lease)->last_heartbeat_at, UtcTime::from_unix_seconds(1735689600));
}

}  // namespace
}  // namespace orvim::persist::federation
