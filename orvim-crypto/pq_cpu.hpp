// Run-time choice between the portable and the AVX2 code of the
// post-quantum primitives (Keccak, ML-KEM-768, ML-DSA-65).
//
// The AVX2 kernels live in separate functions compiled with
// __attribute__((target("avx2"))), so the library as a whole stays portable;
// they are used only when the CPU reports AVX2 and nobody forced the portable
// path. Both paths compute bit-identical results; tests run the vectors
// through each of them.
#pragma once

namespace orvim::crypto::pq {

// True when the AVX2 kernels are in use for the calls that follow.
bool avx2_enabled() noexcept;

// True when the AVX2 kernels also use the AVX-512VL instructions (rotates
// and three-input logic on 256-bit vectors): the CPU has AVX-512F and
// AVX-512VL and neither the portable path nor plain AVX2 is forced.
bool avx512vl_enabled() noexcept;

// True when avx512vl_enabled() and the CPU also has AVX-512BW and
// AVX-512VBMI (byte permutes across a 512-bit vector), and BMI2; a few kernels of
// the AVX-512 path use them where present.
bool avx512vbmi_enabled() noexcept;

// Forces the portable path (on = true) or restores the automatic choice.
// Meant for tests and benchmarks; safe to call from any thread, but calls
// already running keep the path they started with.
void force_portable(bool on) noexcept;

// Keeps the AVX2 kernels to plain AVX2 (on = true) or restores the
// automatic choice; for tests and benchmarks, like force_portable.
void force_plain_avx2(bool on) noexcept;

}  // namespace orvim::crypto::pq
