/*
 * Zeroes secret memory and compares byte strings without stopping at a mismatch.
 */
#include "base/secret.hpp"

#include <string.h>

namespace orvim {

void secure_wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n > 0) explicit_bzero(p, n);
}

bool ct_equal(ByteSpan a, ByteSpan b) noexcept {
  if (a.size() != b.size()) return false;
  volatile std::uint8_t acc = 0;
  // ORing keeps every difference: 0x05 against 0x04 leaves 1.
  for (std::size_t i = 0; i < a.size(); ++i) acc = acc | static_cast<std::uint8_t>(a[i] ^ b[i]);
  return acc == 0;
}

}  // namespace orvim
