// Four Keccak-f[1600] permutations at once in 256-bit AVX2 vectors: vector i
// holds lane i of the four states. Compiled for AVX2 function by function, so
// this file adds no AVX2 code anywhere else; callers reach it only after the
// run-time check in pq_cpu. Where the CPU also has AVX-512VL, the same
// 256-bit code runs with its rotate and three-input logic instructions.
#include <cstdint>
#include <cstring>

#include "orvim-crypto/keccak.hpp"
#include "orvim-crypto/pq_cpu.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#define ORVIM_AVX2 __attribute__((target("avx2")))
#define ORVIM_AVX512VL __attribute__((target("avx2,avx512f,avx512vl")))
#define ORVIM_AVX512F __attribute__((target("avx2,avx512f")))

namespace orvim::crypto::detail {

// The 256-bit moves shared by both four-lane variants (AVX2 code inlines
// into the AVX-512VL function too).
namespace x4_common {
using V = __m256i;
ORVIM_AVX2 inline V vload(const std::uint64_t* s, int i) { return _mm256_loadu_si256(reinterpret_cast<const V*>(s) + i); }
ORVIM_AVX2 inline void vstore(std::uint64_t* s, int i, V x) { _mm256_storeu_si256(reinterpret_cast<V*>(s) + i, x); }
ORVIM_AVX2 inline V vxor(V a, V b) { return _mm256_xor_si256(a, b); }
ORVIM_AVX2 inline V vset1(std::uint64_t c) { return _mm256_set1_epi64x(static_cast<long long>(c)); }
}  // namespace x4_common

// Plain AVX2: a rotation is two shifts and an or (one byte shuffle for the
// whole-byte ones), chi an and-not and a xor.
namespace x4_avx2 {

using namespace x4_common;
template <int N>
ORVIM_AVX2 inline __m256i rol(__m256i v) {
  if constexpr (N == 8) {
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,  //
                                                   7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14));
  } else if constexpr (N == 56) {
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,  //
                                                   1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8));
  } else {
    return _mm256_or_si256(_mm256_slli_epi64(v, N), _mm256_srli_epi64(v, 64 - N));
  }
}
ORVIM_AVX2 inline __m256i xor5(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e) {
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a, b), c), d), e);
}
// chi: a ^ (~b & c)
ORVIM_AVX2 inline __m256i chi(__m256i a, __m256i b, __m256i c) {
  return _mm256_xor_si256(a, _mm256_andnot_si256(b, c));
}

// With sixteen registers the 25 lanes cannot stay in registers whatever the
// order, and the whole-state form (all of theta, then all of rho, pi and chi)
// kept about fifty vectors live and spilled them in the compiler's order,
// between the logic instructions that bound this code. Here a round runs
// plane by plane between two copies of the state in memory: output plane y
// reads its five lanes (each taken with its theta column and rotated), does
// chi, stores the plane and adds it into the next round's column parities.
// About fifteen vectors are live (five D, five parities, five lanes), every
// lane is loaded and stored once, and the logic count is unchanged. About
// 3% faster than the whole-state form (fastest of 25 runs of 5000 on one
// core: 445 against 459 ns); the logic instructions (184 a round on three
// vector ports) bound both.
//
// Lane x + 5y is A[x][y]. Pi moves A[x][y] to B[y][2x + 3y], so B[x][y], the
// lane x of output plane y, comes from A[x0][x] with x0 = 3(y - 3x) mod 5,
// rotated by rho's offset for A[x0][x].
namespace plane {
// GCC otherwise keeps one_round out of line and passes the parities through
// memory.
#define ORVIM_AVX2_FORCE __attribute__((target("avx2"), always_inline))
constexpr int kRho[5][5] = {
    {0, 36, 3, 41, 18}, {1, 44, 10, 45, 2}, {62, 6, 43, 15, 61}, {28, 55, 25, 21, 56}, {27, 20, 39, 8, 14}};  // [x][y]
constexpr int src_x(int y, int x) { return (((y - 3 * x) % 5 + 5) % 5) * 3 % 5; }
template <int N>
ORVIM_AVX2_FORCE inline __m256i rol0(__m256i v) {
  if constexpr (N == 0) {
    return v;
  } else {
    return rol<N>(v);
  }
}
// B[x][y] for output plane Y.
template <int Y, int X>
ORVIM_AVX2_FORCE inline __m256i lane_in(const std::uint64_t* a, const __m256i* d) {
  constexpr int x0 = src_x(Y, X);
  return rol0<kRho[x0][X]>(vxor(vload(a, x0 + 5 * X), d[x0]));
}
template <int Y>
ORVIM_AVX2_FORCE inline void plane_round(const std::uint64_t* a, std::uint64_t* out, const __m256i* d, __m256i* c, __m256i rc) {
  const __m256i b0 = lane_in<Y, 0>(a, d), b1 = lane_in<Y, 1>(a, d), b2 = lane_in<Y, 2>(a, d);
  const __m256i b3 = lane_in<Y, 3>(a, d), b4 = lane_in<Y, 4>(a, d);
  __m256i o0 = chi(b0, b1, b2);
  if constexpr (Y == 0) o0 = vxor(o0, rc);
  const __m256i o1 = chi(b1, b2, b3), o2 = chi(b2, b3, b4), o3 = chi(b3, b4, b0), o4 = chi(b4, b0, b1);
  vstore(out, 5 * Y, o0), vstore(out, 5 * Y + 1, o1), vstore(out, 5 * Y + 2, o2);
  vstore(out, 5 * Y + 3, o3), vstore(out, 5 * Y + 4, o4);
  if constexpr (Y == 0) {
    c[0] = o0, c[1] = o1, c[2] = o2, c[3] = o3, c[4] = o4;
  } else {
    c[0] = vxor(c[0], o0), c[1] = vxor(c[1], o1), c[2] = vxor(c[2], o2);
    c[3] = vxor(c[3], o3), c[4] = vxor(c[4], o4);
  }
}
// One round from `a` to `out`; c holds a's column parities on entry and
// out's on return.
ORVIM_AVX2_FORCE inline void one_round(const std::uint64_t* a, std::uint64_t* out, __m256i* c, int round) {
  __m256i d[5];
  d[0] = vxor(c[4], rol<1>(c[1]));
  d[1] = vxor(c[0], rol<1>(c[2]));
  d[2] = vxor(c[1], rol<1>(c[3]));
  d[3] = vxor(c[2], rol<1>(c[4]));
  d[4] = vxor(c[3], rol<1>(c[0]));
  const __m256i rc = vset1(kKeccakRoundConstants[round]);
  plane_round<0>(a, out, d, c, rc);
  plane_round<1>(a, out, d, c, rc);
  plane_round<2>(a, out, d, c, rc);
  plane_round<3>(a, out, d, c, rc);
  plane_round<4>(a, out, d, c, rc);
}
#undef ORVIM_AVX2_FORCE
}  // namespace plane

