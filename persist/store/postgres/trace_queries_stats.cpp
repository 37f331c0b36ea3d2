// The aggregate trace reads on Postgres: scrub statistics, corpus shape,
// repository statistics and LLM costs; see trace_queries.hpp. The statements
// are the SQLite ones (store/sqlite/trace_queries_stats.cpp) in Postgres
// form, and the answers are built the same way from the same figures.
#include <map>

#include "persist/store/postgres/trace_queries.hpp"
#include "persist/store/postgres/read_query.hpp"
#include "persist/store/postgres/rows_trace.hpp"
#include "persist/store/sqlite/trace_queries_sql.hpp"

namespace orvim::persist::store::postgres {

namespace {


// Runs `sql`, calling `on_row` (Result<void, std::string>) per row. A
// failed statement is "{label}: {}"; a row failure is the column reader's
// own text ("decode column {}: {}"), which names the column. With
// `one_row`, a statement that does not answer exactly one row fails as the
// statement does.
template <class F>
Result<void, ReadError> each(PgConnection& db, const std::string& sql, const std::vector<PgParam>& params,
                             std::string_view label, F on_row, bool one_row = false) {
  auto r = db.exec(sql, params);
  if (!r) return unexpected(analytics::read_backend(label, r.error().message));
  // The count is checked before any row is handed on, so with `one_row` the callback never sees an
  // answer of the wrong size and the caller's output is still untouched when the error comes back.
  if (one_row && r->rows() != 1) {
    return unexpected(
        analytics::read_backend(label, "expected exactly one row, got " + std::to_string(r->rows())));
  }
  for (int i = 0; i < r->rows(); ++i) {
    // The first row failure ends the read. Rows handed on before it have already changed whatever
    // the callback writes to, so a caller must drop its half-filled figures on failure, as the
    // callers here do by returning the error.
    if (auto ok = on_row(r->row(i)); !ok) {
      return unexpected(ReadError{analytics::ReadErrorKind::Backend, std::move(ok.error())});
    }
  }
  return {};
}

// A SQLite task-class text in Postgres form: backslash is already Postgres'
// LIKE escape, and instr becomes POSITION. Postgres' LIKE keeps the case of
// letters, unlike SQLite's, and the class filters keep that difference.
std::string pg_form(std::string sql) {
  auto replace_all = [&](std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement that contained its own pattern
    // could not loop. A pattern that is not found changes nothing, which means that SQLite wording
    // spelled even slightly differently passes through as it is.
    for (std::size_t at = sql.find(from); at != std::string::npos; at = sql.find(from, at + to.size())) {
      sql.replace(at, from.size(), to);
    }
  };
  // The pattern includes the blank before ESCAPE: `task_id LIKE 'qa\_%' ESCAPE '\' OR` becomes
  // `task_id LIKE 'qa\_%' OR`.
  replace_all(R"( ESCAPE '\')", "");
  // POSITION takes the searched word first, so the whole call is replaced and not just its name.
  // Both functions count from 1 and give 0 for no match, so tests such as `> 0` and `= 0` around
  // them keep their meaning.
  replace_all("instr(MAX(task_id), 'wakeup')", "POSITION('wakeup' IN MAX(task_id))");
  replace_all("instr(task_id, 'wakeup')", "POSITION('wakeup' IN task_id)");
  return sql;
}

}  // namespace

std::string pg_task_class_predicate(const std::vector<trace::TaskClass>& classes) {
  return pg_form(trace::sqlite_task_class_predicate(classes));
}

std::string pg_task_page_predicate(trace::TaskClass c) {
  return pg_form(std::string(trace::sqlite_task_page_predicate(c)));
}

std::string ReadQuery::task_page_predicate(trace::TaskClass c) { return pg_task_page_predicate(c); }

// ---------------------------------------------------------------------------
// Scrub statistics

Result<std::string, ReadError> pg_aggregate_scrub_stats(PostgresBackend& backend, const CallerScope& scope,
                                                        const trace::TimeWindow& window) {
  ReadQuery q;
  q.window(window.since, window.until);
  q.scope(scope);
  // The inner select folds the events of a trace into one row, so the outer counts are traces and
  // not events. One scrubbed event makes the whole trace scrubbed. MAX keeps the level that sorts
  // last, so a trace with both 'detailed' and 'generic' events counts as generic. A scrubbed trace
  // with none of the three levels is in the total alone, so the three parts may add up to less
  // than total_scrubbed.
  const std::string sql =
      "WITH t AS (SELECT BOOL_OR(pii_scrubbed) AS scrubbed, MAX(trace_level) AS trace_level "
      "FROM rododazaz.trace_events " +
      q.where() +
      " GROUP BY trace_id) SELECT COUNT(*) FILTER (WHERE scrubbed) AS total_scrubbed, "
      "COUNT(*) FILTER (WHERE scrubbed AND trace_level = 'generic') AS c_generic, "
      "COUNT(*) FILTER (WHERE scrubbed AND trace_level = 'detailed') AS c_detailed, "
      "COUNT(*) FILTER (WHERE scrubbed AND trace_level = 'full_traces') AS c_full FROM t";
  trace::ScrubCounts counts;
  auto client = lens_client(backend);
  if (!client) return unexpected(std::move(client.error()));
  // Counting without an outer GROUP BY answers one row even when no trace matches, so the
  // exactly-one-row demand also holds for an empty window, which reports zeros.
  auto ran = each(**client, sql, q.params, "aggregate_scrub_stats", [&](const PgRow& row) -> Result<void, std::string> {
    for (auto [name, out] : {std::pair{"total_scrubbed", &counts.total}, std::pair{"c_generic", &counts.generic},
                             std::pair{"c_detailed", &counts.detailed}, std::pair{"c_full", &counts.full_traces}}) {
      auto v = row.i64(name);
      if (!v) return unexpected(std::move(v.error()));
      *out = *v;
    }
    return {};
  }, true);
  if (!ran) return unexpected(std::move(ran.error()));
  return trace::scrub_aggregate_text(window, counts);
}

// ---------------------------------------------------------------------------
// Corpus shape

Result<std::string, ReadError> pg_corpus_shape(PostgresBackend& backend, const CallerScope& scope,
                                               const trace::CorpusShapeFilter& filter) {
  // One ReadQuery serves all four statements: each embeds q.where() once and runs with the same
  // q.params. Every condition therefore has to be added before the first where() below; a later
  // one would leave a bound value that the earlier text has no placeholder for.
  ReadQuery q;
  q.window(filter.time_window.since, filter.time_window.until);
  q.eq("agent_id_hash", filter.agent_id_hash);
  q.eq("agent_name", filter.agent_name);
  q.eq("deployment_domain", filter.deployment_domain);
  q.scope(scope);
  // MAX gives each trace one task id and passes over NULLs, so the id is NULL just when no event
  // of the trace carries one. Such a trace still counts in total_traces but matches no class,
  // because LIKE on NULL is not true.
  const std::string traces =
      "WITH traces AS (SELECT MAX(task_id) AS task_id FROM rododazaz.trace_events " + q.where() +
      " GROUP BY trace_id) ";
  // The underscore is escaped because a bare `_` in LIKE stands for any one character: `qa\_%`
  // takes 'qa_en_1' but not 'qaxen'.
  const std::string qa = pg_form(R"((task_id LIKE 'qa\_%' ESCAPE '\' OR task_id LIKE 'qa-eval%'))");
  // The class counts need not add up to total_traces. An id such as 'qa_wakeup_1' is counted in
  // both c_qa and c_wakeup, while 'real_user_web_1' has none of the named prefixes and falls to
  // c_other. A new class needs its own column here, its negation in c_other and an entry in `cols`
  // below.
  const std::string totals_sql =
      traces + "SELECT COUNT(*) AS total_traces, COUNT(*) FILTER (WHERE " + qa + ") AS c_qa, " +
      pg_form(R"(COUNT(*) FILTER (WHERE task_id LIKE 'real\_user\_discord\_%' ESCAPE '\') AS c_rud, )"
              R"(COUNT(*) FILTER (WHERE task_id LIKE 'real\_user\_cli\_%' ESCAPE '\') AS c_ruc, )"
              R"(COUNT(*) FILTER (WHERE task_id LIKE 'real\_user\_api\_%' ESCAPE '\') AS c_rua, )"
              R"(COUNT(*) FILTER (WHERE instr(task_id, 'wakeup') > 0 AND task_id NOT LIKE 'real\_user\_%' ESCAPE '\') AS c_wakeup, )"
              R"(COUNT(*) FILTER (WHERE task_id LIKE 'discord\_%' ESCAPE '\') AS c_discord, )"
              R"(COUNT(*) FILTER (WHERE task_id IS NOT NULL AND task_id NOT LIKE 'qa\_%' ESCAPE '\' AND task_id NOT LIKE 'qa-eval%' AND task_id NOT LIKE 'discord\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_discord\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_cli\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_api\_%' ESCAPE '\' AND instr(task_id, 'wakeup') = 0) AS c_other FROM traces)");
  // Language and question number come from Postgres' own patterns, which
  // read some ids differently from the SQLite parser (qa_eval_en_1 is
  // language en, question 1 here).
  const std::string qa_sql =
      traces +
      "SELECT substring(task_id from '^qa[_-](?:eval[_-])?([a-z]+)[_-]') AS lang, "
      "NULLIF(substring(task_id from '^qa[_-](?:eval[_-])?[a-z]+[_-]([0-9]+)'), '')::int AS qnum, COUNT(*) AS n "
      "FROM traces WHERE " + qa + " GROUP BY lang, qnum";
  // Three groupings travel in one answer, with k telling the callback which one a row belongs to.
  // MAX settles on one name, template and region per trace, so a trace whose events differ is
  // still counted once in each grouping. The NOT NULL tests let the callback read v as plain text.
  const std::string agent_sql =
      "WITH traces AS (SELECT MAX(agent_name) AS an, MAX(agent_template) AS av, "
      "MAX(deployment_region) AS dr FROM rododazaz.trace_events " +
      q.where() +
      " GROUP BY trace_id) SELECT 'an' AS k, an AS v, COUNT(*) AS n FROM traces WHERE an IS NOT NULL GROUP BY an "
      "UNION ALL SELECT 'av' AS k, av AS v, COUNT(*) AS n FROM traces WHERE av IS NOT NULL GROUP BY av "
      "UNION ALL SELECT 'dr' AS k, dr AS v, COUNT(*) AS n FROM traces WHERE dr IS NOT NULL GROUP BY dr";
  // Each trace counts once, under the model it called most, with a tie going to the name that
  // sorts first: calls a=3, b=3, c=1 make it an a trace. DISTINCT ON keeps the first row per
  // trace_id, so its ORDER BY has to start with trace_id and then rank. The DISTINCT in `traces`
  // keeps the join from repeating a call for every event of its trace. Traces without a named
  // model are not counted.
  const std::string model_sql =
      "WITH traces AS (SELECT DISTINCT trace_id FROM rododazaz.trace_events " + q.where() +
      "), calls AS (SELECT lc.trace_id AS trace_id, lc.model AS model, COUNT(*) AS n_calls FROM "
      "rododazaz.trace_llm_calls lc JOIN traces t ON t.trace_id = lc.trace_id WHERE lc.model IS NOT NULL "
      "GROUP BY lc.trace_id, lc.model), prime AS (SELECT DISTINCT ON (trace_id) trace_id, model FROM calls "
      "ORDER BY trace_id, n_calls DESC, model ASC) SELECT model AS k, COUNT(*) AS n FROM prime GROUP BY model";

  trace::CorpusShapeCounts shape;
  auto& classes = shape.classes;
  auto& by_name = shape.by_name;
  auto& by_version = shape.by_version;
  auto& by_region = shape.by_region;
  auto& by_model = shape.by_model;
  auto client = lens_client(backend);
  if (!client) return unexpected(std::move(client.error()));
  PgConnection& db = **client;
  auto ran = each(db, totals_sql, q.params, "corpus_shape totals", [&](const PgRow& row) -> Result<void, std::string> {
    auto t = row.i64("total_traces");
    if (!t) return unexpected(std::move(t.error()));
    shape.total_traces = *t;
    // The columns are read by name, so their order in the select does not matter. The order of
    // this table does: it is the order in which classes reach corpus_shape_text.
    const std::pair<const char*, trace::TaskClass> cols[] = {
        {"c_qa", trace::TaskClass::QaEval},           {"c_discord", trace::TaskClass::Discord},
        {"c_rud", trace::TaskClass::RealUserDiscord}, {"c_ruc", trace::TaskClass::RealUserCli},
        {"c_rua", trace::TaskClass::RealUserApi},     {"c_wakeup", trace::TaskClass::WakeupRitual},
        {"c_other", trace::TaskClass::Other}};
    for (const auto& [name, cls] : cols) {
      auto v = row.i64(name);
      if (!v) return unexpected(std::move(v.error()));
      // A class without traces is left out instead of being listed with 0.
      if (*v > 0) classes.emplace_back(cls, *v);
    }
    return {};
  });
  if (!ran) return unexpected(std::move(ran.error()));
  ran = each(db, qa_sql, q.params, "corpus_shape qa", [&](const PgRow& row) -> Result<void, std::string> {
    // Two kinds of absence are kept apart: a failed Result is a column that cannot be read and
    // ends the answer, while an empty optional is a NULL from a pattern that did not match and
    // merely skips that tally.
    auto lang = row.opt_text("lang");
    if (!lang) return unexpected(std::move(lang.error()));
    auto qnum = row.opt_i32("qnum");
    if (!qnum) return unexpected(std::move(qnum.error()));
    auto n = row.i64("n");
    if (!n) return unexpected(std::move(n.error()));
    // Rows are grouped by language and number together, so each map has to sum over the other key.
    // Rows (en, 1, 3), (en, 2, 2) and (de, 1, 4) give by_lang en=5, de=4 and by_qnum 1=7, 2=2.
    if (*lang) shape.by_lang[**lang] += *n;
    if (*qnum) shape.by_qnum[**qnum] += *n;
    return {};
  });
  if (!ran) return unexpected(std::move(ran.error()));
  ran = each(db, agent_sql, q.params, "corpus_shape agent", [&](const PgRow& row) -> Result<void, std::string> {
    auto k = row.text("k");
    if (!k) return unexpected(std::move(k.error()));
    auto v = row.text("v");
    if (!v) return unexpected(std::move(v.error()));
    auto n = row.i64("n");
    if (!n) return unexpected(std::move(n.error()));
    // Plain assignment is enough here, unlike in the qa tallies, because the grouping yields each
    // pair of k and v once.
    if (*k == "an") by_name[*v] = *n;
    else if (*k == "av") by_version[*v] = *n;
    else if (*k == "dr") by_region[*v] = *n;
    return {};
  });
  if (!ran) return unexpected(std::move(ran.error()));
  ran = each(db, model_sql, q.params, "corpus_shape model", [&](const PgRow& row) -> Result<void, std::string> {
    auto k = row.text("k");
    if (!k) return unexpected(std::move(k.error()));
    auto n = row.i64("n");
    if (!n) return unexpected(std::move(n.error()));
    by_model[*k] = *n;
    return {};
  });
  if (!ran) return unexpected(std::move(ran.error()));

  return trace::corpus_shape_text(filter.time_window, shape);
}

// ---------------------------------------------------------------------------
// Repository statistics

namespace {

// One output row per trace. The FILTER clauses take each figure from the event type that carries
// it, so a trace without such an event gets NULL there instead of a zero. The macro is joined in
// as a string literal and has to end with its own comma, since the next piece starts directly with
// a column.
constexpr const char* kSampleColumns =
    R"(MAX(deployment_domain) AS deployment_domain, MAX(agent_id_hash) AS agent_id_hash, )"
    R"(AVG((payload->>'csdma_plausibility_score')::float8) FILTER (WHERE event_type = 'DMA_RESULTS') AS plausibility, )"
    R"(AVG((payload->>'dsdma_domain_alignment')::float8) FILTER (WHERE event_type = 'DMA_RESULTS') AS alignment, )"
    ORVIM_PG_CONSCIENCE_ACTION_COLUMNS
    R"(BOOL_OR((payload->>'idma_fragility_flag')::bool) FILTER (WHERE event_type = 'IDMA_RESULT') AS fragility_flag, )"
    R"(MAX(payload->>'idma_phase') FILTER (WHERE event_type = 'IDMA_RESULT') AS fragility_phase)";

}  // namespace

Result<std::string, ReadError> pg_get_repository_statistics(PostgresBackend& backend, const CallerScope& scope,
                                                            const trace::RepositoryFilter& filter,
                                                            sqlite::ResultCacheRef cache) {
  // Only the loading of the samples, one per trace, is specific to Postgres; the cache and the
  // final text are left to the function shared with SQLite. The callback borrows backend, scope
  // and filter by reference, so it must not outlive this call.
  return sqlite::detail::repository_statistics_cached(
      scope, filter, cache, [&]() -> Result<std::vector<trace::RepositorySample>, ReadError> {
        ReadQuery q;
        q.window(filter.window.since, filter.window.until);
        q.in("agent_id_hash", filter.agent_id_hashes);
        q.in("deployment_domain", filter.deployment_domains);
        q.in("cohort_scope", filter.cohort_scope_in);
        q.scope(scope);
        std::vector<std::string> having;
        if (!filter.task_classes.empty()) having.push_back(pg_task_class_predicate(filter.task_classes));
        // This is a condition on the whole trace and belongs in HAVING. As a WHERE condition it
        // would keep the IDMA_RESULT events alone, and the scores taken from DMA_RESULTS events of
        // the same trace would turn NULL. IS TRUE also settles the NULL of a trace without an
        // IDMA_RESULT event as no match.
        if (filter.fragility_only) {
          having.emplace_back(
              "BOOL_OR((payload->>'idma_fragility_flag')::bool) FILTER (WHERE event_type = 'IDMA_RESULT') IS TRUE");
        }
        std::string having_text;
        // The conditions are joined with AND, which binds tighter than OR, so any condition added
        // to the list that contains an OR needs its own parentheses.
        for (std::size_t i = 0; i < having.size(); ++i) having_text += (i == 0 ? " HAVING " : " AND ") + having[i];
        const std::string sql = std::string("SELECT ") + kSampleColumns + " FROM rododazaz.trace_events " + q.where() +
                                " GROUP BY trace_id" + having_text;
        std::vector<trace::RepositorySample> samples;
        auto client = lens_client(backend);
        if (!client) return unexpected(std::move(client.error()));
        auto ran = each(**client, sql, q.params, "get_repository_statistics", [&](const PgRow& row) -> Result<void, std::string> {
          auto sample = pg_row_to_repository_sample(row);
          // Only the message is passed on: `each` wraps it in a Backend error of its own.
          if (!sample) return unexpected(std::move(sample.error().message));
          samples.push_back(std::move(*sample));
          return {};
      });
  if (!ran) return unexpected(std::move(ran.error()));
    return samples;
  });
}

// ---------------------------------------------------------------------------
// LLM costs

namespace {

// SUM over no non-NULL value is NULL, hence the COALESCE to 0. The casts fix the result types for
// the i64 and f64 reads in read_costs, since Postgres widens some integer sums to numeric. The lc
// prefix ties this text to the alias in `from` below.
constexpr const char* kCostSums =
    "COUNT(*) AS call_count, COALESCE(SUM(lc.prompt_tokens), 0)::bigint AS prompt_tokens, "
    "COALESCE(SUM(lc.completion_tokens), 0)::bigint AS completion_tokens, "
    "COALESCE(SUM(lc.cost_usd), 0)::float8 AS cost_usd";
// A NULL status is not counted as an error, because comparing it with 'ok' gives NULL and not
// true.
constexpr const char* kErrorCount = "COUNT(*) FILTER (WHERE lc.status <> 'ok') AS error_count";

using CostColumns = trace::LlmCostSums;

// The flags must match the columns the statement selects: `tokens` when it uses kCostSums,
// `errors` when it adds kErrorCount. Figures that are not read keep the defaults of CostColumns.
Result<CostColumns, std::string> read_costs(const PgRow& row, bool tokens, bool errors) {
  CostColumns out;
  auto i = [&](const char* col, std::int64_t& dst) -> Result<void, std::string> {
    auto v = row.i64(col);
    if (!v) return unexpected(std::move(v.error()));
    dst = *v;
    return {};
  };
  if (auto r = i("call_count", out.call_count); !r) return unexpected(std::move(r.error()));
  if (tokens) {
    if (auto r = i("prompt_tokens", out.prompt_tokens); !r) return unexpected(std::move(r.error()));
    if (auto r = i("completion_tokens", out.completion_tokens); !r) return unexpected(std::move(r.error()));
  }
  auto cost = row.f64("cost_usd");
  if (!cost) return unexpected(std::move(cost.error()));
  out.cost_usd = *cost;
  if (errors) {
    if (auto r = i("error_count", out.error_count); !r) return unexpected(std::move(r.error()));
  }
  return out;
}


}  // namespace

Result<std::string, ReadError> pg_aggregate_llm_costs(PostgresBackend& backend, const CallerScope& scope,
                                                      const trace::LlmCallFilter& filter) {
  ReadQuery q = pg_llm_call_filter_where(filter);
  // The scope columns belong to the event and not to the call, so a call is visible exactly when
  // its parent event is. The condition has to be added before q.where() is taken for `from`.
  q.scope(scope, "e.cohort_scope", "e.cohort_target_id");
  // Joining on the event id as well as the trace id gives each call its own parent event; on the
  // trace id alone, a call would be summed once per event of its trace. Being an inner join, it
  // leaves out calls whose parent event is not stored.
  const std::string from =
      " FROM rododazaz.trace_llm_calls lc JOIN rododazaz.trace_events e ON e.trace_id = lc.trace_id AND "
      "e.event_id = lc.parent_event_id " +
      q.where();

  trace::LlmCostReport report;
  auto client = lens_client(backend);
  if (!client) return unexpected(std::move(client.error()));
  PgConnection& db = **client;
  // Groups in the order of their key (the objects built from them have no
  // defined member order).
  auto ran = each(db,
                  std::string("SELECT COALESCE(lc.model, '<unknown>') AS k, ") + kCostSums + ", " +
                      kErrorCount + from + " GROUP BY 1 ORDER BY 1",
                  q.params, "agg_llm_costs by_model", [&](const PgRow& row) -> Result<void, std::string> {
                    // COALESCE in the select gathers calls without a model under '<unknown>', so
                    // the key is read as plain text here, whereas by_agent reads an optional.
                    auto k = row.text("k");
                    if (!k) return unexpected(std::move(k.error()));
                    auto c = read_costs(row, true, true);
                    if (!c) return unexpected(std::move(c.error()));
                    report.add_model(*k, *c);
                    return {};
                  });
  if (!ran) return unexpected(std::move(ran.error()));
  ran = each(db,
             std::string("SELECT e.agent_id_hash AS k, MAX(e.agent_name) AS agent_name, ") +
                 kCostSums + from + " GROUP BY 1 ORDER BY 1",
             q.params, "agg_llm_costs by_agent", [&](const PgRow& row) -> Result<void, std::string> {
               auto k = row.opt_text("k");
               if (!k) return unexpected(std::move(k.error()));
               auto name = row.opt_text("agent_name");
               if (!name) return unexpected(std::move(name.error()));
               auto sums = read_costs(row, true, false);
               if (!sums) return unexpected(std::move(sums.error()));
               // The row is skipped only after its columns were read, so an unreadable figure in
               // it still fails the report. Its calls remain in the totals, which can therefore
               // exceed the sum over the agents.
               if (!*k) return {};  // a NULL agent hash has no group
               report.add_agent(**k, *name, *sums);
               return {};
             });
  if (!ran) return unexpected(std::move(ran.error()));
  ran = each(db,
             std::string("SELECT COALESCE(e.deployment_domain, '<unknown>') AS k, COUNT(*) AS call_count, "
                         "COALESCE(SUM(lc.cost_usd), 0)::float8 AS cost_usd") +
                 from + " GROUP BY 1 ORDER BY 1",
             q.params, "agg_llm_costs by_domain", [&](const PgRow& row) -> Result<void, std::string> {
               auto k = row.text("k");
               if (!k) return unexpected(std::move(k.error()));
               // The by_domain statement selects just the call count and the cost, so both flags
               // are off.
               auto c = read_costs(row, false, false);
               if (!c) return unexpected(std::move(c.error()));
               report.add_domain(*k, *c);
               return {};
             });
  if (!ran) return unexpected(std::move(ran.error()));
  // The totals come from a statement of their own instead of being added up from the groups.
  // Without GROUP BY it answers one row even when no call matches, with zeros from COUNT and
  // COALESCE, so `one_row` can be demanded.
  ran = each(db, std::string("SELECT ") + kCostSums + ", " + kErrorCount + from, q.params, "agg_llm_costs totals",
             [&](const PgRow& row) -> Result<void, std::string> {
               auto c = read_costs(row, true, true);
               if (!c) return unexpected(std::move(c.error()));
               report.totals = *c;
               return {};
             }, true);
  if (!ran) return unexpected(std::move(ran.error()));
  return report.text(filter.time_window);
}

}  // namespace orvim::persist::store::postgres
