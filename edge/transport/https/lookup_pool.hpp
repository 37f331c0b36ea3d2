// A small fixed pool of threads for the blocking directory lookups that the
// HTTPS server makes on behalf of peers (bearer `kid`, client-certificate
// name). The queue is bounded: when peers ask faster than the directory
// answers, new lookups are refused at once instead of piling up, and every
// caller waits with a deadline of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace orvim::edge::transport::https {

class LookupPool {
 public:
  LookupPool(std::size_t threads, std::size_t max_queued);
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  // Queues `job`; false when the queue is full or the pool is stopping.
  bool submit(std::function<void()> job);

  // Runs `f` on the pool and waits for its result for at most `timeout`;
  // none when it was refused or did not finish in time (it may still run
  // later; its result is then dropped).
  template <class F>
  auto run_for(F f, std::chrono::milliseconds timeout) -> std::optional<decltype(f())> {
    using R = decltype(f());
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<R> value;
    };
    auto slot = std::make_shared<Slot>();
    if (!submit([slot, f = std::move(f)]() mutable {
          R r = f();
          std::lock_guard lock(slot->mu);
          slot->value.emplace(std::move(r));
          slot->cv.notify_all();
        })) {
      return std::nullopt;
    }
    std::unique_lock lock(slot->mu);
    if (!slot->cv.wait_for(lock, timeout, [&] { return slot->value.has_value(); })) return std::nullopt;
    return std::move(slot->value);
  }

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::size_t max_queued_;
  std::vector<std::thread> threads_;
};

}  // namespace orvim::edge::transport::https
