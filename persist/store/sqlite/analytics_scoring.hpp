// The scoring sweep on SQLite: the scoring-factor aggregate of a list of
// agents over a window, from the result cache, the hourly factor rollup or
// the raw trace events.
//
// Sweep, for agents A (n entries, duplicates kept), window W, optional
// baseline B and scope S:
//   1. A empty: [] at once (no statement, no cache).
//   2. Watermark: MAX(ts) of A's events inside S (Unix ms, 0 when none) and
//      their MAX(event_id), so that an event stored late with an old time
//      also makes the next request miss.
//   3. Cache key: the filter digest (sorted A, W, B, watermark) with the
//      scope digest, W's bounds and the cache time to live as bucket width.
//   4. Hit: copies with cache_hit = true, in the requested order (one per
//      distinct agent, at its first place).
//   5. n >= 2, no B, S unauthenticated: the rollup path; otherwise
//   6. the raw path: four statements per agent (main, gaps, recovery, decay)
//      under one hold of the lock, then the drift query when B is given.
//   7. The list is cached with weight 24 + sum(200 + |agent| + 144 x
//      recovery events + 40 x decay points).
//
// Factor rollup (trace_events_factor_rollup_1h): one row per (hour, agent,
// domain, scope, target), never for "self" or "family" events. A refresh
// re-folds, in one transaction, every hour at or after one hour before the
// watermark's hour, and also every hour that holds an event stored since
// this process's previous refresh (found by event id), so an event that
// arrives late, with a time older than the watermark, updates its hour
// instead of being lost. The first refresh of a process re-folds everything,
// since what earlier processes folded is not known. Folding replaces a row's
// counts; it never adds to them.
//
// Failures are read_backend "{label}: {cause}" with the labels in the .cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "persist/analytics/errors.hpp"
#include "persist/analytics/records.hpp"
#include "persist/analytics/scope.hpp"
#include "persist/cache/result_cache.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace orvim::persist::store::sqlite {

struct ScoringContext {
  std::shared_ptr<GuardedConnection> conn;
  cache::ResultCache* cache = nullptr;
  std::chrono::seconds ttl{30};
};

using ScoringList = std::vector<analytics::ScoringFactorAggregate>;

Result<ScoringList, analytics::ReadError> aggregate_scoring_factors_batch(
    const ScoringContext& ctx, const std::vector<std::string>& agents, const analytics::TimeWindow& window,
    const std::optional<analytics::TimeWindow>& baseline, const analytics::CallerScope& scope);

// The stream over the sweep's result: aggregates with traces go to `emit`
// in order; the others are counted as skipped.
Result<analytics::StreamSummary, analytics::ReadError> aggregate_scoring_factors_stream(
    const ScoringContext& ctx, const std::vector<std::string>& agents, const analytics::TimeWindow& window,
    const std::optional<analytics::TimeWindow>& baseline, const analytics::CallerScope& scope,
    const std::function<void(const analytics::ScoringFactorAggregate&)>& emit);

// The parts of the sweep that do not depend on the back end.
inline constexpr std::string_view kScoringCacheLabel = "aggregate_scoring_factors_batch:v1.0";
inline constexpr std::size_t kMaxRecoveryEvents = 50;
// The newest event of the listed agents inside the scope: its time (Unix
// ms, 0 when none) and the largest event id. The id catches events that
// arrive late, with a time older than the newest one.
struct Watermark {
  std::int64_t ts_ms = 0;
  std::int64_t event_id = 0;
};
analytics::Digest scoring_filter_digest(const std::vector<std::string>& agents, const analytics::TimeWindow& w,
                                        const std::optional<analytics::TimeWindow>& b, const Watermark& watermark);
// One aggregate per distinct requested agent, at its first place.
ScoringList order_by_requested_agents(ScoringList list, const std::vector<std::string>& agents);
analytics::ScoringFactorAggregate zero_aggregate(const std::string& agent, const analytics::TimeWindow& w,
                                                 std::int64_t now_ms);
std::uint64_t scoring_cache_weight(const ScoringList& list);
// The stream's summary of a computed list; aggregates with traces go to `emit`.
analytics::StreamSummary stream_scoring_list(const ScoringList& list,
                                             const std::function<void(const analytics::ScoringFactorAggregate&)>& emit);

// refresh_factor_rollup: folds the new tail of the event table (see above).
Result<void, analytics::ReadError> refresh_factor_rollup(const std::shared_ptr<GuardedConnection>& conn);

}  // namespace orvim::persist::store::sqlite
