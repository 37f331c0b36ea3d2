// Per (peer, medium) rolling record of delivery attempts and the
// reachability it shows. In memory only; each history is pruned to the
// window and capped at 10,000 attempts when it is next recorded.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"

namespace orvim::edge {

struct AttemptOutcome {
  enum class Kind : std::uint8_t { Delivered, Failed, AnnounceRooted };
  Kind kind = Kind::Delivered;
  std::string error;  // Failed

  static AttemptOutcome delivered() { return {Kind::Delivered, {}}; }
  static AttemptOutcome failed(std::string e) { return {Kind::Failed, std::move(e)}; }
  static AttemptOutcome announce_rooted() { return {Kind::AnnounceRooted, {}}; }
  bool success() const { return kind != Kind::Failed; }
};

struct ReachabilitySummary {
  std::string peer_key_id;
  std::string medium;
  std::uint64_t window_seconds = 0;
  std::uint64_t attempts = 0;
  std::uint64_t successes = 0;
  std::optional<UtcTime> last_ok_at;
  UtcTime last_attempt_at;
  std::optional<std::string> last_error;
};

class ReachabilityTracker {
 public:
  // A window beyond what a time span holds is clamped to ~292 years.
  explicit ReachabilityTracker(std::uint64_t window_seconds,
                               std::function<UtcTime()> clock = [] { return utc_now(); });

  void record(std::string_view peer_key_id, std::string_view medium, AttemptOutcome outcome);
  std::vector<ReachabilitySummary> snapshot() const;
  std::uint64_t window_seconds() const { return window_; }

  static constexpr std::size_t kMaxAttempts = 10000;

 private:
  struct Attempt {
    AttemptOutcome outcome;
    UtcTime at;
  };
  UtcTime cutoff(UtcTime now) const;

  std::uint64_t window_;
  std::function<UtcTime()> clock_;
  mutable std::shared_mutex mu_;
  // By (peer, medium); transparent, so a record finds its history without
  // building the key's two strings.
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const std::string_view a1 = a.first, b1 = b.first;
      if (a1 != b1) return a1 < b1;
      return std::string_view(a.second) < std::string_view(b.second);
    }
  };
  std::map<std::pair<std::string, std::string>, std::deque<Attempt>, KeyLess> histories_;
};

}  // namespace orvim::edge
