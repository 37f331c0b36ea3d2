// Disk-pressure tiers from free bytes, the refresh through a fake free-space
// source, and the poller's stop signal.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "persist/engine/disk_pressure.hpp"
#include "persist/engine/runtime.hpp"

namespace orvim::persist::engine {
namespace {

using namespace std::chrono_literals;

// Feeds DiskPressure byte counts chosen by the test, so tier changes and read failures happen on
// demand. A reading passes from the source through refresh(), which sorts it by the thresholds and
// makes it the snapshot current() returns; the boundary test calls snapshot_for directly instead.
// In the poller test a background task shares the source and the DiskPressure object with the test
// thread, so each poller is stopped and waited for.
class FakeSource final : public FreeBytesSource {
 public:
  // Atomic because the test thread changes it while the poller may be reading. The initial 0
  // already counts as HostAtRisk, so a test expecting another tier sets it before refreshing.
  std::atomic<std::uint64_t> value{0};
  std::atomic<bool> fail{false};
  Result<std::uint64_t, std::string> free_bytes(const std::string& path) override {
    EXPECT_EQ(path, "/monitored");
    if (fail) return unexpected(std::string("Input/output error"));
    return value.load();
  }
};

TEST(EngineDiskPressure, TiersAndFlagsAtEveryBoundary) {
  const DiskThresholds t;  // 2 GiB, 1 GiB, 500 MiB, 200 MiB
  struct Case {
    std::uint64_t free;
    DiskTier tier;
    bool refuse, evict;
  };
  // Each threshold appears at its exact value and one byte above. The exact value belongs to the
  // worse tier: 209715200 (200 MiB) is HostAtRisk, 209715201 is Stop. Eviction begins at Crit,
  // refusal only at Stop.
  const std::vector<Case> cases = {
      {0, DiskTier::HostAtRisk, true, true},
      {209715200ULL, DiskTier::HostAtRisk, true, true},
      {209715201ULL, DiskTier::Stop, true, true},
      {524288000ULL, DiskTier::Stop, true, true},
      {524288001ULL, DiskTier::Crit, false, true},
      {1073741824ULL, DiskTier::Crit, false, true},
      {1073741825ULL, DiskTier::Warn, false, false},
      {2147483648ULL, DiskTier::Warn, false, false},
      {2147483649ULL, DiskTier::Normal, false, false},
      {UINT64_MAX, DiskTier::Normal, false, false},
  };
  for (const auto& c : cases) {
    const auto s = snapshot_for(c.free, t);
    EXPECT_EQ(s.free_bytes, c.free);
    EXPECT_EQ(s.tier, c.tier) << c.free;
    EXPECT_EQ(s.refuses_proxy_writes, c.refuse) << c.free;
    EXPECT_EQ(s.refuses_proxy_serves, c.refuse) << c.free;
    EXPECT_EQ(s.force_evicts_proxy, c.evict) << c.free;
  }
  EXPECT_EQ(to_string(DiskTier::Normal), "normal");
  EXPECT_EQ(to_string(DiskTier::Warn), "warn");
  EXPECT_EQ(to_string(DiskTier::Crit), "crit");
  EXPECT_EQ(to_string(DiskTier::Stop), "stop");
  EXPECT_EQ(to_string(DiskTier::HostAtRisk), "host_at_risk");
  EXPECT_EQ(kNoMonitorSnapshot.free_bytes, UINT64_MAX);
  EXPECT_EQ(kNoMonitorSnapshot.tier, DiskTier::Normal);
}

TEST(EngineDiskPressure, FailedReadKeepsThePriorSnapshotAndReportsIt) {
  std::vector<std::string> messages;
  std::mutex mu;
  // The sink holds messages and mu by reference, so it must be cleared before they go out of
  // scope.
  orvim::log::set_sink([&](const orvim::log::Event& e) {
    std::lock_guard l(mu);
    messages.emplace_back(e.message);
  });
  auto src = std::make_shared<FakeSource>();
  DiskPressure dp("/monitored", DiskThresholds{}, src);
  EXPECT_EQ(dp.current(), kNoMonitorSnapshot);  // before the first reading
  // 600 MiB is 629145600 bytes, above the 524288000 limit of Stop and below the 1 GiB limit of
  // Crit.
  src->value = 600ULL << 20;
  EXPECT_EQ(dp.refresh().tier, DiskTier::Crit);
  src->fail = true;
  const auto kept = dp.refresh();
  EXPECT_EQ(kept.tier, DiskTier::Crit);
  EXPECT_EQ(kept.free_bytes, 600ULL << 20);
  EXPECT_EQ(dp.current(), kept);
  orvim::log::clear_sink();
  std::lock_guard l(mu);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "statvfs read failed; keeping prior tier"), messages.end());
}

TEST(EngineDiskPressure, StatvfsSourceReadsARealFileSystem) {
  auto src = statvfs_source();
  auto free = src->free_bytes("/");
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(src->free_bytes("/no/such/path/anywhere").has_value());
}

TEST(EngineDiskPressure, PollerRefreshesUntilStoppedAndHonoursTheFloor) {
  auto rt = *Runtime::create(2);
  auto src = std::make_shared<FakeSource>();
  src->value = 10ULL << 30;
  auto dp = std::make_shared<DiskPressure>("/monitored", DiskThresholds{}, src);
  auto stop = std::make_shared<ShutdownSignal>();
  // The last argument replaces the default floor, which lets a 0 ms interval poll at test speed.
  auto task = spawn_disk_pressure_poller(*rt, dp, stop, 0ms, 2ms);
  // Gives up after 1000 sleeps of 5 ms, about 5 s, so a stalled poller fails the checks below
  // instead of hanging the test.
  for (int i = 0; i < 1000 && dp->refresh_count() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(dp->refresh_count(), 3u);
  EXPECT_EQ(dp->current().tier, DiskTier::Normal);
  src->value = 100ULL << 20;
  for (int i = 0; i < 1000 && dp->current().tier != DiskTier::HostAtRisk; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(dp->current().tier, DiskTier::HostAtRisk);
  stop->fire();
  // The first poller must have ended before the count is taken below, since a late refresh on the
  // same dp would change it.
  ASSERT_TRUE(task.wait_for(5s));

  // The production floor of 5 s applies to a shorter interval.
  auto stop2 = std::make_shared<ShutdownSignal>();
  const auto before = dp->refresh_count();
  auto slow = spawn_disk_pressure_poller(*rt, dp, stop2, 1ms);
  std::this_thread::sleep_for(50ms);
  // An unchanged count also shows that the poller waits before its first refresh.
  EXPECT_EQ(dp->refresh_count(), before);
  stop2->fire();
  EXPECT_TRUE(slow.wait_for(5s));
}

TEST(EngineDiskPressure, LocalHolderTest) {
  DiskPressure dp("/monitored", DiskThresholds{}, std::make_shared<FakeSource>());
  // With no predicate installed the answer is false, even for the key accepted afterwards.
  EXPECT_FALSE(dp.is_local_holder("node-abc"));
  dp.set_local_holder_test([](std::string_view k) { return k == "node-abc"; });
  EXPECT_TRUE(dp.is_local_holder("node-abc"));
  EXPECT_FALSE(dp.is_local_holder("peer-xyz"));
}

}  // namespace
}  // namespace orvim::persist::engine
