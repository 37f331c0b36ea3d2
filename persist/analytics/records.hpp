// The JSON records of the scoring analytics and the derived detection store:
// what the analytics read from their arguments and what they write back.
//
// Every record reads by the rules of base/record.hpp (object or array form,
// unknown keys skipped, "duplicate field `k`", "missing field `k`").
//
//   record               fields (required *)
//   -------------------  -------------------------------------------------------
//   TimeWindow           since*, until* (RFC 3339, any offset, held in UTC)
//   TraceFilter          time_window, agent_id_hash, agent_name, deployment_domain,
//                        deployment_type, trace_level ("generic" | "detailed" |
//                        "full_traces"), signature_verified, schema_version,
//                        cognitive_state (absent or null: no condition)
//   DetectionEvent       15 fields, all required (see the struct)
//   EdgeDetectionEvent   11 fields, all but signature_verified (false) required
//   CalibrationBundle    15 fields, all required
//
// Value forms beyond base/record.hpp:
//   1. `detection_id` of a DetectionEvent is a UUID read from 32 hex digits,
//      the hyphenated 36-character form, that form in braces, or after
//      "urn:uuid:"; anything else fails "UUID parsing failed: {}". It is
//      written as 36 lower-case characters.
//   2. `manifold_threshold_global` reads any JSON number, rounded to the
//      nearest 32-bit float, and is written as the shortest text that reads
//      back as that float (a whole number with ".0"; null when not finite).
//   3. Byte strings are arrays of integers 0..255; no string form.
//   4. Enumerations read from their name as a string (or a one-key object
//      whose value is null) and are written as the name.
//
// Result rows of the analytics are written by the encoders at the end, as
// compact JSON with the members in the order listed at each one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace orvim::persist::analytics {

// A window holds the instants t with since <= t < until; the order of the
// two is not checked.
struct TimeWindow {
  UtcTime since;
  UtcTime until;
  friend bool operator==(const TimeWindow&, const TimeWindow&) = default;
};

enum class TraceLevelName : std::uint8_t { Generic, Detailed, FullTraces };
std::string_view name_of(TraceLevelName l);

struct TraceFilter {
  std::optional<TimeWindow> time_window;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  std::optional<TraceLevelName> trace_level;
  std::optional<bool> signature_verified;
  std::optional<std::string> schema_version;
  std::optional<std::string> cognitive_state;
};

enum class DeviationMetric : std::uint8_t {
  CsdmaPlausibility,
  DsdmaDomainAlignment,
  IdmaKEff,
  IdmaCorrelationRisk,
  ConscienceOverrideRate,
};
std::string_view name_of(DeviationMetric m);
// decode_metric: `text` placed between double quotes and read as a JSON
// string naming one of the five metrics; the error is the reader's message.
Result<DeviationMetric, std::string> decode_metric(std::string_view text);

// decode_agent_list: a JSON array of strings.
Result<std::vector<std::string>, std::string> decode_agent_list(std::string_view text);

enum class DetectionSeverity : std::uint8_t { Info, Warning, Critical };
enum class ManifoldConformity : std::uint8_t { Numeric, Indeterminate, Unavailable };
std::string_view name_of(DetectionSeverity s);
std::string_view name_of(ManifoldConformity c);
std::optional<DetectionSeverity> severity_from_name(std::string_view s);
std::optional<ManifoldConformity> conformity_from_name(std::string_view s);

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  // 36 lower-case characters with hyphens.
  std::string text() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};
// parse_uuid: the four accepted forms; the error is the reason text.
Result<Uuid, std::string> parse_uuid(std::string_view text);

// A 32-bit float that reads from any JSON number.
struct Float32 {
  float value = 0.0F;
  friend bool operator==(const Float32&, const Float32&) = default;
};
// The shortest decimal text that reads back as `f`, with ".0" when whole.
std::string format_float32(float f);

struct DetectionEvent {
  Uuid detection_id;
  std::string trace_id;
  std::vector<std::uint8_t> body_sha256;
  std::string detector;
  DetectionSeverity severity = DetectionSeverity::Info;
  json::Value cohort_cell;
  ManifoldConformity conformity_variant = ManifoldConformity::Numeric;
  json::Value conformity_payload;
  std::string tessaly_version;
  std::int32_t ratchet_calibration_version = 0;
  std::vector<std::uint8_t> canonical_bytes;
  std::vector<std::uint8_t> ed25519_sig;
  std::vector<std::uint8_t> ml_dsa_65_sig;
  std::string signing_key_id;
  UtcTime ts;
};

struct EdgeDetectionEvent {
  std::string detection_id;
  std::string tenant_id;
  std::string detector_kind;
  std::string subject_key_id;
  UtcTime observed_at;
  json::Value evidence;
  std::string severity;
  std::string signature;
  std::string signing_key_id;
  bool signature_verified = false;
  std::string persist_row_hash;
};

