// Goals declared by federation keys, with their scope, meta-goal alignment
// and the filter of goal listings.
//
// Goal, written in this order: goal_id (UUID, lower-case hyphenated),
// declared_by_key_id, declared_at, goal_text, scope, meta_goal_alignment,
// retired_at (left out while the goal is active). Every key but retired_at
// is required when read; a goal without meta_goal_alignment is refused.
//
// GoalScope is tagged by its member `kind`, written first:
//   {"kind":"single_declarer"} | {"kind":"cohort","cohort_id":"..."} |
//   {"kind":"federation"}
// Reading takes the whole scope value first (the tag may stand anywhere):
//   1. object: `kind` required ("missing field `kind`"), given once
//      ("duplicate field `kind`"), a known word ("unknown variant ...");
//      for "cohort", `cohort_id` must be a string given once, other keys are
//      skipped; the two other scopes ignore every further key;
//   2. array: the tag first, then for "cohort" its cohort id
//      ("invalid length 0, expected struct variant GoalScope::Cohort with 1
//      element" when it is missing);
//   3. anything else: "invalid type: ..., expected internally tagged enum
//      GoalScope".
//
// MetaGoalAlignment {dimension (one of the seven M1 words), rationale,
// deliberation_ref? {artifact_type, artifact_id}}.
//
// Row hash: the goal's JSON value in the persistence canonical form (a goal
// carries no stored hash of its own to remove).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace orvim::persist::federation {

// A UUID held as its 16 bytes. Text form: 8-4-4-4-12 hexadecimal digits
// (either case read, lower case written) or 32 digits without hyphens.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static std::optional<Uuid> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

enum class M1Dimension : std::uint8_t { Sustainability, Adaptivity, Coherence, Plurality, Flourishing, Justice, Wonder };

// The lower-case wire word of a dimension, and back (none for any other text).
std::string_view to_string(M1Dimension d);
std::optional<M1Dimension> m1_dimension_from_name(std::string_view name);

struct GoalScope {
  enum class Kind : std::uint8_t { SingleDeclarer, Cohort, Federation };
  Kind kind = Kind::SingleDeclarer;
  std::string cohort_id;  // only for Cohort

  static GoalScope single_declarer() { return {Kind::SingleDeclarer, {}}; }
  static GoalScope cohort(std::string id) { return {Kind::Cohort, std::move(id)}; }
  static GoalScope federation() { return {Kind::Federation, {}}; }
  json::Value to_json_value() const;
  friend bool operator==(const GoalScope&, const GoalScope&) = default;
};

// "single_declarer" / "cohort" / "federation".
std::string_view to_string(GoalScope::Kind k);

struct DeliberationRef {
  std::string artifact_type;
  std::string artifact_id;
  // The record from its JSON text (both fields required).
  static Result<DeliberationRef, json::JsonError> deserialize_json(std::string_view text);
  friend bool operator==(const DeliberationRef&, const DeliberationRef&) = default;
};

struct MetaGoalAlignment {
  M1Dimension dimension = M1Dimension::Sustainability;
  std::string rationale;
  std::optional<DeliberationRef> deliberation_ref;
  friend bool operator==(const MetaGoalAlignment&, const MetaGoalAlignment&) = default;
};

// The comparison form of a goal text: runs of ASCII whitespace become one
// space and both ends are trimmed.
std::string canonicalize_goal_text(std::string_view text);

struct Goal {
  Uuid goal_id;
  std::string declared_by_key_id;
  UtcTime declared_at;
  std::string goal_text;
  GoalScope scope;
  MetaGoalAlignment meta_goal_alignment;
  std::optional<UtcTime> retired_at;

  static Result<Goal, json::JsonError> deserialize_json(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  std::string compute_persist_row_hash() const;
  friend bool operator==(const Goal&, const Goal&) = default;
};

struct GoalsFilter {
  std::optional<std::string> declared_by_key_id;
  std::optional<std::string> m1_dimension;
  std::optional<std::string> scope_kind;
  std::optional<std::string> cohort_id;
  bool include_retired = false;

  static Result<GoalsFilter, json::JsonError> deserialize_json(std::string_view text);
  friend bool operator==(const GoalsFilter&, const GoalsFilter&) = default;
};

}  // namespace orvim::persist::federation
