// The blob store on a file database and on Postgres: put and get throughput
// (bytes per second) for 4 KiB, 1 MiB and 64 MiB blobs, beside SHA-256 of the
// same bytes in the same run. The second argument picks the back end (0
// SQLite, 1 Postgres); the Postgres rows run against the server named by
// ORVIM_BENCH_POSTGRES_DSN (else ORVIM_TEST_POSTGRES_DSN) and are skipped
// without one. Bodies travel to and from Postgres as binary bytea. Up to the 1 MiB inline cap a blob is one inline row
// (store_blob_local: hash check + one insert); 64 MiB goes in as 64 chunks of
// 1 MiB plus a manifest row (put_blob_chunks, one transaction) and comes back
// through the manifest (read_whole: every chunk fetched and hash-checked).
// Each put's row is deleted outside the timed region, so every iteration
// writes. Rates are over wall-clock time (the database's file I/O included).

#include "bench/bench_files.hpp"
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "orvim-crypto/hash.hpp"
#include "persist/blob/chunk_manifest.hpp"
#include "persist/blob/dispatch.hpp"
#include "persist/engine/backend.hpp"
#include "persist/store/postgres/backend.hpp"
#include "persist/store/postgres/directory.hpp"
#include "persist/store/sqlite/blob.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "persist/store/sqlite/open.hpp"

namespace {

namespace fs = std::filesystem;
namespace blob = orvim::persist::blob;
namespace sq = orvim::persist::store::sqlite;
using orvim::Bytes;
using orvim::ByteSpan;

constexpr std::size_t kChunk = 1 << 20;

using orvim::bench::bench_file;

blob::Digest digest_of(ByteSpan b) {
  const auto d = orvim::crypto::sha256(b);
  blob::Digest out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

Bytes content(std::size_t n) {
  Bytes b(n);
  std::uint32_t x = 2463534242u;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

std::optional<std::string> postgres_dsn() {
  for (const char* name : {"ORVIM_BENCH_POSTGRES_DSN", "ORVIM_TEST_POSTGRES_DSN"})
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return std::string(v);
  return std::nullopt;
}

struct Fixture {
  orvim::persist::engine::BackendDispatch backend;
  std::unique_ptr<blob::BlobStore> store;
  std::string skip;  // why this back end cannot run, or empty
  Fixture(const std::string& name, bool postgres) {
    namespace pg = orvim::persist::store::postgres;
    std::shared_ptr<orvim::persist::federation::FederationDirectory> dir;
    if (postgres) {
      auto dsn = postgres_dsn();
      if (!dsn) {
        skip = "no Postgres server: set ORVIM_BENCH_POSTGRES_DSN";
        return;
      }
      auto o = pg::open_postgres_store(*dsn);
      if (!o) {
        skip = "postgres open: " + o.error().message;
        return;
      }
      backend.kind = orvim::persist::engine::BackendKind::Postgres;
      backend.postgres = o->backend;
      dir = pg::PostgresDirectory::create(o->backend);
    } else {
      auto o = sq::open_sqlite_store(bench_file(name).string(), false);
      if (!o) std::abort();
      backend.kind = orvim::persist::engine::BackendKind::Sqlite;
      backend.sqlite = std::make_shared<orvim::persist::engine::SqliteBackend>(std::move(o->connection), false);
      dir = sq::directory::SqliteDirectory::create(backend.sqlite->connection());
    }
    store = blob::open_blob_store(backend, dir);
    clear();
  }
  void clear() {
    if (backend.postgres) {
      auto c = orvim::persist::store::postgres::pg_acquire_client(backend.postgres->pool());
      if (!c || !(*c)->exec("DELETE FROM rododazaz.federation_blobs").has_value()) std::abort();
      return;
    }
    auto c = backend.sqlite->lock();
    if (!c->execute("DELETE FROM federation_blobs").has_value()) std::abort();
  }
};

// The chunked form of `data`: manifest and bodies.
std::pair<blob::ChunkManifest, std::vector<blob::ChunkBody>> chunked(const Bytes& data) {
  blob::ChunkManifest m;
  std::vector<blob::ChunkBody> bodies;
  for (std::size_t off = 0; off < data.size(); off += kChunk) {
    Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(off),
                data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), off + kChunk)));
    const auto d = digest_of(piece);
    m.chunks.push_back({d, static_cast<std::uint32_t>(piece.size())});
    bodies.push_back({d, blob::BlobBody::inline_bytes(std::move(piece))});
  }
  m.total_size = data.size();
  return {std::move(m), std::move(bodies)};
}

void BM_BlobPut(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Fixture f("put-" + std::to_string(n) + ".db", state.range(1) == 1);
  if (!f.skip.empty()) {
    state.SkipWithError(f.skip.c_str());
    return;
  }
  const Bytes data = content(n);
  if (n <= kChunk) {
    const auto body = blob::BlobBody::inline_bytes(data);
    const auto d = digest_of(data);
    for (auto _ : state) {
      if (!f.store->store_blob_local(d, body, std::nullopt)) state.SkipWithError("put failed");
      state.PauseTiming();
      f.clear();
      state.ResumeTiming();
    }
  } else {
    const auto [m, bodies] = chunked(data);
    for (auto _ : state) {
      if (!f.store->put_blob_chunks(m, bodies)) state.SkipWithError("put failed");
      state.PauseTiming();
      f.clear();
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_BlobGet(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Fixture f("get-" + std::to_string(n) + ".db", state.range(1) == 1);
  if (!f.skip.empty()) {
    state.SkipWithError(f.skip.c_str());
    return;
  }
  const Bytes data = content(n);
  blob::Digest addr{};
  if (n <= kChunk) {
    addr = digest_of(data);
    if (!f.store->store_blob_local(addr, blob::BlobBody::inline_bytes(data), std::nullopt)) std::abort();
  } else {
    const auto [m, bodies] = chunked(data);
    auto r = f.store->put_blob_chunks(m, bodies);
    if (!r) std::abort();
    addr = *r;
  }
  for (auto _ : state) {
    auto r = f.store->read_whole(addr);
    if (!r || !*r || (*r)->size() != n) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_Sha256(benchmark::State& state) {
  const Bytes data = content(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(orvim::crypto::sha256(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

BENCHMARK(BM_BlobPut)
    ->ArgsProduct({{4 << 10, 1 << 20, 64 << 20}, {0, 1}})
    ->ArgNames({"bytes", "postgres"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_BlobGet)
    ->ArgsProduct({{4 << 10, 1 << 20, 64 << 20}, {0, 1}})
    ->ArgNames({"bytes", "postgres"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Sha256)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
