// Key-wrap JSON unwrap: round trips of both forms, the order of the argument
// checks with their texts, and decryption refusals kept apart from argument
// faults.
#include <gtest/gtest.h>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "orvim-crypto/key_grant.hpp"
#include "orvim-crypto/mlkem768.hpp"
#include "orvim-crypto/primitives.hpp"
#include "persist/trace/records_key_wrap.hpp"

namespace orvim::persist::trace {
namespace {

using Kind = KeyWrapError::Kind;

// Shortens the many encodings below; inputs and expected keys go through the same encoder.
std::string b64(ByteSpan b) { return base64_encode(b); }
// Encodes n equal bytes, for fields where only the decoded length matters.
std::string b64n(std::size_t n, std::uint8_t fill = 1) { return b64(Bytes(n, fill)); }

// The bytes run from 40 to 71 and are all different, so a shifted, reordered or truncated key
// cannot compare equal.
Bytes dek() {
  Bytes d(32);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(40 + i);
  return d;
}

// A fresh recipient key pair and a valid envelope wrapped to it. Tests start from this working
// state and spoil one input at a time, so a refusal can be traced to that input.
struct V1 {
  crypto::X25519KeyPair rx = *crypto::x25519_generate_keypair();
  json::Value wrap = json::Value::object();
  V1() {
    auto w = *crypto::wrap_dek_v1(rx.public_key, dek());
    // A deliberately wrong value: the round trip succeeds only if unwrapping does not act on this
    // member.
    wrap.set("algorithm", json::Value::string("something-else"));
    wrap.set("ephemeral_public_key_b64", json::Value::string(b64(w.ephemeral_public_key)));
    wrap.set("nonce_b64", json::Value::string(b64(w.nonce)));
    wrap.set("ciphertext_b64", json::Value::string(b64(w.ciphertext)));
  }
  std::string priv() const { return b64(rx.secret.view()); }
  std::string text() const { return json::to_compact_string(wrap); }
};

TEST(KeyWrapUnwrap, V1RoundTripIgnoresTheAlgorithmMember) {
  V1 v;
  auto out = unwrap_dek_json_v1(v.priv(), v.text());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, b64(dek()));
  // 32 bytes make ten full groups of three, giving 40 characters, and the two bytes left over give
  // four more ending in a single padding sign, 44 in all.
  EXPECT_EQ(out->size(), 44u);
  EXPECT_EQ(out->back(), '=');
}

TEST(KeyWrapUnwrap, V1ArgumentChecksInOrder) {
  V1 v;
  // Works on a copy of the valid envelope, so changes do not carry over from one case to the next.
  auto with = [&](const char* member, json::Value value) {
    json::Value w = v.wrap;
    w.set(member, std::move(value));
    return json::to_compact_string(w);
  };
  auto str = [](std::string s) { return json::Value::string(std::move(s)); };
  const std::string short_nonce = b64n(16);
  // An empty message means that only the error kind is compared here, because part of the text
  // comes from the decoder or parser. The fixed prefixes of those texts are tested after the loop.
  struct Case {
    const char* name;
    std::string priv;
    std::string wrap;
    std::string message;
  } cases[] = {
      // The private key is checked before the envelope is parsed at all.
      {"short private key", b64n(31), "not json", "recipient_x25519_priv_b64 must be 32 bytes, got 31"},
      {"private key not base64", "@@@@", "not json", ""},
      {"envelope not JSON", v.priv(), "{", ""},
      {"array envelope", v.priv(), "[1,2]", "wrap_json: missing ephemeral_public_key_b64"},
      {"ephemeral key a number", v.priv(), with("ephemeral_public_key_b64", json::Value::from_i64(5)),
       "wrap_json: missing ephemeral_public_key_b64"},
      {"nonce null", v.priv(), with("nonce_b64", json::Value()), "wrap_json: missing nonce_b64"},
      // Presence of every member is checked before any member is decoded.
      {"bad key and missing ciphertext", v.priv(),
       [&] {
         // Two faults at once show which check runs first. The ephemeral key is not base64 and the
         // ciphertext is an object instead of a string; the expected error names the ciphertext,
         // so a member of the wrong type counts as missing and is reported before any decoding.
         json::Value w = v.wrap;
         w.set("ephemeral_public_key_b64", json::Value::string("!!"));
         w.set("ciphertext_b64", json::Value::object());
         return json::to_compact_string(w);
       }(),
       "wrap_json: missing ciphertext_b64"},
      {"ephemeral key 33 bytes", v.priv(), with("ephemeral_public_key_b64", str(b64n(33))),
       "ephemeral_public_key_b64 must be 32 bytes, got 33"},
      {"nonce 16 bytes", v.priv(), with("nonce_b64", str(short_nonce)), "nonce must be 12 bytes, got 16"},
      {"ciphertext not base64", v.priv(), with("ciphertext_b64", str("a b=")), ""},
  };
  // Whatever the fault, the kind must be Argument, which callers can tell apart from a failed
  // decryption.
  for (const auto& c : cases) {
    auto r = unwrap_dek_json_v1(c.priv, c.wrap);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, Kind::Argument) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
  }
  // Fixed prefixes where the decoder or parser supplies the rest.
  EXPECT_EQ(unwrap_dek_json_v1("@@@@", "x").error().message.rfind("recipient_x25519_priv_b64 b64 decode: ", 0), 0u);
  // Searching with rfind from position 0 can match only at the start, so a result of 0 means the
  // message begins with the prefix.
  EXPECT_EQ(unwrap_dek_json_v1(v.priv(), "{").error().message.rfind("wrap_json decode: ", 0), 0u);
  // Eleven bytes encode to 16 characters with one padding sign, and cutting to 15 drops that sign.
  // The decoder refuses the unpadded text, so the error is about decoding and not about a length
  // of 11 instead of 12.
  EXPECT_EQ(unwrap_dek_json_v1(v.priv(), with("nonce_b64", str(b64n(11).substr(0, 15))))
                .error()
                .message.rfind("nonce_b64 decode: ", 0),
            0u);
  // The space inside the text makes it invalid base64.
  EXPECT_EQ(unwrap_dek_json_v1(v.priv(), with("ciphertext_b64", str("a b="))).error().message.rfind(
                "ciphertext_b64 decode: ", 0),
            0u);
}

