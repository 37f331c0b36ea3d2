// ML-DSA-65 (FIPS 204): q = 8380417, d = 13, τ = 49, λ = 192, γ1 = 2^19,
// γ2 = (q − 1)/32, (k, l) = (6, 5), η = 4, β = 196, ω = 55.
//
// Encodings (FIPS 204 section 7), in bytes:
//   public key  1952 = ρ (32) ‖ 6 × SimpleBitPack(t1, 10 bits) (320 each)
//   secret key  4032 = ρ (32) ‖ K (32) ‖ tr (64) ‖ 5 × BitPack(s1, 4 bits)
//                      ‖ 6 × BitPack(s2, 4 bits) ‖ 6 × BitPack(t0, 13 bits)
//   signature   3309 = c̃ (48) ‖ 5 × BitPack(z, 20 bits) (640 each)
//                      ‖ hints (ω + k = 61)
//
// The key pair keeps Â and the NTT forms of s1, s2 and t0, so signing
// samples only the masks; verification expands Â from the public key.
#include "orvim-crypto/mldsa65.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/secret.hpp"
#include "orvim-crypto/keccak.hpp"
#include "orvim-crypto/mldsa_poly.hpp"
#include "orvim-crypto/mlkem_poly.hpp"
#include "orvim-crypto/pq_cpu.hpp"

namespace orvim::crypto {

namespace mldsa_detail {
namespace {

constexpr std::int64_t pow_mod(std::int64_t base, unsigned e) {
  std::int64_t r = 1;
  base %= kQ;
  while (e) {
    if (e & 1) r = r * base % kQ;
    base = base * base % kQ;
    e >>= 1;
  }
  return r;
}
constexpr unsigned bitrev8(unsigned x) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) r |= ((x >> i) & 1u) << (7 - i);
  return r;
}
constexpr std::int32_t centred(std::int64_t v) {
  v %= kQ;
  if (v < 0) v += kQ;
  if (v > kQ / 2) v -= kQ;
  return static_cast<std::int32_t>(v);
}
constexpr std::int64_t kR = (std::int64_t{1} << 32) % kQ;

struct ZetaTable {
  std::int32_t z[256];
};
constexpr ZetaTable make_zetas() {
  ZetaTable t{};
  for (unsigned m = 0; m < 256; ++m) t.z[m] = centred(pow_mod(1753, bitrev8(m)) * kR);
  return t;
}

}  // namespace

constexpr ZetaTable kZetaTable = make_zetas();
const std::int32_t kZetas[256] = {
#define Z8(i)                                                                                                  \
  kZetaTable.z[i], kZetaTable.z[i + 1], kZetaTable.z[i + 2], kZetaTable.z[i + 3], kZetaTable.z[i + 4],         \
      kZetaTable.z[i + 5], kZetaTable.z[i + 6], kZetaTable.z[i + 7]
    Z8(0),   Z8(8),   Z8(16),  Z8(24),  Z8(32),  Z8(40),  Z8(48),  Z8(56),  Z8(64),  Z8(72),  Z8(80),
    Z8(88),  Z8(96),  Z8(104), Z8(112), Z8(120), Z8(128), Z8(136), Z8(144), Z8(152), Z8(160), Z8(168),
    Z8(176), Z8(184), Z8(192), Z8(200), Z8(208), Z8(216), Z8(224), Z8(232), Z8(240), Z8(248)
#undef Z8
};

// R^2 / 256 mod q: removes the R^-1 of the products and divides by 256.
constexpr std::int32_t kInvNttFactor = centred(kR * kR % kQ * pow_mod(256, kQ - 2) % kQ);