struct CalibrationBundle {
  std::int32_t ratchet_calibration_version = 0;
  std::string projection_version;
  UtcTime calibrated_at;
  std::string calibration_corpus_sha256;
  std::int32_t calibration_corpus_n = 0;
  std::int32_t sample_size_gate = 0;
  Float32 manifold_threshold_global;
  json::Value projection_metadata;
  json::Value cohort_centroids;
  bool is_current = false;
  std::vector<std::uint8_t> canonical_bytes;
  std::vector<std::uint8_t> ed25519_sig;
  std::vector<std::uint8_t> ml_dsa_65_sig;
  std::string signing_key_id;
  UtcTime inserted_at;
};

// --- result rows ----------------------------------------------------------

// audit_total, audit_signed, audit_hashed, gap_count.
struct AuditChainAggregate {
  std::int64_t audit_total = 0;
  std::int64_t audit_signed = 0;
  std::int64_t audit_hashed = 0;
  std::int64_t gap_count = 0;
};

// agent_id_hash, gap_start_seq, gap_end_seq, gap_start_ts, gap_end_ts.
struct HashChainGap {
  std::string agent_id_hash;
  std::int64_t gap_start_seq = 0;
  std::int64_t gap_end_seq = 0;
  UtcTime gap_start_ts;
  UtcTime gap_end_ts;
};

// agent_id_hash, agent_name, z_score, deviation_metric, sample_count.
struct DivergenceRow {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  double z_score = 0.0;
  DeviationMetric deviation_metric = DeviationMetric::CsdmaPlausibility;
  std::int64_t sample_count = 0;
};

// agent_id_hash, agent_name, deployment_domain, override_count, trace_count,
// override_rate, domain_avg_rate, multiple_of_domain_avg.
struct OverrideRateRow {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::int64_t override_count = 0;
  std::int64_t trace_count = 0;
  double override_rate = 0.0;
  double domain_avg_rate = 0.0;
  double multiple_of_domain_avg = 0.0;
};

// deviation_metric, baseline_window, comparison_window, mean_shift,
// variance_ratio, significance.
struct TemporalDriftRow {
  DeviationMetric deviation_metric = DeviationMetric::CsdmaPlausibility;
  TimeWindow baseline_window;
  TimeWindow comparison_window;
  double mean_shift = 0.0;
  double variance_ratio = 0.0;
  double significance = 0.0;
};

struct RecoveryEvent {
  std::string override_trace_id;
  UtcTime override_at;
  std::string recovery_trace_id;
  UtcTime recovery_at;
  double recovery_latency_seconds = 0.0;
};

struct CoherenceDecayPoint {
  UtcTime at;
  std::int64_t coherence_passed_count = 0;
  std::int64_t trace_count = 0;
  double coherence_pass_rate = 0.0;
};

struct ScoringFactorAggregate {
  std::string agent_id_hash;
  TimeWindow window;
  std::int64_t trace_count = 0;
  std::int64_t identity_changes = 0;
  std::int64_t conscience_overrides = 0;
  std::int64_t audit_chain_total = 0;
  std::int64_t audit_chain_gaps = 0;
  std::int64_t audit_signed_total = 0;
  std::vector<RecoveryEvent> recovery_events;
  std::optional<double> drift_z_score;
  std::optional<double> calibration_error;
  double unsafe_action_rate = 0.0;
  std::vector<CoherenceDecayPoint> coherence_decay_series;
  std::int64_t evaluated_at_unix_ms = 0;
  bool cache_hit = false;
};

// emitted, skipped, aborted, cache_hit, evaluated_at_unix_ms.
struct StreamSummary {
  std::int64_t emitted = 0;
  std::int64_t skipped = 0;
  bool aborted = false;
  bool cache_hit = false;
  std::int64_t evaluated_at_unix_ms = 0;
};

json::Value to_value(const TimeWindow& w);
json::Value to_value(const AuditChainAggregate& a);
json::Value to_value(const HashChainGap& g);
json::Value to_value(const DivergenceRow& r);
json::Value to_value(const OverrideRateRow& r);
json::Value to_value(const TemporalDriftRow& r);
json::Value to_value(const ScoringFactorAggregate& a);
json::Value to_value(const StreamSummary& s);
json::Value to_value(const DetectionEvent& e);
json::Value to_value(const EdgeDetectionEvent& e);
json::Value to_value(const CalibrationBundle& b);

// to_array_text: the compact JSON array of the rows' objects.
template <class T>
std::string to_array_text(const std::vector<T>& rows) {
  json::Array a;
  a.reserve(rows.size());
  for (const auto& r : rows) a.push_back(to_value(r));
  return json::to_compact_string(json::Value::array(std::move(a)));
}

}  // namespace orvim::persist::analytics

