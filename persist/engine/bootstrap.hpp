// Starting the keyring signer: under the bootstrap advisory lock, with
// retries.
//
// The lock file is ".persist-bootstrap.lock" in the engine's data directory
// (config.hpp `data_dir`: a per-user location, never a shared temporary
// directory another user could pre-create and hold). The start waits for it
// as long as another process holds it; a bounded wait (tests) that runs out
// is an error naming the file.
//
// Steps of `init_keyring_signer_with_retry`:
//   1. take the lock (a directory or file that cannot be created, or a file
//      system without flock, is reported and construction goes on unlocked);
//   2. ask the factory for the signer; after a failure wait 200 ms, 500 ms,
//      then 1 s and ask again, four attempts in all;
//   3. release the lock and return the signer, or "orvim-keyring: {last error}".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file.hpp"
#include "persist/engine/engine_error.hpp"

namespace orvim::keyring {
class HardwareSigner;
}

namespace orvim::persist::engine {

inline constexpr std::string_view kBootstrapLockName = ".persist-bootstrap.lock";
// The start waits for the lock as long as another process holds it (the
// longest wait means no deadline); tests bound it.
inline constexpr std::chrono::milliseconds kDefaultBootstrapLockWait = std::chrono::milliseconds::max();

// The keyring's signer factory: the shared signer for a key id, or the
// factory's error text.
using KeyringSignerFactory =
    std::function<Result<std::shared_ptr<keyring::HardwareSigner>, std::string>(std::string_view key_id)>;

// acquire_bootstrap_lock: the held lock, nullopt when going on without one
// (reported as a warning), or the error text (lock wait timed out, or a lock
// failure other than "not supported").
Result<std::optional<FileLock>, std::string> acquire_bootstrap_lock(const std::string& data_dir,
                                                                     std::chrono::milliseconds wait);

using RetrySleep = std::function<void(std::chrono::milliseconds)>;

// init_keyring_signer_with_retry: see the steps above. Failures (Backend):
// "bootstrap lock: {}" and "orvim-keyring: {}".
Result<std::shared_ptr<keyring::HardwareSigner>, EngineError> init_keyring_signer_with_retry(
    std::string_view signing_key_id, const KeyringSignerFactory& factory, const std::string& data_dir,
    std::chrono::milliseconds lock_wait, const RetrySleep& sleep = {});

// The target of the bootstrap lock and signer start events and of the
// signer report ("signer initialised" and the storage events below): the
// Python module's own.
inline constexpr std::string_view kSignerReportTarget = "orvim_persist";

// report_signer_storage logs where the keyring signer keeps its key, warning
// about storage that does not survive a restart (a seed under /home/, /root/,
// /tmp/, /var/tmp/ or /var/cache/, a user-scope OS keyring, memory) unless
// ORVIM_PERSIST_KEYRING_PATH_OK is set (in-memory always warns).
void report_signer_storage(std::string_view signing_key_id, const keyring::HardwareSigner& signer, bool path_ok);

// report_missing_signing_key: when the signer has no key yet, warns (target
// kSignerReportTarget) with the key file's name, the folder it is expected
// in and the other folders searched (fields `signing_key_id`, `key_file`,
// `folder`, `also_looked_in`); returns whether it warned. Signing and
// public_key fail with "Key not found: {alias}" until the key exists.
inline constexpr std::string_view kMissingSigningKeyText =
    "orvim-persist: no keyring key for signing_key_id; sign and public_key fail with \"Key not found\" until the "
    "key file exists in the folder named here (a 32-byte Ed25519 seed, mode 0600)";
bool report_missing_signing_key(std::string_view signing_key_id, const keyring::HardwareSigner& signer);

// default_keyring_factory: the keyring library's platform signer factory.
KeyringSignerFactory default_keyring_factory();

}  // namespace orvim::persist::engine
