// The host runtime of a Reticulum node: the protocol node behind one lock,
// an I/O thread ("reticulum-node") that runs every interface and the node's
// timers, and the queue of node events for the application.
//
// Events keep their order but are bounded per class (driver/dispatch.hpp):
// data events beyond `data_channel_capacity` unread ones are shed; control
// events beyond `control_channel_capacity` are counted and reported by a
// ControlPlaneOverflow event once there is room again. Frames an interface
// cannot take wait in a bounded retry queue when they were addressed to it.
//
// Threads: the I/O thread owns the interfaces; it feeds received frames to
// the protocol node and hands the node's actions back to the interfaces.
// Application threads reach the protocol node through `with_node` and hand
// the outputs of their calls to `submit`, which queues the events and posts
// the actions to the I/O thread. No I/O library type appears here.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "reticulum-core/clock.hpp"
#include "reticulum-core/node/protocol_node.hpp"
#include "reticulum-std/ini_config/config.hpp"

namespace orvim::reticulum::std_ {

// `message` holds the detail; `display` gives the full text: "I/O error:
// {}", "configuration error: {}", "storage error: {}", "serialization error:
// {}", "node event loop is not running", "announce error: {}", "send error:
// {}", "link error: {}", "resource error: {}", "request error: {}", and
// "identity error: {}" for a given identity that cannot sign (such a node
// could never answer a link or authenticate its RPC clients, so the build
// refuses it rather than running without them).
enum class ReticulumErrorKind : std::uint8_t {
  Io,
  Config,
  Storage,
  Serialization,
  NotRunning,
  Announce,
  Send,
  Link,
  Resource,
  Request,
  Identity,
};
std::string_view kind_code(ReticulumErrorKind k);
using ReticulumError = ErrorValue<ReticulumErrorKind>;
std::string display(const ReticulumError& e);

// Node time for a host: wall-clock milliseconds since 1970 at start, then
// advanced by the monotonic clock, and never below `floor_ms` (the last
// time a previous run of this node used). Announce emission times therefore
// keep increasing across restarts, and a wall clock stepped back between
// runs cannot make a restarted node's announces look older than before.
class HostClock final : public Clock {
 public:
  explicit HostClock(std::uint64_t floor_ms = 0);
  std::uint64_t now_ms() const override;
  std::uint64_t start_ms() const { return base_ms_; }

 private:
  std::uint64_t base_ms_;
  std::chrono::steady_clock::time_point start_;
};

struct InterfaceSummary {
  InterfaceId id = 0;
  std::string name;
  bool online = false;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  // Bytes the interface holds for its peer (TrafficStats::buffered_bytes).
  std::uint64_t buffered_bytes = 0;
  // Bits per second over the last sample (about a second), 0 before it.
  double rx_bps = 0;
  double tx_bps = 0;
};

// A copy of one link's public state: what callers outside the node read of
// a link, taken under one lock. The link's secrets (its derived key, its own
// private keys) stay with the node; nothing outside it needs them.
struct LinkSummary {
  LinkId link_id;
  DestinationHash destination_hash;
  LinkState state = LinkState::Pending;
  bool initiator = false;
  std::uint32_t mtu = 0;
  std::uint8_t hops = 0;
  // This side's ephemeral public keys, and the peer's once known.
  Key32 own_x25519_public{};
  Key32 own_verifying_key{};
  std::optional<Key32> peer_x25519_public;
  std::optional<Key32> peer_signing_key;
  // The identity the peer proved on the link, if it identified itself.
  std::optional<Hash16> remote_identity_hash;
  std::optional<std::uint64_t> rtt_us;
  // Times in node-clock seconds.
  std::optional<std::uint64_t> activated_at_s;
  std::uint64_t last_inbound_s = 0;
  std::uint64_t last_outbound_s = 0;
  // Intervals in seconds.
  std::uint64_t keepalive_s = 0;
  std::uint64_t stale_time_s = 0;
  std::uint8_t resource_strategy = 0;
};

class ReticulumNode;
struct AutoInterfaceSettings;  // interfaces/udp.hpp

struct ReticulumNodeBuilder {
  std::optional<Config> config;
  std::optional<std::filesystem::path> config_path;
  std::optional<std::filesystem::path> storage_path;
  std::optional<bool> enable_transport;
  std::optional<bool> shared_instance;
  // Use the shared instance of this user (same instance name) as the only
  // interface instead of the configured ones.
  bool connect_to_shared_instance = false;
  std::optional<std::string> instance_name;
  std::vector<InterfaceConfig> interfaces;  // appended after the configured ones
  std::optional<Identity> identity;         // else loaded from / created in storage
  // Whether a given `identity` is also written to the storage directory.
  // Off when the identity has a home of its own (a key file, a keystore)
  // that must stay its only copy.
  bool persist_identity = true;
  // Directory of the shared-instance sockets (made 0700); by default
  // $XDG_RUNTIME_DIR/reticulum, else "sockets" under the storage directory.
  std::optional<std::filesystem::path> socket_dir;
  // AutoInterface peer upkeep: time-out of a silent peer and the interval of
  // the job that checks it (22 s and 4 s unless set).
  std::optional<std::chrono::milliseconds> auto_peering_timeout;
  std::optional<std::chrono::milliseconds> auto_peer_job_interval;
  // Replace the configuration's values when set.
  std::optional<std::uint64_t> flush_interval_secs;
  std::optional<std::uint64_t> control_channel_capacity;
  std::optional<std::uint64_t> data_channel_capacity;

