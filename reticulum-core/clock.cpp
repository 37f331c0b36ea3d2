// The default random source for hosts that have no source of their own:
// OpenSSL's per-thread DRBG, seeded from the OS. A node draws an IV for
// every encrypted packet; one system call per draw cost more than the draw.
#include "reticulum-core/clock.hpp"

#include <cstdio>
#include <cstdlib>

#include "orvim-crypto/primitives.hpp"

namespace orvim::reticulum {

void OsRandomSource::fill(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (!crypto::drbg_fill_checked(out)) {
    // Continuing would mean keys and tags from a broken source.
    std::fputs("secure random source unavailable\n", stderr);
    std::abort();
  }
}

}  // namespace orvim::reticulum
