// Keccak-f[1600] and the FIPS 202 functions built on it: SHA3-256, SHA3-512,
// SHAKE128 and SHAKE256, with incremental absorb and squeeze.
//
// Sponge layout: 25 little-endian 64-bit lanes; lane x + 5y holds bytes
// 8(x + 5y) .. 8(x + 5y) + 7 of the state. The rate r (bytes) is 168 for
// SHAKE128, 136 for SHAKE256 and SHA3-256, 72 for SHA3-512. Padding is the
// domain byte (0x06 for SHA3, 0x1F for SHAKE) at the first free position and
// 0x80 or-ed into byte r - 1.
//
// KeccakX4 runs four independent sponges of the same rate side by side; the
// lattice schemes use it to expand matrices and noise, four polynomials at a
// time. With AVX2 the four permutations run in one pass of 256-bit vectors.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"

namespace orvim::crypto {

static_assert(std::endian::native == std::endian::little, "the Keccak lanes are read as little-endian words");

inline constexpr std::size_t kShake128Rate = 168;
inline constexpr std::size_t kShake256Rate = 136;
inline constexpr std::size_t kSha3_256Rate = 136;
inline constexpr std::size_t kSha3_512Rate = 72;

// keccak_f1600 applies the 24-round permutation to `state` in place.
void keccak_f1600(std::uint64_t state[25]) noexcept;

// A Keccak sponge with a fixed rate and domain byte. absorb() may be called
// any number of times; the first squeeze() pads and switches to squeezing,
// after which absorb() must not be called again. The state is wiped on
// destruction and on reset(), since keys and seeds pass through it.
class KeccakSponge {
 public:
  KeccakSponge(std::size_t rate, std::uint8_t domain) noexcept;
  ~KeccakSponge();
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;

  void absorb(ByteSpan data) noexcept;
  void squeeze(std::span<std::uint8_t> out) noexcept;
  // Pads the input; implied by the first squeeze().
  void finalize() noexcept;
  void reset() noexcept;

