// The SQLite analytics over the trace corpus; see analytics_lens.hpp.
#include "persist/store/sqlite/analytics_lens.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "persist/store/sqlite/columns.hpp"

namespace orvim::persist::store::sqlite {

namespace {

using analytics::read_backend;

// The override flag of one event, 1 or 0 (rule 1).
constexpr std::string_view kOverrideFlag =
    "CASE WHEN event_type = 'CONSCIENCE_RESULT' AND json_extract(payload, '$.action_was_overridden') = 1 "
    "THEN 1 ELSE 0 END";

// The path is spliced into the SQL text between single quotes, not bound, so a metric key has to
// be a fixed name with no quote in it.
std::string json_path(const PayloadMetric& m) { return "$." + std::string(m.key); }

// Steps a statement that yields one row and reads its integer columns.
Result<std::vector<std::int64_t>, ReadError> single_row_ints(Statement& s, int columns, std::string_view label) {
  auto row = s.step();
  if (!row) return unexpected(read_backend(label, row.error().message));
  // An aggregate without GROUP BY gives one row even when nothing matches, so an empty result is
  // an error here and not a count of zero.
  if (!*row) return unexpected(read_backend(label, "query returned no rows"));
  std::vector<std::int64_t> out;
  for (int i = 0; i < columns; ++i) {
    const auto t = s.column_type(i);
    // NULL is let through, while text, real and blob are refused so that SQLite cannot quietly
    // convert them to a number.
    if (t != ColumnType::integer && t != ColumnType::null) {
      return unexpected(read_backend(label, "column " + std::string(s.column_name(i)) + " is not an integer"));
    }
    out.push_back(s.column_int64(i));
  }
  return out;
}

// json_extract gives a JSON 1 integer storage and a JSON 0.5 real storage, so a metric column can
// mix both and each has to be accepted. A JSON string comes back as text and is an error, not 0.
Result<double, std::string> number_at(const Statement& s, int i) {
  const auto t = s.column_type(i);
  if (t == ColumnType::integer) return static_cast<double>(s.column_int64(i));
  if (t == ColumnType::real) return s.column_double(i);
  return unexpected("Invalid column type at index " + std::to_string(i) + ", name \"" +
                    std::string(s.column_name(i)) + "\": not a number");
}

// Fills ?1 to ?3 in the order the window queries name them. The ts column is compared as text, so
// these strings must sort in the same way as the stored times.
std::vector<SqlValue> window_binds(const std::string& first, const TimeWindow& w) {
  return {first, rfc3339_text(w.since), rfc3339_text(w.until)};
}

// Sample mean and variance (n - 1; exactly 0 for one value), summed in order.
struct Moments {
  double mean = 0.0;
  double variance = 0.0;
};
// For 2, 4, 6 the mean is 12 / 3 = 4 and the variance (4 + 0 + 4) / 2 = 4. An empty input gives
// zeros, which look like real moments, so callers have to pass the sample count along with them.
Moments moments(const std::vector<double>& xs) {
  Moments m;
  if (xs.empty()) return m;
  double sum = 0.0;
  for (double x : xs) sum += x;
  m.mean = sum / static_cast<double>(xs.size());
  // Stops before the division by n - 1, which would be 0 / 0 for a single value.
  if (xs.size() < 2) return m;
  double sq = 0.0;
  for (double x : xs) sq += (x - m.mean) * (x - m.mean);
  m.variance = sq / static_cast<double>(xs.size() - 1);
  return m;
}

}  // namespace

namespace {

// Largest absolute z-score first, ties by agent in byte order.
void order_divergence(std::vector<analytics::DivergenceRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    const double za = std::fabs(a.z_score);
    const double zb = std::fabs(b.z_score);
    if (za > zb) return true;
    if (za < zb) return false;
    return a.agent_id_hash < b.agent_id_hash;
  });
}

}  // namespace

