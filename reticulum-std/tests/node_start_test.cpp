// Building and starting a node: the start-up log lines, the transport
// identity file in its states, refused access-code settings and hand-offs
// after shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/codec.hpp"
#include "base/file.hpp"
#include "reticulum-core/destination/destination.hpp"
#include "reticulum-std/driver/node.hpp"
#include "reticulum-std/interfaces/udp.hpp"
#include "reticulum-std/storage/node_files.hpp"
#include "reticulum-std/tests/log_capture.hpp"
#include "reticulum-std/tests/temp_dir.hpp"
#include "reticulum-std/tests/started_node.hpp"

namespace orvim::reticulum::std_ {
namespace {

namespace fs = std::filesystem;


Result<std::unique_ptr<ReticulumNode>, ReticulumError> build(const fs::path& dir, std::vector<InterfaceConfig> ifs = {},
                                                             std::optional<Identity> id = std::nullopt) {
  ReticulumNodeBuilder b;
  b.storage_path = dir;
  b.config = Config{};
  b.interfaces = std::move(ifs);
  b.identity = std::move(id);
  return build_and_start(b);
}

InterfaceConfig udp_loopback() {
  ReticulumNodeBuilder b;
  b.add_udp_interface("127.0.0.1", 0, "127.0.0.1", 9);
  return b.interfaces.front();
}

bool has_prefix(LogCapture& log, log::Level lv, std::string_view target, std::string_view prefix, std::string* out = nullptr) {
  for (const auto& l : log.take())
    if (l.level == lv && l.target == target && l.message.rfind(prefix, 0) == 0) {
      if (out) *out = l.message.substr(prefix.size());
      return true;
    }
  return false;
}

TEST(NodeStart, LogsWhatItStartedWithConfiguredIds) {
  TempDir dir;
  InterfaceConfig off;
  off.type = "UDPInterface";
  off.enabled = false;
  InterfaceConfig udp = udp_loopback();
  udp.passphrase = "secret";
  InterfaceConfig other;
  other.type = "I2PInterface";
  // An empty device list admits no network interface: nothing is bound.
  InterfaceConfig autoif;
  autoif.type = "AutoInterface";
  autoif.devices = "";
  LogCapture log("reticulum_std");
  auto n = build(dir.path, {off, udp, other, autoif});
  ASSERT_TRUE(n) << n.error().message;
  constexpr std::string_view kT = "reticulum_std::driver";
  EXPECT_TRUE(log.has(kT, "UDP interface listening on 127.0.0.1:0, forwarding to 127.0.0.1:9"));
  EXPECT_TRUE(log.has(kT, "IFAC enabled on interface 1 (size=16)"));
  EXPECT_TRUE(log.has(kT, "Unknown interface type: I2PInterface"));
  // The start names the orchestrator it starts, before its summary line.
  std::vector<std::string> driver_lines;
  for (const auto& l : log.take())
    if (l.target == kT) driver_lines.push_back(l.message);
  auto at = [&](std::string_view m) { return std::find(driver_lines.begin(), driver_lines.end(), m); };
  ASSERT_NE(at("AutoInterface: starting orchestrator"), driver_lines.end());
  ASSERT_NE(at("Node started with 3 interface(s), transport enabled"), driver_lines.end());
  EXPECT_LT(at("AutoInterface: starting orchestrator"), at("Node started with 3 interface(s), transport enabled"));
  auto ifs = (*n)->interfaces();
  ASSERT_EQ(ifs.size(), 1u);
  EXPECT_EQ(ifs[0].id, 1u);
  EXPECT_EQ(ifs[0].name, "udp_1");
  // The node's I/O thread carries its name, for ps and debuggers.
  bool named = false;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named |= name == "reticulum-node";
  }
  EXPECT_TRUE(named);
  (*n)->shutdown();
  auto late = (*n)->submit(NodeOutput{});
  ASSERT_FALSE(late);
  EXPECT_EQ(display(late.error()), "node event loop is not running");
}

// Each packet the driver takes in is reported with the interface it came
// from, the id in the form every driver line gives it.
TEST(NodeStart, ReceivedPacketsNameTheirInterface) {
  TempDir dir;
  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  std::uint16_t port = 0;
  {
    asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(loopback, 0));
    port = probe.local_endpoint().port();
  }
  ReticulumNodeBuilder b;
  b.add_udp_interface("127.0.0.1", port, "127.0.0.1", 9);
  LogCapture log("reticulum_std::driver");
  auto n = build(dir.path, {b.interfaces.front()});
  ASSERT_TRUE(n) << n.error().message;
  asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(loopback, 0));
  peer.send_to(asio::buffer(Bytes(20, 0x42)), asio::ip::udp::endpoint(loopback, port));
  EXPECT_TRUE(log.wait_for("reticulum_std::driver", "driver: received 20 bytes from iface iface:0 (udp_0)"));
  (*n)->shutdown();
}

