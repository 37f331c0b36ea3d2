// The receiving side of a resource: from an accepted advertisement, request
// parts window by window by their map hashes, ask for hashmap updates, adapt
// the window to the measured rate, time out and re-request, then assemble,
// decrypt, decompress (capped at the node's maximum resource size), check
// and prove.
//
// Resource proof (64 bytes): resource hash | SHA-256(data | resource hash).
//
// States: Transferring -> Assembling (all parts) -> Complete | Corrupt
// (hash mismatch); Failed after the 16th consecutive timeout.
//
// Invariants:
//   1. Declared sizes above the maximum resource size are refused at
//      acceptance, so parts and hashmap never exceed max_size / part size
//      entries.
//   2. Decompression never produces more than the maximum resource size.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "orvim-crypto/hash.hpp"
#include "reticulum-core/diag.hpp"
#include "reticulum-core/resource/advertisement.hpp"
#include "reticulum-core/tasks.hpp"

namespace orvim::reticulum {

class Link;

enum class PartOutcomeKind : std::uint8_t { Request, Complete, Nothing, NotMatched };
struct PartOutcome {
  PartOutcomeKind kind = PartOutcomeKind::Nothing;
  Bytes request;  // Request only
};

enum class IncomingTimeoutKind : std::uint8_t { Idle, Retry, Failed };
struct IncomingTimeout {
  IncomingTimeoutKind kind = IncomingTimeoutKind::Idle;
  Bytes request;  // Retry only
};

struct AssembledResource {
  Bytes data;
  std::optional<Bytes> metadata;
};

class IncomingResource {
 public:
  // The new transfer and its first request payload. TooLarge when the
  // transfer size or the data size exceeds max_resource_size;
  // InvalidAdvertisement when the part count does not match the sizes.
  static Result<std::pair<IncomingResource, Bytes>, ResourceError> from_advertisement(
      const ResourceAdvertisement& adv, std::uint64_t link_mdu, std::uint64_t part_size, std::uint64_t now_ms,
      std::uint64_t max_resource_size, const Diagnostics* diag = nullptr);

  // Opens the parts as they arrive instead of all at the end: from here on
  // each part that extends the run of consecutive parts is handed, with its
  // bytes, to a job on `runner` that feeds it through the tag, the cipher
  // and the data hash while further parts arrive. Only for transfers large
  // enough to gain from it; otherwise nothing changes.
  void open_while_receiving(const Link& link, TaskRunner* runner);
  PartOutcome receive_part(ByteSpan part, std::uint64_t now_ms);
  // The same, keeping the caller's buffer instead of a copy when it matches;
  // `map_hash`, when given, is the part's map hash under this transfer's
  // salt, computed by the caller.
  PartOutcome receive_part(Bytes&& part, std::uint64_t now_ms, const MapHash* map_hash = nullptr);
  Bytes build_request();
  Result<Bytes, ResourceError> handle_hashmap_update(ByteSpan payload);
  IncomingTimeout check_timeout(std::uint64_t now_ms, std::uint64_t rtt_ms);
  std::optional<std::uint64_t> next_deadline_ms(std::uint64_t rtt_ms) const;
  // Checks, decrypts, decompresses and hashes the parts; with a task runner
  // the tag check and the decryption of a large transfer run side by side.
  Result<AssembledResource, ResourceError> assemble(const Link& link, TaskRunner* tasks = nullptr);
  Result<Bytes, ResourceError> build_proof() const;
  float progress() const;
  void set_diagnostics(const Diagnostics* d) { diag_ = d; }

  std::optional<std::uint64_t> request_sent_at_ms;
  std::vector<std::optional<Bytes>> parts;
  std::vector<std::optional<MapHash>> hashmap;
  std::optional<Bytes> request_id;
  // SHA-256 of the assembled data then the resource hash, once assembled.
  std::optional<Hash32> proof_hash;
  std::optional<Bytes> last_request;
  Hash32 hash{};
  Hash32 data_hash{};
  std::uint64_t transfer_size = 0;
  std::uint64_t data_size = 0;
  std::uint64_t hashmap_height = 0;
  std::uint64_t consecutive_height = 0;
  std::uint64_t window = 4;
  std::uint64_t window_max = 10;
  std::uint64_t outstanding = 0;
  std::uint64_t last_activity_ms = 0;
  std::uint64_t parts_since_request = 0;
  std::uint64_t completed_windows = 0;
  std::uint64_t rate = 0;
  std::uint64_t retries = 0;
  std::uint64_t mdu = 0;
  std::uint64_t sdu = 0;
  std::uint64_t max_resource_size = 0;
  RandomHash4 random_hash{};
  std::uint32_t part_count = 0;
  std::uint32_t segment_index = 1;
  std::uint32_t total_segments = 1;
  bool encrypted = false;
  bool compressed = false;
  bool split = false;
  bool is_request = false;
  bool is_response = false;
  bool has_metadata = false;
  bool first_part_received = false;
  bool waiting_for_hmu = false;
  ResourceStatus status = ResourceStatus::Transferring;

 private:
  struct Opening;
  std::uint64_t timeout_ms(std::uint64_t rtt_ms) const;
  void hand_over_consecutive();
  // `part` is the bytes; `owned`, when given, holds them and is taken.
  PartOutcome place(ByteSpan part, Bytes* owned, std::uint64_t now_ms, const MapHash* map_hash);
  Result<AssembledResource, ResourceError> finish(Bytes data, crypto::Sha256& over_data);
  std::uint64_t received_count_ = 0;
  const Diagnostics* diag_ = nullptr;
  // Opening while receiving: the parts before `handed_over_` belong to it
  // (their slots in `parts` are left present but empty).
  std::shared_ptr<Opening> opening_;
  TaskRunner* opening_runner_ = nullptr;
  std::uint64_t handed_over_ = 0;
};

}  // namespace orvim::reticulum
