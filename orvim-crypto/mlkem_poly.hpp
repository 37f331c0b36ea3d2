// ML-KEM polynomial arithmetic shared by the portable and the AVX2 code.
// Internal to orvim-crypto.
//
// Representation: 256 signed 16-bit coefficients, not necessarily reduced;
// each routine states the bound it needs and the bound it leaves.
// Montgomery factor R = 2^16. The NTT is FIPS 203's (Algorithm 9, output in
// its bit-reversed order); multiplication in the NTT domain leaves a factor
// R^-1 which the inverse NTT (or to_mont) removes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"
#include "orvim-crypto/keccak.hpp"

namespace orvim::crypto::mlkem_detail {

inline constexpr std::int16_t kQ = 3329;
inline constexpr int kN = 256;
inline constexpr int kK = 3;

struct alignas(32) Poly {
  std::int16_t c[kN];
};

constexpr std::int32_t pow_mod(std::int64_t base, unsigned e, std::int64_t q) {
  std::int64_t r = 1;
  base %= q;
  while (e) {
    if (e & 1) r = r * base % q;
    base = base * base % q;
    e >>= 1;
  }
  return static_cast<std::int32_t>(r);
}
constexpr unsigned bitrev7(unsigned x) {
  unsigned r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1u) << (6 - i);
  return r;
}
constexpr std::int16_t centred(std::int64_t v) {
  v %= kQ;
  if (v < 0) v += kQ;
  if (v > kQ / 2) v -= kQ;
  return static_cast<std::int16_t>(v);
}
inline constexpr std::int64_t kR = (1 << 16) % kQ;

struct NttTables {
  std::int16_t zetas[128];
  std::int16_t gammas[128];
};
constexpr NttTables make_ntt_tables() {
  NttTables t{};
  for (unsigned i = 0; i < 128; ++i) {
    t.zetas[i] = centred(pow_mod(17, bitrev7(i), kQ) * kR);
    t.gammas[i] = centred(pow_mod(17, 2 * bitrev7(i) + 1, kQ) * kR);
  }
  return t;
}
// The same values as kZetas and kGammas below, usable in constant
// expressions (the vector kernels build their lane tables from them).
inline constexpr NttTables kNttTables = make_ntt_tables();

// ζ^BitRev7(i) · R mod q, centred, for i = 0..127.
extern const std::int16_t kZetas[128];
// γ_i = ζ^(2·BitRev7(i)+1) · R mod q, centred (the base-case moduli).
extern const std::int16_t kGammas[128];

inline std::int16_t montgomery_reduce(std::int32_t a) {
  const std::int16_t t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * static_cast<std::int16_t>(-3327));
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}
inline std::int16_t fqmul(std::int16_t a, std::int16_t b) { return montgomery_reduce(static_cast<std::int32_t>(a) * b); }
// Centred representative, |result| <= q/2, for any int16 input.
inline std::int16_t barrett_reduce(std::int16_t a) {
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const std::int16_t t = static_cast<std::int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<std::int16_t>(a - t * kQ);
}

// Portable kernels.
void ntt_portable(Poly& p);                 // |in| < q  ->  |out| <= q/2
void invntt_portable(Poly& p);              // any input; out |.| < q, times R/128
// |a|,|b| <= q: sum a_i∘b_i · R^-1, with a_i = a[i · a_stride] (a_stride = k
// walks a column of a row-major matrix without copying it).
void basemul_acc_portable(Poly& r, const Poly* a, const Poly* b, int n, int a_stride);

// SamplePolyCBD_2 of 128 bytes.
void cbd2_portable(const std::uint8_t* buf, Poly& p);

// CBD_2(SHAKE256(seed ‖ nonce + j)) into out[j] for j < count <= 4, in one
// four-lane permutation (on the path in use).
void sample_cbd2_x4(const std::uint8_t seed[32], std::uint8_t nonce, Poly* const out[4], int count);
// A SHAKE sponge (domain 0x1F) on a 32-byte seed and a one- or two-byte
// suffix, as ML-KEM's matrix (SHAKE128 on ρ ‖ j ‖ i) and noise (SHAKE256 on
// σ ‖ N) use them. consume() gets each squeezed block and returns true once
// it needs no more.
struct SeededJob {
  const std::uint8_t* seed;
  std::uint16_t suffix;  // little-endian
  int suffix_len;        // 1 or 2
  std::size_t rate;      // kShake128Rate or kShake256Rate
  bool (*consume)(void* ctx, const std::uint8_t* block);
  void* ctx;
};
// Runs queue[l][0 .. count[l]) one after another in lane l of one
// four-lane state; results are those of running each sponge alone.
void run_seeded_x4(const SeededJob* const queue[4], const int count[4]);