// Converts the row the statement stands on, looking columns up by name, so the two query shapes of
// cross_agent_divergence only have to agree on their aliases. The error is bare text; the caller
// adds the label.
Result<DivergenceSourceRow, std::string> sqlite_row_to_divergence(const Statement& s, bool mean_may_be_null) {
  const ColumnReader cols(s);
  DivergenceSourceRow r;
  auto id = cols.text("agent_id_hash");
  if (!id) return unexpected(std::move(id.error()));
  r.agent_id_hash = std::move(*id);
  // MIN(agent_name) is NULL when the agent has no name in any matching row, so a missing name is
  // not an error.
  auto name = cols.opt_text("agent_name");
  if (!name) return unexpected(std::move(name.error()));
  r.agent_name = std::move(*name);
  auto mean = cols.opt_real("mean");
  if (!mean) return unexpected(std::move(mean.error()));
  // opt_real has already succeeded for this column, so the index lookup is dereferenced without a
  // test of its own.
  if (!*mean && !mean_may_be_null) return unexpected(cols.type_error(*cols.index("mean"), "mean"));
  r.mean = *mean;
  auto n = cols.integer("sample_count");
  if (!n) return unexpected(std::move(n.error()));
  r.sample_count = *n;
  return r;
}

// values[i] must be the mean of rows[i], and rows must be at least as long as values. Each agent
// weighs the same, whatever its sample_count. Means 1, 2 and 3 give mean 2, deviation 1 and scores
// -1, 0 and 1; the two outer agents then tie on absolute score and are ordered by id, with the
// middle one last.
void finish_divergence(std::vector<analytics::DivergenceRow>& rows, const std::vector<double>& values) {
  const std::size_t n = values.size();
  double mean = 0.0;
  double sd = 0.0;
  if (n >= 1) {
    double sum = 0.0;
    for (double x : values) sum += x;
    mean = sum / static_cast<double>(n);
  }
  if (n >= 2) {
    double sq = 0.0;
    for (double x : values) sq += (x - mean) * (x - mean);
    sd = std::sqrt(sq / static_cast<double>(n - 1));
  }
  // One agent alone, or agents with equal means, leave sd at 0; they score 0 instead of dividing
  // by zero.
  for (std::size_t i = 0; i < n; ++i) rows[i].z_score = sd > 0.0 ? (values[i] - mean) / sd : 0.0;
  // Sorting comes last because it breaks the pairing of rows with values.
  order_divergence(rows);
}

// Fills the derived fields from override_count and trace_count, which must already be set on every
// row. The domain average is pooled, not a mean of the agents' rates: 1 of 2 and 1 of 8 give 2 /
// 10 = 0.2, so the agents, at 0.5 and 0.125, stand at 2.5 and 0.625 times the average.
void finish_override_rates(std::vector<analytics::OverrideRateRow>& rows) {
  std::int64_t overrides = 0;
  std::int64_t traces = 0;
  // The totals need a full pass of their own, since each row is compared with the average over all
  // of them.
  for (const auto& r : rows) {
    overrides += r.override_count;
    traces += r.trace_count;
  }
  const double domain = traces < 1 ? 0.0 : static_cast<double>(overrides) / static_cast<double>(traces);
  for (auto& r : rows) {
    r.override_rate = r.trace_count < 1 ? 0.0 : static_cast<double>(r.override_count) / static_cast<double>(r.trace_count);
    r.domain_avg_rate = domain;
    // With no override in the whole domain the average is 0, and the multiple is set to 0 instead
    // of dividing by it.
    r.multiple_of_domain_avg = domain > 0.0 ? r.override_rate / domain : 0.0;
  }
  // Highest rate first; equal rates fall back to the agent id, so the order does not depend on how
  // SQLite returned the groups.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.override_rate > b.override_rate) return true;
    if (a.override_rate < b.override_rate) return false;
    return a.agent_id_hash < b.agent_id_hash;
  });
}

