// UDP interfaces over loopback, and AutoInterface discovery between two
// network namespaces joined by a veth pair (skipped where namespaces cannot
// be made).
#include <fcntl.h>
#include <net/if.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "orvim-crypto/hash.hpp"
#include "reticulum-core/destination/destination.hpp"
#include "reticulum-std/driver/node.hpp"
#include "reticulum-std/interfaces/udp.hpp"
#include "reticulum-std/tests/log_capture.hpp"
#include "reticulum-std/tests/started_node.hpp"

namespace orvim::reticulum::std_ {
namespace {

using namespace std::chrono_literals;

std::filesystem::path temp_dir() {
  char tmpl[] = "/tmp/rns-udp-XXXXXX";
  return ::mkdtemp(tmpl);
}

DestinationHash serve(ReticulumNode& n, const char* app) {
  auto id = Identity::from_private_key_bytes(n.identity().private_key_bytes()->view());
  auto d = Destination::create(std::move(*id), Direction::IN, DestinationType::SINGLE, app, {"srv"});
  DestinationHash h = d->hash();
  n.with_node([&](ProtocolNode& p) { p.register_destination(std::move(*d)); });
  return h;
}

bool announce_reaches(ReticulumNode& from, ReticulumNode& to, const DestinationHash& d, int tries) {
  for (int i = 0; i < tries; ++i) {
    from.with_node([&](ProtocolNode& p) {
      auto out = p.announce_destination(d);
      if (out) from.submit(std::move(*out));
    });
    auto e = to.wait_event(
        [&](const NodeEvent& ev) {
          auto* a = std::get_if<node_event::AnnounceReceived>(&ev);
          return a && a->announce.destination_hash == d;
        },
        1s);
    if (e) return true;
  }
  return false;
}

TEST(UdpInterface, NodesExchangeAnnouncesOverLoopback) {
  auto da = temp_dir(), db = temp_dir();
  // b listens on an ephemeral port; a forwards to it and listens itself.
  InterfaceConfig ub;
  ub.type = "UDPInterface";
  ub.listen_ip = "127.0.0.1";
  ub.listen_port = 0;
  ub.forward_ip = "127.0.0.1";
  ub.forward_port = 9;  // b never sends in this test
  ReticulumNodeBuilder bb;
  bb.storage_path = db;
  bb.config = Config{};
  bb.enable_transport = false;
  bb.interfaces = {ub};
  auto b = build_and_start(bb);
  ASSERT_TRUE(b) << b.error().message;
  InterfaceConfig ua = ub;
  ua.forward_port = *(*b)->udp_port();
  ReticulumNodeBuilder ba = bb;
  ba.storage_path = da;
  ba.interfaces = {ua};
  auto a = build_and_start(ba);
  ASSERT_TRUE(a) << a.error().message;
  auto d = serve(**a, "udptest");
  EXPECT_TRUE(announce_reaches(**a, **b, d, 10));
  EXPECT_EQ((*b)->interfaces()[0].name, "udp_0");
  // Refused entries carry their texts.
  InterfaceConfig bad = ub;
  bad.listen_ip = "::1";
  ReticulumNodeBuilder bc = bb;
  bc.storage_path = da / "c";
  bc.interfaces = {bad};
  auto c = build_and_start(bc);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "UDPInterface invalid listen address: invalid socket address syntax");
  std::error_code ec;
  std::filesystem::remove_all(da, ec);
  std::filesystem::remove_all(db, ec);
}

// One datagram is one packet: cut at the hardware MTU, nothing for an empty
// one, and no second interface on a port already taken.
TEST(UdpInterface, DatagramsArePacketsOnAPortOfItsOwn) {
  struct Frames : InterfaceSink {
    std::mutex mu;
    std::vector<Bytes> got;
    void frame_received(InterfaceId, Bytes f) override {
      std::lock_guard l(mu);
      got.push_back(std::move(f));
    }
    void interface_gone(InterfaceId) override {}
    void interface_reconnected(InterfaceId) override {}
    void interface_added(std::shared_ptr<RunningInterface>, std::optional<IfacConfig>) override {}
  } sink;
  asio::io_context io;
  const udp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  auto u = std::make_shared<UdpInterface>(RunningInterface::Info{0, "udp_0", kUdpHwMtu, std::nullopt, false}, io, sink,
                                          udp::endpoint(asio::ip::make_address("127.0.0.1"), 9));
  ASSERT_FALSE(u->bind(any));
  const udp::endpoint at = u->local_endpoint();
  auto second = std::make_shared<UdpInterface>(RunningInterface::Info{1, "udp_1", kUdpHwMtu, std::nullopt, false}, io,
                                               sink, udp::endpoint(asio::ip::make_address("127.0.0.1"), 9));
  EXPECT_TRUE(second->bind(at));  // the port is taken
  u->start();
  udp::socket peer(io, any);
  peer.send_to(asio::buffer(Bytes{}), at);
  peer.send_to(asio::buffer(Bytes(kUdpHwMtu, 0x11)), at);
  Bytes longer(kUdpHwMtu + 36, 0x22);
  peer.send_to(asio::buffer(longer), at);
  auto end = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < end) {
    io.run_for(20ms);
    std::lock_guard l(sink.mu);
    if (sink.got.size() >= 2) break;
  }
  u->stop();
  io.run_for(20ms);
  ASSERT_EQ(sink.got.size(), 2u);
  EXPECT_EQ(sink.got[0], Bytes(kUdpHwMtu, 0x11));
  EXPECT_EQ(sink.got[1], Bytes(kUdpHwMtu, 0x22));
  EXPECT_EQ(u->stats()->rx_bytes.load(), 2 * kUdpHwMtu);
}

