// Validation of the HTTPS start-up arguments and socket addresses.
#include "edge/transport/https/config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>

#include "edge/core/transport.hpp"
#include "persist/engine/config.hpp"

namespace orvim::edge::transport::https {

namespace {

bool valid_ip(const std::string& ip, bool v6) {
  // Sixteen bytes hold an IPv6 address; IPv4 fills four. inet_pton returns 1 only for well-formed
  // text, so 0 and -1 both count as invalid.
  unsigned char buf[16];
  return ::inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), buf) == 1;
}

}  // namespace

std::string SocketAddress::text() const {
  // The brackets keep the port's colon apart from those of an IPv6 address.
  return v6 ? "[" + ip + "]:" + std::to_string(port) : ip + ":" + std::to_string(port);
}

bool SocketAddress::unspecified() const {
  // The test is on the binary form, so "::" and "0:0:0:0:0:0:0:0" both count. Text that is not an
  // address gives false.
  unsigned char buf[16] = {};
  if (::inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), buf) != 1) return false;
  const std::size_t n = v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i) {
    if (buf[i] != 0) return false;
  }
  return true;
}

Result<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  const std::string bad = "invalid socket address syntax";
  SocketAddress a;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The length is checked before text[close + 1] is read. In "[::1]:8443" `close` is 4, the
    // colon is at 5 and the port starts at 6; "[::1]" alone fails here.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return unexpected(bad);
    a.ip = std::string(text.substr(1, close - 1));
    a.v6 = true;
    // A zone id ("%eth0") is not accepted: the listener binds a plain address.
    if (a.ip.find('%') != std::string::npos || !valid_ip(a.ip, true)) return unexpected(bad);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return unexpected(bad);
    // An IPv6 address without brackets ends here: "::1:8443" splits into "::1" and "8443", and
    // "::1" is no IPv4 address.
    a.ip = std::string(text.substr(0, colon));
    if (!valid_ip(a.ip, false)) return unexpected(bad);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return unexpected(bad);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars takes no sign or leading space for an unsigned value and stops at the first
  // non-digit, so "+80" and "80a" are both refused, as is 70000. Port 0 passes.
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return unexpected(bad);
  a.port = static_cast<std::uint16_t>(value);
  return a;
}

Result<std::optional<HttpsInitParams>, HttpsInitParamsError> HttpsInitParams::parse(
    std::optional<std::string_view> listen_addr, std::optional<std::string_view> tls_cert_path,
    std::optional<std::string_view> tls_key_path, bool mtls_required, std::optional<ByteSpan> bearer_secret,
    bool dev_self_signed) {
  // Without an address the result is a success holding nothing, and the other arguments are not
  // looked at, even when they conflict.
  if (!listen_addr) return std::optional<HttpsInitParams>();
  auto addr = parse_socket_address(*listen_addr);
  if (!addr) {
    return unexpected(HttpsInitParamsError{"https_listen_addr parse: " + addr.error()});
  }
  // One path is enough to conflict with development mode.
  if (dev_self_signed && (tls_cert_path || tls_key_path)) {
    return unexpected(
        HttpsInitParamsError{"conflicting TLS config: dev_self_signed and cert paths cannot both be set"});
  }
  // Outside development mode this refuses a missing pair as well as a single path.
  if (!dev_self_signed && !(tls_cert_path && tls_key_path)) {
    return unexpected(
        HttpsInitParamsError{"https_tls_cert_path and https_tls_key_path must both be set (got only one)"});
  }
  HttpsInitParams p;
  // The arguments are views of the caller's memory, so the result takes copies. Whether the files
  // exist or hold usable keys is not checked here.
  if (tls_cert_path) p.tls_cert_path = std::string(*tls_cert_path);
  if (tls_key_path) p.tls_key_path = std::string(*tls_key_path);
  if (bearer_secret) p.bearer_secret = Bytes(bearer_secret->begin(), bearer_secret->end());
  p.listen_addr = std::move(*addr);
  p.mtls_required = mtls_required;
  p.dev_self_signed = dev_self_signed;
  return std::optional<HttpsInitParams>(std::move(p));
}

}  // namespace orvim::edge::transport::https

namespace orvim::edge::transport::https {

namespace {

// The variable's value as a count; none when unset.
Result<std::optional<std::size_t>, std::string> env_count(const char* name, bool zero_ok) {
  const char* raw = std::getenv(name);
  if (!raw) return std::optional<std::size_t>();
  const std::string_view text(raw);
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // A variable that is set but empty is an error, unlike an unset one. A number too large for
  // size_t fails through `ec`, and "12x" fails because parsing stops before the end.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || (n == 0 && !zero_ok)) {
    return unexpected(std::string(name) + ": " + persist::engine::debug_quote(text) + " is not a " +
                      (zero_ok ? "whole number" : "positive whole number"));
  }
  return std::optional<std::size_t>(n);
}

// The variable's value as a byte size, read as every size setting of the
// node is read ("64MiB", "1.5 GB", "1048576"); none when unset. Zero is
// refused: no body could ever be held.
Result<std::optional<std::size_t>, std::string> env_bytes(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::optional<std::size_t>();
  auto b = persist::engine::parse_byte_size(raw);
  if (!b) return unexpected(std::string(name) + ": " + b.error().message());
  if (*b == 0) {
    return unexpected(std::string(name) + ": " + persist::engine::debug_quote(raw) +
                      " is zero bytes; a size above zero is needed");
  }
  // Where size_t is narrower than 64 bits, a larger size becomes the greatest size_t instead of
  // wrapping to a small one.
  return std::optional<std::size_t>(
      static_cast<std::size_t>(std::min<std::uint64_t>(*b, std::numeric_limits<std::size_t>::max())));
}

}  // namespace

Result<void, std::string> limits_from_environment(HttpLimits& limits) {
  // Each row ties a variable to the field it overrides. `zero_ok` matters to counts only, since
  // env_bytes refuses zero itself.
  struct Knob {
    const char* name;
    std::size_t HttpLimits::*field;
    bool zero_ok;
    bool bytes;
  } knobs[] = {
      {"ORVIM_HTTPS_MAX_CONNECTIONS", &HttpLimits::max_connections, false, false},
      {"ORVIM_HTTPS_MAX_CONNECTIONS_PER_ADDRESS", &HttpLimits::max_connections_per_address, false, false},
      {"ORVIM_HTTPS_NEW_ADDRESS_RESERVE", &HttpLimits::new_address_reserve, true, false},
      {"ORVIM_HTTPS_BODY_MEMORY_BYTES", &HttpLimits::body_memory_budget, false, true},
      {"ORVIM_HTTPS_BODY_MEMORY_SHARE_BYTES", &HttpLimits::body_memory_share, false, true},
  };
  // Overrides collect in a copy that is assigned back only after every check passes, so an error
  // leaves the caller's limits as they were.
  HttpLimits out = limits;
  for (const auto& k : knobs) {
    auto v = k.bytes ? env_bytes(k.name) : env_count(k.name, k.zero_ok);
    if (!v) return unexpected(v.error());
    if (*v) out.*k.field = **v;
  }
  // Checked after the loop because either value may come from the environment or from the caller.
  // With the default reserve of 64, setting only the connection limit to 64 fails (64 >= 64),
  // while 65 passes. The body share needs no such check, as body_share() caps it at the budget.
  if (out.new_address_reserve >= out.max_connections) {
    return unexpected(std::string("ORVIM_HTTPS_NEW_ADDRESS_RESERVE: must stay below the connection limit (") +
                      std::to_string(out.max_connections) + ")");
  }
  limits = out;
  return {};
}

}  // namespace orvim::edge::transport::https
