// The trace records agents submit: a batch (`BatchEnvelope`) of events, each
// carrying one signed `CompleteTrace`, each trace a list of `TraceComponent`s
// with an optional `DeploymentProfile`; their readers and JSON value forms.
//
// Records and their keys (declaration order = array-form order):
//
//   BatchEnvelope        events (array of BatchEvent, required), batch_timestamp
//                        (UTC instant, required), consent_timestamp (UTC instant,
//                        required), trace_level (required), trace_schema_version
//                        (text, "2.7.legacy" when absent), correlation_metadata
//                        (CorrelationMetadata, none when absent or null)
//   BatchEvent           internally tagged: `event_type` = "complete_trace" (the
//                        only variant, anywhere among the keys; first element of
//                        the array form), then trace (CompleteTrace, required),
//                        trace_level (required)
//   CompleteTrace        trace_id, thought_id, task_id?, agent_id_hash,
//                        started_at, completed_at, trace_level,
//                        trace_schema_version ("2.7.legacy"), components,
//                        deployment_profile?, cohort_scope ("federation"),
//                        cohort_target_id?, signature, signature_key_id,
//                        signature_ml_dsa_65?, pubkey_ml_dsa_65?, pqc_key_id?
//   TraceComponent       component_type, event_type, timestamp, data (a JSON
//                        object), agent_id_hash?
//   DeploymentProfile    agent_role, agent_template, deployment_domain,
//                        deployment_type, deployment_region? (the array form
//                        must hold it), deployment_trust_mode
//   CorrelationMetadata  eight optional texts
//
// (`?`: none when absent or null; a defaulted key refuses null.)
//
// Reading rules, one set for every record:
//   1. Keys match byte for byte; unknown keys are skipped with their values;
//      a known key twice is "duplicate field `k`", an absent required one
//      "missing field `k`"; the array form lists the values in the order
//      above (see base/record.hpp).
//   2. An event is taken in whole (held as a JSON value, duplicate keys kept)
//      before its fields are read, because its tag may come last; a fault
//      inside it therefore reports the position just after the event.
//   3. Enumerations are a string holding the name, or an object with the
//      name as its one key and null as its value. A trace level outside its three names is
//      refused; any other component type reads `unknown`, any other reasoning
//      event type `UNKNOWN`.
//   4. UTC instants are read leniently (an offset written "UTC" passes) and
//      keep no text; trace timestamps are strict RFC 3339 and keep the text
//      as received, which the canonical trace forms sign.
//   5. `data` is held with its keys in byte order (a repeated key keeps its
//      last value); numbers keep the text they were read with.
//
// JSON value forms (`to_json_value`): objects with their keys in byte order;
// none-valued optional keys left out, except `deployment_region`, written
// null; `cohort_scope` left out when it is "federation"; trace timestamps as
// their kept text; UTC instants as YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "persist/trace/schema_error.hpp"

