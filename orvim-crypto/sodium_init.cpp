#include "orvim-crypto/sodium_init.hpp"

#include <sodium.h>

#include <cstdlib>

namespace orvim::crypto::detail {

void ensure_sodium() noexcept {
  // sodium_init() returns 1 when already initialised, -1 on failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

}  // namespace orvim::crypto::detail
