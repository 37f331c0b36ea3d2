// Four Keccak-f[1600] permutations at once in 256-bit AVX2 vectors: vector i
// holds lane i of the four states. Compiled for AVX2 function by function, so
// this file adds no AVX2 code anywhere else; callers reach it only after the
// run-time check in pq_cpu.
#include <cstdint>
#include <cstring>

#include "orvim-crypto/keccak.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#define ORVIM_AVX2 __attribute__((target("avx2")))

namespace orvim::crypto::detail {
namespace {

ORVIM_AVX2 inline __m256i rol4x(__m256i v, int n) {
  return _mm256_or_si256(_mm256_slli_epi64(v, n), _mm256_srli_epi64(v, 64 - n));
}
// Whole-byte rotations: one byte shuffle instead of two shifts and an or.
ORVIM_AVX2 inline __m256i rol4x_8(__m256i v) {
  return _mm256_shuffle_epi8(v, _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,  //
                                                 7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14));
}
ORVIM_AVX2 inline __m256i rol4x_56(__m256i v) {
  return _mm256_shuffle_epi8(v, _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,  //
                                                 1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8));
}

}  // namespace

ORVIM_AVX2 void keccak_f1600_x4_avx2(std::uint64_t s[100]) noexcept {
  auto* v = reinterpret_cast<__m256i*>(s);
  __m256i a0 = _mm256_loadu_si256(v + 0), a1 = _mm256_loadu_si256(v + 1), a2 = _mm256_loadu_si256(v + 2);
  __m256i a3 = _mm256_loadu_si256(v + 3), a4 = _mm256_loadu_si256(v + 4), a5 = _mm256_loadu_si256(v + 5);
  __m256i a6 = _mm256_loadu_si256(v + 6), a7 = _mm256_loadu_si256(v + 7), a8 = _mm256_loadu_si256(v + 8);
  __m256i a9 = _mm256_loadu_si256(v + 9), a10 = _mm256_loadu_si256(v + 10), a11 = _mm256_loadu_si256(v + 11);
  __m256i a12 = _mm256_loadu_si256(v + 12), a13 = _mm256_loadu_si256(v + 13), a14 = _mm256_loadu_si256(v + 14);
  __m256i a15 = _mm256_loadu_si256(v + 15), a16 = _mm256_loadu_si256(v + 16), a17 = _mm256_loadu_si256(v + 17);
  __m256i a18 = _mm256_loadu_si256(v + 18), a19 = _mm256_loadu_si256(v + 19), a20 = _mm256_loadu_si256(v + 20);
  __m256i a21 = _mm256_loadu_si256(v + 21), a22 = _mm256_loadu_si256(v + 22), a23 = _mm256_loadu_si256(v + 23);
  __m256i a24 = _mm256_loadu_si256(v + 24);
  for (int round = 0; round < 24; ++round) {
      __m256i c0 = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a0, a5), a10), a15), a20);
      __m256i c1 = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a1, a6), a11), a16), a21);
      __m256i c2 = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a2, a7), a12), a17), a22);
      __m256i c3 = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a3, a8), a13), a18), a23);
      __m256i c4 = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a4, a9), a14), a19), a24);
      __m256i d0 = _mm256_xor_si256(c4, rol4x(c1, 1));
      __m256i d1 = _mm256_xor_si256(c0, rol4x(c2, 1));
      __m256i d2 = _mm256_xor_si256(c1, rol4x(c3, 1));
      __m256i d3 = _mm256_xor_si256(c2, rol4x(c4, 1));
      __m256i d4 = _mm256_xor_si256(c3, rol4x(c0, 1));
      __m256i b0 = _mm256_xor_si256(a0, d0);
      __m256i b10 = rol4x(_mm256_xor_si256(a1, d1), 1);
      __m256i b20 = rol4x(_mm256_xor_si256(a2, d2), 62);
      __m256i b5 = rol4x(_mm256_xor_si256(a3, d3), 28);
      __m256i b15 = rol4x(_mm256_xor_si256(a4, d4), 27);
      __m256i b16 = rol4x(_mm256_xor_si256(a5, d0), 36);
      __m256i b1 = rol4x(_mm256_xor_si256(a6, d1), 44);
      __m256i b11 = rol4x(_mm256_xor_si256(a7, d2), 6);
      __m256i b21 = rol4x(_mm256_xor_si256(a8, d3), 55);
      __m256i b6 = rol4x(_mm256_xor_si256(a9, d4), 20);
      __m256i b7 = rol4x(_mm256_xor_si256(a10, d0), 3);
      __m256i b17 = rol4x(_mm256_xor_si256(a11, d1), 10);
      __m256i b2 = rol4x(_mm256_xor_si256(a12, d2), 43);
      __m256i b12 = rol4x(_mm256_xor_si256(a13, d3), 25);
      __m256i b22 = rol4x(_mm256_xor_si256(a14, d4), 39);
      __m256i b23 = rol4x(_mm256_xor_si256(a15, d0), 41);
      __m256i b8 = rol4x(_mm256_xor_si256(a16, d1), 45);
      __m256i b18 = rol4x(_mm256_xor_si256(a17, d2), 15);
      __m256i b3 = rol4x(_mm256_xor_si256(a18, d3), 21);
      __m256i b13 = rol4x_8(_mm256_xor_si256(a19, d4));
      __m256i b14 = rol4x(_mm256_xor_si256(a20, d0), 18);
      __m256i b24 = rol4x(_mm256_xor_si256(a21, d1), 2);
      __m256i b9 = rol4x(_mm256_xor_si256(a22, d2), 61);
      __m256i b19 = rol4x_56(_mm256_xor_si256(a23, d3));
      __m256i b4 = rol4x(_mm256_xor_si256(a24, d4), 14);
      a0 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
      a1 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
      a2 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
      a3 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
      a4 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
      a5 = _mm256_xor_si256(b5, _mm256_andnot_si256(b6, b7));
      a6 = _mm256_xor_si256(b6, _mm256_andnot_si256(b7, b8));
      a7 = _mm256_xor_si256(b7, _mm256_andnot_si256(b8, b9));
      a8 = _mm256_xor_si256(b8, _mm256_andnot_si256(b9, b5));
      a9 = _mm256_xor_si256(b9, _mm256_andnot_si256(b5, b6));
      a10 = _mm256_xor_si256(b10, _mm256_andnot_si256(b11, b12));
      a11 = _mm256_xor_si256(b11, _mm256_andnot_si256(b12, b13));
      a12 = _mm256_xor_si256(b12, _mm256_andnot_si256(b13, b14));
      a13 = _mm256_xor_si256(b13, _mm256_andnot_si256(b14, b10));
      a14 = _mm256_xor_si256(b14, _mm256_andnot_si256(b10, b11));
      a15 = _mm256_xor_si256(b15, _mm256_andnot_si256(b16, b17));
      a16 = _mm256_xor_si256(b16, _mm256_andnot_si256(b17, b18));
      a17 = _mm256_xor_si256(b17, _mm256_andnot_si256(b18, b19));
      a18 = _mm256_xor_si256(b18, _mm256_andnot_si256(b19, b15));
      a19 = _mm256_xor_si256(b19, _mm256_andnot_si256(b15, b16));
      a20 = _mm256_xor_si256(b20, _mm256_andnot_si256(b21, b22));
      a21 = _mm256_xor_si256(b21, _mm256_andnot_si256(b22, b23));
      a22 = _mm256_xor_si256(b22, _mm256_andnot_si256(b23, b24));
      a23 = _mm256_xor_si256(b23, _mm256_andnot_si256(b24, b20));
      a24 = _mm256_xor_si256(b24, _mm256_andnot_si256(b20, b21));
    a0 = _mm256_xor_si256(a0, _mm256_set1_epi64x(static_cast<long long>(kKeccakRoundConstants[round])));
  }
  _mm256_storeu_si256(v + 0, a0), _mm256_storeu_si256(v + 1, a1), _mm256_storeu_si256(v + 2, a2);
  _mm256_storeu_si256(v + 3, a3), _mm256_storeu_si256(v + 4, a4), _mm256_storeu_si256(v + 5, a5);
  _mm256_storeu_si256(v + 6, a6), _mm256_storeu_si256(v + 7, a7), _mm256_storeu_si256(v + 8, a8);
  _mm256_storeu_si256(v + 9, a9), _mm256_storeu_si256(v + 10, a10), _mm256_storeu_si256(v + 11, a11);
  _mm256_storeu_si256(v + 12, a12), _mm256_storeu_si256(v + 13, a13), _mm256_storeu_si256(v + 14, a14);
  _mm256_storeu_si256(v + 15, a15), _mm256_storeu_si256(v + 16, a16), _mm256_storeu_si256(v + 17, a17);
  _mm256_storeu_si256(v + 18, a18), _mm256_storeu_si256(v + 19, a19), _mm256_storeu_si256(v + 20, a20);
  _mm256_storeu_si256(v + 21, a21), _mm256_storeu_si256(v + 22, a22), _mm256_storeu_si256(v + 23, a23);
  _mm256_storeu_si256(v + 24, a24);
}

