// The inbound HTTPS server: one TLS port, POST /edge/inbound, HTTP/1.1
// (Beast) or HTTP/2 (nghttp2) chosen by the client's first bytes.
// Internal to the HTTPS transport.
//
// Connection life:
//   accept (a slot: per-address cap, reserve for new addresses, at the cap
//   the oldest connection still in its handshake is displaced) -> TLS
//   handshake (deadline handshake_timeout, or the shorter
//   handshake_timeout_under_pressure once half the slots are taken; client
//   certificate checked when mutual TLS is on) -> read until the 24-byte
//   HTTP/2 preface is seen or ruled out -> HTTP/1.1 keep-alive loop, or
//   HTTP/2 session with a writer task and a one-second ticker that resets
//   late streams and closes idle or stalled connections.
// A request, on either protocol, in this order: headers bounded (431);
// route, method and declared length (404, 405, 413); the bearer check from
// the headers alone (401, body never read); room for the body in the
// server-wide body budget, within the shares of the connection's address
// and the token's key (503 / REFUSED_STREAM); the body, bounded (413);
// the hand-off to the sink (202, or 503 when the channel is closed).
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>

#include "base/error.hpp"
#include "edge/core/transport.hpp"
#include "edge/transport/https/config.hpp"

namespace orvim::edge::transport::https {

class LookupPool;

class HttpsServer {
 public:
  // Builds the TLS settings (Config error), emits "HTTPS transport
  // listening", binds (Io error) and starts accepting on `io`. `pool` must
  // outlive the server.
  static Result<std::shared_ptr<HttpsServer>, TransportError> start(boost::asio::io_context& io,
                                                                    const HttpServerConfig& config, InboundSink sink,
                                                                    LookupPool& pool);
  ~HttpsServer();

  std::uint16_t port() const;
  // Stops accepting; open connections carry on.
  void stop_accepting();
  std::size_t open_connections() const;
  // Connection slots taken, body bytes reserved now and at most so far,
  // reservations refused so far.
  struct Load {
    std::size_t connections = 0, body_bytes = 0, body_bytes_peak = 0, body_refusals = 0;
  };
  Load load() const;
  // Stops accepting and closes every open connection; idempotent.
  void stop();
  // True once the accept loop has ended; `error` then holds its failure.
  bool ended() const;
  std::optional<TransportError> error() const;

  struct State;

 private:
  explicit HttpsServer(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orvim::edge::transport::https
