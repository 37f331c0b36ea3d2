// Hybrid signatures: the system's own shape, the order of the verification
// steps and which error each broken part gives.
#include <gtest/gtest.h>

#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hybrid_signature.hpp"
#include "orvim-crypto/mldsa65.hpp"

namespace orvim::crypto {
namespace {

class HybridSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto kp = mldsa65_keypair_from_seed(Bytes(32, 0x42));
    ASSERT_TRUE(kp.has_value());
    pqc_key_ = std::make_unique<MlDsa65KeyPair>(std::move(*kp));
    auto s = hybrid_sign(ed_seed_, *pqc_key_, message_);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    sig_ = *s;
  }
  const Bytes ed_seed_ = Bytes(32, 0x17);
  const Bytes message_ = to_bytes("signed tree head #12");
  std::unique_ptr<MlDsa65KeyPair> pqc_key_;
  HybridSignature sig_;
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
  EXPECT_TRUE(verify_hybrid_signature(std::nullopt, message_, sig_).has_value());
  // The post-quantum half covers M ‖ classical signature.
  EXPECT_TRUE(*mldsa65_verify(sig_.pqc.public_key, hybrid_pqc_message(message_, sig_.classical.signature),
                              sig_.pqc.signature));
  // The mode is declared, not consulted.
  HybridSignature classical_only = sig_;
  classical_only.mode = SignatureMode::ClassicalOnly;
  classical_only.pqc.signature[100] ^= 1;
  EXPECT_FALSE(verify_hybrid_signature(std::nullopt, message_, classical_only).has_value());
}

TEST_F(HybridSignatureTest, EachBrokenPartGivesItsError) {
  struct Case {
    const char* name;
    std::optional<CryptoKind> expected;
    void (*mutate)(HybridSignature&, ByteSpan message);
    CryptoErrorKind kind;
    std::string message;
  };
  const CryptoKind orv2{79, 82, 86, 50};
  const Case cases[] = {
      {"kind mismatch wins over two broken halves", orv2,
       [](HybridSignature& s, ByteSpan) {
         s.classical.signature[0] ^= 1;
         s.pqc.signature.clear();
       },
       CryptoErrorKind::CryptoKindMismatch, "Crypto kind mismatch: expected [79, 82, 86, 50], got [79, 82, 86, 49]"},
      {"classical half broken; post-quantum half never examined", kCryptoKindOrv1,
       [](HybridSignature& s, ByteSpan) {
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
      s.pqc.signature = mldsa65_sign(*pqc_key_, message_);
    }
    const auto r = verify_hybrid_signature(c.expected, message_, s);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST_F(HybridSignatureTest, OtherMessageFailsOnTheClassicalHalf) {
  const auto r = verify_hybrid_signature(kCryptoKindOrv1, to_bytes("signed tree head #13"), sig_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CryptoErrorKind::ClassicalVerificationFailed);
}

}  // namespace
}  // namespace orvim::crypto
