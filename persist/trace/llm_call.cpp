/*
 * Turns the components of one parsed trace into event rows, and each LLM_CALL component also into
 * a call row, without touching a store. The trace is walked once in component order: each
 * component's attempt index is checked, its event row is filled and appended, and only then is its
 * data read as a call summary. The readers below report failures as plain text naming the key,
 * which the extraction wraps as a malformed JSON schema error. The first failure returns an error
 * in place of the rows, so a caller gets rows for the whole trace or none.
 */
#include "persist/trace/llm_call.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

namespace orvim::persist::trace {
namespace {

// Indexed by the numeric value of LlmCallStatus, so the order must match the enumerators: entry 2,
// "rate_limited", is RateLimited. Both name conversions rely on this, and reordering one side
// alone would silently swap statuses.
constexpr std::array<std::string_view, 6> kStatusNames = {"ok",          "timeout",          "rate_limited",
                                                          "model_not_available", "instructor_retry", "other_error"};

std::string_view json_kind_name(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null: return "null";
    case json::Kind::boolean: return "bool";
    case json::Kind::number: return "number";
    case json::Kind::string: return "string";
    case json::Kind::array: return "array";
    case json::Kind::object: return "object";
  }
  return "null";
}

// The summary reader's small toolkit: every failure names its key.
struct Fields {
  // Held by reference, so the reader must not outlive the JSON value it was built on.
  const json::Value& data;

  // Folds an absent key and an explicit null into one null pointer. Required keys therefore need a
  // separate find() to tell the two apart.
  const json::Value* present(std::string_view key) const {
    const json::Value* v = data.find(key);
    return (v == nullptr || v->is_null()) ? nullptr : v;
  }
  static std::string type_error(std::string_view key, const json::Value& v, std::string_view expected) {
    return "invalid type for `" + std::string(key) + "`: " + std::string(json_kind_name(v)) + ", expected " +
           std::string(expected);
  }
  Result<std::optional<std::string>, std::string> opt_text(std::string_view key) const {
    const json::Value* v = present(key);
    if (v == nullptr) return std::optional<std::string>{};
    if (!v->is_string()) return unexpected(type_error(key, *v, "a string"));
    return std::optional<std::string>{v->as_string()};
  }
  Result<std::optional<double>, std::string> opt_number(std::string_view key) const {
    const json::Value* v = present(key);
    if (v == nullptr) return std::optional<double>{};
    const auto d = v->is_number() ? v->to_double() : std::nullopt;
    if (!d) return unexpected(type_error(key, *v, "a number"));
    return std::optional<double>{*d};
  }
  // Works in two steps so the errors differ: text that is no plain 64-bit integer is a type error,
  // while an integer that does not fit T is a range error. For a 32-bit signed T, 1.5 gives the
  // first and 3000000000 the second; for an unsigned T, -1 gives the second.
  template <class T>
  Result<std::optional<T>, std::string> opt_int(std::string_view key) const {
    const json::Value* v = present(key);
    if (v == nullptr) return std::optional<T>{};
    const auto n = plain_i64(*v);
    if (!n) return unexpected(type_error(key, *v, "an integer"));
    if (!std::in_range<T>(*n)) {
      return unexpected("invalid value for `" + std::string(key) + "`: integer " + std::to_string(*n) +
                        " out of range");
    }
    return std::optional<T>{static_cast<T>(*n)};
  }
};

// Returns from the enclosing function on error, otherwise assigns the whole optional, including an
// empty one. That overwrite is what lets one local be reused for several keys after its text has
// been moved out.
#define ORVIM_LLM_TRY(field, expr)                                     \
  do {                                                                 \
    auto llm_try_ = (expr);                                            \
    if (!llm_try_) return unexpected(std::move(llm_try_.error()));     \
    field = std::move(*llm_try_);                                      \
  } while (0)

// The name an enumeration value carries: a string, or the one key of an
// object whose value is null.
std::optional<std::string_view> enum_name(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  // {"ok": null} yields "ok", while {"ok": 1}, an empty object or one with two keys yields none.
  if (v.is_object() && v.as_object().size() == 1 && v.as_object().front().value.is_null()) {
    return v.as_object().front().key;
  }
  return std::nullopt;
}

// Keeps the low 32 bits instead of refusing large values, unlike opt_int: 4294967297 becomes 1 and
// 2147483648 becomes -2147483648. The casts go through unsigned types so the wrap is well defined.
// Absent or non-integer input gives none, not an error.
std::optional<std::int32_t> low32(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  const auto n = plain_i64(*v);
  if (!n) return std::nullopt;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*n)));
}

