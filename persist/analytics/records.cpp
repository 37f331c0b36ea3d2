// Readers and writers of the analytics records; see records.hpp.
#include "persist/analytics/records.hpp"

#include <charconv>
#include <cmath>
#include <initializer_list>

namespace orvim::persist::analytics {

namespace {

// Converts the analytics records between C++ values and JSON. Enumerations go through the
// EnumNames tables by position, UUIDs and 32-bit floats have their own text parsers, and the
// to_value overloads build objects member by member or from the RecordTraits field lists. The
// FieldReader functions at the end are what the generic record reader calls for those two special
// types, and they lean on parse_uuid and nearest_float. Nothing here keeps state between calls.
// Members are appended in output order, so moving a push_back changes the written JSON.
template <class E>
std::string_view enum_name(E e) {
  std::span<const std::string_view> names = json::EnumNames<E>::names;
  const auto i = static_cast<std::size_t>(e);
  // The enumerator's value is the index, so each names table must keep the order of its enum:
  // IdmaKEff is 2 and gives "idma_k_eff". A value past the table gives an empty view instead of an
  // out-of-bounds read.
  return i < names.size() ? names[i] : std::string_view();
}

// The inverse of enum_name: an exact, case-sensitive search whose index becomes the enumerator.
// "warning" is found at 1 and gives Warning, while "Warning" gives nullopt.
template <class E>
std::optional<E> enum_from(std::string_view s) {
  std::span<const std::string_view> names = json::EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) return static_cast<E>(i);
  }
  return std::nullopt;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses 32 hex digits, with hyphens only at 8, 13, 18 and 23 when hyphenated.
Result<Uuid, std::string> parse_uuid_body(std::string_view s, bool hyphenated) {
  Uuid u;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Positions count from the start of the view passed in. Four hyphens in 36 characters leave
    // exactly the 32 digits that the final check wants.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return unexpected("invalid group separator at position " + std::to_string(i));
      continue;
    }
    const int d = hex_digit(c);
    if (d < 0) return unexpected("invalid character at position " + std::to_string(i));
    // Keeps the write below inside the 16-byte array, since nibble 32 would address byte 16. The
    // lengths that parse_uuid passes cannot reach this, but another caller's could.
    if (nibble >= 32) return unexpected(std::string("too many hex digits"));
    // The first digit of a pair assigns the high half and the second is ORed into the low half:
    // "a7" stores 0xa0, then 0xa7.
    if (nibble % 2 == 0) {
      u.bytes[nibble / 2] = static_cast<std::uint8_t>(d << 4);
    } else {
      u.bytes[nibble / 2] |= static_cast<std::uint8_t>(d);
    }
    ++nibble;
  }
  if (nibble != 32) return unexpected(std::string("expected 32 hex digits"));
  return u;
}

// An absent optional still yields a value, JSON null, so the callers write the key in either case.
json::Value opt_text(const std::optional<std::string>& s) { return s ? json::Value::string(*s) : json::Value(); }
json::Value opt_double(const std::optional<double>& d) { return d ? json::Value::from_double(*d) : json::Value(); }
json::Value time_value(const UtcTime& t) { return json::FieldWriter<UtcTime>::to_value(t); }
json::Value bytes_value(const std::vector<std::uint8_t>& b) {
  return json::FieldWriter<std::vector<std::uint8_t>>::to_value(b);
}

// A free-form JSON value as the writers give it back: every object's members
// in byte order of their keys, whatever order the store returned (jsonb puts
// shorter keys first).
json::Value sorted_value(json::Value v) {
  json::sort_keys(v);
  return v;
}

// Sorts inside the named members and leaves the record's own members in their declared order. The
// record must already be a JSON object.
void sort_member_keys(json::Value& record, std::initializer_list<std::string_view> members) {
  for (auto& m : record.as_object()) {
    for (std::string_view name : members) {
      if (m.key == name) json::sort_keys(m.value);
    }
  }
}

}  // namespace

std::string_view name_of(TraceLevelName l) { return enum_name(l); }
std::string_view name_of(DeviationMetric m) { return enum_name(m); }
std::string_view name_of(DetectionSeverity s) { return enum_name(s); }
std::string_view name_of(ManifoldConformity c) { return enum_name(c); }
std::optional<DetectionSeverity> severity_from_name(std::string_view s) { return enum_from<DetectionSeverity>(s); }
std::optional<ManifoldConformity> conformity_from_name(std::string_view s) {
  return enum_from<ManifoldConformity>(s);
}

