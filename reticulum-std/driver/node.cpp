#include "reticulum-std/driver/node.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <system_error>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "base/wake_word.hpp"
#include "reticulum-core/transport/memory_storage.hpp"
#include "orvim-crypto/hash.hpp"
#include "reticulum-std/driver/dispatch.hpp"
#include "reticulum-std/driver/worker_pool.hpp"
#include "reticulum-std/interfaces/local.hpp"
#include "reticulum-std/interfaces/serial.hpp"
#include "reticulum-std/interfaces/tcp.hpp"
#include "reticulum-std/interfaces/udp.hpp"
#include "reticulum-std/rpc/server.hpp"
#include "reticulum-std/storage/file_storage.hpp"
#include "reticulum-std/storage/node_files.hpp"

namespace orvim::reticulum::std_ {

namespace {
constexpr std::string_view kTarget = "reticulum_std::driver";
constexpr auto kTick = std::chrono::milliseconds(20);
constexpr std::uint64_t kClockFloorWriteIntervalMs = 60'000;

std::uint64_t unix_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

ReticulumError config_error(std::string m) { return {ReticulumErrorKind::Config, std::move(m)}; }

}  // namespace

std::string_view kind_code(ReticulumErrorKind k) {
  switch (k) {
    case ReticulumErrorKind::Config: return "config";
    case ReticulumErrorKind::Io: return "io";
    case ReticulumErrorKind::Storage: return "storage";
    case ReticulumErrorKind::Identity: return "identity";
    case ReticulumErrorKind::Serialization: return "serialization";
    case ReticulumErrorKind::NotRunning: return "not_running";
    case ReticulumErrorKind::Announce: return "announce";
    case ReticulumErrorKind::Send: return "send";
    case ReticulumErrorKind::Link: return "link";
    case ReticulumErrorKind::Resource: return "resource";
    case ReticulumErrorKind::Request: return "request";
  }
  return "config";
}

std::string display(const ReticulumError& e) {
  switch (e.kind) {
    case ReticulumErrorKind::Config: return "configuration error: " + e.message;
    case ReticulumErrorKind::Io: return "I/O error: " + e.message;
    case ReticulumErrorKind::Storage: return "storage error: " + e.message;
    case ReticulumErrorKind::Identity: return "identity error: " + e.message;
    case ReticulumErrorKind::Serialization: return "serialization error: " + e.message;
    case ReticulumErrorKind::NotRunning: return "node event loop is not running";
    case ReticulumErrorKind::Announce: return "announce error: " + e.message;
    case ReticulumErrorKind::Send: return "send error: " + e.message;
    case ReticulumErrorKind::Link: return "link error: " + e.message;
    case ReticulumErrorKind::Resource: return "resource error: " + e.message;
    case ReticulumErrorKind::Request: return "request error: " + e.message;
  }
  return e.message;
}

HostClock::HostClock(std::uint64_t floor_ms)
    : base_ms_(std::max(unix_ms(), floor_ms + 1)), start_(std::chrono::steady_clock::now()) {}

std::uint64_t HostClock::now_ms() const {
  auto el = std::chrono::steady_clock::now() - start_;
  return base_ms_ + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(el).count());
}

struct ReticulumNode::Impl final : InterfaceSink {
  ReticulumNode& owner;
  asio::io_context io;
  asio::steady_timer tick{io};
  std::thread thread;
  // The running interfaces (I/O thread only). Adding or removing one costs
  // O(log n): the list handed to the dispatcher and the paced list (those
  // with an airtime credit) are kept beside the map, never rebuilt.
  std::map<InterfaceId, std::shared_ptr<RunningInterface>> ifaces;
  RetryDispatcher::List list;
  RetryDispatcher::List paced;
  // Interfaces in `list` that take frames on the I/O thread only (node lock).
  std::size_t io_thread_senders = 0;
  std::vector<std::shared_ptr<TcpServer>> servers;
  std::shared_ptr<rpc::RpcServer> rpc_server;
  std::shared_ptr<LocalServer> local_server;
  std::vector<std::shared_ptr<UdpInterface>> udps;
  std::vector<std::shared_ptr<AutoInterface>> autos;
  std::uint64_t start_ms = 0;  // node clock when the node was built
  std::atomic<std::uint64_t> next_interface_id{0};
  std::optional<std::filesystem::path> storage_dir;
  std::uint64_t last_floor_write_ms = 0;
  FileStorage* file_storage = nullptr;  // owned by the protocol node
  std::uint64_t flush_interval_ms = 3'600'000;
  std::uint64_t last_flush_ms = 0;
  // Where large resources spread their cipher and hash passes.
  WorkerPool workers{WorkerPool::default_threads()};

  // Node lock held.
  void flush_locked() {
    if (!file_storage) return;
    (void)file_storage->flush();  // logs its own failures and retries next time
  }
  std::atomic<bool> stopped{false};

  std::unique_ptr<EventQueue> events;  // built with the configured capacities
  RetryDispatcher retry;               // I/O thread only

  // What other threads read of the interfaces: kept in step with `ifaces`
  // entry by entry; the online flags are refreshed once a second.
  mutable std::mutex summary_mu;
  std::map<InterfaceId, std::pair<InterfaceSummary, std::shared_ptr<TrafficStats>>> summary;
  std::uint64_t last_rates_ms = 0;

  // What the build leaves for the start.
  struct StartPlan {
    std::vector<InterfaceConfig> interfaces;  // configured ones first, then the builder's
    std::string instance_name;
    bool share = false;    // serve the shared instance `instance_name`
    bool connect = false;  // or be a client of it
    bool enable_transport = true;
    std::uint64_t shared_instance_max_connections = 0;
    std::optional<std::filesystem::path> socket_dir;
    std::filesystem::path socket_fallback;
    std::optional<std::chrono::milliseconds> auto_peering_timeout;
    std::optional<std::chrono::milliseconds> auto_peer_job_interval;
  } plan;
  // Set once start() has the I/O thread running; a second start is refused.
  std::atomic<bool> started{false};

  explicit Impl(ReticulumNode& o) : owner(o) {}

  // Undoes a start that failed part-way: what it opened is closed, and the
  // handlers the closing cancelled run here, since no I/O thread does.
  void abandon_start() {
    for (auto& s : servers) s->stop();
    for (auto& a : autos) a->stop();
    if (rpc_server) rpc_server->stop();
    if (local_server) local_server->stop();
    io.restart();
    io.poll();
    servers.clear();
    autos.clear();
    udps.clear();
    rpc_server.reset();
    local_server.reset();
    next_interface_id = 0;
  }

  void queue_events(std::vector<NodeEvent>& evs) { events->offer(evs); }

  const RetryDispatcher::List& running() const { return list; }