 private:
  alignas(32) std::uint64_t state_[25];
  std::uint32_t rate_;
  std::uint32_t pos_;
  std::uint8_t domain_;
  bool squeezing_;
};

class Shake128 : public KeccakSponge {
 public:
  Shake128() noexcept : KeccakSponge(kShake128Rate, 0x1F) {}
};
class Shake256 : public KeccakSponge {
 public:
  Shake256() noexcept : KeccakSponge(kShake256Rate, 0x1F) {}
};
class Sha3_256 : public KeccakSponge {
 public:
  Sha3_256() noexcept : KeccakSponge(kSha3_256Rate, 0x06) {}
  std::array<std::uint8_t, 32> finish() noexcept;
};
class Sha3_512 : public KeccakSponge {
 public:
  Sha3_512() noexcept : KeccakSponge(kSha3_512Rate, 0x06) {}
  std::array<std::uint8_t, 64> finish() noexcept;
};

std::array<std::uint8_t, 32> sha3_256(ByteSpan data) noexcept;
std::array<std::uint8_t, 64> sha3_512(ByteSpan data) noexcept;
void shake128(ByteSpan data, std::span<std::uint8_t> out) noexcept;
void shake256(ByteSpan data, std::span<std::uint8_t> out) noexcept;

// Four sponges in interleaved layout: lane i of sponge j is s[4 * i + j].
struct KeccakX4 {
  alignas(32) std::uint64_t s[100];
};

// keccak_f1600_x4 permutes the four interleaved states (AVX2 when enabled).
void keccak_f1600_x4(std::uint64_t s[100]) noexcept;

// Starts four sponges of rate `rate` on four inputs of the same length `len`
// (any length), pads them with `domain`, and
// leaves them ready for keccak_x4_squeeze_blocks.
void keccak_x4_absorb_once(KeccakX4& st, std::size_t rate, std::uint8_t domain, const std::uint8_t* const in[4],
                           std::size_t len) noexcept;
// The same for inputs of different lengths and domain bytes, as long as all
// of them span the same number of whole rate blocks (len[j] / rate equal),
// so that the four sponges permute in step.
void keccak_x4_absorb_once(KeccakX4& st, std::size_t rate, const std::uint8_t domain[4],
                           const std::uint8_t* const in[4], const std::size_t len[4]) noexcept;
// Squeezes `nblocks` full rate blocks from each sponge into out[j]
// (nblocks * rate bytes each).
void keccak_x4_squeeze_blocks(KeccakX4& st, std::size_t rate, std::uint8_t* const out[4], std::size_t nblocks) noexcept;

// One sponge run from absorbing to squeezing, for the four-lane engine below;
// `rate` is one of the FIPS 202 rates (168, 136, 104 or 72 bytes).
// `consume` receives each squeezed block (`rate` bytes) and returns true once
// it needs no more; `expected_blocks` (the usual number of squeezed blocks)
// only guides how the jobs are spread over the lanes.
struct KeccakLaneJob {
  std::size_t rate;
  std::uint8_t domain;
  ByteSpan input;
  bool (*consume)(void* ctx, const std::uint8_t* block);
  void* ctx;
  int expected_blocks;
  // Index, in the same call, of an earlier job that must be done before
  // this one starts absorbing: its consume may write this job's input (μ =
  // H(tr ‖ M) after tr = H(pk)). -1 for none; any other value but an
  // earlier job's index is ignored. Waiting costs the lane idle steps,
  // never correctness, so place such a job last.
  int after = -1;
};

// keccak_x4_run_jobs runs any number of independent sponges (at most 64) on
// the four lanes of one interleaved state: each lane takes its jobs one after
// another, so a long hash (tr = H(pk), H(ek)) runs beside several short
// matrix samplings instead of on a permutation of its own. Results are those
// of running each sponge alone. Lane assignment depends only on the jobs'
// rates, input lengths and expected blocks; the state is wiped at the end.
void keccak_x4_run_jobs(KeccakLaneJob* jobs, int count) noexcept;
// The same with the lanes planned so that the longest is as short as the
// jobs allow (a long job's blocks may continue on another lane), on four
// lanes or, with KeccakLanes::widest, on eight lanes of 512-bit vectors
// where the CPU has AVX-512 and more than four jobs are given (about 1.5
// times the cost of a four-lane permutation for twice the lanes). Results
// are those of running each sponge alone. 512-bit code can lower the clock
// of the code that runs after it on the same core: a caller interleaved
// with other work measures both widths with that work.
enum class KeccakLanes { four, widest };
void keccak_wide_run_jobs(KeccakLaneJob* jobs, int count, KeccakLanes lanes = KeccakLanes::widest) noexcept;

namespace detail {
// Round constants of Keccak-f[1600], shared by the one-lane and four-lane
// permutations.
inline constexpr std::uint64_t kKeccakRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// The AVX2 permutation; only call when pq::avx2_enabled().
void keccak_f1600_x4_avx2(std::uint64_t s[100]) noexcept;
// The kernel keccak_f1600_x4_avx2 runs on this CPU, chosen once, for loops
// that would otherwise ask for the path on every permutation.
using KeccakX4Kernel = void (*)(std::uint64_t s[100]) noexcept;
KeccakX4Kernel keccak_f1600_x4_avx2_kernel() noexcept;
// The first 21 words (one SHAKE128 block) of each of the four lanes, lane l
// to out[l], by 4x4 transposes; AVX2 only, like the permutation above.
void keccak_x4_extract_avx2(const std::uint64_t s[100], std::uint8_t out[4][168]) noexcept;
// Eight permutations in 512-bit vectors, lane i of state j at s[8 * i + j];
// only call when pq::avx512vl_enabled() (the CPU has AVX-512F).
void keccak_f1600_x8_avx512(std::uint64_t s[200]) noexcept;
// Words 0..23 of each of the eight lanes, lane l to out[l], by 8x8
// transposes (the first 21 words are one SHAKE128 block).
void keccak_x8_extract_avx512(const std::uint64_t s[200], std::uint8_t out[8][192]) noexcept;
void keccak_f1600_x4_portable(std::uint64_t s[100]) noexcept;
// The portable form on the lanes whose bit is set in `lanes` only.
void keccak_f1600_x4_portable_lanes(std::uint64_t s[100], unsigned lanes) noexcept;
}  // namespace detail

}  // namespace orvim::crypto
