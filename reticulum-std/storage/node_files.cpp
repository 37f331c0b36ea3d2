/*
 * Keeps two small files in a private storage directory: the node's 64-byte private identity and an
 * 8-byte clock value. Loading the identity first makes the directory private, then reads the key,
 * and falls through to generating and saving a new one when the file is absent or has the wrong
 * size. Failures come back as text for the caller, except that reading the clock value turns every
 * failure into 0. Neither writer calls `ensure_private_dir`, so the directory has to be prepared
 * before they run.
 */
#include "reticulum-std/storage/node_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/codec.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "reticulum-core/clock.hpp"

namespace orvim::reticulum::std_ {

Result<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  if (auto r = create_directory(dir, 0700, true); !r) return unexpected(r.error().message);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return unexpected("stat " + dir.string() + " failed");
  // Tests just the group and other bits: 0750 & 077 is 050, so the mode is narrowed, while 0700
  // gives 0 and skips the chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return unexpected("chmod " + dir.string() + " failed");
  return {};
}

namespace {
void log_identity(const char* what, const Identity& id) {
  const std::string node = hex_encode(id.hash());
  ORVIM_LOG(Info, "reticulum_std::driver::builder", std::string(what) + node.substr(0, 16));
  // The second event carries the full hash as a field; the readable line above it shows the first
  // 16 hex digits.
  ORVIM_LOG(Info, "reticulum_std::driver::builder", "", field("event", "IDENTITY"), field("node", node));
}
}  // namespace

Result<void, std::string> save_identity(const std::filesystem::path& dir, const Identity& id) {
  auto bytes = id.private_key_bytes();
  // Returns before any write, so an identity that cannot export its private key leaves the stored
  // file as it was.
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
    // A 64-byte file that is refused as a key ends here; generating a new identity would overwrite
    // it.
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
    // Falling through here would replace an identity that exists but could not be read.
    return unexpected("failed to load identity: " + data.error().message);
  }
  OsRandomSource rng;
  Identity id = Identity::generate(rng);
  // Saved before it is returned, so the node does not run under an identity that the next start
  // could not find.
  if (auto w = save_identity(dir, id); !w) return unexpected("failed to save identity: " + w.error());
  log_identity("Generated new transport identity: ", id);
  return id;
}

std::uint64_t read_clock_floor(const std::filesystem::path& dir) {
  auto data = read_file(dir / kClockFloorFile, 64);
  // A stored 0 and an unusable file look the same to the caller.
  if (!data || data->size() != 8) return 0;
  std::uint64_t v = 0;
  // Most significant byte first: a file ending in 01 02 gives 1 * 256 + 2 = 258.
  for (auto b : *data) v = (v << 8) | b;
  return v;
}

Result<void, std::string> write_clock_floor(const std::filesystem::path& dir, std::uint64_t ms) {
  Bytes b(8);
  // Fills from the last byte backwards to match the reader: 258 puts 2 in b[7], then 1 in b[6],
  // and zeros in the rest.
  for (int i = 7; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms);
    ms >>= 8;
  }
  if (auto w = write_file_atomic(dir / kClockFloorFile, b, 0600); !w) return unexpected(w.error().message);
  return {};
}

}  // namespace orvim::reticulum::std_
