// HKDF, the token cipher and identities.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "orvim-crypto/hash.hpp"
#include "reticulum-core/crypto/hkdf_impl.hpp"
#include "reticulum-core/crypto/identity.hpp"
#include "reticulum-core/crypto/token.hpp"
#include "test_util.hpp"

namespace orvim::reticulum {
namespace {

using testing::TestRandom;

// Checks key derivation, the token cipher and identities against known vectors, round trips and
// deliberately damaged input. The one-shot token functions serve as the reference: the two-step,
// threaded, piecewise and streaming variants must give the same bytes and the same errors. Keys,
// IVs and plaintexts mostly come from a seeded TestRandom, whose draws depend on call order, so an
// added draw shifts the values after it. The identity tests cover key blobs, point validation,
// signatures, proofs and decryption with ratchets.
Bytes unhex(std::string_view h) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

TEST(Hkdf, Rfc5869TestCase1) {
  const Bytes ikm(22, 0x0b);
  const Bytes salt = unhex("000102030405060708090a0b0c");
  const Bytes info = unhex("f0f1f2f3f4f5f6f7f8f9");
  // Input key, salt and info have the same type, so swapping them would still compile; this vector
  // would catch it. 42 bytes need two rounds of 32-byte HMAC output, so the chaining between
  // rounds is covered as well.
  const SecretBytes okm = hkdf(42, ikm, salt, info);
  EXPECT_EQ(fmt_hex_bytes(okm.view()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Token, LengthsAndRoundTrips) {
  TestRandom rng(7);
  Bytes key(64), iv(16);
  rng.fill(key);
  rng.fill(iv);
  struct Case {
    std::size_t n;
    std::size_t token_len;
  };
  // A token is a 16-byte IV, the padded ciphertext and a 32-byte tag. Padding adds 1 to 16 bytes,
  // so a full block gains another: 15 bytes give 16 + 16 + 32 = 64, while 16 give 16 + 32 + 32 =
  // 80.
  for (const Case c : {Case{0, 64}, Case{15, 64}, Case{16, 80}, Case{17, 80}, Case{31, 80}, Case{32, 96}, Case{400, 464}}) {
    Bytes pt(c.n);
    rng.fill(pt);
    auto tok = token_encrypt_vec(key, iv, pt);
    ASSERT_TRUE(tok) << c.n;
    EXPECT_EQ(tok->size(), c.token_len) << c.n;
    EXPECT_EQ(token_length(c.n), c.token_len);
    EXPECT_TRUE(std::equal(iv.begin(), iv.end(), tok->begin()));
    auto back = token_decrypt(key, *tok);
    ASSERT_TRUE(back) << c.n;
    EXPECT_EQ(*back, pt);
  }
}

TEST(Token, EveryBitFlipFailsAtTheTag) {
  TestRandom rng(8);
  Bytes key(64), iv(16), pt(20);
  rng.fill(key);
  rng.fill(iv);
  rng.fill(pt);
  const Bytes tok = *token_encrypt_vec(key, iv, pt);
  for (std::size_t i = 0; i < tok.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes t = tok;
      t[i] ^= static_cast<std::uint8_t>(1 << bit);
      auto r = token_decrypt(key, t);
      ASSERT_FALSE(r);
      // The exact error matters: a flip in the ciphertext can also spoil the padding, and
      // TagMismatch shows that the tag is checked first.
      EXPECT_EQ(r.error(), TokenError::TagMismatch);
    }
  }
}

TEST(Token, ArgumentAndShapeErrors) {
  const Bytes key(64, 1), iv(16, 2);
  // Just large enough for an empty plaintext, so the two refusals below can come only from the key
  // and IV lengths.
  Bytes out(64);
  EXPECT_EQ(token_encrypt(Bytes(63), iv, {}, out).error(), TokenError::InvalidKeyLength);
  EXPECT_EQ(token_encrypt(key, Bytes(15), {}, out).error(), TokenError::InvalidIvLength);
  // A 16-byte plaintext needs 80 bytes; this is one short.
  Bytes small(79);
  EXPECT_EQ(token_encrypt(key, iv, Bytes(16), small).error(), TokenError::BufferTooSmall);
  EXPECT_EQ(token_decrypt(key, Bytes(63)).error(), TokenError::TooShort);
  // A correctly tagged token with bad padding is still refused.
  Bytes bad(64, 0);
  // The first half of the key is the HMAC key. The tag covers the IV and one ciphertext block,
  // bytes 0 to 31, and is stored right after them.
  const auto tag = crypto::hmac_sha256(ByteSpan(key).first(32), ByteSpan(bad).first(32));
  std::copy(tag.begin(), tag.end(), bad.begin() + 32);
  auto r = token_decrypt(key, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TokenError::InvalidPadding);
}

// Cuts `b` at random points into pieces (some a byte long, some empty).
std::vector<ByteSpan> cut(ByteSpan b, TestRandom& rng) {
  std::vector<ByteSpan> out;
  std::size_t at = 0;
  // An empty piece leaves `at` in place, and the loop runs until all of `b` is covered, so the
  // pieces joined in order give `b` again. An empty `b` gives no pieces.
  while (at < b.size()) {
    const std::uint64_t r = rng.next();
    const std::size_t len = r % 4 == 0 ? r % 2 : std::min<std::size_t>(b.size() - at, 1 + (r >> 8) % 20000);
    out.push_back(b.subspan(at, std::min(len, b.size() - at)));
    at += out.back().size();
  }
  return out;
}

// The two-step encryption, the two-pass reading of pieces and the reader
// fed while pieces arrive all give the bytes the one-shot functions give,
// wherever the cuts fall (inside the IV, the tag, a cipher block).
TEST(Token, PiecesAndStreamsAgreeWithTheWholeToken) {
  TestRandom rng(21);
  Bytes key(64), iv(16);
  rng.fill(key);
  rng.fill(iv);
  // 0 encrypts padding alone, 3 and 4 lie on either side of the skipped prefix used below, and
  // 70007 is longer than three of the largest pieces.
  for (std::size_t n : {0u, 3u, 4u, 100u, 70007u}) {
    Bytes pt(n);
    rng.fill(pt);
    const Bytes tok = *token_encrypt_vec(key, iv, pt);
    for (int trial = 0; trial < 6; ++trial) {
      const auto in = cut(pt, rng);
      Bytes two_step(token_length(n));
      // The returned size already includes the tag, though token_seal only fills that in
      // afterwards.
      ASSERT_EQ(*token_encrypt_body(key, iv, in, two_step), tok.size());
      token_seal(key, two_step);
      EXPECT_EQ(two_step, tok) << n;
      // The tag computed on another thread while the encryption runs.
      Bytes followed(token_length(n));
      std::atomic<std::size_t> ready{0};
      bool sealed = false;
      // Starts before there is any ciphertext: `ready` is 0, and the encryption below publishes
      // its progress there for the tagger to follow.
      std::thread tagger([&] { sealed = token_seal_following(key, followed, ready); });
      ASSERT_TRUE(token_encrypt_body(key, iv, in, followed, ready));
      // `sealed` is a plain bool written by the other thread; only after the join may it and the
      // finished tag be read.
      tagger.join();
      EXPECT_TRUE(sealed);
      EXPECT_EQ(followed, tok) << n;

      const auto pieces = cut(tok, rng);
      const std::size_t skip = trial % 2 ? 4 : 0;
      // With skip 4 and a 3-byte plaintext there is nothing left to deliver, hence the min.
      const Bytes want(pt.begin() + static_cast<std::ptrdiff_t>(std::min(skip, n)), pt.end());
      EXPECT_TRUE(token_pieces_authentic(key, pieces)) << n;
      // Token size less IV and tag is the ciphertext length. That leaves room for the padding, so
      // the output can be longer than the plaintext.
      Bytes out(tok.size() - 48), consumed;
      auto len = token_pieces_decrypt(key, pieces, skip, out, [&](ByteSpan r) { consumed.insert(consumed.end(), r.begin(), r.end()); });
      ASSERT_TRUE(len) << n;
      // The length counts the whole plaintext, skipped prefix included, while `out` and the
      // callback receive only what follows the prefix.
      EXPECT_EQ(*len, n);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(want.size())), want) << n;
      EXPECT_EQ(consumed, want) << n;

      Bytes streamed;
      // The reader is told the total length at the start, so it can tell ciphertext from tag while
      // pieces are still arriving. The verdict comes only from finish(), after the last piece.
      TokenReader reader(key, skip, tok.size(), [&](ByteSpan r) { streamed.insert(streamed.end(), r.begin(), r.end()); });
      for (ByteSpan p : pieces) reader.feed(p);
      auto got = reader.finish();
      ASSERT_TRUE(got) << n;
      EXPECT_EQ(*got, n);
      EXPECT_EQ(reader.plaintext(), want) << n;
      EXPECT_EQ(streamed, want) << n;
    }
  }
}

// Damaged tokens are refused by every reader with token_decrypt's error,
// whose order (length, then tag, then shape, then padding) they keep.
TEST(Token, PiecesAndStreamsRefuseWhatTheWholeTokenRefuses) {
  TestRandom rng(22);
  Bytes key(64), iv(16), pt(50);
  rng.fill(key);
  rng.fill(iv);
  rng.fill(pt);
  const Bytes tok = *token_encrypt_vec(key, iv, pt);
  // Works on its own copy and puts a valid tag on whatever it is given, so that the checks behind
  // the tag can be reached.
  auto retag = [&](Bytes t) {
    const auto tag = crypto::hmac_sha256(ByteSpan(key).first(32), ByteSpan(t).first(t.size() - 32));
    std::copy(tag.begin(), tag.end(), t.end() - 32);
    return t;
  };
  // 65 bytes leave 65 - 48 = 17 for the ciphertext, which is not a multiple of the 16-byte block.
  Bytes flipped_tag = tok, flipped_ct = tok, bad_pad = Bytes(64, 0), unaligned = Bytes(65, 0);
  flipped_tag.back() ^= 1;
  // Byte 20 lies behind the 16-byte IV, in the first ciphertext block.
  flipped_ct[20] ^= 1;
  struct Case {
    const char* name;
    Bytes token;
    TokenError want;
  };
  const Case cases[] = {
      {"short", Bytes(tok.begin(), tok.begin() + 63), TokenError::TooShort},
      {"tag bit", flipped_tag, TokenError::TagMismatch},
      {"ciphertext bit", flipped_ct, TokenError::TagMismatch},
      {"unaligned, tagged", retag(unaligned), TokenError::InvalidCiphertext},
      {"bad padding, tagged", retag(bad_pad), TokenError::InvalidPadding},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(token_decrypt(key, c.token).error(), c.want) << c.name;
    const auto pieces = cut(c.token, rng);
    auto authentic = token_pieces_authentic(key, pieces);
    Bytes out(c.token.size());
    auto dec = token_pieces_decrypt(key, pieces, 0, out, [](ByteSpan) {});
    // The first pass checks the tag and the second decrypts, so a refusal by the first takes
    // precedence, as it does in token_decrypt.
    const TokenError two_pass = !authentic ? authentic.error() : dec.error();
    EXPECT_EQ(two_pass, c.want) << c.name;
    TokenReader reader(key, 0, c.token.size(), [](ByteSpan) {});
    for (ByteSpan p : pieces) reader.feed(p);
    auto got = reader.finish();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
}

TEST(Identity, KeyBlobsAndHash) {
  TestRandom rng(9);
  const Identity id = Identity::generate(rng);
  const auto pub = id.public_key_bytes();
  // The hash depends on the public keys alone, which is why the public-only identity further down
  // must have the same one.
  EXPECT_EQ(id.hash(), identity_hash_from_keys(id.x25519_public(), id.ed25519_public()));
  auto priv = id.private_key_bytes();
  ASSERT_TRUE(priv);
  auto again = Identity::from_private_key_bytes(priv->view());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->hash(), id.hash());
  EXPECT_EQ(fmt_hex_bytes(again->private_key_bytes()->view()), fmt_hex_bytes(priv->view()));

  auto pub_only = Identity::from_public_key_bytes(pub);
  ASSERT_TRUE(pub_only);
  EXPECT_EQ(pub_only->hash(), id.hash());
  // Without the private half, exporting and signing return an error, while the hash still works.
  EXPECT_EQ(pub_only->private_key_bytes().error(), IdentityError::NoPrivateKey);
  EXPECT_EQ(pub_only->sign(Bytes{1}).error(), IdentityError::NoPrivateKey);
  EXPECT_EQ(message(IdentityError::NoPrivateKey), "No private key available");
}

TEST(Identity, MalformedPublicKeys) {
  EXPECT_EQ(Identity::from_public_key_bytes(Bytes(63)).error(), IdentityError::InvalidKeyLength);
  EXPECT_EQ(Identity::from_public_key_bytes(Bytes(65)).error(), IdentityError::InvalidKeyLength);
  EXPECT_EQ(Identity::from_private_key_bytes(Bytes(32)).error(), IdentityError::InvalidKeyLength);
  // y = 2 is not the y coordinate of any Ed25519 point.
  Bytes blob(64, 0);
  // The blob holds the X25519 key in bytes 0 to 31 and the Ed25519 key in 32 to 63. The y
  // coordinate is little-endian, so this byte is its lowest.
  blob[32] = 2;
  // A blob of the right length with a bad point reports the same error as a wrong length.
  EXPECT_EQ(Identity::from_public_key_bytes(blob).error(), IdentityError::InvalidKeyLength);
  // y = 1 (the neutral element) is a point; with the sign bit set it is not.
  blob[32] = 1;
  EXPECT_TRUE(Identity::from_public_key_bytes(blob));
  // The top bit of the last byte is the sign of x. At y = 1, x is 0, which has no negative form.
  blob[63] = 0x80;
  EXPECT_FALSE(Identity::from_public_key_bytes(blob));
  // y = p (non-canonical) is refused.
  Bytes p(32, 0xFF);
  // p is 2^255 - 19, in little-endian order ED, thirty times FF, then 7F.
  p[0] = 0xED;
  p[31] = 0x7F;
  EXPECT_FALSE(ed25519_public_key_valid(p));
}

// The test above consists mostly of refusals, which a check that rejects too much would also pass;
// generated keys guard against that.
TEST(Identity, GeneratedKeysAreValidPoints) {
  TestRandom rng(10);
  for (int i = 0; i < 50; ++i) {
    const Identity id = Identity::generate(rng);
    EXPECT_TRUE(ed25519_public_key_valid(id.ed25519_public()));
  }
}

TEST(Identity, SignVerifyAndProofs) {
  TestRandom rng(11);
  const Identity id = Identity::generate(rng);
  const Bytes msg{1, 2, 3};
  auto sig = id.sign(msg);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(id.verify(msg, *sig));
  EXPECT_FALSE(id.verify(Bytes{1, 2, 4}, *sig));
  // A signature one byte short or one byte long returns false instead of being padded or cut to
  // fit.
  EXPECT_FALSE(id.verify(msg, ByteSpan(*sig).first(63)));
  Bytes long_sig(sig->begin(), sig->end());
  long_sig.push_back(0);
  EXPECT_FALSE(id.verify(msg, long_sig));

  Hash32 h{};
  h[0] = 9;
  auto proof = id.prove(h);
  ASSERT_TRUE(proof);
  // 96 bytes is the size of a 32-byte hash and a 64-byte signature together; one byte less or more
  // is refused below.
  ASSERT_EQ(proof->size(), 96u);
  EXPECT_TRUE(id.validate_proof(*proof, h));
  EXPECT_FALSE(id.validate_proof(ByteSpan(*proof).first(95), h));
  Bytes p97 = *proof;
  p97.push_back(0);
  EXPECT_FALSE(id.validate_proof(p97, h));
  Hash32 other = h;
  // A single changed byte in the hash must void the proof, so it cannot stand for another packet.
  other[1] = 1;
  EXPECT_FALSE(id.validate_proof(*proof, other));
}

TEST(Identity, DecryptWithRatchetsAndIdentityKey) {
  TestRandom rng(12);
  const Identity id = Identity::generate(rng);
  std::vector<RatchetEntry> ratchets;
  for (int i = 0; i < 2; ++i) {
    Bytes secret(32);
    rng.fill(secret);
    ratchets.push_back(RatchetEntry::from_private(secret, 0));
  }
  const Bytes pt{'h', 'i'};
  // To the second ratchet: the result names it.
  auto ct = id.encrypt(pt, rng, ByteSpan(ratchets[1].public_key));
  ASSERT_TRUE(ct);
  // The identity key is not allowed here, so success can come only from a ratchet, and from the
  // second one, not just the first in the list.
  auto r = id.decrypt(*ct, ratchets, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->plaintext, pt);
  ASSERT_TRUE(r->ratchet_id);
  EXPECT_EQ(*r->ratchet_id, ratchet_id(ratchets[1].public_key));

  // To the identity key: needs allow_identity_key.
  auto ct2 = id.encrypt(pt, rng);
  ASSERT_TRUE(ct2);
  // 32 bytes of ephemeral public key and the shortest token, 64, make 96; the 95-byte prefix below
  // falls under that.
  EXPECT_GE(ct2->size(), 96u);
  // No ratchets and no identity key leave nothing to try.
  EXPECT_FALSE(id.decrypt(*ct2, {}, false));
  // Neither ratchet fits, so decryption falls back to the identity key, and the empty ratchet_id
  // tells the caller so.
  auto r2 = id.decrypt(*ct2, ratchets, true);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->plaintext, pt);
  EXPECT_FALSE(r2->ratchet_id);

  EXPECT_EQ(id.decrypt(ByteSpan(*ct2).first(95), {}, true).error(), IdentityError::DecryptionFailed);
  // Another identity cannot open it.
  const Identity other = Identity::generate(rng);
  EXPECT_FALSE(other.decrypt(*ct2, {}, true));
}

}  // namespace
}  // namespace orvim::reticulum
