// Reading and canonicalising a signed record of about 2 KB: the work done for
// every envelope signed or verified and every stored row hashed. Then one
// large argument (an 8 MB array of small records) read and written whole,
// with the heap its tree holds per input byte.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "base/json.hpp"
#include "orvim-crypto/canonical_json.hpp"
#include "persist/verify/canonical.hpp"

namespace {

std::string make_record() {
  std::string s = R"({"edge_schema_version":"1.0.0","signing_key_id":"my-agent-xj4bnp4pah",)"
                  R"("destination_key_id":"peer-node-7-abcdefghij","message_type":"inline_text",)"
                  R"("sent_at":"2026-03-01T12:00:00.000Z","nonce":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],)"
                  R"("signature":"c2lnbmF0dXJlIGJ5dGVzIGdvIGhlcmUgYW5kIGFyZSBsb25nIGVub3VnaA==","signature_pqc":null,)"
                  R"("in_reply_to":null,"testimonial_witness":null,"key_boundary_scope":"federation",)"
                  R"("cohort_scope":"community","body":{"text":"Grüße aus dem Netz — \u00e9\ud83d\ude00 hello",)"
                  R"("weights":[0.25,10.50,1e-7,3,-42,123456789012345678],"flags":{"urgent":false,"ack":true},)"
                  R"("attachments":[)";
  for (int i = 0; i < 12; ++i) {
    if (i) s += ",";
    s += R"({"name":"part-)" + std::to_string(i) +
         R"(.txt","sha256_hex":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","size":)" +
         std::to_string(1024 * i + 7) + "}";
  }
  s += "]}}";
  return s;
}

const std::string kRecord = make_record();

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    auto v = orvim::json::parse(kRecord);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord.size()));
  state.counters["record_bytes"] = static_cast<double>(kRecord.size());
}

void BM_ParseAndPersistCanonical(benchmark::State& state) {
  for (auto _ : state) {
    auto v = orvim::json::parse(kRecord);
    auto bytes = orvim::persist::canonicalize_envelope_for_signing(*v);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord.size()));
}

void BM_ParseAndJcs(benchmark::State& state) {
  for (auto _ : state) {
    auto v = orvim::json::parse(kRecord);
    auto bytes = orvim::crypto::to_jcs_bytes(*v);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord.size()));
}

void BM_PersistCanonicalOnly(benchmark::State& state) {
  auto v = *orvim::json::parse(kRecord);
  for (auto _ : state) {
    auto bytes = orvim::persist::PythonJsonDumpsCanonicalizer().canonicalize_value(v);
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_JcsOnly(benchmark::State& state) {
  auto v = *orvim::json::parse(kRecord);
  for (auto _ : state) {
    auto bytes = orvim::crypto::to_jcs_bytes(v);
    benchmark::DoNotOptimize(bytes);
  }
}

std::string make_large_argument() {
  std::string s = "[";
  for (int i = 0; s.size() < 8'000'000; ++i) {
    if (i) s += ",";
    s += R"({"id":)" + std::to_string(i) + R"(,"name":"user-)" + std::to_string(i) + R"(","score":)" +
         std::to_string(i % 100) + R"(.75,"active":true,"tags":["a","beta"],"n":[1,2,3,4]})";
  }
  s += "]";
  return s;
}

void BM_ParseLargeArgument(benchmark::State& state) {
  const std::string text = make_large_argument();
  double heap_per_byte = 0;
  for (auto _ : state) {
    const std::size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    auto v = orvim::json::parse(text);
    const std::size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
    heap_per_byte = static_cast<double>(after - before) / static_cast<double>(text.size());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tree_heap_per_text_byte"] = heap_per_byte;
}

void BM_WriteLargeArgument(benchmark::State& state) {
  const std::string text = make_large_argument();
  const auto v = *orvim::json::parse(text);
  for (auto _ : state) {
    std::string out;
    orvim::json::write_compact(v, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_Parse);
BENCHMARK(BM_ParseLargeArgument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteLargeArgument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndPersistCanonical);
BENCHMARK(BM_ParseAndJcs);
BENCHMARK(BM_PersistCanonicalOnly);
BENCHMARK(BM_JcsOnly);

BENCHMARK_MAIN();
