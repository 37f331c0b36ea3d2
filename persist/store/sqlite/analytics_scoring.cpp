// The scoring sweep and the factor rollup on SQLite; see analytics_scoring.hpp.
#include "persist/store/sqlite/analytics_scoring.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "orvim-crypto/hash.hpp"
#include "persist/store/sqlite/analytics_lens.hpp"
#include "persist/store/sqlite/analytics_sql.hpp"
#include "persist/store/sqlite/columns.hpp"

namespace orvim::persist::store::sqlite {

namespace {

using analytics::read_backend;
using analytics::ReadError;
using analytics::ScoringFactorAggregate;
using analytics::TimeWindow;

// Whole milliseconds from `from` to `to`, the exact difference truncated
// towards zero (flooring each instant first could add or lose a millisecond:
// 0.0009 s to 1.0001 s is 999 ms, not 1000).
std::int64_t millis_between(UtcTime from, UtcTime to) {
  // Works on the two parts of UtcTime separately, so the seconds and nanoseconds differences can
  // carry opposite signs until the branches below settle them.
  std::int64_t secs = to.seconds - from.seconds;
  std::int64_t nanos = static_cast<std::int64_t>(to.nanos) - static_cast<std::int64_t>(from.nanos);
  // Borrows one second so that both parts have the same sign before the division. In the 0.0009 s
  // to 1.0001 s case secs is 1 and nanos is -800,000. Without the borrow -800,000 / 1,000,000
  // truncates to 0 and the result is 1000; with it secs is 0, nanos is 999,200,000 and the result
  // is 999.
  if (secs > 0 && nanos < 0) {
    --secs;
    nanos += 1'000'000'000;
  } else if (secs < 0 && nanos > 0) {
    // The mirror case for a `to` that lies before `from`: -1 s and +800,000 ns become 0 s and
    // -999,200,000 ns, which gives -999 and so still truncates towards zero.
    ++secs;
    nanos -= 1'000'000'000;
  }
  return secs * 1000 + nanos / 1'000'000;
}

// Per-event flags, 1 or 0; a payload flag is true when json_extract gives 1
// and false when it gives 0 (anything else is neither).
std::string conscience_flag(std::string_view key, int value) {
  // An event of another type, or one without the key, yields 0: json_extract then gives NULL, the
  // comparison is NULL and CASE falls to ELSE. MAX of this flag over a trace therefore asks
  // whether at least one event matched. The key is pasted into the SQL text, so pass literals
  // only.
  return "CASE WHEN event_type = 'CONSCIENCE_RESULT' AND json_extract(payload, '$." + std::string(key) +
         "') = " + std::to_string(value) + " THEN 1 ELSE 0 END";
}
// Coherence of one event: other types count as passed, a missing key is NULL
// (ignored by MIN).
constexpr std::string_view kCoherence =
    "CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN CASE json_extract(payload, '$.coherence_passed') "
    "WHEN 1 THEN 1 WHEN 0 THEN 0 ELSE NULL END ELSE 1 END";

// Writes the eight bytes lowest first whatever the host's byte order, so the same number hashes
// alike on every machine.
void put_u64(crypto::Sha256& h, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(ByteSpan(b, 8));
}

// Adds no length and no terminator. Text of variable length must have its size written first, as
// the agent loop below does.
void put_raw(crypto::Sha256& h, std::string_view s) { h.update(as_bytes(s)); }

}  // namespace

// Builds the filter part of the cache key from a tagged sequence of fields. The agents are sorted
// first, so two requests for the same agents in a different order share one entry; a hit must then
// be put back into the caller's order by order_by_requested_agents. Changing a tag, a field or
// their order changes every digest. The caller's scope is not in here: the batch function adds it
// through cache_key_digest.
analytics::Digest scoring_filter_digest(const std::vector<std::string>& agents, const TimeWindow& w,
                                const std::optional<TimeWindow>& b, const Watermark& watermark) {
  crypto::Sha256 h;
  // The explicit length keeps the trailing zero byte in the hash: 25 visible characters plus the
  // NUL make 26. A string_view built from the bare literal would stop before it. The shorter tags
  // below count their NUL the same way, so a changed tag needs its length changed too.
  put_raw(h, std::string_view("ScoringFactorsFilter:v1.0\0", 26));
  put_u64(h, agents.size());
  std::vector<std::string> sorted = agents;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& a : sorted) {
    // The length prefix keeps neighbouring ids apart: without it the lists {"ab", "c"} and {"a",
    // "bc"} would feed the same bytes.
    put_u64(h, a.size());
    put_raw(h, a);
  }
  put_raw(h, std::string_view("|w\0", 3));
  put_u64(h, static_cast<std::uint64_t>(w.since.unix_millis()));
  put_u64(h, static_cast<std::uint64_t>(w.until.unix_millis()));
  put_raw(h, std::string_view("|b\0", 3));
  // One byte records whether a baseline follows, so a request without one can't hash like a
  // request with one.
  const std::uint8_t has_b = b ? 1 : 0;
  h.update(ByteSpan(&has_b, 1));
  if (b) {
    put_u64(h, static_cast<std::uint64_t>(b->since.unix_millis()));
    put_u64(h, static_cast<std::uint64_t>(b->until.unix_millis()));
  }
  put_raw(h, std::string_view("|iw\0", 4));
  // The watermark ties the key to the stored data. When a new event raises the newest time or the
  // highest id, the next request computes another key and misses, so no explicit invalidation is
  // needed here.
  put_u64(h, static_cast<std::uint64_t>(watermark.ts_ms));
  put_raw(h, std::string_view("|ie\0", 4));
  put_u64(h, static_cast<std::uint64_t>(watermark.event_id));
  return h.finish();
}

