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
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// What one server lets the peers that connect to it hold (stream_guard.hpp):
// at most `max_connections` connections at once, and `idle_timeout` for a
// connection to complete a frame (0: no deadline). A TCP server also keeps
// its slots fair (base/slot_table.hpp): one source address holds at most
// `max_per_address`, the last `new_address_reserve` slots go only to
// addresses that hold none, and a newcomer at a full server displaces the
// connection quiet longest instead of being refused. Worst case, a server's
// connections buffer about max_connections x (one hardware MTU of unfinished
// frame + `buffer_size` queued frames).
struct ConnectionLimits {
  std::size_t max_connections = 0;
  std::chrono::milliseconds idle_timeout{0};
  std::optional<std::size_t> max_per_address;      // absent: max_connections / 16, at least 4
  std::optional<std::size_t> new_address_reserve;  // absent: max_connections / 8
};
inline constexpr std::size_t kDefaultTcpMaxConnections = 256;
inline constexpr std::size_t kDefaultLocalMaxConnections = 64;
inline constexpr std::chrono::seconds kDefaultIdleTimeout{30};
inline constexpr ConnectionLimits kDefaultTcpLimits{kDefaultTcpMaxConnections, kDefaultIdleTimeout};
inline constexpr ConnectionLimits kDefaultLocalLimits{kDefaultLocalMaxConnections, kDefaultIdleTimeout};

// Frames in a row that do not decode (no packet, wrong access code, over the
// size bound) after which a peer that can be dropped is dropped: an honest
// peer sends none, so the run only has to ride out a burst of line noise.
inline constexpr std::uint32_t kUndecodableFrameLimit = 16;

// The pause after a failed accept before the next: a failure that repeats
// at once (no descriptors left) would otherwise keep the I/O thread busy
// and the log full.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// Connections a TCP server's listening socket holds for it to accept.
inline constexpr int kTcpListenBacklog = 128;

// Byte counters (relaxed atomics) and the measured rates, read by the RPC
// server and updated by the interface and the traffic counter.
struct TrafficStats {
  std::atomic<std::uint64_t> rx_bytes{0};
  std::atomic<std::uint64_t> tx_bytes{0};
  mutable std::mutex rate_lock;
  double rx_bps = 0;
  double tx_bps = 0;
  // Counters and node time (ms) at the last sample, under rate_lock; the
  // driver sets last_ms to the interface's registration time.
  std::uint64_t last_rx = 0, last_tx = 0, last_ms = 0;
  // Bytes the interface holds for its peer right now: the unfinished
  // received frame, read and encode buffers, frames waiting to be written.
  std::atomic<std::uint64_t> buffered_bytes{0};
};

// Airtime budget of a radio-backed interface, in milliseconds. A charge
// refills the credit with the time passed since the last successful charge
// (never beyond `cap_ms`) and takes the frame's airtime; a frame that would
// leave less than `floor_ms` is refused and leaves the record untouched, so
// the waiting time still counts later. Over time an interface cannot use
// more airtime than wall-clock time passes, and it may run ahead by up to
// two stored full frames plus one frame of debt.
struct AirtimeCredit {
  std::int64_t credit_ms = 0;
  std::uint64_t last_refill_ms = 0;
  std::int64_t floor_ms = 0;
  std::int64_t cap_ms = 0;
  std::uint32_t estimate_len = kSerialHwMtu;
  std::uint32_t bandwidth_hz = 0;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;

  // A fresh credit for these radio settings (credit 0, floor -A, cap 2A).
  static AirtimeCredit for_radio(std::uint32_t bandwidth_hz, std::uint8_t spreading_factor, std::uint8_t coding_rate);
  // Sets new radio settings and recomputes floor and cap from them; the
  // credit and the refill time stay.
  void retune(std::uint32_t bandwidth_hz, std::uint8_t spreading_factor, std::uint8_t coding_rate);
  std::int64_t full_frame_ms() const;
  // Charges a frame of `len` bytes at `now_ms`; false when it does not fit.
  bool charge(std::size_t len, std::uint64_t now_ms);
  // The earliest time at which a frame of `len` bytes fits, never before
  // `now_ms`, saturating at the largest value.
  std::uint64_t ready_at(std::size_t len, std::uint64_t now_ms) const;
};

// Milliseconds since the process's airtime clock started (a steady clock,
// fixed by its first use; the node fixes it when it is built).
std::uint64_t airtime_clock_ms();

