/*
 * Answers key and identity questions with read-only lookups. The three key queries each check out
 * a pooled client and share one validity condition, so they agree on which keys count as current.
 * The identity lookup goes through the directory instead. Absence is a successful empty optional,
 * kept apart from failure.
 */
#include "persist/store/postgres/ingest_lookups.hpp"

#include "persist/store/postgres/directory.hpp"
#include "persist/store/postgres/rows.hpp"

namespace orvim::persist::store::postgres {

namespace {
// The parentheses matter: AND binds tighter than OR, so without them the lookup by key_id would
// also match every other key with a later valid_until.
constexpr const char* kValidNow = "(valid_until IS NULL OR valid_until > NOW())";

stream::FountainStoreError backend_error(std::string_view context, const PgError& e) {
  return stream::FountainStoreError::backend(std::string(context) + ": " + e.message);
}
}  // namespace

Result<std::optional<std::array<std::uint8_t, 32>>, stream::FountainStoreError> lookup_verifying_key(
    PostgresBackend& backend, std::string_view key_id) {
  auto client = pg_acquire_client(backend.pool());
  if (!client) return unexpected(std::move(client.error()));
  auto row = (*client)->query_opt(
      std::string("SELECT pubkey_ed25519_base64 FROM rododazaz.federation_keys WHERE key_id = $1 AND ") + kValidNow,
      {PgParam::text(key_id)});
  if (!row) return unexpected(backend_error("lookup_public_key", row.error()));
  // Two layers: the Result failed above if the query did, while an empty optional here means no
  // current key has this id.
  if (!*row) return std::optional<std::array<std::uint8_t, 32>>();
  auto text = (*row)->row(0).text("pubkey_ed25519_base64");
  if (!text) return unexpected(stream::FountainStoreError::backend(text.error()));
  auto key = decode_ed25519_public_key_b64(*text);
  // A stored key that does not decode is an error, so it cannot be mistaken for an unknown key.
  if (!key) return unexpected(stream::FountainStoreError::backend(key.error()));
  return std::optional<std::array<std::uint8_t, 32>>(*key);
}

Result<std::int64_t, stream::FountainStoreError> count_public_keys(PostgresBackend& backend) {
  auto client = pg_acquire_client(backend.pool());
  if (!client) return unexpected(std::move(client.error()));
  auto r = (*client)->exec(std::string("SELECT COUNT(*)::BIGINT AS n FROM rododazaz.federation_keys WHERE ") + kValidNow);
  if (!r) return unexpected(backend_error("count_public_keys", r.error()));
  // COUNT without GROUP BY returns one row even when nothing matches, so row 0 exists and an empty
  // table gives 0.
  auto n = r->row(0).i64("n");
  if (!n) return unexpected(stream::FountainStoreError::backend(n.error()));
  return *n;
}

Result<std::vector<std::string>, stream::FountainStoreError> sample_public_keys(PostgresBackend& backend,
                                                                                std::int64_t limit) {
  auto client = pg_acquire_client(backend.pool());
  if (!client) return unexpected(std::move(client.error()));
  // Sorting before the limit makes the sample repeatable: ids c, a, b with limit 2 give a, b.
  // Postgres rejects a negative limit, which comes back as the error below.
  auto r = (*client)->exec(std::string("SELECT key_id FROM rododazaz.federation_keys WHERE ") + kValidNow +
                               " ORDER BY key_id LIMIT $1",
                           {PgParam::i64(limit)});
  if (!r) return unexpected(backend_error("sample_public_keys", r.error()));
  std::vector<std::string> out;
  for (int i = 0; i < r->rows(); ++i) {
    auto id = r->row(i).text("key_id");
    if (!id) return unexpected(stream::FountainStoreError::backend(id.error()));
    out.push_back(std::move(*id));
  }
  return out;
}

Result<std::optional<std::string>, stream::FountainStoreError> resolve_identity_for_occurrence(
    PostgresDirectory& directory, std::string_view occurrence_key_id) {
  auto found = directory.lookup_identity_for_occurrence(occurrence_key_id);
  if (!found) {
    // Whatever the directory's error was, only its message survives, under the backend kind.
    return unexpected(stream::FountainStoreError::backend("resolve_identity_for_occurrence: " + found.error().message));
  }
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>((*found)->identity_key_id);
}

}  // namespace orvim::persist::store::postgres
