// The wake word: a ring ends a sleep on the value read before it, a sleep
// on a stale value does not start, and a deadline ends a sleep nobody ends.
#include "base/wake_word.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace orvim {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace orvim