// Compares two windows by the difference of their means over its standard error, with each
// variance divided by its own count. Baseline n 4, mean 1.0, variance 0.04 against n 4, mean 1.3,
// variance 0.12 gives a spread of 0.01 + 0.03 = 0.04, a significance of 0.3 / 0.2 = 1.5 and a
// variance ratio of 3.
std::optional<analytics::TemporalDriftRow> drift_row_from_moments(analytics::DeviationMetric metric,
                                                                  const TimeWindow& baseline,
                                                                  const TimeWindow& comparison,
                                                                  const WindowMoments& b, const WindowMoments& k) {
  // An empty window carries a mean of 0, which would otherwise show up as a shift, so there is no
  // row at all.
  if (b.n == 0 || k.n == 0) return std::nullopt;
  analytics::TemporalDriftRow r;
  r.deviation_metric = metric;
  r.baseline_window = baseline;
  r.comparison_window = comparison;
  r.mean_shift = k.mean - b.mean;
  const double spread = b.variance / static_cast<double>(std::max<std::int64_t>(b.n, 1)) +
                        k.variance / static_cast<double>(std::max<std::int64_t>(k.n, 1));
  // Significance is 0 whenever neither window varies, for example with one sample in each, even if
  // mean_shift is large. Read it together with mean_shift: a 0 here does not mean that nothing
  // moved.
  r.significance = spread > 0.0 ? r.mean_shift / std::sqrt(spread) : 0.0;
  // A ratio of 0 stands both for a baseline without variance and for a comparison without
  // variance.
  r.variance_ratio = b.variance > 0.0 ? k.variance / b.variance : 0.0;
  return r;
}

std::optional<analytics::TemporalDriftRow> drift_row(analytics::DeviationMetric metric, const TimeWindow& baseline,
                                                     const TimeWindow& comparison, const std::vector<double>& base,
                                                     const std::vector<double>& comp) {
  const Moments b = moments(base);
  const Moments k = moments(comp);
  return drift_row_from_moments(metric, baseline, comparison,
                                WindowMoments{static_cast<std::int64_t>(base.size()), b.mean, b.variance},
                                WindowMoments{static_cast<std::int64_t>(comp.size()), k.mean, k.variance});
}

// Each kind wraps its own aggregate around the same filter and scope clause. That clause follows
// the table name directly, so w.text has to bring its own WHERE keyword.
Result<std::int64_t, ReadError> count(GuardedConnection& conn, CountKind kind, const TraceFilter& filter,
                                      const CallerScope& scope) {
  const WhereClause w = sqlite_cohort_scope_filter(filter, scope);
  std::string sql;
  std::string_view name;
  switch (kind) {
    case CountKind::Traces:
      name = "count_traces";
      // A trace has many event rows, so distinct ids are counted, not rows.
      sql = "SELECT COUNT(DISTINCT trace_id) AS n FROM trace_events " + w.text;
      break;
    case CountKind::Overrides:
      name = "count_overrides";
      // MAX over the flag marks a trace as overridden if at least one of its matching events was,
      // so a trace with three flagged events still counts once. The filter runs before the
      // grouping: an event it drops cannot mark its trace.
      sql = "SELECT COUNT(*) AS n FROM (SELECT trace_id FROM trace_events " + w.text +
            " GROUP BY trace_id HAVING MAX(" + std::string(kOverrideFlag) + ") = 1)";
      break;
    case CountKind::IdentityChanges:
      name = "count_identity_changes";
      // MAX with two arguments is SQLite's scalar form and acts as a floor. Three distinct names
      // give 2 changes; no name at all gives -1, raised to 0. A name that is dropped and later
      // taken up again adds nothing, since only distinct names count.
      sql = "SELECT MAX(COUNT(DISTINCT agent_name) - 1, 0) AS n FROM trace_events " + w.text;
      break;
  }
  const std::string prepare_label = std::string(name) + " prepare";
  const std::string query_label = std::string(name) + " query";
  // The guard is declared before the statement, so the statement is destroyed first, while the
  // connection is still locked.
  auto c = conn.lock();
  auto s = prepared(*c, sql, w.binds, prepare_label, query_label);
  if (!s) return unexpected(std::move(s.error()));
  auto n = single_row_ints(*s, 1, query_label);
  if (!n) return unexpected(std::move(n.error()));
  return (*n)[0];
}

