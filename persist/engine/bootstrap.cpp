// The bootstrap lock and the keyring signer start with retries.
#include "persist/engine/bootstrap.hpp"

#include <cerrno>
#include <filesystem>
#include <thread>
#include <variant>

#include "base/log.hpp"
#include "orvim-keyring/factory.hpp"
#include "orvim-keyring/signer.hpp"

namespace orvim::persist::engine {
namespace {
// The lock, the signer start with its retries and the signer report of a
// construction are all the Python module's own: a host that filters the
// module's events by its one target sees why a start paused, went on
// without the lock, or which signer it got.
constexpr std::string_view kTarget = kSignerReportTarget;
// The waits after failed attempts 1, 2 and 3; a start that fails all four attempts sleeps 1.7 s in
// total. The retry loop indexes this array with attempt - 1, so its attempt limit may be at most
// one more than the number of entries here.
constexpr std::chrono::milliseconds kRetryPauses[] = {std::chrono::milliseconds(200), std::chrono::milliseconds(500),
                                                      std::chrono::milliseconds(1000)};
}  // namespace

// Success has two forms: a held lock, or an empty optional that tells the caller to go on without
// one. An error means the wait ran out or locking failed in a way not listed as tolerable below.
// The caller must keep the returned lock alive for as long as it needs the exclusion.
Result<std::optional<FileLock>, std::string> acquire_bootstrap_lock(const std::string& data_dir,
                                                                     std::chrono::milliseconds wait) {
  const std::filesystem::path dir(data_dir);
  const std::filesystem::path lock_path = dir / std::string(kBootstrapLockName);
  // Makes the folder check report failure here instead of throwing; a folder that cannot be
  // examined then counts as not there.
  std::error_code ec;
  // An empty data directory names the bare file, in the working directory:
  // there is no folder to create.
  const bool existed = dir.empty() || std::filesystem::is_directory(dir, ec);
  // Whether the folder existed was sampled just above; sampled after this call, the new-folder
  // warning could never fire. Mode 0700 gives access to the owner alone.
  if (auto made = dir.empty() ? Result<void, FileError>{} : create_directory(dir, 0700, true); !made) {
    ORVIM_LOG(Warn, kTarget, "bootstrap lock dir creation failed — proceeding without advisory lock",
              field("lock_path", lock_path.string()), field("error", made.error().message));
    return std::optional<FileLock>{};
  }
  // A mistyped ORVIM_DATA_DIR would otherwise give a new, empty node
  // without a word; a first start says so once.
  if (!existed) {
    ORVIM_LOG(Warn, kTarget,
              "orvim-persist: created a new data folder (nothing was there: a first start, or a mistyped "
              "ORVIM_DATA_DIR)",
              field("path", dir.string()));
  }
  auto lock = FileLock::acquire(lock_path, wait, LockMode::Exclusive);
  if (lock) {
    ORVIM_LOG(Debug, kTarget, "orvim-persist: bootstrap flock acquired", field("lock_path", lock_path.string()));
    return std::optional<FileLock>{std::move(*lock)};
  }
  const FileError& e = lock.error();
  // Unlike the cases below, a timeout means that locking works but the lock stayed taken, so going
  // on without it would defeat its purpose.
  if (e.kind == FileErrorKind::LockTimeout) return unexpected(e.message);
  // The open failure is recognised by the start of its message, so that wording is a contract with
  // FileLock: if it changed, such a failure would be judged by its errno alone and could stop the
  // start.
  if (e.message.starts_with("open lock")) {
    ORVIM_LOG(Warn, kTarget, "bootstrap lock file open failed — proceeding without advisory lock",
              field("lock_path", lock_path.string()), field("error", e.message));
    return std::optional<FileLock>{};
  }
  // Both ENOTSUP and EOPNOTSUPP are tested because they are the same number on some platforms and
  // differ on others.
  if (e.errno_value == EPERM || e.errno_value == ENOTSUP || e.errno_value == EOPNOTSUPP || e.errno_value == ENOSYS) {
    ORVIM_LOG(Warn, kTarget, "bootstrap flock unsupported on this platform — proceeding without advisory lock",
              field("lock_path", lock_path.string()), field("os_error", e.errno_value));
    return std::optional<FileLock>{};
  }
  // Whatever is left is an unexpected failure and stops the start, rather than being taken as
  // leave to run unlocked.
  return unexpected(e.message);
}

// Holds the lock through all attempts and pauses, so processes that obtained it for the same data
// directory call the factory one at a time; a start that went on without the lock gets no such
// exclusion. Each failure is retried alike, whatever its cause, and the error returned carries the
// text of the last one.
Result<std::shared_ptr<keyring::HardwareSigner>, EngineError> init_keyring_signer_with_retry(
    std::string_view signing_key_id, const KeyringSignerFactory& factory, const std::string& data_dir,
    std::chrono::milliseconds lock_wait, const RetrySleep& sleep) {
  auto lock = acquire_bootstrap_lock(data_dir, lock_wait);
  // An empty optional passes this test; only a real lock error ends the start, before the factory
  // has been called.
  if (!lock) return unexpected(EngineError::backend("bootstrap lock: " + lock.error()));

  std::string last_error;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    auto signer = factory(signing_key_id);
    if (signer) {
      if (attempt > 1) ORVIM_LOG(Info, kTarget, "orvim-persist: signer recovered after retry", field("attempt", attempt));
      return std::move(*signer);  // the lock is released on return
    }
    last_error = signer.error();
    // Leaves before the retry warning and the pause: no attempt follows, and index 3 would lie
    // past the end of the pauses.
    if (attempt == 4) break;
    ORVIM_LOG(Warn, kTarget, "orvim-persist: signer init transient failure, retrying", field("attempt", attempt),
              field("error", last_error));
    const auto pause = kRetryPauses[attempt - 1];
    // A sleep function given by the caller replaces the real wait; an empty one falls back to
    // blocking this thread.
    if (sleep) sleep(pause);
    else std::this_thread::sleep_for(pause);
  }
  return unexpected(EngineError::backend("orvim-keyring: " + last_error));
}

