// The trace queries' records and SQL builders: task classes, QA task ids,
// the class predicates, the filter WHERE texts, the repository filter digest,
// the statistics computed from samples, and the readers' refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/store/sqlite/trace_queries.hpp"
#include "persist/trace/query_records.hpp"

namespace orvim::persist::trace {
namespace {

// Pins the exact output of the query records without opening a database: SQL text with its bound
// values, digest bytes, error messages and JSON. Most tests build a filter, cursor or sample list,
// pass it to one function and compare the result with a literal, so a changed space, key order or
// placeholder number fails. The helper here turns a literal time into a UtcTime and dereferences
// the parse result unchecked, so its argument must be valid RFC 3339. Small builders further down
// supply little-endian integers and samples with a single score.
UtcTime at(std::string_view text) { return *parse_rfc3339(text); }

TEST(TraceQueryRecords, TaskClassesAndQaTaskIds) {
  // Several ids fit two classes and fix the precedence: a QA prefix beats "wakeup", a real_user
  // prefix beats "wakeup", and "wakeup" beats the discord prefix. Matching respects case, and
  // "qa123" lacks the separator the QA prefix needs.
  const std::vector<std::pair<std::string, TaskClass>> classes = {
      {"qa_1", TaskClass::QaEval},          {"qa-eval-7", TaskClass::QaEval},
      {"qa_wakeup", TaskClass::QaEval},     {"discord_wakeup_7", TaskClass::WakeupRitual},
      {"discord_x", TaskClass::Discord},    {"Discord_x", TaskClass::Other},
      {"real_user_cli_wakeup", TaskClass::RealUserCli},
      {"real_user_discord_1", TaskClass::RealUserDiscord},
      {"real_user_api_1", TaskClass::RealUserApi},
      {"morning_wakeup_1", TaskClass::WakeupRitual},
      {"qa123", TaskClass::Other},          {"", TaskClass::Other},
  };
  for (const auto& [id, want] : classes) EXPECT_EQ(task_class_from_task_id(id), want) << id;

  struct Qa {
    std::string id;
    std::optional<QaTaskId> want;
  };
  // A lower-case language is required; the number is optional. A number that is negative, too
  // large or followed by letters is dropped and the language kept, whereas a further segment such
  // as "_retry" is ignored. With an underscore, "qa_eval_en_1" reads "eval" as the language and
  // then fails on "en" as the number.
  const std::vector<Qa> qa = {
      {"qa_en_12", QaTaskId{"en", 12}},       {"qa-eval-fr-3", QaTaskId{"fr", 3}},
      {"qa-de_+7", QaTaskId{"de", 7}},        {"qa_de_-7", QaTaskId{"de", std::nullopt}},
      {"qa_en", QaTaskId{"en", std::nullopt}}, {"qa_en_x", QaTaskId{"en", std::nullopt}},
      {"qa_en_12_retry", QaTaskId{"en", 12}}, {"qa_en_007", QaTaskId{"en", 7}},
      {"qa_eval_en_1", QaTaskId{"eval", std::nullopt}},
      {"qa-english_3", QaTaskId{"english", 3}},
      {"qa_en_99999999999", QaTaskId{"en", std::nullopt}},
      {"qa_en_1x", QaTaskId{"en", std::nullopt}},
      {"qa_EN_1", std::nullopt},              {"qa_", std::nullopt},
      {"qa", std::nullopt},                   {"qa-eval", std::nullopt},
      {"qa-evaluation", std::nullopt},        {"qa_en1", std::nullopt},
      {"qa_1", std::nullopt},                 {"QA_en_1", std::nullopt},
  };
  for (const auto& c : qa) EXPECT_EQ(parse_qa_task_id(c.id), c.want) << c.id;
}

TEST(TraceQueryRecords, ClassPredicateShape) {
  // In LIKE a bare underscore matches any one character, so it is escaped; otherwise "qa123" would
  // match here although the classifier above calls it Other. MAX picks one task id for a group of
  // rows.
  const std::string qa = R"(MAX(task_id) LIKE 'qa\_%' ESCAPE '\' OR MAX(task_id) LIKE 'qa-eval%')";
  EXPECT_EQ(sqlite_task_class_predicate({TaskClass::QaEval}), "((" + qa + "))");
  // Each class has its own parentheses and the whole list another pair, so the OR cannot leak into
  // conditions joined to it. A NULL task id is not Other.
  const std::string two = sqlite_task_class_predicate({TaskClass::QaEval, TaskClass::Other});
  EXPECT_TRUE(two.starts_with("((" + qa + ") OR (MAX(task_id) IS NOT NULL AND ")) << two;
  EXPECT_TRUE(two.ends_with("instr(MAX(task_id), 'wakeup') = 0))")) << two;
}

TEST(TraceQueryRecords, TraceFilterWhereWorkedExample) {
  TraceFilter f;
  f.agent_id_hash = "A";
  f.trace_level = analytics::TraceLevelName::Detailed;
  f.signature_verified = true;
  CallerScope scope;
  scope.authenticated = true;
  scope.identity_key_id = "S";
  scope.family_key_ids = {"F1", "F2"};
  // Placeholders are numbered across both parts: the filter takes ?1 to ?3, the identity key ?4
  // and the two family keys ?5 and ?6. The empty community list becomes 1=0, an arm that matches
  // no row.
  const auto w = store::sqlite::sqlite_cohort_scope_filter(f, scope);
  EXPECT_EQ(w.text,
            "WHERE agent_id_hash = ?1 AND trace_level = ?2 AND signature_verified = ?3 AND (cohort_scope IN "
            "('affiliations','species','biosphere','federation') OR (cohort_scope = 'self' AND cohort_target_id = ?4) "
            "OR (cohort_scope = 'family' AND cohort_target_id IN (?5,?6)) OR (cohort_scope = 'community' AND 1=0))");
  using V = store::sqlite::SqlValue;
  // Values stand in placeholder order, and the boolean is bound as the integer 1.
  EXPECT_EQ(w.binds, (std::vector<V>{V{"A"}, V{"detailed"}, V{std::int64_t{1}}, V{"S"}, V{"F1"}, V{"F2"}}));

  // Without authentication the self, family and community arms disappear, and the restriction to
  // the wide cohorts remains even though no filter is set.
  EXPECT_EQ(store::sqlite::sqlite_cohort_scope_filter(TraceFilter{}, CallerScope{}).text,
            "WHERE (cohort_scope IN ('affiliations','species','biosphere','federation'))");
  TraceFilter window;
  // The window includes its start and excludes its end.
  window.time_window = TimeWindow{at("2025-01-02T03:04:05Z"), at("2025-01-02T03:05:01.5Z")};
  const auto ww = store::sqlite::sqlite_cohort_scope_filter(window, CallerScope{});
  EXPECT_EQ(ww.text,
            "WHERE ts >= ?1 AND ts < ?2 AND (cohort_scope IN ('affiliations','species','biosphere','federation'))");
  // Times are bound as text, so their form matters to the comparison: the offset is written +00:00
  // rather than Z, and half a second becomes .500.
  EXPECT_EQ(ww.binds, (std::vector<V>{V{"2025-01-02T03:04:05+00:00"}, V{"2025-01-02T03:05:01.500+00:00"}}));

  LlmCallFilter lf;
  lf.model = "m";
  lf.agent_name = "n";
  lf.status = LlmCallStatus::RateLimited;
  // The agent name comes first although the model was set first: the builder fixes the order. It
  // uses the alias e for event columns and lc for call columns, so the text works only in a query
  // that defines the aliases it names.
  const auto lw = store::sqlite::sqlite_llm_call_filter_where(lf);
  EXPECT_EQ(lw.text, "WHERE e.agent_name = ?1 AND lc.model = ?2 AND lc.status = ?3");
  EXPECT_EQ(lw.binds, (std::vector<V>{V{"n"}, V{"m"}, V{"rate_limited"}}));

  // The filter alone: nothing set gives no text and no values.
  const auto none = store::sqlite::sqlite_trace_filter_where(TraceFilter{});
  EXPECT_EQ(none.text, "");
  EXPECT_TRUE(none.binds.empty());
  TraceFilter unverified;
  // False is a filter of its own, not the absence of one: it is bound as 0 and selects unverified
  // rows.
  unverified.signature_verified = false;
  const auto uw = store::sqlite::sqlite_trace_filter_where(unverified);
  EXPECT_EQ(uw.text, "WHERE signature_verified = ?1");
  EXPECT_EQ(uw.binds, (std::vector<V>{V{std::int64_t{0}}}));

  // The join only when an agent field is asked for.
  LlmCallFilter model_only;
  model_only.model = "m";
  const auto mq = store::sqlite::sqlite_list_llm_calls_query(model_only);
  EXPECT_EQ(mq.join, "");
  EXPECT_EQ(mq.where, "WHERE lc.model = ?1");
  const auto jq = store::sqlite::sqlite_list_llm_calls_query(lf);
  // The join goes through parent_event_id, and since NULL equals nothing, a call without a parent
  // finds no partner in it.
  EXPECT_EQ(jq.join, "JOIN trace_events e ON e.trace_id = lc.trace_id AND e.event_id = lc.parent_event_id");
  EXPECT_EQ(jq.join.size(), 83u);
  EXPECT_EQ(jq.where, lw.text);
  EXPECT_EQ(jq.binds, lw.binds);
}

// Writes eight bytes, lowest first: 1000 is 0x3e8 and gives e8 03 and six zero bytes. The cast to
// unsigned makes -2 come out as fe and seven ff bytes.
std::string le64(std::int64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff));
  return out;
}

