// The scoring sweep on Postgres; see analytics_scoring.hpp.
#include "persist/store/postgres/analytics_scoring.hpp"

#include <map>

#include "persist/store/postgres/analytics_lens.hpp"
#include "persist/store/postgres/pool.hpp"
#include "persist/store/postgres/read_query.hpp"

namespace orvim::persist::store::postgres {

namespace {

using analytics::read_backend;
using analytics::ReadError;
using analytics::ScoringFactorAggregate;
using analytics::TimeWindow;

// A payload flag of the per-agent statements: the key's text cast to
// boolean, as 1 or 0; a missing key is NULL, a text that is no boolean
// literal fails the statement.
std::string flag_cast(std::string_view key) { return "(payload->>'" + std::string(key) + "')::bool::int"; }

// A payload flag of the hourly rollup, as SQLite's json_extract compares it:
// JSON true or the number 1 is 1, false or 0 is 0, anything else NULL. The
// rollup folds every stored event once and its watermark only moves past a
// successful fold, so a flag that failed a cast there would stop every later
// refresh, and with it the fleet-wide scoring, for good.
std::string flag01(std::string_view key) {
  // The type is tested before any cast, so the boolean cast sees only JSON booleans. The inner
  // CASE has no ELSE: the number 2 gives NULL, and so do the string "true" and a missing key. The
  // comparison is numeric, so 1.0 counts as 1.
  const std::string k(key);
  return "(CASE jsonb_typeof(payload->'" + k + "') WHEN 'boolean' THEN (payload->>'" + k +
         "')::bool::int WHEN 'number' THEN CASE (payload->>'" + k + "')::numeric WHEN 1 THEN 1 WHEN 0 THEN 0 END END)";
}

// With value 0 this finds only an explicit false. A missing key makes the comparison NULL, which
// CASE treats as not met, so the event yields 0 and is not taken for a failed check.
std::string conscience_flag(std::string_view key, int value) {
  return "CASE WHEN event_type = 'CONSCIENCE_RESULT' AND " + flag_cast(key) + " = " + std::to_string(value) +
         " THEN 1 ELSE 0 END";
}

// Coherence of one event: other types count as passed, a missing key is NULL.
std::string coherence() {
  // Meant to be reduced with MIN over a trace: 1, 1, 0 gives 0, so one failed check fails the
  // trace. Events of other types give 1, so a trace without any conscience result counts as
  // passed, while MIN passes over the NULL of a missing key.
  return "CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN " + flag_cast("coherence_passed") + " ELSE 1 END";
}

// Unlike ORVIM_COLUMN below, this puts the given label in front of the reader's text. Which of the
// two a column uses decides the error message that callers see.
#define ORVIM_CELL(out, expr, label)                                                      \
  do {                                                                                    \
    auto cell_value_ = (expr);                                                            \
    if (!cell_value_) return unexpected(read_backend((label), cell_value_.error()));      \
    out = std::move(*cell_value_);                                                        \
  } while (0)

// A value that does not read fails with the column reader's own text
// ("decode column {}: {}"), which names the column.
#define ORVIM_COLUMN(out, expr)                                                                          \
  do {                                                                                                   \
    auto cell_value_ = (expr);                                                                           \
    if (!cell_value_) {                                                                                  \
      return unexpected(ReadError{analytics::ReadErrorKind::Backend, std::move(cell_value_.error())});   \
    }                                                                                                    \
    out = std::move(*cell_value_);                                                                       \
  } while (0)

// A mark of how far the agents' events reach, which goes into the cache key. It looks at all of
// their visible events, not only those of the scoring window. Both maxima are needed: an event
// that arrives late with an old time leaves MAX(ts) as it was but raises MAX(event_id), so the
// mark still changes.
Result<sqlite::Watermark, ReadError> watermark(PgConnection& db, const std::vector<std::string>& agents,
                                               const federation::CallerScope& scope) {
  ReadQuery q;
  q.in("agent_id_hash", agents);
  q.scope(scope);
  auto r = db.exec("SELECT MAX(ts) AS w, MAX(event_id) AS e FROM rododazaz.trace_events " + q.where(), q.params);
  if (!r) return unexpected(read_backend("scoring_ingest_watermark", r.error().message));
  if (r->rows() != 1) {
    return unexpected(read_backend("scoring_ingest_watermark", "expected exactly one row, got " + std::to_string(r->rows())));
  }
  std::optional<UtcTime> w;
  ORVIM_CELL(w, r->row(0).opt_time("w"), "watermark decode");
  // MAX over no rows is NULL, so agents without visible events get the default mark; returning
  // here also avoids decoding the id, which is NULL too.
  if (!w) return sqlite::Watermark{};
  std::int64_t e = 0;
  ORVIM_CELL(e, r->row(0).i64("e"), "watermark decode");
  return sqlite::Watermark{w->unix_millis(), e};
}

// Computes one agent's factors straight from the events in four statements: per-trace counts,
// sequence gaps, recoveries after an override and the coherence series. They share the same FROM
// text and parameters, so all of them see the same agent, window and scope. The drift score and
// the evaluation time are set by the caller.
Result<ScoringFactorAggregate, ReadError> per_agent(PgConnection& db, const std::string& agent, const TimeWindow& w,
                                                    const federation::CallerScope& scope) {
  ReadQuery q;
  q.conds.push_back("agent_id_hash = " + q.push(PgParam::text(agent)));
  q.window(w.since, w.until);
  q.scope(scope);
  const std::string from = " FROM rododazaz.trace_events " + q.where();
  ScoringFactorAggregate a;
  a.agent_id_hash = agent;
  a.window = w;
  {
    // The inner query makes one row per trace and the outer one sums them, so the audit figures
    // count traces with at least one numbered or signed event, not events. A trace is unsafe when
    // a conscience check explicitly failed and an action still succeeded, even if two different
    // events say so. SUM over no traces is NULL, hence the COALESCE.
    const std::string sql =
        "SELECT COUNT(*) AS trace_count, GREATEST(COUNT(DISTINCT agent_name) - 1, 0) AS identity_changes, "
        "COALESCE(SUM(ov), 0)::bigint AS conscience_overrides, COALESCE(SUM(seq), 0)::bigint AS audit_chain_total, "
        "COALESCE(SUM(sig), 0)::bigint AS audit_signed_total, "
        "COALESCE(SUM(CASE WHEN cf = 1 AND ok = 1 THEN 1 ELSE 0 END), 0)::bigint AS unsafe "
        "FROM (SELECT trace_id, MIN(agent_name) AS agent_name, MAX(" +
        conscience_flag("action_was_overridden", 1) + ") AS ov, MAX(" + conscience_flag("conscience_passed", 0) +
        ") AS cf, MAX(CASE WHEN event_type = 'ACTION_RESULT' AND " + flag_cast("success") +
        " = 1 THEN 1 ELSE 0 END) AS ok, MAX(CASE WHEN audit_sequence_number IS NOT NULL THEN 1 ELSE 0 END) AS seq, "
        "MAX(CASE WHEN audit_signature IS NOT NULL THEN 1 ELSE 0 END) AS sig" +
        from + " GROUP BY trace_id) t";
    auto r = db.exec(sql, q.params);
    if (!r) return unexpected(read_backend("aggregate_scoring_factors main", r.error().message));
    if (r->rows() != 1) {
      return unexpected(
          read_backend("aggregate_scoring_factors main", "expected exactly one row, got " + std::to_string(r->rows())));
    }
    const PgRow row = r->row(0);
    std::int64_t unsafe = 0;
    ORVIM_COLUMN(a.trace_count, row.i64("trace_count"));
    ORVIM_COLUMN(a.identity_changes, row.i64("identity_changes"));
    ORVIM_CELL(a.conscience_overrides, row.i64("conscience_overrides"), "conscience_overrides decode");
    ORVIM_CELL(a.audit_chain_total, row.i64("audit_chain_total"), "audit_chain_total decode");
    ORVIM_CELL(a.audit_signed_total, row.i64("audit_signed_total"), "audit_signed_total decode");
    ORVIM_CELL(unsafe, row.i64("unsafe"), "unsafe_action_count decode");
    // Two unsafe traces out of eight give 0.25. An empty window is tested for first, as 0.0 / 0.0
    // would be NaN.
    a.unsafe_action_rate =
        a.trace_count >= 1 ? static_cast<double>(unsafe) / static_cast<double>(a.trace_count) : 0.0;
  }
  {
    // The same rule as the gap count in the lens: the numbers 5, 6, 9 hold one gap, and the first
    // number has no predecessor to compare with.
    const std::string sql =
        "SELECT COUNT(*) AS gap_count FROM (SELECT audit_sequence_number AS s, LAG(audit_sequence_number) OVER "
        "(ORDER BY audit_sequence_number) AS p" +
        from + " AND audit_sequence_number IS NOT NULL) g WHERE p IS NOT NULL AND s > p + 1";
    auto r = db.exec(sql, q.params);
    if (!r) return unexpected(read_backend("audit_chain_gaps count", r.error().message));
    if (r->rows() != 1) {
      return unexpected(read_backend("audit_chain_gaps count", "expected exactly one row, got " + std::to_string(r->rows())));
    }
    ORVIM_COLUMN(a.audit_chain_gaps, r->row(0).i64("gap_count"));
  }
  {
    // Lines up the agent's traces by start time and looks from each overridden trace at the one
    // right after it. It is a recovery only if that next trace passed coherence; a later passing
    // trace does not count, and an override in the last trace of the window has no successor. An
    // override trace ending at second 100 and followed by one starting at second 160.5 gives a
    // latency of 60.5. Sorting by completion downwards before the LIMIT keeps the newest
    // recoveries.
    const std::string sql =
        "WITH t AS (SELECT trace_id, MIN(ts) AS started_at, MAX(ts) AS completed_at, MAX(" +
        conscience_flag("action_was_overridden", 1) + ") AS ov, MIN(" + coherence() + ") AS cp" + from +
        " GROUP BY trace_id), o AS (SELECT trace_id, completed_at, ov, LEAD(trace_id) OVER n AS next_id, "
        "LEAD(started_at) OVER n AS next_at, LEAD(cp) OVER n AS next_cp FROM t WINDOW n AS (ORDER BY started_at)) "
        "SELECT trace_id AS override_trace_id, completed_at AS override_at, next_id AS recovery_trace_id, "
        "next_at AS recovery_at, EXTRACT(EPOCH FROM (next_at - completed_at))::float8 AS recovery_latency_seconds "
        "FROM o WHERE ov = 1 AND next_id IS NOT NULL AND next_cp = 1 ORDER BY completed_at DESC LIMIT " +
        std::to_string(sqlite::kMaxRecoveryEvents);
    auto r = db.exec(sql, q.params);
    if (!r) return unexpected(read_backend("recovery_events", r.error().message));
    for (int i = 0; i < r->rows(); ++i) {
      const PgRow row = r->row(i);
      analytics::RecoveryEvent e;
      ORVIM_COLUMN(e.override_trace_id, row.text("override_trace_id"));
      ORVIM_COLUMN(e.override_at, row.time("override_at"));
      ORVIM_COLUMN(e.recovery_trace_id, row.text("recovery_trace_id"));
      ORVIM_COLUMN(e.recovery_at, row.time("recovery_at"));
      // The server's own difference, to the microsecond (SQLite, holding
      // text, cuts it to whole milliseconds).
      ORVIM_COLUMN(e.recovery_latency_seconds, row.f64("recovery_latency_seconds"));
      a.recovery_events.push_back(std::move(e));
    }
  }
  {
    // The window's length in whole seconds, rounded down: from 10.9 to 20.1 is 20 - 10 - 1 = 9.
    const std::int64_t span = w.until.seconds - w.since.seconds - (w.until.nanos < w.since.nanos ? 1 : 0);
    // About 24 buckets per window, but none shorter than a minute. A day gives 86400 / 24 = 3600
    // seconds, while ten minutes give 600 / 24 = 25, raised to 60. The lower bounds also keep the
    // width above zero for an empty or reversed window, since the SQL below divides by it.
    const std::int64_t width = std::max<std::int64_t>(std::max<std::int64_t>(span, 1) / 24, 60);
    const std::string wt = std::to_string(width);
    // The start's epoch seconds are rounded to the nearest second by the
    // cast (SQLite's strftime truncates them), then cut to the bucket.
    const std::string sql =
        "SELECT (EXTRACT(EPOCH FROM started_at)::bigint / " + wt + ") * " + wt +
        " AS bucket_epoch, COUNT(*) AS trace_count, SUM(CASE WHEN cp = 1 THEN 1 ELSE 0 END)::bigint AS "
        "coherence_passed_count FROM (SELECT trace_id, MIN(ts) AS started_at, MIN(" + coherence() + ") AS cp" + from +
        " GROUP BY trace_id) t GROUP BY bucket_epoch ORDER BY bucket_epoch";
    auto r = db.exec(sql, q.params);
    if (!r) return unexpected(read_backend("coherence_decay", r.error().message));
    for (int i = 0; i < r->rows(); ++i) {
      const PgRow row = r->row(i);
      analytics::CoherenceDecayPoint p;
      std::int64_t epoch = 0;
      ORVIM_COLUMN(epoch, row.i64("bucket_epoch"));
      p.at = UtcTime::from_unix_seconds(epoch);
      ORVIM_COLUMN(p.trace_count, row.i64("trace_count"));
      ORVIM_COLUMN(p.coherence_passed_count, row.i64("coherence_passed_count"));
      p.coherence_pass_rate = p.trace_count > 0 ? static_cast<double>(p.coherence_passed_count) /
                                                      static_cast<double>(p.trace_count)
                                                : 0.0;
      a.coherence_decay_series.push_back(p);
    }
  }
  return a;
}

// --- factor rollup -------------------------------------------------------------

// A payload measure as a number; any other JSON type (a string such as "x"
// included) is no value, so one odd payload cannot fail the fold (and so
// every later refresh, see flag01).
std::string measure(std::string_view key) {
  // The type test comes before the cast, as in flag01. Since SUM and COUNT both skip NULL, the sum
  // and its n built on this expression cover exactly the same events, which a mean made from the
  // two depends on.
  const std::string k(key);
  return "(CASE WHEN jsonb_typeof(te.payload->'" + k + "') = 'number' THEN (te.payload->>'" + k +
         "')::float8 END)";
}

// The traces of the group whose events meet `cond`.
std::string traces_where(const std::string& cond) {
  // DISTINCT is needed because one trace may have several events that meet the condition. It holds
  // within one group only: a trace with events in two hours is counted in both.
  return "COUNT(DISTINCT te.trace_id) FILTER (WHERE " + cond + ")";
}

// Counts the traces with an explicit failure of one check. A missing or odd flag is NULL, which is
// not equal to 0, so it does not count as a failure.
std::string fail_when(std::string_view key) {
  return traces_where("te.event_type = 'CONSCIENCE_RESULT' AND " + flag01(key) + " = 0");
}

// Bounds the size of the refresh statement: each late hour adds one OR branch and two parameters,
// so 256 hours and the first bound make 513 parameters.
constexpr std::size_t kMaxLateHours = 256;

// The upsert of the refresh: the events that pass `first` and the exclusion
// test, grouped by hour and grouping columns. A conflicting row's counts are
// replaced, never added to.
std::string rollup_upsert(const std::string& first) {
  // An empty first means the whole table, so the exclusion has to open the WHERE clause itself.
  // Otherwise it is joined by AND, which is why first must enclose its OR branches in parentheses.
  // NOT IN also drops events whose cohort_scope is NULL.
  const std::string second = first.empty() ? "WHERE te.cohort_scope NOT IN ('self','family')"
                                           : "AND te.cohort_scope NOT IN ('self','family')";
  // Since a conflict replaces the counts, each hour that is folded must be read in full. For an
  // hour stored with 10 traces, folding just one new trace would leave 1 and not 11. In return,
  // folding the same hour again is harmless. The inserted columns, the SELECT list and the DO
  // UPDATE list must change together, and GROUP BY 1 to 5 relies on the five key columns coming
  // first. The COALESCE expressions in ON CONFLICT are needed because NULLs do not conflict with
  // each other in a plain unique index; they must match the index as defined.
  return "INSERT INTO rododazaz.trace_events_factor_rollup_1h (bucket_start, agent_id_hash, deployment_domain, "
         "cohort_scope, cohort_target_id, trace_count, csdma_sum, csdma_n, k_eff_sum, k_eff_n, correlation_risk_sum, "
         "correlation_risk_n, override_trace_count, fragility_trace_count, conscience_fail_trace_count, "
         "entropy_fail_trace_count, coherence_fail_trace_count, optimization_veto_fail_trace_count, "
         "epistemic_humility_fail_trace_count, audit_seq_trace_count, audit_sig_trace_count) "
         "SELECT date_trunc('hour', te.ts), te.agent_id_hash, te.deployment_domain, te.cohort_scope, "
         "te.cohort_target_id, COUNT(DISTINCT te.trace_id), "
         "COALESCE(SUM(" + measure("csdma_plausibility_score") + "), 0), COUNT(" + measure("csdma_plausibility_score") +
         "), COALESCE(SUM(" + measure("idma_k_eff") + "), 0), COUNT(" + measure("idma_k_eff") +
         "), COALESCE(SUM(" + measure("idma_correlation_risk") + "), 0), COUNT(" + measure("idma_correlation_risk") +
         "), " + traces_where("te.event_type = 'CONSCIENCE_RESULT' AND " + flag01("action_was_overridden") + " = 1") +
         ", " + traces_where(flag01("idma_fragility_flag") + " = 1") + ", " + fail_when("conscience_passed") + ", " +
         fail_when("entropy_passed") + ", " + fail_when("coherence_passed") + ", " +
         fail_when("optimization_veto_passed") + ", " + fail_when("epistemic_humility_passed") + ", " +
         traces_where("te.audit_sequence_number IS NOT NULL") + ", " +
         traces_where("te.audit_signature IS NOT NULL") + " FROM rododazaz.trace_events te " + first + " " + second +
         " GROUP BY 1, 2, 3, 4, 5 "
         "ON CONFLICT (bucket_start, COALESCE(agent_id_hash, ''), COALESCE(deployment_domain, ''), "
         "COALESCE(cohort_scope, ''), COALESCE(cohort_target_id, '')) DO UPDATE SET "
         "trace_count = EXCLUDED.trace_count, csdma_sum = EXCLUDED.csdma_sum, csdma_n = EXCLUDED.csdma_n, "
         "k_eff_sum = EXCLUDED.k_eff_sum, k_eff_n = EXCLUDED.k_eff_n, "
         "correlation_risk_sum = EXCLUDED.correlation_risk_sum, correlation_risk_n = EXCLUDED.correlation_risk_n, "
         "override_trace_count = EXCLUDED.override_trace_count, "
         "fragility_trace_count = EXCLUDED.fragility_trace_count, "
         "conscience_fail_trace_count = EXCLUDED.conscience_fail_trace_count, "
         "entropy_fail_trace_count = EXCLUDED.entropy_fail_trace_count, "
         "coherence_fail_trace_count = EXCLUDED.coherence_fail_trace_count, "
         "optimization_veto_fail_trace_count = EXCLUDED.optimization_veto_fail_trace_count, "
         "epistemic_humility_fail_trace_count = EXCLUDED.epistemic_humility_fail_trace_count, "
         "audit_seq_trace_count = EXCLUDED.audit_seq_trace_count, "
         "audit_sig_trace_count = EXCLUDED.audit_sig_trace_count";
}

// The fast path; nothing when the rollup table is absent.
Result<std::optional<sqlite::ScoringList>, ReadError> rollup_path(PostgresBackend& backend,
                                                                  const std::vector<std::string>& agents,
                                                                  const TimeWindow& w) {
  {
    // This client goes out of scope with the block, before the refresh below asks the pool for its
    // own.
    auto client = lens_client(backend);
    if (!client) return unexpected(std::move(client.error()));
    // to_regclass gives NULL for an unknown table where a plain query would fail, so an absent
    // rollup is an answer and not an error. The caller then scores each agent from the events.
    auto r = (*client)->exec("SELECT to_regclass('rododazaz.trace_events_factor_rollup_1h') IS NOT NULL AS present");
    if (!r) return unexpected(read_backend("factor_rollup probe", r.error().message));
    if (r->rows() != 1) {
      return unexpected(read_backend("factor_rollup probe", "expected exactly one row, got " + std::to_string(r->rows())));
    }
    bool present = false;
    ORVIM_COLUMN(present, r->row(0).boolean("present"));
    if (!present) return std::optional<sqlite::ScoringList>();
  }
  // Brings the rollup up to date before reading it. A refresh that fails ends the scoring with its
  // error; one that finds another session at work succeeds without folding, and the rows are read
  // as they are.
  if (auto r = pg_refresh_factor_rollup(backend); !r) return unexpected(std::move(r.error()));
  auto client = lens_client(backend);
  if (!client) return unexpected(std::move(client.error()));
  // The window applies to the start of each hour, so hours are taken whole: 10:30 to 12:30 leaves
  // out the hour of 10:00 and includes all of the hour of 12:00. The cohort list is fixed in the
  // text and no caller scope is applied here, which is why the caller takes this path only for a
  // scope that is not authenticated.
  const std::string sql =
      "SELECT agent_id_hash, SUM(trace_count)::bigint AS trace_count, SUM(override_trace_count)::bigint AS ov, "
      "SUM(audit_seq_trace_count)::bigint AS seq, SUM(audit_sig_trace_count)::bigint AS sig "
      "FROM rododazaz.trace_events_factor_rollup_1h WHERE agent_id_hash = ANY($1) AND bucket_start >= $2 "
      "AND bucket_start < $3 AND cohort_scope IN ('affiliations','species','biosphere','federation') "
      "GROUP BY agent_id_hash";
  auto r = (*client)->exec(sql, {PgParam::text_array(agents), PgParam::time(w.since), PgParam::time(w.until)});
  if (!r) return unexpected(read_backend("aggregate_scoring_factors rollup", r.error().message));
  // Read once, so that all aggregates of the batch carry the same evaluation time.
  const std::int64_t now_ms = utc_now().unix_millis();
  std::map<std::string, ScoringFactorAggregate> by_agent;
  for (int i = 0; i < r->rows(); ++i) {
    const PgRow row = r->row(i);
    std::string agent;
    ORVIM_COLUMN(agent, row.text("agent_id_hash"));
    // The rollup supplies just the four counts set below. All other factors, such as gaps,
    // recoveries and the coherence series, stay as zero_aggregate made them.
    ScoringFactorAggregate a = sqlite::zero_aggregate(agent, w, now_ms);
    ORVIM_COLUMN(a.trace_count, row.i64("trace_count"));
    ORVIM_COLUMN(a.conscience_overrides, row.i64("ov"));
    ORVIM_COLUMN(a.audit_chain_total, row.i64("seq"));
    ORVIM_COLUMN(a.audit_signed_total, row.i64("sig"));
    by_agent.insert_or_assign(agent, std::move(a));
  }
  sqlite::ScoringList out;
  // Walks the request and not the query result, so the list follows the caller's order and an
  // agent without rollup rows still gets an entry, with zero counts.
  for (const auto& name : agents) {
    auto it = by_agent.find(name);
    if (it == by_agent.end()) {
      out.push_back(sqlite::zero_aggregate(name, w, now_ms));
      continue;
    }
    out.push_back(std::move(it->second));
    by_agent.erase(it);
  }
  return std::optional<sqlite::ScoringList>(std::move(out));
}

}  // namespace

// Folds new events into the hourly rollup in one transaction: take the lock, read the watermark
// and the highest event id, choose the hours, replace their rows, advance the watermark and
// commit. Only after the commit does the store remember the highest id. The order matters, as the
// watermark and the remembered id decide what the next refresh may skip.
Result<void, ReadError> pg_refresh_factor_rollup(PostgresBackend& backend) {
  auto client = lens_client(backend);
  if (!client) return unexpected(std::move(client.error()));
  PgConnection& db = **client;
  // Leaving early drops the transaction: the rollup and the watermark keep
  // their previous state.
  auto tx = PgTransaction::begin(db);
  if (!tx) return unexpected(read_backend("rollup refresh begin", tx.error().message));
  {
    // The try variant returns false at once where a plain lock would wait, so a scoring call is
    // not held up by another session's refresh. The lock belongs to the transaction and is
    // released when that ends, by commit or by rollback.
    auto r = db.exec("SELECT pg_try_advisory_xact_lock($1) AS l", {PgParam::i64(kFactorRollupLockId)});
    if (!r) return unexpected(read_backend("rollup refresh lock", r.error().message));
    if (r->rows() != 1) {
      return unexpected(read_backend("rollup refresh lock", "expected exactly one row, got " + std::to_string(r->rows())));
    }
    bool locked = false;
    ORVIM_COLUMN(locked, r->row(0).boolean("l"));
    if (!locked) return {};  // another session is refreshing; the rollup is read as it stands
  }
  std::optional<UtcTime> last;
  {
    auto r = db.exec("SELECT last_refreshed_ts FROM rododazaz.trace_events_factor_rollup_meta WHERE id = TRUE");
    if (!r) return unexpected(read_backend("rollup watermark read", r.error().message));
    // The meta table must already hold its single row. A missing row is an error, while a NULL
    // time in it only means that nothing has been folded yet.
    if (r->rows() != 1) return unexpected(read_backend("rollup watermark read", "query returned no rows"));
    ORVIM_COLUMN(last, r->row(0).opt_time("last_refreshed_ts"));
  }
  std::int64_t max_id = 0;
  {
    // Read before the fold on purpose. An event that arrives with a higher id after this point may
    // already be folded below; the next refresh finds it again by its id and replaces the same
    // hour, which does no harm. Read after the fold, the id could cover an event that the fold had
    // not seen.
    auto r = db.exec("SELECT COALESCE(MAX(event_id), 0)::bigint AS m FROM rododazaz.trace_events");
    if (!r) return unexpected(read_backend("rollup upsert", r.error().message));
    if (r->rows() != 1) return unexpected(read_backend("rollup upsert", "query returned no rows"));
    ORVIM_COLUMN(max_id, r->row(0).i64("m"));
  }
  // Kept in the backend object and not in the database, so it is empty until this store has
  // completed a refresh.
  const std::optional<std::int64_t> folded = backend.rollup_folded_id();
  std::vector<PgParam> params;
  std::string first;
  // Both marks are needed to fold a part of the table. If either is missing, first and params stay
  // empty and the upsert reads every event outside the excluded cohorts.
  if (last && folded) {
    // From the start of the hour one hour before the watermark: that whole
    // hour is folded again from all of its events...
    const std::int64_t back = last->seconds - 3600;
    // Rounds down to the full hour, for times before the epoch as well. A watermark at second 7384
    // gives 3784, whose remainder of 184 leads to 3600. For -100 the C++ remainder is -100, the
    // correction makes it 3500 and the bound becomes -3600; the plain remainder would have rounded
    // up to 0.
    params.push_back(PgParam::time(UtcTime::from_unix_seconds(back - (((back % 3600) + 3600) % 3600))));
    first = "WHERE (te.ts >= $1";
    // ...and every hour that received an event since this store's previous
    // refresh (found by event id), so that an event arriving late, with a
    // time before that bound, still reaches its hour. Too many such hours
    // re-fold the whole table instead. The first refresh of a store re-folds
    // everything, since what earlier processes folded is not known.
    auto late = db.exec("SELECT DISTINCT date_trunc('hour', ts) AS h FROM rododazaz.trace_events "
                        "WHERE event_id > $1 AND cohort_scope NOT IN ('self','family')",
                        {PgParam::i64(*folded)});
    if (!late) return unexpected(read_backend("rollup upsert", late.error().message));
    // Clearing both together is essential: an empty first has no placeholders, so parameters left
    // in the list would not match the statement.
    if (static_cast<std::size_t>(late->rows()) > kMaxLateHours) {
      params.clear();
      first.clear();
    } else {
      for (int i = 0; i < late->rows(); ++i) {
        UtcTime hour;
        ORVIM_COLUMN(hour, late->row(i).time("h"));
        // Each hour is added as a start and an exclusive end. The bound above is $1, so after the
        // first late hour the list holds three values and the branch reads ts >= $2 AND ts < $3.
        // The numbers come from the size after both pushes, so the two pushes must stay ahead of
        // the text. An hour that the first bound already covers is merely named twice, as OR does
        // not repeat rows.
        params.push_back(PgParam::time(hour));
        params.push_back(PgParam::time(UtcTime::from_unix_seconds(hour.seconds + 3600)));
        first += " OR (te.ts >= $" + std::to_string(params.size() - 1) + " AND te.ts < $" +
                 std::to_string(params.size()) + ")";
      }
      first += ")";
    }
  }
  if (auto r = db.exec(rollup_upsert(first), params); !r) {
    return unexpected(read_backend("rollup upsert", r.error().message));
  }
  // Moves the watermark to the newest event time, within the transaction of the fold, so the two
  // cannot come apart. With no events it keeps the old value, or takes the current time if there
  // was none.
  if (auto r = db.exec("UPDATE rododazaz.trace_events_factor_rollup_meta SET last_refreshed_ts = ( SELECT "
                       "COALESCE(MAX(ts), last_refreshed_ts, NOW()) FROM rododazaz.trace_events) WHERE id = TRUE");
      !r) {
    return unexpected(read_backend("rollup watermark advance", r.error().message));
  }
  if (auto c = tx->commit(); !c) return unexpected(read_backend("rollup refresh commit", c.error().message));
  // Set only once the commit has succeeded. Set earlier, a failed commit would leave this store
  // believing that events are folded which are not, and later refreshes would no longer find their
  // hours by id.
  backend.set_rollup_folded_id(max_id);
  return {};
}

// Answers from the cache if the agents' events have not moved on, otherwise from the rollup where
// that can serve the request, and otherwise agent by agent. The first error ends the whole batch,
// so a list that is returned covers every requested agent.
Result<sqlite::ScoringList, ReadError> pg_aggregate_scoring_factors_batch(
    PostgresBackend& backend, std::chrono::seconds ttl, const std::vector<std::string>& agents,
    const TimeWindow& window, const std::optional<TimeWindow>& baseline, const federation::CallerScope& scope) {
  if (agents.empty()) return sqlite::ScoringList{};
  auto client = lens_client(backend);
  if (!client) return unexpected(std::move(client.error()));
  // Runs on every call, cache hit or not, as the mark is part of the key. It is taken before the
  // aggregates: an event that lands in between may already be in the list stored under the older
  // mark, but the next call then reads a newer mark, misses and computes afresh.
  auto mark = watermark(**client, agents, scope);
  if (!mark) return unexpected(std::move(mark.error()));
  // Everything that can change the answer has to be in the key: agents, window, baseline and mark
  // through the filter digest, and the caller's scope through its own. Without the scope digest
  // one caller could be given figures computed from rows that only another may see.
  const cache::CacheKey key = analytics::cache_key_digest(
      sqlite::kScoringCacheLabel, sqlite::scoring_filter_digest(agents, window, baseline, *mark),
      analytics::scope_cache_digest(scope), window.since.unix_millis(), window.until.unix_millis(), ttl);
  cache::ResultCache& cache = backend.result_cache();
  if (auto hit = cache.get<sqlite::ScoringList>(cache::ResultKind::Scoring, key, ttl)) {
    // The flag is set on a copy, so the stored list keeps the values it was computed with.
    sqlite::ScoringList copy = *hit;
    for (auto& a : copy) a.cache_hit = true;
    return sqlite::order_by_requested_agents(std::move(copy), agents);
  }
  sqlite::ScoringList list;
  bool done = false;
  // The rollup path takes neither a baseline nor a scope, so a request that depends on either must
  // go to the events. A request for a single agent also goes there and so gets the gaps,
  // recoveries and coherence series that the rollup does not hold.
  if (agents.size() >= 2 && !baseline && !scope.authenticated) {
    auto fast = rollup_path(backend, agents, window);
    if (!fast) return unexpected(std::move(fast.error()));
    // An empty optional means that there is no rollup table; done stays false and the loop below
    // does the work.
    if (*fast) {
      list = std::move(**fast);
      done = true;
    }
  }
  if (!done) {
    for (const auto& agent : agents) {
      auto a = per_agent(**client, agent, window, scope);
      if (!a) return unexpected(std::move(a.error()));
      if (baseline) {
        // The scoring window is the comparison side of the drift. The call takes a pooled client
        // of its own while this function still holds one, so scoring with a baseline uses two at a
        // time.
        auto drift = pg_temporal_drift(backend, scope, agent, *baseline, window);
        if (!drift) return unexpected(std::move(drift.error()));
        for (const auto& r : *drift) {
          // Of all drift rows only this metric feeds the score. If it has no row, because one of
          // the windows held no such events for instance, drift_z_score keeps the value it had
          // from per_agent.
          if (r.deviation_metric == analytics::DeviationMetric::CsdmaPlausibility) {
            a->drift_z_score = r.significance;
            break;
          }
        }
      }
      a->evaluated_at_unix_ms = utc_now().unix_millis();
      list.push_back(std::move(*a));
    }
  }
  // Reached only when every agent was computed, so no partial or failed batch enters the cache.
  // Results of both paths are stored under the same kind of key.
  cache.insert(cache::ResultKind::Scoring, key, list, sqlite::scoring_cache_weight(list));
  return list;
}

#undef ORVIM_CELL
#undef ORVIM_COLUMN

}  // namespace orvim::persist::store::postgres
