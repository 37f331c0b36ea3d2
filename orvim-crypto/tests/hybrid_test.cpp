// Hybrid signatures: the system's own shape, the order of the verification
// steps and which error each broken part gives.
#include <gtest/gtest.h>

#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hybrid_signature.hpp"
#include "orvim-crypto/hybrid_signature_json.hpp"
#include "orvim-crypto/mldsa65.hpp"

namespace orvim::crypto {
namespace {

// The fixture signs one message with both keys, drawn from fixed seeds, and leaves a valid
// signature in sig_ for the tests to copy and damage. GoogleTest builds a new fixture object for
// each TEST_F, so changes made by one test never reach another.
class HybridSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto kp = mldsa65_keypair_from_seed(Bytes(32, 0x42));
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can
    // dereference pqc_key_ and key_ without checking them.
    ASSERT_TRUE(kp.has_value());
    pqc_key_ = std::make_unique<MlDsa65KeyPair>(std::move(*kp));
    auto s = hybrid_sign(ed_seed_, *pqc_key_, message_);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    sig_ = *s;
    // The decoded key is built from the public keys carried inside sig_, so verifying sig_ with
    // key_ is the case where the carried and decoded keys match.
    auto key = HybridVerifyingKey::from_keys(sig_.classical.public_key, sig_.pqc.public_key);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    key_ = std::make_unique<HybridVerifyingKey>(std::move(*key));
  }
  const Bytes ed_seed_ = Bytes(32, 0x17);
  const Bytes message_ = to_bytes("signed tree head #12");
  std::unique_ptr<MlDsa65KeyPair> pqc_key_;
  // Tests that need a broken signature copy this one first; damaging it in place would spoil the
  // later cases of the same test.
  HybridSignature sig_;
  std::unique_ptr<HybridVerifyingKey> key_;
};

TEST_F(HybridSignatureTest, SystemShapeVerifies) {
  EXPECT_EQ(sig_.crypto_kind, kCryptoKindOrv1);
  EXPECT_EQ(sig_.classical.algorithm, ClassicalAlgorithm::Ed25519);
  EXPECT_EQ(sig_.classical.signature.size(), 64u);
  EXPECT_EQ(sig_.classical.public_key.size(), 32u);
  EXPECT_EQ(sig_.pqc.algorithm, PqcAlgorithm::MlDsa65);
  EXPECT_EQ(sig_.pqc.signature.size(), 3309u);
  EXPECT_EQ(sig_.pqc.public_key.size(), 1952u);
  EXPECT_EQ(sig_.mode, SignatureMode::HybridRequired);
  EXPECT_TRUE(verify_hybrid_signature(kCryptoKindOrv1, message_, sig_).has_value());
  // With std::nullopt the caller names no expected kind, so the kind comparison cannot fail and
  // the result rests on the two halves.
  EXPECT_TRUE(verify_hybrid_signature(std::nullopt, message_, sig_).has_value());
  // The post-quantum half covers M ‖ classical signature.
  EXPECT_TRUE(*mldsa65_verify(sig_.pqc.public_key, hybrid_pqc_message(message_, sig_.classical.signature),
                              sig_.pqc.signature));
  // The mode is declared, not consulted.
  HybridSignature classical_only = sig_;
  // The classical half stays intact here. If the verifier obeyed the declared mode, it would skip
  // the post-quantum half and accept; the flipped bit in that half must still cause a refusal.
  classical_only.mode = SignatureMode::ClassicalOnly;
  classical_only.pqc.signature[100] ^= 1;
  EXPECT_FALSE(verify_hybrid_signature(std::nullopt, message_, classical_only).has_value());
}