TEST(AutoInterface, MulticastAddressFromGroup) {
  EXPECT_EQ(discovery_scope_nibble("Link"), '2');
  EXPECT_EQ(discovery_scope_nibble("organisation"), '8');
  EXPECT_EQ(discovery_scope_nibble("weird"), '2');
  auto a = derive_multicast_address("reticulum", "link");
  auto s = derive_multicast_address("reticulum", "site");
  ASSERT_TRUE(a && s);
  auto ab = a->to_bytes(), sb = s->to_bytes();
  EXPECT_EQ(ab[0], 0xFF);
  EXPECT_EQ(ab[1], 0x12);
  EXPECT_EQ(sb[1], 0x15);
  EXPECT_TRUE(std::equal(ab.begin() + 2, ab.end(), sb.begin() + 2));  // only the scope digit differs
  EXPECT_EQ(split_devices(" eth0 , wlan0,,"), (std::vector<std::string>{"eth0", "wlan0", "", ""}));
  // Unicode spaces (no-break, ideographic) are trimmed like ASCII ones.
  EXPECT_EQ(split_devices("\xC2\xA0" "eth0" "\xE3\x80\x80" ",\twlan0" "\xE2\x80\xAF"), (std::vector<std::string>{"eth0", "wlan0"}));
}

// Two namespaces with one veth link (named lan0 on both sides, since veth*
// names are ignored by discovery) and fixed link-local addresses.
struct Namespaces {
  std::string a = "rnsstdA" + std::to_string(::getpid()), b = "rnsstdB" + std::to_string(::getpid());
  bool ok = false;
  static bool sh(const std::string& c) { return std::system((c + " >/dev/null 2>&1").c_str()) == 0; }
  Namespaces() {
    ok = sh("ip netns add " + a) && sh("ip netns add " + b) &&
         sh("ip link add rnsv" + std::to_string(::getpid()) + " netns " + a + " type veth peer name rnsw" +
            std::to_string(::getpid()) + " netns " + b) &&
         sh("ip -n " + a + " link set rnsv" + std::to_string(::getpid()) + " name lan0") &&
         sh("ip -n " + b + " link set rnsw" + std::to_string(::getpid()) + " name lan0") &&
         sh("ip -n " + a + " link set lo up") && sh("ip -n " + b + " link set lo up") &&
         // Only the addresses set below: no self-generated, still-tentative one.
         sh("ip -n " + a + " link set lan0 addrgenmode none") && sh("ip -n " + b + " link set lan0 addrgenmode none") &&
         sh("ip -n " + a + " addr add fe80::a/64 dev lan0 nodad") && sh("ip -n " + b + " addr add fe80::b/64 dev lan0 nodad") &&
         sh("ip -n " + a + " link set lan0 up") && sh("ip -n " + b + " link set lan0 up");
    // Wait (bounded) until both ends have carrier and usable addresses.
    for (int i = 0; ok && i < 100; ++i) {
      if (ready(a) && ready(b)) return;
      std::this_thread::sleep_for(50ms);
    }
    ok = ok && ready(a) && ready(b);
  }
  static bool ready(const std::string& n) {
    return sh("ip -n " + n + " link show lan0 | grep -q LOWER_UP") &&
           sh("ip -n " + n + " -6 addr show dev lan0 | grep fe80:: | grep -vq tentative");
  }
  ~Namespaces() {
    sh("ip netns del " + a);
    sh("ip netns del " + b);
  }
};

