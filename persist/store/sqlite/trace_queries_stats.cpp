// The aggregate lens reads on SQLite: scrub statistics, corpus shape,
// repository statistics and LLM costs; see trace_queries.hpp.
//
// Each first reduces the events to one row per trace (a trace counts once
// however many events it has) and lets the database count; only grouped
// counts travel back, except the repository samples (one per trace) and the
// QA task ids of the corpus shape, parsed here.
#include <map>
#include <unordered_map>

#include "persist/store/sqlite/trace_columns.hpp"
#include "persist/store/sqlite/trace_queries.hpp"
#include "persist/store/sqlite/trace_queries_sql.hpp"

namespace orvim::persist::store::sqlite {

using detail::add_scope;
using detail::Labels;
using detail::push;
using detail::run_rows;
using detail::where_of;

namespace {



// The window conditions ts >= ?1, ts < ?2 with their values.
void add_window(std::vector<std::string>& conds, std::vector<SqlValue>& params, const trace::TimeWindow& w,
                std::string_view column = "ts") {
  // The window is half open: an event exactly at w.until is left out and belongs to a window that
  // starts there, so adjoining windows share no event. The bounds are bound as text, so the
  // comparison relies on the stored ts having a form that sorts in time order.
  conds.push_back(std::string(column) + " >= " + push(params, rfc3339_text(w.since)));
  conds.push_back(std::string(column) + " < " + push(params, rfc3339_text(w.until)));
}

// A required INTEGER column, its error labelled by itself.
Result<std::int64_t, std::string> int_col(const Statement& row, std::string_view name) {
  return ColumnReader(row).integer(name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Scrub statistics

Result<std::string, ReadError> aggregate_scrub_stats(GuardedConnection& conn, const CallerScope& scope,
                                                     const trace::TimeWindow& window) {
  // The window filters events before they are grouped, so a trace that crosses an edge of the
  // window is judged by its events inside it alone.
  std::vector<std::string> conds;
  std::vector<SqlValue> params;
  add_window(conds, params, window);
  add_scope(conds, params, scope, "cohort_scope", "cohort_target_id");
  // One scrubbed event is enough to make its trace scrubbed: flags 0, 1, 0 give MAX 1. The total
  // does not test the level, so a scrubbed trace whose level is NULL or none of the three named
  // ones still counts in total_scrubbed, and the three level counts may add up to less than it.
  const std::string sql =
      "WITH t AS (SELECT MAX(pii_scrubbed) = 1 AS scrubbed, MAX(trace_level) AS trace_level FROM trace_events " +
      where_of(conds) +
      " GROUP BY trace_id) SELECT COUNT(*) FILTER (WHERE scrubbed) AS total_scrubbed, "
      "COUNT(*) FILTER (WHERE scrubbed AND trace_level = 'generic') AS c_generic, "
      "COUNT(*) FILTER (WHERE scrubbed AND trace_level = 'detailed') AS c_detailed, "
      "COUNT(*) FILTER (WHERE scrubbed AND trace_level = 'full_traces') AS c_full FROM t";
  trace::ScrubCounts counts;
  {
    // The inner block ends the hold on the connection before the text is made, so other callers do
    // not wait on formatting.
    auto db = conn.lock();
    auto ran = run_rows(db, sql, params,
                        Labels{"aggregate_scrub_stats prepare", "aggregate_scrub_stats query",
                               "aggregate_scrub_stats query"},
                        [&](const Statement& row) -> Result<void, std::string> {
                          // The outer SELECT has no GROUP BY, so it gives one row even when no
                          // trace matches, with all counts 0. The names must match the aliases in
                          // the SQL above; the first column that fails to read ends the whole call
                          // with an error.
                          for (auto [name, out] : {std::pair{"total_scrubbed", &counts.total}, std::pair{"c_generic", &counts.generic},
                                                   std::pair{"c_detailed", &counts.detailed}, std::pair{"c_full", &counts.full_traces}}) {
                            auto v = int_col(row, name);
                            if (!v) return unexpected(std::move(v.error()));
                            *out = *v;
                          }
                          return {};
                        });
    if (!ran) return unexpected(std::move(ran.error()));
  }
  return trace::scrub_aggregate_text(window, counts);
}

// ---------------------------------------------------------------------------
// Corpus shape

namespace {

// The escaped underscore stands for itself, where a bare one would match any character: 'qa_7'
// matches and 'qax7' does not. The outer parentheses keep the OR together when the text is placed
// inside a larger condition. The totals and the QA id query share this text so that both pick the
// same traces; c_other spells out the same two patterns negated and has to change with it.
constexpr const char* kQaLike = R"((task_id LIKE 'qa\_%' ESCAPE '\' OR task_id LIKE 'qa-eval%'))";

}  // namespace

// Runs four statements under one hold of the lock, fills a CorpusShapeCounts from their rows and
// renders it after the lock is released. A failure in any of them returns at once, so no partly
// filled shape is rendered.
Result<std::string, ReadError> corpus_shape(GuardedConnection& conn, const CallerScope& scope,
                                            const trace::CorpusShapeFilter& filter) {
  std::vector<std::string> conds;
  std::vector<SqlValue> params;
  add_window(conds, params, filter.time_window);
  // An unset filter adds no condition. The conditions name columns of trace_events without a
  // prefix, so the where text has to stay inside a SELECT that reads that table alone.
  if (filter.agent_id_hash) conds.push_back("agent_id_hash = " + push(params, *filter.agent_id_hash));
  if (filter.agent_name) conds.push_back("agent_name = " + push(params, *filter.agent_name));
  if (filter.deployment_domain) conds.push_back("deployment_domain = " + push(params, *filter.deployment_domain));
  add_scope(conds, params, scope, "cohort_scope", "cohort_target_id");
  // The four statements below each contain this text once and bind the same params, so a condition
  // added above reaches all of them. A placeholder put into just one statement would no longer fit
  // the shared list.
  const std::string where = where_of(conds);

  // MAX skips NULL, so a trace has a task id as soon as one of its events does. A trace with none
  // is counted in total_traces and in no class, since a comparison with NULL is not true.
  // 'real_user_cli_7' counts as c_ruc, while 'real_user_web_7' matches no named pattern and lands
  // in c_other. That column negates the patterns of the others, so a new class needs its pattern
  // added there too.
  const std::string totals_sql =
      "WITH traces AS (SELECT MAX(task_id) AS task_id FROM trace_events " + where +
      " GROUP BY trace_id) SELECT COUNT(*) AS total_traces, "
      "COUNT(*) FILTER (WHERE " + kQaLike + ") AS c_qa, "
      R"(COUNT(*) FILTER (WHERE task_id LIKE 'real\_user\_discord\_%' ESCAPE '\') AS c_rud, )"
      R"(COUNT(*) FILTER (WHERE task_id LIKE 'real\_user\_cli\_%' ESCAPE '\') AS c_ruc, )"
      R"(COUNT(*) FILTER (WHERE task_id LIKE 'real\_user\_api\_%' ESCAPE '\') AS c_rua, )"
      R"(COUNT(*) FILTER (WHERE instr(task_id, 'wakeup') > 0 AND task_id NOT LIKE 'real\_user\_%' ESCAPE '\') AS c_wakeup, )"
      R"(COUNT(*) FILTER (WHERE task_id LIKE 'discord\_%' ESCAPE '\') AS c_discord, )"
      R"(COUNT(*) FILTER (WHERE task_id IS NOT NULL AND task_id NOT LIKE 'qa\_%' ESCAPE '\' AND task_id NOT LIKE 'qa-eval%' AND task_id NOT LIKE 'discord\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_discord\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_cli\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_api\_%' ESCAPE '\' AND instr(task_id, 'wakeup') = 0) AS c_other FROM traces)";
  // Gives one row per QA trace without DISTINCT: a task id used by two traces comes back twice,
  // and each goes to add_qa_task.
  const std::string qa_sql = "WITH traces AS (SELECT MAX(task_id) AS task_id FROM trace_events " + where +
                             " GROUP BY trace_id) SELECT task_id FROM traces WHERE " + kQaLike;
  // Three groupings travel in one result, told apart by the tag k. A trace whose events carry
  // several names counts once, under the last in text order. NULLs are dropped in each branch, so
  // the counts of a grouping can add up to less than total_traces.
  const std::string agent_sql =
      "WITH traces AS (SELECT MAX(agent_name) AS an, MAX(agent_template) AS av, MAX(deployment_region) AS dr "
      "FROM trace_events " +
      where +
      " GROUP BY trace_id) SELECT 'an' AS k, an AS v, COUNT(*) AS n FROM traces WHERE an IS NOT NULL GROUP BY an "
      "UNION ALL SELECT 'av' AS k, av AS v, COUNT(*) AS n FROM traces WHERE av IS NOT NULL GROUP BY av "
      "UNION ALL SELECT 'dr' AS k, dr AS v, COUNT(*) AS n FROM traces WHERE dr IS NOT NULL GROUP BY dr";
  // Each trace counts for the one model it called most. With 3 calls to 'a' and 5 to 'b' it counts
  // for 'b'; with 4 each, the tie goes to 'a' by name, which keeps the result the same from run to
  // run. Traces without a call that names a model count nowhere. The window and scope choose the
  // traces, and then all calls of a chosen trace are weighed, whatever their own time.
  const std::string model_sql =
      "WITH traces AS (SELECT DISTINCT trace_id FROM trace_events " + where +
      "), calls AS (SELECT lc.trace_id AS trace_id, lc.model AS model, COUNT(*) AS n_calls FROM trace_llm_calls lc "
      "JOIN traces t ON t.trace_id = lc.trace_id WHERE lc.model IS NOT NULL GROUP BY lc.trace_id, lc.model), "
      "ranked AS (SELECT model, ROW_NUMBER() OVER (PARTITION BY trace_id ORDER BY n_calls DESC, model ASC) AS rn "
      "FROM calls) SELECT model AS k, COUNT(*) AS n FROM ranked WHERE rn = 1 GROUP BY model";

  trace::CorpusShapeCounts shape;
  auto& classes = shape.classes;
  auto& by_name = shape.by_name;
  auto& by_version = shape.by_version;
  auto& by_region = shape.by_region;
  auto& by_model = shape.by_model;
  {
    auto db = conn.lock();
    auto ran = run_rows(
        db, totals_sql, params, Labels{"corpus_shape totals prepare", "corpus_shape totals", "corpus_shape totals"},
        [&](const Statement& row) -> Result<void, std::string> {
          auto t = int_col(row, "total_traces");
          if (!t) return unexpected(std::move(t.error()));
          shape.total_traces = *t;
          // The order of this table is the order in which the classes enter shape.classes; it is
          // not the column order of the SQL, as the columns are read by name.
          const std::pair<const char*, trace::TaskClass> cols[] = {
              {"c_qa", trace::TaskClass::QaEval},           {"c_discord", trace::TaskClass::Discord},
              {"c_rud", trace::TaskClass::RealUserDiscord}, {"c_ruc", trace::TaskClass::RealUserCli},
              {"c_rua", trace::TaskClass::RealUserApi},     {"c_wakeup", trace::TaskClass::WakeupRitual},
              {"c_other", trace::TaskClass::Other}};
          for (const auto& [name, cls] : cols) {
            auto v = int_col(row, name);
            if (!v) return unexpected(std::move(v.error()));
            // Classes without traces are left out, so an empty corpus gives an empty list and not
            // seven zeros.
            if (*v > 0) classes.emplace_back(cls, *v);
          }
          return {};
        });
    if (!ran) return unexpected(std::move(ran.error()));

    // run_rows_named takes a callback that returns a finished ReadError, so each column failure
    // can carry its own label; the callbacks given to run_rows return bare text.
    ran = detail::run_rows_named(
        db, qa_sql, params, Labels{"corpus_shape qa prepare", "corpus_shape qa query", "corpus_shape qa row"},
        [&](const Statement& row) -> Result<void, ReadError> {
          auto id = ColumnReader(row).text("task_id");
          if (!id) return unexpected(detail::labelled("corpus_shape qa task_id", id.error()));
          shape.add_qa_task(*id);
          return {};
        });
    if (!ran) return unexpected(std::move(ran.error()));

    ran = detail::run_rows_named(
        db, agent_sql, params, Labels{"corpus_shape agent prepare", "corpus_shape agent query", "corpus_shape agent row"},
        [&](const Statement& row) -> Result<void, ReadError> {
          const ColumnReader c(row);
          auto k = c.text("k");
          if (!k) return unexpected(detail::labelled("corpus_shape k", k.error()));
          auto v = c.text("v");
          if (!v) return unexpected(detail::labelled("corpus_shape v", v.error()));
          auto n = c.integer("n");
          if (!n) return unexpected(detail::labelled("corpus_shape n", n.error()));
          // The tags are the literals in agent_sql. Each pair of tag and value is one group and so
          // comes back once, which is why the count is assigned and not added.
          if (*k == "an") by_name[*v] = *n;
          else if (*k == "av") by_version[*v] = *n;
          else if (*k == "dr") by_region[*v] = *n;
          return {};
        });
    if (!ran) return unexpected(std::move(ran.error()));

    ran = detail::run_rows_named(
        db, model_sql, params, Labels{"corpus_shape model prepare", "corpus_shape model query", "corpus_shape model row"},
        [&](const Statement& row) -> Result<void, ReadError> {
          const ColumnReader c(row);
          auto k = c.text("k");
          if (!k) return unexpected(detail::labelled("corpus_shape model k", k.error()));
          auto n = c.integer("n");
          if (!n) return unexpected(detail::labelled("corpus_shape model n", n.error()));
          by_model[*k] = *n;
          return {};
        });
    if (!ran) return unexpected(std::move(ran.error()));
  }
  return trace::corpus_shape_text(filter.time_window, shape);
}

// ---------------------------------------------------------------------------
// Repository statistics

namespace {

// A CASE without ELSE gives NULL for other event types, and AVG and MAX skip NULL. Two DMA_RESULTS
// events scoring 0.8 and 0.6 average to 0.7 however many other events the trace has; with no such
// event the column is NULL. The aliases are the names sqlite_row_to_repository_sample looks up,
// and since that function drops read errors, renaming one here would not show up as a failed
// query.
constexpr const char* kSampleColumns =
    "MAX(deployment_domain) AS deployment_domain, MAX(agent_id_hash) AS agent_id_hash, "
    "AVG(CASE WHEN event_type = 'DMA_RESULTS' THEN json_extract(payload, '$.csdma_plausibility_score') END) "
    "AS plausibility, "
    "AVG(CASE WHEN event_type = 'DMA_RESULTS' THEN json_extract(payload, '$.dsdma_domain_alignment') END) "
    "AS alignment, "
    ORVIM_TRACE_CONSCIENCE_ACTION_COLUMNS ", "
    "MAX(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_fragility_flag') END) "
    "AS fragility_flag, "
    "MAX(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_phase') END) AS fragility_phase";

// "col IN (?a,?b,...)" over the list's values.
std::string in_list(std::vector<SqlValue>& params, std::string_view col, const std::vector<std::string>& values) {
  // The values are bound, not written into the SQL. Two hashes added straight after the window
  // give "agent_id_hash IN (?3,?4)". The callers skip an empty list: SQLite reads "IN ()" as
  // matching nothing, whereas an empty filter here means no restriction.
  std::string out = std::string(col) + " IN (";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ",";
    out += push(params, values[i]);
  }
  return out + ")";
}

// Stores a value that was read and otherwise discards the error, leaving the field as it was.
template <class T>
void lenient(T& field, Result<T, std::string> r) {
  if (r) field = std::move(*r);
}

// Keeps three states apart: NULL gives an empty optional, 0 gives false and any other integer
// gives true. The outer Result fails only if the column itself does not read.
Result<std::optional<bool>, std::string> opt_flag(const ColumnReader& c, std::string_view name) {
  auto v = c.opt_int(name);
  if (!v) return unexpected(std::move(v.error()));
  if (!*v) return std::optional<bool>();
  return std::optional<bool>(**v != 0);
}

}  // namespace

// Has no failure path: a column that does not read leaves its one field at the default, so a
// single odd payload does not fail the statistics for all the other traces.
trace::RepositorySample sqlite_row_to_repository_sample(const Statement& row) {
  const ColumnReader c(row);
  trace::RepositorySample s;
  lenient(s.deployment_domain, c.opt_text("deployment_domain"));
  lenient(s.agent_id_hash, c.opt_text("agent_id_hash"));
  lenient(s.plausibility, c.opt_real("plausibility"));
  lenient(s.alignment, c.opt_real("alignment"));
  lenient(s.conscience_passed, opt_flag(c, "conscience_passed"));
  lenient(s.action_was_overridden, opt_flag(c, "action_was_overridden"));
  lenient(s.entropy_passed, opt_flag(c, "entropy_passed"));
  lenient(s.coherence_passed, opt_flag(c, "coherence_passed"));
  lenient(s.optimization_veto_passed, opt_flag(c, "optimization_veto_passed"));
  lenient(s.epistemic_humility_passed, opt_flag(c, "epistemic_humility_passed"));
  lenient(s.selected_action, c.opt_text("selected_action"));
  lenient(s.action_success, opt_flag(c, "action_success"));
  lenient(s.fragility_flag, opt_flag(c, "fragility_flag"));
  lenient(s.fragility_phase, c.opt_text("fragility_phase"));
  return s;
}

// The lambda is the loader handed to repository_statistics_cached: it builds the query from the
// filter and returns one sample per trace, or the error. The scope goes to the helper as well as
// into the SQL, because the result depends on who asks.
Result<std::string, ReadError> get_repository_statistics(GuardedConnection& conn, const CallerScope& scope,
                                                         const trace::RepositoryFilter& filter, ResultCacheRef cache) {
  return detail::repository_statistics_cached(
      scope, filter, cache, [&]() -> Result<std::vector<trace::RepositorySample>, ReadError> {
        std::vector<std::string> conds;
        std::vector<SqlValue> params;
        add_window(conds, params, filter.window);
        if (!filter.agent_id_hashes.empty()) conds.push_back(in_list(params, "agent_id_hash", filter.agent_id_hashes));
        if (!filter.deployment_domains.empty())
          conds.push_back(in_list(params, "deployment_domain", filter.deployment_domains));
        if (!filter.cohort_scope_in.empty()) conds.push_back(in_list(params, "cohort_scope", filter.cohort_scope_in));
        add_scope(conds, params, scope, "cohort_scope", "cohort_target_id");
        std::vector<std::string> having;
        // Task classes and fragility are tested per trace, in HAVING. As a WHERE condition the
        // fragility flag would keep just the IDMA_RESULT events and drop the DMA_RESULTS ones of
        // the same trace, leaving its plausibility and alignment NULL.
        if (!filter.task_classes.empty()) having.push_back(trace::sqlite_task_class_predicate(filter.task_classes));
        if (filter.fragility_only)
          having.emplace_back(
              "MAX(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_fragility_flag') END) = 1");
        std::string having_text;
        // Gives "" with no condition, " HAVING a" with one and " HAVING a AND b" with two.
        for (std::size_t i = 0; i < having.size(); ++i) having_text += (i == 0 ? " HAVING " : " AND ") + having[i];
        const std::string sql =
            std::string("SELECT ") + kSampleColumns + " FROM trace_events " + where_of(conds) + " GROUP BY trace_id" + having_text;
        std::vector<trace::RepositorySample> samples;
        {
          auto db = conn.lock();
          auto ran = run_rows(db, sql, params,
                              Labels{"get_repository_statistics prepare", "get_repository_statistics query",
                                     "get_repository_statistics row"},
                              [&](const Statement& row) -> Result<void, std::string> {
                                samples.push_back(sqlite_row_to_repository_sample(row));
                                return {};
                              });
          if (!ran) return unexpected(std::move(ran.error()));
        }
        return samples;
      });
}

// ---------------------------------------------------------------------------
// LLM costs

namespace {

// SUM over no rows or only NULLs is NULL, which read_costs would refuse as an integer, hence the
// COALESCE to 0. TOTAL gives 0.0 in that case by itself. The lc prefix ties these texts to the
// alias in aggregate_llm_costs.
constexpr const char* kCostSums =
    "COUNT(*) AS call_count, COALESCE(SUM(lc.prompt_tokens), 0) AS prompt_tokens, "
    "COALESCE(SUM(lc.completion_tokens), 0) AS completion_tokens, TOTAL(lc.cost_usd) AS cost_usd";
// A NULL status is not counted as an error, since NULL != 'ok' is not true.
constexpr const char* kErrorCount = "COUNT(*) FILTER (WHERE lc.status != 'ok') AS error_count";

using CostColumns = trace::LlmCostSums;

// Reads the named sums, each failure labelled "{prefix} {column}".
Result<CostColumns, std::string> read_costs(const Statement& row, std::string_view prefix, bool tokens, bool errors) {
  // The two flags must agree with what the statement selected: by_domain has neither token sums
  // nor error_count and passes false for both. Fields that are not read keep the defaults of the
  // struct.
  const ColumnReader c(row);
  CostColumns out;
  auto label = [&](std::string_view col, const std::string& e) { return std::string(prefix) + " " + std::string(col) + ": " + e; };
  auto i = [&](std::string_view col, std::int64_t& dst) -> Result<void, std::string> {
    auto v = c.integer(col);
    if (!v) return unexpected(label(col, v.error()));
    dst = *v;
    return {};
  };
  if (auto r = i("call_count", out.call_count); !r) return unexpected(std::move(r.error()));
  if (tokens) {
    if (auto r = i("prompt_tokens", out.prompt_tokens); !r) return unexpected(std::move(r.error()));
    if (auto r = i("completion_tokens", out.completion_tokens); !r) return unexpected(std::move(r.error()));
  }
  auto cost = c.opt_real("cost_usd");
  if (!cost) return unexpected(label("cost_usd", cost.error()));
  out.cost_usd = cost->value_or(0.0);
  if (errors) {
    if (auto r = i("error_count", out.error_count); !r) return unexpected(std::move(r.error()));
  }
  return out;
}


// Runs one grouped cost statement; a row's failure text already carries its
// column label.
template <class F>
Result<void, ReadError> grouped(LockedConnection& db, const std::string& sql, const std::vector<SqlValue>& params,
                                std::string_view name, F on_row) {
  // The name tells the groupings apart in messages: "by_model" gives "agg_llm_costs by_model
  // prepare".
  const std::string prep = "agg_llm_costs " + std::string(name) + " prepare";
  const std::string query = "agg_llm_costs " + std::string(name) + " query";
  const std::string row_label = "agg_llm_costs " + std::string(name) + " row";
  return detail::run_rows_named(db, sql, params, Labels{prep, query, row_label},
                                [&](const Statement& row) -> Result<void, ReadError> {
                                  if (auto r = on_row(row); !r) return unexpected(trace::read_backend(std::move(r.error())));
                                  return {};
                                });
}

}  // namespace

// Three grouped statements and one for the totals share one FROM and WHERE text and one list of
// binds, so they cover the same choice of calls.
Result<std::string, ReadError> aggregate_llm_costs(GuardedConnection& conn, const CallerScope& scope,
                                                   const trace::LlmCallFilter& filter) {
  WhereClause w = sqlite_llm_call_filter_where(filter);
  std::vector<std::string> conds;
  // Cuts the six characters of "WHERE " off the filter's text, because where_of puts the keyword
  // back once the scope conditions have joined the list. The scope values go onto the end of
  // w.binds, so the placeholders already in the filter's text keep their numbers.
  if (!w.text.empty()) conds.push_back(w.text.substr(6));
  add_scope(conds, w.binds, scope, "e.cohort_scope", "e.cohort_target_id");
  // The join brings in the agent, domain and cohort columns, which are read from the event. As an
  // inner join it also leaves out, from the groups and the totals alike, a call whose
  // parent_event_id is NULL or names no event of its own trace.
  const std::string from =
      std::string(" FROM trace_llm_calls lc JOIN trace_events e ON e.trace_id = lc.trace_id AND e.event_id = "
                  "lc.parent_event_id ") +
      where_of(conds);

  trace::LlmCostReport report;
  {
    auto db = conn.lock();
    // Calls without a model are pooled under '<unknown>', which also lets k be read as a required
    // text.
    auto ran = grouped(db,
                       std::string("SELECT COALESCE(lc.model, '<unknown>') AS k, ") + kCostSums + ", " + kErrorCount +
                           from + " GROUP BY COALESCE(lc.model, '<unknown>')",
                       w.binds, "by_model", [&](const Statement& row) -> Result<void, std::string> {
                         auto k = ColumnReader(row).text("k");
                         if (!k) return unexpected("by_model k: " + k.error());
                         auto c = read_costs(row, "by_model", true, true);
                         if (!c) return unexpected(std::move(c.error()));
                         report.add_model(*k, *c);
                         return {};
                       });
    if (!ran) return unexpected(std::move(ran.error()));
    // An agent hash seen with several names is one group, shown with the last name in text order.
    // Calls whose event has no hash are dropped from this grouping but stay in the totals, so the
    // agents may add up to less.
    ran = grouped(db,
                  std::string("SELECT e.agent_id_hash AS k, MAX(e.agent_name) AS agent_name, ") + kCostSums + from +
                      " GROUP BY e.agent_id_hash",
                  w.binds, "by_agent", [&](const Statement& row) -> Result<void, std::string> {
                    const ColumnReader c(row);
                    auto k = c.opt_text("k");
                    if (!k) return unexpected("by_agent k: " + k.error());
                    auto name = c.opt_text("agent_name");
                    if (!name) return unexpected("by_agent agent_name: " + name.error());
                    auto sums = read_costs(row, "by_agent", true, false);
                    if (!sums) return unexpected(std::move(sums.error()));
                    if (!*k) return {};  // a NULL agent hash has no group
                    report.add_agent(**k, *name, *sums);
                    return {};
                  });
    if (!ran) return unexpected(std::move(ran.error()));
    ran = grouped(db,
                  std::string("SELECT COALESCE(e.deployment_domain, '<unknown>') AS k, COUNT(*) AS call_count, "
                              "TOTAL(lc.cost_usd) AS cost_usd") +
                      from + " GROUP BY COALESCE(e.deployment_domain, '<unknown>')",
                  w.binds, "by_domain", [&](const Statement& row) -> Result<void, std::string> {
                    auto k = ColumnReader(row).text("k");
                    if (!k) return unexpected("by_domain k: " + k.error());
                    auto c = read_costs(row, "by_domain", false, false);
                    if (!c) return unexpected(std::move(c.error()));
                    report.add_domain(*k, *c);
                    return {};
                  });
    if (!ran) return unexpected(std::move(ran.error()));
    // The totals are counted by the database and not added up from the groups, as by_agent may
    // leave calls out. Without GROUP BY there is one row even when no call matches, with zero
    // counts and a cost of 0.0.
    auto tot = run_rows(db, std::string("SELECT ") + kCostSums + ", " + kErrorCount + from, w.binds,
                        Labels{"agg_llm_costs totals prepare", "agg_llm_costs totals", "agg_llm_costs totals"},
                        [&](const Statement& row) -> Result<void, std::string> {
                          auto c = read_costs(row, "totals", true, true);
                          if (!c) return unexpected(std::move(c.error()));
                          report.totals = *c;
                          return {};
                        });
    if (!tot) return unexpected(std::move(tot.error()));
  }
  return report.text(filter.time_window);
}

}  // namespace orvim::persist::store::sqlite