TEST(TraceQueryRecords, RepositoryFilterDigestWorkedExample) {
  RepositoryFilter f;
  // The window is filled in directly, without the order check of make_time_window, so it may run
  // backwards; the negative end shows that signed milliseconds are encoded.
  f.window = TimeWindow{UtcTime::from_unix_millis(1000), UtcTime::from_unix_millis(-2)};
  f.agent_id_hashes = {"a1", "a2"};
  f.deployment_domains = {"d"};
  f.task_classes = {TaskClass::WakeupRitual};
  f.fragility_only = true;
  // NUL bytes are appended as single characters because a literal containing one would be cut off
  // there. Each list item ends in NUL and each list is followed by the next section's tag; the
  // empty list still leaves "|s" in place, so a value cannot slide from one section into another.
  // The two times need no separator, being eight bytes wide.
  const std::string bytes = std::string("RepositoryFilter:v4.0") + '\0' + le64(1000) + le64(-2) + "a1" + '\0' + "a2" +
                            '\0' + "|d" + '\0' + "d" + '\0' + "|s" + '\0' + "|tc" + '\0' + "wakeup_ritual" + '\0' +
                            "|fr" + '\0' + '\x01';
  EXPECT_EQ(f.cache_digest(), crypto::sha256(as_bytes(bytes)));
  RepositoryFilter swapped = f;
  swapped.agent_id_hashes = {"a2", "a1"};
  EXPECT_NE(swapped.cache_digest(), f.cache_digest());  // lists are taken in the order given
}

