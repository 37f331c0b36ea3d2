// AVX-512 kernels of ML-DSA: the NTT, its inverse and the pointwise
// products on sixteen 32-bit coefficients per 512-bit vector.
//
// The whole polynomial (16 vectors) stays in registers through all eight
// layers. Layers with a butterfly distance of 16 or more pair whole
// vectors; the last four (8, 4, 2, 1) work on neighbouring vector pairs
// (32 coefficients): two-source permutes gather each butterfly's left
// inputs in one vector and its right inputs in another, the butterflies run
// with per-lane zetas, and the next layer's permutes start from that
// arrangement; one final pair of permutes restores the natural order. The
// inverse transform mirrors it. Every butterfly is the portable one
// (Montgomery product by ζ, R = 2^32) on the same inputs, so the results are
// the same coefficients.
#include <cstddef>
#include <cstdint>

#include "orvim-crypto/mldsa_poly.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#define ORVIM_AVX512 __attribute__((target("avx2,avx512f")))

// GCC 12's 512-bit intrinsics pass an undefined vector as the unused source
// of their unmasked forms, which -Wuninitialized reports in every caller.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace orvim::crypto::mldsa_detail {
namespace {

inline std::int32_t times_qinv(std::int32_t z) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(z) * static_cast<std::uint32_t>(kQInv));
}

// Per-lane constants of one butterfly vector: ζ, ζ·q^-1, and the same for
// the odd lanes moved to the even positions (what vpmuldq reads).
struct alignas(64) LaneZetas {
  std::int32_t z[16], zq[16], z_odd[16], zq_odd[16];
};

struct alignas(64) Tables {
  // The four in-vector layers: for each layer, the permute that gathers the
  // left and the right inputs from the previous arrangement of a vector
  // pair (indices 0..15 the first vector, 16..31 the second).
  std::int32_t fwd_left[4][16], fwd_right[4][16];
  std::int32_t fwd_back_first[16], fwd_back_second[16];
  LaneZetas fwd[4][8];
  std::int32_t inv_left[4][16], inv_right[4][16];
  std::int32_t inv_back_first[16], inv_back_second[16];
  LaneZetas inv[4][8];
};

void set_lane_zetas(LaneZetas& out, const std::int32_t z[16]) {
  for (int i = 0; i < 16; ++i) {
    out.z[i] = z[i];
    out.zq[i] = times_qinv(z[i]);
  }
  for (int i = 0; i < 8; ++i) {
    out.z_odd[2 * i] = out.z[2 * i + 1];
    out.zq_odd[2 * i] = out.zq[2 * i + 1];
    out.z_odd[2 * i + 1] = 0;
    out.zq_odd[2 * i + 1] = 0;
  }
}

// Builds the permutes and zetas of the in-vector layers, in the order
// `lens` (8, 4, 2, 1 forward; 1, 2, 4, 8 inverse). `slot[s]` tracks which
// coefficient (0..31 of the pair) each of the 32 positions holds.
void fill_in_vector_layers(const int lens[4], bool inverse, std::int32_t left[4][16], std::int32_t right[4][16],
                           std::int32_t back_first[16], std::int32_t back_second[16], LaneZetas zetas[4][8]) {
  int slot[32];
  for (int s = 0; s < 32; ++s) slot[s] = s;
  for (int layer = 0; layer < 4; ++layer) {
    const int len = lens[layer];
    int position[32];
    for (int s = 0; s < 32; ++s) position[slot[s]] = s;
    int lefts[16];
    int n = 0;
    for (int j = 0; j < 32; ++j) {
      if ((j % (2 * len)) < len) lefts[n++] = j;
    }
    for (int i = 0; i < 16; ++i) {
      left[layer][i] = position[lefts[i]];
      right[layer][i] = position[lefts[i] + len];
      slot[i] = lefts[i];
      slot[16 + i] = lefts[i] + len;
    }
    for (int pair = 0; pair < 8; ++pair) {
      std::int32_t z[16];
      for (int i = 0; i < 16; ++i) {
        const int block = (32 * pair + lefts[i]) / (2 * len);
        z[i] = inverse ? -kZetas[256 / len - 1 - block] : kZetas[128 / len + block];
      }
      set_lane_zetas(zetas[layer][pair], z);
    }
  }
  int position[32];
  for (int s = 0; s < 32; ++s) position[slot[s]] = s;
  for (int i = 0; i < 16; ++i) {
    back_first[i] = position[i];
    back_second[i] = position[16 + i];
  }
}

