// The third thing the protocol core may take from its host: a way to run
// independent pieces of one computation side by side. The core owns no
// threads; a host that has some spreads the pieces over them (the resource
// cipher and hash passes of a megabyte transfer), and without one they run
// in order on the caller, with the same result.
#pragma once

#include <functional>
#include <span>

namespace orvim::reticulum {

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Runs every job exactly once and returns when all have finished. Jobs
  // never wait for one another, so any order and any degree of overlap is
  // correct; they must not throw.
  virtual void run_all(std::span<const std::function<void()>> jobs) = 0;
  // Runs `job` once, soon, possibly on another thread, and returns without
  // waiting for it; the job tells whoever waits for it that it ran. It must
  // own (or share) everything it touches: the poster may be gone by then.
  virtual void post(std::function<void()> job) = 0;
};

// `runner`'s run_all, or every job in order on the caller when there is none.
inline void run_jobs(TaskRunner* runner, std::span<const std::function<void()>> jobs) {
  if (runner != nullptr && jobs.size() > 1) {
    runner->run_all(jobs);
    return;
  }
  for (const auto& job : jobs) job();
}

}  // namespace orvim::reticulum
