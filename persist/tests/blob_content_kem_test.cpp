// The content key-encapsulation identity: created once and then stable
// (across calls, connections and reopening), racing first uses agreeing on
// one row, private halves stored only sealed under the content master key,
// and a master key this store cannot use refused by name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/codec.hpp"
#include "orvim-crypto/mlkem768.hpp"
#include "orvim-crypto/primitives.hpp"
#include "persist/blob/content_kem.hpp"
#include "persist/store/sqlite/open.hpp"

namespace orvim::persist::blob {
namespace {

namespace sq = store::sqlite;

// A directory of its own for one test's database file. The process id separates parallel test
// processes and the counter separates instances within one. Declare it before any connection to
// the file, so that the connections close before the directory is removed.
struct TempDb {
  std::filesystem::path dir;
  TempDb() {
    static int n = 0;
    dir = std::filesystem::temp_directory_path() /
          ("blob_kem_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    std::filesystem::create_directories(dir);
  }
  ~TempDb() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(dir, ec);
  }
  std::string path() const { return (dir / "node.db").string(); }
};

// Each call makes a new connection. For ":memory:" that also means a new, empty database, so tests
// that need two connections to the same data must use a file path.
std::shared_ptr<sq::GuardedConnection> open(const std::string& path) {
  auto o = sq::open_sqlite_store(path, path == ":memory:");
  EXPECT_TRUE(o.has_value()) << (o ? "" : o.error().message);
  return std::make_shared<sq::GuardedConnection>(std::move(o->connection));
}

// Takes the lock itself, so call it outside any scope that already holds one. The table name is
// joined into the SQL because SQLite cannot bind identifiers as parameters.
std::int64_t count(sq::GuardedConnection& g, const char* table) {
  auto c = g.lock();
  auto st = c->prepare(std::string("SELECT COUNT(*) FROM ") + table);
  EXPECT_TRUE(st.has_value());
  // COUNT(*) gives one row even for an empty table, so a missing row is a failure here and not a
  // zero.
  EXPECT_TRUE(*st->step());
  return st->column_int64(0);
}

TEST(BlobContentKem, CreatedOnceAndStableAcrossReopen) {
  TempDb db;
  engine::ContentKemPublicKeys first;
  {
    auto g = open(db.path());
    // Opening the store sets up the tables but creates no key; the first
    // load_or_create_content_kem call does that.
    EXPECT_EQ(count(*g, "federation_content_master"), 0);
    auto a = load_or_create_content_kem(*g);
    ASSERT_TRUE(a.has_value()) << a.error().display();
    EXPECT_EQ(a->x25519.size(), 32u);
    // An ML-KEM-768 public key has 3 × 384 + 32 = 1184 bytes.
    EXPECT_EQ(a->ml_kem_768.size(), 1184u);
    auto b = load_or_create_content_kem(*g);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->x25519, b->x25519);
    EXPECT_EQ(a->ml_kem_768, b->ml_kem_768);
    // The copy outlives this scope, whose end drops the connection. The comparison below therefore
    // rests on what was written to the file.
    first = *a;
  }
  auto g = open(db.path());
  auto c = load_or_create_content_kem(*g);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->x25519, first.x25519);
  EXPECT_EQ(c->ml_kem_768, first.ml_kem_768);
  EXPECT_EQ(count(*g, "federation_content_master"), 1);
  EXPECT_EQ(count(*g, "federation_content_kem_identity"), 1);
}

