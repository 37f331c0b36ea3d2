// Runs a vector test on each post-quantum code path the machine has.
#pragma once

#include "orvim-crypto/pq_cpu.hpp"

namespace orvim::crypto {

// Runs `body` once on the portable path and once on the AVX2 path (when the
// CPU has it), restoring the automatic choice afterwards. `body` gets the
// path's name for failure messages.
template <class F>
void on_both_paths(F body) {
  pq::force_portable(true);
  body("portable");
  pq::force_portable(false);
  if (pq::avx2_enabled()) body("avx2");
}

}  // namespace orvim::crypto