// Takes the bare connection because the caller already holds the lock. It counts breaks, not
// missing numbers: 1, 2, 5, 6, 9 has two gaps, before 5 and before 9, though four numbers are
// absent. Repeated numbers are no gap, and the lowest row has no predecessor and is left out.
Result<std::int64_t, ReadError> count_gaps(Connection& c, std::string_view where, const std::vector<SqlValue>& binds,
                                           std::string_view prepare_label, std::string_view run_label) {
  // The text is extended with AND, so where must be a complete WHERE clause holding at least one
  // condition.
  const std::string sql =
      "SELECT COUNT(*) AS gap_count FROM (SELECT audit_sequence_number AS s, "
      "LAG(audit_sequence_number) OVER (ORDER BY audit_sequence_number) AS p FROM trace_events " +
      std::string(where) + " AND audit_sequence_number IS NOT NULL) WHERE p IS NOT NULL AND s > p + 1";
  auto s = prepared(c, sql, binds, prepare_label, run_label);
  if (!s) return unexpected(std::move(s.error()));
  auto n = single_row_ints(*s, 1, run_label);
  if (!n) return unexpected(std::move(n.error()));
  return (*n)[0];
}

// The totals rely on COUNT(column) skipping NULL, so each one is the number of matching rows where
// that column is set, not the number of rows.
Result<analytics::AuditChainAggregate, ReadError> aggregate_audit_chain(GuardedConnection& conn,
                                                                       const TraceFilter& filter,
                                                                       const CallerScope& scope) {
  const WhereClause w = sqlite_cohort_scope_filter(filter, scope);
  const std::string sql =
      "SELECT COUNT(audit_sequence_number) AS audit_total, COUNT(audit_signature) AS audit_signed, "
      "COUNT(audit_entry_hash) AS audit_hashed FROM trace_events " + w.text;
  // The lock is held across both queries, so no other user of this guarded connection can write
  // between the totals and the gap count.
  auto c = conn.lock();
  auto s = prepared(*c, sql, w.binds, "aggregate_audit_chain totals prepare", "aggregate_audit_chain totals");
  if (!s) return unexpected(std::move(s.error()));
  auto totals = single_row_ints(*s, 3, "aggregate_audit_chain totals");
  if (!totals) return unexpected(std::move(totals.error()));
  // Filled by position: the SELECT list and the member order of the struct have to stay in step.
  analytics::AuditChainAggregate a{(*totals)[0], (*totals)[1], (*totals)[2], 0};
  // The gap query orders all matched rows in one sequence, which would mix the numbers of
  // different agents. Without an agent filter it is skipped, so a gap_count of 0 then means not
  // computed.
  if (!filter.agent_id_hash) return a;
  auto gaps = count_gaps(*c, w.text, w.binds, "aggregate_audit_chain gaps prepare", "aggregate_audit_chain gaps");
  if (!gaps) return unexpected(std::move(gaps.error()));
  a.gap_count = *gaps;
  return a;
}