TEST(BlobContentKem, RacingFirstUsesOnSeparateConnectionsEndWithOneIdentity) {
  TempDb db;
  { open(db.path()); }  // migrate once, so the racers only race the identity
  constexpr int kRacers = 6;
  // With a connection apiece the racers meet in the database itself. Sharing one guarded
  // connection would let its lock put them in order and hide the race.
  std::vector<std::shared_ptr<sq::GuardedConnection>> conns;
  for (int i = 0; i < kRacers; ++i) conns.push_back(open(db.path()));
  // The slots start as errors, so one that is not filled in fails the test. They exist before the
  // threads start and each thread writes its own index, so the vector needs no lock.
  std::vector<Result<engine::ContentKemPublicKeys, BlobError>> got(kRacers, unexpected(BlobError::backend("unset")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i)
    threads.emplace_back([&, i] { got[i] = load_or_create_content_kem(*conns[i]); });
  // Joining first makes the threads' writes visible to the checks below.
  for (auto& t : threads) t.join();
  for (const auto& r : got) {
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // got[0] can be read here because the first pass of the loop has already asserted that it
    // holds a value.
    EXPECT_EQ(r->x25519, got[0]->x25519);
    EXPECT_EQ(r->ml_kem_768, got[0]->ml_kem_768);
  }
  EXPECT_EQ(count(*conns[0], "federation_content_master"), 1);
  EXPECT_EQ(count(*conns[0], "federation_content_kem_identity"), 1);
}

TEST(BlobContentKem, PrivateHalvesAreStoredSealedUnderTheMasterKey) {
  auto g = open(":memory:");
  auto pub = load_or_create_content_kem(*g);
  ASSERT_TRUE(pub.has_value());
  std::string master_b64, x_sealed, k_sealed, kind;
  {
    // The column texts are copied into strings before this scope ends, since the statements and
    // the lock go away with it.
    auto c = g->lock();
    auto m = c->prepare("SELECT key_kind, master_key_b64 FROM federation_content_master WHERE id = 0");
    ASSERT_TRUE(m.has_value() && *m->step());
    EXPECT_EQ(m->column_text(0), "software");
    master_b64 = std::string(m->column_text(1));
    auto k = c->prepare(
        "SELECT key_kind, content_x25519_privkey_sealed_b64, content_ml_kem_768_privkey_sealed_b64 FROM "
        "federation_content_kem_identity WHERE id = 0");
    ASSERT_TRUE(k.has_value() && *k->step());
    kind = std::string(k->column_text(0));
    x_sealed = std::string(k->column_text(1));
    k_sealed = std::string(k->column_text(2));
  }
  EXPECT_EQ(kind, "software");
  const SecretBytes master{ByteSpan(*base64_decode(master_b64))};
  ASSERT_EQ(master.size(), 32u);

  // nonce ‖ ciphertext ‖ tag: 12 + n + 16 bytes.
  EXPECT_EQ(base64_decode(x_sealed)->size(), 12u + 32u + 16u);
  // The ML-KEM private half is stored as 64 bytes, not as the 2400-byte expanded key. The frames
  // are thus 60 and 92 bytes long.
  EXPECT_EQ(base64_decode(k_sealed)->size(), 12u + 64u + 16u);

  auto x_priv = open_with_master(master, x_sealed);
  ASSERT_TRUE(x_priv.has_value()) << x_priv.error().display();
  // Deriving the public key from the unsealed private one shows that the two stored halves belong
  // together.
  EXPECT_EQ(crypto::x25519_public_key(x_priv->view()), pub->x25519);

  auto k_priv = open_with_master(master, k_sealed);
  ASSERT_TRUE(k_priv.has_value());
  ASSERT_EQ(k_priv->size(), 64u);
  auto enc = crypto::mlkem768_encapsulate(pub->ml_kem_768);
  ASSERT_TRUE(enc.has_value());
  auto ss = crypto::mlkem768_decapsulate(k_priv->view(), enc->ciphertext);
  ASSERT_TRUE(ss.has_value());
  // This comparison is the real proof. By the ML-KEM standard, decapsulating with a wrong but
  // well-formed key gives a different secret instead of an error, so success alone would not show
  // that the keys match.
  EXPECT_TRUE(*ss == enc->shared_secret);

  // The seal is authenticated and never repeats a nonce.
  auto framed = *base64_decode(x_sealed);
  // The last byte belongs to the tag, so one flipped bit there must make opening fail although
  // nonce and ciphertext are unchanged.
  framed.back() ^= 1;
  EXPECT_FALSE(open_with_master(master, base64_encode(framed)).has_value());
  EXPECT_FALSE(open_with_master(SecretBytes(Bytes(32, 7)), x_sealed).has_value());
  // Sealing the same bytes twice under the same key must give different texts, because the nonce
  // is part of the frame.
  EXPECT_NE(*seal_with_master(master, x_priv->view()), *seal_with_master(master, x_priv->view()));
}

TEST(BlobContentKem, AMasterKeyHeldElsewhereCannotCreateButAStoredIdentityIsRead) {
  auto g = open(":memory:");
  {
    auto c = g->lock();
    // The row is planted before first use, so the loader finds a master key entry without key
    // material instead of creating its own.
    ASSERT_TRUE(c->execute("INSERT INTO federation_content_master (id, key_kind, master_key_b64, descriptor) VALUES "
                           "(0, 'hardware', NULL, 'secure enclave')")
                    .has_value());
  }
  auto refused = load_or_create_content_kem(*g);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "blob_backend");
  EXPECT_EQ(refused.error().display(),
            "backend: content_master: key kind hardware is held outside this store; it cannot seal a new content "
            "identity here");
  // The refusal must come before anything is written, or a later call would find a partial
  // identity.
  EXPECT_EQ(count(*g, "federation_content_kem_identity"), 0);

  // Filler bytes of the right lengths, 32 and 1184, are enough for the public halves. The sealed
  // columns get 'x' and 'y', which could not be unsealed, so the read below succeeds only if it
  // leaves them alone.
  const std::string x = base64_encode(Bytes(32, 0x11)), k = base64_encode(Bytes(1184, 0x22));
  {
    auto c = g->lock();
    ASSERT_TRUE(c->execute("INSERT INTO federation_content_kem_identity (id, key_kind, content_x25519_pubkey_b64, "
                           "content_ml_kem_768_pubkey_b64, content_x25519_privkey_sealed_b64, "
                           "content_ml_kem_768_privkey_sealed_b64) VALUES (0, 'hardware', ?1, ?2, 'x', 'y')",
                           x, k)
                    .has_value());
  }
  auto read = load_or_create_content_kem(*g);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->x25519, Bytes(32, 0x11));

  // A damaged public half is reported, not handed out.
  {
    auto c = g->lock();
    // 'AAAA' is valid base64 but decodes to 3 bytes, so it is the length check that refuses it.
    ASSERT_TRUE(c->execute("UPDATE federation_content_kem_identity SET content_x25519_pubkey_b64 = 'AAAA'").has_value());
  }
  auto bad = load_or_create_content_kem(*g);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "backend: content_kem_identity: stored x25519 public key is not base64 of 32 bytes");
}