TEST(KeyWrapUnwrap, V1WrongRecipientOrTamperingIsAnUnwrapFailure) {
  V1 v;
  const auto other = *crypto::x25519_generate_keypair();
  // The key is well formed and has the right length, so every argument check passes and only the
  // decryption can refuse it.
  auto wrong = unwrap_dek_json_v1(b64(other.secret.view()), v.text());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, Kind::Unwrap);
  // The method's context, then the key grant's own text with its prefix.
  EXPECT_EQ(wrong.error().message,
            "key_grant unwrap: key_grant unwrap: AEAD tag mismatch (wrong recipient key, tampered ciphertext, or "
            "mismatched ephemeral_public_key)");
  auto ct = *base64_decode(v.wrap.find("ciphertext_b64")->as_string());
  // Flipping a single bit is enough for the authentication tag to fail, even with the right
  // private key.
  ct[0] ^= 1;
  v.wrap.set("ciphertext_b64", json::Value::string(b64(ct)));
  EXPECT_EQ(unwrap_dek_json_v1(v.priv(), v.text()).error().kind, Kind::Unwrap);
}

TEST(KeyWrapUnwrap, V2RoundTripAndItsChecks) {
  const auto rx = *crypto::x25519_generate_keypair();
  const auto kem = *crypto::mlkem768_generate_keypair();
  // The second form wraps to two public keys, X25519 and ML-KEM, and opening it takes both private
  // keys. The envelope gains the ML-KEM ciphertext and names its ephemeral key member differently
  // from the first form.
  auto w = *crypto::wrap_dek_v2(rx.public_key, kem.public_key, dek());
  json::Value wrap = json::Value::object();
  wrap.set("ephemeral_x25519_public_key_b64", json::Value::string(b64(w.ephemeral_public_key)));
  wrap.set("ml_kem_ciphertext_b64", json::Value::string(b64(w.ml_kem_ciphertext)));
  wrap.set("nonce_b64", json::Value::string(b64(w.nonce)));
  wrap.set("ciphertext_b64", json::Value::string(b64(w.ciphertext)));
  const std::string text = json::to_compact_string(wrap);
  const std::string priv = b64(rx.secret.view()), kpriv = b64(kem.private_key.view()), kpub = b64(kem.public_key);

  // This envelope carries no algorithm member at all and still opens.
  auto out = unwrap_dek_json_v2(priv, kpriv, kpub, text);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, b64(dek()));

  // The ML-KEM public key is checked (decode only) before the envelope.
  auto bad_pub = unwrap_dek_json_v2(priv, kpriv, "%%", "not json");
  EXPECT_EQ(bad_pub.error().message.rfind("recipient_ml_kem_pub_b64 decode: ", 0), 0u);
  // The envelope here is not JSON either, so the prefix shows that the ML-KEM private key is
  // decoded before the envelope is parsed.
  EXPECT_EQ(unwrap_dek_json_v2(priv, "%%", kpub, "x").error().message.rfind("recipient_ml_kem_priv_b64 decode: ", 0),
            0u);
  // Any decoded public key length passes the argument checks; the
  // derivation then fails to open.
  auto short_pub = unwrap_dek_json_v2(priv, kpriv, b64n(10), text);
  // Ten bytes decode cleanly, so the wrong length comes to light only as a failed unwrap.
  EXPECT_EQ(short_pub.error().kind, Kind::Unwrap);
  EXPECT_EQ(short_pub.error().message.rfind("key_grant v2 unwrap: ", 0), 0u);
  // A wrong-length seed is the unwrap's refusal, not an argument fault.
  auto short_seed = unwrap_dek_json_v2(priv, b64n(63), kpub, text);
  // ML-KEM seeds are 64 bytes, so this one is a single byte short.
  EXPECT_EQ(short_seed.error().kind, Kind::Unwrap);

  json::Value missing = wrap;
  // As in the first form, a number in place of a string is reported as a missing member.
  missing.set("ml_kem_ciphertext_b64", json::Value::from_i64(1));
  EXPECT_EQ(unwrap_dek_json_v2(priv, kpriv, kpub, json::to_compact_string(missing)).error().message,
            "wrap_json: missing ml_kem_ciphertext_b64");
  json::Value bad_ct = wrap;
  // A single character can never be complete base64, so the member is present but fails to decode.
  bad_ct.set("ml_kem_ciphertext_b64", json::Value::string("x"));
  EXPECT_EQ(unwrap_dek_json_v2(priv, kpriv, kpub, json::to_compact_string(bad_ct)).error().message.rfind(
                "ml_kem_ciphertext_b64 decode: ", 0),
            0u);
  json::Value eph = wrap;
  // Unlike the recipient's ML-KEM public key, the ephemeral X25519 key has its length checked as
  // an argument: 31 bytes are refused before any decryption.
  eph.set("ephemeral_x25519_public_key_b64", json::Value::string(b64n(31)));
  EXPECT_EQ(unwrap_dek_json_v2(priv, kpriv, kpub, json::to_compact_string(eph)).error().message,
            "ephemeral_x25519_public_key_b64 must be 32 bytes, got 31");
}

}  // namespace
}  // namespace orvim::persist::trace
