// The replication runtime: start, peer changes, stop and the receiving side.
#include "edge/replication/runtime.hpp"

#include <pthread.h>

#include <algorithm>

#include "base/log.hpp"

namespace orvim::edge::replication {

// Runs replication for a set of (peer, kind) pairs: it opens rounds through a scheduler and
// answers the rounds that peers open. The registry maps each pair to its coordinator, and both
// sides meet there. An incoming frame is decoded, matched to a coordinator, then put either into
// that coordinator's running round or into a bounded queue that one responder thread drains. The
// registry, the initiator set and the work queue each have their own mutex, and no method here
// holds two of them at once. Shutdown happens once, and closes the queue before it joins the
// thread.
std::string ReplicationError::display() const {
  switch (kind) {
    case ReplicationErrorKind::Stopped: return "replication scheduler has stopped";
    case ReplicationErrorKind::CadenceZero: return "cadence_seconds must be at least 1";
    case ReplicationErrorKind::CadenceTooLarge:
      return "cadence_seconds must be at most " + std::to_string(kMaxCadenceSeconds);
  }
  // Reached only if `kind` holds a value outside the enumerators. With no default case, a compiler
  // can warn when a new enumerator is left out of the switch.
  return {};
}

std::string_view ReplicationError::code() const {
  switch (kind) {
    case ReplicationErrorKind::Stopped: return "stopped";
    case ReplicationErrorKind::CadenceZero: return "cadence_zero";
    case ReplicationErrorKind::CadenceTooLarge: return "cadence_too_large";
  }
  return {};
}

Result<std::shared_ptr<ReplicationRuntime>, ReplicationError> ReplicationRuntime::start(
    std::shared_ptr<persist::federation::FederationDirectory> directory, std::shared_ptr<EdgeTransport> transport,
    std::vector<ReplicationPair> pairs, ReplicationOptions options, std::shared_ptr<EventBus> events) {
  // A ticker cannot run with a zero period, and a substituted minimum would
  // hide a host's mistake.
  if (options.cadence_override.count() <= 0 && options.cadence_seconds == 0)
    return unexpected(ReplicationError{ReplicationErrorKind::CadenceZero});
  // The bound is inclusive: 31536000 seconds passes and 31536001 is refused. For an override it is
  // 31536000000 ms, which does not fit in 32 bits, hence the 64-bit product. `cadence_seconds` is
  // checked only when no positive override replaces it.
  if (options.cadence_override.count() > static_cast<std::int64_t>(kMaxCadenceSeconds) * 1000 ||
      (options.cadence_override.count() <= 0 && options.cadence_seconds > kMaxCadenceSeconds))
    return unexpected(ReplicationError{ReplicationErrorKind::CadenceTooLarge});
  // The constructor is private, so `std::make_shared` could not call it.
  std::shared_ptr<ReplicationRuntime> rt(new ReplicationRuntime());
  rt->transport_ = std::move(transport);
  rt->events_ = std::move(events);
  rt->options_ = options;
  // The subjects are the peers' key ids as given (repeats kept), fixed now;
  // the node's own key id is one only when it is among the peers.
  std::vector<std::string> subjects;
  for (const auto& p : pairs) subjects.push_back(p.peer_key_id);
  rt->bridge_ = std::make_shared<DirectoryReplicationBridge>(
      std::move(directory), [subjects] { return subjects; }, kBridgeCacheCapacity, kBridgeSinceLimit);
  // An override of 250 gives a 250 ms cadence whatever `cadence_seconds` says; without one, 30
  // seconds becomes 30000 ms.
  const auto cadence = options.cadence_override.count() > 0
                           ? options.cadence_override
                           : std::chrono::milliseconds(std::chrono::seconds(options.cadence_seconds));
  std::vector<std::shared_ptr<ReplicationCoordinator>> initial;
  // No lock is needed in this loop: neither thread has been started and no caller holds the
  // runtime yet. Both must stay below it.
  for (const auto& p : pairs) {
    auto c = rt->build_coordinator(p.peer_key_id, p.kind, Role::Initiator);
    initial.push_back(c);
    rt->initiators_.insert(p);
    rt->registry_[p] = c;
  }
  rt->scheduler_ = std::make_unique<ReplicationScheduler>(std::move(initial), cadence, options.round_timeout);
  // The thread takes a raw pointer on purpose. A shared one would keep the runtime alive from its
  // own thread, so the destructor that ends the thread would never run. The raw pointer stays
  // valid because `shut_down` joins before any member is destroyed.
  rt->responder_ = std::thread([raw = rt.get()] { raw->responder_loop(); });
  ::pthread_setname_np(rt->responder_.native_handle(), "orvim-repl-resp");
  rt->scheduler_->run();
  return rt;
}

// Destroying a joinable `std::thread` terminates the process, so the join must happen here if
// nobody stopped the runtime before. After an earlier `stop` this does nothing.
ReplicationRuntime::~ReplicationRuntime() { abandon(); }

// Each coordinator gets its own reader and writer over the one shared bridge. Nothing is
// registered here; the caller stores the result. `transport_`, `bridge_` and `options_` must be
// set first, as `start` does.
std::shared_ptr<ReplicationCoordinator> ReplicationRuntime::build_coordinator(const std::string& peer_key_id,
                                                                              EnvelopeKind kind, Role role) {
  return std::make_shared<ReplicationCoordinator>(peer_key_id, kind, role, transport_,
                                                  std::make_shared<DirectoryReader>(bridge_),
                                                  std::make_shared<DirectoryWriter>(bridge_), options_.compact_summaries,
                                                  options_.economical_asks);
}

// Inserting into `initiators_` is the gate: of two callers with the same pair only one goes on,
// and the other gets success without a second coordinator.
Result<void, ReplicationError> ReplicationRuntime::register_initiator_peer(const std::string& peer_key_id,
                                                                           EnvelopeKind kind) {
  const ReplicationPair pair{peer_key_id, kind};
  {
    std::lock_guard lock(initiators_mu_);
    if (!initiators_.insert(pair).second) return {};
  }
  auto c = build_coordinator(peer_key_id, kind, Role::Initiator);
  {
    // The registry entry comes before the scheduler command, so a reply to the pair's first round
    // already finds its coordinator.
    std::unique_lock lock(registry_mu_);
    registry_[pair] = c;
  }
  SchedulerCommand cmd;
  cmd.kind = SchedulerCommand::Kind::AddInitiator;
  cmd.coordinator = std::move(c);
  if (!scheduler_->send(std::move(cmd))) return unexpected(ReplicationError{ReplicationErrorKind::Stopped});
  return {};
}

// The scheduler is not told and `initiators_` is unchanged: the entry is there to serve frames
// that arrive. An existing entry for the pair is replaced.
void ReplicationRuntime::register_peer(const std::string& peer_key_id, EnvelopeKind kind) {
  auto c = build_coordinator(peer_key_id, kind, Role::Responder);
  std::unique_lock lock(registry_mu_);
  registry_[ReplicationPair{peer_key_id, kind}] = std::move(c);
}

Result<void, ReplicationError> ReplicationRuntime::remove_peer(const std::string& peer_key_id, EnvelopeKind kind) {
  const ReplicationPair pair{peer_key_id, kind};
  bool was_initiator = false;
  {
    std::lock_guard lock(initiators_mu_);
    // The erase tells whether the scheduler has to be told as well. A pair that was only a
    // responder, or was never registered, skips the command and still returns success.
    was_initiator = initiators_.erase(pair) > 0;
  }
  if (was_initiator) {
    SchedulerCommand cmd;
    cmd.kind = SchedulerCommand::Kind::RemoveInitiator;
    cmd.peer_key_id = peer_key_id;
    cmd.envelope_kind = kind;
    if (!scheduler_->send(std::move(cmd))) return unexpected(ReplicationError{ReplicationErrorKind::Stopped});
  }
  std::unique_lock lock(registry_mu_);
  registry_.erase(pair);
  return {};
}

// Compares against the initiated pairs only, so pairs added through `register_peer` alone are left
// as they are. With A and B initiated, a desired list of B, C, C adds C once and removes A. The
// first failure returns at once and earlier changes stay in place.
Result<void, ReplicationError> ReplicationRuntime::set_peers(const std::vector<ReplicationPair>& desired) {
  const std::set<ReplicationPair> want(desired.begin(), desired.end());
  std::set<ReplicationPair> snapshot;
  {
    std::lock_guard lock(initiators_mu_);
    // A copy, because the calls below lock `initiators_mu_` themselves and a `std::mutex` locked
    // twice by one thread deadlocks.
    snapshot = initiators_;
  }
  // Additions in the order given (repeats once), then removals.
  std::set<ReplicationPair> added;
  for (const auto& p : desired)
    if (!snapshot.contains(p) && added.insert(p).second)
      if (auto r = register_initiator_peer(p.peer_key_id, p.kind); !r) return r;
  for (const auto& p : snapshot)
    if (!want.contains(p))
      if (auto r = remove_peer(p.peer_key_id, p.kind); !r) return r;
  return {};
}

// Counts pairs in both roles, so a peer registered for two kinds counts twice. It is 0 once
// shutdown has finished.
std::size_t ReplicationRuntime::registered_count() const {
  std::shared_lock lock(registry_mu_);
  return registry_.size();
}

std::shared_ptr<ReplicationCoordinator> ReplicationRuntime::coordinator(const std::string& peer_key_id,
                                                                        EnvelopeKind kind) const {
  std::shared_lock lock(registry_mu_);
  auto it = registry_.find(ReplicationPair{peer_key_id, kind});
  // The shared pointer keeps the coordinator usable even if the pair is removed right after the
  // lock is released.
  return it == registry_.end() ? nullptr : it->second;
}

void ReplicationRuntime::stop() { shut_down(false); }

void ReplicationRuntime::abandon() { shut_down(true); }

void ReplicationRuntime::shut_down(bool cut_off) {
  // The first caller's mode decides. A second caller, in either mode, waits until the first has
  // finished and then does nothing.
  std::call_once(stop_once_, [&] {
    // Answers being sent are abandoned either way: nothing waits for them.
    cancel_.store(true, std::memory_order_release);
    {
      std::lock_guard lock(work_mu_);
      // Set under `work_mu_`, so the worker cannot test its wait condition, miss the notify and
      // then sleep for good.
      work_closed_ = true;
      work_.clear();
      work_cv_.notify_all();
    }
    if (cut_off) {
      // A round waiting for a reply ends at once as cut off.
      std::shared_lock lock(registry_mu_);
      for (auto& [pair, c] : registry_) c->inbound().close();
    }
    // Null when `start` threw before creating the scheduler and the destructor is cleaning up.
    if (scheduler_) {
      if (cut_off) {
        scheduler_->abandon();
      } else {
        scheduler_->shutdown();
      }
    }
    if (responder_.joinable()) responder_.join();
    std::unique_lock lock(registry_mu_);
    // From here on a late frame finds no coordinator and is not served.
    registry_.clear();
  });
}

void ReplicationRuntime::drop_from_rounds(const std::string& peer, const std::string& transport_id,
                                          const std::string& error) {
  log::emit(log::Level::Warn, kSchedulerTarget, "replication peer dropped from round",
            {log::field("peer", peer), log::field("transport_id", transport_id), log::field("error", error)});
  std::vector<std::shared_ptr<ReplicationCoordinator>> rounds;
  {
    std::shared_lock lock(registry_mu_);
    // Every kind is scanned, since a frame that failed to decode names no usable kind.
    for (const auto& [pair, c] : registry_)
      if (pair.peer_key_id == peer && c->round_active()) rounds.push_back(c);
  }
  // Queued after the registry lock is released. One caller comes here because `try_put` just found
  // the queue full, so the error needs a way in that does not depend on free space.
  for (auto& c : rounds) c->inbound().force_put(InboundItem{std::nullopt, error});
  if (events_) {
    NetworkEvent e;
    e.at = utc_now();
    e.kind = NetworkEventKind::PolicyBlock;
    e.severity = EventSeverity::Warning;
    e.message = "replication peer dropped from round: " + error;
    e.peer_key_id = peer;
    e.transport_id = transport_id;
    events_->publish_link(e);
  }
}

void ReplicationRuntime::handle_frame(const ListenerEvent& event) {
  if (!event.sender_key_id || event.sender_key_id->empty()) {
    log::emit(log::Level::Warn, kSchedulerTarget, "replication frame without sender dropped",
              {log::field("transport_id", event.transport_id)});
    return;
  }
  const std::string& peer = *event.sender_key_id;
  auto decoded = decode_replication_frame(event.bytes);
  if (!decoded) {
    drop_from_rounds(peer, event.transport_id, CoordinatorError{CoordinatorError::Kind::Protocol, decoded.error().display()}.display());
    return;
  }
  auto c = coordinator(peer, decoded->kind);
  if (!c) {
    log::emit(log::Level::Debug, kSchedulerTarget, "replication frame not served",
              {log::field("peer", peer), log::field("kind", variant_name(decoded->kind)),
               log::field("error", CoordinatorError{CoordinatorError::Kind::NoRoundInProgress, {}}.display())});
    return;
  }
  if (c->role() == Role::Initiator && c->round_active()) {
    if (!c->inbound().try_put(InboundItem{std::move(*decoded), {}})) {
      drop_from_rounds(peer, event.transport_id, "inbound queue full: peer sent more than a round takes");
    }
    return;
  }
  // Held to the end of the function, so the limits checked below still hold when the frame is
  // queued.
  std::lock_guard lock(work_mu_);
  if (work_closed_) return;
  const auto found = pending_by_peer_.find(peer);
  const std::size_t pending = found == pending_by_peer_.end() ? 0 : found->second;
  // Only waiting frames count, not the one being answered. With the defaults, a peer with 8
  // waiting has its next frame dropped even if the queue holds just those 8.
  if (work_.size() >= options_.responder_backlog || pending >= options_.responder_backlog_per_peer) {
    log::emit(log::Level::Warn, kSchedulerTarget, "replication responder backlog full; frame dropped",
              {log::field("peer", peer), log::field("kind", variant_name(decoded->kind))});
    return;
  }
  ++pending_by_peer_[peer];
  work_.emplace_back(std::move(c), std::move(*decoded));
  work_cv_.notify_one();
}

void ReplicationRuntime::answer(ReplicationCoordinator& c, const ReplicationMessage& m) {
  const StepOutcome outcome = c.answer(m);
  if (outcome.kind == StepOutcome::Kind::Refused) {
    log::emit(log::Level::Warn, kSchedulerTarget, "round refused; resetting session",
              {log::field("peer", c.peer_key_id()), log::field("kind", variant_name(c.kind()))});
    return;
  }
  for (const auto& reply : outcome.messages) {
    // An answer waits no longer for the peer than a round would: a peer that
    // stalls its transfers holds the one responder worker, and so every
    // other peer's answers, for at most this long.
    SendBounds bounds;
    // Taken afresh for each message: at 10 s, an answer of three messages may take up to 30 s in
    // all. The first failed send ends the rest.
    bounds.deadline = std::chrono::steady_clock::now() + options_.round_timeout;
    bounds.cancel = &cancel_;
    auto sent = send_within(*transport_, c.peer_key_id(),
                             encode_replication_frame(reply, frame_version(reply.kind)), bounds);
    // A send that fails once shutdown has begun is expected, so it is not logged.
    if (!sent && cancel_.load(std::memory_order_acquire)) return;
    if (!sent) {
      log::emit(log::Level::Warn, kSchedulerTarget, "coordinator error during round",
                {log::field("peer", c.peer_key_id()), log::field("kind", variant_name(c.kind())),
                 log::field("error", CoordinatorError{CoordinatorError::Kind::Transport, sent.error().display()}.display())});
      return;
    }
  }
}

void ReplicationRuntime::responder_loop() {
  while (true) {
    std::pair<std::shared_ptr<ReplicationCoordinator>, ReplicationMessage> item;
    {
      std::unique_lock lock(work_mu_);
      work_cv_.wait(lock, [&] { return work_closed_ || !work_.empty(); });
      if (work_closed_) return;
      item = std::move(work_.front());
      work_.pop_front();
      auto it = pending_by_peer_.find(item.first->peer_key_id());
      // Counts that reach zero are erased, so the map holds only peers with frames waiting.
      if (it != pending_by_peer_.end() && --it->second == 0) pending_by_peer_.erase(it);
    }
    // A round of ours may have started meanwhile; it takes the message.
    if (item.first->role() == Role::Initiator && item.first->round_active() &&
        item.first->inbound().try_put(InboundItem{item.second, {}}))
      continue;
    // Runs without `work_mu_`, so `handle_frame` can go on queueing during a slow send. The
    // message was copied into `try_put` above, so it is still whole here if the round did not take
    // it.
    answer(*item.first, item.second);
  }
}

}  // namespace orvim::edge::replication