// Lists each break in one agent's sequence by the two rows that enclose it. Stored numbers 4 and 8
// in a row give gap_start_seq 4 and gap_end_seq 8; the absent numbers are 5 to 7. LAG sees only
// rows inside the window and scope, so a break that crosses the window's edge is not reported.
Result<std::vector<analytics::HashChainGap>, ReadError> hash_chain_gaps(GuardedConnection& conn,
                                                                       const std::string& agent_id_hash,
                                                                       const TimeWindow& window,
                                                                       const CallerScope& scope) {
  // The last argument equals the number of fixed binds that come before the clause's own; adding a
  // fixed parameter to the query means changing it too.
  const auto clause = scope_bind::sqlite_scope_clause(scope, "cohort_scope", "cohort_target_id", 3);
  // The comparison with prev_seq sits in an outer query because SQL does not allow a window
  // function's result in the WHERE of the same SELECT.
  const std::string sql =
      "SELECT seq, ts, prev_seq, prev_ts FROM (SELECT audit_sequence_number AS seq, ts, LAG(audit_sequence_number) "
      "OVER w AS prev_seq, LAG(ts) OVER w AS prev_ts FROM trace_events WHERE agent_id_hash = ?1 AND ts >= ?2 AND "
      "ts < ?3 AND audit_sequence_number IS NOT NULL AND " + clause.text +
      " WINDOW w AS (ORDER BY audit_sequence_number)) WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1 ORDER BY seq";
  std::vector<SqlValue> binds = window_binds(agent_id_hash, window);
  // The scope values must follow the three fixed ones, matching the placeholder numbers given to
  // the clause.
  append_binds(binds, clause);
  auto c = conn.lock();
  auto s = prepared(*c, sql, binds, "hash_chain_gaps prepare", "hash_chain_gaps query");
  if (!s) return unexpected(std::move(s.error()));
  std::vector<analytics::HashChainGap> out;
  for (;;) {
    auto row = s->step();
    // A failure part way returns only the error; gaps collected so far are dropped.
    if (!row) return unexpected(read_backend("hash_chain_gaps row", row.error().message));
    if (!*row) break;
    // The times first, then the sequence numbers; each in its own storage
    // class (a time that does not parse reads as now).
    const ColumnReader r(*s);
    auto prev_ts = r.text("prev_ts");
    if (!prev_ts) return unexpected(read_backend("hash_chain_gaps row", prev_ts.error()));
    auto ts = r.text("ts");
    if (!ts) return unexpected(read_backend("hash_chain_gaps row", ts.error()));
    auto prev_seq = r.integer("prev_seq");
    if (!prev_seq) return unexpected(read_backend("hash_chain_gaps row", prev_seq.error()));
    auto seq = r.integer("seq");
    if (!seq) return unexpected(read_backend("hash_chain_gaps row", seq.error()));
    analytics::HashChainGap g;
    g.agent_id_hash = agent_id_hash;
    g.gap_start_seq = *prev_seq;
    g.gap_end_seq = *seq;
    g.gap_start_ts = datetime_from_timestamp_or_now(*prev_ts);
    g.gap_end_ts = datetime_from_timestamp_or_now(*ts);
    out.push_back(std::move(g));
  }
  return out;
}

