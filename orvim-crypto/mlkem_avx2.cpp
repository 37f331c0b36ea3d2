// AVX2 kernels of ML-KEM: the NTT, its inverse and the base-case products on
// sixteen 16-bit coefficients per vector.
//
// Every step is the vector form of the portable code's step (same Montgomery
// and Barrett reductions at the same points), so both paths give identical
// coefficients; the vectors are run through both.
//
// Layers with a butterfly distance of 16 or more pair whole vectors. The last
// three layers (distance 8, 4, 2) pair lanes inside vectors: two neighbouring
// vectors A and B are rearranged so that one vector holds the left halves of
// their butterflies and another the right halves, the butterfly runs on them,
// and the inverse rearrangement restores the order.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orvim-crypto/avx2_load.hpp"
#include "orvim-crypto/mlkem_poly.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#define ORVIM_AVX2 __attribute__((target("avx2")))

namespace orvim::crypto::mlkem_detail {
namespace {

constexpr std::int16_t kQInv = -3327;  // q^-1 mod 2^16

// The last three layers (butterfly distances 8, 4, 2) pair lanes inside a
// pair of vectors (a, b) = coefficients 32·p .. 32·p + 31. Three lane
// shuffles move the pair between the layers' forms (x holds the left and y
// the right members of every butterfly):
//   form 8:  x = [a0..7  | b0..7],            y = [a8..15 | b8..15]
//   form 4:  64-bit interleave of form 8      (left: distance-4 members)
//   form 2:  32-bit blend of form 4           (left: distance-2 members)
// Each shuffle is its own inverse, so the way back runs them in reverse
// order. The lane tables below are built by following coefficient indices
// through the same three shuffles.
struct LaneForms {
  int x[3][8][16];  // [form 8, 4, 2][pair][lane] -> coefficient of the left member
};
constexpr LaneForms make_lane_forms() {
  LaneForms f{};
  for (int p = 0; p < 8; ++p) {
    int a[16], b[16], x[16], y[16], x4[16], y4[16], x2[16], y2[16];
    for (int l = 0; l < 16; ++l) a[l] = 32 * p + l, b[l] = 32 * p + 16 + l;
    for (int l = 0; l < 16; ++l) x[l] = l < 8 ? a[l] : b[l - 8], y[l] = l < 8 ? a[l + 8] : b[l];
    for (int h = 0; h < 2; ++h) {
      for (int j = 0; j < 4; ++j) {
        x4[8 * h + j] = x[8 * h + j];
        x4[8 * h + 4 + j] = y[8 * h + j];
        y4[8 * h + j] = x[8 * h + 4 + j];
        y4[8 * h + 4 + j] = y[8 * h + 4 + j];
      }
    }
    for (int c = 0; c < 4; ++c) {
      x2[4 * c] = x4[4 * c], x2[4 * c + 1] = x4[4 * c + 1];
      x2[4 * c + 2] = y4[4 * c], x2[4 * c + 3] = y4[4 * c + 1];
      y2[4 * c] = x4[4 * c + 2], y2[4 * c + 1] = x4[4 * c + 3];
      y2[4 * c + 2] = y4[4 * c + 2], y2[4 * c + 3] = y4[4 * c + 3];
    }
    for (int l = 0; l < 16; ++l) f.x[0][p][l] = x[l], f.x[1][p][l] = x4[l], f.x[2][p][l] = x2[l];
    (void)y2;
  }
  return f;
}

struct alignas(32) Tables {
  // [form 8, 4, 2][pair][lane]: ζ and ζ·q^-1 of the lane's butterfly.
  std::int16_t fwd[3][8][16], fwd_qinv[3][8][16];
  std::int16_t inv[3][8][16], inv_qinv[3][8][16];
  // γ for each coefficient pair, in both lanes of the pair.
  std::int16_t gamma[256], gamma_qinv[256];
  // ζ_i and ζ_i·q^-1 in every lane, for the layers that pair whole vectors
  // (loaded from memory: cheaper than building the broadcast each time).
  std::int16_t zeta[16][16], zeta_qinv[16][16];
};
constexpr Tables make_tables() {
  constexpr LaneForms forms = make_lane_forms();
  Tables t{};
  const int lens[3] = {8, 4, 2};
  for (int f = 0; f < 3; ++f) {
    for (int p = 0; p < 8; ++p) {
      for (int l = 0; l < 16; ++l) {
        const int block = forms.x[f][p][l] / (2 * lens[f]);
        const std::int16_t zf = kNttTables.zetas[128 / lens[f] + block];
        const std::int16_t zi = kNttTables.zetas[256 / lens[f] - 1 - block];
        t.fwd[f][p][l] = zf;
        t.fwd_qinv[f][p][l] = static_cast<std::int16_t>(zf * kQInv);
        t.inv[f][p][l] = zi;
        t.inv_qinv[f][p][l] = static_cast<std::int16_t>(zi * kQInv);
      }
    }
  }
  for (int i = 0; i < 16; ++i) {
    for (int l = 0; l < 16; ++l) {
      t.zeta[i][l] = kNttTables.zetas[i];
      t.zeta_qinv[i][l] = static_cast<std::int16_t>(kNttTables.zetas[i] * kQInv);
    }
  }
  for (int i = 0; i < 128; ++i) {
    t.gamma[2 * i] = t.gamma[2 * i + 1] = kNttTables.gammas[i];
    t.gamma_qinv[2 * i] = t.gamma_qinv[2 * i + 1] = static_cast<std::int16_t>(kNttTables.gammas[i] * kQInv);
  }
  return t;
}
constexpr Tables kTables = make_tables();

ORVIM_AVX2 inline __m256i load(const std::int16_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
ORVIM_AVX2 inline void store(std::int16_t* p, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }

// Montgomery product a·z·R^-1 with z and z·q^-1 given.
ORVIM_AVX2 inline __m256i fqmul_const(__m256i a, __m256i z, __m256i z_qinv) {
  const __m256i hi = _mm256_mulhi_epi16(a, z);
  const __m256i t = _mm256_mullo_epi16(a, z_qinv);
  return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

// Same as barrett_reduce: t = (20159·a + 2^25) >> 26, a − t·q.
ORVIM_AVX2 inline __m256i barrett(__m256i a) {
  __m256i t = _mm256_mulhi_epi16(a, _mm256_set1_epi16(20159));
  t = _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(512)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
}

// The tables through a pointer the compiler cannot see through. Reading
// kTables directly, GCC folds a row whose lanes are all equal into an
// immediate and rebuilds it at every use (move, vmovd, vpbroadcastw: three
// instructions, one on the shuffle port, against none for a memory operand
// of the multiply), about a seventh of the transforms' instructions.
ORVIM_AVX2 inline const Tables& opaque_tables() {
  const Tables* t = &kTables;
  __asm__("" : "+r"(t));
  return *t;
}

// ζ of index i (and ζ·q^-1) as constant vectors.
template <int I>
ORVIM_AVX2 inline __m256i zeta() {
  return load(opaque_tables().zeta[I]);
}
template <int I>
ORVIM_AVX2 inline __m256i zeta_qinv() {
  return load(opaque_tables().zeta_qinv[I]);
}

// Forward butterfly: (x, y) -> (x + z·y, x − z·y).
ORVIM_AVX2 inline void ct_butterfly(__m256i& x, __m256i& y, __m256i z, __m256i zq) {
  const __m256i t = fqmul_const(y, z, zq);
  y = _mm256_sub_epi16(x, t);
  x = _mm256_add_epi16(x, t);
}
template <int I>
ORVIM_AVX2 inline void ct(__m256i& x, __m256i& y) {
  ct_butterfly(x, y, zeta<I>(), zeta_qinv<I>());
}

// Inverse butterfly without reduction: (x, y) -> (x + y, z·(y − x)); the
// caller reduces the sums before they could leave 16 bits.
ORVIM_AVX2 inline void gs_butterfly(__m256i& x, __m256i& y, __m256i z, __m256i zq) {
  const __m256i t = x;
  x = _mm256_add_epi16(t, y);
  y = fqmul_const(_mm256_sub_epi16(y, t), z, zq);
}
template <int I>
ORVIM_AVX2 inline void gs(__m256i& x, __m256i& y) {
  gs_butterfly(x, y, zeta<I>(), zeta_qinv<I>());
}

// The three in-vector shuffles (see LaneForms); each is an involution.
ORVIM_AVX2 inline void shuffle8(__m256i& x, __m256i& y) {
  const __m256i a = x;
  x = _mm256_permute2x128_si256(a, y, 0x20);
  y = _mm256_permute2x128_si256(a, y, 0x31);
}
ORVIM_AVX2 inline void shuffle4(__m256i& x, __m256i& y) {
  const __m256i a = x;
  x = _mm256_unpacklo_epi64(a, y);
  y = _mm256_unpackhi_epi64(a, y);
}
ORVIM_AVX2 inline void shuffle2(__m256i& x, __m256i& y) {
  const __m256i a = x;
  x = _mm256_blend_epi32(a, _mm256_slli_epi64(y, 32), 0xAA);
  y = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), y, 0xAA);
}

// The transforms run in two passes over memory. Pass A: distances 128, 64
// and 32 pair vector i with i + 8, i + 4 and i + 2, so the eight vectors of
// one parity (g, g + 2, .., g + 14) form a closed group that stays in
// registers. Pass B: distance 16 pairs vectors 2p and 2p + 1, and the three
// in-vector layers work on the same pair.
ORVIM_AVX2 inline __m256i* vecs(Poly& p) { return reinterpret_cast<__m256i*>(p.c); }

// Forward pass A for the vectors of parity G. Bounds: |in| < q, and each
// layer adds less than q.
template <int G>
ORVIM_AVX2 inline void ntt_pass_a(__m256i* v) {
  __m256i r[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_load_si256(v + G + 2 * i);  // r[i] = vector G + 2i
  for (int i = 0; i < 4; ++i) ct<1>(r[i], r[i + 4]);
  ct<2>(r[0], r[2]);
  ct<2>(r[1], r[3]);
  ct<3>(r[4], r[6]);
  ct<3>(r[5], r[7]);
  ct<4>(r[0], r[1]);
  ct<5>(r[2], r[3]);
  ct<6>(r[4], r[5]);
  ct<7>(r[6], r[7]);
  for (int i = 0; i < 8; ++i) _mm256_store_si256(v + G + 2 * i, r[i]);
}

// Forward pass B on vectors 2P and 2P + 1, ending with |.| <= q/2 when
// Reduce is set.
template <int P, bool Reduce>
ORVIM_AVX2 inline void ntt_pass_b(__m256i* v) {
  __m256i x = _mm256_load_si256(v + 2 * P), y = _mm256_load_si256(v + 2 * P + 1);
  ct<8 + P>(x, y);
  shuffle8(x, y);
  ct_butterfly(x, y, load(kTables.fwd[0][P]), load(kTables.fwd_qinv[0][P]));
  shuffle4(x, y);
  ct_butterfly(x, y, load(kTables.fwd[1][P]), load(kTables.fwd_qinv[1][P]));
  shuffle2(x, y);
  ct_butterfly(x, y, load(kTables.fwd[2][P]), load(kTables.fwd_qinv[2][P]));
  if (Reduce) {
    x = barrett(x);
    y = barrett(y);
  }
  shuffle2(x, y);
  shuffle4(x, y);
  shuffle8(x, y);
  _mm256_store_si256(v + 2 * P, x);
  _mm256_store_si256(v + 2 * P + 1, y);
}

// Inverse pass B on vectors 2P and 2P + 1. Inputs are Barrett-reduced on
// load (|.| <= q/2); a butterfly's sum at most doubles the bound and its
// product is below q, so the sums are reduced once, after distance 16
// (|.| < 8q there).
template <int P>
ORVIM_AVX2 inline void invntt_pass_b(__m256i* v) {
  __m256i x = barrett(_mm256_load_si256(v + 2 * P)), y = barrett(_mm256_load_si256(v + 2 * P + 1));
  shuffle8(x, y);
  shuffle4(x, y);
  shuffle2(x, y);
  gs_butterfly(x, y, load(kTables.inv[2][P]), load(kTables.inv_qinv[2][P]));
  shuffle2(x, y);
  gs_butterfly(x, y, load(kTables.inv[1][P]), load(kTables.inv_qinv[1][P]));
  shuffle4(x, y);
  gs_butterfly(x, y, load(kTables.inv[0][P]), load(kTables.inv_qinv[0][P]));
  shuffle8(x, y);
  gs<15 - P>(x, y);
  _mm256_store_si256(v + 2 * P, barrett(x));
  _mm256_store_si256(v + 2 * P + 1, y);
}

constexpr std::int16_t fqmul_constexpr(std::int16_t a, std::int16_t b) {
  const std::int32_t p = static_cast<std::int32_t>(a) * b;
  const std::int16_t t = static_cast<std::int16_t>(static_cast<std::int16_t>(p) * kQInv);
  return static_cast<std::int16_t>((p - static_cast<std::int32_t>(t) * kQ) >> 16);
}
// R^2/128 mod q (centred): removes the R^-1 of the products and divides by
// 128, as the portable inverse does.
constexpr std::int16_t kInvScale = 1441;
// ζ_1 · kInvScale · R^-1: the last layer's twiddle with the scaling folded in.
constexpr std::int16_t kInvScaledZeta1 = fqmul_constexpr(kNttTables.zetas[1], kInvScale);

}  // namespace

template <bool Reduce>
ORVIM_AVX2 inline void ntt(Poly& p) {
  __m256i* v = vecs(p);
  ntt_pass_a<0>(v);
  ntt_pass_a<1>(v);
  ntt_pass_b<0, Reduce>(v);
  ntt_pass_b<1, Reduce>(v);
  ntt_pass_b<2, Reduce>(v);
  ntt_pass_b<3, Reduce>(v);
  ntt_pass_b<4, Reduce>(v);
  ntt_pass_b<5, Reduce>(v);
  ntt_pass_b<6, Reduce>(v);
  ntt_pass_b<7, Reduce>(v);
}

ORVIM_AVX2 void ntt_avx2(Poly& p) { ntt<true>(p); }

// Without the final Barrett reduction: from |in| <= 2 every layer adds less
// than 2100 (a Montgomery product of at most 16389 by a twiddle of at most
// q/2), so |out| <= 2 + 7·2100 < 5q.
ORVIM_AVX2 void ntt_avx2_noise(Poly& p) { ntt<false>(p); }

// Inverse pass A for the vectors of parity G: distances 32 and 64 (|.| < 4q
// after them), then 128 with the final scaling folded into its twiddle.
template <int G>
ORVIM_AVX2 inline void invntt_pass_a(__m256i* v) {
  __m256i r[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_load_si256(v + G + 2 * i);  // r[i] = vector G + 2i
  gs<7>(r[0], r[1]);
  gs<6>(r[2], r[3]);
  gs<5>(r[4], r[5]);
  gs<4>(r[6], r[7]);
  gs<3>(r[0], r[2]);
  gs<3>(r[1], r[3]);
  gs<2>(r[4], r[6]);
  gs<2>(r[5], r[7]);
  const __m256i f = _mm256_set1_epi16(kInvScale);
  const __m256i fq = _mm256_set1_epi16(static_cast<std::int16_t>(kInvScale * kQInv));
  const __m256i zf = _mm256_set1_epi16(kInvScaledZeta1);
  const __m256i zfq = _mm256_set1_epi16(static_cast<std::int16_t>(kInvScaledZeta1 * kQInv));
  for (int i = 0; i < 4; ++i) {
    const __m256i x = r[i], y = r[i + 4];
    r[i] = fqmul_const(_mm256_add_epi16(x, y), f, fq);
    r[i + 4] = fqmul_const(_mm256_sub_epi16(y, x), zf, zfq);
  }
  for (int i = 0; i < 8; ++i) _mm256_store_si256(v + G + 2 * i, r[i]);
}

ORVIM_AVX2 void invntt_avx2(Poly& p) {
  __m256i* v = vecs(p);
  invntt_pass_b<0>(v);
  invntt_pass_b<1>(v);
  invntt_pass_b<2>(v);
  invntt_pass_b<3>(v);
  invntt_pass_b<4>(v);
  invntt_pass_b<5>(v);
  invntt_pass_b<6>(v);
  invntt_pass_b<7>(v);
  invntt_pass_a<0>(v);
  invntt_pass_a<1>(v);
}

namespace {

// (b0, b1) -> (b1, b0) in every pair.
ORVIM_AVX2 inline __m256i swap_pairs(__m256i b) {
  return _mm256_shuffle_epi8(b, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,  //
                                                 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}

// Vector i of b in the (b0, b1·γ) form.
ORVIM_AVX2 inline __m256i times_gamma(__m256i bv, int i) {
  const __m256i bg = fqmul_const(bv, load(kTables.gamma + 16 * i), load(kTables.gamma_qinv + 16 * i));
  return _mm256_blend_epi16(bv, bg, 0xAA);
}

// Montgomery reduction of the 32-bit sums of both forms, back to pairs of
// 16-bit coefficients: t = low16(c)·q^-1, (c − t·q) >> 16.
ORVIM_AVX2 inline __m256i reduce_pairs(__m256i c0, __m256i c1) {
  const __m256i qinv = _mm256_set1_epi16(kQInv);
  const __m256i q_low = _mm256_set1_epi32(kQ);  // (q, 0) in every 32-bit lane
  const __m256i t0 = _mm256_madd_epi16(_mm256_mullo_epi16(c0, qinv), q_low);
  const __m256i t1 = _mm256_madd_epi16(_mm256_mullo_epi16(c1, qinv), q_low);
  const __m256i r0 = _mm256_srai_epi32(_mm256_sub_epi32(c0, t0), 16);
  const __m256i r1 = _mm256_srai_epi32(_mm256_sub_epi32(c1, t1), 16);
  return _mm256_blend_epi16(r0, _mm256_slli_epi32(r1, 16), 0xAA);
}

}  // namespace

// The base-case products on 32-bit sums: with b as (b0, b1·γ) and (b1, b0)
// pairs, one VPMADDWD gives a0·b0 + a1·b1·γ and one a0·b1 + a1·b0 per pair.
// The terms of a row add up exactly in 32 bits (each below 2q^2) and one
// Montgomery reduction per sum finishes the row.
ORVIM_AVX2 void basemul_prepare_avx2(const Poly& b, PreparedPoly& out) {
  for (int i = 0; i < 16; ++i) {
    const __m256i bv = load(b.c + 16 * i);
    store(out.gamma.c + 16 * i, times_gamma(bv, i));
    store(out.swapped.c + 16 * i, swap_pairs(bv));
  }
}

ORVIM_AVX2 void basemul_acc_prepared_avx2(Poly& r, const Poly* a, int a_stride, const PreparedPoly* b, int n) {
  for (int i = 0; i < 16; ++i) {
    __m256i c0 = _mm256_setzero_si256(), c1 = _mm256_setzero_si256();
    for (int m = 0; m < n; ++m) {
      const __m256i av = load(a[m * a_stride].c + 16 * i);
      c0 = _mm256_add_epi32(c0, _mm256_madd_epi16(av, load(b[m].gamma.c + 16 * i)));
      c1 = _mm256_add_epi32(c1, _mm256_madd_epi16(av, load(b[m].swapped.c + 16 * i)));
    }
    store(r.c + 16 * i, reduce_pairs(c0, c1));
  }
}

ORVIM_AVX2 void basemul_acc_avx2(Poly& r, const Poly* a, const Poly* b, int n, int a_stride) {
  for (int i = 0; i < 16; ++i) {
    __m256i c0 = _mm256_setzero_si256(), c1 = _mm256_setzero_si256();
    for (int m = 0; m < n; ++m) {
      const __m256i av = load(a[m * a_stride].c + 16 * i);
      const __m256i bv = load(b[m].c + 16 * i);
      c0 = _mm256_add_epi32(c0, _mm256_madd_epi16(av, times_gamma(bv, i)));
      c1 = _mm256_add_epi32(c1, _mm256_madd_epi16(av, swap_pairs(bv)));
    }
    store(r.c + 16 * i, reduce_pairs(c0, c1));
  }
}

// ByteEncode12 of the canonical coefficients: sixteen per step are reduced
// to [0, q) (Barrett, then q added to negatives, as the portable freeze),
// each pair joined into 24 bits of a 32-bit lane, and the top byte of every
// lane squeezed out by a byte shuffle.
ORVIM_AVX2 void encode12_avx2(const Poly& p, std::uint8_t* out) {
  const __m256i q = _mm256_set1_epi16(kQ);
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  const __m256i squeeze = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                           0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  alignas(32) std::uint8_t tmp[32];
  for (int i = 0; i < kN / 16; ++i) {
    __m256i v = barrett(load(p.c + 16 * i));
    v = _mm256_add_epi16(v, _mm256_and_si256(_mm256_srai_epi16(v, 15), q));
    const __m256i joined = _mm256_or_si256(_mm256_and_si256(v, low16), _mm256_slli_epi32(_mm256_srli_epi32(v, 16), 12));
    _mm256_store_si256(reinterpret_cast<__m256i*>(tmp), _mm256_shuffle_epi8(joined, squeeze));
    std::memcpy(out + 24 * i, tmp, 12);
    std::memcpy(out + 24 * i + 12, tmp + 16, 12);
  }
}

// t = Barrett(t · R^2 · R^-1 + e): key generation's t̂ = Â∘ŝ + ê, with the
// R^-1 of the products removed, as the portable loop does it.
ORVIM_AVX2 void tomont_add_avx2(Poly& t, const Poly& e) {
  constexpr std::int16_t kR2 = 1353;
  const __m256i r2 = _mm256_set1_epi16(kR2);
  const __m256i r2q = _mm256_set1_epi16(static_cast<std::int16_t>(kR2 * kQInv));
  for (int i = 0; i < kN / 16; ++i) {
    store(t.c + 16 * i, barrett(_mm256_add_epi16(fqmul_const(load(t.c + 16 * i), r2, r2q), load(e.c + 16 * i))));
  }
}

// ByteDecode12 (raw 12-bit values), sixteen per 24 bytes as in the matrix
// sampler; returns whether every value is below q.
ORVIM_AVX2 bool decode12_avx2(const std::uint8_t* in, Poly& p) {
  const __m256i q = _mm256_set1_epi16(kQ);
  const __m256i mask12 = _mm256_set1_epi16(0x0FFF);
  const __m256i shuf = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                        0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
  __m256i all_below = _mm256_set1_epi16(-1);
  for (int i = 0; i < kN / 16; ++i) {
    // The last group is read through a copy: the input may end with it.
    __m256i v = _mm256_shuffle_epi8(avx2::load24_spread(in + 24 * i, i == kN / 16 - 1), shuf);
    v = _mm256_blend_epi16(_mm256_and_si256(v, mask12), _mm256_srli_epi16(v, 4), 0xAA);
    all_below = _mm256_and_si256(all_below, _mm256_cmpgt_epi16(q, v));
    store(p.c + 16 * i, v);
  }
  return _mm256_movemask_epi8(all_below) == -1;
}

namespace {

// x mod q in [0, q) for any int16 x (Barrett, then q added to negatives).
ORVIM_AVX2 inline __m256i canonical(__m256i x) {
  x = barrett(x);
  return _mm256_add_epi16(x, _mm256_and_si256(_mm256_srai_epi16(x, 15), _mm256_set1_epi16(kQ)));
}

}  // namespace

// Compress_10 and ByteEncode10. For x in [0, q) the rounded quotient
// y = floor((1024·x + 1664) / q) is first estimated within one of the true
// value by a 16-bit multiply-high, then fixed from the remainder
// 1024·x + 1664 − y·q, which is exact modulo 2^16 and lies in [−q, 2q).
// Four 10-bit values make five bytes: pairs are joined into 20-bit fields
// by VPMADDWD and pairs of fields into 40 bits of every 64-bit lane.
ORVIM_AVX2 void compress10_avx2(const Poly& p, std::uint8_t* out) {
  const __m256i q = _mm256_set1_epi16(kQ);
  const __m256i qm1 = _mm256_set1_epi16(kQ - 1);
  const __m256i half_q = _mm256_set1_epi16(kQ / 2);
  const __m256i join = _mm256_set1_epi32(1024 << 16 | 1);
  const __m256i low20 = _mm256_set1_epi64x(0xFFFFF);
  const __m256i gather = _mm256_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1,  //
                                          0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1);
  for (int i = 0; i < kN / 16; ++i) {
    const __m256i x = canonical(load(p.c + 16 * i));
    const __m256i est = _mm256_mulhi_epu16(_mm256_slli_epi16(x, 4), _mm256_set1_epi16(static_cast<std::int16_t>(40318)));
    __m256i y = _mm256_srli_epi16(_mm256_add_epi16(est, _mm256_set1_epi16(16)), 5);
    const __m256i r = _mm256_sub_epi16(_mm256_add_epi16(_mm256_slli_epi16(x, 10), half_q), _mm256_mullo_epi16(y, q));
    y = _mm256_sub_epi16(y, _mm256_cmpgt_epi16(r, qm1));
    y = _mm256_add_epi16(y, _mm256_cmpgt_epi16(_mm256_setzero_si256(), r));
    y = _mm256_and_si256(y, _mm256_set1_epi16(1023));
    const __m256i t = _mm256_madd_epi16(y, join);
    const __m256i t2 = _mm256_srli_epi64(t, 12);
    const __m256i packed = _mm256_shuffle_epi8(_mm256_xor_si256(t2, _mm256_and_si256(_mm256_xor_si256(t2, t), low20)), gather);
    const __m128i lo = _mm256_castsi256_si128(packed), hi = _mm256_extracti128_si256(packed, 1);
    std::uint8_t* o = out + 20 * i;
    if (i + 1 < kN / 16) {
      // Sixteen-byte stores; the six bytes each writes past its ten are
      // rewritten by the next store.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), lo);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 10), hi);
      continue;
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), lo);
    const std::uint16_t lo_tail = static_cast<std::uint16_t>(_mm_extract_epi16(lo, 4));
    std::memcpy(o + 8, &lo_tail, 2);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 10), hi);
    const std::uint16_t hi_tail = static_cast<std::uint16_t>(_mm_extract_epi16(hi, 4));
    std::memcpy(o + 18, &hi_tail, 2);
  }
}