// A port someone else holds fails the start with the system's error; the
// node is left as built, so a start once the port is free succeeds.
TEST(NodeStart, APortAlreadyTakenFailsTheStartAndLeavesTheNodeAsBuilt) {
  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  for (const bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "UDP" : "TCP");
    std::optional<asio::ip::tcp::acceptor> held_tcp;
    std::optional<asio::ip::udp::socket> held_udp;
    TempDir dir;
    ReticulumNodeBuilder b;
    b.storage_path = dir.path;
    b.config = Config{};
    if (udp) {
      held_udp.emplace(io, asio::ip::udp::endpoint(loopback, 0));
      b.add_udp_interface("127.0.0.1", held_udp->local_endpoint().port(), "127.0.0.1", 9);
    } else {
      held_tcp.emplace(io, asio::ip::tcp::endpoint(loopback, 0));  // bound and listening
      b.add_tcp_server_interface("127.0.0.1", held_tcp->local_endpoint().port());
    }
    auto n = b.build();
    ASSERT_TRUE(n) << n.error().message;
    auto refused = (*n)->start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ReticulumErrorKind::Io);
    EXPECT_EQ(refused.error().message, "Address already in use");
    EXPECT_TRUE((*n)->interfaces().empty());
    EXPECT_FALSE((*n)->submit(NodeOutput{}));
    held_tcp.reset();
    held_udp.reset();
    ASSERT_TRUE((*n)->start());
    EXPECT_EQ((*n)->interfaces().size(), udp ? 1u : 0u);
    EXPECT_EQ((*n)->tcp_server_port().has_value(), !udp);
  }
}

// Building opens nothing: the start is separate and happens once, and a
// destination registered in between is there when the first neighbour
// connects.
TEST(NodeStart, BuildOpensNothingAndStartRunsOnce) {
  TempDir dir;
  ReticulumNodeBuilder b;
  b.storage_path = dir.path / "s";
  b.config = Config{};
  b.add_tcp_server_interface("127.0.0.1", 0);
  b.add_udp_interface("127.0.0.1", 0, "127.0.0.1", 9);
  LogCapture log("reticulum_std::driver");
  auto n = b.build();
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_FALSE((*n)->tcp_server_port());
  EXPECT_TRUE((*n)->interfaces().empty());
  EXPECT_FALSE(log.has("reticulum_std::driver", "Node started with 2 interface(s), transport enabled"));
  auto early = (*n)->submit(NodeOutput{});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, ReticulumErrorKind::NotRunning);
  auto id = Identity::from_private_key_bytes((*n)->identity().private_key_bytes()->view());
  auto d = Destination::create(std::move(*id), Direction::IN, DestinationType::SINGLE, "starttest", {"early"});
  ASSERT_TRUE(d);
  const DestinationHash h = d->hash();
  (*n)->register_destination(std::move(*d));
  EXPECT_FALSE((*n)->announce_destination(h));

  ASSERT_TRUE((*n)->start());
  EXPECT_TRUE(log.has("reticulum_std::driver", "Node started with 2 interface(s), transport enabled"));
  ASSERT_TRUE((*n)->tcp_server_port());
  EXPECT_EQ((*n)->interfaces().size(), 1u);
  auto again = (*n)->start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ReticulumErrorKind::Config);
  EXPECT_EQ(again.error().message, "node already running");

  // A neighbour that connects hears the destination registered before start.
  ReticulumNodeBuilder cb;
  cb.storage_path = dir.path / "c";
  cb.config = Config{};
  cb.add_tcp_client_interface("127.0.0.1", *(*n)->tcp_server_port());
  auto c = build_and_start(cb);
  ASSERT_TRUE(c) << c.error().message;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(*c)->path_entry(h) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE((*c)->path_entry(h));
  (*c)->shutdown();
  (*n)->shutdown();
  auto stopped = (*n)->start();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "node already running");
}