// Wrapping the text in quotes lets the ordinary enum reader do the matching, so errors read the
// same as for a record field. The text is not escaped first, so JSON string rules apply to its
// content.
Result<DeviationMetric, std::string> decode_metric(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  quoted.append(text);
  quoted.push_back('"');
  auto m = json::read_record<DeviationMetric>(quoted);
  if (!m) return unexpected(m.error().text());
  return *m;
}

Result<std::vector<std::string>, std::string> decode_agent_list(std::string_view text) {
  auto v = json::read_record<std::vector<std::string>>(text);
  if (!v) return unexpected(v.error().text());
  return std::move(*v);
}

std::string Uuid::text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at characters 8, 13, 18 and 23, the positions
    // parse_uuid_body expects, so the written form reads back.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

// The length alone selects the form, and the prefix or braces are checked afterwards. The initial
// error in r is a placeholder that each case reaching the final return overwrites.
Result<Uuid, std::string> parse_uuid(std::string_view s) {
  Result<Uuid, std::string> r = unexpected(std::string());
  switch (s.size()) {
    case 32: r = parse_uuid_body(s, false); break;
    case 36: r = parse_uuid_body(s, true); break;
    case 38:
      if (s.front() != '{' || s.back() != '}') return unexpected(std::string("invalid braces"));
      // The braces are cut off before parsing, so a position in an error message counts from the
      // character after '{'.
      r = parse_uuid_body(s.substr(1, 36), true);
      break;
    case 45:
      if (!s.starts_with("urn:uuid:")) return unexpected(std::string("invalid URN prefix"));
      // The prefix "urn:uuid:" is 9 characters, which leaves 36 of the 45 for the hyphenated form.
      r = parse_uuid_body(s.substr(9), true);
      break;
    default:
      return unexpected("invalid length: expected 32, 36, 38 or 45 characters, found " + std::to_string(s.size()));
  }
  return r;
}

std::string format_float32(float f) {
  // JSON has no NaN or infinity. The text "null" also serves as a signal that the
  // CalibrationBundle writer compares against.
  if (!std::isfinite(f)) return "null";
  return json::format_float(f);
}

json::Value to_value(const TimeWindow& w) {
  json::Object o;
  o.push_back({"since", time_value(w.since)});
  o.push_back({"until", time_value(w.until)});
  return json::Value::object(std::move(o));
}

json::Value to_value(const AuditChainAggregate& a) {
  json::Object o;
  o.push_back({"audit_total", json::Value::from_i64(a.audit_total)});
  o.push_back({"audit_signed", json::Value::from_i64(a.audit_signed)});
  o.push_back({"audit_hashed", json::Value::from_i64(a.audit_hashed)});
  o.push_back({"gap_count", json::Value::from_i64(a.gap_count)});
  return json::Value::object(std::move(o));
}

json::Value to_value(const HashChainGap& g) {
  json::Object o;
  o.push_back({"agent_id_hash", json::Value::string(g.agent_id_hash)});
  o.push_back({"gap_start_seq", json::Value::from_i64(g.gap_start_seq)});
  o.push_back({"gap_end_seq", json::Value::from_i64(g.gap_end_seq)});
  o.push_back({"gap_start_ts", time_value(g.gap_start_ts)});
  o.push_back({"gap_end_ts", time_value(g.gap_end_ts)});
  return json::Value::object(std::move(o));
}

json::Value to_value(const DivergenceRow& r) {
  json::Object o;
  o.push_back({"agent_id_hash", json::Value::string(r.agent_id_hash)});
  o.push_back({"agent_name", opt_text(r.agent_name)});
  o.push_back({"z_score", json::Value::from_double(r.z_score)});
  o.push_back({"deviation_metric", json::Value::string(std::string(name_of(r.deviation_metric)))});
  o.push_back({"sample_count", json::Value::from_i64(r.sample_count)});
  return json::Value::object(std::move(o));
}

json::Value to_value(const OverrideRateRow& r) {
  json::Object o;
  o.push_back({"agent_id_hash", json::Value::string(r.agent_id_hash)});
  o.push_back({"agent_name", opt_text(r.agent_name)});
  o.push_back({"deployment_domain", opt_text(r.deployment_domain)});
  o.push_back({"override_count", json::Value::from_i64(r.override_count)});
  o.push_back({"trace_count", json::Value::from_i64(r.trace_count)});
  o.push_back({"override_rate", json::Value::from_double(r.override_rate)});
  o.push_back({"domain_avg_rate", json::Value::from_double(r.domain_avg_rate)});
  o.push_back({"multiple_of_domain_avg", json::Value::from_double(r.multiple_of_domain_avg)});
  return json::Value::object(std::move(o));
}

