/*
 * Admits or refuses filings by checking three in-memory trackers and writing to them only once all
 * the checks have passed. A filing first meets the pair check, then the requester's budget, then
 * the event's open count, and the first failure decides which rejection is returned. Time limits
 * come from a cutoff worked out from the caller's time. Closing a filing lowers the event count
 * and, on success, gives back budget, but it leaves the pair history alone.
 */
#include "orvim-verify-core/reconsider_guard.hpp"

#include <algorithm>
#include <functional>

namespace orvim::verify {

namespace {

// Stops at 0 instead of wrapping when the window reaches back before time zero: now 5000 with a
// window of 604800000 gives 0, so nothing is dropped.
std::uint64_t cutoff(std::uint64_t now, std::uint64_t window) { return window > now ? 0 : now - window; }

// An entry exactly at the cutoff stays. With now 604800500 and a window of 604800000 the cutoff is
// 500, so 500 is kept and 499 goes.
void prune_times(std::vector<std::uint64_t>& times, std::uint64_t cut) {
  std::erase_if(times, [cut](std::uint64_t t) { return t < cut; });
}

void prune_cluster(std::unordered_map<std::string, std::uint64_t>& events, std::uint64_t cut) {
  std::erase_if(events, [cut](const auto& kv) { return kv.second < cut; });
}

}  // namespace

std::string_view filing_rejection_name(const FilingRejection& r) {
  struct Name {
    std::string_view operator()(const EventRateLimited&) const { return "EventRateLimited"; }
    std::string_view operator()(const ActorBudgetExhausted&) const { return "ActorBudgetExhausted"; }
    std::string_view operator()(const HarassmentClusterDetected&) const { return "HarassmentClusterDetected"; }
  };
  return std::visit(Name{}, r);
}

// The shifts of the first hash make the mix depend on order, so (x, y) and (y, x) will normally
// differ. A collision costs only lookup time, since the map still compares the strings.
std::size_t ReconsiderDosGuard::PairHash::operator()(const std::pair<std::string, std::string>& p) const noexcept {
  const std::size_t a = std::hash<std::string>{}(p.first);
  const std::size_t b = std::hash<std::string>{}(p.second);
  return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
}

std::variant<std::monostate, FilingRejection> ReconsiderDosGuard::admit_filing(std::string_view event_id,
                                                                               std::string_view requester_id,
                                                                               std::string_view target_id,
                                                                               std::uint64_t now_ms) {
  const std::uint64_t harass_cut = cutoff(now_ms, harassment_window_ms_);
  const std::pair<std::string, std::string> pair_key{std::string(requester_id), std::string(target_id)};

  // 1. Harassment check; changes nothing.
  if (auto it = clusters_.find(pair_key); it != clusters_.end()) {
    // Counts distinct events, as the inner map has one time per event. Expired entries are skipped
    // here, not erased. With two events in the window the score is 2.0, which meets the default
    // threshold, so the next filing for the pair is refused, even for an event already counted.
    std::size_t in_window = 0;
    for (const auto& [ev, t] : it->second)
      if (t >= harass_cut) ++in_window;
    const double score = static_cast<double>(in_window);
    if (score >= harassment_threshold_)
      return FilingRejection{HarassmentClusterDetected{pair_key.first, pair_key.second, score, harassment_threshold_}};
  }

  // 2. Actor budget.
  const std::string requester(requester_id);
  auto actor_it = actor_times_.find(requester);
  if (actor_it != actor_times_.end()) {
    prune_times(actor_it->second, cutoff(now_ms, budget_window_ms_));
    if (actor_it->second.empty()) {
      actor_times_.erase(actor_it);
      // The erased iterator is no longer valid, so it is set to end() for the size lookup that
      // follows.
      actor_it = actor_times_.end();
    }
  }
  const std::size_t used_n = actor_it == actor_times_.end() ? 0 : actor_it->second.size();
  // Clamped before narrowing, because a plain cast of a size of 2^32 would become 0 and look like
  // an unused budget.
  const auto used = static_cast<std::uint32_t>(std::min<std::size_t>(used_n, 0xFFFFFFFFu));
  if (used >= budget_)
    return FilingRejection{ActorBudgetExhausted{requester, used, budget_, budget_window_ms_}};

  // 3. Event rate (checked before the budget commit, so a refusal needs no undo).
  const std::string event(event_id);
  auto ev_it = event_counts_.find(event);
  const std::uint64_t count = ev_it == event_counts_.end() ? 0 : ev_it->second;
  if (count >= event_limit_) return FilingRejection{EventRateLimited{event, count, event_limit_}};

  // Commit all three.
  actor_times_[requester].push_back(now_ms);
  event_counts_[event] = count + 1;
  auto& events = clusters_[pair_key];
  prune_cluster(events, harass_cut);
  // Filing again for the same event replaces its time, so it refreshes the entry without raising
  // the pair's score.
  events[event] = now_ms;
  return std::monostate{};
}

void ReconsiderDosGuard::record_outcome(std::string_view event_id, std::string_view requester_id, FilingOutcome outcome) {
  if (auto it = event_counts_.find(std::string(event_id)); it != event_counts_.end()) {
    if (it->second > 1) {
      --it->second;
    } else {
      // A count of 1 drops to no entry at all, which admit_filing reads as 0, so closed events
      // take no space in the map.
      event_counts_.erase(it);
    }
  }
  if (outcome != FilingOutcome::Successful) return;
  if (auto it = actor_times_.find(std::string(requester_id)); it != actor_times_.end()) {
    // The stored times carry no event id, so the refund removes the one added last for this
    // requester.
    if (!it->second.empty()) it->second.pop_back();
    if (it->second.empty()) actor_times_.erase(it);
  }
}

void ReconsiderDosGuard::prune_expired(std::uint64_t now_ms) {
  const std::uint64_t budget_cut = cutoff(now_ms, budget_window_ms_);
  for (auto it = actor_times_.begin(); it != actor_times_.end();) {
    prune_times(it->second, budget_cut);
    // Erasing invalidates the current iterator, so the loop continues from the one erase returns.
    it = it->second.empty() ? actor_times_.erase(it) : std::next(it);
  }
  const std::uint64_t harass_cut = cutoff(now_ms, harassment_window_ms_);
  for (auto it = clusters_.begin(); it != clusters_.end();) {
    prune_cluster(it->second, harass_cut);
    it = it->second.empty() ? clusters_.erase(it) : std::next(it);
  }
}

}  // namespace orvim::verify
