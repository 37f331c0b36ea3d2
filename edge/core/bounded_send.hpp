// Sends with a bound: what a transport whose sends can wait a long time
// (the mesh waits up to 30 s for a link and 120 s for the proof of a
// transfer) offers beside `EdgeTransport::send`, so that a service that runs
// on a cadence, or that is stopping, need not sit out a silent peer.
//
// A caller holding an `EdgeTransport` asks for this side with
// `send_within`, which falls back to the plain send for a transport whose
// sends never wait long (loopback, HTTPS with its own request timeouts).
#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

#include "edge/core/transport.hpp"

namespace orvim::edge {

// A deadline, and a flag whose setting ends the send's waits early. A send
// ended by the deadline fails with Timeout, one ended by the flag with Io
// "send cancelled". The flag must outlive the send.
struct SendBounds {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  const std::atomic<bool>* cancel = nullptr;

  bool cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_acquire); }
};

class BoundedSender {
 public:
  virtual ~BoundedSender() = default;
  // `EdgeTransport::send` whose waits end at the bounds. Safe to call
  // concurrently.
  virtual Result<SendOutcome, TransportError> send_bounded(std::string_view destination_key_id, ByteSpan envelope,
                                                           const SendBounds& bounds) = 0;
};

// Sends through `transport` within `bounds` when it offers bounded sends,
// else with its plain send.
inline Result<SendOutcome, TransportError> send_within(EdgeTransport& transport, std::string_view destination_key_id,
                                                       ByteSpan envelope, const SendBounds& bounds) {
  if (auto* bounded = dynamic_cast<BoundedSender*>(&transport))
    return bounded->send_bounded(destination_key_id, envelope, bounds);
  return transport.send(destination_key_id, envelope);
}

}  // namespace orvim::edge
