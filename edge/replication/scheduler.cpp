// The replication scheduler and one anti-entropy round.
#include "edge/replication/scheduler.hpp"

#include <pthread.h>

#include <set>

#include "base/log.hpp"

namespace orvim::edge::replication {

std::string CoordinatorError::display() const {
  switch (kind) {
    case Kind::Transport: return "transport: " + detail;
    case Kind::Protocol: return "replication protocol decode: " + detail;
    case Kind::UnexpectedMessage: return "unexpected message in current session state";
    case Kind::NoRoundInProgress: return "no round in progress \u2014 late or mis-routed inbound message";
  }
  return {};
}

RoundEnding run_round(ReplicationCoordinator& c, std::chrono::milliseconds round_timeout, std::string* error,
                      const std::atomic<bool>* cancel) {
  auto cancelled = [&] { return cancel && cancel->load(std::memory_order_acquire); };
  const std::string kind_name(variant_name(c.kind()));
  // Everything the round logs belongs to this span.
  const log::Span span(log::Level::Info, kSchedulerTarget, "anti_entropy_round", [&] {
    return std::vector<log::Field>{log::field("peer", c.peer_key_id()), log::field("kind", kind_name)};
  });
  c.set_round_active(true);
  // Whatever a late peer left in the queue belongs to an earlier exchange;
  // the records it carried reach us again in this one.
  c.inbound().clear();
  // The round's events name no peer or kind of their own: the span does.
  auto warn = [&](std::string_view msg) { log::emit(log::Level::Warn, kSchedulerTarget, msg); };
  RoundEnding ending = RoundEnding::Applied;
  StepOutcome outcome = c.step(CoordinatorInput::start());
  while (outcome.kind == StepOutcome::Kind::Send) {
    bool failed = false;
    for (const auto& m : outcome.messages) {
      const Bytes frame = encode_replication_frame(m, frame_version(m.kind));
      // The send takes as long as the transport takes: `round_timeout`
      // bounds the waits for the peer's replies, not the sends.
      SendBounds bounds;
      bounds.cancel = cancel;
      auto sent = cancel ? send_within(c.transport(), c.peer_key_id(), frame, bounds)
                         : c.transport().send(c.peer_key_id(), frame);
      if (!sent && cancelled()) {
        ending = RoundEnding::Closed;
        failed = true;
        break;
      }
      if (!sent) {
        CoordinatorError e{CoordinatorError::Kind::Transport, sent.error().display()};
        if (error) *error = e.display();
        log::emit(log::Level::Warn, kSchedulerTarget, "coordinator error during round",
                  {log::field("error", e.display())});
        ending = RoundEnding::Error;
        failed = true;
        break;
      }
    }
    if (failed) break;
    InboundItem item;
    const auto wait = c.inbound().take_until(std::chrono::steady_clock::now() + round_timeout, item, cancel);
    if (wait == InboundQueue::Wait::Closed && cancelled()) {
      ending = RoundEnding::Closed;
      break;
    }
    if (wait == InboundQueue::Wait::TimedOut) {
      warn("round timed out waiting for peer reply");
      ending = RoundEnding::TimedOut;
      break;
    }
    if (wait == InboundQueue::Wait::Closed) {
      warn("inbound channel closed; cannot complete round");
      ending = RoundEnding::Closed;
      break;
    }
    if (!item.message) {
      // The receiving side dropped the peer from this round.
      if (error) *error = item.abort_error;
      log::emit(log::Level::Warn, kSchedulerTarget, "coordinator error during round",
                {log::field("error", item.abort_error)});
      ending = RoundEnding::Error;
      break;
    }
    outcome = c.step(CoordinatorInput::of(std::move(*item.message)));
  }
  if (ending == RoundEnding::Applied && outcome.kind == StepOutcome::Kind::Refused) {
    warn("round refused; resetting session");
    ending = RoundEnding::Refused;
  }
  c.set_round_active(false);
  return ending;
}

ReplicationScheduler::ReplicationScheduler(std::vector<std::shared_ptr<ReplicationCoordinator>> initial,
                                           std::chrono::milliseconds cadence, std::chrono::milliseconds round_timeout)
    : initial_(std::move(initial)), cadence_(cadence), round_timeout_(round_timeout) {}

ReplicationScheduler::~ReplicationScheduler() { abandon(); }

void ReplicationScheduler::run() {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || ended_) return;
  thread_ = std::thread([this] { loop(); });
  ::pthread_setname_np(thread_.native_handle(), "orvim-repl-tick");
}