// The stored key texts are read as text only: the same characters held as a
// blob are a damaged row, reported with the column, never taken as the key.
TEST(BlobContentKem, KeyColumnsOfAnotherStorageClassAreRefused) {
  struct Case {
    const char* name;
    bool master;  // read through the master key, else through the identity
    const char* damage;
    const char* error;
  };
  // The cast keeps the bytes and changes their storage class, and SQLite does not turn a stored
  // blob back into text. The index in each message is the column's zero-based place in the
  // loader's query, so reordering that query changes these texts.
  const Case cases[] = {
      {"master key", true, "UPDATE federation_content_master SET master_key_b64 = CAST(master_key_b64 AS BLOB)",
       "backend: content_master read: Invalid column type Blob at index: 1, name: master_key_b64"},
      {"x25519 half", false,
       "UPDATE federation_content_kem_identity SET content_x25519_pubkey_b64 = CAST(content_x25519_pubkey_b64 AS "
       "BLOB)",
       "backend: content_kem_identity read: Invalid column type Blob at index: 0, name: content_x25519_pubkey_b64"},
      {"ML-KEM half", false,
       "UPDATE federation_content_kem_identity SET content_ml_kem_768_pubkey_b64 = "
       "CAST(content_ml_kem_768_pubkey_b64 AS BLOB)",
       "backend: content_kem_identity read: Invalid column type Blob at index: 1, name: "
       "content_ml_kem_768_pubkey_b64"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new database for each case keeps one case's damage out of the next.
    auto g = open(":memory:");
    ASSERT_TRUE(load_or_create_content_kem(*g).has_value());
    {
      auto c = g->lock();
      ASSERT_TRUE(c->execute_batch(tc.damage).has_value());
    }
    // The two loaders return different result types, so the error is copied out to be checked in
    // one place.
    std::optional<BlobError> failed;
    // The master key is loaded directly here because a stored identity can be read without a
    // usable master key, as the hardware case above shows. This loader takes a connection that is
    // already locked, while load_or_create_content_kem takes the guarded one and is called without
    // the lock.
    if (tc.master) {
      auto c = g->lock();
      auto got = load_or_create_content_master(*c);
      if (!got) failed = got.error();
    } else {
      auto got = load_or_create_content_kem(*g);
      if (!got) failed = got.error();
    }
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->code(), "blob_backend");
    EXPECT_EQ(failed->display(), tc.error);
  }
}

}  // namespace
}  // namespace orvim::persist::blob
