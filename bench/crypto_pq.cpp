// Costs of the post-quantum primitives and of hybrid verification, measured
// in the same run as a unit S: OpenSSL's SHA3-256 of a 4 KiB buffer (one
// digest fetched once, one context reused), a Keccak-bound assembly kernel
// that moves with the machine the same way the lattice code does. After the
// run a table gives every benchmark as a multiple of S, so figures from
// different machines can be compared.
// Each post-quantum benchmark runs on the automatic path (/path:0: AVX2, with
// the AVX-512VL instructions where the CPU has them), on the portable path
// (/path:1) and on plain AVX2 (/path:2).
// Pin to one core and repeat, interleaved so that a busy spell of the
// machine spreads over all benchmarks (S included) instead of one:
//   taskset -c 2 bench_crypto_pq --benchmark_repetitions=9
//     --benchmark_min_time=0.05 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hybrid_signature.hpp"
#include "orvim-crypto/keccak.hpp"
#include "orvim-crypto/mldsa65.hpp"
#include "orvim-crypto/mldsa_poly.hpp"
#include "orvim-crypto/mlkem768.hpp"
#include "orvim-crypto/mlkem_poly.hpp"
#include "orvim-crypto/pq_cpu.hpp"
#include "orvim-crypto/primitives.hpp"

namespace {

using namespace orvim;
using namespace orvim::crypto;

const Bytes kSeed(32, 0x42);
const Bytes kMessage(64, 0x61);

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
  explicit PathGuard(std::int64_t path) {
    pq::force_portable(path == 1);
    pq::force_plain_avx2(path == 2);
  }
  ~PathGuard() {
    pq::force_portable(false);
    pq::force_plain_avx2(false);
  }
};

