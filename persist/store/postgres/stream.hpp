// The Postgres streams store: the streams contract (persist/stream/store.hpp)
// over `rododazaz.federation_stream_chunks`, `rododazaz.federation_stream_sth`,
// `rododazaz.federation_stream_delivery_receipts` and the chunk and manifest
// rows of `rododazaz.federation_blobs`. Each operation checks one session out
// with `pg_acquire_client`; an append (blob row, position check, epoch room,
// index row) and a receipt (published-root gate, insert) are each one
// transaction. Two appends racing for one position: the primary key decides,
// the loser is told the position exists.
#pragma once

#include <memory>

#include "persist/store/postgres/backend.hpp"
#include "persist/stream/store.hpp"

namespace orvim::persist::store::postgres {

class PostgresStreamStore final : public stream::StreamStore {
 public:
  PostgresStreamStore(std::shared_ptr<PostgresBackend> backend, std::shared_ptr<federation::FederationDirectory> dir,
                      std::uint64_t inline_cap = blob::kInlineCapBytes)
      : StreamStore(std::move(dir), inline_cap, "BIGINT"), backend_(std::move(backend)) {}

  R<Digest> put_blob_chunk(const std::string& stream_id, std::uint64_t seq, const blob::BlobBody& body,
                           std::uint64_t epoch) override;
  R<Digest> seal_stream(const std::string& stream_id) override;
  R<std::vector<Digest>> chunk_hashes(const std::string& stream_id) override;
  R<std::optional<orvim::verify::SignedTreeHead>> latest_stream_sth(const std::string& stream_id) override;
  R<std::vector<blob::DeliveryReceipt>> list_delivery_receipts_for(const std::string& stream_id,
                                                                 std::int64_t limit) override;

 private:
  R<Stored> insert_sth(const SthRow& row) override;
  R<Stored> insert_receipt(const blob::DeliveryReceipt& receipt, const std::string& signature_json) override;

  std::shared_ptr<PostgresBackend> backend_;
};

}  // namespace orvim::persist::store::postgres
