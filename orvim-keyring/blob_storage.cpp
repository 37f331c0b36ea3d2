/*
 * Keeps key blobs as files in one directory, each named from the alias, the sanitised key id and
 * ".blob". Reading, writing, testing and deleting take their path from the same builder, so they
 * agree on the file that belongs to an id. Listing works backwards from the file names and so
 * returns ids in their sanitised spelling. Nothing is cached here: each call asks the file system
 * again. The folder is made by a separate function, and listing fails if the folder cannot be
 * opened.
 */
#include "orvim-keyring/blob_storage.hpp"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "orvim-keyring/signer.hpp"

namespace orvim::keyring {

namespace {
using Err = std::unexpected<KeyringError>;

// Decodes each sequence to its code point and checks that. E2 82 AC starts as 0x02, becomes 0x82,
// then 0x20AC, and passes.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte needs n more bytes after it; this keeps s[i + k] in range when the text ends
    // mid-sequence.
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Refuses code points written longer than needed (C0 AF decodes to 0x2F, below 0x80), values
    // past the Unicode range, and surrogates.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}
}  // namespace

// Replaces one character by one, so "a/b:c" becomes "a_b_c" and the length stays the same. The
// original id cannot be recovered from the result.
std::string BlobDirectory::sanitize_key_id(std::string_view key_id) {
  std::string out(key_id);
  for (char& c : out) {
    switch (c) {
      case '/': case '\\': case '*': case ':': case '?': case '"': case '<': case '>': case '|': c = '_'; break;
      default: break;
    }
  }
  return out;
}

Result<std::filesystem::path, KeyringError> BlobDirectory::blob_path(std::string_view key_id) const {
  // Sanitising turns both path separators into "_", so a key id can never
  // name a file outside the directory ("..", kept as it is, only adds dots
  // to a plain name). NUL would cut the name short at the system call and
  // name another file: refused.
  if (key_id.find('\0') != std::string_view::npos) {
    std::string shown;
    json::append_debug_quoted(key_id, shown);
    return Err(KeyringError::make(KeyringErrorKind::InvalidConfiguration,
                                  fmt::format("key id {} must not contain NUL", shown)));
  }
  // With alias "main", the id "a/b" gives "main.a_b.blob" inside the directory.
  return dir_ / fmt::format("{}.{}.blob", alias_, sanitize_key_id(key_id));
}

// An id that blob_path refuses counts as not existing, since there is no error to return here.
bool BlobDirectory::exists(std::string_view key_id) const {
  auto p = blob_path(key_id);
  struct stat st{};
  return p && ::stat(p->c_str(), &st) == 0;
}

// Deleting a key that has no file succeeds, without a log line.
Result<void, KeyringError> BlobDirectory::remove(std::string_view key_id, std::string_view log_target) const {
  auto p = blob_path(key_id);
  if (!p) return Err(p.error());
  struct stat st{};
  if (::stat(p->c_str(), &st) != 0) return {};
  // ENOENT means the file went away after the stat call, which is the wanted outcome.
  if (::unlink(p->c_str()) != 0 && errno != ENOENT)
    return Err(KeyringError::storage_failed(fmt::format("Failed to delete blob: {}", ::strerror(errno))));
  ORVIM_LOG(Info, log_target, "Deleted blob", field("key_id", key_id));
  return {};
}

// The keys come in the order readdir gives them, unsorted.
Result<std::vector<std::string>, KeyringError> BlobDirectory::list_keys() const {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr)
    return Err(KeyringError::storage_failed(fmt::format("Failed to read storage directory: {}", ::strerror(errno))));
  // The dot belongs to the prefix, so alias "ab" does not match a listing for alias "a".
  const std::string prefix = alias_ + ".";
  constexpr std::string_view kSuffix = ".blob";
  std::vector<std::string> out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    // The length test keeps prefix and suffix from sharing a dot: with alias "x", the name
    // "x.blob" passes both tests below, but 6 - 2 - 5 would wrap around in substr.
    if (!valid_utf8(name) || name.size() < prefix.size() + kSuffix.size()) continue;
    if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) continue;
    out.emplace_back(name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size()));
  }
  ::closedir(d);
  return out;
}

// The limit is inclusive: a blob of exactly kMaxBlobBytes passes.
Result<void, KeyringError> check_blob_size(std::size_t blob_size) {
  if (blob_size <= kMaxBlobBytes) return {};
  return Err(KeyringError::storage_failed(fmt::format(
      "Failed to write blob: {} bytes when stored, larger than the {} bytes a key blob may hold", blob_size,
      kMaxBlobBytes)));
}

Result<Bytes, KeyringError> BlobDirectory::read_blob(std::string_view key_id) const {
  auto p = blob_path(key_id);
  if (!p) return Err(p.error());
  struct stat st{};
  // Checked first so that a missing key gets its own error kind instead of a general read failure.
  if (::stat(p->c_str(), &st) != 0) return Err(KeyringError::key_not_found(std::string(key_id)));
  auto data = read_file(*p, kMaxBlobBytes);
  if (!data) return Err(KeyringError::storage_failed(fmt::format("Failed to read blob: {}", data.error().system_text)));
  return std::move(*data);
}

Result<std::filesystem::path, KeyringError> BlobDirectory::write_blob(std::string_view key_id, ByteSpan blob) const {
  auto p = blob_path(key_id);
  if (!p) return Err(p.error());
  // Refuses an oversized blob before the disk is touched, so an existing blob under this id stays
  // as it was.
  if (auto ok = check_blob_size(blob.size()); !ok) return Err(ok.error());
  if (auto w = write_file_atomic(*p, blob, 0600); !w) {
    // The failing step's name picks the message: the rename and the directory steps are reported
    // as a failed rename, the rest as a failed write.
    const bool renaming = w.error().operation == "rename" || w.error().operation == "open directory" ||
                          w.error().operation == "fsync directory";
    return Err(KeyringError::storage_failed(
        fmt::format("{}: {}", renaming ? "Failed to rename blob" : "Failed to write blob", w.error().system_text)));
  }
  return std::move(*p);
}

// Gives text such as ["a", "b"]. A directory that cannot be read gives [], the same as an empty
// one, so this suits messages but not decisions.
std::string BlobDirectory::list_for_diagnostics() const {
  auto keys = list_keys();
  std::string out = "[";
  if (keys) {
    for (std::size_t i = 0; i < keys->size(); ++i) {
      if (i > 0) out += ", ";
      out += '"';
      out += (*keys)[i];
      out += '"';
    }
  }
  out += "]";
  return out;
}

Result<void, KeyringError> create_storage_directory(const std::filesystem::path& dir) {
  auto failed = [](std::string_view text) {
    return Err(KeyringError::storage_failed(fmt::format("Failed to create storage directory: {}", text)));
  };
  // Missing parents get the default permissions (the umask's): they are the
  // host's folders, not ours. The store's own folder holds the master key in
  // clear, so only its owner may enter it.
  const std::filesystem::path parent = dir.parent_path();
  // A bare relative name has an empty parent, and a root path is its own parent; neither has
  // anything to create first.
  if (!parent.empty() && parent != dir) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return failed(ec.message());
  }
  if (auto r = create_directory(dir, 0700, false); !r) return failed(r.error().system_text);
  return {};
}

}  // namespace orvim::keyring
