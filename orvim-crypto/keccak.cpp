// Keccak-f[1600] (FIPS 202) and the sponge functions SHA3-256, SHA3-512,
// SHAKE128 and SHAKE256.
//
// The permutation is written out lane by lane (theta, rho and pi, chi, iota
// for lanes a0 .. a24, index x + 5y) so that the compiler keeps the whole
// state in registers; the round constants and rotation amounts are those of
// FIPS 202 section 3.2, derived once by its algorithms and written here.
#include "orvim-crypto/keccak.hpp"

#include <algorithm>
#include <cstring>

#include "base/secret.hpp"
#include "orvim-crypto/pq_cpu.hpp"

namespace orvim::crypto {
namespace {

inline std::uint64_t rol64(std::uint64_t v, unsigned n) { return (v << n) | (v >> (64 - n)); }

inline void xor_bytes_into_state(std::uint64_t state[25], std::size_t offset, const std::uint8_t* in,
                                 std::size_t n) noexcept {
  auto* bytes = reinterpret_cast<std::uint8_t*>(state);
  for (std::size_t i = 0; i < n; ++i) bytes[offset + i] ^= in[i];
}

}  // namespace

namespace {

// The permutation body, compiled twice: for the baseline x86-64 (or any other
// architecture) and, on x86-64, with BMI1/BMI2 for CPUs that have them, where
// ANDN does chi's (~b & c) in one instruction and RORX rotates without
// touching flags or its source.
__attribute__((always_inline)) inline void keccak_rounds(std::uint64_t state[25]) noexcept {
  std::uint64_t a0 = state[0], a1 = state[1], a2 = state[2], a3 = state[3], a4 = state[4];
  std::uint64_t a5 = state[5], a6 = state[6], a7 = state[7], a8 = state[8], a9 = state[9];
  std::uint64_t a10 = state[10], a11 = state[11], a12 = state[12], a13 = state[13], a14 = state[14];
  std::uint64_t a15 = state[15], a16 = state[16], a17 = state[17], a18 = state[18], a19 = state[19];
  std::uint64_t a20 = state[20], a21 = state[21], a22 = state[22], a23 = state[23], a24 = state[24];
  for (int round = 0; round < 24; ++round) {
      std::uint64_t c0 = ((((a0 ^ a5) ^ a10) ^ a15) ^ a20);
      std::uint64_t c1 = ((((a1 ^ a6) ^ a11) ^ a16) ^ a21);
      std::uint64_t c2 = ((((a2 ^ a7) ^ a12) ^ a17) ^ a22);
      std::uint64_t c3 = ((((a3 ^ a8) ^ a13) ^ a18) ^ a23);
      std::uint64_t c4 = ((((a4 ^ a9) ^ a14) ^ a19) ^ a24);
      std::uint64_t d0 = (c4 ^ rol64(c1, 1));
      std::uint64_t d1 = (c0 ^ rol64(c2, 1));
      std::uint64_t d2 = (c1 ^ rol64(c3, 1));
      std::uint64_t d3 = (c2 ^ rol64(c4, 1));
      std::uint64_t d4 = (c3 ^ rol64(c0, 1));
      std::uint64_t b0 = (a0 ^ d0);
      std::uint64_t b10 = rol64((a1 ^ d1), 1);
      std::uint64_t b20 = rol64((a2 ^ d2), 62);
      std::uint64_t b5 = rol64((a3 ^ d3), 28);
      std::uint64_t b15 = rol64((a4 ^ d4), 27);
      std::uint64_t b16 = rol64((a5 ^ d0), 36);
      std::uint64_t b1 = rol64((a6 ^ d1), 44);
      std::uint64_t b11 = rol64((a7 ^ d2), 6);
      std::uint64_t b21 = rol64((a8 ^ d3), 55);
      std::uint64_t b6 = rol64((a9 ^ d4), 20);
      std::uint64_t b7 = rol64((a10 ^ d0), 3);
      std::uint64_t b17 = rol64((a11 ^ d1), 10);
      std::uint64_t b2 = rol64((a12 ^ d2), 43);
      std::uint64_t b12 = rol64((a13 ^ d3), 25);
      std::uint64_t b22 = rol64((a14 ^ d4), 39);
      std::uint64_t b23 = rol64((a15 ^ d0), 41);
      std::uint64_t b8 = rol64((a16 ^ d1), 45);
      std::uint64_t b18 = rol64((a17 ^ d2), 15);
      std::uint64_t b3 = rol64((a18 ^ d3), 21);
      std::uint64_t b13 = rol64((a19 ^ d4), 8);
      std::uint64_t b14 = rol64((a20 ^ d0), 18);
      std::uint64_t b24 = rol64((a21 ^ d1), 2);
      std::uint64_t b9 = rol64((a22 ^ d2), 61);
      std::uint64_t b19 = rol64((a23 ^ d3), 56);
      std::uint64_t b4 = rol64((a24 ^ d4), 14);
      a0 = (b0 ^ (~b1 & b2));
      a1 = (b1 ^ (~b2 & b3));
      a2 = (b2 ^ (~b3 & b4));
      a3 = (b3 ^ (~b4 & b0));
      a4 = (b4 ^ (~b0 & b1));
      a5 = (b5 ^ (~b6 & b7));
      a6 = (b6 ^ (~b7 & b8));
      a7 = (b7 ^ (~b8 & b9));
      a8 = (b8 ^ (~b9 & b5));
      a9 = (b9 ^ (~b5 & b6));
      a10 = (b10 ^ (~b11 & b12));
      a11 = (b11 ^ (~b12 & b13));
      a12 = (b12 ^ (~b13 & b14));
      a13 = (b13 ^ (~b14 & b10));
      a14 = (b14 ^ (~b10 & b11));
      a15 = (b15 ^ (~b16 & b17));
      a16 = (b16 ^ (~b17 & b18));
      a17 = (b17 ^ (~b18 & b19));
      a18 = (b18 ^ (~b19 & b15));
      a19 = (b19 ^ (~b15 & b16));
      a20 = (b20 ^ (~b21 & b22));
      a21 = (b21 ^ (~b22 & b23));
      a22 = (b22 ^ (~b23 & b24));
      a23 = (b23 ^ (~b24 & b20));
      a24 = (b24 ^ (~b20 & b21));
    a0 ^= detail::kKeccakRoundConstants[round];
  }
  state[0] = a0, state[1] = a1, state[2] = a2, state[3] = a3, state[4] = a4;
  state[5] = a5, state[6] = a6, state[7] = a7, state[8] = a8, state[9] = a9;
  state[10] = a10, state[11] = a11, state[12] = a12, state[13] = a13, state[14] = a14;
  state[15] = a15, state[16] = a16, state[17] = a17, state[18] = a18, state[19] = a19;
  state[20] = a20, state[21] = a21, state[22] = a22, state[23] = a23, state[24] = a24;
}

#if defined(__x86_64__)
__attribute__((target("bmi,bmi2"))) void keccak_f1600_bmi2(std::uint64_t state[25]) noexcept { keccak_rounds(state); }

bool cpu_has_bmi2() noexcept {
  static const bool has = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  return has;
}
#endif

}  // namespace

void keccak_f1600(std::uint64_t state[25]) noexcept {
#if defined(__x86_64__)
  // The BMI form follows the same switch as the AVX2 kernels, so forcing the
  // portable path really runs baseline code.
  if (cpu_has_bmi2() && pq::avx2_enabled()) {
    keccak_f1600_bmi2(state);
    return;
  }
#endif
  keccak_rounds(state);
}

KeccakSponge::KeccakSponge(std::size_t rate, std::uint8_t domain) noexcept
    : rate_(static_cast<std::uint32_t>(rate)), pos_(0), domain_(domain), squeezing_(false) {
  std::memset(state_, 0, sizeof state_);
}

KeccakSponge::~KeccakSponge() { secure_wipe(state_, sizeof state_); }

void KeccakSponge::reset() noexcept {
  secure_wipe(state_, sizeof state_);
  pos_ = 0;
  squeezing_ = false;
}

void KeccakSponge::absorb(ByteSpan data) noexcept {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    const std::size_t take = std::min<std::size_t>(n, rate_ - pos_);
    xor_bytes_into_state(state_, pos_, p, take);
    pos_ += static_cast<std::uint32_t>(take);
    p += take;
    n -= take;
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
  }
}

