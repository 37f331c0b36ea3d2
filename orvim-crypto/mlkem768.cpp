// ML-KEM-768 (FIPS 203, k = 3, η1 = η2 = 2, du = 10, dv = 4).
//
// Layout of the expanded decapsulation key (2400 bytes):
//   offset    size  field
//        0    1152  dk_pke = ByteEncode12(ŝ)
//     1152    1184  ek = ByteEncode12(t̂) ‖ ρ
//     2336      32  H(ek) = SHA3-256(ek)
//     2368      32  z
//
// Decapsulation from the 64-byte seed key runs key generation and keeps its
// matrix Â and vector t̂ for the re-encryption, so the matrix is sampled once
// per call; H(ek) and J(z ‖ c) run in the lanes of the same four-lane
// permutations as the matrix's last row (keygen_for_decaps). Secret-dependent
// work (noise sampling, NTTs, compression, the ciphertext comparison and the
// final key selection) is branch-free; the rejection sampling of Â reads only
// public bytes.
#include "orvim-crypto/mlkem768.hpp"

#include <cstring>

#include "base/secret.hpp"
#include "orvim-crypto/keccak.hpp"
#include "orvim-crypto/mlkem_poly.hpp"
#include "orvim-crypto/pq_cpu.hpp"
#include "orvim-crypto/primitives.hpp"

namespace orvim::crypto {

namespace mlkem_detail {

const std::int16_t kZetas[128] = {
#define Z(i) kNttTables.zetas[i]
    Z(0),   Z(1),   Z(2),   Z(3),   Z(4),   Z(5),   Z(6),   Z(7),   Z(8),   Z(9),   Z(10),  Z(11),  Z(12),
    Z(13),  Z(14),  Z(15),  Z(16),  Z(17),  Z(18),  Z(19),  Z(20),  Z(21),  Z(22),  Z(23),  Z(24),  Z(25),
    Z(26),  Z(27),  Z(28),  Z(29),  Z(30),  Z(31),  Z(32),  Z(33),  Z(34),  Z(35),  Z(36),  Z(37),  Z(38),
    Z(39),  Z(40),  Z(41),  Z(42),  Z(43),  Z(44),  Z(45),  Z(46),  Z(47),  Z(48),  Z(49),  Z(50),  Z(51),
    Z(52),  Z(53),  Z(54),  Z(55),  Z(56),  Z(57),  Z(58),  Z(59),  Z(60),  Z(61),  Z(62),  Z(63),  Z(64),
    Z(65),  Z(66),  Z(67),  Z(68),  Z(69),  Z(70),  Z(71),  Z(72),  Z(73),  Z(74),  Z(75),  Z(76),  Z(77),
    Z(78),  Z(79),  Z(80),  Z(81),  Z(82),  Z(83),  Z(84),  Z(85),  Z(86),  Z(87),  Z(88),  Z(89),  Z(90),
    Z(91),  Z(92),  Z(93),  Z(94),  Z(95),  Z(96),  Z(97),  Z(98),  Z(99),  Z(100), Z(101), Z(102), Z(103),
    Z(104), Z(105), Z(106), Z(107), Z(108), Z(109), Z(110), Z(111), Z(112), Z(113), Z(114), Z(115), Z(116),
    Z(117), Z(118), Z(119), Z(120), Z(121), Z(122), Z(123), Z(124), Z(125), Z(126), Z(127)
#undef Z
};
const std::int16_t kGammas[128] = {
#define G(i) kNttTables.gammas[i]
    G(0),   G(1),   G(2),   G(3),   G(4),   G(5),   G(6),   G(7),   G(8),   G(9),   G(10),  G(11),  G(12),
    G(13),  G(14),  G(15),  G(16),  G(17),  G(18),  G(19),  G(20),  G(21),  G(22),  G(23),  G(24),  G(25),
    G(26),  G(27),  G(28),  G(29),  G(30),  G(31),  G(32),  G(33),  G(34),  G(35),  G(36),  G(37),  G(38),
    G(39),  G(40),  G(41),  G(42),  G(43),  G(44),  G(45),  G(46),  G(47),  G(48),  G(49),  G(50),  G(51),
    G(52),  G(53),  G(54),  G(55),  G(56),  G(57),  G(58),  G(59),  G(60),  G(61),  G(62),  G(63),  G(64),
    G(65),  G(66),  G(67),  G(68),  G(69),  G(70),  G(71),  G(72),  G(73),  G(74),  G(75),  G(76),  G(77),
    G(78),  G(79),  G(80),  G(81),  G(82),  G(83),  G(84),  G(85),  G(86),  G(87),  G(88),  G(89),  G(90),
    G(91),  G(92),  G(93),  G(94),  G(95),  G(96),  G(97),  G(98),  G(99),  G(100), G(101), G(102), G(103),
    G(104), G(105), G(106), G(107), G(108), G(109), G(110), G(111), G(112), G(113), G(114), G(115), G(116),
    G(117), G(118), G(119), G(120), G(121), G(122), G(123), G(124), G(125), G(126), G(127)
#undef G
};

void ntt_portable(Poly& p) {
  std::int16_t* f = p.c;
  unsigned k = 1;
  for (unsigned len = 128; len >= 2; len >>= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      const std::int16_t zeta = kZetas[k++];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int16_t t = fqmul(zeta, f[j + len]);
        f[j + len] = static_cast<std::int16_t>(f[j] - t);
        f[j] = static_cast<std::int16_t>(f[j] + t);
      }
    }
  }
  for (auto& x : p.c) x = barrett_reduce(x);
}

