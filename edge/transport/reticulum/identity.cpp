// Loading, creating and adopting the mesh transport's identity.
#include "edge/transport/reticulum/identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/file.hpp"
#include "base/log.hpp"
#include "reticulum-core/clock.hpp"

namespace orvim::edge::transport::reticulum {

namespace fs = std::filesystem;
namespace rns = orvim::reticulum;

namespace {

// Obtains the one long-lived private key the mesh transport runs under, either from a plain file
// or from a keystore. The file variant loads the key, or generates one and saves it. The keystore
// variant tries the keystore first, then adopts an existing file by storing its key and wiping the
// file, and generates a key inside the keystore only when neither holds one. A key that is found
// but cannot be read or parsed is an error and is not replaced, since a new key would make the
// node a stranger to its peers.
constexpr std::string_view kTarget = "orvim_edge::transport::reticulum";
constexpr std::size_t kIdentityLen = 64;
// Key files are read no further than this: anything longer is no identity.
constexpr std::size_t kReadLimit = 4096;

TransportError cfg(std::string text) { return TransportError::config(std::move(text)); }

// Overwrites the file's bytes with zeros, syncs, then unlinks it, so the
// key does not linger in the file's blocks for the next reader of the disk
// (best effort: a copy-on-write file system may keep old blocks).
Result<void, std::string> wipe_and_remove(const fs::path& path, std::size_t size) {
  // Opened without truncation on purpose: truncating could free the old blocks, and the zeros
  // would then land in different ones.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    const Bytes zeros(size, 0);
    std::size_t done = 0;
    while (done < zeros.size()) {
      // A write may accept fewer bytes than asked, so the loop continues from `done`. On an error
      // it gives up on overwriting, but the file is still removed below.
      const ssize_t n = ::write(fd, zeros.data() + done, zeros.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    (void)::fsync(fd);
    ::close(fd);
  }
  std::error_code ec;
  // `fs::remove` returns false without an error code when there was nothing to remove; that is
  // reported as a failure too.
  if (!fs::remove(path, ec) || ec) return unexpected(ec ? ec.message() : std::string("file vanished"));
  return {};
}

// Shared by both keystore paths, the first load and the load after generating. Errors name the
// keystore entry, as there is no file to point to.
Result<rns::Identity, TransportError> parse_keystore_identity(const std::string& name, const SecretBytes& bytes) {
  auto id = rns::Identity::from_private_key_bytes(bytes.view());
  if (!id) {
    return unexpected(cfg("parse keystore-loaded identity " + name + ": " + std::string(rns::message(id.error()))));
  }
  return std::move(*id);
}

}  // namespace

Result<rns::Identity, TransportError> load_or_generate_transport_identity_file(std::string_view path_text) {
  const fs::path path(path_text);
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto bytes = read_file_secret(path, kReadLimit);
    if (!bytes && bytes.error().kind == FileErrorKind::TooLarge) {
      // Read whole, such a file would be refused for its length all the same.
      return unexpected(cfg("parse identity " + path.string() + ": " +
                            std::string(rns::message(rns::IdentityError::InvalidKeyLength))));
    }
    if (!bytes) return unexpected(cfg("read identity " + path.string() + ": " + bytes.error().system_text));
    auto id = rns::Identity::from_private_key_bytes(bytes->view());
    if (!id) return unexpected(cfg("parse identity " + path.string() + ": " + std::string(rns::message(id.error()))));
    return std::move(*id);
  }
  rns::OsRandomSource rng;
  rns::Identity id = rns::Identity::generate(rng);
  auto secret = id.private_key_bytes();
  if (!secret) return unexpected(cfg("serialize identity: " + std::string(rns::message(secret.error()))));
  // A bare file name has an empty parent path, and then there is no directory to create.
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto r = create_directory(dir, 0700, true); !r) {
      return unexpected(cfg("create identity dir " + dir.string() + ": " + r.error().system_text));
    }
  }
  // Saved before the identity is returned: if the write fails the caller gets an error, not a key
  // that would be lost at the next start. Mode 0600 leaves the file to its owner alone.
  if (auto w = write_file_atomic(path, secret->view(), 0600); !w) {
    return unexpected(cfg("write identity " + path.string() + ": " + w.error().system_text));
  }
  ORVIM_LOG(Info, kTarget, "generated new Reticulum transport identity", field("path", path.string()));
  // Said where it is seen by default: a mistyped identity path would
  // otherwise start the node under a new, unknown identity without a word.
  ORVIM_LOG(Warn, kTarget,
            "created a new identity (no identity file was there: a first start, or a mistyped identity path)",
            field("path", path.string()));
  return id;
}

