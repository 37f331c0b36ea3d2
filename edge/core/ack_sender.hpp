// The edge's delivery acknowledgements leave on a thread of their own.
//
// Sending one can wait on the very transport whose listen loop feeds the
// inbound pump (a mesh link is only up once that loop has seen the link
// event); sent from the pump, a full inbound channel would hold the listen
// loop in `put` while the pump waited on it. Here the pump only queues a
// job: the queue is bounded, a job that finds it full is dropped and
// counted (the pump never waits), and one thread runs the jobs in the order
// they came.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orvim::edge {

class AckSender {
 public:
  using Job = std::function<void()>;

  explicit AckSender(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  ~AckSender() { stop(); }
  AckSender(const AckSender&) = delete;
  AckSender& operator=(const AckSender&) = delete;

  // Queues `job`; false (the job dropped and counted) when the queue is full
  // or stopped. The thread starts with the first job.
  bool submit(Job job);
  // Refuses further jobs, drops the queued ones (counted), lets the running
  // one finish and joins the thread. Idempotent.
  void stop();
  // Jobs dropped: queue full, or still queued or submitted at stop.
  std::uint64_t dropped() const;
  std::size_t queued() const;

 private:
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::size_t capacity_;
  std::uint64_t dropped_ = 0;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace orvim::edge