  // I/O thread, node lock held. Frames refused for lack of room wait in the
  // retry queues; afterwards the transport learns when each interface can
  // send again.
  void dispatch_locked(std::vector<Action>& actions) {
    auto& t = owner.node_->transport();
    const std::uint64_t air = airtime_clock_ms();
    retry.dispatch(std::move(actions), list, t.ifac_states, air, &t.diag);
    // Interfaces without a credit are always ready, which an absent entry
    // already says: only the paced ones need their ready times written.
    RetryDispatcher::refresh_airtime(paced, t, owner.clock_->now_ms(), air);
  }

  // I/O thread, node lock held: the retry timer's work.
  void retry_locked() {
    const std::uint64_t air = airtime_clock_ms();
    if (!retry.empty() && !retry.next_retry_at(list, air)) retry.drain(list, air);
    RetryDispatcher::refresh_airtime(paced, owner.node_->transport(), owner.clock_->now_ms(), air);
  }

  void handle_locked(NodeOutput out) {
    queue_events(out.events);
    dispatch_locked(out.actions);
    // The emptied lists go back to the node, which fills them next time
    // instead of allocating new ones for every packet.
    owner.node_->reuse_output(std::move(out));
  }

  // I/O thread: the online flags as the interfaces report them.
  void refresh_online() {
    std::lock_guard l(summary_mu);
    for (auto& [id, entry] : summary)
      if (auto it = ifaces.find(id); it != ifaces.end()) entry.first.online = it->second->is_online();
  }

  void register_interface(std::shared_ptr<RunningInterface> iface, std::optional<IfacConfig> ifac) {
    InterfaceId id = iface->id();
    auto& info = iface->info();
    {
      std::lock_guard l(owner.node_mutex_);
      auto& t = owner.node_->transport();
      t.interface_names[id] = info.name;
      t.interface_mtus[id] = info.hw_mtu;
      if (info.is_local_client) t.local_client_interfaces.insert(id);
      if (ifac) t.ifac_states.insert_or_assign(id, std::move(*ifac));
      RunningInterface* raw = iface.get();
      if (auto [it, fresh] = ifaces.insert_or_assign(id, iface); !fresh) forget(id);
      list.push_back(raw);
      if (!raw->sends_from_any_thread()) ++io_thread_senders;
      if (raw->airtime()) paced.push_back(raw);
    }
    {
      // The first rate counts every byte since registration: a sample that
      // took the counters found at the first tick as its base would never
      // show what a new interface carried in its first moments.
      auto& st = *iface->stats();
      std::lock_guard rl(st.rate_lock);
      st.last_rx = 0;
      st.last_tx = 0;
      st.last_ms = owner.clock_->now_ms();
    }
    std::lock_guard l(summary_mu);
    summary.insert_or_assign(id, std::pair{InterfaceSummary{id, info.name, iface->is_online(), 0, 0, 0, 0, 0}, iface->stats()});
  }

  // Takes `id` out of the dispatcher's lists (the map entry is the caller's).
  void forget(InterfaceId id) {
    io_thread_senders -= static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [id](const RunningInterface* i) {
      return i->id() == id && !i->sends_from_any_thread();
    }));
    std::erase_if(list, [id](const RunningInterface* i) { return i->id() == id; });
    std::erase_if(paced, [id](const RunningInterface* i) { return i->id() == id; });
  }

  // ---- InterfaceSink (I/O thread) ----
  void frame_received(InterfaceId id, Bytes frame) override {
    // Threads woken by what the frame settles (a sender whose proof came, a
    // pump with an envelope) are woken once the node lock is let go: on one
    // core the woken thread runs at once, and a sender would find the lock
    // still held by this preempted thread at its next send.
    WakeWord::HoldWakes wakes_after_unlock;
    std::lock_guard l(owner.node_mutex_);
    auto it = ifaces.find(id);
    if (it == ifaces.end()) return;  // a late frame of a removed interface
    ORVIM_LOG(Debug, kTarget,
              "driver: received " + std::to_string(frame.size()) + " bytes from iface iface:" + std::to_string(id) + " (" +
                  it->second->info().name + ")");
    auto out = owner.node_->handle_packet(id, std::move(frame));
    ORVIM_LOG(Debug, kTarget,
              "driver: handle_packet produced " + std::to_string(out.actions.size()) + " actions, " +
                  std::to_string(out.events.size()) + " events");
    if (!out.undecodable) {
      it->second->note_decodable();
    } else if (it->second->note_undecodable()) {
      // Dropping the peer reports the interface gone, which takes the node
      // lock held here: it happens once this frame is done with.
      asio::post(io, [iface = it->second] { iface->drop_peer(noise_reason()); });
    }
    handle_locked(std::move(out));
  }
  void interface_gone(InterfaceId id) override {
    ORVIM_LOG(Warn, kTarget,
              "Interface iface:" + std::to_string(id) + " (" +
                  (ifaces.contains(id) ? ifaces.at(id)->info().name : "unknown") + ") disconnected");
    std::lock_guard l(owner.node_mutex_);
    auto& t = owner.node_->transport();
    auto out = owner.node_->handle_interface_down(id);
    t.interface_names.erase(id);
    t.interface_mtus.erase(id);
    t.local_client_interfaces.erase(id);
    t.ifac_states.erase(id);
    t.interface_holds.erase(id);   // written by the airtime refresh
    t.interface_delays.erase(id);
    forget(id);
    ifaces.erase(id);
    handle_locked(std::move(out));
    std::lock_guard sl(summary_mu);
    summary.erase(id);
  }
  void interface_reconnected(InterfaceId id) override {
    std::lock_guard l(owner.node_mutex_);
    // Named as the node knows it, like every other interface in the logs.
    ORVIM_LOG(Info, kTarget,
              "Interface " + owner.node_->transport().label(id) + " reconnected, re-announcing destinations");
    // Only the peer behind this interface may have missed them; a server
    // that keeps closing the connection must not make every reconnect an
    // announce to all neighbours.
    handle_locked(owner.node_->announce_on_interface(id));
  }
  void interface_added(std::shared_ptr<RunningInterface> iface, std::optional<IfacConfig> ifac) override {
    ORVIM_LOG(Info, kTarget, "New connection: " + iface->info().name + " (iface:" + std::to_string(iface->id()) + ")");
    // A local client learns our destinations through the shared instance's
    // own announces; only a new network neighbour needs them, and only it:
    // the neighbours already connected heard them before, and announcing to
    // all of them on every accept would cost each accept time and traffic
    // in proportion to the connections already open.
    const bool local_client = iface->info().is_local_client;
    const InterfaceId id = iface->id();
    register_interface(std::move(iface), std::move(ifac));
    if (local_client) return;
    std::lock_guard l(owner.node_mutex_);
    handle_locked(owner.node_->announce_on_interface(id));
  }

  // Bits per second of every interface over the last second or more.
  void update_rates() {
    std::uint64_t now = owner.clock_->now_ms();
    for (auto& [id, i] : ifaces) {
      auto& st = *i->stats();
      std::lock_guard l(st.rate_lock);
      if (now - st.last_ms < 1000) continue;
      double secs = static_cast<double>(now - st.last_ms) / 1000.0;
      std::uint64_t rx = st.rx_bytes.load(std::memory_order_relaxed), tx = st.tx_bytes.load(std::memory_order_relaxed);
      st.rx_bps = static_cast<double>(rx - st.last_rx) * 8.0 / secs;
      st.tx_bps = static_cast<double>(tx - st.last_tx) * 8.0 / secs;
      st.last_rx = rx;
      st.last_tx = tx;
      st.last_ms = now;
    }
  }

  void schedule_tick() {
    tick.expires_after(kTick);
    tick.async_wait([this](const boost::system::error_code& e) {
      if (e || stopped) return;
      {
        std::lock_guard l(owner.node_mutex_);
        auto d = owner.node_->next_deadline();
        std::uint64_t now = owner.clock_->now_ms();
        if (!d || *d <= now) handle_locked(owner.node_->handle_timeout());
        retry_locked();
        if (file_storage && now - last_flush_ms >= flush_interval_ms) {
          last_flush_ms = now;
          flush_locked();
        }
        if (storage_dir && now - last_floor_write_ms >= kClockFloorWriteIntervalMs) {
          last_floor_write_ms = now;
          (void)write_clock_floor(*storage_dir, now);
        }
      }
      // Rates and online flags walk every interface: once a second, not
      // once a tick.
      if (const std::uint64_t now = owner.clock_->now_ms(); now - last_rates_ms >= 1000) {
        last_rates_ms = now;
        update_rates();
        refresh_online();
      }
      schedule_tick();
    });
  }
};