void KeccakSponge::finalize() noexcept {
  if (squeezing_) return;
  auto* bytes = reinterpret_cast<std::uint8_t*>(state_);
  bytes[pos_] ^= domain_;
  bytes[rate_ - 1] ^= 0x80;
  keccak_f1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<std::uint8_t> out) noexcept {
  finalize();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(state_);
  std::uint8_t* p = out.data();
  std::size_t n = out.size();
  while (n > 0) {
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
    const std::size_t take = std::min<std::size_t>(n, rate_ - pos_);
    std::memcpy(p, bytes + pos_, take);
    pos_ += static_cast<std::uint32_t>(take);
    p += take;
    n -= take;
  }
}

std::array<std::uint8_t, 32> Sha3_256::finish() noexcept {
  std::array<std::uint8_t, 32> out;
  squeeze(out);
  return out;
}

std::array<std::uint8_t, 64> Sha3_512::finish() noexcept {
  std::array<std::uint8_t, 64> out;
  squeeze(out);
  return out;
}

std::array<std::uint8_t, 32> sha3_256(ByteSpan data) noexcept {
  Sha3_256 h;
  h.absorb(data);
  return h.finish();
}

std::array<std::uint8_t, 64> sha3_512(ByteSpan data) noexcept {
  Sha3_512 h;
  h.absorb(data);
  return h.finish();
}

