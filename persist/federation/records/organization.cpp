// Readers, writers and row hashes of the organisation, membership and
// partner records.
//
// The steward signatures are read through a private mirror of
// ThresholdSignature so that this file adds no reading rules to a type that
// the verification library owns.
#include "persist/federation/records/organization.hpp"

#include <utility>

#include "base/record.hpp"
#include "persist/federation/records/common.hpp"

namespace orvim::persist::federation {
namespace {

// Converts organisations, memberships and partner records between structs and JSON, and hashes
// their rows. Text enters through deserialize_json_edge, where json::read_record follows the
// matching RecordTraits table; it leaves through to_json_value, which feeds write_json and, for
// the three inner records, compute_persist_row_hash. Most types are read straight into their
// public struct, but the signed partner record is first read into the two private structs here and
// then moved across. These structs come before the orvim::json block because the specialisations
// in it name them.
struct StewardSignature {
  std::string member_id;
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
};

// Holds a signed partner record only while SignedPartnerRecord::deserialize_json_edge runs. It
// differs from the public struct in two members: the signatures use the private mirror, and the
// threshold is a json::Usize instead of a plain 64-bit integer. A new member of
// SignedPartnerRecord therefore needs an entry here, in the field table, in the copying steps of
// the reader and in the writer.
struct SignedPartnerRecordWire {
  PartnerRecord partner_record;
  std::vector<StewardSignature> steward_signatures;
  json::Usize threshold;
};

}  // namespace
}  // namespace orvim::persist::federation

namespace orvim::json {

using persist::federation::OrgMembership;
using persist::federation::Organization;
using persist::federation::PartnerRecord;
using persist::federation::SignedOrganization;
using persist::federation::SignedOrgMembership;
using persist::federation::SignedPartnerRecordWire;
using persist::federation::StewardSignature;

template <>
struct RecordTraits<Organization> {
  static constexpr std::string_view name = "Organization";
  // The position of an entry is its index in the array form, so inserting one in the middle shifts
  // the meaning of existing arrays. The last required entry is ed25519_signature_base64 at index
  // 11, which gives the minimum of 12 elements. An array of exactly 12 leaves
  // mldsa65_signature_base64 and withdrawn_at unset and persist_row_hash empty.
  static constexpr auto fields = std::tuple{
      field::required("attestation_id", &Organization::attestation_id),
      field::required("org_id", &Organization::org_id),
      field::required("name", &Organization::name),
      field::required("org_type", &Organization::org_type),
      field::optional("parent_org_id", &Organization::parent_org_id),
      field::optional("partner_id", &Organization::partner_id),
      field::required("status", &Organization::status),
      field::required("asserted_at", &Organization::asserted_at),
      field::optional("valid_until", &Organization::valid_until),
      field::required("attesting_key_id", &Organization::attesting_key_id),
      field::required("signed_envelope", &Organization::signed_envelope),
      field::required("ed25519_signature_base64", &Organization::ed25519_signature_base64),
      field::optional("mldsa65_signature_base64", &Organization::mldsa65_signature_base64),
      field::optional("withdrawn_at", &Organization::withdrawn_at),
      field::defaulted("persist_row_hash", &Organization::persist_row_hash),
  };
};

template <>
struct RecordTraits<SignedOrganization> {
  static constexpr std::string_view name = "SignedOrganization";
  static constexpr auto fields = std::tuple{field::required("organization", &SignedOrganization::organization)};
};

template <>
struct RecordTraits<OrgMembership> {
  static constexpr std::string_view name = "OrgMembership";
  // The last required entry sits at index 9, so 10 elements are enough in array form. Making a
  // later entry required would raise that minimum and refuse shorter arrays that are accepted now.
  static constexpr auto fields = std::tuple{
      field::required("attestation_id", &OrgMembership::attestation_id),
      field::required("user_id", &OrgMembership::user_id),
      field::required("org_id", &OrgMembership::org_id),
      field::required("role", &OrgMembership::role),
      field::required("status", &OrgMembership::status),
      field::required("asserted_at", &OrgMembership::asserted_at),
      field::optional("valid_until", &OrgMembership::valid_until),
      field::required("attesting_key_id", &OrgMembership::attesting_key_id),
      field::required("signed_envelope", &OrgMembership::signed_envelope),
      field::required("ed25519_signature_base64", &OrgMembership::ed25519_signature_base64),
      field::optional("mldsa65_signature_base64", &OrgMembership::mldsa65_signature_base64),
      field::optional("withdrawn_at", &OrgMembership::withdrawn_at),
      field::defaulted("persist_row_hash", &OrgMembership::persist_row_hash),
  };
};

template <>
struct RecordTraits<SignedOrgMembership> {
  static constexpr std::string_view name = "SignedOrgMembership";
  static constexpr auto fields = std::tuple{field::required("org_membership", &SignedOrgMembership::org_membership)};
};

template <>
struct RecordTraits<PartnerRecord> {
  static constexpr std::string_view name = "PartnerRecord";
  // Unlike the two records above, this one carries no signature or attesting key of its own; its
  // signatures travel beside it in the signed wrapper. Its end date, expires_at, is required,
  // where valid_until is optional in the others. The last required entry is signed_envelope at
  // index 14, hence the minimum of 15 array elements.
  static constexpr auto fields = std::tuple{
      field::required("attestation_id", &PartnerRecord::attestation_id),
      field::required("license_id", &PartnerRecord::license_id),
      field::required("partner_id", &PartnerRecord::partner_id),
      field::required("org_id", &PartnerRecord::org_id),
      field::required("license_type", &PartnerRecord::license_type),
      field::required("max_autonomy_tier", &PartnerRecord::max_autonomy_tier),
      field::required("requires_supervisor", &PartnerRecord::requires_supervisor),
      field::required("deployment_limit", &PartnerRecord::deployment_limit),
      field::required("offline_grace_hours", &PartnerRecord::offline_grace_hours),
      field::required("status", &PartnerRecord::status),
      field::required("revision", &PartnerRecord::revision),
      field::required("issued_at", &PartnerRecord::issued_at),
      field::required("expires_at", &PartnerRecord::expires_at),
      field::required("asserted_at", &PartnerRecord::asserted_at),
      field::required("signed_envelope", &PartnerRecord::signed_envelope),
      field::optional("withdrawn_at", &PartnerRecord::withdrawn_at),
      field::defaulted("persist_row_hash", &PartnerRecord::persist_row_hash),
  };
};

template <>
struct RecordTraits<StewardSignature> {
  // Carries the name of the public type, not of the private mirror. The wrapper table below does
  // the same.
  static constexpr std::string_view name = "ThresholdSignature";
  static constexpr auto fields = std::tuple{
      field::required("member_id", &StewardSignature::member_id),
      field::required("ed25519_signature_base64", &StewardSignature::ed25519_signature_base64),
      field::optional("mldsa65_signature_base64", &StewardSignature::mldsa65_signature_base64),
  };
};

template <>
struct RecordTraits<SignedPartnerRecordWire> {
  static constexpr std::string_view name = "SignedPartnerRecord";
  static constexpr auto fields = std::tuple{
      field::required("partner_record", &SignedPartnerRecordWire::partner_record),
      field::required("steward_signatures", &SignedPartnerRecordWire::steward_signatures),
      field::required("threshold", &SignedPartnerRecordWire::threshold),
  };
};

}  // namespace orvim::json