// Moves the calling thread into network namespace `ns`; false when it
// cannot.
bool enter_namespace(const std::string& ns) {
  const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

// An AutoInterface whose sockets are made, and whose loop runs, inside
// namespace `ns` on a thread of its own. `bound` tells whether it bound its
// one device; stop() (or destruction) ends the loop and joins the thread.
struct AutoInNamespace {
  asio::io_context io;
  std::atomic<std::uint64_t> next_id{0};
  std::shared_ptr<AutoInterface> ai;
  std::thread thread;
  bool bound = false;

  AutoInNamespace(const std::string& ns, InterfaceSink& sink, const AutoInterfaceSettings& settings) {
    std::promise<bool> started;
    thread = std::thread([&] {
      if (!enter_namespace(ns)) {
        started.set_value(false);
        return;
      }
      ai = std::make_shared<AutoInterface>(io, next_id, sink, settings, std::nullopt);
      ai->start();
      started.set_value(ai->bound_count() == 1);
      io.run();
    });
    bound = started.get_future().get();
  }
  ~AutoInNamespace() { stop(); }
  void stop() {
    if (!thread.joinable()) return;
    asio::post(io, [this] {
      if (ai) ai->stop();
      io.stop();
    });
    thread.join();
  }
};

// Builds a node on a thread that has entered namespace `ns`; the node's
// I/O thread is started from there and so lives in it too.
std::unique_ptr<ReticulumNode> node_in(const std::string& ns, const std::filesystem::path& dir, InterfaceConfig ic) {
  std::promise<std::unique_ptr<ReticulumNode>> p;
  std::thread t([&] {
    if (!enter_namespace(ns)) {
      p.set_value(nullptr);
      return;
    }
    ReticulumNodeBuilder b;
    b.storage_path = dir;
    b.config = Config{};
    b.enable_transport = false;
    b.interfaces = {ic};
    b.auto_peering_timeout = 3s;
    b.auto_peer_job_interval = 500ms;
    auto n = build_and_start(b);
    p.set_value(n ? std::move(*n) : nullptr);
  });
  t.join();
  return p.get_future().get();
}

TEST(AutoInterface, PeersAcrossNamespacesCarryPacketsAndTimeOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces ns;
  if (!ns.ok) GTEST_SKIP() << "cannot create network namespaces and a veth pair here";
  auto da = temp_dir(), db = temp_dir();
  InterfaceConfig ic;
  ic.type = "AutoInterface";
  ic.group_id = "rns-std-test";
  ic.passphrase = "shared secret";  // applies to every discovered peer
  auto a = node_in(ns.a, da, ic);
  auto b = node_in(ns.b, db, ic);
  ASSERT_TRUE(a && b);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((a->auto_peer_count() == 0 || b->auto_peer_count() == 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(a->auto_peer_count(), 1u);
  ASSERT_EQ(b->auto_peer_count(), 1u);
  auto ifs = a->interfaces();
  ASSERT_EQ(ifs.size(), 1u);
  EXPECT_EQ(ifs[0].name, "auto/lan0/0000000b");
  auto d = serve(*b, "autotest");
  EXPECT_TRUE(announce_reaches(*b, *a, d, 10));
  EXPECT_TRUE(a->with_node([&](ProtocolNode& p) { return p.transport().ifac_states.contains(ifs[0].id); }));
  // Link down: the peer falls silent and times out.
  ASSERT_TRUE(Namespaces::sh("ip -n " + ns.b + " link set lan0 down"));
  deadline = std::chrono::steady_clock::now() + 10s;
  while (a->auto_peer_count() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a->auto_peer_count(), 0u);
  for (int i = 0; i < 20 && !a->interfaces().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(a->interfaces().empty());
  a->shutdown();
  b->shutdown();
  std::error_code ec;
  std::filesystem::remove_all(da, ec);
  std::filesystem::remove_all(db, ec);
}

TEST(AutoInterface, PeersWithDifferentPassphrasesHearNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces ns;
  if (!ns.ok) GTEST_SKIP() << "cannot create network namespaces and a veth pair here";
  auto da = temp_dir(), db = temp_dir();
  InterfaceConfig ic;
  ic.type = "AutoInterface";
  ic.passphrase = "one";
  auto a = node_in(ns.a, da, ic);
  ic.passphrase = "two";
  auto b = node_in(ns.b, db, ic);
  ASSERT_TRUE(a && b);
  // Discovery itself is not protected, so the peers appear...
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (a->auto_peer_count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(a->auto_peer_count(), 1u);
  // ...but no packet of the other passphrase is taken.
  auto d = serve(*b, "autotest");
  EXPECT_FALSE(announce_reaches(*b, *a, d, 3));
  std::error_code ec;
  std::filesystem::remove_all(da, ec);
  std::filesystem::remove_all(db, ec);
}

TEST(AutoInterface, CarrierWatchFollowsTheLastEcho) {
  using Tp = std::chrono::steady_clock::time_point;
  const Tp t0{std::chrono::seconds(1000)};
  auto table = initial_carrier_states({"eth0", "wlan0", "eth0"});
  ASSERT_EQ(table.size(), 2u);
  EXPECT_FALSE(table["eth0"].last_echo);
  EXPECT_FALSE(table["eth0"].carrier_lost);
  EXPECT_TRUE(initial_carrier_states({}).empty());
  table["eth0"].last_echo = t0;
  // wlan0 never echoed: never declared lost.
  struct Step {
    const char* what;
    std::chrono::milliseconds at;            // after t0
    std::optional<std::chrono::milliseconds> echo;  // a new echo at t0 + this, before the check
    std::vector<CarrierChange> changes;
    bool lost;
  };
  const Step steps[] = {
      {"within the time-out", 6500ms, std::nullopt, {}, false},
      {"just past it", 6501ms, std::nullopt, {{"eth0", true}}, true},
      {"reported once", 20000ms, std::nullopt, {}, true},
      {"heard again", 21000ms, 20000ms, {{"eth0", false}}, false},
      {"recovery reported once", 22000ms, std::nullopt, {}, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.echo) table["eth0"].last_echo = t0 + *s.echo;
    EXPECT_EQ(watch_carrier(table, t0 + s.at, 6500ms), s.changes);
    EXPECT_EQ(table["eth0"].carrier_lost, s.lost);
    EXPECT_FALSE(table["wlan0"].carrier_lost);
  }
}

TEST(AutoInterface, OwnAnnouncementsEchoUntilTheLinkGoesDown) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces ns;
  if (!ns.ok) GTEST_SKIP() << "cannot create network namespaces and a veth pair here";
  struct NullSink : InterfaceSink {
    void frame_received(InterfaceId, Bytes) override {}
    void interface_gone(InterfaceId) override {}
    void interface_reconnected(InterfaceId) override {}
    void interface_added(std::shared_ptr<RunningInterface>, std::optional<IfacConfig>) override {}
  } sink;
  LogCapture cap;
  AutoInterfaceSettings st;
  st.group_id = "rns-std-echo";
  st.multicast_loopback = true;
  st.announce_interval = 200ms;
  st.peer_job_interval = 200ms;
  st.multicast_echo_timeout = 1000ms;
  AutoInNamespace in_a(ns.a, sink, st);
  ASSERT_TRUE(in_a.bound) << "the AutoInterface did not bind in the namespace";
  auto& ai = in_a.ai;
  const std::string_view target = "reticulum_std::interfaces::auto_interface::orchestrator";
  EXPECT_TRUE(cap.has(target, "AutoInterface: 1 NIC(s), multicast=" +
                                  derive_multicast_address("rns-std-echo", "link")->to_string() +
                                  ", discovery_port=29716, data_port=42671"));
  EXPECT_TRUE(cap.has(target, "AutoInterface: multicast socket on lan0 (fe80::a)"));
  // Hearing itself, the interface reports no loss, and it never takes its
  // own announcements for a peer.
  std::this_thread::sleep_for(2000ms);
  EXPECT_FALSE(cap.has(target, "AutoInterface: multicast echo timeout on lan0. Carrier lost."));
  EXPECT_EQ(ai->peer_count(), 0u);
  ASSERT_TRUE(Namespaces::sh("ip -n " + ns.a + " link set lan0 down"));
  EXPECT_TRUE(cap.wait_for(target, "AutoInterface: multicast echo timeout on lan0. Carrier lost.", 5s));
  ASSERT_TRUE(Namespaces::sh("ip -n " + ns.a + " link set lan0 up"));
  (void)Namespaces::sh("ip -n " + ns.a + " addr replace fe80::a/64 dev lan0 nodad");
  EXPECT_TRUE(cap.wait_for(target, "AutoInterface: carrier recovered on lan0", 8s));
  in_a.stop();
  EXPECT_TRUE(cap.has(target, "AutoInterface: event loop shut down, exiting"));
  EXPECT_EQ(ai->carrier_states().size(), 1u);
}

// Runs `f` on a thread of its own inside namespace `ns`; false when the
// namespace cannot be entered.
template <class F>
bool in_namespace(const std::string& ns, F f) {
  bool ok = false;
  std::thread t([&] {
    if (!enter_namespace(ns)) return;
    f();
    ok = true;
  });
  t.join();
  return ok;
}

// A peer's 42-byte discovery packet: the token of `group` and `addr_text`,
// an instance nonce counting up from `nonce_base`, and its data port.
Bytes discovery_packet(const std::string& group, const std::string& addr_text, std::uint8_t nonce_base,
                       std::uint16_t data_port) {
  const std::string token_input = group + addr_text;
  const auto token = crypto::sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(token_input.data()), token_input.size()));
  Bytes p(token.begin(), token.end());
  for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(nonce_base + i));
  p.push_back(static_cast<std::uint8_t>(data_port >> 8));
  p.push_back(static_cast<std::uint8_t>(data_port & 0xFF));
  return p;
}

// Keeps the frames and the interfaces an AutoInterface hands over.
struct RecordingSink : InterfaceSink {
  std::mutex mu;
  std::vector<Bytes> got;
  std::vector<std::shared_ptr<RunningInterface>> added;
  void frame_received(InterfaceId, Bytes f) override {
    std::lock_guard l(mu);
    got.push_back(std::move(f));
  }
  void interface_gone(InterfaceId) override {}
  void interface_reconnected(InterfaceId) override {}
  void interface_added(std::shared_ptr<RunningInterface> i, std::optional<IfacConfig>) override {
    std::lock_guard l(mu);
    added.push_back(std::move(i));
  }
};

// A peer that announces itself by unicast and then sends datagrams to the
// data port: each one is one packet, cut at the hardware MTU like any
// datagram this kind of interface receives.
TEST(AutoInterface, DataDatagramsAreCutAtTheHardwareMtu) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces ns;
  if (!ns.ok) GTEST_SKIP() << "cannot create network namespaces and a veth pair here";
  RecordingSink sink;
  const std::string group = "rns-std-mtu";
  AutoInterfaceSettings st;
  st.group_id = group;
  AutoInNamespace in_a(ns.a, sink, st);
  ASSERT_TRUE(in_a.bound) << "the AutoInterface did not bind in the namespace";
  auto count = [&] {
    std::lock_guard l(sink.mu);
    return std::pair{sink.added.size(), sink.got.size()};
  };
  const bool sent = in_namespace(ns.b, [&] {
    asio::io_context bio;
    const unsigned idx = ::if_nametoindex("lan0");
    const auto a_addr = asio::ip::make_address_v6(asio::ip::make_address_v6("fe80::a").to_bytes(), idx);
    udp::socket s(bio, udp::endpoint(asio::ip::make_address_v6(asio::ip::make_address_v6("fe80::b").to_bytes(), idx),
                                     42671));
    const Bytes discovery = discovery_packet(group, "fe80::b", 0xB0, 42671);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (count().first == 0 && std::chrono::steady_clock::now() < deadline) {
      s.send_to(asio::buffer(discovery), udp::endpoint(a_addr, 29717));
      std::this_thread::sleep_for(100ms);
    }
    s.send_to(asio::buffer(Bytes(kAutoHwMtu + 104, 0x33)), udp::endpoint(a_addr, 42671));
    s.send_to(asio::buffer(Bytes(kAutoHwMtu, 0x44)), udp::endpoint(a_addr, 42671));
  });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (count().second < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  in_a.stop();
  ASSERT_TRUE(sent);
  std::lock_guard l(sink.mu);
  ASSERT_EQ(sink.added.size(), 1u);
  EXPECT_EQ(sink.added[0]->name(), "auto/lan0/0000000b");
  ASSERT_EQ(sink.got.size(), 2u);
  EXPECT_EQ(sink.got[0], Bytes(kAutoHwMtu, 0x33));
  EXPECT_EQ(sink.got[1], Bytes(kAutoHwMtu, 0x44));
  EXPECT_EQ(sink.added[0]->stats()->rx_bytes.load(), 2 * kAutoHwMtu);
}

// A peer's interface ends with its send task, whether the peer falls silent
// and times out or the orchestrator stops; each end says so once.
TEST(AutoInterface, APeersSendTaskEndsWithItsInterface) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces ns;
  if (!ns.ok) GTEST_SKIP() << "cannot create network namespaces and a veth pair here";
  LogCapture cap;
  RecordingSink sink;
  const std::string group = "rns-std-peer-end";
  AutoInterfaceSettings st;
  st.group_id = group;
  st.peering_timeout = 300ms;
  st.peer_job_interval = 100ms;
  AutoInNamespace in_a(ns.a, sink, st);
  ASSERT_TRUE(in_a.bound) << "the AutoInterface did not bind in the namespace";
  auto added = [&] {
    std::lock_guard l(sink.mu);
    return sink.added.size();
  };
  // Announces fe80::b by unicast until the `n`th peer interface exists.
  auto announce_until = [&](std::size_t n) {
    return in_namespace(ns.b, [&] {
      asio::io_context bio;
      const unsigned idx = ::if_nametoindex("lan0");
      const auto a_addr = asio::ip::make_address_v6(asio::ip::make_address_v6("fe80::a").to_bytes(), idx);
      udp::socket s(bio, udp::endpoint(asio::ip::make_address_v6(asio::ip::make_address_v6("fe80::b").to_bytes(), idx), 0));
      const Bytes discovery = discovery_packet(group, "fe80::b", 0xB0, 42671);
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (added() < n && std::chrono::steady_clock::now() < deadline) {
        s.send_to(asio::buffer(discovery), udp::endpoint(a_addr, 29717));
        std::this_thread::sleep_for(50ms);
      }
    });
  };
  const std::string_view t = "reticulum_std::interfaces::auto_interface::orchestrator";
  const std::string exit_line = "AutoInterface: send task for fe80::b exiting";
  auto exits = [&] {
    std::lock_guard l(cap.mu);
    return std::count_if(cap.lines.begin(), cap.lines.end(), [&](const LogCapture::Line& x) {
      return x.level == log::Level::Debug && x.target == t && x.message == exit_line;
    });
  };
  ASSERT_TRUE(announce_until(1));
  ASSERT_EQ(added(), 1u);
  ASSERT_TRUE(cap.wait_for(t, "AutoInterface: peer fe80::b:42671 on lan0 timed out"));
  EXPECT_TRUE(cap.wait_for(t, exit_line));
  EXPECT_EQ(exits(), 1);
  // Heard again after the time-out: a new interface, ended by the stop.
  ASSERT_TRUE(announce_until(2));
  ASSERT_EQ(added(), 2u);
  in_a.stop();
  EXPECT_EQ(exits(), 2);
}