void ntt_portable(Poly& p) {
  std::int32_t* a = p.c;
  unsigned m = 0;
  for (unsigned len = 128; len >= 1; len >>= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      const std::int64_t zeta = kZetas[++m];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int32_t t = montgomery_reduce(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

void invntt_portable(Poly& p) {
  std::int32_t* a = p.c;
  unsigned m = 256;
  for (unsigned len = 1; len < 256; len <<= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      const std::int64_t zeta = -static_cast<std::int64_t>(kZetas[--m]);
      for (unsigned j = start; j < start + len; ++j) {
        const std::int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = t - a[j + len];
        a[j + len] = montgomery_reduce(zeta * a[j + len]);
      }
    }
  }
  for (auto& x : p.c) x = montgomery_reduce(static_cast<std::int64_t>(kInvNttFactor) * x);
}

// The products are summed in 64 bits (at most 5 · 9q² here, far from
// overflow) and reduced once.
void pointwise_acc_portable(Poly& r, const Poly* a, const Poly* b, int n) {
  for (int i = 0; i < kN; ++i) {
    std::int64_t acc = 0;
    for (int m = 0; m < n; ++m) acc += static_cast<std::int64_t>(a[m].c[i]) * b[m].c[i];
    r.c[i] = montgomery_reduce(acc);
  }
}

}  // namespace mldsa_detail

using mldsa_detail::caddq;
using mldsa_detail::freeze;
using mldsa_detail::kN;
using mldsa_detail::kQ;
using mldsa_detail::Poly;
using mldsa_detail::reduce32;

namespace {

constexpr int kK = 6;
constexpr int kL = 5;
constexpr int kEta = 4;
constexpr int kTau = 49;
constexpr int kD = 13;
constexpr std::int32_t kGamma1 = 1 << 19;
constexpr std::int32_t kGamma2 = (kQ - 1) / 32;
constexpr std::int32_t kBeta = kTau * kEta;
constexpr int kOmega = 55;
constexpr std::size_t kCTildeLen = 48;
constexpr std::size_t kT1PolyBytes = 320;
constexpr std::size_t kZPolyBytes = 640;
constexpr std::size_t kEtaPolyBytes = 128;
constexpr std::size_t kT0PolyBytes = 416;
constexpr std::size_t kW1PolyBytes = 128;

static_assert(32 + kK * kT1PolyBytes == kMlDsa65PublicKeyLen);
static_assert(kCTildeLen + kL * kZPolyBytes + kOmega + kK == kMlDsa65SignatureLen);
static_assert(128 + (kK + kL) * kEtaPolyBytes + kK * kT0PolyBytes == kMlDsa65SecretKeyLen);

// The transforms and products of the path in use: portable, AVX2 (simd),
// or AVX-512 (wide, with simd) for the NTTs and products; the coefficient
// loops use AVX2 on both vector paths.
//
// Verification never uses 512-bit vectors (for_verification): it runs
// beside Ed25519 in every hybrid check, and any 512-bit code in it measured
// as a slower hybrid check (69.7-70.3 µs against 68.4-69.4 µs on 256-bit
// vectors only; hybrid ÷ halves 1.05 against 1.01), although the lattice
// half alone was 5 % faster. Key generation and signing keep them.
struct Ops {
  bool simd;
  bool wide = simd && pq::avx512vl_enabled();
  static Ops for_verification() { return Ops{pq::avx2_enabled(), false}; }
  void ntt(Poly& p) const {
    wide ? mldsa_detail::ntt_avx512(p) : simd ? mldsa_detail::ntt_avx2(p) : mldsa_detail::ntt_portable(p);
  }
  void invntt(Poly& p) const {
    wide ? mldsa_detail::invntt_avx512(p) : simd ? mldsa_detail::invntt_avx2(p) : mldsa_detail::invntt_portable(p);
  }
  void pointwise_acc(Poly& r, const Poly* a, const Poly* b, int n) const {
    wide   ? mldsa_detail::pointwise_acc_avx512(r, a, b, n)
    : simd ? mldsa_detail::pointwise_acc_avx2(r, a, b, n)
           : mldsa_detail::pointwise_acc_portable(r, a, b, n);
  }
};

// Centred representative in (-(q-1)/2, (q-1)/2], branch-free.
inline std::int32_t centre(std::int32_t a) {
  a = freeze(a);
  return a - ((((kQ - 1) / 2) - a) >> 31 & kQ);
}

// Decompose(r) for r in [0, q): r = r1·2γ2 + r0 with FIPS 204's wrap at q − 1.
inline void decompose(std::int32_t r, std::int32_t& r1, std::int32_t& r0) {
  std::int32_t a1 = (r + 127) >> 7;
  a1 = (a1 * 1025 + (1 << 21)) >> 22;
  a1 &= 15;
  std::int32_t a0 = r - a1 * 2 * kGamma2;
  a0 -= (((kQ - 1) / 2 - a0) >> 31) & kQ;
  r1 = a1;
  r0 = a0;
}

inline std::int32_t high_bits(std::int32_t r) {
  std::int32_t r1, r0;
  decompose(r, r1, r0);
  return r1;
}

inline std::int32_t use_hint(std::int32_t h, std::int32_t r) {
  std::int32_t r1, r0;
  decompose(r, r1, r0);
  if (h == 0) return r1;
  return r0 > 0 ? (r1 + 1) & 15 : (r1 - 1) & 15;
}

// 1 when |a| >= bound (a centred), else 0, without branching.
inline std::uint32_t exceeds(std::int32_t a, std::int32_t bound) {
  const std::int32_t mask = a >> 31;
  const std::int32_t abs = a - (mask & 2 * a);
  return static_cast<std::uint32_t>((bound - 1 - abs) >> 31) & 1u;
}

// ---- Sampling -------------------------------------------------------------

// RejNTTPoly over a buffer (public data). While at least eight slots are
// free, candidates are written unconditionally and the count advances by
// the acceptance bit, which keeps the hot loop free of unpredictable jumps.
// The vector step runs first; the AVX2 step and the scalar loops take the
// tail of the block.
enum class RejStep : std::uint8_t { portable, avx2, avx512vl, avx512 };

// The step for this CPU, asked once per matrix rather than per block:
// `wide` allows the 512-bit step (see Ops); otherwise the 256-bit AVX-512VL
// step runs where the CPU has it.
RejStep rej_step(bool wide) {
  if (pq::avx512vbmi_enabled()) return wide ? RejStep::avx512 : RejStep::avx512vl;
  return pq::avx2_enabled() ? RejStep::avx2 : RejStep::portable;
}

int rej_uniform(std::int32_t* out, int count, const std::uint8_t* buf, std::size_t len, RejStep step) {
  std::size_t pos = 0;
  if (step == RejStep::avx512) count = mldsa_detail::rej_uniform_avx512(out, count, buf, len, pos);
  if (step == RejStep::avx512vl) count = mldsa_detail::rej_uniform_avx512vl(out, count, buf, len, pos);
  if (step != RejStep::portable) count = mldsa_detail::rej_uniform_avx2(out, count, buf, len, pos);
  while (count <= kN - 8 && pos + 24 <= len) {
    for (int i = 0; i < 8; ++i, pos += 3) {
      const std::uint32_t t = (buf[pos] | (static_cast<std::uint32_t>(buf[pos + 1]) << 8) |
                               (static_cast<std::uint32_t>(buf[pos + 2]) << 16)) &
                              0x7FFFFFu;
      out[count] = static_cast<std::int32_t>(t);
      count += static_cast<int>(t < static_cast<std::uint32_t>(kQ));
    }
  }
  while (count < kN && pos + 3 <= len) {
    const std::uint32_t t = (buf[pos] | (static_cast<std::uint32_t>(buf[pos + 1]) << 8) |
                             (static_cast<std::uint32_t>(buf[pos + 2]) << 16)) &
                            0x7FFFFFu;
    pos += 3;
    if (t < static_cast<std::uint32_t>(kQ)) out[count++] = static_cast<std::int32_t>(t);
  }
  return count;
}

// RejBoundedPoly for η = 4 over a buffer (secret data). Every candidate is
// written to the next free slot and the count advances by 0 or 1, so no
// branch or index depends on a value; only the number of bytes consumed
// (how often a candidate was rejected) shows, as FIPS 204 allows. The
// vector step (AVX-512VL, else plain AVX2) takes the bulk with the same
// property.
int rej_eta(std::int32_t* out, int count, const std::uint8_t* buf, std::size_t len) {
  std::size_t pos = 0;
  if (pq::avx512vl_enabled()) {
    count = mldsa_detail::rej_eta_avx512vl(out, count, buf, len, pos);
  } else if (pq::avx2_enabled()) {
    count = mldsa_detail::rej_eta_avx2(out, count, buf, len, pos);
  }
  for (; pos < len && count < kN; ++pos) {
    const std::uint32_t lo = buf[pos] & 0x0Fu;
    const std::uint32_t hi = buf[pos] >> 4;
    // count < kN here: the low nibble always has a slot.
    out[count] = kEta - static_cast<std::int32_t>(lo);
    count += static_cast<int>(value_barrier(((lo - 9u) >> 31) & 1u));  // lo < 9
    // The high nibble's slot is out[count], or out[kN - 1] rewritten with
    // its own value when the poly just became full.
    const std::uint32_t room = static_cast<std::uint32_t>(count - kN) >> 31;  // count < kN
    const int slot = count - (count >> 8);
    const std::uint32_t mask = 0u - room;
    out[slot] = static_cast<std::int32_t>((static_cast<std::uint32_t>(kEta - static_cast<std::int32_t>(hi)) & mask) |
                                          (static_cast<std::uint32_t>(out[slot]) & ~mask));
    count += static_cast<int>(value_barrier((((hi - 9u) >> 31) & 1u) & room));
  }
  return count;
}

// A lane job's consume for a 64-byte digest: ctx is where it goes.
bool copy_64(void* ctx, const std::uint8_t* block) {
  std::memcpy(ctx, block, 64);
  return true;
}

// ExpandA (Â[r][s] = RejNTTPoly(ρ ‖ s ‖ r)) and ExpandS (s1[r] =
// RejBoundedPoly(ρ′ ‖ r), s2[r] = RejBoundedPoly(ρ′ ‖ r + l)) as jobs of the
// four-lane Keccak engine, so that one run of it can also hash the public
// key (tr) in the same permutations.
struct SamplingJobs {
  static constexpr int kMax = kK * kL + kL + kK + 2;
  std::uint8_t seeds[kMax][66];
  struct Target {
    Poly* poly;
    int count;
    RejStep step = RejStep::portable;  // for the matrix's entries
  } targets[kMax];
  KeccakLaneJob jobs[kMax];
  int n = 0;
  ~SamplingJobs() { secure_wipe(seeds, sizeof seeds); }

  static bool take_uniform(void* ctx, const std::uint8_t* block) {
    auto* t = static_cast<Target*>(ctx);
    t->count = rej_uniform(t->poly->c, t->count, block, kShake128Rate, t->step);
    return t->count >= kN;
  }
  static bool take_eta(void* ctx, const std::uint8_t* block) {
    auto* t = static_cast<Target*>(ctx);
    t->count = rej_eta(t->poly->c, t->count, block, kShake256Rate);
    return t->count >= kN;
  }

  void expand_a(const std::uint8_t rho[32], Poly a[kK][kL], bool wide = true) {
    const RejStep step = rej_step(wide);
    for (int idx = 0; idx < kK * kL; ++idx, ++n) {
      std::memcpy(seeds[n], rho, 32);
      seeds[n][32] = static_cast<std::uint8_t>(idx % kL);
      seeds[n][33] = static_cast<std::uint8_t>(idx / kL);
      targets[n] = {&a[idx / kL][idx % kL], 0, step};
      // 840 bytes give 256 values in nearly every case.
      jobs[n] = {kShake128Rate, 0x1F, ByteSpan(seeds[n], 34), &take_uniform, &targets[n], 5};
    }
  }
  void expand_s(const std::uint8_t rho_prime[64], Poly s1[kL], Poly s2[kK]) {
    for (int idx = 0; idx < kL + kK; ++idx, ++n) {
      std::memcpy(seeds[n], rho_prime, 64);
      seeds[n][64] = static_cast<std::uint8_t>(idx);
      seeds[n][65] = 0;
      targets[n] = {idx < kL ? &s1[idx] : &s2[idx - kL], 0};
      jobs[n] = {kShake256Rate, 0x1F, ByteSpan(seeds[n], 66), &take_eta, &targets[n], 2};
    }
  }
  // out = SHAKE256(data), 64 bytes.
  // Returns the job's index.
  int hash64(ByteSpan data, std::uint8_t out[64]) {
    jobs[n] = {kShake256Rate, 0x1F, data, &copy_64, out, 1};
    return n++;
  }
  int add(const KeccakLaneJob& job) {
    jobs[n] = job;
    return n++;
  }
  void run(KeccakLanes lanes) { keccak_wide_run_jobs(jobs, n, lanes); }
};

void expand_a(const std::uint8_t rho[32], Poly a[kK][kL]) {
  SamplingJobs jobs;
  jobs.expand_a(rho, a);
  jobs.run(KeccakLanes::widest);
}

// 20-bit BitUnpack(·, γ1 − 1, γ1): coefficient = γ1 − value.
void unpack_z(const std::uint8_t* in, Poly& p) {
  if (pq::avx2_enabled()) {
    mldsa_detail::unpack_z_avx2(in, p);
    return;
  }
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint8_t* b = in + 5 * i;
    const std::uint32_t v0 = b[0] | (static_cast<std::uint32_t>(b[1]) << 8) | ((b[2] & 0x0Fu) << 16);
    const std::uint32_t v1 = (b[2] >> 4) | (static_cast<std::uint32_t>(b[3]) << 4) | (static_cast<std::uint32_t>(b[4]) << 12);
    p.c[2 * i] = kGamma1 - static_cast<std::int32_t>(v0);
    p.c[2 * i + 1] = kGamma1 - static_cast<std::int32_t>(v1);
  }
}

void pack_z(const Poly& p, std::uint8_t* out) {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint32_t v0 = static_cast<std::uint32_t>(kGamma1 - p.c[2 * i]);
    const std::uint32_t v1 = static_cast<std::uint32_t>(kGamma1 - p.c[2 * i + 1]);
    std::uint8_t* b = out + 5 * i;
    b[0] = static_cast<std::uint8_t>(v0);
    b[1] = static_cast<std::uint8_t>(v0 >> 8);
    b[2] = static_cast<std::uint8_t>((v0 >> 16) | (v1 << 4));
    b[3] = static_cast<std::uint8_t>(v1 >> 4);
    b[4] = static_cast<std::uint8_t>(v1 >> 12);
  }
}

