// The HTTPS transport's outbound HTTP/1.1 client: POST over TLS with a pool
// of kept-alive connections per origin and one time limit for the whole
// request (connect, TLS, write, response).
//
// Pool rules:
//   1. a connection returns to the pool only after a complete response that
//      allows keep-alive; at most max_idle_per_origin wait per origin, and
//      one idle longer than idle_keepalive is closed instead of reused;
//   2. a request that fails on a reused connection before any response byte
//      arrived is tried once more on a fresh connection (the server may have
//      closed the idle connection in the meantime); POSTing an envelope twice
//      is harmless because the receiving edge refuses replays.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "edge/transport/https/config.hpp"

namespace orvim::edge::transport::https {

// "https://host[:port][/path]" with host a DNS name, an IPv4 address or a
// bracketed IPv6 address; the port defaults to 443 and the path to "/".
struct HttpsUrl {
  std::string host;  // without brackets
  std::uint16_t port = 443;
  std::string target;  // path and query
  bool host_is_ip = false;
};

// Error: "invalid URL: {}".
Result<HttpsUrl, std::string> parse_https_url(std::string_view url);

// "429 Too Many Requests"; "599 <unknown status code>" for a number without
// a standard reason phrase.
std::string render_status(unsigned status);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A response body as text in the charset its Content-Type declares: UTF-8
// when it declares none or one the C library does not know; the Latin-1 and
// ASCII labels read as windows-1252; UTF-16 either way round; any other
// label through iconv. A byte-order mark decides over the label and is
// dropped. Undecodable bytes become U+FFFD.
std::string response_text(std::string_view body, std::string_view content_type);

struct HttpResponse {
  unsigned status = 0;
  std::string body;  // as received (bounded)
  std::string content_type;
};

// Cancelled: the caller's stop check ended the wait.
enum class ClientErrorKind : std::uint8_t { Timeout, Connect, Other, Cancelled };

struct ClientError {
  ClientErrorKind kind = ClientErrorKind::Other;
  std::string text;
};

class HttpClient {
 public:
  // `io` runs the requests; it must be run by threads other than the callers
  // of `post` and outlive the client.
  HttpClient(boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> tls, HttpsClientConfig config);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` with content-type application/json to `url` and waits for
  // the answer. Blocks the caller (never call it on an `io` thread).
  //
  // The wait also ends, within 50 ms, when `stop` (looked at every 50 ms)
  // returns true (Cancelled) or when `until` passes (Timeout): the request
  // is abandoned and its connection closed, so a stopping edge never sits
  // out a silent peer's request timeout.
  Result<HttpResponse, ClientError> post(
      const std::string& url, ByteSpan body, const std::function<bool()>& stop = {},
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

  std::chrono::milliseconds timeout() const { return timeout_; }
  // Connections opened so far (for tests of the pool).
  std::uint64_t connections_opened() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::chrono::milliseconds timeout_;
};

}  // namespace orvim::edge::transport::https