// An airtime credit behind its own short-held lock, shared between the
// driver's send path and the interface's task.
class SharedAirtime {
 public:
  explicit SharedAirtime(AirtimeCredit c) : credit_(c) {}
  bool charge(std::size_t len, std::uint64_t now_ms) {
    std::lock_guard l(mu_);
    return credit_.charge(len, now_ms);
  }
  std::uint64_t ready_at(std::size_t len, std::uint64_t now_ms) const {
    std::lock_guard l(mu_);
    return credit_.ready_at(len, now_ms);
  }
  void retune(std::uint32_t bandwidth_hz, std::uint8_t spreading_factor, std::uint8_t coding_rate) {
    std::lock_guard l(mu_);
    credit_.retune(bandwidth_hz, spreading_factor, coding_rate);
  }
  AirtimeCredit snapshot() const {
    std::lock_guard l(mu_);
    return credit_;
  }

 private:
  mutable std::mutex mu_;
  AirtimeCredit credit_;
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
  std::string name() const override { return info_.name; }
  // The node's packet size, not the medium's (that is `info().hw_mtu`).
  std::uint32_t mtu() const final { return static_cast<std::uint32_t>(kMtu); }
  std::uint32_t reserved_value() const final { return 0; }
  const Info& info() const { return info_; }
  Info& info() { return info_; }
  const std::shared_ptr<TrafficStats>& stats() const { return stats_; }
  // The shared airtime credit, absent for interfaces without an airtime
  // limit.
  const std::shared_ptr<SharedAirtime>& airtime() const { return airtime_; }
  // The earliest time at which a packet of `len` bytes fits the airtime
  // credit; `now_ms` itself when there is no credit.
  std::uint64_t airtime_ready_at(std::size_t len, std::uint64_t now_ms) const final {
    return airtime_ ? airtime_->ready_at(len, now_ms) : now_ms;
  }
  // Whether `send_with_flag` may be called from any thread that holds the
  // node lock, not only from the I/O thread (the interface then guards what
  // its own I/O handlers share with it). The driver hands a node call's
  // frames over on the calling thread only when every interface can take
  // them there; that saves waking the I/O thread for each packet.
  virtual bool sends_from_any_thread() const { return false; }
  // Writes the frames this thread handed over while a LaterWrites scope was
  // open on it (see there). Called without the node lock.
  virtual void write_later_frames() {}
  // Ends the interface's task and closes its medium; no further sink calls.
  virtual void stop() = 0;
  // Closes the connection to a peer that misbehaves, logging `why` (a TCP
  // client then reconnects; a peer's connection ends and is reported gone).
  // Interfaces without a peer to drop (radios, serial lines, UDP) ignore it.
  virtual void drop_peer(const std::string& why) { (void)why; }

  // The run of undecodable frames (I/O thread only). note_undecodable is
  // true exactly when the run reaches kUndecodableFrameLimit.
  // note_decodable also tells a connection that its peer has spoken.
  bool note_undecodable() { return ++undecodable_run_ == kUndecodableFrameLimit; }
  virtual void note_decodable() { undecodable_run_ = 0; }

 protected:
  Info info_;
  std::shared_ptr<TrafficStats> stats_;
  std::shared_ptr<SharedAirtime> airtime_;
  std::uint32_t undecodable_run_ = 0;
};

// A thread that hands frames over under the node lock and writes them once
// it has let the lock go. A write to a socket wakes the peer that reads it;
// on a busy core the peer then runs at once, and had the writer still held
// the node lock, the node's own I/O thread, woken next by the peer's answer,
// would find the lock taken and wait for the writer to be scheduled again.
// An interface that takes the offer (TcpInterface, from a thread other than
// its I/O thread) queues the frame and names itself here; the scope writes
// them on its close, or earlier by write().
class LaterWrites {
 public:
  LaterWrites() : outer_(current()) { current() = this; }
  ~LaterWrites() {
    write();
    current() = outer_;
  }
  LaterWrites(const LaterWrites&) = delete;
  LaterWrites& operator=(const LaterWrites&) = delete;
  // The scope open on this thread, if any.
  static LaterWrites* open_here() { return current(); }
  void add(std::shared_ptr<RunningInterface> iface) {
    for (const auto& i : ifaces_)
      if (i == iface) return;
    ifaces_.push_back(std::move(iface));
  }
  void write() {
    for (const auto& i : std::exchange(ifaces_, {})) i->write_later_frames();
  }

 private:
  static LaterWrites*& current() {
    thread_local LaterWrites* open = nullptr;
    return open;
  }
  LaterWrites* outer_;
  std::vector<std::shared_ptr<RunningInterface>> ifaces_;
};

}  // namespace orvim::reticulum::std_
