// Fuzz target: the HTTP/1.1 request path of the inbound server: Beast's
// request parser with the server's header and body limits, fed in two
// pieces, then the route decision. A request that parses whole within the
// limits must have a body no larger than the limit.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/vector_body.hpp>

#include <cstdint>
#include <cstdlib>

#include "edge/transport/https/route.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = boost::beast::http;
  using namespace orvim::edge::transport::https;
  HttpLimits limits;
  limits.max_body_bytes = 4096;  // small, so the fuzzer can reach it
  limits.max_header_bytes = 2048;
  http::request_parser<http::vector_body<std::uint8_t>> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  parser.body_limit(limits.max_body_bytes);
  parser.eager(true);
  boost::beast::error_code ec;
  const std::size_t half = size / 2;
  std::size_t used = parser.put(boost::asio::buffer(data, half), ec);
  if (ec == http::error::need_more) ec = {};
  if (!ec) {
    // What the parser left unread is offered again with the rest.
    used += parser.put(boost::asio::buffer(data + used, size - used), ec);
  }
  if (parser.is_header_done()) {
    const auto& req = parser.get();
    std::optional<std::uint64_t> declared;
    if (parser.content_length()) declared = *parser.content_length();
    const unsigned status = early_status(req.method_string(), req.target(), declared, limits);
    if (status != 0 && status != 404 && status != 405 && status != 413) std::abort();
    if (parser.is_done() && req.body().size() > limits.max_body_bytes) std::abort();
  }
  return 0;
}
