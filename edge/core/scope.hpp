// The audience an envelope claims (CohortScope) and the key boundary of its
// content (KeyBoundaryScope): internally tagged JSON objects, "kind" first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orvim::edge {

struct CohortScope {
  enum class Kind : std::uint8_t { Public, SelfOnly, Family, Cohort };
  Kind kind = Kind::Public;
  std::string cohort_id;  // Cohort only

  static CohortScope public_scope() { return {Kind::Public, {}}; }
  static CohortScope self_only() { return {Kind::SelfOnly, {}}; }
  static CohortScope family() { return {Kind::Family, {}}; }
  static CohortScope cohort(std::string id) { return {Kind::Cohort, std::move(id)}; }

  // A community id gives Cohort, else the family flag gives Family, else
  // SelfOnly; never Public.
  static CohortScope default_for_audience(std::optional<std::string> community_id, bool family_context);

  json::Value to_json_value() const;
  // Reads the object (or array) form from a parsed value (the envelope's member, or
  // the policy blob a peer record holds).
  static Result<CohortScope, json::JsonError> from_json_value(const json::Value& v);
  // Public, SelfOnly, Family, or Cohort { cohort_id: "..." }.
  std::string message_text() const;
  friend bool operator==(const CohortScope&, const CohortScope&) = default;
};

// Read, held and written back; nothing in the edge acts on its value.
struct KeyBoundaryScope {
  enum class Kind : std::uint8_t { Process, Tenant, Channel, Cohort, DataClass };
  Kind kind = Kind::Process;
  std::string value;  // tenant_id, channel_id, cohort_id or class

  json::Value to_json_value() const;
  static Result<KeyBoundaryScope, json::JsonError> from_json_value(const json::Value& v);
  friend bool operator==(const KeyBoundaryScope&, const KeyBoundaryScope&) = default;
};

}  // namespace orvim::edge