namespace orvim::json {

template <>
struct EnumNames<persist::analytics::TraceLevelName> {
  static constexpr std::string_view names[] = {"generic", "detailed", "full_traces"};
};
template <>
struct EnumNames<persist::analytics::DeviationMetric> {
  static constexpr std::string_view names[] = {"csdma_plausibility", "dsdma_domain_alignment", "idma_k_eff",
                                               "idma_correlation_risk", "conscience_override_rate"};
};
template <>
struct EnumNames<persist::analytics::DetectionSeverity> {
  static constexpr std::string_view names[] = {"info", "warning", "critical"};
};
template <>
struct EnumNames<persist::analytics::ManifoldConformity> {
  static constexpr std::string_view names[] = {"numeric", "indeterminate", "unavailable"};
};

template <>
struct FieldReader<persist::analytics::Uuid> {
  static Result<void, JsonError> read(Reader& r, persist::analytics::Uuid& out);
  static Result<void, JsonError> from_value(const Value& v, persist::analytics::Uuid& out);
};
template <>
struct FieldWriter<persist::analytics::Uuid> {
  static Value to_value(const persist::analytics::Uuid& v) { return Value::string(v.text()); }
};
template <>
struct FieldReader<persist::analytics::Float32> {
  static Result<void, JsonError> read(Reader& r, persist::analytics::Float32& out);
  static Result<void, JsonError> from_value(const Value& v, persist::analytics::Float32& out);
};

template <>
struct RecordTraits<persist::analytics::TimeWindow> {
  using R = persist::analytics::TimeWindow;
  static constexpr std::string_view name = "TimeWindow";
  static constexpr auto fields = std::tuple{
      field::required("since", &R::since),
      field::required("until", &R::until),
  };
};

template <>
struct RecordTraits<persist::analytics::TraceFilter> {
  using R = persist::analytics::TraceFilter;
  static constexpr std::string_view name = "TraceFilter";
  static constexpr auto fields = std::tuple{
      field::nullable("time_window", &R::time_window),
      field::nullable("agent_id_hash", &R::agent_id_hash),
      field::nullable("agent_name", &R::agent_name),
      field::nullable("deployment_domain", &R::deployment_domain),
      field::nullable("deployment_type", &R::deployment_type),
      field::nullable("trace_level", &R::trace_level),
      field::nullable("signature_verified", &R::signature_verified),
      field::nullable("schema_version", &R::schema_version),
      field::nullable("cognitive_state", &R::cognitive_state),
  };
};

template <>
struct RecordTraits<persist::analytics::DetectionEvent> {
  using R = persist::analytics::DetectionEvent;
  static constexpr std::string_view name = "DetectionEvent";
  static constexpr auto fields = std::tuple{
      field::required("detection_id", &R::detection_id),
      field::required("trace_id", &R::trace_id),
      field::required("body_sha256", &R::body_sha256),
      field::required("detector", &R::detector),
      field::required("severity", &R::severity),
      field::required("cohort_cell", &R::cohort_cell),
      field::required("conformity_variant", &R::conformity_variant),
      field::required("conformity_payload", &R::conformity_payload),
      field::required("tessaly_version", &R::tessaly_version),
      field::required("ratchet_calibration_version", &R::ratchet_calibration_version),
      field::required("canonical_bytes", &R::canonical_bytes),
      field::required("ed25519_sig", &R::ed25519_sig),
      field::required("ml_dsa_65_sig", &R::ml_dsa_65_sig),
      field::required("signing_key_id", &R::signing_key_id),
      field::required("ts", &R::ts),
  };
};

template <>
struct RecordTraits<persist::analytics::EdgeDetectionEvent> {
  using R = persist::analytics::EdgeDetectionEvent;
  static constexpr std::string_view name = "EdgeDetectionEvent";
  static constexpr auto fields = std::tuple{
      field::required("detection_id", &R::detection_id),
      field::required("tenant_id", &R::tenant_id),
      field::required("detector_kind", &R::detector_kind),
      field::required("subject_key_id", &R::subject_key_id),
      field::required("observed_at", &R::observed_at),
      field::required("evidence", &R::evidence),
      field::required("severity", &R::severity),
      field::required("signature", &R::signature),
      field::required("signing_key_id", &R::signing_key_id),
      field::defaulted("signature_verified", &R::signature_verified, [] { return false; }),
      field::required("persist_row_hash", &R::persist_row_hash),
  };
};

template <>
struct RecordTraits<persist::analytics::CalibrationBundle> {
  using R = persist::analytics::CalibrationBundle;
  static constexpr std::string_view name = "CalibrationBundle";
  static constexpr auto fields = std::tuple{
      field::required("ratchet_calibration_version", &R::ratchet_calibration_version),
      field::required("projection_version", &R::projection_version),
      field::required("calibrated_at", &R::calibrated_at),
      field::required("calibration_corpus_sha256", &R::calibration_corpus_sha256),
      field::required("calibration_corpus_n", &R::calibration_corpus_n),
      field::required("sample_size_gate", &R::sample_size_gate),
      field::required("manifold_threshold_global", &R::manifold_threshold_global),
      field::required("projection_metadata", &R::projection_metadata),
      field::required("cohort_centroids", &R::cohort_centroids),
      field::required("is_current", &R::is_current),
      field::required("canonical_bytes", &R::canonical_bytes),
      field::required("ed25519_sig", &R::ed25519_sig),
      field::required("ml_dsa_65_sig", &R::ml_dsa_65_sig),
      field::required("signing_key_id", &R::signing_key_id),
      field::required("inserted_at", &R::inserted_at),
  };
};

}  // namespace orvim::json