namespace {
constexpr std::string_view kEphemeralPathText =
    "orvim-persist: SoftwareSigner seed path looks ephemeral. Container writable layers / /tmp / /home are wiped on "
    "restart, which churns the deployment identity (breaks one-key-three-roles per PoB §3.2). Mount a persistent "
    "volume and set ORVIM_DATA_DIR=<volume-mount-point>. Suppress this warning with ORVIM_PERSIST_KEYRING_PATH_OK=1 "
    "once you've verified the path is on persistent storage.";
constexpr std::string_view kUserScopeText =
    "orvim-persist: signer storage = OS keyring (USER scope). User-session-scoped entries disappear at logout / "
    "session end and are NOT suitable for longitudinal-score primitives (PoB §2.4). Reconfigure orvim-keyring for "
    "system-scope storage, or move to filesystem-backed seed on a persistent volume. Suppress with "
    "ORVIM_PERSIST_KEYRING_PATH_OK=1 once audited.";
constexpr std::string_view kInMemoryText =
    "orvim-persist: signer storage = IN-MEMORY ONLY. The key dies with the process; deployment identity churns on "
    "every restart. This signer variant is for dev/test only — production deployments MUST use Hardware, "
    "SoftwareFile (persistent), or SoftwareOsKeyring (system scope).";

// Compares plain text prefixes, each with its closing slash: /tmp/seed matches, while /tmp itself,
// /tmpdata/seed and /mnt/tmp/seed do not. The path is not resolved, so a relative path or a
// symbolic link into one of these folders goes unnoticed.
bool ephemeral_path(std::string_view p) {
  for (std::string_view prefix : {"/home/", "/root/", "/tmp/", "/var/tmp/", "/var/cache/"})
    if (p.starts_with(prefix)) return true;
  return false;
}

// Visitor with one overload for each kind of signer storage, used for a single std::visit call.
// path_ok lowers the file path and user scope warnings to Info events; it does not hide the event
// itself. key_id is a view, so the caller's text must outlive the visit.
struct StorageReporter {
  std::string_view key_id;
  bool path_ok;
  void operator()(const keyring::HardwareStorage& h) const {
    ORVIM_LOG(Info, kTarget, "orvim-persist: signer storage = hardware", field("signing_key_id", key_id),
              field("hardware_type", keyring::to_string(h.hardware_type)),
              field("blob_path", h.blob_path ? h.blob_path->string() : std::string("none")));
  }
  void operator()(const keyring::SoftwareFileStorage& f) const {
    const std::string path = f.path.string();
    const bool ephemeral = ephemeral_path(path);
    if (ephemeral && !path_ok) {
      ORVIM_LOG(Warn, kTarget, kEphemeralPathText, field("signing_key_id", key_id), field("path", path));
    } else {
      // Here suppressed is true just when the path matched a prefix and path_ok was set, which
      // keeps the accepted risk visible in the log.
      ORVIM_LOG(Info, kTarget, "orvim-persist: signer storage = software_file", field("signing_key_id", key_id),
                field("path", path), field("suppressed", ephemeral && path_ok));
    }
  }
  void operator()(const keyring::SoftwareOsKeyringStorage& k) const {
    if (k.scope == keyring::OsKeyringScope::User && !path_ok) {
      ORVIM_LOG(Warn, kTarget, kUserScopeText, field("signing_key_id", key_id), field("backend", k.backend));
    } else {
      ORVIM_LOG(Info, kTarget, "orvim-persist: signer storage = OS keyring", field("signing_key_id", key_id),
                field("backend", k.backend), field("scope", keyring::to_string(k.scope)));
    }
  }
  // Does not consult path_ok, so the warning about a key that dies with the process cannot be
  // turned off by it.
  void operator()(const keyring::InMemoryStorage&) const {
    ORVIM_LOG(Warn, kTarget, kInMemoryText, field("signing_key_id", key_id));
  }
};
}  // namespace

