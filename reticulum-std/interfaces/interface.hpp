// The running-interface contract between the host driver and its
// interfaces, kept free of any I/O library so that it can be included
// anywhere.
//
// A running interface is owned by the driver's I/O thread. It hands every
// complete received frame to its `InterfaceSink` and queues frames given to
// `send_with_flag` up to its capacity (then refuses them as NoCapacity).
// When its medium is gone for good it tells the sink once (`interface_gone`);
// a medium that comes back after a loss is reported by `interface_reconnected`
// so the driver announces the node's destinations on it again.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "reticulum-core/ifac/ifac.hpp"
#include "reticulum-core/transport/action.hpp"

namespace orvim::reticulum::std_ {

inline constexpr std::uint32_t kTcpHwMtu = 262144;
inline constexpr std::uint32_t kLocalHwMtu = 262144;
inline constexpr std::uint32_t kUdpHwMtu = 1064;
inline constexpr std::uint32_t kSerialHwMtu = 564;
inline constexpr std::uint32_t kRnodeHwMtu = 508;
inline constexpr std::uint32_t kAutoHwMtu = 1196;

inline constexpr std::size_t kDefaultTcpCapacity = 256;
inline constexpr std::size_t kDefaultSerialCapacity = 64;
inline constexpr std::size_t kUdpCapacity = 256;
inline constexpr std::size_t kLocalCapacity = 4096;
inline constexpr std::size_t kAutoPeerCapacity = 64;

// Byte counters (relaxed atomics) and the measured rates, read by the RPC
// server and updated by the interface and the traffic counter.
struct TrafficStats {
  std::atomic<std::uint64_t> rx_bytes{0};
  std::atomic<std::uint64_t> tx_bytes{0};
  mutable std::mutex rate_lock;
  double rx_bps = 0;
  double tx_bps = 0;
  std::uint64_t last_rx = 0, last_tx = 0, last_ms = 0;  // counter state under rate_lock
};

class InterfaceSink {
 public:
  virtual ~InterfaceSink() = default;
  virtual void frame_received(InterfaceId id, Bytes frame) = 0;
  virtual void interface_gone(InterfaceId id) = 0;
  virtual void interface_reconnected(InterfaceId id) = 0;
  // A run-time interface (an accepted connection, a discovered peer) with
  // the access code its packets carry, if any.
  virtual void interface_added(std::shared_ptr<class RunningInterface> iface, std::optional<IfacConfig> ifac) = 0;
};

class RunningInterface : public Interface {
 public:
  struct Info {
    InterfaceId id = 0;
    std::string name;
    std::uint32_t hw_mtu = 0;
    std::optional<std::uint32_t> bitrate;
    bool is_local_client = false;
  };
  explicit RunningInterface(Info info) : info_(std::move(info)), stats_(std::make_shared<TrafficStats>()) {}
  InterfaceId id() const override { return info_.id; }
  const Info& info() const { return info_; }
  Info& info() { return info_; }
  const std::shared_ptr<TrafficStats>& stats() const { return stats_; }
  virtual bool is_online() const = 0;
  // Ends the interface's task and closes its medium; no further sink calls.
  virtual void stop() = 0;

 protected:
  Info info_;
  std::shared_ptr<TrafficStats> stats_;
};

}  // namespace orvim::reticulum::std_
