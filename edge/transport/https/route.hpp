// The inbound route's decision on a request head, shared by the HTTP/1.1
// and HTTP/2 paths so that both answer alike before any body is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "edge/transport/https/config.hpp"

namespace orvim::edge::transport::https {

// 0 when the request may go on to its body; otherwise the status to answer
// at once: 404 for any path but /edge/inbound (query strings included), 405
// for another method on it, 413 for a declared length over the body limit.
inline unsigned early_status(std::string_view method, std::string_view target,
                             std::optional<std::uint64_t> content_length, const HttpLimits& limits) {
  if (target != kInboundPath) return 404;
  if (method != "POST") return 405;
  if (content_length && *content_length > limits.max_body_bytes) return 413;
  return 0;
}

}  // namespace orvim::edge::transport::https