// Compress_4 and ByteEncode4: y = ((x·630 >> 16) + 1) >> 1 is the rounded
// 16·x / q for every x in [0, q). Nibble pairs are joined by VPMADDWD, and
// four vectors narrowed to 32 bytes.
ORVIM_AVX2 void compress4_avx2(const Poly& p, std::uint8_t* out) {
  const __m256i join = _mm256_set1_epi32(16 << 16 | 1);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int i = 0; i < kN / 64; ++i) {
    __m256i m[4];
    for (int k = 0; k < 4; ++k) {
      const __m256i x = canonical(load(p.c + 64 * i + 16 * k));
      __m256i y = _mm256_mulhi_epu16(x, _mm256_set1_epi16(630));
      y = _mm256_srli_epi16(_mm256_add_epi16(y, _mm256_set1_epi16(1)), 1);
      m[k] = _mm256_madd_epi16(_mm256_and_si256(y, _mm256_set1_epi16(15)), join);
    }
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(m[0], m[1]), _mm256_packs_epi32(m[2], m[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), _mm256_permutevar8x32_epi32(bytes, order));
  }
}

// Compress_1 and ByteEncode1 (the decrypted message): with x reduced to its
// centred representative, the bit is 1 exactly when |x| > 832, i.e. when
// x mod q lies in [833, 2496].
ORVIM_AVX2 void compress1_avx2(const Poly& p, std::uint8_t* out) {
  const __m256i limit = _mm256_set1_epi16(832);
  for (int i = 0; i < kN / 32; ++i) {
    const __m256i a = _mm256_cmpgt_epi16(_mm256_abs_epi16(barrett(load(p.c + 32 * i))), limit);
    const __m256i b = _mm256_cmpgt_epi16(_mm256_abs_epi16(barrett(load(p.c + 32 * i + 16))), limit);
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xD8);
    const std::uint32_t bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
    std::memcpy(out + 4 * i, &bits, 4);
  }
}