// ExpandMask(ρ″, κ) for consecutive κ: y[r] of iteration κ comes from
// SHAKE256(ρ″ ‖ (κ + r) as 2 bytes LE), and κ advances by l, so the masks of
// all iterations are one stream of nonces 0, 1, 2, ... The stream makes
// them a batch at a time (one pass of the lane engine: eight masks where
// the CPU has AVX-512, else four) and hands out l per iteration, so no mask
// needs a sponge of its own.
class MaskStream {
 public:
  explicit MaskStream(const std::uint8_t rho2[64])
      : rho2_(rho2), batch_(pq::avx512vl_enabled() ? 8 : 4) {}
  ~MaskStream() {
    secure_wipe(ring_, sizeof ring_);
    secure_wipe(buf_, sizeof buf_);
    secure_wipe(seeds_, sizeof seeds_);
  }
  MaskStream(const MaskStream&) = delete;
  MaskStream& operator=(const MaskStream&) = delete;

  void next(Poly y[kL]) {
    while (avail_ < kL) refill();
    for (int r = 0; r < kL; ++r) y[r] = ring_[(start_ + r) % kRing];
    start_ = (start_ + kL) % kRing;
    avail_ -= kL;
  }

 private:
  static constexpr int kMaxBatch = 8;
  static constexpr int kRing = 16;  // at least kL - 1 + kMaxBatch
  static constexpr std::size_t kBlocks = (kZPolyBytes + kShake256Rate - 1) / kShake256Rate;  // 5

  struct Sink {
    std::uint8_t* out;
    std::size_t blocks = 0;
  };
  static bool take(void* ctx, const std::uint8_t* block) {
    auto* sink = static_cast<Sink*>(ctx);
    std::memcpy(sink->out + sink->blocks * kShake256Rate, block, kShake256Rate);
    return ++sink->blocks == kBlocks;
  }

  void refill() {
    Sink sinks[kMaxBatch];
    KeccakLaneJob jobs[kMaxBatch];
    for (int j = 0; j < batch_; ++j) {
      std::memcpy(seeds_[j], rho2_, 64);
      const std::uint16_t n = static_cast<std::uint16_t>(nonce_ + j);
      seeds_[j][64] = static_cast<std::uint8_t>(n);
      seeds_[j][65] = static_cast<std::uint8_t>(n >> 8);
      sinks[j].out = buf_[j];
      jobs[j] = {kShake256Rate, 0x1F, ByteSpan(seeds_[j], 66), &take, &sinks[j], static_cast<int>(kBlocks)};
    }
    keccak_wide_run_jobs(jobs, batch_);
    for (int j = 0; j < batch_; ++j) unpack_z(buf_[j], ring_[(start_ + avail_ + j) % kRing]);
    nonce_ = static_cast<std::uint16_t>(nonce_ + batch_);
    avail_ += batch_;
  }

  const std::uint8_t* rho2_;
  const int batch_;
  Poly ring_[kRing];
  std::uint8_t buf_[kMaxBatch][kBlocks * kShake256Rate];
  std::uint8_t seeds_[kMaxBatch][66];
  int start_ = 0;
  int avail_ = 0;
  std::uint16_t nonce_ = 0;
};

// SampleInBall(c̃): τ coefficients ±1 (c̃ is part of the signature), fed
// one SHAKE256 block at a time, so that it can also run as a lane job.
class BallSampler {
 public:
  explicit BallSampler(Poly& c) : c_(c) {}
  // Takes the next block; true once c is complete.
  bool take(const std::uint8_t* block) {
    std::size_t pos = 0;
    if (i_ < 0) {
      for (int k = 0; k < 8; ++k) signs_ |= static_cast<std::uint64_t>(block[k]) << (8 * k);
      pos = 8;
      std::memset(c_.c, 0, sizeof c_.c);
      i_ = kN - kTau;
    }
    for (; i_ < kN; ++i_) {
      unsigned j;
      do {
        if (pos == kShake256Rate) return false;
        j = block[pos++];
      } while (j > static_cast<unsigned>(i_));
      c_.c[i_] = c_.c[j];
      c_.c[j] = 1 - 2 * static_cast<std::int32_t>(signs_ & 1);
      signs_ >>= 1;
    }
    return true;
  }
  static bool take_block(void* ctx, const std::uint8_t* block) { return static_cast<BallSampler*>(ctx)->take(block); }

 private:
  Poly& c_;
  std::uint64_t signs_ = 0;
  int i_ = -1;
};

void sample_in_ball(const std::uint8_t* c_tilde, Poly& c) {
  Shake256 h;
  h.absorb(ByteSpan(c_tilde, kCTildeLen));
  std::uint8_t buf[kShake256Rate];
  BallSampler sampler(c);
  do {
    h.squeeze(buf);
  } while (!sampler.take(buf));
}

