// The blob cache's usage and the eviction pass (eviction.hpp).
#include "persist/blob/eviction.hpp"

#include <vector>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "persist/store/postgres/blob_eviction.hpp"

namespace orvim::persist::blob {
namespace {

namespace sq = store::sqlite;

// Measures the blob cache and deletes its coldest rows until usage falls to the watermark. A pass
// picks its back end through cache_rows, reads the usage once, then works through batches of
// candidates, taking rows one at a time and lowering its own running total. Each take reads the
// local key's holdings before deleting the row, and the pass then emits a signed withdraws for
// each holding returned. On SQLite the lock is released between these calls, so the directory can
// use the shared connection and other passes can interleave.
constexpr std::string_view kTarget = "orvim_persist::store::sqlite";
// Limits one read, not the pass: when 64 rows do not free enough, the loop asks again. No offset
// is needed, because the rows already taken are gone from the table.
constexpr std::int64_t kCandidateBatch = 64;

// The SQLite rows: the store's lock is taken per call.
class SqliteCacheRows final : public CacheRows {
 public:
  explicit SqliteCacheRows(std::shared_ptr<engine::SqliteBackend> store) : store_(std::move(store)) {}

  Result<std::uint64_t, std::string> usage() override {
    auto c = store_->lock();
    // SUM over an empty table is NULL, so COALESCE turns an empty cache into 0.
    auto st = c->prepare_cached("SELECT COALESCE(SUM(size_bytes), 0) FROM federation_blobs");
    if (!st) return unexpected(st.error().message);
    auto row = (*st)->step();
    if (!row) return unexpected(row.error().message);
    const std::int64_t total = *row ? (*st)->column_int64(0) : 0;
    (*st)->reset();
    // A negative sum cast to unsigned would become huge and drive the pass to empty the cache, so
    // it counts as 0.
    return total < 0 ? 0 : static_cast<std::uint64_t>(total);
  }

  Result<std::vector<EvictionCandidate>, std::string> candidates(std::int64_t limit) override {
    auto c = store_->lock();
    auto st = c->prepare_cached(
        "SELECT sha256, size_bytes FROM federation_blobs ORDER BY last_accessed_at ASC, access_count ASC LIMIT ?1");
    if (!st) return unexpected(st.error().message);
    if (auto b = (*st)->bind_all(limit); !b) return unexpected(b.error().message);
    std::vector<EvictionCandidate> out;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return unexpected(row.error().message);
      if (!*row) break;
      // SQLite's column memory lasts only until the next step, so the digest is copied into the
      // candidate here.
      const auto blob = (*st)->column_blob(0);
      const std::int64_t size = (*st)->column_int64(1);
      out.push_back(EvictionCandidate{Bytes(blob.begin(), blob.end()), size < 0 ? 0 : static_cast<std::uint64_t>(size)});
    }
    return out;
  }

  // One lock covers both the holdings read and the delete. If the read fails the row stays, so a
  // later pass can still find the blob and its holdings.
  Result<Taken, Failure> take(const Bytes& sha256, const std::string* local_key) override {
    auto c = store_->lock();
    Taken out;
    if (local_key != nullptr) {
      auto h = live_holdings_by(*c, sha256, *local_key);
      if (!h) return unexpected(Failure{Step::Holdings, h.error()});
      out.holdings = std::move(*h);
    }
    auto del = c->execute("DELETE FROM federation_blobs WHERE sha256 = ?1", sha256);
    if (!del) return unexpected(Failure{Step::Delete, del.error().message});
    // Zero deleted rows is not a failure: it tells the pass that the row had already gone.
    out.removed = *del != 0;
    return out;
  }

 private:
  std::shared_ptr<engine::SqliteBackend> store_;
};

// Strictly greater, so usage exactly at the watermark evicts nothing.
bool above(std::uint64_t usage, long double watermark) { return static_cast<long double>(usage) > watermark; }

}  // namespace

// Both the kind and its matching handle must be present. A null result is turned into a "no store"
// error by the callers here.
std::unique_ptr<CacheRows> cache_rows(const engine::BackendDispatch& backend) {
  if (backend.kind == engine::BackendKind::Sqlite && backend.sqlite)
    return std::make_unique<SqliteCacheRows>(backend.sqlite);
  if (backend.kind == engine::BackendKind::Postgres && backend.postgres)
    return store::postgres::postgres_cache_rows(backend.postgres);
  return nullptr;
}

