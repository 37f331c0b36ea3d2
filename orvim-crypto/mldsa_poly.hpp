// ML-DSA polynomial arithmetic shared by the portable and the AVX2 code.
// Internal to orvim-crypto.
//
// Representation: 256 signed 32-bit coefficients. Montgomery factor
// R = 2^32. The NTT is FIPS 204's (Algorithm 41, output in its bit-reversed
// order); pointwise products leave a factor R^-1 which invntt_tomont removes
// while it divides by 256.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvim::crypto::mldsa_detail {

inline constexpr std::int32_t kQ = 8380417;
inline constexpr int kN = 256;
inline constexpr std::int32_t kQInv = 58728449;  // q^-1 mod 2^32

struct alignas(32) Poly {
  std::int32_t c[kN];
};

// ζ^BitRev8(m) · R mod q, centred, m = 0..255 (ζ = 1753).
extern const std::int32_t kZetas[256];

inline std::int32_t montgomery_reduce(std::int64_t a) {
  const std::int32_t t = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(kQInv));
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * kQ) >> 32);
}
// |result| <= 6283008 for |a| < 2^31 - 2^22.
inline std::int32_t reduce32(std::int32_t a) {
  const std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}
inline std::int32_t caddq(std::int32_t a) { return a + ((a >> 31) & kQ); }
// Canonical representative in [0, q).
inline std::int32_t freeze(std::int32_t a) { return caddq(reduce32(a)); }

// Portable kernels.
void ntt_portable(Poly& p);           // |in| < q  ->  |out| < 9q
void invntt_portable(Poly& p);        // |in| < q  ->  |out| < q, times R/256
// r = sum_{i<n} a[i] ∘ b[i] · R^-1 (|a|,|b| < 9q; |r| < n·q).
void pointwise_acc_portable(Poly& r, const Poly* a, const Poly* b, int n);

// AVX2 kernels (same contracts); call only when pq::avx2_enabled().
void ntt_avx2(Poly& p);
void invntt_avx2(Poly& p);
void pointwise_acc_avx2(Poly& r, const Poly* a, const Poly* b, int n);
// RejNTTPoly's step over buf[pos..len) while at least 8 slots are free and
// 24 bytes remain; advances pos and returns the new count. The caller
// finishes the tail with the portable loop.
int rej_uniform_avx2(std::int32_t* out, int count, const std::uint8_t* buf, std::size_t len, std::size_t& pos);

}  // namespace orvim::crypto::mldsa_detail
