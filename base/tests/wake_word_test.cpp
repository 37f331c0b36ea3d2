// The wake word: a ring ends a sleep on the value read before it, a sleep
// on a stale value does not start, and a deadline ends a sleep nobody ends.
#include "base/wake_word.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <fstream>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace orvim {
namespace {

using namespace std::chrono_literals;

#if defined(__linux__)
// Whether the thread is blocked in the kernel (state S in its stat line).
bool blocked(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}
#endif

TEST(WakeWord, RingEndsASleepAndAStaleValueNeverSleeps) {
  WakeWord w;
  const std::uint32_t seen = w.value();
  std::atomic<bool> woke{false};
  auto sleeper = std::async(std::launch::async, [&] {
    w.wait(seen);  // no deadline: only the ring ends it
    woke = true;
  });
  // Rung until the sleeper is out: a ring before it sleeps leaves the word
  // changed, so its sleep returns at once either way.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (sleeper.wait_for(1ms) != std::future_status::ready && std::chrono::steady_clock::now() < until) w.ring();
  ASSERT_EQ(sleeper.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(woke);
  EXPECT_NE(w.value(), seen);

  const auto before = std::chrono::steady_clock::now();
  w.wait(seen);  // the word moved on: returns at once, no deadline needed
  w.wait(seen, std::chrono::steady_clock::now() + 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(WakeWord, DeadlineEndsASleepNobodyRings) {
  WakeWord w;
  const auto start = std::chrono::steady_clock::now();
  w.wait(w.value(), start + 30ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 30ms);
  EXPECT_LT(took, 5s);
  w.wait(w.value(), start);  // a deadline already past: no sleep
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

#if defined(__linux__)
TEST(WakeWord, AHeldWakeWaitsForItsScopeButTheWordMovesAtOnce) {
  WakeWord w;
  const std::uint32_t seen = w.value();
  std::atomic<pid_t> tid{0};
  std::atomic<bool> woke{false};
  auto sleeper = std::async(std::launch::async, [&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    while (w.value() == seen) w.wait(seen);  // only a ring ends it
    woke = true;
  });
  // The ring below must find the sleeper asleep: one not yet asleep would
  // see the word moved and never sleep. Once it has its id, the only place
  // it can block is the wait.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((tid == 0 || !blocked(tid)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(tid != 0 && blocked(tid)) << "the sleeper never went to sleep";
  {
    WakeWord::HoldWakes outer;
    {
      WakeWord::HoldWakes inner;
      w.ring();
      w.ring();
    }
    EXPECT_NE(w.value(), seen);  // a sleeper not yet asleep would not sleep
    // Still held by the outer scope: the sleeper stays asleep.
    EXPECT_EQ(sleeper.wait_for(50ms), std::future_status::timeout);
    EXPECT_FALSE(woke);
  }
  ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(woke);
  // Outside any scope a ring wakes at once again.
  const std::uint32_t now = w.value();
  auto second = std::async(std::launch::async, [&] { w.wait(now, std::chrono::steady_clock::now() + 30s); });
  const auto until2 = std::chrono::steady_clock::now() + 10s;
  while (second.wait_for(1ms) != std::future_status::ready && std::chrono::steady_clock::now() < until2) w.ring();
  EXPECT_EQ(second.wait_for(0s), std::future_status::ready);
}
#endif

}  // namespace
}  // namespace orvim