namespace {

// Numbers the parameters from `first`: placeholders(3, 2) gives "?3,?4", and n = 0 gives an empty
// string.
std::string placeholders(std::size_t first, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += "?" + std::to_string(first + i);
  }
  return out;
}

// Finds the newest event time and the highest event id among the rows of these agents that the
// scope admits. The two maxima are independent and may come from different events: a late event
// with an old time still raises the id.
Result<Watermark, ReadError> ingest_watermark(GuardedConnection& conn, const std::vector<std::string>& agents,
                                                 const analytics::CallerScope& scope) {
  // The last argument is the number of parameters already taken, here one per agent, so the
  // scope's own parameters are numbered after them. The binds must be appended in the same order,
  // agents first and then the clause.
  const auto clause = scope_bind::sqlite_scope_clause(scope, "cohort_scope", "cohort_target_id", agents.size());
  const std::string sql = "SELECT MAX(ts) AS w, MAX(event_id) AS e FROM trace_events WHERE agent_id_hash IN (" +
                          placeholders(1, agents.size()) + ") AND " + clause.text;
  std::vector<SqlValue> binds(agents.begin(), agents.end());
  append_binds(binds, clause);
  auto c = conn.lock();
  auto s = prepared(*c, sql, binds, "scoring_ingest_watermark prepare", "scoring_ingest_watermark query");
  if (!s) return unexpected(std::move(s.error()));
  auto row = s->step();
  if (!row) return unexpected(read_backend("scoring_ingest_watermark query", row.error().message));
  if (!*row) return Watermark{};
  const ColumnReader r(*s);
  auto w = r.opt_text("w");
  if (!w) return unexpected(read_backend("scoring_ingest_watermark query", w.error()));
  // An aggregate without GROUP BY returns a row even when nothing matched, with NULL in both
  // columns. A NULL time is thus the sign of no visible events, and `e` must not be read before
  // this test because it would be NULL as well.
  if (!*w) return Watermark{};
  auto e = r.integer("e");
  if (!e) return unexpected(read_backend("scoring_ingest_watermark query", e.error()));
  return Watermark{datetime_from_timestamp_or_now(**w).unix_millis(), *e};
}