namespace orvim::persist::trace {

// Ordered from the least to the most detailed; `generic` needs no scrubbing.
enum class TraceLevel : std::uint8_t { Generic, Detailed, FullTraces };

enum class ComponentType : std::uint8_t {
  Observation,
  Context,
  Rationale,
  Conscience,
  Action,
  VerbSecondPass,
  LlmCall,
  DeferralRouted,
  Unknown,
};

enum class ReasoningEventType : std::uint8_t {
  ThoughtStart,
  SnapshotAndContext,
  DmaResults,
  IdmaResult,
  AspdmaResult,
  TsaspdmaResult,
  VerbSecondPassResult,
  ConscienceResult,
  ActionResult,
  LlmCall,
  RoundComplete,
  Unknown,
};

// Wire names: "generic", "detailed", "full_traces"; "observation" ...
// "deferral_routed", "unknown"; "THOUGHT_START" ... "ROUND_COMPLETE", "UNKNOWN".
std::string_view as_str(TraceLevel level);
std::string_view as_str(ComponentType type);
std::string_view as_str(ReasoningEventType type);

// Strict lookups (stored rows): exactly one of the names, else none.
std::optional<TraceLevel> trace_level_from_name(std::string_view name);
std::optional<ReasoningEventType> reasoning_event_type_from_name(std::string_view name);
// A level read from one JSON text (a string naming it), with the JSON
// reader's message on failure ("unknown variant `x`, expected one of ...").
Result<TraceLevel, std::string> trace_level_from_json_text(std::string_view text);
// Batch lookups: any other name is the catch-all member.
ComponentType component_type_from_wire(std::string_view name);
ReasoningEventType reasoning_event_type_from_wire(std::string_view name);

// A trace timestamp: the text exactly as received and the instant it denotes.
struct TraceTimestamp {
  std::string text;
  UtcTime instant;
  friend bool operator==(const TraceTimestamp&, const TraceTimestamp&) = default;
};

// A component's `data`: always a JSON object, keys in byte order.
struct ComponentData {
  json::Value value = json::Value::object();
  friend bool operator==(const ComponentData&, const ComponentData&) = default;
};

struct DeploymentProfile {
  std::string agent_role;
  std::string agent_template;
  std::string deployment_domain;
  std::string deployment_type;
  std::optional<std::string> deployment_region;
  std::string deployment_trust_mode;
  friend bool operator==(const DeploymentProfile&, const DeploymentProfile&) = default;
};

struct CorrelationMetadata {
  std::optional<std::string> deployment_region;
  std::optional<std::string> deployment_type;
  std::optional<std::string> agent_role;
  std::optional<std::string> agent_template;
  std::optional<std::string> user_location;
  std::optional<std::string> user_timezone;
  std::optional<std::string> user_latitude;
  std::optional<std::string> user_longitude;
  friend bool operator==(const CorrelationMetadata&, const CorrelationMetadata&) = default;
};

struct TraceComponent {
  ComponentType component_type = ComponentType::Unknown;
  ReasoningEventType event_type = ReasoningEventType::Unknown;
  TraceTimestamp timestamp;
  ComponentData data;
  std::optional<std::string> agent_id_hash;
  friend bool operator==(const TraceComponent&, const TraceComponent&) = default;
};

inline constexpr std::string_view kDefaultCohortScope = "federation";

struct CompleteTrace {
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::string agent_id_hash;
  TraceTimestamp started_at;
  TraceTimestamp completed_at;
  TraceLevel trace_level = TraceLevel::Generic;
  std::string trace_schema_version = std::string(kLegacySchemaVersion);
  std::vector<TraceComponent> components;
  std::optional<DeploymentProfile> deployment_profile;
  std::string cohort_scope = std::string(kDefaultCohortScope);
  std::optional<std::string> cohort_target_id;
  std::string signature;
  std::string signature_key_id;
  std::optional<std::string> signature_ml_dsa_65;
  std::optional<std::string> pubkey_ml_dsa_65;
  std::optional<std::string> pqc_key_id;
  friend bool operator==(const CompleteTrace&, const CompleteTrace&) = default;
};

// The one variant of a batch event ("complete_trace").
struct BatchEvent {
  CompleteTrace trace;
  TraceLevel trace_level = TraceLevel::Generic;
  friend bool operator==(const BatchEvent&, const BatchEvent&) = default;
};

struct BatchEnvelope {
  std::vector<BatchEvent> events;
  UtcTime batch_timestamp;
  UtcTime consent_timestamp;
  TraceLevel trace_level = TraceLevel::Generic;
  std::string trace_schema_version = std::string(kLegacySchemaVersion);
  std::optional<CorrelationMetadata> correlation_metadata;
  friend bool operator==(const BatchEnvelope&, const BatchEnvelope&) = default;
};

// Reading. Each reads one whole JSON text (whitespace around it allowed)
// or one parsed value; failures carry the reader's message (with its
// position, for text). No structural checks: see parse_batch_envelope.
Result<BatchEnvelope, json::JsonError> read_batch_envelope(std::string_view text);
Result<BatchEnvelope, json::JsonError> batch_envelope_from_value(const json::Value& value);
Result<CompleteTrace, json::JsonError> read_complete_trace(std::string_view text);

// JSON value forms (see the top of this file).
json::Value to_json_value(TraceLevel level);
json::Value to_json_value(const TraceComponent& component);
json::Value to_json_value(const DeploymentProfile& profile);
json::Value to_json_value(const CorrelationMetadata& metadata);
json::Value to_json_value(const CompleteTrace& trace);
json::Value to_json_value(const BatchEvent& event);
json::Value to_json_value(const BatchEnvelope& batch);

}  // namespace orvim::persist::trace
