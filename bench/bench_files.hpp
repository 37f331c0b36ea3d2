// Where the benchmarks keep their files: one directory per process under the
// system's temporary folder, removed when the process ends, and fresh SQLite
// file paths in it, each cleared of an earlier run's database, -wal and -shm.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace orvim::bench {

// The process's own folder, made on first use and removed with everything in
// it when the process ends, so that runs on a kept machine (CI's, a
// developer's) leave nothing in the temporary folder.
inline const std::filesystem::path& bench_dir() {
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
  return dir.path;
}

inline std::filesystem::path bench_file(const std::string& name) {
  const std::filesystem::path f = bench_dir() / name;
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(f.string() + suffix, ec);
  return f;
}

}  // namespace orvim::bench
