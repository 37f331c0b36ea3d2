#include "orvim-keyring/selection.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "orvim-crypto/primitives.hpp"
#include "orvim-keyring/secure_enclave_store.hpp"
#include "orvim-keyring/software_store.hpp"

namespace orvim::keyring {

namespace {
using Err = std::unexpected<KeyringError>;
constexpr std::string_view kTarget = "orvim_keyring::storage";
}  // namespace

Result<std::shared_ptr<SecureBlobStorage>, KeyringError> create_secure_blob_storage(
    std::string_view alias, const std::filesystem::path& storage_dir) {
  auto se = SecureEnclaveSecureBlobStorage::create(std::string(alias), storage_dir);
  if (se) {
    ORVIM_LOG(Info, kTarget, "Using Secure Enclave-backed secure storage for wallet seeds", field("alias", alias),
              field("hw_backed", (*se)->is_hardware_backed()));
    return std::shared_ptr<SecureBlobStorage>(std::move(*se));
  }
  ORVIM_LOG(Warn, kTarget, "Secure Enclave storage initialization failed, falling back to software",
            field("alias", alias), field("error", se.error().message()));
  ORVIM_LOG(Info, kTarget, "Using software-only secure storage for wallet seeds", field("alias", alias));
  auto sw = SoftwareSecureBlobStorage::create(storage_dir, std::string(alias));
  if (!sw) return Err(sw.error());
  return std::shared_ptr<SecureBlobStorage>(std::move(*sw));
}

Result<void, KeyringError> TransportIdentityKeystore::store(std::string_view name, ByteSpan identity) {
  if (identity.size() != kTransportIdentityLen)
    return Err(KeyringError::make(
        KeyringErrorKind::InvalidKey,
        fmt::format("transport identity {} is {} bytes, expected {}", name, identity.size(), kTransportIdentityLen)));
  return storage_->store(name, identity);
}

Result<std::optional<SecretBytes>, KeyringError> TransportIdentityKeystore::load(std::string_view name) {
  auto data = storage_->load(name);
  if (!data) {
    if (data.error().kind == KeyringErrorKind::KeyNotFound) return std::optional<SecretBytes>();
    return Err(data.error());
  }
  if (data->size() != kTransportIdentityLen)
    return Err(KeyringError::make(
        KeyringErrorKind::InvalidKey,
        fmt::format("transport identity {} is {} bytes, expected {}", name, data->size(), kTransportIdentityLen)));
  return std::optional<SecretBytes>(std::move(*data));
}

Result<void, KeyringError> TransportIdentityKeystore::generate_and_store(std::string_view name) {
  SecretBytes identity(kTransportIdentityLen);
  if (auto r = crypto::os_rng_fill_checked(identity.span()); !r)
    return Err(KeyringError::make(KeyringErrorKind::KeyGenerationFailed,
                                  fmt::format("transport identity {}: {}", name, r.error().message())));
  return storage_->store(name, identity.view());
}

Result<void, KeyringError> TransportIdentityKeystore::remove(std::string_view name) { return storage_->remove(name); }

}  // namespace orvim::keyring