// A second node on the same host announces from the same link-local
// address; only the nonce tells a node its own packets, so that one is a
// peer like any other.
TEST(AutoInterface, ASecondNodeOnOurAddressIsAPeer) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces ns;
  if (!ns.ok) GTEST_SKIP() << "cannot create network namespaces and a veth pair here";
  RecordingSink sink;
  const std::string group = "rns-std-same-host";
  AutoInterfaceSettings st;
  st.group_id = group;
  AutoInNamespace in_a(ns.a, sink, st);
  ASSERT_TRUE(in_a.bound) << "the AutoInterface did not bind in the namespace";
  auto added = [&] {
    std::lock_guard l(sink.mu);
    return sink.added.size();
  };
  const bool sent = in_namespace(ns.a, [&] {
    asio::io_context io;
    const unsigned idx = ::if_nametoindex("lan0");
    const auto own = asio::ip::make_address_v6(asio::ip::make_address_v6("fe80::a").to_bytes(), idx);
    udp::socket s(io, udp::endpoint(own, 0));
    const Bytes discovery = discovery_packet(group, "fe80::a", 0xC0, 42672);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (added() == 0 && std::chrono::steady_clock::now() < deadline) {
      s.send_to(asio::buffer(discovery), udp::endpoint(own, 29717));
      std::this_thread::sleep_for(100ms);
    }
  });
  in_a.stop();
  ASSERT_TRUE(sent);
  std::lock_guard l(sink.mu);
  ASSERT_EQ(sink.added.size(), 1u);
  EXPECT_EQ(sink.added[0]->name(), "auto/lan0/0000000a:42672");
}

}  // namespace
}  // namespace orvim::reticulum::std_
