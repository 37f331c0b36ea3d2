// Base64 against OpenSSL's block codec, in one run.
//
// The task measured is the one callers have: text in, an owned byte string
// out (and back). The OpenSSL benchmarks therefore allocate their output
// like ours do, and the decoder trims the zero bytes EVP_DecodeBlock writes
// for "=" padding. OpenSSL's decoder is laxer (it skips leading and trailing
// white space and checks no surplus bits), so it does a little less work.
// Sizes: an Ed25519 key (32 bytes), an ML-DSA-65 public key (1,952) and
// 64 KiB. Compare bytes_per_second of a pair at one size.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "base/codec.hpp"

namespace {

orvim::Bytes sample(std::size_t size) {
  orvim::Bytes data(size);
  std::uint32_t x = 0x12345678u;
  for (auto& b : data) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return data;
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(32)->Arg(1952)->Arg(65536); }

void BM_Decode(benchmark::State& state) {
  const std::string text = orvim::base64_encode(sample(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto out = orvim::base64_decode(text);
    if (!out) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Decode)->Apply(sizes);

void BM_OpenSslDecode(benchmark::State& state) {
  const std::string text = orvim::base64_encode(sample(static_cast<std::size_t>(state.range(0))));
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  for (auto _ : state) {
    orvim::Bytes out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) state.SkipWithError("decode failed");
    out.resize(static_cast<std::size_t>(n) - pad);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_OpenSslDecode)->Apply(sizes);

void BM_Encode(benchmark::State& state) {
  const orvim::Bytes data = sample(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = orvim::base64_encode(data);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Encode)->Apply(sizes);

void BM_OpenSslEncode(benchmark::State& state) {
  const orvim::Bytes data = sample(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text((data.size() + 2) / 3 * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(),
                                  static_cast<int>(data.size()));
    text.resize(static_cast<std::size_t>(n));
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenSslEncode)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
