// Reader, writer and row hash of Revocation and SignedRevocation.
#include "persist/federation/records/revocation.hpp"

#include <utility>

#include "base/record.hpp"
#include "persist/federation/records/common.hpp"

namespace orvim::json {

using persist::federation::Revocation;
using persist::federation::SignedRevocation;

// json::read_record reads through this table, and Revocation::to_json_value lists the same members
// by hand, so a member added or renamed here must change there as well. The default for
// observed_region is spelled out as a literal and has to stay equal to kDefaultObservedRegion:
// compute_persist_row_hash compares with that constant, and a mismatch would give rows read
// without the member a different hash.
template <>
struct RecordTraits<Revocation> {
  static constexpr std::string_view name = "Revocation";
  static constexpr auto fields = std::tuple{
      field::required("revocation_id", &Revocation::revocation_id),
      field::required("revoked_key_id", &Revocation::revoked_key_id),
      field::required("revoking_key_id", &Revocation::revoking_key_id),
      field::optional("reason", &Revocation::reason),
      field::required("revoked_at", &Revocation::revoked_at),
      field::required("effective_at", &Revocation::effective_at),
      field::required("revocation_envelope", &Revocation::revocation_envelope),
      field::required("original_content_hash", &Revocation::original_content_hash),
      field::required("scrub_signature_classical", &Revocation::scrub_signature_classical),
      field::optional("scrub_signature_pqc", &Revocation::scrub_signature_pqc),
      field::required("scrub_key_id", &Revocation::scrub_key_id),
      field::required("scrub_timestamp", &Revocation::scrub_timestamp),
      field::optional("pqc_completed_at", &Revocation::pqc_completed_at),
      field::defaulted("observed_region", &Revocation::observed_region, [] { return std::string("us"); }),
      field::required("persist_row_hash", &Revocation::persist_row_hash),
  };
};

template <>
struct RecordTraits<SignedRevocation> {
  static constexpr std::string_view name = "SignedRevocation";
  static constexpr auto fields = std::tuple{field::required("revocation", &SignedRevocation::revocation)};
};

}  // namespace orvim::json

namespace orvim::persist::federation {

// Both table specialisations stand above this function because read_record is instantiated here,
// and a specialisation must be declared before its first use.
Result<Revocation, JsonError> Revocation::deserialize_json_edge(std::string_view text) {
  return json::read_record<Revocation>(text);
}

json::Value Revocation::to_json_value() const {
  return ObjectWriter()
      .put("revocation_id", revocation_id)
      .put("revoked_key_id", revoked_key_id)
      .put("revoking_key_id", revoking_key_id)
      .put("reason", reason)
      .put("revoked_at", revoked_at)
      .put("effective_at", effective_at)
      .put_tree("revocation_envelope", revocation_envelope)
      .put("original_content_hash", original_content_hash)
      .put("scrub_signature_classical", scrub_signature_classical)
      .put("scrub_signature_pqc", scrub_signature_pqc)
      .put("scrub_key_id", scrub_key_id)
      .put("scrub_timestamp", scrub_timestamp)
      .put("pqc_completed_at", pqc_completed_at)
      .put("observed_region", observed_region)
      .put("persist_row_hash", persist_row_hash)
      .take();
}

std::string Revocation::write_json() const { return json::to_compact_string(to_json_value()); }

// The hash is taken from the same tree that write_json prints, so a change to a key or value in
// to_json_value also changes the hash of rows already stored. The result is returned and the
// persist_row_hash member is left as it is. That member is still in the tree handed to
// row_hash_of, which has to leave it out for the header's rule to hold.
std::string Revocation::compute_persist_row_hash() const {
  json::Value v = to_json_value();
  // The erase works on a local tree, so the written form keeps the region. A record read without
  // observed_region and one that says "us" hash alike, while "eu" stays in the hashed object.
  if (observed_region == kDefaultObservedRegion) v.erase("observed_region");
  return row_hash_of(std::move(v));
}

Result<SignedRevocation, JsonError> SignedRevocation::deserialize_json_edge(std::string_view text) {
  return json::read_record<SignedRevocation>(text);
}

// The inner object comes from Revocation::to_json_value, so a wrapped revocation is written just
// as a bare one is.
json::Value SignedRevocation::to_json_value() const {
  return ObjectWriter().put("revocation", revocation.to_json_value()).take();
}

std::string SignedRevocation::write_json() const { return json::to_compact_string(to_json_value()); }

}  // namespace orvim::persist::federation