void w1_encode(const Poly w1[kK], std::uint8_t out[kK * kW1PolyBytes]) {
  if (pq::avx2_enabled()) {
    for (int i = 0; i < kK; ++i) mldsa_detail::w1_pack_avx2(w1[i], out + i * kW1PolyBytes);
    return;
  }
  for (int i = 0; i < kK; ++i) {
    for (int n = 0; n < kN / 2; ++n) {
      out[i * kW1PolyBytes + n] = static_cast<std::uint8_t>(w1[i].c[2 * n] | (w1[i].c[2 * n + 1] << 4));
    }
  }
}

// ---- Encodings --------------------------------------------------------------

// The bit packings below gather a group of coefficients in 64-bit words and
// store whole bytes, little-endian, as FIPS 204's BitPack orders them.
inline void store_le(std::uint8_t* out, std::uint64_t v, std::size_t n) { std::memcpy(out, &v, n); }
// Byte by byte into a register: a partial copy into a stack word would be
// read back before its bytes leave the store buffer.
inline std::uint64_t load_le(const std::uint8_t* in, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < n; ++k) v |= static_cast<std::uint64_t>(in[k]) << (8 * k);
  return v;
}

void pack_t1(const Poly& t1, std::uint8_t* out) {
  if (pq::avx2_enabled()) {
    mldsa_detail::pack_t1_avx2(t1, out);
    return;
  }
  for (int i = 0; i < kN / 4; ++i) {
    const std::int32_t* a = t1.c + 4 * i;
    std::uint64_t v = 0;
    for (int j = 0; j < 4; ++j) v |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(a[j]) & 0x3FF) << (10 * j);
    store_le(out + 5 * i, v, 5);
  }
}

// −t1 · 2^d, the form verification transforms: w = Â·z − c·t1·2^d then
// sums products only.
void unpack_t1_shifted(const std::uint8_t* in, Poly& t1) {
  if (pq::avx2_enabled()) {
    mldsa_detail::unpack_t1_shifted_avx2(in, t1);
    return;
  }
  for (int i = 0; i < kN / 4; ++i) {
    const std::uint64_t v = load_le(in + 5 * i, 5);
    for (int j = 0; j < 4; ++j) t1.c[4 * i + j] = -(static_cast<std::int32_t>((v >> (10 * j)) & 0x3FF) << kD);
  }
}

void pack_eta(const Poly& p, std::uint8_t* out) {
  if (pq::avx2_enabled()) {
    mldsa_detail::pack_eta_avx2(p, out);
    return;
  }
  for (int i = 0; i < kN / 8; ++i) {
    std::uint64_t v = 0;
    for (int j = 0; j < 8; ++j) v |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(kEta - p.c[8 * i + j]) & 0xF) << (4 * j);
    store_le(out + 4 * i, v, 4);
  }
}

// Returns a mask of 1 when some nibble is above 2η (not a valid encoding).
std::uint32_t unpack_eta(const std::uint8_t* in, Poly& p) {
  std::uint32_t bad = 0;
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint32_t lo = in[i] & 0x0Fu, hi = in[i] >> 4;
    bad |= ((2u * kEta - lo) >> 31) | ((2u * kEta - hi) >> 31);
    p.c[2 * i] = kEta - static_cast<std::int32_t>(lo);
    p.c[2 * i + 1] = kEta - static_cast<std::int32_t>(hi);
  }
  return bad & 1u;
}

void pack_t0(const Poly& p, std::uint8_t* out) {
  if (pq::avx2_enabled()) {
    mldsa_detail::pack_t0_avx2(p, out);
    return;
  }
  constexpr std::int32_t kHalf = 1 << (kD - 1);
  for (int i = 0; i < kN / 8; ++i) {
    std::uint64_t t[8];
    for (int j = 0; j < 8; ++j) t[j] = static_cast<std::uint32_t>(kHalf - p.c[8 * i + j]) & 0x1FFF;
    // 104 bits: 64 in the first word (t[4] straddles), 40 in the second.
    const std::uint64_t lo = t[0] | t[1] << 13 | t[2] << 26 | t[3] << 39 | t[4] << 52;
    const std::uint64_t hi = t[4] >> 12 | t[5] << 1 | t[6] << 14 | t[7] << 27;
    store_le(out + 13 * i, lo, 8);
    store_le(out + 13 * i + 8, hi, 5);
  }
}

void unpack_t0(const std::uint8_t* in, Poly& p) {
  constexpr std::int32_t kHalf = 1 << (kD - 1);
  for (int i = 0; i < kN / 8; ++i) {
    // Read the 13 bytes as a little-endian bit string.
    const std::uint8_t* b = in + 13 * i;
    for (int j = 0; j < 8; ++j) {
      const int bit = 13 * j;
      std::uint32_t v = 0;
      for (int k = 0; k < 3 && (bit / 8 + k) < 13; ++k) v |= static_cast<std::uint32_t>(b[bit / 8 + k]) << (8 * k);
      v = (v >> (bit % 8)) & 0x1FFF;
      p.c[8 * i + j] = kHalf - static_cast<std::int32_t>(v);
    }
  }
}

// HintBitUnpack; false for a malformed encoding (FIPS 204 Algorithm 21).
bool unpack_hints(const std::uint8_t* y, Poly h[kK]) {
  for (int i = 0; i < kK; ++i) std::memset(h[i].c, 0, sizeof h[i].c);
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    const int limit = y[kOmega + i];
    if (limit < index || limit > kOmega) return false;
    const int first = index;
    while (index < limit) {
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i].c[y[index]] = 1;
      ++index;
    }
  }
  for (int i = index; i < kOmega; ++i) {
    if (y[i] != 0) return false;
  }
  return true;
}

}  // namespace

// ---- Key pair state ---------------------------------------------------------

// Every field is written before use; allocated without zero-filling.
struct MlDsa65KeyPair::State {
  std::uint8_t seed[32];
  bool has_seed = false;
  std::uint8_t rho[32];
  std::uint8_t key[32];
  std::uint8_t tr[64];
  Poly a[kK][kL];     // Â
  // s1, s2 (in the 16-bit ring, see ShortProduct) and t0 are needed in the
  // NTT domain only by signing: they are kept plain until the first signature
  // transforms them (once, under the flag), so that key generation for a
  // public key alone skips these transforms.
  mutable mlkem_detail::Poly s1_hat[kL];
  mutable mlkem_detail::Poly s2_hat[kK];
  mutable Poly t0_hat[kK];
  mutable std::once_flag signing_ready;
  std::uint8_t public_key[kMlDsa65PublicKeyLen];
  std::uint8_t secret_key[kMlDsa65SecretKeyLen];

  // Â, ρ, tr and the public key are public; the rest is wiped.
  ~State() {
    secure_wipe(seed, sizeof seed);
    secure_wipe(key, sizeof key);
    secure_wipe(s1_hat, sizeof s1_hat);
    secure_wipe(s2_hat, sizeof s2_hat);
    secure_wipe(t0_hat, sizeof t0_hat);
    secure_wipe(secret_key, sizeof secret_key);
  }
};

MlDsa65KeyPair::MlDsa65KeyPair(std::unique_ptr<State> s) noexcept : state_(std::move(s)) {}
MlDsa65KeyPair::MlDsa65KeyPair(MlDsa65KeyPair&&) noexcept = default;
MlDsa65KeyPair& MlDsa65KeyPair::operator=(MlDsa65KeyPair&&) noexcept = default;
MlDsa65KeyPair::~MlDsa65KeyPair() = default;

