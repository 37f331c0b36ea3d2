/*
 * Finds peers on the local links by multicast and turns each one into an interface that carries
 * frames over UDP. `start` picks the network interfaces, binds three sockets on each and sets off
 * the receive loops and two timers, which re-arm themselves until `stop`. A discovery packet with
 * a valid token creates or refreshes an entry in `peers_`, and data datagrams are then matched to
 * those entries and passed to the sink. The object must be owned by a shared_ptr before `start`,
 * since the pending handlers hold references to it. No lock guards `peers_`, `echo_` or `dedup_`,
 * so handlers and `stop` must not run concurrently.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "orvim-crypto/hash.hpp"
#include "reticulum-std/ini_config/config.hpp"
#include "reticulum-std/interfaces/udp.hpp"

namespace orvim::reticulum::std_ {

namespace {
constexpr std::string_view kTarget = "reticulum_std::interfaces::auto_interface::orchestrator";
constexpr auto kDedupTtl = std::chrono::milliseconds(750);
// When the ring is full the oldest digest goes, even if it is younger than `kDedupTtl`; under
// heavy traffic the effective window is therefore shorter.
constexpr std::size_t kDedupRing = 48;
using SteadyClock = std::chrono::steady_clock;

ByteSpan sv(std::string_view s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// The hash runs over the group name followed directly by the address text. Sender and receiver
// each build that text themselves, so both must use the same spelling, without a zone suffix, or
// the tokens differ.
std::array<std::uint8_t, 32> token_for(std::string_view group, const std::string& addr_text) {
  crypto::Sha256 h;
  h.update(sv(group));
  h.update(sv(addr_text));
  return h.finish();
}

// "[0a, ff]": bytes as two-digit lower-case hex in a bracketed list.
std::string hex_list(ByteSpan b) {
  std::string s = "[";
  char t[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(t, sizeof t, "%02x", b[i]);
    s += (i ? ", " : "") + std::string(t);
  }
  return s + "]";
}

// A text in the debug form log lines quote texts in.
std::string debug_text(std::string_view v) {
  std::string s;
  json::append_debug_quoted(v, s);
  return s;
}

}  // namespace

// Case is ignored, and an unknown scope name falls back to '2', link-local. `start` also compares
// the result with '2' to decide whether the multicast bind address needs a zone.
char discovery_scope_nibble(std::string_view scope) {
  std::string s(scope);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "admin") return '4';
  if (s == "site") return '5';
  if (s == "organisation") return '8';
  if (s == "global") return 'e';
  return '2';
}

// The address has eight groups: "ff1" plus the scope digit, a zero group, and six groups made from
// hash bytes 2 to 13, high byte first. Bytes 0a ff give ":aff" and bytes 00 05 give ":05"; both
// parse, as leading zeros do not matter in a group. Nodes meet only if group name and scope yield
// the same address.
std::optional<asio::ip::address_v6> derive_multicast_address(std::string_view group_id, std::string_view scope) {
  auto h = crypto::sha256(sv(group_id));
  std::string text = std::string("ff1") + discovery_scope_nibble(scope) + ":0";
  for (int i = 2; i <= 12; i += 2) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ":%02x", (unsigned(h[static_cast<std::size_t>(i)]) << 8) | h[static_cast<std::size_t>(i) + 1]);
    text += buf;
  }
  boost::system::error_code ec;
  auto a = asio::ip::make_address_v6(text, ec);
  if (ec) return std::nullopt;
  return a;
}

// Empty items are kept: "eth0, wlan0," yields "eth0", "wlan0" and "", and an empty list yields one
// empty string.
std::vector<std::string> split_devices(std::string_view list) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    auto c = list.find(',', pos);
    out.emplace_back(trim_unicode_space(list.substr(pos, c == std::string_view::npos ? std::string_view::npos : c - pos)));
    if (c == std::string_view::npos) break;
    pos = c + 1;
  }
  return out;
}

CarrierTable initial_carrier_states(const std::vector<std::string>& nics) {
  CarrierTable t;
  for (const auto& n : nics) t.try_emplace(n);
  return t;
}

// Reports changes only, not the state on each call. With a timeout of 10 s and the last echo at 0
// s, a check at 10 s reports nothing, one at 11 s reports the loss once, and the first check after
// a new echo reports the recovery. An interface that has not yet heard an echo is skipped, so it
// cannot be reported as lost.
std::vector<CarrierChange> watch_carrier(CarrierTable& table, std::chrono::steady_clock::time_point now,
                                         std::chrono::milliseconds timeout) {
  std::vector<CarrierChange> out;
  for (auto& [name, st] : table) {
    if (!st.last_echo) continue;
    bool silent = now - *st.last_echo > timeout;
    if (silent && !st.carrier_lost) {
      st.carrier_lost = true;
      out.push_back({name, true});
    } else if (!silent && st.carrier_lost) {
      st.carrier_lost = false;
      out.push_back({name, false});
    }
  }
  return out;
}

// The state of one bound network interface. Receive handlers and peers keep references to it and
// its sockets, so it must stay at a fixed address, which is why `nics_` holds pointers, and it
// must outlive every pending receive.
struct AutoInterface::Nic {
  std::string name;
  asio::ip::address_v6 addr;
  std::string addr_text;
  unsigned index = 0;
  udp::socket mcast, ucast, data;
  Bytes packet;  // our 42-byte discovery packet on this interface
  // One datagram is one packet of at most the hardware MTU; a longer one is
  // cut here, as every peer of this kind cuts it.
  std::array<std::uint8_t, kAutoHwMtu> dbuf{};
  // Written by the pending receive together with `dbuf`; sharing one pair per interface works
  // because `receive_data` has only one receive outstanding at a time.
  udp::endpoint dfrom;
  Nic(asio::io_context& io) : mcast(io), ucast(io), data(io) {}
};

// The sending side of one discovered peer. It has no socket of its own but sends through the
// `data` socket of the interface it was found on; incoming frames reach the sink through
// `receive_data` instead.
struct AutoInterface::Peer final : RunningInterface, std::enable_shared_from_this<Peer> {
  udp::socket& sock;
  std::shared_ptr<AutoInterface> owner;  // keeps the socket alive
  udp::endpoint to;
  std::string nic_name;
  SteadyClock::time_point last_heard, last_reverse;
  std::size_t in_flight = 0;
  bool stopped = false;
  Peer(Info i, udp::socket& s, udp::endpoint t) : RunningInterface(std::move(i)), sock(s), to(t) {}
  SendResult send_with_flag(ByteSpan bytes, bool) override {
    // Must come before any use of `sock`: once a peer is stopped its `owner` is released, and the
    // socket may be gone with it.
    if (stopped) return SendResult::Closed;
    // Bounds the datagrams queued on the socket. The count drops when a send completes, whether it
    // succeeded or failed, so a failed send does not use up capacity for good.
    if (in_flight >= kAutoPeerCapacity) return SendResult::NoCapacity;
    ++in_flight;
    // The send finishes after this call returns, so the bytes are copied and the handler holds
    // both the copy and the peer until then.
    auto buf = std::make_shared<Bytes>(bytes.begin(), bytes.end());
    auto self = shared_from_this();
    sock.async_send_to(asio::buffer(*buf), to, [self, buf](const boost::system::error_code& e, std::size_t n) {
      --self->in_flight;
      if (!e) self->stats_->tx_bytes.fetch_add(n, std::memory_order_relaxed);
      else if (e != asio::error::operation_aborted)
        ORVIM_LOG(Debug, kTarget,
                  "AutoInterface: send to " + asio::ip::address_v6(self->to.address().to_v6().to_bytes()).to_string() +
                      " failed: " + e.message());
    });
    return SendResult::Sent;
  }
  bool is_online() const override { return !stopped; }
  // The peer's interface ends here, after a time-out or with the
  // orchestrator; frames still in flight complete on their own.
  void stop() override {
    if (!stopped)
      ORVIM_LOG(Debug, kTarget,
                "AutoInterface: send task for " + asio::ip::address_v6(to.address().to_v6().to_bytes()).to_string() +
                    " exiting");
    stopped = true;
  }
};

AutoInterface::AutoInterface(asio::io_context& io, std::atomic<std::uint64_t>& next_id, InterfaceSink& sink,
                             AutoInterfaceSettings settings, std::optional<IfacConfig> ifac)
    : io_(io), next_id_(next_id), sink_(sink), settings_(std::move(settings)), ifac_(std::move(ifac)),
      announce_timer_(io), peer_timer_(io) {}

AutoInterface::~AutoInterface() = default;

void AutoInterface::start() {
  (void)os_random_fill(nonce_);
  char scope = discovery_scope_nibble(settings_.discovery_scope);
  // The usable interfaces, each with its first link-local address.
  struct Candidate {
    std::string name;
    asio::ip::address_v6::bytes_type addr;
    unsigned index;
  };
  std::vector<Candidate> found;
  std::vector<std::string> taken;
  {
    constexpr std::string_view kEnum = "reticulum_std::interfaces::auto_interface";
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      ORVIM_LOG(Warn, kEnum, std::string("Failed to enumerate network interfaces: ") + std::strerror(errno));
    } else {
      std::size_t entries = 0;
      for (ifaddrs* a = list; a; a = a->ifa_next)
        if (a->ifa_addr && (a->ifa_addr->sa_family == AF_INET6 || a->ifa_addr->sa_family == AF_INET)) ++entries;
      ORVIM_LOG(Debug, kEnum, "AutoInterface: " + std::to_string(entries) + " interface address entries");
      for (ifaddrs* a = list; a; a = a->ifa_next) {
        // An entry may come without an address, so the null test has to precede the family test.
        if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET6 && a->ifa_addr->sa_family != AF_INET)) continue;
        std::string name = a->ifa_name;
        bool v6 = a->ifa_addr->sa_family == AF_INET6;
        asio::ip::address_v6::bytes_type b6{};
        std::string text;
        bool loopback = false;
        if (v6) {
          const std::uint8_t* b = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr.s6_addr;
          std::copy(b, b + 16, b6.begin());
          asio::ip::address_v6 ad(b6);
          text = ad.to_string();
          loopback = ad.is_loopback();
        } else {
          auto* s4 = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
          asio::ip::address_v4 ad(ntohl(s4->sin_addr.s_addr));
          text = ad.to_string();
          loopback = (ad.to_bytes()[0] == 127);
        }
        ORVIM_LOG(Trace, kEnum,
                  "AutoInterface: evaluating iface '" + name + "' addr=" + text +
                      " loopback=" + (loopback ? "true" : "false"));
        if (loopback) {
          ORVIM_LOG(Trace, kEnum, "AutoInterface: '" + name + "' skipped (loopback)");
          continue;
        }
        // Tests for fe80::/10: the first byte is fe and the top two bits of the second are 10.
        // fe80 and febf pass, fec0 does not.
        if (!v6 || !(b6[0] == 0xFE && (b6[1] & 0xC0) == 0x80)) {
          ORVIM_LOG(Trace, kEnum, "AutoInterface: '" + name + "' skipped (not link-local v6: " + text + ")");
          continue;
        }
        // This runs before the configured lists are consulted, so such a name stays out even when
        // `devices` contains it.
        if (name.starts_with("docker") || name.starts_with("veth") || name.starts_with("br-")) {
          ORVIM_LOG(Trace, kEnum, "AutoInterface: '" + name + "' skipped (default-ignored prefix)");
          continue;
        }
        // An unset `devices` admits every name, while a list that is set but empty admits none.
        // `ignored_devices` is applied afterwards and wins when a name is in both.
        if (settings_.devices &&
            std::find(settings_.devices->begin(), settings_.devices->end(), name) == settings_.devices->end())
          continue;
        if (settings_.ignored_devices && std::find(settings_.ignored_devices->begin(), settings_.ignored_devices->end(),
                                                   name) != settings_.ignored_devices->end())
          continue;
        // Keeps one candidate per interface: a second link-local address under the same name is
        // passed over.
        if (std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
        unsigned idx = ::if_nametoindex(name.c_str());
        if (idx == 0) {
          ORVIM_LOG(Warn, kEnum, "Could not get interface index for " + name + ", skipping");
          continue;
        }
        taken.push_back(name);
        found.push_back({name, b6, idx});
      }
      ::freeifaddrs(list);
    }
  }
  // Every usable interface is watched, bound or not; only bound ones can
  // ever hear an echo.
  echo_ = initial_carrier_states(taken);
  if (found.empty()) {
    ORVIM_LOG(Warn, kTarget, "AutoInterface: no suitable network interfaces found");
    return;
  }
  auto group = derive_multicast_address(settings_.group_id, settings_.discovery_scope);
  if (!group) {
    ORVIM_LOG(Error, kTarget,
              "AutoInterface orchestrator exited with error: derive_multicast_address produced invalid IPv6: "
              "unparsable address text");
    return;
  }
  group_ = *group;
  ORVIM_LOG(Info, kTarget,
            "AutoInterface: " + std::to_string(found.size()) + " NIC(s), multicast=" + group_.to_string() +
                ", discovery_port=" + std::to_string(settings_.discovery_port) +
                ", data_port=" + std::to_string(settings_.data_port));
  // An interface that fails at any step is dropped with a warning and the others go on. Leaving
  // the iteration destroys its `Nic`, which closes the sockets opened so far.
  for (const auto& c : found) {
    const std::string& name = c.name;
    const unsigned idx = c.index;
    auto nic = std::make_unique<Nic>(io_);
    nic->name = name;
    // Link-local addresses are ambiguous between links, so the bind address carries the interface
    // index as its zone. The text on the next line leaves the zone out, because it is hashed into
    // the token and an index means nothing on another host.
    nic->addr = asio::ip::address_v6(c.addr, idx);
    nic->addr_text = asio::ip::address_v6(c.addr).to_string();
    nic->index = idx;
    boost::system::error_code ec;
    auto& m = nic->mcast;
    // Each step runs only if those before it succeeded, so `ec` still holds the first failure when
    // it is logged. Address reuse has to be set before the bind to have an effect on it.
    m.open(udp::v6(), ec);
    if (!ec) m.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) m.set_option(asio::ip::multicast::outbound_interface(idx), ec);
    if (!ec) m.set_option(asio::ip::multicast::enable_loopback(settings_.multicast_loopback), ec);
    if (!ec) m.set_option(asio::ip::multicast::join_group(group_, idx), ec);
    // A link-local group needs the zone to name a link; for the wider scopes the zone is left at
    // 0.
    asio::ip::address_v6 bind_group(group_.to_bytes(), scope == '2' ? idx : 0);
    if (!ec) m.bind(udp::endpoint(bind_group, settings_.discovery_port), ec);
    if (ec) {
      ORVIM_LOG(Warn, kTarget, "AutoInterface: failed to bind multicast on " + name + ": " + ec.message());
      continue;
    }
    ORVIM_LOG(Info, kTarget, "AutoInterface: multicast socket on " + name + " (" + nic->addr_text + ")");
    nic->ucast.open(udp::v6(), ec);
    if (!ec) nic->ucast.set_option(asio::socket_base::reuse_address(true), ec);
    // The port after the discovery port takes packets addressed directly to this host, which is
    // where `peer_job` sends its reverse announcements.
    if (!ec) nic->ucast.bind(udp::endpoint(nic->addr, static_cast<std::uint16_t>(settings_.discovery_port + 1)), ec);
    if (ec) {
      ORVIM_LOG(Warn, kTarget, "AutoInterface: failed to bind unicast on " + name + ": " + ec.message());
      continue;
    }
    nic->data.open(udp::v6(), ec);
    if (!ec) nic->data.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) nic->data.bind(udp::endpoint(nic->addr, settings_.data_port), ec);
    if (ec) {
      ORVIM_LOG(Warn, kTarget, "AutoInterface: failed to bind data on " + name + ": " + ec.message());
      continue;
    }
    // Packet layout: 32 bytes of token, 8 of nonce, then the data port with its high byte first,
    // so port 0x1234 ends the packet as 12 34. `on_discovery` reads the same offsets.
    auto tok = token_for(settings_.group_id, nic->addr_text);
    nic->packet.assign(tok.begin(), tok.end());
    nic->packet.insert(nic->packet.end(), nonce_.begin(), nonce_.end());
    nic->packet.push_back(static_cast<std::uint8_t>(settings_.data_port >> 8));
    nic->packet.push_back(static_cast<std::uint8_t>(settings_.data_port));
    nics_.push_back(std::move(nic));
  }
  if (nics_.empty()) {
    ORVIM_LOG(Warn, kTarget, "AutoInterface: no sockets could be bound, exiting");
    return;
  }
  for (auto& n : nics_) {
    // The two discovery sockets of an interface wait at the same time, so each loop gets its own
    // buffer and sender endpoint.
    receive_discovery(*n, n->mcast, std::make_shared<std::array<std::uint8_t, 64>>(), std::make_shared<udp::endpoint>());
    receive_discovery(*n, n->ucast, std::make_shared<std::array<std::uint8_t, 64>>(), std::make_shared<udp::endpoint>());
    receive_data(*n);
  }
  announce();
  peer_job();
}

// Sends the discovery packet on every bound interface, then schedules itself again. A failed send
// is only logged, and the next round tries once more. The test of `stopped_` catches a timer that
// had already fired when `stop` cancelled it.
void AutoInterface::announce() {
  if (stopped_) return;
  for (auto& n : nics_) {
    boost::system::error_code ec;
    n->mcast.send_to(asio::buffer(n->packet), udp::endpoint(asio::ip::address_v6(group_.to_bytes(), n->index), settings_.discovery_port), 0, ec);
    if (ec) ORVIM_LOG(Debug, kTarget, "AutoInterface: multicast send on " + n->name + " failed: " + ec.message());
  }
  auto self = shared_from_this();
  announce_timer_.expires_after(settings_.announce_interval);
  announce_timer_.async_wait([self](const boost::system::error_code& e) {
    if (!e) self->announce();
  });
}

// Drops silent peers, sends due reverse announcements, checks the carrier and re-arms its timer.
// `last_heard` is refreshed by discovery packets as well as by data, so either keeps a peer alive.
void AutoInterface::peer_job() {
  if (stopped_) return;
  auto now = SteadyClock::now();
  bool removed = false;
  for (auto it = peers_.begin(); it != peers_.end();) {
    auto& p = it->second;
    if (now - p->last_heard > settings_.peering_timeout) {
      ORVIM_LOG(Info, kTarget,
                "AutoInterface: peer " + asio::ip::address_v6(p->to.address().to_v6().to_bytes()).to_string() + ":" +
                    std::to_string(p->to.port()) + " on " + p->nic_name + " timed out");
      // The order matters. The peer is stopped before it releases its owner, since its socket
      // reference depends on that owner. The id is copied before the erase, because `p` refers
      // into the erased entry. The sink hears of it last, when `peers_` no longer holds the peer.
      p->stop();
      p->owner.reset();
      InterfaceId id = p->id();
      it = peers_.erase(it);
      sink_.interface_gone(id);
      removed = true;
      continue;
    }
    if (now - p->last_reverse > settings_.reverse_peering_interval) {
      // Set before the send, so a failing peer is retried after a full interval rather than on
      // every run.
      p->last_reverse = now;
      for (auto& n : nics_)
        if (n->name == p->nic_name) {
          boost::system::error_code ec;
          // Sends our packet straight to the peer's unicast discovery port, so it can learn of us
          // even if our multicast does not reach it. This assumes that the peer uses the same
          // discovery port.
          n->mcast.send_to(asio::buffer(n->packet),
                           udp::endpoint(p->to.address(), static_cast<std::uint16_t>(settings_.discovery_port + 1)), 0, ec);
          if (ec)
            ORVIM_LOG(Debug, kTarget,
                      "AutoInterface: reverse peering send to " +
                          asio::ip::address_v6(p->to.address().to_v6().to_bytes()).to_string() + " failed: " +
                          ec.message());
          break;
        }
    }
    ++it;
  }
  if (removed) peer_count_ = peers_.size();
  // Our own announcements stop coming back when the link has lost its
  // carrier; that is only reported, peers time out on their own.
  for (const auto& c : watch_carrier(echo_, now, settings_.multicast_echo_timeout))
    ORVIM_LOG(Warn, kTarget,
              c.lost ? "AutoInterface: multicast echo timeout on " + c.nic + ". Carrier lost."
                     : "AutoInterface: carrier recovered on " + c.nic);
  auto self = shared_from_this();
  peer_timer_.expires_after(settings_.peer_job_interval);
  peer_timer_.async_wait([self](const boost::system::error_code& e) {
    if (!e) self->peer_job();
  });
}

// A loop of one receive at a time: the handler processes the packet and then calls this again with
// the same buffer and endpoint. The captured references stay valid because `self` keeps the
// object, and with it `nics_`, alive.
void AutoInterface::receive_discovery(Nic& nic, udp::socket& s, std::shared_ptr<std::array<std::uint8_t, 64>> buf,
                                      std::shared_ptr<udp::endpoint> from) {
  auto self = shared_from_this();
  s.async_receive_from(asio::buffer(*buf), *from, [self, &nic, &s, buf, from](const boost::system::error_code& e, std::size_t n) {
    // Closing the socket in `stop` completes the pending receive with operation_aborted, which
    // ends the loop; other errors are logged and the loop goes on.
    if (self->stopped_ || e == asio::error::operation_aborted) return;
    if (!e) self->on_discovery(nic, *from, ByteSpan(buf->data(), n));
    else
      ORVIM_LOG(Warn, kTarget,
                std::string(&s == &nic.mcast ? "AutoInterface: multicast recv error: " : "AutoInterface: unicast recv error: ") +
                    e.message());
    self->receive_discovery(nic, s, buf, from);
  });
}

// Decides what a discovery packet means: malformed, wrong group, our own echo, a known peer or a
// new one. The token proves only that the sender used the same group name and the source address
// seen here. Length decides which fields are read: 32 bytes suffice for the token, 40 add the
// nonce and 42 the port.
void AutoInterface::on_discovery(Nic& nic, const udp::endpoint& from, ByteSpan pkt) {
  if (!from.address().is_v6()) return;
  auto src = from.address().to_v6();
  // Rebuilding the address from its bytes drops the zone, which the sender did not hash; a text
  // such as "fe80::1%eth0" would not match its token.
  std::string src_text = asio::ip::address_v6(src.to_bytes()).to_string();
  if (pkt.size() < 32) {
    ORVIM_LOG(Debug, kTarget,
              "AutoInterface: malformed discovery packet (" + std::to_string(pkt.size()) + " bytes) from " + src_text +
                  " on " + nic.name + ": " + hex_list(pkt));
    return;
  }
  auto expected = token_for(settings_.group_id, src_text);
  if (!std::equal(expected.begin(), expected.end(), pkt.begin())) {
    ORVIM_LOG(Debug, kTarget,
              "AutoInterface: invalid discovery token from " + src_text + " on " + nic.name +
                  " (len=" + std::to_string(pkt.size()) + ", token=" + hex_list(pkt.first(8)) +
                  ", expected=" + hex_list(ByteSpan(expected.data(), 8)) + ", group=" + debug_text(settings_.group_id) +
                  ", src_str=" + debug_text(src_text) + ")");
    return;
  }
  if (pkt.size() >= 40 && std::equal(nonce_.begin(), nonce_.end(), pkt.begin() + 32)) {
    // Our own announcement came back: the link still carries multicast.
    if (auto it = echo_.find(nic.name); it != echo_.end()) it->second.last_echo = SteadyClock::now();
    return;
  }
  // Only the nonce marks our own packets: another node on this host sends
  // from the same link-local address and must still become a peer.
  std::uint16_t port = settings_.data_port;
  // A shorter packet names no port, so our own data port is assumed. Bytes 12 34 give 0x1234, or
  // 4660.
  if (pkt.size() >= 42) port = static_cast<std::uint16_t>((pkt[40] << 8) | pkt[41]);
  // The port is part of the key so that several nodes on one host, which share a link-local
  // address, remain separate peers.
  auto key = std::pair{src.to_bytes(), port};
  auto now = SteadyClock::now();
  if (auto it = peers_.find(key); it != peers_.end()) {
    it->second->last_heard = now;
    return;
  }
  auto b = src.to_bytes();
  char sid[16];
  // The last four address bytes make eight hex digits, as in "auto/eth0/0a0b0c0d". The port is
  // appended only if it differs from ours, to tell nodes behind one address apart.
  std::snprintf(sid, sizeof sid, "%02x%02x%02x%02x", b[12], b[13], b[14], b[15]);
  std::string name = "auto/" + nic.name + "/" + sid;
  if (port != settings_.data_port) name += ":" + std::to_string(port);
  RunningInterface::Info info{next_id_.fetch_add(1), name, kAutoHwMtu, std::nullopt, false};
  auto peer = std::make_shared<Peer>(std::move(info), nic.data, udp::endpoint(asio::ip::address_v6(b, nic.index), port));
  peer->nic_name = nic.name;
  // This forms a cycle, as `peers_` owns the peer and the peer owns this object. `peer_job` and
  // `stop` break it by resetting `owner`; any new way of removing a peer must do so too.
  peer->owner = shared_from_this();
  // Starting `last_reverse` at now delays the first reverse announcement by a full interval.
  peer->last_heard = peer->last_reverse = now;
  // The peer is recorded before the sink is told, so a call made from the sink already finds it in
  // `peers_`.
  peers_[key] = peer;
  peer_count_ = peers_.size();
  ORVIM_LOG(Info, kTarget, "AutoInterface: new peer " + src_text + ":" + std::to_string(port) + " on " + nic.name +
                               " (id=iface:" + std::to_string(peer->id()) + ", name=" + name + ")");
  // The entry's access code applies to every peer it discovers.
  sink_.interface_added(peer, ifac_);
}

// Receives data datagrams one at a time, drops repeats, finds the peer and hands the frame to the
// sink. Datagrams from an address without a discovered peer are dropped.
void AutoInterface::receive_data(Nic& nic) {
  auto self = shared_from_this();
  nic.data.async_receive_from(asio::buffer(nic.dbuf), nic.dfrom, [self, &nic](const boost::system::error_code& e, std::size_t n) {
    if (self->stopped_ || e == asio::error::operation_aborted) return;
    if (!e && n > 0 && nic.dfrom.address().is_v6()) {
      ByteSpan pkt(nic.dbuf.data(), n);
      auto digest = crypto::sha256(pkt);
      auto now = SteadyClock::now();
      // The digest covers the payload alone, so a frame that arrives over two interfaces within
      // 750 ms is delivered once, whichever copy came first. Older digests may still be in the
      // ring but no longer match.
      bool dup = std::any_of(self->dedup_.begin(), self->dedup_.end(),
                             [&](const auto& e2) { return e2.second == digest && now - e2.first < kDedupTtl; });
      if (!dup) {
        if (self->dedup_.size() >= kDedupRing) self->dedup_.pop_front();
        self->dedup_.emplace_back(now, digest);
        auto key = std::pair{nic.dfrom.address().to_v6().to_bytes(), nic.dfrom.port()};
        auto it = self->peers_.find(key);
        // If no peer has this exact address and port, one with the same address is accepted, which
        // covers a sender whose source port is not the port it announced.
        if (it == self->peers_.end())
          it = std::find_if(self->peers_.begin(), self->peers_.end(), [&](const auto& kv) { return kv.first.first == key.first; });
        if (it == self->peers_.end()) {
          ORVIM_LOG(Debug, kTarget,
                    "AutoInterface: data from unknown peer " +
                        asio::ip::address_v6(key.first).to_string() + ", dropping (no discovery yet)");
        } else {
          // Copying the pointer keeps the peer alive through the sink call, even if that call
          // leads to its removal from `peers_`.
          auto peer = it->second;
          peer->last_heard = now;
          peer->stats()->rx_bytes.fetch_add(n, std::memory_order_relaxed);
          self->sink_.frame_received(peer->id(), Bytes(pkt.begin(), pkt.end()));
        }
      }
    }
    if (e && e != asio::error::operation_aborted)
      ORVIM_LOG(Warn, kTarget, "AutoInterface: data recv error: " + e.message());
    // The next receive starts only now, because it may overwrite `dbuf` and `dfrom`, which the
    // code above was reading.
    self->receive_data(nic);
  });
}

// Ends both timers and all receive loops; a second call finds nothing left to do and logs nothing.
// `stopped_` is set first so that handlers already queued return without re-arming. `nics_` is
// closed but not cleared, since those handlers still refer to its elements.
void AutoInterface::stop() {
  if (!stopped_ && !nics_.empty()) ORVIM_LOG(Info, kTarget, "AutoInterface: event loop shut down, exiting");
  stopped_ = true;
  boost::system::error_code ec;
  announce_timer_.cancel();
  peer_timer_.cancel();
  for (auto& n : nics_) {
    n->mcast.close(ec);
    n->ucast.close(ec);
    n->data.close(ec);
  }
  for (auto& [k, p] : peers_) {
    p->stop();
    // Without this, a peer still held elsewhere would keep this object alive. The sink gets no
    // `interface_gone` on this path, unlike after a time-out.
    p->owner.reset();
  }
  peers_.clear();
}

}  // namespace orvim::reticulum::std_
