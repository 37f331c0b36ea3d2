// UDP interface (one packet per datagram) and the AutoInterface (IPv6
// link-local discovery, one interface per peer). Internal header (Asio).
#pragma once

#include <array>
#include <boost/asio.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reticulum-std/interfaces/interface.hpp"

namespace orvim::reticulum::std_ {

namespace asio = boost::asio;
using asio::ip::udp;

class UdpInterface final : public RunningInterface, public std::enable_shared_from_this<UdpInterface> {
 public:
  UdpInterface(Info info, asio::io_context& io, InterfaceSink& sink, udp::endpoint forward);
  // Binds the listen address; the error text on failure.
  std::optional<std::string> bind(const udp::endpoint& listen);
  void start();
  SendResult send_with_flag(ByteSpan bytes, bool targeted) override;
  bool is_online() const override { return !stopped_; }
  void stop() override;  // the driver lets go: logs and closes
  udp::endpoint local_endpoint() const;

 private:
  void receive();
  void close_down();
  void pump();
  udp::socket sock_;
  InterfaceSink& sink_;
  udp::endpoint forward_, from_;
  // One datagram is one packet of at most the hardware MTU; the socket
  // layer cuts a longer one to this length.
  std::array<std::uint8_t, kUdpHwMtu> rbuf_{};
  std::deque<Bytes> outq_;
  bool sending_ = false;
  bool stopped_ = false;
};

struct AutoInterfaceSettings {
  std::string group_id = "reticulum";
  std::string discovery_scope = "link";
  std::optional<std::vector<std::string>> devices;
  std::optional<std::vector<std::string>> ignored_devices;
  std::uint16_t discovery_port = 29716;
  std::uint16_t data_port = 42671;
  bool multicast_loopback = false;
  std::chrono::milliseconds announce_interval{1600};
  std::chrono::milliseconds peer_job_interval{4000};
  std::chrono::milliseconds peering_timeout{22000};
  std::chrono::milliseconds reverse_peering_interval{5200};
  std::chrono::milliseconds multicast_echo_timeout{6500};
};

// Carrier watch of one network interface: when the node last heard one of
// its own announcements come back on it, and whether that is too long ago.
struct NicCarrierState {
  std::optional<std::chrono::steady_clock::time_point> last_echo;
  bool carrier_lost = false;
};
using CarrierTable = std::map<std::string, NicCarrierState>;
// One fresh entry per distinct name.
CarrierTable initial_carrier_states(const std::vector<std::string>& nics);
struct CarrierChange {
  std::string nic;
  bool lost = false;  // false: recovered
  friend bool operator==(const CarrierChange&, const CarrierChange&) = default;
};
// Marks interfaces whose last echo is more than `timeout` before `now` as
// lost and those heard again within it as recovered; interfaces that never
// echoed are left alone. Returns the changes, in name order.
std::vector<CarrierChange> watch_carrier(CarrierTable& table, std::chrono::steady_clock::time_point now,
                                         std::chrono::milliseconds timeout);

// "2" for link, "4" admin, "5" site, "8" organisation, "e" global; else "2".
char discovery_scope_nibble(std::string_view scope);
// ff1<d>:0:<g1>:...:<g6> from SHA-256(group_id).
std::optional<asio::ip::address_v6> derive_multicast_address(std::string_view group_id, std::string_view scope);
// Splits a comma list and trims each piece.
std::vector<std::string> split_devices(std::string_view list);

class AutoInterface : public std::enable_shared_from_this<AutoInterface> {
 public:
  AutoInterface(asio::io_context& io, std::atomic<std::uint64_t>& next_id, InterfaceSink& sink,
                AutoInterfaceSettings settings, std::optional<IfacConfig> ifac);
  ~AutoInterface();
  // Enumerates the link-local interfaces, binds the sockets and starts the
  // timers. Never fails: with no usable interface it stays idle.
  void start();
  void stop();
  std::size_t peer_count() const { return peer_count_.load(); }
  std::size_t bound_count() const { return nics_.size(); }
  // The carrier watch, read on the I/O thread (or once it has stopped).
  const CarrierTable& carrier_states() const { return echo_; }

  struct Nic;
  struct Peer;

 private:
  void announce();
  void peer_job();
  void receive_discovery(Nic& nic, udp::socket& s, std::shared_ptr<std::array<std::uint8_t, 64>> buf,
                         std::shared_ptr<udp::endpoint> from);
  void receive_data(Nic& nic);
  void on_discovery(Nic& nic, const udp::endpoint& from, ByteSpan pkt);

  asio::io_context& io_;
  std::atomic<std::uint64_t>& next_id_;
  InterfaceSink& sink_;
  AutoInterfaceSettings settings_;
  std::optional<IfacConfig> ifac_;
  asio::ip::address_v6 group_;
  std::array<std::uint8_t, 8> nonce_{};
  std::vector<std::unique_ptr<Nic>> nics_;
  std::map<std::pair<std::array<std::uint8_t, 16>, std::uint16_t>, std::shared_ptr<Peer>> peers_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::array<std::uint8_t, 32>>> dedup_;
  asio::steady_timer announce_timer_, peer_timer_;
  std::atomic<std::size_t> peer_count_{0};
  CarrierTable echo_;
  bool stopped_ = false;
};

}  // namespace orvim::reticulum::std_
