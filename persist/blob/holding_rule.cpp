// The withdrawal rule's two dialects (holding_rule.hpp).
#include "persist/blob/holding_rule.hpp"

namespace orvim::persist::blob {

std::string not_withdrawn_condition(SqlDialect dialect, std::string_view holding, std::string_view withdraws_type) {
  const std::string h(holding);
  // The pieces that differ: the table's name, the withdraws' reference as
  // text when it is a JSON string (else NULL, which equals nothing), and
  // the holding's id as text.
  std::string table, reference, id;
  switch (dialect) {
    case SqlDialect::Sqlite:
      table = "federation_attestations";
      // Nested CASEs: SQLite evaluates a CASE's branches in order, so no
      // JSON function meets an envelope that is not JSON.
      reference =
          "CASE WHEN json_valid(w.attestation_envelope) THEN CASE WHEN json_type(w.attestation_envelope, "
          "'$.references_attestation_id') = 'text' THEN json_extract(w.attestation_envelope, "
          "'$.references_attestation_id') END END";
      id = h + ".attestation_id";
      break;
    case SqlDialect::Postgres:
      table = "rododazaz.federation_attestations";
      reference =
          "CASE WHEN jsonb_typeof(w.attestation_envelope->'references_attestation_id') = 'string' THEN "
          "w.attestation_envelope->>'references_attestation_id' END";
      id = h + ".attestation_id::text";
      break;
  }
  return "NOT EXISTS (SELECT 1 FROM " + table + " AS w WHERE w.attestation_type = " + std::string(withdraws_type) +
         " AND w.attesting_key_id = " + h + ".attesting_key_id AND " + reference + " = " + id + ")";
}

}  // namespace orvim::persist::blob
