// Readers of the listing filters and cursors, writers of the cursors.
#include "persist/federation/records/listing.hpp"

#include "base/record.hpp"
#include "persist/federation/records/common.hpp"

namespace orvim::json {

using namespace persist::federation;  // NOLINT: the record types named below

// Parses the filters and cursors of the federation listings and writes the cursors back to JSON. A
// filter only travels inward, so it has a table and a reader; a cursor goes out with a page and
// comes back, so it also has a writer, whose keys and order must agree with its table. Each reader
// hands its text to json::read_record, which works from the RecordTraits given here. The functions
// share no state, and checking a cursor's version is left to the listing.
template <>
struct RecordTraits<AttestationFilter> {
  static constexpr std::string_view name = "AttestationFilter";
  // An absent condition differs from an empty one: without dimension_prefixes the member is none,
  // while [] gives a filled optional with an empty list.
  static constexpr auto fields = std::tuple{
      field::optional("subject_key_id", &AttestationFilter::subject_key_id),
      field::optional("valid_at", &AttestationFilter::valid_at),
      field::optional("attestation_type", &AttestationFilter::attestation_type),
      field::optional("pqc_completed", &AttestationFilter::pqc_completed),
      field::optional("attested_key_id", &AttestationFilter::attested_key_id),
      field::optional("dimension_prefixes", &AttestationFilter::dimension_prefixes),
      field::optional("attesting_key_id", &AttestationFilter::attesting_key_id),
      field::optional("confidence_floor", &AttestationFilter::confidence_floor),
  };
};

template <>
struct RecordTraits<RevocationFilter> {
  static constexpr std::string_view name = "RevocationFilter";
  // The two key ids have the same type, so only the pairing of key text and member pointer keeps
  // them apart; crossed pointers would still compile and would swap the conditions.
  static constexpr auto fields = std::tuple{
      field::optional("revoked_key_id", &RevocationFilter::revoked_key_id),
      field::optional("revoking_key_id", &RevocationFilter::revoking_key_id),
      field::optional("pqc_completed", &RevocationFilter::pqc_completed),
  };
};

template <>
struct RecordTraits<FederationKeyFilter> {
  static constexpr std::string_view name = "FederationKeyFilter";
  // The flags have three states. `{"revoked":false}` gives a filled optional holding false and
  // `{}` gives none, so testing the optional itself asks whether the condition was given, not what
  // it says.
  static constexpr auto fields = std::tuple{
      field::optional("agent_id_hash", &FederationKeyFilter::agent_id_hash),
      field::optional("revoked", &FederationKeyFilter::revoked),
      field::optional("cohort_scope", &FederationKeyFilter::cohort_scope),
      field::optional("algorithm", &FederationKeyFilter::algorithm),
      field::optional("pqc_completed", &FederationKeyFilter::pqc_completed),
  };
};

template <>
struct RecordTraits<FederationDirectoryFilter> {
  static constexpr std::string_view name = "FederationDirectoryFilter";
  // include_revoked is the one required entry among the filter tables: `{}` reads as any of the
  // other three filters but is refused here. The initializer in the struct serves filters built in
  // code and is no fallback for a text without the key.
  static constexpr auto fields = std::tuple{
      field::optional("granter_key", &FederationDirectoryFilter::granter_key),
      field::optional("grantee_key", &FederationDirectoryFilter::grantee_key),
      field::optional("purpose", &FederationDirectoryFilter::purpose),
      field::required("include_revoked", &FederationDirectoryFilter::include_revoked),
  };
};

template <>
struct RecordTraits<FederationKeyCursor> {
  static constexpr std::string_view name = "FederationKeyCursor";
  // Time and id are both required because a time alone does not fix a place among rows that share
  // it. If keys a and b have the same valid_from and a page ends at a, the pair lets the next page
  // start at b; the time alone would either repeat a or skip b.
  static constexpr auto fields = std::tuple{
      field::required("version", &FederationKeyCursor::version),
      field::required("last_valid_from", &FederationKeyCursor::last_valid_from),
      field::required("last_key_id", &FederationKeyCursor::last_key_id),
  };
};

template <>
struct RecordTraits<AttestationCursor> {
  static constexpr std::string_view name = "AttestationCursor";
  // In object form a key cursor is refused here, as it lacks last_asserted_at. The array form
  // carries no names, and there the cursor kinds look alike (version, time, id), so the caller has
  // to know which kind it holds.
  static constexpr auto fields = std::tuple{
      field::required("version", &AttestationCursor::version),
      field::required("last_asserted_at", &AttestationCursor::last_asserted_at),
      field::required("last_attestation_id", &AttestationCursor::last_attestation_id),
  };
};

template <>
struct RecordTraits<RevocationCursor> {
  static constexpr std::string_view name = "RevocationCursor";
  static constexpr auto fields = std::tuple{
      field::required("version", &RevocationCursor::version),
      field::required("last_revoked_at", &RevocationCursor::last_revoked_at),
      field::required("last_revocation_id", &RevocationCursor::last_revocation_id),
  };
};

}  // namespace orvim::json

namespace orvim::persist::federation {

Result<AttestationFilter, JsonError> AttestationFilter::deserialize_json(std::string_view text) {
  return json::read_record<AttestationFilter>(text);
}
Result<RevocationFilter, JsonError> RevocationFilter::deserialize_json(std::string_view text) {
  return json::read_record<RevocationFilter>(text);
}
Result<FederationKeyFilter, JsonError> FederationKeyFilter::deserialize_json(std::string_view text) {
  return json::read_record<FederationKeyFilter>(text);
}
Result<FederationDirectoryFilter, JsonError> FederationDirectoryFilter::deserialize_json(std::string_view text) {
  return json::read_record<FederationDirectoryFilter>(text);
}

Result<FederationKeyCursor, JsonError> FederationKeyCursor::deserialize_json(std::string_view text) {
  return json::read_record<FederationKeyCursor>(text);
}
// The version is written as held and not filled in here, so whoever builds a cursor sets it to
// kCursorVersionV1 first; a default-built cursor has an empty version, which the listings do not
// accept.
json::Value FederationKeyCursor::to_json_value() const {
  return ObjectWriter().put("version", version).put("last_valid_from", last_valid_from).put("last_key_id", last_key_id).take();
}
std::string FederationKeyCursor::write_json() const { return json::to_compact_string(to_json_value()); }

Result<AttestationCursor, JsonError> AttestationCursor::deserialize_json(std::string_view text) {
  return json::read_record<AttestationCursor>(text);
}
// These keys must stay the same as those in the table above: if one is renamed on one side only,
// the reader misses a required member and refuses cursors written here.
json::Value AttestationCursor::to_json_value() const {
  return ObjectWriter()
      .put("version", version)
      .put("last_asserted_at", last_asserted_at)
      .put("last_attestation_id", last_attestation_id)
      .take();
}
std::string AttestationCursor::write_json() const { return json::to_compact_string(to_json_value()); }

Result<RevocationCursor, JsonError> RevocationCursor::deserialize_json(std::string_view text) {
  return json::read_record<RevocationCursor>(text);
}
// Each member is put without a condition because the table requires all three; a cursor written
// with one left out could not be read back.
json::Value RevocationCursor::to_json_value() const {
  return ObjectWriter()
      .put("version", version)
      .put("last_revoked_at", last_revoked_at)
      .put("last_revocation_id", last_revocation_id)
      .take();
}
std::string RevocationCursor::write_json() const { return json::to_compact_string(to_json_value()); }

}  // namespace orvim::persist::federation
