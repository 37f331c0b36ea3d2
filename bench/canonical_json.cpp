// Reading and canonicalising a signed record of about 2 KB: the work done for
// every envelope signed or verified and every stored row hashed. Then one
// large argument (an 8 MB array of small records) read and written whole,
// with the heap its tree holds per input byte. BM_RapidJsonParseSortWrite
// does the same record with RapidJSON (parse keeping numbers as written,
// members sorted, compact write), and BM_ParseAndJcs reports `of_rapidjson`,
// its time over that one's in the same run (goal: at most 1.0);
// BM_ParseAndJcsPaired runs the two taking turns and reports the median
// ratio of blocks of turns, `of_rapidjson_paired`.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/json.hpp"
#include "bench/bench_stats.hpp"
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

std::atomic<double> g_rapidjson_ns{0};

double ns_per_iteration(std::chrono::steady_clock::time_point t0, const benchmark::State& state) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
         static_cast<double>(state.iterations());
}

void sort_members(rapidjson::Value& v) {
  if (v.IsObject()) {
    std::sort(v.MemberBegin(), v.MemberEnd(), [](const rapidjson::Value::Member& a, const rapidjson::Value::Member& b) {
      const auto an = a.name.GetStringLength();
      const auto bn = b.name.GetStringLength();
      const int c = std::memcmp(a.name.GetString(), b.name.GetString(), std::min(an, bn));
      return c != 0 ? c < 0 : an < bn;
    });
    for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m) sort_members(m->value);
  } else if (v.IsArray()) {
    for (auto& e : v.GetArray()) sort_members(e);
  }
}

// RapidJSON's parse (numbers kept as written), member sort and compact
// write of the record, its allocators on buffers of their own, so that no
// round asks the heap for its pools: RapidJSON at its quickest. False when
// the parse fails.
bool rapidjson_parse_sort_write() {
  static char value_pool[64 * 1024];
  static char parse_pool[16 * 1024];
  rapidjson::MemoryPoolAllocator<> values(value_pool, sizeof value_pool);
  rapidjson::MemoryPoolAllocator<> stack(parse_pool, sizeof parse_pool);
  rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>, rapidjson::MemoryPoolAllocator<>> d(
      &values, 1024, &stack);
  d.Parse<rapidjson::kParseNumbersAsStringsFlag>(kRecord.data(), kRecord.size());
  if (d.HasParseError()) return false;
  sort_members(d);
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> w(out);
  d.Accept(w);
  benchmark::DoNotOptimize(out.GetString());
  return true;
}

// Our parse and RFC 8785 form of the record.
void parse_and_jcs() {
  auto v = orvim::json::parse(kRecord);
  auto bytes = orvim::crypto::to_jcs_bytes(*v);
  benchmark::DoNotOptimize(bytes);
}

void BM_RapidJsonParseSortWrite(benchmark::State& state) {
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!rapidjson_parse_sort_write()) state.SkipWithError("parse failed");
  }
  g_rapidjson_ns = ns_per_iteration(t0, state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord.size()));
}

void BM_ParseAndJcs(benchmark::State& state) {
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) parse_and_jcs();
  if (const double r = g_rapidjson_ns.load(); r > 0) state.counters["of_rapidjson"] = ns_per_iteration(t0, state) / r;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord.size()));
}

// Both taking turns, the first of each pair alternating: the median over
// blocks of 64 pairs of our time over RapidJSON's (`of_rapidjson_paired`),
// which a host's changing load moves far less than the ratio of two runs.
void BM_ParseAndJcsPaired(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  double ours = 0, theirs = 0;
  std::size_t in_block = 0;
  bool ours_first = false;
  for (auto _ : state) {
    ours_first = !ours_first;
    for (int turn = 0; turn < 2; ++turn) {
      const bool run_ours = (turn == 0) == ours_first;
      const auto t0 = Clock::now();
      if (run_ours) {
        parse_and_jcs();
      } else if (!rapidjson_parse_sort_write()) {
        state.SkipWithError("parse failed");
      }
      (run_ours ? ours : theirs) += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    if (++in_block == 64) {
      ratios.push_back(ours / theirs);
      ours = theirs = 0;
      in_block = 0;
    }
  }
  if (!ratios.empty()) state.counters["of_rapidjson_paired"] = orvim::bench::median_of(ratios);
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
BENCHMARK(BM_RapidJsonParseSortWrite);
BENCHMARK(BM_ParseAndJcs);
BENCHMARK(BM_ParseAndJcsPaired);
BENCHMARK(BM_PersistCanonicalOnly);
BENCHMARK(BM_JcsOnly);

BENCHMARK_MAIN();
