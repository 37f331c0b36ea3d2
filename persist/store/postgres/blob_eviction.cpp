// The eviction pass's rows on Postgres (blob_eviction.hpp).
#include "persist/store/postgres/blob_eviction.hpp"

#include "base/codec.hpp"
#include "persist/blob/store.hpp"
#include "persist/store/postgres/backend.hpp"

namespace orvim::persist::store::postgres {
namespace {

using Failure = blob::CacheRows::Failure;
using Step = blob::CacheRows::Step;

// Holds the back end and not a session: each method checks out its own client and keeps it only
// for that call.
class PostgresCacheRows final : public blob::CacheRows {
 public:
  explicit PostgresCacheRows(std::shared_ptr<PostgresBackend> backend) : backend_(std::move(backend)) {}

  Result<std::uint64_t, std::string> usage() override {
    auto c = pg_acquire_client(backend_->pool());
    if (!c) return unexpected(c.error().message());
    // SUM over an empty table is NULL, which COALESCE turns into 0. The cast matters because SUM
    // can yield numeric, a type that i64 refuses by its oid.
    auto r = (*c)->exec("SELECT COALESCE(SUM(size_bytes), 0)::int8 AS total FROM rododazaz.federation_blobs");
    if (!r) return unexpected(r.error().message);
    // An aggregate without GROUP BY returns exactly one row, so row 0 exists even when the table
    // is empty.
    auto total = r->row(0).i64("total");
    if (!total) return unexpected(total.error());
    // A negative total is reported as 0; cast straight to unsigned, -1 would become
    // 18446744073709551615 and look like an enormous cache.
    return *total < 0 ? 0 : static_cast<std::uint64_t>(*total);
  }

  // Orders by oldest access first and, between equal times, by the lower access count, returning
  // at most `limit` blobs. One undecodable row fails the whole call, not just that candidate.
  Result<std::vector<blob::EvictionCandidate>, std::string> candidates(std::int64_t limit) override {
    auto c = pg_acquire_client(backend_->pool());
    if (!c) return unexpected(c.error().message());
    auto rows = (*c)->exec(
        "SELECT sha256, size_bytes FROM rododazaz.federation_blobs ORDER BY last_accessed_at ASC, access_count ASC "
        "LIMIT $1",
        {PgParam::i64(limit)});
    if (!rows) return unexpected(rows.error().message);
    std::vector<blob::EvictionCandidate> out;
    for (int i = 0; i < rows->rows(); ++i) {
      auto sha = rows->row(i).bytes("sha256");
      if (!sha) return unexpected(sha.error());
      auto size = rows->row(i).i64("size_bytes");
      if (!size) return unexpected(size.error());
      out.push_back(blob::EvictionCandidate{std::move(*sha), *size < 0 ? 0 : static_cast<std::uint64_t>(*size)});
    }
    return out;
  }

  // A null local_key skips the holdings lookup and only deletes. Otherwise the holdings are
  // gathered first, and any failure there returns before the DELETE, leaving the blob row in
  // place. The Step in the failure tells the caller which half went wrong; a failed checkout is
  // charged to the first step that would have run.
  Result<Taken, Failure> take(const Bytes& sha256, const std::string* local_key) override {
    auto c = pg_acquire_client(backend_->pool());
    if (!c) return unexpected(Failure{local_key != nullptr ? Step::Holdings : Step::Delete, c.error().message()});
    Taken out;
    if (local_key != nullptr) {
      const std::string type = blob::holds_bytes_attestation_type(sha256);
      auto rows = (*c)->exec(
          "SELECT attestation_id::text AS attestation_id, attestation_envelope FROM "
          "rododazaz.federation_attestations WHERE attestation_type = $1 AND attesting_key_id = $2 AND NOT EXISTS ( "
          "SELECT 1 FROM rododazaz.federation_attestations w WHERE w.attestation_type = $3 AND w.attesting_key_id = "
          "$2 AND w.attestation_envelope->>'references_attestation_id' = "
          "rododazaz.federation_attestations.attestation_id::text )",
          {PgParam::text(type), PgParam::text(*local_key), PgParam::text(blob::kWithdrawsType)});
      if (!rows) return unexpected(Failure{Step::Holdings, with_context("holdings read", rows.error())});
      const std::string hex = hex_encode(sha256);
      for (int i = 0; i < rows->rows(); ++i) {
        auto env = rows->row(i).json("attestation_envelope");
        if (!env) return unexpected(Failure{Step::Holdings, env.error()});
        if (!blob::names_blob(*env, hex)) continue;  // another blob sharing the 8-digit type
        auto id = rows->row(i).text("attestation_id");
        if (!id) return unexpected(Failure{Step::Holdings, id.error()});
        out.holdings.push_back(blob::Holding{std::move(*id), type});
      }
    }
    auto del = (*c)->exec("DELETE FROM rododazaz.federation_blobs WHERE sha256 = $1", {PgParam::bytes(sha256)});
    if (!del) return unexpected(Failure{Step::Delete, del.error().message});
    // False means that no row matched, for instance because another session had already deleted
    // it. The holdings found above are returned either way.
    out.removed = del->affected() != 0;
    return out;
  }

 private:
  std::shared_ptr<PostgresBackend> backend_;
};

}  // namespace

std::unique_ptr<blob::CacheRows> postgres_cache_rows(std::shared_ptr<PostgresBackend> backend) {
  return std::make_unique<PostgresCacheRows>(std::move(backend));
}

}  // namespace orvim::persist::store::postgres
