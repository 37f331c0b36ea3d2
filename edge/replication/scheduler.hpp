// The replication scheduler: one round task per (peer, kind) this edge
// initiates, each opening an anti-entropy round at a fixed cadence.
//
// Tasks are threads: the scheduler thread handles commands (add or remove a
// pair) and shutdown; each round thread waits for its tick or its stop
// signal. A ticker's first tick is immediate; ticks missed while a round ran
// long are skipped, never run in a burst. A round task looks at its stop
// signal only between rounds: a pair removed, or a scheduler shut down,
// while a round runs lets that round finish first, so an exchange that has
// begun is not left half done. Only abandoning the scheduler (its owner
// letting go without waiting, as at process exit) cuts running rounds off.
//
// One round: StartRound; then, while the coordinator answers Send, frame and
// send each message, waiting for each send to finish, and wait up to
// `round_timeout` for the peer's next message. Endings other than a completed exchange are logged at WARN:
//   "round refused; resetting session", "round timed out waiting for peer
//   reply", "inbound channel closed; cannot complete round", "coordinator
//   error during round" (with `error`).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "edge/core/bounded_send.hpp"
#include "edge/replication/coordinator.hpp"

namespace orvim::edge::replication {

inline constexpr std::string_view kSchedulerTarget = "orvim_edge::replication::scheduler";

// What can end an exchange.
struct CoordinatorError {
  enum class Kind : std::uint8_t { Transport, Protocol, UnexpectedMessage, NoRoundInProgress };
  Kind kind = Kind::Transport;
  std::string detail;  // the wrapped error's text for Transport and Protocol

  // "transport: {}", "replication protocol decode: {}", "unexpected message
  // in current session state", "no round in progress — late or mis-routed
  // inbound message".
  std::string display() const;
};

enum class RoundEnding : std::uint8_t { Applied, Refused, TimedOut, Closed, Error };

// Runs one round of `c` now. `error` receives the error of an Error ending.
// A set `cancel` (abandoning) ends the round as Closed, without a log line,
// within about 100 ms: its send in progress or its wait is cut off.
RoundEnding run_round(ReplicationCoordinator& c, std::chrono::milliseconds round_timeout,
                      std::string* error = nullptr, const std::atomic<bool>* cancel = nullptr);

struct SchedulerCommand {
  enum class Kind : std::uint8_t { AddInitiator, RemoveInitiator };
  Kind kind = Kind::AddInitiator;
  std::shared_ptr<ReplicationCoordinator> coordinator;  // AddInitiator
  std::string peer_key_id;                              // RemoveInitiator
  EnvelopeKind envelope_kind = EnvelopeKind::Key;       // RemoveInitiator
};

inline constexpr std::size_t kSchedulerCommandCapacity = 32;

class ReplicationScheduler {
 public:
  ReplicationScheduler(std::vector<std::shared_ptr<ReplicationCoordinator>> initial, std::chrono::milliseconds cadence,
                       std::chrono::milliseconds round_timeout);
  ~ReplicationScheduler();
  ReplicationScheduler(const ReplicationScheduler&) = delete;
  ReplicationScheduler& operator=(const ReplicationScheduler&) = delete;

  // Starts the scheduler thread (once).
  void run();
  // Queues a command, waiting while 32 are queued; false once the
  // scheduler has ended (the command is dropped). A command queued while
  // the scheduler drains after a shutdown is accepted and dropped unstarted.
  bool send(SchedulerCommand command);
  // Sets the shutdown signal and waits until the scheduler and every round
  // task it ever started have ended, a round in progress running to its
  // end; queued commands are dropped.
  void shutdown();
  // The same, but rounds in progress are cut off, so it returns within a
  // fraction of a second. The destructor abandons.
  void abandon();

  // Number of round tasks running now (tests and diagnostics).
  std::size_t active_count() const;

 private:
  struct StopSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    void set() {
      std::lock_guard lock(mu);
      stop = true;
      cv.notify_all();
    }
  };
  using PairKey = std::pair<std::string, EnvelopeKind>;

  void loop();
  void stop_and_wait();
  void spawn_initiator(std::shared_ptr<ReplicationCoordinator> c);
  static void round_task(std::shared_ptr<ReplicationCoordinator> c, std::shared_ptr<StopSignal> stop,
                         std::chrono::milliseconds cadence, std::chrono::milliseconds round_timeout,
                         const std::atomic<bool>* abandoned);

  std::vector<std::shared_ptr<ReplicationCoordinator>> initial_;
  const std::chrono::milliseconds cadence_;
  const std::chrono::milliseconds round_timeout_;

  mutable std::mutex mu_;
  std::condition_variable cv_;       // commands queued or shutdown
  std::condition_variable room_cv_;  // room in the command queue
  std::deque<SchedulerCommand> commands_;
  bool shutdown_ = false;
  bool ended_ = false;
  // Set by `abandon`: every round in progress watches it. Lives as long as
  // the scheduler, which outlives its round tasks.
  std::atomic<bool> abandoned_{false};
  std::map<PairKey, std::shared_ptr<StopSignal>> active_;
  std::vector<std::thread> tasks_;
  std::thread thread_;
};

}  // namespace orvim::edge::replication
