// The in-process loopback transport.
#include "edge/transport/loopback/loopback.hpp"

#include <chrono>

namespace orvim::edge::transport::loopback {

// Delivers envelopes between edges of one process by finding the destination's sink in a shared
// map and putting the event into it on the sender's own thread. `listen` attaches the sink,
// blocks, then detaches it; `send` succeeds only in between. The hub's lock covers just the map:
// `find` copies the handle out, so the put runs without that lock.
bool LoopbackHub::attach(const std::string& key_id, InboundSink sink) {
  std::lock_guard lock(mu_);
  return sinks_.emplace(key_id, std::move(sink)).second;
}

void LoopbackHub::detach(const std::string& key_id) {
  std::lock_guard lock(mu_);
  sinks_.erase(key_id);
}

InboundSink LoopbackHub::find(const std::string& key_id) const {
  std::lock_guard lock(mu_);
  auto it = sinks_.find(key_id);
  return it == sinks_.end() ? nullptr : it->second;
}

Result<SendOutcome, TransportError> LoopbackTransport::send(std::string_view destination_key_id, ByteSpan envelope) {
  if (envelope.size() > kTransportMaxEnvelopeBytes) {
    return unexpected(TransportError::body_too_large(envelope.size(), kTransportMaxEnvelopeBytes));
  }
  InboundSink sink = hub_->find(std::string(destination_key_id));
  // Null means nobody is attached. The closed check covers the gap of up to about 20 ms before
  // `listen` notices the closing and detaches.
  if (!sink || sink->closed()) {
    return unexpected(TransportError::unreachable("no loopback listener for " + std::string(destination_key_id)));
  }
  ListenerEvent e{Bytes(envelope.begin(), envelope.end()), local_key_id_, std::string(kLoopbackTransportId),
                  utc_now()};
  if (!sink->try_put(std::move(e))) return unexpected(TransportError::io("loopback inbound channel full"));
  return SendOutcome::delivered();
}

Result<void, TransportError> LoopbackTransport::listen(InboundSink sink) {
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  if (!hub_->attach(local_key_id_, sink)) return unexpected(TransportError::config("loopback listen already running"));
  std::unique_lock lock(mu_);
  // The sink has no way to wake us when it closes; look again every 20 ms.
  while (!stopping_ && !sink->closed()) cv_.wait_for(lock, std::chrono::milliseconds(20));
  // Needed when the loop ended because the sink closed. After `shutdown` the key is already gone
  // and erasing it again does nothing.
  hub_->detach(local_key_id_);
  return {};
}

void LoopbackTransport::shutdown() {
  hub_->detach(local_key_id_);
  std::lock_guard lock(mu_);
  stopping_ = true;
  cv_.notify_all();
}

}  // namespace orvim::edge::transport::loopback
