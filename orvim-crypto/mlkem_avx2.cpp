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

// Per-lane zetas for the in-vector layers, in the order the rearranged
// vectors use them, with their products by q^-1 (mod 2^16).
struct alignas(32) Tables {
  // Forward: for each of the 8 vector pairs, one 16-lane vector per layer.
  std::int16_t fwd8[8][16], fwd4[8][16], fwd2[8][16];
  std::int16_t fwd8_qinv[8][16], fwd4_qinv[8][16], fwd2_qinv[8][16];
  std::int16_t inv8[8][16], inv4[8][16], inv2[8][16];
  std::int16_t inv8_qinv[8][16], inv4_qinv[8][16], inv2_qinv[8][16];
  // γ for each coefficient pair, in the odd lane of the pair.
  std::int16_t gamma[256], gamma_qinv[256];
};

// Zeta index of block `b` in the layer with distance `len`.
inline int fwd_index(int len, int b) { return 128 / len + b; }
inline int inv_index(int len, int b) { return 256 / len - 1 - b; }

void fill_layer(std::int16_t out[8][16], std::int16_t out_qinv[8][16], int len, bool inverse) {
  for (int pair = 0; pair < 8; ++pair) {
    // Blocks of 2·len coefficients; the pair covers coefficients 32·pair ..
    const int first_block = (32 * pair) / (2 * len);
    int blocks[16];
    if (len == 8) {
      // X = [A.lo, B.lo]: lanes 0-7 block +0, lanes 8-15 block +1.
      for (int l = 0; l < 16; ++l) blocks[l] = first_block + l / 8;
    } else if (len == 4) {
      // X = [A0-3, B0-3 | A8-11, B8-11]; A is blocks +0,+1, B is +2,+3.
      const int pattern[4] = {0, 2, 1, 3};
      for (int l = 0; l < 16; ++l) blocks[l] = first_block + pattern[l / 4];
    } else {
      // X = [A01, A45, B01, B45 | A89, A12 13, B89, B12 13]: A blocks +0..+3,
      // B blocks +4..+7.
      const int pattern[8] = {0, 1, 4, 5, 2, 3, 6, 7};
      for (int l = 0; l < 16; ++l) blocks[l] = first_block + pattern[l / 2];
    }
    for (int l = 0; l < 16; ++l) {
      const int idx = inverse ? inv_index(len, blocks[l]) : fwd_index(len, blocks[l]);
      out[pair][l] = kZetas[idx];
      out_qinv[pair][l] = static_cast<std::int16_t>(kZetas[idx] * kQInv);
    }
  }
}

const Tables& tables() {
  static const Tables t = [] {
    Tables x{};
    fill_layer(x.fwd8, x.fwd8_qinv, 8, false);
    fill_layer(x.fwd4, x.fwd4_qinv, 4, false);
    fill_layer(x.fwd2, x.fwd2_qinv, 2, false);
    fill_layer(x.inv8, x.inv8_qinv, 8, true);
    fill_layer(x.inv4, x.inv4_qinv, 4, true);
    fill_layer(x.inv2, x.inv2_qinv, 2, true);
    for (int i = 0; i < 128; ++i) {
      x.gamma[2 * i] = x.gamma[2 * i + 1] = kGammas[i];
      x.gamma_qinv[2 * i] = x.gamma_qinv[2 * i + 1] = static_cast<std::int16_t>(kGammas[i] * kQInv);
    }
    return x;
  }();
  return t;
}