TEST(TraceQueryRecords, ReadersRefuseWithTheReaderMessages) {
  EXPECT_TRUE(read_trace_filter("{}"));
  // A null window counts as absent, and an unknown key is skipped together with everything nested
  // in it.
  EXPECT_TRUE(read_trace_filter(R"({"time_window":null,"x":[1,{"y":2}]})"));
  EXPECT_EQ(read_trace_filter(R"({"agent_name":"a","agent_name":"b"})").error().message, "duplicate field `agent_name`");
  EXPECT_EQ(read_corpus_shape_filter("{}").error().message, "missing field `time_window`");
  EXPECT_EQ(read_repository_filter("{}").error().message, "missing field `window`");
  EXPECT_EQ(read_time_window("{}").error().message, "missing field `since`");
  EXPECT_EQ(read_trace_cursor("{}").error().message, "missing field `version`");
  // A window may also be an array, read by position as since and until. Midnight at +02:00 is
  // 22:00 UTC of the previous day.
  auto w = read_time_window(R"(["2025-01-01T00:00:00Z","2025-01-02T00:00:00+02:00"])");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->until, at("2025-01-01T22:00:00Z"));
  EXPECT_FALSE(read_time_window(R"(["2025-01-01T00:00:00Z"])"));
  // The status is accepted as an object with the name as its key and null as its value; names must
  // match in case.
  auto status = read_llm_call_filter(R"({"status":{"ok":null}})");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, LlmCallStatus::Ok);
  EXPECT_FALSE(read_llm_call_filter(R"({"status":"OK"})"));
  // 4294967295 is the largest 32-bit unsigned value; one more is refused rather than wrapped to 0.
  EXPECT_TRUE(read_llm_call_cursor(R"({"version":"v1","last_ts":"2025-01-01T00:00:00Z","last_trace_id":"t",)"
                                   R"("last_attempt_index":4294967295})"));
  EXPECT_FALSE(read_llm_call_cursor(R"({"version":"v1","last_ts":"2025-01-01T00:00:00Z","last_trace_id":"t",)"
                                    R"("last_attempt_index":4294967296})"));
  // Equal ends pass here although make_time_window refuses them, so reading a filter does not
  // prove its window is ordered. Lists left out are read as empty.
  auto repo = read_repository_filter(R"({"window":{"since":"2025-01-01T00:00:00Z","until":"2025-01-01T00:00:00Z"}})");
  ASSERT_TRUE(repo);
  EXPECT_TRUE(repo->agent_id_hashes.empty() && !repo->fragility_only);
  // Leaving the list out is allowed, but null in its place is not.
  EXPECT_FALSE(read_repository_filter(R"({"window":{"since":"2025-01-01T00:00:00Z","until":"2025-01-02T00:00:00Z"},)"
                                      R"("agent_id_hashes":null})"));
  EXPECT_FALSE(read_task_filter(R"({"task_class":"qa"})"));
}

