#include "reticulum-std/storage/node_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/codec.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "reticulum-core/clock.hpp"

namespace orvim::reticulum::std_ {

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

Result<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  if (auto r = create_directory(dir, 0700, true); !r) return unexpected(r.error().message);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return unexpected("stat " + dir.string() + " failed");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return unexpected("chmod " + dir.string() + " failed");
  return {};
}

namespace {
void log_identity(const char* what, const Identity& id) {
  const std::string node = hex_encode(id.hash());
  ORVIM_LOG(Info, "reticulum_std::driver::builder", std::string(what) + node.substr(0, 16));
  ORVIM_LOG(Info, "reticulum_std::driver::builder", "", field("event", "IDENTITY"), field("node", node));
}
}  // namespace

Result<void, std::string> save_identity(const std::filesystem::path& dir, const Identity& id) {
  auto bytes = id.private_key_bytes();
  if (!bytes) return unexpected(std::string(message(bytes.error())));
  if (auto w = write_file_atomic(dir / kTransportIdentityFile, bytes->view(), 0600); !w)
    return unexpected(w.error().message);
  return {};
}

Result<Identity, std::string> load_or_create_identity(const std::filesystem::path& dir) {
  if (auto r = ensure_private_dir(dir); !r) return unexpected(r.error());
  auto path = dir / kTransportIdentityFile;
  // Read a little more than a key, so that a longer file is told apart.
  auto data = read_file_secret(path, 4096);
  if (data && data->size() == 64) {
    auto id = Identity::from_private_key_bytes(data->view());
    if (!id) return unexpected("failed to load identity: " + std::string(message(id.error())));
    ::chmod(path.c_str(), 0600);
    log_identity("Loaded transport identity: ", *id);
    return std::move(*id);
  }
  if (data) {
    ORVIM_LOG(Warn, "reticulum_std::file_identity_store",
              "transport_identity has wrong size: " + std::to_string(data->size()) + " (expected 64)");
  } else if (data.error().kind == FileErrorKind::TooLarge) {
    // The read stopped at its bound; the file's own size says how far off
    // it is.
    struct stat st{};
    const std::string size = ::stat(path.c_str(), &st) == 0 ? std::to_string(st.st_size) : "more than 4096";
    ORVIM_LOG(Warn, "reticulum_std::file_identity_store", "transport_identity has wrong size: " + size + " (expected 64)");
  } else if (data.error().kind != FileErrorKind::NotFound) {
    return unexpected("failed to load identity: " + data.error().message);
  }
  OsRandomSource rng;
  Identity id = Identity::generate(rng);
  if (auto w = save_identity(dir, id); !w) return unexpected("failed to save identity: " + w.error());
  log_identity("Generated new transport identity: ", id);
  return id;
}

std::uint64_t read_clock_floor(const std::filesystem::path& dir) {
  auto data = read_file(dir / kClockFloorFile, 64);
  if (!data || data->size() != 8) return 0;
  std::uint64_t v = 0;
  for (auto b : *data) v = (v << 8) | b;
  return v;
}

Result<void, std::string> write_clock_floor(const std::filesystem::path& dir, std::uint64_t ms) {
  Bytes b(8);
  for (int i = 7; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms);
    ms >>= 8;
  }
  if (auto w = write_file_atomic(dir / kClockFloorFile, b, 0600); !w) return unexpected(w.error().message);
  return {};
}

}  // namespace orvim::reticulum::std_