void invntt_portable(Poly& p) {
  std::int16_t* f = p.c;
  for (auto& x : p.c) x = barrett_reduce(x);
  unsigned k = 127;
  for (unsigned len = 2; len <= 128; len <<= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      const std::int16_t zeta = kZetas[k--];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int16_t t = f[j];
        f[j] = barrett_reduce(static_cast<std::int16_t>(t + f[j + len]));
        f[j + len] = fqmul(zeta, static_cast<std::int16_t>(f[j + len] - t));
      }
    }
  }
  // R^2 / 128 mod q: removes the R^-1 of the products and divides by 128.
  constexpr std::int16_t kF = centred(kR * kR % kQ * pow_mod(128, kQ - 2, kQ));
  for (auto& x : p.c) x = fqmul(x, kF);
}

void basemul_acc_portable(Poly& r, const Poly* a, const Poly* b, int n, int a_stride) {
  for (int i = 0; i < 128; ++i) {
    std::int32_t c0 = 0, c1 = 0;
    for (int m = 0; m < n; ++m) {
      const std::int16_t a0 = a[m * a_stride].c[2 * i], a1 = a[m * a_stride].c[2 * i + 1];
      const std::int16_t b0 = b[m].c[2 * i], b1 = b[m].c[2 * i + 1];
      c0 += fqmul(fqmul(a1, b1), kGammas[i]) + fqmul(a0, b0);
      c1 += fqmul(a0, b1) + fqmul(a1, b0);
    }
    r.c[2 * i] = static_cast<std::int16_t>(c0);
    r.c[2 * i + 1] = static_cast<std::int16_t>(c1);
  }
}

}  // namespace mlkem_detail

namespace {

using mlkem_detail::barrett_reduce;
using mlkem_detail::fqmul;
using mlkem_detail::kK;
using mlkem_detail::kN;
using mlkem_detail::kQ;
using mlkem_detail::Poly;

constexpr std::size_t kPolyBytes = 384;
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;        // 1152
constexpr std::size_t kCtUBytes = kK * 320;                   // 960

struct Ops {
  bool simd;
  void ntt(Poly& p) const { simd ? mlkem_detail::ntt_avx2(p) : mlkem_detail::ntt_portable(p); }
  void invntt(Poly& p) const { simd ? mlkem_detail::invntt_avx2(p) : mlkem_detail::invntt_portable(p); }
  // The NTT of ŝ, ê or the encryption's y (CBD noise); the vector form
  // leaves it unreduced (see ntt_avx2_noise for the uses that allows).
  void ntt_noise(Poly& p) const { simd ? mlkem_detail::ntt_avx2_noise(p) : mlkem_detail::ntt_portable(p); }
  // The right-hand vector of the products, prepared once for the vector
  // kernel and shared by every row that multiplies it.
  struct Operand {
    const Poly* b;
    mlkem_detail::PreparedPoly prepared[kK];
  };
  void prepare(const Poly b[kK], Operand& out) const {
    out.b = b;
    if (simd) {
      for (int i = 0; i < kK; ++i) mlkem_detail::basemul_prepare_avx2(b[i], out.prepared[i]);
    }
  }
  void basemul_acc(Poly& r, const Poly* a, const Operand& b, int a_stride = 1) const {
    simd ? mlkem_detail::basemul_acc_prepared_avx2(r, a, a_stride, b.prepared, kK)
         : mlkem_detail::basemul_acc_portable(r, a, b.b, kK, a_stride);
  }
};

// Canonical representative in [0, q).
inline std::int16_t freeze(std::int16_t a) {
  a = barrett_reduce(a);
  return static_cast<std::int16_t>(a + ((a >> 15) & kQ));
}

void encode12(const Poly& p, std::uint8_t* out) {
  if (pq::avx2_enabled()) {
    mlkem_detail::encode12_avx2(p, out);
    return;
  }
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint16_t a0 = static_cast<std::uint16_t>(freeze(p.c[2 * i]));
    const std::uint16_t a1 = static_cast<std::uint16_t>(freeze(p.c[2 * i + 1]));
    out[3 * i] = static_cast<std::uint8_t>(a0);
    out[3 * i + 1] = static_cast<std::uint8_t>((a0 >> 8) | (a1 << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(a1 >> 4);
  }
}

// Raw 12-bit values (0..4095); callers check or rely on the range.
void decode12(const std::uint8_t* in, Poly& p) {
  if (pq::avx2_enabled()) {
    mlkem_detail::decode12_avx2(in, p);
    return;
  }
  for (int i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = static_cast<std::int16_t>(in[3 * i] | ((in[3 * i + 1] & 0x0F) << 8));
    p.c[2 * i + 1] = static_cast<std::int16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
  }
}

// Compress_d(x) = round(2^d · x / q) mod 2^d for x in [0, q), with the
// division by q done as a multiplication by ceil(2^32 / q) so that no
// division instruction (with its operand-dependent timing) sees the secret.
constexpr std::uint64_t kDivQ = 1290168;
template <unsigned D>
constexpr bool div_by_q_exact() {
  for (std::uint64_t x = 0; x < static_cast<std::uint64_t>(kQ); ++x) {
    const std::uint64_t n = (x << D) + kQ / 2;
    if (((n * kDivQ) >> 32) != n / kQ) return false;
  }
  return true;
}
static_assert(div_by_q_exact<1>() && div_by_q_exact<4>() && div_by_q_exact<10>());

template <unsigned D>
inline std::uint32_t compress(std::int16_t coeff) {
  const std::uint64_t x = static_cast<std::uint64_t>(freeze(coeff));
  return static_cast<std::uint32_t>((((x << D) + kQ / 2) * kDivQ) >> 32) & ((1u << D) - 1);
}

template <unsigned D>
inline std::int16_t decompress(std::uint32_t y) {
  return static_cast<std::int16_t>((static_cast<std::uint32_t>(kQ) * y + (1u << (D - 1))) >> D);
}

// The compressions and decompressions below take the vector kernels when
// they are on; the scalar loops serve the portable path.
void compress_u(const Poly& p, std::uint8_t* out) {
  if (pq::avx2_enabled()) {
    mlkem_detail::compress10_avx2(p, out);
    return;
  }
  for (int i = 0; i < kN / 4; ++i) {
    const std::uint32_t t[4] = {compress<10>(p.c[4 * i]), compress<10>(p.c[4 * i + 1]), compress<10>(p.c[4 * i + 2]),
                                compress<10>(p.c[4 * i + 3])};
    out[5 * i] = static_cast<std::uint8_t>(t[0]);
    out[5 * i + 1] = static_cast<std::uint8_t>((t[0] >> 8) | (t[1] << 2));
    out[5 * i + 2] = static_cast<std::uint8_t>((t[1] >> 6) | (t[2] << 4));
    out[5 * i + 3] = static_cast<std::uint8_t>((t[2] >> 4) | (t[3] << 6));
    out[5 * i + 4] = static_cast<std::uint8_t>(t[3] >> 2);
  }
}

void decompress_u(const std::uint8_t* in, Poly& p) {
  if (pq::avx2_enabled()) {
    mlkem_detail::decompress10_avx2(in, p);
    return;
  }
  for (int i = 0; i < kN / 4; ++i) {
    const std::uint8_t* b = in + 5 * i;
    const std::uint32_t t0 = b[0] | ((b[1] & 0x03u) << 8);
    const std::uint32_t t1 = (b[1] >> 2) | ((b[2] & 0x0Fu) << 6);
    const std::uint32_t t2 = (b[2] >> 4) | ((b[3] & 0x3Fu) << 4);
    const std::uint32_t t3 = (b[3] >> 6) | (static_cast<std::uint32_t>(b[4]) << 2);
    p.c[4 * i] = decompress<10>(t0);
    p.c[4 * i + 1] = decompress<10>(t1);
    p.c[4 * i + 2] = decompress<10>(t2);
    p.c[4 * i + 3] = decompress<10>(t3);
  }
}

void compress_v(const Poly& p, std::uint8_t* out) {
  if (pq::avx2_enabled()) {
    mlkem_detail::compress4_avx2(p, out);
    return;
  }
  for (int i = 0; i < kN / 2; ++i) {
    out[i] = static_cast<std::uint8_t>(compress<4>(p.c[2 * i]) | (compress<4>(p.c[2 * i + 1]) << 4));
  }
}

void decompress_v(const std::uint8_t* in, Poly& p) {
  if (pq::avx2_enabled()) {
    mlkem_detail::decompress4_avx2(in, p);
    return;
  }
  for (int i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = decompress<4>(in[i] & 0x0Fu);
    p.c[2 * i + 1] = decompress<4>(in[i] >> 4);
  }
}

// Decompress_1(ByteDecode_1(m)): each bit becomes 0 or round(q/2), by mask.
void message_to_poly(const std::uint8_t m[32], Poly& p) {
  if (pq::avx2_enabled()) {
    mlkem_detail::decompress1_avx2(m, p);
    return;
  }
  for (int i = 0; i < kN; ++i) {
    const std::int16_t mask = static_cast<std::int16_t>(-static_cast<std::int16_t>((m[i / 8] >> (i % 8)) & 1));
    p.c[i] = static_cast<std::int16_t>(mask & ((kQ + 1) / 2));
  }
}

void poly_to_message(const Poly& p, std::uint8_t m[32]) {
  if (pq::avx2_enabled()) {
    mlkem_detail::compress1_avx2(p, m);
    return;
  }
  std::memset(m, 0, 32);
  for (int i = 0; i < kN; ++i) m[i / 8] |= static_cast<std::uint8_t>(compress<1>(p.c[i]) << (i % 8));
}

}  // namespace

// SamplePolyCBD_2 on 128 bytes, branch-free: coefficient = (b0+b1) - (b2+b3).
void mlkem_detail::cbd2_portable(const std::uint8_t* buf, Poly& p) {
  for (int i = 0; i < kN / 8; ++i) {
    std::uint32_t t;
    std::memcpy(&t, buf + 4 * i, 4);
    std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      const std::int16_t a = static_cast<std::int16_t>((d >> (4 * j)) & 3u);
      const std::int16_t b = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3u);
      p.c[8 * i + j] = static_cast<std::int16_t>(a - b);
    }
  }
}

