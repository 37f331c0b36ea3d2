// The analytics over the trace corpus on Postgres; see analytics_lens.hpp.
#include "persist/store/postgres/analytics_lens.hpp"

#include "persist/store/postgres/read_query.hpp"

namespace orvim::persist::store::postgres {

namespace {

using analytics::read_backend;
using analytics::ReadError;

// The override flag of one event, 1 or 0: a CONSCIENCE_RESULT whose
// action_was_overridden, as text cast to boolean, is true. Any boolean
// literal counts (true, 1, 'yes'); a text that is no boolean literal fails
// the statement, and a missing key is no override.
constexpr const char* kOverrideFlag =
    "CASE WHEN event_type = 'CONSCIENCE_RESULT' AND (payload->>'action_was_overridden')::bool THEN 1 ELSE 0 END";

// A payload key's value as text cast to float8; a text that is no number
// fails the statement, a JSON null is NULL.
std::string number_of(std::string_view key) {
  // The key is pasted into the SQL as it stands, not bound as a parameter, so it must come from
  // the program's own metric table and hold no single quote.
  const std::string k(key);
  // The parentheses matter: :: binds tighter than ->>, so without them the cast would apply to the
  // key literal and not to the value taken from the payload.
  return "(payload->>'" + k + "')::float8";
}

// The trace filter's conditions (the SQLite order) and the scope.
ReadQuery filtered(const analytics::TraceFilter& f, const federation::CallerScope& scope) {
  // push stores a value and returns its placeholder, so conditions and parameters grow together.
  // Adding a condition in the middle renumbers the later ones, which is harmless as long as no
  // caller writes a fixed number such as $3 beside this query.
  ReadQuery q;
  if (f.time_window) q.window(f.time_window->since, f.time_window->until);
  q.eq("agent_id_hash", f.agent_id_hash);
  q.eq("agent_name", f.agent_name);
  q.eq("deployment_domain", f.deployment_domain);
  q.eq("deployment_type", f.deployment_type);
  if (f.trace_level) q.conds.push_back("trace_level = " + q.push(PgParam::text(analytics::name_of(*f.trace_level))));
  if (f.signature_verified) q.conds.push_back("signature_verified = " + q.push(PgParam::boolean(*f.signature_verified)));
  q.eq("schema_version", f.schema_version);
  q.eq("cognitive_state", f.cognitive_state);
  // The scope goes in here, so that each statement built on this filter carries it without having
  // to add it itself.
  q.scope(scope);
  return q;
}

// domain (or agent) = $1, ts in [$2, $3), then the scope.
ReadQuery windowed(std::string_view column, const std::string& value, const analytics::TimeWindow& w,
               const federation::CallerScope& scope) {
  ReadQuery q;
  // The column name is joined into the text because a placeholder can stand only for a value;
  // callers pass literals. The value itself is bound.
  q.conds.push_back(std::string(column) + " = " + q.push(PgParam::text(value)));
  q.window(w.since, w.until);
  q.scope(scope);
  return q;
}

// Runs one statement; a failure is "{label}: {}", and so is an answer of
// other than one row where exactly one is due.
Result<PgResult, ReadError> run_on(PgConnection& db, const std::string& sql, const std::vector<PgParam>& params,
                                   std::string_view label, bool one_row = false) {
  auto r = db.exec(sql, params);
  if (!r) return unexpected(read_backend(label, r.error().message));
  // An aggregate without GROUP BY yields one row even over no events, so another row count means
  // that the statement is not the expected one. Checking here lets callers read row(0) without a
  // test of their own.
  if (one_row && r->rows() != 1) {
    return unexpected(read_backend(label, "expected exactly one row, got " + std::to_string(r->rows())));
  }
  return std::move(*r);
}

// For the functions that need a single statement: the client is taken here and held until the
// result is back. A function with several statements takes the client itself and calls run_on, so
// that they share one connection.
Result<PgResult, ReadError> run(PostgresBackend& backend, const std::string& sql, const std::vector<PgParam>& params,
                                std::string_view label) {
  auto client = lens_client(backend);
  if (!client) return unexpected(std::move(client.error()));
  return run_on(**client, sql, params, label);
}

// A value that does not read fails with the column reader's own text
// ("decode column {}: {}"), which names the column.
template <class T>
Result<T, ReadError> cell(Result<T, std::string> v) {
  if (!v) return unexpected(ReadError{analytics::ReadErrorKind::Backend, std::move(v.error())});
  return std::move(*v);
}

// Assigns the decoded value to out or returns from the enclosing function, so it fits only where
// the return type can carry a ReadError. The do/while makes it a single statement that takes a
// semicolon, and keeps its temporary local, so several uses can follow one another in the same
// block.
#define ORVIM_CELL(out, expr, label)                         \
  do {                                                       \
    auto cell_value_ = cell((expr));                         \
    if (!cell_value_) return unexpected(std::move(cell_value_.error())); \
    out = std::move(*cell_value_);                           \
  } while (0)

}  // namespace

// Picks one statement by kind; all three alias their figure as n, so a single decode at the end
// serves them all. A new kind needs its own case that sets both the label and the SQL, since both
// start empty.
Result<std::int64_t, ReadError> pg_count(PostgresBackend& backend, sqlite::CountKind kind,
                                         const analytics::TraceFilter& filter, const federation::CallerScope& scope) {
  const ReadQuery q = filtered(filter, scope);
  std::string sql;
  std::string_view name;
  switch (kind) {
    case sqlite::CountKind::Traces:
      name = "count_traces";
      // A trace has several events, so trace ids are counted distinct: five events of two traces
      // give 2.
      sql = "SELECT COUNT(DISTINCT trace_id) AS n FROM rododazaz.trace_events " + q.where();
      break;
    case sqlite::CountKind::Overrides:
      name = "count_overrides";
      // Counted in traces, not events. MAX over a trace's flags is 1 as soon as one event has the
      // override, so flags 0, 1, 1 add one to the count and 0, 0 add nothing.
      sql = "SELECT COUNT(*) AS n FROM (SELECT trace_id FROM rododazaz.trace_events " + q.where() +
            " GROUP BY trace_id HAVING MAX(" + kOverrideFlag + ") = 1) o";
      break;
    case sqlite::CountKind::IdentityChanges:
      name = "count_identity_changes";
      // The first name is no change, hence the minus one: names A, B and C give 2. COUNT(DISTINCT)
      // skips NULL names, so with no named event it is 0, and GREATEST turns the resulting -1 into
      // 0.
      sql = "SELECT GREATEST(COUNT(DISTINCT agent_name) - 1, 0) AS n FROM rododazaz.trace_events " + q.where();
      break;
  }
  auto client = lens_client(backend);
  if (!client) return unexpected(std::move(client.error()));
  auto r = run_on(**client, sql, q.params, name, true);
  if (!r) return unexpected(std::move(r.error()));
  std::int64_t n = 0;
  ORVIM_CELL(n, r->row(0).i64("n"), name);
  return n;
}

// Two statements on one client with the same conditions and parameters: the totals for whatever
// the filter selects, then the gaps when the filter names an agent. Without an agent the second is
// left out and gap_count keeps its initial value, since the sequence numbers of several agents
// would interleave and mean nothing as one chain.
Result<analytics::AuditChainAggregate, ReadError> pg_aggregate_audit_chain(PostgresBackend& backend,
                                                                          const analytics::TraceFilter& filter,
                                                                          const federation::CallerScope& scope) {
  const ReadQuery q = filtered(filter, scope);
  auto client = lens_client(backend);
  if (!client) return unexpected(std::move(client.error()));
  // COUNT(column) skips NULLs, so each total is the number of events that carry that audit field;
  // an event without a sequence number adds nothing to audit_total.
  auto totals = run_on(**client,
                       "SELECT COUNT(audit_sequence_number)::bigint AS audit_total, COUNT(audit_signature)::bigint AS "
                       "audit_signed, COUNT(audit_entry_hash)::bigint AS audit_hashed FROM rododazaz.trace_events " +
                           q.where(),
                       q.params, "aggregate_audit_chain totals", true);
  if (!totals) return unexpected(std::move(totals.error()));
  analytics::AuditChainAggregate a;
  const PgRow row = totals->row(0);
  ORVIM_CELL(a.audit_total, row.i64("audit_total"), "aggregate_audit_chain");
  ORVIM_CELL(a.audit_signed, row.i64("audit_signed"), "aggregate_audit_chain");
  ORVIM_CELL(a.audit_hashed, row.i64("audit_hashed"), "aggregate_audit_chain");
  // The gap count, only for one agent: events with a sequence number in
  // sequence order; one whose number exceeds its predecessor's by more than
  // one ends a gap.
  if (!filter.agent_id_hash) return a;
  // The text after q.where() starts with AND, so it needs at least one condition before it; the
  // agent filter tested above supplies that. The sequence numbers 5, 6, 9 give one gap (9 > 6 +
  // 1), not two, because holes are counted and not missing numbers. A repeated number is no gap,
  // and the first event has no predecessor, so p is NULL and it drops out.
  auto gaps = run_on(**client,
                     "SELECT COUNT(*)::bigint AS gap_count FROM (SELECT audit_sequence_number AS s, "
                     "LAG(audit_sequence_number) OVER (ORDER BY audit_sequence_number) AS p FROM rododazaz.trace_events " +
                         q.where() + " AND audit_sequence_number IS NOT NULL) g WHERE p IS NOT NULL AND s > p + 1",
                     q.params, "aggregate_audit_chain gaps", true);
  if (!gaps) return unexpected(std::move(gaps.error()));
  ORVIM_CELL(a.gap_count, gaps->row(0).i64("gap_count"), "aggregate_audit_chain");
  return a;
}

// Lists the holes that the gap count of pg_aggregate_audit_chain only counts, by the same rule.
// Only events inside the window are compared, so a hole whose near or far side lies outside it is
// not reported.
Result<std::vector<analytics::HashChainGap>, ReadError> pg_hash_chain_gaps(PostgresBackend& backend,
                                                                          const std::string& agent_id_hash,
                                                                          const analytics::TimeWindow& window,
                                                                          const federation::CallerScope& scope) {
  const ReadQuery q = windowed("agent_id_hash", agent_id_hash, window, scope);
  // Both LAG calls use the named window w, so the previous number and the previous time come from
  // the same event. The NOT NULL test sits inside the subquery, before LAG runs, so events without
  // a number cannot stand between two numbered ones.
  const std::string sql =
      "SELECT s, ts, p, pts FROM (SELECT audit_sequence_number AS s, ts, LAG(audit_sequence_number) OVER w AS p, "
      "LAG(ts) OVER w AS pts FROM rododazaz.trace_events " +
      q.where() +
      " AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number)) g "
      "WHERE p IS NOT NULL AND s > p + 1 ORDER BY s";
  auto r = run(backend, sql, q.params, "hash_chain_gaps");
  if (!r) return unexpected(std::move(r.error()));
  std::vector<analytics::HashChainGap> out;
  for (int i = 0; i < r->rows(); ++i) {
    const PgRow row = r->row(i);
    analytics::HashChainGap g;
    g.agent_id_hash = agent_id_hash;
    // Both ends are events that exist, and the missing numbers lie strictly between them: with 6
    // followed by 9, the start is 6, the end is 9, and 7 and 8 are absent.
    ORVIM_CELL(g.gap_end_seq, row.i64("s"), "hash_chain_gaps");
    ORVIM_CELL(g.gap_end_ts, row.time("ts"), "hash_chain_gaps");
    ORVIM_CELL(g.gap_start_seq, row.i64("p"), "hash_chain_gaps");
    ORVIM_CELL(g.gap_start_ts, row.time("pts"), "hash_chain_gaps");
    out.push_back(std::move(g));
  }
  return out;
}

// Builds a subquery that yields one value per agent, by trace for the override rate and by event
// for a payload metric, and hands it to a common outer statement that scores the agents against
// each other. Both branches must deliver the columns agent_id_hash, agent_name, v and
// sample_count.
Result<std::vector<analytics::DivergenceRow>, ReadError> pg_cross_agent_divergence(
    PostgresBackend& backend, const federation::CallerScope& scope, const std::string& deployment_domain,
    const analytics::TimeWindow& window, analytics::DeviationMetric metric) {
  const ReadQuery q = windowed("deployment_domain", deployment_domain, window, scope);
  const std::string considered = "FROM rododazaz.trace_events " + q.where();
  std::string sql;
  std::string label = "cross_agent_divergence";
  // The per-agent value v and sample count, then the z-score of each agent
  // against the domain's mean and sample deviation, all in one statement.
  std::string per;
  if (metric == analytics::DeviationMetric::ConscienceOverrideRate) {
    label += " override";
    // The inner query reduces each trace of an agent to one flag, the outer one averages the
    // flags: one overridden trace out of four gives v = 0.25 with a sample count of 4. The cast to
    // float8 comes before the division, as integer division would cut 1 / 4 to 0.
    per = "SELECT agent_id_hash, MIN(agent_name) AS agent_name, SUM(o)::float8 / COUNT(*) AS v, "
          "COUNT(*) AS sample_count FROM (SELECT agent_id_hash, MIN(agent_name) AS agent_name, MAX(" +
          std::string(kOverrideFlag) + ") AS o " + considered +
          " GROUP BY agent_id_hash, trace_id) t GROUP BY agent_id_hash HAVING COUNT(*) > 0";
  } else {
    // An event counts when its payload has the key; a JSON null there adds
    // to the sample count and not to the average.
    const sqlite::PayloadMetric& m = sqlite::kPayloadMetrics[static_cast<std::size_t>(metric)];
    // The table is indexed by the enum's value, so its order must follow the enumerators. The test
    // payload ? 'key' asks whether the key exists; the question mark is a jsonb operator here,
    // while parameters are written $n.
    per = "SELECT agent_id_hash, MIN(agent_name) AS agent_name, AVG(" + number_of(m.key) +
          ") AS v, COUNT(*) AS sample_count " + considered + " AND event_type = '" + std::string(m.event_type) +
          "' AND payload ? '" + std::string(m.key) + "' GROUP BY agent_id_hash HAVING COUNT(*) > 0";
  }
  // Agent values 0.1, 0.2 and 0.3 have mean 0.2 and sample deviation 0.1, so the scores are -1, 0
  // and 1. One agent alone has a NULL deviation and equal agents have 0; both cases give a score
  // of 0 instead of a NULL or a division by zero. The outer SELECT is needed because Postgres does
  // not accept an output alias inside an ORDER BY expression such as ABS(z_score). The hash
  // settles ties, so the order is stable.
  sql = "WITH per AS (" + per +
        "), st AS (SELECT AVG(v) AS m, STDDEV_SAMP(v) AS s FROM per) SELECT * FROM (SELECT agent_id_hash, agent_name, "
        "CASE WHEN st.s IS NULL OR st.s = 0 THEN 0 ELSE (per.v - st.m) / st.s END AS z_score, sample_count "
        "FROM per CROSS JOIN st) z ORDER BY ABS(z_score) DESC, agent_id_hash ASC";
  auto r = run(backend, sql, q.params, label);
  if (!r) return unexpected(std::move(r.error()));
  std::vector<analytics::DivergenceRow> rows;
  for (int i = 0; i < r->rows(); ++i) {
    const PgRow row = r->row(i);
    analytics::DivergenceRow d;
    ORVIM_CELL(d.agent_id_hash, row.text("agent_id_hash"), label);
    ORVIM_CELL(d.agent_name, row.opt_text("agent_name"), label);
    ORVIM_CELL(d.z_score, row.f64("z_score"), label);
    ORVIM_CELL(d.sample_count, row.i64("sample_count"), label);
    d.deviation_metric = metric;
    rows.push_back(std::move(d));
  }
  return rows;
}

Result<std::vector<analytics::OverrideRateRow>, ReadError> pg_conscience_override_rates(
    PostgresBackend& backend, const federation::CallerScope& scope, const std::string& deployment_domain,
    const analytics::TimeWindow& window) {
  const ReadQuery q = windowed("deployment_domain", deployment_domain, window, scope);
  // The same per-trace reduction as in the divergence statement, here keeping the raw counts. An
  // agent that used several names is still one row, and MIN picks one of the names in a repeatable
  // way. An agent with no event in the window has no row at all.
  const std::string sql =
      "SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS "
      "deployment_domain, SUM(o)::bigint AS override_count, COUNT(*) AS trace_count FROM (SELECT agent_id_hash, "
      "MIN(agent_name) AS agent_name, MIN(deployment_domain) AS deployment_domain, MAX(" +
      std::string(kOverrideFlag) + ") AS o FROM rododazaz.trace_events " + q.where() +
      " GROUP BY agent_id_hash, trace_id) t GROUP BY agent_id_hash ORDER BY agent_id_hash";
  auto r = run(backend, sql, q.params, "conscience_override_rates");
  if (!r) return unexpected(std::move(r.error()));
  std::vector<analytics::OverrideRateRow> rows;
  for (int i = 0; i < r->rows(); ++i) {
    const PgRow row = r->row(i);
    analytics::OverrideRateRow o;
    ORVIM_CELL(o.agent_id_hash, row.text("agent_id_hash"), "conscience_override_rates");
    ORVIM_CELL(o.agent_name, row.opt_text("agent_name"), "conscience_override_rates");
    ORVIM_CELL(o.deployment_domain, row.opt_text("deployment_domain"), "conscience_override_rates");
    ORVIM_CELL(o.override_count, row.i64("override_count"), "conscience_override_rates");
    ORVIM_CELL(o.trace_count, row.i64("trace_count"), "conscience_override_rates");
    rows.push_back(std::move(o));
  }
  // Works on the whole list, so it runs once, after the last row has been read.
  sqlite::finish_override_rates(rows);
  return rows;
}

// Runs one statement per payload metric on a single client. The first failure ends the function
// with an error, so a caller never gets a list with some metrics silently left out.
Result<std::vector<analytics::TemporalDriftRow>, ReadError> pg_temporal_drift(
    PostgresBackend& backend, const federation::CallerScope& scope, const std::string& agent_id_hash,
    const analytics::TimeWindow& baseline, const analytics::TimeWindow& comparison) {
  ReadQuery q;
  q.conds.push_back("agent_id_hash = " + q.push(PgParam::text(agent_id_hash)));
  // The four bounds become $2 to $5. Their placeholder texts are used again in the FILTER clauses
  // below, so each bound is sent once and the row condition and the per-window split cannot
  // disagree.
  const std::string b0 = q.push(PgParam::time(baseline.since));
  const std::string b1 = q.push(PgParam::time(baseline.until));
  const std::string c0 = q.push(PgParam::time(comparison.since));
  const std::string c1 = q.push(PgParam::time(comparison.until));
  // The outer parentheses keep the OR together when it is joined to the other conditions by AND;
  // without them the second window would escape the agent and the scope conditions.
  q.conds.push_back("((ts >= " + b0 + " AND ts < " + b1 + ") OR (ts >= " + c0 + " AND ts < " + c1 + "))");
  q.scope(scope);
  std::vector<analytics::TemporalDriftRow> out;
  auto client = lens_client(backend);
  if (!client) return unexpected(std::move(client.error()));
  // One aggregate per metric: each window's mean, sample variance and count
  // come from the server. An event in both windows counts in both; a key
  // holding JSON null counts but adds no value; a value whose text is not a
  // number fails the statement.
  const std::string in_base = "ts >= " + b0 + " AND ts < " + b1;
  const std::string in_comp = "ts >= " + c0 + " AND ts < " + c1;
  for (const sqlite::PayloadMetric& m : sqlite::kPayloadMetrics) {
    const std::string key(m.key);
    const std::string value = "(payload->>'" + key + "')::float8";
    // One pass over the rows of both windows, with FILTER assigning them to each side. Values 1, 2
    // and 3 in the baseline give base_m 2, base_v 1 and base_n 3.
    const std::string sql =
        "SELECT AVG(" + value + ") FILTER (WHERE " + in_base + ") AS base_m, VAR_SAMP(" + value + ") FILTER (WHERE " +
        in_base + ") AS base_v, COUNT(*) FILTER (WHERE " + in_base + ") AS base_n, AVG(" + value +
        ") FILTER (WHERE " + in_comp + ") AS comp_m, VAR_SAMP(" + value + ") FILTER (WHERE " + in_comp +
        ") AS comp_v, COUNT(*) FILTER (WHERE " + in_comp + ") AS comp_n FROM rododazaz.trace_events " + q.where() +
        " AND event_type = '" + std::string(m.event_type) + "' AND payload ? '" + key + "'";
    auto r = (*client)->exec(sql, q.params);
    if (!r) return unexpected(read_backend("temporal_drift query", r.error().message));
    if (r->rows() != 1) {
      return unexpected(read_backend("temporal_drift query", std::to_string(r->rows()) + " rows, expected one"));
    }
    const PgRow row = r->row(0);
    // Column failures read as the decoder words them ("decode column {}: {}").
    auto failed = [](std::string text) { return ReadError{analytics::ReadErrorKind::Backend, std::move(text)}; };
    sqlite::WindowMoments base;
    sqlite::WindowMoments comp;
    auto bn = row.i64("base_n");
    if (!bn) return unexpected(failed(std::move(bn.error())));
    auto cn = row.i64("comp_n");
    if (!cn) return unexpected(failed(std::move(cn.error())));
    base.n = *bn;
    comp.n = *cn;
    // With no event on one side there is nothing to compare, so the metric is left out of the
    // result and not reported as zero drift.
    if (base.n == 0 || comp.n == 0) continue;
    // A NULL mean or variance counts as 0 (one value has no sample variance).
    const std::pair<const char*, double*> figures[] = {
        {"base_m", &base.mean}, {"comp_m", &comp.mean}, {"base_v", &base.variance}, {"comp_v", &comp.variance}};
    for (const auto& [column, figure] : figures) {
      auto v = row.opt_f64(column);
      if (!v) return unexpected(failed(std::move(v.error())));
      *figure = v->value_or(0.0);
    }
    // The helper may return nothing for a metric, so the result can hold fewer rows than there are
    // metrics; callers must look a metric up by its name and not by its position.
    if (auto d = sqlite::drift_row_from_moments(m.metric, baseline, comparison, base, comp)) {
      out.push_back(std::move(*d));
    }
  }
  return out;
}

#undef ORVIM_CELL

}  // namespace orvim::persist::store::postgres
