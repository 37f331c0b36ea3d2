// Run-time AVX2 and AVX-512VL detection for the post-quantum kernels.
#include "orvim-crypto/pq_cpu.hpp"

#include <atomic>

namespace orvim::crypto::pq {
namespace {

bool cpu_has_avx2() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  // Initialised once, thread-safely, on the first call; later calls reuse the stored answer.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

// A 32-bit x86 build can report AVX2 but takes the false branch here.
bool cpu_has_avx512vl() noexcept {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  return has;
#else
  return false;
#endif
}

bool cpu_has_avx512vbmi() noexcept {
#if defined(__x86_64__)
  // AVX-512F and VL are not tested here; avx512vbmi_enabled() adds them through
  // avx512vl_enabled().
  static const bool has = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") &&
                          __builtin_cpu_supports("bmi2");
  return has;
#else
  return false;
#endif
}

// Relaxed order is enough for both switches: each is a lone flag that publishes no other data.
std::atomic<bool> g_forced_portable{false};
std::atomic<bool> g_forced_plain_avx2{false};

}  // namespace

bool avx2_enabled() noexcept { return cpu_has_avx2() && !g_forced_portable.load(std::memory_order_relaxed); }

bool avx512vl_enabled() noexcept {
  // Going through avx2_enabled() makes force_portable(true) switch off the AVX-512 levels too,
  // whatever g_forced_plain_avx2 holds.
  return avx2_enabled() && cpu_has_avx512vl() && !g_forced_plain_avx2.load(std::memory_order_relaxed);
}

bool avx512vbmi_enabled() noexcept { return avx512vl_enabled() && cpu_has_avx512vbmi(); }

void force_portable(bool on) noexcept { g_forced_portable.store(on, std::memory_order_relaxed); }

void force_plain_avx2(bool on) noexcept { g_forced_plain_avx2.store(on, std::memory_order_relaxed); }

}  // namespace orvim::crypto::pq
