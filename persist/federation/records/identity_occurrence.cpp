// Readers, writers and row hashes of identity occurrences and their
// revocations.
#include "persist/federation/records/identity_occurrence.hpp"

#include "base/record.hpp"
#include "persist/federation/records/common.hpp"

namespace orvim::json {

using persist::federation::EncryptionPubkeys;
using persist::federation::IdentityOccurrence;
using persist::federation::IdentityOccurrenceRevocation;
using persist::federation::SignedIdentityOccurrence;
using persist::federation::SignedIdentityOccurrenceRevocation;

// Turns identity occurrences, their revocations and the signed wrappers into structs from JSON
// text and back. Reading is driven by tables: each deserialize_json_edge passes its text to
// json::read_record, which works from the RecordTraits given here. Writing does not use the
// tables: each to_json_value lists its members by hand, and write_json and
// compute_persist_row_hash both start from that tree. A member added to a struct therefore has to
// be entered in its table and in its writer, at the same place in both. No state is shared between
// the functions.
template <>
struct RecordTraits<EncryptionPubkeys> {
  static constexpr std::string_view name = "EncryptionPubkeys";
  // Position counts as well as name, since the array form is read in this order. Both members are
  // strings, so swapping the two entries would still compile and read, but would put each key of
  // an array text into the other's member.
  static constexpr auto fields = std::tuple{
      field::required("x25519_base64", &EncryptionPubkeys::x25519_base64),
      field::required("ml_kem_768_base64", &EncryptionPubkeys::ml_kem_768_base64),
  };
};

// Contains EncryptionPubkeys as a nested record. C++ wants a specialization declared before the
// first use that would instantiate it, so keep these tables above the functions that call
// read_record.
template <>
struct RecordTraits<IdentityOccurrence> {
  static constexpr std::string_view name = "IdentityOccurrence";
  static constexpr auto fields = std::tuple{
      field::required("identity_key_id", &IdentityOccurrence::identity_key_id),
      field::required("occurrence_key_id", &IdentityOccurrence::occurrence_key_id),
      field::required("device_class", &IdentityOccurrence::device_class),
      field::optional("hardware_attestation", &IdentityOccurrence::hardware_attestation),
      field::required("asserted_at", &IdentityOccurrence::asserted_at),
      field::optional("valid_until", &IdentityOccurrence::valid_until),
      field::optional("encryption_pubkeys", &IdentityOccurrence::encryption_pubkeys),
      field::required("persist_row_hash", &IdentityOccurrence::persist_row_hash),
  };
};

template <>
struct RecordTraits<SignedIdentityOccurrence> {
  static constexpr std::string_view name = "SignedIdentityOccurrence";
  static constexpr auto fields =
      std::tuple{field::required("identity_occurrence", &SignedIdentityOccurrence::identity_occurrence)};
};

template <>
struct RecordTraits<IdentityOccurrenceRevocation> {
  static constexpr std::string_view name = "IdentityOccurrenceRevocation";
  // revoked_at and effective_at are neighbours of one type, so in the array form only their
  // position tells them apart. witness_set is defaulted, not optional: the struct holds a plain
  // vector and cannot tell an absent list from an empty one.
  static constexpr auto fields = std::tuple{
      field::required("identity_key_id", &IdentityOccurrenceRevocation::identity_key_id),
      field::required("occurrence_key_id", &IdentityOccurrenceRevocation::occurrence_key_id),
      field::required("revoked_at", &IdentityOccurrenceRevocation::revoked_at),
      field::required("effective_at", &IdentityOccurrenceRevocation::effective_at),
      field::optional("reason", &IdentityOccurrenceRevocation::reason),
      field::defaulted("witness_set", &IdentityOccurrenceRevocation::witness_set),
      field::required("persist_row_hash", &IdentityOccurrenceRevocation::persist_row_hash),
  };
};

template <>
struct RecordTraits<SignedIdentityOccurrenceRevocation> {
  static constexpr std::string_view name = "SignedIdentityOccurrenceRevocation";
  static constexpr auto fields = std::tuple{field::required(
      "identity_occurrence_revocation", &SignedIdentityOccurrenceRevocation::identity_occurrence_revocation)};
};

}  // namespace orvim::json