// Word w of lane l sits at s[4w + l]: four consecutive vectors hold words
// w..w+3 of all lanes, and a 4x4 transpose turns them into four runs of four
// words, one per lane. Whole-vector loads also read the permutation's
// vector stores without the stalls of 64-bit loads from them.
ORVIM_AVX2 void keccak_x4_extract_avx2(const std::uint64_t s[100], std::uint8_t out[4][168]) noexcept {
  const auto* v = reinterpret_cast<const __m256i*>(s);
  for (int w = 0; w < 20; w += 4) {
    const __m256i v0 = _mm256_loadu_si256(v + w), v1 = _mm256_loadu_si256(v + w + 1);
    const __m256i v2 = _mm256_loadu_si256(v + w + 2), v3 = _mm256_loadu_si256(v + w + 3);
    const __m256i t0 = _mm256_unpacklo_epi64(v0, v1), t1 = _mm256_unpackhi_epi64(v0, v1);
    const __m256i t2 = _mm256_unpacklo_epi64(v2, v3), t3 = _mm256_unpackhi_epi64(v2, v3);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[0] + 8 * w), _mm256_permute2x128_si256(t0, t2, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[1] + 8 * w), _mm256_permute2x128_si256(t1, t3, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[2] + 8 * w), _mm256_permute2x128_si256(t0, t2, 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[3] + 8 * w), _mm256_permute2x128_si256(t1, t3, 0x31));
  }
  alignas(32) std::uint64_t last[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(last), _mm256_loadu_si256(v + 20));
  for (int l = 0; l < 4; ++l) std::memcpy(out[l] + 160, &last[l], 8);
}

}  // namespace orvim::crypto::detail

#else  // no AVX2 on this architecture: the dispatcher never selects it

namespace orvim::crypto::detail {
void keccak_f1600_x4_avx2(std::uint64_t s[100]) noexcept { keccak_f1600_x4_portable(s); }
void keccak_x4_extract_avx2(const std::uint64_t s[100], std::uint8_t out[4][168]) noexcept {
  for (int l = 0; l < 4; ++l) {
    for (int w = 0; w < 21; ++w) std::memcpy(out[l] + 8 * w, &s[4 * w + l], 8);
  }
}
}  // namespace orvim::crypto::detail

#endif
