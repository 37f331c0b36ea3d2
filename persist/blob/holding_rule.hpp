// The withdrawal rule of blob holdings, stated once for both back ends.
//
// A holding H (a holds_bytes attestation, holdings.hpp) is live while no
// attestation W exists with
//   W.attestation_type = "withdraws",
//   W.attesting_key_id = H.attesting_key_id (a key withdraws only its own),
//   W.attestation_envelope."references_attestation_id" a JSON string equal
//     to H.attestation_id as text.
// An envelope that is not JSON, or whose reference is not a string, withdraws
// nothing. Both dialects of the holder queries take this condition from
// `not_withdrawn_condition`; only the spelling of the JSON access and of the
// id's text differs between them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvim::persist::blob {

enum class SqlDialect : std::uint8_t { Sqlite, Postgres };

// not_withdrawn_condition: the rule above as an SQL condition on the holding
// row named `holding` (a table name or alias with the columns attestation_id
// and attesting_key_id); `withdraws_type` is the placeholder the caller binds
// to "withdraws" (kWithdrawsType).
std::string not_withdrawn_condition(SqlDialect dialect, std::string_view holding, std::string_view withdraws_type);

}  // namespace orvim::persist::blob
