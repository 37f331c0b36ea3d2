// What the mesh transport is made from: its configuration record as start-up
// fills it, the interface specifications and how each one is applied to the
// node builder, and the statistics record kept per interface.
//
// Interface specifications and the names they give:
//
//   | spec       | interface name            | kind text            |
//   |------------|---------------------------|----------------------|
//   | Auto       | "auto"                    | "AutoInterface"      |
//   | TcpServer  | "tcp-server-{addr}"       | "TCPServerInterface" |
//   | TcpClient  | "tcp-client-{addr}"       | "TCPClientInterface" |
//   | Udp        | "udp-{listen addr}"       | "UDPInterface"       |
//   | Local      | "local-{role}-{instance}" | "LocalInterface"     |
//   | RNode, I2p | refused (Config)          |                      |
//
// A Local spec only records the shared-instance name (server or client);
// the start operation configures the builder's shared-instance side from it.
// One node is either a shared-instance server or a client, never both.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "edge/core/error.hpp"
#include "reticulum-std/driver/node.hpp"

namespace orvim::edge::transport::reticulum {

// An IP address and port; the text form is "ip:port", "[ip]:port" for IPv6.
struct SocketAddr {
  std::string ip;
  std::uint16_t port = 0;

  // None unless `text` is a numeric IPv4 or bracketed IPv6 address with a port.
  static std::optional<SocketAddr> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

namespace spec {
struct Auto {
  std::optional<Bytes> group_id;
  std::optional<std::string> discovery_scope;
  std::optional<std::string> devices;          // comma-separated device names
  std::optional<std::string> ignored_devices;  // comma-separated device names
  std::optional<std::uint16_t> discovery_port;
  std::optional<std::uint16_t> data_port;
  std::optional<bool> multicast_loopback;
};
struct TcpServer {
  SocketAddr listen;
};
struct TcpClient {
  SocketAddr target;
};
struct Udp {
  SocketAddr listen;
  SocketAddr forward;
};
struct Local {
  std::string instance_name;
  bool server = false;
};
struct RNode {
  std::string port;
  std::uint64_t frequency_hz = 0;
  std::uint32_t bandwidth_hz = 0;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
  std::int8_t tx_power_dbm = 0;
};
struct I2p {};
}  // namespace spec

using InterfaceSpec =
    std::variant<spec::Auto, spec::TcpServer, spec::TcpClient, spec::Udp, spec::Local, spec::RNode, spec::I2p>;

struct ReticulumTransportConfig {
  std::vector<SocketAddr> bootstrap_peers;
  std::string identity_path;
  std::string identity_key_id;
  std::vector<InterfaceSpec> interfaces;
  std::chrono::seconds announce_interval{300};
  SocketAddr listen_addr{"0.0.0.0", 4242};
  std::uint64_t local_epoch = 0;
  bool enable_transport = false;
  // How long a link that carried an envelope stays open for the next one to
  // the same peer. A link the sender leaves open never goes stale: its
  // keepalives answer each other for as long as both nodes run, so links are
  // kept for reuse for this long and then closed.
  std::chrono::milliseconds idle_link_linger{60000};
  // How long a kept link is reused at most, busy or not: a send that finds
  // its kept link up for this long closes it and opens a new one. A
  // transport node relaying a link forgets it 15 min after the link's proof
  // passed, however much traffic it carries, so a link reused past that
  // loses the send that finds it cut.
  std::chrono::milliseconds max_link_age{600000};

  // The defaults above with the given identity path and key id.
  static ReticulumTransportConfig make(std::string identity_path, std::string identity_key_id);
  // Appends `spec` and returns the configuration.
  ReticulumTransportConfig&& with_interface(InterfaceSpec spec) &&;
};

// One interface of a running transport, as the statistics reader shows it.
// The record is the interface as it was started and keeps no traffic
// counters: the node's interface list has the live byte counts, and a
// counter copied from here would only ever read zero.
struct InterfaceStats {
  std::string name;
  std::string kind;
  std::string status;
  bool online = false;  // exactly when status is "online"
  std::string mode = "full";
  std::uint64_t value_a = 0;  // passed through unchanged (zero at start)
  std::uint64_t value_b = 0;
  std::optional<std::string> note;

  static InterfaceStats make(std::string name, std::string kind, std::string status, std::uint64_t a = 0,
                             std::uint64_t b = 0);
};

// The shared-instance names Local specs left behind during one start.
struct LocalNames {
  std::optional<std::string> server;
  std::optional<std::string> client;
};

struct AppliedInterface {
  std::string name;
  std::string kind;
};

// Adds the interface of `spec` to `builder` (Local: records the name only).
// Config "Local interface conflict: ..." when a Local server and client meet
// in one start; Config texts for RNode and I2p specs.
Result<AppliedInterface, TransportError> apply_interface_spec(orvim::reticulum::std_::ReticulumNodeBuilder& builder,
                                                              const InterfaceSpec& spec, LocalNames& names);

}  // namespace orvim::edge::transport::reticulum
