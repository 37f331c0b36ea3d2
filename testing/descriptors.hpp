// Test-only: leaves the process without a free file descriptor, for tests
// of what a server does when accept fails for want of one.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace orvim::testing {

// While it lives, no descriptor can be opened: the soft limit is set just
// above the highest descriptor open now, and every free number below it is
// taken by a duplicate. A descriptor the code under test closes meanwhile
// (a server's spare) therefore frees exactly its own number, as when a
// process really runs out; a limit at the lowest free number would shut out
// open descriptors above it too, a spare among them. The destructor (or
// restore()) closes the duplicates and puts the limit back.
class NoFreeDescriptor {
 public:
  NoFreeDescriptor() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    const int highest = highest_open();
    if (highest < 0) return;
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(highest + 1);
    if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) return;
    for (int fd = ::dup(highest); fd >= 0; fd = ::dup(highest)) fillers_.push_back(fd);
    active_ = true;
  }
  NoFreeDescriptor(const NoFreeDescriptor&) = delete;
  NoFreeDescriptor& operator=(const NoFreeDescriptor&) = delete;
  ~NoFreeDescriptor() { restore(); }

  // False when the limit could not be lowered (the test cannot run).
  bool active() const { return active_; }
  // Puts the limit back; true when it was lowered and is restored now.
  bool restore() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
    if (!active_) return false;
    active_ = false;
    return ::setrlimit(RLIMIT_NOFILE, &saved_) == 0;
  }

 private:
  static int highest_open() {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    const int own = ::dirfd(d);
    int highest = -1;
    while (const dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (e->d_name[0] != '.' && fd != own) highest = std::max(highest, fd);
    }
    ::closedir(d);
    return highest;
  }

  rlimit saved_{};
  std::vector<int> fillers_;
  bool active_ = false;
};

}  // namespace orvim::testing