namespace {

// SampleNTT's rejection step over a buffer (public data); returns the new
// count. While at least eight slots are free, both values of a 3-byte group
// are written unconditionally and the count advances by their acceptance
// bits; the tail takes the careful path.
int rej_uniform(std::int16_t* out, int count, const std::uint8_t* buf, std::size_t len) {
  std::size_t pos = 0;
  while (count <= kN - 8 && pos + 12 <= len) {
    for (int i = 0; i < 4; ++i, pos += 3) {
      const std::uint16_t d1 = static_cast<std::uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0F) << 8));
      const std::uint16_t d2 = static_cast<std::uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
      out[count] = static_cast<std::int16_t>(d1);
      count += static_cast<int>(d1 < kQ);
      out[count] = static_cast<std::int16_t>(d2);
      count += static_cast<int>(d2 < kQ);
    }
  }
  while (count < kN && pos + 3 <= len) {
    const std::uint16_t d1 = static_cast<std::uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0F) << 8));
    const std::uint16_t d2 = static_cast<std::uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    pos += 3;
    if (d1 < kQ) out[count++] = static_cast<std::int16_t>(d1);
    if (d2 < kQ && count < kN) out[count++] = static_cast<std::int16_t>(d2);
  }
  return count;
}

// A lane job's consumer for a 32-byte hash: the first output block's head.
bool take_32(void* ctx, const std::uint8_t* block) {
  std::memcpy(ctx, block, 32);
  return true;
}