// Decompress_1(ByteDecode1(m)): each bit becomes 0 or (q + 1) / 2, by mask.
ORVIM_AVX2 void decompress1_avx2(const std::uint8_t* m, Poly& p) {
  const __m256i bit = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384,
                                        static_cast<std::int16_t>(-32768));
  const __m256i half = _mm256_set1_epi16((kQ + 1) / 2);
  for (int i = 0; i < kN / 16; ++i) {
    std::uint16_t w;
    std::memcpy(&w, m + 2 * i, 2);
    const __m256i sel = _mm256_and_si256(_mm256_set1_epi16(static_cast<std::int16_t>(w)), bit);
    store(p.c + 16 * i, _mm256_and_si256(_mm256_cmpeq_epi16(sel, bit), half));
  }
}

// ByteDecode10 and Decompress_10 of 320 bytes: every 16-bit lane takes the
// two bytes that hold its value, a multiplication by 2^(6 − offset) lifts
// the value to the top ten bits, and VPMULHRSW by q gives the rounded
// q·y / 1024. Reads exactly the 320 bytes.
ORVIM_AVX2 void decompress10_avx2(const std::uint8_t* in, Poly& p) {
  const __m256i spread = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9,  //
                                          6, 7, 7, 8, 8, 9, 9, 10, 11, 12, 12, 13, 13, 14, 14, 15);
  const __m256i lift = _mm256_setr_epi16(64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1);
  const __m256i top10 = _mm256_set1_epi16(static_cast<std::int16_t>(0xFFC0));
  const __m256i q = _mm256_set1_epi16(kQ);
  for (int i = 0; i < kN / 16; ++i) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 20 * i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 20 * i + 4));
    const __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
    const __m256i y32 = _mm256_srli_epi16(_mm256_and_si256(_mm256_mullo_epi16(v, lift), top10), 1);
    store(p.c + 16 * i, _mm256_mulhrs_epi16(y32, q));
  }
}

