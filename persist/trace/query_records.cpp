// The trace queries' request and result records; see query_records.hpp.
#include "persist/trace/query_records.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <tuple>

#include "base/record.hpp"
#include "orvim-crypto/hash.hpp"

namespace orvim::json {

namespace trace = orvim::persist::trace;

template <>
struct EnumNames<trace::LlmCallStatus> {
  static constexpr std::string_view names[] = {"ok",          "timeout",         "rate_limited", "model_not_available",
                                               "instructor_retry", "other_error"};
};
// The array position is the enumerator's numeric value, because as_str casts a TaskClass to an
// index with no bounds check. The names must therefore follow the order of the enum. They also go
// into RepositoryFilter::cache_digest and the task JSON, so renaming one changes both the digests
// and the output.
template <>
struct EnumNames<trace::TaskClass> {
  static constexpr std::string_view names[] = {"qa_eval",       "discord",       "real_user_discord", "real_user_cli",
                                               "real_user_api", "wakeup_ritual", "other"};
};

// Both keys are needed to resume: trace_page compares the pair (MIN(ts), MIN(trace_id)) with them.
// With the start time alone, traces that began at the same instant as the last row could not be
// told apart and would be skipped or repeated.
template <>
struct RecordTraits<trace::TraceCursor> {
  using R = trace::TraceCursor;
  static constexpr std::string_view name = "TraceCursor";
  static constexpr auto fields =
      std::tuple{field::required("version", &R::version), field::required("last_started_at", &R::last_started_at),
                 field::required("last_trace_id", &R::last_trace_id)};
};

// A member that is absent adds no condition in task_where, so a filter with nothing set leaves
// only the task_id test and the read scope.
template <>
struct RecordTraits<trace::TaskFilter> {
  using R = trace::TaskFilter;
  static constexpr std::string_view name = "TaskFilter";
  static constexpr auto fields = std::tuple{
      field::nullable("time_window", &R::time_window),           field::nullable("agent_id_hash", &R::agent_id_hash),
      field::nullable("agent_name", &R::agent_name),             field::nullable("deployment_domain", &R::deployment_domain),
      field::nullable("task_class", &R::task_class),
  };
};

// Holds the two keys task_page compares, the group's earliest time and then the task id as
// tie-breaker.
template <>
struct RecordTraits<trace::TaskCursor> {
  using R = trace::TaskCursor;
  static constexpr std::string_view name = "TaskCursor";
  static constexpr auto fields =
      std::tuple{field::required("version", &R::version), field::required("last_earliest_at", &R::last_earliest_at),
                 field::required("last_task_id", &R::last_task_id)};
};

template <>
struct RecordTraits<trace::LlmCallFilter> {
  using R = trace::LlmCallFilter;
  static constexpr std::string_view name = "LlmCallFilter";
  static constexpr auto fields = std::tuple{
      field::nullable("time_window", &R::time_window),
      field::nullable("agent_id_hash", &R::agent_id_hash),
      field::nullable("agent_name", &R::agent_name),
      field::nullable("deployment_domain", &R::deployment_domain),
      field::nullable("model", &R::model),
      field::nullable("status", &R::status),
      field::nullable("trace_id", &R::trace_id),
      field::nullable("thought_id", &R::thought_id),
  };
};

// Three keys are needed because one trace can have several calls with the same timestamp; the
// attempt index then decides their order. llm_call_page compares all three in the same order as
// its ORDER BY.
template <>
struct RecordTraits<trace::LlmCallCursor> {
  using R = trace::LlmCallCursor;
  static constexpr std::string_view name = "LlmCallCursor";
  static constexpr auto fields =
      std::tuple{field::required("version", &R::version), field::required("last_ts", &R::last_ts),
                 field::required("last_trace_id", &R::last_trace_id),
                 field::required("last_attempt_index", &R::last_attempt_index)};
};

// The window is required here, while the task and LLM call filters may leave it out.
template <>
struct RecordTraits<trace::CorpusShapeFilter> {
  using R = trace::CorpusShapeFilter;
  static constexpr std::string_view name = "CorpusShapeFilter";
  static constexpr auto fields =
      std::tuple{field::required("time_window", &R::time_window), field::nullable("agent_id_hash", &R::agent_id_hash),
                 field::nullable("agent_name", &R::agent_name),
                 field::nullable("deployment_domain", &R::deployment_domain)};
};

// RepositoryFilter::cache_digest hashes these same members by hand. A member added here has to be
// added there too, or two filters that differ only in it would share one digest.
template <>
struct RecordTraits<trace::RepositoryFilter> {
  using R = trace::RepositoryFilter;
  static constexpr std::string_view name = "RepositoryFilter";
  static constexpr auto fields = std::tuple{
      field::required("window", &R::window),
      field::defaulted("agent_id_hashes", &R::agent_id_hashes),
      field::defaulted("deployment_domains", &R::deployment_domains),
      field::defaulted("cohort_scope_in", &R::cohort_scope_in),
      field::defaulted("task_classes", &R::task_classes),
      field::defaulted("fragility_only", &R::fragility_only),
  };
};

}  // namespace orvim::json