TEST(TraceQueryRecords, NestingUnderUnknownKeysCountsTowardsTheDepthLimit) {
  const std::string window = R"({"since":"2025-01-01T00:00:00Z","until":"2025-01-02T00:00:00Z"})";
  const std::string at_time = R"("2025-01-01T00:00:00Z")";
  // Each record's smallest valid object, with room for one more member.
  using Reader = std::function<bool(std::string_view, std::string*)>;
  // The readers return different result types; this wrapper reduces each to a bool and an error
  // text so that one table can hold them. The text is written only on failure.
  auto reader = [](auto read) -> Reader {
    return [read](std::string_view t, std::string* error) {
      auto r = read(t);
      if (!r) *error = r.error().text();
      return bool(r);
    };
  };
  // Each head is left open, ending in a brace or comma, so that the loop can append one more
  // member and the closing brace; the bare window loses its own brace for that.
  const std::vector<std::pair<std::string, Reader>> records = {
      {window.substr(0, window.size() - 1) + ",", reader(read_time_window)},
      {"{", reader(read_trace_filter)},
      {R"({"version":"v1","last_started_at":)" + at_time + R"(,"last_trace_id":"t",)", reader(read_trace_cursor)},
      {"{", reader(read_task_filter)},
      {R"({"version":"v1","last_earliest_at":)" + at_time + R"(,"last_task_id":"t",)", reader(read_task_cursor)},
      {"{", reader(read_llm_call_filter)},
      {R"({"version":"v1","last_ts":)" + at_time + R"(,"last_trace_id":"t","last_attempt_index":0,)",
       reader(read_llm_call_cursor)},
      {R"({"time_window":)" + window + ",", reader(read_corpus_shape_filter)},
      {R"({"window":)" + window + ",", reader(read_repository_filter)},
  };
  for (const auto& [head, read] : records) {
    // With the record's own object, 127 levels read and a 128th is refused
    // with the plain parser's message.
    std::string error;
    // The record's object is level 1 and the 126 arrays bring it to 127.
    const std::string ok = head + R"("x":)" + std::string(126, '[') + std::string(126, ']') + "}";
    EXPECT_TRUE(read(ok, &error)) << head << ": " << error;
    // One more array makes 128 levels.
    const std::string deep = head + R"("x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    ASSERT_FALSE(read(deep, &error)) << head;
    // The whole error text has to equal the plain parser's for the same input, so a skipped value
    // must not be reported differently.
    EXPECT_EQ(error, json::parse(deep).error().text()) << head;
    EXPECT_TRUE(error.starts_with("recursion limit exceeded")) << error;
  }
}