const Tables& tables() {
  static const Tables t = [] {
    Tables x{};
    const int fwd_lens[4] = {8, 4, 2, 1};
    const int inv_lens[4] = {1, 2, 4, 8};
    fill_in_vector_layers(fwd_lens, false, x.fwd_left, x.fwd_right, x.fwd_back_first, x.fwd_back_second, x.fwd);
    fill_in_vector_layers(inv_lens, true, x.inv_left, x.inv_right, x.inv_back_first, x.inv_back_second, x.inv);
    return x;
  }();
  return t;
}

// Polynomials are 64-byte aligned, so each vector is one cache line; the
// unaligned forms cost nothing then.
ORVIM_AVX512 inline __m512i load(const std::int32_t* p) { return _mm512_loadu_si512(p); }
ORVIM_AVX512 inline void store(std::int32_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

// montgomery_reduce(a · z) per lane; z_odd and zq_odd hold the odd lanes'
// constants in the even positions (for broadcasts they are z and zq).
ORVIM_AVX512 inline __m512i mont_mul(__m512i a, __m512i z, __m512i zq, __m512i z_odd, __m512i zq_odd) {
  const __m512i q = _mm512_set1_epi32(kQ);
  const __m512i a_odd = _mm512_srli_epi64(a, 32);
  const __m512i p_even = _mm512_mul_epi32(a, z);
  const __m512i p_odd = _mm512_mul_epi32(a_odd, z_odd);
  const __m512i t_even = _mm512_mul_epi32(_mm512_mul_epu32(a, zq), q);
  const __m512i t_odd = _mm512_mul_epi32(_mm512_mul_epu32(a_odd, zq_odd), q);
  const __m512i r_even = _mm512_srli_epi64(_mm512_sub_epi64(p_even, t_even), 32);
  const __m512i r_odd = _mm512_sub_epi64(p_odd, t_odd);
  return _mm512_mask_blend_epi32(0xAAAA, r_even, r_odd);
}

ORVIM_AVX512 inline void ct(__m512i& x, __m512i& y, __m512i z, __m512i zq, __m512i z_odd, __m512i zq_odd) {
  const __m512i t = mont_mul(y, z, zq, z_odd, zq_odd);
  y = _mm512_sub_epi32(x, t);
  x = _mm512_add_epi32(x, t);
}
// (x, y) -> (x + y, z·(x − y)), z already negated as in the portable code.
ORVIM_AVX512 inline void gs(__m512i& x, __m512i& y, __m512i z, __m512i zq, __m512i z_odd, __m512i zq_odd) {
  const __m512i t = x;
  x = _mm512_add_epi32(t, y);
  y = mont_mul(_mm512_sub_epi32(t, y), z, zq, z_odd, zq_odd);
}
ORVIM_AVX512 inline void ct_k(__m512i& x, __m512i& y, int k) {
  const __m512i z = _mm512_set1_epi32(kZetas[k]);
  const __m512i zq = _mm512_set1_epi32(times_qinv(kZetas[k]));
  ct(x, y, z, zq, z, zq);
}
ORVIM_AVX512 inline void gs_k(__m512i& x, __m512i& y, int k) {
  const __m512i z = _mm512_set1_epi32(-kZetas[k]);
  const __m512i zq = _mm512_set1_epi32(times_qinv(-kZetas[k]));
  gs(x, y, z, zq, z, zq);
}
ORVIM_AVX512 inline void ct_lanes(__m512i& x, __m512i& y, const LaneZetas& t) {
  ct(x, y, load(t.z), load(t.zq), load(t.z_odd), load(t.zq_odd));
}
ORVIM_AVX512 inline void gs_lanes(__m512i& x, __m512i& y, const LaneZetas& t) {
  gs(x, y, load(t.z), load(t.zq), load(t.z_odd), load(t.zq_odd));
}

}  // namespace

ORVIM_AVX512 void ntt_avx512(Poly& p) {
  const Tables& tb = tables();
  __m512i v[16];
  for (int i = 0; i < 16; ++i) v[i] = load(p.c + 16 * i);
  for (int i = 0; i < 8; ++i) ct_k(v[i], v[i + 8], 1);
  for (int h = 0; h < 2; ++h) {
    for (int i = 0; i < 4; ++i) ct_k(v[8 * h + i], v[8 * h + i + 4], 2 + h);
  }
  for (int h = 0; h < 4; ++h) {
    for (int i = 0; i < 2; ++i) ct_k(v[4 * h + i], v[4 * h + i + 2], 4 + h);
  }
  for (int h = 0; h < 8; ++h) ct_k(v[2 * h], v[2 * h + 1], 8 + h);
  for (int pair = 0; pair < 8; ++pair) {
    __m512i a = v[2 * pair], b = v[2 * pair + 1];
    for (int layer = 0; layer < 4; ++layer) {
      __m512i x = _mm512_permutex2var_epi32(a, load(tb.fwd_left[layer]), b);
      __m512i y = _mm512_permutex2var_epi32(a, load(tb.fwd_right[layer]), b);
      ct_lanes(x, y, tb.fwd[layer][pair]);
      a = x;
      b = y;
    }
    store(p.c + 32 * pair, _mm512_permutex2var_epi32(a, load(tb.fwd_back_first), b));
    store(p.c + 32 * pair + 16, _mm512_permutex2var_epi32(a, load(tb.fwd_back_second), b));
  }
}

