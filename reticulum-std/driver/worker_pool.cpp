// Worker pool for the protocol core's side-by-side jobs; see worker_pool.hpp.
#include "reticulum-std/driver/worker_pool.hpp"

#include <pthread.h>
#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <system_error>

namespace orvim::reticulum::std_ {

struct WorkerPool::Batch {
  explicit Batch(std::span<const std::function<void()>> j) : jobs(j) {}
  explicit Batch(std::function<void()> job) : owned(std::move(job)), jobs(&owned, 1) {}
  std::function<void()> owned;  // a posted job: nobody waits for its batch
  std::span<const std::function<void()>> jobs;
  std::atomic<std::size_t> next{0};  // the next job nobody has claimed
  std::size_t finished = 0;          // under the pool's lock
};

WorkerPool::WorkerPool(std::size_t threads) : want_threads_(threads) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

std::size_t WorkerPool::usable_cores() {
  // The cores this thread may run on, not the machine's: a node pinned to
  // one core (taskset, a container's cpuset) gains nothing from workers,
  // whose every hand-off is then a context switch on that same core.
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
#endif
  return std::thread::hardware_concurrency();
}

std::size_t WorkerPool::default_threads() {
  // On one core a worker only adds hand-offs: the caller runs every job.
  // On more, three whatever their number: a large transfer's cipher and
  // hash passes make up to six jobs, several of which follow another's
  // progress and wait for it; with no more threads than cores such a wait
  // leaves its core idle (two cores with one worker moved a megabyte a
  // fifth slower than with three).
  return usable_cores() > 1 ? 3 : 0;
}

bool WorkerPool::start_locked() {
  if (started_) return !threads_.empty();
  started_ = true;
  // A thread that cannot be started leaves fewer workers; with none, the
  // callers run their batches alone, which is slower but the same.
  try {
    for (std::size_t i = 0; i < want_threads_; ++i) {
      threads_.emplace_back([this] { work(); });
      ::pthread_setname_np(threads_.back().native_handle(), "reticulum-work");
    }
  } catch (const std::system_error&) {
  }
  return !threads_.empty();
}

std::size_t WorkerPool::drain(Batch& b) {
  std::size_t ran = 0;
  for (std::size_t i = b.next.fetch_add(1); i < b.jobs.size(); i = b.next.fetch_add(1)) {
    b.jobs[i]();
    ++ran;
  }
  return ran;
}

void WorkerPool::run_all(std::span<const std::function<void()>> jobs) {
  if (jobs.size() < 2 || want_threads_ == 0) {
    for (const auto& job : jobs) job();
    return;
  }
  auto b = std::make_shared<Batch>(jobs);
  {
    std::lock_guard l(mu_);
    start_locked();
    queue_.push_back(b);
  }
  // The caller takes a job itself: one worker for each of the others.
  for (std::size_t i = 1; i < jobs.size() && i <= want_threads_; ++i) wake_.notify_one();
  const std::size_t ran = drain(*b);
  std::unique_lock l(mu_);
  // Every job is claimed now: the batch leaves the queue (a worker may have
  // taken it out already), and the caller waits for the ones still running.
  if (auto it = std::find(queue_.begin(), queue_.end(), b); it != queue_.end()) queue_.erase(it);
  b->finished += ran;
  done_.wait(l, [&] { return b->finished == jobs.size(); });
}

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard l(mu_);
    if (want_threads_ > 0 && start_locked()) {
      queue_.push_back(std::make_shared<Batch>(std::move(job)));
      job = nullptr;
    }
  }
  if (job) {
    job();
    return;
  }
  wake_.notify_one();
}

void WorkerPool::work() {
  std::unique_lock l(mu_);
  while (true) {
    wake_.wait(l, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    std::shared_ptr<Batch> b = queue_.front();
    l.unlock();
    const std::size_t ran = drain(*b);
    l.lock();
    // Nothing left to claim in it: no worker needs to look at it again.
    if (!queue_.empty() && queue_.front() == b) queue_.pop_front();
    if (ran > 0) {
      b->finished += ran;
      done_.notify_all();
    }
  }
}

}  // namespace orvim::reticulum::std_
