// Chunk-DAG manifests: reader, writer and the upload checks (chunk_manifest.hpp).
#include "persist/blob/chunk_manifest.hpp"

#include <algorithm>
#include <cctype>

#include "base/codec.hpp"
#include "persist/args/records.hpp"
#include "orvim-crypto/hash.hpp"

namespace orvim::persist::blob {
namespace {

std::string hex32(const std::array<std::uint8_t, 32>& d) { return hex_encode(ByteSpan(d.data(), d.size())); }

}  // namespace

// Turns manifest text into binary form, stopping at the first bad entry. `v` and `total_size` are
// taken over as read; the comparison of the total with the chunk sizes belongs to
// build_chunk_dag_manifest.
Result<ChunkManifest, BlobError> parse_chunk_dag_manifest(ByteSpan bytes) {
  auto wire = json::read_record<args::ChunkManifestWire>(bytes);
  if (!wire) return unexpected(BlobError::backend("chunk_dag manifest JSON parse: " + wire.error().text()));
  ChunkManifest m;
  m.v = wire->v;
  m.total_size = wire->total_size;
  m.chunks.reserve(wire->chunks.size());
  for (const args::ChunkRefWire& c : wire->chunks) {
    auto raw = hex_decode(c.sha);
    if (!raw) return unexpected(BlobError::backend("chunk_dag manifest chunk sha hex: " + raw.error().message));
    // The copy below writes into a 32-byte array, so a longer digest would run past its end and a
    // shorter one would leave zeros behind.
    if (raw->size() != 32)
      return unexpected(BlobError::backend("chunk_dag manifest chunk sha is " + std::to_string(raw->size()) +
                                           " bytes, expected 32"));
    ChunkRef ref;
    std::copy(raw->begin(), raw->end(), ref.sha.begin());
    ref.size = c.size;
    m.chunks.push_back(ref);
  }
  return m;
}

// The bytes written here are hashed to give the manifest row its sha256, so key order, spacing and
// digit case are part of a blob's identity. Any change gives the same manifest a different hash.
std::string write_chunk_manifest_json(const ChunkManifest& m) {
  std::string out = "{\"chunks\":[";
  // Only an estimate to save reallocations. An entry with a seven-digit size takes 90 bytes with
  // its comma and one with ten digits takes 93; the string grows if needed.
  out.reserve(40 + m.chunks.size() * 90);
  bool first = true;
  for (const ChunkRef& c : m.chunks) {
    if (!first) out += ',';
    first = false;
    out += "{\"sha\":\"";
    out += hex32(c.sha);
    out += "\",\"size\":";
    out += std::to_string(c.size);
    out += '}';
  }
  out += "],\"total_size\":";
  out += std::to_string(m.total_size);
  out += ",\"v\":";
  out += std::to_string(m.v);
  out += '}';
  return out;
}

Result<void, BlobError> verify_content_sha256(ByteSpan expected, ByteSpan bytes) {
  const auto computed = crypto::sha256(bytes);
  // The lengths are compared first because std::equal reads as many bytes from `expected` as the
  // digest has, and a shorter span would be read past its end.
  if (expected.size() == computed.size() && std::equal(computed.begin(), computed.end(), expected.begin())) return {};
  return unexpected(BlobError::hash_mismatch(hex_encode(expected), hex_encode(computed)));
}

std::string_view external_storage_kind(std::string_view uri) {
  return uri.starts_with("s3://") ? "s3" : "external_url";
}

// Checks an upload as a whole and builds its rows without storing anything. On success there is
// one row per chunk in manifest order, then the manifest's own row last, so three chunks give four
// rows. Any failure returns no rows. A manifest with no chunks and a total of 0 passes and yields
// only the last row.
Result<std::vector<ChunkBlobRow>, BlobError> build_chunk_dag_manifest(const ChunkManifest& manifest,
                                                                      const std::vector<ChunkBody>& bodies,
                                                                      std::uint64_t inline_cap) {
  std::uint64_t sum = 0;
  bool overflow = false;
  // `|=` keeps an early overflow from being forgotten when later additions succeed. After an
  // overflow `sum` holds a wrapped value, which is why the message prints "(overflow)" instead.
  // Sizes 4 and 6 need a total_size of 10.
  for (const ChunkRef& c : manifest.chunks) overflow |= __builtin_add_overflow(sum, c.size, &sum);
  if (overflow || sum != manifest.total_size)
    return unexpected(BlobError::invalid_argument("chunk_dag manifest total_size " +
                                                  std::to_string(manifest.total_size) + " != sum of chunk sizes " +
                                                  (overflow ? std::string("(overflow)") : std::to_string(sum))));
  // The loop below indexes the manifest by body position, so the counts must agree first.
  if (bodies.size() != manifest.chunks.size())
    return unexpected(BlobError::invalid_argument("put_blob_chunks: " + std::to_string(bodies.size()) +
                                                  " chunk bodies supplied but manifest names " +
                                                  std::to_string(manifest.chunks.size()) + " chunks"));
  std::vector<ChunkBlobRow> rows;
  rows.reserve(bodies.size() + 1);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const ChunkRef& entry = manifest.chunks[i];
    const ChunkBody& b = bodies[i];
    const std::string idx = std::to_string(i);
    // Bodies are matched by position, not looked up by hash: the right chunks in another order are
    // refused. A chunk that occurs twice in the manifest needs two bodies and gives two rows.
    if (b.sha != entry.sha)
      return unexpected(BlobError::invalid_argument("put_blob_chunks: chunk[" + idx + "] sha " + hex32(b.sha) +
                                                    " does not match manifest entry " + hex32(entry.sha)));
    ChunkBlobRow row;
    row.sha256 = entry.sha;
    if (const Bytes* bytes = b.body.as_inline()) {
      if (bytes->size() > inline_cap) return unexpected(BlobError::inline_size_exceeded(bytes->size(), inline_cap));
      // The comparison above covers only the hash the caller supplied; this one hashes the actual
      // bytes.
      if (auto h = verify_content_sha256(ByteSpan(entry.sha.data(), 32), *bytes); !h) return unexpected(h.error());
      if (bytes->size() != entry.size)
        return unexpected(BlobError::invalid_argument("put_blob_chunks: chunk[" + idx + "] is " +
                                                      std::to_string(bytes->size()) + " bytes but manifest size is " +
                                                      std::to_string(entry.size)));
      row.storage_kind = "inline";
      row.bytes_inline = *bytes;
      row.size_bytes = static_cast<std::int64_t>(bytes->size());
    } else if (const ExternalRef* ref = b.body.as_external()) {
      // Checked before the cast below, because a value above the signed 64-bit maximum would turn
      // negative in the row.
      if (ref->size_bytes > kI64Max)
        return unexpected(BlobError::invalid_argument("put_blob_chunks: chunk size_bytes exceeds i64"));
      row.storage_kind = std::string(external_storage_kind(ref->uri));
      row.external_ref = ref->uri;
      row.size_bytes = static_cast<std::int64_t>(ref->size_bytes);
    } else {
      return unexpected(BlobError::invalid_argument("put_blob_chunks: chunk[" + idx +
                                                    "] is itself a ChunkDag — one-level DAG only (no nesting)"));
    }
    rows.push_back(std::move(row));
  }
  const std::string json = write_chunk_manifest_json(manifest);
  // The manifest is stored inline too, so the cap also limits the number of chunks: at 90 bytes an
  // entry, a cap of 1,000,000 bytes allows roughly 11,000.
  if (json.size() > inline_cap) return unexpected(BlobError::inline_size_exceeded(json.size(), inline_cap));
  const Bytes json_bytes(json.begin(), json.end());
  if (sum > kI64Max) return unexpected(BlobError::invalid_argument("put_blob_chunks: total_size exceeds i64"));
  ChunkBlobRow top;
  const auto digest = crypto::sha256(json_bytes);
  // The DAG's row is keyed by the hash of the manifest text, not by a hash of the joined chunk
  // contents.
  std::copy(digest.begin(), digest.end(), top.sha256.begin());
  top.storage_kind = "chunk_dag";
  top.bytes_inline = json_bytes;
  // The size of the content the chunks add up to, not the length of the JSON held in bytes_inline.
  top.size_bytes = static_cast<std::int64_t>(sum);
  rows.push_back(std::move(top));
  return rows;
}

