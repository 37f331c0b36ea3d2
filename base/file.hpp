// Whole-file reads and crash-safe writes, directories with a mode, and an
// advisory lock file.
//
// `write_file_atomic` guarantees that after a crash the final name holds
// either the old content or the complete new content, never a mix:
//   1. the data goes to a fresh temporary file in the same directory
//      ("<name>.tmp.<pid>.<random>", created with O_EXCL and the caller's mode,
//      so concurrent writers never share a temporary file),
//   2. the temporary file is fsync'ed, then renamed over the final name,
//   3. the directory is fsync'ed so the rename itself is durable,
//   4. on any failure the temporary file is removed and the final name is
//      left untouched.
//
// `FileLock` is an flock(2) lock on a separate lock file. It serialises
// processes (and threads using separate FileLock objects) that agree to take
// it; it does not stop anyone who does not.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"

namespace orvim {

enum class FileErrorKind {
  NotFound,          // ENOENT
  PermissionDenied,  // EACCES, EPERM
  AlreadyExists,     // a non-directory sits where a directory was asked for
  TooLarge,          // the file exceeds the caller's size limit
  LockTimeout,       // the lock stayed held past the wait
  Io,                // anything else
};

// "not_found", "permission_denied", "already_exists", "too_large",
// "lock_timeout", "io".
std::string_view kind_code(FileErrorKind kind);

struct FileError {
  FileErrorKind kind{};
  std::string message;  // "<operation> <path>: <system text>", e.g. "open /x/y: No such file or directory"
  int errno_value = 0;  // 0 when the failure has no system error
  // The step that failed: "open", "create", "chmod", "write", "fsync",
  // "close", "rename", "fsync directory", "read", "stat", "mkdir", "lock" ...
  std::string operation;
  // The system's text alone ("No such file or directory"), for callers
  // that put it into their own message.
  std::string system_text;

  std::string_view code() const { return kind_code(kind); }
};

// Writes `data` as the whole content of `path` (see the steps above); the
// file ends with permission bits `mode` (umask does not apply).
Result<void, FileError> write_file_atomic(const std::filesystem::path& path, ByteSpan data, mode_t mode);

// Removes what an interrupted atomic write left in `dir`: regular files of
// this user named "<name>.tmp.<pid>.<16 hex digits>" whose writer is gone
// (no process has that pid, the pid is impossible) or cannot have written
// them (the process with that pid started after the file's last change).
// Symbolic links, other file kinds, other users' files and every other name
// are left alone; nothing is followed. With `of_name`, only the temporary
// files of that one final name are looked at. Returns the names removed.
std::vector<std::string> remove_stale_temp_files(const std::filesystem::path& dir, std::string_view of_name = {});

// Reads the whole file. Failure: NotFound, PermissionDenied, TooLarge when
// it holds more than `max_bytes`, Io (also, at once, when the name is not a
// regular file: a directory, a FIFO, a device).
Result<Bytes, FileError> read_file(const std::filesystem::path& path,
                                   std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
// The same into a wiping buffer, for key material.
Result<SecretBytes, FileError> read_file_secret(const std::filesystem::path& path, std::size_t max_bytes);

// Creates `path` with permission bits `mode`, and when `parents` is true also
// every missing ancestor (with the same mode). An existing directory is
// success and keeps its mode. Failure: AlreadyExists when a non-directory is
// in the way, else the system error.
Result<void, FileError> create_directory(const std::filesystem::path& path, mode_t mode, bool parents = true);

enum class LockMode { Shared, Exclusive };

// An advisory lock held on an open lock file; released by the destructor.
// Movable, not copyable.
class FileLock {
 public:
  // Opens (creating with mode 0600 if needed) the lock file at `path` and
  // takes the lock, retrying for up to `wait` while another holder has it.
  // Failure: LockTimeout after the wait, or the system error of open/flock.
  static Result<FileLock, FileError> acquire(const std::filesystem::path& path, std::chrono::milliseconds wait,
                                             LockMode mode = LockMode::Exclusive);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  bool held() const { return fd_ >= 0; }
  void release() noexcept;

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace orvim
