#pragma once

// A word that threads sleep on until it changes, for waits guarded by a
// mutex of their own. It replaces a condition variable where the waker
// matters: glibc's condition variable takes its mutex back as contended
// after every wait, so the waiter's next unlock always makes a wake system
// call, even with nobody to wake. Here the waiter sleeps without the mutex
// and takes it back as usual.
//
// The pattern, with the state guarded by `mu`:
//   waiter: lock mu; while (!done()) { auto seen = w.value(); unlock mu;
//           w.wait(seen, deadline); lock mu; }
//   waker:  lock mu; change the state; unlock mu; w.ring();
// A ring after the waiter read `seen` ends its wait (or keeps it from
// starting), so no change is missed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#if !defined(__linux__)
#include <condition_variable>
#include <mutex>
#endif

namespace orvim {

class WakeWord {
 public:
  using Clock = std::chrono::steady_clock;

  WakeWord() = default;
  WakeWord(const WakeWord&) = delete;
  WakeWord& operator=(const WakeWord&) = delete;

  std::uint32_t value() const { return word_.load(std::memory_order_acquire); }
  // Moves the word on and wakes every sleeper; a system call only when one
  // sleeps.
  void ring();
  // Sleeps while the word reads `seen`, until `deadline` when one is given.
  // May return early: the caller checks its state again.
  void wait(std::uint32_t seen, std::optional<Clock::time_point> deadline = std::nullopt);

  // While one is open on a thread, that thread's rings move their words on
  // at once but leave the wake itself until the outermost one closes. A
  // thread that rings while it holds a lock the woken thread wants next
  // (the mesh node's, say) would otherwise be preempted by it on one core
  // with the lock in hand, and the woken thread would sleep again on the
  // lock. A sleeper that had not yet gone to sleep sees the new word and
  // never does; one already asleep wakes when the scope closes.
  // Inside one, a thread must not wait for a sleeper it has rung.
  class HoldWakes {
   public:
    HoldWakes();
    ~HoldWakes();
    HoldWakes(const HoldWakes&) = delete;
    HoldWakes& operator=(const HoldWakes&) = delete;
  };

 private:
  void wake_sleepers();

  std::atomic<std::uint32_t> word_{0};
  std::atomic<std::uint32_t> sleepers_{0};
#if !defined(__linux__)
  std::mutex mu_;
  std::condition_variable cv_;
#endif
};

}  // namespace orvim
