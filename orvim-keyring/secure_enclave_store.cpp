#include "orvim-keyring/secure_enclave_store.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "orvim-keyring/secure_enclave.hpp"
#include "orvim-keyring/signer.hpp"

namespace orvim::keyring {

namespace {
using Err = std::unexpected<KeyringError>;
constexpr std::string_view kTarget = "orvim_keyring::storage::ios";

// The platform calls of this store. Without an enclave or keychain the
// lookup finds nothing and generation is refused with the platform's text.
bool wrapper_key_exists(std::string_view /*tag*/) { return false; }

Result<void, KeyringError> generate_wrapper_key(std::string_view word) {
  return Err(KeyringError::make(
      KeyringErrorKind::KeyGenerationFailed,
      fmt::format("{} wrapper key generation failed: {}", word, secure_enclave_platform::kUnavailableText)));
}
}  // namespace

SecureEnclaveSecureBlobStorage::SecureEnclaveSecureBlobStorage(std::string alias, std::filesystem::path storage_dir,
                                                               bool hardware_backed)
    : files_(std::move(storage_dir), alias),
      wrapper_key_tag_(fmt::format("{}_blob_ecies_wrapper", alias)),
      hardware_backed_(hardware_backed) {}

Result<std::shared_ptr<SecureEnclaveSecureBlobStorage>, KeyringError> SecureEnclaveSecureBlobStorage::create(
    std::string alias, std::filesystem::path storage_dir) {
  const std::string tag = fmt::format("{}_blob_ecies_wrapper", alias);
  ORVIM_LOG(Info, kTarget, "Creating SecureEnclaveSecureBlobStorage", field("alias", alias),
            field("storage_dir", storage_dir.string()), field("wrapper_key_tag", tag));
  if (auto ok = check_file_name_part("alias", alias); !ok) return Err(ok.error());
  if (auto d = create_storage_directory(storage_dir); !d) return Err(d.error());

  bool hardware_backed = false;
  if (wrapper_key_exists(tag)) {
    ORVIM_LOG(Debug, kTarget, "SE ECIES wrapper key already exists", field("tag", tag));
  } else {
    ORVIM_LOG(Info, kTarget, "Generating ECIES wrapper key for blob storage", field("tag", tag));
    auto se = generate_wrapper_key("SE");
    if (se) {
      hardware_backed = true;
    } else {
      const std::string text = se.error().message();
      const bool missing_entitlement =
          text.find("-34018") != std::string::npos || text.find("MissingEntitlement") != std::string::npos;
      if (!missing_entitlement) return Err(se.error());
      ORVIM_LOG(Warn, kTarget,
                "SE key generation failed (errSecMissingEntitlement) \xe2\x80\x94 macOS CLI process lacks "
                "entitlements. Falling back to keychain P-256 key.",
                field("tag", tag));
      if (auto kc = generate_wrapper_key("Keychain"); !kc) return Err(kc.error());
    }
  }
  return std::make_shared<SecureEnclaveSecureBlobStorage>(std::move(alias), std::move(storage_dir), hardware_backed);
}

Result<void, KeyringError> SecureEnclaveSecureBlobStorage::store(std::string_view key_id, ByteSpan /*data*/) {
  if (auto p = files_.blob_path(key_id); !p) return Err(p.error());
  if (!wrapper_key_exists(wrapper_key_tag_)) return Err(KeyringError::key_not_found(wrapper_key_tag_));
  return Err(KeyringError::make(KeyringErrorKind::HardwareError, "Failed to get public key from wrapper key"));
}

Result<SecretBytes, KeyringError> SecureEnclaveSecureBlobStorage::load(std::string_view key_id) {
  auto blob = files_.read_blob(key_id);
  if (!blob) return Err(blob.error());
  if (!wrapper_key_exists(wrapper_key_tag_)) return Err(KeyringError::key_not_found(wrapper_key_tag_));
  return Err(KeyringError::make(KeyringErrorKind::HardwareError, "ECIES decryption failed"));
}

Result<void, KeyringError> SecureEnclaveSecureBlobStorage::remove(std::string_view key_id) {
  return files_.remove(key_id, kTarget);
}

std::string SecureEnclaveSecureBlobStorage::diagnostics() {
  return fmt::format(
      "SecureEnclaveSecureBlobStorage:\n- Alias: {}\n- Storage dir: {}\n- Wrapper key tag: {}\n- Hardware backed (SE): "
      "{}\n- Stored keys: {}",
      files_.alias(), files_.dir().string(), wrapper_key_tag_, hardware_backed_, files_.list_for_diagnostics());
}

}  // namespace orvim::keyring