// The node clock starts from the wall clock but never below the time the
// last run of the node reached, and then runs on the monotonic clock (the
// wall clock is read once, at build): a wall clock stepped back an hour
// between runs cannot make the node's times (its announces' emission
// times among them) go back, and one stepped forward a day is taken.
TEST(NodeStart, TheNodeClockStartsPastItsLastRunAndRunsOnTheMonotonicClock) {
  const auto wall_ms = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  constexpr std::uint64_t kHour = 3'600'000;
  for (const bool wall_went_back : {true, false}) {
    SCOPED_TRACE(wall_went_back ? "wall clock stepped back an hour" : "wall clock stepped forward a day");
    TempDir dir;
    ASSERT_TRUE(ensure_private_dir(dir.path / "s"));
    const std::uint64_t last_run = wall_went_back ? wall_ms() + kHour : wall_ms() - 24 * kHour;
    ASSERT_TRUE(write_clock_floor(dir.path / "s", last_run));
    ReticulumNodeBuilder b;
    b.storage_path = dir.path / "s";
    b.config = Config{};
    const std::uint64_t before = wall_ms();
    auto n = b.build();
    ASSERT_TRUE(n) << n.error().message;
    const std::uint64_t started = (*n)->now_ms();
    if (wall_went_back) {
      EXPECT_GT(started, last_run);
      EXPECT_LT(started, last_run + kHour / 60);
    } else {
      EXPECT_GE(started, before);
      EXPECT_LE(started, wall_ms());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::uint64_t later = (*n)->now_ms();
    EXPECT_GE(later - started, 50u);
    // What this run reached is the next run's floor.
    (*n)->shutdown();
    EXPECT_GE(read_clock_floor(dir.path / "s"), later);
    auto again = b.build();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_GT((*again)->now_ms(), later);
  }
}

TEST(NodeStart, SharedInstanceServersSayWhereTheyListen) {
  TempDir dir;
  LogCapture log("reticulum_std");
  ReticulumNodeBuilder b;
  b.storage_path = dir.path / "s";
  b.socket_dir = dir.path / "sock";
  b.shared_instance = true;
  b.instance_name = "a/b";
  b.config = Config{};
  b.add_udp_interface("127.0.0.1", 0, "127.0.0.1", 9);
  auto n = build_and_start(b);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_TRUE(log.has("reticulum_std::interfaces::local", "Local server listening on socket rns/a/b"));
  EXPECT_TRUE(log.has("reticulum_std::rpc",
                      "RPC server listening on socket " + (dir.path / "sock" / "quendaril-rns-a-b-rpc").string()));
  EXPECT_EQ((*n)->rpc_socket_path(), dir.path / "sock" / "quendaril-rns-a-b-rpc");
  // The configured entries come first, the shared instance after them.
  std::vector<std::string> seen;
  for (const auto& l : log.take())
    if (l.message.rfind("UDP interface listening on", 0) == 0 || l.message == "Local server listening on socket rns/a/b")
      seen.push_back(l.message.substr(0, 3));
  EXPECT_EQ(seen, (std::vector<std::string>{"UDP", "Loc"}));
  (*n)->shutdown();
}

TEST(NodeStart, RefusesEntriesWithTheirTextsInCheckOrder) {
  auto rnode = [](auto&& f) {
    InterfaceConfig c;
    c.type = "RNodeInterface";
    c.port = "/dev/null-rnode";
    c.frequency = 868'000'000;
    c.bandwidth = 125'000;
    c.spreading_factor = 8;
    c.coding_rate = 5;
    f(c);
    return c;
  };
  struct Case {
    InterfaceConfig cfg;
    std::string error;  // a prefix when it ends in ": "
  } cases[] = {
      {rnode([](auto& c) { c.port.reset(); }), "RNodeInterface requires port"},
      {rnode([](auto& c) { c.frequency.reset(); }), "RNodeInterface requires frequency"},
      {rnode([](auto& c) {
         c.frequency = 4'294'967'296ull;
         c.bandwidth.reset();
       }),
       "frequency 4294967296 exceeds u32 range"},
      {rnode([](auto& c) { c.bandwidth.reset(); }), "RNodeInterface requires bandwidth"},
      {rnode([](auto& c) { c.spreading_factor.reset(); }), "RNodeInterface requires spreading_factor"},
      {rnode([](auto& c) { c.coding_rate.reset(); }), "RNodeInterface requires coding_rate"},
      {rnode([](auto& c) { c.tx_power = -1; }), "tx_power -1 out of range (0-37)"},
      {rnode([](auto& c) { c.tx_power = 40; }), "RNodeInterface: "},
      {[] {
         InterfaceConfig c;
         c.type = "SerialInterface";
         return c;
       }(),
       "SerialInterface requires port"},
      {[] {
         InterfaceConfig c = udp_loopback();
         c.forward_port.reset();
         return c;
       }(),
       "UDPInterface requires forward_port"},
      {[] {
         InterfaceConfig c;
         c.type = "TCPServerInterface";
         c.listen_ip = "::";
         c.listen_port = 4242;
         return c;
       }(),
       "invalid listen address: invalid socket address syntax"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto n = build(dir.path, {c.cfg});
    ASSERT_FALSE(n) << c.error;
    EXPECT_EQ(n.error().kind, ReticulumErrorKind::Config);
    if (c.error.ends_with(": "))
      EXPECT_EQ(n.error().message.rfind(c.error, 0), 0u) << n.error().message;
    else
      EXPECT_EQ(n.error().message, c.error);
  }
  // A serial entry's radio frame carries the frequency in 32 bits: one
  // that does not fit is refused rather than sent cut to another band.
  // Its other radio values are the board's to judge.
  InterfaceConfig serial;
  serial.type = "SerialInterface";
  serial.port = "/nonexistent/tty";
  serial.frequency = 4'294'967'296ull;
  {
    TempDir dir;
    auto n = build(dir.path, {serial});
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind, ReticulumErrorKind::Config);
    EXPECT_EQ(n.error().message, "frequency 4294967296 exceeds u32 range");
  }
  serial.frequency = 4'294'967'295ull;
  serial.spreading_factor = 99;
  TempDir dir;
  auto n = build(dir.path, {serial});
  ASSERT_TRUE(n) << n.error().message;
  (*n)->shutdown();
}

// A channel needs one slot, so a buffer_size of 0 refuses the kinds that
// size their channels with it; kinds that never read it (UDP, auto
// discovery) and entries of unknown type start or are skipped as without it.
TEST(NodeStart, AZeroBufferSizeRefusesOnlyTheKindsThatReadIt) {
  InterfaceConfig auto_entry;
  auto_entry.type = "AutoInterface";
  auto_entry.devices = "";  // no network interface: the orchestrator ends at once
  InterfaceConfig unknown;
  unknown.type = "I2PInterface";
  InterfaceConfig tcp_client;
  tcp_client.type = "TCPClientInterface";
  tcp_client.target_host = "127.0.0.1";
  tcp_client.target_port = 9;
  InterfaceConfig serial;
  serial.type = "SerialInterface";
  serial.port = "/nonexistent/tty";
  const struct {
    InterfaceConfig cfg;
    bool refused;
  } cases[] = {{udp_loopback(), false}, {auto_entry, false}, {unknown, false}, {tcp_client, true}, {serial, true}};
  for (auto c : cases) {
    SCOPED_TRACE(c.cfg.type);
    c.cfg.buffer_size = 0;
    TempDir dir;
    auto n = build(dir.path, {c.cfg});
    if (c.refused) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().message, "buffer_size must be at least 1");
    } else {
      ASSERT_TRUE(n) << n.error().message;
      (*n)->shutdown();
    }
  }
}