// ByteDecode4 and Decompress_4 of 128 bytes: nibble y to (q·y + 8) >> 4.
ORVIM_AVX2 void decompress4_avx2(const std::uint8_t* in, Poly& p) {
  const __m256i lift = _mm256_setr_epi16(2048, 128, 2048, 128, 2048, 128, 2048, 128, 2048, 128, 2048, 128, 2048, 128,
                                         2048, 128);
  const __m256i nibble = _mm256_set1_epi16(0x7800);
  const __m256i q = _mm256_set1_epi16(kQ);
  for (int i = 0; i < kN / 16; ++i) {
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 8 * i));
    const __m256i v = _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(b, b));
    store(p.c + 16 * i, _mm256_mulhrs_epi16(_mm256_and_si256(_mm256_mullo_epi16(v, lift), nibble), q));
  }
}

// SamplePolyCBD_2 on 128 bytes, 32 coefficients per 16 bytes: per byte the
// bit pairs are summed (2-bit fields f0..f3), the low nibble gives f0 - f1,
// the high one f2 - f3 (biased by 2 to stay non-negative), the nibbles are
// interleaved into coefficient order and widened. Branch- and table-free,
// as the input is secret.
ORVIM_AVX2 void cbd2_avx2(const std::uint8_t* buf, Poly& p) {
  const __m128i m55 = _mm_set1_epi8(0x55), m33 = _mm_set1_epi8(0x33), m0f = _mm_set1_epi8(0x0F);
  const __m128i bias = _mm_set1_epi8(0x22), two = _mm_set1_epi8(2);
  for (int i = 0; i < 8; ++i) {
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 16 * i));
    const __m128i d = _mm_add_epi8(_mm_and_si128(t, m55), _mm_and_si128(_mm_srli_epi16(t, 1), m55));
    // Per nibble: f_even - f_odd + 2, in 0..4 (no borrow crosses a nibble).
    const __m128i e = _mm_sub_epi8(_mm_add_epi8(_mm_and_si128(d, m33), bias), _mm_and_si128(_mm_srli_epi16(d, 2), m33));
    const __m128i lo = _mm_sub_epi8(_mm_and_si128(e, m0f), two);
    const __m128i hi = _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(e, 4), m0f), two);
    store(p.c + 32 * i, _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(lo, hi)));
    store(p.c + 32 * i + 16, _mm256_cvtepi8_epi16(_mm_unpackhi_epi8(lo, hi)));
  }
}

