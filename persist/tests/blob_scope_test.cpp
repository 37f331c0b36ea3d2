// Scope symbols: sealing (a fresh nonce per seal, the scope bound as
// associated data), the store's verbatim keeping of what was sealed, and
// opening refused for any other key or scope.
#include <gtest/gtest.h>

#include "base/codec.hpp"
#include "persist/blob/scope_seal.hpp"
#include "persist/engine/backend.hpp"
#include "persist/store/sqlite/blob_scope.hpp"
#include "persist/store/sqlite/open.hpp"

namespace orvim::persist::blob {
namespace {

namespace sq = store::sqlite;

// Seals symbols under a key and a scope, passes one through the SQLite store and opens it again.
// The helper generates counting bytes, so keys and payloads are predictable and a different start
// value gives a different key. The scope is not part of the sealed value: whoever opens it must
// supply the same record id, index and epoch as at sealing. A separate known-answer test pins the
// key derivation step.
Bytes seq(std::size_t n, std::uint8_t from = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
  return b;
}

TEST(ScopeSeal, HChaCha20KnownAnswer) {
  // The HChaCha20 example of the XChaCha20 construction's description.
  const Bytes key = seq(32);
  // HChaCha20 takes a 32-byte key and a 16-byte nonce, here 32 hex digits, and returns a 32-byte
  // subkey.
  const Bytes nonce = *hex_decode("000000090000004a0000000031415927");
  EXPECT_EQ(hex_encode(hchacha20(key, nonce)), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(ScopeSeal, RoundTripThroughTheStoreAndRefusalOutsideItsScope) {
  auto o = sq::open_sqlite_store(":memory:", true);
  ASSERT_TRUE(o.has_value());
  auto backend = std::make_shared<engine::SqliteBackend>(std::move(o->connection), true);
  const Bytes key = seq(32, 100);
  ScopeAddress scope;
  scope.record_id.fill(7);
  scope.symbol_index = 3;
  scope.group_dek_epoch = 9;
  const Bytes symbol = seq(200);

  // Key, scope and symbol are identical in both calls, so the differing ciphertexts can come only
  // from the nonce.
  auto a = seal_scope_symbol(key, scope, symbol);
  auto b = seal_scope_symbol(key, scope, symbol);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->nonce, b->nonce);  // a fresh nonce per seal
  EXPECT_NE(a->ciphertext, b->ciphertext);

  ASSERT_TRUE(sq::put_scope_blob(*backend->connection(), scope.record_id, scope.symbol_index, a->nonce, a->ciphertext,
                                 a->tag, scope.group_dek_epoch)
                  .has_value());
  auto got = sq::get_scope_blob(*backend->connection(), scope.record_id, scope.symbol_index);
  // The outer result says that the query worked, the inner one that a row was found; both are
  // needed before the value is read.
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->group_dek_epoch, 9u);
  // The seal is rebuilt purely from stored columns, so opening it proves that nonce, ciphertext
  // and tag were kept unchanged.
  const ScopeSymbolSeal stored{(*got)->nonce, (*got)->ciphertext, (*got)->tag};
  auto opened = open_scope_symbol(key, scope, stored);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(*opened, symbol);

  // Each copy differs from the real scope in one field, so a refusal shows that this field is
  // bound by itself.
  ScopeAddress other_record = scope, other_index = scope, other_epoch = scope;
  other_record.record_id[0] ^= 1;
  other_index.symbol_index = 4;
  other_epoch.group_dek_epoch = 10;
  for (const auto& s : {other_record, other_index, other_epoch}) {
    auto r = open_scope_symbol(key, s, stored);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "invalid argument: scope symbol does not open under this key and scope");
  }
  // The wrong key runs from 101 to 132 instead of 100 to 131.
  EXPECT_FALSE(open_scope_symbol(seq(32, 101), scope, stored).has_value());
  ScopeSymbolSeal tampered = stored;
  // Flipping one ciphertext bit must make authentication fail, so no altered plaintext is
  // returned.
  tampered.ciphertext[0] ^= 1;
  EXPECT_FALSE(open_scope_symbol(key, scope, tampered).has_value());
  // A 31-byte key is refused with an error result when sealing.
  EXPECT_FALSE(seal_scope_symbol(seq(31), scope, symbol).has_value());
}

}  // namespace
}  // namespace orvim::persist::blob