// Â[i][j] = SampleNTT(ρ ‖ j ‖ i) as nine jobs of the four-lane Keccak
// engine, appended to `jobs` (with their seeds and counters in `m`), so that
// callers can run other sponges beside them in the same permutations.
struct MatrixJobs {
  std::uint8_t seeds[kK * kK][34];
  struct Target {
    bool simd;
    bool wide;  // the AVX-512 form of the vector kernel
    Poly* poly;
    int count;
    // The vector kernel's output, with room for the values it may write
    // past the polynomial's end.
    alignas(32) std::int16_t values[kN + 16];
  } targets[kK * kK];

  static bool consume(void* ctx, const std::uint8_t* block) {
    auto* t = static_cast<Target*>(ctx);
    if (!t->simd) {
      t->count = rej_uniform(t->poly->c, t->count, block, kShake128Rate);
      return t->count == kN;
    }
    static_assert(kShake128Rate % 24 == 0);
    t->count = t->wide ? mlkem_detail::rej_uniform_avx512(t->values, t->count, block, kShake128Rate)
                       : mlkem_detail::rej_uniform_avx2(t->values, t->count, block, kShake128Rate);
    if (t->count < kN) return false;
    std::memcpy(t->poly->c, t->values, sizeof t->poly->c);
    return true;
  }

  // Jobs first .. first + count - 1 (job i·k + j samples Â[i][j]) into
  // jobs[0 .. count); returns count.
  int add(const std::uint8_t rho[32], Poly a[kK][kK], KeccakLaneJob* jobs, int first = 0, int count = kK * kK) {
    const bool simd = pq::avx2_enabled();
    const bool wide = simd && pq::avx512vl_enabled() && mlkem_detail::rej_uniform_avx512_supported();
    for (int n = 0; n < count; ++n) {
      const int idx = first + n;
      const int i = idx / kK, j = idx % kK;
      std::memcpy(seeds[idx], rho, 32);
      seeds[idx][32] = static_cast<std::uint8_t>(j);
      seeds[idx][33] = static_cast<std::uint8_t>(i);
      targets[idx].simd = simd;
      targets[idx].wide = wide;
      targets[idx].poly = &a[i][j];
      targets[idx].count = 0;
      // 504 bytes give 256 values in nearly every case.
      jobs[n] = {kShake128Rate, 0x1F, ByteSpan(seeds[idx], 34), &MatrixJobs::consume, &targets[idx], 3};
    }
    return count;
  }

  // Job idx = i·k + j (Â[i][j]) for run_seeded_x4; after add().
  mlkem_detail::SeededJob seeded(const std::uint8_t rho[32], int idx) {
    const auto suffix = static_cast<std::uint16_t>(idx % kK | (idx / kK) << 8);
    return {rho, suffix, 2, kShake128Rate, &MatrixJobs::consume, &targets[idx]};
  }
};

void sample_matrix(const std::uint8_t rho[32], Poly a[kK][kK]) {
  MatrixJobs matrix;
  KeccakLaneJob jobs[kK * kK];
  keccak_x4_run_jobs(jobs, matrix.add(rho, a, jobs));
}

// CBD_2(PRF_2(σ, nonce + j)) as jobs of the four-lane engine.
struct NoiseJobs {
  std::uint8_t seeds[8][33];
  struct Target {
    bool simd;
    Poly* poly;
  } targets[8];
  ~NoiseJobs() { secure_wipe(seeds, sizeof seeds); }

  static bool consume(void* ctx, const std::uint8_t* block) {
    auto* t = static_cast<Target*>(ctx);
    t->simd ? mlkem_detail::cbd2_avx2(block, *t->poly) : mlkem_detail::cbd2_portable(block, *t->poly);
    return true;
  }

  int add(const std::uint8_t sigma[32], std::uint8_t nonce, Poly* const* polys, int count, KeccakLaneJob* jobs) {
    const bool simd = pq::avx2_enabled();
    for (int j = 0; j < count; ++j) {
      std::memcpy(seeds[j], sigma, 32);
      seeds[j][32] = static_cast<std::uint8_t>(nonce + j);
      targets[j] = {simd, polys[j]};
      jobs[j] = {kShake256Rate, 0x1F, ByteSpan(seeds[j], 33), &NoiseJobs::consume, &targets[j], 1};
    }
    return count;
  }

  // Job j of add() for run_seeded_x4.
  mlkem_detail::SeededJob seeded(const std::uint8_t sigma[32], std::uint8_t nonce, int j) {
    return {sigma, static_cast<std::uint16_t>(static_cast<std::uint8_t>(nonce + j)), 1, kShake256Rate, &NoiseJobs::consume,
            &targets[j]};
  }
};

// Everything key generation produces, kept for the re-encryption step of
// decapsulation.
struct KeyState {
  Poly a[kK][kK];      // Â, public
  Poly t_hat[kK];      // t̂
  Poly s_hat[kK];      // ŝ, secret
  std::uint8_t ek[kMlKem768PublicKeyLen];
  std::uint8_t ek_hash[32];
  ~KeyState() { secure_wipe(s_hat, sizeof s_hat); }
};

// ρ and σ = G(d ‖ k).
std::array<std::uint8_t, 64> expand_seed(const std::uint8_t d[32]) {
  std::uint8_t g_in[33];
  std::memcpy(g_in, d, 32);
  g_in[32] = kK;
  auto g = sha3_512(ByteSpan(g_in, 33));
  secure_wipe(g_in, sizeof g_in);
  return g;
}

// Row i of t̂ = Â∘ŝ + ê (the R^-1 of the products removed), and its
// encoding in ek.
void t_hat_row(const Ops& ops, KeyState& ks, const Ops::Operand& s_op, const Poly& e, int i) {
  constexpr std::int16_t kR2 = 1353;  // R^2 mod q: to_mont after the R^-1 of the products
  Poly& t = ks.t_hat[i];
  ops.basemul_acc(t, ks.a[i], s_op);
  if (ops.simd) {
    mlkem_detail::tomont_add_avx2(t, e);
  } else {
    for (int n = 0; n < kN; ++n) t.c[n] = barrett_reduce(static_cast<std::int16_t>(fqmul(t.c[n], kR2) + e.c[n]));
  }
  encode12(t, ks.ek + i * kPolyBytes);
}

