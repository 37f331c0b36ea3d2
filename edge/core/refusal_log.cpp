// Refused inbound envelopes, summarised per signer and cause (see
// refusal_log.hpp).
#include "edge/core/refusal_log.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace orvim::edge {
namespace {
// Keeps one table entry per signer and cause, holding when its interval began and how many
// refusals were counted since. A refusal either raises the count of a running interval, restarts
// an ended one, or inserts a new pair after sweeping ended ones and making room. Everything that
// touches the table runs under the one mutex, which the public methods take and the private
// helpers rely on being held.
constexpr std::string_view kTarget = "orvim_edge::edge";

std::string seconds_text(RefusalLog::Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}
}  // namespace

void RefusalLog::write_count(const Key& key, const Pair& p, Clock::duration over) {
  log::emit(log::Level::Warn, kTarget, "inbound envelopes refused again for the same cause",
            {log::field("signer_key_id", key.first.empty() ? std::string("(unreadable)") : key.first),
             log::field("cause", key.second), log::field("count", p.suppressed),
             log::field("seconds", seconds_text(over)), log::field("transport_id", p.transport_id),
             log::field("last_error", p.last_error)});
}

void RefusalLog::sweep(Clock::time_point now) {
  // At most one full walk of the table per interval, so a run of new pairs does not scan it each
  // time.
  if (now < next_sweep_) return;
  next_sweep_ = now + interval_;
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    if (now - it->second.since < interval_) {
      ++it;
      continue;
    }
    // An ended pair with nothing counted goes silently, as its only refusal was already logged in
    // full.
    if (it->second.suppressed > 0) write_count(it->first, it->second, now - it->second.since);
    it = pairs_.erase(it);
  }
}

void RefusalLog::refused(std::string_view signer, std::string_view cause, std::string_view transport_id,
                         std::string_view error, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Key key{std::string(signer), std::string(cause)};
  auto it = pairs_.find(key);
  if (it != pairs_.end() && now - it->second.since < interval_) {
    ++it->second.suppressed;
    it->second.last_error.assign(error);
    it->second.transport_id.assign(transport_id);
    return;
  }
  if (it != pairs_.end()) {
    // The interval is over: its count goes out, and this refusal opens the
    // next one, counted like the others (the pair is not news any more).
    Pair& p = it->second;
    // With a 60 s interval, refusals at 0, 10, 20 and 70 s give a full line, two counted, then a
    // line with count 2 over 70 s; the fourth opens the next interval with count 1. Had the second
    // come at 70 s, it would be logged in full.
    const bool quiet = p.suppressed == 0;
    if (!quiet) write_count(it->first, p, now - p.since);
    p = Pair{now, quiet ? 0u : 1u, std::string(error), std::string(transport_id)};
    if (!quiet) return;
  } else {
    sweep(now);
    if (pairs_.size() >= max_pairs_) {
      // The table is never empty here because the limit is at least 1, so there is always an entry
      // to take.
      auto oldest = std::min_element(pairs_.begin(), pairs_.end(),
                                     [](const auto& a, const auto& b) { return a.second.since < b.second.since; });
      if (oldest->second.suppressed > 0) write_count(oldest->first, oldest->second, now - oldest->second.since);
      pairs_.erase(oldest);
    }
    pairs_.emplace(key, Pair{now, 0, {}, std::string(transport_id)});
  }
  std::vector<log::Field> fields{log::field("transport_id", transport_id), log::field("error", error)};
  if (!signer.empty()) fields.push_back(log::field("signer_key_id", signer));
  log::emit(log::Level::Warn, kTarget, "inbound envelope refused", fields);
}

void RefusalLog::flush() {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  for (const auto& [key, p] : pairs_) {
    if (p.suppressed > 0) write_count(key, p, now - p.since);
  }
  pairs_.clear();
}

}  // namespace orvim::edge
