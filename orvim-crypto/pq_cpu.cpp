// Run-time AVX2 detection for the post-quantum kernels.
#include "orvim-crypto/pq_cpu.hpp"

#include <atomic>

namespace orvim::crypto::pq {
namespace {

bool cpu_has_avx2() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

std::atomic<bool> g_forced_portable{false};

}  // namespace

bool avx2_enabled() noexcept { return cpu_has_avx2() && !g_forced_portable.load(std::memory_order_relaxed); }

void force_portable(bool on) noexcept { g_forced_portable.store(on, std::memory_order_relaxed); }

}  // namespace orvim::crypto::pq