ReticulumNode::ReticulumNode() = default;

ReticulumNode::~ReticulumNode() {
  shutdown();
  // The workers go with the runtime, before the protocol node.
  if (node_) node_->set_task_runner(nullptr);
}

Result<void, ReticulumError> ReticulumNode::submit(NodeOutput out) {
  if (impl_->stopped || !impl_->started) return unexpected(ReticulumError{ReticulumErrorKind::NotRunning, ""});
  impl_->queue_events(out.events);
  if (out.actions.empty()) return {};
  if (!HeldMark::holds(this)) {
    LaterWrites writes;  // what the interfaces queue for this thread goes out after the unlock
    std::lock_guard l(node_mutex_);
    if (impl_->io_thread_senders == 0 && !impl_->stopped) {
      impl_->dispatch_locked(out.actions);
      return {};
    }
  }
  asio::post(impl_->io, [impl = impl_.get(), acts = std::move(out.actions)]() mutable {
    std::lock_guard l(impl->owner.node_mutex_);
    impl->dispatch_locked(acts);
  });
  return {};
}

std::optional<NodeEvent> ReticulumNode::next_event(std::chrono::milliseconds wait) { return impl_->events->pop(wait); }

void ReticulumNode::set_event_wake_filter(std::function<bool(const NodeEvent&)> wakes) {
  impl_->events->set_wake_filter(std::move(wakes));
}

void ReticulumNode::set_event_tap(std::function<bool(NodeEvent&)> take) { impl_->events->set_tap(std::move(take)); }

std::optional<NodeEvent> ReticulumNode::wait_event(const std::function<bool(const NodeEvent&)>& match,
                                                   std::chrono::milliseconds wait) {
  return impl_->events->pop_first(match, wait);
}

Hash16 ReticulumNode::transport_id() const {
  std::lock_guard l(node_mutex_);
  return node_->transport().transport_id();
}

bool ReticulumNode::drop_path(const DestinationHash& d) {
  std::lock_guard l(node_mutex_);
  return node_->transport().storage->remove_path(d).has_value();
}

std::size_t ReticulumNode::drop_all_via(const Hash16& transport_id) {
  std::lock_guard l(node_mutex_);
  auto& storage = *node_->transport().storage;
  std::size_t n = 0;
  for (const auto& [dest, e] : storage.path_entries())
    if (e.next_hop && *e.next_hop == transport_id && storage.remove_path(dest)) ++n;
  return n;
}

std::optional<PathEntry> ReticulumNode::path_entry(const DestinationHash& d) const {
  std::lock_guard l(node_mutex_);
  const PathEntry* e = node_->transport().storage->get_path(d);
  return e ? std::optional<PathEntry>(*e) : std::nullopt;
}

std::vector<std::pair<DestinationHash, PathEntry>> ReticulumNode::path_table() const {
  std::lock_guard l(node_mutex_);
  auto v = node_->transport().storage->path_entries();
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first.bytes < b.first.bytes; });
  return v;
}

std::vector<std::pair<DestinationHash, RateEntry>> ReticulumNode::rate_table() const {
  std::lock_guard l(node_mutex_);
  return node_->transport().storage->rate_entries();
}

std::optional<LinkSummary> ReticulumNode::link_info(const LinkId& id) const {
  std::lock_guard l(node_mutex_);
  const Link* link = node_->find_link(id);
  if (!link) return std::nullopt;
  LinkSummary s;
  s.link_id = link->link_id;
  s.destination_hash = link->destination_hash;
  s.state = link->state;
  s.initiator = link->initiator;
  s.mtu = link->mtu;
  s.hops = link->hops;
  s.own_x25519_public = link->own_x25519_public;
  s.own_verifying_key = link->own_verifying_key;
  s.peer_x25519_public = link->peer_x25519_public;
  s.peer_signing_key = link->peer_signing_key;
  if (link->remote_identity) s.remote_identity_hash = link->remote_identity->hash();
  s.rtt_us = link->rtt_us;
  s.activated_at_s = link->activated_at_s;
  s.last_inbound_s = link->last_inbound_s;
  s.last_outbound_s = link->last_outbound_s;
  s.keepalive_s = link->keepalive_s;
  s.stale_time_s = link->stale_time_s;
  s.resource_strategy = link->resource_strategy;
  return s;
}

std::optional<std::uint32_t> ReticulumNode::link_mtu(const LinkId& id) const {
  std::lock_guard l(node_mutex_);
  const Link* link = node_->find_link(id);
  return link ? std::optional<std::uint32_t>(link->mtu) : std::nullopt;
}

std::optional<std::uint64_t> ReticulumNode::link_mdu(const LinkId& id) const {
  std::lock_guard l(node_mutex_);
  const Link* link = node_->find_link(id);
  return link ? std::optional<std::uint64_t>(link->mdu()) : std::nullopt;
}

