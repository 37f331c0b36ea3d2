/*
 * Runs both sides of the hybrid and classical key exchanges in one process and compares the
 * session keys they derive. The initiator works from the responder's public keys and returns a
 * message and a key; the responder feeds that message and its private keys into the matching
 * respond call. Other tests rebuild the derivation by hand, damage messages to see which faults
 * give errors and which only give another key, and pass messages through JSON and base64. Key
 * pairs are generated afresh in each test, so results are compared with each other and not with
 * fixed vectors.
 */
#include "orvim-crypto/kex.hpp"

#include <gtest/gtest.h>

#include "orvim-crypto/mlkem768.hpp"
#include "orvim-crypto/primitives.hpp"

namespace orvim::crypto {
namespace {

// Holds the X25519 and ML-KEM-768 key pairs of the answering side. The classical exchange uses
// only the first.
struct Responder {
  X25519KeyPair x;
  MlKem768KeyPair kem;
};

Responder make_responder() { return {*x25519_generate_keypair(), *mlkem768_generate_keypair()}; }

// Copies the secret into ordinary Bytes so that the test macros can compare and print it.
Bytes bytes_of(const SecretBytes& s) { return Bytes(s.view().begin(), s.view().end()); }

TEST(HybridKex, BothSuitesAgreeAndDiffer) {
  const Responder r = make_responder();
  auto hi = initiate_hybrid_kex(r.x.public_key, r.kem.public_key);
  ASSERT_TRUE(hi) << hi.error().message();
  EXPECT_EQ(hi->message.algorithm, kHybridKexAlgorithm);
  EXPECT_EQ(hi->message.mlkem768_ciphertext.size(), 1088u);
  auto hr = respond_hybrid_kex(r.x.secret.view(), r.kem.private_key.view(), r.kem.public_key, hi->message);
  ASSERT_TRUE(hr) << hr.error().message();
  EXPECT_EQ(hi->session_key.size(), 32u);
  EXPECT_EQ(bytes_of(*hr), bytes_of(hi->session_key));
  // A responder holding its ML-KEM key expanded derives the same key.
  const auto expanded = *MlKem768DecapsulationKey::from_private_key(r.kem.private_key.view());
  // This overload takes no ML-KEM public key. That key is part of the salt, so it has to come from
  // the expanded key, and equal session keys show that it does.
  auto he = respond_hybrid_kex(r.x.secret.view(), expanded, hi->message);
  ASSERT_TRUE(he) << he.error().message();
  EXPECT_EQ(bytes_of(*he), bytes_of(hi->session_key));

  auto ci = initiate_classical_kex(r.x.public_key);
  ASSERT_TRUE(ci);
  auto cr = respond_classical_kex(r.x.secret.view(), ci->message);
  ASSERT_TRUE(cr);
  EXPECT_EQ(bytes_of(*cr), bytes_of(ci->session_key));
  // The two sessions also use different ephemeral keys, so this inequality alone does not prove
  // the labels differ; the derivation test below checks each label.
  EXPECT_NE(bytes_of(*cr), bytes_of(*hr));

  // A second initiation is fresh in every part.
  auto hi2 = initiate_hybrid_kex(r.x.public_key, r.kem.public_key);
  // Initiating twice towards the same responder must give a new ephemeral key and a new
  // ciphertext, and so a new session key.
  EXPECT_NE(hi2->message.x25519_ephemeral_pub, hi->message.x25519_ephemeral_pub);
  EXPECT_NE(hi2->message.mlkem768_ciphertext, hi->message.mlkem768_ciphertext);
  EXPECT_NE(bytes_of(hi2->session_key), bytes_of(hi->session_key));
}

TEST(HybridKex, DerivationFollowsTheLabelledLayout) {
  // Recompute the initiator's key from the responder side by hand: IKM and
  // salt in the documented order, the documented info label.
  const Responder r = make_responder();
  auto hi = initiate_hybrid_kex(r.x.public_key, r.kem.public_key);
  ASSERT_TRUE(hi);
  // X25519 gives both sides the same secret, so the responder's private key and the ephemeral
  // public key are enough; the initiator's ephemeral secret is never needed.
  const SecretBytes ss_x = x25519_shared_secret(r.x.secret.view(), hi->message.x25519_ephemeral_pub);
  const SecretBytes ss_k = *mlkem768_decapsulate(r.kem.private_key.view(), hi->message.mlkem768_ciphertext);
  // The X25519 secret comes first and the ML-KEM secret second. Swapping them would change every
  // derived key.
  Bytes ikm = concat(ss_x.view(), ss_k.view());
  Bytes salt(hi->message.x25519_ephemeral_pub.begin(), hi->message.x25519_ephemeral_pub.end());
  // The salt runs ephemeral key, responder's X25519 key, ciphertext, responder's ML-KEM key, which
  // ties the session key to the whole exchange.
  salt.insert(salt.end(), r.x.public_key.begin(), r.x.public_key.end());
  salt.insert(salt.end(), hi->message.mlkem768_ciphertext.begin(), hi->message.mlkem768_ciphertext.end());
  salt.insert(salt.end(), r.kem.public_key.begin(), r.kem.public_key.end());
  // 32 + 32 + 1088 + 1184 = 2336 bytes.
  ASSERT_EQ(salt.size(), 2336u);
  auto want = hkdf_sha256(ikm, salt, as_bytes("ORVIM-FED-KEX-V1"), 32);
  EXPECT_EQ(bytes_of(*want), bytes_of(hi->session_key));

  auto ci = initiate_classical_kex(r.x.public_key);
  // In the classical suite the X25519 secret is the whole input key material, the salt is just the
  // two 32-byte public keys, and the label has its own suffix.
  const SecretBytes cs = x25519_shared_secret(r.x.secret.view(), ci->message.x25519_ephemeral_pub);
  Bytes csalt(ci->message.x25519_ephemeral_pub.begin(), ci->message.x25519_ephemeral_pub.end());
  csalt.insert(csalt.end(), r.x.public_key.begin(), r.x.public_key.end());
  EXPECT_EQ(bytes_of(*hkdf_sha256(cs.view(), csalt, as_bytes("ORVIM-FED-KEX-V1-CLASSICAL"), 32)),
            bytes_of(ci->session_key));
}

TEST(HybridKex, Refusals) {
  const Responder r = make_responder();
  auto hi = initiate_hybrid_kex(r.x.public_key, r.kem.public_key);
  ASSERT_TRUE(hi);

  struct Case {
    const char* name;
    void (*mutate)(HybridHandshakeMsg&);
    // Compared as a prefix, so the short-ciphertext row requires an error from the crypto layer
    // without fixing its detail.
    std::string text;
  };
  // The algorithm name must match byte for byte: a trailing blank or a change of case is refused,
  // with the observed name repeated unchanged in the message.
  const Case cases[] = {
      {"classical name", [](HybridHandshakeMsg& m) { m.algorithm = "classical-x25519-hkdf-sha256-v1"; },
       "hybrid_kex algorithm mismatch: observed classical-x25519-hkdf-sha256-v1, expected "
       "hybrid-x25519-mlkem768-hkdf-sha256-v1"},
      {"trailing blank", [](HybridHandshakeMsg& m) { m.algorithm += " "; },
       "hybrid_kex algorithm mismatch: observed hybrid-x25519-mlkem768-hkdf-sha256-v1 , expected "
       "hybrid-x25519-mlkem768-hkdf-sha256-v1"},
      {"upper case", [](HybridHandshakeMsg& m) { m.algorithm = "HYBRID-x25519-mlkem768-hkdf-sha256-v1"; },
       "hybrid_kex algorithm mismatch: observed HYBRID-x25519-mlkem768-hkdf-sha256-v1, expected "
       "hybrid-x25519-mlkem768-hkdf-sha256-v1"},
      {"short ciphertext", [](HybridHandshakeMsg& m) { m.mlkem768_ciphertext.pop_back(); }, "hybrid_kex crypto: "},
      {"low-order ephemeral", [](HybridHandshakeMsg& m) { m.x25519_ephemeral_pub.fill(0); },
       "hybrid_kex crypto: Invalid public key: X25519 shared secret is all zeros (low-order public key)"},
  };
  for (const auto& c : cases) {
    HybridHandshakeMsg m = hi->message;
    c.mutate(m);
    auto out = respond_hybrid_kex(r.x.secret.view(), r.kem.private_key.view(), r.kem.public_key, m);
    ASSERT_FALSE(out) << c.name;
    EXPECT_TRUE(out.error().message().starts_with(c.text)) << c.name << ": " << out.error().message();
  }
  auto short_priv = respond_hybrid_kex(r.x.secret.view(), ByteSpan(r.kem.private_key.view()).first(32),
                                       r.kem.public_key, hi->message);
  ASSERT_FALSE(short_priv);
  EXPECT_EQ(short_priv.error().kind, HybridKexErrorKind::Crypto);
  // The outer kind says only that the crypto layer failed; the nested error tells which input was
  // at fault, here a private key cut to 32 bytes.
  EXPECT_EQ(short_priv.error().crypto.kind, CryptoErrorKind::InvalidPrivateKey);

  auto bad_pub = initiate_hybrid_kex(r.x.public_key, ByteSpan(r.kem.public_key).first(1000));
  ASSERT_FALSE(bad_pub);
  EXPECT_EQ(bad_pub.error().message(),
            "hybrid_kex crypto: Invalid public key: ML-KEM-768 pubkey wrong length (expected 1184, got 1000)");

  // The initiator refuses such a peer key in both suites, so no handshake message is produced.
  const Bytes zero_pub(32, 0);
  EXPECT_FALSE(initiate_classical_kex(zero_pub));
  EXPECT_FALSE(initiate_hybrid_kex(zero_pub, r.kem.public_key));

  // The reverse of the first table row: each suite's responder refuses the other suite's name.
  ClassicalHandshakeMsg cm{"hybrid-x25519-mlkem768-hkdf-sha256-v1", {}};
  EXPECT_EQ(respond_classical_kex(r.x.secret.view(), cm).error().message(),
            "hybrid_kex algorithm mismatch: observed hybrid-x25519-mlkem768-hkdf-sha256-v1, expected "
            "classical-x25519-hkdf-sha256-v1");
}

TEST(HybridKex, TamperingGivesADifferentKeyNotAnError) {
  const Responder r = make_responder();
  const Responder other = make_responder();
  auto hi = initiate_hybrid_kex(r.x.public_key, r.kem.public_key);
  HybridHandshakeMsg m = hi->message;
  // The length stays right, so ML-KEM rejects implicitly: decapsulation returns an unrelated
  // secret instead of an error. The sides notice only when their keys fail to match, so a
  // successful respond call does not prove agreement.
  m.mlkem768_ciphertext[100] ^= 1;
  auto flipped = respond_hybrid_kex(r.x.secret.view(), r.kem.private_key.view(), r.kem.public_key, m);
  ASSERT_TRUE(flipped);
  EXPECT_NE(bytes_of(*flipped), bytes_of(hi->session_key));
  // Decapsulation uses the private key and still gives the right secret. The key differs because
  // the wrong public key enters the salt.
  auto wrong_pub = respond_hybrid_kex(r.x.secret.view(), r.kem.private_key.view(), other.kem.public_key, hi->message);
  ASSERT_TRUE(wrong_pub);
  EXPECT_NE(bytes_of(*wrong_pub), bytes_of(hi->session_key));
  // The expanded key rejects implicitly too, and refuses the wrong algorithm first.
  const auto expanded = *MlKem768DecapsulationKey::from_private_key(r.kem.private_key.view());
  auto flipped_expanded = respond_hybrid_kex(r.x.secret.view(), expanded, m);
  ASSERT_TRUE(flipped_expanded);
  // Implicit rejection is deterministic for a given private key and ciphertext, so both forms of
  // the key must give the same wrong result.
  EXPECT_EQ(bytes_of(*flipped_expanded), bytes_of(*flipped));
  HybridHandshakeMsg wrong_alg = hi->message;
  wrong_alg.algorithm = "classical-x25519-hkdf-sha256-v1";
  auto refused = respond_hybrid_kex(r.x.secret.view(), expanded, wrong_alg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), respond_hybrid_kex(r.x.secret.view(), r.kem.private_key.view(),
                                                          r.kem.public_key, wrong_alg).error().message());
}

}  // namespace
}  // namespace orvim::crypto

