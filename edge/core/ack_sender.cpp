// The acknowledgement thread: a bounded FIFO of jobs run one at a time.
#include "edge/core/ack_sender.hpp"

namespace orvim::edge {

bool AckSender::submit(Job job) {
  std::lock_guard lock(mu_);
  // The running job has already left the deque, so capacity 1 still allows one job running and one
  // waiting.
  if (stopped_ || jobs_.size() >= capacity_) {
    ++dropped_;
    return false;
  }
  jobs_.push_back(std::move(job));
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  cv_.notify_one();
  return true;
}

void AckSender::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
    if (stopped_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Jobs run without the mutex, so submit() never waits for a slow one.
    lock.unlock();
    job();
    lock.lock();
  }
}

void AckSender::stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped_ += jobs_.size();
    jobs_.clear();
    // Moved out under the lock but joined after it: run() must retake the mutex once its job ends.
    // A second stop() finds nothing to join.
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

std::uint64_t AckSender::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::size_t AckSender::queued() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

}  // namespace orvim::edge