void shake128(ByteSpan data, std::span<std::uint8_t> out) noexcept {
  Shake128 h;
  h.absorb(data);
  h.squeeze(out);
}

void shake256(ByteSpan data, std::span<std::uint8_t> out) noexcept {
  Shake256 h;
  h.absorb(data);
  h.squeeze(out);
}

namespace detail {
void keccak_f1600_x4_portable(std::uint64_t s[100]) noexcept { keccak_f1600_x4_portable_lanes(s, 0xF); }

void keccak_f1600_x4_portable_lanes(std::uint64_t s[100], unsigned lanes) noexcept {
  std::uint64_t one[25];
  for (int j = 0; j < 4; ++j) {
    if (!(lanes & (1u << j))) continue;
    for (int i = 0; i < 25; ++i) one[i] = s[4 * i + j];
    keccak_f1600(one);
    for (int i = 0; i < 25; ++i) s[4 * i + j] = one[i];
  }
  secure_wipe(one, sizeof one);
}
}  // namespace detail

void keccak_f1600_x4(std::uint64_t s[100]) noexcept {
  if (pq::avx2_enabled()) {
    detail::keccak_f1600_x4_avx2(s);
  } else {
    detail::keccak_f1600_x4_portable(s);
  }
}

void keccak_x4_absorb_once(KeccakX4& st, std::size_t rate, const std::uint8_t domain[4],
                           const std::uint8_t* const in[4], const std::size_t len[4]) noexcept {
  std::memset(st.s, 0, sizeof st.s);
  const std::size_t blocks = len[0] / rate;
  // Whole blocks first, then each padded tail.
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    for (std::size_t w = 0; w < rate / 8; ++w) {
      for (int j = 0; j < 4; ++j) {
        std::uint64_t v;
        std::memcpy(&v, in[j] + blk * rate + 8 * w, 8);
        st.s[4 * w + j] ^= v;
      }
    }
    keccak_f1600_x4(st.s);
  }
  const std::size_t off = blocks * rate;
  for (int j = 0; j < 4; ++j) {
    const std::size_t tail = len[j] - off;
    for (std::size_t b = 0; b < tail; ++b) {
      st.s[4 * (b / 8) + j] ^= static_cast<std::uint64_t>(in[j][off + b]) << (8 * (b % 8));
    }
    st.s[4 * (tail / 8) + j] ^= static_cast<std::uint64_t>(domain[j]) << (8 * (tail % 8));
    st.s[4 * ((rate - 1) / 8) + j] ^= 0x80ULL << (8 * ((rate - 1) % 8));
  }
}

