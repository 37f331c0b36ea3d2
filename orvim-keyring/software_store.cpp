#include "orvim-keyring/software_store.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "orvim-crypto/primitives.hpp"
#include "orvim-keyring/signer.hpp"

namespace orvim::keyring {

namespace {
using Err = std::unexpected<KeyringError>;
constexpr std::string_view kTarget = "orvim_keyring::storage";
constexpr std::string_view kSalt = "TALMO-reed-quivers-v1";
constexpr std::size_t kMasterKeyLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;  // AES-256-GCM
// Long enough for a slow disk under another process's first use, short
// enough that a stuck lock holder turns into an error instead of a hang.
constexpr auto kMasterLockWait = std::chrono::seconds(30);
}  // namespace

Result<std::shared_ptr<SoftwareSecureBlobStorage>, KeyringError> SoftwareSecureBlobStorage::create(
    std::filesystem::path storage_dir, std::string alias) {
  if (auto ok = check_file_name_part("alias", alias); !ok) return Err(ok.error());
  if (auto d = create_storage_directory(storage_dir); !d) return Err(d.error());
  ORVIM_LOG(Info, kTarget, "SoftwareSecureBlobStorage initialized", field("alias", alias),
            field("storage_dir", storage_dir.string()));
  return std::make_shared<SoftwareSecureBlobStorage>(std::move(storage_dir), std::move(alias));
}

Result<std::optional<SecretBytes>, KeyringError> SoftwareSecureBlobStorage::load_master_key_file() const {
  const auto path = files_.dir() / (files_.alias() + ".master.key");
  // One byte past the expected length is enough to report a wrong length.
  auto data = read_file_secret(path, 4096);
  if (!data) {
    if (data.error().kind == FileErrorKind::NotFound) return std::optional<SecretBytes>();
    if (data.error().kind == FileErrorKind::TooLarge) {
      // Not read past the limit: the length comes from the file system.
      std::error_code ec;
      const auto size = std::filesystem::file_size(path, ec);
      return Err(KeyringError::storage_failed(
          ec ? std::string("Invalid master key length: more than 4096")
             : fmt::format("Invalid master key length: {}", size)));
    }
    return Err(KeyringError::storage_failed(fmt::format("Failed to read master key: {}", data.error().system_text)));
  }
  if (data->size() != kMasterKeyLen)
    return Err(KeyringError::storage_failed(fmt::format("Invalid master key length: {}", data->size())));
  return std::optional<SecretBytes>(std::move(*data));
}

Result<SecretBytes, KeyringError> SoftwareSecureBlobStorage::get_master_key() {
  {
    std::shared_lock lock(master_mu_);
    if (master_key_) return *master_key_;
  }
  std::unique_lock lock(master_mu_);
  if (master_key_) return *master_key_;  // filled while this thread waited

  auto existing = load_master_key_file();
  if (!existing) return Err(existing.error());
  if (*existing) {
    master_key_ = std::move(**existing);
    ORVIM_LOG(Debug, kTarget, "Loaded existing master key");
    return *master_key_;
  }

  // First use: only the holder of the lock file may create the key, and it
  // looks for the file once more, since another process may have just
  // created it.
  const auto lock_path = files_.dir() / (files_.alias() + ".master.lock");
  auto file_lock = FileLock::acquire(lock_path, kMasterLockWait);
  if (!file_lock)
    return Err(KeyringError::storage_failed(
        fmt::format("Failed to acquire encryption key lock: {}", file_lock.error().message)));
  existing = load_master_key_file();
  if (!existing) return Err(existing.error());
  if (*existing) {
    master_key_ = std::move(**existing);
    ORVIM_LOG(Debug, kTarget, "Loaded existing master key");
    return *master_key_;
  }
  SecretBytes key(kMasterKeyLen);
  if (auto r = crypto::os_rng_fill_checked(key.span()); !r)
    return Err(KeyringError::storage_failed(fmt::format("Failed to generate master key: {}", r.error().message())));
  const auto path = files_.dir() / (files_.alias() + ".master.key");
  if (auto w = write_file_atomic(path, key.view(), 0600); !w)
    return Err(KeyringError::storage_failed(fmt::format("Failed to write master key: {}", w.error().system_text)));
  master_key_ = std::move(key);
  ORVIM_LOG(Info, kTarget, "Generated and stored random master key");
  return *master_key_;
}

Result<SecretBytes, KeyringError> SoftwareSecureBlobStorage::derive_blob_key(std::string_view key_id) {
  auto master = get_master_key();
  if (!master) return Err(master.error());
  auto key = crypto::hkdf_sha256(master->view(), as_bytes(kSalt), as_bytes(key_id), 32);
  if (!key) return Err(KeyringError::storage_failed(fmt::format("Failed to create cipher: {}", key.error().message())));
  return std::move(*key);
}

// Sanitising can give two key ids one file ("a/b" and "a:b" both name
// "{alias}.a_b.blob"). The blob key is derived from the key id as given, so
// a blob that does not open under this id's key was written under another
// one; replacing it would destroy that id's secret for good. Only a
// sanitised name with "_" in it can be shared, so no other name pays for
// the extra read.
Result<void, KeyringError> SoftwareSecureBlobStorage::check_file_owner(std::string_view key_id, ByteSpan key) const {
  const std::string name = BlobDirectory::sanitize_key_id(key_id);
  if (name.find('_') == std::string::npos || !files_.exists(key_id)) return {};
  auto blob = files_.read_blob(key_id);
  if (!blob) return blob.error().kind == KeyringErrorKind::KeyNotFound ? Result<void, KeyringError>{} : Err(blob.error());
  if (blob->size() >= kNonceLen) {
    const ByteSpan all(*blob);
    auto plain = crypto::aes256_gcm_open(key, all.first(kNonceLen), all.subspan(kNonceLen));
    if (plain) {
      secure_wipe(plain->data(), plain->size());
      return {};
    }
  }
  return Err(KeyringError::make(KeyringErrorKind::KeyAlreadyExists,
                                fmt::format("{} (its blob file holds another key id's blob)", name)));
}

Result<void, KeyringError> SoftwareSecureBlobStorage::store(std::string_view key_id, ByteSpan data) {
  // Name checks first, so a refused key id creates no master key.
  if (auto p = files_.blob_path(key_id); !p) return Err(p.error());
  // Refused before a master key is made: the sealed form adds the nonce and
  // the tag, and it must still be readable.
  if (auto ok = check_blob_size(data.size() + kNonceLen + kTagLen); !ok) return Err(ok.error());
  auto key = derive_blob_key(key_id);
  if (!key) return Err(key.error());
  if (auto owner = check_file_owner(key_id, key->view()); !owner) return Err(owner.error());
  std::uint8_t nonce[kNonceLen];
  if (auto r = crypto::os_rng_fill_checked(nonce); !r)
    return Err(KeyringError::storage_failed(fmt::format("Encryption failed: {}", r.error().message())));
  auto sealed = crypto::aes256_gcm_seal(key->view(), nonce, data);
  if (!sealed) return Err(KeyringError::storage_failed(fmt::format("Encryption failed: {}", sealed.error().message())));
  Bytes blob;
  blob.reserve(kNonceLen + sealed->size());
  blob.insert(blob.end(), nonce, nonce + kNonceLen);
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  auto path = files_.write_blob(key_id, blob);
  if (!path) return Err(path.error());
  ORVIM_LOG(Debug, kTarget, "Stored encrypted blob", field("key_id", key_id), field("path", path->string()));
  return {};
}

Result<SecretBytes, KeyringError> SoftwareSecureBlobStorage::load(std::string_view key_id) {
  auto blob = files_.read_blob(key_id);
  if (!blob) return Err(blob.error());
  auto key = derive_blob_key(key_id);
  if (!key) return Err(key.error());
  if (blob->size() < kNonceLen) return Err(KeyringError::storage_failed("Encrypted data too short"));
  const ByteSpan all(*blob);
  auto plain = crypto::aes256_gcm_open(key->view(), all.first(kNonceLen), all.subspan(kNonceLen));
  if (!plain) return Err(KeyringError::storage_failed(fmt::format("Decryption failed: {}", plain.error().message())));
  SecretBytes out(*plain);
  secure_wipe(plain->data(), plain->size());
  ORVIM_LOG(Debug, kTarget, "Loaded encrypted blob", field("key_id", key_id));
  return out;
}

Result<void, KeyringError> SoftwareSecureBlobStorage::remove(std::string_view key_id) {
  return files_.remove(key_id, kTarget);
}

std::string SoftwareSecureBlobStorage::diagnostics() {
  return fmt::format("SoftwareSecureBlobStorage:\n- Alias: {}\n- Storage dir: {}\n- Hardware backed: false\n- Stored keys: {}",
                     files_.alias(), files_.dir().string(), files_.list_for_diagnostics());
}

}  // namespace orvim::keyring
