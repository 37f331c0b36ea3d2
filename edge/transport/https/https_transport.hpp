// The HTTPS edge transport: sends envelopes as POSTs to the URL configured
// for the destination, and serves POST /edge/inbound to other edges.
//
// Threads: the transport owns a small Asio runtime (two I/O threads) shared
// by its server and client, and a bounded pool for directory lookups. `send`
// and `listen` block their callers, as the edge's transport contract asks.
//
// Listen life: client-only mode (no certificate) parks until `shutdown` or
// until the inbound channel closes, holding no socket; otherwise it serves
// until the server fails (Config before binding, Io on bind or accept), the
// channel closes or `shutdown` is called. Closing the channel is how the
// edge stops its listeners.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "edge/core/bounded_send.hpp"
#include "edge/core/transport.hpp"
#include "edge/transport/https/config.hpp"

namespace orvim::edge::transport::https {

class HttpsTransport final : public EdgeTransport, public BoundedSender {
 public:
  // Builds the client (Config errors of the CA pool and client identity);
  // the server's files are read only when `listen` starts.
  static Result<std::shared_ptr<HttpsTransport>, TransportError> create(
      HttpServerConfig server, HttpsClientConfig client, std::map<std::string, std::string> peer_urls);
  ~HttpsTransport() override;

  std::string_view id() const override { return kHttpTransportId; }
  // Unreachable "no HTTPS URL configured for destination_key_id={}",
  // BodyTooLarge, Timeout, Unreachable (connect/TLS), Io, or the outcome:
  // Delivered (2xx), Rejected "unauthorized" / "rate_limited" /
  // "client_error" (4xx).
  Result<SendOutcome, TransportError> send(std::string_view destination_key_id, ByteSpan envelope) override;
  // `send` whose wait also ends at the bounds: Timeout at the deadline, Io
  // "send cancelled" when the flag is set (each seen within 50 ms).
  Result<SendOutcome, TransportError> send_bounded(std::string_view destination_key_id, ByteSpan envelope,
                                                   const SendBounds& bounds) override;
  Result<void, TransportError> listen(InboundSink sink) override;
  bool started_listening() const override;

  // Ends a running listen (and makes later ones return at once), and ends
  // the sends in flight (Io "send cancelled") and any later one: a stopping
  // edge does not wait for a request's timeout.
  void shutdown();
  // The port the server listens on, once it does; waits up to `timeout`, and
  // answers nothing at once when the listen could not start (a taken port).
  std::optional<std::uint16_t> wait_listening(std::chrono::milliseconds timeout) const;
  // How the server's start went once `listen` has tried it: the port it
  // listens on (0 in client-only mode), or the error that ended the listen
  // (Config before binding: certificate, key, authentication; Io: the bind).
  // Waits up to `timeout`; a listen that has not reported by then, or a
  // transport shut down first, gives Io "HTTPS listen on {addr}: did not
  // start within {n} ms" / "... shut down before it started".
  Result<std::uint16_t, TransportError> wait_started(std::chrono::milliseconds timeout) const;
  // Connections the client has opened so far.
  std::uint64_t client_connections_opened() const;
  // What the server holds now for its peers (zeros while not listening).
  struct InboundLoad {
    std::size_t connections = 0;        // connection slots taken
    std::size_t body_bytes = 0;         // request bodies reserved from the budget now
    std::size_t body_bytes_peak = 0;    // the most ever reserved at once
    std::size_t body_refusals = 0;      // reservations refused (budget or a share spent)
  };
  InboundLoad inbound_load() const;

  struct Impl;

 private:
  explicit HttpsTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvim::edge::transport::https
