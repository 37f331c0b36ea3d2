// The bootstrap lock and the keyring signer start with retries.
#include "persist/engine/bootstrap.hpp"

#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/log.hpp"

namespace orvim::persist::engine {
namespace {
constexpr std::string_view kTarget = "orvim_persist::engine";
constexpr std::chrono::milliseconds kRetryPauses[] = {std::chrono::milliseconds(200), std::chrono::milliseconds(500),
                                                      std::chrono::milliseconds(1000)};
}  // namespace

Result<std::optional<FileLock>, std::string> acquire_bootstrap_lock(const std::string& data_dir,
                                                                     std::chrono::milliseconds wait) {
  const std::filesystem::path dir(data_dir);
  const std::filesystem::path lock_path = dir / std::string(kBootstrapLockName);
  if (auto made = create_directory(dir, 0700, true); !made) {
    ORVIM_LOG(Warn, kTarget, "bootstrap lock dir creation failed — proceeding without advisory lock",
              field("lock_path", lock_path.string()), field("error", made.error().message));
    return std::optional<FileLock>{};
  }
  auto lock = FileLock::acquire(lock_path, wait, LockMode::Exclusive);
  if (lock) {
    ORVIM_LOG(Debug, kTarget, "orvim-persist: bootstrap flock acquired", field("lock_path", lock_path.string()));
    return std::optional<FileLock>{std::move(*lock)};
  }
  const FileError& e = lock.error();
  if (e.kind == FileErrorKind::LockTimeout) return unexpected(e.message);
  if (e.message.starts_with("open lock")) {
    ORVIM_LOG(Warn, kTarget, "bootstrap lock file open failed — proceeding without advisory lock",
              field("lock_path", lock_path.string()), field("error", e.message));
    return std::optional<FileLock>{};
  }
  if (e.errno_value == EPERM || e.errno_value == ENOTSUP || e.errno_value == EOPNOTSUPP || e.errno_value == ENOLCK) {
    ORVIM_LOG(Warn, kTarget, "bootstrap flock unsupported on this platform — proceeding without advisory lock",
              field("lock_path", lock_path.string()), field("os_error", e.message));
    return std::optional<FileLock>{};
  }
  return unexpected(e.message);
}

Result<std::shared_ptr<keyring::HardwareSigner>, EngineError> init_keyring_signer_with_retry(
    std::string_view signing_key_id, const KeyringSignerFactory& factory, const std::string& data_dir,
    std::chrono::milliseconds lock_wait, const RetrySleep& sleep) {
  auto lock = acquire_bootstrap_lock(data_dir, lock_wait);
  if (!lock) return unexpected(EngineError::backend("bootstrap lock: " + lock.error()));

  std::string last_error;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    auto signer = factory ? factory(signing_key_id)
                          : Result<std::shared_ptr<keyring::HardwareSigner>, std::string>(
                                unexpected(std::string("no keyring signer factory is linked into this build")));
    if (signer) {
      if (attempt > 1) ORVIM_LOG(Info, kTarget, "orvim-persist: signer recovered after retry", field("attempt", attempt));
      return std::move(*signer);  // the lock is released on return
    }
    last_error = signer.error();
    if (attempt == 4) break;
    ORVIM_LOG(Warn, kTarget, "orvim-persist: signer init transient failure, retrying", field("attempt", attempt),
              field("error", last_error));
    const auto pause = kRetryPauses[attempt - 1];
    if (sleep) sleep(pause);
    else std::this_thread::sleep_for(pause);
  }
  return unexpected(EngineError::backend("orvim-keyring: " + last_error));
}

}  // namespace orvim::persist::engine
