#include "orvim-verify-core/reconsider_guard.hpp"

#include <string>

#include <gtest/gtest.h>

namespace orvim::verify {
namespace {

constexpr std::uint64_t kWeek = 604800000;
constexpr std::uint64_t kT0 = 10 * kWeek;  // far enough from zero that cutoffs are real

bool admitted(const std::variant<std::monostate, FilingRejection>& r) { return std::holds_alternative<std::monostate>(r); }
FilingRejection rejection(const std::variant<std::monostate, FilingRejection>& r) { return std::get<FilingRejection>(r); }

TEST(ReconsiderDosGuard, EventRateLimitLeavesBudgetUntouched) {
  ReconsiderDosGuard g;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(admitted(g.admit_filing("E", "r" + std::to_string(i), "T", kT0 + i)));
  auto r = g.admit_filing("E", "late", "T", kT0 + 20);
  ASSERT_FALSE(admitted(r));
  EXPECT_EQ(rejection(r), FilingRejection(EventRateLimited{"E", 10, 10}));
  EXPECT_EQ(filing_rejection_name(rejection(r)), "EventRateLimited");
  EXPECT_EQ(g.tracked_requesters(), 10u);  // "late" left no budget entry
  EXPECT_EQ(g.tracked_pairs(), 10u);
  g.record_outcome("E", "r0", FilingOutcome::Rejected);
  EXPECT_TRUE(admitted(g.admit_filing("E", "late", "T", kT0 + 21)));
}

TEST(ReconsiderDosGuard, ActorBudgetWindowAndRefunds) {
  ReconsiderDosGuard g;
  // 30 filings on distinct events and targets, the oldest at kT0.
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(admitted(g.admit_filing("E" + std::to_string(i), "A", "T" + std::to_string(i), kT0 + i)));
  auto r = g.admit_filing("X", "A", "TX", kT0 + 100);
  EXPECT_EQ(rejection(r), FilingRejection(ActorBudgetExhausted{"A", 30, 30, kWeek}));
  g.record_outcome("E29", "A", FilingOutcome::Rejected);  // no refund
  EXPECT_FALSE(admitted(g.admit_filing("X", "A", "TX", kT0 + 101)));
  g.record_outcome("E28", "A", FilingOutcome::Successful);  // one slot back
  EXPECT_TRUE(admitted(g.admit_filing("X", "A", "TX", kT0 + 102)));
  // Exactly one window after the oldest filing, the oldest still counts.
  EXPECT_FALSE(admitted(g.admit_filing("Y", "A", "TY", kT0 + kWeek)));
  EXPECT_TRUE(admitted(g.admit_filing("Y", "A", "TY", kT0 + kWeek + 1)));
}

TEST(ReconsiderDosGuard, HarassmentClusterChecksBeforeRecording) {
  ReconsiderDosGuard g;
  ASSERT_TRUE(admitted(g.admit_filing("E1", "A", "B", kT0)));
  ASSERT_TRUE(admitted(g.admit_filing("E2", "A", "B", kT0 + 1)));
  const FilingRejection want = HarassmentClusterDetected{"A", "B", 2.0, 2.0};
  EXPECT_EQ(rejection(g.admit_filing("E3", "A", "B", kT0 + 2)), want);
  EXPECT_EQ(rejection(g.admit_filing("E1", "A", "B", kT0 + 3)), want);
  EXPECT_EQ(g.tracked_events(), 2u);  // refusals changed no tracker
  // Another target is unaffected; the pair ages out after a week.
  EXPECT_TRUE(admitted(g.admit_filing("E3", "A", "C", kT0 + 4)));
  EXPECT_TRUE(admitted(g.admit_filing("E4", "A", "B", kT0 + kWeek + 1)));
}

TEST(ReconsiderDosGuard, TenFilingsOnOneEventAndPair) {
  ReconsiderDosGuard g;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(admitted(g.admit_filing("E", "A", "B", kT0 + i)));
  EXPECT_EQ(rejection(g.admit_filing("E", "A", "B", kT0 + 10)), FilingRejection(EventRateLimited{"E", 10, 10}));
}

TEST(ReconsiderDosGuard, OutcomesForUnknownIdsChangeNothing) {
  ReconsiderDosGuard g;
  g.record_outcome("nope", "nobody", FilingOutcome::Successful);
  EXPECT_EQ(g.tracked_events() + g.tracked_requesters() + g.tracked_pairs(), 0u);
  ASSERT_TRUE(admitted(g.admit_filing("E", "A", "B", kT0)));
  g.record_outcome("E", "A", FilingOutcome::Successful);
  EXPECT_EQ(g.tracked_events(), 0u);
  EXPECT_EQ(g.tracked_requesters(), 0u);
  EXPECT_EQ(g.tracked_pairs(), 1u);  // cluster entries leave only by age
}

TEST(ReconsiderDosGuard, EarlyClockCountsEverything) {
  ReconsiderDosGuard g;  // now < window: cutoff 0
  ASSERT_TRUE(admitted(g.admit_filing("E1", "A", "B", 0)));
  ASSERT_TRUE(admitted(g.admit_filing("E2", "A", "B", 5)));
  EXPECT_FALSE(admitted(g.admit_filing("E3", "A", "B", kWeek - 1)));
}

TEST(ReconsiderDosGuard, OnlyTheSameRequesterOrPairPrunesItsEntries) {
  // The caller's clock need not move forward: a filing far in the future by
  // someone else must not age out A's entries, which an earlier time still
  // counts (the cutoff is 0 while now is below the window).
  ReconsiderDosGuard g;
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(admitted(g.admit_filing("E" + std::to_string(i), "A", i < 2 ? "B" : "T" + std::to_string(i), 1000 + i)));
  ASSERT_TRUE(admitted(g.admit_filing("F", "C", "D", kT0)));
  EXPECT_EQ(rejection(g.admit_filing("G", "A", "B", 2000)), FilingRejection(HarassmentClusterDetected{"A", "B", 2.0, 2.0}));
  EXPECT_EQ(rejection(g.admit_filing("G", "A", "X", 2000)), FilingRejection(ActorBudgetExhausted{"A", 30, 30, kWeek}));
}

TEST(ReconsiderDosGuard, ExplicitPruneDropsWhatLeftItsWindow) {
  ReconsiderDosGuard g;
  std::uint64_t now = kT0;
  for (int i = 0; i < 200; ++i) {
    const std::string id = std::to_string(i);
    ASSERT_TRUE(admitted(g.admit_filing("E" + id, "A" + id, "T" + id, now)));
    g.record_outcome("E" + id, "A" + id, FilingOutcome::Rejected);
    now += kWeek / 100;
  }
  EXPECT_EQ(g.tracked_events(), 0u);
  g.prune_expired(now + kWeek + 1);
  EXPECT_EQ(g.tracked_requesters(), 0u);
  EXPECT_EQ(g.tracked_pairs(), 0u);
}

}  // namespace
}  // namespace orvim::verify