// Scores each agent's mean for one metric against the other agents in the domain. SQL yields one
// mean per agent, and the z-scores are worked out afterwards in finish_divergence.
Result<std::vector<analytics::DivergenceRow>, ReadError> cross_agent_divergence(
    GuardedConnection& conn, const CallerScope& scope, const std::string& deployment_domain,
    const TimeWindow& window, analytics::DeviationMetric metric) {
  const auto clause = scope_bind::sqlite_scope_clause(scope, "cohort_scope", "cohort_target_id", 3);
  const std::string considered =
      "FROM trace_events WHERE deployment_domain = ?1 AND ts >= ?2 AND ts < ?3 AND " + clause.text;
  std::string sql;
  std::string label = "cross_agent_divergence";
  if (metric == analytics::DeviationMetric::ConscienceOverrideRate) {
    label += " override";
    // The inner query makes one row per agent and trace, the outer one averages them: 4 traces
    // with 1 overridden give a mean of 0.25 and a sample_count of 4. Without the CAST, 1 / 4 would
    // be integer division and give 0.
    sql = "SELECT agent_id_hash, MIN(agent_name) AS agent_name, CAST(SUM(o) AS REAL) / COUNT(*) AS mean, "
          "COUNT(*) AS sample_count FROM (SELECT agent_id_hash, MIN(agent_name) AS agent_name, MAX(" +
          std::string(kOverrideFlag) + ") AS o " + considered +
          " GROUP BY agent_id_hash, trace_id) GROUP BY agent_id_hash HAVING COUNT(*) > 0";
  } else {
    // The enum value is used as the index, so the order of kPayloadMetrics must follow the order
    // of DeviationMetric.
    const PayloadMetric& m = kPayloadMetrics[static_cast<std::size_t>(metric)];
    const std::string value = "json_extract(payload, '" + json_path(m) + "')";
    // Here sample_count is a number of events, not traces. json_extract yields NULL for an absent
    // key and for a JSON null alike, so both are left out of the mean and the count.
    sql = "SELECT agent_id_hash, MIN(agent_name) AS agent_name, AVG(" + value + ") AS mean, COUNT(*) AS sample_count " +
          considered + " AND event_type = '" + std::string(m.event_type) + "' AND " + value +
          " IS NOT NULL GROUP BY agent_id_hash HAVING COUNT(*) > 0";
  }
  std::vector<SqlValue> binds = window_binds(deployment_domain, window);
  append_binds(binds, clause);
  // The payload mean is an average of non-NULL values and so is never NULL
  // in practice; a row without one still gets z = 0 and takes no part in the
  // statistics of the others.
  const bool mean_may_be_null = metric != analytics::DeviationMetric::ConscienceOverrideRate;
  std::vector<analytics::DivergenceRow> rows;
  std::vector<analytics::DivergenceRow> without_mean;
  std::vector<double> values;
  {
    // The block ends the lock once the rows are read; the statistics need no connection.
    auto c = conn.lock();
    auto s = prepared(*c, sql, binds, label + " prepare", label + " query");
    if (!s) return unexpected(std::move(s.error()));
    for (;;) {
      auto row = s->step();
      if (!row) return unexpected(read_backend(label + " row", row.error().message));
      if (!*row) break;
      auto src = sqlite_row_to_divergence(*s, mean_may_be_null);
      if (!src) return unexpected(read_backend(label + " row", src.error()));
      analytics::DivergenceRow r;
      r.agent_id_hash = std::move(src->agent_id_hash);
      r.agent_name = std::move(src->agent_name);
      r.deviation_metric = metric;
      r.sample_count = src->sample_count;
      // Kept apart so that rows and values grow together and stay paired by index.
      if (!src->mean) {
        without_mean.push_back(std::move(r));
        continue;
      }
      rows.push_back(std::move(r));
      values.push_back(*src->mean);
    }
  }
  // Must run before the rows without a mean are appended, as these have no entry in values.
  finish_divergence(rows, values);
  if (!without_mean.empty()) {
    for (auto& r : without_mean) rows.push_back(std::move(r));
    // A second sort puts the appended rows among the others by the same rule.
    order_divergence(rows);
  }
  return rows;
}

// Reads the two counts per agent and leaves the rates to finish_override_rates. The scope clause
// limits the rows before grouping, so the domain average also covers only traces inside the
// caller's scope.
Result<std::vector<analytics::OverrideRateRow>, ReadError> conscience_override_rates(
    GuardedConnection& conn, const CallerScope& scope, const std::string& deployment_domain,
    const TimeWindow& window) {
  const auto clause = scope_bind::sqlite_scope_clause(scope, "cohort_scope", "cohort_target_id", 3);
  // Grouping by agent and trace reduces each pair to one flag. A trace in which two agents took
  // part therefore counts once for each of them, and twice in the domain total.
  const std::string sql =
      "SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS deployment_domain, "
      "SUM(o) AS override_count, COUNT(*) AS trace_count FROM (SELECT agent_id_hash, MIN(agent_name) AS agent_name, "
      "MIN(deployment_domain) AS deployment_domain, MAX(" + std::string(kOverrideFlag) +
      ") AS o FROM trace_events WHERE deployment_domain = ?1 AND ts >= ?2 AND ts < ?3 AND " + clause.text +
      " GROUP BY agent_id_hash, trace_id) GROUP BY agent_id_hash";
  std::vector<SqlValue> binds = window_binds(deployment_domain, window);
  append_binds(binds, clause);
  std::vector<analytics::OverrideRateRow> rows;
  {
    auto c = conn.lock();
    auto s = prepared(*c, sql, binds, "conscience_override_rates prepare", "conscience_override_rates query");
    if (!s) return unexpected(std::move(s.error()));
    for (;;) {
      auto row = s->step();
      if (!row) return unexpected(read_backend("conscience_override_rates row", row.error().message));
      if (!*row) break;
      const ColumnReader cols(*s);
      analytics::OverrideRateRow r;
      auto id = cols.text("agent_id_hash");
      if (!id) return unexpected(read_backend("conscience_override_rates row", id.error()));
      auto name = cols.opt_text("agent_name");
      if (!name) return unexpected(read_backend("conscience_override_rates row", name.error()));
      auto domain = cols.opt_text("deployment_domain");
      if (!domain) return unexpected(read_backend("conscience_override_rates row", domain.error()));
      auto overrides = cols.integer("override_count");
      if (!overrides) return unexpected(read_backend("conscience_override_rates row", overrides.error()));
      auto traces = cols.integer("trace_count");
      if (!traces) return unexpected(read_backend("conscience_override_rates row", traces.error()));
      r.agent_id_hash = std::move(*id);
      r.agent_name = std::move(*name);
      r.deployment_domain = std::move(*domain);
      r.override_count = *overrides;
      r.trace_count = *traces;
      rows.push_back(std::move(r));
    }
  }
  finish_override_rates(rows);
  return rows;
}

