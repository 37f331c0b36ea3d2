// The bounded lookup pool.
#include "edge/transport/https/lookup_pool.hpp"

namespace orvim::edge::transport::https {

// Runs jobs on a fixed set of threads fed by one bounded queue: submit adds or refuses without
// blocking for room, and workers take jobs in order. Zero threads becomes one.
LookupPool::LookupPool(std::size_t threads, std::size_t max_queued) : max_queued_(max_queued) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

LookupPool::~LookupPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Waiting jobs are dropped unrun; a running one finishes before the join returns.
    queue_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool LookupPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    // Running jobs do not count towards the limit.
    if (stopping_ || queue_.size() >= max_queued_) return false;
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void LookupPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Called without mu_, so other workers and submit go on meanwhile.
    job();
  }
}

}  // namespace orvim::edge::transport::https
