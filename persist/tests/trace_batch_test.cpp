/*
 * Checks the reading of trace batches from JSON text, the refusals with their exact wording, and
 * the writing of a batch back to a JSON value. Small builder functions nest text, component into
 * trace into event into batch, and each test swaps one piece of it. The pieces are spliced in as
 * raw JSON, so a caller supplies its own quotes and leading commas. Most bodies go through
 * `parse`, while the last tests also use the reader that takes a JSON value and call the name
 * lookups and error factories directly.
 */
#include "persist/trace/batch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "persist/trace/records.hpp"

namespace orvim::persist::trace {
namespace {

// Texts of the parts of a small valid batch, for building variants by
// replacement.
const std::string kComponent =
    R"({"component_type":"observation","event_type":"THOUGHT_START","timestamp":"2025-01-01T00:00:00Z","data":{"x":1}})";

// `version` is the JSON value with its quotes, `components` a whole array, and `extra` further
// members that must start with a comma. Because `extra` is appended after the regular members,
// naming one of them again produces a duplicate key.
std::string trace_json(const std::string& extra = "", const std::string& version = R"("2.7.0")",
                       const std::string& components = "[" + kComponent + "]") {
  return R"({"trace_id":"t1","thought_id":"th1","agent_id_hash":"a1","started_at":"2025-01-01T00:00:00Z",)"
         R"("completed_at":"2025-01-01T00:00:01Z","trace_level":"detailed","trace_schema_version":)" +
         version + R"(,"components":)" + components + R"(,"signature":"c2ln","signature_key_id":"k1")" + extra +
         "}";
}

// The event's own trace_level is fixed here; cases that need another one write the event by hand.
std::string event_json(const std::string& trace = trace_json()) {
  return R"({"event_type":"complete_trace","trace":)" + trace + R"(,"trace_level":"detailed"})";
}

// Unlike in `trace_json`, `version` is the whole member with its leading comma, so an empty string
// leaves the member out altogether.
std::string batch_json(const std::string& events = "[" + event_json() + "]",
                       const std::string& version = R"(,"trace_schema_version":"2.7.0")",
                       const std::string& extra = "") {
  return R"({"events":)" + events +
         R"(,"batch_timestamp":"2025-01-01T00:00:00Z","consent_timestamp":"2025-01-01T00:00:00Z","trace_level":"detailed")" +
         version + extra + "}";
}

Result<BatchEnvelope, TraceSchemaError> parse(const std::string& body) { return parse_batch_envelope(as_bytes(body)); }

// `text` with the first `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // `from` must occur in `text`: otherwise `find` returns npos and `replace` throws
  // std::out_of_range.
  return text.replace(text.find(from), from.size(), to);
}

// `data` holding arrays nested so that the innermost value stands at `depth`.
std::string nested_data(int depth) {
  // The member's value counts as depth 1, so the loop adds depth - 1 arrays: nested_data(1) is
  // {"d":0} and nested_data(3) is {"d":[[0]]}.
  std::string v = "0";
  for (int i = 1; i < depth; ++i) v = "[" + v + "]";
  return R"({"d":)" + v + "}";
}

// Returns an array of one component, ready to pass as the `components` argument of `trace_json`.
std::string component_with_data(const std::string& data) {
  return R"([{"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2025-01-01T00:00:00Z","data":)" +
         data + "}]";
}

// Holds the members a profile must have. deployment_region is left out, which the reader accepts
// and the writer later turns into null.
const std::string kProfile =
    R"({"agent_role":"r","agent_template":"t","deployment_domain":"d","deployment_type":"y","deployment_trust_mode":"m"})";
// The list exactly as the messages print it, with a space after each comma; it is compared as part
// of the whole message.
const std::string kSupportedList = R"(["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"])";

// The table also fixes which fault is reported when a body has two. An unsupported batch version
// is named before the empty event list, and events are checked in order, so data that is too deep
// in the first event hides the missing profile of the second.
TEST(TraceBatch, RefusalsCarryTheirKindAndExactText) {
  // `batch_json` puts 11 characters, {"events":[, before the first event. A fault inside an event
  // is placed at that event's closing brace, hence the expected column of 11 plus this text's
  // length. The llm_call event is 25 characters long and so is reported at column 36.
  const std::string bad_level_event = R"({"event_type":"complete_trace","trace":)" + trace_json() + R"(,"trace_level":0})";
  // The batch around this trace still declares 2.7.0. The trace's own version decides whether a
  // profile is required, and a null profile counts as a missing one.
  const std::string late_bad_event = "[" + event_json(trace_json("", R"("2.7.9")")) + "]";
  struct Case {
    const char* name;
    std::string body;
    TraceSchemaErrorKind kind;
    // Compared in full, position included, so a change to the text of a builder can move the
    // columns written out in the table.
    std::string message;
  } cases[] = {
      {"only whitespace", " \n ", TraceSchemaErrorKind::MalformedJson,
       "malformed JSON: EOF while parsing a value at line 2 column 1"},
      {"a second value", batch_json() + " {}", TraceSchemaErrorKind::MalformedJson,
       "malformed JSON: trailing characters at line 1 column " + std::to_string(batch_json().size() + 2)},
      {"version 2.7.10", batch_json("[" + event_json() + "]", R"(,"trace_schema_version":"2.7.10")"),
       TraceSchemaErrorKind::UnsupportedSchemaVersion,
       "unsupported trace_schema_version: \"2.7.10\"; supported = " + kSupportedList},
      {"version 3.0", batch_json("[" + event_json() + "]", R"(,"trace_schema_version":"3.0")"),
       TraceSchemaErrorKind::UnsupportedSchemaVersion,
       "unsupported trace_schema_version: \"3.0\"; supported = " + kSupportedList},
      {"version 2.7.LEGACY", batch_json("[" + event_json() + "]", R"(,"trace_schema_version":"2.7.LEGACY")"),
       TraceSchemaErrorKind::UnsupportedSchemaVersion,
       "unsupported trace_schema_version: \"2.7.LEGACY\"; supported = " + kSupportedList},
      {"version with a quote, escaped", batch_json("[" + event_json() + "]", R"(,"trace_schema_version":"a\"b")"),
       TraceSchemaErrorKind::UnsupportedSchemaVersion,
       "unsupported trace_schema_version: \"a\\\"b\"; supported = " + kSupportedList},
      {"empty events", batch_json("[]"), TraceSchemaErrorKind::MissingField, "missing required field: events"},
      {"empty events and a bad version", batch_json("[]", R"(,"trace_schema_version":"")"),
       TraceSchemaErrorKind::UnsupportedSchemaVersion,
       "unsupported trace_schema_version: \"\"; supported = " + kSupportedList},
      {"no events key", R"({"batch_timestamp":"2025-01-01T00:00:00Z","consent_timestamp":"2025-01-01T00:00:00Z","trace_level":"generic"})",
       TraceSchemaErrorKind::MalformedJson, "malformed JSON: missing field `events` at line 1 column 109"},
      {"event tag llm_call", batch_json(R"([{"event_type":"llm_call"}])"), TraceSchemaErrorKind::MalformedJson,
       "malformed JSON: unknown variant `llm_call`, expected `complete_trace` at line 1 column 36"},
      {"event without tag", batch_json(R"([{"trace_level":"generic"}])"), TraceSchemaErrorKind::MalformedJson,
       "malformed JSON: missing field `event_type` at line 1 column 36"},
      {"event tag twice",
       batch_json(R"([{"event_type":"complete_trace","event_type":"complete_trace"}])"),
       TraceSchemaErrorKind::MalformedJson, "malformed JSON: duplicate field `event_type` at line 1 column 72"},
      {"event not an object", batch_json("[5]"), TraceSchemaErrorKind::MalformedJson,
       "malformed JSON: invalid type: integer `5`, expected internally tagged enum BatchEvent at line 1 column 12"},
      {"event trace level as a number", batch_json("[" + bad_level_event + "]"), TraceSchemaErrorKind::MalformedJson,
       "malformed JSON: invalid type: integer `0`, expected string or map at line 1 column " +
           std::to_string(11 + bad_level_event.size())},
      {"batch trace level upper case",
       R"({"events":[],"batch_timestamp":"2025-01-01T00:00:00Z","consent_timestamp":"2025-01-01T00:00:00Z","trace_level":"GENERIC"})",
       TraceSchemaErrorKind::MalformedJson,
       "malformed JSON: unknown variant `GENERIC`, expected one of `generic`, `detailed`, `full_traces` at line 1 "
       "column 120"},
      {"2.7.9 trace without profile in a 2.7.0 batch", batch_json(late_bad_event), TraceSchemaErrorKind::MissingField,
       "missing required field: deployment_profile"},
      {"2.7.9 trace with a null profile",
       batch_json("[" + event_json(trace_json(R"(,"deployment_profile":null)", R"("2.7.9")")) + "]"),
       TraceSchemaErrorKind::MissingField, "missing required field: deployment_profile"},
      {"data 33 deep",
       batch_json("[" + event_json(trace_json("", R"("2.7.0")", component_with_data(nested_data(33)))) + "]"),
       TraceSchemaErrorKind::DataTooDeep, "component data blob exceeds max depth (32)"},
      {"data 33 deep wins over a later event's fault",
       batch_json("[" + event_json(trace_json("", R"("2.7.0")", component_with_data(nested_data(33)))) + "," +
                  event_json(trace_json("", R"("2.7.9")")) + "]"),
       TraceSchemaErrorKind::DataTooDeep, "component data blob exceeds max depth (32)"},
      {"empty object 33 deep",
       batch_json("[" + event_json(trace_json("", R"("2.7.0")", component_with_data(nested_data(33).replace(nested_data(33).find('0'), 1, "{}")))) + "]"),
       TraceSchemaErrorKind::DataTooDeep, "component data blob exceeds max depth (32)"},
  };
  // The depth limit of 32 counts the innermost value itself: 32 arrays around a 0 put that 0 at
  // depth 33. An empty object standing there is refused too, although it holds nothing.
  for (const auto& c : cases) {
    auto r = parse(c.body);
    // A fatal check, because the lines below read `r.error()`, which exists only when the parse
    // failed.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// Values no field takes are still read in full: what a plain JSON parse of
// the body refuses is refused with the same text, wherever it stands.
TEST(TraceBatch, RefusesInIgnoredValuesWhatAPlainParseRefuses) {
  // Balanced brackets, so the nesting depth is the one thing wrong with this value.
  const std::string too_deep = std::string(200, '[') + std::string(200, ']');
  // The raw string keeps the backslash, so the JSON holds an escape for the first half of a
  // surrogate pair with no second half after it.
  const std::string lone_surrogate = R"("\ud800")";
  // The bad value is placed under an unknown key at each level: in a trace, in an event before and
  // after its trace, and in the batch. `substr(1)` drops the batch's opening brace so that the
  // unknown key can come ahead of the regular members.
  const std::string bodies[] = {
      batch_json("[" + event_json(trace_json(",\"note\":" + lone_surrogate)) + "]"),
      batch_json("[" + event_json(trace_json(",\"note\":" + too_deep)) + "]"),
      batch_json(R"([{"event_type":"complete_trace","note":)" + lone_surrogate + R"(,"trace":)" + trace_json() +
                 R"(,"trace_level":"detailed"}])"),
      batch_json(R"([{"event_type":"complete_trace","trace":)" + trace_json() + R"(,"trace_level":"detailed","n":)" +
                 too_deep + "}]"),
      // Unknown keys of the batch itself, before and after the fields.
      R"({"note":)" + too_deep + "," + batch_json().substr(1),
      batch_json("[" + event_json() + "]", R"(,"trace_schema_version":"2.7.0")", ",\"note\":" + lone_surrogate),
  };
  for (const auto& body : bodies) {
    // The expected text is taken from the plain parser instead of being written out. Its own
    // failure is asserted first, since a body it accepted would leave nothing to compare.
    auto plain = json::parse(body);
    ASSERT_FALSE(plain) << body;
    auto r = parse(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().kind, TraceSchemaErrorKind::MalformedJson);
    EXPECT_EQ(r.error().message(), "malformed JSON: " + plain.error().text());
  }
}

// Most of these cases turn on the difference between absent, null and wrongly typed. cohort_scope
// may be left out but may not be null, whereas task_id accepts null in the next test.
TEST(TraceBatch, ReaderMessagesNameTheField) {
  struct Case {
    const char* name;
    std::string body;
    // Just a fragment of the message, so these cases do not depend on the prefix or on the line
    // and column.
    std::string contains;
  } cases[] = {
      {"null cohort_scope", batch_json("[" + event_json(trace_json(R"(,"cohort_scope":null)")) + "]"),
       "invalid type: null, expected a string"},
      {"repeated trace_id", batch_json("[" + event_json(trace_json(R"(,"trace_id":"t2")")) + "]"),
       "duplicate field `trace_id`"},
      {"profile without trust mode",
       batch_json("[" + event_json(trace_json(R"(,"deployment_profile":{"agent_role":"r","agent_template":"t","deployment_domain":"d","deployment_type":"y"})")) + "]"),
       "missing field `deployment_trust_mode`"},
      {"data null", batch_json("[" + event_json(trace_json("", R"("2.7.0")", component_with_data("null"))) + "]"),
       "invalid type: null, expected a map"},
      {"started_at without offset",
       batch_json("[" + event_json(trace_json().replace(trace_json().find("2025-01-01T00:00:00Z"), 20, "2025-01-01T00:00:00")) + "]"),
       "premature end of input"},
      {"started_at without seconds",
       batch_json("[" + event_json(trace_json().replace(trace_json().find("2025-01-01T00:00:00Z"), 20, "2025-01-01T00:00Z")) + "]"),
       "input contains invalid characters"},
      {"started_at ending in UTC",
       batch_json("[" + event_json(trace_json().replace(trace_json().find("2025-01-01T00:00:00Z"), 20, "2025-01-01T00:00:00 UTC")) + "]"),
       "input contains invalid characters"},
      {"data an array", batch_json("[" + event_json(trace_json("", R"("2.7.0")", component_with_data("[]"))) + "]"),
       "invalid type: sequence, expected a map"},
      {"user_latitude as a number", batch_json("[" + event_json() + "]", "", R"(,"correlation_metadata":{"user_latitude":1.5})"),
       "invalid type: floating point `1.5`, expected a string"},
      // The one-key object form of an enumeration holds null, nothing else,
      // wherever the enumeration stands.
      {"trace level as a one-key map holding {}",
       batch_json("[" + event_json(replaced(trace_json(), R"("trace_level":"detailed")", R"("trace_level":{"generic":{}})")) + "]"),
       "invalid type: map, expected unit"},
      {"event trace level as a one-key map holding {}",
       batch_json(R"([{"event_type":"complete_trace","trace":)" + trace_json() + R"(,"trace_level":{"generic":{}}}])"),
       "invalid type: map, expected unit"},
      {"component type as a one-key map holding {}",
       batch_json("[" + event_json(trace_json("", R"("2.7.0")", "[" + replaced(kComponent, R"("observation")", R"({"observation":{}})") + "]")) + "]"),
       "invalid type: map, expected unit"},
      {"trace as a short array",
       batch_json(R"([{"event_type":"complete_trace","trace":["t1"],"trace_level":"generic"}])"),
       "invalid length 1, expected struct CompleteTrace with 17 elements"},
  };
  // The started_at cases replace 20 characters, the length of 2025-01-01T00:00:00Z. The first
  // match in the trace text is started_at, because it stands before the components, so the
  // component's equal timestamp stays intact.
  for (const auto& c : cases) {
    auto r = parse(c.body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, TraceSchemaErrorKind::MalformedJson) << c.name;
    EXPECT_NE(r.error().message().find(c.contains), std::string::npos) << c.name << ": " << r.error().message();
  }
}

TEST(TraceBatch, AcceptsTheLenientAndAlternativeForms) {
  // Tag after the fields, unknown keys everywhere, enumeration as a one-key
  // map, catch-all names, absent versions and optional members.
  const std::string components =
      R"([{"component_type":"something_else","event_type":"thought_start","timestamp":"2025-01-01t00:00:00z","data":{},"zz":[1]},)"
      R"({"component_type":"llm_call","event_type":"LLM_CALL","timestamp":"2025-01-01 00:00:00.123456789012+02:00","data":)" +
      nested_data(32) + R"(},{"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2025-01-01T00:00:00Z","data":)" +
      nested_data(32).replace(nested_data(32).find('0'), 1, "{}") + R"(,"agent_id_hash":null}])";
  // Leaves out trace_schema_version and cohort_scope, so the values checked below for them are the
  // reader's defaults. The two components with data at depth 32 show that the limit itself is
  // still allowed.
  const std::string trace =
      R"({"trace_id":"t1","thought_id":"th1","task_id":null,"agent_id_hash":"a1","started_at":"2025-06-01T12:00:00.250+02:00",)"
      R"("completed_at":"2025-06-01T12:00:01Z","trace_level":"full_traces","components":)" +
      components + R"(,"signature":"s","signature_key_id":"k","unknown":{"deep":[{}]}})";
  // Carries the same trace in three event forms: an object whose tag follows its fields, an array
  // of tag, trace and level, and an object with the tag first. The batch declares no version
  // either.
  const std::string body =
      R"({"unknown":1,"events":[{"trace":)" + trace +
      R"(,"trace_level":{"generic":null},"event_type":"complete_trace","extra":true},["complete_trace",)" + trace +
      R"(,"detailed"],{"event_type":"complete_trace","extra":[true],"trace":)" + trace +
      R"(,"trace_level":"generic"}],"batch_timestamp":"2025-01-01 02:00:00 UTC","consent_timestamp":"2025-01-01T00:00:00.5+01:00","trace_level":{"full_traces":null}})";
  auto r = parse(body);
  ASSERT_TRUE(r) << r.error().message();
  const BatchEnvelope& b = *r;
  EXPECT_EQ(b.trace_schema_version, "2.7.legacy");
  EXPECT_EQ(b.trace_level, TraceLevel::FullTraces);
  // Midnight UTC on 2025-01-01 is 1735689600. Two hours later gives 1735696800, and for the next
  // line midnight at offset +01:00 is an hour earlier, 1735686000, with the half second held as
  // 500000000 nanoseconds.
  EXPECT_EQ(b.batch_timestamp, (UtcTime{1735696800, 0}));
  EXPECT_EQ(b.consent_timestamp, (UtcTime{1735686000, 500000000}));
  ASSERT_EQ(b.events.size(), 3u);
  // An event's level is independent of its trace's: the trace says full_traces, while the one-key
  // map around it gives Generic.
  EXPECT_EQ(b.events[0].trace_level, TraceLevel::Generic);
  EXPECT_EQ(b.events[1].trace_level, TraceLevel::Detailed);
  EXPECT_EQ(b.events[0].trace, b.events[1].trace);
  // The tag first (the form read without a tree) gives the same event.
  EXPECT_EQ(b.events[2], b.events[0]);
  const CompleteTrace& t = b.events[0].trace;
  EXPECT_EQ(t.trace_schema_version, "2.7.legacy");
  EXPECT_EQ(t.cohort_scope, "federation");
  EXPECT_FALSE(t.task_id);
  // A trace timestamp keeps its spelling beside the parsed instant, because the canonical forms
  // that get signed reproduce the text. Here 12:00 at +02:00 is 10:00 UTC, which gives 1748772000.
  EXPECT_EQ(t.started_at.text, "2025-06-01T12:00:00.250+02:00");
  EXPECT_EQ(t.started_at.instant, (UtcTime{1748772000, 250000000}));
  ASSERT_EQ(t.components.size(), 3u);
  EXPECT_EQ(t.components[0].component_type, ComponentType::Unknown);
  // Event names are matched with their case, so the lower-case thought_start falls to Unknown
  // instead of failing the parse.
  EXPECT_EQ(t.components[0].event_type, ReasoningEventType::Unknown);
  EXPECT_EQ(t.components[0].timestamp.text, "2025-01-01t00:00:00z");
  EXPECT_EQ(t.components[1].component_type, ComponentType::LlmCall);
  EXPECT_EQ(t.components[1].event_type, ReasoningEventType::LlmCall);
  // Twelve fraction digits are finer than the nanoseconds an instant holds, yet the text keeps all
  // of them.
  EXPECT_EQ(t.components[1].timestamp.text, "2025-01-01 00:00:00.123456789012+02:00");
  EXPECT_FALSE(t.components[1].agent_id_hash);

  // A 2.7.9 trace with a profile that lacks its region passes.
  auto p = parse(batch_json(
      "[" + event_json(trace_json(",\"deployment_profile\":" + kProfile, R"("2.7.9")")) + "]",
      R"(,"trace_schema_version":"2.7.9")"));
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->events[0].trace.deployment_profile);
  // An absent region is an empty optional and not an error, even where the version makes the
  // profile itself mandatory.
  EXPECT_FALSE(p->events[0].trace.deployment_profile->deployment_region);
}

// The input is chosen so that reading and writing change it in known ways: the key "a" appears
// twice, the numbers have a trailing zero or more digits than 64 bits hold, and the two batch
// timestamps are not in the written form.
TEST(TraceBatch, WritesTheValueFormWithKeysInByteOrder) {
  const std::string components =
      R"([{"component_type":"rationale","event_type":"DMA_RESULTS","timestamp":"2025-06-01T12:00:00.250+02:00",)"
      R"("data":{"z":10.50,"a":1,"a":2,"big":123456789012345678901},"agent_id_hash":"c1"}])";
  const std::string trace =
      R"({"trace_id":"t","thought_id":"h","agent_id_hash":"a","started_at":"2025-06-01T12:00:00.250+02:00",)"
      R"("completed_at":"2025-06-01T12:00:01Z","trace_level":"generic","trace_schema_version":"2.7.9","components":)" +
      components +
      R"(,"deployment_profile":)" + kProfile +
      R"(,"cohort_scope":"federation","signature":"s","signature_key_id":"k","pqc_key_id":"p"})";
  const std::string body = R"({"events":[{"event_type":"complete_trace","trace":)" + trace +
                           R"(,"trace_level":"generic"}],"batch_timestamp":"2025-01-01 02:00:00.120 UTC",)"
                           R"("consent_timestamp":"2025-01-01T00:00:00+00:00","trace_level":"generic","correlation_metadata":{}})";
  auto r = parse(body);
  ASSERT_TRUE(r) << r.error().message();
  // Of the repeated key "a" the last value, 2, stays, and both numbers keep their digits. Batch
  // timestamps are rewritten in UTC with a Z, while those of the trace keep their offset. The
  // default cohort and the absent task_id are left out, but the absent region is written as null
  // and the absent batch version as 2.7.legacy.
  const std::string expected =
      R"({"batch_timestamp":"2025-01-01T02:00:00.120Z","consent_timestamp":"2025-01-01T00:00:00Z",)"
      R"("correlation_metadata":{},"events":[{"event_type":"complete_trace","trace":{"agent_id_hash":"a",)"
      R"("completed_at":"2025-06-01T12:00:01Z","components":[{"agent_id_hash":"c1","component_type":"rationale",)"
      R"("data":{"a":2,"big":123456789012345678901,"z":10.50},"event_type":"DMA_RESULTS",)"
      R"("timestamp":"2025-06-01T12:00:00.250+02:00"}],"deployment_profile":{"agent_role":"r","agent_template":"t",)"
      R"("deployment_domain":"d","deployment_region":null,"deployment_trust_mode":"m","deployment_type":"y"},)"
      R"("pqc_key_id":"p","signature":"s","signature_key_id":"k","started_at":"2025-06-01T12:00:00.250+02:00",)"
      R"("thought_id":"h","trace_id":"t","trace_level":"generic","trace_schema_version":"2.7.9"},)"
      R"("trace_level":"generic"}],"trace_level":"generic","trace_schema_version":"2.7.legacy"})";
  EXPECT_EQ(json::to_compact_string(to_json_value(*r)), expected);

  // The value form reads back to the same batch; a cohort other than
  // "federation" is written.
  auto again = batch_envelope_from_value(to_json_value(*r));
  ASSERT_TRUE(again) << again.error().text();
  // Equality holds although the cohort was not written, because reading fills in the same default
  // again.
  EXPECT_EQ(*again, *r);
  CompleteTrace t = r->events[0].trace;
  t.cohort_scope = "family";
  EXPECT_NE(json::to_compact_string(to_json_value(t)).find(R"("cohort_scope":"family")"), std::string::npos);
}

// The body is the one from the "no events key" case above. The message has the same wording but no
// line and column, since a value that is already parsed has no position to report.
TEST(TraceBatch, ValueReaderRefusesWhatTheTextReaderRefuses) {
  auto v = json::parse(R"({"batch_timestamp":"2025-01-01T00:00:00Z","consent_timestamp":"2025-01-01T00:00:00Z","trace_level":"generic"})");
  ASSERT_TRUE(v);
  auto r = batch_envelope_from_value(*v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "missing field `events`");
}

// The two kinds of lookup differ on a name they do not know: `from_name` returns an empty
// optional, `from_wire` returns Unknown. "UNKNOWN" is itself a valid name, so an empty result and
// Unknown must not be treated as the same thing.
TEST(TraceBatch, EnumerationNames) {
  EXPECT_EQ(reasoning_event_type_from_name("UNKNOWN"), ReasoningEventType::Unknown);
  EXPECT_EQ(reasoning_event_type_from_name("ROUND_COMPLETE"), ReasoningEventType::RoundComplete);
  EXPECT_FALSE(reasoning_event_type_from_name("round_complete"));
  EXPECT_EQ(reasoning_event_type_from_wire("round_complete"), ReasoningEventType::Unknown);
  EXPECT_EQ(component_type_from_wire("deferral_routed"), ComponentType::DeferralRouted);
  EXPECT_EQ(as_str(ComponentType::VerbSecondPass), "verb_second_pass");
  EXPECT_EQ(as_str(ReasoningEventType::VerbSecondPassResult), "VERB_SECOND_PASS_RESULT");
  EXPECT_EQ(trace_level_from_name("full_traces"), TraceLevel::FullTraces);
  EXPECT_FALSE(trace_level_from_name("Generic"));
}

// The errors are built directly through their factories, so no parsing is involved. A quoted value
// is escaped in its message: the newline in "x\n" comes out as a backslash and an n.
TEST(TraceSchemaError, KindCodesAndTexts) {
  struct Case {
    TraceSchemaError e;
    const char* code;
    const char* message;
  } cases[] = {
      {TraceSchemaError::unknown_trace_level("x\n"), "schema_unknown_trace_level", "unknown trace_level: \"x\\n\""},
      {TraceSchemaError::field_type_mismatch("attempt_index", "integer", "string"), "schema_field_type_mismatch",
       "field attempt_index has wrong type in component data: expected integer, got string"},
      {TraceSchemaError::negative_attempt_index(-1), "schema_negative_attempt_index",
       "attempt_index must be non-negative, got -1"},
      {TraceSchemaError::attempt_index_out_of_range(1025, 1024), "schema_attempt_index_out_of_range",
       "attempt_index out of range: got 1025, max 1024"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.code(), c.code);
    EXPECT_EQ(c.e.message(), c.message);
  }
}

}  // namespace
}  // namespace orvim::persist::trace
