// AVX2 kernels of ML-DSA: the NTT, its inverse and pointwise Montgomery
// products on eight 32-bit coefficients per vector.
//
// Every step is the vector form of the portable code's step, so both paths
// give identical coefficients; the vectors are run through both.
//
// Montgomery product of a and b (FIPS 204 arithmetic, R = 2^32): the 64-bit
// products of the even lanes and of the odd lanes are formed separately
// (vpmuldq), t = lo32(product)·q^-1 mod 2^32, and the result is the high half
// of product − t·q, whose low half is zero by construction.
//
// Layers with a butterfly distance of 8 or more pair whole vectors; the last
// three (4, 2, 1) rearrange two neighbouring vectors so that one holds the
// left and the other the right halves of their butterflies (see kFormLeft).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orvim-crypto/mldsa_poly.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#define ORVIM_AVX2 __attribute__((target("avx2")))
#define ORVIM_AVX512VL __attribute__((target("avx2,avx512f,avx512vl,popcnt")))
#define ORVIM_AVX512VBMI __attribute__((target("avx2,avx512f,avx512vl,avx512bw,avx512vbmi,popcnt,bmi2")))

namespace orvim::crypto::mldsa_detail {
namespace {

// The in-vector layers (distances 4, 2, 1) on a vector pair a, b =
// coefficients 16p .. 16p + 15 hold the butterflies' left members in x and
// right members in y, in three forms that follow one another without
// going back to the natural order:
//   form 4: x = [a0..3 | b0..3]          (128-bit halves of a and b)
//   form 2: x = [a0 a1 a4 a5 | b0 b1 b4 b5]  (64-bit unpack of form 4)
//   form 1: x = [a0 a2 a4 a6 | b0 b2 b4 b6]  (32-bit blend of form 2)
// Each step is its own inverse, so the way back runs them in reverse.
// kFormLeft[f][l] is the coefficient (within the pair) that lane l of x
// holds in form f; y's lane holds the one 4, 2 or 1 places further.
constexpr int kFormLeft[3][8] = {
    {0, 1, 2, 3, 8, 9, 10, 11}, {0, 1, 4, 5, 8, 9, 12, 13}, {0, 2, 4, 6, 8, 10, 12, 14}};
constexpr int kFormLen[3] = {4, 2, 1};

// For each form and each of the 16 vector pairs: the lanes' ζ, ζ·q^-1, and
// both again with the odd lanes' values in the even positions (where
// vpmuldq reads them).
struct alignas(32) LayerZetas {
  std::int32_t z[16][8], zq[16][8], z_odd[16][8], zq_odd[16][8];
};
// The layers that pair whole vectors (ζ index below 32) use one ζ per
// butterfly: ζ and ζ·q^-1 (and −ζ, −ζ·q^-1 for the inverse) in every lane,
// read from here as a memory operand of the products. Built in registers,
// each took a scalar multiply, a move and a broadcast per butterfly, an
// eighth of the transform's instructions.
struct alignas(32) BroadcastZetas {
  std::int32_t z[32][8], zq[32][8];
};
struct alignas(32) Tables {
  LayerZetas fwd[3], inv[3];
  BroadcastZetas bfwd, binv;
};

inline int fwd_index(int len, int b) { return 128 / len + b; }
inline int inv_index(int len, int b) { return 256 / len - 1 - b; }
inline std::int32_t times_qinv(std::int32_t z) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(z) * static_cast<std::uint32_t>(kQInv));
}

void fill_layer(LayerZetas& out, int form, bool inverse) {
  const int len = kFormLen[form];
  for (int pair = 0; pair < 16; ++pair) {
    for (int l = 0; l < 8; ++l) {
      const int block = (16 * pair + kFormLeft[form][l]) / (2 * len);
      const std::int32_t z = inverse ? -kZetas[inv_index(len, block)] : kZetas[fwd_index(len, block)];
      out.z[pair][l] = z;
      out.zq[pair][l] = times_qinv(z);
    }
    for (int l = 0; l < 8; ++l) {
      out.z_odd[pair][l] = out.z[pair][l | 1];
      out.zq_odd[pair][l] = out.zq[pair][l | 1];
    }
  }
}

const Tables& tables() {
  static const Tables t = [] {
    Tables x{};
    for (int f = 0; f < 3; ++f) {
      fill_layer(x.fwd[f], f, false);
      fill_layer(x.inv[f], f, true);
    }
    for (int k = 0; k < 32; ++k) {
      for (int l = 0; l < 8; ++l) {
        x.bfwd.z[k][l] = kZetas[k];
        x.bfwd.zq[k][l] = times_qinv(kZetas[k]);
        x.binv.z[k][l] = -kZetas[k];
        x.binv.zq[k][l] = times_qinv(-kZetas[k]);
      }
    }
    return x;
  }();
  return t;
}

ORVIM_AVX2 inline __m256i load(const std::int32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
ORVIM_AVX2 inline void store(std::int32_t* p, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }

// The odd 32-bit lanes moved down to the even positions, where vpmuldq
// reads them. vmovshdup runs on the shuffle port, which the products and
// shifts of the butterflies leave mostly idle.
ORVIM_AVX2 inline __m256i odd_lanes(__m256i a) {
  return _mm256_castps_si256(_mm256_movehdup_ps(_mm256_castsi256_ps(a)));
}

// montgomery_reduce(a · z) per lane, with z·q^-1 given, and both again in
// the even positions for the odd lanes (for a broadcast ζ they are the same
// vectors). t·q and a·z agree in their low 32 bits by construction, so the
// high halves subtract as 32-bit lanes without a borrow: the difference of
// the even products lands in the odd lanes, where vmovshdup takes it.
ORVIM_AVX2 inline __m256i mont_mul(__m256i a, __m256i z, __m256i z_qinv, __m256i z_odd, __m256i zq_odd) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i a_odd = odd_lanes(a);
  const __m256i p_even = _mm256_mul_epi32(a, z);
  const __m256i p_odd = _mm256_mul_epi32(a_odd, z_odd);
  const __m256i t_even = _mm256_mul_epi32(_mm256_mul_epi32(a, z_qinv), q);
  const __m256i t_odd = _mm256_mul_epi32(_mm256_mul_epi32(a_odd, zq_odd), q);
  const __m256i r_even = _mm256_sub_epi32(p_even, t_even);
  const __m256i r_odd = _mm256_sub_epi32(p_odd, t_odd);
  return _mm256_blend_epi32(odd_lanes(r_even), r_odd, 0xAA);
}
// The same with the lane ζ of a table row.
ORVIM_AVX2 inline __m256i mont_mul_lanes(__m256i a, const LayerZetas& t, int pair) {
  return mont_mul(a, load(t.z[pair]), load(t.zq[pair]), load(t.z_odd[pair]), load(t.zq_odd[pair]));
}
// The same for a ζ broadcast to every lane.
ORVIM_AVX2 inline __m256i mont_mul_bcast(__m256i a, __m256i z, __m256i z_qinv) { return mont_mul(a, z, z_qinv, z, z_qinv); }

