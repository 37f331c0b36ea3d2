/*
 * Measures how close the process is to its descriptor limit, by pairing the soft limit with a
 * count of the entries in the descriptor directory, and keeps one /dev/null descriptor open that
 * can be given up at need.
 */
#include "reticulum-std/interfaces/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace orvim::reticulum::std_ {

std::optional<std::size_t> descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(r.rlim_cur);
}

std::optional<std::size_t> open_descriptors() {
  // Linux lists a process's descriptors under /proc/self/fd, macOS under
  // /dev/fd; either way the directory's own descriptor is among them.
  for (const char* dir : {"/proc/self/fd", "/dev/fd"}) {
    DIR* d = ::opendir(dir);
    if (!d) continue;
    std::size_t n = 0;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    // An empty listing gives 0 instead of wrapping around.
    return n > 0 ? n - 1 : 0;
  }
  return std::nullopt;
}

// A limit of 40 gives 10; from 64 upwards it is 16.
std::size_t descriptor_reserve(std::size_t limit) { return std::min<std::size_t>(16, limit / 4); }

std::optional<DescriptorHeadroom> descriptor_headroom() {
  const auto limit = descriptor_limit();
  if (!limit) return std::nullopt;
  const auto open = open_descriptors();
  if (!open) return std::nullopt;
  // A soft limit lowered after descriptors were opened can lie below their count, so free stops at
  // 0.
  return DescriptorHeadroom{*limit, *limit > *open ? *limit - *open : 0, descriptor_reserve(*limit)};
}

bool SpareDescriptor::hold() {
  if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

bool SpareDescriptor::release() {
  if (fd_ < 0) return false;
  ::close(fd_);
  fd_ = -1;
  return true;
}

}  // namespace orvim::reticulum::std_
