// Agent trace-signing keys in `accord_public_keys`: insert-only registration
// that reports a collision instead of overwriting (see sqlite_directory.hpp).
#include "base/codec.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/store/sqlite/columns.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "persist/store/sqlite/single_row.hpp"
#include "persist/store/sqlite/time_text.hpp"

namespace orvim::persist::store::sqlite::directory {

using federation::FederationError;

namespace {
// Every storage failure of the registration names the operation, whichever
// statement failed.
constexpr std::string_view kContext = "register_accord_public_key";
}  // namespace

DirResult<SqliteDirectory::AccordRegistration> SqliteDirectory::register_accord_public_key(
    std::string_view key_id, std::string_view public_key_b64, std::string_view algorithm,
    std::optional<std::string_view> description, std::optional<UtcTime> expires_at,
    std::optional<std::string_view> added_by) {
  std::optional<std::string> expires;
  if (expires_at) expires = format_column_time(*expires_at);
  auto conn = conn_->lock();
  auto n = conn->execute(
      "INSERT INTO accord_public_keys (key_id, public_key_base64, algorithm, description, expires_at, added_by) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(key_id) DO NOTHING",
      key_id, public_key_b64, algorithm, description, expires, added_by);
  if (!n) return unexpected(FederationError::backend(kContext, n.error().message));
  if (*n == 1) return AccordRegistration{"registered", std::nullopt};
  const RowParam id{std::string(key_id)};
  auto stored = read_single_row<std::optional<std::string>>(
      *conn, "SELECT public_key_base64 FROM accord_public_keys WHERE key_id = ?1", std::span(&id, 1),
      [](const Statement& row) -> Result<std::optional<std::string>, std::string> {
        return ColumnReader(row).opt_text("public_key_base64");
      });
  // The insert met a row of this key id; a row gone since, or one without a
  // key, holds no other key to collide with.
  if (!stored && stored.error().no_row()) return AccordRegistration{"already_registered", std::nullopt};
  if (!stored) return unexpected(FederationError::backend(kContext, stored.error().message));
  if (!*stored || **stored == public_key_b64) return AccordRegistration{"already_registered", std::nullopt};
  const auto d = crypto::sha256(as_bytes(**stored));
  return AccordRegistration{"rotation_collision", hex_encode(d)};
}

}  // namespace orvim::persist::store::sqlite::directory
