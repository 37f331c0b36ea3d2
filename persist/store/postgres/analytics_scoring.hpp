// The scoring sweep on Postgres: the same answers as the SQLite sweep
// (store/sqlite/analytics_scoring.hpp) for the same rows, with the same cache
// key, in the cache given.
//
// The fleet path (two or more agents, no baseline, unauthenticated caller)
// counts what the hourly factor rollup holds: per hour of the window, each
// (agent, domain, scope, target) trace once, broad cohorts only. Postgres
// computes those hour groups from the events in one statement instead of
// keeping the rollup table refreshed (several engines share one server, so a
// process-local record of what was folded would not hold); the figures are
// the rollup's.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "persist/analytics/errors.hpp"
#include "persist/analytics/records.hpp"
#include "persist/cache/result_cache.hpp"
#include "persist/federation/read_scope.hpp"
#include "persist/store/postgres/backend.hpp"
#include "persist/store/sqlite/analytics_scoring.hpp"

namespace orvim::persist::store::postgres {

Result<sqlite::ScoringList, analytics::ReadError> pg_aggregate_scoring_factors_batch(
    PostgresBackend& backend, std::chrono::seconds ttl, const std::vector<std::string>& agents,
    const analytics::TimeWindow& window, const std::optional<analytics::TimeWindow>& baseline,
    const federation::CallerScope& scope);

}  // namespace orvim::persist::store::postgres
