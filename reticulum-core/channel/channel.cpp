// Channel rings, windows, acknowledgements and timeouts; see channel.hpp.
#include "reticulum-core/channel/channel.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "reticulum-core/constants.hpp"

namespace orvim::reticulum {

namespace {

// Runs both directions of a sequenced, acknowledged stream and does no I/O itself. On the sending
// side send stores an envelope in tx_ring_ and returns its bytes, mark_delivered removes it once
// acknowledged, and check_timeouts returns the resends or teardown for the caller to carry out. On
// the receiving side receive returns the expected envelope at once and parks early ones, so
// drain_ready has to be called after a delivery to release their successors. The sending methods
// share the window, the smoothed round trip and the pacing interval: acknowledgements widen the
// window and timeouts narrow it, within the bounds of the RTT tier.
std::string num(double v) { return fmt::format("{}", v); }
std::string num(std::uint64_t v) { return fmt::format("{}", v); }

// floor(x) of a non-negative double as u64, saturating.
std::uint64_t floor_u64(double x) {
  // The negated comparison also sends NaN to 0.
  if (!(x > 0)) return 0;
  // As a double this literal rounds to 2^64, so any value that gets past it fits the cast; an
  // infinite product saturates here.
  if (x >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(std::floor(x));
}

}  // namespace

std::string_view variant_name(ChannelError e) {
  switch (e) {
    case ChannelError::InvalidMsgType: return "InvalidMsgType";
    case ChannelError::TooLarge: return "TooLarge";
    case ChannelError::EnvelopeTooShort: return "EnvelopeTooShort";
    case ChannelError::EnvelopeTruncated: return "EnvelopeTruncated";
    case ChannelError::InvalidStreamId: return "InvalidStreamId";
    case ChannelError::Busy: return "Busy";
    case ChannelError::PacingDelay: return "PacingDelay";
    case ChannelError::RxRingFull: return "RxRingFull";
  }
  return "RxRingFull";
}

Bytes pack_envelope(std::uint16_t msgtype, std::uint16_t sequence, ByteSpan payload) {
  ByteWriter w;
  w.write_u16_be(msgtype);
  w.write_u16_be(sequence);
  w.write_u16_be(static_cast<std::uint16_t>(payload.size()));
  w.write_bytes(payload);
  return w.take();
}

Result<Envelope, ChannelError> unpack_envelope(ByteSpan data) {
  ByteReader r(data);
  Envelope e;
  std::uint16_t n = 0;
  if (!r.read_u16_be(e.msgtype) || !r.read_u16_be(e.sequence) || !r.read_u16_be(n))
    return unexpected(ChannelError::EnvelopeTooShort);
  // The header was complete but fewer than n bytes follow it, for example a length of 10 with 4
  // bytes left.
  if (!r.read_bytes(n, e.payload)) return unexpected(ChannelError::EnvelopeTruncated);
  return e;
}

// window_ starts at 2, so an RTT of 100 ms clamps it up to 16. An RTT of 0 leaves srtt_ at 0,
// which the other methods take as no estimate yet.
Channel::Channel(std::uint64_t rtt_ms, const Diagnostics* diag) {
  update_window_tier(rtt_ms, diag);
  if (rtt_ms != 0) {
    srtt_ = static_cast<double>(rtt_ms);
    rttvar_ = static_cast<double>(rtt_ms) / 2.0;
  }
}

void Channel::update_window_tier(std::uint64_t r, const Diagnostics* diag) {
  if (r < 180) {
    window_min_ = 16;
    window_max_ = 48;
  } else if (r < 750) {
    window_min_ = 2;
    window_max_ = 12;
  } else if (r < 2000) {
    window_min_ = 2;
    window_max_ = 5;
  } else {
    window_min_ = 1;
    window_max_ = 3;
    if (diag)
      diag->log_fields(DiagLevel::Debug, kTargetChannel, "channel: VERY_SLOW tier (RTT >= 2s), window_max=3",
                       [&] { return std::vector<DiagField>{{"rtt_ms", num(r)}}; });
  }
  // A window already inside the new bounds is kept; 12 stays 12 at 300 ms but drops to 5 at 1000
  // ms.
  window_ = std::clamp(window_, window_min_, window_max_);
}

Result<ReceiveOutcome, ChannelError> Channel::receive(ByteSpan bytes, const Hash32& packet_hash,
                                                      const Diagnostics* diag) {
  auto env = unpack_envelope(bytes);
  if (!env) return unexpected(env.error());
  // The cast back to 16 bits makes the distance wrap: with next_rx_ 65534 and sequence 1 the
  // result is 3, so the envelope counts as early and not as old.
  const std::uint16_t d = static_cast<std::uint16_t>(env->sequence - next_rx_);
  if (d == 0) {
    ++next_rx_;
    // Slot 0 stood for the sequence just delivered. Dropping it, filled or not, keeps slot i
    // aligned with next_rx_ + i.
    if (!rx_ring_.empty()) rx_ring_.pop_front();
    return ReceiveOutcome{ReceiveKind::Delivered, std::move(*env)};
  }
  if (d >= 32768) {
    if (diag)
      diag->log_fields(DiagLevel::Debug, kTargetChannel, "channel: duplicate/backward sequence, re-proving", [&] {
        return std::vector<DiagField>{{"seq", num(std::uint64_t{env->sequence})}, {"next_rx", num(std::uint64_t{next_rx_})}};
      });
    return ReceiveOutcome{ReceiveKind::Duplicate, std::nullopt};
  }
  if (d >= kRxRingLimit) return unexpected(ChannelError::RxRingFull);
  // Growing the ring leaves empty slots for the gap: with next_rx_ 10, sequence 13 needs four
  // slots, and 0 to 2 stay empty until their envelopes arrive.
  if (rx_ring_.size() <= d) rx_ring_.resize(d + 1);
  const bool replaced = rx_ring_[d].has_value();
  rx_ring_[d] = RxSlot{std::move(*env), packet_hash};
  return ReceiveOutcome{replaced ? ReceiveKind::Replaced : ReceiveKind::Buffered, std::nullopt};
}

// Stops at the first gap, so an empty front slot yields nothing. Each result keeps the packet hash
// stored by receive, since the caller no longer has that packet at hand.
std::vector<RxSlot> Channel::drain_ready() {
  std::vector<RxSlot> out;
  while (!rx_ring_.empty() && rx_ring_.front() && rx_ring_.front()->envelope.sequence == next_rx_) {
    out.push_back(std::move(*rx_ring_.front()));
    rx_ring_.pop_front();
    ++next_rx_;
  }
  return out;
}

bool Channel::mark_delivered(std::uint16_t sequence, std::uint64_t now_ms, std::uint64_t rtt_ms,
                             const Diagnostics* diag) {
  auto it = std::find_if(tx_ring_.begin(), tx_ring_.end(), [&](const TxEntry& e) { return e.sequence == sequence; });
  if (it == tx_ring_.end()) {
    if (diag)
      diag->log_fields(DiagLevel::Debug, kTargetChannel, "channel: delivered — seq not found (duplicate ACK?)", [&] {
        return std::vector<DiagField>{{"seq", num(std::uint64_t{sequence})}, {"tx_ring", num(tx_ring_.size())}};
      });
    return false;
  }
  // Only envelopes sent once give a sample: after a resend the acknowledgement could belong to
  // either copy. The time comparison also keeps the unsigned subtraction from wrapping.
  if (now_ms > it->sent_at_ms && it->tries == 1) {
    const double sample = static_cast<double>(now_ms - it->sent_at_ms);
    if (srtt_ == 0) {
      srtt_ = sample;
      rttvar_ = sample / 2.0;
    } else {
      // The deviation must be updated first because it needs the old srtt_. With srtt_ 200,
      // rttvar_ 100 and a sample of 280, rttvar_ becomes 95 and srtt_ 210.
      rttvar_ = 0.75 * rttvar_ + 0.25 * std::fabs(srtt_ - sample);
      srtt_ = 0.875 * srtt_ + 0.125 * sample;
    }
    if (diag)
      diag->log_fields(DiagLevel::Debug, kTargetChannel, "channel: srtt updated", [&] {
        return std::vector<DiagField>{{"sample_ms", num(sample)}, {"srtt", num(srtt_)}, {"rttvar", num(rttvar_)}};
      });
  }
  tx_ring_.erase(it);
  // The tier comes first so that the growth by one below respects the new maximum.
  update_window_tier(rtt_ms, diag);
  if (window_ < window_max_) ++window_;
  if (rtt_ms != 0 && window_ != 0) pacing_ms_ = std::max<std::uint64_t>(rtt_ms / window_, 1);
  const std::uint64_t e = srtt_ > 0 ? floor_u64(srtt_) : rtt_ms;
  // Spreads one window over a round trip: 200 ms and a window of 4 give 50 ms. The floor of 1
  // matters when the window exceeds the RTT, because send treats 0 as no pacing.
  if (e != 0 && window_ != 0) pacing_ms_ = std::max<std::uint64_t>(e / window_, 1);
  if (diag)
    diag->log_fields(DiagLevel::Debug, kTargetChannel, "channel: delivered", [&] {
      return std::vector<DiagField>{{"seq", num(std::uint64_t{sequence})},
                                    {"tx_ring", num(tx_ring_.size())},
                                    {"window", num(window_)},
                                    {"srtt", num(srtt_)}};
    });
  return true;
}

std::vector<ChannelTimeoutAction> Channel::check_timeouts(std::uint64_t now_ms, std::uint64_t rtt_ms,
                                                          const Diagnostics* diag) {
  std::vector<ChannelTimeoutAction> out;
  const std::uint64_t e = srtt_ > 0 ? floor_u64(srtt_) : rtt_ms;
  const double base = std::max(2.5 * static_cast<double>(e), 100.0);
  const double step = static_cast<double>(e) / static_cast<double>(std::max<std::uint64_t>(window_, 1));
  std::uint64_t handled = 0;
  std::uint64_t repeated = 0;
  for (auto& entry : tx_ring_) {
    if (entry.status != 1) continue;
    const double backoff = entry.tries <= 1 ? 1.0 : std::pow(1.5, entry.tries - 1);
    // Entries queued behind others wait longer, and each resend multiplies the wait by 1.5. With e
    // 200, window 4, queue_position 2 and tries 3 this is (500 + 50 * 2) * 2.25 = 1350 ms.
    const std::uint64_t wait = floor_u64((base + step * static_cast<double>(entry.queue_position)) * backoff);
    const std::uint64_t deadline = sat_add(entry.sent_at_ms, wait);
    if (now_ms < deadline) continue;
    ++handled;
    // tries counts the first send too, so a limit of 8 allows seven resends and the next timeout
    // gives up.
    if (entry.tries >= max_tries_) {
      if (diag)
        diag->log_fields(DiagLevel::Debug, kTargetChannel, "channel: max retries exceeded — tearing down link", [&] {
          return std::vector<DiagField>{{"seq", num(std::uint64_t{entry.sequence})},
                                        {"tries", num(std::uint64_t{entry.tries})},
                                        {"max_tries", num(std::uint64_t{max_tries_})}};
        });
      // The status check at the top of the loop skips this entry in later calls, so its teardown
      // is reported once.
      entry.status = 3;
      out.emplace_back(ChannelTeardownAction{});
      break;
    }
    // Must be read before the increment: a first timeout does not count as repeated and so causes
    // no pacing backoff.
    if (entry.tries >= 2) ++repeated;
    ++entry.tries;
    entry.sent_at_ms = now_ms;
    out.emplace_back(ChannelRetransmitAction{pack_envelope(entry.msgtype, entry.sequence, entry.payload),
                                             entry.sequence, entry.tries});
    if (diag)
      diag->log_fields(DiagLevel::Debug, kTargetChannel, "channel: retransmit", [&] {
        return std::vector<DiagField>{{"seq", num(std::uint64_t{entry.sequence})},
                                      {"tries", num(std::uint64_t{entry.tries})},
                                      {"tx_ring", num(tx_ring_.size())},
                                      {"timeout_ms", num(wait)},
                                      {"pacing_ms", num(pacing_ms_)}};
      });
  }
  if (handled > 0) {
    for (std::uint64_t i = 0; i < handled; ++i) {
      update_window_tier(rtt_ms, diag);
      // Shrinks by one per expired entry, so three timeouts take a window of 5 to 2, and never
      // goes below the tier minimum.
      if (window_ > window_min_) --window_;
    }
    if (e != 0 && window_ != 0) pacing_ms_ = std::max<std::uint64_t>(e / window_, 1);
  }
  if (repeated >= 1 && pacing_ms_ != 0) {
    const std::uint64_t doublings = std::min<std::uint64_t>(repeated, 10);
    // Starts from the interval just recomputed for the smaller window. At 50 ms, one repeated
    // entry gives 100 and two give 200; the cap is one round trip.
    pacing_ms_ = std::min(sat_mul(pacing_ms_, 1ull << doublings), std::max<std::uint64_t>(e, 1));
    if (diag)
      diag->log_fields(DiagLevel::Debug, kTargetChannel, "channel: pacing backoff", [&] {
        return std::vector<DiagField>{{"pacing_ms", num(pacing_ms_)}, {"doublings", num(doublings)}, {"eff_rtt", num(e)}};
      });
  }
  return out;
}

Result<Bytes, ChannelSendError> Channel::send(std::uint16_t msgtype, ByteSpan payload, std::uint64_t now_ms,
                                              std::uint64_t link_mdu) {
  if (msgtype >= kChannelSystemMsgTypeBase) return unexpected(ChannelSendError{ChannelError::InvalidMsgType});
  // The first test keeps the unsigned subtraction from wrapping when the MDU is smaller than the
  // header.
  if (link_mdu < kEnvelopeHeaderLen || payload.size() > link_mdu - kEnvelopeHeaderLen)
    return unexpected(ChannelSendError{ChannelError::TooLarge});
  // The ring can hold more entries than the window after timeouts have shrunk it, hence >= and not
  // ==.
  if (tx_ring_.size() >= window_) return unexpected(ChannelSendError{ChannelError::Busy});
  // The first send is never paced. Resends leave last_send_ms_ alone, so they do not delay new
  // envelopes.
  if (last_send_ms_ && pacing_ms_ != 0) {
    const std::uint64_t ready = sat_add(*last_send_ms_, pacing_ms_);
    if (now_ms < ready) return unexpected(ChannelSendError{ChannelError::PacingDelay, ready});
  }
  TxEntry e;
  e.payload.assign(payload.begin(), payload.end());
  e.msgtype = msgtype;
  // Taken only after every refusal has been ruled out, so a refused send leaves no gap in the
  // sequence.
  e.sequence = next_tx_++;
  e.sent_at_ms = now_ms;
  // Read before the push, so an envelope sent into an empty ring gets 0 and no extra wait.
  e.queue_position = tx_ring_.size();
  e.status = 1;
  e.tries = 1;
  Bytes packed = pack_envelope(msgtype, e.sequence, payload);
  tx_ring_.push_back(std::move(e));
  last_send_ms_ = now_ms;
  return packed;
}

}  // namespace orvim::reticulum
