#include "wake_word.hpp"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#endif

namespace orvim {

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
  cv_.notify_all();
}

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
