// The Secure Enclave signer and the platform layer it stands on.
//
// This build runs where no Secure Enclave and no keychain exist, so the
// platform layer below answers every keychain call the way the Security
// framework answers on a machine without one: a lookup finds no key, and
// key generation is refused. The signer's own logic (error mapping, texts)
// is the one an Apple build uses, so callers meet the same errors:
//
//   | operation          | result here                                               |
//   |--------------------|-----------------------------------------------------------|
//   | public_key, sign   | KeyNotFound (alias)                                       |
//   | key_exists         | false                                                     |
//   | delete_key         | KeyNotFound (alias)                                       |
//   | generate_key       | KeyGenerationFailed "SecKeyCreateRandomKey failed: {}"    |
//   | attestation        | HardwareNotAvailable: no enclave holds a key to attest     |
//
// The factory never hands this signer out here (see factory.hpp); it exists
// so that code written against it behaves the same on every platform.
#pragma once

#include <string>

#include "orvim-keyring/signer.hpp"

namespace orvim::keyring {

namespace secure_enclave_platform {
// Whether this build has a Secure Enclave to talk to. False here.
bool available();
// The platform's description of why generation fails without one.
inline constexpr std::string_view kUnavailableText = "Secure Enclave not available on this platform";
}  // namespace secure_enclave_platform

class SecureEnclaveSigner final : public HardwareSigner {
 public:
  explicit SecureEnclaveSigner(std::string alias) : alias_(std::move(alias)) {}

  ClassicalAlgorithm algorithm() const override { return ClassicalAlgorithm::EcdsaP256; }
  HardwareType hardware_type() const override { return HardwareType::IosSecureEnclave; }
  Result<Bytes, KeyringError> public_key() const override;
  Result<Bytes, KeyringError> sign(ByteSpan message) const override;
  Result<PlatformAttestation, KeyringError> attestation() const override;
  Result<void, KeyringError> generate_key() const override;
  Result<bool, KeyringError> key_exists() const override;
  Result<void, KeyringError> delete_key() const override;
  std::string_view key_alias() const override { return alias_; }
  StorageDescriptor storage_descriptor() const override {
    return StorageDescriptor{HardwareStorage{HardwareType::MacOsSecureEnclave, std::nullopt}};
  }

 private:
  // Finds the key by its tag; KeyNotFound (alias) when there is none.
  Result<void, KeyringError> find_key() const;

  std::string alias_;
};

}  // namespace orvim::keyring
