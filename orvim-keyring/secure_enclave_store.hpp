// SecureEnclaveSecureBlobStorage: the blob store that encrypts every blob to
// a P-256 wrapper key ("{alias}_blob_ecies_wrapper") held by the Secure
// Enclave, or by the keychain when the process lacks the entitlement.
//
// This build has neither (see secure_enclave.hpp): the wrapper-key lookup
// finds nothing and generating one in the enclave is refused, so `create`
// fails with KeyGenerationFailed "SE wrapper key generation failed: {}" and
// the selection (selection.hpp) falls back to the software store. The
// keychain fallback is taken only for the missing-entitlement refusal, which
// cannot occur without a keychain.
//
// Log target: orvim_keyring::storage::ios.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "orvim-keyring/blob_storage.hpp"

namespace orvim::keyring {

class SecureEnclaveSecureBlobStorage final : public SecureBlobStorage {
 public:
  static Result<std::shared_ptr<SecureEnclaveSecureBlobStorage>, KeyringError> create(std::string alias,
                                                                                       std::filesystem::path storage_dir);

  Result<void, KeyringError> store(std::string_view key_id, ByteSpan data) override;
  Result<SecretBytes, KeyringError> load(std::string_view key_id) override;
  bool exists(std::string_view key_id) override { return files_.exists(key_id); }
  Result<void, KeyringError> remove(std::string_view key_id) override;
  Result<std::vector<std::string>, KeyringError> list_keys() override { return files_.list_keys(); }
  bool is_hardware_backed() const override { return hardware_backed_; }
  std::string diagnostics() override;

  const std::string& wrapper_key_tag() const { return wrapper_key_tag_; }

  SecureEnclaveSecureBlobStorage(std::string alias, std::filesystem::path storage_dir, bool hardware_backed);

 private:
  BlobDirectory files_;
  std::string wrapper_key_tag_;
  bool hardware_backed_ = false;
};

}  // namespace orvim::keyring