namespace {

// c·s1 and c·s2 in ML-KEM's ring Z_3329[X]/(X^256 + 1) with its 16-bit
// transforms, about half the cost of the 32-bit ones. c has τ = 49
// coefficients ±1 and s1, s2 have coefficients in [-η, η] = [-4, 4] (key
// decoding refuses others), so every coefficient of c·s is at most τ·η = 196
// in size: the centred product mod 3329 is the exact one, the same integers
// the 32-bit ring gives after centring.
struct ShortProduct {
  bool simd;
  // For the short vectors and c, whose coefficients fit in 16 bits.
  static void narrow(const Poly& in, mlkem_detail::Poly& out) {
    if (pq::avx2_enabled()) {
      mldsa_detail::narrow16_avx2(in, out.c);
      return;
    }
    for (int n = 0; n < kN; ++n) out.c[n] = static_cast<std::int16_t>(in.c[n]);
  }
  void ntt(mlkem_detail::Poly& p) const { simd ? mlkem_detail::ntt_avx2(p) : mlkem_detail::ntt_portable(p); }
  // out = c·s exactly, each coefficient in [-196, 196].
  void times(const mlkem_detail::Poly& c_hat, const mlkem_detail::Poly& s_hat, Poly& out) const {
    mlkem_detail::Poly p;
    if (simd) {
      mlkem_detail::basemul_acc_avx2(p, &c_hat, &s_hat, 1, 1);
      mlkem_detail::invntt_avx2(p);
      mldsa_detail::widen_barrett_avx2(p.c, out);
    } else {
      mlkem_detail::basemul_acc_portable(p, &c_hat, &s_hat, 1, 1);
      mlkem_detail::invntt_portable(p);
      for (int n = 0; n < kN; ++n) out.c[n] = mlkem_detail::barrett_reduce(p.c[n]);
    }
    secure_wipe(&p, sizeof p);
  }
};

// Fills the signing precomputation from decoded s1, s2, t0 and ρ.
void prepare_signing(MlDsa65KeyPair::State& st, const Poly s1[kL], const Poly s2[kK], const Poly t0[kK]) {
  expand_a(st.rho, st.a);
  for (int i = 0; i < kL; ++i) ShortProduct::narrow(s1[i], st.s1_hat[i]);
  for (int i = 0; i < kK; ++i) {
    ShortProduct::narrow(s2[i], st.s2_hat[i]);
    st.t0_hat[i] = t0[i];
  }
}

std::unique_ptr<MlDsa65KeyPair::State> keygen_internal(const Ops& ops, const std::uint8_t xi[32]) {
  auto st = std::unique_ptr<MlDsa65KeyPair::State>(new MlDsa65KeyPair::State);
  std::memcpy(st->seed, xi, 32);
  st->has_seed = true;
  std::uint8_t in[34];
  std::memcpy(in, xi, 32);
  in[32] = kK;
  in[33] = kL;
  std::uint8_t expanded[128];
  shake256(ByteSpan(in, 34), expanded);
  std::memcpy(st->rho, expanded, 32);
  const std::uint8_t* rho_prime = expanded + 32;
  std::memcpy(st->key, expanded + 96, 32);

  // t0 goes straight to the pair's state (t0_hat, transformed when the
  // pair first signs), so only these need wiping here.
  struct Secrets {
    Poly s1[kL], s2[kK], s1_hat[kL], t;
    ~Secrets() { secure_wipe(this, sizeof *this); }
  } sec;
  {
    SamplingJobs jobs;
    jobs.expand_s(rho_prime, sec.s1, sec.s2);
    jobs.expand_a(st->rho, st->a);
    jobs.run(KeccakLanes::widest);
  }
  for (int i = 0; i < kL; ++i) {
    sec.s1_hat[i] = sec.s1[i];
    ops.ntt(sec.s1_hat[i]);
  }
  Poly t1[kK];
  for (int i = 0; i < kK; ++i) {
    // The sum of products is below q already, as the inverse transform
    // wants, and Power2Round freezes t + s2: no reduction between them.
    ops.pointwise_acc(sec.t, st->a[i], sec.s1_hat, kL);
    ops.invntt(sec.t);
    Poly& t0 = st->t0_hat[i];
    if (ops.simd) {
      mldsa_detail::power2round_avx2(sec.t, sec.s2[i], t1[i], t0);
      continue;
    }
    for (int n = 0; n < kN; ++n) {
      // Power2Round on t = Â·s1 + s2 in [0, q).
      const std::int32_t r = freeze(sec.t.c[n] + sec.s2[i].c[n]);
      const std::int32_t r1 = (r + (1 << (kD - 1)) - 1) >> kD;
      t1[i].c[n] = r1;
      t0.c[n] = r - (r1 << kD);
    }
  }
  std::memcpy(st->public_key, st->rho, 32);
  for (int i = 0; i < kK; ++i) pack_t1(t1[i], st->public_key + 32 + i * kT1PolyBytes);
  shake256(ByteSpan(st->public_key, kMlDsa65PublicKeyLen), st->tr);

  std::uint8_t* sk = st->secret_key;
  std::memcpy(sk, st->rho, 32);
  std::memcpy(sk + 32, st->key, 32);
  std::memcpy(sk + 64, st->tr, 64);
  for (int i = 0; i < kL; ++i) pack_eta(sec.s1[i], sk + 128 + i * kEtaPolyBytes);
  for (int i = 0; i < kK; ++i) pack_eta(sec.s2[i], sk + 128 + (kL + i) * kEtaPolyBytes);
  for (int i = 0; i < kK; ++i) pack_t0(st->t0_hat[i], sk + 128 + (kL + kK) * kEtaPolyBytes + i * kT0PolyBytes);

  for (int i = 0; i < kL; ++i) ShortProduct::narrow(sec.s1[i], st->s1_hat[i]);
  for (int i = 0; i < kK; ++i) ShortProduct::narrow(sec.s2[i], st->s2_hat[i]);
  secure_wipe(in, sizeof in);
  secure_wipe(expanded, sizeof expanded);
  return st;
}

// Sign_internal from μ (FIPS 204 Algorithm 7).
Bytes sign_from_mu(const Ops& ops, const MlDsa65KeyPair::State& st, const std::uint8_t mu[64],
                   const std::uint8_t rnd[32]) {
  const ShortProduct sp{ops.simd};
  std::call_once(st.signing_ready, [&] {
    for (int i = 0; i < kL; ++i) sp.ntt(st.s1_hat[i]);
    for (int i = 0; i < kK; ++i) {
      sp.ntt(st.s2_hat[i]);
      ops.ntt(st.t0_hat[i]);
    }
  });
  std::uint8_t rho2[64];
  {
    Shake256 h;
    h.absorb(ByteSpan(st.key, 32));
    h.absorb(ByteSpan(rnd, 32));
    h.absorb(ByteSpan(mu, 64));
    h.squeeze(rho2);
  }
  // One signing attempt up to its challenge: the mask y, w = A·y and the
  // c̃ hash input μ ‖ w1Encode(w1).
  struct Attempt {
    Poly y[kL], w[kK];
    std::uint8_t mu_w1[64 + kK * kW1PolyBytes];
    std::uint8_t c_tilde[kCTildeLen];
  };
  struct Work {
    Attempt at[2];
    Poly y_hat[kL], w1[kK], z[kL], cs2[kK], ct0[kK], h[kK], c;
    mlkem_detail::Poly c_short;
    ~Work() { secure_wipe(this, sizeof *this); }
  } wk;
  Bytes sig(kMlDsa65SignatureLen, 0);
  MaskStream masks(rho2);

  auto commit = [&](Attempt& a) {
    masks.next(a.y);
    for (int i = 0; i < kL; ++i) {
      wk.y_hat[i] = a.y[i];
      ops.ntt(wk.y_hat[i]);
    }
    for (int i = 0; i < kK; ++i) {
      ops.pointwise_acc(a.w[i], st.a[i], wk.y_hat, kL);
      if (ops.simd) {
        mldsa_detail::reduce32_avx2(a.w[i]);
        ops.invntt(a.w[i]);
        mldsa_detail::freeze_high_bits_avx2(a.w[i], wk.w1[i]);
        continue;
      }
      for (auto& x : a.w[i].c) x = reduce32(x);
      ops.invntt(a.w[i]);
      for (int n = 0; n < kN; ++n) {
        a.w[i].c[n] = freeze(a.w[i].c[n]);
        wk.w1[i].c[n] = high_bits(a.w[i].c[n]);
      }
    }
    std::memcpy(a.mu_w1, mu, 64);
    w1_encode(wk.w1, a.mu_w1 + 64);
  };
  // c̃ = H(μ ‖ w1Encode(w1), 48).
  auto challenge = [&](Attempt& a) {
    Shake256 h;
    h.absorb(ByteSpan(a.mu_w1, sizeof a.mu_w1));
    h.squeeze(std::span<std::uint8_t>(a.c_tilde, kCTildeLen));
  };
  // The challenges of two attempts in one four-lane pass (two lanes repeat).
  auto challenges = [&](Attempt& a, Attempt& b) {
    const std::uint8_t* in[4] = {a.mu_w1, b.mu_w1, a.mu_w1, b.mu_w1};
    alignas(32) std::uint8_t out[4][kShake256Rate];
    std::uint8_t* outs[4] = {out[0], out[1], out[2], out[3]};
    KeccakX4 x4;
    keccak_x4_absorb_once(x4, kShake256Rate, 0x1F, in, sizeof a.mu_w1);
    keccak_x4_squeeze_blocks(x4, kShake256Rate, outs, 1);
    std::memcpy(a.c_tilde, out[0], kCTildeLen);
    std::memcpy(b.c_tilde, out[1], kCTildeLen);
    secure_wipe(x4.s, sizeof x4.s);
    secure_wipe(out, sizeof out);
  };
  // The rest of the attempt; writes the signature and returns true when no
  // check rejects it.
  auto finish = [&](const Attempt& a) -> bool {
    sample_in_ball(a.c_tilde, wk.c);
    ShortProduct::narrow(wk.c, wk.c_short);
    sp.ntt(wk.c_short);
    ops.ntt(wk.c);

    std::uint32_t reject = 0;
    for (int i = 0; i < kL; ++i) {
      sp.times(wk.c_short, st.s1_hat[i], wk.z[i]);
      if (ops.simd) {
        reject |= mldsa_detail::add_centred_check_avx2(wk.z[i], a.y[i], kGamma1 - kBeta);
        continue;
      }
      for (int n = 0; n < kN; ++n) {
        wk.z[i].c[n] = a.y[i].c[n] + centre(wk.z[i].c[n]);
        reject |= exceeds(wk.z[i].c[n], kGamma1 - kBeta);
      }
    }
    for (int i = 0; i < kK; ++i) {
      sp.times(wk.c_short, st.s2_hat[i], wk.cs2[i]);
      if (ops.simd) {
        reject |= mldsa_detail::low_bits_check_avx2(wk.cs2[i], a.w[i], kGamma2 - kBeta);
        continue;
      }
      for (int n = 0; n < kN; ++n) {
        // r = w − c·s2 in [0, q); its low part must stay below γ2 − β.
        const std::int32_t r = freeze(a.w[i].c[n] - centre(wk.cs2[i].c[n]));
        wk.cs2[i].c[n] = r;
        std::int32_t r1, r0;
        decompose(r, r1, r0);
        reject |= exceeds(r0, kGamma2 - kBeta);
      }
    }
    if (value_barrier(reject)) return false;
    std::uint32_t hint_count = 0;
    for (int i = 0; i < kK; ++i) {
      ops.pointwise_acc(wk.ct0[i], &wk.c, &st.t0_hat[i], 1);
      ops.invntt(wk.ct0[i]);
      if (ops.simd) {
        reject |= mldsa_detail::make_hints_avx2(wk.h[i], wk.ct0[i], wk.cs2[i], hint_count);
        continue;
      }
      for (int n = 0; n < kN; ++n) {
        const std::int32_t ct0 = centre(wk.ct0[i].c[n]);
        reject |= exceeds(ct0, kGamma2);
        // MakeHint(−ct0, w − cs2 + ct0): do the high bits of w − cs2 + ct0
        // and of w − cs2 differ?
        const std::int32_t r = wk.cs2[i].c[n];
        const std::int32_t h1 = high_bits(freeze(r + ct0));
        const std::int32_t h2 = high_bits(r);
        const std::uint32_t diff = static_cast<std::uint32_t>(h1 ^ h2);
        const std::uint32_t bit = ((diff | (0u - diff)) >> 31) & 1u;
        wk.h[i].c[n] = static_cast<std::int32_t>(bit);
        hint_count += bit;
      }
    }
    reject |= static_cast<std::uint32_t>(kOmega - static_cast<std::int32_t>(hint_count)) >> 31;
    if (value_barrier(reject)) return false;

    std::memcpy(sig.data(), a.c_tilde, kCTildeLen);
    for (int i = 0; i < kL; ++i) pack_z(wk.z[i], sig.data() + kCTildeLen + i * kZPolyBytes);
    // HintBitPack: positions of the ones, then the running count per poly.
    std::uint8_t* hints = sig.data() + kCTildeLen + kL * kZPolyBytes;
    int index = 0;
    for (int i = 0; i < kK; ++i) {
      for (int n = 0; n < kN; ++n) {
        // The hint positions are published in the signature, so writing them
        // with a data-dependent index reveals nothing new.
        if (wk.h[i].c[n]) hints[index++] = static_cast<std::uint8_t>(n);
      }
      hints[kOmega + i] = static_cast<std::uint8_t>(index);
    }
    return true;
  };

  // Attempts are checked strictly in order, so the signature is the first
  // accepted one whatever the pairing. Where a four-lane permutation costs
  // about one one-lane permutation (the AVX-512 path), two attempts are
  // prepared at a time and their seven-block challenge hashes share one
  // pass; the second attempt is wasted work when the first is accepted,
  // which still leaves the pair ahead on average (about five attempts per
  // signature). Whether the second runs depends only on the rejections,
  // which FIPS 204 lets show.
  for (;;) {
    commit(wk.at[0]);
    if (ops.wide) {
      commit(wk.at[1]);
      challenges(wk.at[0], wk.at[1]);
      if (finish(wk.at[0]) || finish(wk.at[1])) break;
    } else {
      challenge(wk.at[0]);
      if (finish(wk.at[0])) break;
    }
  }
  secure_wipe(rho2, sizeof rho2);
  return sig;
}

struct DecodedSignature {
  std::uint8_t c_tilde[kCTildeLen];
  Poly z[kL];
  Poly h[kK];
};

// sigDecode plus the z bound; false when the signature is malformed.
bool decode_signature(ByteSpan sig, DecodedSignature& out) {
  if (sig.size() != kMlDsa65SignatureLen) return false;
  std::memcpy(out.c_tilde, sig.data(), kCTildeLen);
  std::uint32_t too_big = 0;
  const bool simd = pq::avx2_enabled();
  for (int i = 0; i < kL; ++i) {
    const std::uint8_t* in = sig.data() + kCTildeLen + i * kZPolyBytes;
    if (simd) {
      too_big |= mldsa_detail::unpack_z_bounded_avx2(in, out.z[i], kGamma1 - kBeta);
      continue;
    }
    unpack_z(in, out.z[i]);
    for (auto x : out.z[i].c) too_big |= exceeds(x, kGamma1 - kBeta);
  }
  if (too_big) return false;
  return unpack_hints(sig.data() + kCTildeLen + kL * kZPolyBytes, out.h);
}

}  // namespace

