// The SQLite blob store: content-addressed rows of `federation_blobs`, the
// holds_bytes attestations that announce them, holder queries, deletes,
// chunked uploads and scope symbols (blob_scope.hpp), realising the blob
// store contract of persist/blob/store.hpp (its invariants hold here).
//
// Rows and kinds:
//   | body     | storage_kind  | bytes_inline    | external_ref | size_bytes        |
//   |----------|---------------|-----------------|--------------|-------------------|
//   | Inline   | "inline"      | the content     | NULL         | content length    |
//   | External | "external_url"| NULL            | the https URI| the ref's size    |
//   | chunked  | "chunk_dag"   | manifest JSON   | NULL         | manifest total    |
//
// Every operation takes the connection lock for its own statements and
// never holds it across a directory call (the directory shares the
// connection).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "persist/blob/body.hpp"
#include "persist/blob/chunk_manifest.hpp"
#include "persist/blob/error.hpp"
#include "persist/blob/store.hpp"
#include "persist/engine/local_signer.hpp"
#include "persist/federation/admission.hpp"
#include "persist/federation/directory.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace orvim::persist::store::sqlite {

using blob::BlobRange;
using blob::BlobResult;
using blob::Digest;
using blob::EvictActorReport;
using blob::ExternalRange;
using blob::holds_bytes_envelope_bytes;
using blob::HoldingSigner;
using blob::PutBlobAttestation;

class SqliteBlobStore final : public blob::BlobStore {
 public:
  SqliteBlobStore(std::shared_ptr<GuardedConnection> conn, std::shared_ptr<federation::FederationDirectory> dir,
                  std::uint64_t inline_cap = blob::kInlineCapBytes)
      : BlobStore(std::move(dir), inline_cap), conn_(std::move(conn)) {}

  BlobResult<void> put_blob(const Digest& sha256, const blob::BlobBody& body,
                            const std::optional<std::string>& media_type, const PutBlobAttestation& att) override;
  BlobResult<void> store_blob_local(const Digest& sha256, const blob::BlobBody& body,
                                    const std::optional<std::string>& media_type) override;
  BlobResult<std::optional<blob::BlobBody>> get_blob(const Digest& sha256) override;
  BlobResult<bool> has_blob(const Digest& sha256) override;
  BlobResult<bool> delete_blob(const Digest& sha256) override;
  BlobResult<bool> chunk_in_stored_manifest(const Digest& chunk) override;
  BlobResult<std::optional<BlobRange>> get_blob_range(const Digest& sha256, std::uint64_t start,
                                                      std::uint64_t end_inclusive) override;
  BlobResult<std::vector<std::string>> list_holders(const Digest& sha256, UtcTime now) override;
  BlobResult<std::vector<std::string>> list_local_holders(const Digest& sha256) override;
  BlobResult<std::vector<Digest>> list_held_by(const std::string& attesting_key_id, UtcTime now) override;
  BlobResult<Digest> put_blob_chunks(const blob::ChunkManifest& manifest,
                                     const std::vector<blob::ChunkBody>& bodies) override;
  BlobResult<void> put_scope_blob(const std::array<std::uint8_t, 32>& record_id, std::uint16_t symbol_index,
                                  const std::array<std::uint8_t, blob::kScopeNonceLen>& nonce, ByteSpan ciphertext,
                                  const std::array<std::uint8_t, blob::kScopeTagLen>& tag,
                                  std::uint64_t epoch) override;
  BlobResult<std::optional<blob::ScopeBlob>> get_scope_blob(const std::array<std::uint8_t, 32>& record_id,
                                                            std::uint16_t symbol_index) override;

 protected:
  std::string_view store_log_target() const override { return "orvim_persist::store::sqlite"; }

 private:
  std::shared_ptr<GuardedConnection> conn_;
};

}  // namespace orvim::persist::store::sqlite
