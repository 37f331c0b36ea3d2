// The SQLite streams store: live chunk streams (federation_stream_chunks),
// sealing into a chunk_dag blob, producer-signed tree heads
// (federation_stream_sth) and subscribers' delivery receipts
// (federation_stream_delivery_receipts), realising the streams contract of
// persist/stream/store.hpp (its invariants hold here). No operation holds
// the connection lock across a directory call (the directory shares the
// connection).
#pragma once

#include <memory>

#include "persist/store/sqlite/connection.hpp"
#include "persist/stream/store.hpp"

namespace orvim::persist::store::sqlite {

class SqliteStreamStore final : public stream::StreamStore {
 public:
  SqliteStreamStore(std::shared_ptr<GuardedConnection> conn, std::shared_ptr<federation::FederationDirectory> dir,
                    std::uint64_t inline_cap = blob::kInlineCapBytes)
      : StreamStore(std::move(dir), inline_cap, "INTEGER"), conn_(std::move(conn)) {}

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

  std::shared_ptr<GuardedConnection> conn_;
};

}  // namespace orvim::persist::store::sqlite
