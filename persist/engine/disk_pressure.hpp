// The engine's disk-space monitor: free bytes of one path, read through a
// small interface (statvfs in production, a fake in tests), turned into a
// tier and three flags that the blob paths consult.
//
//   tier          free bytes (tightest first)     writes  serves  force-evict
//   host_at_risk  <= host_at_risk_bytes           refuse  refuse  yes
//   stop          <= stop_free_bytes              refuse  refuse  yes
//   crit          <= crit_free_bytes              allow   allow   yes
//   warn          <= warn_free_bytes              allow   allow   no
//   normal        otherwise                       allow   allow   no
//
// The last snapshot is read under a shared lock and replaced only by
// `refresh`; a failed read keeps the previous snapshot. An engine without a
// monitor reports `kNoMonitorSnapshot`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "persist/engine/config.hpp"
#include "persist/engine/runtime.hpp"

namespace orvim::persist::engine {

enum class DiskTier : std::uint8_t { Normal, Warn, Crit, Stop, HostAtRisk };

// "normal", "warn", "crit", "stop", "host_at_risk".
std::string_view to_string(DiskTier t);

struct DiskPressureSnapshot {
  std::uint64_t free_bytes = std::numeric_limits<std::uint64_t>::max();
  DiskTier tier = DiskTier::Normal;
  bool refuses_proxy_writes = false;
  bool refuses_proxy_serves = false;
  bool force_evicts_proxy = false;
  friend bool operator==(const DiskPressureSnapshot&, const DiskPressureSnapshot&) = default;
};

inline constexpr DiskPressureSnapshot kNoMonitorSnapshot{};

// snapshot_for: the tier and flags that `free_bytes` gives under `t`.
DiskPressureSnapshot snapshot_for(std::uint64_t free_bytes, const DiskThresholds& t);

// Where free space comes from. Implementations must be thread-safe.
class FreeBytesSource {
 public:
  virtual ~FreeBytesSource() = default;
  // free_bytes: bytes available to this process on the file system holding
  // `path`, or the system error text.
  virtual Result<std::uint64_t, std::string> free_bytes(const std::string& path) = 0;
};

// statvfs_source reads f_bavail × f_frsize.
std::shared_ptr<FreeBytesSource> statvfs_source();

class DiskPressure {
 public:
  DiskPressure(std::string monitor_path, DiskThresholds thresholds, std::shared_ptr<FreeBytesSource> source);
  DiskPressure(const DiskPressure&) = delete;
  DiskPressure& operator=(const DiskPressure&) = delete;

  // refresh reads the free bytes again and stores the derived snapshot; a
  // failed read logs "statvfs read failed; keeping prior tier" and returns
  // the previous snapshot. Thread-safe.
  DiskPressureSnapshot refresh();
  DiskPressureSnapshot current() const;

  const std::string& monitor_path() const { return path_; }
  const DiskThresholds& thresholds() const { return thresholds_; }
  std::uint64_t refresh_count() const;

  // Optional test "is this holder key id local content?"; empty by default.
  void set_local_holder_test(std::function<bool(std::string_view)> test);
  bool is_local_holder(std::string_view key_id) const;

 private:
  const std::string path_;
  const DiskThresholds thresholds_;
  const std::shared_ptr<FreeBytesSource> source_;
  mutable std::shared_mutex mu_;
  DiskPressureSnapshot snapshot_;                    // guarded by mu_
  std::uint64_t refreshes_ = 0;                      // guarded by mu_
  std::function<bool(std::string_view)> local_test_;  // guarded by mu_
};

inline constexpr std::chrono::seconds kMinDiskPollInterval{5};

// spawn_disk_pressure_poller refreshes `monitor` every `interval` (raised to
// `min_interval` when shorter) on the runtime until `stop` fires.
TaskHandle spawn_disk_pressure_poller(Runtime& rt, std::shared_ptr<DiskPressure> monitor,
                                      std::shared_ptr<ShutdownSignal> stop, std::chrono::milliseconds interval,
                                      std::chrono::milliseconds min_interval = kMinDiskPollInterval);

}  // namespace orvim::persist::engine
