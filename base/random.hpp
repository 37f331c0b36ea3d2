// The operating system's entropy source.
//
// `os_random_fill` fills a buffer from getentropy(3), which hands out at
// most 256 bytes per call, so larger buffers are filled in chunks. It does
// not retry a failing call: the error is the caller's to judge (the crypto
// library's gated random source turns it into its health state).
#pragma once

#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace orvim {

// The most getentropy(3) returns in one call.
inline constexpr std::size_t kGetEntropyMax = 256;

// Fills `out` completely. Failure: the errno of the failing call (for
// example ENOSYS where the kernel lacks getrandom); `out` then holds an
// unspecified mix of random and original bytes and must not be used.
Result<void, int> os_random_fill(std::span<std::uint8_t> out);

}  // namespace orvim