namespace {

// For an 8-bit mask of accepted 16-bit values, the byte shuffle that packs
// them to the front of a 128-bit vector.
struct alignas(16) CompressTable {
  std::uint8_t idx[256][16];
};
constexpr CompressTable make_compress_table() {
  CompressTable t{};
  for (int m = 0; m < 256; ++m) {
    int k = 0;
    for (int i = 0; i < 8; ++i) {
      if (m & (1 << i)) {
        t.idx[m][2 * k] = static_cast<std::uint8_t>(2 * i);
        t.idx[m][2 * k + 1] = static_cast<std::uint8_t>(2 * i + 1);
        ++k;
      }
    }
    for (; k < 8; ++k) t.idx[m][2 * k] = t.idx[m][2 * k + 1] = 0x80;
  }
  return t;
}
constexpr CompressTable kCompress = make_compress_table();

}  // namespace

namespace {

// The sixteen 12-bit candidates of the 24 bytes at p in 16-bit lanes. The
// bytes are read as 16 + 8 (no load past the group, no copy at the end of
// the buffer) and spread by a byte shuffle.
ORVIM_AVX2 inline __m256i candidates(const std::uint8_t* p) {
  const __m256i shuf = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                        0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i tail = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16));
  // Bytes 0..15 in the low half, bytes 12..23 at the front of the high one.
  const __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), _mm_alignr_epi8(tail, lo, 12), 1);
  const __m256i v = _mm256_shuffle_epi8(bytes, shuf);
  return _mm256_blend_epi16(_mm256_and_si256(v, _mm256_set1_epi16(0x0FFF)), _mm256_srli_epi16(v, 4), 0xAA);
}

}  // namespace

