// The replication runtime: the replication service of one edge. It owns the
// scheduler, the registry of coordinators (initiators and responders), the
// set of pairs this edge initiates, the directory bridge and the transport
// every frame leaves through; and it is the receiving side of frames.
//
// Receiving side (`handle_frame`, called by the edge for every inbound item
// that carries the replication magic, before any envelope check):
//   1. A frame without a sender key id is dropped: nothing is answered to a
//      requester the transport did not name.
//   2. A frame that does not read (bad version, bad JSON, over 8 MiB) drops
//      its sender from every round it has running with us, with a WARN
//      "replication peer dropped from round" and a policy-block event.
//   3. The message goes to the coordinator of (sender, kind); a pair that is
//      not registered is not served ("no round in progress — ...", DEBUG).
//      This is the authorisation: only registered peers are answered, and
//      every answer is sent to the registered key id through the transport,
//      never to an address the frame names.
//   4. While a round of ours with the pair runs, the message goes into its
//      inbound queue (full: the peer is flooding, and is dropped from the
//      round). Otherwise a responder worker answers it, with a bounded
//      backlog (64 frames, 8 of one peer): a frame that finds either full is
//      dropped and logged, so one peer cannot crowd out the others.
// The edge's inbound pump never waits on replication work, and a
// misbehaving peer ends only its own rounds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "edge/core/event_bus.hpp"
#include "edge/core/transport.hpp"
#include "edge/replication/bridge.hpp"
#include "edge/replication/coordinator.hpp"
#include "edge/replication/scheduler.hpp"

namespace orvim::edge::replication {

struct ReplicationPair {
  std::string peer_key_id;
  EnvelopeKind kind = EnvelopeKind::Key;
  friend auto operator<=>(const ReplicationPair&, const ReplicationPair&) = default;
};

enum class ReplicationErrorKind : std::uint8_t { Stopped, CadenceZero, CadenceTooLarge };

// The longest round cadence: a year. The scheduler counts ticks on the steady
// clock in nanoseconds, where a cadence of many centuries overflows (and one
// that wraps to zero divides by zero); no deployment waits a year between
// rounds.
inline constexpr std::uint64_t kMaxCadenceSeconds = 365ULL * 24 * 3600;

struct ReplicationError {
  ReplicationErrorKind kind = ReplicationErrorKind::Stopped;
  // "replication scheduler has stopped", "cadence_seconds must be at least 1",
  // "cadence_seconds must be at most 31536000".
  std::string display() const;
  // "stopped", "cadence_zero", "cadence_too_large".
  std::string_view code() const;
};

struct ReplicationOptions {
  std::uint64_t cadence_seconds = 30;
  // The host's runtime always waits 10 s for a reply; tests shorten it.
  std::chrono::milliseconds round_timeout{10000};
  // A cadence below one second, for tests; overrides cadence_seconds when set.
  std::chrono::milliseconds cadence_override{0};
  std::size_t responder_backlog = 64;
  std::size_t responder_backlog_per_peer = 8;
  // Open rounds with a compact summary (see coordinator.hpp). Off unless a
  // deployment whose edges all run this code turns it on: the exchange every
  // peer speaks carries the full summary.
  bool compact_summaries = false;
  // Ask only for what this side lacks and can take (see coordinator.hpp).
  bool economical_asks = false;
};

inline constexpr std::size_t kBridgeCacheCapacity = 4096;
inline constexpr std::uint32_t kBridgeSinceLimit = 4294967295u;

class ReplicationRuntime : public std::enable_shared_from_this<ReplicationRuntime> {
 public:
  // Starts replication with `pairs` (first rounds at once). A cadence of
  // zero is refused. `events` (optional) receives the peer-dropped events.
  static Result<std::shared_ptr<ReplicationRuntime>, ReplicationError> start(
      std::shared_ptr<persist::federation::FederationDirectory> directory, std::shared_ptr<EdgeTransport> transport,
      std::vector<ReplicationPair> pairs, ReplicationOptions options = {}, std::shared_ptr<EventBus> events = nullptr);
  ~ReplicationRuntime();
  ReplicationRuntime(const ReplicationRuntime&) = delete;
  ReplicationRuntime& operator=(const ReplicationRuntime&) = delete;

  std::shared_ptr<ReplicationCoordinator> build_coordinator(const std::string& peer_key_id, EnvelopeKind kind, Role role);

  Result<void, ReplicationError> register_initiator_peer(const std::string& peer_key_id, EnvelopeKind kind);
  void register_peer(const std::string& peer_key_id, EnvelopeKind kind);
  Result<void, ReplicationError> remove_peer(const std::string& peer_key_id, EnvelopeKind kind);
  Result<void, ReplicationError> set_peers(const std::vector<ReplicationPair>& desired);
  std::size_t registered_count() const;
  // Ends the scheduler and the responder worker and waits for them. A round
  // in progress runs to its end first (its sends finish, its wait for a
  // reply ends at the latest at the round timeout), so stop returns after
  // at most the longest running round; an answer being sent is abandoned.
  void stop();
  // For a holder that lets go without waiting for any result (the last
  // reference dropped, the process exiting): like stop, but rounds and sends
  // in progress are cut off, so it returns within a fraction of a second.
  // The destructor abandons.
  void abandon();

  // The receiving side (see the header comment).
  void handle_frame(const ListenerEvent& event);

  const std::shared_ptr<DirectoryReplicationBridge>& bridge() const { return bridge_; }
  std::shared_ptr<ReplicationCoordinator> coordinator(const std::string& peer_key_id, EnvelopeKind kind) const;

 private:
  ReplicationRuntime() = default;
  void shut_down(bool cut_off);
  void drop_from_rounds(const std::string& peer, const std::string& transport_id, const std::string& error);
  void responder_loop();
  void answer(ReplicationCoordinator& c, const ReplicationMessage& m);

  std::shared_ptr<EdgeTransport> transport_;
  std::unique_ptr<ReplicationScheduler> scheduler_;
  std::shared_ptr<DirectoryReplicationBridge> bridge_;
  std::shared_ptr<EventBus> events_;
  ReplicationOptions options_;

  mutable std::shared_mutex registry_mu_;
  std::map<ReplicationPair, std::shared_ptr<ReplicationCoordinator>> registry_;
  std::mutex initiators_mu_;
  std::set<ReplicationPair> initiators_;

  std::mutex work_mu_;
  std::condition_variable work_cv_;
  std::deque<std::pair<std::shared_ptr<ReplicationCoordinator>, ReplicationMessage>> work_;
  std::map<std::string, std::size_t> pending_by_peer_;
  bool work_closed_ = false;
  // Set first by stop: ends the answers' sends in progress.
  std::atomic<bool> cancel_{false};
  std::thread responder_;
  std::once_flag stop_once_;
};

}  // namespace orvim::edge::replication
