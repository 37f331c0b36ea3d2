// The contract every edge transport meets: a fixed identifier, sending one
// envelope to a federation key id, and a listen loop that puts what arrives
// on the edge's inbound channel.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "base/wake_word.hpp"
#include "edge/core/error.hpp"

namespace orvim::edge {

struct SendOutcome {
  enum class Kind : std::uint8_t { Delivered, Rejected, Queued };
  Kind kind = Kind::Delivered;
  std::string code;     // Rejected
  std::string message;  // Rejected

  static SendOutcome delivered() { return {Kind::Delivered, {}, {}}; }
  static SendOutcome queued() { return {Kind::Queued, {}, {}}; }
  static SendOutcome rejected(std::string c, std::string m) { return {Kind::Rejected, std::move(c), std::move(m)}; }
};

struct ListenerEvent {
  Bytes bytes;
  std::optional<std::string> sender_key_id;  // advisory; the edge verifies itself
  std::string transport_id;
  UtcTime received_at;
};

// The default byte bound of the inbound channel: room for eight items of
// the largest size a transport hands over (8 MiB).
inline constexpr std::uint64_t kInboundChannelMaxBytes = 67108864;

// The edge's bounded inbound channel, bounded twice: by item count and by
// the bytes it holds. `put` waits while the count is at its bound and fails
// only once the channel is closed; an item that would take the held bytes
// over the byte bound is dropped at once instead (counted, and reported to
// the drop observer), so a peer flooding large items can neither grow the
// queue without limit nor hold a listen loop. `take` waits for an item and
// returns none once the channel is closed and drained.
class InboundChannel {
 public:
  // Called outside the channel's lock with the dropped item and the bytes
  // held at that moment.
  using DropObserver = std::function<void(const ListenerEvent&, std::uint64_t held_bytes)>;

  explicit InboundChannel(std::size_t capacity, std::uint64_t max_bytes = kInboundChannelMaxBytes)
      : capacity_(capacity == 0 ? 1 : capacity), max_bytes_(max_bytes == 0 ? 1 : max_bytes) {}

  bool put(ListenerEvent event);
  // put without waiting: false when full (by count or bytes) or closed.
  bool try_put(ListenerEvent event);
  // put without waiting that leaves `event` as it was unless it was taken,
  // so an asynchronous sender can retry without copying the bytes again.
  // Over the byte bound it too is refused (the sender waits and retries);
  // only an item larger than the whole bound is dropped and reported taken.
  bool offer(ListenerEvent& event);
  std::optional<ListenerEvent> take();
  // take without waiting.
  std::optional<ListenerEvent> try_take();
  void close();
  bool closed() const;

  void set_drop_observer(DropObserver observer);
  std::uint64_t held_bytes() const;
  // Items refused for the byte bound, and their bytes.
  std::uint64_t dropped_items() const;
  std::uint64_t dropped_bytes() const;

 private:
  bool over_bytes(const ListenerEvent& event) const { return event.bytes.size() > max_bytes_ - held_bytes_; }
  void report_drop(const ListenerEvent& event, std::uint64_t held);
  std::optional<ListenerEvent> pop_locked();

  mutable std::mutex mu_;
  std::condition_variable not_full_;
  // The taker sleeps on a word rather than a condition variable: a wait on
  // one leaves its mutex marked contended, so every take would pay a wake
  // system call on unlock with nobody to wake.
  WakeWord not_empty_;
  std::deque<ListenerEvent> items_;
  std::size_t capacity_;
  std::uint64_t max_bytes_;
  std::uint64_t held_bytes_ = 0;
  std::uint64_t dropped_items_ = 0;
  std::uint64_t dropped_bytes_ = 0;
  std::shared_ptr<const DropObserver> observer_;
  bool closed_ = false;
};

using InboundSink = std::shared_ptr<InboundChannel>;

class EdgeTransport {
 public:
  virtual ~EdgeTransport() = default;
  // The transport's fixed identifier ("http" for HTTPS).
  virtual std::string_view id() const = 0;
  // Sends one envelope as given; an envelope over 8 MiB is refused with
  // BodyTooLarge. Safe to call concurrently and before listen.
  virtual Result<SendOutcome, TransportError> send(std::string_view destination_key_id, ByteSpan envelope) = 0;
  // Runs the inbound side until the transport's source of traffic ends,
  // putting one ListenerEvent per envelope into `sink`. Called once.
  virtual Result<void, TransportError> listen(InboundSink sink) = 0;
  // Whether the listen got going (a server bound its address). A listen that
  // ends without ever having started is a failed start, reported by whoever
  // awaits it, not a transport that stopped.
  virtual bool started_listening() const { return true; }
};

}  // namespace orvim::edge