// Each row damages a fresh copy of the valid signature and pins both the error kind and its full
// text. Rows with two faults also pin the order: crypto kind first, then the classical half, then
// the post-quantum half.
TEST_F(HybridSignatureTest, EachBrokenPartGivesItsError) {
  struct Case {
    const char* name;
    std::optional<CryptoKind> expected;
    // A plain function pointer, so the lambdas in the table cannot capture anything. A null
    // pointer marks the one row that needs pqc_key_ from the fixture; the loop below builds its
    // signature itself.
    void (*mutate)(HybridSignature&, ByteSpan message);
    CryptoErrorKind kind;
    std::string message;
  };
  // Differs from the signature's own kind only in the last byte, 50 against 49, so a comparison
  // that stopped early would miss it.
  const CryptoKind orv2{79, 82, 86, 50};
  const Case cases[] = {
      {"kind mismatch wins over two broken halves", orv2,
       [](HybridSignature& s, ByteSpan) {
         // Both halves are broken along with the kind, so getting CryptoKindMismatch shows that
         // the kind is compared before either half is examined.
         s.classical.signature[0] ^= 1;
         s.pqc.signature.clear();
       },
       CryptoErrorKind::CryptoKindMismatch, "Crypto kind mismatch: expected [79, 82, 86, 50], got [79, 82, 86, 49]"},
      {"classical half broken; post-quantum half never examined", kCryptoKindOrv1,
       [](HybridSignature& s, ByteSpan) {
         // Flipping a bit keeps the length at 64 bytes, so the failure comes from the signature
         // check itself and not from the length check, which gives InvalidSignature as in the
         // 63-byte row.
         s.classical.signature[5] ^= 0x20;
         s.pqc.public_key.resize(3);  // would be an error if it were checked
       },
       CryptoErrorKind::ClassicalVerificationFailed, "Classical signature verification failed: Ed25519"},
      {"post-quantum half over M alone", kCryptoKindOrv1, nullptr, CryptoErrorKind::PqcVerificationFailed,
       "PQC signature verification failed: MlDsa65"},
      {"31-byte classical key", std::nullopt, [](HybridSignature& s, ByteSpan) { s.classical.public_key.resize(31); },
       CryptoErrorKind::InvalidPublicKey, "Invalid public key: Ed25519 public key must be 32 bytes, got 31"},
      {"63-byte classical signature", std::nullopt,
       [](HybridSignature& s, ByteSpan) { s.classical.signature.resize(63); }, CryptoErrorKind::InvalidSignature,
       "Invalid signature: Ed25519 signature must be 64 bytes, got 63"},
      {"short post-quantum key", std::nullopt, [](HybridSignature& s, ByteSpan) { s.pqc.public_key.resize(1951); },
       CryptoErrorKind::InvalidPublicKey, "Invalid public key: ML-DSA-65: could not convert slice to array"},
      {"short post-quantum signature", std::nullopt,
       [](HybridSignature& s, ByteSpan) { s.pqc.signature.resize(3308); }, CryptoErrorKind::InvalidSignature,
       "Invalid signature: ML-DSA-65: signature error"},
  };
  for (const auto& c : cases) {
    HybridSignature s = sig_;
    if (c.mutate) {
      c.mutate(s, message_);
    } else {
      // This is a genuine signature by the right key and of the right length, but over M alone
      // instead of M ‖ classical signature. Only the missing binding to the classical half can
      // make it fail.
      s.pqc.signature = mldsa65_sign(*pqc_key_, message_);
    }
    const auto r = verify_hybrid_signature(c.expected, message_, s);
    // The assertion must come before the error is read, since a successful result holds no error.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    // A key decoded once gives the same first error (signatures carrying
    // other keys take the general path).
    const auto cached = key_->verify(c.expected, message_, s);
    ASSERT_FALSE(cached.has_value()) << c.name;
    // Compares the whole error object, so the decoded-key path must agree with the general path in
    // every row, including those where the carried key was shortened and no longer matches key_.
    EXPECT_EQ(cached.error(), r.error()) << c.name;
  }
}

