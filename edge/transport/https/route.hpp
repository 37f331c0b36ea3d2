// The inbound route's decision on a request head, shared by the HTTP/1.1
// and HTTP/2 paths so that both answer alike before any body is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "edge/transport/https/config.hpp"

namespace orvim::edge::transport::https {

// The path of a request target: the query is no part of it, and the
// absolute form ("https://host:port/path?query", which a server must accept
// as well as the usual "/path?query") is reduced to its path. Any other form
// ("*", "host:port") is returned whole and so matches no route.
inline std::string_view request_path(std::string_view target) {
  auto without_query = [](std::string_view t) { return t.substr(0, t.find('?')); };
  if (target.starts_with('/')) return without_query(target);
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return target;
  const std::string_view rest = target.substr(scheme_end + 3);
  const std::size_t path_start = rest.find_first_of("/?");
  if (path_start == std::string_view::npos || rest[path_start] == '?') return "/";
  return without_query(rest.substr(path_start));
}

// 0 when the request may go on to its body; otherwise the status to answer
// at once: 404 for any path but /edge/inbound (the query is not looked at),
// 405 for another method on it, 413 for a declared length over the body
// limit.
inline unsigned early_status(std::string_view method, std::string_view target,
                             std::optional<std::uint64_t> content_length, const HttpLimits& limits) {
  if (request_path(target) != kInboundPath) return 404;
  if (method != "POST") return 405;
  if (content_length && *content_length > limits.max_body_bytes) return 413;
  return 0;
}

}  // namespace orvim::edge::transport::https