// The sampling of a key from G(d ‖ k): Â (job i·k + j samples Â[i][j]) and
// the noise ŝ, ê (nonces 0..5) as sponges for run_seeded_x4, then the
// transforms of ŝ and ê and ŝ prepared for the products.
struct KeySampling {
  std::array<std::uint8_t, 64> g;  // ρ ‖ σ
  Poly e[kK];
  MatrixJobs matrix;
  NoiseJobs noise;
  Ops::Operand s_op;

  KeySampling(const std::uint8_t d[32], KeyState& ks) : g(expand_seed(d)) {
    KeccakLaneJob matrix_jobs[kK * kK], noise_jobs[2 * kK];
    matrix.add(rho(), ks.a, matrix_jobs);
    Poly* targets[2 * kK] = {&ks.s_hat[0], &ks.s_hat[1], &ks.s_hat[2], &e[0], &e[1], &e[2]};
    noise.add(g.data() + 32, 0, targets, 2 * kK, noise_jobs);
  }
  ~KeySampling() {
    secure_wipe(e, sizeof e);
    secure_wipe(&s_op, sizeof s_op);
    secure_wipe(g.data(), g.size());
  }
  const std::uint8_t* rho() const { return g.data(); }
  mlkem_detail::SeededJob matrix_job(int idx) { return matrix.seeded(rho(), idx); }
  mlkem_detail::SeededJob noise_job(int n) { return noise.seeded(g.data() + 32, 0, n); }

  // Runs the lanes (lanes[l] with count[l] jobs), takes ŝ and ê to the NTT
  // domain, prepares ŝ and puts ρ at the end of ek.
  void run(const Ops& ops, KeyState& ks, const mlkem_detail::SeededJob (*lanes)[2 * kK], const int count[4]) {
    const mlkem_detail::SeededJob* const queue[4] = {lanes[0], lanes[1], lanes[2], lanes[3]};
    mlkem_detail::run_seeded_x4(queue, count);
    for (int i = 0; i < kK; ++i) {
      ops.ntt_noise(ks.s_hat[i]);
      ops.ntt_noise(e[i]);
    }
    ops.prepare(ks.s_hat, s_op);
    std::memcpy(ks.ek + kPolyVecBytes, rho(), 32);
  }
};

// Fills ks from d; the hash of ek is left out when hash_ek is false.
void keygen_core(const Ops& ops, const std::uint8_t d[32], KeyState& ks, bool hash_ek = true) {
  // Lanes 0..2 take column j of Â (nine permutations), lane 3 the six
  // one-block noise sponges.
  KeySampling key(d, ks);
  mlkem_detail::SeededJob lanes[4][2 * kK];
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) lanes[j][i] = key.matrix_job(i * kK + j);
  }
  for (int n = 0; n < 2 * kK; ++n) lanes[3][n] = key.noise_job(n);
  const int count[4] = {kK, kK, kK, 2 * kK};
  key.run(ops, ks, lanes, count);
  for (int i = 0; i < kK; ++i) t_hat_row(ops, ks, key.s_op, key.e[i], i);
  if (hash_ek) {
    const auto h = sha3_256(ByteSpan(ks.ek, sizeof ks.ek));
    std::memcpy(ks.ek_hash, h.data(), 32);
  }
}

// Key generation for a decapsulation from the seed key, with H(ek) and
// K̄ = J(z ‖ c) (zc) woven into the sampling. Both hashes are nine
// permutations long and H(ek) cannot start before ek exists, so instead of
// running them after the key (nine more four-lane permutations with two
// lanes idle): the first run samples rows 0 and 1 of Â, Â[2][2] and the
// noise (7 permutations); t̂_0 and t̂_1 give ek's first 768 bytes, on which
// H(ek) starts while two lanes sample Â[2][0] and Â[2][1] and one hashes
// z ‖ c; t̂_2 is filled in as soon as those two are in, before H(ek) needs
// it. Nine more permutations, sixteen in all instead of eighteen.
void keygen_for_decaps(const Ops& ops, const std::uint8_t d[32], ByteSpan zc, KeyState& ks, std::uint8_t k_bar[32]) {
  KeySampling key(d, ks);
  // Lanes 0..2: Â[0][j], Â[1][j] and s_j; lane 3: Â[2][2] and ê.
  mlkem_detail::SeededJob lanes[4][2 * kK];
  for (int j = 0; j < kK; ++j) {
    lanes[j][0] = key.matrix_job(j);
    lanes[j][1] = key.matrix_job(kK + j);
    lanes[j][2] = key.noise_job(j);
    lanes[3][1 + j] = key.noise_job(kK + j);
  }
  lanes[3][0] = key.matrix_job(kK * kK - 1);
  const int count[4] = {kK, kK, kK, kK + 1};
  key.run(ops, ks, lanes, count);
  t_hat_row(ops, ks, key.s_op, key.e[0], 0);
  t_hat_row(ops, ks, key.s_op, key.e[1], 1);

  // The late jobs: Â[2][0] and Â[2][1] as lane jobs (their consumers).
  KeccakLaneJob late[2];
  key.matrix.add(key.rho(), ks.a, late, kK * (kK - 1), 2);
  struct LastRow {
    const Ops* ops;
    KeyState* ks;
    KeySampling* key;
  } last{&ops, &ks, &key};
  const mlkem_detail::DecapsHashes hashes{ByteSpan(ks.ek, sizeof ks.ek),
                                          2 * kPolyBytes,
                                          zc,
                                          late,
                                          2,
                                          [](void* ctx) {
                                            auto* l = static_cast<LastRow*>(ctx);
                                            t_hat_row(*l->ops, *l->ks, l->key->s_op, l->key->e[2], 2);
                                          },
                                          &last,
                                          ks.ek_hash,
                                          k_bar};
  mlkem_detail::decaps_hashes_x4(hashes);
}