ORVIM_AVX2 inline void ct_lanes(__m256i& x, __m256i& y, const LayerZetas& t, int pair) {
  const __m256i m = mont_mul_lanes(y, t, pair);
  y = _mm256_sub_epi32(x, m);
  x = _mm256_add_epi32(x, m);
}
// (x, y) -> (x + y, z·(x − y)) with z already negated as in the portable code.
ORVIM_AVX2 inline void gs_lanes(__m256i& x, __m256i& y, const LayerZetas& t, int pair) {
  const __m256i u = x;
  x = _mm256_add_epi32(u, y);
  y = mont_mul_lanes(_mm256_sub_epi32(u, y), t, pair);
}

// The steps between the forms (see kFormLeft), each its own inverse:
// natural <-> form 4, form 4 <-> form 2, form 2 <-> form 1. The last uses
// shifts and blends, which leave the shuffle port to the others.
ORVIM_AVX2 inline void step4(__m256i& x, __m256i& y) {
  const __m256i a = x;
  x = _mm256_permute2x128_si256(a, y, 0x20);
  y = _mm256_permute2x128_si256(a, y, 0x31);
}
ORVIM_AVX2 inline void step2(__m256i& x, __m256i& y) {
  const __m256i a = x;
  x = _mm256_unpacklo_epi64(a, y);
  y = _mm256_unpackhi_epi64(a, y);
}
ORVIM_AVX2 inline void step1(__m256i& x, __m256i& y) {
  const __m256i a = x;
  x = _mm256_blend_epi32(a, _mm256_slli_epi64(y, 32), 0xAA);
  y = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), y, 0xAA);
}

}  // namespace

// Forward butterfly with the broadcast ζ of index k (< 32).
ORVIM_AVX2 inline void ct_k(__m256i& x, __m256i& y, const BroadcastZetas& b, int k) {
  const __m256i t = mont_mul_bcast(y, load(b.z[k]), load(b.zq[k]));
  y = _mm256_sub_epi32(x, t);
  x = _mm256_add_epi32(x, t);
}
// Inverse butterfly with −ζ of index k (< 32).
ORVIM_AVX2 inline void gs_k(__m256i& x, __m256i& y, const BroadcastZetas& b, int k) {
  const __m256i t = x;
  x = _mm256_add_epi32(t, y);
  y = mont_mul_bcast(_mm256_sub_epi32(t, y), load(b.z[k]), load(b.zq[k]));
}

// The layers are merged so that each pass keeps its vectors in registers:
// layers of distance 128, 64 and 32 coefficients run on the eight vectors
// j, j+4, .., j+28; the layers of distance 16 and 8 and the three in-vector
// layers on four neighbouring vectors. Every butterfly sees the same inputs
// as in the layer-by-layer order, so the result is the same.
ORVIM_AVX2 void ntt_avx2(Poly& p) {
  const Tables& tb = tables();
  for (int j = 0; j < 4; ++j) {
    __m256i x[8];
    for (int i = 0; i < 8; ++i) x[i] = load(p.c + 8 * (j + 4 * i));
    for (int i = 0; i < 4; ++i) ct_k(x[i], x[i + 4], tb.bfwd, 1);
    for (int h = 0; h < 2; ++h) {
      for (int i = 0; i < 2; ++i) ct_k(x[4 * h + i], x[4 * h + i + 2], tb.bfwd, 2 + h);
    }
    for (int h = 0; h < 4; ++h) ct_k(x[2 * h], x[2 * h + 1], tb.bfwd, 4 + h);
    for (int i = 0; i < 8; ++i) store(p.c + 8 * (j + 4 * i), x[i]);
  }
  // Two groups of four vectors at a time: their butterflies are
  // independent, which hides the latency of the products.
  for (int k0 = 0; k0 < 8; k0 += 2) {
    __m256i v[8];
    for (int i = 0; i < 8; ++i) v[i] = load(p.c + 8 * (4 * k0 + i));
    for (int g = 0; g < 2; ++g) {
      const int k = k0 + g;
      __m256i* w = v + 4 * g;
      ct_k(w[0], w[2], tb.bfwd, 8 + k);
      ct_k(w[1], w[3], tb.bfwd, 8 + k);
      ct_k(w[0], w[1], tb.bfwd, 16 + 2 * k);
      ct_k(w[2], w[3], tb.bfwd, 17 + 2 * k);
    }
    for (int h = 0; h < 4; ++h) step4(v[2 * h], v[2 * h + 1]);
    for (int h = 0; h < 4; ++h) ct_lanes(v[2 * h], v[2 * h + 1], tb.fwd[0], 2 * k0 + h);
    for (int h = 0; h < 4; ++h) step2(v[2 * h], v[2 * h + 1]);
    for (int h = 0; h < 4; ++h) ct_lanes(v[2 * h], v[2 * h + 1], tb.fwd[1], 2 * k0 + h);
    for (int h = 0; h < 4; ++h) step1(v[2 * h], v[2 * h + 1]);
    for (int h = 0; h < 4; ++h) ct_lanes(v[2 * h], v[2 * h + 1], tb.fwd[2], 2 * k0 + h);
    for (int h = 0; h < 4; ++h) {
      step1(v[2 * h], v[2 * h + 1]);
      step2(v[2 * h], v[2 * h + 1]);
      step4(v[2 * h], v[2 * h + 1]);
    }
    for (int i = 0; i < 8; ++i) store(p.c + 8 * (4 * k0 + i), v[i]);
  }
}

ORVIM_AVX2 void invntt_avx2(Poly& p) {
  const Tables& tb = tables();
  for (int k0 = 0; k0 < 8; k0 += 2) {
    __m256i v[8];
    for (int i = 0; i < 8; ++i) v[i] = load(p.c + 8 * (4 * k0 + i));
    for (int h = 0; h < 4; ++h) {
      step4(v[2 * h], v[2 * h + 1]);
      step2(v[2 * h], v[2 * h + 1]);
      step1(v[2 * h], v[2 * h + 1]);
    }
    for (int h = 0; h < 4; ++h) gs_lanes(v[2 * h], v[2 * h + 1], tb.inv[2], 2 * k0 + h);
    for (int h = 0; h < 4; ++h) step1(v[2 * h], v[2 * h + 1]);
    for (int h = 0; h < 4; ++h) gs_lanes(v[2 * h], v[2 * h + 1], tb.inv[1], 2 * k0 + h);
    for (int h = 0; h < 4; ++h) step2(v[2 * h], v[2 * h + 1]);
    for (int h = 0; h < 4; ++h) gs_lanes(v[2 * h], v[2 * h + 1], tb.inv[0], 2 * k0 + h);
    for (int h = 0; h < 4; ++h) step4(v[2 * h], v[2 * h + 1]);
    for (int g = 0; g < 2; ++g) {
      // Distance 8: blocks 2k and 2k+1 of 16; distance 16: block k of 8.
      const int k = k0 + g;
      __m256i* w = v + 4 * g;
      gs_k(w[0], w[1], tb.binv, 31 - 2 * k);
      gs_k(w[2], w[3], tb.binv, 30 - 2 * k);
      gs_k(w[0], w[2], tb.binv, 15 - k);
      gs_k(w[1], w[3], tb.binv, 15 - k);
    }
    for (int i = 0; i < 8; ++i) store(p.c + 8 * (4 * k0 + i), v[i]);
  }
  // R^2/256 mod q, as in the portable code.
  constexpr std::int32_t kF = 41978;
  const __m256i f = _mm256_set1_epi32(kF);
  const __m256i fq = _mm256_set1_epi32(times_qinv(kF));
  for (int j = 0; j < 4; ++j) {
    __m256i x[8];
    for (int i = 0; i < 8; ++i) x[i] = load(p.c + 8 * (j + 4 * i));
    for (int h = 0; h < 4; ++h) gs_k(x[2 * h], x[2 * h + 1], tb.binv, 7 - h);
    for (int h = 0; h < 2; ++h) {
      for (int i = 0; i < 2; ++i) gs_k(x[4 * h + i], x[4 * h + i + 2], tb.binv, 3 - h);
    }
    for (int i = 0; i < 4; ++i) gs_k(x[i], x[i + 4], tb.binv, 1);
    for (int i = 0; i < 8; ++i) store(p.c + 8 * (j + 4 * i), mont_mul_bcast(x[i], f, fq));
  }
}

