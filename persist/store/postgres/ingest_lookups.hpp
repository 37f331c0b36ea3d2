// What trace ingest reads from the Postgres store before it writes: the
// Ed25519 key of a trace's signer (valid now by the server's clock), a census
// of the keys valid now for the diagnostics of a miss, and the identity an
// occurrence key is bound to. Every failure is the store's backend error
// (`store_backend`): "lookup_public_key: {}", the key decoder's texts,
// "count_public_keys: {}", "sample_public_keys: {}",
// "resolve_identity_for_occurrence: {}", or the checkout's "pool get (after
// 4 attempts): {}".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "persist/store/postgres/backend.hpp"
#include "persist/stream/fountain_error.hpp"

namespace orvim::persist::store::postgres {

class PostgresDirectory;


// The signer's key when `key_id` names a key whose valid_until is unset or
// strictly later than now; none for an unknown or expired key.
Result<std::optional<std::array<std::uint8_t, 32>>, stream::FountainStoreError> lookup_verifying_key(
    PostgresBackend& backend, std::string_view key_id);
Result<std::int64_t, stream::FountainStoreError> count_public_keys(PostgresBackend& backend);
// Up to `limit` key ids of keys valid now, ascending.
Result<std::vector<std::string>, stream::FountainStoreError> sample_public_keys(PostgresBackend& backend,
                                                                                std::int64_t limit);
// The identity key the occurrence is bound to (no validity window), or none.
Result<std::optional<std::string>, stream::FountainStoreError> resolve_identity_for_occurrence(
    PostgresDirectory& directory, std::string_view occurrence_key_id);

}  // namespace orvim::persist::store::postgres