// K-PKE.Encrypt with the matrix and t̂ already in hand.
void encrypt_core(const Ops& ops, const Poly a[kK][kK], const Poly t_hat[kK], const std::uint8_t m[32],
                  const std::uint8_t r[32], std::uint8_t ct[kMlKem768CiphertextLen]) {
  Poly y[kK], e1[kK], e2, u[kK], v, mu;
  Poly* first[4] = {&y[0], &y[1], &y[2], &e1[0]};
  Poly* second[4] = {&e1[1], &e1[2], &e2, nullptr};
  mlkem_detail::sample_cbd2_x4(r, 0, first, 4);
  mlkem_detail::sample_cbd2_x4(r, 4, second, 3);
  for (int i = 0; i < kK; ++i) ops.ntt_noise(y[i]);
  Ops::Operand y_op;
  ops.prepare(y, y_op);
  for (int i = 0; i < kK; ++i) {
    ops.basemul_acc(u[i], &a[0][i], y_op, kK);  // row i of Âᵀ: column i of Â
    ops.invntt(u[i]);
    for (int n = 0; n < kN; ++n) u[i].c[n] = static_cast<std::int16_t>(u[i].c[n] + e1[i].c[n]);
    compress_u(u[i], ct + i * 320);
  }
  ops.basemul_acc(v, t_hat, y_op);
  ops.invntt(v);
  message_to_poly(m, mu);
  for (int n = 0; n < kN; ++n) v.c[n] = static_cast<std::int16_t>(v.c[n] + e2.c[n] + mu.c[n]);
  compress_v(v, ct + kCtUBytes);
  secure_wipe(y, sizeof y);
  secure_wipe(&y_op, sizeof y_op);
  secure_wipe(e1, sizeof e1);
  secure_wipe(&e2, sizeof e2);
  secure_wipe(&v, sizeof v);
  secure_wipe(&mu, sizeof mu);
  secure_wipe(u, sizeof u);
}

// K-PKE.Decrypt.
void decrypt_core(const Ops& ops, const Poly s_hat[kK], const std::uint8_t* ct, std::uint8_t m[32]) {
  Poly u[kK], v, w;
  for (int i = 0; i < kK; ++i) {
    decompress_u(ct + i * 320, u[i]);
    ops.ntt(u[i]);
  }
  decompress_v(ct + kCtUBytes, v);
  Ops::Operand u_op;  // public: û comes from the ciphertext
  ops.prepare(u, u_op);
  ops.basemul_acc(w, s_hat, u_op);
  ops.invntt(w);
  for (int n = 0; n < kN; ++n) w.c[n] = static_cast<std::int16_t>(v.c[n] - w.c[n]);
  poly_to_message(w, m);
  secure_wipe(&w, sizeof w);
}

// 0xFF.. when the two buffers are equal, 0 otherwise, without branching.
std::uint8_t ct_equal_mask(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  // Or-ed as bytes, so the compiler's vector loop takes sixteen bytes a step
  // instead of widening each to 32 bits first.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  std::uint32_t acc = value_barrier(static_cast<std::uint32_t>(diff));
  return static_cast<std::uint8_t>(((acc - 1) >> 8) & 0xFF);  // acc in 0..255: 0 gives 0xFF..
}

// The tail of Decaps_internal: decrypt, re-encrypt, and choose K' or the
// implicit-rejection key K̄ = J(z ‖ c).
void decaps_core(const Ops& ops, const Poly a[kK][kK], const Poly t_hat[kK], const Poly s_hat[kK],
                 const std::uint8_t ek_hash[32], const std::uint8_t k_bar[32], const std::uint8_t* ct,
                 std::uint8_t out_key[32]) {
  std::uint8_t m_prime[32];
  decrypt_core(ops, s_hat, ct, m_prime);
  std::uint8_t g_in[64];
  std::memcpy(g_in, m_prime, 32);
  std::memcpy(g_in + 32, ek_hash, 32);
  auto kr = sha3_512(ByteSpan(g_in, 64));
  std::uint8_t ct_prime[kMlKem768CiphertextLen];
  encrypt_core(ops, a, t_hat, m_prime, kr.data() + 32, ct_prime);
  const std::uint8_t keep = ct_equal_mask(ct, ct_prime, kMlKem768CiphertextLen);
  for (int i = 0; i < 32; ++i) {
    out_key[i] = static_cast<std::uint8_t>((kr[i] & keep) | (k_bar[i] & static_cast<std::uint8_t>(~keep)));
  }
  secure_wipe(m_prime, sizeof m_prime);
  secure_wipe(g_in, sizeof g_in);
  secure_wipe(kr.data(), kr.size());
  secure_wipe(ct_prime, sizeof ct_prime);
}

void encaps_core(const Ops& ops, ByteSpan ek, const std::uint8_t m[32], MlKem768Encapsulation& out) {
  Poly a[kK][kK], t_hat[kK];
  for (int i = 0; i < kK; ++i) decode12(ek.data() + i * kPolyBytes, t_hat[i]);
  // H(ek) takes nine permutations, as long as the nine matrix jobs spread
  // over the other lanes: one run of the four-lane engine does both.
  std::array<std::uint8_t, 32> h;
  MatrixJobs matrix;
  KeccakLaneJob jobs[kK * kK + 1];
  jobs[0] = {kSha3_256Rate, 0x06, ek, &take_32, h.data(), 1};
  keccak_x4_run_jobs(jobs, 1 + matrix.add(ek.data() + kPolyVecBytes, a, jobs + 1));
  std::uint8_t g_in[64];
  std::memcpy(g_in, m, 32);
  std::memcpy(g_in + 32, h.data(), 32);
  auto kr = sha3_512(ByteSpan(g_in, 64));
  out.ciphertext.assign(kMlKem768CiphertextLen, 0);
  encrypt_core(ops, a, t_hat, m, kr.data() + 32, out.ciphertext.data());
  out.shared_secret = SecretBytes(ByteSpan(kr.data(), 32));
  secure_wipe(g_in, sizeof g_in);
  secure_wipe(kr.data(), kr.size());
}