ORVIM_AVX2 void rounds(std::uint64_t s[100]) noexcept {
  // Even rounds go from s to the copy, odd ones back, so 24 rounds end in s.
  alignas(32) std::uint64_t copy[100];
  __m256i c[5];
  for (int x = 0; x < 5; ++x) c[x] = xor5(vload(s, x), vload(s, x + 5), vload(s, x + 10), vload(s, x + 15), vload(s, x + 20));
  for (int round = 0; round < 24; round += 2) {
    plane::one_round(s, copy, c, round);
    plane::one_round(copy, s, c, round + 1);
  }
  // The copy holds the state one round before the output.
  for (int i = 0; i < 25; ++i) vstore(copy, i, _mm256_setzero_si256());
  __asm__ __volatile__("" : : "r"(copy) : "memory");
}

}  // namespace x4_avx2

// The same 256-bit vectors with the AVX-512VL instructions: one rotate per
// rotation and one three-input logic instruction for chi and for each pair
// of theta's xors, about two thirds of the instructions of plain AVX2.
namespace x4_avx512vl {

using namespace x4_common;
template <int N>
ORVIM_AVX512VL inline __m256i rol(__m256i v) {
  return _mm256_rol_epi64(v, N);
}
// 0x96 is the three-input xor.
ORVIM_AVX512VL inline __m256i xor5(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e) {
  return _mm256_ternarylogic_epi64(_mm256_ternarylogic_epi64(a, b, c, 0x96), d, e, 0x96);
}
// 0xD2 is a ^ (~b & c).
ORVIM_AVX512VL inline __m256i chi(__m256i a, __m256i b, __m256i c) {
  return _mm256_ternarylogic_epi64(a, b, c, 0xD2);
}

#define KECCAK_X4_FN ORVIM_AVX512VL void rounds(std::uint64_t s[100]) noexcept
#include "orvim-crypto/keccak_x4_rounds.inc"
#undef KECCAK_X4_FN

}  // namespace x4_avx512vl

// GCC 12's 512-bit intrinsics pass an undefined vector as the unused
// source of their unmasked forms, which -Wuninitialized reports in every
// caller; the values are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"

