// Readers, writers and row hash of goals.
#include "persist/federation/records/goal.hpp"

#include <utility>

#include "base/record.hpp"
#include "persist/federation/records/common.hpp"

namespace orvim::persist::federation {
namespace {

// Reads goals, their scopes and goal filters from JSON text, writes goals back and derives a
// goal's row hash. Reading starts at a deserialize_json method, which calls json::read_record for
// the record type; the RecordTraits tables name its keys, and the FieldReader specializations take
// over for UUIDs and scopes. Goal::to_json_value builds the written tree by hand, and both
// write_json and compute_persist_row_hash start from it. A key renamed in a table therefore has to
// be renamed in the writer too.
constexpr std::string_view kScopeNames[] = {"single_declarer", "cohort", "federation"};
constexpr std::string_view kScopeExpected = "internally tagged enum GoalScope";

// Gives 0 to 15 ('b' and 'B' are both 11), or -1 for any other character, on which Uuid::parse
// refuses the text.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

JsonError custom(std::string m) { return JsonError::custom(std::move(m)); }

// Reads a scope from its whole value (tag first in the array form).
Result<GoalScope, JsonError> scope_from_value(const json::Value& v) {
  auto tag_of = [](const json::Value& t) -> Result<GoalScope::Kind, JsonError> {
    if (!t.is_string()) return unexpected(json::detail::invalid_type(t, "variant identifier"));
    for (std::size_t i = 0; i < std::size(kScopeNames); ++i) {
      // The index becomes the enumerator, so the words must stand in the order of GoalScope::Kind:
      // "cohort" matches at 1, which is Kind::Cohort. The comparison is exact, so "Cohort" is an
      // unknown variant.
      if (t.as_string() == kScopeNames[i]) return static_cast<GoalScope::Kind>(i);
    }
    return unexpected(custom("unknown variant `" + t.as_string() +
                             "`, expected one of `single_declarer`, `cohort`, `federation`"));
  };
  GoalScope out;
  if (v.is_object()) {
    const json::Value* tag = nullptr;
    // The tag is looked for first because cohort_id may stand before it. The loop goes on after a
    // match so that a second `kind` is still found.
    for (const auto& m : v.as_object()) {
      if (m.key != "kind") continue;
      if (tag) return unexpected(json::detail::duplicate_field("kind"));
      tag = &m.value;
    }
    if (!tag) return unexpected(json::detail::missing_field("kind"));
    auto kind = tag_of(*tag);
    if (!kind) return unexpected(std::move(kind.error()));
    out.kind = *kind;
    // Only a cohort has a payload: {"kind":"federation","cohort_id":"x"} returns here with
    // cohort_id left empty.
    if (out.kind != GoalScope::Kind::Cohort) return out;
    bool seen = false;
    for (const auto& m : v.as_object()) {
      if (m.key != "cohort_id") continue;
      if (seen) return unexpected(json::detail::duplicate_field("cohort_id"));
      seen = true;
      if (auto e = json::detail::string_from_value(m.value, out.cohort_id); !e) return unexpected(std::move(e.error()));
    }
    if (!seen) return unexpected(json::detail::missing_field("cohort_id"));
    return out;
  }
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.empty()) return unexpected(custom("invalid length 0, expected " + std::string(kScopeExpected)));
    auto kind = tag_of(a[0]);
    if (!kind) return unexpected(std::move(kind.error()));
    out.kind = *kind;
    if (out.kind != GoalScope::Kind::Cohort) return out;
    constexpr std::string_view kCohortExpected = "struct variant GoalScope::Cohort with 1 element";
    // Only the tag is present here. The reported lengths leave the tag out: ["cohort"] gives 0,
    // ["cohort","a","b"] gives 3 - 1 = 2.
    if (a.size() < 2) return unexpected(custom("invalid length 0, expected " + std::string(kCohortExpected)));
    if (a.size() > 2) {
      return unexpected(custom("invalid length " + std::to_string(a.size() - 1) + ", expected " +
                               std::string(kCohortExpected)));
    }
    if (auto e = json::detail::string_from_value(a[1], out.cohort_id); !e) return unexpected(std::move(e.error()));
    return out;
  }
  return unexpected(json::detail::invalid_type(v, kScopeExpected));
}

}  // namespace
}  // namespace orvim::persist::federation

