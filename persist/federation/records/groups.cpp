// Readers, writers and row hashes of families, communities, their roster
// entries and membership revocations.
#include "persist/federation/records/groups.hpp"

#include "base/record.hpp"
#include "persist/federation/records/common.hpp"

namespace orvim::json {

using namespace persist::federation;  // NOLINT: the record types named below

// Reads families, communities, roster entries, membership revocations and their signed wrappers
// from JSON, and writes them back. Each record type has a RecordTraits table that
// json::read_record follows, going down into nested records such as the members of a family
// through their own tables. Writing goes the other way through to_json_value, where small
// templates build the parts that the family and community types have in common. The text form and,
// for the four types that have one, the row hash are both made from that tree, so a change to a
// to_json_value method affects both.
#define ORVIM_ROSTER_TRAITS(Type)                                                         \
  template <>                                                                             \
  struct RecordTraits<Type> {                                                             \
    static constexpr std::string_view name = #Type;                                       \
    static constexpr auto fields = std::tuple{field::required("key_id", &Type::key_id),   \
                                              field::required("joined_at", &Type::joined_at), \
                                              field::optional("role", &Type::role)};      \
  };
// The three roster types share fields but no base class, and a table needs member pointers of its
// own type, so the macro writes one table for each. #Type turns the argument into the record name,
// here "RosterMember".
ORVIM_ROSTER_TRAITS(RosterMember)
ORVIM_ROSTER_TRAITS(FamilyMember)
ORVIM_ROSTER_TRAITS(CommunityMember)
#undef ORVIM_ROSTER_TRAITS

template <>
struct RecordTraits<Family> {
  static constexpr std::string_view name = "Family";
  // The entries stand in the index order that the header gives for the array form, so a field put
  // in the middle would shift the ones after it. The hash must be present but is read as plain
  // text; compute_persist_row_hash derives it afresh.
  static constexpr auto fields = std::tuple{
      field::required("family_key_id", &Family::family_key_id),
      field::required("family_name", &Family::family_name),
      field::required("members", &Family::members),
      field::required("founded_at", &Family::founded_at),
      field::required("consensus_protocol", &Family::consensus_protocol),
      field::defaulted("consensus_protocol_entrenched", &Family::consensus_protocol_entrenched),
      field::required("persist_row_hash", &Family::persist_row_hash),
  };
};

// Differs from the family table in two ways besides the key names: there is no entrenched flag,
// and policy_blob may hold a JSON value of any shape.
template <>
struct RecordTraits<Community> {
  static constexpr std::string_view name = "Community";
  static constexpr auto fields = std::tuple{
      field::required("community_key_id", &Community::community_key_id),
      field::required("community_name", &Community::community_name),
      field::required("members", &Community::members),
      field::required("founded_at", &Community::founded_at),
      field::required("consensus_protocol", &Community::consensus_protocol),
      field::optional("policy_blob", &Community::policy_blob),
      field::required("persist_row_hash", &Community::persist_row_hash),
  };
};

// A missing witness_set reads as an empty list, whereas a missing reason stays an empty optional,
// so "no reason" and "empty reason" remain distinct.
template <>
struct RecordTraits<FamilyMembershipRevocation> {
  static constexpr std::string_view name = "FamilyMembershipRevocation";
  static constexpr auto fields = std::tuple{
      field::required("family_key_id", &FamilyMembershipRevocation::family_key_id),
      field::required("removed_identity_key_id", &FamilyMembershipRevocation::removed_identity_key_id),
      field::required("removed_at", &FamilyMembershipRevocation::removed_at),
      field::required("effective_at", &FamilyMembershipRevocation::effective_at),
      field::optional("reason", &FamilyMembershipRevocation::reason),
      field::defaulted("witness_set", &FamilyMembershipRevocation::witness_set),
      field::required("persist_row_hash", &FamilyMembershipRevocation::persist_row_hash),
  };
};

// Apart from the first key these entries match the family revocation table. The two must stay
// alike, because revocation_value writes both types.
template <>
struct RecordTraits<CommunityMembershipRevocation> {
  static constexpr std::string_view name = "CommunityMembershipRevocation";
  static constexpr auto fields = std::tuple{
      field::required("community_key_id", &CommunityMembershipRevocation::community_key_id),
      field::required("removed_identity_key_id", &CommunityMembershipRevocation::removed_identity_key_id),
      field::required("removed_at", &CommunityMembershipRevocation::removed_at),
      field::required("effective_at", &CommunityMembershipRevocation::effective_at),
      field::optional("reason", &CommunityMembershipRevocation::reason),
      field::defaulted("witness_set", &CommunityMembershipRevocation::witness_set),
      field::required("persist_row_hash", &CommunityMembershipRevocation::persist_row_hash),
  };
};

// A wrapper is a record with one field, whose content is read by the table of the wrapped type.
// The key must match the one SignedFamily::to_json_value writes.
template <>
struct RecordTraits<SignedFamily> {
  static constexpr std::string_view name = "SignedFamily";
  static constexpr auto fields = std::tuple{field::required("family", &SignedFamily::family)};
};
template <>
struct RecordTraits<SignedCommunity> {
  static constexpr std::string_view name = "SignedCommunity";
  static constexpr auto fields = std::tuple{field::required("community", &SignedCommunity::community)};
};
template <>
struct RecordTraits<SignedFamilyMembershipRevocation> {
  static constexpr std::string_view name = "SignedFamilyMembershipRevocation";
  static constexpr auto fields = std::tuple{field::required(
      "family_membership_revocation", &SignedFamilyMembershipRevocation::family_membership_revocation)};
};
template <>
struct RecordTraits<SignedCommunityMembershipRevocation> {
  static constexpr std::string_view name = "SignedCommunityMembershipRevocation";
  static constexpr auto fields = std::tuple{field::required(
      "community_membership_revocation", &SignedCommunityMembershipRevocation::community_membership_revocation)};
};

}  // namespace orvim::json

