#include "orvim-keyring/mldsa65_signer.hpp"

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"

namespace orvim::keyring {

namespace {
constexpr std::string_view kTarget = "orvim_keyring::pqc";
using Err = std::unexpected<KeyringError>;

Result<std::shared_ptr<MlDsa65SoftwareSigner>, KeyringError> build(std::string alias,
                                                                    std::optional<std::filesystem::path> seed_path,
                                                                    ByteSpan seed) {
  if (seed.size() != crypto::kMlDsa65SeedLen)
    return Err(KeyringError::make(KeyringErrorKind::InvalidKey,
                                  fmt::format("ML-DSA-65 seed must be 32 bytes, got {}", seed.size())));
  SecretBytes buf(seed);
  auto pair = crypto::mldsa65_keypair_from_seed(buf.view());
  buf = SecretBytes();  // the copy is wiped before anything else happens
  if (!pair)
    return Err(KeyringError::make(KeyringErrorKind::InvalidKey,
                                  fmt::format("ML-DSA-65 seed rejected by orvim-crypto: {}", pair.error().message())));
  auto signer = std::make_shared<MlDsa65SoftwareSigner>(
      alias, std::move(seed_path), std::make_unique<crypto::MlDsa65KeyPair>(std::move(*pair)));
  ORVIM_LOG(Info, kTarget, "MlDsa65SoftwareSigner: key imported from bytes", field("alias", alias));
  ORVIM_LOG(Warn, kTarget,
            "MlDsa65SoftwareSigner: NO HARDWARE BINDING \xe2\x80\x94 software-only PQC signing, suitable for cold-path "
            "fill-in but not for tier-restricted operations");
  return signer;
}

}  // namespace

const std::string_view kMlDsa65SoftwareWarning =
    "SOFTWARE_ONLY: ML-DSA-65 signer has no hardware binding. Suitable for cold-path PQC fill-in (federation_keys, "
    "federation_attestations, federation_revocations) where classical Ed25519 hot-path covers the synchronous "
    "critical path. NOT suitable for tier-restricted operations until PQC HSMs ship.";

Result<std::shared_ptr<MlDsa65SoftwareSigner>, KeyringError> MlDsa65SoftwareSigner::from_seed(std::string alias,
                                                                                              ByteSpan seed) {
  return build(std::move(alias), std::nullopt, seed);
}

Result<std::shared_ptr<MlDsa65SoftwareSigner>, KeyringError> MlDsa65SoftwareSigner::from_seed_file(
    std::string alias, const std::filesystem::path& path) {
  // A seed file is tiny; the limit keeps a wrong path (a device, a huge file)
  // from being read whole. Anything longer than 32 bytes is refused anyway.
  auto data = read_file_secret(path, 4096);
  if (!data) {
    if (data.error().kind == FileErrorKind::TooLarge) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(path, ec);
      return Err(KeyringError::make(KeyringErrorKind::InvalidKey,
                                    ec ? std::string("ML-DSA-65 seed must be 32 bytes, got more than 4096")
                                       : fmt::format("ML-DSA-65 seed must be 32 bytes, got {}", size)));
    }
    return Err(KeyringError::make(KeyringErrorKind::OperationFailed,
                                  fmt::format("reading ML-DSA-65 seed from {}: {}", path.string(), data.error().system_text)));
  }
  return build(std::move(alias), path, data->view());  // `data` wipes itself on return
}

Result<Bytes, KeyringError> MlDsa65SoftwareSigner::public_key() const {
  if (!key_) return Err(KeyringError::key_not_found(alias_));
  return crypto::mldsa65_public_key_bytes(*key_);
}

Result<Bytes, KeyringError> MlDsa65SoftwareSigner::sign(ByteSpan message) const {
  if (!key_) return Err(KeyringError::key_not_found(alias_));
  return crypto::mldsa65_sign(*key_, message);
}

Result<PlatformAttestation, KeyringError> MlDsa65SoftwareSigner::attestation() const {
  SoftwareAttestation a;
  a.key_derivation = "seed-bytes-or-file";
  a.storage = seed_path_ ? fmt::format("software-file:{}", seed_path_->string()) : std::string("memory");
  a.security_warning = std::string(kMlDsa65SoftwareWarning);
  return PlatformAttestation{std::move(a)};
}

StorageDescriptor MlDsa65SoftwareSigner::storage_descriptor() const {
  if (seed_path_) return StorageDescriptor{SoftwareFileStorage{*seed_path_}};
  return StorageDescriptor{InMemoryStorage{}};
}

}  // namespace orvim::keyring