const char* const kRngRefusal = "OS RNG failed the SP 800-90B startup health-check; refusing ML-KEM keygen/encaps";

bool rng_gate_closed() { return rng_health_state().load(std::memory_order_acquire) == 2; }

}  // namespace

namespace mlkem768_internal {
bool encapsulation_key_valid(ByteSpan ek) noexcept;
}  // namespace mlkem768_internal

namespace {

// The length check, then the modulus check, with their error texts.
Result<void, CryptoError> check_encapsulation_key(ByteSpan ek) {
  if (ek.size() != kMlKem768PublicKeyLen) {
    return unexpected(CryptoError::invalid_public_key("ML-KEM-768 pubkey wrong length (expected 1184, got " +
                                                      std::to_string(ek.size()) + ")"));
  }
  if (!mlkem768_internal::encapsulation_key_valid(ek)) {
    return unexpected(CryptoError::invalid_public_key("ML-KEM-768 pubkey invalid"));
  }
  return {};
}

}  // namespace

namespace mlkem768_internal {

ExpandedKeyPair keygen(const std::array<std::uint8_t, 32>& d, const std::array<std::uint8_t, 32>& z) {
  const Ops ops{pq::avx2_enabled()};
  KeyState ks;
  keygen_core(ops, d.data(), ks);
  ExpandedKeyPair out;
  out.encapsulation_key.assign(ks.ek, ks.ek + sizeof ks.ek);
  out.decapsulation_key = SecretBytes(kMlKem768ExpandedPrivateKeyLen);
  std::uint8_t* dk = out.decapsulation_key.data();
  for (int i = 0; i < kK; ++i) encode12(ks.s_hat[i], dk + i * kPolyBytes);
  std::memcpy(dk + kPolyVecBytes, ks.ek, sizeof ks.ek);
  std::memcpy(dk + kPolyVecBytes + kMlKem768PublicKeyLen, ks.ek_hash, 32);
  std::memcpy(dk + kPolyVecBytes + kMlKem768PublicKeyLen + 32, z.data(), 32);
  return out;
}

bool encapsulation_key_valid(ByteSpan ek) noexcept {
  if (ek.size() != kMlKem768PublicKeyLen) return false;
  if (pq::avx2_enabled()) {
    Poly scratch;
    bool ok = true;
    for (int i = 0; i < kK; ++i) ok &= mlkem_detail::decode12_avx2(ek.data() + i * kPolyBytes, scratch);
    return ok;
  }
  // ByteEncode12(ByteDecode12(ek)) == ek exactly when every value is below q.
  for (std::size_t i = 0; i < kPolyVecBytes; i += 3) {
    const unsigned a0 = ek[i] | ((ek[i + 1] & 0x0Fu) << 8);
    const unsigned a1 = (ek[i + 1] >> 4) | (static_cast<unsigned>(ek[i + 2]) << 4);
    if (a0 >= static_cast<unsigned>(kQ) || a1 >= static_cast<unsigned>(kQ)) return false;
  }
  return true;
}

Result<MlKem768Encapsulation, CryptoError> encaps(ByteSpan ek, const std::array<std::uint8_t, 32>& m) {
  if (auto checked = check_encapsulation_key(ek); !checked) return unexpected(checked.error());
  const Ops ops{pq::avx2_enabled()};
  MlKem768Encapsulation out;
  encaps_core(ops, ek, m.data(), out);
  return out;
}

Result<SecretBytes, CryptoError> decaps_expanded(ByteSpan dk, ByteSpan ciphertext) {
  if (ciphertext.size() != kMlKem768CiphertextLen) {
    return unexpected(CryptoError::serialization("ML-KEM-768 ciphertext wrong length (expected 1088, got " +
                                                 std::to_string(ciphertext.size()) + ")"));
  }
  if (dk.size() != kMlKem768ExpandedPrivateKeyLen) {
    return unexpected(CryptoError::invalid_private_key("ML-KEM-768 decapsulation key wrong length (expected 2400, got " +
                                                       std::to_string(dk.size()) + ")"));
  }
  const ByteSpan ek = dk.subspan(kPolyVecBytes, kMlKem768PublicKeyLen);
  const ByteSpan h = dk.subspan(kPolyVecBytes + kMlKem768PublicKeyLen, 32);
  const auto h_check = sha3_256(ek);
  if (!ct_equal(h, h_check)) {
    return unexpected(CryptoError::invalid_private_key("ML-KEM-768 decapsulation key hash check failed"));
  }
  const Ops ops{pq::avx2_enabled()};
  struct Work {
    Poly a[kK][kK], t_hat[kK], s_hat[kK];
    ~Work() { secure_wipe(s_hat, sizeof s_hat); }
  } w;
  for (int i = 0; i < kK; ++i) {
    decode12(dk.data() + i * kPolyBytes, w.s_hat[i]);
    decode12(ek.data() + i * kPolyBytes, w.t_hat[i]);
  }
  sample_matrix(ek.data() + kPolyVecBytes, w.a);
  std::uint8_t k_bar[32];
  Shake256 j;
  j.absorb(dk.subspan(kPolyVecBytes + kMlKem768PublicKeyLen + 32, 32));
  j.absorb(ciphertext);
  j.squeeze(k_bar);
  SecretBytes key(32);
  decaps_core(ops, w.a, w.t_hat, w.s_hat, h.data(), k_bar, ciphertext.data(), key.data());
  secure_wipe(k_bar, sizeof k_bar);
  return key;
}

}  // namespace mlkem768_internal

