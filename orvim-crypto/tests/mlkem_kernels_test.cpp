// The ML-KEM building blocks behind the vector paths, checked against their
// definitions where the test vectors cannot reach: every int16 input of the
// compression kernels, the bounds the lazy reductions rely on at extreme
// inputs, and the lane schedules' corner cases (an empty lane, a sponge that
// needs more blocks than usual, H(ek) waiting for bytes not yet written).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "orvim-crypto/keccak.hpp"
#include "orvim-crypto/mlkem_poly.hpp"
#include "orvim-crypto/pq_cpu.hpp"
#include "orvim-crypto/tests/pq_paths.hpp"

namespace orvim::crypto {
namespace {

using mlkem_detail::kN;
using mlkem_detail::kQ;
using mlkem_detail::Poly;

int mod_q(int x) { return ((x % kQ) + kQ) % kQ; }

// Compress_d of x mod q by the definition: round(2^d · x / q) mod 2^d (q is
// odd, so there are no ties).
unsigned compress_ref(int x, unsigned d) {
  const std::uint64_t num = (static_cast<std::uint64_t>(mod_q(x)) << d) + (kQ - 1) / 2;
  return static_cast<unsigned>(num / kQ) & ((1u << d) - 1);
}
// Decompress_d(y) = round(q · y / 2^d).
int decompress_ref(unsigned y, unsigned d) { return static_cast<int>((kQ * y + (1u << (d - 1))) >> d); }

// ByteEncode_d: value i occupies bits i·d .. i·d + d − 1, little-endian.
std::vector<std::uint8_t> encode_ref(const unsigned* vals, unsigned d) {
  std::vector<std::uint8_t> out(kN * d / 8, 0);
  for (int i = 0; i < kN; ++i) {
    for (unsigned b = 0; b < d; ++b) {
      const unsigned bit = i * d + b;
      out[bit / 8] |= static_cast<std::uint8_t>(((vals[i] >> b) & 1u) << (bit % 8));
    }
  }
  return out;
}

TEST(MlKemKernels, CompressionMatchesTheDefinitionForEveryInt16) {
  if (!pq::avx2_enabled()) GTEST_SKIP() << "no AVX2 kernels on this machine";
  using Kernel = void (*)(const Poly&, std::uint8_t*);
  const struct {
    unsigned d;
    Kernel kernel;
  } kernels[] = {{10, mlkem_detail::compress10_avx2}, {4, mlkem_detail::compress4_avx2}, {1, mlkem_detail::compress1_avx2}};
  for (const auto& k : kernels) {
    // 256 polynomials cover all 65536 values, in an order that mixes
    // neighbouring representatives of the same residue into one vector.
    for (int block = 0; block < 256; ++block) {
      Poly p;
      unsigned want[kN];
      for (int i = 0; i < kN; ++i) {
        const int x = static_cast<std::int16_t>(static_cast<std::uint16_t>(i * 256 + block));
        p.c[i] = static_cast<std::int16_t>(x);
        want[i] = compress_ref(x, k.d);
      }
      std::vector<std::uint8_t> got(kN * k.d / 8 + 16, 0xAA);
      k.kernel(p, got.data());
      const auto ref = encode_ref(want, k.d);
      ASSERT_TRUE(std::equal(ref.begin(), ref.end(), got.begin())) << "d = " << k.d << ", block " << block;
      // Nothing is written past the encoding.
      for (std::size_t i = ref.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0xAA) << "d = " << k.d;
    }
  }
}

TEST(MlKemKernels, DecompressionMatchesTheDefinitionForEveryCode) {
  if (!pq::avx2_enabled()) GTEST_SKIP() << "no AVX2 kernels on this machine";
  using Kernel = void (*)(const std::uint8_t*, Poly&);
  const struct {
    unsigned d;
    Kernel kernel;
  } kernels[] = {{10, mlkem_detail::decompress10_avx2}, {4, mlkem_detail::decompress4_avx2},
                 {1, mlkem_detail::decompress1_avx2}};
  for (const auto& k : kernels) {
    const unsigned codes = 1u << k.d;
    for (unsigned first = 0; first < codes; first += kN) {
      unsigned vals[kN];
      for (int i = 0; i < kN; ++i) vals[i] = (first + static_cast<unsigned>(i) * 37u) % codes;
      const auto bytes = encode_ref(vals, k.d);
      Poly p;
      k.kernel(bytes.data(), p);
      for (int i = 0; i < kN; ++i) {
        ASSERT_EQ(p.c[i], decompress_ref(vals[i], k.d)) << "d = " << k.d << ", code " << vals[i];
      }
    }
  }
}

// Polynomials at the edges of each kernel's input range, and random ones.
std::vector<Poly> edge_polys(int bound, std::mt19937& rng) {
  std::vector<Poly> out;
  for (int v : {bound, -bound, 0}) {
    Poly p;
    for (auto& c : p.c) c = static_cast<std::int16_t>(v);
    out.push_back(p);
  }
  Poly alt;
  for (int i = 0; i < kN; ++i) alt.c[i] = static_cast<std::int16_t>(i % 2 ? bound : -bound);
  out.push_back(alt);
  std::uniform_int_distribution<int> dist(-bound, bound);
  for (int n = 0; n < 6; ++n) {
    Poly p;
    for (auto& c : p.c) c = static_cast<std::int16_t>(dist(rng));
    out.push_back(p);
  }
  return out;
}

void expect_same_mod_q(const Poly& got, const Poly& want, int bound, const char* what) {
  for (int i = 0; i < kN; ++i) {
    ASSERT_EQ(mod_q(got.c[i]), mod_q(want.c[i])) << what << ", coefficient " << i;
    ASSERT_LE(std::abs(static_cast<int>(got.c[i])), bound) << what << ", coefficient " << i;
  }
}

TEST(MlKemKernels, TransformsAndProductsAgreeWithThePortableOnesAtTheBounds) {
  if (!pq::avx2_enabled()) GTEST_SKIP() << "no AVX2 kernels on this machine";
  std::mt19937 rng(20261215);
  // Forward: |in| < q, out |.| <= q/2.
  for (const Poly& in : edge_polys(kQ - 1, rng)) {
    Poly a = in, b = in;
    mlkem_detail::ntt_avx2(a);
    mlkem_detail::ntt_portable(b);
    expect_same_mod_q(a, b, kQ / 2, "ntt");
  }
  // Noise: |in| <= 2, left unreduced below 5q.
  for (const Poly& in : edge_polys(2, rng)) {
    Poly a = in, b = in;
    mlkem_detail::ntt_avx2_noise(a);
    mlkem_detail::ntt_portable(b);
    expect_same_mod_q(a, b, 5 * kQ - 1, "ntt of noise");
  }
  // Inverse: any input, out |.| < q.
  for (const Poly& in : edge_polys(32767, rng)) {
    Poly a = in, b = in;
    mlkem_detail::invntt_avx2(a);
    mlkem_detail::invntt_portable(b);
    expect_same_mod_q(a, b, kQ - 1, "invntt");
  }
  // Products of three terms through both vector forms and with a strided a
  // (a column of a row-major matrix): |a|, |b| <= q, and the two uses of an
  // unreduced noise transform (|b| < 5q against |a| <= q, |a| < 5q against
  // |b| <= q/2).
  // The output stays below q for operands up to q; with the unreduced noise
  // transform it only has to stay in 16 bits with the right residue (its
  // users reduce it next).
  const struct {
    int a_bound, b_bound, out_bound;
  } ranges[] = {{kQ, kQ, kQ - 1}, {kQ, 5 * kQ - 1, 32767}, {5 * kQ - 1, kQ / 2, 32767}};
  for (const auto& range : ranges) {
  const auto as = edge_polys(range.a_bound, rng);
  const auto bs = edge_polys(range.b_bound, rng);
  for (std::size_t n = 0; n + 2 < as.size(); ++n) {
    Poly a[3][3];
    Poly b[3] = {bs[n], bs[n + 1], bs[n + 2]};
    for (int i = 0; i < 3; ++i) a[i][0] = a[i][1] = a[i][2] = as[n + i];
    mlkem_detail::PreparedPoly prepared[3];
    for (int i = 0; i < 3; ++i) mlkem_detail::basemul_prepare_avx2(b[i], prepared[i]);
    Poly want, got_prepared, got_plain;
    mlkem_detail::basemul_acc_portable(want, &a[0][1], b, 3, 3);
    mlkem_detail::basemul_acc_prepared_avx2(got_prepared, &a[0][1], 3, prepared, 3);
    mlkem_detail::basemul_acc_avx2(got_plain, &a[0][1], b, 3, 3);
    expect_same_mod_q(got_prepared, want, range.out_bound, "prepared products");
    expect_same_mod_q(got_plain, want, range.out_bound, "products");
  }
  }
}

TEST(MlKemKernels, RejectionSamplingKeepsTheValuesBelowQInOrder) {
  if (!pq::avx2_enabled()) GTEST_SKIP() << "no AVX2 kernels on this machine";
  using Kernel = int (*)(std::int16_t*, int, const std::uint8_t*, std::size_t);
  std::vector<std::pair<const char*, Kernel>> kernels = {{"avx2", mlkem_detail::rej_uniform_avx2}};
  if (mlkem_detail::rej_uniform_avx512_supported()) kernels.push_back({"avx512", mlkem_detail::rej_uniform_avx512});
  // One SHAKE128 block each: random bytes, all values 4095 (none kept), all
  // zero (all kept), and values alternating just below and at q.
  std::mt19937 rng(7);
  std::vector<std::vector<std::uint8_t>> blocks(4, std::vector<std::uint8_t>(kShake128Rate));
  for (auto& b : blocks[0]) b = static_cast<std::uint8_t>(rng());
  std::fill(blocks[1].begin(), blocks[1].end(), 0xFF);
  for (std::size_t i = 0; i < kShake128Rate; i += 3) {  // d1 = q - 1, d2 = q
    const unsigned d1 = kQ - 1, d2 = kQ;
    blocks[3][i] = static_cast<std::uint8_t>(d1);
    blocks[3][i + 1] = static_cast<std::uint8_t>((d1 >> 8) | ((d2 & 0x0F) << 4));
    blocks[3][i + 2] = static_cast<std::uint8_t>(d2 >> 4);
  }
  for (const auto& [name, kernel] : kernels) {
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      for (int start : {0, 200, 250}) {
        std::vector<std::int16_t> want;
        for (std::size_t i = 0; i + 3 <= kShake128Rate; i += 3) {
          const int d1 = blocks[b][i] | ((blocks[b][i + 1] & 0x0F) << 8);
          const int d2 = (blocks[b][i + 1] >> 4) | (blocks[b][i + 2] << 4);
          for (int d : {d1, d2}) {
            if (d < kQ && start + static_cast<int>(want.size()) < kN) want.push_back(static_cast<std::int16_t>(d));
          }
        }
        std::vector<std::int16_t> out(kN + 16, -1);
        const int count = kernel(out.data(), start, blocks[b].data(), kShake128Rate);
        ASSERT_GE(count, start + static_cast<int>(want.size())) << name << ", block " << b << ", from " << start;
        ASSERT_LT(count, kN + 16) << name;
        for (std::size_t i = 0; i < want.size(); ++i) {
          ASSERT_EQ(out[start + i], want[i]) << name << ", block " << b << ", from " << start << ", value " << i;
        }
        for (int i = 0; i < start; ++i) ASSERT_EQ(out[i], -1) << name << ": wrote before the count";
      }
    }
  }
}

// A consumer that keeps the first `want` squeezed blocks of a sponge.
struct Collect {
  std::size_t rate;
  int want;
  std::vector<std::uint8_t> got;
  static bool take(void* ctx, const std::uint8_t* block) {
    auto* c = static_cast<Collect*>(ctx);
    c->got.insert(c->got.end(), block, block + c->rate);
    return static_cast<int>(c->got.size() / c->rate) == c->want;
  }
};

std::vector<std::uint8_t> shake_ref(std::size_t rate, ByteSpan in, std::size_t len) {
  std::vector<std::uint8_t> out(len);
  rate == kShake128Rate ? shake128(in, out) : shake256(in, out);
  return out;
}

TEST(MlKemSampling, SeededLanesMatchSingleSponges) {
  std::array<std::uint8_t, 32> seed_a{}, seed_b{};
  for (int i = 0; i < 32; ++i) seed_a[i] = static_cast<std::uint8_t>(i * 7 + 1), seed_b[i] = static_cast<std::uint8_t>(255 - i);
  // Lane 1 stays empty; lane 0 mixes rates and block counts (up to five
  // blocks, beyond the matrix sampler's usual three).
  struct JobCase {
    int lane;
    const std::uint8_t* seed;
    std::uint16_t suffix;
    int suffix_len;
    std::size_t rate;
    int blocks;
  };
  const JobCase cases[] = {{0, seed_a.data(), 0x0102, 2, kShake128Rate, 3}, {0, seed_b.data(), 0x07, 1, kShake256Rate, 1},
                        {0, seed_a.data(), 0x0201, 2, kShake128Rate, 5}, {2, seed_b.data(), 0x0000, 2, kShake128Rate, 4},
                        {2, seed_a.data(), 0xFF, 1, kShake256Rate, 2},   {3, seed_b.data(), 0x03, 1, kShake256Rate, 1}};
  on_every_path([&](const char* path) {
    std::vector<Collect> sinks;
    sinks.reserve(std::size(cases));
    mlkem_detail::SeededJob lanes[4][4];
    int count[4] = {0, 0, 0, 0};
    for (const auto& s : cases) {
      sinks.push_back({s.rate, s.blocks, {}});
      lanes[s.lane][count[s.lane]++] = {s.seed, s.suffix, s.suffix_len, s.rate, &Collect::take, &sinks.back()};
    }
    const mlkem_detail::SeededJob* const queue[4] = {lanes[0], lanes[1], lanes[2], lanes[3]};
    mlkem_detail::run_seeded_x4(queue, count);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const auto& s = cases[i];
      std::vector<std::uint8_t> in(s.seed, s.seed + 32);
      in.push_back(static_cast<std::uint8_t>(s.suffix));
      if (s.suffix_len == 2) in.push_back(static_cast<std::uint8_t>(s.suffix >> 8));
      EXPECT_EQ(sinks[i].got, shake_ref(s.rate, in, s.rate * s.blocks)) << path << ", job " << i;
    }
  });
}

