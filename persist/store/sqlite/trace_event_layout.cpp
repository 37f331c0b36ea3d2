// Positional decoding of trace-event rows; see trace_event_layout.hpp.
#include "persist/store/sqlite/trace_event_layout.hpp"

#include "persist/store/sqlite/trace_columns.hpp"

namespace orvim::persist::store::sqlite {

namespace {

// The fields in the order the decoder reads them (its error order).
enum Field : std::uint8_t {
  // Each value is an index into both kNames and TraceEventLayout::at, so the order here, in kNames
  // and in the decoder's calls belongs together. Numbering starts at 0, which makes kFieldCount,
  // kept last, the number of fields: 37.
  kEventId, kEventType, kTraceLevel, kAttemptIndex, kPayload, kTs, kScrubTimestamp, kSignatureVerified,
  kPiiScrubbed, kVerificationSource, kTraceId, kThoughtId, kTaskId, kStepPoint, kAgentName, kAgentIdHash,
  kCognitiveState, kCostLlmCalls, kCostTokens, kCostUsd, kSignature, kSigningKeyId, kSchemaVersion,
  kOriginalContentHash, kScrubSignature, kScrubKeyId, kAgentRole, kAgentTemplate, kDeploymentDomain,
  kDeploymentType, kDeploymentRegion, kDeploymentTrustMode, kCohortScope, kCohortTargetId, kSignatureMlDsa65,
  kPubkeyMlDsa65, kPqcKeyId, kFieldCount
};
// Ties the enum to the size of `at`. Without it, a field added here alone would index past the end
// of that array.
static_assert(kFieldCount == TraceEventLayout::kFields);

// Listed in the order of Field. The array type refuses a surplus name, but a forgotten one only
// leaves an empty entry at the end and two swapped ones still compile, so a change here needs a
// check against the enum.
constexpr std::array<std::string_view, kFieldCount> kNames = {
    "event_id", "event_type", "trace_level", "attempt_index", "payload", "ts", "scrub_timestamp",
    "signature_verified", "pii_scrubbed", "verification_source", "trace_id", "thought_id", "task_id", "step_point",
    "agent_name", "agent_id_hash", "cognitive_state", "cost_llm_calls", "cost_tokens", "cost_usd", "signature",
    "signing_key_id", "schema_version", "original_content_hash", "scrub_signature", "scrub_key_id", "agent_role",
    "agent_template", "deployment_domain", "deployment_type", "deployment_region", "deployment_trust_mode",
    "cohort_scope", "cohort_target_id", "signature_ml_dsa_65", "pubkey_ml_dsa_65", "pqc_key_id"};

// The trace column forms, addressed by field instead of by name.
class FieldReader : public TraceColumnReader {
 public:
  // The layout is kept by reference and must outlive the reader; decode_trace_event_into builds
  // one on the stack for a single row.
  FieldReader(const Statement& s, const TraceEventLayout& l) : TraceColumnReader(s), layout_(l) {}

