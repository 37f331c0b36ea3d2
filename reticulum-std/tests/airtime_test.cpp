// The airtime credit of radio-backed interfaces: what a burst may spend,
// how idle time refills it, and when a refused frame will fit.
#include <gtest/gtest.h>

#include <limits>

#include "reticulum-core/rnode/rnode.hpp"
#include "reticulum-std/interfaces/interface.hpp"

namespace orvim::reticulum::std_ {
namespace {

constexpr std::uint32_t kBw = 125000;
constexpr std::uint8_t kSf = 7, kCr = 5;

std::int64_t full_frame() { return static_cast<std::int64_t>(lora_airtime_ms(564, kBw, kSf, kCr)); }

TEST(AirtimeCredit, FreshCreditHasFloorAndCapFromTheFullFrame) {
  auto c = AirtimeCredit::for_radio(kBw, kSf, kCr);
  const auto a = full_frame();
  ASSERT_GT(a, 0);
  EXPECT_EQ(c.credit_ms, 0);
  EXPECT_EQ(c.last_refill_ms, 0u);
  EXPECT_EQ(c.floor_ms, -a);
  EXPECT_EQ(c.cap_ms, 2 * a);
  EXPECT_EQ(c.estimate_len, 564u);
}

// Each step charges a full frame at a time; `ok` is whether it fits and
// `credit` what the record holds afterwards (in units of A).
TEST(AirtimeCredit, ChargesFollowTheCreditRule) {
  const auto a = full_frame();
  struct Step {
    const char* what;
    std::uint64_t at;  // in units of A
    bool ok;
    std::int64_t credit;
  };
  const Step steps[] = {
      {"first frame runs into debt", 0, true, -1},
      {"second frame at the same time is refused", 0, false, -1},
      {"after one frame time it fits again", 1, true, -1},
      {"a long idle time refills only to the cap", 100, true, 1},
      {"stored credit is spent", 100, true, 0},
      {"down to the floor", 100, true, -1},
      {"then refused", 100, false, -1},
  };
  auto c = AirtimeCredit::for_radio(kBw, kSf, kCr);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(c.charge(564, s.at * static_cast<std::uint64_t>(a)), s.ok);
    EXPECT_EQ(c.credit_ms, s.credit * a);
  }
}

TEST(AirtimeCredit, RefusalKeepsTheWaitingTimeAndABackwardClockCountsAsNoTime) {
  const auto a = full_frame();
  auto c = AirtimeCredit::for_radio(kBw, kSf, kCr);
  ASSERT_TRUE(c.charge(564, 0));
  const auto before = c;
  EXPECT_FALSE(c.charge(564, static_cast<std::uint64_t>(a) / 2));
  EXPECT_EQ(c.credit_ms, before.credit_ms);
  EXPECT_EQ(c.last_refill_ms, before.last_refill_ms);
  // The half frame waited above still counts.
  EXPECT_TRUE(c.charge(564, static_cast<std::uint64_t>(a)));
  // A clock earlier than the last refill adds nothing.
  EXPECT_FALSE(c.charge(564, 10));
  EXPECT_EQ(c.last_refill_ms, static_cast<std::uint64_t>(a));
}

TEST(AirtimeCredit, ReadyAtIsNeverEarlierAndSaturates) {
  const auto a = full_frame();
  auto c = AirtimeCredit::for_radio(kBw, kSf, kCr);
  EXPECT_EQ(c.ready_at(564, 0), 0u);  // fits now
  ASSERT_TRUE(c.charge(564, 0));
  EXPECT_EQ(c.ready_at(564, 0), static_cast<std::uint64_t>(a));
  EXPECT_EQ(c.ready_at(564, static_cast<std::uint64_t>(a) / 2), static_cast<std::uint64_t>(a));
  // Whatever ready_at says, a charge at that time fits.
  auto t = c.ready_at(564, 3);
  EXPECT_GE(t, 3u);
  EXPECT_TRUE(c.charge(564, t));
  // A frame far beyond the budget cannot overflow the time.
  const auto max = std::numeric_limits<std::uint64_t>::max();
  c.last_refill_ms = max - 1;
  c.credit_ms = c.floor_ms;
  EXPECT_EQ(c.ready_at(564, max - 1), max);
  EXPECT_EQ(c.ready_at(564, max), max);
}

TEST(AirtimeCredit, RetuneKeepsCreditAndMovesFloorAndCap) {
  auto c = AirtimeCredit::for_radio(kBw, kSf, kCr);
  ASSERT_TRUE(c.charge(100, 50));
  const auto credit = c.credit_ms;
  c.retune(kBw, 9, kCr);
  const auto a9 = static_cast<std::int64_t>(lora_airtime_ms(564, kBw, 9, kCr));
  EXPECT_EQ(c.floor_ms, -a9);
  EXPECT_EQ(c.cap_ms, 2 * a9);
  EXPECT_EQ(c.credit_ms, credit);
  EXPECT_EQ(c.last_refill_ms, 50u);
  EXPECT_EQ(c.spreading_factor, 9);
}

}  // namespace
}  // namespace orvim::reticulum::std_