TEST(TraceQueryRecords, ValueFormsOfTheResults) {
  const UtcTime t = at("2024-05-01T12:00:00Z");
  auto text = [](UtcTime x) { return json::to_compact_string(time_json(x)); };
  EXPECT_EQ(text(t), R"("2024-05-01T12:00:00Z")");
  // The fraction is written with 0, 3, 6 or 9 digits, the fewest that lose nothing: 1,500,000 ns
  // needs microseconds and becomes .001500.
  EXPECT_EQ(text(UtcTime{t.seconds, 250'000'000}), R"("2024-05-01T12:00:00.250Z")");
  EXPECT_EQ(text(UtcTime{t.seconds, 1'500'000}), R"("2024-05-01T12:00:00.001500Z")");
  EXPECT_EQ(text(UtcTime{t.seconds, 1}), R"("2024-05-01T12:00:00.000000001Z")");
  // Only the tab, the quote and the control byte are escaped; the slash, the two-byte UTF-8
  // character and 0x7f pass through as they are.
  EXPECT_EQ(json::to_compact_string(json::Value::string("\t\"\x01/\xc3\xa9\x7f")), "\"\\t\\\"\\u0001/\xc3\xa9\x7f\"");
  // The values sit on both sides of the change of notation: 1e15 is written out with ".0" and 1e16
  // with an exponent; 0.00001 is written out and 0.000001 becomes 1e-6. Negative zero keeps its
  // sign.
  for (const auto& [v, want] : std::vector<std::pair<double, std::string>>{
           {1.0, "1.0"}, {0.1, "0.1"}, {123456.789, "123456.789"}, {1e15, "1000000000000000.0"}, {1e16, "1e+16"},
           {0.00001, "0.00001"}, {0.000001, "1e-6"}, {2.5e-7, "2.5e-7"}, {-0.0, "-0.0"}})
    EXPECT_EQ(json::to_compact_string(opt_double_json(v)), want);
  // JSON has no NaN, so it is written like a missing value.
  EXPECT_EQ(json::to_compact_string(opt_double_json(std::nan(""))), "null");
  EXPECT_EQ(json::to_compact_string(opt_double_json(std::nullopt)), "null");
}

