// Chunk-DAG manifests: a blob too large for one row is a list of chunks, each
// an ordinary blob row of its own, plus one `chunk_dag` row whose body is the
// manifest below. The SHA-256 of the manifest's exact bytes is the address of
// the whole blob, so the writer's output is a format, not a rendering:
//
//   {"chunks":[{"sha":"<64 lower-case hex>","size":N},...],"total_size":T,"v":V}
//
// one line, no whitespace, members in this order, numbers plain unsigned
// decimal. That is also the RFC 8785 form of the same object.
//
// Reader (`parse_chunk_dag_manifest`, for stored bytes): an object with the
// members `v` (u32), `total_size` (u64) and `chunks` (array of {`sha`, `size`
// (u32)}), or an array holding them in that order; unknown members are
// skipped, a repeated one is refused with "duplicate field `x`", an absent one
// with "missing field `x`"; text after the value is refused. A `sha` is hex in
// either case and must decode to 32 bytes. All failures are back-end errors:
//   "chunk_dag manifest JSON parse: {}", "chunk_dag manifest chunk sha hex: {}",
//   "chunk_dag manifest chunk sha is {} bytes, expected 32".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "persist/blob/body.hpp"
#include "persist/blob/error.hpp"

namespace orvim::persist::blob {

inline constexpr std::uint64_t kInlineCapBytes = 1'048'576;
inline constexpr std::uint64_t kI64Max = 9'223'372'036'854'775'807ULL;

// parse_chunk_dag_manifest: the stored manifest bytes of a chunk_dag row.
Result<ChunkManifest, BlobError> parse_chunk_dag_manifest(ByteSpan bytes);

// write_chunk_manifest_json: the manifest's address bytes (see above).
std::string write_chunk_manifest_json(const ChunkManifest& m);

// verify_content_sha256: success when SHA-256(bytes) equals `expected`,
// else blob_hash_mismatch with both digests in lower-case hex.
Result<void, BlobError> verify_content_sha256(ByteSpan expected, ByteSpan bytes);

// external_storage_kind: the storage kind of an external reference: "s3"
// when the URI begins with the exact bytes "s3://", else "external_url".
// Nothing else about a URI is checked: storing a reference fetches nothing,
// and no read of the store dereferences one (a range read hands the URI
// back; a whole read of a chunked blob with an external chunk fails).
std::string_view external_storage_kind(std::string_view uri);

// One row for federation_blobs as built in memory by the chunk steps.
struct ChunkBlobRow {
  std::array<std::uint8_t, 32> sha256{};
  std::string storage_kind;
  std::optional<Bytes> bytes_inline;
  std::optional<std::string> external_ref;
  std::int64_t size_bytes = 0;
};

// One supplied chunk body of a chunked upload: its declared digest and body.
struct ChunkBody {
  std::array<std::uint8_t, 32> sha{};
  BlobBody body;
};

// build_chunk_dag_manifest: checks a chunked upload (manifest entries paired
// with bodies by position) and returns the chunk rows followed by the
// manifest's chunk_dag row. Refusals (nothing is returned):
//   "chunk_dag manifest total_size {} != sum of chunk sizes {}",
//   "put_blob_chunks: {} chunk bodies supplied but manifest names {} chunks",
//   "put_blob_chunks: chunk[{}] sha {} does not match manifest entry {}",
//   inline cap / hash mismatch, "put_blob_chunks: chunk[{}] is {} bytes but
//   manifest size is {}", "put_blob_chunks: chunk size_bytes exceeds i64",
//   "put_blob_chunks: chunk[{}] is itself a ChunkDag — one-level DAG only (no
//   nesting)", manifest JSON above the cap, "put_blob_chunks: total_size
//   exceeds i64", and the external-URI check.
Result<std::vector<ChunkBlobRow>, BlobError> build_chunk_dag_manifest(const ChunkManifest& manifest,
                                                                      const std::vector<ChunkBody>& bodies,
                                                                      std::uint64_t inline_cap = kInlineCapBytes);

// validate_chunk_body: one live-appended chunk (inline only, at most the
// cap) as its row. Refusals: "put_blob_chunk: External chunk body not
// supported in this cut — a live chunk's SHA is computed from its inline
// bytes (Cut C1a)", "put_blob_chunk: chunk body is itself a ChunkDag — you
// cannot chunk a chunk", blob_inline_size_exceeded.
Result<ChunkBlobRow, BlobError> validate_chunk_body(const BlobBody& body, std::uint64_t inline_cap = kInlineCapBytes);

// One chunk of a stream as its index row records it.
struct StreamChunk {
  std::array<std::uint8_t, 32> sha{};
  std::uint64_t size = 0;
};

// build_sealed_stream_manifest: the v1 manifest of a stream's chunks and its
// chunk_dag row. Refusals: "stream {} has no chunks", "seal_stream: chunk
// size {} does not fit u32 (one-chunk cap)", "seal_stream: total_size
// overflow", manifest JSON above the cap, "seal_stream: total_size exceeds i64".
Result<std::pair<ChunkManifest, ChunkBlobRow>, BlobError> build_sealed_stream_manifest(
    std::string_view stream_id, const std::vector<StreamChunk>& chunks, std::uint64_t inline_cap = kInlineCapBytes);

}  // namespace orvim::persist::blob