// With repetitions, each benchmark also reports its fastest repetition
// ("_min"): on a shared machine the fastest run is the one least disturbed,
// the closest to an idle machine's figure.
void with_min(benchmark::internal::Benchmark* b) {
  b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

// ---- The unit S and the classical baselines ------------------------------

void BM_S_Sha3_256_4KiB(benchmark::State& state) {
  const Bytes buf(4096, 0x5a);
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[32];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, buf.data(), buf.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}
BENCHMARK(BM_S_Sha3_256_4KiB)->Apply(with_min);

// Our own Keccak on the same work, to tell the permutation's speed from the
// lattice code around it.
void BM_OurSha3_256_4KiB(benchmark::State& state) {
  const Bytes buf(4096, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(sha3_256(buf));
}
BENCHMARK(BM_OurSha3_256_4KiB)->Apply(with_min);

// One four-lane permutation (the unit of matrix sampling) and one
// single-lane permutation, on each path: on plain AVX2 the four-lane one
// bounds most of the lattice operations.
void BM_KeccakX4Permutation(benchmark::State& state) {
  PathGuard path(state.range(0));
  KeccakX4 st{};
  for (auto _ : state) {
    keccak_f1600_x4(st.s);
    benchmark::DoNotOptimize(st.s);
  }
}

// Eight lanes in 512-bit vectors, where the CPU has AVX-512 (the lane
// engine's unit there).
void BM_KeccakX8Permutation(benchmark::State& state) {
  if (!pq::avx512vl_enabled()) {
    state.SkipWithError("no AVX-512 on this CPU");
    return;
  }
  alignas(64) std::uint64_t s[200] = {};
  for (auto _ : state) {
    detail::keccak_f1600_x8_avx512(s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_KeccakX8Permutation)->Apply(with_min);

void BM_KeccakPermutation(benchmark::State& state) {
  PathGuard path(state.range(0));
  alignas(32) std::uint64_t s[25] = {};
  for (auto _ : state) {
    keccak_f1600(s);
    benchmark::DoNotOptimize(s);
  }
}

void BM_Ed25519Sign(benchmark::State& state) {
  for (auto _ : state) {
    auto sig = ed25519_sign(kSeed, kMessage);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Ed25519Sign)->Apply(with_min);

void BM_Ed25519Verify(benchmark::State& state) {
  const Bytes pub = *ed25519_public_key(kSeed);
  const Bytes sig = *ed25519_sign(kSeed, kMessage);
  for (auto _ : state) {
    auto ok = verify_ed25519(pub, kMessage, sig);
    if (!ok || !*ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Ed25519Verify)->Apply(with_min);

void BM_X25519Agree(benchmark::State& state) {
  const Bytes secret(32, 0x07);
  const Bytes peer = x25519_public_key(Bytes(32, 0x09));
  for (auto _ : state) {
    auto shared = x25519_shared_secret(secret, peer);
    benchmark::DoNotOptimize(shared);
  }
}
BENCHMARK(BM_X25519Agree)->Apply(with_min);

// ---- ML-DSA-65 -----------------------------------------------------------

// The transforms and products alone, on the kernels each path's operations
// use (the automatic path's ML-DSA kernels are the 512-bit ones where the
// CPU has them; verification keeps to the 256-bit ones).
void BM_MlDsaNtt(benchmark::State& state) {
  PathGuard path(state.range(0));
  mldsa_detail::Poly p{};
  for (int i = 0; i < mldsa_detail::kN; ++i) p.c[i] = (i * 7919) % mldsa_detail::kQ;
  for (auto _ : state) {
    mldsa_detail::Poly x = p;
    if (pq::avx512vl_enabled()) {
      mldsa_detail::ntt_avx512(x);
    } else if (pq::avx2_enabled()) {
      mldsa_detail::ntt_avx2(x);
    } else {
      mldsa_detail::ntt_portable(x);
    }
    benchmark::DoNotOptimize(x);
  }
}

void BM_MlDsaInvNtt(benchmark::State& state) {
  PathGuard path(state.range(0));
  mldsa_detail::Poly p{};
  for (int i = 0; i < mldsa_detail::kN; ++i) p.c[i] = (i * 7919) % mldsa_detail::kQ;
  for (auto _ : state) {
    mldsa_detail::Poly x = p;
    if (pq::avx512vl_enabled()) {
      mldsa_detail::invntt_avx512(x);
    } else if (pq::avx2_enabled()) {
      mldsa_detail::invntt_avx2(x);
    } else {
      mldsa_detail::invntt_portable(x);
    }
    benchmark::DoNotOptimize(x);
  }
}

// One row of Â∘ẑ: five products summed.
void BM_MlDsaPointwiseRow(benchmark::State& state) {
  PathGuard path(state.range(0));
  mldsa_detail::Poly a[5], b[5], r;
  for (int m = 0; m < 5; ++m) {
    for (int i = 0; i < mldsa_detail::kN; ++i) {
      a[m].c[i] = (i * 7919 + m) % mldsa_detail::kQ;
      b[m].c[i] = (i * 104729 + m) % mldsa_detail::kQ;
    }
  }
  for (auto _ : state) {
    if (pq::avx512vl_enabled()) {
      mldsa_detail::pointwise_acc_avx512(r, a, b, 5);
    } else if (pq::avx2_enabled()) {
      mldsa_detail::pointwise_acc_avx2(r, a, b, 5);
    } else {
      mldsa_detail::pointwise_acc_portable(r, a, b, 5);
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_MlKemNtt(benchmark::State& state) {
  PathGuard path(state.range(0));
  mlkem_detail::Poly p{};
  for (int i = 0; i < mlkem_detail::kN; ++i) p.c[i] = static_cast<std::int16_t>((i * 17) % mlkem_detail::kQ);
  for (auto _ : state) {
    mlkem_detail::Poly x = p;
    pq::avx2_enabled() ? mlkem_detail::ntt_avx2(x) : mlkem_detail::ntt_portable(x);
    benchmark::DoNotOptimize(x);
  }
}

void BM_MlKemInvNtt(benchmark::State& state) {
  PathGuard path(state.range(0));
  mlkem_detail::Poly p{};
  for (int i = 0; i < mlkem_detail::kN; ++i) p.c[i] = static_cast<std::int16_t>((i * 17) % mlkem_detail::kQ);
  for (auto _ : state) {
    mlkem_detail::Poly x = p;
    pq::avx2_enabled() ? mlkem_detail::invntt_avx2(x) : mlkem_detail::invntt_portable(x);
    benchmark::DoNotOptimize(x);
  }
}


void BM_MlDsa65KeygenFromSeed(benchmark::State& state) {
  PathGuard path(state.range(0));
  for (auto _ : state) {
    auto kp = mldsa65_keypair_from_seed(kSeed);
    benchmark::DoNotOptimize(kp);
  }
}

void BM_MlDsa65Sign(benchmark::State& state) {
  PathGuard path(state.range(0));
  const auto kp = *mldsa65_keypair_from_seed(kSeed);
  const auto msgs = messages();
  std::size_t i = 0;
  for (auto _ : state) {
    auto sig = mldsa65_sign(kp, msgs[i++ % msgs.size()]);
    benchmark::DoNotOptimize(sig);
  }
}

void BM_MlDsa65Verify(benchmark::State& state) {
  PathGuard path(state.range(0));
  const auto kp = *mldsa65_keypair_from_seed(kSeed);
  const Bytes pk = mldsa65_public_key_bytes(kp);
  const Bytes sig = mldsa65_sign(kp, kMessage);
  for (auto _ : state) {
    auto ok = mldsa65_verify(pk, kMessage, sig);
    if (!ok || !*ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}

// A key verified many times, decoded once (Â, NTT(t1), tr kept).
void BM_MlDsa65VerifyCachedKey(benchmark::State& state) {
  PathGuard path(state.range(0));
  const auto kp = *mldsa65_keypair_from_seed(kSeed);
  const auto key = *MlDsa65VerifyingKey::from_bytes(mldsa65_public_key_bytes(kp));
  const Bytes sig = mldsa65_sign(kp, kMessage);
  for (auto _ : state) {
    auto ok = key.verify(kMessage, sig);
    if (!ok || !*ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}

// ---- ML-KEM-768 ----------------------------------------------------------

void BM_MlKem768Keygen(benchmark::State& state) {
  PathGuard path(state.range(0));
  for (auto _ : state) {
    auto kp = mlkem768_generate_keypair();
    benchmark::DoNotOptimize(kp);
  }
}

void BM_MlKem768Encaps(benchmark::State& state) {
  PathGuard path(state.range(0));
  const auto kp = *mlkem768_generate_keypair();
  for (auto _ : state) {
    auto enc = mlkem768_encapsulate(kp.public_key);
    benchmark::DoNotOptimize(enc);
  }
}

void BM_MlKem768Decaps(benchmark::State& state) {
  PathGuard path(state.range(0));
  const auto kp = *mlkem768_generate_keypair();
  const auto enc = *mlkem768_encapsulate(kp.public_key);
  for (auto _ : state) {
    auto key = mlkem768_decapsulate(kp.private_key.view(), enc.ciphertext);
    benchmark::DoNotOptimize(key);
  }
}

// A long-lived private key expanded once.
void BM_MlKem768DecapsCachedKey(benchmark::State& state) {
  PathGuard path(state.range(0));
  const auto kp = *mlkem768_generate_keypair();
  const auto enc = *mlkem768_encapsulate(kp.public_key);
  const auto key = *MlKem768DecapsulationKey::from_private_key(kp.private_key.view());
  for (auto _ : state) {
    auto shared = key.decapsulate(enc.ciphertext);
    benchmark::DoNotOptimize(shared);
  }
}

// ---- Hybrid ----------------------------------------------------------------

// The post-quantum half alone as the hybrid verifier runs it: over
// M ‖ Ed25519 signature. With BM_Ed25519Verify it makes the "sum of halves".
void BM_HybridPqcHalf(benchmark::State& state) {
  PathGuard path(state.range(0));
  const auto kp = *mldsa65_keypair_from_seed(kSeed);
  const auto sig = *hybrid_sign(kSeed, kp, kMessage);
  for (auto _ : state) {
    auto ok = mldsa65_verify_concat(sig.pqc.public_key, kMessage, sig.classical.signature, sig.pqc.signature);
    if (!ok || !*ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}

// Both halves; items_per_second is verifications per second per core.
void BM_HybridVerify(benchmark::State& state) {
  PathGuard path(state.range(0));
  const auto kp = *mldsa65_keypair_from_seed(kSeed);
  const auto sig = *hybrid_sign(kSeed, kp, kMessage);
  for (auto _ : state) {
    auto ok = verify_hybrid_signature(kCryptoKindOrv1, kMessage, sig);
    if (!ok) state.SkipWithError("hybrid signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The same with both keys decoded once (directory keys, link peers).
void BM_HybridVerifyCachedKey(benchmark::State& state) {
  PathGuard path(state.range(0));
  const auto kp = *mldsa65_keypair_from_seed(kSeed);
  const auto sig = *hybrid_sign(kSeed, kp, kMessage);
  const auto key = *HybridVerifyingKey::from_keys(sig.classical.public_key, sig.pqc.public_key);
  for (auto _ : state) {
    auto ok = key.verify(kCryptoKindOrv1, kMessage, sig);
    if (!ok) state.SkipWithError("hybrid signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void paths(benchmark::internal::Benchmark* b) {
  with_min(b);
  b->ArgName("path");
  b->Arg(0);
  b->Arg(1);
  b->Arg(2);
}

BENCHMARK(BM_KeccakX4Permutation)->Apply(paths);
BENCHMARK(BM_KeccakPermutation)->Apply(paths);
BENCHMARK(BM_MlDsaNtt)->Apply(paths);
BENCHMARK(BM_MlDsaInvNtt)->Apply(paths);
BENCHMARK(BM_MlDsaPointwiseRow)->Apply(paths);
BENCHMARK(BM_MlKemNtt)->Apply(paths);
BENCHMARK(BM_MlKemInvNtt)->Apply(paths);
BENCHMARK(BM_MlDsa65KeygenFromSeed)->Apply(paths);
BENCHMARK(BM_MlDsa65Sign)->Apply(paths);
BENCHMARK(BM_MlDsa65Verify)->Apply(paths);
BENCHMARK(BM_MlDsa65VerifyCachedKey)->Apply(paths);
BENCHMARK(BM_MlKem768Keygen)->Apply(paths);
BENCHMARK(BM_MlKem768Encaps)->Apply(paths);
BENCHMARK(BM_MlKem768Decaps)->Apply(paths);
BENCHMARK(BM_MlKem768DecapsCachedKey)->Apply(paths);
BENCHMARK(BM_HybridPqcHalf)->Apply(paths);
BENCHMARK(BM_HybridVerify)->Apply(paths);
BENCHMARK(BM_HybridVerifyCachedKey)->Apply(paths);

// Prints, after the usual report, each benchmark's CPU time as a multiple of
// S, then every post-quantum operation on the three paths side by side (one
// row per operation: automatic, plain AVX2, portable). With repetitions
// both the median and the fastest repetition are given, each divided by S's
// own median or fastest: on a shared machine the median is the figure to
// quote, the fastest the least disturbed. CPU time rather than wall time,
// so that time spent descheduled does not count.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal, as the library's own reporter chooses: a log
  // file would otherwise fill with escape codes.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      auto& t = times_[r.run_name.str()];
      const double ns = r.GetAdjustedCPUTime();
      if (r.run_type != Run::RT_Aggregate) {
        t.single = ns;
      } else if (r.aggregate_name == "median") {
        t.median = ns;
      } else if (r.aggregate_name == "min") {
        t.min = ns;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto s = times_.find("BM_S_Sha3_256_4KiB");
    if (s == times_.end()) return;
    const Time& unit = s->second;
    std::printf("\n%-48s %12s %12s %9s %9s\n", "benchmark", "median (ns)", "fastest (ns)", "median/S", "fastest/S");
    for (const auto& [name, t] : times_) {
      std::printf("%-48s %12.0f %12.0f %9.2f %9.2f\n", name.c_str(), t.mid(), t.low(), t.mid() / unit.mid(),
                  t.low() / unit.low());
    }
    // One row per operation, the paths as columns: median/S (fastest/S).
    std::printf("\n%-30s %18s %18s %18s\n", "operation, x S: median (fastest)", "automatic", "plain AVX2", "portable");
    std::map<std::string, std::map<std::string, const Time*>> ops;
    for (const auto& [name, t] : times_) {
      const auto cut = name.find("/path:");
      if (cut != std::string::npos) ops[name.substr(0, cut)][name.substr(cut + 6)] = &t;
    }
    for (const auto& [op, paths] : ops) {
      std::printf("%-30s", op.c_str() + 3);  // without "BM_"
      for (const char* path : {"0", "2", "1"}) {
        const auto it = paths.find(path);
        if (it == paths.end()) {
          std::printf(" %18s", "-");
          continue;
        }
        // Three decimals for the kernels, which are a few hundredths of S.
        const double mid = it->second->mid() / unit.mid(), low = it->second->low() / unit.low();
        char cell[32];
        std::snprintf(cell, sizeof cell, mid < 0.1 ? "%.3f (%.3f)" : "%.2f (%.2f)", mid, low);
        std::printf(" %18s", cell);
      }
      std::printf("\n");
    }
    // Hybrid verification against the sum of its halves measured alone.
    const auto ed = times_.find("BM_Ed25519Verify");
    for (const char* path : {"/path:0", "/path:1", "/path:2"}) {
      const auto pq = times_.find(std::string("BM_HybridPqcHalf") + path);
      const auto hy = times_.find(std::string("BM_HybridVerify") + path);
      if (ed == times_.end() || pq == times_.end() || hy == times_.end()) continue;
      std::printf("hybrid%s / (Ed25519 verify + ML-DSA-65 half): %.3f\n", path,
                  hy->second.mid() / (ed->second.mid() + pq->second.mid()));
    }
  }

 private:
  // Without repetitions only `single` is set; it stands in for both.
  struct Time {
    double single = 0, median = 0, min = 0;
    double mid() const { return median > 0 ? median : single; }
    double low() const { return min > 0 ? min : single; }
  };
  std::map<std::string, Time> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