namespace orvim::persist::federation {

namespace {

// Works for any type with key_id, joined_at and role, which lets the three roster types share one
// written form. An absent role leaves its key out. The result is also nested in families and
// communities, so a change here reaches their row hashes.
template <class M>
json::Value member_value(const M& m) {
  return ObjectWriter().put("key_id", m.key_id).put("joined_at", m.joined_at).put("role", m.role).take();
}

// Keeps the roster order and does not sort, so the same members in another order give a different
// JSON value. An empty roster becomes an empty array, not a missing key.
template <class M>
json::Value members_value(const std::vector<M>& members) {
  json::Array a;
  a.reserve(members.size());
  for (const auto& m : members) a.push_back(member_value(m));
  return json::Value::array(std::move(a));
}

// The two revocation types differ only in the name of the group key, so the caller passes that
// name with its value, for example "family_key_id" and r.family_key_id. The other six fields are
// taken from r by name, and reason is left out when absent, as role is in member_value.
template <class R>
json::Value revocation_value(const R& r, std::string_view group_key, const std::string& group_key_id) {
  return ObjectWriter()
      .put(group_key, group_key_id)
      .put("removed_identity_key_id", r.removed_identity_key_id)
      .put("removed_at", r.removed_at)
      .put("effective_at", r.effective_at)
      .put("reason", r.reason)
      .put("witness_set", r.witness_set)
      .put("persist_row_hash", r.persist_row_hash)
      .take();
}

// Each record supplies its own tree, so an element of the list has the same content as that
// record's write_json, stored hash included. An empty span gives [].
template <class R>
std::string array_text(std::span<const R> records) {
  json::Array a;
  a.reserve(records.size());
  for (const auto& r : records) a.push_back(r.to_json_value());
  return json::to_compact_string(json::Value::array(std::move(a)));
}

}  // namespace

Result<RosterMember, JsonError> RosterMember::deserialize_json(std::string_view text) {
  return json::read_record<RosterMember>(text);
}
json::Value RosterMember::to_json_value() const { return member_value(*this); }
std::string RosterMember::write_json() const { return json::to_compact_string(to_json_value()); }

Result<FamilyMember, JsonError> FamilyMember::deserialize_json_edge(std::string_view text) {
  return json::read_record<FamilyMember>(text);
}
// The elements are read by the FamilyMember table. The result is either the whole roster or one
// error, never the entries that came before a bad one.
Result<std::vector<FamilyMember>, JsonError> FamilyMember::list_from_json(std::string_view text) {
  return json::read_record<std::vector<FamilyMember>>(text);
}
json::Value FamilyMember::to_json_value() const { return member_value(*this); }
std::string FamilyMember::write_json() const { return json::to_compact_string(to_json_value()); }

Result<CommunityMember, JsonError> CommunityMember::deserialize_json_edge(std::string_view text) {
  return json::read_record<CommunityMember>(text);
}
Result<std::vector<CommunityMember>, JsonError> CommunityMember::list_from_json(std::string_view text) {
  return json::read_record<std::vector<CommunityMember>>(text);
}
json::Value CommunityMember::to_json_value() const { return member_value(*this); }
std::string CommunityMember::write_json() const { return json::to_compact_string(to_json_value()); }

Result<Family, JsonError> Family::deserialize_json_edge(std::string_view text) {
  return json::read_record<Family>(text);
}
// Uses the same field table as deserialize_json_edge, for a family that already sits inside a
// parsed tree and so needs no second pass through text.
Result<Family, JsonError> Family::from_json_value(const json::Value& v) {
  return json::read_record_from_value<Family>(v);
}
// consensus_protocol_entrenched is written even when false, though a reader may find it missing. A
// family read without the key is therefore written, and hashed, as if it had said false.
json::Value Family::to_json_value() const {
  return ObjectWriter()
      .put("family_key_id", family_key_id)
      .put("family_name", family_name)
      .put("members", members_value(members))
      .put("founded_at", founded_at)
      .put("consensus_protocol", consensus_protocol)
      .put("consensus_protocol_entrenched", consensus_protocol_entrenched)
      .put("persist_row_hash", persist_row_hash)
      .take();
}
std::string Family::write_json() const { return json::to_compact_string(to_json_value()); }
// The tree passed on still holds persist_row_hash, which is not part of the hashed form. The
// result thus does not depend on what the field holds, and can be computed before the field is
// filled in.
std::string Family::compute_persist_row_hash() const { return row_hash_of(to_json_value()); }

Result<Community, JsonError> Community::deserialize_json_edge(std::string_view text) {
  return json::read_record<Community>(text);
}
Result<Community, JsonError> Community::from_json_value(const json::Value& v) {
  return json::read_record_from_value<Community>(v);
}
// policy_blob is already a JSON tree, so put_tree nests it as a value instead of writing it as a
// string. Since null is read as none, a community given with a null blob is written without the
// key.
json::Value Community::to_json_value() const {
  return ObjectWriter()
      .put("community_key_id", community_key_id)
      .put("community_name", community_name)
      .put("members", members_value(members))
      .put("founded_at", founded_at)
      .put("consensus_protocol", consensus_protocol)
      .put_tree("policy_blob", policy_blob)
      .put("persist_row_hash", persist_row_hash)
      .take();
}
std::string Community::write_json() const { return json::to_compact_string(to_json_value()); }
// The roster and the policy are part of the hashed tree, so adding a member or changing the blob
// calls for a new hash.
std::string Community::compute_persist_row_hash() const { return row_hash_of(to_json_value()); }

Result<FamilyMembershipRevocation, JsonError> FamilyMembershipRevocation::deserialize_json_edge(std::string_view text) {
  return json::read_record<FamilyMembershipRevocation>(text);
}
json::Value FamilyMembershipRevocation::to_json_value() const {
  return revocation_value(*this, "family_key_id", family_key_id);
}
std::string FamilyMembershipRevocation::write_json() const { return json::to_compact_string(to_json_value()); }
// The name of the group key is hashed along with the values, so a family and a community
// revocation with equal values are still different objects.
std::string FamilyMembershipRevocation::compute_persist_row_hash() const { return row_hash_of(to_json_value()); }

Result<CommunityMembershipRevocation, JsonError> CommunityMembershipRevocation::deserialize_json_edge(
    std::string_view text) {
  return json::read_record<CommunityMembershipRevocation>(text);
}
json::Value CommunityMembershipRevocation::to_json_value() const {
  return revocation_value(*this, "community_key_id", community_key_id);
}
std::string CommunityMembershipRevocation::write_json() const { return json::to_compact_string(to_json_value()); }
std::string CommunityMembershipRevocation::compute_persist_row_hash() const { return row_hash_of(to_json_value()); }

Result<SignedFamily, JsonError> SignedFamily::deserialize_json_edge(std::string_view text) {
  return json::read_record<SignedFamily>(text);
}
// The wrapped family keeps its own persist_row_hash inside the nested object; the wrapper adds no
// hash and no field beside it.
json::Value SignedFamily::to_json_value() const { return ObjectWriter().put("family", family.to_json_value()).take(); }
std::string SignedFamily::write_json() const { return json::to_compact_string(to_json_value()); }

Result<SignedCommunity, JsonError> SignedCommunity::deserialize_json_edge(std::string_view text) {
  return json::read_record<SignedCommunity>(text);
}
json::Value SignedCommunity::to_json_value() const {
  return ObjectWriter().put("community", community.to_json_value()).take();
}
std::string SignedCommunity::write_json() const { return json::to_compact_string(to_json_value()); }

Result<SignedFamilyMembershipRevocation, JsonError> SignedFamilyMembershipRevocation::deserialize_json_edge(
    std::string_view text) {
  return json::read_record<SignedFamilyMembershipRevocation>(text);
}
// Nests the tree that revocation_value built, so the wrapper follows any change to the
// revocation's fields by itself.
json::Value SignedFamilyMembershipRevocation::to_json_value() const {
  return ObjectWriter().put("family_membership_revocation", family_membership_revocation.to_json_value()).take();
}
std::string SignedFamilyMembershipRevocation::write_json() const { return json::to_compact_string(to_json_value()); }

Result<SignedCommunityMembershipRevocation, JsonError> SignedCommunityMembershipRevocation::deserialize_json_edge(
    std::string_view text) {
  return json::read_record<SignedCommunityMembershipRevocation>(text);
}
json::Value SignedCommunityMembershipRevocation::to_json_value() const {
  return ObjectWriter()
      .put("community_membership_revocation", community_membership_revocation.to_json_value())
      .take();
}
std::string SignedCommunityMembershipRevocation::write_json() const {
  return json::to_compact_string(to_json_value());
}

// Taking a span lets array_text deduce the record type; a std::vector passed to the template
// directly would not match std::span<const R>.
std::string families_to_json(std::span<const Family> families) { return array_text(families); }
std::string communities_to_json(std::span<const Community> communities) { return array_text(communities); }

}  // namespace orvim::persist::federation
