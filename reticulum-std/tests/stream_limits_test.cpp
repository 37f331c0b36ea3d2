// What a peer-opened stream connection may hold: the servers' connection
// caps, the idle deadline, buffers that give back their room, and a TCP
// client that counts one lost connection once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <thread>

#include "reticulum-std/interfaces/local.hpp"
#include "reticulum-std/interfaces/tcp.hpp"
#include "reticulum-std/tests/log_capture.hpp"
#include "reticulum-std/tests/raw_peer.hpp"
#include "reticulum-std/tests/temp_dir.hpp"

namespace orvim::reticulum::std_ {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTcp = "reticulum_std::interfaces::tcp";

// Keeps the interfaces the server hands over and judges their frames, as
// the driver would: here a frame decodes unless it starts with 0x00.
struct KeepSink : InterfaceSink {
  std::map<InterfaceId, std::shared_ptr<RunningInterface>> live;
  std::vector<InterfaceId> gone;
  std::size_t frames = 0;
  void frame_received(InterfaceId id, Bytes f) override {
    ++frames;
    auto it = live.find(id);
    if (it == live.end()) return;
    if (!f.empty() && f[0] == 0x00) (void)it->second->note_undecodable();
    else it->second->note_decodable();
  }
  void interface_gone(InterfaceId id) override {
    gone.push_back(id);
    live.erase(id);
  }
  void interface_reconnected(InterfaceId) override {}
  void interface_added(std::shared_ptr<RunningInterface> i, std::optional<IfacConfig>) override {
    live[i->id()] = std::move(i);
  }
  void stop_all() {
    for (auto& [id, i] : live) i->stop();
    live.clear();
  }
};

std::size_t count_lines(LogCapture& log, std::string_view prefix, std::optional<log::Level> level = std::nullopt) {
  std::lock_guard l(log.mu);
  std::size_t n = 0;
  for (const auto& x : log.lines) n += x.message.rfind(prefix, 0) == 0 && (!level || x.level == *level);
  return n;
}

std::shared_ptr<TcpServer> listen_tcp(asio::io_context& io, std::atomic<std::uint64_t>& ids, KeepSink& sink,
                                      ConnectionLimits limits) {
  auto s = std::make_shared<TcpServer>(io, ids, sink, 8, std::nullopt, limits);
  EXPECT_FALSE(s->listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  return s;
}

// At the limit a newcomer displaces the connection quiet longest: one
// warning for the stretch, the next displacement at DEBUG; a peer that
// leaves gives its slot back without displacing anyone.
TEST(TcpServer, NewcomerAtTheLimitDisplacesTheConnectionQuietLongest) {
  LogCapture log{std::string(kTcp)};
  asio::io_context io;
  std::atomic<std::uint64_t> ids{0};
  KeepSink sink;
  auto server = listen_tcp(io, ids, sink, {3, 0ms, 3, 0});
  const auto port = server->local_endpoint().port();
  std::vector<RawPeer> peers;
  for (int i = 0; i < 3; ++i) peers.emplace_back(port);
  io.run_for(200ms);
  ASSERT_EQ(sink.live.size(), 3u);
  // Peer 1 speaks first, so it has been quiet longest; peer 2 never speaks.
  for (int i : {1, 0}) {
    ASSERT_TRUE(peers[static_cast<std::size_t>(i)].send(plain_frame({1, 2, 3})));
    io.run_for(100ms);
  }
  peers.emplace_back(port);  // displaces silent peer 2
  io.run_for(200ms);
  ASSERT_TRUE(peers[3].send(plain_frame({1, 2, 3})));
  io.run_for(100ms);
  peers.emplace_back(port);  // then peer 1, quiet longest among those that spoke
  io.run_for(200ms);
  EXPECT_EQ(server->open_connections(), 3u);
  EXPECT_EQ(sink.live.size(), 3u);
  const bool closed_expected[] = {false, true, true, false, false};
  for (std::size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(peers[i].closed_by_node(50ms), closed_expected[i]);
  }
  EXPECT_EQ(count_lines(log, "TCP server on 127.0.0.1:0: connection limit (3) reached, closing tcp_server/127.0.0.1:",
                        log::Level::Warn),
            1u);
  EXPECT_EQ(count_lines(log, "TCP server on 127.0.0.1:0: connection limit (3) reached, closing "), 2u);

  peers[0].close();
  io.run_for(200ms);
  EXPECT_EQ(sink.gone.size(), 3u);
  RawPeer late(port);
  io.run_for(200ms);
  EXPECT_FALSE(late.closed_by_node(50ms));
  EXPECT_EQ(sink.live.size(), 3u);
  EXPECT_EQ(count_lines(log, "TCP server on 127.0.0.1:0: connection limit (3) reached, closing "), 2u);
  sink.stop_all();
  server->stop();
  io.run_for(50ms);
}

// A peer that keeps exchanging traffic outranks one that spoke once, even
// when the one-time speaker spoke more recently: a crowd that speaks once
// per connection cannot push a talking peer out.
TEST(TcpServer, PeerExchangingTrafficOutranksOneThatSpokeOnceSince) {
  asio::io_context io;
  std::atomic<std::uint64_t> ids{0};
  KeepSink sink;
  auto server = listen_tcp(io, ids, sink, {2, 0ms, 2, 0});
  const auto port = server->local_endpoint().port();
  RawPeer talker(port), once(port);
  ASSERT_TRUE(talker.send(plain_frame({1})));
  io.run_for(TcpSlot::kEstablishedAfterMs * 1ms + 50ms);
  ASSERT_TRUE(talker.send(plain_frame({2})));
  io.run_for(50ms);
  ASSERT_TRUE(once.send(plain_frame({3})));  // after the talker's last frame
  io.run_for(50ms);
  RawPeer newcomer(port);
  io.run_for(100ms);
  EXPECT_TRUE(once.closed_by_node(50ms));
  EXPECT_FALSE(talker.closed_by_node(50ms));
  EXPECT_FALSE(newcomer.closed_by_node(50ms));
  sink.stop_all();
  server->stop();
  io.run_for(20ms);
}

TEST(TcpServer, IdleDeadlineClosesPeersThatOweAFrame) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> sent;
    bool closed;
  } cases[] = {
      {"silent from the start", {}, true},
      {"unfinished first frame", {0x7E, 1, 2, 3}, true},
      {"spoke, then quiet", {0x7E, 1, 2, 3, 0x7E}, false},
      {"only noise, then quiet", {0x7E, 0, 2, 3, 0x7E}, true},
      {"spoke, then an unfinished frame", {0x7E, 1, 2, 3, 0x7E, 0x7E, 5, 6}, true},
  };
  LogCapture log{std::string(kTcp)};
  asio::io_context io;
  std::atomic<std::uint64_t> ids{0};
  KeepSink sink;
  auto server = listen_tcp(io, ids, sink, {16, 200ms, 16});
  std::vector<RawPeer> peers;
  for (const auto& c : cases) {
    peers.emplace_back(server->local_endpoint().port());
    if (!c.sent.empty()) {
      ASSERT_TRUE(peers.back().send(c.sent));
    }
  }
  io.run_for(800ms);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(peers[i].closed_by_node(20ms), cases[i].closed);
  }
  EXPECT_EQ(count_lines(log, "TCP interface tcp_server/127.0.0.1:", log::Level::Warn), 4u);
  for (const auto& x : log.take()) {
    if (x.level == log::Level::Warn && x.message.starts_with("TCP interface ")) {
      EXPECT_TRUE(x.message.ends_with(" closed: no complete frame within 200ms")) << x.message;
    }
  }
  sink.stop_all();
  server->stop();
}

