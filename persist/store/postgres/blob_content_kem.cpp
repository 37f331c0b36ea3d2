// The content key-encapsulation identity on Postgres (blob_content_kem.hpp).
#include "persist/store/postgres/blob_content_kem.hpp"

#include "persist/blob/content_kem.hpp"
#include "persist/store/postgres/backend.hpp"

namespace orvim::persist::store::postgres {
namespace {

using blob::BlobError;

// Supplies the single-row reads and inserts that blob::load_or_create_content_kem drives. It
// borrows the session by reference, so the checked-out client must outlive this object.
class PostgresKemRows final : public blob::ContentKemRows {
 public:
  explicit PostgresKemRows(PgConnection& c) : c_(c) {}

  // An absent row comes back as an empty optional, which is a normal answer and not an error. The
  // key column is read with opt_text, so a NULL key is passed on to the caller, while a NULL
  // key_kind is a backend error.
  Result<std::optional<Master>, BlobError> read_master() override {
    auto r = c_.query_opt("SELECT key_kind, master_key_b64 FROM rododazaz.federation_content_master WHERE id = 0");
    if (!r) return unexpected(BlobError::backend(with_context("content_master read", r.error())));
    if (!*r) return std::optional<Master>{};
    auto kind = (*r)->row(0).text("key_kind");
    if (!kind) return unexpected(BlobError::backend("content_master read: " + kind.error()));
    auto key = (*r)->row(0).opt_text("master_key_b64");
    if (!key) return unexpected(BlobError::backend("content_master read: " + key.error()));
    return std::optional<Master>{Master{std::move(*kind), std::move(*key)}};
  }
  // A conflict on id 0 leaves the stored row alone and still reports success, so success does not
  // prove that this key is the one stored. Only a later read_master tells which key won.
  Result<void, BlobError> insert_master(std::string_view b64) override {
    auto r = c_.exec(
        "INSERT INTO rododazaz.federation_content_master (id, key_kind, master_key_b64, descriptor) VALUES (0, "
        "'software', $1, $2) ON CONFLICT (id) DO NOTHING",
        {PgParam::text(b64), PgParam::text(blob::kContentMasterDescriptor)});
    if (!r) return unexpected(BlobError::backend(with_context("content_master insert", r.error())));
    return {};
  }
  // Selects just the two public columns; the sealed private halves stay in the database. Both are
  // required, so a NULL in either is a backend error.
  Result<std::optional<Kem>, BlobError> read_kem() override {
    auto r = c_.query_opt(
        "SELECT content_x25519_pubkey_b64, content_ml_kem_768_pubkey_b64 FROM "
        "rododazaz.federation_content_kem_identity WHERE id = 0");
    if (!r) return unexpected(BlobError::backend(with_context("content_kem_identity read", r.error())));
    if (!*r) return std::optional<Kem>{};
    auto x = (*r)->row(0).text("content_x25519_pubkey_b64");
    if (!x) return unexpected(BlobError::backend("content_kem_identity read: " + x.error()));
    auto k = (*r)->row(0).text("content_ml_kem_768_pubkey_b64");
    if (!k) return unexpected(BlobError::backend("content_kem_identity read: " + k.error()));
    return std::optional<Kem>{Kem{std::move(*x), std::move(*k)}};
  }
  // All four values go in with one statement, so no reader sees a row with only some of them. As
  // with insert_master, an existing row wins silently.
  Result<void, BlobError> insert_kem(const std::string& x_pub, const std::string& k_pub, const std::string& x_sealed,
                                     const std::string& k_sealed) override {
    auto r = c_.exec(
        "INSERT INTO rododazaz.federation_content_kem_identity (id, key_kind, content_x25519_pubkey_b64, "
        "content_ml_kem_768_pubkey_b64, content_x25519_privkey_sealed_b64, content_ml_kem_768_privkey_sealed_b64) "
        "VALUES (0, 'software', $1, $2, $3, $4) ON CONFLICT (id) DO NOTHING",
        {PgParam::text(x_pub), PgParam::text(k_pub), PgParam::text(x_sealed), PgParam::text(k_sealed)});
    if (!r) return unexpected(BlobError::backend(with_context("content_kem_identity insert", r.error())));
    return {};
  }

 private:
  PgConnection& c_;
};

}  // namespace

// The client is declared before the rows object that refers to it and is held until the shared
// steps return, so every read and insert runs on the same session.
Result<engine::ContentKemPublicKeys, BlobError> load_or_create_content_kem(PostgresBackend& backend) {
  auto client = pg_acquire_client(backend.pool());
  if (!client) return unexpected(BlobError::backend(client.error().message()));
  PostgresKemRows rows(**client);
  return blob::load_or_create_content_kem(rows);
}

}  // namespace orvim::persist::store::postgres