ORVIM_AVX512 void invntt_avx512(Poly& p) {
  const Tables& tb = tables();
  __m512i v[16];
  for (int pair = 0; pair < 8; ++pair) {
    __m512i a = load(p.c + 32 * pair), b = load(p.c + 32 * pair + 16);
    for (int layer = 0; layer < 4; ++layer) {
      __m512i x = _mm512_permutex2var_epi32(a, load(tb.inv_left[layer]), b);
      __m512i y = _mm512_permutex2var_epi32(a, load(tb.inv_right[layer]), b);
      gs_lanes(x, y, tb.inv[layer][pair]);
      a = x;
      b = y;
    }
    v[2 * pair] = _mm512_permutex2var_epi32(a, load(tb.inv_back_first), b);
    v[2 * pair + 1] = _mm512_permutex2var_epi32(a, load(tb.inv_back_second), b);
  }
  // Distance d (16 .. 128): block h of 2d coefficients uses ζ index
  // 256/d − 1 − h, as the portable loop counts down.
  for (int h = 0; h < 8; ++h) gs_k(v[2 * h], v[2 * h + 1], 15 - h);
  for (int h = 0; h < 4; ++h) {
    for (int i = 0; i < 2; ++i) gs_k(v[4 * h + i], v[4 * h + i + 2], 7 - h);
  }
  for (int h = 0; h < 2; ++h) {
    for (int i = 0; i < 4; ++i) gs_k(v[8 * h + i], v[8 * h + i + 4], 3 - h);
  }
  for (int i = 0; i < 8; ++i) gs_k(v[i], v[i + 8], 1);
  // R^2/256 mod q, as in the portable code.
  constexpr std::int32_t kF = 41978;
  const __m512i f = _mm512_set1_epi32(kF);
  const __m512i fq = _mm512_set1_epi32(times_qinv(kF));
  for (int i = 0; i < 16; ++i) store(p.c + 16 * i, mont_mul(v[i], f, fq, f, fq));
}

// The products of all n pairs summed in 64 bits and reduced once, as the
// portable loop does.
ORVIM_AVX512 void pointwise_acc_avx512(Poly& r, const Poly* a, const Poly* b, int n) {
  const __m512i q = _mm512_set1_epi32(kQ);
  const __m512i qinv = _mm512_set1_epi32(kQInv);
  for (int i = 0; i < 16; ++i) {
    __m512i even = _mm512_setzero_si512(), odd = _mm512_setzero_si512();
    for (int m = 0; m < n; ++m) {
      const __m512i x = load(a[m].c + 16 * i), y = load(b[m].c + 16 * i);
      even = _mm512_add_epi64(even, _mm512_mul_epi32(x, y));
      odd = _mm512_add_epi64(odd, _mm512_mul_epi32(_mm512_srli_epi64(x, 32), _mm512_srli_epi64(y, 32)));
    }
    const __m512i t_even = _mm512_mul_epi32(_mm512_mul_epu32(even, qinv), q);
    const __m512i t_odd = _mm512_mul_epi32(_mm512_mul_epu32(odd, qinv), q);
    const __m512i r_even = _mm512_srli_epi64(_mm512_sub_epi64(even, t_even), 32);
    const __m512i r_odd = _mm512_sub_epi64(odd, t_odd);
    store(r.c + 16 * i, _mm512_mask_blend_epi32(0xAAAA, r_even, r_odd));
  }
}

}  // namespace orvim::crypto::mldsa_detail

#pragma GCC diagnostic pop

#else  // no AVX-512 on this architecture: the dispatcher never selects these

namespace orvim::crypto::mldsa_detail {
void ntt_avx512(Poly& p) { ntt_portable(p); }
void invntt_avx512(Poly& p) { invntt_portable(p); }
void pointwise_acc_avx512(Poly& r, const Poly* a, const Poly* b, int n) { pointwise_acc_portable(r, a, b, n); }
}  // namespace orvim::crypto::mldsa_detail

#endif