json::Value to_value(const TemporalDriftRow& r) {
  json::Object o;
  o.push_back({"deviation_metric", json::Value::string(std::string(name_of(r.deviation_metric)))});
  o.push_back({"baseline_window", to_value(r.baseline_window)});
  o.push_back({"comparison_window", to_value(r.comparison_window)});
  o.push_back({"mean_shift", json::Value::from_double(r.mean_shift)});
  o.push_back({"variance_ratio", json::Value::from_double(r.variance_ratio)});
  o.push_back({"significance", json::Value::from_double(r.significance)});
  return json::Value::object(std::move(o));
}

json::Value to_value(const ScoringFactorAggregate& a) {
  json::Object o;
  o.push_back({"agent_id_hash", json::Value::string(a.agent_id_hash)});
  o.push_back({"window", to_value(a.window)});
  o.push_back({"trace_count", json::Value::from_i64(a.trace_count)});
  o.push_back({"identity_changes", json::Value::from_i64(a.identity_changes)});
  o.push_back({"conscience_overrides", json::Value::from_i64(a.conscience_overrides)});
  o.push_back({"audit_chain_total", json::Value::from_i64(a.audit_chain_total)});
  o.push_back({"audit_chain_gaps", json::Value::from_i64(a.audit_chain_gaps)});
  o.push_back({"audit_signed_total", json::Value::from_i64(a.audit_signed_total)});
  // Both series are written as arrays even when empty, so a reader of the aggregate finds [] and
  // not null or a lacking key.
  json::Array rec;
  for (const auto& e : a.recovery_events) {
    json::Object r;
    r.push_back({"override_trace_id", json::Value::string(e.override_trace_id)});
    r.push_back({"override_at", time_value(e.override_at)});
    r.push_back({"recovery_trace_id", json::Value::string(e.recovery_trace_id)});
    r.push_back({"recovery_at", time_value(e.recovery_at)});
    r.push_back({"recovery_latency_seconds", json::Value::from_double(e.recovery_latency_seconds)});
    rec.push_back(json::Value::object(std::move(r)));
  }
  o.push_back({"recovery_events", json::Value::array(std::move(rec))});
  // These two can have no value and are then null, whereas unsafe_action_rate is a plain double
  // with no absent state.
  o.push_back({"drift_z_score", opt_double(a.drift_z_score)});
  o.push_back({"calibration_error", opt_double(a.calibration_error)});
  o.push_back({"unsafe_action_rate", json::Value::from_double(a.unsafe_action_rate)});
  json::Array decay;
  for (const auto& p : a.coherence_decay_series) {
    json::Object d;
    d.push_back({"at", time_value(p.at)});
    d.push_back({"coherence_passed_count", json::Value::from_i64(p.coherence_passed_count)});
    d.push_back({"trace_count", json::Value::from_i64(p.trace_count)});
    d.push_back({"coherence_pass_rate", json::Value::from_double(p.coherence_pass_rate)});
    decay.push_back(json::Value::object(std::move(d)));
  }
  o.push_back({"coherence_decay_series", json::Value::array(std::move(decay))});
  o.push_back({"evaluated_at_unix_ms", json::Value::from_i64(a.evaluated_at_unix_ms)});
  o.push_back({"cache_hit", json::Value::boolean(a.cache_hit)});
  return json::Value::object(std::move(o));
}

json::Value to_value(const StreamSummary& s) {
  json::Object o;
  o.push_back({"emitted", json::Value::from_i64(s.emitted)});
  o.push_back({"skipped", json::Value::from_i64(s.skipped)});
  o.push_back({"aborted", json::Value::boolean(s.aborted)});
  o.push_back({"cache_hit", json::Value::boolean(s.cache_hit)});
  o.push_back({"evaluated_at_unix_ms", json::Value::from_i64(s.evaluated_at_unix_ms)});
  return json::Value::object(std::move(o));
}

json::Value to_value(const DetectionEvent& e) {
  // The member list comes from RecordTraits, so a field added there is written too. A new
  // free-form JSON member must also be named in the sort below to get a stable key order.
  json::Value v = json::record_to_value(e);
  sort_member_keys(v, {"cohort_cell", "conformity_payload"});
  return v;
}

json::Value to_value(const EdgeDetectionEvent& e) {
  json::Value v = json::record_to_value(e);
  sort_member_keys(v, {"evidence"});
  return v;
}