// The hashes of a decapsulation from the seed key, run beside the sampling
// of the matrix's last polynomials:
//   lane 0: H(ek) = SHA3-256(ek) into ek_hash. Bytes of ek from ek_ready on
//           are written by complete(ctx); the hash waits for them.
//   lane 1: K̄ = the first 32 bytes of SHAKE256(zc) into k_bar.
//   lanes 2, 3: late[0], late[1] (late_count <= 2 SHAKE128 jobs whose
//           input is shorter than the rate), squeezed until their consumers
//           are satisfied; complete(ctx) runs right after the last of them
//           (at once when late_count is 0).
struct DecapsHashes {
  ByteSpan ek;
  std::size_t ek_ready;
  ByteSpan zc;
  const KeccakLaneJob* late;
  int late_count;
  void (*complete)(void* ctx);
  void* ctx;
  std::uint8_t* ek_hash;
  std::uint8_t* k_bar;
};
void decaps_hashes_x4(const DecapsHashes& h);

// AVX2 kernels (same contracts); call only when pq::avx2_enabled().
void ntt_avx2(Poly& p);
// The NTT of a noise polynomial (|in| <= 2) left unreduced: |out| < 5q. Its
// users: the prepared operand of basemul_acc_prepared_avx2 against
// |a| <= q, the a side against a prepared |b| <= q/2, and t = Barrett(t·R + e).
void ntt_avx2_noise(Poly& p);
void invntt_avx2(Poly& p);
// |a|,|b| <= q, n <= 64: sum a_i∘b_i · R^-1 with |r| < q (the same
// products as the prepared form below, preparing b on the fly).
void basemul_acc_avx2(Poly& r, const Poly* a, const Poly* b, int n, int a_stride);
// A right-hand operand of the base-case products in the form the vector
// kernel multiplies: (b0, b1·γ) and (b1, b0) for every coefficient pair.
struct PreparedPoly {
  Poly gamma;
  Poly swapped;
};
// |b| < 5q: the γ form comes out below q, the swapped form keeps b.
void basemul_prepare_avx2(const Poly& b, PreparedPoly& out);
// r = sum a_i∘b_i · R^-1, a_i = a[i · a_stride]. The n sums of both pair
// forms must stay below 2^31 in size: with |a|, |b| <= q and n <= 3 the
// result is below q; the noise uses of ntt_avx2_noise keep it in 16 bits.
void basemul_acc_prepared_avx2(Poly& r, const Poly* a, int a_stride, const PreparedPoly* b, int n);
// SampleNTT's rejection step over the whole 24-byte groups of buf while
// fewer than kN values are in: appends the accepted values at out[count..]
// and returns the new count, which may pass kN by up to 15 (out needs room
// for kN + 16 values; only the first kN are the polynomial's).
int rej_uniform_avx2(std::int16_t* out, int count, const std::uint8_t* buf, std::size_t len);
// The same with AVX-512VL/BW/VBMI2 on 256-bit vectors, for the AVX2 path
// when it may use AVX-512 (pq::avx512vl_enabled()) and the CPU has all three.
int rej_uniform_avx512(std::int16_t* out, int count, const std::uint8_t* buf, std::size_t len);
bool rej_uniform_avx512_supported() noexcept;
// SamplePolyCBD_2 of 128 bytes.
void cbd2_avx2(const std::uint8_t* buf, Poly& p);
// ByteEncode12 of the coefficients reduced to [0, q) (384 bytes).
void encode12_avx2(const Poly& p, std::uint8_t* out);
// t = Barrett(t · R + e) (key generation's t̂ from Â∘ŝ and ê).
void tomont_add_avx2(Poly& t, const Poly& e);
// ByteDecode12 of 384 bytes (raw 12-bit values); true when all are below q.
bool decode12_avx2(const std::uint8_t* in, Poly& p);
// ByteEncode_d(Compress_d) of every coefficient (any int16 value, taken
// mod q): 320 bytes for d = 10, 128 for d = 4, 32 for d = 1.
void compress10_avx2(const Poly& p, std::uint8_t* out);
void compress4_avx2(const Poly& p, std::uint8_t* out);
void compress1_avx2(const Poly& p, std::uint8_t* out);
// Decompress_d(ByteDecode_d) of 320, 128 or 32 bytes; results in [0, q).
void decompress10_avx2(const std::uint8_t* in, Poly& p);
void decompress4_avx2(const std::uint8_t* in, Poly& p);
void decompress1_avx2(const std::uint8_t* in, Poly& p);

}  // namespace orvim::crypto::mlkem_detail
