/*
 * Draws system entropy in calls of limited size; 600 bytes take three calls, for 256, 256 and 88.
 */
#include "base/random.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

namespace orvim {

Result<void, int> os_random_fill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = std::min(out.size(), kGetEntropyMax);
    // EIO stands in for an errno of 0, so a failure carries a nonzero code.
    if (getentropy(out.data(), n) != 0) return unexpected(errno != 0 ? errno : EIO);
    out = out.subspan(n);
  }
  return {};
}

}  // namespace orvim
