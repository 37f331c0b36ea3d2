// Costs of the post-quantum primitives and of hybrid verification, measured
// in the same run as their classical baselines (OpenSSL Ed25519 sign and
// verify, one X25519 agreement), so the ratios can be read off one report:
//   ML-DSA-65 verify / Ed25519 verify, sign / Ed25519 sign,
//   keygen-from-seed / Ed25519 sign, ML-KEM-768 encaps and decaps / X25519.
// Each post-quantum benchmark runs on the automatic path (AVX2 where the CPU
// has it) and, with the suffix /portable, on the portable path.
// Run with --benchmark_repetitions=N and compare the medians.
#include <benchmark/benchmark.h>

#include <vector>

#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hybrid_signature.hpp"
#include "orvim-crypto/mldsa65.hpp"
#include "orvim-crypto/mlkem768.hpp"
#include "orvim-crypto/pq_cpu.hpp"
#include "orvim-crypto/primitives.hpp"

namespace {

using namespace orvim;
using namespace orvim::crypto;

const Bytes kSeed(32, 0x42);
const Bytes kMessage(256, 0x61);

// Signing time depends on the number of rejection rounds, which varies per
// message; cycling through many messages measures the average.
std::vector<Bytes> messages() {
  std::vector<Bytes> out;
  for (int i = 0; i < 256; ++i) {
    Bytes m = kMessage;
    m[0] = static_cast<std::uint8_t>(i);
    out.push_back(std::move(m));
  }
  return out;
}

struct PathGuard {
  explicit PathGuard(bool portable) { pq::force_portable(portable); }
  ~PathGuard() { pq::force_portable(false); }
};

// ---- Baselines ----------------------------------------------------------

void BM_Ed25519Sign(benchmark::State& state) {
  for (auto _ : state) {
    auto sig = ed25519_sign(kSeed, kMessage);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  const Bytes pub = *ed25519_public_key(kSeed);
  const Bytes sig = *ed25519_sign(kSeed, kMessage);
  for (auto _ : state) {
    auto ok = verify_ed25519(pub, kMessage, sig);
    if (!ok || !*ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Ed25519Verify);

void BM_X25519Agree(benchmark::State& state) {
  const Bytes secret(32, 0x07);
  const Bytes peer = x25519_public_key(Bytes(32, 0x09));
  for (auto _ : state) {
    auto shared = x25519_shared_secret(secret, peer);
    benchmark::DoNotOptimize(shared);
  }
}
BENCHMARK(BM_X25519Agree);

// ---- ML-DSA-65 -----------------------------------------------------------

void BM_MlDsa65KeygenFromSeed(benchmark::State& state) {
  PathGuard path(state.range(0) != 0);
  for (auto _ : state) {
    auto kp = mldsa65_keypair_from_seed(kSeed);
    benchmark::DoNotOptimize(kp);
  }
}

void BM_MlDsa65Sign(benchmark::State& state) {
  PathGuard path(state.range(0) != 0);
  const auto kp = *mldsa65_keypair_from_seed(kSeed);
  const auto msgs = messages();
  std::size_t i = 0;
  for (auto _ : state) {
    auto sig = mldsa65_sign(kp, msgs[i++ % msgs.size()]);
    benchmark::DoNotOptimize(sig);
  }
}

void BM_MlDsa65Verify(benchmark::State& state) {
  PathGuard path(state.range(0) != 0);
  const auto kp = *mldsa65_keypair_from_seed(kSeed);
  const Bytes pk = mldsa65_public_key_bytes(kp);
  const Bytes sig = mldsa65_sign(kp, kMessage);
  for (auto _ : state) {
    auto ok = mldsa65_verify(pk, kMessage, sig);
    if (!ok || !*ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}

// ---- ML-KEM-768 ----------------------------------------------------------

void BM_MlKem768Keygen(benchmark::State& state) {
  PathGuard path(state.range(0) != 0);
  for (auto _ : state) {
    auto kp = mlkem768_generate_keypair();
    benchmark::DoNotOptimize(kp);
  }
}

void BM_MlKem768Encaps(benchmark::State& state) {
  PathGuard path(state.range(0) != 0);
  const auto kp = *mlkem768_generate_keypair();
  for (auto _ : state) {
    auto enc = mlkem768_encapsulate(kp.public_key);
    benchmark::DoNotOptimize(enc);
  }
}

void BM_MlKem768Decaps(benchmark::State& state) {
  PathGuard path(state.range(0) != 0);
  const auto kp = *mlkem768_generate_keypair();
  const auto enc = *mlkem768_encapsulate(kp.public_key);
  for (auto _ : state) {
    auto key = mlkem768_decapsulate(kp.private_key.view(), enc.ciphertext);
    benchmark::DoNotOptimize(key);
  }
}

// ---- Hybrid ----------------------------------------------------------------

// Both halves; items_per_second is verifications per second per core.
void BM_HybridVerify(benchmark::State& state) {
  PathGuard path(state.range(0) != 0);
  const auto kp = *mldsa65_keypair_from_seed(kSeed);
  const auto sig = *hybrid_sign(kSeed, kp, kMessage);
  for (auto _ : state) {
    auto ok = verify_hybrid_signature(kCryptoKindOrv1, kMessage, sig);
    if (!ok) state.SkipWithError("hybrid signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void paths(benchmark::internal::Benchmark* b) {
  b->ArgName("portable");
  b->Arg(0);
  b->Arg(1);
}

BENCHMARK(BM_MlDsa65KeygenFromSeed)->Apply(paths);
BENCHMARK(BM_MlDsa65Sign)->Apply(paths);
BENCHMARK(BM_MlDsa65Verify)->Apply(paths);
BENCHMARK(BM_MlKem768Keygen)->Apply(paths);
BENCHMARK(BM_MlKem768Encaps)->Apply(paths);
BENCHMARK(BM_MlKem768Decaps)->Apply(paths);
BENCHMARK(BM_HybridVerify)->Apply(paths);

}  // namespace

BENCHMARK_MAIN();