Result<void, ReticulumError> ReticulumNode::set_resource_strategy(const LinkId& id, std::uint8_t strategy) {
  std::lock_guard l(node_mutex_);
  if (!node_->set_resource_strategy(id, strategy))
    return unexpected(ReticulumError{ReticulumErrorKind::Resource, "invalid resource request"});
  return {};
}

void ReticulumNode::register_destination(Destination d) {
  std::lock_guard l(node_mutex_);
  node_->register_destination(std::move(d));
}

Result<void, ReticulumError> ReticulumNode::announce_destination(const DestinationHash& d,
                                                                 std::optional<ByteSpan> app_data) {
  if (impl_->stopped || !impl_->started) return unexpected(ReticulumError{ReticulumErrorKind::NotRunning, ""});
  Result<NodeOutput, AnnounceError> out = [&] {
    std::lock_guard l(node_mutex_);
    return node_->announce_destination(d, app_data);
  }();
  if (!out) return unexpected(ReticulumError{ReticulumErrorKind::Announce, std::string(message(out.error()))});
  return submit(std::move(*out));
}

std::vector<InterfaceSummary> ReticulumNode::interfaces() const {
  std::lock_guard l(impl_->summary_mu);
  std::vector<InterfaceSummary> out;
  for (const auto& [id, entry] : impl_->summary) {
    const auto& [s, stats] = entry;
    out.push_back(s);
    out.back().rx_bytes = stats->rx_bytes.load(std::memory_order_relaxed);
    out.back().tx_bytes = stats->tx_bytes.load(std::memory_order_relaxed);
    out.back().buffered_bytes = stats->buffered_bytes.load(std::memory_order_relaxed);
    std::lock_guard rl(stats->rate_lock);
    out.back().rx_bps = stats->rx_bps;
    out.back().tx_bps = stats->tx_bps;
  }
  return out;
}

std::optional<std::filesystem::path> ReticulumNode::rpc_socket_path() const {
  if (!impl_->rpc_server) return std::nullopt;
  return impl_->rpc_server->path();
}

std::optional<std::uint16_t> ReticulumNode::udp_port(std::size_t index) const {
  if (index >= impl_->udps.size()) return std::nullopt;
  return impl_->udps[index]->local_endpoint().port();
}

std::size_t ReticulumNode::auto_peer_count() const {
  std::size_t n = 0;
  for (const auto& a : impl_->autos) n += a->peer_count();
  return n;
}

std::optional<std::uint16_t> ReticulumNode::tcp_server_port(std::size_t index) const {
  if (index >= impl_->servers.size()) return std::nullopt;
  return impl_->servers[index]->local_endpoint().port();
}

void ReticulumNode::shutdown() {
  if (!impl_ || impl_->stopped) return;
  asio::post(impl_->io, [impl = impl_.get()] {
    ORVIM_LOG(Info, "reticulum_std::driver", "Node shutdown requested");
    impl->stopped = true;
    impl->tick.cancel();
    for (auto& s : impl->servers) s->stop();
    for (auto& a : impl->autos) a->stop();
    if (impl->rpc_server) impl->rpc_server->stop();
    if (impl->local_server) impl->local_server->stop();
    for (auto& [id, i] : impl->ifaces) i->stop();
    impl->io.stop();  // the I/O thread runs what the stops left behind, then ends
  });
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->stopped = true;
  // A build that failed part-way has no clock or protocol node (and the
  // storage it opened is gone with it): nothing to flush then.
  if (impl_->storage_dir && node_ && clock_) {
    std::lock_guard l(node_mutex_);
    impl_->flush_locked();
    (void)write_clock_floor(*impl_->storage_dir, clock_->now_ms());
  }
  {
    // A submit on another thread may be handing frames to these under the
    // lock (it saw the node running just before the stop).
    std::lock_guard l(node_mutex_);
    impl_->list.clear();
    impl_->paced.clear();
    impl_->io_thread_senders = 0;
  }
  impl_->ifaces.clear();
  impl_->servers.clear();
  impl_->rpc_server.reset();
  impl_->local_server.reset();
  impl_->udps.clear();
  impl_->autos.clear();
}

namespace {

Result<std::optional<IfacConfig>, ReticulumError> interface_ifac_config(const InterfaceConfig& c) {
  if (!c.networkname && !c.passphrase) return std::optional<IfacConfig>{};
  std::size_t size = c.ifac_size ? static_cast<std::size_t>(*c.ifac_size) : (c.type == "RNodeInterface" ? 8 : 16);
  std::optional<ByteSpan> name, pass;
  if (c.networkname) name = ByteSpan(reinterpret_cast<const std::uint8_t*>(c.networkname->data()), c.networkname->size());
  if (c.passphrase) pass = ByteSpan(reinterpret_cast<const std::uint8_t*>(c.passphrase->data()), c.passphrase->size());
  auto r = ifac_config_new(name, pass, size);
  // A configured network name or passphrase that cannot be applied refuses
  // the configuration: running the interface open instead would expose a
  // network its owner meant to be private.
  if (!r) return unexpected(config_error("Failed to create IFAC config: " + std::string(variant_name(r.error()))));
  return std::optional<IfacConfig>(std::move(*r));
}

}  // namespace

namespace {
// "[::1]" is how a configuration writes an IPv6 address beside a port; the
// resolver and the address parser take it without its brackets.
bool in_brackets(std::string_view s) { return s.size() >= 2 && s.front() == '[' && s.back() == ']'; }
std::string unbracketed(std::string_view s) { return std::string(in_brackets(s) ? s.substr(1, s.size() - 2) : s); }

// A listen or forward address as an entry writes it beside its port: IPv6
// in brackets, IPv4 bare. The brackets mark IPv6 alone, so "[192.0.2.1]"
// is as malformed as an IPv6 address without them.
std::optional<asio::ip::address> entry_address(std::string_view ip) {
  boost::system::error_code ec;
  if (in_brackets(ip)) {
    auto a = asio::ip::make_address_v6(unbracketed(ip), ec);
    if (ec) return std::nullopt;
    return asio::ip::address(a);
  }
  if (ip.find(':') != std::string_view::npos) return std::nullopt;
  auto a = asio::ip::make_address_v4(std::string(ip), ec);
  if (ec) return std::nullopt;
  return asio::ip::address(a);
}

// The standard text of a numeric address; the text itself when it is none.
std::string address_text(std::string_view ip) {
  const std::string host = unbracketed(ip);
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  return ec ? std::string(ip) : a.to_string();
}

// IPv6 listen and forward addresses go into the entry in brackets, the
// form the entry's reader takes for IPv6.
std::string entry_ip(std::string_view ip) {
  std::string t = address_text(ip);
  return t.find(':') != std::string::npos ? "[" + t + "]" : t;
}
}  // namespace