// The products of all n pairs are summed in 64 bits (even and odd lanes
// apart) and reduced once, as the portable loop does.
namespace {
// The eight 64-bit sums of one group (even lanes, odd lanes) reduced to
// 32-bit coefficients as in mont_mul: the low halves cancel, the high ones
// subtract alone.
ORVIM_AVX2 inline __m256i reduce_sums(__m256i even, __m256i odd) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i qinv = _mm256_set1_epi32(kQInv);
  const __m256i t_even = _mm256_mul_epi32(_mm256_mul_epu32(even, qinv), q);
  const __m256i t_odd = _mm256_mul_epi32(_mm256_mul_epu32(odd, qinv), q);
  const __m256i r_even = odd_lanes(_mm256_sub_epi32(even, t_even));
  const __m256i r_odd = _mm256_sub_epi32(odd, t_odd);
  return _mm256_blend_epi32(r_even, r_odd, 0xAA);
}

// N > 0 fixes the count at compile time (a matrix row, a single product),
// so the inner loop unrolls; N = 0 takes it from n.
template <int N>
ORVIM_AVX2 inline void pointwise_rows(Poly& r, const Poly* a, const Poly* b, int n) {
  const int count = N > 0 ? N : n;
  for (int i = 0; i < 32; ++i) {
    __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
    for (int m = 0; m < count; ++m) {
      const __m256i x = load(a[m].c + 8 * i), y = load(b[m].c + 8 * i);
      even = _mm256_add_epi64(even, _mm256_mul_epi32(x, y));
      odd = _mm256_add_epi64(odd, _mm256_mul_epi32(odd_lanes(x), odd_lanes(y)));
    }
    store(r.c + 8 * i, reduce_sums(even, odd));
  }
}
}  // namespace

ORVIM_AVX2 void pointwise_acc_avx2(Poly& r, const Poly* a, const Poly* b, int n) {
  if (n == 5) {
    pointwise_rows<5>(r, a, b, n);
  } else if (n == 1) {
    pointwise_rows<1>(r, a, b, n);
  } else {
    pointwise_rows<0>(r, a, b, n);
  }
}

// One row of verification's w: the five products of Â's row and ẑ plus the
// product of ĉ and d̂ = NTT(−t1·2^d), summed in 64 bits and reduced once like
// the other sums (|sum| < 5·9q² + 81q², so |r| < q/2 + 126q²/2^32 < q).
ORVIM_AVX2 void pointwise_row_plus_avx2(Poly& r, const Poly* a, const Poly* b, const Poly& c, const Poly& d) {
  for (int i = 0; i < 32; ++i) {
    __m256i x = load(c.c + 8 * i), y = load(d.c + 8 * i);
    __m256i even = _mm256_mul_epi32(x, y), odd = _mm256_mul_epi32(odd_lanes(x), odd_lanes(y));
    for (int m = 0; m < 5; ++m) {
      x = load(a[m].c + 8 * i);
      y = load(b[m].c + 8 * i);
      even = _mm256_add_epi64(even, _mm256_mul_epi32(x, y));
      odd = _mm256_add_epi64(odd, _mm256_mul_epi32(odd_lanes(x), odd_lanes(y)));
    }
    store(r.c + 8 * i, reduce_sums(even, odd));
  }
}

// Eight coefficients (20 bytes) per step. The masked load reads the five
// words that hold them, so the last step stays inside the 640 bytes; the
// dword permute puts bytes 0..15 in the low 128-bit half and bytes 8..23 in
// the high one, and a byte shuffle gives each coefficient its three bytes,
// shifted right by 4 for the odd ones.
namespace {
// One step of unpack_z: coefficients 8i..8i+7.
struct ZUnpacker {
  __m256i words5, halves, shuf, shifts, mask20, gamma1;
  ORVIM_AVX2 ZUnpacker()
      : words5(_mm256_setr_epi32(-1, -1, -1, -1, -1, 0, 0, 0)),
        halves(_mm256_setr_epi32(0, 1, 2, 3, 2, 3, 4, 5)),
        shuf(_mm256_setr_epi8(0, 1, 2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1,  //
                              2, 3, 4, -1, 4, 5, 6, -1, 7, 8, 9, -1, 9, 10, 11, -1)),
        shifts(_mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4)),
        mask20(_mm256_set1_epi32(0xFFFFF)),
        gamma1(_mm256_set1_epi32(1 << 19)) {}
  ORVIM_AVX2 __m256i step(const std::uint8_t* in, int i) const {
    const __m256i raw = _mm256_maskload_epi32(reinterpret_cast<const int*>(in + 20 * i), words5);
    __m256i v = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(raw, halves), shuf);
    v = _mm256_and_si256(_mm256_srlv_epi32(v, shifts), mask20);
    return _mm256_sub_epi32(gamma1, v);
  }
};
}  // namespace

ORVIM_AVX2 void unpack_z_avx2(const std::uint8_t* in, Poly& p) {
  const ZUnpacker z;
  for (int i = 0; i < kN / 8; ++i) store(p.c + 8 * i, z.step(in, i));
}

// The signature's z is public, so the early exit of the caller is fine;
// the check itself has no branch per coefficient.
ORVIM_AVX2 std::uint32_t unpack_z_bounded_avx2(const std::uint8_t* in, Poly& p, std::int32_t bound) {
  const ZUnpacker z;
  const __m256i limit = _mm256_set1_epi32(bound - 1);
  __m256i over = _mm256_setzero_si256();
  for (int i = 0; i < kN / 8; ++i) {
    const __m256i v = z.step(in, i);
    store(p.c + 8 * i, v);
    over = _mm256_or_si256(over, _mm256_cmpgt_epi32(_mm256_abs_epi32(v), limit));
  }
  return _mm256_testz_si256(over, over) ? 0u : 1u;
}

