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

struct alignas(64) Poly {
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
// r = sum_{i<n} a[i] ∘ b[i] · R^-1, the products summed exactly in 64 bits
// and reduced once: |r| < q/2 + sum |a[i] ∘ b[i]| / 2^32, which is below q
// for the uses here (up to five products of a matrix entry in [0, q) and a
// transform below 9q, or one product of two transforms).
void pointwise_acc_portable(Poly& r, const Poly* a, const Poly* b, int n);

// AVX2 kernels (same contracts); call only when pq::avx2_enabled().
void ntt_avx2(Poly& p);
void invntt_avx2(Poly& p);
void pointwise_acc_avx2(Poly& r, const Poly* a, const Poly* b, int n);
// AVX-512 kernels (same contracts, sixteen coefficients per vector); call
// only when pq::avx512vl_enabled().
void ntt_avx512(Poly& p);
void invntt_avx512(Poly& p);
void pointwise_acc_avx512(Poly& r, const Poly* a, const Poly* b, int n);
// RejNTTPoly's step over buf[pos..len) while at least 8 slots are free and
// 24 bytes remain; advances pos and returns the new count. The caller
// finishes the tail with the portable loop.
int rej_uniform_avx2(std::int32_t* out, int count, const std::uint8_t* buf, std::size_t len, std::size_t& pos);
// The same step sixteen candidates (48 bytes) at a time, the last step with
// the whole candidates left, while at least 16 slots are free; call only
// when pq::avx512vbmi_enabled() (the CPU then also has BMI2). The caller
// finishes with rej_uniform_avx2 and the portable loop.
int rej_uniform_avx512(std::int32_t* out, int count, const std::uint8_t* buf, std::size_t len, std::size_t& pos);
// The same eight candidates (24 bytes) at a time on 256-bit vectors, while
// at least 8 slots are free; same condition.
int rej_uniform_avx512vl(std::int32_t* out, int count, const std::uint8_t* buf, std::size_t len, std::size_t& pos);
// RejBoundedPoly's (eta = 4) step over buf[pos..len) while at least 16 slots
// are free and 8 bytes remain, in the same way; call only when
// pq::avx512vl_enabled().
int rej_eta_avx512vl(std::int32_t* out, int count, const std::uint8_t* buf, std::size_t len, std::size_t& pos);
// The same step on plain AVX2 (table-free, see the definition); call only
// when pq::avx2_enabled().
int rej_eta_avx2(std::int32_t* out, int count, const std::uint8_t* buf, std::size_t len, std::size_t& pos);

// 20-bit BitUnpack(·, γ1 − 1, γ1) of 640 bytes: coefficient = γ1 − value.
// Reads exactly the 640 bytes.
void unpack_z_avx2(const std::uint8_t* in, Poly& p);
// unpack_z_avx2, then 1 when some |coefficient| >= bound, else 0.
std::uint32_t unpack_z_bounded_avx2(const std::uint8_t* in, Poly& p, std::int32_t bound);
// w1Encode of one polynomial: coefficients in [0, 16), two per byte, low
// nibble first; 128 bytes.
void w1_pack_avx2(const Poly& w1, std::uint8_t out[128]);
// SimpleBitPack(t1, 10 bits) of coefficients in [0, 1024): 320 bytes,
// nothing written beyond them.
void pack_t1_avx2(const Poly& p, std::uint8_t* out);
// BitPack(·, η, η) of coefficients in [−4, 4]: 4 − c per nibble, low nibble
// first; 128 bytes, nothing written beyond them.
void pack_eta_avx2(const Poly& p, std::uint8_t* out);
// BitPack(·, 2^12 − 1, 2^12) of t0: 2^12 − c in 13 bits each; 416 bytes,
// nothing written beyond them.
void pack_t0_avx2(const Poly& p, std::uint8_t* out);
// out[n] = in.c[n] for coefficients that fit in 16 bits.
void narrow16_avx2(const Poly& in, std::int16_t out[kN]);
// −t1 · 2^13 from SimpleBitPack(t1, 10 bits), 320 bytes read exactly.
void unpack_t1_shifted_avx2(const std::uint8_t* in, Poly& p);
// r = sum_{m<5} a[m] ∘ b[m] + c ∘ d · R^-1, summed exactly and reduced once
// (a: a row of Â in [0, q); b, c, d: transforms below 9q); |r| < q.
void pointwise_row_plus_avx2(Poly& r, const Poly* a, const Poly* b, const Poly& c, const Poly& d);
// out = the centred residues mod 3329 of the 16-bit coefficients in (the
// Barrett reduction of ML-KEM's ring), widened to 32 bits.
void widen_barrett_avx2(const std::int16_t in[kN], Poly& out);

// Power2Round of r = freeze(t + s2): t1 = ⌈r / 2^13⌉ rounded as FIPS 204
// does, t0 = r − t1 · 2^13.
void power2round_avx2(const Poly& t, const Poly& s2, Poly& t1, Poly& t0);

// Signing's coefficient loops (vector forms of the portable loops in
// mldsa65.cpp, same results). Each check returns 1 when some coefficient
// fails its bound.
void reduce32_avx2(Poly& p);
// w1Encode(UseHint(h, freeze(w))) (h coefficients 0 or 1) for |w| < q (the
// inverse transform's output): 128 bytes.
void use_hint_pack_avx2(const Poly& w, const Poly& h, std::uint8_t out[128]);
// w = freeze(w), w1 = HighBits(w).
void freeze_high_bits_avx2(Poly& w, Poly& w1);
// z = y + centre(z); |z| >= bound anywhere?
std::uint32_t add_centred_check_avx2(Poly& z, const Poly& y, std::int32_t bound);
// cs2 = r = freeze(w − centre(cs2)); |LowBits(r)| >= bound anywhere?
std::uint32_t low_bits_check_avx2(Poly& cs2, const Poly& w, std::int32_t bound);
// h = MakeHint(−ct0, r + ct0) with ct0 = centre(ct0_in); count += hints;
// |ct0| >= γ2 anywhere?
std::uint32_t make_hints_avx2(Poly& h, const Poly& ct0_in, const Poly& r, std::uint32_t& count);

}  // namespace orvim::crypto::mldsa_detail
