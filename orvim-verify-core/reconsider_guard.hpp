// Admission guard for reconsideration filings (requests to reverse a
// moderation decision). Three trackers decide together:
//
//   per-event rate limit   event id -> open filings            limit 10
//   per-actor budget       requester -> filing times (ms),     30 per 7 days,
//                          oldest first                          successes refunded
//   harassment cluster     (requester, target) -> event -> ms  refuse at score >= 2.0
//                                                                within 7 days
//
// The guard never reads a clock; every time is passed in as milliseconds
// since the Unix epoch. Invariants:
//   (1) a refused filing leaves every tracker as it was, apart from dropping
//       entries that had already left their window;
//   (2) a filing prunes only its own requester's times and its own pair's
//       events: the caller's clock may step back (the cutoff is computed
//       from each call's own now), so no filing may age out entries that a
//       later call with an earlier time still counts. Only prune_expired,
//       which the owner calls when it knows its clock, sweeps everything;
//   (3) event counts shrink only through record_outcome: they count filings
//       still open, which are not a matter of age.
//
// Not synchronised: the caller serialises calls on one guard.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace orvim::verify {

enum class FilingOutcome : std::uint8_t { Successful, Rejected };

struct EventRateLimited {
  std::string event_id;
  std::uint64_t active = 0;
  std::uint64_t limit = 0;
  friend bool operator==(const EventRateLimited&, const EventRateLimited&) = default;
};
struct ActorBudgetExhausted {
  std::string requester_id;
  std::uint32_t used = 0;
  std::uint32_t budget = 0;
  std::uint64_t window_ms = 0;
  friend bool operator==(const ActorBudgetExhausted&, const ActorBudgetExhausted&) = default;
};
struct HarassmentClusterDetected {
  std::string requester_id;
  std::string target_id;
  double cluster_score = 0;
  double threshold = 0;
  friend bool operator==(const HarassmentClusterDetected&, const HarassmentClusterDetected&) = default;
};
using FilingRejection = std::variant<EventRateLimited, ActorBudgetExhausted, HarassmentClusterDetected>;

// The variant name of a rejection ("EventRateLimited", ...).
std::string_view filing_rejection_name(const FilingRejection& r);

class ReconsiderDosGuard {
 public:
  static constexpr std::uint64_t kDefaultEventLimit = 10;
  static constexpr std::uint64_t kDefaultWindowMs = 604800000;  // 7 days
  static constexpr std::uint32_t kDefaultBudget = 30;
  static constexpr double kDefaultHarassmentThreshold = 2.0;

  ReconsiderDosGuard() = default;

  // admit_filing returns nullopt-like monostate on admission (committing the
  // filing to all three trackers) or the rejection.
  std::variant<std::monostate, FilingRejection> admit_filing(std::string_view event_id, std::string_view requester_id,
                                                             std::string_view target_id, std::uint64_t now_ms);
  // record_outcome closes one admitted filing; unknown ids are ignored.
  void record_outcome(std::string_view event_id, std::string_view requester_id, FilingOutcome outcome);

  // prune_expired drops every budget time and cluster entry that has left its
  // window at `now_ms`, and the map entries left empty. Nothing here calls
  // it: a later filing with an earlier time would still count what it drops.
  void prune_expired(std::uint64_t now_ms);

  // Sizes of the three maps, for tests and metrics.
  std::size_t tracked_events() const { return event_counts_.size(); }
  std::size_t tracked_requesters() const { return actor_times_.size(); }
  std::size_t tracked_pairs() const { return clusters_.size(); }

 private:
  struct PairHash {
    std::size_t operator()(const std::pair<std::string, std::string>& p) const noexcept;
  };

  std::uint64_t event_limit_ = kDefaultEventLimit;
  std::uint64_t budget_window_ms_ = kDefaultWindowMs;
  std::uint32_t budget_ = kDefaultBudget;
  double harassment_threshold_ = kDefaultHarassmentThreshold;
  std::uint64_t harassment_window_ms_ = kDefaultWindowMs;

  std::unordered_map<std::string, std::uint64_t> event_counts_;
  std::unordered_map<std::string, std::vector<std::uint64_t>> actor_times_;
  std::unordered_map<std::pair<std::string, std::string>, std::unordered_map<std::string, std::uint64_t>, PairHash>
      clusters_;
};

}  // namespace orvim::verify