// Sixty-four nibbles per step, from eight vectors of 32-bit coefficients:
// two rounds of saturating packs (values are below 16, so nothing
// saturates) give bytes, a multiply-add joins each pair as lo + 16·hi, a
// last pack gives 32 bytes, and a quadword then a byte permute undo the
// packs' interleaving of the 128-bit halves.
ORVIM_AVX2 void w1_pack_avx2(const Poly& w1, std::uint8_t out[128]) {
  const __m256i join = _mm256_set1_epi16(0x1001);
  const __m256i order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                         0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  for (int k = 0; k < kN / 64; ++k) {
    const std::int32_t* c = w1.c + 64 * k;
    __m256i half[2];
    for (int h = 0; h < 2; ++h) {
      const std::int32_t* q = c + 32 * h;
      const __m256i ab = _mm256_packus_epi32(load(q), load(q + 8));
      const __m256i cd = _mm256_packus_epi32(load(q + 16), load(q + 24));
      half[h] = _mm256_maddubs_epi16(_mm256_packus_epi16(ab, cd), join);
    }
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(half[0], half[1]), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * k), _mm256_shuffle_epi8(bytes, order));
  }
}

// Eight 10-bit coefficients (10 bytes) per step, as unpack_z does; the
// last step reads through a copy so that no load passes the 320 bytes.
ORVIM_AVX2 void unpack_t1_shifted_avx2(const std::uint8_t* in, Poly& p) {
  const __m256i words3 = _mm256_setr_epi32(-1, -1, -1, 0, 0, 0, 0, 0);
  const __m256i halves = _mm256_setr_epi32(0, 1, 2, 3, 1, 2, 3, 3);
  const __m256i shuf = _mm256_setr_epi8(0, 1, -1, -1, 1, 2, -1, -1, 2, 3, -1, -1, 3, 4, -1, -1,  //
                                        1, 2, -1, -1, 2, 3, -1, -1, 3, 4, -1, -1, 4, 5, -1, -1);
  const __m256i shifts = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i mask10 = _mm256_set1_epi32(0x3FF);
  alignas(16) std::uint8_t last[12] = {};
  std::memcpy(last, in + 310, 10);
  for (int i = 0; i < kN / 8; ++i) {
    const std::uint8_t* src = i + 1 < kN / 8 ? in + 10 * i : last;
    const __m256i raw = _mm256_maskload_epi32(reinterpret_cast<const int*>(src), words3);
    __m256i v = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(raw, halves), shuf);
    v = _mm256_and_si256(_mm256_srlv_epi32(v, shifts), mask10);
    store(p.c + 8 * i, _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_slli_epi32(v, 13)));
  }
}

// SimpleBitPack(t1, 10 bits), eight coefficients (10 bytes) per step: the
// pairs, then the quadruples of each 128-bit half are merged into 40-bit
// words by variable shifts, and each half's word is stored. The stores are
// 8 bytes wide and overlap the next step's bytes, which it rewrites; the
// last step stores exactly its 10 bytes.
ORVIM_AVX2 void pack_t1_avx2(const Poly& p, std::uint8_t* out) {
  const __m256i pair_shift = _mm256_setr_epi32(0, 10, 0, 10, 0, 10, 0, 10);
  const __m256i quad_shift = _mm256_setr_epi64x(0, 20, 0, 20);
  const __m256i mask20 = _mm256_set1_epi64x(0xFFFFF);
  for (int i = 0; i < kN / 8; ++i) {
    const __m256i t = _mm256_sllv_epi32(load(p.c + 8 * i), pair_shift);
    const __m256i pairs = _mm256_and_si256(_mm256_or_si256(t, _mm256_srli_epi64(t, 32)), mask20);
    const __m256i x = _mm256_sllv_epi64(pairs, quad_shift);
    const __m256i quads = _mm256_or_si256(x, _mm256_srli_si256(x, 8));
    const std::uint64_t lo = static_cast<std::uint64_t>(_mm256_extract_epi64(quads, 0));
    const std::uint64_t hi = static_cast<std::uint64_t>(_mm256_extract_epi64(quads, 2));
    std::uint8_t* dst = out + 10 * i;
    if (i + 1 < kN / 8) {
      std::memcpy(dst, &lo, 8);
      std::memcpy(dst + 5, &hi, 8);
    } else {
      std::memcpy(dst, &lo, 5);
      std::memcpy(dst + 5, &hi, 5);
    }
  }
}

// BitPack(·, η, η) with η = 4, 32 coefficients (16 bytes) per step: η − c
// is in [0, 8], so two saturating packs bring the 32 lanes to bytes (in the
// packs' lane order, which a dword permutation puts back), and each byte
// pair becomes one byte, the even coefficient in the low nibble.
ORVIM_AVX2 void pack_eta_avx2(const Poly& p, std::uint8_t* out) {
  const __m256i eta = _mm256_set1_epi32(4);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i low4 = _mm256_set1_epi16(0x000F);
  const __m256i high4 = _mm256_set1_epi16(0x00F0);
  for (int i = 0; i < kN / 32; ++i) {
    const std::int32_t* c = p.c + 32 * i;
    const __m256i a0 = _mm256_sub_epi32(eta, load(c)), a1 = _mm256_sub_epi32(eta, load(c + 8));
    const __m256i a2 = _mm256_sub_epi32(eta, load(c + 16)), a3 = _mm256_sub_epi32(eta, load(c + 24));
    const __m256i bytes = _mm256_permutevar8x32_epi32(
        _mm256_packus_epi16(_mm256_packs_epi32(a0, a1), _mm256_packs_epi32(a2, a3)), order);
    const __m256i nibbles =
        _mm256_or_si256(_mm256_and_si256(bytes, low4), _mm256_and_si256(_mm256_srli_epi16(bytes, 4), high4));
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(nibbles, nibbles), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm256_castsi256_si128(packed));
  }
}

// BitPack(·, 2^12 − 1, 2^12), eight coefficients (13 bytes) per step: the
// 13-bit values 2^12 − c are merged pairwise into 26-bit and then into
// 52-bit words, one per 128-bit half, and the two halves' words into the
// 104-bit group. The last step stores exactly its 13 bytes; the others
// store 16 and the next step rewrites the overlap.
ORVIM_AVX2 void pack_t0_avx2(const Poly& p, std::uint8_t* out) {
  const __m256i half = _mm256_set1_epi32(1 << 12);
  const __m256i mask13 = _mm256_set1_epi32(0x1FFF);
  const __m256i pair_shift = _mm256_setr_epi32(0, 13, 0, 13, 0, 13, 0, 13);
  const __m256i quad_shift = _mm256_setr_epi64x(0, 26, 0, 26);
  const __m256i mask26 = _mm256_set1_epi64x(0x3FFFFFF);
  for (int i = 0; i < kN / 8; ++i) {
    const __m256i v = _mm256_and_si256(_mm256_sub_epi32(half, load(p.c + 8 * i)), mask13);
    const __m256i t = _mm256_sllv_epi32(v, pair_shift);
    const __m256i pairs = _mm256_and_si256(_mm256_or_si256(t, _mm256_srli_epi64(t, 32)), mask26);
    const __m256i x = _mm256_sllv_epi64(pairs, quad_shift);
    const __m256i quads = _mm256_or_si256(x, _mm256_srli_si256(x, 8));
    const std::uint64_t l = static_cast<std::uint64_t>(_mm256_extract_epi64(quads, 0));
    const std::uint64_t h = static_cast<std::uint64_t>(_mm256_extract_epi64(quads, 2));
    const std::uint64_t lo = l | h << 52, hi = h >> 12;
    std::uint8_t* dst = out + 13 * i;
    std::memcpy(dst, &lo, 8);
    std::memcpy(dst + 8, &hi, i + 1 < kN / 8 ? 8 : 5);
  }
}