ReticulumNodeBuilder& ReticulumNodeBuilder::add_tcp_client_interface(std::string_view ip, std::uint16_t port) {
  InterfaceConfig c;
  c.type = "TCPClientInterface";
  c.target_host = address_text(ip);
  c.target_port = port;
  interfaces.push_back(std::move(c));
  return *this;
}

ReticulumNodeBuilder& ReticulumNodeBuilder::add_tcp_server_interface(std::string_view ip, std::uint16_t port) {
  InterfaceConfig c;
  c.type = "TCPServerInterface";
  c.listen_ip = entry_ip(ip);
  c.listen_port = port;
  interfaces.push_back(std::move(c));
  return *this;
}

ReticulumNodeBuilder& ReticulumNodeBuilder::add_udp_interface(std::string_view listen_ip, std::uint16_t listen_port,
                                                              std::string_view forward_ip, std::uint16_t forward_port) {
  InterfaceConfig c;
  c.type = "UDPInterface";
  c.listen_ip = entry_ip(listen_ip);
  c.listen_port = listen_port;
  c.forward_ip = entry_ip(forward_ip);
  c.forward_port = forward_port;
  interfaces.push_back(std::move(c));
  return *this;
}

ReticulumNodeBuilder& ReticulumNodeBuilder::add_auto_interface(const AutoInterfaceSettings& a) {
  InterfaceConfig c;
  c.type = "AutoInterface";
  c.group_id = a.group_id;
  c.discovery_scope = a.discovery_scope;
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& d : v) out += (out.empty() ? "" : ",") + d;
    return out;
  };
  if (a.devices) c.devices = join(*a.devices);
  if (a.ignored_devices) c.ignored_devices = join(*a.ignored_devices);
  c.discovery_port = a.discovery_port;
  c.data_port = a.data_port;
  c.multicast_loopback = a.multicast_loopback;
  interfaces.push_back(std::move(c));
  return *this;
}

Result<std::unique_ptr<ReticulumNode>, ReticulumError> ReticulumNodeBuilder::build() {
  Config cfg;
  // Only "nothing there" means the defaults: a path the file system cannot
  // even look up (a loop of links, a name too long) is read and refused
  // with the reader's error, not thrown out of the build.
  std::error_code status_ec;
  if (config) {
    cfg = *config;
  } else if (config_path &&
             std::filesystem::status(*config_path, status_ec).type() != std::filesystem::file_type::not_found) {
    auto c = load_config_file(*config_path);
    if (!c) return unexpected(config_error(c.error().message));
    cfg = std::move(*c);
  }
  auto& rc = cfg.reticulum;
  if (enable_transport) rc.enable_transport = *enable_transport;
  if (shared_instance) rc.shared_instance = *shared_instance;
  if (instance_name) rc.instance_name = *instance_name;
  if (flush_interval_secs) rc.flush_interval_secs = *flush_interval_secs;
  if (control_channel_capacity) rc.control_channel_capacity = *control_channel_capacity;
  if (data_channel_capacity) rc.data_channel_capacity = *data_channel_capacity;
  std::vector<InterfaceConfig> list;
  for (auto& [name, ic] : cfg.interfaces) list.push_back(ic);
  for (auto& ic : interfaces) list.push_back(ic);

  std::optional<std::filesystem::path> dir = storage_path ? storage_path : rc.storage_path;
  if (!dir && !identity) dir = find_config_dir() / "storage";

  std::unique_ptr<ReticulumNode> node(new ReticulumNode());
  node->impl_ = std::make_unique<ReticulumNode::Impl>(*node);
  auto& impl = *node->impl_;
  if (rc.control_channel_capacity == 0) return unexpected(config_error("control_channel_capacity must be at least 1"));
  if (rc.data_channel_capacity == 0) return unexpected(config_error("data_channel_capacity must be at least 1"));
  impl.events = std::make_unique<EventQueue>(rc.control_channel_capacity, rc.data_channel_capacity);
  impl.storage_dir = dir;
  std::uint64_t floor = 0;
  if (dir) {
    if (auto r = ensure_private_dir(*dir); !r)
      return unexpected(ReticulumError{ReticulumErrorKind::Storage, "Failed to create storage dir: " + r.error()});
    floor = read_clock_floor(*dir);
  }
  if (identity) {
    auto bytes = identity->private_key_bytes();
    if (!bytes) return unexpected(ReticulumError{ReticulumErrorKind::Identity, "identity has no private key"});
    node->identity_ = *Identity::from_private_key_bytes(bytes->view());
    // The given identity becomes the directory's; a failed write only
    // means the next start without one makes a new identity.
    if (dir && persist_identity) (void)save_identity(*dir, *node->identity_);
  } else {
    auto id = load_or_create_identity(*dir);
    if (!id) return unexpected(ReticulumError{ReticulumErrorKind::Storage, id.error()});
    node->identity_ = std::move(*id);
  }
  node->clock_ = std::make_unique<HostClock>(floor);
  (void)airtime_clock_ms();  // the airtime clock starts with the first node
  ProtocolNodeBuilder pb;
  pb.config.transport_enabled = rc.enable_transport;
  pb.respond_to_probes = rc.respond_to_probes;
  pb.set_identity(*Identity::from_private_key_bytes(node->identity_->private_key_bytes()->view()));
  std::unique_ptr<Storage> storage;
  if (dir) {
    auto fs = FileStorage::open(*dir);
    if (!fs) return unexpected(ReticulumError{ReticulumErrorKind::Storage, fs.error()});
    impl.file_storage = fs->get();
    storage = std::move(*fs);
  } else {
    storage = std::make_unique<MemoryStorage>();
  }
  impl.flush_interval_ms = rc.flush_interval_secs * 1000;
  impl.last_flush_ms = node->clock_->now_ms();
  node->node_ = pb.build(*node->clock_, std::move(storage));
  node->node_->set_task_runner(&impl.workers);

  impl.start_ms = node->clock_->now_ms();
  // What the start needs: the interface entries and the shared-instance
  // role. Nothing is opened here; start() does that.
  auto& plan = impl.plan;
  plan.interfaces = std::move(list);
  plan.instance_name = rc.instance_name;
  plan.share = rc.shared_instance;
  plan.connect = connect_to_shared_instance;
  plan.enable_transport = rc.enable_transport;
  plan.shared_instance_max_connections = rc.shared_instance_max_connections;
  plan.socket_dir = socket_dir;
  plan.socket_fallback = (dir ? *dir : find_config_dir()) / "sockets";
  plan.auto_peering_timeout = auto_peering_timeout;
  plan.auto_peer_job_interval = auto_peer_job_interval;
  return node;
}

