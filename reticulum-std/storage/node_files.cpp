#include "reticulum-std/storage/node_files.hpp"

#include <sys/stat.h>

#include "base/file.hpp"

namespace orvim::reticulum::std_ {

Result<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  if (auto r = create_directory(dir, 0700, true); !r) return unexpected(r.error().message);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return unexpected("stat " + dir.string() + " failed");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return unexpected("chmod " + dir.string() + " failed");
  return {};
}

Result<Identity, std::string> load_or_create_identity(const std::filesystem::path& dir) {
  if (auto r = ensure_private_dir(dir); !r) return unexpected(r.error());
  auto path = dir / kTransportIdentityFile;
  auto data = read_file_secret(path, 64);
  if (data) {
    if (data->size() != 64) return unexpected("transport identity file " + path.string() + " is not 64 bytes");
    auto id = Identity::from_private_key_bytes(data->view());
    if (!id) return unexpected("transport identity file " + path.string() + " holds an invalid key");
    ::chmod(path.c_str(), 0600);
    return std::move(*id);
  }
  if (data.error().kind != FileErrorKind::NotFound) return unexpected(data.error().message);
  OsRandomSource rng;
  Identity id = Identity::generate(rng);
  auto bytes = id.private_key_bytes();
  if (!bytes) return unexpected("cannot export the new identity");
  if (auto w = write_file_atomic(path, bytes->view(), 0600); !w) return unexpected(w.error().message);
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
