// Fixed-shape Keccak runs of ML-KEM that the general four-lane job engine
// would do with more bookkeeping (the noise of an encryption: four one-block
// SHAKE256 streams of 33-byte inputs) or cannot do at all (the hashes of a
// decapsulation from the seed key, where H(ek) starts on the part of ek that
// is known while the last matrix row is still being sampled). Internal to
// orvim-crypto.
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

// XORs block `k` of a rate-136 sponge's input into lane `lane`: a whole
// block, or the padded tail when fewer than 136 bytes remain.
void absorb_block(std::uint64_t s[100], int lane, ByteSpan in, std::size_t k, std::uint8_t domain) {
  constexpr std::size_t kRate = kShake256Rate;
  const std::uint8_t* src = in.data() + k * kRate;
  if ((k + 1) * kRate <= in.size()) {
    for (std::size_t w = 0; w < kRate / 8; ++w) s[4 * w + lane] ^= load64(src + 8 * w);
    return;
  }
  alignas(8) std::uint8_t pad[kRate] = {};
  const std::size_t tail = in.size() - k * kRate;
  if (tail != 0) std::memcpy(pad, src, tail);  // an empty input may have no data pointer
  pad[tail] ^= domain;
  pad[kRate - 1] ^= 0x80;
  for (std::size_t w = 0; w < kRate / 8; ++w) s[4 * w + lane] ^= load64(pad + 8 * w);
  secure_wipe(pad, sizeof pad);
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

void run_seeded_x4(const SeededJob* const queue[4], const int count[4]) {
  KeccakX4 st;
  std::memset(st.s, 0, sizeof st.s);
  const SeededJob* running[4] = {nullptr, nullptr, nullptr, nullptr};
  int next[4] = {0, 0, 0, 0};
  // A job's absorbed and padded state, written directly: the seed's four
  // words, its suffix with SHAKE's domain byte behind it, and the final
  // padding bit in the rate's last byte.
  auto start = [&](int l) {
    running[l] = next[l] < count[l] ? &queue[l][next[l]++] : nullptr;
    if (running[l] == nullptr) return;
    const SeededJob& jb = *running[l];
    for (int w = 0; w < 25; ++w) st.s[4 * w + l] = 0;
    for (int w = 0; w < 4; ++w) st.s[4 * w + l] = load64(jb.seed + 8 * w);
    st.s[16 + l] = jb.suffix | (std::uint64_t{0x1F} << (8 * jb.suffix_len));
    st.s[4 * (jb.rate / 8 - 1) + l] |= std::uint64_t{0x80} << 56;
  };
  for (int l = 0; l < 4; ++l) start(l);
  alignas(32) std::uint8_t out[4][kShake128Rate];
  for (;;) {
    unsigned lanes = 0;
    for (int l = 0; l < 4; ++l) lanes |= running[l] != nullptr ? 1u << l : 0u;
    if (lanes == 0) break;
    permute(st.s, lanes);
    extract(st.s, out, kShake128Rate / 8);
    for (int l = 0; l < 4; ++l) {
      if (running[l] != nullptr && running[l]->consume(running[l]->ctx, out[l])) start(l);
    }
  }
  secure_wipe(st.s, sizeof st.s);
  secure_wipe(out, sizeof out);
}

void decaps_hashes_x4(const DecapsHashes& h) {
  constexpr std::size_t kRate = kShake256Rate;  // = SHA3-256's
  KeccakX4 st;
  std::memset(st.s, 0, sizeof st.s);
  // Lanes 2 and 3 start their matrix sponges: a seed shorter than the rate
  // is one padded block.
  bool sampling[2] = {false, false};
  for (int l = 0; l < h.late_count; ++l) {
    const KeccakLaneJob& jb = h.late[l];
    alignas(8) std::uint8_t pad[kShake128Rate] = {};
    std::memcpy(pad, jb.input.data(), jb.input.size());
    pad[jb.input.size()] ^= jb.domain;
    pad[jb.rate - 1] ^= 0x80;
    for (std::size_t w = 0; w < jb.rate / 8; ++w) st.s[4 * w + 2 + l] ^= load64(pad + 8 * w);
    sampling[l] = true;
  }
  bool completed = h.late_count == 0;
  if (completed) h.complete(h.ctx);
  const std::size_t ek_blocks = h.ek.size() / kRate + 1, zc_blocks = h.zc.size() / kRate + 1;
  std::size_t ek_next = 0, zc_next = 0;
  std::uint64_t saved[25];
  alignas(32) std::uint8_t out[4][kShake128Rate];
  while (ek_next < ek_blocks || zc_next < zc_blocks || sampling[0] || sampling[1]) {
    // H(ek) waits, its lane set aside, when its next block reaches bytes
    // that complete() has not written yet.
    bool ek_waits = false, ek_last = false, zc_last = false;
    unsigned lanes = (sampling[0] ? 4u : 0u) | (sampling[1] ? 8u : 0u);
    if (ek_next < ek_blocks) {
      if (completed || std::min((ek_next + 1) * kRate, h.ek.size()) <= h.ek_ready) {
        absorb_block(st.s, 0, h.ek, ek_next, 0x06);
        ek_last = ++ek_next == ek_blocks;
        lanes |= 1u;
      } else {
        ek_waits = true;
        for (int w = 0; w < 25; ++w) saved[w] = st.s[4 * w];
      }
    }
    if (zc_next < zc_blocks) {
      absorb_block(st.s, 1, h.zc, zc_next, 0x1F);
      zc_last = ++zc_next == zc_blocks;
      lanes |= 2u;
    }
    permute(st.s, lanes);
    if (ek_waits) {
      for (int w = 0; w < 25; ++w) st.s[4 * w] = saved[w];
    }
    if (ek_last) {
      for (int w = 0; w < 4; ++w) std::memcpy(h.ek_hash + 8 * w, &st.s[4 * w], 8);
    }
    if (zc_last) {
      for (int w = 0; w < 4; ++w) std::memcpy(h.k_bar + 8 * w, &st.s[4 * w + 1], 8);
    }
    if (sampling[0] || sampling[1]) {
      extract(st.s, out, kShake128Rate / 8);
      for (int l = 0; l < 2; ++l) {
        if (sampling[l] && h.late[l].consume(h.late[l].ctx, out[2 + l])) sampling[l] = false;
      }
      if (!sampling[0] && !sampling[1]) {
        h.complete(h.ctx);
        completed = true;
      }
    }
  }
  secure_wipe(st.s, sizeof st.s);
  secure_wipe(saved, sizeof saved);
  secure_wipe(out, sizeof out);
}

}  // namespace orvim::crypto::mlkem_detail
