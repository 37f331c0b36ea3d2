// The local blob cache's size and the eviction pass that keeps it under the
// engine's storage budget.
//
// Usage is SUM(size_bytes) over federation_blobs (an external or chunked
// blob counts its full content size). The watermark of a pass is
// budget × steady_state_utilization; an unbounded budget or a utilisation
// that is NaN never evicts.
//
// sweep_evictions_once, one pass:
//   1. usage; at or under the watermark -> 0, nothing read further;
//   2. candidates in the order of the index federation_blobs_eviction_score
//      (oldest last_accessed_at first, then fewest accesses), a batch at a
//      time; for each, while usage is above the watermark:
//        a. the local key's live holdings of the blob (when a local signer
//           is given), read before the row goes;
//        b. DELETE the row by sha256; usage drops by its size_bytes;
//        c. when the delete removed the row: count it, then emit one signed
//           withdraws per holding (emit_holding_withdraws). A withdraws that
//           fails is logged and the pass goes on: the bytes are gone either
//           way, and a stale holding ages out of discovery within a day.
//   3. the number of rows this pass removed.
// Only the local key's holdings are withdrawn: a withdraws counts only when
// signed by the holder itself, and other keys' holdings are not this node's
// to cancel. Without a local signer there is no local key and nothing to
// sign with: the pass evicts and withdraws nothing (one WARN per pass that
// evicted rows says so).
//
// On SQLite the connection lock is taken per step, never across a directory
// call (the directory shares the connection); on Postgres each step checks a
// session out of the pool. Passes may overlap; a row removed by another pass
// is not counted twice.
//
// Failures (back-end kind): "cache_usage_bytes: {}",
//   "sweep_evictions_once usage: {}", "sweep_evictions_once candidates: {}",
//   "sweep_evictions_once holdings: {}", "sweep_evictions_once delete: {}".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "persist/blob/error.hpp"
#include "persist/blob/holdings.hpp"
#include "persist/engine/backend.hpp"
#include "persist/engine/config.hpp"
#include "persist/engine/engine.hpp"
#include "persist/engine/local_signer.hpp"
#include "persist/federation/directory.hpp"

namespace orvim::persist::blob {

// One candidate of a pass: its address and size.
struct EvictionCandidate {
  Bytes sha256;
  std::uint64_t size = 0;
};

// The rows a pass reads and deletes, as a back end keeps them. Failure texts
// are the details after the step's prefix (usage / candidates / holdings /
// delete).
class CacheRows {
 public:
  enum class Step : std::uint8_t { Holdings, Delete };
  struct Failure {
    Step step;
    std::string detail;
  };
  struct Taken {
    std::vector<Holding> holdings;  // the local key's live holdings, read before the delete
    bool removed = false;
  };
  virtual ~CacheRows() = default;
  virtual Result<std::uint64_t, std::string> usage() = 0;
  // candidates: at most `limit` rows, coldest first (oldest
  // last_accessed_at, then fewest accesses).
  virtual Result<std::vector<EvictionCandidate>, std::string> candidates(std::int64_t limit) = 0;
  // take: the live holdings of the blob by `local_key` (none when null), then
  // the row deleted by its address.
  virtual Result<Taken, Failure> take(const Bytes& sha256, const std::string* local_key) = 0;
};

// cache_rows: the rows of the dispatch's back end; null without one.
std::unique_ptr<CacheRows> cache_rows(const engine::BackendDispatch& backend);

// cache_usage_bytes: the total size_bytes of the store's blobs.
Result<std::uint64_t, BlobError> cache_usage_bytes(const engine::BackendDispatch& backend);

// sweep_evictions_once: one pass (above) at time `now`; rows evicted.
Result<std::uint64_t, BlobError> sweep_evictions_once(const engine::BackendDispatch& backend,
                                                      federation::FederationDirectory& directory,
                                                      const engine::ReplicationConfig& config,
                                                      const engine::LocalSigner* local_signer, UtcTime now);

// sweep_pass: the pass as the engine's sweep seam, on either back end; its
// failure text is the back-end detail (the part after "backend: ").
engine::SweepPass sweep_pass();

}  // namespace orvim::persist::blob
