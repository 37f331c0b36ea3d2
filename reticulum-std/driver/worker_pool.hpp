// A few worker threads that run the independent jobs of one computation
// side by side (the cipher and hash passes of a large resource), for the
// protocol core's TaskRunner. The caller works on its own batch too, so a
// batch always finishes even when every worker is busy with another, and
// several callers may share the pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "reticulum-core/tasks.hpp"

namespace orvim::reticulum::std_ {

class WorkerPool final : public TaskRunner {
 public:
  // `threads` workers besides the callers; they start with the first batch
  // that has more than one job. Zero runs everything on the caller.
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void run_all(std::span<const std::function<void()>> jobs) override;
  // Queued for the first free worker (run on the caller when the pool has
  // none). Jobs still queued when the pool is destroyed are dropped unrun.
  void post(std::function<void()> job) override;

  // The worker count for a node on the cores the calling thread may use:
  // none on a single core, three on more.
  static std::size_t default_threads();
  // The cores the calling thread may run on (its affinity mask).
  static std::size_t usable_cores();

 private:
  struct Batch;
  // Starts the workers on first use; false when the pool has none.
  bool start_locked();
  void work();
  // Runs the jobs of `b` nobody has claimed yet; how many it ran.
  static std::size_t drain(Batch& b);

  std::mutex mu_;
  std::condition_variable wake_;  // workers: a batch is queued, or stop
  std::condition_variable done_;  // callers: some batch finished a job
  std::deque<std::shared_ptr<Batch>> queue_;
  std::vector<std::thread> threads_;
  std::size_t want_threads_;
  bool started_ = false;
  bool stop_ = false;
};

}  // namespace orvim::reticulum::std_
