#include "persist/store/sqlite/private_files.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"

namespace orvim::persist::store::sqlite {
namespace {

constexpr const char* kVfsName = "orvim-private";
constexpr std::string_view kTarget = "orvim_persist::store::sqlite";

sqlite3_vfs g_private_vfs{};
sqlite3_vfs* g_base_vfs = nullptr;

int private_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  if (name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0 && (flags & SQLITE_OPEN_CREATE) != 0) {
    // O_EXCL: an existing file (or a symlink) is left exactly as it is.
    // Any failure here is left for SQLite's own open to report.
    const int fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
      // Exactly 0600 whatever the umask narrowed it to.
      (void)::fchmod(fd, S_IRUSR | S_IWUSR);
      ::close(fd);
    }
  }
  // The file object belongs to the base VFS from here on.
  return g_base_vfs->xOpen(g_base_vfs, name, file, flags, out_flags);
}

}  // namespace

const char* register_private_vfs() {
  g_base_vfs = sqlite3_vfs_find(nullptr);
  if (g_base_vfs == nullptr) return nullptr;
  g_private_vfs = *g_base_vfs;
  g_private_vfs.pNext = nullptr;
  g_private_vfs.zName = kVfsName;
  g_private_vfs.xOpen = private_open;
  if (sqlite3_vfs_register(&g_private_vfs, 0) != SQLITE_OK) return nullptr;
  return kVfsName;
}

void warn_if_readable_by_others(sqlite3* db) {
  const char* main = sqlite3_db_filename(db, "main");
  if (main == nullptr || *main == '\0') return;  // in memory or temporary
  const std::string path(main);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) == 0) continue;
    static std::mutex mu;
    static std::set<std::string> warned;  // guarded by mu
    {
      std::lock_guard lock(mu);
      if (!warned.insert(path).second) return;
    }
    ORVIM_LOG(Warn, kTarget, "orvim-persist: database file is accessible to other users; restrict it to its owner (chmod 600)",
              field("path", file), field("mode", fmt::format("{:04o}", st.st_mode & 07777)));
    return;
  }
}

}  // namespace orvim::persist::store::sqlite