// While the node is busy, the system holds at most 128 connections that
// completed their handshake and wait to be accepted; further ones wait for
// their SYN to be answered. The node's I/O thread is not run here, so
// nothing is accepted and the backlog alone decides how many complete.
TEST(TcpServer, ListenBacklogHoldsAbout128WaitingConnections) {
  asio::io_context io;
  std::atomic<std::uint64_t> ids{0};
  KeepSink sink;
  auto server = listen_tcp(io, ids, sink, {1024, 0ms});
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server->local_endpoint().port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr int kClients = 300;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    fds.push_back(fd);
  }
  auto count_connected = [&] {
    std::size_t n = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      n += ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) &&
           ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    return n;
  };
  // A full backlog drops SYNs, their retries included, so the count only
  // settles; on a loaded machine it may take a moment to get there.
  std::size_t connected = 0;
  for (int i = 0; i < 40 && connected < 128; ++i) {
    std::this_thread::sleep_for(50ms);
    connected = count_connected();
  }
  std::this_thread::sleep_for(200ms);
  connected = count_connected();
  for (int fd : fds) ::close(fd);
  // The kernel admits one past the backlog before it drops SYNs.
  EXPECT_GE(connected, 128u);
  EXPECT_LE(connected, 130u);
  server->stop();
}

TEST(TcpServer, FinishedLargeFrameGivesItsRoomBack) {
  asio::io_context io;
  std::atomic<std::uint64_t> ids{0};
  KeepSink sink;
  auto server = listen_tcp(io, ids, sink, {4, 0ms});
  RawPeer peer(server->local_endpoint().port());
  std::vector<std::uint8_t> start(100'001, 0x01);
  start[0] = 0x7E;
  ASSERT_TRUE(peer.send(start));
  io.run_for(300ms);
  ASSERT_EQ(sink.live.size(), 1u);
  auto stats = sink.live.begin()->second->stats();
  EXPECT_GE(stats->buffered_bytes.load(), 100'000u);
  ASSERT_TRUE(peer.send({0x7E}));
  io.run_for(200ms);
  EXPECT_EQ(sink.frames, 1u);
  EXPECT_LE(stats->buffered_bytes.load(), 2000u + kKeepBufferBytes);
  sink.stop_all();
  server->stop();
}

TEST(LocalServer, RefusesClientsBeyondItsLimit) {
  TempDir dir("rns-local-cap");
  LogCapture log("reticulum_std::interfaces::local");
  asio::io_context io;
  std::atomic<std::uint64_t> ids{0};
  KeepSink sink;
  auto server = std::make_shared<LocalServer>(io, ids, sink, "cap", ConnectionLimits{2, 0ms});
  const auto path = dir.path / "sock";
  ASSERT_TRUE(server->listen(path));
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fds.push_back(fd);
  }
  io.run_for(300ms);
  EXPECT_EQ(sink.live.size(), 2u);
  EXPECT_TRUE(log.has("reticulum_std::interfaces::local", "Local server: connection limit (2) reached, refusing a client"));
  for (int fd : fds) ::close(fd);
  sink.stop_all();
  server->stop();
}

// A connection lost while a write is in flight fails in its write and in
// its read; it is still one loss: one attempt counted, one reconnecting
// line, and with two tries allowed the client connects again.
TEST(TcpClientInterface, OneLostConnectionCountsOneAttempt) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);

  LogCapture log{std::string(kTcp)};
  KeepSink sink;
  asio::io_context io;
  TcpClientConfig cfg;
  cfg.name = "tcp_client_0";
  cfg.target = tcp::endpoint(asio::ip::make_address("127.0.0.1"), ntohs(a.sin_port));
  cfg.reconnect_interval = 50ms;
  cfg.max_reconnect_tries = 2;
  cfg.capacity = 64;
  auto c = std::make_shared<TcpInterface>(RunningInterface::Info{0, "tcp_client_0", kTcpHwMtu, std::nullopt, false},
                                          io, cfg, sink);
  // Far more than the socket buffers take while nobody reads: a write is
  // in flight when the connection goes.
  Bytes big(200'000, 0x42);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(c->send_with_flag(big, true), Interface::SendResult::Sent);
  c->start();
  std::thread runner([&] { io.run_for(5s); });

  auto accept_within = [&](std::chrono::milliseconds wait) {
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return -1;
    return ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  };
  int first = accept_within(2s);
  ASSERT_GE(first, 0);
  std::this_thread::sleep_for(300ms);
  linger hard{1, 0};  // close with a reset
  ::setsockopt(first, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(first);
  int second = accept_within(3s);
  EXPECT_GE(second, 0) << "the client gave up after one lost connection";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count_lines(log, "tcp_client_0: reconnecting in "), 1u);
  EXPECT_TRUE(log.has(kTcp, "tcp_client_0: reconnecting in 0s (attempt 1)"));
  EXPECT_EQ(count_lines(log, "tcp_client_0: connection lost, will reconnect"), 1u);
  EXPECT_FALSE(log.has(kTcp, "tcp_client_0: max reconnect attempts (2) reached"));
  asio::post(io, [c] { c->stop(); });
  std::this_thread::sleep_for(50ms);
  io.stop();
  runner.join();
  if (second >= 0) ::close(second);
  ::close(lfd);
}

}  // namespace
}  // namespace orvim::reticulum::std_
