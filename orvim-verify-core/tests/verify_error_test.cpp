/*
 * Pins the message text and the short code of the errors by running a table of factory-built
 * values through message() and code().
 */
#include "orvim-verify-core/verify_error.hpp"

#include <gtest/gtest.h>

namespace orvim::verify {
namespace {

TEST(VerifyCoreError, TextForms) {
  struct Case {
    VerifyCoreError e;
    const char* text;
    const char* code;
  };
  // The crypto row carries two prefixes, because the wrapped error's own text, starting with
  // "Invalid public key", follows "Crypto error". The rollback row uses unequal epochs, 3 for the
  // envelope and 9 for the highest seen, so swapped arguments would show up in the text.
  const Case cases[] = {
      {VerifyCoreError::integrity("merkle_root called on empty leaf set"),
       "Integrity check error: merkle_root called on empty leaf set", "integrity"},
      {VerifyCoreError::from_crypto(crypto::CryptoError::invalid_public_key("Ed25519 public key must be 32 bytes, got 31")),
       "Crypto error: Invalid public key: Ed25519 public key must be 32 bytes, got 31", "crypto"},
      {VerifyCoreError::signature_verification("x"), "Signature verification failed: x", "signature_verification"},
      {VerifyCoreError::hardware_attestation("x"), "Hardware attestation failed: x", "hardware_attestation"},
      {VerifyCoreError::configuration("x"), "Configuration error: x", "configuration"},
      {VerifyCoreError::keyring("x"), "Keyring error: x", "keyring"},
      {VerifyCoreError::transport_epoch_rollback("k-1", 3, 9),
       "Transport-epoch rollback for key_id k-1: envelope epoch 3 is below highest seen 9", "transport_epoch_rollback"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.text);
    EXPECT_EQ(c.e.code(), c.code);
  }
}

}  // namespace
}  // namespace orvim::verify