Result<void, ReticulumError> ReticulumNode::start() {
  auto& impl = *impl_;
  if (impl.started) return unexpected(config_error("node already running"));
  if (impl.stopped) return unexpected(ReticulumError{ReticulumErrorKind::NotRunning, ""});
  const auto& plan = impl.plan;
  const auto& list = plan.interfaces;
  const bool share = plan.share, connect = plan.connect;
  impl.next_interface_id = list.size();
  // The I/O thread comes first; it waits at the gate until the interfaces
  // exist and are registered, and leaves at once when the start fails.
  std::promise<bool> gate;
  // std::thread reports a failure to start by throwing; it must not leave
  // the library as an exception.
  try {
    impl.thread = std::thread([&impl, opened = gate.get_future()]() mutable {
      if (!opened.get()) return;
      auto guard = asio::make_work_guard(impl.io);
      // Runs until the shutdown stops the context. No time limit: with one
      // every wait for readiness would arm a kernel timer and cancel it on
      // waking, twice per packet exchanged; the node's timers have a timer
      // descriptor of their own.
      while (!impl.stopped) {
        impl.io.run();
        if (impl.io.stopped()) impl.io.restart();
      }
      impl.io.poll();
    });
  } catch (const std::system_error& e) {
    return unexpected(config_error(std::string("failed to build node runtime: ") + e.what()));
  }
  ::pthread_setname_np(impl.thread.native_handle(), "reticulum-node");
  std::vector<std::pair<std::shared_ptr<RunningInterface>, std::optional<IfacConfig>>> started;
  auto driver = [&]() -> Result<void, ReticulumError> {
    if (share && connect) return unexpected(config_error("cannot both share_instance and connect_to_shared_instance"));
    std::optional<std::filesystem::path> sock_dir;
    if (share || connect) {
      auto sd = rpc::socket_directory(plan.socket_dir, plan.socket_fallback);
      if (!sd) return unexpected(ReticulumError{ReticulumErrorKind::Io, sd.error()});
      sock_dir = *sd;
    }
    if (connect) {
      ORVIM_LOG(Info, kTarget, "Shared instance client mode — skipping config interfaces");
      // The entries are not started, but an access code that cannot be made
      // refuses the configuration here too, as the walk does in the other
      // modes: the same file must not pass silently in one mode only.
      for (const InterfaceConfig& c : list) {
        if (!c.enabled) continue;
        if (auto ifac = interface_ifac_config(c); !ifac) return unexpected(ifac.error());
      }
    }
    for (std::size_t pos = 0; !connect && pos < list.size(); ++pos) {
      const InterfaceConfig& c = list[pos];
      if (!c.enabled) continue;
      InterfaceId id = pos;
      // The kinds whose channels buffer_size sizes need one slot at least;
      // the others never read it.
      const bool sized_by_buffer = c.type == "TCPClientInterface" || c.type == "TCPServerInterface" ||
                                   c.type == "SerialInterface" || c.type == "RNodeInterface";
      if (sized_by_buffer && c.buffer_size && *c.buffer_size == 0)
        return unexpected(config_error("buffer_size must be at least 1"));
      if (c.type == "TCPClientInterface") {
        if (!c.target_host) return unexpected(config_error("TCPClientInterface requires target_host"));
        if (!c.target_port) return unexpected(config_error("TCPClientInterface requires target_port"));
        std::string text = *c.target_host + ":" + std::to_string(*c.target_port);
        // "[::1]" beside a port is the numeric address ::1; any other text
        // in brackets goes to the resolver as it stands, which knows no such
        // name.
        boost::system::error_code v6_ec;
        (void)asio::ip::make_address_v6(unbracketed(*c.target_host), v6_ec);
        const std::string host = in_brackets(*c.target_host) && !v6_ec ? unbracketed(*c.target_host) : *c.target_host;
        boost::system::error_code ec;
        tcp::resolver res(impl.io);
        auto results = res.resolve(host, std::to_string(*c.target_port), ec);
        if (ec) return unexpected(config_error("cannot resolve " + text + ": " + ec.message()));
        if (results.empty()) return unexpected(config_error("no addresses for " + text));
        TcpClientConfig tc;
        tc.name = "tcp_client_" + std::to_string(pos);
        tc.id = id;
        tc.target = results.begin()->endpoint();
        tc.reconnect_interval = std::chrono::seconds(c.reconnect_interval_secs.value_or(5));
        tc.max_reconnect_tries = c.max_reconnect_tries;
        tc.capacity = c.buffer_size.value_or(kDefaultTcpCapacity);
        RunningInterface::Info info{id, tc.name, kTcpHwMtu, std::nullopt, false};
        auto ifc = std::make_shared<TcpInterface>(std::move(info), impl.io, std::move(tc), impl);
        auto ifac = interface_ifac_config(c);
        if (!ifac) return unexpected(ifac.error());
        ORVIM_LOG(Info, kTarget, "TCP client interface for " + endpoint_text(results.begin()->endpoint()) +
                                     " (reconnect enabled)");
        started.emplace_back(ifc, std::move(*ifac));
      } else if (c.type == "TCPServerInterface") {
        if (!c.listen_port) return unexpected(config_error("TCPServerInterface requires listen_port"));
        auto listen_addr = entry_address(c.listen_ip.value_or("0.0.0.0"));
        if (!listen_addr) return unexpected(config_error("invalid listen address: invalid socket address syntax"));
        const asio::ip::address addr = *listen_addr;
        auto ifac = interface_ifac_config(c);
        if (!ifac) return unexpected(ifac.error());
        if (c.max_connections && *c.max_connections == 0)
          return unexpected(config_error("max_connections must be at least 1"));
        ConnectionLimits limits = kDefaultTcpLimits;
        if (c.max_connections) limits.max_connections = *c.max_connections;
        if (c.idle_timeout_secs)
          limits.idle_timeout = std::chrono::seconds(std::min<std::uint64_t>(*c.idle_timeout_secs, 365ull * 86400));
        if (c.max_connections_per_address && *c.max_connections_per_address == 0)
          return unexpected(config_error("max_connections_per_address must be at least 1"));
        if (c.new_address_reserve && *c.new_address_reserve >= limits.max_connections)
          return unexpected(config_error("new_address_reserve must be below max_connections"));
        if (c.max_connections_per_address) limits.max_per_address = *c.max_connections_per_address;
        if (c.new_address_reserve) limits.new_address_reserve = *c.new_address_reserve;
        auto srv = std::make_shared<TcpServer>(impl.io, impl.next_interface_id, impl,
                                               c.buffer_size.value_or(kDefaultTcpCapacity), std::move(*ifac), limits);
        if (auto err = srv->listen(tcp::endpoint(addr, *c.listen_port)))
          return unexpected(ReticulumError{ReticulumErrorKind::Io, *err});
        impl.servers.push_back(std::move(srv));
      } else if (c.type == "SerialInterface") {
        if (!c.port) return unexpected(config_error("SerialInterface requires port"));
        SerialConfig sc;
        sc.name = "serial_" + std::to_string(pos);
        sc.id = id;
        sc.port = *c.port;
        sc.line.speed = c.speed.value_or(9600);
        std::uint8_t db = c.databits.value_or(8);
        sc.line.data_bits = (db == 5 || db == 6 || db == 7) ? db : 8;
        std::string par = c.parity.value_or("N");
        for (char& ch : par) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        sc.line.parity = (par == "even" || par == "e") ? Parity::Even : (par == "odd" || par == "o") ? Parity::Odd : Parity::None;
        sc.line.stop_bits = c.stopbits == 2 ? 2 : 1;
        sc.capacity = c.buffer_size.value_or(kDefaultSerialCapacity);
        if (c.frequency) {
          // The board's configuration frame carries 32 bits of frequency; a
          // larger value would tune the radio to another band unnoticed.
          if (*c.frequency > 0xFFFFFFFFull)
            return unexpected(config_error("frequency " + std::to_string(*c.frequency) + " exceeds u32 range"));
          SerialRadioConfig rc2;
          rc2.frequency = static_cast<std::uint32_t>(*c.frequency);
          rc2.bandwidth = c.bandwidth.value_or(125000);
          rc2.spreading_factor = c.spreading_factor.value_or(7);
          rc2.coding_rate = c.coding_rate.value_or(5);
          rc2.tx_power = c.tx_power.value_or(17);
          rc2.csma_enabled = c.csma_enabled.value_or(true);
          rc2.setting = 24;
          sc.radio = rc2;
        }
        auto ifac = interface_ifac_config(c);
        if (!ifac) return unexpected(ifac.error());
        ORVIM_LOG(Info, kTarget, "Serial interface on " + sc.port + " (speed=" + std::to_string(sc.line.speed) + " baud)");
        started.emplace_back(std::make_shared<SerialInterface>(impl.io, impl, std::move(sc)), std::move(*ifac));
      } else if (c.type == "RNodeInterface") {
        if (!c.port) return unexpected(config_error("RNodeInterface requires port"));
        if (!c.frequency) return unexpected(config_error("RNodeInterface requires frequency"));
        if (*c.frequency > 0xFFFFFFFFull)
          return unexpected(config_error("frequency " + std::to_string(*c.frequency) + " exceeds u32 range"));
        if (!c.bandwidth) return unexpected(config_error("RNodeInterface requires bandwidth"));
        if (!c.spreading_factor) return unexpected(config_error("RNodeInterface requires spreading_factor"));
        if (!c.coding_rate) return unexpected(config_error("RNodeInterface requires coding_rate"));
        std::int8_t txp = c.tx_power.value_or(0);
        if (txp < 0) return unexpected(config_error("tx_power " + std::to_string(txp) + " out of range (0-37)"));
        if (auto v = validate_radio_config(static_cast<std::uint32_t>(*c.frequency), *c.bandwidth,
                                           static_cast<std::uint8_t>(txp), *c.spreading_factor, *c.coding_rate);
            !v)
          return unexpected(config_error("RNodeInterface: " + message(v.error())));
        auto limit = [](std::optional<double> pct) -> std::optional<std::uint16_t> {
          if (!pct) return std::nullopt;
          double x = *pct * 100.0;
          if (!(x > 0)) return std::uint16_t{0};
          return static_cast<std::uint16_t>(std::min(x, 65535.0));
        };
        RnodeConfig rn;
        rn.name = "rnode_" + std::to_string(pos);
        rn.port = *c.port;
        rn.id = id;
        rn.capacity = c.buffer_size.value_or(kDefaultSerialCapacity);
        rn.radio = RnodeRadioConfig{limit(c.airtime_limit_short), limit(c.airtime_limit_long),
                                    static_cast<std::uint32_t>(*c.frequency), *c.bandwidth, static_cast<std::uint8_t>(txp),
                                    *c.spreading_factor, *c.coding_rate};
        rn.flow_control = c.flow_control.value_or(false);
        auto ifac = interface_ifac_config(c);
        if (!ifac) return unexpected(ifac.error());
        ORVIM_LOG(Info, kTarget,
                  "RNode interface on " + rn.port + " (freq=" + std::to_string(rn.radio.frequency) +
                      " Hz, sf=" + std::to_string(rn.radio.spreading_factor) + ", bw=" + std::to_string(rn.radio.bandwidth) +
                      " Hz, cr=" + std::to_string(rn.radio.coding_rate) + ", txp=" + std::to_string(rn.radio.tx_power) +
                      " dBm)");
        started.emplace_back(std::make_shared<RnodeInterface>(impl.io, impl, std::move(rn)), std::move(*ifac));
      } else if (c.type == "UDPInterface") {
        if (!c.listen_port) return unexpected(config_error("UDPInterface requires listen_port"));
        if (!c.forward_ip) return unexpected(config_error("UDPInterface requires forward_ip"));
        if (!c.forward_port) return unexpected(config_error("UDPInterface requires forward_port"));
        auto parse = [](const std::string& ip, std::uint16_t port) -> std::optional<udp::endpoint> {
          auto a = entry_address(ip);
          if (!a) return std::nullopt;
          return udp::endpoint(*a, port);
        };
        auto listen = parse(c.listen_ip.value_or("0.0.0.0"), *c.listen_port);
        if (!listen) return unexpected(config_error("UDPInterface invalid listen address: invalid socket address syntax"));
        auto fwd = parse(*c.forward_ip, *c.forward_port);
        if (!fwd) return unexpected(config_error("UDPInterface invalid forward address: invalid socket address syntax"));
        RunningInterface::Info info{id, "udp_" + std::to_string(pos), kUdpHwMtu, std::nullopt, false};
        auto u = std::make_shared<UdpInterface>(std::move(info), impl.io, impl, *fwd);
        if (auto err = u->bind(*listen)) return unexpected(ReticulumError{ReticulumErrorKind::Io, *err});
        auto ifac = interface_ifac_config(c);
        if (!ifac) return unexpected(ifac.error());
        ORVIM_LOG(Info, kTarget,
                  "UDP interface listening on " + endpoint_text(tcp::endpoint(listen->address(), listen->port())) + ", forwarding to " + endpoint_text(tcp::endpoint(fwd->address(), fwd->port())));
        impl.udps.push_back(u);
        started.emplace_back(u, std::move(*ifac));
      } else if (c.type == "AutoInterface") {
        ORVIM_LOG(Info, kTarget, "AutoInterface: starting orchestrator");
        AutoInterfaceSettings as;
        if (c.group_id) as.group_id = *c.group_id;
        if (c.discovery_scope) as.discovery_scope = *c.discovery_scope;
        if (c.devices) as.devices = split_devices(*c.devices);
        if (c.ignored_devices) as.ignored_devices = split_devices(*c.ignored_devices);
        as.discovery_port = c.discovery_port.value_or(29716);
        as.data_port = c.data_port.value_or(42671);
        as.multicast_loopback = c.multicast_loopback.value_or(false);
        if (plan.auto_peering_timeout) as.peering_timeout = *plan.auto_peering_timeout;
        if (plan.auto_peer_job_interval) as.peer_job_interval = *plan.auto_peer_job_interval;
        // A network name or passphrase on the entry protects every peer link.
        auto ifac = interface_ifac_config(c);
        if (!ifac) return unexpected(ifac.error());
        impl.autos.push_back(std::make_shared<AutoInterface>(impl.io, impl.next_interface_id, impl, std::move(as), std::move(*ifac)));
      } else {
        ORVIM_LOG(Warn, kTarget, "Unknown interface type: " + c.type);
      }
    }
    if (connect) {
      auto c = connect_local_client(impl.io, impl.next_interface_id.fetch_add(1), plan.instance_name,
                                    *sock_dir / local_socket_file_name("rns/" + plan.instance_name), impl);
      if (!c) return unexpected(ReticulumError{ReticulumErrorKind::Io, c.error()});
      ORVIM_LOG(Info, kTarget, "Connected to shared instance '" + plan.instance_name + "'");
      started.emplace_back(*c, std::nullopt);
    }
    if (share) {
      if (plan.shared_instance_max_connections == 0)
        return unexpected(config_error("shared_instance_max_connections must be at least 1"));
      impl.local_server =
          std::make_shared<LocalServer>(impl.io, impl.next_interface_id, impl, plan.instance_name,
                                        ConnectionLimits{plan.shared_instance_max_connections, kDefaultIdleTimeout});
      if (auto r = impl.local_server->listen(*sock_dir / local_socket_file_name("rns/" + plan.instance_name)); !r)
        return unexpected(ReticulumError{ReticulumErrorKind::Io, r.error()});
      auto key_bytes = identity_->private_key_bytes();
      if (!key_bytes) {
        ORVIM_LOG(Warn, "reticulum_std::rpc",
                  "Cannot derive RPC authkey (no private key: " + std::string(message(key_bytes.error())) +
                      "), RPC server disabled");
      } else {
        auto digest = crypto::sha256(key_bytes->view());
        SecretBytes authkey(ByteSpan(digest.data(), digest.size()));
        secure_wipe(digest.data(), digest.size());
        auto* ip = &impl;
        auto handler = [ip](const rpc::RpcRequest& r, rpc::RpcEncoding enc) -> Result<Bytes, rpc::RpcError> {
          rpc::RpcContext ctx;
          ctx.start_ms = ip->start_ms;
          ctx.wall_now_s = std::max(0.0, std::chrono::duration<double>(
                                             std::chrono::system_clock::now().time_since_epoch()).count());
          for (const auto& a : ip->autos) ctx.peer_count += a->peer_count();
          {
            std::lock_guard l(ip->summary_mu);
            for (const auto& [id, entry] : ip->summary)
              ctx.interfaces.push_back({entry.first.id, entry.second, entry.first.online});
          }
          std::lock_guard l(ip->owner.node_mutex_);
          return rpc::encode_response(rpc::handle_request(r, *ip->owner.node_, ctx), enc);
        };
        impl.rpc_server = std::make_shared<rpc::RpcServer>(impl.io, std::move(authkey), handler);
        auto path = *sock_dir / local_socket_file_name("rns/" + plan.instance_name + "/rpc");
        // The node is useful without its management socket.
        if (auto r = impl.rpc_server->listen(path); !r) {
          ORVIM_LOG(Warn, kTarget, "Failed to start RPC server: " + r.error());
          impl.rpc_server.reset();
        } else {
          ORVIM_LOG(Info, "reticulum_std::rpc", "RPC server listening on socket " + path.string());
        }
      }
    }
    return {};
  };
  if (auto r = driver(); !r) {
    // Nothing of a failed start stays: the node is as it was built.
    gate.set_value(false);
    impl.thread.join();
    impl.abandon_start();
    return unexpected(r.error());
  }
  for (auto& [ifc, ifac] : started) {
    if (const auto& br = ifc->info().bitrate)
      ORVIM_LOG(Info, kTarget, "Interface " + ifc->info().name + " bitrate: " + std::to_string(*br) + " bps");
    impl.register_interface(ifc, std::move(ifac));
  }
  // Access codes by configuration position, for every enabled entry but the
  // TCP servers (whose accepted connections carry theirs). The created
  // interfaces took theirs with their registration above.
  for (std::size_t pos = 0; pos < list.size(); ++pos) {
    const InterfaceConfig& c = list[pos];
    if (!c.enabled || c.type == "TCPServerInterface") continue;
    auto ifac = interface_ifac_config(c);
    // A refused one already failed the start, unless its entry is of a
    // type that runs nowhere.
    if (!ifac || !*ifac) continue;
    ORVIM_LOG(Info, kTarget, "IFAC enabled on interface " + std::to_string(pos) + " (size=" + std::to_string((*ifac)->size) + ")");
    std::lock_guard l(node_mutex_);
    node_->transport().ifac_states.insert_or_assign(static_cast<InterfaceId>(pos), std::move(**ifac));
  }
  const std::size_t enabled_entries =
      static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [](const InterfaceConfig& c) { return c.enabled; }));
  ORVIM_LOG(Info, kTarget,
            "Node started with " + std::to_string(enabled_entries) + " interface(s), transport " +
                (plan.enable_transport ? "enabled" : "disabled"));
  for (auto& a : impl.autos) a->start();
  for (auto& [ifc, ifac] : started) {
    if (auto* t = dynamic_cast<UdpInterface*>(ifc.get())) t->start();
    if (auto* t = dynamic_cast<TcpInterface*>(ifc.get())) t->start();
    if (auto* t = dynamic_cast<LocalInterface*>(ifc.get())) t->start();
    if (auto* t = dynamic_cast<ThreadedInterface*>(ifc.get())) t->start();
  }
  impl.schedule_tick();
  impl.started = true;
  gate.set_value(true);
  return {};
}

}  // namespace orvim::reticulum::std_
