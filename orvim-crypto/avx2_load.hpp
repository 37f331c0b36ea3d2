// A load shared by the AVX2 kernels that parse 3-byte groups (rejection
// sampling in both schemes, ByteDecode12). Internal to orvim-crypto; include
// only from the AVX2 source files.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace orvim::crypto::avx2 {

// The 24 bytes at p, arranged for in-lane byte shuffles: 128-bit lane 0
// holds bytes 0..15, lane 1 bytes 12..27. With `near_end` (fewer than 32
// bytes left in the caller's buffer) the bytes are read through a copy, so
// the 32-byte load never leaves the buffer.
__attribute__((target("avx2"))) inline __m256i load24_spread(const std::uint8_t* p, bool near_end) {
  alignas(32) std::uint8_t last[32] = {};
  if (near_end) {
    std::memcpy(last, p, 24);
    p = last;
  }
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6));
}

}  // namespace orvim::crypto::avx2

#endif