// Runs one query per payload metric and returns rows in the order of kPayloadMetrics. A single
// failing metric fails the whole call.
Result<std::vector<analytics::TemporalDriftRow>, ReadError> temporal_drift(GuardedConnection& conn,
                                                                          const CallerScope& scope,
                                                                          const std::string& agent_id_hash,
                                                                          const TimeWindow& baseline,
                                                                          const TimeWindow& comparison) {
  // Five fixed binds come first here, the agent and two windows, so the scope placeholders start
  // after them.
  const auto clause = scope_bind::sqlite_scope_clause(scope, "cohort_scope", "cohort_target_id", 5);
  std::vector<SqlValue> binds = {agent_id_hash, rfc3339_text(baseline.since), rfc3339_text(baseline.until),
                                 rfc3339_text(comparison.since), rfc3339_text(comparison.until)};
  append_binds(binds, clause);
  std::vector<analytics::TemporalDriftRow> out;
  // Held over the whole loop, so the metrics are read with no other use of this guarded connection
  // in between.
  auto c = conn.lock();
  for (const PayloadMetric& m : kPayloadMetrics) {
    const std::string value = "json_extract(payload, '" + json_path(m) + "')";
    // One scan serves both windows: win is 0 for the baseline and 1 for the comparison. The
    // baseline is tested first, so if the windows overlap, a row in both goes to the baseline
    // only.
    const std::string sql = "SELECT CASE WHEN ts >= ?2 AND ts < ?3 THEN 0 ELSE 1 END AS win, " + value +
                            " AS v FROM trace_events WHERE agent_id_hash = ?1 AND event_type = '" +
                            std::string(m.event_type) + "' AND " + clause.text + " AND " + value +
                            " IS NOT NULL AND ((ts >= ?2 AND ts < ?3) OR (ts >= ?4 AND ts < ?5))";
    auto s = prepared(*c, sql, binds, "temporal_drift prepare", "temporal_drift query");
    if (!s) return unexpected(std::move(s.error()));
    std::vector<double> base;
    std::vector<double> comp;
    for (;;) {
      auto row = s->step();
      if (!row) return unexpected(read_backend("temporal_drift row", row.error().message));
      if (!*row) break;
      if (s->column_type(0) != ColumnType::integer) {
        return unexpected(read_backend("temporal_drift win", "win is not an integer"));
      }
      auto v = number_at(*s, 1);
      if (!v) return unexpected(read_backend("temporal_drift v", v.error()));
      (s->column_int64(0) == 0 ? base : comp).push_back(*v);
    }
    // A metric without values in one of the windows gives no row, so the result can be shorter
    // than the metric table, or empty.
    if (auto r = drift_row(m.metric, baseline, comparison, base, comp)) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace orvim::persist::store::sqlite
