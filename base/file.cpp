// POSIX implementation of file.hpp.
#include "base/file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/random.hpp"

namespace orvim {
namespace {

FileErrorKind kind_for_errno(int e) {
  switch (e) {
    case ENOENT: return FileErrorKind::NotFound;
    case EACCES:
    case EPERM: return FileErrorKind::PermissionDenied;
    default: return FileErrorKind::Io;
  }
}

FileError sys_error(std::string_view op, const std::filesystem::path& path, int e) {
  char buf[256];
  const char* text = strerror_r(e, buf, sizeof buf);  // GNU variant returns the text
  return FileError{kind_for_errno(e), fmt::format("{} {}: {}", op, path.string(), text), e, std::string(op), text};
}

// Closes an fd on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // close(2) can report a deferred write error; callers that care ask.
  int close_checked() {
    int f = release();
    return f >= 0 ? ::close(f) : 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, ByteSpan data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

template <class Buffer>
Result<Buffer, FileError> read_into(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK so that a FIFO (or a device) under the name cannot hold the
  // open forever waiting for a writer; only a regular file is read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return unexpected(sys_error("open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return unexpected(sys_error("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return unexpected(sys_error("read", path, EISDIR));
  if (!S_ISREG(st.st_mode))
    return unexpected(FileError{FileErrorKind::Io, fmt::format("read {}: not a regular file", path.string()), 0,
                                "read", "not a regular file"});
  if (const int fl = ::fcntl(fd.get(), F_GETFL); fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
    return unexpected(sys_error("fcntl", path, errno));
  Buffer out;
  // The size from fstat is a hint; the loop reads until EOF so a file that
  // changes size while read is still read whole. Reading stops one byte past
  // the limit, which is enough to tell that the file is too large.
  const std::size_t hard_cap = max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
  std::size_t cap = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  if (cap > hard_cap) cap = hard_cap;
  out.resize(cap);
  std::size_t len = 0;
  while (len < hard_cap) {
    if (len == out.size()) out.resize(out.size() > hard_cap / 2 ? hard_cap : out.size() * 2);
    const ssize_t n = ::read(fd.get(), out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(sys_error("read", path, errno));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  if (len > max_bytes)
    return unexpected(
        FileError{FileErrorKind::TooLarge, fmt::format("read {}: larger than {} bytes", path.string(), max_bytes), 0,
                  "read", fmt::format("larger than {} bytes", max_bytes)});
  out.resize(len);
  return out;
}

}  // namespace

std::string_view kind_code(FileErrorKind kind) {
  switch (kind) {
    case FileErrorKind::NotFound: return "not_found";
    case FileErrorKind::PermissionDenied: return "permission_denied";
    case FileErrorKind::AlreadyExists: return "already_exists";
    case FileErrorKind::TooLarge: return "too_large";
    case FileErrorKind::LockTimeout: return "lock_timeout";
    case FileErrorKind::Io: return "io";
  }
  return "io";
}

Result<void, FileError> write_file_atomic(const std::filesystem::path& path, ByteSpan data, mode_t mode) {
  std::uint8_t nonce[8];
  if (auto r = os_random_fill(nonce); !r) return unexpected(sys_error("random for", path, r.error()));
  std::filesystem::path tmp = path;
  tmp += fmt::format(".tmp.{}.{}", ::getpid(), hex_encode(nonce));

  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return unexpected(sys_error("create", tmp, errno));
  auto fail = [&](std::string_view op, int e) {
    fd.close_checked();
    ::unlink(tmp.c_str());
    return unexpected(sys_error(op, tmp, e));
  };
  // open(2) applies the umask; the caller asked for exactly `mode`.
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  if (!write_all(fd.get(), data)) return fail("write", errno);
  if (::fsync(fd.get()) != 0) return fail("fsync", errno);
  if (fd.close_checked() != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return unexpected(sys_error("close", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return unexpected(sys_error("rename", path, e));
  }
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return unexpected(sys_error("open directory", dir, errno));
  if (::fsync(dfd.get()) != 0 && errno != EINVAL) return unexpected(sys_error("fsync directory", dir, errno));
  return {};
}

Result<Bytes, FileError> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  return read_into<Bytes>(path, max_bytes);
}

Result<SecretBytes, FileError> read_file_secret(const std::filesystem::path& path, std::size_t max_bytes) {
  return read_into<SecretBytes>(path, max_bytes);
}

Result<void, FileError> create_directory(const std::filesystem::path& path, mode_t mode, bool parents) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return unexpected(FileError{FileErrorKind::AlreadyExists,
                                fmt::format("mkdir {}: exists and is not a directory", path.string()), EEXIST, "mkdir",
                                "exists and is not a directory"});
  }
  if (parents) {
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
      if (auto r = create_directory(parent, mode, true); !r) return r;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int e = errno;
    // Another process may have created it between the stat and the mkdir.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return unexpected(sys_error("mkdir", path, e));
  }
  // mkdir(2) applies the umask; set the mode the caller asked for.
  if (::chmod(path.c_str(), mode) != 0) return unexpected(sys_error("chmod", path, errno));
  return {};
}

Result<FileLock, FileError> FileLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds wait,
                                              LockMode mode) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return unexpected(sys_error("open lock", path, errno));
  const int op = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  // The longest wait there is means no deadline at all.
  const auto deadline = wait == std::chrono::milliseconds::max() ? std::chrono::steady_clock::time_point::max()
                                                                 : std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd.get(), op) != 0) {
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return unexpected(sys_error("lock", path, e));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return unexpected(FileError{FileErrorKind::LockTimeout,
                                  fmt::format("lock {}: still held by another owner after {} ms", path.string(),
                                              wait.count()),
                                  EWOULDBLOCK, "lock", "still held by another owner"});
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    if (pause < std::chrono::milliseconds(50)) pause *= 2;
  }
  return FileLock(fd.release());
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileLock::release() noexcept {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace orvim
