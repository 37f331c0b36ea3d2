// Channels: a reliable, ordered message stream over one active link.
//
// Envelope (big-endian), carried as encrypted link data with context 0x0E:
//
//   offset  size  field
//   0       2     msgtype
//   2       2     sequence (wraps 65535 -> 0)
//   4       2     payload length n
//   6       n     payload            (bytes after it are ignored)
//
// The receiver delivers in sequence order and proves each packet; early
// envelopes wait in rx_ring (slot i = sequence next_rx + i, at most 511
// ahead). The sender keeps unacknowledged envelopes in tx_ring and re-sends
// them on timeout with 1.5x backoff; a window whose bounds follow the link's
// round-trip time limits what is in flight, and a pacing interval spaces
// sends. Sequence comparisons use d = (seq - next_rx) mod 65536: d >= 32768
// lies behind.
//
// Invariants:
//   1. rx_ring slot 0 always stands for next_rx.
//   2. tx_ring entries are in send order; a sequence occurs at most once.
//   3. Nothing here reads a clock: callers pass now_ms and the link's RTT
//      estimate.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "reticulum-core/diag.hpp"
#include "reticulum-core/packet/packet.hpp"

namespace orvim::reticulum {

inline constexpr std::string_view kTargetChannel = "deziridaz_uzez::link::channel";
inline constexpr std::size_t kEnvelopeHeaderLen = 6;
inline constexpr std::size_t kRxRingLimit = 512;
// Message types from here on are reserved for the channel's own use.
inline constexpr std::uint16_t kChannelSystemMsgTypeBase = 0xF000;

enum class ChannelError : std::uint8_t {
  InvalidMsgType,
  TooLarge,
  EnvelopeTooShort,
  EnvelopeTruncated,
  InvalidStreamId,
  Busy,
  PacingDelay,
  RxRingFull,
};
std::string_view variant_name(ChannelError e);

struct Envelope {
  std::uint16_t msgtype = 0;
  std::uint16_t sequence = 0;
  Bytes payload;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Packs an envelope; the payload must fit 16 bits (callers check the MDU).
Bytes pack_envelope(std::uint16_t msgtype, std::uint16_t sequence, ByteSpan payload);
// Parses an envelope, ignoring bytes after the payload.
Result<Envelope, ChannelError> unpack_envelope(ByteSpan data);

struct TxEntry {
  Bytes payload;
  std::uint16_t msgtype = 0;
  std::uint16_t sequence = 0;
  std::uint64_t sent_at_ms = 0;
  std::uint64_t queue_position = 0;
  std::uint8_t status = 1;  // 1 in flight, 3 failed
  std::uint8_t tries = 1;
};

struct RxSlot {
  Envelope envelope;
  Hash32 packet_hash{};
};

enum class ReceiveKind : std::uint8_t { Delivered, Buffered, Duplicate, Replaced };
struct ReceiveOutcome {
  ReceiveKind kind = ReceiveKind::Delivered;
  std::optional<Envelope> envelope;  // Delivered only
};

struct ChannelRetransmitAction {
  Bytes envelope;
  std::uint16_t sequence = 0;
  std::uint8_t tries = 0;
};
struct ChannelTeardownAction {};
using ChannelTimeoutAction = std::variant<ChannelRetransmitAction, ChannelTeardownAction>;

// The refusal of a send; ready_at_ms is set for PacingDelay.
struct ChannelSendError {
  ChannelError kind = ChannelError::Busy;
  std::uint64_t ready_at_ms = 0;
};

class Channel {
 public:
  explicit Channel(std::uint64_t rtt_ms, const Diagnostics* diag = nullptr);

  void update_window_tier(std::uint64_t rtt_ms, const Diagnostics* diag = nullptr);
  Result<ReceiveOutcome, ChannelError> receive(ByteSpan envelope_bytes, const Hash32& packet_hash,
                                               const Diagnostics* diag = nullptr);
  std::vector<RxSlot> drain_ready();
  bool mark_delivered(std::uint16_t sequence, std::uint64_t now_ms, std::uint64_t rtt_ms,
                      const Diagnostics* diag = nullptr);
  std::vector<ChannelTimeoutAction> check_timeouts(std::uint64_t now_ms, std::uint64_t rtt_ms,
                                                   const Diagnostics* diag = nullptr);

  // send: assigns next_tx to a new envelope, appends an in-flight transmit
  // entry and returns the packed envelope for an encrypted link data packet
  // (context 0x0E). Refusals, checked in this order:
  //   InvalidMsgType  msgtype at or above 0xF000 (reserved);
  //   TooLarge        payload longer than link_mdu - 6;
  //   Busy            as many entries in flight as the window allows;
  //   PacingDelay     earlier than last send + pacing_ms (ready_at_ms set).
  // queue_position is the number of entries already in flight.
  Result<Bytes, ChannelSendError> send(std::uint16_t msgtype, ByteSpan payload, std::uint64_t now_ms,
                                       std::uint64_t link_mdu);

  const std::deque<TxEntry>& tx_ring() const { return tx_ring_; }
  const std::deque<std::optional<RxSlot>>& rx_ring() const { return rx_ring_; }
  std::uint64_t window() const { return window_; }
  std::uint64_t window_min() const { return window_min_; }
  std::uint64_t window_max() const { return window_max_; }
  std::uint64_t pacing_ms() const { return pacing_ms_; }
  double srtt() const { return srtt_; }
  double rttvar() const { return rttvar_; }
  std::uint16_t next_tx() const { return next_tx_; }
  std::uint16_t next_rx() const { return next_rx_; }
  std::uint8_t max_tries() const { return max_tries_; }
  // For tests and for a host that resumes a stream at a known point.
  void set_next_rx(std::uint16_t v) { next_rx_ = v; }
  void set_next_tx(std::uint16_t v) { next_tx_ = v; }

 private:
  std::deque<TxEntry> tx_ring_;
  std::deque<std::optional<RxSlot>> rx_ring_;
  std::uint64_t window_ = 2;
  std::uint64_t window_min_ = 2;
  std::uint64_t window_max_ = 5;
  std::uint64_t pacing_ms_ = 0;
  double srtt_ = 0;
  double rttvar_ = 0;
  std::uint16_t next_tx_ = 0;
  std::uint16_t next_rx_ = 0;
  std::uint8_t max_tries_ = 8;
  std::optional<std::uint64_t> last_send_ms_;
};

}  // namespace orvim::reticulum