TEST(NodeStart, AnAccessCodeThatCannotBeMadeRefusesTheConfiguration) {
  TempDir dir;
  InterfaceConfig udp = udp_loopback();
  udp.networkname = "net";
  udp.ifac_size = 0;
  auto n = build(dir.path, {udp});
  ASSERT_FALSE(n);
  EXPECT_EQ(display(n.error()), "configuration error: Failed to create IFAC config: SizeTooSmall");

  // A shared-instance client starts none of its entries, yet the same
  // entry refuses it too, before it attaches to the running instance.
  ReticulumNodeBuilder sb;
  sb.storage_path = dir.path / "s";
  sb.socket_dir = dir.path / "sock";
  sb.instance_name = "ifac";
  sb.shared_instance = true;
  sb.config = Config{};
  auto s = build_and_start(sb);
  ASSERT_TRUE(s) << s.error().message;
  ReticulumNodeBuilder cb = sb;
  cb.storage_path = dir.path / "c";
  cb.shared_instance = false;
  cb.connect_to_shared_instance = true;
  cb.interfaces = {udp};
  auto c = cb.build();
  ASSERT_TRUE(c) << c.error().message;
  auto refused = (*c)->start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(display(refused.error()), "configuration error: Failed to create IFAC config: SizeTooSmall");
  EXPECT_TRUE((*c)->interfaces().empty());
  (*s)->shutdown();
}