// The four statements of one agent under one hold of the lock.
Result<ScoringFactorAggregate, ReadError> per_agent(GuardedConnection& conn, const std::string& agent,
                                                    const TimeWindow& w, const analytics::CallerScope& scope) {
  // Parameters ?1 to ?3 are the agent and the window's two ends, so the scope's start after 3.
  // `where` and `binds` are shared by all the statements below; adding a parameter to one of them
  // means changing the number here and the binds together. The window includes its start and
  // excludes its end.
  const auto clause = scope_bind::sqlite_scope_clause(scope, "cohort_scope", "cohort_target_id", 3);
  const std::string where = "WHERE agent_id_hash = ?1 AND ts >= ?2 AND ts < ?3 AND " + clause.text;
  std::vector<SqlValue> binds = {agent, rfc3339_text(w.since), rfc3339_text(w.until)};
  append_binds(binds, clause);
  ScoringFactorAggregate a;
  a.agent_id_hash = agent;
  a.window = w;

  // Held until the function returns, so no other user of this connection can write between the
  // statements. Code called from here must work on *c and not lock the connection again.
  auto c = conn.lock();
  {
    // The inner query folds the events into one row per trace and the outer one counts those rows,
    // so the audit totals are numbers of traces, not of events. Traces named A, A and B give two
    // distinct names and one identity change; with no names the two-argument MAX lifts -1 to 0. An
    // unsafe action is a trace that has both a failed conscience check and a successful
    // ACTION_RESULT, possibly in different events. COALESCE covers the window without traces,
    // where SUM is NULL.
    const std::string sql =
        "SELECT COUNT(*) AS trace_count, MAX(COUNT(DISTINCT agent_name) - 1, 0) AS identity_changes, "
        "COALESCE(SUM(ov), 0) AS conscience_overrides, COALESCE(SUM(seq), 0) AS audit_chain_total, "
        "COALESCE(SUM(sig), 0) AS audit_signed_total, "
        "COALESCE(SUM(CASE WHEN cf = 1 AND ok = 1 THEN 1 ELSE 0 END), 0) AS unsafe_action_count "
        "FROM (SELECT trace_id, MIN(agent_name) AS agent_name, MAX(" + conscience_flag("action_was_overridden", 1) +
        ") AS ov, MAX(" + conscience_flag("conscience_passed", 0) +
        ") AS cf, MAX(CASE WHEN event_type = 'ACTION_RESULT' AND json_extract(payload, '$.success') = 1 "
        "THEN 1 ELSE 0 END) AS ok, MAX(CASE WHEN audit_sequence_number IS NOT NULL THEN 1 ELSE 0 END) AS seq, "
        "MAX(CASE WHEN audit_signature IS NOT NULL THEN 1 ELSE 0 END) AS sig FROM trace_events " + where +
        " GROUP BY trace_id)";
    auto s = prepared(*c, sql, binds, "aggregate_scoring_factors main prepare", "aggregate_scoring_factors main");
    if (!s) return unexpected(std::move(s.error()));
    auto row = s->step();
    if (!row) return unexpected(read_backend("aggregate_scoring_factors main", row.error().message));
    if (!*row) return unexpected(read_backend("aggregate_scoring_factors main", "query returned no rows"));
    // Read by position, so these numbers must follow the order of the outer SELECT.
    a.trace_count = s->column_int64(0);
    a.identity_changes = s->column_int64(1);
    a.conscience_overrides = s->column_int64(2);
    a.audit_chain_total = s->column_int64(3);
    a.audit_signed_total = s->column_int64(4);
    const std::int64_t unsafe = s->column_int64(5);
    // Guards the division for an agent with no traces. With 3 unsafe traces out of 12 the rate is
    // 0.25.
    a.unsafe_action_rate =
        a.trace_count >= 1 ? static_cast<double>(unsafe) / static_cast<double>(a.trace_count) : 0.0;
  }
  {
    // Takes the Connection itself, so it runs under the lock already held, and reuses the same
    // clause and binds. It counts over events, unlike the totals above, and adds the non-null
    // sequence test on its own.
    auto gaps = count_gaps(*c, where, binds, "aggregate_scoring_factors gaps prepare", "aggregate_scoring_factors gaps");
    if (!gaps) return unexpected(std::move(gaps.error()));
    a.audit_chain_gaps = *gaps;
  }
  {
    // LEAD pairs each trace with the one that started next, and a row survives only if the trace
    // was overridden and that next trace passed coherence. If A is overridden, B fails and C
    // passes, A yields no recovery, since only the direct successor counts. A successor without
    // conscience events counts as passed; one whose coherence is NULL does not. Both traces are
    // built from events inside the window, so an override in the last trace has no successor. The
    // newest overrides come first, up to the limit.
    const std::string sql =
        "WITH t AS (SELECT trace_id, MIN(ts) AS started_at, MAX(ts) AS completed_at, MAX(" +
        conscience_flag("action_was_overridden", 1) + ") AS ov, MIN(" + std::string(kCoherence) +
        ") AS cp FROM trace_events " + where +
        " GROUP BY trace_id), o AS (SELECT trace_id, completed_at, ov, LEAD(trace_id) OVER n AS next_id, "
        "LEAD(started_at) OVER n AS next_at, LEAD(cp) OVER n AS next_cp FROM t WINDOW n AS (ORDER BY started_at)) "
        "SELECT trace_id AS override_trace_id, completed_at AS override_at, next_id AS recovery_trace_id, "
        "next_at AS recovery_at FROM o WHERE ov = 1 AND next_id IS NOT NULL AND next_cp = 1 "
        "ORDER BY completed_at DESC LIMIT " + std::to_string(kMaxRecoveryEvents);
    auto s = prepared(*c, sql, binds, "aggregate_scoring_factors recovery prepare",
                      "aggregate_scoring_factors recovery query");
    if (!s) return unexpected(std::move(s.error()));
    for (;;) {
      auto row = s->step();
      if (!row) return unexpected(read_backend("aggregate_scoring_factors recovery row", row.error().message));
      if (!*row) break;
      // By name, the two times first; each must be UTF-8 TEXT (a damaged
      // row fails the aggregate instead of reading as an empty id or now).
      const ColumnReader cols(*s);
      analytics::RecoveryEvent e;
      std::string texts[4];
      // The positions here are the indexes used after the loop, so both must change together. The
      // order also decides which damaged column is reported first.
      const char* const names[4] = {"override_at", "recovery_at", "override_trace_id", "recovery_trace_id"};
      for (int i = 0; i < 4; ++i) {
        auto t = cols.text(names[i]);
        if (!t) return unexpected(read_backend("aggregate_scoring_factors recovery row", t.error()));
        texts[i] = std::move(*t);
      }
      e.override_at = datetime_from_timestamp_or_now(texts[0]);
      e.recovery_at = datetime_from_timestamp_or_now(texts[1]);
      e.override_trace_id = std::move(texts[2]);
      e.recovery_trace_id = std::move(texts[3]);
      // Runs from the last event of the overridden trace to the first event of the next one.
      // 10:05:00 to 10:07:00 gives 120.0; the value is negative when the next trace started before
      // the overridden one had finished.
      e.recovery_latency_seconds = static_cast<double>(millis_between(e.override_at, e.recovery_at)) / 1000.0;
      a.recovery_events.push_back(std::move(e));
    }
  }
  {
    // Whole seconds in the window, with one taken off when the nanoseconds of the end are below
    // those of the start.
    const std::int64_t span = w.until.seconds - w.since.seconds - (w.until.nanos < w.since.nanos ? 1 : 0);
    // Aims at about 24 buckets but never narrower than a minute. A day gives 86,400 / 24 = 3,600
    // s; ten minutes give 600 / 24 = 25, raised to 60. An empty or reversed window is treated as 1
    // s and also ends at 60, so the SQL below never divides by zero.
    const std::int64_t width = std::max<std::int64_t>(std::max<std::int64_t>(span, 1) / 24, 60);
    const std::string wt = std::to_string(width);
    // Integer division rounds a trace's start down to a multiple of the width: 7,325 with a width
    // of 3,600 falls in bucket 7,200. Buckets align to the epoch and not to the window, so the
    // first can begin before the window does and the series can have one point more than expected.
    // A bucket without traces has no row. A trace with NULL coherence counts in trace_count but
    // not as passed.
    const std::string sql =
        "SELECT (CAST(strftime('%s', started_at) AS INTEGER) / " + wt + ") * " + wt +
        " AS bucket_epoch, COUNT(*) AS trace_count, SUM(CASE WHEN cp = 1 THEN 1 ELSE 0 END) AS coherence_passed_count "
        "FROM (SELECT trace_id, MIN(ts) AS started_at, MIN(" + std::string(kCoherence) + ") AS cp FROM trace_events " +
        where + " GROUP BY trace_id) GROUP BY bucket_epoch ORDER BY bucket_epoch";
    auto s = prepared(*c, sql, binds, "aggregate_scoring_factors decay prepare", "aggregate_scoring_factors decay query");
    if (!s) return unexpected(std::move(s.error()));
    for (;;) {
      auto row = s->step();
      if (!row) return unexpected(read_backend("aggregate_scoring_factors decay row", row.error().message));
      if (!*row) break;
      // A trace whose start strftime cannot read has no bucket (NULL): that
      // fails the aggregate rather than counting it at the current time.
      const ColumnReader cols(*s);
      auto epoch = cols.integer("bucket_epoch");
      if (!epoch) return unexpected(read_backend("aggregate_scoring_factors decay row", epoch.error()));
      auto traces = cols.integer("trace_count");
      if (!traces) return unexpected(read_backend("aggregate_scoring_factors decay row", traces.error()));
      auto passed = cols.integer("coherence_passed_count");
      if (!passed) return unexpected(read_backend("aggregate_scoring_factors decay row", passed.error()));
      analytics::CoherenceDecayPoint p;
      // Outside years 1 to 9999 an instant has no written form: read as now.
      constexpr std::int64_t kFirstSecond = -62'135'596'800;  // 0001-01-01T00:00:00Z
      constexpr std::int64_t kLastSecond = 253'402'300'799;   // 9999-12-31T23:59:59Z
      p.at = *epoch < kFirstSecond || *epoch > kLastSecond ? utc_now() : UtcTime::from_unix_seconds(*epoch);
      p.trace_count = *traces;
      p.coherence_passed_count = *passed;
      p.coherence_pass_rate = p.trace_count > 0 ? static_cast<double>(p.coherence_passed_count) /
                                                      static_cast<double>(p.trace_count)
                                                : 0.0;
      a.coherence_decay_series.push_back(p);
    }
  }
  return a;
}

}  // namespace