TEST_F(HybridSignatureTest, DecodedKeyVerifiesAndRefusesBadKeysWithTheVerifierErrors) {
  EXPECT_TRUE(key_->verify(kCryptoKindOrv1, message_, sig_).has_value());
  EXPECT_TRUE(key_->verify(std::nullopt, message_, sig_).has_value());
  EXPECT_EQ(key_->ed25519_public_key(), sig_.classical.public_key);
  // Another signer's signature goes through the general path and verifies.
  const auto other_pq = *mldsa65_keypair_from_seed(Bytes(32, 0x43));
  // Both seeds differ from the fixture's (0x18 against 0x17, 0x43 against 0x42), so neither public
  // key in this signature matches the decoded one.
  const auto other = *hybrid_sign(Bytes(32, 0x18), other_pq, message_);
  // Success therefore means that the signature fits the public keys it carries, not that it came
  // from the signer whose keys were decoded into key_.
  EXPECT_TRUE(key_->verify(kCryptoKindOrv1, message_, other).has_value());

  // The length is right, so this reaches point decoding. Without the sign bit the value is 2^255 -
  // 1, which is above p = 2^255 - 19.
  const Bytes not_a_point(32, 0xFF);  // y >= p
  // The second row pairs a bad Ed25519 key with a 3-byte post-quantum key and expects the Ed25519
  // error, which fixes the order in which from_keys reports problems.
  struct Case {
    Bytes ed, pq;
    const char* message;
  } cases[] = {
      {Bytes(31, 1), sig_.pqc.public_key, "Invalid public key: Ed25519 public key must be 32 bytes, got 31"},
      {not_a_point, Bytes(3, 0), "Invalid public key: signature error: Cannot decompress Edwards point"},
      {sig_.classical.public_key, Bytes(1951, 0), "Invalid public key: ML-DSA-65: could not convert slice to array"},
  };
  for (const auto& c : cases) {
    // Bad keys are refused when the object is built, so a HybridVerifyingKey that exists has
    // already passed these checks.
    const auto k = HybridVerifyingKey::from_keys(c.ed, c.pq);
    ASSERT_FALSE(k.has_value()) << c.message;
    EXPECT_EQ(k.error().message(), c.message);
  }
}

TEST_F(HybridSignatureTest, OtherMessageFailsOnTheClassicalHalf) {
  // The changed message invalidates both halves, since each covers M. The classical error is the
  // one reported because that half is checked first.
  const auto r = verify_hybrid_signature(kCryptoKindOrv1, to_bytes("signed tree head #13"), sig_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CryptoErrorKind::ClassicalVerificationFailed);
}

TEST_F(HybridSignatureTest, JsonRoundTripAndLayout) {
  const std::string text = hybrid_signature_to_json(sig_);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. It fixes the field order and the writing of bytes as number arrays.
  EXPECT_EQ(text.rfind("{\"crypto_kind\":[79,82,86,49],\"classical\":{\"algorithm\":\"Ed25519\",\"signature\":[", 0),
            0u);
  EXPECT_NE(text.find("\"pqc\":{\"algorithm\":\"MlDsa65\",\"signature\":["), std::string::npos);
  // The expected tail is exactly 25 characters long, so the count and the literal must change
  // together. It also shows that mode is written last.
  EXPECT_EQ(text.substr(text.size() - 25), ",\"mode\":\"HybridRequired\"}");
  EXPECT_EQ(text.find(' '), std::string::npos);
  const auto back = hybrid_signature_from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // Equality covers the record as read; the verification after it confirms that the bytes still
  // work as a signature.
  EXPECT_EQ(*back, sig_);
  EXPECT_TRUE(verify_hybrid_signature(kCryptoKindOrv1, message_, *back).has_value());
  // The tree writer gives the same text, and the tree reader the same record.
  EXPECT_EQ(json::to_compact_string(hybrid_signature_to_value(sig_)), text);
  const auto tree = json::parse(text);
  ASSERT_TRUE(tree.has_value());
  const auto from_tree = hybrid_signature_from_value(*tree);
  ASSERT_TRUE(from_tree.has_value());
  EXPECT_EQ(*from_tree, sig_);
}

