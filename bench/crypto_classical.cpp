// Costs of the classical primitives as the rest of the system calls them:
// one call per iteration, key objects rebuilt inside the call as in
// production. The post-quantum benchmarks compare their ratios against
// BM_Ed25519Sign, BM_Ed25519Verify and BM_X25519Agree, so keep those names.
#include <benchmark/benchmark.h>

#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hash.hpp"
#include "orvim-crypto/primitives.hpp"

namespace {

using namespace orvim;
using namespace orvim::crypto;

const Bytes kSeed(32, 0x42);
const Bytes kMessage(256, 0x61);
const Bytes kKiB(1024, 0x5a);

void BM_Ed25519Sign(benchmark::State& state) {
  for (auto _ : state) {
    auto sig = ed25519_sign(kSeed, kMessage);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Ed25519Sign);

// A long-lived signer: the public key is derived once, not per call.
void BM_Ed25519SignerSign(benchmark::State& state) {
  auto signer = Ed25519Signer::from_seed(kSeed);
  for (auto _ : state) {
    auto sig = signer->sign(kMessage);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Ed25519SignerSign);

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

// The point decoder alone: the part of verification that is ours.
void BM_Ed25519PointDecode(benchmark::State& state) {
  const Bytes pub = *ed25519_public_key(kSeed);
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_point_decodes(pub));
}
BENCHMARK(BM_Ed25519PointDecode);

// One agreement as the receiving side runs it: secret times peer key.
void BM_X25519Agree(benchmark::State& state) {
  const Bytes secret(32, 0x07);
  const Bytes peer = x25519_public_key(Bytes(32, 0x09));
  for (auto _ : state) {
    auto shared = x25519_shared_secret(secret, peer);
    benchmark::DoNotOptimize(shared);
  }
}
BENCHMARK(BM_X25519Agree);

// The sending side: fresh ephemeral secret, its public key, the agreement.
void BM_X25519EphemeralAgree(benchmark::State& state) {
  const Bytes peer = x25519_public_key(Bytes(32, 0x09));
  for (auto _ : state) {
    auto agreed = x25519_ephemeral_agree(peer);
    benchmark::DoNotOptimize(agreed);
  }
}
BENCHMARK(BM_X25519EphemeralAgree);

void BM_Aes256GcmSeal1KiB(benchmark::State& state) {
  const Bytes key(32, 1), nonce(12, 2);
  for (auto _ : state) {
    auto sealed = aes256_gcm_seal(key, nonce, kKiB);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_Aes256GcmSeal1KiB);

void BM_Aes256GcmOpen1KiB(benchmark::State& state) {
  const Bytes key(32, 1), nonce(12, 2);
  const Bytes sealed = *aes256_gcm_seal(key, nonce, kKiB);
  for (auto _ : state) {
    auto opened = aes256_gcm_open(key, nonce, sealed);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_Aes256GcmOpen1KiB);

// A session-key derivation: 32-byte secret, short label, 64 bytes out.
void BM_HkdfSha256(benchmark::State& state) {
  const Bytes ikm(32, 3), salt(32, 4), info = to_bytes("ORVIM-FED-KEX-V1");
  for (auto _ : state) {
    auto okm = hkdf_sha256(ikm, salt, info, 64);
    benchmark::DoNotOptimize(okm);
  }
}
BENCHMARK(BM_HkdfSha256);

void BM_Sha256_1KiB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sha256(kKiB));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_Sha256_1KiB);

void BM_HmacSha256_1KiB(benchmark::State& state) {
  const Bytes key(32, 5);
  for (auto _ : state) benchmark::DoNotOptimize(hmac_sha256(key, kKiB));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_HmacSha256_1KiB);

}  // namespace

BENCHMARK_MAIN();