// The decoded form of a verifying key: everything verification derives from
// the 1952 key bytes alone. Building it (ExpandA above all, then the 15
// permutations of tr) is most of the cost of one verification.
struct MlDsa65VerifyingKey::State {
  Poly a[kK][kL];     // Â
  Poly t1_hat[kK];    // NTT(−t1 · 2^d)
  std::uint8_t tr[64];
  std::uint8_t public_key[kMlDsa65PublicKeyLen];
};

namespace {

using PreparedKey = MlDsa65VerifyingKey::State;

// `extra`, if given, runs as one more job in the same lane pass.
// `after_tr`, if given, runs after tr is known: tr is written to the first
// 64 bytes of its input, `tr_in`, as well as to out.tr.
void prepare_public_key(const Ops& ops, const std::uint8_t* pk, PreparedKey& out,
                        const KeccakLaneJob* extra = nullptr, KeccakLaneJob* after_tr = nullptr,
                        std::uint8_t* tr_in = nullptr) {
  std::memcpy(out.public_key, pk, kMlDsa65PublicKeyLen);
  {
    // tr = H(pk) takes fifteen permutations of its own; as a lane job it
    // runs beside the matrix sampling.
    SamplingJobs jobs;
    const bool chained = after_tr != nullptr && tr_in != nullptr;
    const int tr_job = jobs.hash64(ByteSpan(pk, kMlDsa65PublicKeyLen), chained ? tr_in : out.tr);
    jobs.expand_a(pk, out.a, ops.wide);
    if (extra != nullptr) jobs.add(*extra);
    if (chained) {
      // Last, so that the plan puts it at the end of the last lane, long
      // after tr's fifteen blocks on the first.
      after_tr->after = tr_job;
      jobs.add(*after_tr);
    }
    // Eight lanes where the CPU has them: 21 permutations of 512-bit
    // vectors instead of 42 of 256-bit ones. The Ed25519 half that follows
    // in a hybrid check did not measure slower for it (hybrid verification
    // 63 against 65 us, ML-DSA-65 alone 21.6 against 23.8 us).
    jobs.run(KeccakLanes::widest);
    if (chained) std::memcpy(out.tr, tr_in, 64);
  }
  for (int i = 0; i < kK; ++i) {
    unpack_t1_shifted(pk + 32 + i * kT1PolyBytes, out.t1_hat[i]);
    ops.ntt(out.t1_hat[i]);
  }
}

// Verify_internal from μ (FIPS 204 Algorithm 8) on a decoded key and a
// decoded signature, whose z it turns into NTT(z) in place (the callers'
// copies are theirs to spend, and a copy would cost 5 KB of moves).
// `c_sampled`, if given, is SampleInBall(c̃) already, and is transformed in
// place too.
bool verify_decoded(const Ops& ops, const PreparedKey& key, const std::uint8_t mu[64], DecodedSignature& sig,
                    Poly* c_sampled = nullptr) {
  Poly* z_hat = sig.z;
  Poly c_own, w1[kK];
  for (int i = 0; i < kL; ++i) ops.ntt(z_hat[i]);
  if (c_sampled == nullptr) sample_in_ball(sig.c_tilde, c_own);
  Poly& c = c_sampled != nullptr ? *c_sampled : c_own;
  ops.ntt(c);
  std::uint8_t w1_bytes[kK * kW1PolyBytes];
  for (int i = 0; i < kK; ++i) {
    Poly w;
    if (ops.simd) {
      // One pass for Â_i·ẑ + ĉ·NTT(−t1·2^d) (below q, as the inverse wants),
      // and the hinted high bits packed straight from registers.
      mldsa_detail::pointwise_row_plus_avx2(w, key.a[i], z_hat, c, key.t1_hat[i]);
      ops.invntt(w);
      mldsa_detail::use_hint_pack_avx2(w, sig.h[i], w1_bytes + i * kW1PolyBytes);
      continue;
    }
    Poly ct1;
    ops.pointwise_acc(w, key.a[i], z_hat, kL);
    ops.pointwise_acc(ct1, &c, &key.t1_hat[i], 1);
    for (int n = 0; n < kN; ++n) w.c[n] = reduce32(w.c[n] + ct1.c[n]);
    ops.invntt(w);
    for (int n = 0; n < kN; ++n) w1[i].c[n] = use_hint(sig.h[i].c[n], freeze(w.c[n]));
  }
  if (!ops.simd) w1_encode(w1, w1_bytes);
  std::uint8_t c_check[kCTildeLen];
  Shake256 h;
  h.absorb(ByteSpan(mu, 64));
  h.absorb(ByteSpan(w1_bytes, sizeof w1_bytes));
  h.squeeze(c_check);
  return ct_equal(ByteSpan(c_check, kCTildeLen), ByteSpan(sig.c_tilde, kCTildeLen));
}

// μ = SHAKE256(tr ‖ 0 ‖ |ctx| ‖ ctx ‖ message ‖ suffix, 64): the suffix lets
// the hybrid verifier sign-check M ‖ classical signature without joining them.
void mu_of(const std::uint8_t tr[64], ByteSpan message, ByteSpan context, std::uint8_t mu[64], ByteSpan suffix = {}) {
  Shake256 h;
  h.absorb(ByteSpan(tr, 64));
  const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(context.size())};
  h.absorb(ByteSpan(prefix, 2));
  h.absorb(context);
  h.absorb(message);
  h.absorb(suffix);
  h.squeeze(std::span<std::uint8_t>(mu, 64));
}