  // Turns a field into its column position and stops -1 from reaching the statement. The error
  // arises when the field is read, not when the layout is built, so failures of earlier fields
  // still come first.
  Result<int, std::string> at(Field f) const {
    const int i = layout_.at[f];
    // A statement that lacks thought_id, for example, gives "Invalid column name: thought_id".
    if (i < 0) return unexpected("Invalid column name: " + std::string(kNames[f]));
    return i;
  }
  // Text columns are written straight into the row's field, with the
  // column's type taken once: a page reads some 25 of them per row.
  Result<void, std::string> text(Field f, std::string& out) const {
    auto i = at(f);
    if (!i) return unexpected(std::move(i.error()));
    return text_into(*i, f, out);
  }
  Result<void, std::string> opt_text(Field f, std::optional<std::string>& out) const {
    auto i = at(f);
    if (!i) return unexpected(std::move(i.error()));
    if (stmt().column_type(*i) == ColumnType::null) {
      // Clears whatever the row's field held, so NULL cannot leave an older value behind.
      out.reset();
      return {};
    }
    // emplace() makes an empty string inside the optional and text_into fills it in place. When
    // that fails the optional stays set to the empty string, so a row that failed must not be
    // used.
    return text_into(*i, f, out.emplace());
  }
  Result<std::int64_t, std::string> integer(Field f) const {
    auto i = at(f);
    if (!i) return unexpected(std::move(i.error()));
    // The type is checked first because SQLite would otherwise convert: a stored text '12' would
    // read as 12 instead of failing.
    if (stmt().column_type(*i) != ColumnType::integer) return unexpected(type_error(*i, kNames[f]));
    return stmt().column_int64(*i);
  }
  Result<bool, std::string> boolean(Field f) const {
    auto v = integer(f);
    if (!v) return unexpected(std::move(v.error()));
    // Any non-zero integer is true, so 2 and -1 count as true as well as 1.
    return *v != 0;
  }
  Result<std::optional<std::int32_t>, std::string> opt_i32(Field f) const {
    auto i = at(f);
    if (!i) return unexpected(std::move(i.error()));
    const auto t = stmt().column_type(*i);
    if (t == ColumnType::null) return std::optional<std::int32_t>();
    if (t != ColumnType::integer) return unexpected(type_error(*i, kNames[f]));
    const std::int64_t v = stmt().column_int64(*i);
    auto narrow = checked_narrow<std::int32_t>(v);
    // An oversized count fails the row instead of being cut down. With kTraceEventColumns, a
    // cost_llm_calls of 2147483648 gives "Integer 2147483648 out of range at index 13".
    if (!narrow) return unexpected("Integer " + std::to_string(v) + " out of range at index " + std::to_string(*i));
    return std::optional<std::int32_t>(*narrow);
  }
  Result<std::optional<double>, std::string> opt_real(Field f) const {
    auto i = at(f);
    if (!i) return unexpected(std::move(i.error()));
    switch (stmt().column_type(*i)) {
      case ColumnType::null: return std::optional<double>();
      case ColumnType::real: return std::optional<double>(stmt().column_double(*i));
      // A cost stored as the integer 3 reads as 3.0; whole numbers above 2^53 may be rounded.
      case ColumnType::integer: return std::optional<double>(static_cast<double>(stmt().column_int64(*i)));
      default: return unexpected(type_error(*i, kNames[f]));
    }
  }
  // `parse` takes the stored text and returns something like an optional; the result type is taken
  // from its value_type, so one reader serves every enum.
  template <class Parse>
  auto enumerated(Field f, Parse parse) const
      -> Result<typename std::invoke_result_t<Parse, std::string_view>::value_type, std::string> {
    auto i = at(f);
    if (!i) return unexpected(std::move(i.error()));
    auto t = text_at(*i, kNames[f]);
    if (!t) return unexpected(std::move(t.error()));
    auto v = parse(*t);
    // An event_type of "FOO" fails with the cause "unknown event_type: FOO"; the stored text is
    // copied into the message.
    if (!v) return unexpected(conversion("Text", *i, "unknown " + std::string(kNames[f]) + ": " + std::string(*t)));
    return *v;
  }
  // Kept apart from opt_i32 because the column is required, unsigned, and reports its range as a
  // conversion error: -1 gives the cause "attempt_index out of range: -1".
  Result<std::uint32_t, std::string> attempt_index() const {
    auto i = at(kAttemptIndex);
    if (!i) return unexpected(std::move(i.error()));
    if (stmt().column_type(*i) != ColumnType::integer) return unexpected(type_error(*i, "attempt_index"));
    const std::int64_t v = stmt().column_int64(*i);
    auto narrow = checked_narrow<std::uint32_t>(v);
    if (!narrow) return unexpected(conversion("Integer", *i, "attempt_index out of range: " + std::to_string(v)));
    return *narrow;
  }
  Result<json::Value, std::string> payload() const {
    auto i = at(kPayload);
    if (!i) return unexpected(std::move(i.error()));
    auto t = text_at(*i, "payload");
    if (!t) return unexpected(std::move(t.error()));
    auto v = json::parse(*t);
    if (!v) return unexpected(conversion("Text", *i, v.error().text()));
    // Valid JSON that is not an object, such as [1,2] or null, is not an error: it becomes an
    // empty object, so a parsed payload is an object in each case.
    if (!v->is_object()) return json::Value::object();
    return std::move(*v);
  }
  // A stored time; text that does not parse reads as now (as by name).
  Result<UtcTime, std::string> time(Field f) const {
    auto i = at(f);
    if (!i) return unexpected(std::move(i.error()));
    auto t = text_at(*i, kNames[f]);
    if (!t) return unexpected(std::move(t.error()));
    auto v = parse_rfc3339(*t);
    // Only the parse failure is forgiven; a missing column or an error from text_at still fails
    // the row. Two reads of the same damaged text give two different times.
    return v ? *v : utc_now();
  }
  Result<std::optional<UtcTime>, std::string> opt_time(Field f) const {
    auto i = at(f);
    if (!i) return unexpected(std::move(i.error()));
    // NULL stays absent, whereas damaged text further down yields a present value, the current
    // time.
    if (stmt().column_type(*i) == ColumnType::null) return std::optional<UtcTime>();
    auto t = text_at(*i, kNames[f]);
    if (!t) return unexpected(std::move(t.error()));
    auto v = parse_rfc3339(*t);
    return std::optional<UtcTime>(v ? *v : utc_now());
  }