void keccak_x4_absorb_once(KeccakX4& st, std::size_t rate, std::uint8_t domain, const std::uint8_t* const in[4],
                           std::size_t len) noexcept {
  const std::uint8_t domains[4] = {domain, domain, domain, domain};
  const std::size_t lens[4] = {len, len, len, len};
  keccak_x4_absorb_once(st, rate, domains, in, lens);
}

void keccak_x4_squeeze_blocks(KeccakX4& st, std::size_t rate, std::uint8_t* const out[4], std::size_t nblocks) noexcept {
  for (std::size_t b = 0; b < nblocks; ++b) {
    keccak_f1600_x4(st.s);
    for (std::size_t w = 0; w < rate / 8; ++w) {
      for (int j = 0; j < 4; ++j) std::memcpy(out[j] + b * rate + 8 * w, &st.s[4 * w + j], 8);
    }
  }
}

namespace {

constexpr int kMaxLaneJobs = 64;

// A lane's plan: the jobs it runs, in order, each for a planned number of
// permutations. A job may have two segments (split by the wrap-around plan):
// its first blocks on one lane, the rest later on another.
template <int L>
struct LanePlan {
  struct Segment {
    int job;
    int blocks;
  };
  Segment seg[L][kMaxLaneJobs + 1];
  int segs[L] = {};
  // Permutations a job needs when its output is as long as expected.
  static int estimate(const KeccakLaneJob& jb) {
    return static_cast<int>(jb.input.size() / jb.rate) + std::max(jb.expected_blocks, 1);
  }
  void add(int lane, int job, int blocks) { seg[lane][segs[lane]++] = {job, blocks}; }