// static_cast to 16 bits of coefficients that fit (saturating packs give
// the same values), in order.
ORVIM_AVX2 void narrow16_avx2(const Poly& in, std::int16_t out[kN]) {
  for (int i = 0; i < kN / 16; ++i) {
    const __m256i packed = _mm256_packs_epi32(load(in.c + 16 * i), load(in.c + 16 * i + 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * i), _mm256_permute4x64_epi64(packed, 0xD8));
  }
}

// barrett_reduce of ML-KEM on 32-bit lanes: t = (v·a + 2^25) >> 26,
// a − t·q, the same integers as the 16-bit scalar form.
ORVIM_AVX2 void widen_barrett_avx2(const std::int16_t in[kN], Poly& out) {
  const __m256i v = _mm256_set1_epi32(((1 << 26) + 3329 / 2) / 3329);
  const __m256i round = _mm256_set1_epi32(1 << 25);
  const __m256i q = _mm256_set1_epi32(3329);
  for (int i = 0; i < kN / 8; ++i) {
    const __m256i a = _mm256_cvtepi16_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(in + 8 * i)));
    const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(a, v), round), 26);
    store(out.c + 8 * i, _mm256_sub_epi32(a, _mm256_mullo_epi32(t, q)));
  }
}

// ---- Signing's coefficient loops ------------------------------------------
// Each is the portable loop with eight lanes at a time: the same reductions
// (reduce32, caddq, centring, Decompose with γ2 = (q − 1)/32) in the same
// order, branch-free; the rejection flags are or-ed into one mask.

namespace {

constexpr std::int32_t kGamma2 = (kQ - 1) / 32;

// The multiplications by constants below are shifts and adds (vpmulld is
// two µops with ten cycles of latency): q = 2^23 − 2^13 + 1, 1025 = 2^10 +
// 1, 2γ2 = 2^19 − 2^9. The products are the same 32-bit values.
static_assert(kQ == (1 << 23) - (1 << 13) + 1);
ORVIM_AVX2 inline __m256i v_times_q(__m256i t) {
  return _mm256_add_epi32(_mm256_sub_epi32(_mm256_slli_epi32(t, 23), _mm256_slli_epi32(t, 13)), t);
}
ORVIM_AVX2 inline __m256i v_reduce32(__m256i a) {
  const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(1 << 22)), 23);
  return _mm256_sub_epi32(a, v_times_q(t));
}
ORVIM_AVX2 inline __m256i v_caddq(__m256i a) {
  return _mm256_add_epi32(a, _mm256_and_si256(_mm256_srai_epi32(a, 31), _mm256_set1_epi32(kQ)));
}
ORVIM_AVX2 inline __m256i v_freeze(__m256i a) { return v_caddq(v_reduce32(a)); }
// Centred representative: freeze, then minus q above (q − 1)/2.
ORVIM_AVX2 inline __m256i v_centre(__m256i a) {
  a = v_freeze(a);
  const __m256i above = _mm256_srai_epi32(_mm256_sub_epi32(_mm256_set1_epi32((kQ - 1) / 2), a), 31);
  return _mm256_sub_epi32(a, _mm256_and_si256(above, _mm256_set1_epi32(kQ)));
}
// Decompose(r) for r in [0, q): high part r1 and centred low part r0.
ORVIM_AVX2 inline __m256i v_decompose(__m256i r, __m256i& r0) {
  __m256i a1 = _mm256_srai_epi32(_mm256_add_epi32(r, _mm256_set1_epi32(127)), 7);
  const __m256i a1_1025 = _mm256_add_epi32(_mm256_slli_epi32(a1, 10), a1);
  a1 = _mm256_srai_epi32(_mm256_add_epi32(a1_1025, _mm256_set1_epi32(1 << 21)), 22);
  a1 = _mm256_and_si256(a1, _mm256_set1_epi32(15));
  static_assert(2 * kGamma2 == (1 << 19) - (1 << 9));
  __m256i a0 = _mm256_sub_epi32(r, _mm256_sub_epi32(_mm256_slli_epi32(a1, 19), _mm256_slli_epi32(a1, 9)));
  const __m256i above = _mm256_srai_epi32(_mm256_sub_epi32(_mm256_set1_epi32((kQ - 1) / 2), a0), 31);
  r0 = _mm256_sub_epi32(a0, _mm256_and_si256(above, _mm256_set1_epi32(kQ)));
  return a1;
}
// All-ones lanes where |a| >= bound.
ORVIM_AVX2 inline __m256i v_exceeds(__m256i a, std::int32_t bound) {
  return _mm256_cmpgt_epi32(_mm256_abs_epi32(a), _mm256_set1_epi32(bound - 1));
}
ORVIM_AVX2 inline std::uint32_t any_lane(__m256i m) {
  return static_cast<std::uint32_t>(_mm256_testz_si256(m, m) == 0);
}

}  // namespace

ORVIM_AVX2 void power2round_avx2(const Poly& t, const Poly& s2, Poly& t1, Poly& t0) {
  for (int i = 0; i < kN / 8; ++i) {
    const __m256i r = v_freeze(_mm256_add_epi32(load(t.c + 8 * i), load(s2.c + 8 * i)));
    const __m256i r1 = _mm256_srai_epi32(_mm256_add_epi32(r, _mm256_set1_epi32((1 << 12) - 1)), 13);
    store(t1.c + 8 * i, r1);
    store(t0.c + 8 * i, _mm256_sub_epi32(r, _mm256_slli_epi32(r1, 13)));
  }
}

ORVIM_AVX2 void reduce32_avx2(Poly& p) {
  for (int i = 0; i < kN / 8; ++i) store(p.c + 8 * i, v_reduce32(load(p.c + 8 * i)));
}

ORVIM_AVX2 void freeze_high_bits_avx2(Poly& w, Poly& w1) {
  for (int i = 0; i < kN / 8; ++i) {
    const __m256i r = v_freeze(load(w.c + 8 * i));
    __m256i r0;
    store(w.c + 8 * i, r);
    store(w1.c + 8 * i, v_decompose(r, r0));
  }
}

ORVIM_AVX2 std::uint32_t add_centred_check_avx2(Poly& z, const Poly& y, std::int32_t bound) {
  __m256i bad = _mm256_setzero_si256();
  for (int i = 0; i < kN / 8; ++i) {
    const __m256i v = _mm256_add_epi32(load(y.c + 8 * i), v_centre(load(z.c + 8 * i)));
    store(z.c + 8 * i, v);
    bad = _mm256_or_si256(bad, v_exceeds(v, bound));
  }
  return any_lane(bad);
}