// Never fails: an absent key, a non-number and a value that is not finite as a double all read as
// none.
std::optional<double> finite(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const auto d = v->to_double();
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// A component holding the key with a non-string value is passed over and the search goes on, so a
// null in the first component does not hide a string in the second. An empty string does count as
// found.
std::optional<std::string> per_trace_text(const CompleteTrace& t, std::string_view key) {
  for (const auto& c : t.components) {
    const json::Value* v = c.data.value.find(key);
    if (v != nullptr && v->is_string()) return v->as_string();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> plain_i64(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  const std::string_view t = v.number_text();
  std::int64_t out = 0;
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // from_chars stops at the first character it cannot use, so the end check is what refuses "1.0"
  // and "1e3", where it would otherwise report 1. Overflow past 64 bits shows up in ec.
  if (ec != std::errc{} || p != t.data() + t.size()) return std::nullopt;
  return out;
}

// The index is not checked, so status must be one of the declared enumerators.
std::string_view as_str(LlmCallStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

// Exact, case-sensitive match: "OK" gives none.
std::optional<LlmCallStatus> llm_call_status_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == name) return static_cast<LlmCallStatus>(i);
  }
  return std::nullopt;
}

Result<LlmCallSummary, std::string> read_llm_call_summary(const json::Value& data) {
  if (!data.is_object()) return unexpected(Fields::type_error("data", data, "struct LlmCallSummary"));
  const Fields f{data};
  // Presence is checked for all required keys before any type, so a summary with a numeric
  // handler_name and no attempt_index reports the missing attempt_index. A null passes this loop
  // and is refused further down with its own message.
  for (std::string_view key : {"handler_name", "service_name", "duration_ms", "status", "attempt_index"}) {
    if (data.find(key) == nullptr) return unexpected("missing field `" + std::string(key) + "`");
  }
  LlmCallSummary s;
  std::optional<std::string> text;
  ORVIM_LLM_TRY(text, f.opt_text("handler_name"));
  if (!text) return unexpected(std::string("invalid type for `handler_name`: null, expected a string"));
  s.handler_name = std::move(*text);
  ORVIM_LLM_TRY(text, f.opt_text("service_name"));
  if (!text) return unexpected(std::string("invalid type for `service_name`: null, expected a string"));
  s.service_name = std::move(*text);
  ORVIM_LLM_TRY(text, f.opt_text("timestamp"));
  if (text) {
    // A UTC instant, read as leniently as the batch's own times.
    auto t = parse_rfc3339_lenient(*text);
    if (!t) return unexpected("invalid value for `timestamp`: " + *text);
    s.timestamp = *t;
  }
  std::optional<double> d;
  ORVIM_LLM_TRY(d, f.opt_number("duration_ms"));
  if (!d) return unexpected(std::string("invalid type for `duration_ms`: null, expected a number"));
  s.duration_ms = *d;
  {
    // The dereference relies on the loop above having found the key; a null value is still
    // possible and fails in enum_name.
    const json::Value& st = *data.find("status");
    const std::optional<std::string_view> name = enum_name(st);
    if (!name) return unexpected(Fields::type_error("status", st, "string or map"));
    const auto status = llm_call_status_from_name(*name);
    // An unknown status is refused, whereas an unknown parent_event_type below is kept as UNKNOWN.
    if (!status) {
      return unexpected("unknown variant `" + std::string(*name) +
                        "` for `status`, expected one of `ok`, `timeout`, `rate_limited`, `model_not_available`, "
                        "`instructor_retry`, `other_error`");
    }
    s.status = *status;
  }
  ORVIM_LLM_TRY(s.model, f.opt_text("model"));
  ORVIM_LLM_TRY(s.base_url, f.opt_text("base_url"));
  ORVIM_LLM_TRY(s.response_model, f.opt_text("response_model"));
  ORVIM_LLM_TRY(s.prompt_tokens, f.opt_int<std::int32_t>("prompt_tokens"));
  ORVIM_LLM_TRY(s.completion_tokens, f.opt_int<std::int32_t>("completion_tokens"));
  ORVIM_LLM_TRY(s.prompt_bytes, f.opt_int<std::int32_t>("prompt_bytes"));
  ORVIM_LLM_TRY(s.completion_bytes, f.opt_int<std::int32_t>("completion_bytes"));
  ORVIM_LLM_TRY(s.cost_usd, f.opt_number("cost_usd"));
  ORVIM_LLM_TRY(s.error_class, f.opt_text("error_class"));
  ORVIM_LLM_TRY(s.attempt_count, f.opt_int<std::int32_t>("attempt_count"));
  ORVIM_LLM_TRY(s.retry_count, f.opt_int<std::int32_t>("retry_count"));
  std::optional<std::uint32_t> index;
  ORVIM_LLM_TRY(index, f.opt_int<std::uint32_t>("attempt_index"));
  if (!index) return unexpected(std::string("invalid type for `attempt_index`: null, expected an integer"));
  s.attempt_index = *index;
  if (const json::Value* p = f.present("parent_event_type")) {
    // Read as the trace's own event types are: a name, or a one-key object
    // holding null; names outside the known ones are UNKNOWN.
    std::optional<std::string_view> name = enum_name(*p);
    if (!name) return unexpected(Fields::type_error("parent_event_type", *p, "string or map"));
    s.parent_event_type = reasoning_event_type_from_wire(*name);
  }
  ORVIM_LLM_TRY(s.parent_attempt_index, f.opt_int<std::uint32_t>("parent_attempt_index"));
  ORVIM_LLM_TRY(s.prompt_hash, f.opt_text("prompt_hash"));
  ORVIM_LLM_TRY(s.prompt, f.opt_text("prompt"));
  ORVIM_LLM_TRY(s.response_text, f.opt_text("response_text"));
  return s;
}

#undef ORVIM_LLM_TRY

// Reads the per-trace values once up front and copies them into every event row, then handles each
// component in turn.
Result<TraceRows, TraceSchemaError> extract_llm_call_summaries(const CompleteTrace& trace) {
  const bool v279 = trace.trace_schema_version == "2.7.9";
  const std::optional<std::string> agent_name = per_trace_text(trace, "agent_name");
  const std::optional<std::string> cognitive_state = per_trace_text(trace, "cognitive_state");
  const DeploymentProfile* profile = trace.deployment_profile ? &*trace.deployment_profile : nullptr;
  TraceRows out;
  out.events.reserve(trace.components.size());
  for (const auto& c : trace.components) {
    const json::Value& data = c.data.value;
    std::uint32_t attempt_index = 0;
    // Only a truly absent key defaults to 0; an explicit null reaches plain_i64 and is a type
    // mismatch. For an LLM_CALL component the default does not help, since the summary reader
    // requires the same key under every version.
    if (const json::Value* a = data.find("attempt_index"); a == nullptr) {
      if (v279) return unexpected(TraceSchemaError::missing_field("attempt_index"));
    } else {
      const auto n = plain_i64(*a);
      if (!n) {
        return unexpected(TraceSchemaError::field_type_mismatch("attempt_index", "integer", std::string(json_kind_name(*a))));
      }
      // Both bounds are checked before the narrowing cast. 1024 is accepted and 1025 refused.
      if (*n < 0) return unexpected(TraceSchemaError::negative_attempt_index(*n));
      if (*n > kMaxAttemptIndex) return unexpected(TraceSchemaError::attempt_index_out_of_range(*n, kMaxAttemptIndex));
      attempt_index = static_cast<std::uint32_t>(*n);
    }
    TraceEventRow r;
    if (c.event_type == ReasoningEventType::ActionResult) {
      r.cost_llm_calls = low32(data.find("llm_calls"));
      r.cost_tokens = low32(data.find("tokens_total"));
      r.cost_usd = finite(data.find("cost_usd"));
      // Cents are only a fallback for a cost_usd that is absent or unusable: 250 cents gives 2.5,
      // but a cost_usd of 0 is kept and cost_cents ignored.
      if (!r.cost_usd) {
        if (const auto cents = finite(data.find("cost_cents"))) r.cost_usd = *cents / 100.0;
      }
    }
    if (const json::Value* sp = data.find("step_point"); sp != nullptr && sp->is_string()) r.step_point = sp->as_string();
    r.trace_id = trace.trace_id;
    r.thought_id = trace.thought_id;
    r.task_id = trace.task_id;
    r.event_type = c.event_type;
    r.attempt_index = attempt_index;
    r.ts = c.timestamp.instant;
    r.agent_name = agent_name;
    r.agent_id_hash = trace.agent_id_hash;
    r.cognitive_state = cognitive_state;
    r.trace_level = trace.trace_level;
    r.payload = data;
    r.signature = trace.signature;
    r.signing_key_id = trace.signature_key_id;
    // No check is made here, so the trace's signature must have been verified before this call.
    r.signature_verified = true;
    r.schema_version = trace.trace_schema_version;
    if (profile != nullptr) {
      r.agent_role = profile->agent_role;
      r.agent_template = profile->agent_template;
      r.deployment_domain = profile->deployment_domain;
      r.deployment_type = profile->deployment_type;
      r.deployment_region = profile->deployment_region;
      r.deployment_trust_mode = profile->deployment_trust_mode;
    }
    r.cohort_scope = trace.cohort_scope;
    r.cohort_target_id = trace.cohort_target_id;
    r.signature_ml_dsa_65 = trace.signature_ml_dsa_65;
    r.pubkey_ml_dsa_65 = trace.pubkey_ml_dsa_65;
    r.pqc_key_id = trace.pqc_key_id;
    // The event row is appended before the summary is read because event_index below is taken from
    // the size of this list.
    out.events.push_back(std::move(r));

    if (c.event_type != ReasoningEventType::LlmCall) continue;
    auto s = read_llm_call_summary(data);
    if (!s) return unexpected(TraceSchemaError::malformed_json(std::move(s.error())));
    // Null counts as missing here, because the reader gives none for both. An unknown name passes,
    // since it was read as UNKNOWN.
    if (v279 && !s->parent_event_type) return unexpected(TraceSchemaError::missing_field("data.parent_event_type"));
    if (v279 && !s->parent_attempt_index) {
      return unexpected(TraceSchemaError::missing_field("data.parent_attempt_index"));
    }
    // parent_event_id stays unset because event ids are not known yet; event_index is the link the
    // store uses to find the parent.
    TraceLlmCallRow l;
    l.trace_id = trace.trace_id;
    l.thought_id = trace.thought_id;
    l.task_id = trace.task_id;
    l.parent_event_type = s->parent_event_type.value_or(ReasoningEventType::LlmCall);
    // Without a stated parent, the call points at its own component: type LLM_CALL with that
    // component's attempt index.
    l.parent_attempt_index = s->parent_attempt_index.value_or(attempt_index);
    l.attempt_index = s->attempt_index;
    // The summary's own timestamp wins; the component's time stands in when it is absent or null.
    l.ts = s->timestamp.value_or(c.timestamp.instant);
    l.duration_ms = s->duration_ms;
    l.handler_name = std::move(s->handler_name);
    l.service_name = std::move(s->service_name);
    l.model = std::move(s->model);
    l.base_url = std::move(s->base_url);
    l.response_model = std::move(s->response_model);
    l.prompt_tokens = s->prompt_tokens;
    l.completion_tokens = s->completion_tokens;
    l.prompt_bytes = s->prompt_bytes;
    l.completion_bytes = s->completion_bytes;
    l.cost_usd = s->cost_usd;
    l.status = s->status;
    l.error_class = std::move(s->error_class);
    l.attempt_count = s->attempt_count;
    l.retry_count = s->retry_count;
    l.prompt_hash = std::move(s->prompt_hash);
    l.prompt = std::move(s->prompt);
    l.response_text = std::move(s->response_text);
    // The component's row was pushed last, so it sits at size minus one: if the LLM_CALL is the
    // second component, this is 1. Appending another event before this line would link the call to
    // the wrong row.
    l.event_index = out.events.size() - 1;
    out.llm_calls.push_back(std::move(l));
  }
  return out;
}

}  // namespace orvim::persist::trace
