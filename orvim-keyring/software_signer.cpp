#include "orvim-keyring/software_signer.hpp"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "base/file.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/primitives.hpp"

namespace orvim::keyring {

namespace {
using Err = std::unexpected<KeyringError>;
constexpr auto kLockWait = std::chrono::seconds(10);
}  // namespace

SoftwareEd25519Signer::SoftwareEd25519Signer(std::filesystem::path dir, std::string alias)
    : dir_(std::move(dir)),
      alias_(std::move(alias)),
      key_path_(dir_ / key_file_name(alias_)),
      lock_path_(dir_ / (alias_ + ".ed25519.lock")) {}

Result<std::shared_ptr<SoftwareEd25519Signer>, KeyringError> SoftwareEd25519Signer::create(
    std::filesystem::path keyring_dir, std::string alias) {
  if (auto ok = check_file_name_part("alias", alias); !ok) return Err(ok.error());
  return std::make_shared<SoftwareEd25519Signer>(std::move(keyring_dir), std::move(alias));
}

std::vector<std::filesystem::path> SoftwareEd25519Signer::key_files_looked_for() const {
  std::vector<std::filesystem::path> out{key_path_};
  out.insert(out.end(), also_looked_in_.begin(), also_looked_in_.end());
  return out;
}

Result<SecretBytes, KeyringError> SoftwareEd25519Signer::load_seed() const {
  auto seed = read_file_secret(key_path_, 64);
  if (!seed) {
    if (seed.error().kind == FileErrorKind::NotFound) return Err(KeyringError::key_not_found(alias_));
    return Err(KeyringError::storage_failed(fmt::format("Failed to read signing key: {}", seed.error().system_text)));
  }
  if (seed->size() != crypto::kEd25519SeedLen)
    return Err(KeyringError::make(KeyringErrorKind::InvalidKey,
                                  fmt::format("Ed25519 key file {} holds {} bytes, expected 32", key_path_.string(),
                                              seed->size())));
  return std::move(*seed);
}


Result<std::shared_ptr<const crypto::Ed25519Signer>, KeyringError> SoftwareEd25519Signer::current_key() const {
  struct stat st {};
  if (::stat(key_path_.c_str(), &st) != 0) {
    std::lock_guard lock(cache_mutex_);
    cached_file_.reset();
    cached_key_.reset();
    if (errno == ENOENT) return Err(KeyringError::key_not_found(alias_));
    return Err(KeyringError::storage_failed(fmt::format("Failed to read signing key: {}", ::strerror(errno))));
  }
  const FileIdentity seen{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                          st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  {
    std::lock_guard lock(cache_mutex_);
    if (cached_key_ && cached_file_ == seen) return cached_key_;
  }
  auto seed = load_seed();
  if (!seed) return Err(seed.error());
  auto key = crypto::Ed25519Signer::from_seed(seed->view());
  if (!key) return Err(KeyringError::make(KeyringErrorKind::InvalidKey, key.error().message()));
  auto shared = std::make_shared<const crypto::Ed25519Signer>(std::move(*key));
  // The file may have been replaced between the stat and the read; then the
  // next signature sees another identity and reads it again.
  std::lock_guard lock(cache_mutex_);
  cached_file_ = seen;
  cached_key_ = shared;
  return shared;
}

Result<Bytes, KeyringError> SoftwareEd25519Signer::sign(ByteSpan message) const {
  auto key = current_key();
  if (!key) return Err(key.error());
  auto sig = (*key)->sign(message);
  if (!sig) return Err(KeyringError::make(KeyringErrorKind::SigningFailed, sig.error().message()));
  return std::move(*sig);
}

Result<Bytes, KeyringError> SoftwareEd25519Signer::public_key() const {
  auto key = current_key();
  if (!key) return Err(key.error());
  return (*key)->public_key();
}

Result<PlatformAttestation, KeyringError> SoftwareEd25519Signer::attestation() const {
  SoftwareAttestation a;
  a.key_derivation = "random-seed-file";
  a.storage = fmt::format("software-file:{}", key_path_.string());
  a.security_warning =
      "SOFTWARE_ONLY: Ed25519 signer has no hardware binding. The seed is a file readable by its owner; no "
      "hardware protects or attests it.";
  return PlatformAttestation{std::move(a)};
}

Result<void, KeyringError> SoftwareEd25519Signer::generate_key() const {
  if (auto d = create_directory(dir_, 0700); !d)
    return Err(KeyringError::make(KeyringErrorKind::KeyGenerationFailed,
                                  fmt::format("Failed to create keyring directory: {}", d.error().system_text)));
  // Under the lock, so two processes cannot both find no key and each write one.
  auto lock = FileLock::acquire(lock_path_, kLockWait);
  if (!lock)
    return Err(KeyringError::make(KeyringErrorKind::KeyGenerationFailed,
                                  fmt::format("Failed to lock keyring: {}", lock.error().message)));
  if (::access(key_path_.c_str(), F_OK) == 0) return Err(KeyringError::make(KeyringErrorKind::KeyAlreadyExists, alias_));
  SecretBytes seed(crypto::kEd25519SeedLen);
  if (auto r = crypto::os_rng_fill_checked(seed.span()); !r)
    return Err(KeyringError::make(KeyringErrorKind::KeyGenerationFailed, r.error().message()));
  if (auto w = write_file_atomic(key_path_, seed.view(), 0600); !w)
    return Err(KeyringError::make(KeyringErrorKind::KeyGenerationFailed,
                                  fmt::format("Failed to write signing key: {}", w.error().system_text)));
  return {};
}

Result<bool, KeyringError> SoftwareEd25519Signer::key_exists() const {
  return ::access(key_path_.c_str(), F_OK) == 0;
}

Result<void, KeyringError> SoftwareEd25519Signer::delete_key() const {
  auto lock = FileLock::acquire(lock_path_, kLockWait);
  if (!lock) {
    if (lock.error().kind == FileErrorKind::NotFound) return Err(KeyringError::key_not_found(alias_));
    return Err(KeyringError::storage_failed(fmt::format("Failed to lock keyring: {}", lock.error().message)));
  }
  if (::unlink(key_path_.c_str()) != 0) {
    if (errno == ENOENT) return Err(KeyringError::key_not_found(alias_));
    return Err(KeyringError::storage_failed(fmt::format("Failed to delete signing key: {}", ::strerror(errno))));
  }
  return {};
}

}  // namespace orvim::keyring
