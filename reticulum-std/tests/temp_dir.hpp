// Test helper: a fresh directory under /tmp, removed with its contents
// when the helper goes out of scope.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace orvim::reticulum::std_ {

struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& prefix = "rns-test") {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace orvim::reticulum::std_
