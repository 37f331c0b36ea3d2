// Fetching one chunked blob from several holders at once. The scheduler asks
// holders for single chunks with blob-chunk-fetch envelopes, keeps a
// smoothed round-trip estimate per holder, caps the requests out per holder,
// duplicates requests for the last chunks, and verifies every chunk against
// its digest and the assembled blob against the blob digest.
//
// Safety rules the scheduler keeps:
//   - an answer counts only from the holder it was asked of: the request is
//     registered under (blob, chunk, holder) and the inbound side completes
//     it only for a verified envelope signed by that holder;
//   - wrong bytes and the refusals "PolicyDenied" / "DiskPressure" demote a
//     holder; timeouts and other failures do not (a slow holder only sinks
//     in the ranking, its estimate taking the whole timeout as a sample);
//   - each chunk is requested at most `max_attempts_per_chunk` times, then
//     the fetch ends with ChunkUnreachable: that, not demotion, is what ends
//     a fetch whose holders stay silent;
//   - "Withdrawn" / "Revoked" end the fetch at once.
//
// Answer bodies (JSON objects): BlobChunkBody {"blob_sha256", "chunk_sha256",
// "data" (standard base64)}; BlobChunkMiss {"blob_sha256", "chunk_sha256",
// "reason"}.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace orvim::edge {

class Edge;

using Sha256Digest = std::array<std::uint8_t, 32>;

struct ManifestChunk {
  Sha256Digest sha256{};
  std::uint64_t size = 0;
};

struct SwarmError {
  enum class Kind : std::uint8_t {
    NoHolders,
    ManifestFetch,
    ChunkUnreachable,
    Substrate,
    GoneFederationWide,
    InvalidManifest
  };
  Kind kind = Kind::Substrate;
  std::string blob_hex;
  std::string detail;  // error text, chunk hex or reason
  std::string display() const;
  std::string_view code() const;
};

// Verifies and keeps chunks; the default compares SHA-256 with the digest.
class ChunkSink {
 public:
  enum class Stored : std::uint8_t { Stored, Mismatch };
  virtual ~ChunkSink() = default;
  virtual Result<Stored, std::string> verify_and_store(const Sha256Digest& expected, ByteSpan bytes) = 0;
  virtual Result<void, std::string> finalize(ByteSpan blob) = 0;
};
std::shared_ptr<ChunkSink> make_digest_chunk_sink();

struct SwarmConfig {
  std::chrono::milliseconds chunk_timeout{30000};
  double ewma_alpha = 0.3;
  std::size_t endgame_threshold = 2;
  std::uint32_t max_in_flight_per_holder = 4;
  std::uint32_t demotion_threshold = 1;
  std::uint32_t max_attempts_per_chunk = 8;
  std::shared_ptr<Edge> edge;
  std::shared_ptr<ChunkSink> sink;
};

// Blocks the calling thread. Each chunk request is a task on the edge's
// bounded request pool (Edge::spawn_chunk_request) and reports to the
// scheduler over a channel of 64 outcomes; when the fetch ends, the
// requests still waiting for an answer end at once, and Edge::stop ends and
// joins those of a fetch still running (it then fails).
Result<Bytes, SwarmError> fetch_blob_swarm(const SwarmConfig& config, const Sha256Digest& blob,
                                           const std::vector<ManifestChunk>& manifest, std::uint64_t total_size,
                                           const std::vector<std::string>& holders);

}  // namespace orvim::edge