  // Each job to the lane with the fewest permutations so far, whole.
  void greedy(const KeccakLaneJob* jobs, int count) {
    int load[L] = {};
    for (int j = 0; j < count; ++j) {
      int lane = 0;
      for (int l = 1; l < L; ++l) lane = load[l] < load[lane] ? l : lane;
      add(lane, j, estimate(jobs[j]));
      load[lane] += estimate(jobs[j]);
    }
  }
  // McNaughton's wrap-around rule: fill lane after lane up to the length T
  // = max(longest job, total / L); a job that crosses the end of a lane runs
  // its first blocks at the start of the next lane and its remaining ones
  // at the end of this lane, which comes later since no job is longer than
  // T. The longest lane is T, the least any plan can do, where whole jobs
  // alone (five-block matrix samplings beside a fifteen-block hash) leave
  // lanes uneven.
  void wrap_around(const KeccakLaneJob* jobs, int count) {
    int total = 0, longest = 0;
    for (int j = 0; j < count; ++j) {
      total += estimate(jobs[j]);
      longest = std::max(longest, estimate(jobs[j]));
    }
    const int length = std::max(longest, (total + L - 1) / L);
    int lane = 0, t = 0;
    for (int j = 0; j < count; ++j) {
      const int e = estimate(jobs[j]);
      if (lane == L - 1 || t + e <= length) {
        add(lane, j, e);
        t += e;
      } else {
        const int first = t + e - length;
        add(lane, j, length - t);  // runs later than the next lane's first segment
        ++lane;
        add(lane, j, first);
        t = first;
      }
      if (t >= length && lane < L - 1) {
        ++lane;
        t = 0;
      }
    }
  }
};

// Runs a plan on L = 4 (AVX2 or portable) or L = 8 (AVX-512) lanes. A
// segment that runs out of planned blocks while its job still has a later
// segment saves the job's state for that segment; a job's last segment runs
// on until the job is done (more blocks than expected). A lane whose next
// job is still running elsewhere waits a step, and a lane with nothing left
// idles; the plan depends only on rates, input lengths and expected blocks.
template <int L>
void run_lane_plan(KeccakLaneJob* jobs, int count, const LanePlan<L>& plan) noexcept {
  struct JobState {
    std::size_t block = 0;  // input blocks absorbed so far
    bool squeezing = false;
    bool done = false;
    int segments = 0;       // segments in the plan
    int segment = 0;        // the next segment to run
    int saved = -1;         // pool slot holding its state between segments
  } js[kMaxLaneJobs];
  // The lane of each job's n-th segment, to know whose turn it is.
  int seg_lane[kMaxLaneJobs][2];
  for (int l = 0; l < L; ++l) {
    for (int k = 0; k < plan.segs[l]; ++k) {
      JobState& j = js[plan.seg[l][k].job];
      seg_lane[plan.seg[l][k].job][std::min(j.segments, 1)] = l;
      ++j.segments;
    }
  }
  // Time order of a job's two segments: the one at the start of its lane
  // comes first (see wrap_around).
  for (int l = 0; l < L; ++l) {
    const int j = plan.segs[l] > 0 ? plan.seg[l][0].job : -1;
    if (j >= 0 && js[j].segments == 2 && seg_lane[j][1] == l) std::swap(seg_lane[j][0], seg_lane[j][1]);
  }

  struct Lane {
    int next = 0;   // next segment of the plan
    int job = -1;   // running job, -1 when idle
    int left = 0;   // planned blocks left in the running segment
  } lanes[L];
  alignas(64) std::uint64_t st[25 * L];
  std::memset(st, 0, sizeof st);
  alignas(64) std::uint64_t pool[L][25];
  bool pool_used[L] = {};

  // The eight-lane extraction writes 24 words per lane.
  constexpr std::size_t kOut = L == 8 ? 192 : kShake128Rate;
  alignas(64) std::uint8_t out[L][kOut];
  const bool simd = pq::avx2_enabled();
  const detail::KeccakX4Kernel x4 = simd ? detail::keccak_f1600_x4_avx2_kernel() : nullptr;

  auto start_segment = [&](int l) {
    Lane& ln = lanes[l];
    while (ln.next < plan.segs[l]) {
      const auto& sg = plan.seg[l][ln.next];
      JobState& j = js[sg.job];
      if (j.done) {
        ++ln.next;
        continue;
      }
      if (seg_lane[sg.job][std::min(j.segment, 1)] != l) return;  // its earlier segment is still running
      const int dep = jobs[sg.job].after;
      if (dep >= 0 && dep < sg.job && !js[dep].done) return;  // its input is not complete yet
      ++ln.next;
      ln.job = sg.job;
      ln.left = sg.blocks;
      if (j.saved >= 0) {
        for (int w = 0; w < 25; ++w) st[L * w + l] = pool[j.saved][w];
        pool_used[j.saved] = false;
        j.saved = -1;
      } else {
        for (int w = 0; w < 25; ++w) st[L * w + l] = 0;
      }
      return;
    }
  };
  auto end_segment = [&](int l) {
    Lane& ln = lanes[l];
    JobState& j = js[ln.job];
    ++j.segment;
    if (!j.done) {
      int slot = 0;
      while (pool_used[slot]) ++slot;
      pool_used[slot] = true;
      j.saved = slot;
      for (int w = 0; w < 25; ++w) pool[slot][w] = st[L * w + l];
    }
    ln.job = -1;
  };

  for (;;) {
    bool busy = false;
    for (int l = 0; l < L; ++l) {
      Lane& ln = lanes[l];
      if (ln.job < 0) start_segment(l);
      if (ln.job < 0) continue;
      busy = true;
      JobState& j = js[ln.job];
      if (j.squeezing) continue;
      const KeccakLaneJob& jb = jobs[ln.job];
      const std::size_t full = jb.input.size() / jb.rate;
      const std::uint8_t* src = jb.input.data() + j.block * jb.rate;
      if (j.block < full) {
        for (std::size_t w = 0; w < jb.rate / 8; ++w) {
          std::uint64_t v;
          std::memcpy(&v, src + 8 * w, 8);
          st[L * w + l] ^= v;
        }
        ++j.block;
      } else {
        // The padded last block, word by word in registers: assembling it
        // in a buffer with byte writes and reading it back as words stalls
        // on store forwarding, once per job.
        const std::size_t tail = jb.input.size() - full * jb.rate;
        const std::size_t whole = tail / 8;
        for (std::size_t w = 0; w < whole; ++w) {
          std::uint64_t v;
          std::memcpy(&v, src + 8 * w, 8);
          st[L * w + l] ^= v;
        }
        std::uint64_t last = static_cast<std::uint64_t>(jb.domain) << (8 * (tail % 8));
        for (std::size_t k = 8 * whole; k < tail; ++k) last |= static_cast<std::uint64_t>(src[k]) << (8 * (k % 8));
        st[L * whole + l] ^= last;
        st[L * (jb.rate / 8 - 1) + l] ^= 0x80ULL << 56;
        j.squeezing = true;
      }
    }
    if (!busy) {
      // Only lanes waiting for a job that runs nowhere could be left; the
      // plan never makes them, but do not spin if it did.
      bool pending = false;
      for (int l = 0; l < L && !pending; ++l) pending = lanes[l].next < plan.segs[l];
      if (!pending) break;
      for (int j = 0; j < count; ++j) {
        if (!js[j].done) {
          js[j].segment = 1;
          seg_lane[j][1] = seg_lane[j][js[j].segments - 1];
        }
      }
      continue;
    }
    if constexpr (L == 8) {
      detail::keccak_f1600_x8_avx512(st);
    } else if (simd) {
      x4(st);
    } else {
      // The portable four-lane permutation is four one-lane ones: idle
      // lanes are skipped there. The vector permutation costs the same
      // either way.
      unsigned active = 0;
      for (int l = 0; l < L; ++l) active |= lanes[l].job >= 0 ? 1u << l : 0u;
      detail::keccak_f1600_x4_portable_lanes(st, active);
    }
    // With vectors every lane's block comes out in one transposing pass
    // (all rates here are at most SHAKE128's); lanes that are not
    // squeezing ignore theirs.
    bool extracted = false;
    for (int l = 0; l < L; ++l) {
      Lane& ln = lanes[l];
      if (ln.job < 0) continue;
      JobState& j = js[ln.job];
      --ln.left;
      if (j.squeezing) {
        const KeccakLaneJob& jb = jobs[ln.job];
        if (!extracted) {
          if constexpr (L == 8) {
            detail::keccak_x8_extract_avx512(st, out);
          } else if (simd) {
            detail::keccak_x4_extract_avx2(st, out);
          }
          extracted = simd;
        }
        if (!simd) {
          for (std::size_t w = 0; w < jb.rate / 8; ++w) std::memcpy(out[l] + 8 * w, &st[L * w + l], 8);
        }
        j.done = jb.consume(jb.ctx, out[l]);
      }
      // A job's last segment runs on until the job is done.
      if (j.done || (ln.left <= 0 && j.segment + 1 < j.segments)) end_segment(l);
    }
  }
  secure_wipe(st, sizeof st);
  secure_wipe(pool, sizeof pool);
  secure_wipe(out, sizeof out);
}

template <int L>
void run_lane_jobs(KeccakLaneJob* jobs, int count, bool wrap) noexcept {
  LanePlan<L> plan;
  if (wrap) {
    plan.wrap_around(jobs, count);
  } else {
    plan.greedy(jobs, count);
  }
  run_lane_plan<L>(jobs, count, plan);
}

}  // namespace

namespace {

// One engine call takes at most kMaxLaneJobs jobs; more go in turns.
template <class Run>
void in_turns(KeccakLaneJob* jobs, int count, Run run) noexcept {
  for (int done = 0; done < count; done += kMaxLaneJobs) run(jobs + done, std::min(kMaxLaneJobs, count - done));
}

}  // namespace

void keccak_x4_run_jobs(KeccakLaneJob* jobs, int count) noexcept {
  in_turns(jobs, count, [](KeccakLaneJob* part, int n) { run_lane_jobs<4>(part, n, false); });
}

void keccak_wide_run_jobs(KeccakLaneJob* jobs, int count, KeccakLanes lanes) noexcept {
  // Up to four jobs fit the four-lane permutation, which costs two thirds
  // of the eight-lane one.
  const bool eight = lanes == KeccakLanes::widest && pq::avx512vl_enabled();
  in_turns(jobs, count, [eight](KeccakLaneJob* part, int n) {
    if (n > 4 && eight) {
      run_lane_jobs<8>(part, n, true);
    } else {
      run_lane_jobs<4>(part, n, true);
    }
  });
}

}  // namespace orvim::crypto
