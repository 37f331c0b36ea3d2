// One epoch step of an A/V session group with the X-Wing suite: a member
// commits a fresh UpdatePath and another member processes it. The cost grows
// with the number of HPKE encryptions on the path (about log2 of the size).
#include <benchmark/benchmark.h>

#include <memory>

#include "edge/mls/group.hpp"
#include "orvim-crypto/ed25519.hpp"

namespace {

using namespace orvim;
using namespace orvim::mls;

struct Pair {
  std::unique_ptr<Group> committer, receiver;
};

Pair make_group(int members) {
  const auto cs = *CipherSuite::from_id(kSuiteXWingChaCha);
  auto g = Group::create(cs, to_bytes("bench"), to_bytes("m0"), *crypto::ed25519_generate_seed());
  Pair p{std::make_unique<Group>(std::move(*g)), nullptr};
  std::vector<KeyPackageBundle> bundles;
  std::vector<KeyPackage> kps;
  for (int i = 1; i < members; ++i) {
    auto b = make_key_package(cs, to_bytes("m" + std::to_string(i)), *crypto::ed25519_generate_seed());
    kps.push_back(b->key_package);
    bundles.push_back(std::move(*b));
  }
  auto out = p.committer->commit(kps, {});
  (void)p.committer->merge_pending_commit();
  auto w = MlsMessage::decode(*out->welcome);
  auto joined = Group::join(std::get<Welcome>(w->body), bundles.back());
  p.receiver = std::make_unique<Group>(std::move(*joined));
  return p;
}

void BM_CommitAndProcess(benchmark::State& state) {
  Pair p = make_group(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = p.committer->commit({}, {});
    if (!out || !p.committer->merge_pending_commit()) state.SkipWithError("commit failed");
    auto msg = MlsMessage::decode(out->commit);
    auto processed = p.receiver->process(*msg);
    if (!processed || !p.receiver->merge_staged_commit(std::move(*processed))) state.SkipWithError("process failed");
    benchmark::DoNotOptimize(p.receiver->epoch());
  }
}
BENCHMARK(BM_CommitAndProcess)->Arg(2)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
