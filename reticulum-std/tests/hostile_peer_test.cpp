// A node's TCP server among hostile peers: accepting stays cheap and quiet
// for the connections already open, peers that send only noise are
// dropped, and a crowd of idle, stalled and noisy peers neither keeps an
// honest peer from its path nor pins the node's memory.
#include <gtest/gtest.h>

#include "reticulum-core/destination/destination.hpp"
#include "reticulum-std/driver/node.hpp"
#include "reticulum-std/interfaces/stream_guard.hpp"
#include "reticulum-std/tests/log_capture.hpp"
#include "reticulum-std/tests/raw_peer.hpp"
#include "reticulum-std/tests/temp_dir.hpp"
#include "testing/sanitizer.hpp"
#include "reticulum-std/tests/started_node.hpp"

namespace orvim::reticulum::std_ {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<ReticulumNode> make_node(const std::filesystem::path& dir, InterfaceConfig iface) {
  ReticulumNodeBuilder b;
  b.storage_path = dir;
  b.enable_transport = false;
  b.config = Config{};
  b.interfaces = {std::move(iface)};
  auto n = build_and_start(b);
  EXPECT_TRUE(n) << (n ? "" : n.error().message);
  return n ? std::move(*n) : nullptr;
}

InterfaceConfig server_entry(std::optional<std::uint64_t> max_connections = std::nullopt,
                             std::optional<std::uint64_t> idle_timeout_secs = std::nullopt,
                             std::optional<std::uint64_t> max_connections_per_address = std::nullopt) {
  InterfaceConfig c;
  c.type = "TCPServerInterface";
  c.listen_ip = "127.0.0.1";
  c.listen_port = 0;
  c.max_connections = max_connections;
  c.idle_timeout_secs = idle_timeout_secs;
  c.max_connections_per_address = max_connections_per_address;
  return c;
}

// A registered destination, so every new neighbour is announced to.
DestinationHash serve(ReticulumNode& n) {
  auto id = Identity::from_private_key_bytes(n.identity().private_key_bytes()->view());
  auto d = Destination::create(std::move(*id), Direction::IN, DestinationType::SINGLE, "hostile", {"srv"});
  DestinationHash h = d->hash();
  n.with_node([&](ProtocolNode& p) { p.register_destination(std::move(*d)); });
  return h;
}

bool wait_interfaces(ReticulumNode& n, std::size_t count, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    if (n.interfaces().size() == count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return n.interfaces().size() == count;
}

std::uint64_t buffered(ReticulumNode& n) {
  std::uint64_t total = 0;
  for (const auto& i : n.interfaces()) total += i.buffered_bytes;
  return total;
}

TEST(TcpServerNode, NewConnectionIsAnnouncedToAloneNotTheOthers) {
  TempDir dir("rns-accept");
  auto s = make_node(dir.path, server_entry());
  ASSERT_TRUE(s);
  serve(*s);
  const std::uint16_t port = *s->tcp_server_port();
  RawPeer first(port);
  ASSERT_TRUE(wait_interfaces(*s, 1, 20s));
  const std::size_t own = first.drain_when_ready(20s, 300ms);
  ASSERT_GT(own, 0u) << "a new neighbour hears the node's destinations";

  // From eight addresses: one address may hold only a share of the slots.
  std::vector<RawPeer> more;
  for (int i = 0; i < 60; ++i) more.emplace_back(port, ("127.0.0." + std::to_string(2 + i % 8)).c_str());
  ASSERT_TRUE(wait_interfaces(*s, 61, 20s));
  // Every later neighbour has heard the node before the old connection is
  // looked at, so an announce to it would have been written by then.
  for (auto& p : more) {
    const std::size_t got = p.drain_when_ready(20s, 50ms);
    EXPECT_GT(got, 0u);
    EXPECT_LE(got, 2 * own);
  }
  EXPECT_EQ(first.drain(200ms), 0u) << "later accepts re-announced to an old connection";
}

TEST(TcpServerNode, DropsPeersThatSendOnlyNoise) {
  std::vector<std::uint8_t> tiny, oversize;
  for (int i = 0; i < 20; ++i) {
    auto f = plain_frame({0x00});
    tiny.insert(tiny.end(), f.begin(), f.end());
  }
  for (int i = 0; i < 16; ++i) {
    auto f = plain_frame(std::vector<std::uint8_t>(kTcpHwMtu + 200, 0x01));
    oversize.insert(oversize.end(), f.begin(), f.end());
  }
  struct Case {
    const char* name;
    const std::vector<std::uint8_t>& bytes;
  } cases[] = {{"frames that hold no packet", tiny}, {"frames over the size bound", oversize}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("rns-noise");
    LogCapture log("reticulum_std::interfaces::tcp");
    auto s = make_node(dir.path, server_entry());
    ASSERT_TRUE(s);
    RawPeer peer(*s->tcp_server_port());
    (void)peer.send(c.bytes);  // the node may close before the last bytes
    EXPECT_TRUE(peer.closed_by_node(3s));
    EXPECT_TRUE(wait_interfaces(*s, 0, 2s));
    std::size_t dropped = 0;
    for (const auto& x : log.take())
      dropped += x.message.starts_with("TCP interface tcp_server/127.0.0.1:") &&
                 x.message.ends_with(" closed: 16 undecodable frames in a row");
    EXPECT_EQ(dropped, 1u);
  }
}

TEST(HostilePeers, HonestPeerGetsItsPathAndMemoryStaysBounded) {
  TempDir sdir("rns-hostile-s"), hdir("rns-hostile-h");
  constexpr std::size_t kIdle = 200, kStalled = 20, kNoisy = 8;
  constexpr std::size_t kStalledBytes = 150'000;
  // The whole crowd comes from one loopback address: its share is lifted,
  // this test is about what the connections hold. The crowd is counted
  // before the idle deadline cuts it, so the deadline leaves a loaded
  // machine time to accept all of it first.
  auto s = make_node(sdir.path, server_entry(400, 10, 400));
  ASSERT_TRUE(s);
  const DestinationHash d = serve(*s);
  const std::uint16_t port = *s->tcp_server_port();

  std::vector<RawPeer> idle, stalled, noisy;
  for (std::size_t i = 0; i < kIdle; ++i) idle.emplace_back(port);
  std::vector<std::uint8_t> unfinished(kStalledBytes + 1, 0x01);
  unfinished[0] = 0x7E;
  for (std::size_t i = 0; i < kStalled; ++i) {
    stalled.emplace_back(port);
    ASSERT_TRUE(stalled.back().send(unfinished));
  }
  std::vector<std::uint8_t> noise;
  for (int i = 0; i < 200; ++i) {
    auto f = plain_frame({0x00, 0x11});
    noise.insert(noise.end(), f.begin(), f.end());
  }
  for (std::size_t i = 0; i < kNoisy; ++i) {
    noisy.emplace_back(port);
    (void)noisy.back().send(noise);
  }
  // The deadlines of the waits below are generous: each is a poll that ends
  // as soon as its condition holds, and a loaded machine must not fail it.
  ASSERT_TRUE(wait_interfaces(*s, kIdle + kStalled, 30s)) << s->interfaces().size();
  // What the crowd holds: its unfinished frames and a read buffer each,
  // nothing that grows with the number of connections squared.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (buffered(*s) < kStalled * kStalledBytes && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(buffered(*s), kStalled * kStalledBytes);
  EXPECT_LE(buffered(*s), kStalled * (kStalledBytes + 2 * kKeepBufferBytes) + (kIdle + kStalled) * 8192);

  InterfaceConfig client;
  client.type = "TCPClientInterface";
  client.target_host = "127.0.0.1";
  client.target_port = port;
  client.reconnect_interval_secs = 1;
  const auto asked = std::chrono::steady_clock::now();
  auto h = make_node(hdir.path, client);
  ASSERT_TRUE(h);
  auto heard = h->wait_event(
      [&](const NodeEvent& e) {
        auto* a = std::get_if<node_event::AnnounceReceived>(&e);
        return a && a->announce.destination_hash == d;
      },
      30s);
  ASSERT_TRUE(heard) << "the honest peer never heard the node";
  // Without displacement the honest peer waited for the idle cut (30 s) or
  // forever; an instrumented build on a busy machine is slower, not that slow.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, ORVIM_SANITIZED ? 10s : 2s);
  EXPECT_TRUE(h->path_entry(d));

  // Past the idle deadline only the honest peer is left, and the memory the
  // crowd held is back.
  EXPECT_TRUE(wait_interfaces(*s, 1, 30s)) << s->interfaces().size();
  EXPECT_LE(buffered(*s), 2000u + 2 * kKeepBufferBytes);
  for (auto& p : stalled) EXPECT_TRUE(p.closed_by_node(5s));
}

}  // namespace
}  // namespace orvim::reticulum::std_