// Longest μ input hashed in the verification's lane pass: two blocks, so
// that the job adds at most three blocks to the pass.
constexpr std::size_t kMuInLaneMax = 2 * kShake256Rate;

CryptoError public_key_error() { return CryptoError::invalid_public_key("ML-DSA-65: could not convert slice to array"); }
CryptoError signature_error() { return CryptoError::invalid_signature("ML-DSA-65: signature error"); }

Result<bool, CryptoError> verify_with_mu_source(ByteSpan public_key, ByteSpan signature, const std::uint8_t* mu_given,
                                                ByteSpan message, ByteSpan context, ByteSpan suffix = {}) {
  if (public_key.size() != kMlDsa65PublicKeyLen) return unexpected(public_key_error());
  DecodedSignature sig;
  if (!decode_signature(signature, sig)) return unexpected(signature_error());
  const Ops ops = Ops::for_verification();
  // About 38 KB of public data: on the heap, so that callers with small
  // stacks are safe, and one buffer per thread, reused, so that a
  // verification allocates nothing (every field is rewritten below).
  thread_local const std::unique_ptr<PreparedKey> scratch = std::make_unique<PreparedKey>();
  PreparedKey* key = scratch.get();
  // SampleInBall's hash needs only c̃: it takes a lane beside the matrix.
  Poly c;
  BallSampler sampler(c);
  const KeccakLaneJob ball{kShake256Rate, 0x1F, ByteSpan(sig.c_tilde, kCTildeLen), &BallSampler::take_block, &sampler,
                           1};
  // μ = H(tr ‖ 0 ‖ |ctx| ‖ ctx ‖ M ‖ suffix) needs tr, which the lane pass
  // computes. When its input is short (every hybrid check's is), it runs
  // in that pass too, after tr, on the blocks the plan leaves spare at the
  // end of the last lane, instead of on one-lane permutations of its own.
  std::uint8_t mu[64];
  alignas(8) std::uint8_t mu_in[kMuInLaneMax];
  const std::size_t mu_len = 66 + context.size() + message.size() + suffix.size();
  const bool mu_in_lane = mu_given == nullptr && mu_len <= sizeof mu_in;
  KeccakLaneJob mu_job{kShake256Rate, 0x1F, ByteSpan(mu_in, mu_len), &copy_64, mu, 1};
  if (mu_in_lane) {
    mu_in[64] = 0;
    mu_in[65] = static_cast<std::uint8_t>(context.size());
    std::uint8_t* p = mu_in + 66;
    for (ByteSpan part : {context, message, suffix}) {
      if (part.empty()) continue;  // an empty span may have no data pointer
      std::memcpy(p, part.data(), part.size());
      p += part.size();
    }
  }
  prepare_public_key(ops, public_key.data(), *key, &ball, mu_in_lane ? &mu_job : nullptr, mu_in);
  if (mu_given != nullptr) {
    std::memcpy(mu, mu_given, 64);
  } else if (!mu_in_lane) {
    mu_of(key->tr, message, context, mu, suffix);
  }
  return verify_decoded(ops, *key, mu, sig, &c);
}

}  // namespace

