// Content master key and content key-encapsulation identity (content_kem.hpp).
#include "persist/blob/content_kem.hpp"

#include <optional>

#include "base/codec.hpp"
#include "orvim-crypto/mlkem768.hpp"
#include "orvim-crypto/primitives.hpp"
#include "persist/store/postgres/blob_content_kem.hpp"
#include "persist/store/sqlite/columns.hpp"

namespace orvim::persist::blob {
namespace {

namespace sq = store::sqlite;

// Erases a text that held key material before its storage is released.
struct WipeOnExit {
  // Declare the guard after the string it refers to: locals are destroyed in reverse order, so the
  // wipe then runs while the string's storage still exists.
  std::string& s;
  ~WipeOnExit() {
    if (!s.empty()) secure_wipe(s.data(), s.size());
  }
};

// decode_secret: base64 text into a SecretBytes; the intermediate buffer is wiped.
std::optional<SecretBytes> decode_secret(std::string_view b64) {
  auto d = base64_decode(b64);
  // An empty result means bad base64 and nothing else. Length is not checked here, so a caller
  // that needs 32 bytes must test the size itself.
  if (!d) return std::nullopt;
  SecretBytes out{ByteSpan(*d)};
  // The wipe has to follow the construction of `out`, which reads from this buffer.
  if (!d->empty()) secure_wipe(d->data(), d->size());
  return out;
}

// `key` stays empty for a kind other than "software", and load_or_create_content_master takes that
// emptiness as the sign that it cannot seal here.
struct StoredMaster {
  std::string key_kind;
  std::optional<SecretBytes> key;  // software rows only
};

// An empty optional means that no row exists and makes load_or_create_content_master create a key.
// A damaged software row must therefore come back as an error: reported as absent, it would lead
// to an insert that the existing row turns into a no-op.
Result<std::optional<StoredMaster>, BlobError> read_master(ContentKemRows& rows) {
  auto row = rows.read_master();
  if (!row) return unexpected(std::move(row.error()));
  if (!*row) return std::optional<StoredMaster>{};
  StoredMaster m;
  m.key_kind = (*row)->key_kind;
  if (m.key_kind == "software") {
    if (!(*row)->master_key_b64)
      return unexpected(BlobError::backend("content_master: software row without master_key_b64"));
    // The guard stands before the decoding so that the row's base64 text is wiped on the error
    // return below as well as on success.
    WipeOnExit wipe{*(*row)->master_key_b64};
    auto key = decode_secret(*(*row)->master_key_b64);
    if (!key || key->size() != crypto::kAesGcmKeyLen)
      return unexpected(BlobError::backend("content_master: master_key_b64 is not base64 of a 32-byte key"));
    m.key = std::move(*key);
  }
  return std::optional<StoredMaster>{std::move(m)};
}

using StoredKem = ContentKemRows::Kem;

// The SQLite rows, under the caller's connection lock.
class SqliteKemRows final : public ContentKemRows {
 public:
  explicit SqliteKemRows(sq::Connection& c) : c_(c) {}

  Result<std::optional<Master>, BlobError> read_master() override {
    auto st = c_.prepare_cached("SELECT key_kind, master_key_b64 FROM federation_content_master WHERE id = 0");
    if (!st) return unexpected(BlobError::backend(sq::with_context("content_master read", st.error())));
    auto row = (*st)->step();
    if (!row) return unexpected(BlobError::backend(sq::with_context("content_master read", row.error())));
    // Having no row is a normal answer, not a failure: it is what starts the creation of a key.
    if (!*row) return std::optional<Master>{};
    // Each column in its own storage class: a key kind or key stored as
    // another class is a damaged row, not a value to convert.
    const sq::ColumnReader r(**st);
    auto kind = r.text_pos(0);
    if (!kind) return unexpected(BlobError::backend("content_master read: " + kind.error()));
    // NULL is accepted at this level because a row of another kind may have no key text. The free
    // read_master above refuses it for software rows.
    auto key = r.opt_text_pos(1);
    if (!key) return unexpected(BlobError::backend("content_master read: " + key.error()));
    Master m{std::move(*kind), std::move(*key)};
    (*st)->reset();
    return std::optional<Master>{std::move(m)};
  }
  // A conflict counts as success with nothing written, so success does not tell the caller that
  // its own key was stored. Only a read afterwards shows which key is in force.
  Result<void, BlobError> insert_master(std::string_view b64) override {
    auto ins = c_.execute(
        "INSERT INTO federation_content_master (id, key_kind, master_key_b64, descriptor) VALUES (0, 'software', ?1, "
        "?2) ON CONFLICT (id) DO NOTHING",
        b64, kContentMasterDescriptor);
    if (!ins) return unexpected(BlobError::backend(sq::with_context("content_master insert", ins.error())));
    return {};
  }
  // Only the public columns are selected; the sealed private halves stay in the table.
  Result<std::optional<Kem>, BlobError> read_kem() override {
    auto st = c_.prepare_cached(
        "SELECT content_x25519_pubkey_b64, content_ml_kem_768_pubkey_b64 FROM federation_content_kem_identity WHERE "
        "id = 0");
    if (!st) return unexpected(BlobError::backend(sq::with_context("content_kem_identity read", st.error())));
    auto row = (*st)->step();
    if (!row) return unexpected(BlobError::backend(sq::with_context("content_kem_identity read", row.error())));
    if (!*row) return std::optional<Kem>{};
    const sq::ColumnReader r(**st);
    auto x = r.text_pos(0);
    if (!x) return unexpected(BlobError::backend("content_kem_identity read: " + x.error()));
    auto k_pub = r.text_pos(1);
    if (!k_pub) return unexpected(BlobError::backend("content_kem_identity read: " + k_pub.error()));
    Kem k{std::move(*x), std::move(*k_pub)};
    (*st)->reset();
    return std::optional<Kem>{std::move(k)};
  }
  // All four texts have the same type, so a swapped pair would still compile. The order is both
  // public halves, then both sealed halves, X25519 first in each pair, matching ?1 to ?4.
  Result<void, BlobError> insert_kem(const std::string& x_pub, const std::string& k_pub, const std::string& x_sealed,
                                     const std::string& k_sealed) override {
    auto ins = c_.execute(
        "INSERT INTO federation_content_kem_identity (id, key_kind, content_x25519_pubkey_b64, "
        "content_ml_kem_768_pubkey_b64, content_x25519_privkey_sealed_b64, content_ml_kem_768_privkey_sealed_b64) "
        "VALUES (0, 'software', ?1, ?2, ?3, ?4) ON CONFLICT (id) DO NOTHING",
        x_pub, k_pub, x_sealed, k_sealed);
    if (!ins) return unexpected(BlobError::backend(sq::with_context("content_kem_identity insert", ins.error())));
    return {};
  }

