// Disk-pressure tiers, the statvfs source and the poll task.
#include "persist/engine/disk_pressure.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/log.hpp"
#include "persist/engine/runtime_asio.hpp"

namespace orvim::persist::engine {
namespace {
// Turns the free space of one path into a tier and refusal flags, and keeps the latest result for
// concurrent readers. A refresh asks the source for a byte count, maps it through the thresholds
// and swaps the snapshot under the exclusive lock, while readers copy it under the shared one. The
// poller repeats that refresh on the runtime until its stop signal fires. It waits before it
// reads, so whoever starts it should refresh once first.
constexpr std::string_view kTarget = "orvim_persist::engine::disk_pressure";

class StatvfsSource final : public FreeBytesSource {
 public:
  Result<std::uint64_t, std::string> free_bytes(const std::string& path) override {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return unexpected(std::string(std::strerror(errno)));
    const std::uint64_t blocks = st.f_bavail;
    const std::uint64_t size = st.f_frsize;
    // The division tests for overflow without causing it, and the zero check protects the
    // division. With 4096-byte units, 2^52 blocks would wrap to 0 and look like a full disk; the
    // result is capped at the maximum instead.
    if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    return blocks * size;
  }
};
}  // namespace

std::string_view to_string(DiskTier t) {
  switch (t) {
    case DiskTier::Normal: return "normal";
    case DiskTier::Warn: return "warn";
    case DiskTier::Crit: return "crit";
    case DiskTier::Stop: return "stop";
    case DiskTier::HostAtRisk: return "host_at_risk";
  }
  return "normal";
}

DiskPressureSnapshot snapshot_for(std::uint64_t free_bytes, const DiskThresholds& t) {
  DiskPressureSnapshot s;
  s.free_bytes = free_bytes;
  // The tightest limit is tested first, so a value below several limits gets the most severe tier.
  // With limits of 1, 2, 5 and 10 GB, exactly 2 GB free gives stop and 6 GB gives warn.
  if (free_bytes <= t.host_at_risk_bytes) s.tier = DiskTier::HostAtRisk;
  else if (free_bytes <= t.stop_free_bytes) s.tier = DiskTier::Stop;
  else if (free_bytes <= t.crit_free_bytes) s.tier = DiskTier::Crit;
  else if (free_bytes <= t.warn_free_bytes) s.tier = DiskTier::Warn;
  else s.tier = DiskTier::Normal;
  const bool refusing = s.tier == DiskTier::Stop || s.tier == DiskTier::HostAtRisk;
  s.refuses_proxy_writes = refusing;
  s.refuses_proxy_serves = refusing;
  s.force_evicts_proxy = refusing || s.tier == DiskTier::Crit;
  return s;
}

std::shared_ptr<FreeBytesSource> statvfs_source() { return std::make_shared<StatvfsSource>(); }

DiskPressure::DiskPressure(std::string monitor_path, DiskThresholds thresholds, std::shared_ptr<FreeBytesSource> source)
    : path_(std::move(monitor_path)), thresholds_(thresholds), source_(std::move(source)) {}

DiskPressureSnapshot DiskPressure::refresh() {
  // The source is read before the lock is taken, so a slow file system does not hold up readers of
  // the snapshot.
  auto r = source_->free_bytes(path_);
  std::unique_lock l(mu_);
  // Failed reads count too.
  ++refreshes_;
  if (!r) {
    // Copied while locked, so that logging can happen after the unlock.
    const auto prior = snapshot_;
    l.unlock();
    ORVIM_LOG(Warn, kTarget, "statvfs read failed; keeping prior tier", field("path", path_),
              field("error", r.error()), field("tier", to_string(prior.tier)));
    return prior;
  }
  snapshot_ = snapshot_for(*r, thresholds_);
  return snapshot_;
}

DiskPressureSnapshot DiskPressure::current() const {
  std::shared_lock l(mu_);
  return snapshot_;
}

std::uint64_t DiskPressure::refresh_count() const {
  std::shared_lock l(mu_);
  return refreshes_;
}

void DiskPressure::set_local_holder_test(std::function<bool(std::string_view)> test) {
  std::unique_lock l(mu_);
  local_test_ = std::move(test);
}

bool DiskPressure::is_local_holder(std::string_view key_id) const {
  std::function<bool(std::string_view)> test;
  {
    std::shared_lock l(mu_);
    // The test is copied out and called unlocked, since it may be slow or take locks of its own.
    test = local_test_;
  }
  return test ? test(key_id) : false;
}

namespace {
asio::awaitable<void> poll_loop(std::shared_ptr<DiskPressure> monitor, std::shared_ptr<ShutdownSignal> stop,
                                std::chrono::milliseconds interval) {
  // The await is its own statement: GCC 12 miscompiles co_await inside a
  // loop condition.
  for (;;) {
    const bool fired = co_await wait_or_fired(*stop, interval);
    if (fired) break;
    monitor->refresh();
  }
}
}  // namespace

TaskHandle spawn_disk_pressure_poller(Runtime& rt, std::shared_ptr<DiskPressure> monitor,
                                      std::shared_ptr<ShutdownSignal> stop, std::chrono::milliseconds interval,
                                      std::chrono::milliseconds min_interval) {
  if (interval < min_interval) interval = min_interval;
  // A caller may pass a zero minimum; one millisecond still keeps the loop from spinning.
  if (interval <= std::chrono::milliseconds::zero()) interval = std::chrono::milliseconds(1);
  return spawn_coro(rt, poll_loop(std::move(monitor), std::move(stop), interval), "disk-pressure poller");
}

}  // namespace orvim::persist::engine