namespace orvim::persist::federation {

Result<EncryptionPubkeys, JsonError> EncryptionPubkeys::deserialize_json_edge(std::string_view text) {
  return json::read_record<EncryptionPubkeys>(text);
}

// Supplies the nested object of an IdentityOccurrence and so enters that record's row hash:
// renaming a key here changes the hash of each occurrence that carries encryption keys.
json::Value EncryptionPubkeys::to_json_value() const {
  return ObjectWriter().put("x25519_base64", x25519_base64).put("ml_kem_768_base64", ml_kem_768_base64).take();
}

Result<IdentityOccurrence, JsonError> IdentityOccurrence::deserialize_json_edge(std::string_view text) {
  return json::read_record<IdentityOccurrence>(text);
}

json::Value IdentityOccurrence::to_json_value() const {
  ObjectWriter w;
  w.put("identity_key_id", identity_key_id)
      .put("occurrence_key_id", occurrence_key_id)
      .put("device_class", device_class)
      .put("hardware_attestation", hardware_attestation)
      .put("asserted_at", asserted_at)
      .put("valid_until", valid_until);
  // The nested record has to be made into a tree first, which breaks the chain of puts. The test
  // guards the dereference and leaves the key out, rather than writing null, when there are no
  // keys.
  if (encryption_pubkeys) w.put("encryption_pubkeys", encryption_pubkeys->to_json_value());
  // Put after the conditional member to keep the declared order.
  return w.put("persist_row_hash", persist_row_hash).take();
}

std::string IdentityOccurrence::write_json() const { return json::to_compact_string(to_json_value()); }
// The tree passed on still holds persist_row_hash, which the row hash leaves out. The stored value
// thus has no influence: the result is the same before and after it is put into the field.
std::string IdentityOccurrence::compute_persist_row_hash() const { return row_hash_of(to_json_value()); }

Result<SignedIdentityOccurrence, JsonError> SignedIdentityOccurrence::deserialize_json_edge(std::string_view text) {
  return json::read_record<SignedIdentityOccurrence>(text);
}
// The inner persist_row_hash is written as it stands and not recomputed here, so fill it in before
// writing the wrapper.
json::Value SignedIdentityOccurrence::to_json_value() const {
  return ObjectWriter().put("identity_occurrence", identity_occurrence.to_json_value()).take();
}
std::string SignedIdentityOccurrence::write_json() const { return json::to_compact_string(to_json_value()); }

Result<IdentityOccurrenceRevocation, JsonError> IdentityOccurrenceRevocation::deserialize_json_edge(
    std::string_view text) {
  return json::read_record<IdentityOccurrenceRevocation>(text);
}

// Only reason can be missing from the result. An empty witness_set is still written, as [], so a
// text that left the list out and one that gave [] lead to the same tree and the same row hash.
json::Value IdentityOccurrenceRevocation::to_json_value() const {
  return ObjectWriter()
      .put("identity_key_id", identity_key_id)
      .put("occurrence_key_id", occurrence_key_id)
      .put("revoked_at", revoked_at)
      .put("effective_at", effective_at)
      .put("reason", reason)
      .put("witness_set", witness_set)
      .put("persist_row_hash", persist_row_hash)
      .take();
}

std::string IdentityOccurrenceRevocation::write_json() const { return json::to_compact_string(to_json_value()); }
// The order of witness_set counts, as a JSON list is ordered: the same witnesses in another order
// give another hash.
std::string IdentityOccurrenceRevocation::compute_persist_row_hash() const { return row_hash_of(to_json_value()); }

Result<SignedIdentityOccurrenceRevocation, JsonError> SignedIdentityOccurrenceRevocation::deserialize_json_edge(
    std::string_view text) {
  return json::read_record<SignedIdentityOccurrenceRevocation>(text);
}
json::Value SignedIdentityOccurrenceRevocation::to_json_value() const {
  return ObjectWriter().put("identity_occurrence_revocation", identity_occurrence_revocation.to_json_value()).take();
}
std::string SignedIdentityOccurrenceRevocation::write_json() const {
  return json::to_compact_string(to_json_value());
}

}  // namespace orvim::persist::federation