 private:
  // Borrowed, so the connection and the caller's lock on it must outlast this object.
  sq::Connection& c_;
};

// The exact lengths, 32 and 1184 bytes, also catch the two columns being exchanged, since neither
// key would pass the other's check.
Result<engine::ContentKemPublicKeys, BlobError> decode_public(const StoredKem& k) {
  auto x = base64_decode(k.x25519_b64);
  if (!x || x->size() != crypto::kX25519Len)
    return unexpected(BlobError::backend("content_kem_identity: stored x25519 public key is not base64 of 32 bytes"));
  auto m = base64_decode(k.mlkem_b64);
  if (!m || m->size() != crypto::kMlKem768PublicKeyLen)
    return unexpected(
        BlobError::backend("content_kem_identity: stored ML-KEM-768 public key is not base64 of 1184 bytes"));
  return engine::ContentKemPublicKeys{std::move(*x), std::move(*m)};
}

}  // namespace

Result<std::string, BlobError> seal_with_master(const SecretBytes& master, ByteSpan plaintext) {
  // Each call draws a new nonce. GCM loses its protection when a nonce repeats under one key, and
  // load_or_create_content_kem seals two secrets under the same master.
  std::array<std::uint8_t, crypto::kAesGcmNonceLen> nonce{};
  if (auto r = crypto::os_rng_fill_checked(nonce); !r)
    return unexpected(BlobError::backend("content_kem_identity seal: " + r.error().message()));
  auto ct = crypto::aes256_gcm_seal(master.view(), nonce, plaintext);
  if (!ct) return unexpected(BlobError::backend("content_kem_identity seal: " + ct.error().message()));
  // The nonce goes in front because open_with_master splits the text at that fixed offset. A
  // 32-byte secret gives 12 + 32 + 16 = 60 bytes, or 80 base64 characters; the 64-byte seeds give
  // 92 bytes, or 124 characters.
  Bytes framed(nonce.begin(), nonce.end());
  framed.insert(framed.end(), ct->begin(), ct->end());
  return base64_encode(framed);
}

Result<SecretBytes, BlobError> open_with_master(const SecretBytes& master, std::string_view sealed_b64) {
  auto framed = base64_decode(sealed_b64);
  if (!framed) return unexpected(BlobError::backend("content master open: sealed text is not base64"));
  // The shortest valid input is 12 + 16 = 28 bytes, the sealed form of an empty plaintext. This
  // test must come before the spans are cut below, which need at least the nonce to be there.
  if (framed->size() < crypto::kAesGcmNonceLen + crypto::kAesGcmTagLen)
    return unexpected(BlobError::backend("content master open: sealed text too short"));
  const ByteSpan all(*framed);
  // For a 60-byte input the first 12 bytes are the nonce and the other 48 are the ciphertext with
  // its tag.
  auto pt = crypto::aes256_gcm_open(master.view(), all.first(crypto::kAesGcmNonceLen),
                                    all.subspan(crypto::kAesGcmNonceLen));
  if (!pt) return unexpected(BlobError::backend("content master open: " + pt.error().message()));
  SecretBytes out{ByteSpan(*pt)};
  if (!pt->empty()) secure_wipe(pt->data(), pt->size());
  return out;
}

Result<SecretBytes, BlobError> load_or_create_content_master(ContentKemRows& rows) {
  auto stored = read_master(rows);
  if (!stored) return unexpected(std::move(stored.error()));
  if (!*stored) {
    // This key is only a candidate. If callers A and B both find no row and A inserts first, B's
    // insert does nothing and B reads back A's key. Returning B's own candidate would seal secrets
    // under a key that is stored nowhere.
    SecretBytes fresh(crypto::kAesGcmKeyLen);
    if (auto r = crypto::os_rng_fill_checked(fresh.span()); !r)
      return unexpected(BlobError::backend("content_master keygen: " + r.error().message()));
    std::string b64 = base64_encode(fresh.view());
    // The base64 text is as secret as the key, and the guard covers the failing insert too.
    WipeOnExit wipe{b64};
    if (auto ins = rows.insert_master(b64); !ins) return unexpected(std::move(ins.error()));
    // Read back: a racing first use may have stored its key before ours.
    stored = read_master(rows);
    if (!stored) return unexpected(std::move(stored.error()));
    if (!*stored) return unexpected(BlobError::backend("content_master: row missing after insert"));
  }
  // This test serves a row that was there at the start and one read back after the insert, since
  // the row that won a race may be of another kind.
  if (!(*stored)->key) {
    return unexpected(BlobError::backend("content_master: key kind " + (*stored)->key_kind +
                                         " is held outside this store; it cannot seal a new content identity here"));
  }
  return std::move(*(*stored)->key);
}

Result<SecretBytes, BlobError> load_or_create_content_master(sq::Connection& c) {
  SqliteKemRows rows(c);
  return load_or_create_content_master(rows);
}

Result<engine::ContentKemPublicKeys, BlobError> load_or_create_content_kem(ContentKemRows& rows) {
  auto existing = rows.read_kem();
  if (!existing) return unexpected(std::move(existing.error()));
  // Returning before the master key is touched lets a stored identity be read even when the master
  // is held outside the store.
  if (*existing) return decode_public(**existing);

  // The master comes before key generation, so a master that cannot seal ends the call with no key
  // pair made.
  auto master = load_or_create_content_master(rows);
  if (!master) return unexpected(std::move(master.error()));
  auto x = crypto::x25519_generate_keypair();
  if (!x) return unexpected(BlobError::backend("content_kem_identity keygen: " + x.error().message()));
  auto k = crypto::mlkem768_generate_keypair();
  if (!k) return unexpected(BlobError::backend("content_kem_identity keygen: " + k.error().message()));
  // Both halves are sealed before the insert, so one statement writes the complete row and a
  // failed seal leaves no partial identity.
  auto x_sealed = seal_with_master(*master, x->secret.view());
  if (!x_sealed) return unexpected(std::move(x_sealed.error()));
  auto k_sealed = seal_with_master(*master, k->private_key.view());
  if (!k_sealed) return unexpected(std::move(k_sealed.error()));
  if (auto ins = rows.insert_kem(base64_encode(x->public_key), base64_encode(k->public_key), *x_sealed, *k_sealed);
      !ins)
    return unexpected(std::move(ins.error()));
  // The answer comes from the row and not from `x` and `k`. After a conflict those pairs are
  // dropped, and a public key taken from them would have no stored private half.
  auto stored = rows.read_kem();
  if (!stored) return unexpected(std::move(stored.error()));
  if (!*stored) return unexpected(BlobError::backend("content_kem_identity: row missing after insert"));
  return decode_public(**stored);
}

Result<engine::ContentKemPublicKeys, BlobError> load_or_create_content_kem(sq::GuardedConnection& conn) {
  // `c` holds the lock until the function returns, so the first read, the inserts and the read
  // back run as one sequence for users of this connection. Other processes are handled by the
  // conflict clause.
  auto c = conn.lock();
  SqliteKemRows rows(*c);
  return load_or_create_content_kem(rows);
}

engine::ContentKemSource sqlite_content_kem_source() {
  return [](const engine::BackendDispatch& backend) -> Result<engine::ContentKemPublicKeys, std::string> {
    if (backend.kind != engine::BackendKind::Sqlite || !backend.sqlite)
      return unexpected(std::string("content_kem_identity: no SQLite store"));
    auto r = load_or_create_content_kem(*backend.sqlite->connection());
    // `a` holds the bare message; the "backend: " prefix is added only by display().
    if (!r) return unexpected(std::move(r.error().a));
    return std::move(*r);
  };
}

engine::ContentKemSource content_kem_source() {
  return [](const engine::BackendDispatch& backend) -> Result<engine::ContentKemPublicKeys, std::string> {
    if (backend.kind == engine::BackendKind::Postgres && backend.postgres) {
      auto r = store::postgres::load_or_create_content_kem(*backend.postgres);
      if (!r) return unexpected(std::move(r.error().a));
      return std::move(*r);
    }
    // Whatever the branch above does not take ends here, including a Postgres tag with a null
    // pointer, which then fails with "no SQLite store".
    return sqlite_content_kem_source()(backend);
  };
}

}  // namespace orvim::persist::blob
