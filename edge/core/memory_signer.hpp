// An Ed25519 signer whose key lives only in process memory: for edges whose
// key arrives as seed bytes (tests, benchmarks, tools) rather than through
// the engine's keyring. Its attestation says nothing beyond software.
#pragma once

#include <memory>
#include <string>

#include "orvim-crypto/ed25519.hpp"
#include "orvim-keyring/signer.hpp"

namespace orvim::edge {

class MemoryEd25519Signer final : public keyring::HardwareSigner {
 public:
  // InvalidKey "Ed25519 seed rejected: {}" for a seed that is not 32 bytes.
  static Result<std::shared_ptr<MemoryEd25519Signer>, keyring::KeyringError> from_seed(std::string alias,
                                                                                       ByteSpan seed);

  keyring::ClassicalAlgorithm algorithm() const override { return keyring::ClassicalAlgorithm::Ed25519; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::SoftwareOnly; }
  Result<Bytes, keyring::KeyringError> public_key() const override { return key_.public_key(); }
  Result<Bytes, keyring::KeyringError> sign(ByteSpan message) const override;
  Result<keyring::PlatformAttestation, keyring::KeyringError> attestation() const override;
  Result<void, keyring::KeyringError> generate_key() const override;
  Result<bool, keyring::KeyringError> key_exists() const override { return true; }
  Result<void, keyring::KeyringError> delete_key() const override;
  std::string_view key_alias() const override { return alias_; }
  keyring::StorageDescriptor storage_descriptor() const override {
    return keyring::StorageDescriptor{keyring::InMemoryStorage{}};
  }

 private:
  MemoryEd25519Signer(std::string alias, crypto::Ed25519Signer key) : alias_(std::move(alias)), key_(std::move(key)) {}
  std::string alias_;
  crypto::Ed25519Signer key_;
};

}  // namespace orvim::edge
