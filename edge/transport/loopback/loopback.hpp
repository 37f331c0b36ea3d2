// An in-process transport for tests and benchmarks: edges of one process
// reach each other through a shared hub keyed by federation key id. An edge
// is reachable while its listen loop runs; otherwise sends to it fail as
// unreachable, like a peer that is down.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "edge/core/transport.hpp"

namespace orvim::edge::transport::loopback {

inline constexpr std::string_view kLoopbackTransportId = "loopback";

class LoopbackHub {
 public:
  // Registers `key_id`'s sink; false when that key already listens.
  bool attach(const std::string& key_id, InboundSink sink);
  void detach(const std::string& key_id);
  InboundSink find(const std::string& key_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, InboundSink> sinks_;
};

class LoopbackTransport final : public EdgeTransport {
 public:
  LoopbackTransport(std::shared_ptr<LoopbackHub> hub, std::string local_key_id)
      : hub_(std::move(hub)), local_key_id_(std::move(local_key_id)) {}

  std::string_view id() const override { return kLoopbackTransportId; }
  // Unreachable when nobody listens under the key; Io when its inbound
  // channel is full (a loopback peer never blocks its sender).
  Result<SendOutcome, TransportError> send(std::string_view destination_key_id, ByteSpan envelope) override;
  // Listens until `shutdown` or until the sink is closed; a second call
  // while one runs is refused as Config.
  Result<void, TransportError> listen(InboundSink sink) override;
  // Takes this edge off the hub (it becomes unreachable) and ends listen.
  void shutdown();

 private:
  std::shared_ptr<LoopbackHub> hub_;
  std::string local_key_id_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

}  // namespace orvim::edge::transport::loopback