void report_signer_storage(std::string_view signing_key_id, const keyring::HardwareSigner& signer, bool path_ok) {
  std::visit(StorageReporter{signing_key_id, path_ok}, signer.storage_descriptor().value);
}

// Returns true only when the signer could answer and said that the key is absent. A failed check
// gives false, as a present key does, so false is no proof that the key exists.
bool report_missing_signing_key(std::string_view signing_key_id, const keyring::HardwareSigner& signer) {
  auto exists = signer.key_exists();
  if (!exists || *exists) return false;
  // "Key not found: {alias}" is all the keyring says; whoever has to put the
  // key in place needs the file name and every folder that was searched.
  const auto files = signer.key_files_looked_for();
  if (files.empty()) {
    ORVIM_LOG(Warn, kTarget, kMissingSigningKeyText, field("signing_key_id", signing_key_id));
    return true;
  }
  std::string also;
  // Starts at 1 because the first file supplies the main folder and file name. For /a/k, /b/k and
  // /c/k the event says folder /a and also_looked_in "/b, /c".
  for (std::size_t i = 1; i < files.size(); ++i) {
    if (!also.empty()) also += ", ";
    also += files[i].parent_path().string();
  }
  ORVIM_LOG(Warn, kTarget, kMissingSigningKeyText, field("signing_key_id", signing_key_id),
            field("key_file", files.front().filename().string()), field("folder", files.front().parent_path().string()),
            field("also_looked_in", also.empty() ? std::string("none") : also));
  return true;
}

// Adapts the platform signer lookup to the factory type by reducing its error to message text,
// which is what the retry loop logs and finally returns.
KeyringSignerFactory default_keyring_factory() {
  return [](std::string_view key_id) -> Result<std::shared_ptr<keyring::HardwareSigner>, std::string> {
    auto s = keyring::get_platform_signer(key_id);
    if (!s) return unexpected(s.error().message());
    return std::move(*s);
  };
}

}  // namespace orvim::persist::engine
