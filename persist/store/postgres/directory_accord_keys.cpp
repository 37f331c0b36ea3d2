// Agent trace-signing keys in `accord_public_keys` on Postgres: insert-only
// registration that reports a collision instead of overwriting, as on
// SQLite. The primary key decides between two concurrent registrations of
// one key id; the read after a refused insert only tells which outcome.
#include "base/codec.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/store/postgres/directory.hpp"
#include "persist/store/postgres/directory_support.hpp"

namespace orvim::persist::store::postgres {

federation::DirResult<PostgresDirectory::AccordRegistration> PostgresDirectory::register_accord_public_key(
    std::string_view key_id, std::string_view public_key_b64, std::string_view algorithm,
    std::optional<std::string_view> description, std::optional<UtcTime> expires_at,
    std::optional<std::string_view> added_by) {
  using federation::FederationError;
  auto client = detail::checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  auto opt = [](std::optional<std::string_view> v) { return v ? PgParam::text(*v) : PgParam::null(); };
  auto n = (*client)->exec(
      "INSERT INTO rododazaz.accord_public_keys (key_id, public_key_base64, algorithm, description, expires_at, "
      "added_by) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (key_id) DO NOTHING",
      {PgParam::text(key_id), PgParam::text(public_key_b64), PgParam::text(algorithm), opt(description),
       PgParam::opt_time(expires_at), opt(added_by)});
  if (!n) return unexpected(detail::be("register insert", n.error()));
  if (n->affected() == 1) return AccordRegistration{"registered", std::nullopt};
  auto row = (*client)->query_opt("SELECT public_key_base64 FROM rododazaz.accord_public_keys WHERE key_id = $1",
                                  {PgParam::text(key_id)});
  if (!row) return unexpected(detail::be("register read", row.error()));
  // The insert met a row of this key id; a row gone since, or one without a
  // key, holds no other key to collide with.
  if (!*row) return AccordRegistration{"already_registered", std::nullopt};
  auto stored = (*row)->row(0).opt_text("public_key_base64");
  if (!stored) return unexpected(FederationError::backend("register read col", stored.error()));
  if (!*stored || **stored == public_key_b64) return AccordRegistration{"already_registered", std::nullopt};
  return AccordRegistration{"rotation_collision", hex_encode(crypto::sha256(as_bytes(**stored)))};
}

}  // namespace orvim::persist::store::postgres