namespace orvim::persist::trace {

// ---------------------------------------------------------------------------
// Task classes

std::string_view as_str(TaskClass c) { return json::EnumNames<TaskClass>::names[static_cast<std::size_t>(c)]; }

// Sorts an id into a class by its text alone; the first test that matches wins, so the order of
// the tests is part of the rule. For example "real_user_cli_wakeup" is RealUserCli because the
// channel prefixes are tried before the wakeup search, and an empty id falls through to Other.
TaskClass task_class_from_task_id(std::string_view id) {
  // The short prefix needs the underscore, the long one does not: "qa_en_1" and "qa-eval-en-1"
  // match, "qa-en-1" does not.
  if (id.starts_with("qa_") || id.starts_with("qa-eval")) return TaskClass::QaEval;
  if (id.starts_with("real_user_discord_")) return TaskClass::RealUserDiscord;
  if (id.starts_with("real_user_cli_")) return TaskClass::RealUserCli;
  if (id.starts_with("real_user_api_")) return TaskClass::RealUserApi;
  // Looks anywhere in the id, not just at its start, and stands before the discord test, so
  // "discord_wakeup_1" is a WakeupRitual and not Discord.
  if (id.find("wakeup") != std::string_view::npos) return TaskClass::WakeupRitual;
  if (id.starts_with("discord_")) return TaskClass::Discord;
  return TaskClass::Other;
}

namespace {

// Conditions on a whole group of events: they test MAX(task_id), an aggregate, so they belong in a
// HAVING clause or an outer aggregate expression and cannot stand in a WHERE. In LIKE an
// underscore matches any one character, hence the escape: 'qa\_%' accepts "qa_7" but not "qaX7".
// MAX skips NULLs, and a group whose task ids are all NULL satisfies none of the conditions.
std::string_view class_predicate(TaskClass c) {
  switch (c) {
    case TaskClass::QaEval: return R"(MAX(task_id) LIKE 'qa\_%' ESCAPE '\' OR MAX(task_id) LIKE 'qa-eval%')";
    case TaskClass::Discord:
      return R"(MAX(task_id) LIKE 'discord\_%' ESCAPE '\' AND instr(MAX(task_id), 'wakeup') = 0)";
    case TaskClass::RealUserDiscord: return R"(MAX(task_id) LIKE 'real\_user\_discord\_%' ESCAPE '\')";
    case TaskClass::RealUserCli: return R"(MAX(task_id) LIKE 'real\_user\_cli\_%' ESCAPE '\')";
    case TaskClass::RealUserApi: return R"(MAX(task_id) LIKE 'real\_user\_api\_%' ESCAPE '\')";
    case TaskClass::WakeupRitual:
      return R"(instr(MAX(task_id), 'wakeup') > 0 AND MAX(task_id) NOT LIKE 'real\_user\_%' ESCAPE '\')";
    case TaskClass::Other:
      // Spelled out as the negation of the other classes' patterns, so a new class or prefix has
      // to be excluded here as well, or its ids would also count as Other.
      return R"(MAX(task_id) IS NOT NULL AND MAX(task_id) NOT LIKE 'qa\_%' ESCAPE '\' AND MAX(task_id) NOT LIKE 'qa-eval%' AND MAX(task_id) NOT LIKE 'real\_user\_discord\_%' ESCAPE '\' AND MAX(task_id) NOT LIKE 'real\_user\_cli\_%' ESCAPE '\' AND MAX(task_id) NOT LIKE 'real\_user\_api\_%' ESCAPE '\' AND MAX(task_id) NOT LIKE 'discord\_%' ESCAPE '\' AND instr(MAX(task_id), 'wakeup') = 0)";
  }
  // Reached only by a value that is no enumerator; 0 is false in SQLite, so such a class selects
  // nothing.
  return "0";
}

}  // namespace

// Joins the classes' group conditions with OR, giving "((a) OR (b))" for two classes. The list
// must hold at least one class: an empty one yields "()", which is not a valid SQL condition.
std::string sqlite_task_class_predicate(const std::vector<TaskClass>& classes) {
  std::string out = "(";
  for (std::size_t i = 0; i < classes.size(); ++i) {
    if (i > 0) out += " OR ";
    out += "(" + std::string(class_predicate(classes[i])) + ")";
  }
  // The outer parentheses keep the whole alternative together when it is ANDed with other
  // conditions, since AND binds tighter than OR.
  return out + ")";
}

// The same kind of test on the bare task_id column, for use on single rows in a WHERE clause,
// which is evaluated before grouping and may not contain MAX.
std::string_view sqlite_task_page_predicate(TaskClass c) {
  switch (c) {
    // This text carries its own parentheses because conditions are joined with AND. Without them
    // "x AND a OR b" would read as "(x AND a) OR b", and ids starting with "qa-eval" would pass
    // without meeting the time window or the other conditions before it.
    case TaskClass::QaEval: return R"((task_id LIKE 'qa\_%' ESCAPE '\' OR task_id LIKE 'qa-eval%'))";
    case TaskClass::Discord: return R"(task_id LIKE 'discord\_%' ESCAPE '\')";
    case TaskClass::RealUserDiscord: return R"(task_id LIKE 'real\_user\_discord\_%' ESCAPE '\')";
    case TaskClass::RealUserCli: return R"(task_id LIKE 'real\_user\_cli\_%' ESCAPE '\')";
    case TaskClass::RealUserApi: return R"(task_id LIKE 'real\_user\_api\_%' ESCAPE '\')";
    case TaskClass::WakeupRitual: return "instr(task_id, 'wakeup') > 0";
    case TaskClass::Other:
      return R"((task_id NOT LIKE 'qa\_%' ESCAPE '\' AND task_id NOT LIKE 'qa-eval%' AND task_id NOT LIKE 'discord\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_discord\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_cli\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_api\_%' ESCAPE '\' AND instr(task_id, 'wakeup') = 0))";
  }
  // A condition that is false for every row, for a value that is no enumerator.
  return "1 = 0";
}

// Reads a prefix, a language and an optional question number, separated by '-' or '_' in any mix.
// "qa-eval-en-12" gives language "en" and question 12; "qa_de_7_x" gives "de" and 7, and what
// follows the number is ignored. A bad prefix or language yields nullopt, while a missing or bad
// number still yields the language with no question.
std::optional<QaTaskId> parse_qa_task_id(std::string_view id) {
  std::size_t pos = 0;
  // The longer prefix has to be tried first, because "qa-eval-en-3" also starts with "qa" and
  // would otherwise be read as language "eval" with "en" in the place of the number.
  if (id.size() > 6 && id.starts_with("qa-eval")) {
    pos = 7;
    if (id.size() == 7) return std::nullopt;
  } else if (id.size() >= 3 && id.starts_with("qa")) {
    pos = 2;
  } else {
    return std::nullopt;
  }
  auto sep = [](char c) { return c == '-' || c == '_'; };
  // A separator must follow the prefix at once, which refuses words that merely begin with it,
  // such as "qatar_1". The length test comes first so that id[pos] is not read past the end.
  if (pos >= id.size() || !sep(id[pos])) return std::nullopt;
  ++pos;
  const std::size_t lang_start = pos;
  while (pos < id.size() && !sep(id[pos])) ++pos;
  const std::string_view lang = id.substr(lang_start, pos - lang_start);
  // Only ASCII lower-case letters make a language, so "qa_EN_3" is refused. The test for empty is
  // needed on its own, since all_of is true for an empty range, and it refuses "qa__3".
  if (lang.empty() || !std::all_of(lang.begin(), lang.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    return std::nullopt;
  // From here on the language is settled, and every early return hands it back without a question
  // number.
  QaTaskId out{std::string(lang), std::nullopt};
  if (pos >= id.size()) return out;
  ++pos;  // the separator after the language
  const std::size_t num_start = pos;
  while (pos < id.size() && !sep(id[pos])) ++pos;
  std::string_view num = id.substr(num_start, pos - num_start);
  // One leading plus is accepted, so "+12" reads as 12. A minus cannot reach this point because it
  // is a separator: "qa_en_-5" leaves the number empty.
  if (num.starts_with('+')) num.remove_prefix(1);
  if (num.empty() || !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) return out;
  std::int64_t v = 0;
  for (char c : num) {
    v = v * 10 + (c - '0');
    // Checked after each digit and not at the end: v was at most 2147483647 before the step, so
    // times ten plus nine still fits in 64 bits, however many digits follow. "2147483648"
    // therefore yields the language alone, and "007" yields 7.
    if (v > std::numeric_limits<std::int32_t>::max()) return out;
  }
  out.question = static_cast<std::int32_t>(v);
  return out;
}

// ---------------------------------------------------------------------------
// Request records

namespace {

// "YYYY-MM-DD HH:MM:SS[.fff] UTC": the display form of an instant.
std::string display_time(UtcTime t) {
  std::string s = format_rfc3339(t, FracDigits::Auto, UtcSuffix::Z);
  // Index 10 is the 'T' after the ten characters of "YYYY-MM-DD", which holds for a four-digit
  // year. The trailing "Z" is then dropped to make room for " UTC".
  s[10] = ' ';
  s.pop_back();
  return s + " UTC";
}

}  // namespace

// Windows are half-open: detail::window takes rows from since onwards and strictly before until.
// Equal bounds would hold no instant, so they are refused along with reversed ones, and the error
// text shows both instants.
Result<TimeWindow, ReadError> make_time_window(UtcTime since, UtcTime until) {
  if (!(since < until)) {
    return unexpected(read_invalid_argument("TimeWindow: since (" + display_time(since) + ") must be < until (" +
                                            display_time(until) + ")"));
  }
  return TimeWindow{since, until};
}

// The host's filters and cursors are read in full, values under unknown
// keys included, so a text that nests too deep (or holds a bad escape) is
// refused wherever it stands.
Result<TimeWindow, json::JsonError> read_time_window(std::string_view t) {
  return json::read_record_checked<TimeWindow>(t);
}
Result<TraceFilter, json::JsonError> read_trace_filter(std::string_view t) {
  return json::read_record_checked<TraceFilter>(t);
}
Result<TraceCursor, json::JsonError> read_trace_cursor(std::string_view t) {
  return json::read_record_checked<TraceCursor>(t);
}
Result<TaskFilter, json::JsonError> read_task_filter(std::string_view t) {
  return json::read_record_checked<TaskFilter>(t);
}
Result<TaskCursor, json::JsonError> read_task_cursor(std::string_view t) {
  return json::read_record_checked<TaskCursor>(t);
}
Result<LlmCallFilter, json::JsonError> read_llm_call_filter(std::string_view t) {
  return json::read_record_checked<LlmCallFilter>(t);
}
Result<LlmCallCursor, json::JsonError> read_llm_call_cursor(std::string_view t) {
  return json::read_record_checked<LlmCallCursor>(t);
}
Result<CorpusShapeFilter, json::JsonError> read_corpus_shape_filter(std::string_view t) {
  return json::read_record_checked<CorpusShapeFilter>(t);
}
Result<RepositoryFilter, json::JsonError> read_repository_filter(std::string_view t) {
  return json::read_record_checked<RepositoryFilter>(t);
}

// Hashes the filter into a fixed-size key. Lists are hashed in the order given and with their
// duplicates, so the same ids in another order make another digest; a caller who wants them to
// match has to sort them first.
std::array<std::uint8_t, 32> RepositoryFilter::cache_digest() const {
  crypto::Sha256 h;
  auto put = [&](std::string_view s) { h.update(as_bytes(s)); };
  // A zero byte ends each text, so that neighbouring texts cannot run together: {"ab", "c"} and
  // {"a", "bc"} would otherwise both hash as "abc".
  auto zero = [&] {
    const std::uint8_t z = 0;
    h.update(ByteSpan(&z, 1));
  };
  // Writes the lowest byte first by shifting, which gives the same digest on machines of either
  // byte order. The cast to unsigned makes the shift work on the plain bit pattern of negative
  // values.
  auto i64 = [&](std::int64_t v) {
    std::array<std::uint8_t, 8> le{};
    for (int i = 0; i < 8; ++i)
      le[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
    h.update(le);
  };
  // The tag names the layout of the bytes that follow. If that layout or the meaning of a member
  // changes, the tag has to change too, so that digests of the old and the new form do not meet.
  put("RepositoryFilter:v4.0");
  zero();
  i64(window.since.unix_millis());
  i64(window.until.unix_millis());
  for (const auto& a : agent_id_hashes) put(a), zero();
  // The markers separate the lists, whose lengths are not hashed. Without them one text in
  // agent_id_hashes and the same text in deployment_domains would feed identical bytes.
  put("|d"), zero();
  for (const auto& d : deployment_domains) put(d), zero();
  put("|s"), zero();
  for (const auto& s : cohort_scope_in) put(s), zero();
  put("|tc"), zero();
  // Classes are hashed by name and not by number, so reordering the enum together with its names
  // leaves the digests as they are.
  for (auto c : task_classes) put(as_str(c)), zero();
  put("|fr"), zero();
  const std::uint8_t fr = fragility_only ? 1 : 0;
  h.update(ByteSpan(&fr, 1));
  return h.finish();
}

// ---------------------------------------------------------------------------
// Writers

void add_member(json::Value& o, std::string_view key, json::Value v) {
  // Appends without looking for the key, so output order is call order and adding a key twice
  // gives two members with that name. The value must already be an object.
  o.as_object().push_back(json::Member{std::string(key), std::move(v)});
}

json::Value time_json(UtcTime t) { return json::Value::string(format_rfc3339(t, FracDigits::Auto, UtcSuffix::Z)); }

// An absent value becomes a default Value rather than a missing member, so the key is still
// written and the set of keys stays the same from record to record.
json::Value opt_text_json(const std::optional<std::string>& v) { return v ? json::Value::string(*v) : json::Value(); }
json::Value opt_double_json(const std::optional<double>& v) { return v ? json::Value::from_double(*v) : json::Value(); }

namespace {

json::Value opt_bool(const std::optional<bool>& v) { return v ? json::Value::boolean(*v) : json::Value(); }
template <class I>
json::Value opt_int(const std::optional<I>& v) {
  return v ? json::Value::from_i64(static_cast<std::int64_t>(*v)) : json::Value();
}
json::Value i64(std::int64_t v) { return json::Value::from_i64(v); }
json::Value dbl(double v) { return json::Value::from_double(v); }

// Sorts a copy, because the event row is const and belongs to the caller. Sorted keys make the
// text independent of the order in which the payload's keys were stored.
json::Value sorted_payload(const json::Value& v) {
  json::Value copy = v;
  json::sort_keys(copy);
  return copy;
}

}  // namespace

json::Value to_json(const TraceSummary& s) {
  json::Value o = json::Value::object();
  // Matches the 34 members added below. It only spares the array from growing step by step, so a
  // wrong count costs time and not correctness.
  o.as_object().reserve(34);
  add_member(o, "trace_id", json::Value::string(s.trace_id));
  add_member(o, "thought_id", json::Value::string(s.thought_id));
  add_member(o, "task_id", opt_text_json(s.task_id));
  add_member(o, "agent_id_hash", json::Value::string(s.agent_id_hash));
  add_member(o, "agent_name", opt_text_json(s.agent_name));
  add_member(o, "agent_role", opt_text_json(s.agent_role));
  add_member(o, "deployment_domain", opt_text_json(s.deployment_domain));
  add_member(o, "deployment_type", opt_text_json(s.deployment_type));
  add_member(o, "started_at", time_json(s.started_at));
  add_member(o, "completed_at", time_json(s.completed_at));
  add_member(o, "trace_level", json::Value::string(std::string(as_str(s.trace_level))));
  add_member(o, "schema_version", json::Value::string(s.schema_version));
  add_member(o, "signature_verified", json::Value::boolean(s.signature_verified));
  add_member(o, "cognitive_state", opt_text_json(s.cognitive_state));
  add_member(o, "thought_type", opt_text_json(s.thought_type));
  add_member(o, "thought_depth", opt_int(s.thought_depth));
  add_member(o, "csdma_plausibility_score", opt_double_json(s.csdma_plausibility_score));
  add_member(o, "dsdma_domain_alignment", opt_double_json(s.dsdma_domain_alignment));
  add_member(o, "dsdma_domain", opt_text_json(s.dsdma_domain));
  add_member(o, "idma_k_eff", opt_double_json(s.idma_k_eff));
  add_member(o, "idma_correlation_risk", opt_double_json(s.idma_correlation_risk));
  add_member(o, "idma_fragility_flag", opt_bool(s.idma_fragility_flag));
  add_member(o, "idma_phase", opt_text_json(s.idma_phase));
  add_member(o, "conscience_passed", opt_bool(s.conscience_passed));
  add_member(o, "action_was_overridden", opt_bool(s.action_was_overridden));
  add_member(o, "entropy_passed", opt_bool(s.entropy_passed));
  add_member(o, "coherence_passed", opt_bool(s.coherence_passed));
  add_member(o, "optimization_veto_passed", opt_bool(s.optimization_veto_passed));
  add_member(o, "epistemic_humility_passed", opt_bool(s.epistemic_humility_passed));
  add_member(o, "selected_action", opt_text_json(s.selected_action));
  add_member(o, "action_success", opt_bool(s.action_success));
  add_member(o, "llm_calls", opt_int(s.llm_calls));
  add_member(o, "tokens_total", opt_int(s.tokens_total));
  add_member(o, "cost_usd", opt_double_json(s.cost_usd));
  return o;
}

json::Value to_json(const TaskSummary& t) {
  json::Value o = json::Value::object();
  add_member(o, "task_id", json::Value::string(t.task_id));
  add_member(o, "initial_observation", opt_text_json(t.initial_observation));
  // The class is worked out from the id at writing time by task_class_from_task_id and is not read
  // from the summary.
  add_member(o, "task_class", json::Value::string(std::string(as_str(task_class_from_task_id(t.task_id)))));
  add_member(o, "earliest_at", time_json(t.earliest_at));
  add_member(o, "latest_at", time_json(t.latest_at));
  json::Value traces = json::Value::array();
  for (const auto& s : t.traces) traces.as_array().push_back(to_json(s));
  add_member(o, "traces", std::move(traces));
  return o;
}

// Writes one call, on its own or inside trace_detail_json. Absent measurements keep their keys
// through the opt_ helpers, so a reader can tell an unknown token count from a count of 0.
json::Value llm_call_json(const TraceLlmCallRow& c) {
  json::Value o = json::Value::object();
  o.as_object().reserve(26);
  add_member(o, "trace_id", json::Value::string(c.trace_id));
  add_member(o, "thought_id", json::Value::string(c.thought_id));
  add_member(o, "task_id", opt_text_json(c.task_id));
  add_member(o, "parent_event_id", opt_int(c.parent_event_id));
  add_member(o, "parent_event_type", json::Value::string(std::string(as_str(c.parent_event_type))));
  add_member(o, "parent_attempt_index", i64(c.parent_attempt_index));
  add_member(o, "attempt_index", i64(c.attempt_index));
  add_member(o, "ts", time_json(c.ts));
  add_member(o, "duration_ms", dbl(c.duration_ms));
  add_member(o, "handler_name", json::Value::string(c.handler_name));
  add_member(o, "service_name", json::Value::string(c.service_name));
  add_member(o, "model", opt_text_json(c.model));
  add_member(o, "base_url", opt_text_json(c.base_url));
  add_member(o, "response_model", opt_text_json(c.response_model));
  add_member(o, "prompt_tokens", opt_int(c.prompt_tokens));
  add_member(o, "completion_tokens", opt_int(c.completion_tokens));
  add_member(o, "prompt_bytes", opt_int(c.prompt_bytes));
  add_member(o, "completion_bytes", opt_int(c.completion_bytes));
  add_member(o, "cost_usd", opt_double_json(c.cost_usd));
  add_member(o, "status", json::Value::string(std::string(as_str(c.status))));
  add_member(o, "error_class", opt_text_json(c.error_class));
  add_member(o, "attempt_count", opt_int(c.attempt_count));
  add_member(o, "retry_count", opt_int(c.retry_count));
  add_member(o, "prompt_hash", opt_text_json(c.prompt_hash));
  add_member(o, "prompt", opt_text_json(c.prompt));
  add_member(o, "response_text", opt_text_json(c.response_text));
  return o;
}

namespace {

// std::map iterates in key order, so equal counts give equal text.
json::Value count_map(const std::map<std::string, std::int64_t>& m) {
  json::Value o = json::Value::object();
  for (const auto& [k, v] : m) add_member(o, k, json::Value::from_i64(v));
  return o;
}

}  // namespace

std::string scrub_aggregate_text(const TimeWindow& window, const ScrubCounts& c) {
  json::Value o = json::Value::object();
  add_member(o, "window", analytics::to_value(window));
  add_member(o, "envelopes_scrubbed", json::Value::from_i64(c.total));
  add_member(o, "fields_scrubbed_total", json::Value::from_i64(0));
  add_member(o, "by_entity_type", json::Value::object());
  // Levels with no envelopes are left out: counts of 3 generic and 0 detailed give only "generic":
  // 3. The total above is taken from c.total and is not summed from these levels.
  std::map<std::string, std::int64_t> levels;
  if (c.generic > 0) levels["generic"] = c.generic;
  if (c.detailed > 0) levels["detailed"] = c.detailed;
  if (c.full_traces > 0) levels["full_traces"] = c.full_traces;
  add_member(o, "by_trace_level", count_map(levels));
  return json::to_compact_string(o);
}

// Ids that parse_qa_task_id refuses are passed over. An id with a language but no number counts
// only under its language: "qa_en_3" and "qa_en" give 2 for "en" but 1 for question 3, so the two
// maps need not add up to the same sum.
void CorpusShapeCounts::add_qa_task(std::string_view task_id) {
  if (auto qa = parse_qa_task_id(task_id)) {
    ++by_lang[qa->language];
    if (qa->question) ++by_qnum[*qa->question];
  }
}

std::string corpus_shape_text(const TimeWindow& window, const CorpusShapeCounts& c) {
  json::Value o = json::Value::object();
  add_member(o, "window", analytics::to_value(window));
  add_member(o, "total_traces", json::Value::from_i64(c.total_traces));
  json::Value cls = json::Value::object();
  for (const auto& [k, n] : c.classes) add_member(cls, as_str(k), json::Value::from_i64(n));
  add_member(o, "by_task_class", std::move(cls));
  add_member(o, "by_qa_language", count_map(c.by_lang));
  json::Value qn = json::Value::object();
  // JSON member names are strings, so the question number is turned into text.
  for (const auto& [q, n] : c.by_qnum) add_member(qn, std::to_string(q), json::Value::from_i64(n));
  add_member(o, "by_qa_question_num", std::move(qn));
  add_member(o, "by_agent_name", count_map(c.by_name));
  add_member(o, "by_agent_version", count_map(c.by_version));
  add_member(o, "by_primary_model", count_map(c.by_model));
  add_member(o, "by_deployment_region", count_map(c.by_region));
  add_member(o, "stationarity_z_score", json::Value());
  return json::to_compact_string(o);
}

// Writes the sums shared by the parts of the cost report. The flags leave members out entirely
// instead of writing zeros: models and totals get tokens and errors, agents get tokens only,
// domains get neither.
void add_cost_members(json::Value& o, const LlmCostSums& c, bool tokens, bool errors) {
  add_member(o, "call_count", json::Value::from_i64(c.call_count));
  if (tokens) {
    add_member(o, "prompt_tokens", json::Value::from_i64(c.prompt_tokens));
    add_member(o, "completion_tokens", json::Value::from_i64(c.completion_tokens));
  }
  add_member(o, "cost_usd", json::Value::from_double(c.cost_usd));
  if (errors) add_member(o, "error_count", json::Value::from_i64(c.error_count));
}

// Call once per model with its finished sums. The entry is appended, not merged, so a second call
// with the same name would put two members with the same key into by_model. The same holds for
// add_agent and add_domain.
void LlmCostReport::add_model(const std::string& model, const LlmCostSums& c) {
  json::Value v = json::Value::object();
  add_member(v, "model", json::Value::string(model));
  add_cost_members(v, c, true, true);
  add_member(by_model, model, std::move(v));
}

void LlmCostReport::add_agent(const std::string& agent_id_hash, const std::optional<std::string>& agent_name,
                              const LlmCostSums& c) {
  json::Value v = json::Value::object();
  add_member(v, "agent_id_hash", json::Value::string(agent_id_hash));
  add_member(v, "agent_name", opt_text_json(agent_name));
  add_cost_members(v, c, true, false);
  add_member(by_agent, agent_id_hash, std::move(v));
}

void LlmCostReport::add_domain(const std::string& domain, const LlmCostSums& c) {
  json::Value v = json::Value::object();
  add_member(v, "deployment_domain", json::Value::string(domain));
  add_cost_members(v, c, false, false);
  add_member(by_domain, domain, std::move(v));
}

// Puts together what the add_ methods have gathered. The totals come from the totals member and
// are not added up here, so the caller has to fill them separately. Without a window the key is
// still written, with a default Value.
std::string LlmCostReport::text(const std::optional<TimeWindow>& window) const {
  json::Value o = json::Value::object();
  add_member(o, "time_window", window ? analytics::to_value(*window) : json::Value());
  add_member(o, "by_model", by_model);
  add_member(o, "by_agent", by_agent);
  add_member(o, "by_domain", by_domain);
  json::Value t = json::Value::object();
  add_cost_members(t, totals, true, true);
  add_member(o, "totals", std::move(t));
  return json::to_compact_string(o);
}

// Writes one trace in full: the summary, its events, its LLM calls and a signing envelope. Events
// and calls keep the order the caller gives. There must be at least one event, because the
// envelope is read from events.front(), which is undefined on an empty vector.
json::Value trace_detail_json(const TraceSummary& summary, const std::vector<TraceEventRow>& events,
                              const std::vector<TraceLlmCallRow>& calls) {
  json::Value o = json::Value::object();
  add_member(o, "summary", to_json(summary));
  json::Value components = json::Value::array();
  for (const auto& e : events) {
    json::Value c = json::Value::object();
    add_member(c, "step_point", opt_text_json(e.step_point));
    add_member(c, "event_type", json::Value::string(std::string(as_str(e.event_type))));
    add_member(c, "attempt_index", i64(e.attempt_index));
    add_member(c, "ts", time_json(e.ts));
    add_member(c, "payload", sorted_payload(e.payload));
    components.as_array().push_back(std::move(c));
  }
  add_member(o, "components", std::move(components));
  json::Value llm = json::Value::array();
  for (const auto& c : calls) llm.as_array().push_back(llm_call_json(c));
  add_member(o, "llm_calls", std::move(llm));
  // The envelope describes the first event only; signatures and scrub data of later events do not
  // appear in the output, so the caller's ordering decides which event is shown.
  const TraceEventRow& first = events.front();
  json::Value env = json::Value::object();
  add_member(env, "signature", json::Value::string(first.signature));
  add_member(env, "signature_key_id", json::Value::string(first.signing_key_id));
  add_member(env, "original_content_hash", opt_text_json(first.original_content_hash));
  add_member(env, "scrub_signature", opt_text_json(first.scrub_signature));
  add_member(env, "scrub_key_id", opt_text_json(first.scrub_key_id));
  add_member(env, "scrub_timestamp", first.scrub_timestamp ? time_json(*first.scrub_timestamp) : json::Value());
  add_member(env, "pii_scrubbed", json::Value::boolean(first.pii_scrubbed));
  add_member(o, "envelope", std::move(env));
  return o;
}

// A cursor is written by the record writer: members in declaration order,
// the instant as UTC text with "Z".
json::Value cursor_json(const TraceCursor& c) { return json::record_to_value(c); }
json::Value cursor_json(const TaskCursor& c) { return json::record_to_value(c); }
json::Value cursor_json(const LlmCallCursor& c) { return json::record_to_value(c); }

// ---------------------------------------------------------------------------
// Repository statistics

namespace {

// Computes mean, spread and two percentiles. It takes the vector by value because it sorts it. For
// {4, 1, 3, 2} the mean is 2.5, the deviation is sqrt(5 / 4), about 1.118, p50 is 2 and p95 is 4.
ScoreDistribution distribution(std::vector<double> v) {
  ScoreDistribution d;
  const std::size_t m = v.size();
  // Returns before the divisions below, which would otherwise divide by zero, and leaves the
  // record at its defaults.
  if (m == 0) return d;
  double sum = 0;
  for (double x : v) sum += x;
  d.mean = sum / static_cast<double>(m);
  double sq = 0;
  for (double x : v) sq += (x - d.mean) * (x - d.mean);
  // Divides by m and not m - 1, the deviation of the whole population, so a single value gives 0
  // rather than a division by zero.
  d.stddev = std::sqrt(sq / static_cast<double>(m));
  // rank reads by position and needs sorted values. A NaN would break the ordering std::sort
  // relies on, which is why from_samples passes in finite scores only.
  std::sort(v.begin(), v.end());
  // Nearest-rank percentile: the result is one of the values, with no interpolation. With four
  // values 0.95 * 4 = 3.8 rounds up to the 4th, index 3. The test for r < 1 keeps the unsigned
  // subtraction from wrapping, and min keeps the index inside the vector.
  auto rank = [&](double q) {
    const double r = std::ceil(q * static_cast<double>(m));
    const std::size_t idx = r < 1 ? 0 : static_cast<std::size_t>(r) - 1;
    return v[std::min(m - 1, idx)];
  };
  d.p50 = rank(0.5);
  d.p95 = rank(0.95);
  d.sample_count = static_cast<std::int64_t>(m);
  return d;
}

// Folds ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// unchanged.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The member pointer picks which optional flag to count. Samples without the flag are left out of
// the denominator: true, false, absent, true gives a rate of 2/3 with a count of 3. With none
// present the rate is 0.0 and the count of 0 tells it from a true zero.
RateCount flag_rate(const std::vector<RepositorySample>& samples, std::optional<bool> RepositorySample::*flag) {
  std::int64_t present = 0, yes = 0;
  for (const auto& s : samples) {
    if (!(s.*flag)) continue;
    ++present;
    if (*(s.*flag)) ++yes;
  }
  return RateCount{present ? static_cast<double>(yes) / static_cast<double>(present) : 0.0, present};
}

json::Value share_map(const std::map<std::string, double>& m) {
  json::Value o = json::Value::object();
  for (const auto& [k, v] : m) add_member(o, k, dbl(v));
  return o;
}

}  // namespace

// Each average is taken over the samples that carry that score. Three samples scoring (0.8, none),
// (0.6, 0.5) and (none, none) give plausibility 0.7, alignment 0.5, traces 3 and sample_count 2.
// The pointers must stay valid during the call; the rows hold no reference to the samples and come
// out in domain order.
std::vector<DomainStatistics> build_domain_statistics(std::map<std::string, std::vector<const RepositorySample*>> groups) {
  std::vector<DomainStatistics> out;
  for (const auto& [domain, members] : groups) {
    DomainStatistics d;
    d.domain = domain;
    d.traces = static_cast<std::int64_t>(members.size());
    double ps = 0, as = 0;
    std::int64_t pn = 0, an = 0;
    for (const RepositorySample* s : members) {
      if (s->plausibility) ps += *s->plausibility, ++pn;
      if (s->alignment) as += *s->alignment, ++an;
      if (s->plausibility || s->alignment) ++d.sample_count;
    }
    d.avg_plausibility = pn ? ps / static_cast<double>(pn) : 0.0;
    d.avg_alignment = an ? as / static_cast<double>(an) : 0.0;
    out.push_back(std::move(d));
  }
  return out;
}

// Reduces the samples to the statistics record. Each section has its own denominator, the samples
// that carry its data, and stores that count next to its rates; a rate with no samples is 0.0. The
// time and the cache flag are passed in, so the result depends on the arguments alone.
RepositoryStatistics RepositoryStatistics::from_samples(const TimeWindow& period,
                                                        const std::vector<RepositorySample>& samples,
                                                        std::int64_t evaluated_at_unix_ms, bool cache_hit) {
  RepositoryStatistics r;
  r.period = period;
  const auto n = static_cast<std::int64_t>(samples.size());
  // The sets only count distinct values, so they hold views into the samples, which outlive them
  // here, and copy no text.
  std::set<std::string_view> agents, domains;
  std::vector<double> plaus, align;
  for (const auto& s : samples) {
    if (s.agent_id_hash) agents.insert(*s.agent_id_hash);
    if (s.deployment_domain) domains.insert(*s.deployment_domain);
    // A NaN or infinite score would spoil the sums and the sort in distribution, so it is dropped,
    // but the sample still counts as a trace.
    if (s.plausibility && std::isfinite(*s.plausibility)) plaus.push_back(*s.plausibility);
    if (s.alignment && std::isfinite(*s.alignment)) align.push_back(*s.alignment);
  }
  r.traces = n;
  r.agents = static_cast<std::int64_t>(agents.size());
  r.domains = static_cast<std::int64_t>(domains.size());
  r.plausibility = distribution(std::move(plaus));
  r.alignment = distribution(std::move(align));

  std::int64_t c_n = 0, c_pass = 0, c_over = 0;
  for (const auto& s : samples) {
    // Only samples with a conscience verdict count, for overrides too: an override without a
    // verdict is ignored. Samples (passed, overridden), (failed) and (no verdict, overridden) give
    // a count of 2, a pass rate of 0.5 and an override rate of 0.5.
    if (!s.conscience_passed) continue;
    ++c_n;
    if (*s.conscience_passed) ++c_pass;
    if (s.action_was_overridden.value_or(false)) ++c_over;
  }
  r.conscience_sample_count = c_n;
  r.conscience_pass_rate = c_n ? static_cast<double>(c_pass) / static_cast<double>(c_n) : 0.0;
  r.conscience_override_rate = c_n ? static_cast<double>(c_over) / static_cast<double>(c_n) : 0.0;
  r.by_check["coherence"] = flag_rate(samples, &RepositorySample::coherence_passed);
  r.by_check["entropy"] = flag_rate(samples, &RepositorySample::entropy_passed);
  r.by_check["epistemic_humility"] = flag_rate(samples, &RepositorySample::epistemic_humility_passed);
  r.by_check["optimization_veto"] = flag_rate(samples, &RepositorySample::optimization_veto_passed);

  std::map<std::string, std::int64_t> actions;
  std::int64_t a_n = 0, a_ok = 0;
  for (const auto& s : samples) {
    if (!s.selected_action) continue;
    ++a_n;
    // Folding the case counts "Speak" and "speak" as one action.
    ++actions[ascii_lower(*s.selected_action)];
    // An action whose success is unknown counts as not successful, since it stays in the
    // denominator a_n.
    if (s.action_success.value_or(false)) ++a_ok;
  }
  // Every counted sample adds to exactly one action, so the shares add up to 1 apart from
  // rounding. With no actions the loop does not run, and a_n of 0 is never a divisor.
  for (const auto& [k, v] : actions) r.action_distribution[k] = static_cast<double>(v) / static_cast<double>(a_n);
  r.action_success_rate = a_n ? static_cast<double>(a_ok) / static_cast<double>(a_n) : 0.0;
  r.action_sample_count = a_n;

  std::map<std::string, std::int64_t> phases;
  std::int64_t f_n = 0, f_yes = 0;
  for (const auto& s : samples) {
    // A flag or a phase is enough to be counted, so the phase shares can add up to less than 1. A
    // sample with only a true flag and one with only phase "x" give a count of 2, a fragile rate
    // of 0.5 and a share of 0.5 for "x".
    if (!s.fragility_flag && !s.fragility_phase) continue;
    ++f_n;
    if (s.fragility_flag.value_or(false)) ++f_yes;
    if (s.fragility_phase) ++phases[ascii_lower(*s.fragility_phase)];
  }
  for (const auto& [k, v] : phases) r.phase_distribution[k] = static_cast<double>(v) / static_cast<double>(f_n);
  r.fragile_trace_rate = f_n ? static_cast<double>(f_yes) / static_cast<double>(f_n) : 0.0;
  r.fragility_sample_count = f_n;

  // Samples without a domain are in the overall trace count but in no group, so the groups' traces
  // can add up to less than n. The pointers stay valid because samples is not changed during the
  // call.
  std::map<std::string, std::vector<const RepositorySample*>> groups;
  for (const auto& s : samples)
    if (s.deployment_domain) groups[*s.deployment_domain].push_back(&s);
  r.by_domain = build_domain_statistics(std::move(groups));
  r.sample_count = n;
  r.evaluated_at_unix_ms = evaluated_at_unix_ms;
  r.cache_hit = cache_hit;
  return r;
}

// An estimate that grows with the contents, not a measured size. Two domains named "a" and "bcd",
// four checks and four action or phase entries cost 304 + 65 + 67 + 256 + 192 = 884. Domain names
// count by length, while the maps count a flat amount per entry.
std::uint64_t RepositoryStatistics::cache_cost() const {
  std::uint64_t cost = 304;
  for (const auto& d : by_domain) cost += 64 + d.domain.size();
  cost += 64 * by_check.size();
  cost += 48 * (action_distribution.size() + phase_distribution.size());
  return cost;
}

json::Value to_json(const RepositoryStatistics& r) {
  auto dist = [](const ScoreDistribution& d) {
    json::Value o = json::Value::object();
    add_member(o, "mean", dbl(d.mean));
    add_member(o, "std", dbl(d.stddev));
    add_member(o, "p50", dbl(d.p50));
    add_member(o, "p95", dbl(d.p95));
    add_member(o, "sample_count", i64(d.sample_count));
    return o;
  };
  json::Value o = json::Value::object();
  add_member(o, "period", analytics::to_value(r.period));
  json::Value totals = json::Value::object();
  add_member(totals, "traces", i64(r.traces));
  add_member(totals, "agents", i64(r.agents));
  add_member(totals, "domains", i64(r.domains));
  add_member(o, "totals", std::move(totals));
  json::Value scores = json::Value::object();
  add_member(scores, "plausibility", dist(r.plausibility));
  add_member(scores, "alignment", dist(r.alignment));
  add_member(o, "scores", std::move(scores));
  json::Value conscience = json::Value::object();
  add_member(conscience, "pass_rate", dbl(r.conscience_pass_rate));
  add_member(conscience, "override_rate", dbl(r.conscience_override_rate));
  json::Value by_check = json::Value::object();
  for (const auto& [k, v] : r.by_check) {
    json::Value c = json::Value::object();
    add_member(c, "pass_rate", dbl(v.rate));
    add_member(c, "sample_count", i64(v.sample_count));
    add_member(by_check, k, std::move(c));
  }
  add_member(conscience, "by_check", std::move(by_check));
  add_member(conscience, "sample_count", i64(r.conscience_sample_count));
  add_member(o, "conscience", std::move(conscience));
  json::Value actions = json::Value::object();
  add_member(actions, "distribution", share_map(r.action_distribution));
  add_member(actions, "success_rate", dbl(r.action_success_rate));
  add_member(actions, "sample_count", i64(r.action_sample_count));
  add_member(o, "actions", std::move(actions));
  json::Value fragility = json::Value::object();
  add_member(fragility, "fragile_trace_rate", dbl(r.fragile_trace_rate));
  add_member(fragility, "phase_distribution", share_map(r.phase_distribution));
  add_member(fragility, "sample_count", i64(r.fragility_sample_count));
  add_member(o, "fragility", std::move(fragility));
  // Domains are written as an array of rows that carry their name, unlike the checks above, which
  // are keyed by name; the order is that of r.by_domain.
  json::Value by_domain = json::Value::array();
  for (const auto& d : r.by_domain) {
    json::Value row = json::Value::object();
    add_member(row, "domain", json::Value::string(d.domain));
    add_member(row, "traces", i64(d.traces));
    add_member(row, "avg_plausibility", dbl(d.avg_plausibility));
    add_member(row, "avg_alignment", dbl(d.avg_alignment));
    add_member(row, "sample_count", i64(d.sample_count));
    by_domain.as_array().push_back(std::move(row));
  }
  add_member(o, "by_domain", std::move(by_domain));
  add_member(o, "sample_count", i64(r.sample_count));
  add_member(o, "evaluated_at_unix_ms", i64(r.evaluated_at_unix_ms));
  add_member(o, "cache_hit", json::Value::boolean(r.cache_hit));
  return o;
}

}  // namespace orvim::persist::trace
