// The records of the trace queries: what the host sends (filters, cursors)
// and what it gets back (pages, summaries, details, reports), with their
// readers and compact JSON writers.
//
// Reading (one contract for every record here, base/record.hpp): an object
// (unknown keys skipped, a repeated key "duplicate field `k`", an absent
// required key "missing field `k`") or an array of the values in the order
// below; an optional field reads null and absence alike; an enumeration is
// its name as a string or {"name": null}; an instant is an RFC 3339 text with
// any offset, taken in UTC.
//
//   TimeWindow         since, until (both required; not compared on reading)
//   TraceFilter        time_window?, agent_id_hash?, agent_name?,
//                      deployment_domain?, deployment_type?, trace_level?,
//                      signature_verified?, schema_version?, cognitive_state?
//   TraceCursor        version, last_started_at, last_trace_id
//   TaskFilter         time_window?, agent_id_hash?, agent_name?,
//                      deployment_domain?, task_class?
//   TaskCursor         version, last_earliest_at, last_task_id
//   LlmCallFilter      time_window?, agent_id_hash?, agent_name?,
//                      deployment_domain?, model?, status?, trace_id?,
//                      thought_id?
//   LlmCallCursor      version, last_ts, last_trace_id, last_attempt_index (u32)
//   CorpusShapeFilter  time_window, agent_id_hash?, agent_name?,
//                      deployment_domain?
//   RepositoryFilter   window, agent_id_hashes, deployment_domains,
//                      cohort_scope_in, task_classes (lists, default empty;
//                      null refused), fragility_only (default false)
//
// Writing: members in declaration order, no whitespace; every optional
// member written (null when absent); doubles in the shortest form that reads
// back (1.0, 1e+16; not finite: null); instants as
// YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z; payloads and other JSON
// values with their object keys in ascending byte order and numbers as
// written. Maps built from hash maps list their keys in no fixed order.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "persist/analytics/records.hpp"
#include "persist/trace/event_row.hpp"
#include "persist/trace/llm_call.hpp"
#include "persist/trace/query_scope.hpp"
#include "persist/trace/records.hpp"

namespace orvim::persist::trace {

// ---------------------------------------------------------------------------
// Task classes

enum class TaskClass : std::uint8_t { QaEval, Discord, RealUserDiscord, RealUserCli, RealUserApi, WakeupRitual, Other };

// "qa_eval", "discord", "real_user_discord", "real_user_cli",
// "real_user_api", "wakeup_ritual", "other".
std::string_view as_str(TaskClass c);

// task_class_from_task_id: the first rule that holds, case-sensitive:
// "qa_" or "qa-eval" prefix, "real_user_discord_", "real_user_cli_",
// "real_user_api_" prefix, contains "wakeup", "discord_" prefix, else other.
TaskClass task_class_from_task_id(std::string_view task_id);

// sqlite_task_class_predicate: the HAVING condition over MAX(task_id) for a
// non-empty list of classes: "((P1) OR (P2) ...)".
std::string sqlite_task_class_predicate(const std::vector<TaskClass>& classes);

// The task page's condition for one class, on each event's task_id: every
// pattern tested on its own (SQLite's LIKE ignores ASCII case; instr does
// not). Postgres derives its form from this text.
std::string_view sqlite_task_page_predicate(TaskClass c);

// The language and question number of a QA task id (qa_en_12 -> en, 12),
// or none (see the definition for the exact rules).
struct QaTaskId {
  std::string language;
  std::optional<std::int32_t> question;
  friend bool operator==(const QaTaskId&, const QaTaskId&) = default;
};
std::optional<QaTaskId> parse_qa_task_id(std::string_view task_id);

// ---------------------------------------------------------------------------
// Request records

// The window and the trace filter are the analytics' records (one reader
// for both families).
using analytics::TimeWindow;
using analytics::TraceFilter;

// make_time_window: since must be strictly earlier than until, else
// read_invalid_argument "TimeWindow: since (2025-01-02 00:00:00 UTC) must be
// < until (...)".
Result<TimeWindow, ReadError> make_time_window(UtcTime since, UtcTime until);

struct TraceCursor {
  std::string version;
  UtcTime last_started_at;
  std::string last_trace_id;
};

struct TaskFilter {
  std::optional<TimeWindow> time_window;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::optional<TaskClass> task_class;
};

struct TaskCursor {
  std::string version;
  UtcTime last_earliest_at;
  std::string last_task_id;
};

struct LlmCallFilter {
  std::optional<TimeWindow> time_window;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> model;
  std::optional<LlmCallStatus> status;
  std::optional<std::string> trace_id;
  std::optional<std::string> thought_id;
};

struct LlmCallCursor {
  std::string version;
  UtcTime last_ts;
  std::string last_trace_id;
  std::uint32_t last_attempt_index = 0;
};

struct CorpusShapeFilter {
  TimeWindow time_window;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
};

struct RepositoryFilter {
  TimeWindow window;
  std::vector<std::string> agent_id_hashes;
  std::vector<std::string> deployment_domains;
  std::vector<std::string> cohort_scope_in;
  std::vector<TaskClass> task_classes;
  bool fragility_only = false;