ORVIM_AVX2 std::uint32_t low_bits_check_avx2(Poly& cs2, const Poly& w, std::int32_t bound) {
  __m256i bad = _mm256_setzero_si256();
  for (int i = 0; i < kN / 8; ++i) {
    const __m256i r = v_freeze(_mm256_sub_epi32(load(w.c + 8 * i), v_centre(load(cs2.c + 8 * i))));
    store(cs2.c + 8 * i, r);
    __m256i r0;
    v_decompose(r, r0);
    bad = _mm256_or_si256(bad, v_exceeds(r0, bound));
  }
  return any_lane(bad);
}

ORVIM_AVX2 std::uint32_t make_hints_avx2(Poly& h, const Poly& ct0_in, const Poly& r_in, std::uint32_t& count) {
  __m256i bad = _mm256_setzero_si256();
  __m256i ones = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi32(1);
  for (int i = 0; i < kN / 8; ++i) {
    const __m256i ct0 = v_centre(load(ct0_in.c + 8 * i));
    bad = _mm256_or_si256(bad, v_exceeds(ct0, kGamma2));
    const __m256i r = load(r_in.c + 8 * i);
    __m256i r0;
    const __m256i h1 = v_decompose(v_freeze(_mm256_add_epi32(r, ct0)), r0);
    const __m256i h2 = v_decompose(r, r0);
    const __m256i bit = _mm256_andnot_si256(_mm256_cmpeq_epi32(h1, h2), one);
    store(h.c + 8 * i, bit);
    ones = _mm256_add_epi32(ones, bit);
  }
  alignas(32) std::int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), ones);
  for (int k = 0; k < 8; ++k) count += static_cast<std::uint32_t>(lanes[k]);
  return any_lane(bad);
}

namespace {
// UseHint(h, freeze(w)) on eight lanes (h lanes 0 or 1) for w from the
// inverse transform: its last step is a Montgomery product, so |w| < q and
// adding q to the negative lanes is the whole freeze.
ORVIM_AVX2 inline __m256i v_use_hint(__m256i w, __m256i h) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i r0;
  const __m256i r1 = v_decompose(v_caddq(w), r0);
  // With a hint, step r1 up when r0 > 0 and down otherwise (mod 16).
  const __m256i hint = _mm256_sub_epi32(zero, h);                                            // 0 or all ones
  const __m256i step = _mm256_or_si256(_mm256_cmpgt_epi32(r0, zero), _mm256_set1_epi32(1));  // -1 | 1 = -1, 0 | 1 = 1
  const __m256i up = _mm256_sub_epi32(zero, step);  // +1 where r0 > 0, else -1
  const __m256i moved = _mm256_and_si256(_mm256_add_epi32(r1, up), _mm256_set1_epi32(15));
  return _mm256_blendv_epi8(r1, moved, hint);
}
}  // namespace

// UseHint then w1_pack_avx2's packing, on each group of 64 coefficients in
// registers: the hinted high bits never go through memory.
ORVIM_AVX2 void use_hint_pack_avx2(const Poly& w, const Poly& h, std::uint8_t out[128]) {
  const __m256i join = _mm256_set1_epi16(0x1001);
  const __m256i order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                         0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  for (int k = 0; k < kN / 64; ++k) {
    __m256i half[2];
    for (int g = 0; g < 2; ++g) {
      const int o = 64 * k + 32 * g;
      __m256i r[4];
      for (int j = 0; j < 4; ++j) r[j] = v_use_hint(load(w.c + o + 8 * j), load(h.c + o + 8 * j));
      const __m256i ab = _mm256_packus_epi32(r[0], r[1]);
      const __m256i cd = _mm256_packus_epi32(r[2], r[3]);
      half[g] = _mm256_maddubs_epi16(_mm256_packus_epi16(ab, cd), join);
    }
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(half[0], half[1]), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * k), _mm256_shuffle_epi8(bytes, order));
  }
}

namespace {

// For an 8-bit mask of accepted 32-bit values, the lane permutation that
// packs them to the front.
struct alignas(32) CompressTable {
  std::int32_t idx[256][8];
};
constexpr CompressTable make_compress_table() {
  CompressTable t{};
  for (int m = 0; m < 256; ++m) {
    int k = 0;
    for (int i = 0; i < 8; ++i) {
      if (m & (1 << i)) t.idx[m][k++] = i;
    }
    for (; k < 8; ++k) t.idx[m][k] = 0;
  }
  return t;
}
constexpr CompressTable kCompress = make_compress_table();

}  // namespace

// Eight candidates (24 bytes) per step: each 3-byte group becomes a 32-bit
// lane by a byte shuffle, the top bit is cleared, the lanes below q are
// packed to the front by a table permutation. The matrix is public, so the
// mask-indexed lookups reveal nothing.
ORVIM_AVX2 int rej_uniform_avx2(std::int32_t* out, int count, const std::uint8_t* buf, std::size_t len,
                                std::size_t& pos) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i mask23 = _mm256_set1_epi32(0x7FFFFF);
  const __m256i shuf = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                        0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  std::size_t p = pos;
  while (count <= kN - 8 && p + 24 <= len) {
    // Bytes 0..15 in the low half and 12..23 in the high one, read as 16 +
    // 8 bytes: no load passes the group, so the last group of a block
    // needs no copy. (Two 16-byte loads, the second at byte 8, would save
    // the alignment shuffle but straddle more of the 32-byte stores that
    // just wrote the block, and wait for them.)
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + p));
    const __m128i tail = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(buf + p + 16));
    const __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), _mm_alignr_epi8(tail, lo, 12), 1);
    __m256i v = _mm256_and_si256(_mm256_shuffle_epi8(bytes, shuf), mask23);
    const unsigned m = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, v))));
    v = _mm256_permutevar8x32_epi32(v, _mm256_load_si256(reinterpret_cast<const __m256i*>(kCompress.idx[m])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + count), v);
    count += __builtin_popcount(m);
    p += 24;
  }
  pos = p;
  return count;
}

