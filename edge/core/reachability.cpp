// Reachability tracker: prune-and-append on record, one read pass per snapshot.
#include "edge/core/reachability.hpp"

#include <limits>
#include <mutex>

namespace orvim::edge {

namespace {
// The longest window a signed 64-bit count of milliseconds can span; a
// longer one is cut to it. Windows below it are kept as given: the cutoff
// is taken in whole seconds, which hold far more.
constexpr std::uint64_t kMaxWindow = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000ULL;
}

ReachabilityTracker::ReachabilityTracker(std::uint64_t window_seconds, std::function<UtcTime()> clock)
    : window_(window_seconds > kMaxWindow ? kMaxWindow : window_seconds), clock_(std::move(clock)) {}

UtcTime ReachabilityTracker::cutoff(UtcTime now) const {
  return UtcTime{now.seconds - static_cast<std::int64_t>(window_), now.nanos};
}

void ReachabilityTracker::record(std::string_view peer_key_id, std::string_view medium, AttemptOutcome outcome) {
  const UtcTime now = clock_();
  std::unique_lock lock(mu_);
  auto it = histories_.find(std::pair{peer_key_id, medium});
  if (it == histories_.end()) {
    it = histories_.emplace(std::pair{std::string(peer_key_id), std::string(medium)}, std::deque<Attempt>{}).first;
  }
  auto& h = it->second;
  const UtcTime cut = cutoff(now);
  while (!h.empty() && h.front().at < cut) h.pop_front();
  while (h.size() > kMaxAttempts - 1) h.pop_front();
  h.push_back(Attempt{std::move(outcome), now});
}

std::vector<ReachabilitySummary> ReachabilityTracker::snapshot() const {
  const UtcTime cut = cutoff(clock_());
  std::shared_lock lock(mu_);
  std::vector<ReachabilitySummary> out;
  for (const auto& [key, h] : histories_) {
    ReachabilitySummary s;
    s.peer_key_id = key.first;
    s.medium = key.second;
    s.window_seconds = window_;
    std::optional<UtcTime> last_error_at;
    bool any = false;
    // Attempts recorded side by side may stand slightly out of time order:
    // the window starts at the first attempt not older than the cutoff, and
    // everything recorded after it counts.
    auto first = h.begin();
    while (first != h.end() && first->at < cut) ++first;
    for (auto it = first; it != h.end(); ++it) {
      const Attempt& a = *it;
      if (s.attempts != std::numeric_limits<std::uint64_t>::max()) ++s.attempts;
      if (!any || a.at > s.last_attempt_at) s.last_attempt_at = a.at;
      any = true;
      if (a.outcome.success()) {
        if (s.successes != std::numeric_limits<std::uint64_t>::max()) ++s.successes;
        if (!s.last_ok_at || a.at > *s.last_ok_at) s.last_ok_at = a.at;
      } else if (!last_error_at || a.at > *last_error_at) {
        last_error_at = a.at;
        s.last_error = a.outcome.error;
      }
    }
    if (any) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace orvim::edge