Result<std::uint64_t, BlobError> cache_usage_bytes(const engine::BackendDispatch& backend) {
  auto rows = cache_rows(backend);
  if (!rows) return unexpected(BlobError::backend("cache_usage_bytes: no store"));
  auto total = rows->usage();
  if (!total) return unexpected(BlobError::backend("cache_usage_bytes: " + total.error()));
  return *total;
}

Result<std::uint64_t, BlobError> sweep_evictions_once(const engine::BackendDispatch& backend,
                                                      federation::FederationDirectory& directory,
                                                      const engine::ReplicationConfig& config,
                                                      const engine::LocalSigner* local_signer, UtcTime now) {
  auto rows = cache_rows(backend);
  if (!rows) return unexpected(BlobError::backend("sweep_evictions_once: no store"));
  // NaN utilisation gives a NaN watermark, above which nothing ever is.
  const long double watermark =
      static_cast<long double>(config.storage_budget_bytes) * static_cast<long double>(config.steady_state_utilization);

  auto total = rows->usage();
  if (!total) return unexpected(BlobError::backend("sweep_evictions_once usage: " + total.error()));
  // A running total, not read again during the pass; blobs stored meanwhile are left for a later
  // pass.
  std::uint64_t usage = *total;
  const std::string local_key = local_signer ? local_signer->derived_key_id() : std::string();
  std::uint64_t evicted = 0;
  // With a budget of 1000 at 0.8 the watermark is 800. Usage 900 with candidates of 64 and 50
  // bytes goes to 836, then 786, and stops after two rows.
  while (above(usage, watermark)) {
    auto batch = rows->candidates(kCandidateBatch);
    if (!batch) return unexpected(BlobError::backend("sweep_evictions_once candidates: " + batch.error()));
    // Usage can still read above the watermark when no rows are left; without this exit the loop
    // would not end.
    if (batch->empty()) break;
    for (const auto& cand : *batch) {
      if (!above(usage, watermark)) break;
      // A null key makes take skip the holdings, so the list stays empty without a signer and the
      // dereference of local_signer below is not reached.
      auto taken = rows->take(cand.sha256, local_signer ? &local_key : nullptr);
      if (!taken) {
        const bool holdings = taken.error().step == CacheRows::Step::Holdings;
        return unexpected(BlobError::backend(std::string(holdings ? "sweep_evictions_once holdings: "
                                                                  : "sweep_evictions_once delete: ") +
                                             taken.error().detail));
      }
      // Lowered even when the row was already gone, since its bytes no longer fill the cache. The
      // min stops unsigned wrap: usage 100 less a size of 150 gives 0.
      usage -= std::min(usage, cand.size);
      if (!taken->removed) continue;  // another pass took it first
      ++evicted;
      for (const auto& h : taken->holdings) {
        auto w = emit_holding_withdraws(directory, h, *local_signer, now);
        if (!w) {
          ORVIM_LOG(Warn, kTarget, "eviction sweep: withdraws emission failed", field("error", w.error().display()),
                    field("sha256_prefix", hex_encode(ByteSpan(cand.sha256).first(8))));
        }
      }
    }
  }
  if (evicted > 0 && !local_signer) {
    ORVIM_LOG(Warn, kTarget, "eviction sweep: no local signer, evicted blobs were not withdrawn",
              field("evicted", evicted));
  }
  return evicted;
}

// The clock is read on each call, so every withdraws of one pass carries the same time. A null
// signer is passed on as allowed, but a null directory is refused before it is dereferenced.
engine::SweepPass sweep_pass() {
  return [](const engine::BackendDispatch& backend, const engine::DirectoryRef& directory,
            const engine::ReplicationConfig& config,
            const std::shared_ptr<engine::LocalSigner>& local) -> Result<std::uint64_t, std::string> {
    if (!directory) return unexpected(std::string("sweep_evictions_once: no directory"));
    auto r = sweep_evictions_once(backend, *directory, config, local.get(), utc_now());
    if (!r) return unexpected(std::move(r.error().a));
    return *r;
  };
}

}  // namespace orvim::persist::blob
