// Choosing the edge's secure blob store, and the transport-identity keystore
// over it.
//
// `create_secure_blob_storage` tries the Secure Enclave store first and
// falls back to the software store (here, always: see
// secure_enclave_store.hpp). The first failure is logged, not returned; only
// the software store's failure reaches the caller.
//
// Log target: orvim_keyring::storage.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "orvim-keyring/blob_storage.hpp"

namespace orvim::keyring {

Result<std::shared_ptr<SecureBlobStorage>, KeyringError> create_secure_blob_storage(
    std::string_view alias, const std::filesystem::path& storage_dir);

inline constexpr std::size_t kTransportIdentityLen = 64;

// Keeps the Reticulum transport's 64-byte identity (an X25519 secret and an
// Ed25519 seed, opaque here) in a blob store, the name being the key id.
// Adds no state or lock of its own; thread-safe as the store is.
class TransportIdentityKeystore {
 public:
  explicit TransportIdentityKeystore(std::shared_ptr<SecureBlobStorage> storage) : storage_(std::move(storage)) {}

  // `identity` must be exactly 64 bytes (InvalidKey otherwise).
  Result<void, KeyringError> store(std::string_view name, ByteSpan identity);
  // The identity; none when nothing is stored under the name; InvalidKey
  // "transport identity {} is {} bytes, expected 64" for a blob of another
  // length; other store errors unchanged.
  Result<std::optional<SecretBytes>, KeyringError> load(std::string_view name);
  // Stores 64 fresh bytes from the OS random source (replacing any earlier
  // identity). The new identity is read back with `load`.
  Result<void, KeyringError> generate_and_store(std::string_view name);
  // A missing name is success.
  Result<void, KeyringError> remove(std::string_view name);
  bool is_hardware_backed() const { return storage_->is_hardware_backed(); }

 private:
  std::shared_ptr<SecureBlobStorage> storage_;
};

}  // namespace orvim::keyring