// Sixteen candidates per step, compared with q; the accepted ones are packed
// to the front of each half by a table shuffle. The matrix is public, so
// table lookups indexed by the acceptance mask reveal nothing.
ORVIM_AVX2 int rej_uniform_avx2(std::int16_t* out, int count, const std::uint8_t* buf, std::size_t len) {
  const __m256i q = _mm256_set1_epi16(kQ);
  for (std::size_t p = 0; count < kN && p + 24 <= len; p += 24) {
    const __m256i v = candidates(buf + p);
    const __m256i good = _mm256_cmpgt_epi16(q, v);
    const unsigned bits =
        static_cast<unsigned>(_mm256_movemask_epi8(_mm256_packs_epi16(good, _mm256_setzero_si256())));
    const unsigned m0 = bits & 0xFF, m1 = (bits >> 16) & 0xFF;
    const int n0 = __builtin_popcount(m0);
    const __m128i packed_lo = _mm_shuffle_epi8(_mm256_castsi256_si128(v),
                                               _mm_load_si128(reinterpret_cast<const __m128i*>(kCompress.idx[m0])));
    const __m128i packed_hi = _mm_shuffle_epi8(_mm256_extracti128_si256(v, 1),
                                               _mm_load_si128(reinterpret_cast<const __m128i*>(kCompress.idx[m1])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count), packed_lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count + n0), packed_hi);
    count += n0 + __builtin_popcount(m1);
  }
  return count;
}

