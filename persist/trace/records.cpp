// Readers and JSON value forms of the trace records (see records.hpp).
#include "persist/trace/records.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include "base/json_reader.hpp"
#include "base/record.hpp"

namespace orvim::persist::trace {
namespace {

// Reads trace batches from JSON into records and turns the records back into JSON values whose
// keys are in byte order. The RecordTraits tables name the fields of each record, and the
// FieldReader specialisations handle the values that need their own rules: open enumerations,
// timestamps kept as text, component data and tagged events. An event is first read straight from
// the text and, if that does not succeed, read again as a tree that supplies the error. The name
// tables serve both directions, so their order has to match the enumerators.
constexpr std::array<std::string_view, 3> kTraceLevelNames = {"generic", "detailed", "full_traces"};
constexpr std::array<std::string_view, 9> kComponentTypeNames = {
    "observation", "context", "rationale", "conscience", "action", "verb_second_pass",
    "llm_call",    "deferral_routed", "unknown"};
// "UNKNOWN" has to stay last: the wire lookup leaves out the final entry and sends whatever it
// does not find to the catch-all member.
constexpr std::array<std::string_view, 12> kEventTypeNames = {
    "THOUGHT_START",     "SNAPSHOT_AND_CONTEXT",    "DMA_RESULTS",       "IDMA_RESULT",
    "ASPDMA_RESULT",     "TSASPDMA_RESULT",         "VERB_SECOND_PASS_RESULT", "CONSCIENCE_RESULT",
    "ACTION_RESULT",     "LLM_CALL",                "ROUND_COMPLETE",    "UNKNOWN"};

template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names, std::string_view name,
                                    std::size_t count = N) {
  // Compares whole names with case, and looks at the first `count` entries only, which lets a
  // caller hide the catch-all at the end of a table.
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

// The enumerator's value is the table index and is not checked, so a level cast from an outside
// number must be tested before it gets here. The view points at a literal and stays valid.
std::string_view as_str(TraceLevel level) { return kTraceLevelNames[static_cast<std::size_t>(level)]; }
std::string_view as_str(ComponentType type) { return kComponentTypeNames[static_cast<std::size_t>(type)]; }
std::string_view as_str(ReasoningEventType type) { return kEventTypeNames[static_cast<std::size_t>(type)]; }

std::optional<TraceLevel> trace_level_from_name(std::string_view name) {
  auto i = index_of(kTraceLevelNames, name);
  if (!i) return std::nullopt;
  return static_cast<TraceLevel>(*i);
}

// The strict lookup: a text that is not in the table gives none, where
// reasoning_event_type_from_wire gives Unknown. It searches the whole table, so "UNKNOWN" is found
// here as a name.
std::optional<ReasoningEventType> reasoning_event_type_from_name(std::string_view name) {
  auto i = index_of(kEventTypeNames, name);
  if (!i) return std::nullopt;
  return static_cast<ReasoningEventType>(*i);
}

ComponentType component_type_from_wire(std::string_view name) {
  // "unknown" itself is no name of its own: it is where every other text lands.
  auto i = index_of(kComponentTypeNames, name, kComponentTypeNames.size() - 1);
  return i ? static_cast<ComponentType>(*i) : ComponentType::Unknown;
}

// Never fails, so an event type this code does not know cannot refuse a batch. "LLM_CALL" is found
// at index 9, while "llm_call" differs in case and becomes Unknown. The original text is not kept,
// and such a component is written back as "UNKNOWN".
ReasoningEventType reasoning_event_type_from_wire(std::string_view name) {
  auto i = index_of(kEventTypeNames, name, kEventTypeNames.size() - 1);
  return i ? static_cast<ReasoningEventType>(*i) : ReasoningEventType::Unknown;
}

}  // namespace orvim::persist::trace

// ---------------------------------------------------------------------------
// Field readers of the trace-specific value kinds.

namespace orvim::json {

namespace trace = orvim::persist::trace;

template <>
struct EnumNames<trace::TraceLevel> {
  // The names that reading goes by, while writing uses kTraceLevelNames. Both lists must hold the
  // same names in the same order, or a level would not read back as it was written.
  static constexpr std::string_view names[] = {"generic", "detailed", "full_traces"};
};

namespace {

// Reads the value at the cursor whole, then converts it with `from_value`;
// a conversion failure takes the position just after the value.
template <class T, class F>
Result<void, JsonError> read_held(Reader& r, T& out, F from_value) {
  ReadOptions held;
  // Repeated keys are kept so that the conversion can see and refuse them, as
  // batch_event_from_value does with a second tag. Folding them here would hide the repeat.
  held.duplicates = DuplicateKeys::keep_all;
  auto v = r.parse_value(held);
  if (!v) return unexpected(std::move(v.error()));
  if (auto e = from_value(*v, out); !e) return unexpected(r.fix_position(std::move(e.error())));
  return {};
}

// An enumeration with a catch-all member: a string, or an object whose one
// key is the name and whose value is null; unknown names map to the
// catch-all (`from_wire`).
template <class E>
Result<void, JsonError> catch_all_enum_from_value(const Value& v, E& out, E (*from_wire)(std::string_view)) {
  if (v.is_string()) {
    out = from_wire(v.as_string());
    return {};
  }
  if (!v.is_object()) return unexpected(detail::invalid_type(v, "string or map"));
  const Object& obj = v.as_object();
  // Repeats count as well: {"LLM_CALL": null, "LLM_CALL": null} has two members and is refused, as
  // is an empty object.
  if (obj.size() != 1) return unexpected(JsonError::custom("invalid value: map, expected map with a single key"));
  const Value& content = obj[0].value;
  if (!content.is_null()) return unexpected(detail::invalid_type(content, "unit variant"));
  out = from_wire(obj[0].key);
  return {};
}

Result<void, JsonError> trace_timestamp_from_value(const Value& v, trace::TraceTimestamp& out) {
  if (!v.is_string()) return unexpected(detail::invalid_type(v, "an RFC 3339 formatted date and time string"));
  auto t = parse_rfc3339(v.as_string());
  if (!t) return unexpected(JsonError::custom(t.error().message));
  // Keeps the text beside the instant because to_json_value writes the text:
  // "2025-01-02T03:00:00+02:00" comes back with its offset and digits unchanged. `out` is touched
  // only after the parse has succeeded.
  out.text = v.as_string();
  out.instant = *t;
  return {};
}

Result<void, JsonError> component_data_from_value(const Value& v, trace::ComponentData& out) {
  if (!v.is_object()) return unexpected(detail::invalid_type(v, "a map"));
  out.value = v;
  // to_json_value copies the data as it stands, so its keys have to be put in order on reading.
  // The streaming read below gives the same order.
  sort_keys(out.value);
  return {};
}

}  // namespace

template <>
struct FieldReader<trace::ComponentType, void> {
  static Result<void, JsonError> from_value(const Value& v, trace::ComponentType& out) {
    return catch_all_enum_from_value(v, out, &trace::component_type_from_wire);
  }
  // Goes through the same conversion as from_value, so a name is accepted or refused alike whether
  // it comes from text or from a tree.
  static Result<void, JsonError> read(Reader& r, trace::ComponentType& out) { return read_held(r, out, &from_value); }
};

template <>
struct FieldReader<trace::ReasoningEventType, void> {
  static Result<void, JsonError> from_value(const Value& v, trace::ReasoningEventType& out) {
    return catch_all_enum_from_value(v, out, &trace::reasoning_event_type_from_wire);
  }
  static Result<void, JsonError> read(Reader& r, trace::ReasoningEventType& out) {
    return read_held(r, out, &from_value);
  }
};

template <>
struct FieldReader<trace::TraceTimestamp> {
  static Result<void, JsonError> from_value(const Value& v, trace::TraceTimestamp& out) {
    return trace_timestamp_from_value(v, out);
  }
  static Result<void, JsonError> read(Reader& r, trace::TraceTimestamp& out) { return read_held(r, out, &from_value); }
};

template <>
struct FieldReader<trace::ComponentData> {
  static Result<void, JsonError> from_value(const Value& v, trace::ComponentData& out) {
    return component_data_from_value(v, out);
  }
  static Result<void, JsonError> read(Reader& r, trace::ComponentData& out) {
    // Looks at the first byte before reading, since read_json_value takes any kind of value and
    // data must be an object. A negative result means the text has ended; a value of another kind
    // is refused with the same "a map" wording as in the tree reading.
    int b = r.parse_whitespace();
    if (b < 0) return unexpected(r.peek_error(JsonErrorCode::eof_while_parsing_value));
    if (b != '{') return unexpected(r.peek_invalid_type("a map"));
    return detail::read_json_value(r, out.value);  // keys sorted, last repeat kept
  }
};

template <>
struct RecordTraits<trace::DeploymentProfile> {
  using R = trace::DeploymentProfile;
  static constexpr std::string_view name = "DeploymentProfile";
  // The order of the entries is also the order of the values when a record comes as an array, so
  // an entry put in the middle shifts the ones behind it. deployment_region is the one nullable
  // field, and its writer keeps the key with a null.
  static constexpr auto fields = std::tuple{
      field::required("agent_role", &R::agent_role),
      field::required("agent_template", &R::agent_template),
      field::required("deployment_domain", &R::deployment_domain),
      field::required("deployment_type", &R::deployment_type),
      field::nullable("deployment_region", &R::deployment_region),
      field::required("deployment_trust_mode", &R::deployment_trust_mode),
  };
};

template <>
struct RecordTraits<trace::CorrelationMetadata> {
  using R = trace::CorrelationMetadata;
  static constexpr std::string_view name = "CorrelationMetadata";
  // With each field optional, an empty object is a valid record, and it is written back as an
  // empty object.
  static constexpr auto fields = std::tuple{
      field::optional("deployment_region", &R::deployment_region),
      field::optional("deployment_type", &R::deployment_type),
      field::optional("agent_role", &R::agent_role),
      field::optional("agent_template", &R::agent_template),
      field::optional("user_location", &R::user_location),
      field::optional("user_timezone", &R::user_timezone),
      field::optional("user_latitude", &R::user_latitude),
      field::optional("user_longitude", &R::user_longitude),
  };
};

template <>
struct RecordTraits<trace::TraceComponent> {
  using R = trace::TraceComponent;
  static constexpr std::string_view name = "TraceComponent";
  // component_type and event_type must be present, but their values are open: a name not in the
  // tables reads as the catch-all member instead of failing.
  static constexpr auto fields = std::tuple{
      field::required("component_type", &R::component_type),
      field::required("event_type", &R::event_type),
      field::required("timestamp", &R::timestamp),
      field::required("data", &R::data),
      field::optional("agent_id_hash", &R::agent_id_hash),
  };
};

template <>
struct RecordTraits<trace::CompleteTrace> {
  using R = trace::CompleteTrace;
  static constexpr std::string_view name = "CompleteTrace";
  // Two absent keys are filled in on reading, and the writer treats them differently: the schema
  // version is then written out, while the default cohort scope is left out again. A trace that
  // came without trace_schema_version therefore gains that key when written.
  static constexpr auto fields = std::tuple{
      field::required("trace_id", &R::trace_id),
      field::required("thought_id", &R::thought_id),
      field::optional("task_id", &R::task_id),
      field::required("agent_id_hash", &R::agent_id_hash),
      field::required("started_at", &R::started_at),
      field::required("completed_at", &R::completed_at),
      field::required("trace_level", &R::trace_level),
      field::defaulted("trace_schema_version", &R::trace_schema_version,
                       [] { return std::string(trace::kLegacySchemaVersion); }),
      field::required("components", &R::components),
      field::optional("deployment_profile", &R::deployment_profile),
      field::defaulted("cohort_scope", &R::cohort_scope, [] { return std::string(trace::kDefaultCohortScope); }),
      field::optional("cohort_target_id", &R::cohort_target_id),
      field::required("signature", &R::signature),
      field::required("signature_key_id", &R::signature_key_id),
      field::optional("signature_ml_dsa_65", &R::signature_ml_dsa_65),
      field::optional("pubkey_ml_dsa_65", &R::pubkey_ml_dsa_65),
      field::optional("pqc_key_id", &R::pqc_key_id),
  };
};

// The fields of the event variant, read once its tag has been found.
template <>
struct RecordTraits<trace::BatchEvent> {
  using R = trace::BatchEvent;
  static constexpr std::string_view name = "variant BatchEvent::CompleteTrace";
  // The tag is not listed, so the array form must have it cut off before the record reader sees
  // it; otherwise each value would land one field too early.
  static constexpr auto fields = std::tuple{
      field::required("trace", &R::trace),
      field::required("trace_level", &R::trace_level),
  };
};

namespace {

constexpr std::string_view kEventTag = "event_type";
constexpr std::string_view kCompleteTraceTag = "complete_trace";

// Shared by the object and the array form. The tag has to be a plain string; the {"name": null}
// form that other enumerations take is refused.
Result<void, JsonError> check_event_tag(const Value& tag) {
  if (!tag.is_string()) return unexpected(detail::invalid_type(tag, "variant identifier"));
  if (tag.as_string() != kCompleteTraceTag) {
    return unexpected(JsonError::custom("unknown variant `" + tag.as_string() + "`, expected `complete_trace`"));
  }
  return {};
}

Result<void, JsonError> batch_event_from_value(const Value& v, trace::BatchEvent& out) {
  if (v.is_object()) {
    const Value* tag = nullptr;
    // Walks through all members even after the tag is found, because the tag may stand anywhere
    // and a second one must be refused.
    for (const Member& m : v.as_object()) {
      if (m.key != kEventTag) continue;
      if (tag != nullptr) return unexpected(detail::duplicate_field(kEventTag));
      tag = &m.value;
    }
    if (tag == nullptr) return unexpected(detail::missing_field(kEventTag));
    // Checked before the fields, so an event of another variant is reported as such and not as one
    // lacking `trace`.
    if (auto e = check_event_tag(*tag); !e) return e;
    // The tag is no field of the variant, so the record reader skips it.
    return record_from_value_into(v, out);
  }
  if (v.is_array()) {
    const Array& a = v.as_array();
    if (a.empty()) return unexpected(detail::missing_field(kEventTag));
    if (auto e = check_event_tag(a[0]); !e) return e;
    // Drops the tag and passes on a copy of the rest: ["complete_trace", T, L] becomes [T, L],
    // which fits the two fields in order.
    return record_from_value_into(Value::array(Array(a.begin() + 1, a.end())), out);
  }
  return unexpected(detail::invalid_type(v, "internally tagged enum BatchEvent"));
}

// The usual event, an object whose first key is its tag, read straight from
// the text instead of through a tree and a copy of it. Any other form and
// any failure give false, having consumed an unknown amount: the caller
// then reads the event again as a tree, whose
// errors keep their text and position. So this reading must refuse all that
// the tree reading refuses: skipped values are checked as read ones, and
// every nesting level is counted as the tree counts it.
bool read_tag_first_event(Reader& r, trace::BatchEvent& out) {
  if (r.parse_whitespace() != '{' || !r.enter()) return false;
  r.eat();
  // The lambda lets every early return pass through the leave() below, so the level counted by
  // enter() is given back on failure too.
  const bool read = [&] {
    std::string scratch;
    std::string_view key;
    bool first = true;
    auto more = r.next_key(first, scratch, key);
    // Only a tag in first place is taken here. An object that starts with `trace` is still valid,
    // but it goes to the tree reading.
    if (!more || !*more || key != kEventTag || !r.parse_object_colon() || r.parse_whitespace() != '"') return false;
    r.eat();
    auto tag = r.parse_str(scratch);
    // The tag is compared before the next key is read, since that call is handed the same scratch
    // buffer.
    if (!tag || *tag != kCompleteTraceTag) return false;
    bool have_trace = false;
    bool have_level = false;
    for (;;) {
      more = r.next_key(first, scratch, key);
      if (!more) return false;
      // An object that ends without `trace` or `trace_level` gives false, and the tree reading
      // then names the missing field.
      if (!*more) return have_trace && have_level;
      // Points at the flag of a known field and is null for any other key, so one pointer serves
      // for spotting a repeat, choosing the reader and marking the field as read.
      bool* seen = key == "trace" ? &have_trace : key == "trace_level" ? &have_level : nullptr;
      // A second tag or a repeated field stops the direct reading, leaving the duplicate error to
      // the tree reading. Repeats of unknown keys pass.
      if (key == kEventTag || (seen != nullptr && *seen) || !r.parse_object_colon()) return false;
      if (seen == &have_trace) {
        if (!FieldReader<trace::CompleteTrace>::read(r, out.trace)) return false;
      } else if (seen == &have_level) {
        if (!FieldReader<trace::TraceLevel>::read(r, out.trace_level)) return false;
      } else if (!r.ignore_value()) {
        return false;
      }
      if (seen != nullptr) *seen = true;
    }
  }();
  r.leave();
  return read && r.end_map();
}

}  // namespace

template <>
struct FieldReader<trace::BatchEvent> {
  static Result<void, JsonError> from_value(const Value& v, trace::BatchEvent& out) {
    return batch_event_from_value(v, out);
  }
  static Result<void, JsonError> read(Reader& r, trace::BatchEvent& out) {
    const Reader::Mark start = r.mark();
    // The setting belongs to the reader and may already be on for the whole batch, so the earlier
    // value is remembered and put back, not simply switched off.
    const bool checked = r.checked_skips();
    // The tree reading parses every value in full, even those no field takes. Without checked
    // skips, a malformed value under an unknown key could pass here and be refused there.
    r.set_checked_skips(true);
    const bool streamed = read_tag_first_event(r, out);
    r.set_checked_skips(checked);
    if (streamed) return {};
    r.rewind(start);
    // The failed attempt may have filled part of the event. Without the reset, an optional field
    // from it could survive into the second reading.
    out = trace::BatchEvent{};
    return read_held(r, out, &from_value);
  }
};

template <>
struct RecordTraits<trace::BatchEnvelope> {
  using R = trace::BatchEnvelope;
  static constexpr std::string_view name = "BatchEnvelope";
  // The envelope, each event and the trace inside it carry a trace_level of their own, and each is
  // read by itself without comparing them. An absent trace_schema_version gets the same legacy
  // default as in a trace; the envelope's version is not passed down.
  static constexpr auto fields = std::tuple{
      field::required("events", &R::events),
      field::required("batch_timestamp", &R::batch_timestamp),
      field::required("consent_timestamp", &R::consent_timestamp),
      field::required("trace_level", &R::trace_level),
      field::defaulted("trace_schema_version", &R::trace_schema_version,
                       [] { return std::string(trace::kLegacySchemaVersion); }),
      field::optional("correlation_metadata", &R::correlation_metadata),
  };
};

}  // namespace orvim::json

// ---------------------------------------------------------------------------
// Reading entry points and the JSON value forms.

namespace orvim::persist::trace {

// A batch or trace that a plain JSON parse refuses is refused, even where
// the fault sits in a value that no field takes.
Result<BatchEnvelope, json::JsonError> read_batch_envelope(std::string_view text) {
  return json::read_record_checked<BatchEnvelope>(text);
}

Result<BatchEnvelope, json::JsonError> batch_envelope_from_value(const json::Value& value) {
  // Starts from a tree that has already been parsed, so there is no skipped text left to check,
  // unlike in read_batch_envelope.
  return json::read_record_from_value<BatchEnvelope>(value);
}

Result<CompleteTrace, json::JsonError> read_complete_trace(std::string_view text) {
  return json::read_record_checked<CompleteTrace>(text);
}

namespace {

// An object of `members` in byte order of their keys (the keys are distinct).
json::Value sorted_object(json::Object members) {
  // Orders this one level only; nested objects must arrive already in order. std::sort does not
  // keep equal elements in sequence, so a repeated key would make the output uncertain.
  std::sort(members.begin(), members.end(),
            [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return json::Value::object(std::move(members));
}

void put_text(json::Object& o, std::string_view key, const std::string& v) {
  o.push_back({std::string(key), json::Value::string(v)});
}

void put_opt_text(json::Object& o, std::string_view key, const std::optional<std::string>& v) {
  // An empty optional leaves the key out altogether instead of writing null.
  if (v) put_text(o, key, *v);
}

}  // namespace

json::Value to_json_value(TraceLevel level) { return json::Value::string(std::string(as_str(level))); }

Result<TraceLevel, std::string> trace_level_from_json_text(std::string_view text) {
  // Expects JSON, not the bare name: "generic" must come with its quotes. The error is reduced to
  // its text, without the position as a separate value.
  auto level = json::read_record<TraceLevel>(text);
  if (!level) return unexpected(level.error().text());
  return *level;
}

json::Value to_json_value(const TraceComponent& c) {
  json::Object o;
  o.push_back({"component_type", json::Value::string(std::string(as_str(c.component_type)))});
  o.push_back({"event_type", json::Value::string(std::string(as_str(c.event_type)))});
  // Writes the text as received and not the parsed instant, so reading and writing leave the
  // timestamp unchanged.
  put_text(o, "timestamp", c.timestamp.text);
  // Copied with the key order it holds. Data that was not filled by the readers above has to be
  // sorted by whoever builds it, or the written form loses its fixed order.
  o.push_back({"data", c.data.value});
  put_opt_text(o, "agent_id_hash", c.agent_id_hash);
  return sorted_object(std::move(o));
}

json::Value to_json_value(const DeploymentProfile& p) {
  json::Object o;
  put_text(o, "agent_role", p.agent_role);
  put_text(o, "agent_template", p.agent_template);
  put_text(o, "deployment_domain", p.deployment_domain);
  put_text(o, "deployment_type", p.deployment_type);
  // Written as null when empty, unlike the optional fields of the other records, whose keys
  // disappear.
  o.push_back({"deployment_region", p.deployment_region ? json::Value::string(*p.deployment_region) : json::Value()});
  put_text(o, "deployment_trust_mode", p.deployment_trust_mode);
  return sorted_object(std::move(o));
}

json::Value to_json_value(const CorrelationMetadata& m) {
  json::Object o;
  put_opt_text(o, "deployment_region", m.deployment_region);
  put_opt_text(o, "deployment_type", m.deployment_type);
  put_opt_text(o, "agent_role", m.agent_role);
  put_opt_text(o, "agent_template", m.agent_template);
  put_opt_text(o, "user_location", m.user_location);
  put_opt_text(o, "user_timezone", m.user_timezone);
  put_opt_text(o, "user_latitude", m.user_latitude);
  put_opt_text(o, "user_longitude", m.user_longitude);
  return sorted_object(std::move(o));
}

json::Value to_json_value(const CompleteTrace& t) {
  json::Object o;
  put_text(o, "trace_id", t.trace_id);
  put_text(o, "thought_id", t.thought_id);
  put_opt_text(o, "task_id", t.task_id);
  put_text(o, "agent_id_hash", t.agent_id_hash);
  put_text(o, "started_at", t.started_at.text);
  put_text(o, "completed_at", t.completed_at.text);
  o.push_back({"trace_level", to_json_value(t.trace_level)});
  put_text(o, "trace_schema_version", t.trace_schema_version);
  json::Array components;
  components.reserve(t.components.size());
  // The components keep their order; only object keys are sorted, never array elements.
  for (const auto& c : t.components) components.push_back(to_json_value(c));
  o.push_back({"components", json::Value::array(std::move(components))});
  if (t.deployment_profile) o.push_back({"deployment_profile", to_json_value(*t.deployment_profile)});
  // "federation" is what a reader gives an absent key, so it is left out.
  if (t.cohort_scope != kDefaultCohortScope) put_text(o, "cohort_scope", t.cohort_scope);
  put_opt_text(o, "cohort_target_id", t.cohort_target_id);
  put_text(o, "signature", t.signature);
  put_text(o, "signature_key_id", t.signature_key_id);
  put_opt_text(o, "signature_ml_dsa_65", t.signature_ml_dsa_65);
  put_opt_text(o, "pubkey_ml_dsa_65", t.pubkey_ml_dsa_65);
  put_opt_text(o, "pqc_key_id", t.pqc_key_id);
  return sorted_object(std::move(o));
}

json::Value to_json_value(const BatchEvent& e) {
  json::Object o;
  o.push_back({"event_type", json::Value::string(std::string(json::kCompleteTraceTag))});
  o.push_back({"trace", to_json_value(e.trace)});
  o.push_back({"trace_level", to_json_value(e.trace_level)});
  // In byte order the keys come out as event_type, trace, trace_level. The tag is thus first,
  // which is the form read_tag_first_event can take without building a tree.
  return sorted_object(std::move(o));
}

json::Value to_json_value(const BatchEnvelope& b) {
  json::Object o;
  json::Array events;
  events.reserve(b.events.size());
  for (const auto& e : b.events) events.push_back(to_json_value(e));
  o.push_back({"events", json::Value::array(std::move(events))});
  // Unlike the timestamps inside a trace, the batch times hold no source text and are formatted
  // anew in UTC: a batch sent with 2025-01-02T03:00:00+02:00 is written as 2025-01-02T01:00:00Z.
  put_text(o, "batch_timestamp", format_rfc3339(b.batch_timestamp, FracDigits::Auto, UtcSuffix::Z));
  put_text(o, "consent_timestamp", format_rfc3339(b.consent_timestamp, FracDigits::Auto, UtcSuffix::Z));
  o.push_back({"trace_level", to_json_value(b.trace_level)});
  put_text(o, "trace_schema_version", b.trace_schema_version);
  // Left out when the batch had none. Metadata that was present but had no field set is still
  // written, as an empty object, so the two cases stay distinct.
  if (b.correlation_metadata) o.push_back({"correlation_metadata", to_json_value(*b.correlation_metadata)});
  return sorted_object(std::move(o));
}

}  // namespace orvim::persist::trace
