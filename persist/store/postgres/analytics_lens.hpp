// The analytics over the trace corpus on Postgres: the counts, the audit
// chain and its gaps, cross-agent divergence, conscience-override rates and
// temporal drift, with the results of the SQLite analytics
// (store/sqlite/analytics_lens.hpp) for the same rows.
//
// Each takes one pooled client with a single attempt ("pool: {}") and the
// caller's scope predicate in its Postgres form. JSON payload values count
// only when they are JSON numbers (booleans for the override flag, which a
// JSON true or the number 1 sets), so that an odd payload never fails a
// statement on the server's casts. Rows whose values are summed come in
// event order, as SQLite reads them, so floating sums agree.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "persist/analytics/errors.hpp"
#include "persist/analytics/records.hpp"
#include "persist/federation/read_scope.hpp"
#include "persist/store/postgres/backend.hpp"
#include "persist/store/sqlite/analytics_lens.hpp"

namespace orvim::persist::store::postgres {

Result<std::int64_t, analytics::ReadError> pg_count(PostgresBackend& backend, sqlite::CountKind kind,
                                                    const analytics::TraceFilter& filter,
                                                    const federation::CallerScope& scope);
Result<analytics::AuditChainAggregate, analytics::ReadError> pg_aggregate_audit_chain(
    PostgresBackend& backend, const analytics::TraceFilter& filter, const federation::CallerScope& scope);
Result<std::vector<analytics::HashChainGap>, analytics::ReadError> pg_hash_chain_gaps(
    PostgresBackend& backend, const std::string& agent_id_hash, const analytics::TimeWindow& window,
    const federation::CallerScope& scope);
Result<std::vector<analytics::DivergenceRow>, analytics::ReadError> pg_cross_agent_divergence(
    PostgresBackend& backend, const federation::CallerScope& scope, const std::string& deployment_domain,
    const analytics::TimeWindow& window, analytics::DeviationMetric metric);
Result<std::vector<analytics::OverrideRateRow>, analytics::ReadError> pg_conscience_override_rates(
    PostgresBackend& backend, const federation::CallerScope& scope, const std::string& deployment_domain,
    const analytics::TimeWindow& window);
Result<std::vector<analytics::TemporalDriftRow>, analytics::ReadError> pg_temporal_drift(
    PostgresBackend& backend, const federation::CallerScope& scope, const std::string& agent_id_hash,
    const analytics::TimeWindow& baseline, const analytics::TimeWindow& comparison);

}  // namespace orvim::persist::store::postgres