  // Append one interface entry (enabled, every other field absent). `ip`
  // is a numeric IPv4 or IPv6 address; it is stored in its standard text
  // form (IPv6 compressed, lower case), or as given when it is no address
  // (the build then refuses the entry). A TCP client's target host is
  // stored without brackets; a TCP server's listen address and a UDP
  // entry's listen and forward addresses keep IPv6 in brackets, the form
  // their readers take for IPv6.
  ReticulumNodeBuilder& add_tcp_client_interface(std::string_view ip, std::uint16_t port);
  ReticulumNodeBuilder& add_tcp_server_interface(std::string_view ip, std::uint16_t port);
  ReticulumNodeBuilder& add_udp_interface(std::string_view listen_ip, std::uint16_t listen_port,
                                          std::string_view forward_ip, std::uint16_t forward_port);
  ReticulumNodeBuilder& add_auto_interface(const AutoInterfaceSettings& settings);

  // Resolves the configuration, opens the storage and loads what the node
  // remembers, and creates its identity and protocol node. Nothing is
  // opened on the network and no thread runs: start() does that.
  Result<std::unique_ptr<ReticulumNode>, ReticulumError> build();
};

class ReticulumNode {
 public:
  ReticulumNode(const ReticulumNode&) = delete;
  ReticulumNode& operator=(const ReticulumNode&) = delete;
  ~ReticulumNode();

  // Creates the interfaces and the shared-instance role, registers them
  // with the protocol node and starts the I/O thread. Once per node: a
  // second call is Config "node already running". A failure closes what
  // was opened and leaves the node as built. Destinations registered
  // before it are announced to neighbours from the first connection on.
  Result<void, ReticulumError> start();

  // Runs `f` with the protocol node under the node lock. Outputs of node
  // calls made inside must be passed to `submit`.
  template <class F>
  decltype(auto) with_node(F&& f) {
    std::lock_guard lock(node_mutex_);
    HeldMark held(this);
    return f(*node_);
  }
  // Queues the events and hands the actions to the interfaces: on the
  // calling thread when every interface takes frames from any thread and
  // the caller does not hold the node lock already, else through the I/O
  // thread. NotRunning before start and once the node has been shut down
  // (the output is dropped).
  Result<void, ReticulumError> submit(NodeOutput out);
  // The next node event, oldest first, waiting up to `wait`.
  std::optional<NodeEvent> next_event(std::chrono::milliseconds wait);
  // Which events wake a reader waiting in next_event (EventQueue::set_wake_filter).
  void set_event_wake_filter(std::function<bool(const NodeEvent&)> wakes);
  // Events taken on the thread that produces them instead of being queued
  // (EventQueue::set_tap); null removes the tap.
  void set_event_tap(std::function<bool(NodeEvent&)> take);
  // Waits for the first event for which `match` is true (earlier ones are
  // dropped); nullopt at the deadline. The events it refuses do not wake
  // the caller (EventQueue::pop_first): `match` may run on the node's
  // threads, so it must not call into the node nor wait.
  std::optional<NodeEvent> wait_event(const std::function<bool(const NodeEvent&)>& match,
                                      std::chrono::milliseconds wait);

