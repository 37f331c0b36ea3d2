// Test-only: leaves the process without a free file descriptor, for tests
// of what a server does when accept fails for want of one.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace orvim::testing {

// While it lives, no descriptor can be opened: every one below the lowest
// free is taken, and the soft limit forbids that one and all above it. The
// destructor (or restore()) puts the limit back.
class NoFreeDescriptor {
 public:
  NoFreeDescriptor() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    const int lowest_free = ::dup(0);
    if (lowest_free < 0) return;
    ::close(lowest_free);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    active_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  NoFreeDescriptor(const NoFreeDescriptor&) = delete;
  NoFreeDescriptor& operator=(const NoFreeDescriptor&) = delete;
  ~NoFreeDescriptor() { restore(); }

  // False when the limit could not be lowered (the test cannot run).
  bool active() const { return active_; }
  // Puts the limit back; true when it was lowered and is restored now.
  bool restore() {
    if (!active_) return false;
    active_ = false;
    return ::setrlimit(RLIMIT_NOFILE, &saved_) == 0;
  }

 private:
  rlimit saved_{};
  bool active_ = false;
};

}  // namespace orvim::testing