// The reader's contract on small records (short byte strings keep the texts
// readable; lengths are not the reader's business).
TEST(HybridSignatureJson, ReaderCases) {
  // These two fragments are spliced into most of the texts below, so each failing row can differ
  // from a good record in one place.
  const std::string classical = R"({"algorithm":"Ed25519","signature":[1,2],"public_key":[3]})";
  const std::string pqc = R"({"algorithm":"MlDsa65","signature":[4],"public_key":[5,6]})";
  // The kind and mode are not set here, so the rows that must succeed also rely on the defaults
  // being [79,82,86,49] and HybridRequired, the values written in their texts.
  HybridSignature expected;
  expected.classical = {ClassicalAlgorithm::Ed25519, {1, 2}, {3}};
  expected.pqc = {PqcAlgorithm::MlDsa65, {4}, {5, 6}};
  struct Case {
    const char* name;
    std::string text;
    // Otherwise a fragment that must occur somewhere in the error text, so a row such as "u8" pins
    // only the part that matters and leaves the rest of the wording open.
    const char* error;  // nullptr: reads as `expected`
  };
  const Case cases[] = {
      {"object form", R"({"crypto_kind":[79,82,86,49],"classical":)" + classical + R"(,"pqc":)" + pqc +
                          R"(,"mode":"HybridRequired"})",
       nullptr},
      {"keys in any order, unknown keys skipped",
       R"({"mode":"HybridRequired","extra":{"x":[1,{"y":null}]},"pqc":)" + pqc + R"(,"classical":)" + classical +
           R"(,"crypto_kind":[79,82,86,49]})",
       nullptr},
      {"array form", "[[79,82,86,49]," + classical + "," + pqc + R"(,"HybridRequired"])", nullptr},
      {"halves in array form and unit-variant objects",
       R"({"crypto_kind":[79,82,86,49],"classical":[{"Ed25519":null},[1,2],[3]],"pqc":["MlDsa65",[4],[5,6]],"mode":{"HybridRequired":null}})",
       nullptr},
      {"missing mode", R"({"crypto_kind":[79,82,86,49],"classical":)" + classical + R"(,"pqc":)" + pqc + "}",
       "missing field `mode`"},
      {"pqc twice", R"({"crypto_kind":[79,82,86,49],"classical":)" + classical + R"(,"pqc":)" + pqc + R"(,"pqc":)" +
                        pqc + R"(,"mode":"HybridRequired"})",
       "duplicate field `pqc`"},
      {"short array", "[[79,82,86,49]," + classical + "]", "invalid length 2, expected struct HybridSignature with 4 elements"},
      {"short classical array", R"([[79,82,86,49],["Ed25519",[1]],)" + pqc + R"(,"HybridRequired"])",
       "invalid length 2, expected struct TaggedClassicalSignature with 3 elements"},
      {"three-byte kind", R"({"crypto_kind":[79,82,86],"classical":)" + classical + R"(,"pqc":)" + pqc +
                              R"(,"mode":"HybridRequired"})",
       "invalid length 3, expected an array of length 4"},
      {"byte above 255", R"({"crypto_kind":[79,82,86,256],"classical":)" + classical + R"(,"pqc":)" + pqc +
                             R"(,"mode":"HybridRequired"})",
       "u8"},
      {"lower-case algorithm", R"({"crypto_kind":[79,82,86,49],"classical":{"algorithm":"ed25519","signature":[],"public_key":[]},"pqc":)" +
                                   pqc + R"(,"mode":"HybridRequired"})",
       "unknown variant `ed25519`, expected one of `EcdsaP256`, `Ed25519`, `EcdsaP384`"},
      {"unknown mode", R"({"crypto_kind":[79,82,86,49],"classical":)" + classical + R"(,"pqc":)" + pqc +
                           R"(,"mode":"hybridrequired"})",
       "unknown variant `hybridrequired`, expected one of `ClassicalOnly`, `HybridRequired`, `PqcOnly`"},
      {"base64 instead of bytes", R"({"crypto_kind":[79,82,86,49],"classical":{"algorithm":"Ed25519","signature":"AQI=","public_key":[3]},"pqc":)" +
                                      pqc + R"(,"mode":"HybridRequired"})",
       "invalid type"},
  };
  for (const auto& c : cases) {
    const auto r = hybrid_signature_from_json(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, expected) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
    }
  }
  // Each half can also be read on its own. Both texts hold an empty signature and name an
  // algorithm the fixture never uses, showing that the reader accepts shape and known names
  // without judging lengths.
  const auto half = tagged_pqc_signature_from_json(R"(["SlhDsaSha2_256s",[],[9]])");
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ(half->algorithm, PqcAlgorithm::SlhDsaSha2_256s);
  const auto other = tagged_classical_signature_from_json(R"({"algorithm":"EcdsaP384","signature":[],"public_key":[]})");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->algorithm, ClassicalAlgorithm::EcdsaP384);
}

}  // namespace
}  // namespace orvim::crypto
