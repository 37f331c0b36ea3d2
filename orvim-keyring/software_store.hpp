// SoftwareSecureBlobStorage: the blob store used where no hardware-held
// wrapper key exists. Each blob is sealed with AES-256-GCM under a key
// derived per key id from one random 32-byte master key kept beside the
// blobs. It reports itself as not hardware-backed.
//
// Files (see blob_storage.hpp for the blob names and name checks):
//
//   | file          | name                    | content                                   | mode |
//   |---------------|-------------------------|-------------------------------------------|------|
//   | master key    | "{alias}.master.key"    | exactly 32 random bytes                   | 0600 |
//   | master lock   | "{alias}.master.lock"   | empty; flock(2) target                    | 0600 |
//   | blob          | "{alias}.{id}.blob"     | nonce (12) ‖ AES-256-GCM ciphertext ‖ tag (16) | 0600 |
//
// Blob key = HKDF-SHA256(salt "TALMO-reed-quivers-v1", ikm master key,
// info the key id's bytes unsanitised, 32 bytes); fresh random nonce per
// store; no associated data. A blob is 28 bytes longer than its data.
//
// Invariants:
//   1. At most one master key ever exists for a directory and alias: it is
//      created only while holding both the in-process write lock and the
//      master lock file, after looking for the file again under them, and
//      it is written atomically (temporary file, fsync, rename), so a
//      concurrent first use in another process either creates it or loads
//      the one just created, and a crash never leaves a short key file.
//   2. The key file, once written, is never rewritten or removed here.
//   3. The cached master key is filled once and never cleared; readers
//      take the shared lock, filling takes the exclusive lock.
//   4. A store never replaces a blob that its key id cannot open when its
//      file name could belong to another key id (a sanitised "_"): that
//      is the other id's secret, and the store is refused with
//      KeyAlreadyExists. A damaged blob under such a name is removed with
//      `remove` first.
//
// Log target: orvim_keyring::storage.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "orvim-keyring/blob_storage.hpp"

namespace orvim::keyring {

class SoftwareSecureBlobStorage final : public SecureBlobStorage {
 public:
  // Creates the storage directory (0700, missing parents included) and logs
  // "SoftwareSecureBlobStorage initialized"; the master key is not read yet.
  // Failure: InvalidConfiguration for a refused alias, StorageFailed
  // "Failed to create storage directory: {}".
  static Result<std::shared_ptr<SoftwareSecureBlobStorage>, KeyringError> create(std::filesystem::path storage_dir,
                                                                                  std::string alias);

  Result<void, KeyringError> store(std::string_view key_id, ByteSpan data) override;
  Result<SecretBytes, KeyringError> load(std::string_view key_id) override;
  bool exists(std::string_view key_id) override { return files_.exists(key_id); }
  Result<void, KeyringError> remove(std::string_view key_id) override;
  Result<std::vector<std::string>, KeyringError> list_keys() override { return files_.list_keys(); }
  bool is_hardware_backed() const override { return false; }
  std::string diagnostics() override;

  SoftwareSecureBlobStorage(std::filesystem::path storage_dir, std::string alias)
      : files_(std::move(storage_dir), std::move(alias)) {}

 private:
  Result<SecretBytes, KeyringError> get_master_key();
  // The key file's content: none when it does not exist.
  Result<std::optional<SecretBytes>, KeyringError> load_master_key_file() const;
  Result<SecretBytes, KeyringError> derive_blob_key(std::string_view key_id);
  // KeyAlreadyExists when the blob file of `key_id` holds a blob that does
  // not open under `key` (another key id that sanitises alike wrote it).
  Result<void, KeyringError> check_file_owner(std::string_view key_id, ByteSpan key) const;

  BlobDirectory files_;
  std::shared_mutex master_mu_;
  std::optional<SecretBytes> master_key_;  // guarded by master_mu_
};

}  // namespace orvim::keyring