// Written by hand and not from RecordTraits, so a field added to the bundle has to be added in
// both places, in the same order.
json::Value to_value(const CalibrationBundle& b) {
  json::Object o;
  o.push_back({"ratchet_calibration_version", json::Value::from_i64(b.ratchet_calibration_version)});
  o.push_back({"projection_version", json::Value::string(b.projection_version)});
  o.push_back({"calibrated_at", time_value(b.calibrated_at)});
  o.push_back({"calibration_corpus_sha256", json::Value::string(b.calibration_corpus_sha256)});
  o.push_back({"calibration_corpus_n", json::Value::from_i64(b.calibration_corpus_n)});
  o.push_back({"sample_size_gate", json::Value::from_i64(b.sample_size_gate)});
  const std::string f = format_float32(b.manifold_threshold_global.value);
  // Going through the float's own shortest text avoids widening noise: 0.1F is written as 0.1,
  // where its double value would show as 0.10000000149011612.
  o.push_back({"manifold_threshold_global", f == "null" ? json::Value() : json::Value::number_unchecked(f)});
  // sorted_value takes its argument by value, so the sort works on a copy and the const bundle
  // keeps its order.
  o.push_back({"projection_metadata", sorted_value(b.projection_metadata)});
  o.push_back({"cohort_centroids", sorted_value(b.cohort_centroids)});
  o.push_back({"is_current", json::Value::boolean(b.is_current)});
  o.push_back({"canonical_bytes", bytes_value(b.canonical_bytes)});
  o.push_back({"ed25519_sig", bytes_value(b.ed25519_sig)});
  o.push_back({"ml_dsa_65_sig", bytes_value(b.ml_dsa_65_sig)});
  o.push_back({"signing_key_id", json::Value::string(b.signing_key_id)});
  o.push_back({"inserted_at", time_value(b.inserted_at)});
  return json::Value::object(std::move(o));
}

}  // namespace orvim::persist::analytics

namespace orvim::json {

using persist::analytics::Float32;
using persist::analytics::Uuid;

// The output is assigned after parsing succeeds, so a failed read leaves it as it was. The error
// passes through fix_position because the reader knows where in the text it stands.
Result<void, JsonError> FieldReader<Uuid>::read(Reader& r, Uuid& out) {
  std::string s;
  if (auto e = detail::read_string(r, s); !e) return e;
  auto u = persist::analytics::parse_uuid(s);
  if (!u) return unexpected(r.fix_position(JsonError::custom("UUID parsing failed: " + u.error())));
  out = *u;
  return {};
}

// The same conversion for a value already parsed, with no reader at hand to supply a position for
// the error.
Result<void, JsonError> FieldReader<Uuid>::from_value(const Value& v, Uuid& out) {
  std::string s;
  if (auto e = detail::string_from_value(v, s); !e) return e;
  auto u = persist::analytics::parse_uuid(s);
  if (!u) return unexpected(JsonError::custom("UUID parsing failed: " + u.error()));
  out = *u;
  return {};
}

namespace {

// The nearest float to the number as written. Narrowing the double reading
// would round twice, and a text just past the midpoint between two floats
// would then land on the midpoint and round the wrong way. A number beyond
// the float range keeps what the double narrows to (an infinity or zero).
float nearest_float(std::string_view text, double reading) {
  // For example, 1.0000000596046447753906251 lies just above the midpoint between 1 and the next
  // float. As a double it becomes that midpoint, which narrows to 1.0; parsing the text directly
  // gives the next float, about 1.00000012.
  float f = 0.0F;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
  // Both conditions matter: from_chars can stop early without an error, and it reports out of
  // range for a number such as 1e39, which then takes the fallback.
  if (ec == std::errc{} && end == text.data() + text.size()) return f;
  return static_cast<float>(reading);
}

}  // namespace

Result<void, JsonError> FieldReader<Float32>::read(Reader& r, Float32& out) {
  // Whitespace is skipped before the mark so that the later rewind lands on the number's first
  // character, where scan_number must start.
  r.parse_whitespace();
  const Reader::Mark start = r.mark();
  double d = 0.0;
  if (auto e = detail::read_f64(r, d); !e) return e;
  const Reader::Mark end = r.mark();
  // Read the same number once more for its text; the first reading checked it.
  r.rewind(start);
  auto text = r.scan_number();
  // Puts the reader just past the number whatever the second scan did, so parsing of the
  // surrounding record continues from the right place.
  r.rewind(end);
  out.value = text ? nearest_float(*text, d) : static_cast<float>(d);
  return {};
}

Result<void, JsonError> FieldReader<Float32>::from_value(const Value& v, Float32& out) {
  double d = 0.0;
  if (auto e = detail::f64_from_value(v, d); !e) return e;
  // The number text is requested after f64_from_value has accepted the value, so a non-number has
  // already returned its error.
  out.value = nearest_float(v.number_text(), d);
  return {};
}

}  // namespace orvim::json