bool ReplicationScheduler::send(SchedulerCommand command) {
  std::unique_lock lock(mu_);
  // While the scheduler drains (rounds finishing after a shutdown) the queue
  // still takes commands; they are dropped unstarted when it ends.
  room_cv_.wait(lock, [&] { return ended_ || commands_.size() < kSchedulerCommandCapacity; });
  if (ended_) return false;
  commands_.push_back(std::move(command));
  cv_.notify_all();
  return true;
}

std::size_t ReplicationScheduler::active_count() const {
  std::lock_guard lock(mu_);
  return active_.size();
}

void ReplicationScheduler::spawn_initiator(std::shared_ptr<ReplicationCoordinator> c) {
  // Caller holds mu_.
  auto stop = std::make_shared<StopSignal>();
  PairKey key{c->peer_key_id(), c->kind()};
  if (auto it = active_.find(key); it != active_.end()) {
    // The replaced task loses its sender: it stops.
    it->second->set();
    it->second = stop;
  } else {
    active_.emplace(std::move(key), stop);
  }
  tasks_.emplace_back(round_task, std::move(c), std::move(stop), cadence_, round_timeout_, &abandoned_);
  ::pthread_setname_np(tasks_.back().native_handle(), "orvim-repl-pair");
}

void ReplicationScheduler::loop() {
  {
    std::lock_guard lock(mu_);
    // A pair named more than once keeps only its last coordinator. Spawning
    // the earlier ones and stopping them at once is not enough: a task that
    // starts before its stop is set opens a round, and two tasks then drive
    // one pair side by side.
    std::set<PairKey> named_later;
    std::vector<bool> last(initial_.size(), false);
    for (std::size_t i = initial_.size(); i-- > 0;)
      last[i] = named_later.emplace(initial_[i]->peer_key_id(), initial_[i]->kind()).second;
    for (std::size_t i = 0; i < initial_.size(); ++i)
      if (last[i]) spawn_initiator(std::move(initial_[i]));
    initial_.clear();
  }
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return shutdown_ || !commands_.empty(); });
    if (shutdown_) break;
    SchedulerCommand cmd = std::move(commands_.front());
    commands_.pop_front();
    room_cv_.notify_all();
    if (cmd.kind == SchedulerCommand::Kind::AddInitiator) {
      PairKey key{cmd.coordinator->peer_key_id(), cmd.coordinator->kind()};
      if (active_.contains(key)) {
        log::emit(log::Level::Debug, kSchedulerTarget, "scheduler: AddInitiator ignored (already active)",
                  {log::field("peer", key.first), log::field("kind", variant_name(key.second))});
      } else {
        spawn_initiator(std::move(cmd.coordinator));
      }
    } else {
      auto it = active_.find(PairKey{cmd.peer_key_id, cmd.envelope_kind});
      if (it != active_.end()) {
        it->second->set();
        active_.erase(it);
      }
    }
  }
  for (auto& [key, stop] : active_) stop->set();
  active_.clear();
  std::vector<std::thread> tasks = std::move(tasks_);
  tasks_.clear();
  lock.unlock();
  for (auto& t : tasks)
    if (t.joinable()) t.join();
  lock.lock();
  ended_ = true;
  commands_.clear();
  room_cv_.notify_all();
}

void ReplicationScheduler::shutdown() { stop_and_wait(); }

void ReplicationScheduler::abandon() {
  abandoned_.store(true, std::memory_order_release);
  stop_and_wait();
}

void ReplicationScheduler::stop_and_wait() {
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    cv_.notify_all();
    room_cv_.notify_all();
  }
  if (thread_.joinable()) {
    thread_.join();
  } else {
    // Never run: nothing was spawned.
    std::lock_guard lock(mu_);
    ended_ = true;
    commands_.clear();
  }
}

void ReplicationScheduler::round_task(std::shared_ptr<ReplicationCoordinator> c, std::shared_ptr<StopSignal> stop,
                                      std::chrono::milliseconds cadence, std::chrono::milliseconds round_timeout,
                                      const std::atomic<bool>* abandoned) {
  using Clock = std::chrono::steady_clock;
  const auto origin = Clock::now();
  auto next_tick = origin;
  while (true) {
    {
      std::unique_lock lock(stop->mu);
      if (stop->cv.wait_until(lock, next_tick, [&] { return stop->stop; })) return;
    }
    if (c->settled_by_peer_within(cadence)) {
      log::emit(log::Level::Debug, kSchedulerTarget, "anti_entropy_round skipped: the peer's round found both sides equal",
                {log::field("peer", c->peer_key_id()), log::field("kind", variant_name(c->kind()))});
    } else {
      run_round(*c, round_timeout, nullptr, abandoned);
    }
    // The next multiple of the period after now: missed ticks are skipped.
    const auto now = Clock::now();
    const auto periods = (now - origin) / cadence + 1;
    next_tick = origin + periods * cadence;
  }
}

}  // namespace orvim::edge::replication
