// A fresh directory per test, removed afterwards.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace orvim::keyring::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/orvim-keyring-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array. If it
    // fails, path_ stays empty.
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload does not throw on a filesystem error, which matters inside a
    // destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  // Zero stands for "could not stat", so a missing file fails a mode comparison.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace orvim::keyring::testing
