// Runs a vector test on each post-quantum code path the machine has.
#pragma once

#include "orvim-crypto/pq_cpu.hpp"

namespace orvim::crypto {

// Runs `body` on the portable path, on plain AVX2 and on AVX2 with the
// AVX-512VL instructions (each when the CPU has it), restoring the automatic
// choice afterwards. `body` gets the path's name for failure messages.
template <class F>
void on_every_path(F body) {
  pq::force_portable(true);
  body("portable");
  pq::force_portable(false);
  if (!pq::avx2_enabled()) return;
  pq::force_plain_avx2(true);
  body("avx2");
  pq::force_plain_avx2(false);
  if (pq::avx512vl_enabled()) body("avx2+avx512vl");
}

}  // namespace orvim::crypto