  // SHA-256 of "RepositoryFilter:v4.0" 0x00, since and until (Unix ms, i64
  // little-endian), each agent hash + 0x00, "|d" 0x00, each domain + 0x00,
  // "|s" 0x00, each scope + 0x00, "|tc" 0x00, each class name + 0x00, "|fr"
  // 0x00, one byte 1/0; lists in the order given.
  std::array<std::uint8_t, 32> cache_digest() const;
};

// The readers; the error is the JSON reader's message.
Result<TimeWindow, json::JsonError> read_time_window(std::string_view text);
Result<TraceFilter, json::JsonError> read_trace_filter(std::string_view text);
Result<TraceCursor, json::JsonError> read_trace_cursor(std::string_view text);
Result<TaskFilter, json::JsonError> read_task_filter(std::string_view text);
Result<TaskCursor, json::JsonError> read_task_cursor(std::string_view text);
Result<LlmCallFilter, json::JsonError> read_llm_call_filter(std::string_view text);
Result<LlmCallCursor, json::JsonError> read_llm_call_cursor(std::string_view text);
Result<CorpusShapeFilter, json::JsonError> read_corpus_shape_filter(std::string_view text);
Result<RepositoryFilter, json::JsonError> read_repository_filter(std::string_view text);

// ---------------------------------------------------------------------------
// Result records

struct TraceSummary {
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_role;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  UtcTime started_at;
  UtcTime completed_at;
  TraceLevel trace_level = TraceLevel::Generic;
  std::string schema_version;
  bool signature_verified = false;
  std::optional<std::string> cognitive_state;
  std::optional<std::string> thought_type;
  std::optional<std::int32_t> thought_depth;
  std::optional<double> csdma_plausibility_score;
  std::optional<double> dsdma_domain_alignment;
  std::optional<std::string> dsdma_domain;
  std::optional<double> idma_k_eff;
  std::optional<double> idma_correlation_risk;
  std::optional<bool> idma_fragility_flag;
  std::optional<std::string> idma_phase;
  std::optional<bool> conscience_passed;
  std::optional<bool> action_was_overridden;
  std::optional<bool> entropy_passed;
  std::optional<bool> coherence_passed;
  std::optional<bool> optimization_veto_passed;
  std::optional<bool> epistemic_humility_passed;
  std::optional<std::string> selected_action;
  std::optional<bool> action_success;
  std::optional<std::int32_t> llm_calls;
  std::optional<std::int32_t> tokens_total;
  std::optional<double> cost_usd;
};

struct TaskSummary {
  std::string task_id;
  std::optional<std::string> initial_observation;
  UtcTime earliest_at;
  UtcTime latest_at;
  std::vector<TraceSummary> traces;
};

// One trace sample of the repository statistics (every field optional).
struct RepositorySample {
  std::optional<std::string> deployment_domain;
  std::optional<std::string> agent_id_hash;
  std::optional<double> plausibility;
  std::optional<double> alignment;
  std::optional<bool> conscience_passed;
  std::optional<bool> action_was_overridden;
  std::optional<bool> entropy_passed;
  std::optional<bool> coherence_passed;
  std::optional<bool> optimization_veto_passed;
  std::optional<bool> epistemic_humility_passed;
  std::optional<std::string> selected_action;
  std::optional<bool> action_success;
  std::optional<bool> fragility_flag;
  std::optional<std::string> fragility_phase;
};

struct ScoreDistribution {
  double mean = 0, stddev = 0, p50 = 0, p95 = 0;
  std::int64_t sample_count = 0;
};

struct DomainStatistics {
  std::string domain;
  std::int64_t traces = 0;
  double avg_plausibility = 0;
  double avg_alignment = 0;
  std::int64_t sample_count = 0;
};

struct RateCount {
  double rate = 0;
  std::int64_t sample_count = 0;
};

struct RepositoryStatistics {
  TimeWindow period;
  std::int64_t traces = 0, agents = 0, domains = 0;
  ScoreDistribution plausibility, alignment;
  double conscience_pass_rate = 0, conscience_override_rate = 0;
  std::int64_t conscience_sample_count = 0;
  std::map<std::string, RateCount> by_check;  // pass rates of the four checks
  std::map<std::string, double> action_distribution;
  double action_success_rate = 0;
  std::int64_t action_sample_count = 0;
  double fragile_trace_rate = 0;
  std::map<std::string, double> phase_distribution;
  std::int64_t fragility_sample_count = 0;
  std::vector<DomainStatistics> by_domain;
  std::int64_t sample_count = 0;
  std::int64_t evaluated_at_unix_ms = 0;
  bool cache_hit = false;

