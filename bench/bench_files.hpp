// Fresh SQLite file paths for the store benchmarks: one directory per
// process under the system's temporary folder, removed when the process
// ends, and each name cleared of an earlier run's database, -wal and -shm.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace orvim::bench {

inline std::filesystem::path bench_file(const std::string& name) {
  struct Dir {
    std::filesystem::path path;
    Dir() : path(std::filesystem::temp_directory_path() / ("orvim-bench-" + std::to_string(::getpid()))) {
      std::filesystem::create_directories(path);
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir;
  const std::filesystem::path f = dir.path / name;
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(f.string() + suffix, ec);
  return f;
}

}  // namespace orvim::bench