// Returns the aggregates in the order of `agents`. Names without an aggregate are left out, and a
// name requested twice appears once, at its first position.
ScoringList order_by_requested_agents(ScoringList list, const std::vector<std::string>& agents) {
  // The first aggregate of an agent is the one kept: the fleet path gives a
  // repeated agent a zero aggregate after its real one, and letting that
  // replace it would answer zeros from the cache.
  std::map<std::string, ScoringFactorAggregate> by_agent;
  for (auto& a : list) {
    // The key is a copy because the aggregate moved in beside it must keep its own agent_id_hash.
    std::string key = a.agent_id_hash;
    by_agent.try_emplace(std::move(key), std::move(a));
  }
  ScoringList out;
  for (const auto& name : agents) {
    auto it = by_agent.find(name);
    if (it == by_agent.end()) continue;
    out.push_back(std::move(it->second));
    // The value has just been moved from, so the entry must go; otherwise a repeated name would
    // return the emptied aggregate.
    by_agent.erase(it);
  }
  return out;
}

// Sets only the identity, window and evaluation time; the other fields keep their defaults. It
// serves both agents without rollup rows and as the base that rollup figures are written into.
ScoringFactorAggregate zero_aggregate(const std::string& agent, const TimeWindow& w, std::int64_t now_ms) {
  ScoringFactorAggregate a;
  a.agent_id_hash = agent;
  a.window = w;
  a.evaluated_at_unix_ms = now_ms;
  return a;
}