  static RepositoryStatistics from_samples(const TimeWindow& period, const std::vector<RepositorySample>& samples,
                                           std::int64_t evaluated_at_unix_ms, bool cache_hit);
  // The cost charged to the result cache.
  std::uint64_t cache_cost() const;
};

// build_domain_statistics: one row per domain in ascending byte order.
std::vector<DomainStatistics> build_domain_statistics(std::map<std::string, std::vector<const RepositorySample*>> groups);

// ---------------------------------------------------------------------------
// Writers (compact JSON values; see the top of this file)

json::Value time_json(UtcTime t);
json::Value to_json(const TraceSummary& s);
json::Value to_json(const TaskSummary& t);
json::Value to_json(const RepositoryStatistics& r);
// An LlmCallSummary: the 26 columns of its row, in table order.
json::Value llm_call_json(const TraceLlmCallRow& c);
// A TraceDetail: the summary, one component per event, the calls, and the
// envelope of the first (earliest) event. `events` must not be empty.
json::Value trace_detail_json(const TraceSummary& summary, const std::vector<TraceEventRow>& events,
                              const std::vector<TraceLlmCallRow>& calls);
json::Value cursor_json(const TraceCursor& c);
json::Value cursor_json(const TaskCursor& c);
json::Value cursor_json(const LlmCallCursor& c);

// The aggregate reports, from the figures a back end counted:
// ScrubAggregate (scrubbed traces in total and by level; a level without
// any is left out), CorpusShape, and the LLM-cost sums of one group.
struct ScrubCounts {
  std::int64_t total = 0, generic = 0, detailed = 0, full_traces = 0;
};
std::string scrub_aggregate_text(const TimeWindow& window, const ScrubCounts& c);

struct CorpusShapeCounts {
  std::int64_t total_traces = 0;
  std::vector<std::pair<TaskClass, std::int64_t>> classes;  // those above 0, in report order
  std::map<std::string, std::int64_t> by_lang, by_name, by_version, by_model, by_region;
  std::map<std::int32_t, std::int64_t> by_qnum;
  // Counts a QA task id's language and question number.
  void add_qa_task(std::string_view task_id);
};
std::string corpus_shape_text(const TimeWindow& window, const CorpusShapeCounts& c);

struct LlmCostSums {
  std::int64_t call_count = 0, prompt_tokens = 0, completion_tokens = 0, error_count = 0;
  double cost_usd = 0;
};
// Adds call_count, [prompt_tokens, completion_tokens,] cost_usd[, error_count].
void add_cost_members(json::Value& o, const LlmCostSums& c, bool tokens, bool errors);

// The LlmCostAggregate, filled group by group in the order the groups come.
struct LlmCostReport {
  json::Value by_model = json::Value::object();
  json::Value by_agent = json::Value::object();
  json::Value by_domain = json::Value::object();
  LlmCostSums totals;

  void add_model(const std::string& model, const LlmCostSums& c);
  void add_agent(const std::string& agent_id_hash, const std::optional<std::string>& agent_name, const LlmCostSums& c);
  void add_domain(const std::string& domain, const LlmCostSums& c);
  std::string text(const std::optional<TimeWindow>& window) const;
};

// Appends one member to an object value (keys are the caller's fixed names).
void add_member(json::Value& object, std::string_view key, json::Value value);
json::Value opt_text_json(const std::optional<std::string>& v);
json::Value opt_double_json(const std::optional<double>& v);

}  // namespace orvim::persist::trace