// Builds the row for a single chunk that arrives without a manifest. No hash is supplied to
// compare with, so the row's sha256 is computed from the bytes.
Result<ChunkBlobRow, BlobError> validate_chunk_body(const BlobBody& body, std::uint64_t inline_cap) {
  if (body.as_external())
    return unexpected(BlobError::invalid_argument(
        "put_blob_chunk: External chunk body not supported in this cut — a live chunk's SHA is computed from its "
        "inline bytes (Cut C1a)"));
  if (body.as_chunk_dag())
    return unexpected(
        BlobError::invalid_argument("put_blob_chunk: chunk body is itself a ChunkDag — you cannot chunk a chunk"));
  // With the other two cases returned above, the body is inline and the pointer is not null.
  const Bytes& bytes = *body.as_inline();
  if (bytes.size() > inline_cap) return unexpected(BlobError::inline_size_exceeded(bytes.size(), inline_cap));
  ChunkBlobRow row;
  const auto d = crypto::sha256(bytes);
  std::copy(d.begin(), d.end(), row.sha256.begin());
  row.storage_kind = "inline";
  row.bytes_inline = bytes;
  row.size_bytes = static_cast<std::int64_t>(bytes.size());
  return row;
}

// Builds a manifest from a stream's chunks, in the order given, and the row that stores it. Unlike
// build_chunk_dag_manifest it computes the total itself and returns no chunk rows.
Result<std::pair<ChunkManifest, ChunkBlobRow>, BlobError> build_sealed_stream_manifest(
    std::string_view stream_id, const std::vector<StreamChunk>& chunks, std::uint64_t inline_cap) {
  if (chunks.empty()) return unexpected(BlobError::invalid_argument("stream " + std::string(stream_id) + " has no chunks"));
  ChunkManifest m;
  m.v = 1;
  m.chunks.reserve(chunks.size());
  for (const StreamChunk& c : chunks) {
    // Must precede the narrowing cast below: a size of 4294967296 would otherwise become 0 in the
    // manifest.
    if (c.size > UINT32_MAX)
      return unexpected(BlobError::invalid_argument("seal_stream: chunk size " + std::to_string(c.size) +
                                                    " does not fit u32 (one-chunk cap)"));
    if (__builtin_add_overflow(m.total_size, c.size, &m.total_size))
      return unexpected(BlobError::invalid_argument("seal_stream: total_size overflow"));
    m.chunks.push_back({c.sha, static_cast<std::uint32_t>(c.size)});
  }
  const std::string json = write_chunk_manifest_json(m);
  if (json.size() > inline_cap) return unexpected(BlobError::inline_size_exceeded(json.size(), inline_cap));
  if (m.total_size > kI64Max) return unexpected(BlobError::invalid_argument("seal_stream: total_size exceeds i64"));
  ChunkBlobRow row;
  row.bytes_inline = Bytes(json.begin(), json.end());
  // Hashes the row's own copy of the text, so bytes_inline has to be filled first.
  const auto d = crypto::sha256(*row.bytes_inline);
  std::copy(d.begin(), d.end(), row.sha256.begin());
  row.storage_kind = "chunk_dag";
  row.size_bytes = static_cast<std::int64_t>(m.total_size);
  // `m` is moved from here, so its total_size had to be copied into the row before this.
  return std::make_pair(std::move(m), std::move(row));
}

}  // namespace orvim::persist::blob
