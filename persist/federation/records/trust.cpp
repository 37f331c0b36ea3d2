// Readers and writers of trust grants, trust rows and trust filters.
#include "persist/federation/records/trust.hpp"

#include "base/record.hpp"
#include "persist/federation/records/common.hpp"

namespace orvim::json {

using namespace persist::federation;  // NOLINT: the record types named below

// The position of a word is the numeric value of its enumerator: to_string indexes this array and
// trust_type_from_name casts the index back. "partnered" is at 1 and so is TrustType::Partnered;
// reordering or inserting on one side alone would silently swap meanings.
template <>
struct EnumNames<TrustType> {
  static constexpr std::string_view names[] = {"temporary", "partnered", "anonymous"};
};
// The same index rule binds these words to TrustRelationship: "direct" is 0, "registry" is 1.
template <>
struct EnumNames<TrustRelationship> {
  static constexpr std::string_view names[] = {"direct", "registry"};
};

// The order of this table is the order of the array form. Here trusted_by comes before
// trust_domains, the reverse of TrustRow, so the two tables cannot be exchanged or merged.
template <>
struct RecordTraits<TrustGrant> {
  static constexpr std::string_view name = "TrustGrant";
  static constexpr auto fields = std::tuple{
      field::required("key", &TrustGrant::key),
      field::required("trust_type", &TrustGrant::trust_type),
      field::required("trust_relationship", &TrustGrant::trust_relationship),
      field::required("trusted_by", &TrustGrant::trusted_by),
      field::optional("trust_domains", &TrustGrant::trust_domains),
      field::optional("expires_at", &TrustGrant::expires_at),
  };
};

// The first entry ties the JSON name "key" to the member key_id; to_json_value has to use the same
// name for a written row to be readable again.
template <>
struct RecordTraits<TrustRow> {
  static constexpr std::string_view name = "TrustRow";
  static constexpr auto fields = std::tuple{
      field::required("key", &TrustRow::key_id),
      field::required("trust_type", &TrustRow::trust_type),
      field::required("trust_relationship", &TrustRow::trust_relationship),
      field::optional("trust_domains", &TrustRow::trust_domains),
      field::required("trusted_by", &TrustRow::trusted_by),
      field::required("trusted_at", &TrustRow::trusted_at),
      field::optional("expires_at", &TrustRow::expires_at),
  };
};

// The type and relationship are plain texts here, not enums, so the word lists above are not
// applied while a filter is read. A caller that needs the enum can convert with
// trust_type_from_name and handle its empty result.
template <>
struct RecordTraits<TrustFilter> {
  static constexpr std::string_view name = "TrustFilter";
  static constexpr auto fields = std::tuple{
      field::optional("trust_type", &TrustFilter::trust_type),
      field::optional("trust_relationship", &TrustFilter::trust_relationship),
      field::optional("domain", &TrustFilter::domain),
      field::defaulted("include_expired", &TrustFilter::include_expired),
  };
};

}  // namespace orvim::json

namespace orvim::persist::federation {

// The value must be one of the declared enumerators, since it is used as an index without a range
// check.
std::string_view to_string(TrustType t) { return json::EnumNames<TrustType>::names[static_cast<std::size_t>(t)]; }
std::string_view to_string(TrustRelationship r) {
  return json::EnumNames<TrustRelationship>::names[static_cast<std::size_t>(r)];
}

// The comparison is exact and case-sensitive: "anonymous" matches at index 2 and gives
// TrustType::Anonymous, while "Anonymous" or an empty text gives nullopt.
std::optional<TrustType> trust_type_from_name(std::string_view name) {
  const auto& names = json::EnumNames<TrustType>::names;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (names[i] == name) return static_cast<TrustType>(i);
  }
  return std::nullopt;
}

std::optional<TrustRelationship> trust_relationship_from_name(std::string_view name) {
  const auto& names = json::EnumNames<TrustRelationship>::names;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (names[i] == name) return static_cast<TrustRelationship>(i);
  }
  return std::nullopt;
}

Result<TrustGrant, JsonError> TrustGrant::deserialize_json(std::string_view text) {
  return json::read_record<TrustGrant>(text);
}

// Enums go out through to_string, which uses the array that also names them for reading, so the
// written words and the accepted words cannot drift apart.
json::Value TrustGrant::to_json_value() const {
  return ObjectWriter()
      .put("key", key)
      .put("trust_type", to_string(trust_type))
      .put("trust_relationship", to_string(trust_relationship))
      .put("trusted_by", trusted_by)
      .put("trust_domains", trust_domains)
      .put("expires_at", expires_at)
      .take();
}

std::string TrustGrant::write_json() const { return json::to_compact_string(to_json_value()); }

Result<TrustRow, JsonError> TrustRow::deserialize_json(std::string_view text) {
  return json::read_record<TrustRow>(text);
}

// The members are put in the order of the TrustRow table, with trust_domains ahead of trusted_by.
json::Value TrustRow::to_json_value() const {
  return ObjectWriter()
      .put("key", key_id)
      .put("trust_type", to_string(trust_type))
      .put("trust_relationship", to_string(trust_relationship))
      .put("trust_domains", trust_domains)
      .put("trusted_by", trusted_by)
      .put("trusted_at", trusted_at)
      .put("expires_at", expires_at)
      .take();
}

std::string TrustRow::write_json() const { return json::to_compact_string(to_json_value()); }

Result<TrustFilter, JsonError> TrustFilter::deserialize_json(std::string_view text) {
  return json::read_record<TrustFilter>(text);
}

// include_expired is a plain bool and is written even when false, whereas the three texts may be
// unset.
json::Value TrustFilter::to_json_value() const {
  return ObjectWriter()
      .put("trust_type", trust_type)
      .put("trust_relationship", trust_relationship)
      .put("domain", domain)
      .put("include_expired", include_expired)
      .take();
}

std::string TrustFilter::write_json() const { return json::to_compact_string(to_json_value()); }

}  // namespace orvim::persist::federation
