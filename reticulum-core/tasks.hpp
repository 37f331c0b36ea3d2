// The third thing the protocol core may take from its host: a way to run
// independent pieces of one computation side by side. The core owns no
// threads; a host that has some spreads the pieces over them (the resource
// cipher and hash passes of a megabyte transfer), and without one they run
// in order on the caller, with the same result.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace orvim::reticulum {

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Runs every job exactly once and returns when all have finished. Jobs
  // are started in the order given, each on one thread from start to end,
  // and a job may wait for the progress of an earlier one (never a later
  // one): whatever runs them, the earliest unfinished job can always move.
  // They must not throw.
  virtual void run_all(std::span<const std::function<void()>> jobs) = 0;
  // Runs `job` once, soon, possibly on another thread, and returns without
  // waiting for it; the job tells whoever waits for it that it ran. It must
  // own (or share) everything it touches: the poster may be gone by then.
  virtual void post(std::function<void()> job) = 0;
};

// Progress one job publishes for later ones of its batch: a count that only
// grows (kProgressFailed: the publisher gave up; readers stop waiting).
inline constexpr std::size_t kProgressFailed = SIZE_MAX;
inline void publish(std::atomic<std::size_t>& progress, std::size_t value) {
  progress.store(value, std::memory_order_release);
  progress.notify_all();
}
// Waits until `progress` exceeds `seen`; the value it then has.
inline std::size_t wait_past(const std::atomic<std::size_t>& progress, std::size_t seen) {
  std::size_t v = progress.load(std::memory_order_acquire);
  while (v <= seen) {
    progress.wait(v, std::memory_order_acquire);
    v = progress.load(std::memory_order_acquire);
  }
  return v;
}

// `runner`'s run_all, or every job in order on the caller when there is none.
inline void run_jobs(TaskRunner* runner, std::span<const std::function<void()>> jobs) {
  if (runner != nullptr && jobs.size() > 1) {
    runner->run_all(jobs);
    return;
  }
  for (const auto& job : jobs) job();
}

}  // namespace orvim::reticulum