namespace orvim::crypto {
namespace {

TEST(HybridKexJson, MessagesRoundTripInBothForms) {
  const Responder r = make_responder();
  auto hi = initiate_hybrid_kex(r.x.public_key, r.kem.public_key);
  const std::string text = json::to_compact_string(to_json_value(hi->message));
  EXPECT_TRUE(text.starts_with(R"({"algorithm":"hybrid-x25519-mlkem768-hkdf-sha256-v1","x25519_ephemeral_pub":[)"));
  auto back = hybrid_handshake_from_json(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, hi->message);
  // The responder derives the same key from the message read back.
  auto key = respond_hybrid_kex(r.x.secret.view(), r.kem.private_key.view(), r.kem.public_key, *back);
  EXPECT_EQ(bytes_of(*key), bytes_of(hi->session_key));

  auto ci = initiate_classical_kex(r.x.public_key);
  const json::Value cv = to_json_value(ci->message);
  EXPECT_EQ(*classical_handshake_from_json(json::to_compact_string(cv)), ci->message);
  // Array form.
  json::Value arr = json::Value::array();
  // The array form has no names and is read by position, so this relies on the object listing its
  // members in the order the reader expects.
  for (const auto& m : cv.as_object()) arr.as_array().push_back(m.value);
  EXPECT_EQ(*classical_handshake_from_json(json::to_compact_string(arr)), ci->message);

  // Base64 forms.
  const std::string b64 = json::to_compact_string(to_json_value(to_b64(hi->message)));
  auto b = hybrid_handshake_b64_from_json(b64);
  ASSERT_TRUE(b);
  EXPECT_EQ(*from_b64(*b), hi->message);
  EXPECT_EQ(*from_b64(*classical_handshake_b64_from_json(json::to_compact_string(to_json_value(to_b64(ci->message))))),
            ci->message);
  // Four base64 characters decode to 3 bytes, so the text is valid base64 and only the length
  // check refuses it.
  EXPECT_EQ(from_b64(ClassicalHandshakeMsgB64{"x", "AAAA"}).error(), "x25519_ephemeral_pub_b64 must decode to 32 bytes, got 3");

  struct Case {
    std::string text;
    std::string want;
  };
  // One zero plus thirty more from the loop gives 31 elements in 63 characters.
  std::string thirty_one = "[0";
  for (int i = 1; i < 31; ++i) thirty_one += ",0";
  thirty_one += "]";
  // Drops the closing bracket and appends two more zeros, giving 33 elements, one too many.
  const std::string thirty_three = thirty_one.substr(0, thirty_one.size() - 1) + ",0,0]";
  // Columns count from 1. The text before the inner array is 40 characters, so the 31-element
  // array closes at 40 + 63 = 103, while the 33rd zero of the longer one stands at 106. Changing
  // any text moves its column.
  const Case cases[] = {
      {R"(["classical-x25519-hkdf-sha256-v1"])",
       "invalid length 1, expected struct ClassicalHandshakeMsg with 2 elements at line 1 column 35"},
      {R"({"algorithm":"a","x25519_ephemeral_pub":)" + thirty_one + "}",
       "invalid length 31, expected an array of length 32 at line 1 column 103"},
      {R"({"algorithm":"a","x25519_ephemeral_pub":)" + thirty_three + "}",
       "trailing characters at line 1 column 106"},
      {R"({"algorithm":"a"})", "missing field `x25519_ephemeral_pub` at line 1 column 17"},
      {R"({"algorithm":"a","x25519_ephemeral_pub":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 44"},
      {"true", "invalid type: boolean `true`, expected struct ClassicalHandshakeMsg at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto res = classical_handshake_from_json(c.text);
    ASSERT_FALSE(res) << c.text;
    EXPECT_EQ(res.error().text(), c.want) << c.text;
  }
  // Column 7 is the inner closing bracket. The ciphertext is absent as well, but the empty
  // ephemeral key is met first and ends the reading.
  EXPECT_EQ(hybrid_handshake_from_json(R"(["a",[]])").error().text(),
            "invalid length 0, expected an array of length 32 at line 1 column 7");
}

}  // namespace
}  // namespace orvim::crypto
