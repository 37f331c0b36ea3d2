// POSIX implementation of file.hpp.
#include "base/file.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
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

namespace {

// The pid in "<name>.tmp.<pid>.<16 lower-case hex digits>", if the name has
// exactly that form (the form base/file.hpp's atomic writer uses).
std::optional<std::uint64_t> temp_writer_pid(std::string_view name) {
  constexpr std::size_t kNonce = 16;
  if (name.size() < kNonce + 1) return std::nullopt;
  const std::string_view nonce = name.substr(name.size() - kNonce);
  for (char c : nonce)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - kNonce);
  if (rest.empty() || rest.back() != '.') return std::nullopt;
  rest.remove_suffix(1);
  const std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view digits = rest.substr(dot + 1);
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  rest = rest.substr(0, dot);
  constexpr std::string_view kTmp = ".tmp";
  if (rest.size() <= kTmp.size() || rest.substr(rest.size() - kTmp.size()) != kTmp) return std::nullopt;
  return pid;
}

// When the process `pid` started, in seconds since the epoch; none when it
// cannot be told.
std::optional<double> process_start_s(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(st, line)) return std::nullopt;
  // The command name may hold spaces and parentheses; the fields after it
  // start behind the last ')'. Field 22 (starttime) is the 20th after it.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 0; i < 20 && rest >> field; ++i)
    if (i == 19) ticks = std::strtoull(field.c_str(), nullptr, 10);
  if (ticks == 0) return std::nullopt;
  std::ifstream ps("/proc/stat");
  unsigned long long btime = 0;
  for (std::string l; std::getline(ps, l);)
    if (l.rfind("btime ", 0) == 0) btime = std::strtoull(l.c_str() + 6, nullptr, 10);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (btime == 0 || hz <= 0) return std::nullopt;
  return static_cast<double>(btime) + static_cast<double>(ticks) / static_cast<double>(hz);
}

bool writer_cannot_be_current(std::uint64_t pid, const struct stat& st) {
  // Linux pids are at most 2^22; 0 and anything larger never wrote a file.
  if (pid == 0 || pid > (1u << 22)) return true;
  const auto p = static_cast<pid_t>(pid);
  if (::kill(p, 0) != 0 && errno == ESRCH) return true;
  // A live process with that pid: the file is stale only when it is older
  // than that process (the pid was reused). One second of slack covers the
  // coarse start time.
  const auto start = process_start_s(p);
  if (!start) return false;
  const double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  return mtime + 1.0 < *start;
}

}  // namespace

std::vector<std::string> remove_stale_temp_files(const std::filesystem::path& dir, std::string_view of_name) {
  std::vector<std::string> removed;
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return removed;
  struct stat dst{};
  if (::fstat(dfd, &dst) != 0 || dst.st_uid != ::geteuid()) {
    ::close(dfd);
    return removed;
  }
  const int lfd = ::dup(dfd);  // fdopendir takes over its descriptor
  DIR* d = lfd < 0 ? nullptr : ::fdopendir(lfd);
  if (!d) {
    if (lfd >= 0) ::close(lfd);
    ::close(dfd);
    return removed;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  const std::string prefix = of_name.empty() ? std::string() : std::string(of_name) + ".tmp.";
  for (const std::string& name : names) {
    if (!name.starts_with(prefix)) continue;
    const auto pid = temp_writer_pid(name);
    if (!pid) continue;
    struct stat st{};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (!writer_cannot_be_current(*pid, st)) continue;
    if (::unlinkat(dfd, name.c_str(), 0) == 0) removed.push_back(name);
  }
  ::close(dfd);
  return removed;
}

}  // namespace orvim