// Up to sixteen candidates per step: one byte permute spreads 48 bytes into
// sixteen 32-bit lanes (the fourth byte of each zeroed), and the register
// form of vpcompressd packs the accepted ones. The masked load reads only
// the 48 bytes, so it never leaves the buffer.
ORVIM_AVX512VBMI int rej_uniform_avx512(std::int32_t* out, int count, const std::uint8_t* buf, std::size_t len,
                                        std::size_t& pos) {
  const __m512i q = _mm512_set1_epi32(kQ);
  const __m512i mask23 = _mm512_set1_epi32(0x7FFFFF);
  alignas(64) static constexpr std::uint8_t kSpread[64] = {
      0,  1,  2,  0, 3,  4,  5,  0, 6,  7,  8,  0, 9,  10, 11, 0, 12, 13, 14, 0, 15, 16,
      17, 0,  18, 19, 20, 0, 21, 22, 23, 0, 24, 25, 26, 0, 27, 28, 29, 0, 30, 31, 32, 0,
      33, 34, 35, 0,  36, 37, 38, 0, 39, 40, 41, 0, 42, 43, 44, 0, 45, 46, 47, 0};
  const __m512i spread = _mm512_load_si512(kSpread);
  constexpr __mmask64 kThreeOfFour = 0x7777777777777777ULL;
  std::size_t p = pos;
  while (count <= kN - 16 && p + 3 <= len) {
    // A short last step (a block's final 24 bytes) loads and keeps only the
    // whole candidates that remain.
    const std::size_t candidates = std::min<std::size_t>(16, (len - p) / 3);
    const __mmask64 load_mask = _bzhi_u64(~0ULL, static_cast<unsigned>(3 * candidates));
    const __m512i bytes = _mm512_maskz_loadu_epi8(load_mask, buf + p);
    const __m512i v = _mm512_and_si512(_mm512_maskz_permutexvar_epi8(kThreeOfFour, spread, bytes), mask23);
    const __mmask16 keep =
        _mm512_mask_cmplt_epu32_mask(static_cast<__mmask16>(_bzhi_u32(0xFFFF, static_cast<unsigned>(candidates))), v, q);
    _mm512_storeu_si512(out + count, _mm512_maskz_compress_epi32(keep, v));
    count += _mm_popcnt_u32(keep);
    p += 3 * candidates;
  }
  pos = p;
  return count;
}

// The same on 256-bit vectors (AVX-512VL and VBMI forms of the byte
// permute, the masked load and vpcompressd): eight candidates per step, the
// last with the whole candidates left.
ORVIM_AVX512VBMI int rej_uniform_avx512vl(std::int32_t* out, int count, const std::uint8_t* buf, std::size_t len,
                                          std::size_t& pos) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i mask23 = _mm256_set1_epi32(0x7FFFFF);
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0,  //
                                          12, 13, 14, 0, 15, 16, 17, 0, 18, 19, 20, 0, 21, 22, 23, 0);
  constexpr __mmask32 kThreeOfFour = 0x77777777u;
  std::size_t p = pos;
  while (count <= kN - 8 && p + 3 <= len) {
    const std::size_t candidates = std::min<std::size_t>(8, (len - p) / 3);
    const __mmask32 load_mask = _bzhi_u32(~0u, static_cast<unsigned>(3 * candidates));
    const __m256i bytes = _mm256_maskz_loadu_epi8(load_mask, buf + p);
    const __m256i v = _mm256_and_si256(_mm256_maskz_permutexvar_epi8(kThreeOfFour, spread, bytes), mask23);
    const __mmask8 keep =
        _mm256_mask_cmplt_epu32_mask(static_cast<__mmask8>(_bzhi_u32(0xFF, static_cast<unsigned>(candidates))), v, q);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + count), _mm256_maskz_compress_epi32(keep, v));
    count += _mm_popcnt_u32(keep);
    p += 3 * candidates;
  }
  pos = p;
  return count;
}

// RejBoundedPoly's step for eta = 4 on secret bytes: sixteen nibble
// candidates (eight bytes) per step, the accepted ones packed to the front
// by the register form of vpcompressd, whose timing does not depend on the
// mask. As in the portable loop, how many candidates were accepted decides
// where the next ones go; which values they hold never shows.
ORVIM_AVX512VL int rej_eta_avx512vl(std::int32_t* out, int count, const std::uint8_t* buf, std::size_t len,
                                    std::size_t& pos) {
  const __m256i nine = _mm256_set1_epi32(9);
  const __m256i eta = _mm256_set1_epi32(4);
  const __m256i nibble = _mm256_set1_epi32(0x0F);
  std::size_t p = pos;
  while (count <= kN - 16 && p + 8 <= len) {
    long long word;
    std::memcpy(&word, buf + p, 8);
    const __m256i bytes = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(word));
    const __m256i lo = _mm256_and_si256(bytes, nibble);
    const __m256i hi = _mm256_srli_epi32(bytes, 4);
    const __m256i a = _mm256_unpacklo_epi32(lo, hi);  // l0 h0 l1 h1 | l4 h4 l5 h5
    const __m256i b = _mm256_unpackhi_epi32(lo, hi);  // l2 h2 l3 h3 | l6 h6 l7 h7
    const __m256i halves[2] = {_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31)};
    for (const __m256i& v : halves) {
      const __mmask8 keep = _mm256_cmplt_epu32_mask(v, nine);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + count),
                          _mm256_maskz_compress_epi32(keep, _mm256_sub_epi32(eta, v)));
      count += _mm_popcnt_u32(keep);
    }
    p += 8;
  }
  pos = p;
  return count;
}