// A configuration writes an IPv6 host beside its port in brackets; a TCP
// client's target resolves the same with or without them.
TEST(NodeStart, ATcpClientTargetResolvesWithOrWithoutBrackets) {
  for (const char* host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    TempDir dir;
    InterfaceConfig c;
    c.type = "TCPClientInterface";
    c.target_host = host;
    c.target_port = 4242;
    LogCapture log("reticulum_std::driver");
    auto n = build(dir.path, {c});
    if (!n && std::string_view(host) == "::1") GTEST_SKIP() << "no IPv6 loopback: " << n.error().message;
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_TRUE(log.has("reticulum_std::driver", "TCP client interface for [::1]:4242 (reconnect enabled)"));
    (*n)->shutdown();
  }
}

TEST(NodeStart, TransportIdentityFileInItsStates) {
  TempDir dir;
  LogCapture log("reticulum_std");
  constexpr std::string_view kB = "reticulum_std::driver::builder";
  const fs::path file = dir.path / "transport_identity";
  std::string first, again;
  {
    auto n = build(dir.path);
    ASSERT_TRUE(n) << n.error().message;
    const std::string node = hex_encode((*n)->identity().hash());
    EXPECT_TRUE(log.has(kB, "Generated new transport identity: " + node.substr(0, 16)));
    EXPECT_EQ(fs::file_size(file), 64u);
    (*n)->shutdown();
    first = node;
  }
  log.take();
  {
    auto n = build(dir.path);
    ASSERT_TRUE(n);
    EXPECT_TRUE(log.has(kB, "Loaded transport identity: " + first.substr(0, 16)));
    (*n)->shutdown();
  }
  // A file of another size, truncated or far too long, is reported with
  // its size and replaced by a new identity.
  for (const std::size_t size : {63u, 5000u}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(write_file_atomic(file, Bytes(size, 1), 0600));
    log.take();
    auto n = build(dir.path);
    ASSERT_TRUE(n);
    EXPECT_TRUE(log.has("reticulum_std::file_identity_store",
                        "transport_identity has wrong size: " + std::to_string(size) + " (expected 64)"));
    EXPECT_TRUE(has_prefix(log, log::Level::Info, kB, "Generated new transport identity: ", &again));
    EXPECT_NE(again, first.substr(0, 16));
    EXPECT_EQ(fs::file_size(file), 64u);
    (*n)->shutdown();
  }
  // A given identity replaces the file.
  OsRandomSource rng;
  Identity given = Identity::generate(rng);
  {
    auto n = build(dir.path, {}, *Identity::from_private_key_bytes(given.private_key_bytes()->view()));
    ASSERT_TRUE(n);
    (*n)->shutdown();
  }
  auto bytes = read_file(file, 100);
  ASSERT_TRUE(bytes);
  auto key = given.private_key_bytes();
  ASSERT_TRUE(key);
  EXPECT_EQ(*bytes, Bytes(key->view().begin(), key->view().end()));
  // Something that exists but cannot be read fails the build and stays.
  fs::remove(file);
  fs::create_directory(file);
  auto n = build(dir.path);
  ASSERT_FALSE(n);
  EXPECT_EQ(display(n.error()).rfind("storage error: failed to load identity: ", 0), 0u) << display(n.error());
  EXPECT_TRUE(fs::is_directory(file));
}