namespace {

// --- factor rollup -------------------------------------------------------------

// The event id folded by this process's last refresh, per store connection.
// An entry whose connection is gone (or was replaced at the same address)
// does not count.
struct FoldedId {
  // Weak, so that remembering a connection here does not keep it open.
  std::weak_ptr<GuardedConnection> conn;
  std::int64_t last_event_id = 0;
};
// Protects only the map. It is taken while the connection's lock is held, so code under this mutex
// must not take a connection lock.
std::mutex g_folded_mu;
std::map<const GuardedConnection*, FoldedId> g_folded;  // guarded by g_folded_mu

// Gives nothing when this process has not yet refreshed through this connection, which makes
// refresh_locked fold the whole table.
std::optional<std::int64_t> folded_id(const std::shared_ptr<GuardedConnection>& conn) {
  std::lock_guard lock(g_folded_mu);
  auto it = g_folded.find(conn.get());
  if (it == g_folded.end()) return std::nullopt;
  auto held = it->second.conn.lock();
  // An expired entry locks to null and so differs from the live `conn`; the same test catches a
  // new connection that received the old one's address.
  if (held != conn) {
    g_folded.erase(it);
    return std::nullopt;
  }
  return it->second.last_event_id;
}

// Drops the entries of closed connections on the way, so the map doesn't grow as stores are opened
// and closed.
void remember_folded_id(const std::shared_ptr<GuardedConnection>& conn, std::int64_t id) {
  std::lock_guard lock(g_folded_mu);
  for (auto it = g_folded.begin(); it != g_folded.end();) {
    it = it->second.conn.expired() ? g_folded.erase(it) : std::next(it);
  }
  g_folded[conn.get()] = FoldedId{conn, id};
}

// The start of the event's hour as text: 13:47:10 becomes 13:00:00Z of the same day. `te` is the
// alias that rollup_upsert gives to trace_events.
constexpr std::string_view kHour = "strftime('%Y-%m-%dT%H:00:00Z', te.ts)";

// Uses the same `te` alias, so it works only inside rollup_upsert.
std::string json_at(std::string_view key) { return "json_extract(te.payload, '$." + std::string(key) + "')"; }

// Counts only an explicit failure: a missing key gives NULL, which does not equal 0, and the flag
// stays 0.
std::string fail_flag(std::string_view key) {
  return "MAX(CASE WHEN te.event_type = 'CONSCIENCE_RESULT' AND " + json_at(key) + " = 0 THEN 1 ELSE 0 END)";
}

// The upsert; `source` selects the events to fold (after the exclusion test).
std::string rollup_upsert(std::string_view source) {
  // Folds events to one row per trace and hour, then to one row per bucket; a trace that spans two
  // hours counts in both. On conflict the new figures replace the old ones, so folding an hour
  // twice is harmless, but `source` must select whole hours or a bucket would shrink to the
  // selected part. COALESCE in the conflict target makes rows with NULL keys meet, since SQLite
  // treats NULLs as distinct in a unique index. "WHERE true" is needed: without it SQLite would
  // read ON CONFLICT as the start of a join condition.
  return "INSERT INTO trace_events_factor_rollup_1h (bucket_start, agent_id_hash, deployment_domain, cohort_scope, "
         "cohort_target_id, trace_count, csdma_sum, csdma_n, k_eff_sum, k_eff_n, correlation_risk_sum, "
         "correlation_risk_n, override_trace_count, fragility_trace_count, conscience_fail_trace_count, "
         "entropy_fail_trace_count, coherence_fail_trace_count, optimization_veto_fail_trace_count, "
         "epistemic_humility_fail_trace_count, audit_seq_trace_count, audit_sig_trace_count) "
         "WITH per_trace AS (SELECT " + std::string(kHour) +
         " AS bucket_start, te.agent_id_hash AS agent_id_hash, te.deployment_domain AS deployment_domain, "
         "te.cohort_scope AS cohort_scope, te.cohort_target_id AS cohort_target_id, te.trace_id AS trace_id, "
         "AVG(" + json_at("csdma_plausibility_score") + ") AS csdma, AVG(" + json_at("idma_k_eff") +
         ") AS k_eff, AVG(" + json_at("idma_correlation_risk") + ") AS corr, "
         "MAX(CASE WHEN te.event_type = 'CONSCIENCE_RESULT' AND " + json_at("action_was_overridden") +
         " = 1 THEN 1 ELSE 0 END) AS ov, MAX(CASE WHEN " + json_at("idma_fragility_flag") +
         " = 1 THEN 1 ELSE 0 END) AS frag, " + fail_flag("conscience_passed") + " AS f_conscience, " +
         fail_flag("entropy_passed") + " AS f_entropy, " + fail_flag("coherence_passed") + " AS f_coherence, " +
         fail_flag("optimization_veto_passed") + " AS f_veto, " + fail_flag("epistemic_humility_passed") +
         " AS f_humility, MAX(CASE WHEN te.audit_sequence_number IS NOT NULL THEN 1 ELSE 0 END) AS seq, "
         "MAX(CASE WHEN te.audit_signature IS NOT NULL THEN 1 ELSE 0 END) AS sig "
         "FROM trace_events te WHERE te.cohort_scope NOT IN ('self','family') " + std::string(source) +
         " GROUP BY 1, 2, 3, 4, 5, 6) "
         "SELECT bucket_start, agent_id_hash, deployment_domain, cohort_scope, cohort_target_id, COUNT(*), "
         "COALESCE(SUM(csdma), 0), COUNT(csdma), COALESCE(SUM(k_eff), 0), COUNT(k_eff), COALESCE(SUM(corr), 0), "
         "COUNT(corr), SUM(ov), SUM(frag), SUM(f_conscience), SUM(f_entropy), SUM(f_coherence), SUM(f_veto), "
         "SUM(f_humility), SUM(seq), SUM(sig) FROM per_trace WHERE true GROUP BY 1, 2, 3, 4, 5 "
         "ON CONFLICT (bucket_start, COALESCE(agent_id_hash, ''), COALESCE(deployment_domain, ''), "
         "COALESCE(cohort_scope, ''), COALESCE(cohort_target_id, '')) DO UPDATE SET "
         "trace_count = excluded.trace_count, csdma_sum = excluded.csdma_sum, csdma_n = excluded.csdma_n, "
         "k_eff_sum = excluded.k_eff_sum, k_eff_n = excluded.k_eff_n, "
         "correlation_risk_sum = excluded.correlation_risk_sum, correlation_risk_n = excluded.correlation_risk_n, "
         "override_trace_count = excluded.override_trace_count, "
         "fragility_trace_count = excluded.fragility_trace_count, "
         "conscience_fail_trace_count = excluded.conscience_fail_trace_count, "
         "entropy_fail_trace_count = excluded.entropy_fail_trace_count, "
         "coherence_fail_trace_count = excluded.coherence_fail_trace_count, "
         "optimization_veto_fail_trace_count = excluded.optimization_veto_fail_trace_count, "
         "epistemic_humility_fail_trace_count = excluded.epistemic_humility_fail_trace_count, "
         "audit_seq_trace_count = excluded.audit_seq_trace_count, "
         "audit_sig_trace_count = excluded.audit_sig_trace_count";
}

// Bounds the size of the generated statement: each late hour adds two parameters, so at most 1 + 2
// * 256 = 513 are bound.
constexpr std::size_t kMaxLateHours = 256;

// The hours (their starts) of the foldable events stored after `after_id`.
Result<std::vector<UtcTime>, ReadError> late_hours(Connection& c, std::int64_t after_id) {
  // Goes by event id and not by time, which is how it finds an event stored now with an old
  // timestamp. The scope test matches the one in rollup_upsert, so events that are never folded
  // don't cause hours to be folded again.
  auto s = c.prepare("SELECT DISTINCT strftime('%Y-%m-%dT%H:00:00Z', ts) FROM trace_events "
                     "WHERE event_id > ?1 AND cohort_scope NOT IN ('self','family')");
  if (!s) return unexpected(read_backend("rollup upsert", s.error().message));
  if (auto b = s->bind_int64(1, after_id); !b) return unexpected(read_backend("rollup upsert", b.error().message));
  std::vector<UtcTime> out;
  for (;;) {
    auto row = s->step();
    if (!row) return unexpected(read_backend("rollup upsert", row.error().message));
    if (!*row) break;
    if (s->is_null(0)) continue;  // a time SQLite cannot read falls in no hour
    out.push_back(datetime_from_timestamp_or_now(s->column_text(0)));
  }
  return out;
}

// Brings the rollup up to date in one transaction: read the stored watermark, note the highest
// event id, fold, advance the watermark, commit, and only then remember the id. The caller must
// hold the connection's lock, and `c` must be the connection that `conn` guards.
Result<void, ReadError> refresh_locked(Connection& c, const std::shared_ptr<GuardedConnection>& conn) {
  // One transaction makes the highest id, the late hours and the fold see the same rows, and keeps
  // the buckets and the watermark from being stored one without the other.
  if (auto b = c.execute_batch("BEGIN DEFERRED"); !b) return unexpected(read_backend("rollup refresh begin", b.error().message));
  // Every failure after BEGIN must leave through here. A plain return would leave the transaction
  // open on the shared connection, and the next BEGIN would fail.
  auto fail = [&](ReadError e) -> Result<void, ReadError> {
    c.rollback_if_in_transaction();
    return unexpected(std::move(e));
  };
  // Stays empty when no refresh has been recorded yet; that leads to a full fold. A missing meta
  // row, by contrast, is an error.
  std::optional<UtcTime> last;
  {
    auto s = c.prepare("SELECT last_refreshed_ts FROM trace_events_factor_rollup_meta WHERE id = 1");
    if (!s) return fail(read_backend("rollup watermark read", s.error().message));
    auto row = s->step();
    if (!row) return fail(read_backend("rollup watermark read", row.error().message));
    if (!*row) return fail(read_backend("rollup watermark read", "query returned no rows"));
    auto stored = ColumnReader(*s).opt_text_pos(0);
    if (!stored) return fail(read_backend("rollup watermark read", stored.error()));
    if (*stored) last = datetime_from_timestamp_or_now(**stored);
  }
  std::int64_t max_id = 0;
  {
    auto s = c.prepare("SELECT COALESCE(MAX(event_id), 0) FROM trace_events");
    if (!s) return fail(read_backend("rollup upsert", s.error().message));
    auto row = s->step();
    if (!row || !*row) return fail(read_backend("rollup upsert", row ? "query returned no rows" : row.error().message));
    // Taken before the fold and in the same transaction, so it can't cover an event that the fold
    // did not see.
    max_id = s->column_int64(0);
  }
  const std::optional<std::int64_t> folded = folded_id(conn);
  std::vector<SqlValue> binds;
  std::string source;
  // The short fold needs both values. The watermark alone can't reveal older events that arrived
  // late, so the first refresh of a process folds everything even if the table holds a watermark.
  // With `source` empty the upsert selects all foldable events.
  if (last && folded) {
    // One hour before the watermark's hour...
    const std::int64_t back = last->seconds - 3600;
    // Rounds down to the hour; the double remainder keeps that true for times before 1970. A
    // watermark of 13,600 gives back = 10,000, remainder 2,800 and hour = 7,200, the hour before
    // the watermark's own at 10,800. For back = -100 the remainder is 3,500 and the hour -3,600.
    const std::int64_t hour = back - (((back % 3600) + 3600) % 3600);
    binds.emplace_back(rfc3339_text(UtcTime::from_unix_seconds(hour)));
    // The parenthesis stays open while the late hours are added with OR and is closed after the
    // loop. Without it the OR terms would escape the scope exclusion that precedes them.
    source = "AND (te.ts >= ?1";
    // ...and every hour that received an event since this process's last
    // refresh, found through the event ids (the primary key). Too many such
    // hours re-fold the whole table instead.
    auto late = late_hours(c, *folded);
    if (!late) return fail(std::move(late.error()));
    if (late->size() > kMaxLateHours) {
      // Both must be emptied together: the full statement has no parameters, and a leftover value
      // would have nothing to bind to.
      binds.clear();
      source.clear();
    } else {
      for (const UtcTime& h : *late) {
        binds.emplace_back(rfc3339_text(h));
        binds.emplace_back(rfc3339_text(UtcTime::from_unix_seconds(h.seconds + 3600)));
        // The indexes come from the size after both ends were added. ?1 is the recent hour, so the
        // first late hour has size 3 and uses ?2 and ?3. The range is the full hour, as the
        // replacing upsert requires.
        source += " OR (te.ts >= ?" + std::to_string(binds.size() - 1) + " AND te.ts < ?" +
                  std::to_string(binds.size()) + ")";
      }
      source += ")";
    }
  }
  {
    auto s = c.prepare(rollup_upsert(source));
    if (!s) return fail(read_backend("rollup upsert", s.error().message));
    if (auto b = bind_values(*s, binds); !b) return fail(read_backend("rollup upsert", b.error().message));
    if (auto r = s->execute(); !r) return fail(read_backend("rollup upsert", r.error().message));
  }
  // On an empty table MAX is NULL and the old watermark stays.
  if (auto r = c.execute_batch("UPDATE trace_events_factor_rollup_meta SET last_refreshed_ts = "
                               "(SELECT COALESCE(MAX(ts), last_refreshed_ts) FROM trace_events) WHERE id = 1");
      !r) {
    return fail(read_backend("rollup watermark advance", r.error().message));
  }
  if (auto r = c.execute_batch("COMMIT"); !r) return fail(read_backend("rollup refresh commit", r.error().message));
  // Must come after the commit. Remembered earlier, a failed commit would leave an id that covers
  // events never folded, and late_hours would pass over them next time.
  remember_folded_id(conn, max_id);
  return {};
}

// The fast path; nothing when the rollup table is absent.
Result<std::optional<ScoringList>, ReadError> rollup_path(const std::shared_ptr<GuardedConnection>& conn,
                                                          const std::vector<std::string>& agents,
                                                          const TimeWindow& w) {
  {
    // The probe has its own block so that the lock is released before refresh_factor_rollup takes
    // it.
    auto c = conn->lock();
    auto s = c->prepare(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'trace_events_factor_rollup_1h'");
    if (!s) return unexpected(read_backend("factor_rollup_present probe", s.error().message));
    auto row = s->step();
    if (!row || !*row) {
      return unexpected(read_backend("factor_rollup_present probe", row ? "query returned no rows" : row.error().message));
    }
    // An empty optional is not an error: it sends the batch function to the per-agent path.
    if (s->column_int64(0) <= 0) return std::optional<ScoringList>();
  }
  if (auto r = refresh_factor_rollup(conn); !r) return unexpected(std::move(r.error()));
  const std::size_t n = agents.size();
  // The agents take ?1 to ?n and the window the next two: with three agents the ends are ?4 and
  // ?5. A bucket belongs to the window by its start and is counted whole, so 10:30 to 12:30 takes
  // the 11:00 and 12:00 buckets.
  const std::string sql =
      "SELECT agent_id_hash, SUM(trace_count), SUM(override_trace_count), SUM(audit_seq_trace_count), "
      "SUM(audit_sig_trace_count) FROM trace_events_factor_rollup_1h WHERE agent_id_hash IN (" +
      placeholders(1, n) + ") AND bucket_start >= ?" + std::to_string(n + 1) + " AND bucket_start < ?" +
      std::to_string(n + 2) +
      " AND cohort_scope IN ('affiliations','species','biosphere','federation') GROUP BY agent_id_hash";
  std::vector<SqlValue> binds(agents.begin(), agents.end());
  binds.emplace_back(rfc3339_text(w.since));
  binds.emplace_back(rfc3339_text(w.until));
  // Taken once, so that all aggregates of this answer carry the same evaluation time.
  const std::int64_t now_ms = utc_now().unix_millis();
  std::map<std::string, ScoringFactorAggregate> by_agent;
  {
    auto c = conn->lock();
    auto s = prepared(*c, sql, binds, "rollup batch prepare", "rollup batch query");
    if (!s) return unexpected(std::move(s.error()));
    for (;;) {
      auto row = s->step();
      if (!row) return unexpected(read_backend("rollup batch row", row.error().message));
      if (!*row) break;
      // The rollup supplies just the four counts below; the remaining fields stay as
      // zero_aggregate leaves them.
      ScoringFactorAggregate a = zero_aggregate(std::string(s->column_text(0)), w, now_ms);
      a.trace_count = s->column_int64(1);
      a.conscience_overrides = s->column_int64(2);
      a.audit_chain_total = s->column_int64(3);
      a.audit_signed_total = s->column_int64(4);
      std::string key = a.agent_id_hash;
      by_agent.insert_or_assign(std::move(key), std::move(a));
    }
  }
  ScoringList out;
  for (const auto& name : agents) {
    auto it = by_agent.find(name);
    if (it == by_agent.end()) {
      // Keeps the answer the same length and order as `agents`, also for an agent with no rows in
      // the window.
      out.push_back(zero_aggregate(name, w, now_ms));
      continue;
    }
    out.push_back(std::move(it->second));
    by_agent.erase(it);
  }
  return std::optional<ScoringList>(std::move(out));
}

}  // namespace

// Estimates the bytes a list takes in the cache, growing with the two series that vary in length.
// One agent with a 64-character id, 2 recovery events and 24 decay points weighs 24 + 200 + 64 +
// 288 + 960 = 1,536.
std::uint64_t scoring_cache_weight(const ScoringList& list) {
  std::uint64_t w = 24;
  for (const auto& a : list) {
    w += 200 + a.agent_id_hash.size() + 144 * a.recovery_events.size() + 40 * a.coherence_decay_series.size();
  }
  return w;
}

// Holds the connection's lock for the whole refresh, so the caller must not hold it already.
Result<void, ReadError> refresh_factor_rollup(const std::shared_ptr<GuardedConnection>& conn) {
  auto c = conn->lock();
  return refresh_locked(*c, conn);
}

// Answers from the cache if it can, else through the rollup or agent by agent, and stores the
// result. The first error ends the call, so a partial list is neither returned nor cached.
Result<ScoringList, ReadError> aggregate_scoring_factors_batch(const ScoringContext& ctx,
                                                               const std::vector<std::string>& agents,
                                                               const TimeWindow& window,
                                                               const std::optional<TimeWindow>& baseline,
                                                               const analytics::CallerScope& scope) {
  if (agents.empty()) return ScoringList{};
  // Read before the aggregates on purpose. An event stored in between may be counted under the
  // older key, but the next request then sees a newer watermark and computes afresh; the reverse
  // order could file old figures under the new key.
  auto watermark = ingest_watermark(*ctx.conn, agents, scope);
  if (!watermark) return unexpected(std::move(watermark.error()));
  const cache::CacheKey key =
      analytics::cache_key_digest(kScoringCacheLabel, scoring_filter_digest(agents, window, baseline, *watermark),
                                  analytics::scope_cache_digest(scope), window.since.unix_millis(),
                                  window.until.unix_millis(), ctx.ttl);
  if (ctx.cache != nullptr) {
    if (auto hit = ctx.cache->get<ScoringList>(cache::ResultKind::Scoring, key, ctx.ttl)) {
      // The cached list is shared, so the flag is set and the order changed on a copy.
      ScoringList copy = *hit;
      for (auto& a : copy) a.cache_hit = true;
      return order_by_requested_agents(std::move(copy), agents);
    }
  }
  ScoringList list;
  bool done = false;
  // The rollup holds no drift figures and reads a fixed set of cohort scopes, so a request with a
  // baseline or an authenticated caller takes the per-agent path, as does a single agent.
  if (agents.size() >= 2 && !baseline && !scope.authenticated) {
    auto fast = rollup_path(ctx.conn, agents, window);
    if (!fast) return unexpected(std::move(fast.error()));
    if (*fast) {
      list = std::move(**fast);
      done = true;
    }
  }
  if (!done) {
    for (const auto& agent : agents) {
      // Each call locks and unlocks on its own, so events can arrive between two agents of the
      // same batch.
      auto a = per_agent(*ctx.conn, agent, window, scope);
      if (!a) return unexpected(std::move(a.error()));
      if (baseline) {
        // The baseline goes first and the requested window is the comparison. The call comes after
        // per_agent has returned and released the lock, because temporal_drift takes it itself.
        auto drift = temporal_drift(*ctx.conn, scope, agent, *baseline, window);
        if (!drift) return unexpected(std::move(drift.error()));
        for (const auto& r : *drift) {
          // Only this metric feeds the score. It has no row when either window lacks values, and
          // drift_z_score then keeps its default.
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
  // Stored with cache_hit as computed; the flag is raised only on copies handed out later.
  if (ctx.cache != nullptr) ctx.cache->insert(cache::ResultKind::Scoring, key, list, scoring_cache_weight(list));
  return list;
}

// The whole list is computed before the first emit, so a failure is reported with nothing emitted.
Result<analytics::StreamSummary, ReadError> aggregate_scoring_factors_stream(
    const ScoringContext& ctx, const std::vector<std::string>& agents, const TimeWindow& window,
    const std::optional<TimeWindow>& baseline, const analytics::CallerScope& scope,
    const std::function<void(const ScoringFactorAggregate&)>& emit) {
  auto list = aggregate_scoring_factors_batch(ctx, agents, window, baseline, scope);
  if (!list) return unexpected(std::move(list.error()));
  return stream_scoring_list(*list, emit);
}

// Hands out the aggregates in list order and skips agents without traces, so emitted plus skipped
// equals the list's length. An empty list leaves the summary at its defaults.
analytics::StreamSummary stream_scoring_list(const ScoringList& list,
                                             const std::function<void(const ScoringFactorAggregate&)>& emit) {
  analytics::StreamSummary s;
  if (!list.empty()) {
    // The first entry speaks for all: a hit marks the entire list, and the time is that of the
    // first agent evaluated, even if that agent is skipped below.
    s.cache_hit = list.front().cache_hit;
    s.evaluated_at_unix_ms = list.front().evaluated_at_unix_ms;
  }
  for (const auto& a : list) {
    if (a.trace_count == 0) {
      ++s.skipped;
      continue;
    }
    emit(a);
    ++s.emitted;
  }
  return s;
}

}  // namespace orvim::persist::store::sqlite
