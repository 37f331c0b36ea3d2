// The SQLite streams store: live chunk streams (federation_stream_chunks),
// sealing into a chunk_dag blob, producer-signed tree heads
// (federation_stream_sth), proofs over the stored chunk hashes, and
// subscribers' delivery receipts (federation_stream_delivery_receipts).
//
// Invariants:
//  (1) positions are contiguous: a stream's first chunk is at seq 0 and each
//      next one at the previous highest seq + 1; an append that would leave a
//      gap is refused, so a tree head over the first n chunks names the same
//      leaves forever and always reproduces;
//  (2) a position is written once ("stream {} seq {} already exists");
//  (3) a tree head is stored only when the stored chunks reproduce its root
//      and the producer's signature verifies against the producer's key in
//      the directory (never a key carried in the signature record); a
//      different root at a stored size is equivocation;
//  (4) a receipt is stored only when the subscriber's directory key verifies
//      it and a stored tree head of the stream has its root at a size >= k.
// No operation holds the connection lock across a directory call (the
// directory shares the connection).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "orvim-verify-core/signed_tree_head.hpp"
#include "persist/blob/body.hpp"
#include "persist/blob/chunk_manifest.hpp"
#include "persist/blob/error.hpp"
#include "persist/blob/stream_records.hpp"
#include "persist/federation/directory.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace orvim::persist::store::sqlite {

inline constexpr std::uint64_t kMaxChunksPerEpoch = 16'777'216;

class SqliteStreamStore {
 public:
  using Digest = std::array<std::uint8_t, 32>;
  template <class T>
  using R = Result<T, blob::BlobError>;

  SqliteStreamStore(std::shared_ptr<GuardedConnection> conn, std::shared_ptr<federation::FederationDirectory> dir,
                    std::uint64_t inline_cap = blob::kInlineCapBytes)
      : conn_(std::move(conn)), dir_(std::move(dir)), inline_cap_(inline_cap) {}

  // put_blob_chunk: the chunk row and the index row in one transaction; the
  // chunk's SHA-256 (computed from its bytes).
  R<Digest> put_blob_chunk(const std::string& stream_id, std::uint64_t seq, const blob::BlobBody& body,
                           std::uint64_t epoch);
  // seal_stream: the v1 manifest of the stream's chunks stored as a chunk_dag
  // blob; its address. Rows are stamped sealed_at; appends stay possible.
  R<Digest> seal_stream(const std::string& stream_id);
  // chunk_hashes: every chunk hash of the stream in seq order.
  R<std::vector<Digest>> chunk_hashes(const std::string& stream_id);

  R<void> put_stream_sth(const orvim::verify::SignedTreeHead& sth, const std::string& producer_key_id);
  R<std::optional<orvim::verify::SignedTreeHead>> latest_stream_sth(const std::string& stream_id);
  R<std::optional<orvim::verify::MerkleProof>> inclusion_proof(const std::string& stream_id,
                                                               std::uint64_t leaf_index, std::uint64_t tree_size);
  R<std::optional<orvim::verify::ConsistencyProof>> consistency_proof(const std::string& stream_id,
                                                                      std::uint64_t from_size, std::uint64_t to_size);

  R<void> put_delivery_receipt(const blob::DeliveryReceipt& receipt);
  R<std::vector<blob::DeliveryReceipt>> list_delivery_receipts_for(const std::string& stream_id, std::int64_t limit);

 private:
  std::shared_ptr<GuardedConnection> conn_;
  std::shared_ptr<federation::FederationDirectory> dir_;
  std::uint64_t inline_cap_;
};

}  // namespace orvim::persist::store::sqlite