TEST(NodeHandle, OperationsOnTheTablesAndTheirRefusals) {
  TempDir dir;
  auto n = build(dir.path);
  ASSERT_TRUE(n) << n.error().message;
  auto& node = **n;
  EXPECT_EQ(node.transport_id(), node.identity().hash());
  Hash16 via{}, other{};
  via.fill(0x77);
  other.fill(0x78);
  DestinationHash a(Hash16{1}), b(Hash16{2}), c(Hash16{3});
  node.with_node([&](ProtocolNode& p) {
    auto& st = *p.transport().storage;
    st.insert_path(b, PathEntry{{}, node.now_ms() + 100'000, 0, via, 2});
    st.insert_path(a, PathEntry{{}, node.now_ms() + 100'000, 0, via, 3});
    st.insert_path(c, PathEntry{{}, node.now_ms() + 100'000, 0, other, 1});
  });
  auto table = node.path_table();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].first, a);  // ascending hash order
  EXPECT_EQ(node.path_entry(a)->hops, 3);
  EXPECT_EQ(node.drop_all_via(Hash16{9}), 0u);
  EXPECT_EQ(node.drop_all_via(via), 2u);
  EXPECT_FALSE(node.path_entry(a));
  EXPECT_TRUE(node.drop_path(c));
  EXPECT_FALSE(node.drop_path(c));
  EXPECT_TRUE(node.path_table().empty());

  const LinkId nolink(Hash16{5});
  EXPECT_FALSE(node.link_info(nolink));
  EXPECT_FALSE(node.link_mtu(nolink));
  EXPECT_FALSE(node.link_mdu(nolink));
  auto strategy = node.set_resource_strategy(nolink, 1);
  ASSERT_FALSE(strategy);
  EXPECT_EQ(display(strategy.error()), "resource error: invalid resource request");
  // A link being opened: its summary is a copy of what the node holds,
  // and follows a change made through the handle.
  OsRandomSource rng;
  const Identity peer = Identity::generate(rng);
  const DestinationHash far(Hash16{8});
  const LinkId opened = node.with_node([&](ProtocolNode& p) {
    OpenLinkResult r = p.open_link(far, peer.ed25519_public());
    EXPECT_TRUE(node.submit(std::move(r.output)));
    return r.link_id;
  });
  ASSERT_TRUE(node.set_resource_strategy(opened, 2));
  auto info = node.link_info(opened);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->link_id, opened);
  EXPECT_EQ(info->destination_hash, far);
  EXPECT_EQ(info->state, LinkState::Pending);
  EXPECT_TRUE(info->initiator);
  EXPECT_EQ(info->mtu, node.link_mtu(opened));
  EXPECT_EQ(info->peer_signing_key, peer.ed25519_public());
  EXPECT_FALSE(info->peer_x25519_public);
  EXPECT_FALSE(info->rtt_us);
  EXPECT_EQ(info->resource_strategy, 2);
  node.with_node([&](ProtocolNode& p) {
    const Link* l = p.find_link(opened);
    ASSERT_TRUE(l);
    EXPECT_EQ(info->own_verifying_key, l->own_verifying_key);
    EXPECT_EQ(info->own_x25519_public, l->own_x25519_public);
  });

  auto unknown = node.announce_destination(DestinationHash(Hash16{6}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ReticulumErrorKind::Announce);

  auto id = Identity::from_private_key_bytes(node.identity().private_key_bytes()->view());
  auto d = Destination::create(std::move(*id), Direction::IN, DestinationType::SINGLE, "handle", {"test"});
  ASSERT_TRUE(d);
  const DestinationHash h = d->hash();
  node.register_destination(std::move(*d));
  EXPECT_TRUE(node.announce_destination(h));
  node.shutdown();
  auto late = node.announce_destination(h);
  ASSERT_FALSE(late);
  EXPECT_EQ(display(late.error()), "node event loop is not running");
}


TEST(NodeHandle, ErrorTextsAndKindCodes) {
  struct Case {
    ReticulumErrorKind kind;
    const char* text;
    const char* code;
  };
  const Case cases[] = {
      {ReticulumErrorKind::Io, "I/O error: x", "io"},
      {ReticulumErrorKind::Config, "configuration error: x", "config"},
      {ReticulumErrorKind::Storage, "storage error: x", "storage"},
      {ReticulumErrorKind::Serialization, "serialization error: x", "serialization"},
      {ReticulumErrorKind::NotRunning, "node event loop is not running", "not_running"},
      {ReticulumErrorKind::Announce, "announce error: x", "announce"},
      {ReticulumErrorKind::Send, "send error: x", "send"},
      {ReticulumErrorKind::Link, "link error: x", "link"},
      {ReticulumErrorKind::Resource, "resource error: x", "resource"},
      {ReticulumErrorKind::Request, "request error: x", "request"},
      {ReticulumErrorKind::Identity, "identity error: x", "identity"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display(ReticulumError{c.kind, "x"}), c.text);
    EXPECT_EQ(kind_code(c.kind), c.code);
  }
}

TEST(NodeBuilder, AddedEntriesAndOverridesReachTheNode) {
  ReticulumNodeBuilder b;
  b.add_tcp_server_interface("0:0:0:0:0:0:0:1", 0).add_udp_interface("127.0.0.1", 0, "::1", 9);
  AutoInterfaceSettings as;
  as.discovery_port = 30000;
  b.add_auto_interface(as);
  ASSERT_EQ(b.interfaces.size(), 3u);
  EXPECT_EQ(b.interfaces[0].listen_ip, "[::1]");
  EXPECT_EQ(b.interfaces[1].forward_ip, "[::1]");
  EXPECT_EQ(b.interfaces[2].group_id, "reticulum");
  EXPECT_EQ(b.interfaces[2].data_port, 42671);
  EXPECT_EQ(b.interfaces[2].discovery_port, 30000);

  // Over IPv6 loopback: a server added by address and a client added the
  // same way find each other.
  TempDir dir;
  ReticulumNodeBuilder sb;
  sb.storage_path = dir.path / "s";
  sb.config = Config{};
  sb.add_tcp_server_interface("::1", 0);
  auto s = build_and_start(sb);
  if (!s) GTEST_SKIP() << "no IPv6 loopback: " << s.error().message;
  ReticulumNodeBuilder cb;
  cb.storage_path = dir.path / "c";
  cb.config = Config{};
  cb.add_tcp_client_interface("::1", *(*s)->tcp_server_port());
  cb.control_channel_capacity = 0;
  auto refused = build_and_start(cb);
  ASSERT_FALSE(refused);
  EXPECT_EQ(display(refused.error()), "configuration error: control_channel_capacity must be at least 1");
  cb.control_channel_capacity = 8;
  auto c = build_and_start(cb);
  ASSERT_TRUE(c) << c.error().message;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((*s)->interfaces().empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ((*s)->interfaces().size(), 1u);
  EXPECT_EQ((*s)->interfaces()[0].name.rfind("tcp_server/[::1]:", 0), 0u);
  (*c)->shutdown();
  (*s)->shutdown();
}

// The configuration file is read when something is at its path; nothing
// there means the defaults. Whatever is there and cannot be read (a
// directory, a loop of links) refuses the build with the read error, as a
// result and never as an exception.
TEST(NodeBuilder, ConfigPathNothingThereOrUnreadable) {
  TempDir dir;
  fs::create_directory(dir.path / "a_dir");
  fs::create_symlink(dir.path / "loop_b", dir.path / "loop_a");
  fs::create_symlink(dir.path / "loop_a", dir.path / "loop_b");
  const struct {
    const char* name;
    std::optional<std::string> error_prefix;
  } cases[] = {
      {"missing", std::nullopt},
      {"a_dir", "configuration error: Failed to read config: "},
      {"loop_a", "configuration error: Failed to read config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReticulumNodeBuilder b;
    b.storage_path = dir.path / (std::string("storage_") + c.name);
    b.config_path = dir.path / c.name;
    Result<std::unique_ptr<ReticulumNode>, ReticulumError> n = unexpected(ReticulumError{});
    ASSERT_NO_THROW(n = b.build());
    if (!c.error_prefix) {
      EXPECT_TRUE(n) << n.error().message;
    } else {
      ASSERT_FALSE(n);
      EXPECT_TRUE(display(n.error()).starts_with(*c.error_prefix)) << display(n.error());
    }
  }
}

}  // namespace
}  // namespace orvim::reticulum::std_
