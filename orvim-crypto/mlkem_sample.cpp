// Fixed-shape Keccak runs of ML-KEM that the general four-lane job engine
// would do with more bookkeeping: the noise of an encryption (four
// one-block SHAKE256 streams of 33-byte inputs) and the pair of 32-byte
// hashes of a decapsulation. Internal to orvim-crypto.
#include <cstring>

#include "base/secret.hpp"
#include "orvim-crypto/keccak.hpp"
#include "orvim-crypto/mlkem_poly.hpp"
#include "orvim-crypto/pq_cpu.hpp"

namespace orvim::crypto::mlkem_detail {
namespace {

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Permutes the lanes in `lanes` (all four with AVX2, where the vector
// permutation costs the same for any number of lanes).
void permute(std::uint64_t s[100], unsigned lanes) {
  if (pq::avx2_enabled()) {
    detail::keccak_f1600_x4_avx2(s);
  } else {
    detail::keccak_f1600_x4_portable_lanes(s, lanes);
  }
}

// The first `words` words of lanes 0..3 to out[l].
void extract(const std::uint64_t s[100], std::uint8_t out[4][kShake128Rate], std::size_t words) {
  if (pq::avx2_enabled()) {
    detail::keccak_x4_extract_avx2(s, out);
    return;
  }
  for (int l = 0; l < 4; ++l) {
    for (std::size_t w = 0; w < words; ++w) std::memcpy(out[l] + 8 * w, &s[4 * w + l], 8);
  }
}

}  // namespace

void sample_cbd2_x4(const std::uint8_t seed[32], std::uint8_t nonce, Poly* const out[4], int count) {
  // The state after absorbing seed ‖ (nonce + j) and padding, written
  // directly: four words of seed, the nonce and SHAKE's domain byte, and the
  // final padding bit of the 136-byte rate (byte 135, word 16).
  KeccakX4 st;
  std::memset(st.s, 0, sizeof st.s);
  for (int w = 0; w < 4; ++w) {
    const std::uint64_t v = load64(seed + 8 * w);
    for (int j = 0; j < 4; ++j) st.s[4 * w + j] = v;
  }
  for (int j = 0; j < 4; ++j) {
    st.s[16 + j] = static_cast<std::uint8_t>(nonce + j) | (std::uint64_t{0x1F} << 8);
    st.s[4 * 16 + j] = std::uint64_t{0x80} << 56;
  }
  permute(st.s, (1u << count) - 1);
  alignas(32) std::uint8_t buf[4][kShake128Rate];
  extract(st.s, buf, kShake256Rate / 8);
  const bool simd = pq::avx2_enabled();
  for (int j = 0; j < count; ++j) simd ? cbd2_avx2(buf[j], *out[j]) : cbd2_portable(buf[j], *out[j]);
  secure_wipe(st.s, sizeof st.s);
  secure_wipe(buf, sizeof buf);
}

void hash_pair_x4(ByteSpan a, std::uint8_t domain_a, ByteSpan b, std::uint8_t domain_b, std::uint8_t out_a[32],
                  std::uint8_t out_b[32]) {
  constexpr std::size_t kRate = kShake256Rate;  // = SHA3-256's
  const ByteSpan in[2] = {a, b};
  const std::uint8_t domain[2] = {domain_a, domain_b};
  KeccakX4 st;
  std::memset(st.s, 0, sizeof st.s);
  const std::size_t full = a.size() / kRate;
  for (std::size_t blk = 0; blk < full; ++blk) {
    for (int l = 0; l < 2; ++l) {
      const std::uint8_t* src = in[l].data() + blk * kRate;
      for (std::size_t w = 0; w < kRate / 8; ++w) st.s[4 * w + l] ^= load64(src + 8 * w);
    }
    permute(st.s, 3);
  }
  alignas(8) std::uint8_t pad[kRate];
  for (int l = 0; l < 2; ++l) {
    const std::size_t tail = in[l].size() - full * kRate;
    std::memset(pad, 0, sizeof pad);
    if (tail != 0) std::memcpy(pad, in[l].data() + full * kRate, tail);
    pad[tail] ^= domain[l];
    pad[kRate - 1] ^= 0x80;
    for (std::size_t w = 0; w < kRate / 8; ++w) st.s[4 * w + l] ^= load64(pad + 8 * w);
  }
  permute(st.s, 3);
  for (int w = 0; w < 4; ++w) {
    std::memcpy(out_a + 8 * w, &st.s[4 * w], 8);
    std::memcpy(out_b + 8 * w, &st.s[4 * w + 1], 8);
  }
  secure_wipe(st.s, sizeof st.s);
  secure_wipe(pad, sizeof pad);
}

}  // namespace orvim::crypto::mlkem_detail