Result<rns::Identity, TransportError> load_or_adopt_keystore_transport_identity(
    std::string_view path_text, keyring::TransportIdentityKeystore& keystore, std::string_view entry) {
  const fs::path path(path_text);
  const std::string name(entry);
  const bool hardware = keystore.is_hardware_backed();
  auto loaded = keystore.load(name);
  // A failing keystore ends the start here. Treating it like an empty one would go on to adopt or
  // generate a key although the entry may already hold one.
  if (!loaded) return unexpected(cfg("keystore load for transport identity " + name + ": " + loaded.error().message()));
  // Two layers: the outer result says whether the load worked, the inner value whether the entry
  // exists. Hence `**loaded` for the bytes.
  if (*loaded) {
    auto id = parse_keystore_identity(name, **loaded);
    if (id) {
      ORVIM_LOG(Info, kTarget, "loaded RNS transport identity from keystore", field("key_id", name),
                field("hardware_backed", hardware));
      // An adoption that died between the keystore's store and the removal
      // left the plaintext copy; no later start would look at it again.
      // Only a file holding this very key is that copy.
      std::error_code exists_ec;
      if (fs::exists(path, exists_ec)) {
        auto bytes = read_file_secret(path, kReadLimit);
        // A file with a different key is left alone, as it may be the only copy. A file that
        // cannot be read is skipped quietly, because the keystore's identity is already usable.
        if (bytes && *bytes == **loaded) {
          if (auto removed = wipe_and_remove(path, kIdentityLen); removed) {
            ORVIM_LOG(Warn, kTarget,
                      "removed the plaintext copy of the RNS transport identity that an interrupted adoption into "
                      "the keystore left",
                      field("key_id", name), field("path", path.string()));
          } else {
            ORVIM_LOG(Warn, kTarget,
                      "failed to remove the plaintext copy of the RNS transport identity that an interrupted "
                      "adoption into the keystore left; operator should securely delete it",
                      field("key_id", name), field("path", path.string()), field("error", removed.error()));
          }
        }
      }
    }
    // Also reached when parsing failed, in which case it carries the error; the file is not tried
    // as a substitute.
    return id;
  }

  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto wrong_length = [&](std::uintmax_t size) {
      return unexpected(
          cfg("adopt: identity " + path.string() + " is " + std::to_string(size) + " bytes, expected 64"));
    };
    auto bytes = read_file_secret(path, kReadLimit);
    if (!bytes && bytes.error().kind == FileErrorKind::TooLarge) {
      // Not read past the limit, so the length comes from the file system.
      std::error_code size_ec;
      const auto size = fs::file_size(path, size_ec);
      // If the size cannot be queried either, the message says 4097 bytes, the smallest length
      // that is over the read limit.
      return wrong_length(size_ec ? static_cast<std::uintmax_t>(kReadLimit) + 1 : size);
    }
    if (!bytes) return unexpected(cfg("adopt: read identity " + path.string() + ": " + bytes.error().system_text));
    if (bytes->size() != kIdentityLen) return wrong_length(bytes->size());
    // Parsed before it is stored, so bytes that form no identity never reach the keystore, where
    // each later start would fail on them.
    auto id = rns::Identity::from_private_key_bytes(bytes->view());
    if (!id) return unexpected(cfg("parse identity " + path.string() + ": " + std::string(rns::message(id.error()))));
    // The store must succeed before the file is wiped, or a failure would destroy the only copy of
    // the key. A stop between the two steps leaves both copies, which the keystore branch above
    // cleans up at the next start.
    if (auto s = keystore.store(name, bytes->view()); !s) {
      return unexpected(cfg("adopt: keystore store for " + name + ": " + s.error().message()));
    }
    // The length check above guarantees 64 bytes, so the zeros cover the whole file.
    if (auto removed = wipe_and_remove(path, kIdentityLen); removed) {
      ORVIM_LOG(Warn, kTarget,
                "adopted RNS transport identity from file into keystore; plaintext file removed (keystore-tier now "
                "load-bearing)",
                field("key_id", name), field("path", path.string()), field("hardware_backed", hardware));
    } else {
      // Not an error for the caller: the key is in the keystore and the identity works, so only
      // the leftover file is reported.
      ORVIM_LOG(Warn, kTarget,
                "adopted RNS transport identity into keystore BUT failed to remove the plaintext file; operator "
                "should securely delete it (keystore-tier is now load-bearing)",
                field("key_id", name), field("path", path.string()), field("error", removed.error()));
    }
    return std::move(*id);
  }

  if (auto g = keystore.generate_and_store(name); !g) {
    return unexpected(cfg("generate_and_store transport identity " + name + ": " + g.error().message()));
  }
  // The new key is read back from the keystore, so this start uses what later starts will load,
  // and an entry that cannot be read back is noticed now.
  auto again = keystore.load(name);
  if (!again) return unexpected(cfg("post-generate load for " + name + ": " + again.error().message()));
  // An empty entry right after a successful generate is refused, not retried.
  if (!*again) {
    return unexpected(cfg("post-generate load for " + name + " returned None — keystore contract violation"));
  }
  auto id = parse_keystore_identity(name, **again);
  if (id) {
    ORVIM_LOG(Info, kTarget, "generated fresh RNS transport identity in keystore", field("key_id", name),
              field("hardware_backed", hardware));
    ORVIM_LOG(Warn, kTarget,
              "created a new identity in the keystore (neither the keystore nor the identity path held one: a "
              "first start, or a mistyped identity path)",
              field("key_id", name), field("path", path.string()));
  }
  return id;
}

}  // namespace orvim::edge::transport::reticulum
