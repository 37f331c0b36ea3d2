// The process's file descriptors as a resource a server must not exhaust.
// A crowd of connections can take every descriptor the process may open
// (RLIMIT_NOFILE); the node's own sockets (its control socket, the shared
// instance, files it writes) then fail to open and accepting stalls on
// EMFILE. A server that accepts strangers keeps a reserve of descriptors
// free and holds a spare one it can give up to accept and shed a newcomer.
#pragma once

#include <cstddef>
#include <optional>

namespace orvim::reticulum::std_ {

// The soft RLIMIT_NOFILE; none when unlimited or unknown.
std::optional<std::size_t> descriptor_limit();
// Descriptors open in the process now; none when they cannot be listed.
std::optional<std::size_t> open_descriptors();
// How many descriptors a server leaves to the rest of the process: 16, or a
// quarter of a lower limit.
std::size_t descriptor_reserve(std::size_t limit);
struct DescriptorHeadroom {
  std::size_t limit = 0;    // RLIMIT_NOFILE
  std::size_t free = 0;     // the limit less those open now
  std::size_t reserve = 0;  // descriptor_reserve(limit)
  bool short_of_reserve() const { return free < reserve; }
};
// Where the process stands now; none when there is no limit.
std::optional<DescriptorHeadroom> descriptor_headroom();

// One descriptor held in reserve (/dev/null), given up for a moment when an
// accept fails for want of descriptors, so the pending connection can be
// taken and then kept or closed instead of being retried in a loop.
class SpareDescriptor {
 public:
  SpareDescriptor() = default;
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;
  ~SpareDescriptor() { release(); }
  // Opens it when not held; false when no descriptor could be had.
  bool hold();
  // Closes it; false when none was held.
  bool release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace orvim::reticulum::std_