// ---- Public interface -------------------------------------------------------

Result<MlDsa65KeyPair, CryptoError> mldsa65_keypair_from_seed(ByteSpan seed) {
  if (seed.size() != kMlDsa65SeedLen) {
    return unexpected(
        CryptoError::invalid_private_key("ML-DSA-65 seed must be 32 bytes, got " + std::to_string(seed.size())));
  }
  std::uint8_t xi[32];
  std::memcpy(xi, seed.data(), 32);
  const Ops ops{pq::avx2_enabled()};
  MlDsa65KeyPair kp(keygen_internal(ops, xi));
  secure_wipe(xi, sizeof xi);
  return kp;
}

Bytes mldsa65_public_key_bytes(const MlDsa65KeyPair& key) {
  const auto& st = key.state();
  return Bytes(st.public_key, st.public_key + kMlDsa65PublicKeyLen);
}

Bytes mldsa65_sign(const MlDsa65KeyPair& key, ByteSpan message) {
  const auto& st = key.state();
  std::uint8_t mu[64];
  mu_of(st.tr, message, {}, mu);
  const std::uint8_t rnd[32] = {};
  const Ops ops{pq::avx2_enabled()};
  return sign_from_mu(ops, st, mu, rnd);
}

Result<bool, CryptoError> mldsa65_verify(ByteSpan public_key, ByteSpan message, ByteSpan signature) {
  return verify_with_mu_source(public_key, signature, nullptr, message, {});
}

Result<bool, CryptoError> mldsa65_verify_concat(ByteSpan public_key, ByteSpan message, ByteSpan suffix,
                                                ByteSpan signature) {
  return verify_with_mu_source(public_key, signature, nullptr, message, {}, suffix);
}

MlDsa65VerifyingKey::MlDsa65VerifyingKey(std::unique_ptr<State> s) noexcept : state_(std::move(s)) {}
MlDsa65VerifyingKey::MlDsa65VerifyingKey(MlDsa65VerifyingKey&&) noexcept = default;
MlDsa65VerifyingKey& MlDsa65VerifyingKey::operator=(MlDsa65VerifyingKey&&) noexcept = default;
MlDsa65VerifyingKey::~MlDsa65VerifyingKey() = default;

Result<MlDsa65VerifyingKey, CryptoError> MlDsa65VerifyingKey::from_bytes(ByteSpan public_key) {
  if (public_key.size() != kMlDsa65PublicKeyLen) return unexpected(public_key_error());
  auto st = std::make_unique<State>();
  prepare_public_key(Ops::for_verification(), public_key.data(), *st);
  return MlDsa65VerifyingKey(std::move(st));
}

ByteSpan MlDsa65VerifyingKey::bytes() const noexcept { return ByteSpan(state_->public_key, kMlDsa65PublicKeyLen); }

Result<bool, CryptoError> MlDsa65VerifyingKey::verify(ByteSpan message, ByteSpan signature) const {
  return verify_concat(message, {}, signature);
}

Result<bool, CryptoError> MlDsa65VerifyingKey::verify_concat(ByteSpan message, ByteSpan suffix,
                                                             ByteSpan signature) const {
  DecodedSignature sig;
  if (!decode_signature(signature, sig)) return unexpected(signature_error());
  std::uint8_t mu[64];
  mu_of(state_->tr, message, {}, mu, suffix);
  return verify_decoded(Ops::for_verification(), *state_, mu, sig);
}

namespace mldsa65_internal {

SecretBytes secret_key_bytes(const MlDsa65KeyPair& key) {
  return SecretBytes(ByteSpan(key.state().secret_key, kMlDsa65SecretKeyLen));
}

Result<MlDsa65KeyPair, CryptoError> keypair_from_expanded(ByteSpan secret_key, ByteSpan public_key) {
  if (secret_key.size() != kMlDsa65SecretKeyLen) {
    return unexpected(CryptoError::invalid_private_key("ML-DSA-65 secret key must be 4032 bytes, got " +
                                                       std::to_string(secret_key.size())));
  }
  if (public_key.size() != kMlDsa65PublicKeyLen) return unexpected(public_key_error());
  auto st = std::unique_ptr<MlDsa65KeyPair::State>(new MlDsa65KeyPair::State);
  const std::uint8_t* sk = secret_key.data();
  std::memcpy(st->rho, sk, 32);
  std::memcpy(st->key, sk + 32, 32);
  std::memcpy(st->tr, sk + 64, 64);
  std::memcpy(st->secret_key, sk, kMlDsa65SecretKeyLen);
  std::memcpy(st->public_key, public_key.data(), kMlDsa65PublicKeyLen);
  struct Secrets {
    Poly s1[kL], s2[kK], t0[kK];
    ~Secrets() { secure_wipe(this, sizeof *this); }
  } sec;
  std::uint32_t bad = 0;
  for (int i = 0; i < kL; ++i) bad |= unpack_eta(sk + 128 + i * kEtaPolyBytes, sec.s1[i]);
  for (int i = 0; i < kK; ++i) bad |= unpack_eta(sk + 128 + (kL + i) * kEtaPolyBytes, sec.s2[i]);
  for (int i = 0; i < kK; ++i) unpack_t0(sk + 128 + (kL + kK) * kEtaPolyBytes + i * kT0PolyBytes, sec.t0[i]);
  if (bad) return unexpected(CryptoError::invalid_private_key("ML-DSA-65 secret key coefficient out of range"));
  prepare_signing(*st, sec.s1, sec.s2, sec.t0);
  return MlDsa65KeyPair(std::move(st));
}

Result<std::array<std::uint8_t, 64>, CryptoError> compute_mu(ByteSpan public_key, ByteSpan message, ByteSpan context) {
  if (context.size() > 255) return unexpected(CryptoError::signing_failed("context too long"));
  if (public_key.size() != kMlDsa65PublicKeyLen) return unexpected(public_key_error());
  std::uint8_t tr[64];
  shake256(public_key, tr);
  std::array<std::uint8_t, 64> mu;
  mu_of(tr, message, context, mu.data());
  return mu;
}

Result<Bytes, CryptoError> sign(const MlDsa65KeyPair& key, ByteSpan message, ByteSpan context,
                                const std::array<std::uint8_t, 32>& rnd) {
  if (context.size() > 255) return unexpected(CryptoError::signing_failed("context too long"));
  std::uint8_t mu[64];
  mu_of(key.state().tr, message, context, mu);
  const Ops ops{pq::avx2_enabled()};
  return sign_from_mu(ops, key.state(), mu, rnd.data());
}

Bytes sign_mu(const MlDsa65KeyPair& key, const std::array<std::uint8_t, 64>& mu,
              const std::array<std::uint8_t, 32>& rnd) {
  const Ops ops{pq::avx2_enabled()};
  return sign_from_mu(ops, key.state(), mu.data(), rnd.data());
}

Result<bool, CryptoError> verify(ByteSpan public_key, ByteSpan message, ByteSpan context, ByteSpan signature) {
  if (context.size() > 255) return false;
  return verify_with_mu_source(public_key, signature, nullptr, message, context);
}

Result<bool, CryptoError> verify_mu(ByteSpan public_key, const std::array<std::uint8_t, 64>& mu, ByteSpan signature) {
  return verify_with_mu_source(public_key, signature, mu.data(), {}, {});
}

}  // namespace mldsa65_internal

}  // namespace orvim::crypto
