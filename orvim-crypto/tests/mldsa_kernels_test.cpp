// The ML-DSA vector steps of secret-vector sampling, checked against
// RejBoundedPoly's definition on inputs the test vectors rarely reach: every
// candidate of a step rejected, none rejected, fifteen rejected before the
// one accepted (the longest move of the plain-AVX2 packing), and the stop
// just before the polynomial could overflow.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "orvim-crypto/mldsa_poly.hpp"
#include "orvim-crypto/pq_cpu.hpp"

namespace orvim::crypto {
namespace {

using mldsa_detail::kN;

// RejBoundedPoly for η = 4 by the definition, over every byte of `buf`:
// the low nibble, then the high one, each kept as 4 − nibble when below 9.
std::vector<std::int32_t> accepted_nibbles(const std::vector<std::uint8_t>& buf, std::size_t bytes) {
  std::vector<std::int32_t> out;
  for (std::size_t i = 0; i < bytes; ++i) {
    for (const int nibble : {buf[i] & 0x0F, buf[i] >> 4}) {
      if (nibble < 9) out.push_back(4 - nibble);
    }
  }
  return out;
}

TEST(MlDsaKernels, EtaRejectionStepsKeepTheAcceptedNibblesInOrder) {
  if (!pq::avx2_enabled()) GTEST_SKIP() << "no AVX2 kernels on this machine";
  using Step = int (*)(std::int32_t*, int, const std::uint8_t*, std::size_t, std::size_t&);
  std::vector<std::pair<const char*, Step>> steps = {{"avx2", mldsa_detail::rej_eta_avx2}};
  if (pq::avx512vl_enabled()) steps.emplace_back("avx512vl", mldsa_detail::rej_eta_avx512vl);

  // One SHAKE256 block (136 bytes) each.
  std::vector<std::pair<const char*, std::vector<std::uint8_t>>> blocks;
  blocks.emplace_back("all rejected", std::vector<std::uint8_t>(136, 0xFF));
  blocks.emplace_back("all accepted", std::vector<std::uint8_t>(136, 0x80));
  std::vector<std::uint8_t> fifteen(136);
  for (std::size_t i = 0; i < fifteen.size(); ++i) fifteen[i] = i % 8 == 7 ? 0x3F : 0xFF;  // 15 × 9..15, then 3
  blocks.emplace_back("fifteen rejected, then one", fifteen);
  std::vector<std::uint8_t> edges(136);
  for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = static_cast<std::uint8_t>(i % 2 ? 0x98 : 0x89);  // 8 and 9
  blocks.emplace_back("eight and nine", edges);
  std::mt19937 rng(46);
  for (int k = 0; k < 20; ++k) {
    std::vector<std::uint8_t> random(136);
    for (auto& b : random) b = static_cast<std::uint8_t>(rng());
    blocks.emplace_back("random", random);
  }

  for (const auto& [step_name, step] : steps) {
    for (const auto& [block_name, block] : blocks) {
      // From an empty polynomial, and from one nearly full (the step must
      // stop while 16 slots are still free; the sixteen-byte form, while 32
      // are).
      for (const int start : {0, 200, kN - 32, kN - 31, kN - 16, kN - 15}) {
        std::array<std::int32_t, kN> out;
        out.fill(-99);
        std::size_t pos = 0;
        const int count = step(out.data(), start, block.data(), block.size(), pos);
        const auto want = accepted_nibbles(block, pos);
        ASSERT_EQ(pos % 8, 0u) << step_name << ", " << block_name << ", from " << start;
        ASSERT_EQ(count, start + static_cast<int>(want.size())) << step_name << ", " << block_name << ", from " << start;
        // It ran while 16 slots were free and 8 bytes were left, and no longer.
        EXPECT_TRUE(count > kN - 16 || pos + 8 > block.size()) << step_name << ", " << block_name << ", from " << start;
        if (pos > 0) {
          EXPECT_LE(start + static_cast<int>(accepted_nibbles(block, pos - 8).size()), kN - 16);
        }
        for (std::size_t i = 0; i < want.size(); ++i) {
          ASSERT_EQ(out[start + i], want[i]) << step_name << ", " << block_name << ", from " << start << ", value " << i;
        }
        for (int i = 0; i < start; ++i) ASSERT_EQ(out[i], -99) << step_name << ": wrote below the count";
      }
    }
  }
}

// BitPack(w, a, b) by its definition: each b − w[i] as `bits` bits, least
// significant first, in one bit string.
std::vector<std::uint8_t> bit_pack(const mldsa_detail::Poly& p, std::int32_t b, int bits) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(kN * bits / 8), 0);
  std::size_t bit = 0;
  for (const std::int32_t c : p.c) {
    const auto v = static_cast<std::uint32_t>(b - c);
    for (int k = 0; k < bits; ++k, ++bit) out[bit / 8] |= static_cast<std::uint8_t>(((v >> k) & 1u) << (bit % 8));
  }
  return out;
}

// The secret key's packings of s1, s2 (η = 4) and t0 (13 bits) against the
// definition, on the range ends and random coefficients, and without a
// byte written past the polynomial's encoding.
TEST(MlDsaKernels, SecretKeyPackingsMatchBitPack) {
  if (!pq::avx2_enabled()) GTEST_SKIP() << "no AVX2 kernels on this machine";
  struct Case {
    const char* name;
    std::int32_t lo, hi;  // coefficient range
    std::int32_t b;
    int bits;
    void (*pack)(const mldsa_detail::Poly&, std::uint8_t*);
  };
  const Case cases[] = {
      {"eta", -4, 4, 4, 4, &mldsa_detail::pack_eta_avx2},
      {"t0", -(1 << 12) + 1, 1 << 12, 1 << 12, 13, &mldsa_detail::pack_t0_avx2},
  };
  std::mt19937 rng(46);
  for (const Case& c : cases) {
    std::uniform_int_distribution<std::int32_t> coeff(c.lo, c.hi);
    for (int round = 0; round < 4; ++round) {
      mldsa_detail::Poly p;
      for (int i = 0; i < kN; ++i) {
        // Round 0 alternates the range ends, round 1 holds the top end only.
        p.c[i] = round == 0 ? (i % 2 ? c.hi : c.lo) : round == 1 ? c.hi : coeff(rng);
      }
      const auto want = bit_pack(p, c.b, c.bits);
      std::vector<std::uint8_t> got(want.size() + 16, 0xA5);
      c.pack(p, got.data());
      EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + static_cast<long>(want.size())), want)
          << c.name << ", round " << round;
      for (std::size_t i = want.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0xA5) << c.name << ": wrote past the end";
    }
  }
}

}  // namespace
}  // namespace orvim::crypto