ORVIM_AVX2 inline __m256i load(const std::int16_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
ORVIM_AVX2 inline void store(std::int16_t* p, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }

// Montgomery product a·z·R^-1 with z and z·q^-1 given.
ORVIM_AVX2 inline __m256i fqmul_const(__m256i a, __m256i z, __m256i z_qinv) {
  const __m256i hi = _mm256_mulhi_epi16(a, z);
  const __m256i t = _mm256_mullo_epi16(a, z_qinv);
  return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

ORVIM_AVX2 inline __m256i fqmul(__m256i a, __m256i b) {
  const __m256i hi = _mm256_mulhi_epi16(a, b);
  const __m256i t = _mm256_mullo_epi16(_mm256_mullo_epi16(a, b), _mm256_set1_epi16(kQInv));
  return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

// Same as barrett_reduce: t = (20159·a + 2^25) >> 26, a − t·q.
ORVIM_AVX2 inline __m256i barrett(__m256i a) {
  __m256i t = _mm256_mulhi_epi16(a, _mm256_set1_epi16(20159));
  t = _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(512)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
}

// Forward butterfly: (x, y) -> (x + z·y, x − z·y).
ORVIM_AVX2 inline void ct_butterfly(__m256i& x, __m256i& y, __m256i z, __m256i zq) {
  const __m256i t = fqmul_const(y, z, zq);
  y = _mm256_sub_epi16(x, t);
  x = _mm256_add_epi16(x, t);
}

// Inverse butterfly: (x, y) -> (barrett(x + y), z·(y − x)).
ORVIM_AVX2 inline void gs_butterfly(__m256i& x, __m256i& y, __m256i z, __m256i zq) {
  const __m256i t = x;
  x = barrett(_mm256_add_epi16(t, y));
  y = fqmul_const(_mm256_sub_epi16(y, t), z, zq);
}

// Rearrangements for the in-vector layers and their inverses.
ORVIM_AVX2 inline void split8(__m256i a, __m256i b, __m256i& x, __m256i& y) {
  x = _mm256_permute2x128_si256(a, b, 0x20);
  y = _mm256_permute2x128_si256(a, b, 0x31);
}
ORVIM_AVX2 inline void split4(__m256i a, __m256i b, __m256i& x, __m256i& y) {
  x = _mm256_unpacklo_epi64(a, b);
  y = _mm256_unpackhi_epi64(a, b);
}
ORVIM_AVX2 inline void split2(__m256i a, __m256i b, __m256i& x, __m256i& y) {
  const __m256i as = _mm256_shuffle_epi32(a, 0xD8);
  const __m256i bs = _mm256_shuffle_epi32(b, 0xD8);
  x = _mm256_unpacklo_epi64(as, bs);
  y = _mm256_unpackhi_epi64(as, bs);
}
ORVIM_AVX2 inline void join2(__m256i x, __m256i y, __m256i& a, __m256i& b) {
  a = _mm256_shuffle_epi32(_mm256_unpacklo_epi64(x, y), 0xD8);
  b = _mm256_shuffle_epi32(_mm256_unpackhi_epi64(x, y), 0xD8);
}

}  // namespace

ORVIM_AVX2 void ntt_avx2(Poly& p) {
  const Tables& tb = tables();
  __m256i v[16];
  for (int i = 0; i < 16; ++i) v[i] = load(p.c + 16 * i);
  // Distances 128 .. 16: vector i pairs with vector i + len/16.
  for (int len = 128; len >= 16; len >>= 1) {
    const int step = len / 16;
    for (int start = 0; start < 16; start += 2 * step) {
      const std::int16_t z = kZetas[fwd_index(len, start / (2 * step))];
      const __m256i zv = _mm256_set1_epi16(z);
      const __m256i zq = _mm256_set1_epi16(static_cast<std::int16_t>(z * kQInv));
      for (int j = start; j < start + step; ++j) ct_butterfly(v[j], v[j + step], zv, zq);
    }
  }
  for (int pair = 0; pair < 8; ++pair) {
    __m256i a = v[2 * pair], b = v[2 * pair + 1], x, y;
    split8(a, b, x, y);
    ct_butterfly(x, y, load(tb.fwd8[pair]), load(tb.fwd8_qinv[pair]));
    split8(x, y, a, b);  // the 128-bit swap is its own inverse
    split4(a, b, x, y);
    ct_butterfly(x, y, load(tb.fwd4[pair]), load(tb.fwd4_qinv[pair]));
    split4(x, y, a, b);  // so is the 64-bit interleave
    split2(a, b, x, y);
    ct_butterfly(x, y, load(tb.fwd2[pair]), load(tb.fwd2_qinv[pair]));
    join2(x, y, a, b);
    store(p.c + 32 * pair, barrett(a));
    store(p.c + 32 * pair + 16, barrett(b));
  }
}

ORVIM_AVX2 void invntt_avx2(Poly& p) {
  const Tables& tb = tables();
  __m256i v[16];
  for (int pair = 0; pair < 8; ++pair) {
    __m256i a = barrett(load(p.c + 32 * pair)), b = barrett(load(p.c + 32 * pair + 16)), x, y;
    split2(a, b, x, y);
    gs_butterfly(x, y, load(tb.inv2[pair]), load(tb.inv2_qinv[pair]));
    join2(x, y, a, b);
    split4(a, b, x, y);
    gs_butterfly(x, y, load(tb.inv4[pair]), load(tb.inv4_qinv[pair]));
    split4(x, y, a, b);
    split8(a, b, x, y);
    gs_butterfly(x, y, load(tb.inv8[pair]), load(tb.inv8_qinv[pair]));
    split8(x, y, a, b);
    v[2 * pair] = a;
    v[2 * pair + 1] = b;
  }
  for (int len = 16; len <= 128; len <<= 1) {
    const int step = len / 16;
    for (int start = 0; start < 16; start += 2 * step) {
      const std::int16_t z = kZetas[inv_index(len, start / (2 * step))];
      const __m256i zv = _mm256_set1_epi16(z);
      const __m256i zq = _mm256_set1_epi16(static_cast<std::int16_t>(z * kQInv));
      for (int j = start; j < start + step; ++j) gs_butterfly(v[j], v[j + step], zv, zq);
    }
  }
  // R^2/128 mod q, as in the portable code (1441 centred).
  constexpr std::int16_t kF = 1441;
  const __m256i f = _mm256_set1_epi16(kF);
  const __m256i fq = _mm256_set1_epi16(static_cast<std::int16_t>(kF * kQInv));
  for (int i = 0; i < 16; ++i) store(p.c + 16 * i, fqmul_const(v[i], f, fq));
}

ORVIM_AVX2 void basemul_acc_avx2(Poly& r, const Poly* a, const Poly* b, int n, int a_stride) {
  const Tables& tb = tables();
  for (int i = 0; i < 16; ++i) {
    const __m256i g = load(tb.gamma + 16 * i);
    const __m256i gq = load(tb.gamma_qinv + 16 * i);
    __m256i acc = _mm256_setzero_si256();
    for (int m = 0; m < n; ++m) {
      const __m256i av = load(a[m * a_stride].c + 16 * i);
      const __m256i bv = load(b[m].c + 16 * i);
      // Even lanes a0·b0, odd lanes a1·b1.
      const __m256i prod = fqmul(av, bv);
      // Odd lanes (a1·b1)·γ, moved down to the even lanes.
      const __m256i high = _mm256_srli_epi32(fqmul_const(prod, g, gq), 16);
      const __m256i c0 = _mm256_add_epi16(high, prod);
      // b with its pairs swapped: lanes a0·b1 and a1·b0, summed into odd lanes.
      const __m256i bswap = _mm256_or_si256(_mm256_slli_epi32(bv, 16), _mm256_srli_epi32(bv, 16));
      const __m256i cross = fqmul(av, bswap);
      const __m256i c1 = _mm256_add_epi16(cross, _mm256_slli_epi32(cross, 16));
      acc = _mm256_add_epi16(acc, _mm256_blend_epi16(c0, c1, 0xAA));
    }
    store(r.c + 16 * i, acc);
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

// Compress_d of every coefficient, as the portable compress(): reduce to
// [0, q), then round(2^d · x / q) as ((x·2^d + q/2) · ceil(2^32/q)) >> 32 on
// 64-bit products (the even and odd 32-bit lanes separately), masked to d
// bits. No division and no branch sees the (secret) coefficients.
ORVIM_AVX2 void compress_avx2(const Poly& p, unsigned d, std::uint16_t out[kN]) {
  const __m256i q = _mm256_set1_epi16(kQ);
  const __m256i half_q = _mm256_set1_epi32(kQ / 2);
  const __m256i div_q = _mm256_set1_epi32(1290168);
  const __m256i high32 = _mm256_set1_epi64x(static_cast<long long>(0xFFFFFFFF00000000ULL));
  const __m256i mask = _mm256_set1_epi32(static_cast<int>((1u << d) - 1));
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(d));
  for (int i = 0; i < kN / 16; ++i) {
    __m256i v = barrett(load(p.c + 16 * i));
    v = _mm256_add_epi16(v, _mm256_and_si256(_mm256_srai_epi16(v, 15), q));
    __m256i res[2];
    for (int h = 0; h < 2; ++h) {
      const __m128i part = h == 0 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1);
      const __m256i t = _mm256_add_epi32(_mm256_sll_epi32(_mm256_cvtepu16_epi32(part), shift), half_q);
      const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(t, div_q), 32);
      const __m256i odd = _mm256_and_si256(_mm256_mul_epu32(_mm256_srli_epi64(t, 32), div_q), high32);
      res[h] = _mm256_and_si256(_mm256_or_si256(even, odd), mask);
    }
    // Narrow the sixteen 32-bit results to 16 bits, back in order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(res[0], res[1]), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * i), packed);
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

// Sixteen candidates (24 bytes) per step: the 12-bit values are spread to
// 16-bit lanes by a byte shuffle, compared with q, and the accepted ones
// packed to the front of each half by a table shuffle. The matrix is public,
// so table lookups indexed by the acceptance mask reveal nothing.
ORVIM_AVX2 int rej_uniform_avx2(std::int16_t* out, int count, const std::uint8_t* buf, std::size_t len,
                                std::size_t& pos) {
  const __m256i q = _mm256_set1_epi16(kQ);
  const __m256i mask12 = _mm256_set1_epi16(0x0FFF);
  const __m256i shuf = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                        0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
  std::size_t p = pos;
  while (count <= kN - 16 && p + 24 <= len) {
    __m256i v = _mm256_shuffle_epi8(avx2::load24_spread(buf + p, p + 32 > len), shuf);
    const __m256i even = _mm256_and_si256(v, mask12);
    const __m256i odd = _mm256_srli_epi16(v, 4);
    v = _mm256_blend_epi16(even, odd, 0xAA);
    const __m256i good = _mm256_cmpgt_epi16(q, v);
    const unsigned bits =
        static_cast<unsigned>(_mm256_movemask_epi8(_mm256_packs_epi16(good, _mm256_setzero_si256())));
    const unsigned m0 = bits & 0xFF, m1 = (bits >> 16) & 0xFF;
    const __m128i lo = _mm_shuffle_epi8(_mm256_castsi256_si128(v),
                                        _mm_load_si128(reinterpret_cast<const __m128i*>(kCompress.idx[m0])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count), lo);
    count += __builtin_popcount(m0);
    const __m128i hi = _mm_shuffle_epi8(_mm256_extracti128_si256(v, 1),
                                        _mm_load_si128(reinterpret_cast<const __m128i*>(kCompress.idx[m1])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count), hi);
    count += __builtin_popcount(m1);
    p += 24;
  }
  pos = p;
  return count;
}

}  // namespace orvim::crypto::mlkem_detail

#else  // no AVX2 on this architecture: the dispatcher never selects these

namespace orvim::crypto::mlkem_detail {
void ntt_avx2(Poly& p) { ntt_portable(p); }
void invntt_avx2(Poly& p) { invntt_portable(p); }
void basemul_acc_avx2(Poly& r, const Poly* a, const Poly* b, int n, int a_stride) {
  basemul_acc_portable(r, a, b, n, a_stride);
}
int rej_uniform_avx2(std::int16_t*, int count, const std::uint8_t*, std::size_t, std::size_t&) { return count; }
void cbd2_avx2(const std::uint8_t*, Poly&) {}
void encode12_avx2(const Poly&, std::uint8_t*) {}
void compress_avx2(const Poly&, unsigned, std::uint16_t*) {}
void tomont_add_avx2(Poly&, const Poly&) {}
bool decode12_avx2(const std::uint8_t*, Poly&) { return false; }
}  // namespace orvim::crypto::mlkem_detail

#endif
