// The HTTP/2 side of the inbound server as a sans-I/O object over the
// nghttp2 session API: bytes from the peer go in through `receive`, bytes to
// write come out of `take_output`, complete requests come out through the
// callback. The server's connection task does the socket work; the fuzz
// target drives the same object with raw bytes.
//
// Limits (from HttpLimits):
//   1. a stream's header block over max_header_bytes is answered 431 (its
//      fields past the limit are not kept);
//   2. a body over max_body_bytes (declared or received) is answered 413 and
//      the rest of it discarded;
//   3. at most max_concurrent_streams streams at once (announced in SETTINGS
//      and enforced by nghttp2);
//   4. every body byte held is reserved from the server-wide BodyBudget
//      (within the share of the peer's address and, once authorized, of
//      its key), and the bodies of one connection stay under
//      kMaxBufferedBodyBytes; a stream that would pass either is refused
//      (REFUSED_STREAM);
//   5. `expire` resets streams still receiving after request_timeout.
// Routing is decided at the end of the headers: 404 for another path, 405
// for another method on the inbound path; those bodies are discarded.
//
// Authorization before the body: with an `on_authorize` hook the streams
// open with a flow-control window of 0 (SETTINGS_INITIAL_WINDOW_SIZE), and
// a stream's window opens only once the hook's answer, `authorized`, comes;
// a refusal is a `respond` and the body is never asked for. A client may
// send up to the protocol's default window (65,535 bytes) per stream before
// it has seen our SETTINGS; those bytes wait, reserved from the budget. Flow
// control is ours (no automatic WINDOW_UPDATE): bytes are given back to the
// peer's windows only once they are buffered for a granted stream or
// discarded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "edge/transport/https/body_budget.hpp"
#include "edge/transport/https/config.hpp"

namespace orvim::edge::transport::https {

struct InboundRequest {
  std::int32_t stream_id = 0;  // HTTP/2 only
  std::optional<std::string> authorization;  // the first Authorization header
  std::optional<std::string> sender_key_id;  // from `authorized`
  Bytes body;
  BodyReservation reservation;  // the body's bytes, taken from the budget
};

class H2ServerSession {
 public:
  static constexpr std::size_t kMaxBufferedBodyBytes = 32u << 20;
  using OnRequest = std::function<void(InboundRequest)>;
  // A stream's headers passed the route checks; the hook answers later
  // (never from inside the call) with `authorized` or `respond`.
  using OnAuthorize = std::function<void(std::int32_t stream_id, std::optional<std::string> authorization)>;

  struct Hooks {
    OnRequest on_request;
    OnAuthorize on_authorize;  // empty: every request is authorized
  };

  // Builds the session and queues the server's SETTINGS. `budget` may be
  // null (no server-wide bound); body bytes count against `source` (the
  // peer's address) and, once authorized, the stream's kid. None when
  // nghttp2 cannot allocate it.
  static std::unique_ptr<H2ServerSession> create(const HttpLimits& limits, std::shared_ptr<BodyBudget> budget,
                                                 Hooks hooks, std::string source = {});
  ~H2ServerSession();
  H2ServerSession(const H2ServerSession&) = delete;
  H2ServerSession& operator=(const H2ServerSession&) = delete;

  // Feeds bytes read from the peer; false on a connection-level protocol
  // error (the connection should be closed once pending output is written).
  bool receive(ByteSpan bytes);
  // Answers a stream (ignored when the stream is gone).
  void respond(std::int32_t stream_id, unsigned status, std::string body);
  // The stream's request may send its body; `kid` goes with the request
  // and its body counts against the key's share from now on (a stream whose
  // early bytes already pass that share is refused). Ignored when the
  // stream is gone or already answered.
  void authorized(std::int32_t stream_id, std::optional<std::string> kid);
  // Appends the frames ready to be written to `out`; false on an error.
  bool take_output(std::string& out);
  // True when neither side wants anything more of the connection.
  bool finished() const;
  std::size_t open_streams() const;
  // Resets streams that are still receiving their request after `limit`.
  void expire(std::chrono::steady_clock::time_point now, std::chrono::milliseconds limit);
  // Queues a GOAWAY (NO_ERROR) naming the last stream this side took: a
  // connection closed for being idle tells its client so, and the client
  // knows that no request it sends after that was taken (it may send it
  // again on a new connection). The session is finished once it is written.
  void go_away();

  struct Impl;

 private:
  explicit H2ServerSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvim::edge::transport::https