namespace orvim::json {

using namespace persist::federation;  // NOLINT: the record types named below

template <>
struct EnumNames<M1Dimension> {
  // Same order as the M1Dimension enumerators, since to_string and m1_dimension_from_name convert
  // by index: Coherence is 2 and names[2] is "coherence".
  static constexpr std::string_view names[] = {"sustainability", "adaptivity", "coherence", "plurality",
                                               "flourishing",    "justice",    "wonder"};
};

// read has a Reader to take the error position from; from_value has only a parsed tree, so its
// error gets none. Both assign out only once the UUID has parsed.
template <>
struct FieldReader<Uuid> {
  static Result<void, JsonError> read(Reader& r, Uuid& out) {
    std::string text;
    if (auto e = detail::read_string(r, text); !e) return e;
    auto u = Uuid::parse(text);
    if (!u) return unexpected(r.fix_position(JsonError::custom("invalid UUID: \"" + text + "\"")));
    out = *u;
    return {};
  }
  static Result<void, JsonError> from_value(const Value& v, Uuid& out) {
    std::string text;
    if (auto e = detail::string_from_value(v, text); !e) return e;
    auto u = Uuid::parse(text);
    if (!u) return unexpected(JsonError::custom("invalid UUID: \"" + text + "\""));
    out = *u;
    return {};
  }
};

template <>
struct FieldReader<GoalScope> {
  static Result<void, JsonError> read(Reader& r, GoalScope& out) {
    // Scalars and the end of input (b below zero) are turned away before parse_value, so the error
    // is raised where the value starts.
    int b = r.parse_whitespace();
    if (b != '{' && b != '[') {
      if (b < 0) return unexpected(r.peek_error(JsonErrorCode::eof_while_parsing_value));
      return unexpected(r.peek_invalid_type(kScopeExpected));
    }
    // The tree must hold on to repeated keys, or scope_from_value could not report a second `kind`
    // or `cohort_id`.
    ReadOptions keep;
    keep.duplicates = DuplicateKeys::keep_all;
    auto v = r.parse_value(keep);
    if (!v) return unexpected(std::move(v.error()));
    auto s = scope_from_value(*v);
    if (!s) return unexpected(r.fix_position(std::move(s.error())));
    out = std::move(*s);
    return {};
  }
  static Result<void, JsonError> from_value(const Value& v, GoalScope& out) {
    auto s = scope_from_value(v);
    if (!s) return unexpected(std::move(s.error()));
    out = std::move(*s);
    return {};
  }
};

template <>
struct RecordTraits<DeliberationRef> {
  static constexpr std::string_view name = "DeliberationRef";
  static constexpr auto fields = std::tuple{
      field::required("artifact_type", &DeliberationRef::artifact_type),
      field::required("artifact_id", &DeliberationRef::artifact_id),
  };
};

template <>
struct RecordTraits<MetaGoalAlignment> {
  static constexpr std::string_view name = "MetaGoalAlignment";
  static constexpr auto fields = std::tuple{
      field::required("dimension", &MetaGoalAlignment::dimension),
      field::required("rationale", &MetaGoalAlignment::rationale),
      field::optional("deliberation_ref", &MetaGoalAlignment::deliberation_ref),
  };
};

template <>
struct RecordTraits<Goal> {
  static constexpr std::string_view name = "Goal";
  static constexpr auto fields = std::tuple{
      field::required("goal_id", &Goal::goal_id),
      field::required("declared_by_key_id", &Goal::declared_by_key_id),
      field::required("declared_at", &Goal::declared_at),
      field::required("goal_text", &Goal::goal_text),
      field::required("scope", &Goal::scope),
      field::required("meta_goal_alignment", &Goal::meta_goal_alignment),
      field::optional("retired_at", &Goal::retired_at),
  };
};

// m1_dimension and scope_kind are plain strings here, so an unknown word is not refused by the
// enum tables while reading.
template <>
struct RecordTraits<GoalsFilter> {
  static constexpr std::string_view name = "GoalsFilter";
  static constexpr auto fields = std::tuple{
      field::optional("declared_by_key_id", &GoalsFilter::declared_by_key_id),
      field::optional("m1_dimension", &GoalsFilter::m1_dimension),
      field::optional("scope_kind", &GoalsFilter::scope_kind),
      field::optional("cohort_id", &GoalsFilter::cohort_id),
      field::defaulted("include_retired", &GoalsFilter::include_retired),
  };
};

}  // namespace orvim::json

