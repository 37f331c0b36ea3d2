// Benchmarks of the verification library: the threshold quorum (3 of 5
// hybrid signatures, the accord and steward case) and the transparency log.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/codec.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/mldsa65.hpp"
#include "orvim-verify-core/threshold.hpp"
#include "orvim-verify-core/transparency.hpp"

namespace {

using namespace orvim;

// A roster with keys from fixed seeds, of which the first few members sign. The message is
// initialized before the constructor body runs, which the signing there relies on.
struct Quorum {
  std::vector<verify::ThresholdMember> roster;
  std::vector<verify::ThresholdSignature> signatures;
  Bytes message = to_bytes(std::string(512, 'm'));

  Quorum(int members, int signers) {
    for (int i = 0; i < members; ++i) {
      const Bytes seed(32, static_cast<std::uint8_t>(i + 1));
      auto pq = *crypto::mldsa65_keypair_from_seed(Bytes(32, static_cast<std::uint8_t>(100 + i)));
      const std::string id = "member-" + std::to_string(i);
      roster.push_back({id, base64_encode(*crypto::ed25519_public_key(seed)),
                        base64_encode(crypto::mldsa65_public_key_bytes(pq)), verify::MemberRole::Founder});
      if (i < signers) {
        const Bytes ed = *crypto::ed25519_sign(seed, message);
        // The ML-DSA half signs the message followed by the Ed25519 signature, so the Ed25519
        // signature must be made first.
        signatures.push_back({id, base64_encode(ed), base64_encode(crypto::mldsa65_sign(pq, concat(message, ed)))});
      }
    }
  }
};

void BM_VerifyThreshold3of5(benchmark::State& state) {
  // Static, so key generation and signing happen once and outside the timed loop.
  static const Quorum q(5, 3);
  for (auto _ : state) {
    auto n = verify::verify_threshold(q.message, q.roster, q.signatures, 3, false);
    if (!n || *n != 3) state.SkipWithError("quorum not met");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_VerifyThreshold3of5);

void BM_TransparencyAppendAndProve(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    // The tree starts empty in every iteration, so the time covers n appends and two proofs.
    verify::TreeLevels levels;
    for (std::uint64_t i = 0; i < n; ++i) {
      // Only the low 16 bits of i are stored, which keeps leaves distinct up to 65,536 of them.
      const std::uint8_t leaf[8] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
      verify::append_leaf(levels, verify::log_leaf_hash(ByteSpan(leaf, sizeof leaf)));
    }
    std::vector<verify::Hash32> proof;
    // For n = 1024 this asks for 1024 / 3 + 1 = 342, which is not a power of two, and the
    // inclusion path below for leaf 512.
    verify::build_consistency_proof(n / 3 + 1, 0, n, true, levels, proof);
    benchmark::DoNotOptimize(verify::inclusion_path(levels, n / 2));
    benchmark::DoNotOptimize(proof);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_TransparencyAppendAndProve)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
