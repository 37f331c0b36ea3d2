// The streams store's one contract, realised by the SQLite store
// (persist/store/sqlite/stream.hpp) and the Postgres store
// (persist/store/postgres/stream.hpp): live chunk streams, sealing into a
// chunk_dag blob, producer-signed tree heads, proofs over the stored chunk
// hashes, and subscribers' delivery receipts. `open_stream_store`
// (dispatch.hpp) picks the realisation by the engine's back-end tag.
//
// The rules that do not depend on the database live here once: the position
// rule of appends, the tree-head gate (root reproduced from the stored
// chunks, producer signature against the directory), the receipt signature
// check, the proofs, and the stored forms of signatures and witnesses.
//
// Invariants every realisation keeps:
//  (1) positions are the producer's: they may start anywhere and leave
//      gaps, and the order of the log is the order of `seq`;
//  (2) a position is written once ("stream {} seq {} already exists");
//  (3) a tree head is stored only when the stored chunks reproduce its root
//      and the producer's signature verifies against the producer's key in
//      the directory (never a key carried in the signature record); a
//      different root at a stored size is equivocation;
//  (4) a receipt is stored only when the subscriber's directory key verifies
//      it and a stored tree head of the stream has its root at a size >= k.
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

namespace orvim::persist::stream {

inline constexpr std::uint64_t kMaxChunksPerEpoch = 16'777'216;

class StreamStore {
 public:
  using Digest = std::array<std::uint8_t, 32>;
  template <class T>
  using R = Result<T, blob::BlobError>;

  virtual ~StreamStore() = default;
  StreamStore(const StreamStore&) = delete;
  StreamStore& operator=(const StreamStore&) = delete;

  // put_blob_chunk: the chunk row and the index row in one transaction; the
  // chunk's SHA-256 (computed from its bytes).
  virtual R<Digest> put_blob_chunk(const std::string& stream_id, std::uint64_t seq, const blob::BlobBody& body,
                                   std::uint64_t epoch) = 0;
  // seal_stream: the v1 manifest of the stream's chunks stored as a chunk_dag
  // blob; its address. Rows are stamped sealed_at; appends stay possible.
  virtual R<Digest> seal_stream(const std::string& stream_id) = 0;
  // chunk_hashes: every chunk hash of the stream in seq order.
  virtual R<std::vector<Digest>> chunk_hashes(const std::string& stream_id) = 0;
  virtual R<std::optional<orvim::verify::SignedTreeHead>> latest_stream_sth(const std::string& stream_id) = 0;
  // list_delivery_receipts_for: by k, then subscriber; at most `limit` rows
  // (a negative limit lists every row, as SQLite's LIMIT does).
  virtual R<std::vector<blob::DeliveryReceipt>> list_delivery_receipts_for(const std::string& stream_id,
                                                                         std::int64_t limit) = 0;

  R<void> put_stream_sth(const orvim::verify::SignedTreeHead& sth, const std::string& producer_key_id);
  R<std::optional<orvim::verify::MerkleProof>> inclusion_proof(const std::string& stream_id,
                                                               std::uint64_t leaf_index, std::uint64_t tree_size);
  R<std::optional<orvim::verify::ConsistencyProof>> consistency_proof(const std::string& stream_id,
                                                                      std::uint64_t from_size, std::uint64_t to_size);
  R<void> put_delivery_receipt(const blob::DeliveryReceipt& receipt);

 protected:
  // `integer_type` names the back end's 64-bit integer columns in the range
  // refusals ("INTEGER" on SQLite, "BIGINT" on Postgres).
  StreamStore(std::shared_ptr<federation::FederationDirectory> dir, std::uint64_t inline_cap,
              std::string_view integer_type)
      : dir_(std::move(dir)), inline_cap_(inline_cap), integer_type_(integer_type) {}

  // A tree head as stored: signature and witnesses in their stored forms.
  struct SthRow {
    std::string stream_id;
    std::int64_t tree_size = 0;
    Digest root{};
    UtcTime signed_at;
    std::string producer_key_id;
    std::string signature_json;
    std::string witnesses_json;
  };
  // What an insert that must not overwrite found.
  enum class Stored : std::uint8_t { Inserted, SameAsStored, DiffersFromStored, NoPublishedRoot };

  // insert_sth: writes the row unless (stream, size) is taken; then reports
  // whether the stored root is the same.
  virtual R<Stored> insert_sth(const SthRow& row) = 0;
  // insert_receipt: in one transaction, NoPublishedRoot unless a stored tree
  // head of the stream has the receipt's root at a size >= k; then writes the
  // row unless (stream, subscriber, k) is taken and reports whether the
  // stored root is the same.
  virtual R<Stored> insert_receipt(const blob::DeliveryReceipt& receipt, const std::string& signature_json) = 0;

  std::shared_ptr<federation::FederationDirectory> dir_;
  std::uint64_t inline_cap_;
  std::string_view integer_type_;
};

// Shared pieces of the realisations.
// check_chunk_args: the i64 limits of seq and epoch; `column_type` names the
// columns' type in the refusal ("INTEGER" on SQLite, "BIGINT" on Postgres).
Result<void, blob::BlobError> check_chunk_args(std::uint64_t seq, std::uint64_t epoch, std::string_view column_type);
// epoch_full_refusal: the refusal text once the (stream, epoch) pair holds
// MAX_CHUNKS_PER_EPOCH chunks, else nothing. SQLite reports it as a failure
// inside its transaction (blob_backend "put_blob_chunk tx: {}"), Postgres as
// blob_invalid_argument.
std::optional<std::string> epoch_full_refusal(const std::string& stream_id, std::uint64_t epoch, std::int64_t count);
// digest_column: a stored 32-byte hash ("stream-sth root_hash column expected
// 32 bytes, got {}").
Result<StreamStore::Digest, blob::BlobError> digest_column(ByteSpan col);
// sth_from_row: a stored tree head back as a SignedTreeHead.
Result<orvim::verify::SignedTreeHead, blob::BlobError> sth_from_row(const std::string& stream_id,
                                                                    std::int64_t tree_size, ByteSpan root,
                                                                    UtcTime signed_at, ByteSpan signature,
                                                                    std::string_view witnesses);
// receipt_from_row: a stored receipt back as a DeliveryReceipt.
Result<blob::DeliveryReceipt, blob::BlobError> receipt_from_row(const std::string& stream_id,
                                                                std::string subscriber_key_id, std::int64_t epoch,
                                                                std::int64_t k, ByteSpan chunk_root,
                                                                ByteSpan signature);

}  // namespace orvim::persist::stream