 private:
  Result<void, std::string> text_into(int i, Field f, std::string& out) const {
    auto t = text_at(i, kNames[f]);
    if (!t) return unexpected(std::move(t.error()));
    // Copies by length, so a zero byte inside the text does not cut it short.
    out.assign(t->data(), t->size());
    return {};
  }

  const TraceEventLayout& layout_;
};

// Runs `expr` (a Result<void, std::string>), returning its row error.
#define ORVIM_FIELD_TRY(expr)                                          \
  do {                                                                 \
    auto field_try_result_ = (expr);                                   \
    if (!field_try_result_) return unexpected(std::move(field_try_result_.error())); \
  } while (0)

// The row error of a deferred payload that is not JSON, at `position`; none
// for one that parses.
std::optional<std::string> stored_payload_error(const trace::TraceEventRow& r, int position) {
  // Nothing was deferred for this row, so there is nothing to check.
  if (!r.stored_payload) return std::nullopt;
  auto v = json::parse(*r.stored_payload);
  // Any JSON document passes, also one that is not an object, because payload() accepts those too.
  if (v) return std::nullopt;
  return ColumnReader::conversion("Text", position, v.error().text());
}

// The fields after the payload, in the decoder's order.
Result<void, std::string> decode_after_payload(const FieldReader& c, trace::TraceEventRow& r) {
  // The order of these calls is part of the contract: the first failure returns at once and
  // decides the row's error text. Fields read before it are already written to `r`, which is then
  // only partly filled.
  ORVIM_ROW_TRY(r.ts, c.time(kTs));
  ORVIM_ROW_TRY(r.scrub_timestamp, c.opt_time(kScrubTimestamp));
  ORVIM_ROW_TRY(r.signature_verified, c.boolean(kSignatureVerified));
  ORVIM_ROW_TRY(r.pii_scrubbed, c.boolean(kPiiScrubbed));
  ORVIM_ROW_TRY(r.verification_source, c.enumerated(kVerificationSource, trace::parse_verification_source));
  ORVIM_FIELD_TRY(c.text(kTraceId, r.trace_id));
  ORVIM_FIELD_TRY(c.text(kThoughtId, r.thought_id));
  ORVIM_FIELD_TRY(c.opt_text(kTaskId, r.task_id));
  ORVIM_FIELD_TRY(c.opt_text(kStepPoint, r.step_point));
  ORVIM_FIELD_TRY(c.opt_text(kAgentName, r.agent_name));
  ORVIM_FIELD_TRY(c.text(kAgentIdHash, r.agent_id_hash));
  ORVIM_FIELD_TRY(c.opt_text(kCognitiveState, r.cognitive_state));
  ORVIM_ROW_TRY(r.cost_llm_calls, c.opt_i32(kCostLlmCalls));
  ORVIM_ROW_TRY(r.cost_tokens, c.opt_i32(kCostTokens));
  ORVIM_ROW_TRY(r.cost_usd, c.opt_real(kCostUsd));
  ORVIM_FIELD_TRY(c.text(kSignature, r.signature));
  ORVIM_FIELD_TRY(c.text(kSigningKeyId, r.signing_key_id));
  ORVIM_FIELD_TRY(c.text(kSchemaVersion, r.schema_version));
  ORVIM_FIELD_TRY(c.opt_text(kOriginalContentHash, r.original_content_hash));
  ORVIM_FIELD_TRY(c.opt_text(kScrubSignature, r.scrub_signature));
  ORVIM_FIELD_TRY(c.opt_text(kScrubKeyId, r.scrub_key_id));
  ORVIM_FIELD_TRY(c.opt_text(kAgentRole, r.agent_role));
  ORVIM_FIELD_TRY(c.opt_text(kAgentTemplate, r.agent_template));
  ORVIM_FIELD_TRY(c.opt_text(kDeploymentDomain, r.deployment_domain));
  ORVIM_FIELD_TRY(c.opt_text(kDeploymentType, r.deployment_type));
  ORVIM_FIELD_TRY(c.opt_text(kDeploymentRegion, r.deployment_region));
  ORVIM_FIELD_TRY(c.opt_text(kDeploymentTrustMode, r.deployment_trust_mode));
  ORVIM_FIELD_TRY(c.text(kCohortScope, r.cohort_scope));
  ORVIM_FIELD_TRY(c.opt_text(kCohortTargetId, r.cohort_target_id));
  ORVIM_FIELD_TRY(c.opt_text(kSignatureMlDsa65, r.signature_ml_dsa_65));
  ORVIM_FIELD_TRY(c.opt_text(kPubkeyMlDsa65, r.pubkey_ml_dsa_65));
  ORVIM_FIELD_TRY(c.opt_text(kPqcKeyId, r.pqc_key_id));
  return {};
}

// Reads into `r` so that a page decodes each row in its final place.
Result<void, std::string> decode_trace_event_into(const Statement& row, const TraceEventLayout& layout,
                                                  bool defer_payload, trace::TraceEventRow& r) {
  const FieldReader c(row, layout);
  // These four fields precede the payload in both modes, so their errors win over a payload that
  // is not JSON.
  ORVIM_ROW_TRY(r.event_id, c.integer(kEventId));
  ORVIM_ROW_TRY(r.event_type, c.enumerated(kEventType, trace::reasoning_event_type_from_name));
  ORVIM_ROW_TRY(r.trace_level, c.enumerated(kTraceLevel, trace::trace_level_from_name));
  ORVIM_ROW_TRY(r.attempt_index, c.attempt_index());
  if (!defer_payload) {
    ORVIM_ROW_TRY(r.payload, c.payload());
    return decode_after_payload(c, r);
  }
  // Deferring puts off the JSON parse alone. A missing payload column or a value that is not text
  // fails here, in the payload's place in the order.
  ORVIM_FIELD_TRY(c.text(kPayload, r.stored_payload.emplace()));
  auto rest = decode_after_payload(c, r);
  // On success the payload is left unparsed, which is the saving that deferring brings.
  if (rest) return rest;
  // The payload comes before every later field: when it is not JSON either,
  // its failure is the row's error, as if it had been parsed in its turn.
  if (auto bad = stored_payload_error(r, layout.at[kPayload])) return unexpected(std::move(*bad));
  // Reached when the stored payload does parse, so the later field's own error stands.
  return rest;
}

}  // namespace

TraceEventLayout TraceEventLayout::of(const Statement& stmt) {
  TraceEventLayout l;
  // A missing column is recorded as -1 and is no failure yet; FieldReader::at reports it if the
  // decoder gets that far.
  for (std::size_t f = 0; f < kFieldCount; ++f) l.at[f] = stmt.column_index(kNames[f]).value_or(-1);
  return l;
}

Result<trace::TraceEventRow, std::string> decode_trace_event(const Statement& row, const TraceEventLayout& layout,
                                                            bool defer_payload) {
  trace::TraceEventRow r;
  auto ok = decode_trace_event_into(row, layout, defer_payload, r);
  if (!ok) return unexpected(std::move(ok.error()));
  return r;
}

Result<void, std::string> decode_trace_event_append(const Statement& row, const TraceEventLayout& layout,
                                                    bool defer_payload, std::vector<trace::TraceEventRow>& rows) {
  // The reference from emplace_back holds only while `rows` does not grow, and the decoder does
  // not touch the vector.
  auto ok = decode_trace_event_into(row, layout, defer_payload, rows.emplace_back());
  // Leaves only fully decoded rows behind. fetch_trace_events_page relies on this when it searches
  // the earlier rows for a bad payload after a failure; the failed row has already weighed its own
  // payload.
  if (!ok) rows.pop_back();
  return ok;
}

#undef ORVIM_FIELD_TRY
#undef ORVIM_ROW_TRY

}  // namespace orvim::persist::store::sqlite
