// The blob cache's usage and the eviction pass.
#include "persist/blob/eviction.hpp"

#include <vector>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "persist/blob/holdings.hpp"

namespace orvim::persist::blob {
namespace {

namespace sq = store::sqlite;

constexpr std::string_view kTarget = "orvim_persist::store::sqlite";
constexpr std::int64_t kCandidateBatch = 64;

Result<std::uint64_t, std::string> sum_sizes(sq::Connection& c) {
  auto st = c.prepare_cached("SELECT COALESCE(SUM(size_bytes), 0) FROM federation_blobs");
  if (!st) return unexpected(st.error().message);
  auto row = (*st)->step();
  if (!row) return unexpected(row.error().message);
  const std::int64_t total = *row ? (*st)->column_int64(0) : 0;
  return total < 0 ? 0 : static_cast<std::uint64_t>(total);
}

struct Candidate {
  Bytes sha256;
  std::uint64_t size = 0;
};

Result<std::vector<Candidate>, std::string> next_candidates(sq::Connection& c) {
  auto st = c.prepare_cached(
      "SELECT sha256, size_bytes FROM federation_blobs ORDER BY last_accessed_at ASC, access_count ASC LIMIT ?1");
  if (!st) return unexpected(st.error().message);
  if (auto b = (*st)->bind_all(kCandidateBatch); !b) return unexpected(b.error().message);
  std::vector<Candidate> out;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return unexpected(row.error().message);
    if (!*row) break;
    const auto blob = (*st)->column_blob(0);
    const std::int64_t size = (*st)->column_int64(1);
    out.push_back(Candidate{Bytes(blob.begin(), blob.end()), size < 0 ? 0 : static_cast<std::uint64_t>(size)});
  }
  return out;
}

bool above(std::uint64_t usage, long double watermark) { return static_cast<long double>(usage) > watermark; }

}  // namespace

Result<std::uint64_t, BlobError> cache_usage_bytes(const engine::BackendDispatch& backend) {
  if (backend.kind != engine::BackendKind::Sqlite || !backend.sqlite)
    return unexpected(BlobError::backend("cache_usage_bytes: no SQLite store"));
  auto c = backend.sqlite->lock();
  auto total = sum_sizes(*c);
  if (!total) return unexpected(BlobError::backend("cache_usage_bytes: " + total.error()));
  return *total;
}

Result<std::uint64_t, BlobError> sweep_evictions_once(const engine::BackendDispatch& backend,
                                                      federation::FederationDirectory& directory,
                                                      const engine::ReplicationConfig& config,
                                                      const engine::LocalSigner* local_signer, UtcTime now) {
  if (backend.kind != engine::BackendKind::Sqlite || !backend.sqlite)
    return unexpected(BlobError::backend("sweep_evictions_once: no SQLite store"));
  auto& store = *backend.sqlite;
  // NaN utilisation gives a NaN watermark, above which nothing ever is.
  const long double watermark =
      static_cast<long double>(config.storage_budget_bytes) * static_cast<long double>(config.steady_state_utilization);

  std::uint64_t usage = 0;
  {
    auto c = store.lock();
    auto total = sum_sizes(*c);
    if (!total) return unexpected(BlobError::backend("sweep_evictions_once usage: " + total.error()));
    usage = *total;
  }
  const std::string local_key = local_signer ? local_signer->derived_key_id() : std::string();
  std::uint64_t evicted = 0;
  while (above(usage, watermark)) {
    std::vector<Candidate> batch;
    {
      auto c = store.lock();
      auto next = next_candidates(*c);
      if (!next) return unexpected(BlobError::backend("sweep_evictions_once candidates: " + next.error()));
      batch = std::move(*next);
    }
    if (batch.empty()) break;
    for (const auto& cand : batch) {
      if (!above(usage, watermark)) break;
      std::vector<Holding> holdings;
      std::int64_t removed = 0;
      {
        auto c = store.lock();
        if (local_signer) {
          auto h = live_holdings_by(*c, cand.sha256, local_key);
          if (!h) return unexpected(BlobError::backend("sweep_evictions_once holdings: " + h.error()));
          holdings = std::move(*h);
        }
        auto del = c->execute("DELETE FROM federation_blobs WHERE sha256 = ?1", cand.sha256);
        if (!del) return unexpected(BlobError::backend(sq::with_context("sweep_evictions_once delete", del.error())));
        removed = *del;
      }
      usage -= std::min(usage, cand.size);
      if (removed == 0) continue;  // another pass took it first
      ++evicted;
      for (const auto& h : holdings) {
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

engine::SweepPass sqlite_sweep_pass() {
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
