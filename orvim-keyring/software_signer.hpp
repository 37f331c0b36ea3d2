// SoftwareEd25519Signer: the platform signer of a machine without key
// hardware. An Ed25519 key whose 32-byte seed lives in a file of its own,
// "{alias}.ed25519.key" in the keyring directory, found again by alias like
// a keychain key, so two signers with one alias (in one process or across
// restarts) use the same key.
//
// Files (directory mode 0700):
//   {alias}.ed25519.key    exactly 32 bytes, the seed; mode 0600, written
//                          atomically and never rewritten in place
//   {alias}.ed25519.lock   flock(2) lock serialising generate and delete
//
// It reports what it is: hardware type SoftwareOnly, storage SoftwareFile
// with the seed file's path, and a Software attestation.
//
// Signing keeps the expanded key in memory (a wiping buffer, released with
// the signer) instead of reading and expanding the seed for every
// signature, which cost more than the signature itself. The cache is
// checked against the seed file's identity (device, inode, size, change
// and modification times) by one stat(2) per signature: a deleted key still
// fails with KeyNotFound and a replaced key (a new file under the alias,
// from this process or another) is read afresh, as before.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-keyring/signer.hpp"

namespace orvim::keyring {

class SoftwareEd25519Signer final : public HardwareSigner {
 public:
  // Builds the signer; touches no file (the key is looked up per operation).
  // Failure: InvalidConfiguration for an alias holding "/" or NUL.
  static Result<std::shared_ptr<SoftwareEd25519Signer>, KeyringError> create(std::filesystem::path keyring_dir,
                                                                              std::string alias);

  ClassicalAlgorithm algorithm() const override { return ClassicalAlgorithm::Ed25519; }
  HardwareType hardware_type() const override { return HardwareType::SoftwareOnly; }
  // 32-byte Ed25519 public key; KeyNotFound (alias) before generate_key.
  Result<Bytes, KeyringError> public_key() const override;
  // 64-byte Ed25519 signature; KeyNotFound (alias) before generate_key.
  Result<Bytes, KeyringError> sign(ByteSpan message) const override;
  Result<PlatformAttestation, KeyringError> attestation() const override;
  // Creates the key. An existing key is never replaced: KeyAlreadyExists.
  Result<void, KeyringError> generate_key() const override;
  Result<bool, KeyringError> key_exists() const override;
  // Removes the key; KeyNotFound (alias) when there is none.
  Result<void, KeyringError> delete_key() const override;
  std::string_view key_alias() const override { return alias_; }
  StorageDescriptor storage_descriptor() const override { return StorageDescriptor{SoftwareFileStorage{key_path_}}; }
  // The key file, then the other files the factory checked before it chose
  // this folder (set_also_looked_in).
  std::vector<std::filesystem::path> key_files_looked_for() const override;
  void set_also_looked_in(std::vector<std::filesystem::path> key_files) { also_looked_in_ = std::move(key_files); }

  // The key file's name in a keyring folder: "{alias}.ed25519.key".
  static std::string key_file_name(std::string_view alias) { return std::string(alias) + ".ed25519.key"; }

  SoftwareEd25519Signer(std::filesystem::path dir, std::string alias);

 private:
  Result<SecretBytes, KeyringError> load_seed() const;

  // The seed file as stat(2) saw it when the cached key was read.
  struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  };
  // The key to sign with: the cached one while the file is unchanged, else
  // read from the file (and cached).
  Result<std::shared_ptr<const crypto::Ed25519Signer>, KeyringError> current_key() const;

  mutable std::mutex cache_mutex_;
  mutable std::optional<FileIdentity> cached_file_;                // guarded by cache_mutex_
  mutable std::shared_ptr<const crypto::Ed25519Signer> cached_key_;  // guarded by cache_mutex_

  std::filesystem::path dir_;
  std::string alias_;
  std::filesystem::path key_path_;
  std::filesystem::path lock_path_;
  std::vector<std::filesystem::path> also_looked_in_;
};

}  // namespace orvim::keyring
