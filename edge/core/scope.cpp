// Reading and writing the two scope records.
#include "edge/core/scope.hpp"

#include <array>

#include "base/record.hpp"

namespace orvim::edge {

namespace {

// One row describes one enumerator in a tagged scope: how it is spelled in JSON, which member
// carries its text, and how error messages name it. The views point at string literals, so the
// rows own nothing.
struct TagInfo {
  std::string_view tag;
  std::string_view field;    // empty: no field
  std::string_view variant;  // the value's name in messages
};

// Row order must match CohortScope::Kind, because the row index is cast to Kind on reading and
// Kind is cast to the index on writing. "family" sits at index 2, which is Kind::Family; swapping
// two rows would silently change the meaning of stored scopes.
constexpr std::array<TagInfo, 4> kCohortTags{
    {{"public", "", "Public"}, {"self", "", "SelfOnly"}, {"family", "", "Family"}, {"cohort", "cohort_id", "Cohort"}}};
// The same index rule ties these rows to KeyBoundaryScope::Kind, so a new enumerator needs its row
// at the same position. The member name can differ from the tag: "data_class" keeps its text under
// "class".
constexpr std::array<TagInfo, 5> kBoundaryTags{{{"process", "", "Process"},
                                                {"tenant", "tenant_id", "Tenant"},
                                                {"channel", "channel_id", "Channel"},
                                                {"cohort", "cohort_id", "Cohort"},
                                                {"data_class", "class", "DataClass"}}};

// One internally tagged value: the tag's index and its field's text. Read
// from the object form ("kind" and the field by name) or the array form
// (the tag text, then the field's value).
template <std::size_t N>
Result<std::pair<std::size_t, std::string>, json::JsonError> read_tagged(const json::Value& v,
                                                                         const std::array<TagInfo, N>& tags,
                                                                         std::string_view expected,
                                                                         std::string_view type_name) {
  using json::JsonError;
  const bool array_form = v.is_array();
  if (!v.is_object() && !array_form) return unexpected(json::detail::invalid_type(v, expected));
  const json::Value* kind = nullptr;
  // In the array form the tag is the first element, so an empty array is reported as a missing
  // "kind" rather than as a wrong length.
  if (array_form) {
    if (v.as_array().empty()) return unexpected(json::detail::missing_field("kind"));
    kind = &v.as_array().front();
  } else {
    // The scan runs over the whole object instead of stopping at the first match, so that a second
    // "kind" is an error and neither of the two silently wins.
    for (const auto& [k, val] : v.as_object()) {
      if (k != "kind") continue;
      if (kind) return unexpected(json::detail::duplicate_field("kind"));
      kind = &val;
    }
  }
  if (!kind) return unexpected(json::detail::missing_field("kind"));
  if (!kind->is_string()) return unexpected(json::detail::invalid_type(*kind, "a string"));
  for (std::size_t i = 0; i < N; ++i) {
    // The comparison is exact and case-sensitive: "family" matches, "Family" falls through to the
    // unknown variant error.
    if (kind->as_string() != tags[i].tag) continue;
    // A value without a field ignores whatever else the input holds.
    if (tags[i].field.empty()) return std::pair{i, std::string()};
    if (array_form) {
      const auto& items = v.as_array();
      if (items.size() != 2) {
        // The reported length leaves out the tag element. ["cohort"] gives "invalid length 0" and
        // ["cohort", "a", "b"] gives "invalid length 2", both against an expected 1.
        return unexpected(JsonError::custom("invalid length " + std::to_string(items.size() - 1) +
                                            ", expected struct variant " + std::string(type_name) +
                                            "::" + std::string(tags[i].variant) + " with 1 element"));
      }
      if (!items[1].is_string()) return unexpected(json::detail::invalid_type(items[1], "a string"));
      return std::pair{i, items[1].as_string()};
    }
    const json::Value* field = nullptr;
    // Other members are skipped without error, but a repeated field is refused. {"kind": "cohort",
    // "cohort_id": "a", "x": 1} yields index 3 and "a".
    for (const auto& [k, val] : v.as_object()) {
      if (k != tags[i].field) continue;
      if (field) return unexpected(json::detail::duplicate_field(tags[i].field));
      field = &val;
    }
    if (!field) return unexpected(json::detail::missing_field(tags[i].field));
    if (!field->is_string()) return unexpected(json::detail::invalid_type(*field, "a string"));
    return std::pair{i, field->as_string()};
  }
  // Reached only when no row matched. For a cohort scope with kind "friends" the text ends in
  // "expected one of `public`, `self`, `family`, `cohort`", in table order.
  std::string list;
  for (std::size_t i = 0; i < N; ++i) {
    if (i) list += i + 1 == N ? ", " : ", ";
    list += "`" + std::string(tags[i].tag) + "`";
  }
  std::string msg = "unknown variant `" + kind->as_string() + "`, expected one of " + list;
  return unexpected(JsonError::custom(std::move(msg)));
}

// Writes the object form only, even for a value that was read from an array. The index is not
// range-checked, so it must come from a valid Kind.
template <std::size_t N>
json::Value write_tagged(std::size_t index, const std::string& value, const std::array<TagInfo, N>& tags) {
  json::Value out = json::Value::object();
  out.set("kind", json::Value::string(std::string(tags[index].tag)));
  if (!tags[index].field.empty()) out.set(std::string(tags[index].field), json::Value::string(value));
  return out;
}

}  // namespace

CohortScope CohortScope::default_for_audience(std::optional<std::string> community_id, bool family_context) {
  // Only the presence of the id is tested, not its text, and it wins even when family_context is
  // true.
  if (community_id) return cohort(std::move(*community_id));
  return family_context ? family() : self_only();
}

json::Value CohortScope::to_json_value() const {
  // A cohort_id left on a scope of another kind is not written, since only the Cohort row names a
  // field.
  return write_tagged(static_cast<std::size_t>(kind), cohort_id, kCohortTags);
}

Result<CohortScope, json::JsonError> CohortScope::from_json_value(const json::Value& v) {
  auto r = read_tagged(v, kCohortTags, "internally tagged enum CohortScope", "CohortScope");
  if (!r) return unexpected(r.error());
  // The index came from a matching row, so the cast lands on an enumerator. For kinds without a
  // field the text is empty, which makes the result compare equal to what public_scope, self_only
  // or family build.
  return CohortScope{static_cast<Kind>(r->first), std::move(r->second)};
}

std::string CohortScope::message_text() const {
  switch (kind) {
    case Kind::Public:
      return "Public";
    case Kind::SelfOnly:
      return "SelfOnly";
    case Kind::Family:
      return "Family";
    case Kind::Cohort:
      // Cohort alone carries text, so it leaves the switch to have its id quoted below.
      break;
  }
  std::string out = "Cohort { cohort_id: ";
  json::append_debug_quoted(cohort_id, out);
  return out + " }";
}

json::Value KeyBoundaryScope::to_json_value() const {
  return write_tagged(static_cast<std::size_t>(kind), value, kBoundaryTags);
}

Result<KeyBoundaryScope, json::JsonError> KeyBoundaryScope::from_json_value(const json::Value& v) {
  auto r = read_tagged(v, kBoundaryTags, "internally tagged enum KeyBoundaryScope", "KeyBoundaryScope");
  if (!r) return unexpected(r.error());
  return KeyBoundaryScope{static_cast<Kind>(r->first), std::move(r->second)};
}

}  // namespace orvim::edge
