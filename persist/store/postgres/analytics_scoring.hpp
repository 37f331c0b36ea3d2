// The scoring sweep on Postgres: the same answers as the SQLite sweep
// (store/sqlite/analytics_scoring.hpp) for the same rows, with the same cache
// key, in the cache given.
//
// The fleet path (two or more agents, no baseline, unauthenticated caller)
// reads the hourly factor rollup (rododazaz.trace_events_factor_rollup_1h)
// after refreshing it: per hour of the window, each (agent, domain, scope,
// target) trace once, broad cohorts only. When the table is gone the sweep
// takes the raw path.
//
// pg_refresh_factor_rollup folds, in one transaction, the events from the
// start of the hour one hour before the watermark (all events the first
// time) and moves the watermark to the newest event time. Several engines
// may share one server, so the refresh first takes a transaction-scoped
// advisory lock; a session that does not get it skips the refresh and reads
// the rollup as it stands. The refresh also re-folds every hour that got an
// event since this store's previous refresh (by event id), so an event that
// arrives late, with a time before that lower bound, still reaches its hour;
// the first refresh of a store re-folds everything, since what other
// processes folded is not known. (An event whose id was taken before a
// refresh but committed after it, with an old time, is still missed: ids are
// not handed out in commit order.) Payload measures count only
// JSON numbers and payload flags read JSON true/false or the numbers 1/0,
// as on SQLite, so an odd payload value never fails the fold.
#pragma once

#include <cstdint>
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

// The rollup refresh's advisory lock, the same in every process using the
// database.
inline constexpr std::int64_t kFactorRollupLockId = 0x6f7276696d726f6cLL;

Result<void, analytics::ReadError> pg_refresh_factor_rollup(PostgresBackend& backend);

Result<sqlite::ScoringList, analytics::ReadError> pg_aggregate_scoring_factors_batch(
    PostgresBackend& backend, std::chrono::seconds ttl, const std::vector<std::string>& agents,
    const analytics::TimeWindow& window, const std::optional<analytics::TimeWindow>& baseline,
    const federation::CallerScope& scope);

}  // namespace orvim::persist::store::postgres