TEST(MlKemSampling, DecapsHashesWaitForTheBytesStillToBeWritten) {
  std::vector<std::uint8_t> final_ek(1184), zc(1120);
  for (std::size_t i = 0; i < final_ek.size(); ++i) final_ek[i] = static_cast<std::uint8_t>(i * 31 + 5);
  for (std::size_t i = 0; i < zc.size(); ++i) zc[i] = static_cast<std::uint8_t>(i * 13 + 9);
  std::array<std::uint8_t, 34> seed_a{}, seed_b{};
  seed_a[33] = 1;
  seed_b[32] = 2;
  const auto want_hash = sha3_256(final_ek);
  const auto want_kbar = shake_ref(kShake256Rate, zc, 32);
  // (bytes ready at the start, late jobs, blocks each): from "all known" to
  // "nothing known" with late jobs slower than H(ek) needs them.
  const struct {
    std::size_t ready;
    int late_count;
    int blocks[2];
  } cases[] = {{1184, 0, {0, 0}}, {768, 2, {3, 3}}, {768, 2, {1, 7}}, {0, 2, {4, 2}}, {136 * 3, 1, {9, 0}}};
  on_every_path([&](const char* path) {
    for (const auto& c : cases) {
      std::vector<std::uint8_t> ek(final_ek.begin(), final_ek.begin() + c.ready);
      ek.resize(final_ek.size(), 0);  // the rest is garbage until complete() runs
      Collect sinks[2] = {{kShake128Rate, c.blocks[0], {}}, {kShake128Rate, c.blocks[1], {}}};
      const KeccakLaneJob late[2] = {{kShake128Rate, 0x1F, seed_a, &Collect::take, &sinks[0], 3},
                                     {kShake128Rate, 0x1F, seed_b, &Collect::take, &sinks[1], 3}};
      struct Done {
        std::vector<std::uint8_t>* ek;
        const std::vector<std::uint8_t>* final_ek;
        Collect* sinks;
        int late_count;
        int calls = 0;
        bool late_finished = true;
      } done{&ek, &final_ek, sinks, c.late_count};
      std::array<std::uint8_t, 32> hash{}, kbar{};
      const mlkem_detail::DecapsHashes h{ByteSpan(ek), c.ready, ByteSpan(zc), late, c.late_count,
                                         [](void* ctx) {
                                           auto* d = static_cast<Done*>(ctx);
                                           ++d->calls;
                                           for (int l = 0; l < d->late_count; ++l) {
                                             d->late_finished &= d->sinks[l].got.size() ==
                                                                 static_cast<std::size_t>(d->sinks[l].want) * kShake128Rate;
                                           }
                                           *d->ek = *d->final_ek;
                                         },
                                         &done, hash.data(), kbar.data()};
      mlkem_detail::decaps_hashes_x4(h);
      EXPECT_EQ(done.calls, 1) << path << ", ready " << c.ready;
      EXPECT_TRUE(done.late_finished) << path << ", ready " << c.ready;
      EXPECT_EQ(hash, want_hash) << path << ", ready " << c.ready;
      EXPECT_TRUE(std::equal(kbar.begin(), kbar.end(), want_kbar.begin())) << path << ", ready " << c.ready;
      EXPECT_EQ(sinks[0].got, shake_ref(kShake128Rate, seed_a, kShake128Rate * c.blocks[0])) << path;
      if (c.late_count == 2) {
        EXPECT_EQ(sinks[1].got, shake_ref(kShake128Rate, seed_b, kShake128Rate * c.blocks[1])) << path;
      }
    }
  });
}

}  // namespace
}  // namespace orvim::crypto