Result<MlKem768KeyPair, CryptoError> mlkem768_generate_keypair() {
  if (rng_gate_closed()) return unexpected(CryptoError::rng_health_check_failed(kRngRefusal));
  MlKem768KeyPair out;
  out.private_key = SecretBytes(kMlKem768PrivateKeyLen);
  // d first, then z, each its own draw.
  if (auto r = os_rng_fill_checked(out.private_key.span().first(32)); !r) return unexpected(r.error());
  if (auto r = os_rng_fill_checked(out.private_key.span().subspan(32, 32)); !r) return unexpected(r.error());
  const Ops ops{pq::avx2_enabled()};
  KeyState ks;
  // The caller gets d ‖ z and ek; H(ek) (nine permutations) is not needed.
  keygen_core(ops, out.private_key.data(), ks, /*hash_ek=*/false);
  out.public_key.assign(ks.ek, ks.ek + sizeof ks.ek);
  return out;
}

Result<MlKem768Encapsulation, CryptoError> mlkem768_encapsulate(ByteSpan public_key) {
  if (rng_gate_closed()) return unexpected(CryptoError::rng_health_check_failed(kRngRefusal));
  if (auto checked = check_encapsulation_key(public_key); !checked) return unexpected(checked.error());
  std::array<std::uint8_t, 32> m;
  if (auto r = os_rng_fill_checked(m); !r) return unexpected(r.error());
  const Ops ops{pq::avx2_enabled()};
  MlKem768Encapsulation out;
  encaps_core(ops, public_key, m.data(), out);
  secure_wipe(m.data(), m.size());
  return out;
}

namespace {

CryptoError private_key_length_error(std::size_t n) {
  return CryptoError::invalid_private_key("ML-KEM-768 privkey wrong length (expected 64, got " + std::to_string(n) +
                                          ")");
}
CryptoError ciphertext_length_error(std::size_t n) {
  return CryptoError::serialization("ML-KEM-768 ciphertext wrong length (expected 1088, got " + std::to_string(n) +
                                    ")");
}

// Decaps_internal on an expanded key (with H(ek) in ks.ek_hash): K̄ = J(z ‖ c),
// then decrypt, re-encrypt and choose.
void decaps_with(const Ops& ops, const KeyState& ks, const std::uint8_t z[32], const std::uint8_t* ct,
                 std::uint8_t out_key[32]) {
  std::uint8_t k_bar[32];
  Shake256 j;
  j.absorb(ByteSpan(z, 32));
  j.absorb(ByteSpan(ct, kMlKem768CiphertextLen));
  j.squeeze(k_bar);
  decaps_core(ops, ks.a, ks.t_hat, ks.s_hat, ks.ek_hash, k_bar, ct, out_key);
  secure_wipe(k_bar, sizeof k_bar);
}

}  // namespace

Result<SecretBytes, CryptoError> mlkem768_decapsulate(ByteSpan private_key, ByteSpan ciphertext) {
  if (private_key.size() != kMlKem768PrivateKeyLen) return unexpected(private_key_length_error(private_key.size()));
  if (ciphertext.size() != kMlKem768CiphertextLen) return unexpected(ciphertext_length_error(ciphertext.size()));
  const Ops ops{pq::avx2_enabled()};
  std::uint8_t zc[32 + kMlKem768CiphertextLen];
  std::memcpy(zc, private_key.data() + 32, 32);
  std::memcpy(zc + 32, ciphertext.data(), kMlKem768CiphertextLen);
  alignas(8) std::uint8_t out_j[32];
  KeyState ks;
  keygen_for_decaps(ops, private_key.data(), ByteSpan(zc, sizeof zc), ks, out_j);
  SecretBytes key(32);
  decaps_core(ops, ks.a, ks.t_hat, ks.s_hat, ks.ek_hash, out_j, ciphertext.data(), key.data());
  secure_wipe(zc, sizeof zc);
  secure_wipe(out_j, sizeof out_j);
  return key;
}

// The expanded key: key generation's output plus z, kept for the key's life.
struct MlKem768DecapsulationKey::State {
  KeyState ks;
  std::uint8_t z[32];
  ~State() { secure_wipe(z, sizeof z); }
};

MlKem768DecapsulationKey::MlKem768DecapsulationKey(std::unique_ptr<State> s) noexcept : state_(std::move(s)) {}
MlKem768DecapsulationKey::MlKem768DecapsulationKey(MlKem768DecapsulationKey&&) noexcept = default;
MlKem768DecapsulationKey& MlKem768DecapsulationKey::operator=(MlKem768DecapsulationKey&&) noexcept = default;
MlKem768DecapsulationKey::~MlKem768DecapsulationKey() = default;

Result<MlKem768DecapsulationKey, CryptoError> MlKem768DecapsulationKey::from_private_key(ByteSpan private_key) {
  if (private_key.size() != kMlKem768PrivateKeyLen) return unexpected(private_key_length_error(private_key.size()));
  auto st = std::make_unique<State>();
  keygen_core(Ops{pq::avx2_enabled()}, private_key.data(), st->ks, /*hash_ek=*/true);
  std::memcpy(st->z, private_key.data() + 32, 32);
  return MlKem768DecapsulationKey(std::move(st));
}

ByteSpan MlKem768DecapsulationKey::public_key() const noexcept {
  return ByteSpan(state_->ks.ek, kMlKem768PublicKeyLen);
}

Result<SecretBytes, CryptoError> MlKem768DecapsulationKey::decapsulate(ByteSpan ciphertext) const {
  if (ciphertext.size() != kMlKem768CiphertextLen) return unexpected(ciphertext_length_error(ciphertext.size()));
  SecretBytes key(32);
  decaps_with(Ops{pq::avx2_enabled()}, state_->ks, state_->z, ciphertext.data(), key.data());
  return key;
}

}  // namespace orvim::crypto
