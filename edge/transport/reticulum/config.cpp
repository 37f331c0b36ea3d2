// Configuration defaults, socket-address texts and applying interface specs.
#include "edge/transport/reticulum/config.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>

#include "reticulum-std/interfaces/udp.hpp"

namespace orvim::edge::transport::reticulum {

namespace rstd = orvim::reticulum::std_;

// Turns configuration values into what the node builder needs: address texts into `SocketAddr`,
// and interface specs into builder calls plus the name and kind kept for each.
// `apply_interface_spec` dispatches on the spec's type and handles one spec per call, so the
// caller must pass the same `LocalNames` for all specs of one start; that record is what lets a
// later Local spec see an earlier one. Refusals come back as Config errors and leave the builder
// untouched.
std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:4242" the "]:" is at index 4, so the host is the 3 characters from index 1,
    // "::1", and the port text starts at index 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    in6_addr a6{};
    if (::inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return std::nullopt;
  } else {
    // An IPv6 address without brackets does not slip through: "::1:4242" splits at the last colon
    // into "::1" and "4242", and the IPv4 parser below refuses "::1".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    in_addr a4{};
    if (::inet_pton(AF_INET, std::string(host).c_str(), &a4) != 1) return std::nullopt;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // `from_chars` stops at the first character that is no digit, so the end check is what refuses
  // "42x". The upper bound keeps the cast below from wrapping: 65535 passes, 65536 does not. Port
  // 0 is accepted.
  if (ec != std::errc{} || end != port.data() + port.size() || port.empty() || value > 65535) return std::nullopt;
  return SocketAddr{std::string(host), static_cast<std::uint16_t>(value)};
}

std::string SocketAddr::to_string() const {
  // Of the two address forms only IPv6 contains a colon, so it gets its brackets back and the
  // result can be parsed again.
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

ReticulumTransportConfig ReticulumTransportConfig::make(std::string identity_path, std::string identity_key_id) {
  ReticulumTransportConfig c;
  c.identity_path = std::move(identity_path);
  c.identity_key_id = std::move(identity_key_id);
  // Dereferenced without a check because this literal parses; a replacement text that does not
  // parse would be undefined behaviour here.
  c.listen_addr = *SocketAddr::parse("0.0.0.0:4242");
  return c;
}

// Callable only on an rvalue, for chaining onto `make`. The result refers to this same object, so
// move it into a variable before the temporary ends.
ReticulumTransportConfig&& ReticulumTransportConfig::with_interface(InterfaceSpec spec) && {
  interfaces.push_back(std::move(spec));
  return std::move(*this);
}

InterfaceStats InterfaceStats::make(std::string name, std::string kind, std::string status, std::uint64_t a,
                                    std::uint64_t b) {
  InterfaceStats s;
  s.name = std::move(name);
  s.kind = std::move(kind);
  // Must come before the next line, which moves `status` away.
  s.online = status == "online";
  s.status = std::move(status);
  s.value_a = a;
  s.value_b = b;
  return s;
}

namespace {

constexpr std::string_view kLocalConflict =
    "Local interface conflict: transport is configured as both Local server and Local client (mutually exclusive "
    "on one node)";

// Empty pieces are dropped and spaces are kept: "eth0,,wlan0," gives "eth0" and "wlan0", while "a,
// b" gives "a" and " b". An empty text gives an empty list.
std::vector<std::string> split_devices(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto end = comma == std::string::npos ? text.size() : comma;
    if (end > start) out.push_back(text.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Formats a number already scaled by the caller, with three decimals; it serves the kHz figure as
// well as the MHz one.
std::string mhz(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

}  // namespace

Result<AppliedInterface, TransportError> apply_interface_spec(rstd::ReticulumNodeBuilder& builder,
                                                              const InterfaceSpec& spec, LocalNames& names) {
  // `std::visit` picks the overload by the spec's type. A new alternative in `InterfaceSpec` does
  // not compile until it has an overload here.
  struct Visitor {
    rstd::ReticulumNodeBuilder& b;
    LocalNames& names;
    Result<AppliedInterface, TransportError> operator()(const spec::Auto& s) const {
      rstd::AutoInterfaceSettings a;
      // Only options that are set are copied, so the others keep the defaults of
      // `AutoInterfaceSettings`.
      if (s.group_id) a.group_id.assign(s.group_id->begin(), s.group_id->end());
      if (s.discovery_scope) a.discovery_scope = *s.discovery_scope;
      if (s.devices) a.devices = split_devices(*s.devices);
      if (s.ignored_devices) a.ignored_devices = split_devices(*s.ignored_devices);
      if (s.discovery_port) a.discovery_port = *s.discovery_port;
      if (s.data_port) a.data_port = *s.data_port;
      if (s.multicast_loopback) a.multicast_loopback = *s.multicast_loopback;
      b.add_auto_interface(a);
      return AppliedInterface{"auto", "AutoInterface"};
    }
    Result<AppliedInterface, TransportError> operator()(const spec::TcpServer& s) const {
      b.add_tcp_server_interface(s.listen.ip, s.listen.port);
      return AppliedInterface{"tcp-server-" + s.listen.to_string(), "TCPServerInterface"};
    }
    Result<AppliedInterface, TransportError> operator()(const spec::TcpClient& s) const {
      b.add_tcp_client_interface(s.target.ip, s.target.port);
      return AppliedInterface{"tcp-client-" + s.target.to_string(), "TCPClientInterface"};
    }
    Result<AppliedInterface, TransportError> operator()(const spec::Udp& s) const {
      b.add_udp_interface(s.listen.ip, s.listen.port, s.forward.ip, s.forward.port);
      return AppliedInterface{"udp-" + s.listen.to_string(), "UDPInterface"};
    }
    Result<AppliedInterface, TransportError> operator()(const spec::Local& s) const {
      // Each role looks for the name left by the other one: a server spec is refused once a client
      // name is recorded, and the reverse. A second spec of the same role is accepted and replaces
      // the recorded name.
      if (s.server ? names.client.has_value() : names.server.has_value()) {
        return unexpected(TransportError::config(std::string(kLocalConflict)));
      }
      (s.server ? names.server : names.client) = s.instance_name;
      return AppliedInterface{std::string("local-") + (s.server ? "server" : "client") + "-" + s.instance_name,
                              "LocalInterface"};
    }
    // Echoes the settings in readable units so the operator can carry them over: 867200000 Hz is
    // shown as 867.200 MHz and 125000 Hz as 125.000 kHz.
    Result<AppliedInterface, TransportError> operator()(const spec::RNode& s) const {
      return unexpected(TransportError::config(
          "RNode interface on " + s.port + " (frequency " + mhz(static_cast<double>(s.frequency_hz) / 1e6) +
          " MHz, spreading factor " + std::to_string(s.spreading_factor) + ", coding rate " +
          std::to_string(s.coding_rate) + ", bandwidth " + mhz(static_cast<double>(s.bandwidth_hz) / 1e3) +
          " kHz, transmit power " + std::to_string(s.tx_power_dbm) +
          " dBm) cannot be configured here yet; configure RNode interfaces in the node's own configuration file"));
    }
    Result<AppliedInterface, TransportError> operator()(const spec::I2p&) const {
      return unexpected(TransportError::config(
          "I²P interface configured but Phase 3 runtime is not yet implemented; the feature gate exists for v0.12.0 "
          "typed surface compatibility only. See FSD §1.4 OQ-13 for the Phase 3 roadmap."));
    }
  };
  return std::visit(Visitor{builder, names}, spec);
}

}  // namespace orvim::edge::transport::reticulum
