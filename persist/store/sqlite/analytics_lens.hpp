// The SQLite analytics over the trace corpus: granular counts, the audit
// chain and its gaps, cross-agent divergence, conscience-override rates and
// temporal drift. Every operation reads only the rows the caller's read scope
// admits, writes nothing, caches nothing, and holds the connection's lock
// once for all of its statements.
//
// Shared rules:
//   1. A trace is overridden when one of its (matching) events is a
//      CONSCIENCE_RESULT whose payload's `action_was_overridden` reads 1
//      through json_extract (JSON true, or the number 1).
//   2. The gap rule: the events with a sequence number, ordered by it; an
//      event whose number exceeds its predecessor's by more than 1 is the far
//      side of one gap (4 then 9 is one gap; equal numbers are none).
//   3. Failures are read_backend "{label}: {cause}" with the labels at each
//      function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "persist/analytics/errors.hpp"
#include "persist/analytics/records.hpp"
#include "persist/analytics/scope.hpp"
#include "persist/store/sqlite/analytics_sql.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace orvim::persist::store::sqlite {

using analytics::CallerScope;
using analytics::ReadError;
using analytics::TimeWindow;
using analytics::TraceFilter;

enum class CountKind : std::uint8_t { Traces, Overrides, IdentityChanges };

// count: distinct traces; overridden traces; distinct non-null agent names
// minus one (never below 0). Labels "count_traces prepare" / "... query".
Result<std::int64_t, ReadError> count(GuardedConnection& conn, CountKind kind, const TraceFilter& filter,
                                      const CallerScope& scope);

// aggregate_audit_chain: event rows with a sequence number, a signature, an
// entry hash; gap_count only when the filter names an agent.
Result<analytics::AuditChainAggregate, ReadError> aggregate_audit_chain(GuardedConnection& conn,
                                                                       const TraceFilter& filter,
                                                                       const CallerScope& scope);

// hash_chain_gaps: the gaps of one agent within the window, by sequence.
Result<std::vector<analytics::HashChainGap>, ReadError> hash_chain_gaps(GuardedConnection& conn,
                                                                       const std::string& agent_id_hash,
                                                                       const TimeWindow& window,
                                                                       const CallerScope& scope);

// cross_agent_divergence: per-agent value of the metric within the domain
// and window, z-scored against the other agents (0 when the sample standard
// deviation is 0 or undefined), |z| descending then agent ascending.
Result<std::vector<analytics::DivergenceRow>, ReadError> cross_agent_divergence(
    GuardedConnection& conn, const CallerScope& scope, const std::string& deployment_domain,
    const TimeWindow& window, analytics::DeviationMetric metric);

// conscience_override_rates: per agent of the domain, the pooled domain rate
// and the multiple of it; rate descending then agent ascending.
Result<std::vector<analytics::OverrideRateRow>, ReadError> conscience_override_rates(
    GuardedConnection& conn, const CallerScope& scope, const std::string& deployment_domain,
    const TimeWindow& window);

// temporal_drift: for each of the four payload metrics with values in both
// windows, the mean shift, variance ratio and significance.
Result<std::vector<analytics::TemporalDriftRow>, ReadError> temporal_drift(GuardedConnection& conn,
                                                                          const CallerScope& scope,
                                                                          const std::string& agent_id_hash,
                                                                          const TimeWindow& baseline,
                                                                          const TimeWindow& comparison);

// The four payload metrics, in the order drift reports them: the event type
// that carries each and its payload key.
struct PayloadMetric {
  analytics::DeviationMetric metric;
  std::string_view event_type;
  std::string_view key;
};
inline constexpr PayloadMetric kPayloadMetrics[] = {
    {analytics::DeviationMetric::CsdmaPlausibility, "DMA_RESULTS", "csdma_plausibility_score"},
    {analytics::DeviationMetric::DsdmaDomainAlignment, "DMA_RESULTS", "dsdma_domain_alignment"},
    {analytics::DeviationMetric::IdmaKEff, "IDMA_RESULT", "idma_k_eff"},
    {analytics::DeviationMetric::IdmaCorrelationRisk, "IDMA_RESULT", "idma_correlation_risk"},
};

// The figures every back end derives from its rows alike:
// finish_divergence z-scores `values` (one per row, in row order) against
// each other and sorts the rows; finish_override_rates fills the rates from
// the counts and sorts; drift_row compares one metric's two samples (none
// when either is empty).
void finish_divergence(std::vector<analytics::DivergenceRow>& rows, const std::vector<double>& values);

// One row of the SQLite divergence statement, read by name: agent_id_hash
// (text), agent_name (text or NULL), mean (a number; NULL is an error unless
// `mean_may_be_null`, and then reads as absent), sample_count (integer).
struct DivergenceSourceRow {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<double> mean;
  std::int64_t sample_count = 0;
};
Result<DivergenceSourceRow, std::string> sqlite_row_to_divergence(const Statement& s, bool mean_may_be_null);
void finish_override_rates(std::vector<analytics::OverrideRateRow>& rows);
std::optional<analytics::TemporalDriftRow> drift_row(analytics::DeviationMetric metric, const TimeWindow& baseline,
                                                     const TimeWindow& comparison, const std::vector<double>& base,
                                                     const std::vector<double>& comp);
// The drift figures from each window's count, mean and sample variance (a
// back end that aggregates in SQL hands these over instead of the values);
// none when either count is 0.
struct WindowMoments {
  std::int64_t n = 0;
  double mean = 0.0;
  double variance = 0.0;
};
std::optional<analytics::TemporalDriftRow> drift_row_from_moments(analytics::DeviationMetric metric,
                                                                  const TimeWindow& baseline,
                                                                  const TimeWindow& comparison,
                                                                  const WindowMoments& base,
                                                                  const WindowMoments& comp);

// The gap-count statement of the rule above over `where` (a clause without
// the non-null test); used by the audit aggregate and the scoring sweep.
Result<std::int64_t, ReadError> count_gaps(Connection& c, std::string_view where, const std::vector<SqlValue>& binds,
                                           std::string_view prepare_label, std::string_view run_label);

}  // namespace orvim::persist::store::sqlite
