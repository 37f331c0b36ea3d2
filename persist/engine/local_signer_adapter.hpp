// The local signer presented through the keyring's signer interface, so it
// can stand wherever a `HardwareSigner` is expected (the engine's signer when
// the keyring key is not Ed25519, the edge's transport identity).
//
//   operation                   answer
//   algorithm                   Ed25519
//   hardware_type               SoftwareOnly
//   storage_descriptor          InMemory
//   key_alias                   the local signer's key id
//   public_key                  the 32-byte Ed25519 public key
//   sign                        the 64-byte Ed25519 signature; a failure is
//                               SigningFailed "local-signer adapter: {}"
//   attestation, attestation_for_challenge, generate_key, key_exists,
//   delete_key                  NotSupported "{operation} (not supported by
//                               the local-signer adapter)"
//
// The adapter holds one shared reference to the local signer and nothing
// else; it never copies the seed.
#pragma once

#include <memory>

#include "orvim-keyring/signer.hpp"
#include "persist/engine/local_signer.hpp"

namespace orvim::persist::engine {

class LocalSignerAdapter final : public keyring::HardwareSigner {
 public:
  explicit LocalSignerAdapter(std::shared_ptr<LocalSigner> signer) : signer_(std::move(signer)) {}

  crypto::ClassicalAlgorithm algorithm() const override { return crypto::ClassicalAlgorithm::Ed25519; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::SoftwareOnly; }
  Result<Bytes, keyring::KeyringError> public_key() const override;
  Result<Bytes, keyring::KeyringError> sign(ByteSpan message) const override;
  Result<keyring::PlatformAttestation, keyring::KeyringError> attestation() const override;
  Result<void, keyring::KeyringError> generate_key() const override;
  Result<bool, keyring::KeyringError> key_exists() const override;
  Result<void, keyring::KeyringError> delete_key() const override;
  std::string_view key_alias() const override { return signer_->key_id(); }
  keyring::StorageDescriptor storage_descriptor() const override {
    return keyring::StorageDescriptor{keyring::InMemoryStorage{}};
  }

  const std::shared_ptr<LocalSigner>& local_signer() const { return signer_; }

 private:
  std::shared_ptr<LocalSigner> signer_;
};

}  // namespace orvim::persist::engine