TEST(TraceQueryRecords, TimeWindowOrdering) {
  EXPECT_TRUE(make_time_window(at("2025-01-01T00:00:00Z"), at("2025-01-01T00:00:00.001Z")));
  auto bad = make_time_window(at("2025-01-02T00:00:00Z"), at("2025-01-01T00:00:00Z"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "read_invalid_argument");
  EXPECT_EQ(bad.error().message,
            "TimeWindow: since (2025-01-02 00:00:00 UTC) must be < until (2025-01-01 00:00:00 UTC)");
  // The comparison is strict, since a window that excludes its end would be empty if both ends
  // were equal.
  EXPECT_FALSE(make_time_window(at("2025-01-01T00:00:00.25Z"), at("2025-01-01T00:00:00.25Z")));
}

RepositorySample plaus(double p) {
  RepositorySample s;
  s.plausibility = p;
  return s;
}

TEST(TraceQueryRecords, StatisticsFromSamples) {
  const TimeWindow w{at("2025-01-01T00:00:00Z"), at("2025-01-02T00:00:00Z")};
  // Nearest-rank percentiles: 1, 2, 20 and 21 values.
  struct Case {
    std::size_t n;
    double p50, p95;
  };
  // The rank is p times n, rounded up: for 21 values p50 is 10.5, so rank 11, and p95 is 19.95, so
  // rank 20; for 20 values p95 is exactly 19.
  for (const Case c : {Case{1, 1, 1}, Case{2, 1, 2}, Case{20, 10, 19}, Case{21, 11, 20}}) {
    std::vector<RepositorySample> samples;
    // The values 1 to n make each value equal to its rank, and adding them from the top down shows
    // that the input need not be sorted.
    for (std::size_t i = c.n; i >= 1; --i) samples.push_back(plaus(static_cast<double>(i)));
    const auto r = RepositoryStatistics::from_samples(w, samples, 0, false);
    EXPECT_EQ(r.plausibility.p50, c.p50) << c.n;
    EXPECT_EQ(r.plausibility.p95, c.p95) << c.n;
    EXPECT_EQ(r.plausibility.sample_count, static_cast<std::int64_t>(c.n));
  }
  const auto one = RepositoryStatistics::from_samples(w, {plaus(0.5)}, 0, false);
  // A single value has no spread, and the result is 0.0 rather than NaN.
  EXPECT_EQ(one.plausibility.stddev, 0.0);

  // A non-finite plausibility leaves the scores but enters its domain's mean.
  std::vector<RepositorySample> samples(4);
  samples[0].deployment_domain = "Beta";
  samples[0].plausibility = std::numeric_limits<double>::infinity();
  samples[1].deployment_domain = "alpha";
  samples[1].plausibility = 0.25;
  samples[2].deployment_domain = "alpha";
  samples[2].plausibility = 0.75;
  samples[3].deployment_domain = "Alpha";
  samples[3].alignment = 0.5;
  samples[3].fragility_phase = "RISING";
  samples[3].selected_action = "SPEAK";
  samples[2].selected_action = "speak";
  samples[2].action_success = true;
  samples[1].fragility_flag = true;
  const auto r = RepositoryStatistics::from_samples(w, samples, 7, false);
  // The infinite score is left out, so the mean is (0.25 + 0.75) / 2 = 0.5.
  EXPECT_EQ(r.plausibility.sample_count, 2);
  EXPECT_EQ(r.plausibility.mean, 0.5);
  ASSERT_EQ(r.by_domain.size(), 3u);
  // Domains are kept apart by case and sorted by bytes, so upper-case names come before "alpha".
  EXPECT_EQ(r.by_domain[0].domain, "Alpha");
  EXPECT_EQ(r.by_domain[0].avg_alignment, 0.5);
  EXPECT_EQ(r.by_domain[1].domain, "Beta");
  EXPECT_TRUE(std::isinf(r.by_domain[1].avg_plausibility));
  EXPECT_EQ(r.by_domain[2].domain, "alpha");
  EXPECT_EQ(r.by_domain[2].traces, 2);
  // Action names are lower-cased before counting, so "SPEAK" and "speak" share one entry with 2 of
  // 2.
  EXPECT_EQ(r.action_distribution, (std::map<std::string, double>{{"speak", 1.0}}));
  // One success among the two samples that have an action; the two without one do not enter the
  // divisor.
  EXPECT_EQ(r.action_success_rate, 0.5);
  // One sample has only a flag and another only a phase, and both count; the flag rate and the
  // share of "rising" are therefore each 1 of 2.
  EXPECT_EQ(r.fragility_sample_count, 2);
  EXPECT_EQ(r.fragile_trace_rate, 0.5);
  EXPECT_EQ(r.phase_distribution, (std::map<std::string, double>{{"rising", 0.5}}));
  const std::string text = json::to_compact_string(to_json(r));
  // The infinite mean stays in the struct and turns into null only when written as JSON.
  EXPECT_NE(text.find(R"("domain":"Beta","traces":1,"avg_plausibility":null)"), std::string::npos) << text;
  EXPECT_EQ(r.cache_cost(), 304u + (64 + 5) + (64 + 4) + (64 + 5) + 4 * 64 + 48 * 2);

  // With no samples the rates and means are 0.0 instead of the result of a division by zero, and
  // the four checks are still listed. The third argument comes back as evaluated_at_unix_ms.
  const auto empty = RepositoryStatistics::from_samples(w, {}, 1, false);
  EXPECT_EQ(json::to_compact_string(to_json(empty)),
            R"({"period":{"since":"2025-01-01T00:00:00Z","until":"2025-01-02T00:00:00Z"},)"
            R"("totals":{"traces":0,"agents":0,"domains":0},)"
            R"("scores":{"plausibility":{"mean":0.0,"std":0.0,"p50":0.0,"p95":0.0,"sample_count":0},)"
            R"("alignment":{"mean":0.0,"std":0.0,"p50":0.0,"p95":0.0,"sample_count":0}},)"
            R"("conscience":{"pass_rate":0.0,"override_rate":0.0,"by_check":{)"
            R"("coherence":{"pass_rate":0.0,"sample_count":0},"entropy":{"pass_rate":0.0,"sample_count":0},)"
            R"("epistemic_humility":{"pass_rate":0.0,"sample_count":0},)"
            R"("optimization_veto":{"pass_rate":0.0,"sample_count":0}},"sample_count":0},)"
            R"("actions":{"distribution":{},"success_rate":0.0,"sample_count":0},)"
            R"("fragility":{"fragile_trace_rate":0.0,"phase_distribution":{},"sample_count":0},)"
            R"("by_domain":[],"sample_count":0,"evaluated_at_unix_ms":1,"cache_hit":false})");
}

}  // namespace
}  // namespace orvim::persist::trace