namespace orvim::persist::federation {

std::optional<Uuid> Uuid::parse(std::string_view text) {
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  Uuid u;
  // Counts digits alone, while i also counts hyphens. Both accepted lengths hold 32 digits (36 - 4
  // hyphens), so nibble / 2 ends at 15, the last byte.
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int d = hex_digit(text[i]);
    if (d < 0) return std::nullopt;
    // An even nibble fills the high half, an odd one the low half: "a3" makes the byte 0xa0, then
    // 0xa3. The OR relies on the bytes starting at zero.
    u.bytes[nibble / 2] = static_cast<std::uint8_t>(u.bytes[nibble / 2] | (nibble % 2 ? d : d << 4));
    ++nibble;
  }
  return u;
}

// One text comes out whichever form was read, so a goal_id given in upper case or without hyphens
// enters the row hash the same way.
std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[bytes[i] >> 4]);
    s.push_back(kHex[bytes[i] & 0xf]);
  }
  return s;
}

std::string_view to_string(M1Dimension d) { return json::EnumNames<M1Dimension>::names[static_cast<std::size_t>(d)]; }

std::optional<M1Dimension> m1_dimension_from_name(std::string_view name) {
  const auto& names = json::EnumNames<M1Dimension>::names;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (names[i] == name) return static_cast<M1Dimension>(i);
  }
  return std::nullopt;
}

std::string_view to_string(GoalScope::Kind k) { return kScopeNames[static_cast<std::size_t>(k)]; }

// Text left in cohort_id under another kind is not written, though the defaulted operator== still
// compares it.
json::Value GoalScope::to_json_value() const {
  ObjectWriter w;
  w.put("kind", to_string(kind));
  if (kind == Kind::Cohort) w.put("cohort_id", cohort_id);
  return w.take();
}

Result<Goal, JsonError> Goal::deserialize_json(std::string_view text) { return json::read_record<Goal>(text); }

Result<DeliberationRef, JsonError> DeliberationRef::deserialize_json(std::string_view text) {
  return json::read_record<DeliberationRef>(text);
}

json::Value Goal::to_json_value() const {
  ObjectWriter align;
  align.put("dimension", to_string(meta_goal_alignment.dimension)).put("rationale", meta_goal_alignment.rationale);
  // Without a reference the key is left out rather than written as null.
  if (const auto& d = meta_goal_alignment.deliberation_ref) {
    align.put("deliberation_ref",
              ObjectWriter().put("artifact_type", d->artifact_type).put("artifact_id", d->artifact_id).take());
  }
  return ObjectWriter()
      .put("goal_id", goal_id.to_string())
      .put("declared_by_key_id", declared_by_key_id)
      .put("declared_at", declared_at)
      .put("goal_text", goal_text)
      .put("scope", scope.to_json_value())
      .put("meta_goal_alignment", align.take())
      .put("retired_at", retired_at)
      .take();
}

std::string Goal::write_json() const { return json::to_compact_string(to_json_value()); }
// retired_at belongs to the hashed tree, so retiring a goal changes its row hash.
std::string Goal::compute_persist_row_hash() const { return row_hash_of(to_json_value()); }

Result<GoalsFilter, JsonError> GoalsFilter::deserialize_json(std::string_view text) {
  return json::read_record<GoalsFilter>(text);
}

static bool goal_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// A run of whitespace only sets pending, and the space is written when the next other character
// arrives. Leading runs find out empty and trailing ones never meet a further character, so both
// vanish: " a \t b " becomes "a b", and blank text becomes empty. Letter case is kept.
std::string canonicalize_goal_text(std::string_view text) {
  std::string out;
  bool pending = false;
  for (char c : text) {
    if (goal_space(c)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace orvim::persist::federation
