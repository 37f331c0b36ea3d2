// Secure blob storage: small secrets (the edge's transport identity, wallet
// seeds) kept encrypted, one file per key id, for one alias.
//
// File layout shared by every store, in its storage directory (mode 0700:
// the software store keeps its master key there in clear; missing parents
// get the default permissions):
//
//   | file           | name                                   | content             |
//   |----------------|----------------------------------------|---------------------|
//   | blob           | "{alias}.{sanitised key id}.blob"      | per store           |
//   | temporary blob | the blob name + ".tmp.{pid}.{random}"  | a blob being written|
//   | master key     | "{alias}.master.key" (software store)  | software_store.hpp  |
//
// Sanitising a key id replaces each of / \ * : ? " < > | with "_"; every
// other character, the dot included, stays, so no key id reaches outside the
// directory. Two key ids that differ only in those characters name one file
// (`list_keys` shows the sanitised form). Rules:
//   1. an alias holding "/" or NUL is refused
//      (InvalidConfiguration): the alias is not sanitised; a key id holding
//      NUL is refused too, since the system call would cut the name there;
//   2. blobs are written whole to a temporary file of their own, fsync'ed,
//      renamed over the blob name, and the directory fsync'ed, so a reader
//      sees the old or the new blob and never a torn one, and concurrent
//      writers of one key id never share a temporary file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "orvim-keyring/keyring_error.hpp"

namespace orvim::keyring {

// Shared between threads; every operation is synchronous and thread-safe.
class SecureBlobStorage {
 public:
  virtual ~SecureBlobStorage() = default;

  // Seals `data` and replaces the blob of `key_id` with it.
  virtual Result<void, KeyringError> store(std::string_view key_id, ByteSpan data) = 0;
  // The data of `key_id`; KeyNotFound (key id) when there is no blob.
  virtual Result<SecretBytes, KeyringError> load(std::string_view key_id) = 0;
  // Whether a blob file exists for `key_id` (false for a refused name).
  virtual bool exists(std::string_view key_id) = 0;
  // Removes the blob; a missing one is success. (The operation the stores'
  // description calls `delete`, a reserved word here.)
  virtual Result<void, KeyringError> remove(std::string_view key_id) = 0;
  // The sanitised key ids of this alias's blobs, in directory order.
  virtual Result<std::vector<std::string>, KeyringError> list_keys() = 0;
  virtual bool is_hardware_backed() const = 0;
  // A multi-line description for support output.
  virtual std::string diagnostics() = 0;
};

// The file naming and directory operations both stores share.
// The largest blob file read back: blobs hold small secrets, and a file
// beyond this is not one of ours. Writing refuses the same bound, so what is
// stored can always be loaded.
inline constexpr std::size_t kMaxBlobBytes = std::size_t{16} << 20;

// StorageFailed "Failed to write blob: {}" naming both sizes when a blob of
// `blob_size` bytes could not be read back.
Result<void, KeyringError> check_blob_size(std::size_t blob_size);

class BlobDirectory {
 public:
  BlobDirectory(std::filesystem::path dir, std::string alias) : dir_(std::move(dir)), alias_(std::move(alias)) {}

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& alias() const { return alias_; }

  static std::string sanitize_key_id(std::string_view key_id);
  // The blob path of a key id, after the name checks.
  Result<std::filesystem::path, KeyringError> blob_path(std::string_view key_id) const;

  bool exists(std::string_view key_id) const;
  // Logs "Deleted blob" (info, target `log_target`) when a file was removed.
  Result<void, KeyringError> remove(std::string_view key_id, std::string_view log_target) const;
  Result<std::vector<std::string>, KeyringError> list_keys() const;
  // Reads a whole blob: KeyNotFound (key id) when absent, StorageFailed
  // "Failed to read blob: {}" otherwise.
  Result<Bytes, KeyringError> read_blob(std::string_view key_id) const;
  // Writes a whole blob atomically with mode 0600: StorageFailed
  // "Failed to write blob: {}" (a blob beyond kMaxBlobBytes included, with
  // nothing written) or "Failed to rename blob: {}".
  Result<std::filesystem::path, KeyringError> write_blob(std::string_view key_id, ByteSpan blob) const;

  // ["a", "b"] as the diagnostics text shows ids; [] when listing fails.
  std::string list_for_diagnostics() const;

 private:
  std::filesystem::path dir_;
  std::string alias_;
};

// Creates a store directory (0700, with missing parents): StorageFailed
// "Failed to create storage directory: {}" on failure.
Result<void, KeyringError> create_storage_directory(const std::filesystem::path& dir);

}  // namespace orvim::keyring