// Eight states in 512-bit vectors with the same instructions (AVX-512F has
// them for 512 bits): on cores that run 512-bit logic on two ports, eight
// lanes cost well under twice four.
namespace x8_avx512 {

using V = __m512i;
ORVIM_AVX512F inline V vload(const std::uint64_t* s, int i) { return _mm512_loadu_si512(s + 8 * i); }
ORVIM_AVX512F inline void vstore(std::uint64_t* s, int i, V x) { _mm512_storeu_si512(s + 8 * i, x); }
ORVIM_AVX512F inline V vxor(V a, V b) { return _mm512_xor_si512(a, b); }
ORVIM_AVX512F inline V vset1(std::uint64_t c) { return _mm512_set1_epi64(static_cast<long long>(c)); }
template <int N>
ORVIM_AVX512F inline V rol(V v) {
  return _mm512_rol_epi64(v, N);
}
ORVIM_AVX512F inline V xor5(V a, V b, V c, V d, V e) {
  return _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64(a, b, c, 0x96), d, e, 0x96);
}
ORVIM_AVX512F inline V chi(V a, V b, V c) { return _mm512_ternarylogic_epi64(a, b, c, 0xD2); }

#define KECCAK_X4_FN ORVIM_AVX512F void rounds(std::uint64_t s[200]) noexcept
#include "orvim-crypto/keccak_x4_rounds.inc"
#undef KECCAK_X4_FN

}  // namespace x8_avx512

void keccak_f1600_x8_avx512(std::uint64_t s[200]) noexcept { x8_avx512::rounds(s); }

// Vector w holds word w of the eight lanes. Per group of eight words:
// unpack pairs words, the first 128-bit block shuffle gathers four words of
// a lane, the second all eight.
ORVIM_AVX512F void keccak_x8_extract_avx512(const std::uint64_t s[200], std::uint8_t out[8][192]) noexcept {
  for (int w = 0; w < 24; w += 8) {
    __m512i r[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm512_loadu_si512(s + 8 * (w + i));
    __m512i a[8], b[8];
    for (int i = 0; i < 4; ++i) {
      a[2 * i] = _mm512_unpacklo_epi64(r[2 * i], r[2 * i + 1]);
      a[2 * i + 1] = _mm512_unpackhi_epi64(r[2 * i], r[2 * i + 1]);
    }
    for (int h = 0; h < 2; ++h) {
      b[4 * h + 0] = _mm512_shuffle_i64x2(a[4 * h + 0], a[4 * h + 2], 0x88);
      b[4 * h + 1] = _mm512_shuffle_i64x2(a[4 * h + 0], a[4 * h + 2], 0xDD);
      b[4 * h + 2] = _mm512_shuffle_i64x2(a[4 * h + 1], a[4 * h + 3], 0x88);
      b[4 * h + 3] = _mm512_shuffle_i64x2(a[4 * h + 1], a[4 * h + 3], 0xDD);
    }
    // b[0] holds lanes 0 and 4, b[1] lanes 2 and 6, b[2] lanes 1 and 5,
    // b[3] lanes 3 and 7 (words w..w+3; b[4..7] words w+4..w+7).
    constexpr int kLane[4] = {0, 2, 1, 3};
    for (int i = 0; i < 4; ++i) {
      _mm512_storeu_si512(out[kLane[i]] + 8 * w, _mm512_shuffle_i64x2(b[i], b[4 + i], 0x88));
      _mm512_storeu_si512(out[kLane[i] + 4] + 8 * w, _mm512_shuffle_i64x2(b[i], b[4 + i], 0xDD));
    }
  }
}

KeccakX4Kernel keccak_f1600_x4_avx2_kernel() noexcept {
  return pq::avx512vl_enabled() ? &x4_avx512vl::rounds : &x4_avx2::rounds;
}

void keccak_f1600_x4_avx2(std::uint64_t s[100]) noexcept { keccak_f1600_x4_avx2_kernel()(s); }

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

#pragma GCC diagnostic pop

}  // namespace orvim::crypto::detail

#else  // no AVX2 on this architecture: the dispatcher never selects it

namespace orvim::crypto::detail {
void keccak_f1600_x4_avx2(std::uint64_t s[100]) noexcept { keccak_f1600_x4_portable(s); }
KeccakX4Kernel keccak_f1600_x4_avx2_kernel() noexcept { return &keccak_f1600_x4_portable; }
void keccak_x4_extract_avx2(const std::uint64_t s[100], std::uint8_t out[4][168]) noexcept {
  for (int l = 0; l < 4; ++l) {
    for (int w = 0; w < 21; ++w) std::memcpy(out[l] + 8 * w, &s[4 * w + l], 8);
  }
}
void keccak_x8_extract_avx512(const std::uint64_t s[200], std::uint8_t out[8][192]) noexcept {
  for (int l = 0; l < 8; ++l) {
    for (int w = 0; w < 24; ++w) std::memcpy(out[l] + 8 * w, &s[8 * w + l], 8);
  }
}
void keccak_f1600_x8_avx512(std::uint64_t s[200]) noexcept {
  std::uint64_t one[25];
  for (int j = 0; j < 8; ++j) {
    for (int i = 0; i < 25; ++i) one[i] = s[8 * i + j];
    keccak_f1600(one);
    for (int i = 0; i < 25; ++i) s[8 * i + j] = one[i];
  }
}
}  // namespace orvim::crypto::detail

#endif