// The same step with AVX-512 on 256-bit vectors (VL, BW, VBMI2): the
// comparison gives a mask register and VPCOMPRESSW packs all sixteen
// accepted values at once, without the table.
__attribute__((target("avx2,avx512f,avx512vl,avx512bw,avx512vbmi2"))) int rej_uniform_avx512(
    std::int16_t* out, int count, const std::uint8_t* buf, std::size_t len) {
  const __m256i q = _mm256_set1_epi16(kQ);
  for (std::size_t p = 0; count < kN && p + 24 <= len; p += 24) {
    const __m256i v = candidates(buf + p);
    const __mmask16 good = _mm256_cmplt_epu16_mask(v, q);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + count), _mm256_maskz_compress_epi16(good, v));
    count += __builtin_popcount(static_cast<unsigned>(good));
  }
  return count;
}

bool rej_uniform_avx512_supported() noexcept {
  static const bool ok = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2");
  return ok;
}

}  // namespace orvim::crypto::mlkem_detail

#else  // no AVX2 on this architecture: the dispatcher never selects these

namespace orvim::crypto::mlkem_detail {
void ntt_avx2(Poly& p) { ntt_portable(p); }
void ntt_avx2_noise(Poly& p) { ntt_portable(p); }
void invntt_avx2(Poly& p) { invntt_portable(p); }
void basemul_acc_avx2(Poly& r, const Poly* a, const Poly* b, int n, int a_stride) {
  basemul_acc_portable(r, a, b, n, a_stride);
}
void basemul_prepare_avx2(const Poly&, PreparedPoly&) {}
void basemul_acc_prepared_avx2(Poly&, const Poly*, int, const PreparedPoly*, int) {}
int rej_uniform_avx2(std::int16_t*, int count, const std::uint8_t*, std::size_t) { return count; }
int rej_uniform_avx512(std::int16_t*, int count, const std::uint8_t*, std::size_t) { return count; }
bool rej_uniform_avx512_supported() noexcept { return false; }
void cbd2_avx2(const std::uint8_t*, Poly&) {}
void encode12_avx2(const Poly&, std::uint8_t*) {}
void compress10_avx2(const Poly&, std::uint8_t*) {}
void compress4_avx2(const Poly&, std::uint8_t*) {}
void compress1_avx2(const Poly&, std::uint8_t*) {}
void decompress1_avx2(const std::uint8_t*, Poly&) {}
void decompress10_avx2(const std::uint8_t*, Poly&) {}
void decompress4_avx2(const std::uint8_t*, Poly&) {}
void tomont_add_avx2(Poly&, const Poly&) {}
bool decode12_avx2(const std::uint8_t*, Poly&) { return false; }
}  // namespace orvim::crypto::mlkem_detail

#endif
