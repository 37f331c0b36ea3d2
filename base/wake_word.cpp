#include "wake_word.hpp"

#include <algorithm>
#include <vector>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#endif

namespace orvim {

namespace {
// The words rung on this thread inside its open HoldWakes, woken when the
// outermost closes (a ring inside one is rare beyond a word or two).
struct HeldWakes {
  int depth = 0;
  std::vector<WakeWord*> words;
};
thread_local HeldWakes held_wakes;

// True when the wake is left for the thread's open HoldWakes.
bool hold_wake(WakeWord* w) {
  if (held_wakes.depth == 0) return false;
  if (std::find(held_wakes.words.begin(), held_wakes.words.end(), w) == held_wakes.words.end()) {
    held_wakes.words.push_back(w);
  }
  return true;
}
}  // namespace

WakeWord::HoldWakes::HoldWakes() { ++held_wakes.depth; }

WakeWord::HoldWakes::~HoldWakes() {
  if (--held_wakes.depth != 0) return;
  // A wake rings nothing, so the list does not change while it is walked;
  // cleared, it keeps its room for the next scope.
  for (WakeWord* w : held_wakes.words) w->wake_sleepers();
  held_wakes.words.clear();
}

#if defined(__linux__)

namespace {
long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, timeout, nullptr, 0);
}
}  // namespace

void WakeWord::ring() {
  // Both read-modify-writes are full barriers: either this sees the sleeper
  // counted, or the sleeper's futex call sees the new word and returns.
  word_.fetch_add(1, std::memory_order_seq_cst);
  if (!hold_wake(this)) wake_sleepers();
}

void WakeWord::wake_sleepers() {
  if (sleepers_.load(std::memory_order_seq_cst) != 0) futex(word_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

void WakeWord::wait(std::uint32_t seen, std::optional<Clock::time_point> deadline) {
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  if (!deadline) {
    futex(word_, FUTEX_WAIT_PRIVATE, seen, nullptr);
  } else {
    // FUTEX_WAIT takes a relative timeout on the monotonic clock, the one
    // steady_clock reads on Linux.
    const auto left = *deadline - Clock::now();
    if (left > Clock::duration::zero()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      futex(word_, FUTEX_WAIT_PRIVATE, seen, &ts);
    }
  }
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

#else

void WakeWord::ring() {
  {
    std::lock_guard lock(mu_);
    word_.fetch_add(1, std::memory_order_seq_cst);
  }
  if (!hold_wake(this)) wake_sleepers();
}

void WakeWord::wake_sleepers() { cv_.notify_all(); }

void WakeWord::wait(std::uint32_t seen, std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  const auto changed = [&] { return word_.load(std::memory_order_acquire) != seen; };
  if (deadline) {
    cv_.wait_until(lock, *deadline, changed);
  } else {
    cv_.wait(lock, changed);
  }
}

#endif

}  // namespace orvim