namespace orvim::persist::federation {

namespace {
// The initialiser is positional, so it relies on the member order of verify::ThresholdSignature.
// The first two members are both strings, and swapping them would still compile while putting the
// signature where the member id belongs. The argument is taken by value so that its strings can be
// moved out.
verify::ThresholdSignature to_threshold_signature(StewardSignature s) {
  return verify::ThresholdSignature{std::move(s.member_id), std::move(s.ed25519_signature_base64),
                                    std::move(s.mldsa65_signature_base64)};
}
}  // namespace

Result<Organization, JsonError> Organization::deserialize_json_edge(std::string_view text) {
  return json::read_record<Organization>(text);
}

// Puts follow the order of the field table, and that order is the written order. Unset optional
// members leave no key, but persist_row_hash is a plain string: a record read without it is
// written back with an empty text, not without the key.
json::Value Organization::to_json_value() const {
  return ObjectWriter()
      .put("attestation_id", attestation_id)
      .put("org_id", org_id)
      .put("name", name)
      .put("org_type", org_type)
      .put("parent_org_id", parent_org_id)
      .put("partner_id", partner_id)
      .put("status", status)
      .put("asserted_at", asserted_at)
      .put("valid_until", valid_until)
      .put("attesting_key_id", attesting_key_id)
      .put_tree("signed_envelope", signed_envelope)
      .put("ed25519_signature_base64", ed25519_signature_base64)
      .put("mldsa65_signature_base64", mldsa65_signature_base64)
      .put("withdrawn_at", withdrawn_at)
      .put("persist_row_hash", persist_row_hash)
      .take();
}

std::string Organization::write_json() const { return json::to_compact_string(to_json_value()); }
// The hash covers the envelope, both signatures and withdrawn_at as well, so withdrawing an
// organisation changes its row hash. The stored persist_row_hash is neither updated nor compared
// here.
std::string Organization::compute_persist_row_hash() const { return row_hash_of(to_json_value()); }

Result<SignedOrganization, JsonError> SignedOrganization::deserialize_json_edge(std::string_view text) {
  return json::read_record<SignedOrganization>(text);
}
json::Value SignedOrganization::to_json_value() const {
  return ObjectWriter().put("organization", organization.to_json_value()).take();
}
std::string SignedOrganization::write_json() const { return json::to_compact_string(to_json_value()); }

Result<OrgMembership, JsonError> OrgMembership::deserialize_json_edge(std::string_view text) {
  return json::read_record<OrgMembership>(text);
}

json::Value OrgMembership::to_json_value() const {
  return ObjectWriter()
      .put("attestation_id", attestation_id)
      .put("user_id", user_id)
      .put("org_id", org_id)
      .put("role", role)
      .put("status", status)
      .put("asserted_at", asserted_at)
      .put("valid_until", valid_until)
      .put("attesting_key_id", attesting_key_id)
      .put_tree("signed_envelope", signed_envelope)
      .put("ed25519_signature_base64", ed25519_signature_base64)
      .put("mldsa65_signature_base64", mldsa65_signature_base64)
      .put("withdrawn_at", withdrawn_at)
      .put("persist_row_hash", persist_row_hash)
      .take();
}

std::string OrgMembership::write_json() const { return json::to_compact_string(to_json_value()); }
std::string OrgMembership::compute_persist_row_hash() const { return row_hash_of(to_json_value()); }

Result<SignedOrgMembership, JsonError> SignedOrgMembership::deserialize_json_edge(std::string_view text) {
  return json::read_record<SignedOrgMembership>(text);
}
json::Value SignedOrgMembership::to_json_value() const {
  return ObjectWriter().put("org_membership", org_membership.to_json_value()).take();
}
std::string SignedOrgMembership::write_json() const { return json::to_compact_string(to_json_value()); }

Result<PartnerRecord, JsonError> PartnerRecord::deserialize_json_edge(std::string_view text) {
  return json::read_record<PartnerRecord>(text);
}

// Numbers and the boolean are written even at their defaults, so a deployment_limit of 0 still
// appears as a key. The reader requires these keys, and leaving them out would make the output
// unreadable to it.
json::Value PartnerRecord::to_json_value() const {
  return ObjectWriter()
      .put("attestation_id", attestation_id)
      .put("license_id", license_id)
      .put("partner_id", partner_id)
      .put("org_id", org_id)
      .put("license_type", license_type)
      .put("max_autonomy_tier", max_autonomy_tier)
      .put("requires_supervisor", requires_supervisor)
      .put("deployment_limit", deployment_limit)
      .put("offline_grace_hours", offline_grace_hours)
      .put("status", status)
      .put("revision", revision)
      .put("issued_at", issued_at)
      .put("expires_at", expires_at)
      .put("asserted_at", asserted_at)
      .put_tree("signed_envelope", signed_envelope)
      .put("withdrawn_at", withdrawn_at)
      .put("persist_row_hash", persist_row_hash)
      .take();
}

std::string PartnerRecord::write_json() const { return json::to_compact_string(to_json_value()); }
std::string PartnerRecord::compute_persist_row_hash() const { return row_hash_of(to_json_value()); }

// Reads in two stages: the text into the private wire struct, then its members into the public
// one. The second stage only moves data; it does not verify signatures or count them against
// threshold.
Result<SignedPartnerRecord, JsonError> SignedPartnerRecord::deserialize_json_edge(std::string_view text) {
  auto wire = json::read_record<SignedPartnerRecordWire>(text);
  // Has to come before any use of wire, which holds a record only on success. The reader's error
  // is passed on unchanged.
  if (!wire) return unexpected(std::move(wire.error()));
  SignedPartnerRecord out;
  out.partner_record = std::move(wire->partner_record);
  out.steward_signatures.reserve(wire->steward_signatures.size());
  // Keeps input order and repeats: signatures from members A, B, A stay three entries in that
  // order. An empty list gives an empty vector.
  for (auto& s : wire->steward_signatures) out.steward_signatures.push_back(to_threshold_signature(std::move(s)));
  out.threshold = wire->threshold.value;
  return out;
}

// Signatures are written by the verification library's own to_json_value, yet read through
// StewardSignature. If the library changes its written keys, the mirror and its field table have
// to follow, or written records will no longer read back. With no signatures the key is still
// written, holding an empty array, since the reader requires it.
json::Value SignedPartnerRecord::to_json_value() const {
  json::Array sigs;
  sigs.reserve(steward_signatures.size());
  for (const auto& s : steward_signatures) sigs.push_back(verify::to_json_value(s));
  return ObjectWriter()
      .put("partner_record", partner_record.to_json_value())
      .put("steward_signatures", json::Value::array(std::move(sigs)))
      .put("threshold", threshold)
      .take();
}

std::string SignedPartnerRecord::write_json() const { return json::to_compact_string(to_json_value()); }

// Uses the same field table and conversion as the partner wrapper, so a signature read alone and
// one read inside a record follow the same rules.
Result<verify::ThresholdSignature, JsonError> read_steward_signature(std::string_view text) {
  auto s = json::read_record<StewardSignature>(text);
  if (!s) return unexpected(std::move(s.error()));
  return to_threshold_signature(std::move(*s));
}

}  // namespace orvim::persist::federation
