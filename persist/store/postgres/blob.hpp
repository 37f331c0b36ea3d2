// The Postgres blob store: the blob store contract (persist/blob/store.hpp)
// over `rododazaz.federation_blobs`, `rododazaz.federation_attestations` and
// `rododazaz.federation_scope_blobs`.
//
// Each operation checks a session out of the back end's pool with
// `pg_acquire_client` (a checkout failure is `blob_backend` with the pool's
// text, "pool get: {}" before it for delete_blob). Reads count their access
// with one UPDATE … RETURNING, so the count and the answer come from the
// same row version; puts run blob row and attestation in one transaction.
// Bodies travel as bound binary bytea parameters and come back as binary
// columns (no text escaping of large bodies in either direction).
//
// Differences from SQLite that a caller can see:
//  - the holding's attestation id must be a UUID ("attestation_id is not a
//    valid UUID: {}"), refused before any statement;
//  - times are kept to the microsecond: a holding's scrub timestamp is
//    truncated to it before the row hash is computed, so the stored row and
//    its hash agree;
//  - holder queries filter withdrawn holdings in SQL (NOT EXISTS);
//  - a stored size below zero (a row written around the CHECK) is an error,
//    not 0.
#pragma once

#include <memory>

#include "persist/blob/store.hpp"
#include "persist/store/postgres/backend.hpp"
#include "persist/store/postgres/rows_queue.hpp"

namespace orvim::persist::store::postgres {

class PostgresBlobStore final : public blob::BlobStore {
 public:
  PostgresBlobStore(std::shared_ptr<PostgresBackend> backend, std::shared_ptr<federation::FederationDirectory> dir,
                    std::uint64_t inline_cap = blob::kInlineCapBytes)
      : BlobStore(std::move(dir), inline_cap), backend_(std::move(backend)) {}

  blob::BlobResult<void> put_blob(const blob::Digest& sha256, const blob::BlobBody& body,
                                  const std::optional<std::string>& media_type,
                                  const blob::PutBlobAttestation& att) override;
  blob::BlobResult<void> store_blob_local(const blob::Digest& sha256, const blob::BlobBody& body,
                                          const std::optional<std::string>& media_type) override;
  blob::BlobResult<std::optional<blob::BlobBody>> get_blob(const blob::Digest& sha256) override;
  blob::BlobResult<bool> has_blob(const blob::Digest& sha256) override;
  blob::BlobResult<bool> delete_blob(const blob::Digest& sha256) override;
  blob::BlobResult<bool> chunk_in_stored_manifest(const blob::Digest& chunk) override;
  blob::BlobResult<std::optional<blob::BlobRange>> get_blob_range(const blob::Digest& sha256, std::uint64_t start,
                                                                  std::uint64_t end_inclusive) override;
  blob::BlobResult<std::vector<std::string>> list_holders(const blob::Digest& sha256, UtcTime now) override;
  blob::BlobResult<std::vector<std::string>> list_local_holders(const blob::Digest& sha256) override;
  blob::BlobResult<std::vector<blob::Digest>> list_held_by(const std::string& attesting_key_id, UtcTime now) override;
  blob::BlobResult<blob::Digest> put_blob_chunks(const blob::ChunkManifest& manifest,
                                                 const std::vector<blob::ChunkBody>& bodies) override;
  blob::BlobResult<void> put_scope_blob(const std::array<std::uint8_t, 32>& record_id, std::uint16_t symbol_index,
                                        const std::array<std::uint8_t, blob::kScopeNonceLen>& nonce,
                                        ByteSpan ciphertext, const std::array<std::uint8_t, blob::kScopeTagLen>& tag,
                                        std::uint64_t epoch) override;
  blob::BlobResult<std::optional<blob::ScopeBlob>> get_scope_blob(const std::array<std::uint8_t, 32>& record_id,
                                                                  std::uint16_t symbol_index) override;

 protected:
  std::string_view store_log_target() const override { return "orvim_persist::store::postgres"; }

 private:
  std::shared_ptr<PostgresBackend> backend_;
};

}  // namespace orvim::persist::store::postgres
