// MlDsa65SoftwareSigner: an ML-DSA-65 key derived from a 32-byte seed and
// held in process memory, with no hardware binding. The persistence engine
// uses it for the post-quantum half of hybrid signatures; its attestation
// says plainly that it is software-only.
//
// Log target: orvim_keyring::pqc.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "orvim-crypto/mldsa65.hpp"
#include "orvim-keyring/signer.hpp"

namespace orvim::keyring {

class MlDsa65SoftwareSigner final : public PqcSigner {
 public:
  // From seed bytes. Failure: InvalidKey "ML-DSA-65 seed must be 32 bytes,
  // got {}" or "ML-DSA-65 seed rejected by orvim-crypto: {}".
  static Result<std::shared_ptr<MlDsa65SoftwareSigner>, KeyringError> from_seed(std::string alias, ByteSpan seed);
  // From a seed file (read once, never written). Failure: OperationFailed
  // "reading ML-DSA-65 seed from {}: {}", then as from_seed.
  static Result<std::shared_ptr<MlDsa65SoftwareSigner>, KeyringError> from_seed_file(std::string alias,
                                                                                      const std::filesystem::path& path);

  PqcAlgorithm algorithm() const override { return PqcAlgorithm::MlDsa65; }
  HardwareType hardware_type() const override { return HardwareType::SoftwareOnly; }
  Result<Bytes, KeyringError> public_key() const override;
  Result<Bytes, KeyringError> sign(ByteSpan message) const override;
  Result<PlatformAttestation, KeyringError> attestation() const override;
  std::string_view key_alias() const override { return alias_; }
  StorageDescriptor storage_descriptor() const override;

  MlDsa65SoftwareSigner(std::string alias, std::optional<std::filesystem::path> seed_path,
                        std::unique_ptr<crypto::MlDsa65KeyPair> key)
      : alias_(std::move(alias)), seed_path_(std::move(seed_path)), key_(std::move(key)) {}

 private:
  std::string alias_;
  std::optional<std::filesystem::path> seed_path_;
  std::unique_ptr<crypto::MlDsa65KeyPair> key_;  // immutable after construction
};

// The fixed warning every software ML-DSA-65 attestation carries.
extern const std::string_view kMlDsa65SoftwareWarning;

}  // namespace orvim::keyring
