// The node's content key-encapsulation identity on Postgres: the steps of
// persist/blob/content_kem.hpp over `rododazaz.federation_content_master` and
// `rododazaz.federation_content_kem_identity`, on one pooled session. Racing
// first uses (in this process or another engine on the same database) agree
// on one master key and one identity through ON CONFLICT (id) DO NOTHING and
// the read-back.
#pragma once

#include "base/error.hpp"
#include "persist/blob/error.hpp"
#include "persist/engine/identity_aggregate.hpp"

namespace orvim::persist::store::postgres {

class PostgresBackend;

// load_or_create_content_kem: the public halves; failures as on SQLite, the
// checkout failure with the pool's text.
Result<engine::ContentKemPublicKeys, blob::BlobError> load_or_create_content_kem(PostgresBackend& backend);

}  // namespace orvim::persist::store::postgres
