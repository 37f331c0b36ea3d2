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
//   - wrong bytes and the refusals "PolicyDenied" / "DiskPressure" exclude a
//     holder; timeouts and other failures do not (a slow holder only sinks
//     in the ranking, its estimate taking the whole timeout as a sample);
//   - each chunk is requested at most `max_attempts_per_chunk` times, then
//     the fetch ends with ChunkUnreachable; it ends so too once every holder
//     not excluded has left `max_attempts_per_chunk` requests in a row
//     unanswered (not sent, or timed out): that, not exclusion, is what ends
//     a fetch whose holders stay silent, after about as many requests as one
//     chunk may take whatever the number of chunks;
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
    ManifestFetchFailed,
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

// Verifies and keeps the chunks of a fetch, and finishes the blob once every
// chunk is in.
class ChunkSubstrate {
 public:
  struct Verdict {
    enum class Kind : std::uint8_t { Accepted, Mismatch } kind = Kind::Accepted;
    std::string text;  // what did not match, for a mismatch
  };
  virtual ~ChunkSubstrate() = default;
  // An error ends the fetch.
  virtual Result<Verdict, std::string> verify_and_store(const Sha256Digest& blob, const Sha256Digest& chunk,
                                                        ByteSpan bytes) = 0;
  virtual Result<void, std::string> finalize(const Sha256Digest& blob) = 0;
};
// Accepts a chunk whose SHA-256 is its digest and keeps nothing (the
// scheduler holds the chunks until it assembles them).
std::shared_ptr<ChunkSubstrate> make_memory_chunk_substrate();

struct SwarmConfig {
  std::chrono::milliseconds chunk_timeout{30000};
  double rtt_alpha = 0.3;
  std::size_t endgame_threshold = 2;
  std::uint32_t max_in_flight_per_holder = 4;
  std::uint32_t dishonest_threshold = 1;
  std::uint32_t max_attempts_per_chunk = 8;
  std::shared_ptr<Edge> edge;
  std::shared_ptr<ChunkSubstrate> substrate;
};

// Blocks the calling thread. Each chunk request is a task on the edge's
// bounded request pool (Edge::spawn_chunk_request) and reports to the
// scheduler over a channel of 64 outcomes. The fetch returns as soon as
// every chunk is in, without waiting for duplicates still out; when it
// ends, the requests still waiting for an answer end at once, and Edge::stop ends and
// joins those of a fetch still running (it then fails).
Result<Bytes, SwarmError> fetch_blob_swarm(const SwarmConfig& config, const Sha256Digest& blob,
                                           const std::vector<ManifestChunk>& manifest, std::uint64_t total_size,
                                           const std::vector<std::string>& holders);

}  // namespace orvim::edge
