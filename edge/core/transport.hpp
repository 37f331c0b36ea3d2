// The contract every edge transport meets: a fixed identifier, sending one
// envelope to a federation key id, and a listen loop that puts what arrives
// on the edge's inbound channel.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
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

// The edge's bounded inbound channel. `put` waits while it is full and fails
// only once the channel is closed; `take` waits for an item and returns none
// once the channel is closed and drained.
class InboundChannel {
 public:
  explicit InboundChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  bool put(ListenerEvent event);
  // put without waiting: false when full or closed.
  bool try_put(ListenerEvent event);
  // put without waiting that leaves `event` as it was unless it was taken,
  // so an asynchronous sender can retry without copying the bytes again.
  bool offer(ListenerEvent& event);
  std::optional<ListenerEvent> take();
  // take without waiting.
  std::optional<ListenerEvent> try_take();
  void close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<ListenerEvent> items_;
  std::size_t capacity_;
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
};

}  // namespace orvim::edge
