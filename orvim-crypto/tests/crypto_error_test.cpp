#include <gtest/gtest.h>

#include <string>

#include "orvim-crypto/crypto_error.hpp"

namespace orvim::crypto {
namespace {

// Debug forms quote their text fields as every other debug form does: the
// escapes \u{..} and \0 for control characters, never C style (\x01).
TEST(CryptoErrorDebug, TextFieldsTakeTheDebugEscapes) {
  struct Case {
    CryptoError error;
    std::string debug;
  };
  const Case cases[] = {
      {CryptoError::unsupported_algorithm("alg\x01"), R"(UnsupportedAlgorithm { algorithm: "alg\u{1}" })"},
      {CryptoError::invalid_signature(std::string("a\0b", 3)), R"(InvalidSignature { reason: "a\0b" })"},
      {CryptoError::serialization("x\x1b[0m\"\\"), R"(SerializationError("x\u{1b}[0m\"\\"))"},
      {CryptoError::aes_gcm("decrypt", "tag\tmismatch\n"), R"(AesGcm { operation: "decrypt", reason: "tag\tmismatch\n" })"},
      {CryptoError::missing_signature_component("pq\x7f"), R"(MissingSignatureComponent { component: "pq\u{7f}" })"},
      {CryptoError::verification_failed(), "VerificationFailed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.debug);
}

}  // namespace
}  // namespace orvim::crypto
