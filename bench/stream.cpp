// Live streams on a file database, and their proofs.
//
// BM_StreamAppend: chunk appends (4 KiB chunks, one transaction each) with a
// tree-head gate every 64 chunks: the stored chunk hashes are reloaded and
// the root of the whole stream recomputed, which is the store's own work
// for a tree head (the producer's signature check is not included). The
// stream is restarted every 4096 chunks so the gate's reload stays bounded.
//
// BM_StreamInclusionProof / BM_StreamConsistencyProof: one proof over 10^6
// chunk hashes, the log rebuilt from the hashes on every call as the store
// does (about 2 * 10^6 SHA-256 computations), without the database load.

#include "bench/bench_files.hpp"
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "orvim-crypto/hash.hpp"
#include "persist/engine/backend.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "persist/store/sqlite/open.hpp"
#include "persist/store/sqlite/stream.hpp"
#include "persist/stream/stream_log.hpp"

namespace {

namespace fs = std::filesystem;
namespace blob = orvim::persist::blob;
namespace sq = orvim::persist::store::sqlite;
namespace st = orvim::persist::stream;
using orvim::Bytes;

using orvim::bench::bench_file;

void BM_StreamAppend(benchmark::State& state) {
  auto o = sq::open_sqlite_store(bench_file("append.db").string(), false);
  if (!o) std::abort();
  auto backend = std::make_shared<orvim::persist::engine::SqliteBackend>(std::move(o->connection), false);
  sq::SqliteStreamStore store(backend->connection(), sq::directory::SqliteDirectory::create(backend->connection()));
  Bytes chunk(4096, 0);
  std::uint64_t seq = 0, stream_no = 0, counter = 0;
  std::string stream_id = "bench-0";
  for (auto _ : state) {
    // Distinct bytes per chunk so each append writes a new blob row.
    ++counter;
    for (int i = 0; i < 8; ++i) chunk[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter >> (8 * i));
    if (!store.put_blob_chunk(stream_id, seq, blob::BlobBody::inline_bytes(chunk), 0)) {
      state.SkipWithError("append failed");
      break;
    }
    ++seq;
    if (seq % 64 == 0) {
      auto hashes = store.chunk_hashes(stream_id);
      if (!hashes) {
        state.SkipWithError("load failed");
        break;
      }
      benchmark::DoNotOptimize(st::stream_root(*hashes, hashes->size()));
    }
    if (seq == 4096) {
      seq = 0;
      stream_id = "bench-" + std::to_string(++stream_no);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

const std::vector<st::Hash32>& million_hashes() {
  static const std::vector<st::Hash32> hashes = [] {
    std::vector<st::Hash32> v(1'000'000);
    for (std::size_t i = 0; i < v.size(); ++i) {
      const std::uint64_t x = i;
      v[i] = orvim::crypto::sha256(orvim::ByteSpan(reinterpret_cast<const std::uint8_t*>(&x), sizeof x));
    }
    return v;
  }();
  return hashes;
}

void BM_StreamInclusionProof(benchmark::State& state) {
  const auto& h = million_hashes();
  for (auto _ : state) benchmark::DoNotOptimize(st::stream_log_inclusion_proof(h, 123'456, h.size()));
}

void BM_StreamConsistencyProof(benchmark::State& state) {
  const auto& h = million_hashes();
  for (auto _ : state) benchmark::DoNotOptimize(st::stream_log_consistency_proof(h, 654'321, h.size()));
}

BENCHMARK(BM_StreamAppend)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StreamInclusionProof)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamConsistencyProof)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