// RejBoundedPoly's step for eta = 4 on plain AVX2: sixteen nibble
// candidates (eight bytes) per step, like rej_eta_avx512vl, but without
// vpcompressd and without a table indexed by the acceptance mask (the bytes
// are secret). Each accepted candidate moves down by the number of rejected
// ones before it (an exclusive prefix sum of the rejection flags, at most
// 15): four rounds of constant byte shuffles move it by 1, 2, 4 and 8
// places when that bit of its count is set, and blends keep or drop each
// byte. Accepted candidates never collide: two of them keep at least one
// place between their positions after every round, as their counts differ
// by at most the rejected candidates between them. No address and no
// branch depends on a byte; as in the portable loop, only the number
// accepted shows, through where the next step writes.
ORVIM_AVX2 int rej_eta_avx2(std::int32_t* out, int count, const std::uint8_t* buf, std::size_t len,
                            std::size_t& pos) {
  const __m128i low4 = _mm_set1_epi8(0x0F);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i one = _mm_set1_epi8(1);
  const __m128i five = _mm_set1_epi8(5);
  const __m128i zero = _mm_setzero_si128();
  // Byte k of the result is byte k + 2^b of the input (0 past the end).
  const __m128i down[4] = {
      _mm_setr_epi8(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, -1),
      _mm_setr_epi8(2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, -1, -1),
      _mm_setr_epi8(4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1),
      _mm_setr_epi8(8, 9, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1),
  };
  std::size_t p = pos;
  // The same step on sixteen bytes at once: every shuffle, shift and blend
  // above stays within a 128-bit half, so each half runs the step on its
  // own eight bytes, and the low half's accepted count places the high
  // half's output.
  {
    const __m256i low4w = _mm256_set1_epi8(0x0F);
    const __m256i ninew = _mm256_set1_epi8(9);
    const __m256i onew = _mm256_set1_epi8(1);
    const __m256i fivew = _mm256_set1_epi8(5);
    const __m256i zerow = _mm256_setzero_si256();
    __m256i downw[4];
    for (int r = 0; r < 4; ++r) downw[r] = _mm256_broadcastsi128_si256(down[r]);
    while (count <= kN - 32 && p + 16 <= len) {
      // Bytes p .. p + 7 in the low half, p + 8 .. p + 15 in the high one,
      // each in its half's low eight bytes.
      const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + p));
      const __m256i b = _mm256_permute4x64_epi64(_mm256_castsi128_si256(raw), 0x10);
      const __m256i nib = _mm256_unpacklo_epi8(_mm256_and_si256(b, low4w), _mm256_and_si256(_mm256_srli_epi16(b, 4), low4w));
      const __m256i ok = _mm256_cmpgt_epi8(ninew, nib);
      const __m256i rej = _mm256_andnot_si256(ok, onew);
      __m256i before = _mm256_add_epi8(rej, _mm256_slli_si256(rej, 1));
      before = _mm256_add_epi8(before, _mm256_slli_si256(before, 2));
      before = _mm256_add_epi8(before, _mm256_slli_si256(before, 4));
      before = _mm256_add_epi8(before, _mm256_slli_si256(before, 8));
      before = _mm256_sub_epi8(before, rej);
      __m256i x = _mm256_and_si256(ok, _mm256_or_si256(_mm256_slli_epi16(before, 4), _mm256_add_epi8(nib, onew)));
      for (int r = 0; r < 4; ++r) {
        const __m256i y = _mm256_shuffle_epi8(x, downw[r]);
        const int up = 3 - r;
        const __m256i leaves = _mm256_sll_epi16(x, _mm_cvtsi32_si128(up));
        const __m256i arrives = _mm256_sll_epi16(y, _mm_cvtsi32_si128(up));
        x = _mm256_blendv_epi8(_mm256_blendv_epi8(x, zerow, leaves), y, arrives);
      }
      const __m256i coeffs = _mm256_sub_epi8(fivew, _mm256_and_si256(x, low4w));
      const __m128i lo = _mm256_castsi256_si128(coeffs), hi = _mm256_extracti128_si256(coeffs, 1);
      const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(ok));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + count), _mm256_cvtepi8_epi32(lo));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + count + 8), _mm256_cvtepi8_epi32(_mm_srli_si128(lo, 8)));
      count += __builtin_popcount(mask & 0xFFFFu);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + count), _mm256_cvtepi8_epi32(hi));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + count + 8), _mm256_cvtepi8_epi32(_mm_srli_si128(hi, 8)));
      count += __builtin_popcount(mask >> 16);
      p += 16;
    }
  }
  while (count <= kN - 16 && p + 8 <= len) {
    long long word;
    std::memcpy(&word, buf + p, 8);
    const __m128i b = _mm_cvtsi64_si128(word);
    const __m128i nib = _mm_unpacklo_epi8(_mm_and_si128(b, low4), _mm_and_si128(_mm_srli_epi16(b, 4), low4));
    const __m128i ok = _mm_cmpgt_epi8(nine, nib);
    const __m128i rej = _mm_andnot_si128(ok, one);
    __m128i before = _mm_add_epi8(rej, _mm_slli_si128(rej, 1));
    before = _mm_add_epi8(before, _mm_slli_si128(before, 2));
    before = _mm_add_epi8(before, _mm_slli_si128(before, 4));
    before = _mm_add_epi8(before, _mm_slli_si128(before, 8));
    before = _mm_sub_epi8(before, rej);
    // An accepted byte is (count before) · 16 + nibble + 1, a rejected one
    // 0 (it never moves and gives way to any byte moving in). The count is
    // at most 15, so the 16-bit shift carries nothing into the next byte.
    __m128i x = _mm_and_si128(ok, _mm_or_si128(_mm_slli_epi16(before, 4), _mm_add_epi8(nib, one)));
    // Round b tests bit 4 + b of each byte, shifted up to bit 7 where the
    // blends look (a 16-bit shift moves both bytes' bit 7 - n to bit 7).
    for (int r = 0; r < 4; ++r) {
      const __m128i y = _mm_shuffle_epi8(x, down[r]);
      const int up = 3 - r;
      const __m128i leaves = _mm_sll_epi16(x, _mm_cvtsi32_si128(up));
      const __m128i arrives = _mm_sll_epi16(y, _mm_cvtsi32_si128(up));
      x = _mm_blendv_epi8(_mm_blendv_epi8(x, zero, leaves), y, arrives);
    }
    const __m128i coeffs = _mm_sub_epi8(five, _mm_and_si128(x, low4));  // η − nibble
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + count), _mm256_cvtepi8_epi32(coeffs));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + count + 8), _mm256_cvtepi8_epi32(_mm_srli_si128(coeffs, 8)));
    count += __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(ok)));
    p += 8;
  }
  pos = p;
  return count;
}

}  // namespace orvim::crypto::mldsa_detail

#else  // no AVX2 on this architecture: the dispatcher never selects these

namespace orvim::crypto::mldsa_detail {
void ntt_avx2(Poly& p) { ntt_portable(p); }
void invntt_avx2(Poly& p) { invntt_portable(p); }
void pointwise_acc_avx2(Poly& r, const Poly* a, const Poly* b, int n) { pointwise_acc_portable(r, a, b, n); }
int rej_uniform_avx2(std::int32_t*, int count, const std::uint8_t*, std::size_t, std::size_t&) { return count; }
int rej_eta_avx512vl(std::int32_t*, int count, const std::uint8_t*, std::size_t, std::size_t&) { return count; }
int rej_eta_avx2(std::int32_t*, int count, const std::uint8_t*, std::size_t, std::size_t&) { return count; }
int rej_uniform_avx512(std::int32_t*, int count, const std::uint8_t*, std::size_t, std::size_t&) { return count; }
int rej_uniform_avx512vl(std::int32_t*, int count, const std::uint8_t*, std::size_t, std::size_t&) { return count; }
void reduce32_avx2(Poly&) {}
void power2round_avx2(const Poly&, const Poly&, Poly&, Poly&) {}
void unpack_z_avx2(const std::uint8_t*, Poly&) {}
std::uint32_t unpack_z_bounded_avx2(const std::uint8_t*, Poly&, std::int32_t) { return 1; }
void w1_pack_avx2(const Poly&, std::uint8_t*) {}
void pack_t1_avx2(const Poly&, std::uint8_t*) {}
void pack_eta_avx2(const Poly&, std::uint8_t*) {}
void pack_t0_avx2(const Poly&, std::uint8_t*) {}
void narrow16_avx2(const Poly&, std::int16_t*) {}
void unpack_t1_shifted_avx2(const std::uint8_t*, Poly&) {}
void widen_barrett_avx2(const std::int16_t*, Poly&) {}
void pointwise_row_plus_avx2(Poly&, const Poly*, const Poly*, const Poly&, const Poly&) {}
void use_hint_pack_avx2(const Poly&, const Poly&, std::uint8_t*) {}
void freeze_high_bits_avx2(Poly&, Poly&) {}
std::uint32_t add_centred_check_avx2(Poly&, const Poly&, std::int32_t) { return 1; }
std::uint32_t low_bits_check_avx2(Poly&, const Poly&, std::int32_t) { return 1; }
std::uint32_t make_hints_avx2(Poly&, const Poly&, const Poly&, std::uint32_t&) { return 1; }
}  // namespace orvim::crypto::mldsa_detail

#endif
