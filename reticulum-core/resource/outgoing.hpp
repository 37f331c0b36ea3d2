// The sending side of a resource: prepare (metadata prefix, bzip2 when asked
// for and shorter, random prefix, link-token encryption), cut into parts,
// advertise, answer part requests with parts and hashmap updates, check the
// proof and time out.
//
// Part request payload (built by the receiver):
//
//   offset   size  field
//   0        1     0xFF when the receiver ran out of map hashes, else 0x00
//   1        4     only with 0xFF: the last map hash the receiver knows
//   1 or 5   32    resource hash
//   then     4*k   map hashes of the requested parts
//
// Hashmap update payload: resource hash (32) | fixarray(2)[segment uint,
// hashes bin].
//
// States: Advertised -> Transferring (first request) -> AwaitingProof (every
// part sent once) -> Complete (valid proof) | Failed (timeouts).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "reticulum-core/clock.hpp"
#include "reticulum-core/resource/advertisement.hpp"
#include "reticulum-core/tasks.hpp"
#include "reticulum-core/transport/action.hpp"

namespace orvim::reticulum {

class Link;

enum class OutgoingTimeoutKind : std::uint8_t { Idle, ResendAdvertisement, QueryProof, Failed };
struct OutgoingTimeout {
  OutgoingTimeoutKind kind = OutgoingTimeoutKind::Idle;
  Bytes data;  // the advertisement, or hash | expected proof
};

class OutgoingResource {
 public:
  // LinkNotActive (link not Active) or CryptoError (no link key). With
  // auto_compress, data up to kMaxCompressSize is bzip2-compressed and sent
  // so when that came out shorter. With a task runner, a large transfer's cipher and hash passes run side by side
  // on it; the resource is the same either way.
  static Result<OutgoingResource, ResourceError> create(ByteSpan data, std::optional<ByteSpan> metadata,
                                                        std::optional<Bytes> request_id, const Link& link,
                                                        bool auto_compress, RandomSource& rng, std::uint64_t now_ms,
                                                        TaskRunner* tasks = nullptr);
  // Packed packets to send in order; Cancelled, InvalidRequest,
  // LinkNotActive. A part's packet holds the part as a shared view of the
  // ciphertext, not a copy.
  Result<std::vector<OutPacket>, ResourceError> handle_request(ByteSpan request, const Link& link, RandomSource& rng,
                                                           std::uint64_t now_ms);
  Result<void, ResourceError> validate_proof(ByteSpan proof);
  OutgoingTimeout check_timeout(std::uint64_t now_ms, std::uint64_t rtt_ms);
  std::optional<std::uint64_t> next_deadline_ms(std::uint64_t rtt_ms) const;
  // parts_sent / part_count, 1.0 for no parts.
  float progress() const;

  // Part j: the j-th run of sdu bytes of the ciphertext (the last may be
  // shorter); parts are views, not copies.
  ByteSpan part(std::size_t j) const {
    const std::size_t off = j * static_cast<std::size_t>(sdu);
    return ciphertext.view.subspan(off, std::min<std::size_t>(static_cast<std::size_t>(sdu), ciphertext.view.size() - off));
  }

  // Shared with the part packets that point into it, which may still wait
  // on an interface when the resource is done with or dropped.
  SharedBytes ciphertext;
  std::vector<MapHash> map_hashes;
  Bytes advertisement;
  std::optional<Bytes> request_id;
  Hash32 hash{};
  Hash32 data_hash{};
  Hash32 expected_proof{};
  std::uint64_t data_size = 0;
  std::uint64_t parts_sent = 0;
  std::uint64_t search_start = 0;
  std::uint64_t retries = 0;
  std::uint64_t advertisement_retries = 0;
  std::uint64_t last_activity_ms = 0;
  std::uint64_t mdu = 0;
  std::uint64_t sdu = 0;
  RandomHash4 random_hash{};
  std::uint32_t part_count = 0;
  std::uint32_t segment_count = 0;
  bool encrypted = true;
  bool compressed = false;
  bool has_metadata = false;
  bool request_received = false;
  ResourceStatus status = ResourceStatus::Advertised;

 private:
  std::uint64_t wait_ms(std::uint64_t rtt_ms) const;
};

}  // namespace orvim::reticulum
