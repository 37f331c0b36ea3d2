#include "persist/trace/batch.hpp"

#include <algorithm>

namespace orvim::persist::trace {
namespace {

// True when `v`, standing at `depth`, and everything inside it stand at most
// kMaxComponentDataDepth levels deep. The depth is tested before the kind, so
// the recursion never goes past one level beyond the limit.
bool within_depth(const json::Value& v, std::uint64_t depth) {
  if (depth > kMaxComponentDataDepth) return false;
  if (v.is_array()) {
    for (const auto& e : v.as_array()) {
      if (!within_depth(e, depth + 1)) return false;
    }
  } else if (v.is_object()) {
    for (const auto& m : v.as_object()) {
      if (!within_depth(m.value, depth + 1)) return false;
    }
  }
  return true;
}

bool data_within_depth(const ComponentData& data) {
  if (!data.value.is_object()) return true;
  for (const auto& m : data.value.as_object()) {
    if (!within_depth(m.value, 1)) return false;
  }
  return true;
}

}  // namespace

Result<BatchEnvelope, TraceSchemaError> parse_batch_envelope(ByteSpan body) {
  auto read = read_batch_envelope(as_chars(body));
  if (!read) return unexpected(TraceSchemaError::malformed_json(read.error().text()));
  BatchEnvelope batch = std::move(*read);

  if (std::find(kSupportedSchemaVersions.begin(), kSupportedSchemaVersions.end(), batch.trace_schema_version) ==
      kSupportedSchemaVersions.end()) {
    return unexpected(TraceSchemaError::unsupported_version(batch.trace_schema_version));
  }
  if (batch.events.empty()) return unexpected(TraceSchemaError::missing_field("events"));

  for (const auto& event : batch.events) {
    for (const auto& component : event.trace.components) {
      if (!data_within_depth(component.data)) {
        return unexpected(TraceSchemaError::data_too_deep(kMaxComponentDataDepth));
      }
    }
    if (event.trace.trace_schema_version == "2.7.9" && !event.trace.deployment_profile) {
      return unexpected(TraceSchemaError::missing_field("deployment_profile"));
    }
  }
  return batch;
}

}  // namespace orvim::persist::trace