  // ---- Node handle operations: each takes the node lock for one call. ----
  Hash16 transport_id() const;
  std::uint64_t now_ms() const { return clock_->now_ms(); }
  // True when the destination had a path (now removed).
  bool drop_path(const DestinationHash& d);
  // Removes every path whose next hop is `transport_id`; how many.
  std::size_t drop_all_via(const Hash16& transport_id);
  std::optional<PathEntry> path_entry(const DestinationHash& d) const;
  std::vector<std::pair<DestinationHash, PathEntry>> path_table() const;  // ascending hash order
  std::vector<std::pair<DestinationHash, RateEntry>> rate_table() const;
  // None when the node has no such link.
  std::optional<LinkSummary> link_info(const LinkId& id) const;
  std::optional<std::uint32_t> link_mtu(const LinkId& id) const;
  // The link's payload limit, floor((mtu - 68) / 16) * 16 - 1.
  std::optional<std::uint64_t> link_mdu(const LinkId& id) const;
  // Resource "invalid resource request" when there is no such link.
  Result<void, ReticulumError> set_resource_strategy(const LinkId& id, std::uint8_t strategy);
  void register_destination(Destination d);
  // Announces a registered destination and hands the output to the
  // interfaces. Announce with the node's reason; NotRunning after shutdown.
  Result<void, ReticulumError> announce_destination(const DestinationHash& d,
                                                    std::optional<ByteSpan> app_data = std::nullopt);

  std::vector<InterfaceSummary> interfaces() const;
  const Identity& identity() const { return *identity_; }
  const HostClock& clock() const { return *clock_; }
  // The port a TCP server interface bound (useful with port 0), by its
  // position among the node's TCP servers.
  std::optional<std::uint16_t> tcp_server_port(std::size_t index = 0) const;
  // The port a UDP interface bound, by its position among the UDP interfaces.
  std::optional<std::uint16_t> udp_port(std::size_t index = 0) const;
  // Peers of the node's AutoInterfaces.
  std::size_t auto_peer_count() const;
  // The shared-instance RPC socket, when this node shares its instance.
  std::optional<std::filesystem::path> rpc_socket_path() const;
  // Stops the I/O thread and the interfaces and flushes storage. Idempotent.
  void shutdown();

  struct Impl;

 private:
  friend struct ReticulumNodeBuilder;
  // Marks the nodes whose lock this thread holds through with_node, so that
  // a submit made inside one does not take that lock a second time.
  class HeldMark {
   public:
    explicit HeldMark(const ReticulumNode* n) { held().push_back(n); }
    ~HeldMark() { held().pop_back(); }
    HeldMark(const HeldMark&) = delete;
    HeldMark& operator=(const HeldMark&) = delete;
    static bool holds(const ReticulumNode* n) {
      const auto& h = held();
      return std::find(h.begin(), h.end(), n) != h.end();
    }

   private:
    static std::vector<const ReticulumNode*>& held() {
      thread_local std::vector<const ReticulumNode*> nodes;
      return nodes;
    }
  };
  ReticulumNode();
  std::unique_ptr<HostClock> clock_;
  std::unique_ptr<ProtocolNode> node_;
  mutable std::mutex node_mutex_;
  std::optional<Identity> identity_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvim::reticulum::std_
